// The transfer object's headers, status text, proxies, class hooks and
// teardown, through its IZebQuillo interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "frame/class_table.h"
#include "frame/text.h"
#include "net/winsock_binding.h"
#include "transfer/completion.h"
#include "tests/support/transfer_fixture.h"
#include "tests/support/winsock_variants.h"

namespace quillo::testing {
namespace {

// ---- as a host sees it, with the module loaded from its file

class TransferObjectTest : public LoadedTransferTest {
protected:
    // The base set-up runs first because MakeTransfer relies on the host it prepares. A failed
    // ASSERT here makes the framework skip the test body, so the tests use quillo_ without a null
    // check.
    void SetUp() override {
        LoadedTransferTest::SetUp();
        quillo_ = MakeTransfer();
        ASSERT_NE(quillo_, nullptr);
    }
    IZebQuillo* quillo_ = nullptr;
};

// The reported size has to cover the head and the record together, since one block of that size
// holds both.
TEST_F(TransferObjectTest, ClassFormGivesTheHeadAndTheRecord) {
    std::uint32_t size = 0;
    CreateHookFn create = nullptr;
    DestroyHookFn destroy = nullptr;
    ASSERT_EQ(host.module().getClassForm(&CLSID_CZebQuillo, &size, &create, &destroy), StatusOk);
    EXPECT_EQ(size, sizeof(InstanceHead) + sizeof(TransferRecord));
}

TEST_F(TransferObjectTest, NewObjectHasNothingSet) {
    // The host fills new records with a pattern, so anything CreateHook or
    // the set-up left unset would show here.
    EXPECT_EQ(quillo_->GetHeaderCount(), 0);
    char text[StatusTextCapacity];
    // The buffer is filled first so that the check below covers its whole capacity. A call that
    // wrote just one terminating zero would leave 'x' bytes behind and fail.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(quillo_->GetStatusText(text, sizeof text), StatusOk);
    EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, '\0'));
    EXPECT_EQ(quillo_->GetStatusCode(), 0);
    for (std::int32_t protocol : {ProxyHttp, ProxyFtp}) {
        char proxy[ProxyHostCapacity];
        std::memset(proxy, 'x', sizeof proxy);
        // 7 differs from the expected -1, so a call that left the port alone would be noticed.
        std::int32_t port = 7;
        EXPECT_EQ(quillo_->GetProxyServer(protocol, proxy, &port), StatusOk);
        EXPECT_EQ(std::string(proxy, sizeof proxy), std::string(sizeof proxy, '\0'));
        EXPECT_EQ(port, -1);
    }
    EXPECT_EQ(quillo_->Reserved(1, 2, 3), StatusOk);
    // As long as this object lives, the module refuses to be unloaded.
    EXPECT_EQ(host.module().canUnloadNow(), ErrObjectsAlive);
}

// Storing a header and making it visible are separate steps. SetHeader fills a slot without
// touching the count, and lookups stop at the count, so the slot at index 0 is found only once the
// count is 1.
TEST_F(TransferObjectTest, SetHeaderShowsOnlyAfterSetHeaderCount) {
    ASSERT_EQ(quillo_->SetHeader(0, "Content-Type", 12, "text/plain", 10), StatusOk);
    char value[32];
    EXPECT_EQ(quillo_->FindHeader("Content-Type", value, sizeof value), nullptr);
    ASSERT_EQ(quillo_->SetHeaderCount(1), StatusOk);
    EXPECT_NE(quillo_->FindHeader("Content-Type", value, sizeof value), nullptr);
    EXPECT_STREQ(value, "text/plain");
}

