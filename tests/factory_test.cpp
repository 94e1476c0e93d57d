// The browser-services factory through the reference host: default proxies,
// the transfer objects it makes through either interface, its list and Idle,
// its hold on the socket layer, and CreateTransfer with every allocation
// failed in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "factory/inet_factory.h"
#include "frame/interface_object.h"
#include "frame/settings.h"
#include "net/winsock_binding.h"
#include "tests/support/module_host.h"
#include "tests/support/transfer_fixture.h"
#include "tests/support/winsock_variants.h"
#include "transfer/completion.h"
#include "transfer/module_lock.h"

using namespace quillo;
using namespace quillo::testing;

namespace {

// None of these is ProxyHttp or ProxyFtp, so set, clear and get must each refuse them. 0x102 cut
// down to its low byte is 2, so a check on a narrowed value would take it for a different code.
constexpr std::int32_t BadProxyCodes[] = {0, 3, -1, 0x102};
// The statuses of the finished transfers that a test lists.
constexpr StatusCode Statuses[3] = {StatusOk, ErrBadResponse, ErrNoReply};

// One reading of a proxy setting, filled by ReadProxy. It keeps the status beside the data so that
// a test can tell a refused call from an empty setting.
struct Proxy {
    StatusCode status;
    std::string host;  // the 64 bytes written, up to the first zero
    std::int32_t port;
    bool zeroFilled;  // every byte after the text is zero
};

// The reader is a callable taking protocol, buffer and port, so the factory's defaults and a
// transfer object's own proxies go through the same buffer checks.
template <class Reader>
Proxy ReadProxy(Reader read, std::int32_t protocol) {
    // The extra byte is a guard: it starts as 'x' and must still be 'x' after the call, which
    // shows any write past ProxyHostCapacity.
    char buffer[ProxyHostCapacity + 1];
    std::memset(buffer, 'x', sizeof buffer);
    // The port starts at 0x5A5A so that a reader that writes no port is noticed. zeroFilled starts
    // true because the loop below can only turn it false.
    Proxy proxy{0, "", 0x5A5A, true};
    proxy.status = read(protocol, buffer, &proxy.port);
    EXPECT_EQ(buffer[ProxyHostCapacity], 'x') << "nothing is written beyond 64 bytes";
    // strnlen stops at the capacity, so an unterminated host cannot run the scan into the guard
    // byte. For "web-proxy" the length is 9 and bytes 9 to 63 must be zero; with a length of 64
    // the loop has nothing to check and zeroFilled stays true.
    std::size_t length = strnlen(buffer, ProxyHostCapacity);
    proxy.host.assign(buffer, length);
    for (std::size_t i = length; i < ProxyHostCapacity; ++i) proxy.zeroFilled = proxy.zeroFilled && buffer[i] == 0;
    return proxy;
}

Proxy DefaultProxy(IZebBrowserServices_V1* services, std::int32_t protocol) {
    return ReadProxy([&](std::int32_t p, char* b, std::int32_t* port) { return services->GetDefaultProxy(p, b, port); },
                     protocol);
}

Proxy TransferProxy(IZebQuillo* quillo, std::int32_t protocol) {
    return ReadProxy([&](std::int32_t p, char* b, std::int32_t* port) { return quillo->GetProxyServer(p, b, port); },
                     protocol);
}

// The status object's Completed calls, each with the stream it was given.
std::vector<host::CallRecord> CompletedCalls(const host::RecordingNotify& notify) {
    std::vector<host::CallRecord> completed;
    // rfind with position 0 can match only at the start of the text, so this is a prefix test:
    // "Completed(0x80041045)" is kept whatever its status.
    for (const host::CallRecord& call : notify.log.records())
        if (call.text.rfind("Completed", 0) == 0) completed.push_back(call);
    return completed;
}

// The list read forwards; the backward links must agree.
std::vector<TransferRecord*> Listed(const FactoryList& list) {
    std::vector<TransferRecord*> forwards, backwards;
    for (TransferRecord* r = list.listHead; r; r = r->listNext) forwards.push_back(r);
    // Inserting at the front turns the tail-to-head walk back into list order, so both vectors
    // must be equal. The walk takes no lock; call it only while no other thread may be relinking
    // records, as the worker test does after its joins.
    for (TransferRecord* r = list.listTail; r; r = r->listPrev) backwards.insert(backwards.begin(), r);
    EXPECT_EQ(forwards, backwards);
    return forwards;
}

// Makes one factory per test and holds it through both of its interfaces and its internal record,
// so a test can act as a caller and then look at the state behind the call. SetUp and TearDown
// frame each test with the same counters (socket layer users, module lock uses, live objects), so
// whatever a test leaves behind fails that test and not a later one.
class FactoryTest : public LinkedModuleTest {
protected:
    void SetUp() override {
        LinkedModuleTest::SetUp();
        ASSERT_EQ(SocketLayerUsers(), 0) << "an earlier test left the socket layer started";
        ASSERT_EQ(ModuleLockUses(), 0);
        // Taken before the factory exists, so the count in TearDown must come back to this value
        // once the factory and every transfer object are gone.
        liveBaseline_ = liveObjects.load();
        ASSERT_EQ(host.MakeInstance(CLSID_CInetFactory, &instance), StatusOk);
        // Each query gives a reference of its own, which DestroyFactory releases. The two
        // interfaces count separately: each Release there returns 0 although the other interface
        // was handed out too.
        services = FactoryInterface<IZebBrowserServices>(IID_IZebBrowserServices);
        servicesV1 = FactoryInterface<IZebBrowserServices_V1>(IID_IZebBrowserServices_V1);
        factory = FactoryOf(instance);
        ASSERT_EQ(ModuleLockUses(), 1) << "the factory holds one use of the lock";
    }

    // Order matters: the transfer objects go first, then the factory, and only then can the
    // counters be back at their starting values. It also runs when SetUp stopped early, hence the
    // test of instance before the factory is destroyed.
    void TearDown() override {
        for (IZebQuillo* quillo : made_) {
            // A null entry is an object that the test has already released through Drop.
            if (quillo) {
                EXPECT_EQ(quillo->Release(), 0u);
            }
        }
        if (instance) DestroyFactory();
        EXPECT_EQ(SocketLayerUsers(), 0);
        EXPECT_EQ(ModuleLockUses(), 0);
        EXPECT_EQ(liveObjects.load(), liveBaseline_);
        // The library setting is written again after every test because one test points it at a
        // library that cannot start.
        QuilloConfigure("winsock-library", "");
        LinkedModuleTest::TearDown();
    }

    template <class Interface>
    Interface* FactoryInterface(const ZebId& iid) {
        // Stays null if the query fails, since EXPECT_EQ does not stop the test. The cast from
        // void* is unchecked, so Interface must be the very type that iid names.
        void* out = nullptr;
        EXPECT_EQ(OuterObjectOf(instance)->QueryInterface(&iid, &out), StatusOk);
        return static_cast<Interface*>(out);
    }

    // The host lets go of the factory: its interfaces, then the instance.
    void DestroyFactory() {
        EXPECT_EQ(services->Release(), 0u);
        EXPECT_EQ(servicesV1->Release(), 0u);
        OuterObjectOf(instance)->Release();
        // Clearing instance keeps TearDown from destroying the factory a second time. services and
        // servicesV1 keep their old values and must not be used after this call.
        instance = nullptr;
        factory = nullptr;
    }

    // A transfer object made through the given interface; the fixture lets
    // go of it at the end unless the test does first (Drop).
    IZebQuillo* Create(IZebBrowserServices_V1* through) {
        // services can be passed as well as servicesV1, because the newer interface converts to
        // the older one. Returns null when the creation failed, so callers check before use.
        IZebQuillo* quillo = nullptr;
        EXPECT_EQ(through->CreateTransfer(&quillo), StatusOk);
        if (quillo) made_.push_back(quillo);
        return quillo;
    }
    // Three listed transfer objects whose transfers have ended with
    // Statuses[i], each holding streams[i] and the shared notify (the first
    // one firstNotify when given).
    std::vector<IZebQuillo*> MakeFinished(IZebTransferNotify* firstNotify = nullptr) {
        // No transfer is run: HoldCallerObjects puts each record into its finished state directly.
        // No event is posted either, so nothing is delivered until a test calls PostEvent. A
        // failed creation ends the loop, and the size check below reports it.
        std::vector<IZebQuillo*> finished;
        for (int i = 0; i < 3; ++i) {
            IZebQuillo* quillo = Create(services);
            if (!quillo) break;
            HoldCallerObjects(quillo, &streams[i], i == 0 && firstNotify ? firstNotify : &notify, Statuses[i]);
            finished.push_back(quillo);
        }
        EXPECT_EQ(finished.size(), 3u);
        return finished;
    }
    // Keeps the order of its input, so records[i] belongs to quillos[i], streams[i] and
    // Statuses[i].
    static std::vector<TransferRecord*> RecordsOf(const std::vector<IZebQuillo*>& quillos) {
        std::vector<TransferRecord*> records;
        for (IZebQuillo* quillo : quillos) records.push_back(RecordOfTransfer(quillo));
        return records;
    }
    void Drop(IZebQuillo* quillo) {
        // The entry is cleared, not erased, and before the Release, so TearDown cannot release the
        // object again. The expected 0 means the test held the last reference to this interface.
        for (IZebQuillo*& held : made_)
            if (held == quillo) held = nullptr;
        EXPECT_EQ(quillo->Release(), 0u);
    }