TEST_F(TransferObjectTest, SetHeaderLimits) {
    // These strings must outlive the table, which keeps just their c_str() pointers. 99 characters
    // is the longest text accepted; 100 is refused, not cut.
    const std::string n99(99, 'n'), v99(99, 'v'), n100(100, 'n');
    struct Case {
        std::int32_t index;
        const char* name;
        std::int32_t nameLength;
        const char* value;
        std::int32_t valueLength;
        StatusCode result;
        const char* storedName;  // at that index afterwards, when accepted
        const char* storedValue;
    } cases[] = {
        {15, "A", 1, "b", 1, ErrBadArgument, nullptr, nullptr},
        {-1, "A", 1, "b", 1, ErrBadArgument, nullptr, nullptr},
        {0, n100.c_str(), 100, "b", 1, ErrBadArgument, nullptr, nullptr},
        {0, "A", 1, n100.c_str(), 100, ErrBadArgument, nullptr, nullptr},
        {0, "A", -1, "b", 1, ErrBadArgument, nullptr, nullptr},
        {0, "A", 1, "b", -5, ErrBadArgument, nullptr, nullptr},
        // A line break would end the header line inside the request.
        {0, "X-A\r\nEvil", 9, "b", 1, ErrBadArgument, nullptr, nullptr},
        {0, "X-A", 3, "b\nEvil: 1", 9, ErrBadArgument, nullptr, nullptr},
        {0, "X-A", 3, "b\r", 2, ErrBadArgument, nullptr, nullptr},
        {14, n99.c_str(), 99, v99.c_str(), 99, StatusOk, n99.c_str(), v99.c_str()},
        // The stated length or the text's end, whichever comes first.
        {1, "Accept-Language", 6, "en", 50, StatusOk, "Accept", "en"},
        // What lies beyond the stated length is not taken, line break or not.
        {2, "X-B", 3, "ok\r\nEvil: 1", 2, StatusOk, "X-B", "ok"},
        {3, nullptr, 0, nullptr, 0, StatusOk, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "index " << c.index << " lengths " << c.nameLength << "/"
                                          << c.valueLength);
        // Index 0 is refilled in every round, so a refused call that had already overwritten part
        // of that slot would show up as something other than "Keep" and "this".
        quillo_->SetHeader(0, "Keep", 4, "this", 4);
        EXPECT_EQ(quillo_->SetHeader(c.index, c.name, c.nameLength, c.value, c.valueLength), c.result);
        // GetHeader refuses an index at or above the count, so the count goes to its maximum of 15
        // to make index 14 readable.
        ASSERT_EQ(quillo_->SetHeaderCount(15), StatusOk);
        char name[HeaderTextCapacity], value[HeaderTextCapacity];
        // For example, "Accept-Language" with length 6 is stored as "Accept", while "en" with
        // length 50 stops at its terminator and stays "en". Null texts of length 0 are accepted
        // and read back as empty.
        if (c.result == StatusOk) {
            ASSERT_NE(quillo_->GetHeader(c.index, name, sizeof name, value, sizeof value), nullptr);
            EXPECT_STREQ(name, c.storedName);
            EXPECT_STREQ(value, c.storedValue);
        } else {
            ASSERT_NE(quillo_->GetHeader(0, name, sizeof name, value, sizeof value), nullptr);
            EXPECT_STREQ(name, "Keep");
            EXPECT_STREQ(value, "this");
        }
        EXPECT_EQ(quillo_->SetHeaderCount(0), StatusOk);
    }
}

// The count may be 0 to 15 inclusive, although the highest index is 14. It is not checked against
// the slots filled: 15 is accepted here before any header is set. A refused count leaves the
// previous one in force.
TEST_F(TransferObjectTest, SetHeaderCountRange) {
    EXPECT_EQ(quillo_->SetHeaderCount(0), StatusOk);
    EXPECT_EQ(quillo_->SetHeaderCount(15), StatusOk);
    EXPECT_EQ(quillo_->GetHeaderCount(), 15);
    EXPECT_EQ(quillo_->SetHeaderCount(16), ErrBadArgument);
    EXPECT_EQ(quillo_->SetHeaderCount(-1), ErrBadArgument);
    EXPECT_EQ(quillo_->GetHeaderCount(), 15);

    // The count is still 15, so this header is visible at once. After ClearHeaders the count is
    // raised again to bring the same slot back into view, which is how the test tells wiped texts
    // from merely hidden ones.
    quillo_->SetHeader(0, "Host", 4, "a", 1);
    EXPECT_EQ(quillo_->ClearHeaders(), StatusOk);
    EXPECT_EQ(quillo_->GetHeaderCount(), 0);
    char name[8] = "x", value[8] = "x";
    quillo_->SetHeaderCount(1);
    ASSERT_NE(quillo_->GetHeader(0, name, sizeof name, value, sizeof value), nullptr);
    EXPECT_EQ(name[0], 0);  // cleared texts, not the old ones
    EXPECT_EQ(value[0], 0);
}