    // The caller's objects of finished transfers; they outlive every
    // transfer object that may still hold them.
    host::RecordingNotify notify;
    host::RecordingStream streams[3];
    // Takes the place of notify where a test has to run code inside Completed. It records into its
    // own recorder, so its calls do not appear in notify's log.
    HookedNotify hooked;

    void* instance = nullptr;
    // Points at the record inside instance, without a reference of its own; DestroyFactory clears
    // both together.
    FactoryRecord* factory = nullptr;
    IZebBrowserServices* services = nullptr;
    IZebBrowserServices_V1* servicesV1 = nullptr;

private:
    // Owns one reference for each entry that is not null.
    std::vector<IZebQuillo*> made_;
    std::int32_t liveBaseline_ = 0;
};

// ------------------------------------------------------------ default proxies

TEST_F(FactoryTest, ANewFactoryHasNoDefaultProxies) {
    // The cast gives both list entries one type, which the braced list needs; the call still goes
    // through the newer interface's pointer.
    for (IZebBrowserServices_V1* through : {static_cast<IZebBrowserServices_V1*>(services), servicesV1}) {
        for (std::int32_t protocol : {ProxyHttp, ProxyFtp}) {
            SCOPED_TRACE(protocol);
            Proxy proxy = DefaultProxy(through, protocol);
            EXPECT_EQ(proxy.status, StatusOk);
            EXPECT_EQ(proxy.host, "");
            EXPECT_TRUE(proxy.zeroFilled);
            EXPECT_EQ(proxy.port, -1);
        }
    }
    // Reading the defaults neither starts the socket layer nor touches the list.
    EXPECT_EQ(factory->socketsStarted.load(), 0u);
    EXPECT_EQ(factory->list.listHead, nullptr);
    EXPECT_EQ(factory->list.listTail, nullptr);
}

TEST_F(FactoryTest, DefaultProxiesAreOneSettingPerProtocolSharedByBothInterfaces) {
    // One protocol is set through each interface and both are read back through each, so a setting
    // stored per interface would show up as a missing host.
    ASSERT_EQ(services->SetDefaultProxy(ProxyHttp, "web-proxy", 3128), StatusOk);
    ASSERT_EQ(servicesV1->SetDefaultProxy(ProxyFtp, "ftp-proxy", 8021), StatusOk);
    for (IZebBrowserServices_V1* through : {static_cast<IZebBrowserServices_V1*>(services), servicesV1}) {
        Proxy http = DefaultProxy(through, ProxyHttp);
        Proxy ftp = DefaultProxy(through, ProxyFtp);
        EXPECT_EQ(http.host, "web-proxy");
        EXPECT_TRUE(http.zeroFilled);
        EXPECT_EQ(http.port, 3128);
        EXPECT_EQ(ftp.host, "ftp-proxy");
        EXPECT_EQ(ftp.port, 8021);
    }

    // Clearing one protocol leaves the other.
    ASSERT_EQ(servicesV1->ClearDefaultProxy(ProxyHttp), StatusOk);
    EXPECT_EQ(DefaultProxy(services, ProxyHttp).host, "");
    EXPECT_EQ(DefaultProxy(services, ProxyHttp).port, -1);
    EXPECT_EQ(DefaultProxy(services, ProxyFtp).host, "ftp-proxy");
    EXPECT_EQ(DefaultProxy(services, ProxyFtp).port, 8021);
}

TEST_F(FactoryTest, AnyOtherProtocolCodeIsRefusedAndChangesAndWritesNothing) {
    ASSERT_EQ(services->SetDefaultProxy(ProxyHttp, "web-proxy", 3128), StatusOk);
    ASSERT_EQ(services->SetDefaultProxy(ProxyFtp, "ftp-proxy", 8021), StatusOk);
    for (std::int32_t code : BadProxyCodes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(services->SetDefaultProxy(code, "other", 1), ErrBadArgument);
        EXPECT_EQ(servicesV1->ClearDefaultProxy(code), ErrBadArgument);
        char buffer[ProxyHostCapacity];
        // Buffer and port are primed with values the factory would not produce here, so a write
        // made before the refusal is seen.
        std::memset(buffer, 'x', sizeof buffer);
        std::int32_t port = 77;
        EXPECT_EQ(services->GetDefaultProxy(code, buffer, &port), ErrBadArgument);
        EXPECT_EQ(buffer[0], 'x');
        EXPECT_EQ(port, 77);
    }
    // Had one of the codes been taken for a real protocol, its host would now be "other" or
    // cleared.
    EXPECT_EQ(DefaultProxy(services, ProxyHttp).host, "web-proxy");
    EXPECT_EQ(DefaultProxy(services, ProxyHttp).port, 3128);
    EXPECT_EQ(DefaultProxy(services, ProxyFtp).host, "ftp-proxy");
    EXPECT_EQ(DefaultProxy(services, ProxyFtp).port, 8021);
}

TEST_F(FactoryTest, ALongHostIsKeptAsItsFirst63Characters) {
    std::string host70;
    // The letters repeat every 26, so index 62 is 'k' (62 - 52 = 10) and index 63 is 'l'. The kept
    // text must end in that 'k', with the 'l' and all after it cut.
    for (int i = 0; i < 70; ++i) host70 += static_cast<char>('a' + i % 26);
    ASSERT_EQ(services->SetDefaultProxy(ProxyFtp, host70.c_str(), 21), StatusOk);
    Proxy proxy = DefaultProxy(servicesV1, ProxyFtp);
    EXPECT_EQ(proxy.host, host70.substr(0, 63));
    EXPECT_TRUE(proxy.zeroFilled) << "the 64th byte is the terminator";
    EXPECT_EQ(factory->ftpProxyHost[63], 0);

    // And the transfer objects made afterwards carry the same 63.
    IZebQuillo* quillo = Create(services);
    ASSERT_NE(quillo, nullptr);
    EXPECT_EQ(TransferProxy(quillo, ProxyFtp).host, host70.substr(0, 63));
}

TEST_F(FactoryTest, UnsupportedOperationsAndTheFourteenth) {
    for (IZebBrowserServices_V1* through : {static_cast<IZebBrowserServices_V1*>(services), servicesV1}) {
        EXPECT_EQ(through->Unsupported4(1), ErrNotSupported);
        EXPECT_EQ(through->Unsupported5(1), ErrNotSupported);
        EXPECT_EQ(through->Unsupported6(1, 2), ErrNotSupported);
        EXPECT_EQ(through->Unsupported7(1), ErrNotSupported);
        EXPECT_EQ(through->Unsupported9(1), ErrNotSupported);
    }
    EXPECT_EQ(services->Revision(), 2u);
    // None of these calls needs the network, so the socket layer stays down; only CreateTransfer
    // brings it up.
    EXPECT_EQ(SocketLayerUsers(), 0);
}

// ------------------------------------------------------------ CreateTransfer

TEST_F(FactoryTest, TransferObjectsCarryTheDefaultProxiesSetBeforeThem) {
    // An empty host with a port makes no proxy call: the port stays -1.
    ASSERT_EQ(services->SetDefaultProxy(ProxyFtp, "", 2121), StatusOk);
    // Made before the web proxy is set and read again at the end: the defaults are taken over at
    // creation, so a later change must not reach it.
    IZebQuillo* before = Create(services);
    ASSERT_NE(before, nullptr);
    for (std::int32_t protocol : {ProxyHttp, ProxyFtp}) {
        EXPECT_EQ(TransferProxy(before, protocol).host, "");
        EXPECT_EQ(TransferProxy(before, protocol).port, -1);
    }

    ASSERT_EQ(services->SetDefaultProxy(ProxyHttp, "web-proxy", 3128), StatusOk);
    for (IZebBrowserServices_V1* through : {static_cast<IZebBrowserServices_V1*>(services), servicesV1}) {
        IZebQuillo* quillo = Create(through);
        ASSERT_NE(quillo, nullptr);
        Proxy http = TransferProxy(quillo, ProxyHttp);
        Proxy ftp = TransferProxy(quillo, ProxyFtp);
        EXPECT_EQ(http.host, "web-proxy");
        EXPECT_EQ(http.port, 3128);
        EXPECT_EQ(ftp.host, "");
        EXPECT_EQ(ftp.port, -1);
    }
    // Objects made earlier keep what they had.
    EXPECT_EQ(TransferProxy(before, ProxyHttp).host, "");
}

TEST_F(FactoryTest, OlderInterfaceObjectsDeliverAtOnceNewerOnesAreListedAtTheTail) {
    IZebQuillo* first = Create(services);
    IZebQuillo* older = Create(servicesV1);
    IZebQuillo* second = Create(services);
    ASSERT_TRUE(first && older && second);
    // Being in no list, this record is out of reach of the factory's Idle, which is why it has to
    // deliver at once.
    TransferRecord* olderRecord = RecordOfTransfer(older);
    EXPECT_EQ(olderRecord->idleMode, IdleModeImmediate);
    EXPECT_EQ(olderRecord->listFactory, nullptr);
    EXPECT_EQ(olderRecord->idleInterface, nullptr);

    for (IZebQuillo* listed : {first, second}) {
        TransferRecord* record = RecordOfTransfer(listed);
        EXPECT_EQ(record->idleMode, IdleModeFactory);
        EXPECT_EQ(record->listFactory, &factory->list);
        ASSERT_NE(record->idleInterface, nullptr);
        // Both interfaces must lead back to one host instance; an idle interface taken from
        // another object would pass the null check above.
        EXPECT_EQ(host::InstanceOf(record->idleInterface), host::InstanceOf(listed)) << "its own object's interface";
    }
    // Creation order is list order, and the older object made between the two leaves no gap or
    // entry.
    EXPECT_EQ(Listed(factory->list), (std::vector<TransferRecord*>{RecordOfTransfer(first), RecordOfTransfer(second)}));

    // The teardown of a listed object takes it out of the list.
    Drop(first);
    EXPECT_EQ(Listed(factory->list), (std::vector<TransferRecord*>{RecordOfTransfer(second)}));
    // The factory, the older object and the second one.
    EXPECT_EQ(host.instancesAlive(), 3);
}

TEST_F(FactoryTest, AnInstanceWithoutTheIdleInterfaceIsGivenBackAndTheListKept) {
    IZebQuillo* listed = Create(services);
    ASSERT_NE(listed, nullptr);
    // Refused only from here on, so the object above was listed normally and its entry can show
    // whether the failed call disturbs the list.
    host.shape().refusedInterfaces.push_back(IID_IZebInetIdle);

    // Starts as its own address, a value that is not null, so the null expected below must have
    // been written by CreateTransfer.
    IZebQuillo* quillo = reinterpret_cast<IZebQuillo*>(&quillo);
    EXPECT_EQ(services->CreateTransfer(&quillo), ErrNoInterface);
    EXPECT_EQ(quillo, nullptr);
    EXPECT_EQ(host.instancesAlive(), 2) << "the factory and the one listed object";
    EXPECT_EQ(Listed(factory->list), std::vector<TransferRecord*>{RecordOfTransfer(listed)});

    // The older interface does not ask for it.
    EXPECT_NE(Create(servicesV1), nullptr);
}

TEST_F(FactoryTest, EveryAllocationOfCreateTransferFailedInTurn) {
    ASSERT_EQ(services->SetDefaultProxy(ProxyHttp, "web-proxy", 3128), StatusOk);
    ASSERT_EQ(services->SetDefaultProxy(ProxyFtp, "ftp-proxy", 8021), StatusOk);
    // This first object makes the factory start the socket layer before the failures begin, so the
    // count stays at 2 throughout. It also gives the list an entry whose links a failed call could
    // damage.
    IZebQuillo* listed = Create(services);
    ASSERT_NE(listed, nullptr);
    const std::vector<TransferRecord*> list{RecordOfTransfer(listed)};

    for (IZebBrowserServices_V1* through : {static_cast<IZebBrowserServices_V1*>(services), servicesV1}) {
        // Measured again for each interface, with the listed object already counted, so each
        // failed attempt must give back exactly what it took.
        const std::size_t blocks = host.allocator().blocksOutstanding();
        const std::int32_t live = liveObjects.load();
        int failures = 0;
        // Fails the 1st allocation, then the 2nd, and so on until a call gets through. With three
        // allocations, n = 1, 2 and 3 fail and n = 4 succeeds, leaving failures at 3.
        for (int n = 1;; ++n) {
            SCOPED_TRACE(n);
            host.allocator().FailNth(n);
            IZebQuillo* quillo = reinterpret_cast<IZebQuillo*>(&quillo);
            StatusCode status = through->CreateTransfer(&quillo);
            // Reset straight after the call so that the checks and the Release below do not run
            // into a planned failure.
            host.allocator().FailNth(0);
            if (status == StatusOk) {
                ASSERT_NE(quillo, nullptr);
                EXPECT_EQ(TransferProxy(quillo, ProxyHttp).host, "web-proxy");
                // Released here and not through made_, because the block count after the loop must
                // already be without this object.
                EXPECT_EQ(quillo->Release(), 0u);
                break;
            }
            ++failures;
            EXPECT_EQ(status, ErrOutOfMemory);
            EXPECT_EQ(quillo, nullptr);
            EXPECT_EQ(host.allocator().blocksOutstanding(), blocks);
            EXPECT_EQ(liveObjects.load(), live);
            EXPECT_EQ(host.instancesAlive(), 2);
            EXPECT_EQ(SocketLayerUsers(), 2) << "the factory's start and the listed object's";
            EXPECT_EQ(Listed(factory->list), list);
            // Bounds the endless loop should the call fail for some reason other than the chosen
            // allocation.
            ASSERT_LT(n, 20) << "CreateTransfer never succeeds";
        }
        // The record, its IZebQuillo and (newer interface only) its IZebInetIdle.
        EXPECT_EQ(failures, through == servicesV1 ? 2 : 3);
        EXPECT_EQ(host.allocator().blocksOutstanding(), blocks);
        EXPECT_EQ(Listed(factory->list), list);
    }
}

// ------------------------------------------------------------------ Idle

TEST_F(FactoryTest, IdleWithNothingPendingDispatchesNothing) {
    // 7 is a marker: the 0 expected below must have been written by Idle. The null call further
    // down shows that the out pointer is optional.
    std::uint32_t out = 7;
    EXPECT_EQ(services->Idle(&out), 1u) << "an empty list";
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(services->Idle(nullptr), 1u);

    // These records have ended and hold caller objects but have no event posted. Idle goes by the
    // pending event, not by the finished state, so it must leave them and their order alone.
    std::vector<TransferRecord*> records = RecordsOf(MakeFinished());
    ASSERT_EQ(records.size(), 3u);
    out = 7;
    EXPECT_EQ(services->Idle(&out), 1u);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(notify.log.texts(), std::vector<std::string>{});
    for (host::RecordingStream& stream : streams) EXPECT_EQ(stream.log.texts(), std::vector<std::string>{});
    EXPECT_EQ(Listed(factory->list), records);
}

TEST_F(FactoryTest, IdleDispatchesExactlyThePendingRecordsInListOrder) {
    // One status object for all three, so its log shows the order by stream.
    std::vector<TransferRecord*> records = RecordsOf(MakeFinished());
    ASSERT_EQ(records.size(), 3u);
    // Posting moves a record to the head: B, then A, gives A B C.
    PostEvent(records[1], EventCompletion);
    // The list began as A B C; posting B gives B A C, and posting A then gives A B C. Posting in
    // the opposite order would give B A C.
    PostEvent(records[0], EventCompletion);
    ASSERT_EQ(Listed(factory->list), (std::vector<TransferRecord*>{records[0], records[1], records[2]}));
    EXPECT_EQ(notify.log.texts(), std::vector<std::string>{}) << "mode 1 waits for Idle";

    std::uint32_t out = 7;
    EXPECT_EQ(services->Idle(&out), 1u);
    EXPECT_EQ(out, 0u);

    std::vector<host::CallRecord> completed = CompletedCalls(notify);
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0].text, "Completed(0x00000000)");
    EXPECT_EQ(completed[0].object, &streams[0]);
    EXPECT_EQ(completed[1].text, "Completed(0x80041045)");
    EXPECT_EQ(completed[1].object, &streams[1]);
    EXPECT_EQ(streams[0].log.texts(), std::vector<std::string>{"Close(0x00000000)"});
    EXPECT_EQ(streams[1].log.texts(), std::vector<std::string>{"Close(0x80041045)"});
    EXPECT_EQ(streams[2].log.texts(), std::vector<std::string>{});
    // Down to the fixture's own reference: the record lets go of its stream once the completion is
    // delivered.
    EXPECT_EQ(streams[0].referenceCount(), 1u);
    EXPECT_EQ(streams[1].referenceCount(), 1u);
    // Delivered records move to the tail.
    EXPECT_EQ(Listed(factory->list), (std::vector<TransferRecord*>{records[2], records[0], records[1]}));

    // A second Idle finds nothing more to do.
    EXPECT_EQ(services->Idle(nullptr), 1u);
    EXPECT_EQ(CompletedCalls(notify).size(), 2u);
    EXPECT_EQ(notify.referenceCount(), 2u) << "the third record still holds it";
}

TEST_F(FactoryTest, ACallerThatLetsGoOfTheNextPendingObjectInsideCompletedEndsTheWalkSafely) {
    std::vector<IZebQuillo*> quillos = MakeFinished(&hooked);
    ASSERT_EQ(quillos.size(), 3u);
    // The first and last records are fetched now for the list check at the end. The second one's
    // is not kept, because it dies during the walk.
    TransferRecord* first = RecordOfTransfer(quillos[0]);
    TransferRecord* last = RecordOfTransfer(quillos[2]);
    PostEvent(RecordOfTransfer(quillos[1]), EventCompletion);
    PostEvent(first, EventCompletion);
    // The second object goes while the walk stands on the first; its
    // teardown delivers its own completion.
    hooked.onCompleted = [&] { Drop(quillos[1]); };

    // The walk starts on A B C with A and B pending. Completed for A drops B, whose teardown
    // unlinks it and reports to notify, and A then moves behind C. A next pointer saved before the
    // Completed call would point at B's destroyed record.
    EXPECT_EQ(services->Idle(nullptr), 1u);
    EXPECT_EQ(CompletedCalls(hooked.recorder).size(), 1u);
    ASSERT_EQ(CompletedCalls(notify).size(), 1u);
    EXPECT_EQ(CompletedCalls(notify)[0].object, &streams[1]);
    EXPECT_EQ(streams[0].log.texts(), std::vector<std::string>{"Close(0x00000000)"});
    EXPECT_EQ(streams[1].log.texts(), std::vector<std::string>{"Close(0x80041045)"});
    EXPECT_EQ(streams[2].log.texts(), std::vector<std::string>{});
    EXPECT_EQ(Listed(factory->list), (std::vector<TransferRecord*>{last, first}));
    // The factory and the first and last objects; the dropped one is gone.
    EXPECT_EQ(host.instancesAlive(), 3);
}