// Indexes 1 and 2 both match when case is ignored, and the search has to stop at index 1, giving
// "text/html" and not "image/png".
TEST_F(TransferObjectTest, FindHeaderIgnoresCaseAndTakesTheLowerIndex) {
    quillo_->SetHeader(0, "Accept", 6, "*/*", 3);
    quillo_->SetHeader(1, "Content-Type", 12, "text/html", 9);
    quillo_->SetHeader(2, "CONTENT-TYPE", 12, "image/png", 9);
    quillo_->SetHeaderCount(3);
    char value[40];
    std::memset(value, 'x', sizeof value);
    const char* found = quillo_->FindHeader("content-type", value, sizeof value);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "text/html");  // it designates the stored value
    EXPECT_STREQ(value, "text/html");
    EXPECT_EQ(value[sizeof value - 1], 0);  // the rest of the capacity is zero-filled

    std::memset(value, 'x', sizeof value);
    EXPECT_EQ(quillo_->FindHeader("Content-Length", value, sizeof value), nullptr);
    // The name is one letter short of a stored one: the whole name has to match, not just its
    // beginning.
    EXPECT_EQ(quillo_->FindHeader("content-typ", value, sizeof value), nullptr);
    EXPECT_EQ(value[0], 'x');  // nothing written without a match
}

TEST_F(TransferObjectTest, GetHeaderAtCountAndCapacityCopies) {
    quillo_->SetHeader(0, "Host", 4, "example.org", 11);
    quillo_->SetHeaderCount(1);
    char name[8], value[16];
    std::memset(name, 'x', sizeof name);
    std::memset(value, 'x', sizeof value);
    // With a count of 1 the valid index is 0. Index 1, equal to the count, is refused just like
    // -1, and neither buffer is touched.
    EXPECT_EQ(quillo_->GetHeader(1, name, sizeof name, value, sizeof value), nullptr);
    EXPECT_EQ(quillo_->GetHeader(-1, name, sizeof name, value, sizeof value), nullptr);
    EXPECT_EQ(name[0], 'x');
    EXPECT_EQ(value[0], 'x');

    // A text as long as the capacity arrives without its terminator; the
    // byte after the capacity is the caller's and stays.
    EXPECT_EQ(quillo_->GetHeader(0, name, 4, value, 11), value);
    // Five bytes are read on purpose: the four copied ones and the first byte past the capacity,
    // which still holds the fill. The same goes for the value below, with 11 copied bytes and a
    // twelfth.
    EXPECT_EQ(std::string(name, 5), std::string("Hostx"));
    EXPECT_EQ(std::string(value, 12), std::string("example.orgx"));
    // A longer text is cut at the capacity.
    EXPECT_NE(quillo_->FindHeader("host", value, 3), nullptr);
    // The capacity of 3 rewrites "exa" and adds no zero. The 'm' is left over from the
    // "example.org" copied before, so it shows that the fourth byte was not overwritten by a
    // terminator.
    EXPECT_EQ(std::string(value, 4), std::string("exam"));
}