TEST_F(FactoryTest, CompletionsPostedByWorkersReachTheCallerOnTheHostsThreadThroughIdle) {
    std::vector<TransferRecord*> records = RecordsOf(MakeFinished());
    ASSERT_EQ(records.size(), 3u);
    std::vector<std::thread> workers;
    // The record is captured by value, as the loop variable is gone by the time a worker may run.
    // Until the joins below, use no ASSERT: it would return with joinable threads, and their
    // destructors would end the whole process.
    for (TransferRecord* record : records) workers.emplace_back([record] { PostEvent(record, EventCompletion); });
    // Idle runs while the workers post.
    for (int round = 0; round < 5000 && CompletedCalls(notify).size() < 3; ++round) {
        // Polls until all three have arrived. The limit of 5000 rounds with a 1 ms sleep makes a
        // lost completion fail the count below after some seconds rather than hang the test.
        EXPECT_EQ(services->Idle(nullptr), 1u);
        host::SleepMilliseconds(1);
    }
    for (std::thread& worker : workers) worker.join();

    std::vector<host::CallRecord> completed = CompletedCalls(notify);
    ASSERT_EQ(completed.size(), 3u);
    // Idle was called on this thread, so Completed must have run here too and not on the worker
    // that posted.
    for (const host::CallRecord& call : completed) EXPECT_EQ(call.threadId, host::ThreadId());
    for (int i = 0; i < 3; ++i) {
        // Checked by stream and not by position in completed, because the workers may post in any
        // order.
        EXPECT_EQ(streams[i].log.texts(), std::vector<std::string>{"Close(" + host::StatusText(Statuses[i]) + ")"});
        EXPECT_EQ(records[i]->pendingEvent.load(), EventNone);
    }
    // Only the size is fixed; the order depends on which worker posted first and which Idle call
    // delivered it.
    EXPECT_EQ(Listed(factory->list).size(), 3u);
}

// ---------------------------------------------------- socket layer and destroy

TEST_F(FactoryTest, TheFirstSuccessfulCreateTransferStartsTheSocketLayerForTheFactory) {
    EXPECT_EQ(SocketLayerUsers(), 0) << "the factory's CreateHook starts nothing";
    IZebQuillo* first = Create(services);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(factory->socketsStarted.load(), 1u);
    EXPECT_EQ(SocketLayerUsers(), 2) << "the factory's start and the object's own";
    Drop(first);
    EXPECT_EQ(SocketLayerUsers(), 1) << "the factory keeps the layer up between objects";

    IZebQuillo* second = Create(servicesV1);
    ASSERT_NE(second, nullptr);
    // Two and not three: the factory's start is made once, and only the new object adds its own.
    EXPECT_EQ(SocketLayerUsers(), 2);
    Drop(second);
    DestroyFactory();
    EXPECT_EQ(SocketLayerUsers(), 0);
}

TEST_F(FactoryTest, AFailedStartOfTheSocketLayerIsTriedAgainByTheNextCall) {
    // Set before the first CreateTransfer, as a factory that has already started the socket layer
    // would not try again.
    ASSERT_EQ(QuilloConfigure("winsock-library", test::LackingWinsockLibrary()), StatusOk);
    for (IZebBrowserServices_V1* through : {static_cast<IZebBrowserServices_V1*>(services), servicesV1}) {
        IZebQuillo* quillo = reinterpret_cast<IZebQuillo*>(&quillo);
        EXPECT_EQ(through->CreateTransfer(&quillo), ErrNoNetwork);
        EXPECT_EQ(quillo, nullptr);
        // The flag must stay 0 after a failure; if it were set, later calls would skip the start
        // and the retry below could not work.
        EXPECT_EQ(factory->socketsStarted.load(), 0u);
        EXPECT_EQ(SocketLayerUsers(), 0);
        EXPECT_EQ(host.instancesAlive(), 1) << "no transfer object was made";
    }

    ASSERT_EQ(QuilloConfigure("winsock-library", ""), StatusOk);
    ASSERT_NE(Create(servicesV1), nullptr);
    EXPECT_EQ(factory->socketsStarted.load(), 1u);
    EXPECT_EQ(SocketLayerUsers(), 2);
}