// The two protocols keep separate settings, and an unknown code is refused by the setter, the
// getter and the clearing call alike.
TEST_F(TransferObjectTest, ProxySettings) {
    EXPECT_EQ(quillo_->SetProxyServer(3, "proxy", 8080), ErrBadArgument);
    EXPECT_EQ(quillo_->SetProxyServer(0, "proxy", 8080), ErrBadArgument);
    // GetProxyServer is given no capacity, so a caller must always supply ProxyHostCapacity bytes.
    // The extra byte here is a guard that shows whether more than that is written.
    char proxy[ProxyHostCapacity + 1];
    std::int32_t port = 5;
    std::memset(proxy, 'x', sizeof proxy);
    EXPECT_EQ(quillo_->GetProxyServer(3, proxy, &port), ErrBadArgument);
    EXPECT_EQ(proxy[0], 'x');
    EXPECT_EQ(port, 5);
    EXPECT_EQ(quillo_->ClearProxyServer(3), ErrBadArgument);
    for (std::int32_t protocol : {ProxyHttp, ProxyFtp}) {  // code 3 changed neither
        EXPECT_EQ(quillo_->GetProxyServer(protocol, proxy, &port), StatusOk);
        EXPECT_STREQ(proxy, "");
        EXPECT_EQ(port, -1);
    }

    // A host name that is too long is accepted and cut, unlike a header text, which is refused. Of
    // the 70 characters 63 remain.
    const std::string longHost(70, 'h');
    std::memset(proxy, 'x', sizeof proxy);
    EXPECT_EQ(quillo_->SetProxyServer(ProxyHttp, longHost.c_str(), 3128), StatusOk);
    EXPECT_EQ(quillo_->SetProxyServer(ProxyFtp, "ftp-proxy", 8021), StatusOk);
    EXPECT_EQ(quillo_->GetProxyServer(ProxyHttp, proxy, &port), StatusOk);
    EXPECT_EQ(std::string(proxy), std::string(63, 'h'));  // 63 and the zero: exactly 64 written
    EXPECT_EQ(proxy[ProxyHostCapacity], 'x');
    EXPECT_EQ(port, 3128);

    // Clearing puts one protocol back to the empty host and port -1 of a new object. The HTTP
    // setting is read again afterwards to show that it was left alone.
    EXPECT_EQ(quillo_->ClearProxyServer(ProxyFtp), StatusOk);
    EXPECT_EQ(quillo_->GetProxyServer(ProxyFtp, proxy, &port), StatusOk);
    EXPECT_STREQ(proxy, "");
    EXPECT_EQ(port, -1);
    EXPECT_EQ(quillo_->GetProxyServer(ProxyHttp, proxy, &port), StatusOk);
    EXPECT_EQ(std::string(proxy), std::string(63, 'h'));
    EXPECT_EQ(port, 3128);
}

// ---- inside the record, with the module linked in

class TransferRecordTest : public LinkedTransferTest {
protected:
    void SetUp() override {
        LinkedTransferTest::SetUp();
        quillo_ = MakeTransfer();
        ASSERT_NE(quillo_, nullptr);
        record_ = RecordOfTransfer(quillo_);
    }
    IZebQuillo* quillo_ = nullptr;
    // This gives direct access to the state behind quillo_, and it must not be used once that
    // object has been released.
    TransferRecord* record_ = nullptr;
};

TEST_F(TransferRecordTest, NewRecordIsZeroWhereNoSetUpValueApplies) {
    EXPECT_EQ(record_->dataStream, nullptr);
    EXPECT_EQ(record_->transferNotify, nullptr);
    EXPECT_EQ(record_->outerObject, nullptr);
    EXPECT_EQ(record_->transferStatus, StatusOk);
    EXPECT_EQ(record_->pendingEvent.load(), EventNone);
    EXPECT_EQ(record_->idleMode, IdleModeUnset);
    EXPECT_EQ(record_->workerThread.load(), nullptr);
    EXPECT_EQ(record_->parsedUrl.host[0], 0);
    EXPECT_EQ(record_->expectedLength, 0);
    // The one use belongs to the object made in SetUp.
    EXPECT_EQ(ModuleLockUses(), 1);
}

TEST_F(TransferRecordTest, StatusTextAndCode) {
    struct Case {
        const char* text;
        std::int32_t code;
    } cases[] = {
        {"HTTP/1.0 200 OK", 200},
        {"HTTP/1.1 404 Not Found", 404},
        {"HTTP/1.0", 0},     // no blank
        {"HTTP/1.0 OK", 0},  // no digit after the blank
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetStatusText(record_, c.text, SIZE_MAX, false);
        char text[40];
        EXPECT_EQ(quillo_->GetStatusText(text, sizeof text), StatusOk);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(quillo_->GetStatusCode(), c.code);
    }
}