TEST_F(FactoryTest, DestroyingTheFactoryLeavesItsObjectsAliveUnlistedInModeOne) {
    ASSERT_EQ(services->SetDefaultProxy(ProxyHttp, "web-proxy", 3128), StatusOk);
    // Both are still listed when the factory goes, so its destruction has to unlink them;
    // otherwise their links would lead into freed memory.
    IZebQuillo* quillos[2] = {Create(services), Create(services)};
    ASSERT_TRUE(quillos[0] && quillos[1]);
    TransferRecord* records[2] = {RecordOfTransfer(quillos[0]), RecordOfTransfer(quillos[1])};
    host::RecordingStream& stream = streams[0];
    HoldCallerObjects(quillos[0], &stream, &notify, ErrBadResponse);

    DestroyFactory();
    // Each remaining object has its own socket start and its own use of the module lock, so
    // neither depends on the factory.
    EXPECT_EQ(host.instancesAlive(), 2);
    EXPECT_EQ(SocketLayerUsers(), 2) << "the objects' own starts remain";
    EXPECT_EQ(ModuleLockUses(), 2);
    for (TransferRecord* record : records) {
        EXPECT_EQ(record->listFactory, nullptr);
        EXPECT_EQ(record->listNext, nullptr);
        EXPECT_EQ(record->listPrev, nullptr);
        // The mode is not switched to immediate, so with no factory left to call Idle, a posted
        // event waits until the object is torn down.
        EXPECT_EQ(record->idleMode, IdleModeFactory);
    }
    EXPECT_EQ(TransferProxy(quillos[0], ProxyHttp).host, "web-proxy") << "still usable";

    // An event posted now only waits; the teardown delivers it.
    PostEvent(records[0], EventCompletion);
    EXPECT_EQ(notify.log.texts(), std::vector<std::string>{});
    Drop(quillos[0]);
    EXPECT_EQ(notify.log.texts(), std::vector<std::string>{"Completed(0x80041045)"});
    EXPECT_EQ(stream.log.texts(), std::vector<std::string>{"Close(0x80041045)"});
    // Both counts are back to the fixture's own reference, so the teardown gave up the caller's
    // objects after reporting to them.
    EXPECT_EQ(stream.referenceCount(), 1u);
    EXPECT_EQ(notify.referenceCount(), 1u);
}

}  // namespace