// A protocol client that says when it closes and when it goes.
struct LoggingClient : ProtocolClient {
    // The log and the name are kept as plain pointers, so both must outlive the client. The
    // destructor still writes to the log.
    LoggingClient(host::CallLog* log, const char* name) : log(log), name(name) {}
    ~LoggingClient() override { log->Add(std::string("~") + name); }
    void CloseConnections() override { log->Add(std::string("close ") + name); }
    host::CallLog* log;
    const char* name;
};

// The record is loaded with one of each thing it can hold, then released once. The two logs of the
// caller's objects and the client log show what was given back and in which order.
TEST_F(TransferRecordTest, TeardownLetsGoOfEverythingInOrder) {
    host::RecordingStream stream;
    host::RecordingNotify notify;
    HoldCallerObjects(quillo_, &stream, &notify, ErrBadResponse);
    // From here on the record owns these blocks and the two clients below. The test frees none of
    // them itself.
    record_->postBody = ModuleAllocate(10);
    record_->postBodyLength = 10;
    record_->postContentType = static_cast<char*>(ModuleAllocate(20));
    record_->receiveBuffer = ModuleAllocate(ReceiveBufferSize);
    host::CallLog clients;
    record_->ftpClient = new LoggingClient(&clients, "ftp");
    record_->httpClient = new LoggingClient(&clients, "http");
    ASSERT_TRUE(record_->postBody && record_->postContentType && record_->receiveBuffer);
    FactoryList factory{nullptr, nullptr};
    {
        // The list is changed with the module lock held, and the inner block ends that hold before
        // the object is released.
        ModuleLockHeld held;
        ListAppend(&factory, record_);
    }
    record_->idleMode = IdleModeFactory;
    EXPECT_GT(host.allocator().blocksOutstanding(), 1u);

    ReleaseTransfer(quillo_);
    // Each client is closed before it is destroyed, and the FTP client is finished before the HTTP
    // client is started on.
    EXPECT_EQ(clients.texts(), (std::vector<std::string>{"close ftp", "~ftp", "close http", "~http"}));
    // Close has to come before Release, while the record's reference still keeps the stream alive.
    EXPECT_EQ(stream.log.texts(true), (std::vector<std::string>{"AddRef", "Close(0x80041045)", "Release"}));
    // No completion was pending: the status object is only let go.
    EXPECT_EQ(notify.log.texts(true), (std::vector<std::string>{"AddRef", "Release"}));
    // Both objects live on the stack and keep the test's own reference. A count of 1 means that
    // the record returned exactly what it took.
    EXPECT_EQ(stream.referenceCount(), 1u);
    EXPECT_EQ(notify.referenceCount(), 1u);
    // The record was the sole entry, so unlinking it must empty both ends. Otherwise the factory
    // would still point to a freed record.
    EXPECT_EQ(factory.listHead, nullptr);
    EXPECT_EQ(factory.listTail, nullptr);
}

// ---- the class hooks

class TransferHooksTest : public LinkedTransferTest {};

TEST_F(TransferHooksTest, EveryInstanceHoldsOneUseOfTheLock) {
    // The number of creations is compared with this starting value because other tests in the same
    // process may already have made the lock.
    std::uint32_t creations = ModuleLockCreations();
    IZebQuillo* first = MakeTransfer();
    EXPECT_EQ(ModuleLockUses(), 1);
    EXPECT_EQ(ModuleLockCreations(), creations + 1);
    IZebQuillo* second = MakeTransfer();
    EXPECT_EQ(ModuleLockUses(), 2);
    EXPECT_EQ(ModuleLockCreations(), creations + 1);  // the second use does not create it again
    ReleaseTransfer(first);
    EXPECT_EQ(ModuleLockUses(), 1);

    // Still there, and re-entrant for the thread that holds it.
    EnterModuleLock();
    EnterModuleLock();
    // This undoes just one of the two entries. The lock is still held when the other thread
    // starts, so that thread can get in only after the second leave.
    LeaveModuleLock();
    bool entered = false;
    std::thread other([&] {
        EnterModuleLock();
        entered = true;
        LeaveModuleLock();
    });
    LeaveModuleLock();
    // The join must follow the leave above: joining while holding the lock would wait forever on a
    // thread that waits for the lock. It also makes the plain bool fit to read here without an
    // atomic.
    other.join();
    EXPECT_TRUE(entered);

    ReleaseTransfer(second);
    EXPECT_EQ(ModuleLockUses(), 0);
    // The uses go from 0 to 1 and back, so the lock is made once more. That gives two creations in
    // total: one for the first object and one here.
    ReleaseTransfer(MakeTransfer());
    EXPECT_EQ(ModuleLockCreations(), creations + 2);  // made again after the last use went
}