namespace {

// The factory as a host application meets it: the module loaded by path.
class LoadedFactoryTest : public LoadedModuleTest {};

// Uses only public interfaces, with no look into records or counters of the module. There is no
// made_ list here, so the test releases every reference itself.
TEST_F(LoadedFactoryTest, TransferObjectsWithTheDefaultProxyThroughTheLoadedModule) {
    IZebBrowserServices* services = nullptr;
    ASSERT_EQ(host.CreateInstance(CLSID_CInetFactory, IID_IZebBrowserServices, &services), StatusOk);
    void* older = nullptr;
    ASSERT_EQ(services->QueryInterface(&IID_IZebBrowserServices_V1, &older), StatusOk);
    // The query above asked for exactly this interface, which is what makes the cast from void*
    // valid.
    auto* servicesV1 = static_cast<IZebBrowserServices_V1*>(older);
    ASSERT_EQ(servicesV1->SetDefaultProxy(ProxyHttp, "127.0.0.1", 3128), StatusOk);

    // One object through each interface, since both must take over the default that was set
    // through the older one.
    IZebQuillo* quillos[2] = {};
    ASSERT_EQ(services->CreateTransfer(&quillos[0]), StatusOk);
    ASSERT_EQ(servicesV1->CreateTransfer(&quillos[1]), StatusOk);
    for (IZebQuillo* quillo : quillos) {
        Proxy http = TransferProxy(quillo, ProxyHttp);
        EXPECT_EQ(http.host, "127.0.0.1");
        EXPECT_EQ(http.port, 3128);
    }
    // The factory and the two transfer objects.
    EXPECT_EQ(host.instancesAlive(), 3);
    std::uint32_t out = 7;
    EXPECT_EQ(services->Idle(&out), 1u);
    EXPECT_EQ(out, 0u);

    // Objects and factory go in any order; nothing is left to keep the module.
    EXPECT_EQ(services->Release(), 0u);
    EXPECT_EQ(servicesV1->Release(), 0u);
    // The factory has been released, but the two transfer objects still live, and they alone must
    // keep the module from being unloaded.
    EXPECT_EQ(host.module().canUnloadNow(), ErrObjectsAlive);
    for (IZebQuillo* quillo : quillos) EXPECT_EQ(quillo->Release(), 0u);
    EXPECT_EQ(host.instancesAlive(), 0);
    EXPECT_EQ(host.module().canUnloadNow(), StatusOk);
}

}  // namespace