TEST_F(TransferHooksTest, EveryInstanceHoldsOneStartOfTheSocketLayer) {
    const std::string counts = "wsock-counts-transfer-hooks.txt";
    // The library is loaded for the first user, so a user left over from another test would keep
    // the load and the start out of the counts.
    ASSERT_EQ(SocketLayerUsers(), 0);
    test::StartCounting(counts);
    // The library has to be chosen before the first object is made, since that is when it is
    // loaded.
    ASSERT_EQ(QuilloConfigure("winsock-library", test::CountingWinsockLibrary()), StatusOk);
    IZebQuillo* first = MakeTransfer();
    IZebQuillo* second = MakeTransfer();
    EXPECT_EQ(SocketLayerUsers(), 2);
    ReleaseTransfer(first);
    EXPECT_EQ(SocketLayerUsers(), 1);
    // Two objects were made, yet there is one load and one start, and releasing the first object
    // adds nothing. The events accumulate, so the later check repeats these two.
    EXPECT_EQ(test::CountedEvents(counts), "load\nstartup\n");
    ReleaseTransfer(second);
    EXPECT_EQ(SocketLayerUsers(), 0);
    // The last user triggers the clean-up, which has to come before the unload because it calls
    // into the library.
    EXPECT_EQ(test::CountedEvents(counts), "load\nstartup\ncleanup\nunload\n");
    // The setting outlasts the objects, so it is replaced to keep later tests from going on with
    // the counting library.
    QuilloConfigure("winsock-library", "");
}

// The socket layer cannot start with this library, so creation fails part-way. CreateHook has to
// return its own lock use before it reports ErrNoNetwork.
TEST_F(TransferHooksTest, AFailedStartGivesBackWhatTheCreateHookTook) {
    ASSERT_EQ(QuilloConfigure("winsock-library", test::LackingWinsockLibrary()), StatusOk);
    IZebQuillo* transfer = nullptr;
    EXPECT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), ErrNoNetwork);
    EXPECT_EQ(transfer, nullptr);
    EXPECT_EQ(ModuleLockUses(), 0);  // this host runs no DestroyHook after a failed CreateHook
    EXPECT_EQ(SocketLayerUsers(), 0);

    // A host that runs the DestroyHook anyway gives back nothing twice.
    void* record = host.allocator().Allocate(CZebQuilloInstanceSize);
    ASSERT_NE(record, nullptr);
    // Only the head is zeroed. The record behind it keeps whatever the allocator left there, so
    // DestroyHook may rely on nothing but what CreateHook wrote before failing.
    std::memset(record, 0, sizeof(InstanceHead));
    // The test plays the host here, and the host's part is to put its allocator into the head
    // before the hook runs.
    HeadOf(record)->allocator = &host.allocator();
    EXPECT_EQ(CZebQuilloCreateHook(record), ErrNoNetwork);
    // CreateHook has already given everything back, so this call must find nothing to return. A
    // second return would upset the two counts, which have to stay at 0.
    CZebQuilloDestroyHook(record);
    EXPECT_EQ(ModuleLockUses(), 0);
    EXPECT_EQ(SocketLayerUsers(), 0);
    // DestroyHook tears down the contents but not the block, which goes back to the allocator it
    // came from.
    host.allocator().Free(record);
    QuilloConfigure("winsock-library", "");
}

}  // namespace
}  // namespace quillo::testing
