// The reference host's own behaviour, which the module's tests rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ftp_peer.h"
#include "tests/support/module_host.h"
#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"

using namespace quillo;
using namespace quillo::testing;

namespace {

class ReferenceHostTest : public LoadedModuleTest {};

TEST_F(ReferenceHostTest, ServicesAnswerAsTheShapeSays) {
    struct Case {
        const char* name;
        host::HostShape shape;
        // Where hostInfo is not StatusOk the queryValue entry is never read, so the 0 in the third
        // case is a mere filler.
        StatusCode hostInfo, queryValue, notifications;
    } cases[] = {
        {"answering", host::HostShape::Answering(), StatusOk, StatusOk, StatusOk},
        {"query value failing", host::HostShape::QueryValueFailing(), StatusOk, ErrNotSupported, StatusOk},
        {"without host info", host::HostShape::WithoutHostInfo(), ErrNoInterface, 0, StatusOk},
        {"without notifications", host::HostShape::WithoutNotificationService(), StatusOk, StatusOk,
         ErrNoInterface},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.shape() = c.shape;
        IZebHostServices* services = &host.services();
        // Starts as its own address, so the null check below can pass only if the refusing query
        // cleared it.
        void* info = &info;
        ASSERT_EQ(services->QueryInterface(&IID_IZebHostInfo, &info), c.hostInfo);
        if (c.hostInfo == StatusOk) {
            std::uint32_t value = 0;
            EXPECT_EQ(static_cast<IZebHostInfo*>(info)->QueryValue(&value), c.queryValue);
            // Balances the reference that the successful query handed out.
            static_cast<IZebHostInfo*>(info)->Release();
        } else {
            EXPECT_EQ(info, nullptr);
        }
        void* notifications = &notifications;
        ASSERT_EQ(services->QueryInterface(&IID_IZebNotificationService, &notifications), c.notifications);
        if (c.notifications == StatusOk) static_cast<IZebNotificationService*>(notifications)->Release();
    }
    // Four cases with two queries each make 8; the refused queries are recorded as well.
    EXPECT_EQ(host.services().queries().size(), 8u);
}

// A notification client that counts what it gets and can end its own
// subscription from inside Notify.
struct CountingClient : IZebNotificationClient {
    StatusCode ZEB_CALL QueryInterface(const ZebId*, void** out) override {
        *out = nullptr;
        return ErrNoInterface;
    }
    std::uint32_t ZEB_CALL AddRef() override { return ++references; }
    // Only counts and never deletes, since the clients here are locals of the test.
    std::uint32_t ZEB_CALL Release() override { return --references; }
    StatusCode ZEB_CALL Notify(const ZebId* notification, std::int32_t a, std::int32_t b) override {
        ++notified;
        EXPECT_TRUE(*notification == NOTIFY_Idle);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 0);
        // Runs while the service is still delivering, so the service must cope with its client
        // list changing under it. The service pointer must be set before unsubscribeOnNotify takes
        // effect.
        if (unsubscribeOnNotify) service->RemoveClient(this, &NOTIFY_Idle, 0);
        return StatusOk;
    }
    std::uint32_t references = 1;
    int notified = 0;
    bool unsubscribeOnNotify = false;
    IZebNotificationService* service = nullptr;
};

TEST_F(ReferenceHostTest, IdlePumpReachesEverySubscribedClientOnce) {
    host::NotificationService& service = host.notifications();
    CountingClient first, leaving, other;
    leaving.unsubscribeOnNotify = true;
    leaving.service = &service;
    constexpr ZebId OtherNotification = ParseZebId("{AF37A967-0022-7E26-0000-080007F78FBF}");
    service.AddClient(&first, &NOTIFY_Idle, 0, 0);
    service.AddClient(&first, &NOTIFY_Idle, 0, 0);  // one subscription still
    service.AddClient(&leaving, &NOTIFY_Idle, 0, 0);
    service.AddClient(&other, &OtherNotification, 0, 0);

    // The first client counts once despite its two AddClient calls, and the leaving one is still
    // reached; the other waits for a different id, so the sum is 2.
    EXPECT_EQ(host.PumpIdle(), 2);
    EXPECT_EQ(host.PumpIdle(), 1);  // the leaving client ended its subscription
    EXPECT_EQ(first.notified, 2);
    EXPECT_EQ(leaving.notified, 1);
    EXPECT_EQ(other.notified, 0);
    // Each count starts at 1, so 3 means that any reference the service took has been given back.
    EXPECT_EQ(first.references + leaving.references + other.references, 3u);  // no references held

    std::vector<host::NotificationCall> calls = service.calls();
    // Four AddClient calls, the duplicate included, plus the RemoveClient made from inside Notify.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_TRUE(calls[0].add);
    EXPECT_EQ(calls[0].client, &first);
    EXPECT_EQ(calls[0].threadId, host::ThreadId());
    EXPECT_FALSE(calls[4].add);
    EXPECT_EQ(calls[4].client, &leaving);
    service.RemoveClient(&first, &NOTIFY_Idle, 0);
    // The other client is still subscribed, but not to the idle notification.
    EXPECT_EQ(host.PumpIdle(), 0);
}

// The C library's generator is the host's: a host that seeds rand() for its
// own use gets its own sequence on, whatever FTP transfers it runs in
// between (an FTP client picks its first data port at random).
class ReferenceHostTransfers : public LoadedTransferTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, so that whatever it does already meets this shape.
        host.shape() = host::HostShape::WithoutHostInfo();
        LoadedTransferTest::SetUp();
    }
};

TEST_F(ReferenceHostTransfers, AnFtpTransferLeavesTheHostsRandomSequenceAlone) {
    constexpr unsigned Seed = 4242;
    std::srand(Seed);
    std::vector<int> expected;
    for (int i = 0; i < 8; ++i) expected.push_back(std::rand());
    // Seeding again restarts the sequence just recorded: two numbers are drawn before the transfer
    // and six after it, so a draw or reseed of this sequence in between would shift the rest.
    std::srand(Seed);
    std::vector<int> drawn = {std::rand(), std::rand()};
    test::FtpPeer peer;
    peer.Accept().Close().Start();
    IZebQuillo* transfer = MakeTransfer();
    ASSERT_NE(transfer, nullptr);
    TransferCaller caller;
    std::string url = LoopbackUrl("ftp", peer.Port(), "/f");
    ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
    // The remaining numbers may be drawn only once the transfer has closed, or its own draws could
    // come too late to be noticed.
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.Calls().back(), "Close(0x8004103A)") << "the server said nothing";
    while (drawn.size() < expected.size()) drawn.push_back(std::rand());
    EXPECT_EQ(drawn, expected);
    EXPECT_EQ(transfer->Abort(StatusOk), StatusOk);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
}

// With the second call armed to fail, the first and third succeed and leave 10 + 30 = 40 bytes
// outstanding.
TEST(HostAllocator, FailsTheNthCallOnceAndCountsWhatIsOutstanding) {
    host::HostAllocator allocator;
    allocator.FailNth(2);
    void* first = allocator.Allocate(10);
    void* second = allocator.Allocate(20);
    void* third = allocator.Allocate(30);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // Index 29 is the last of the 30 bytes, so the fill reaches the block's end.
    EXPECT_EQ(static_cast<unsigned char*>(third)[29], host::HostAllocator::FillPattern);
    EXPECT_EQ(allocator.bytesOutstanding(), 40u);
    EXPECT_EQ(allocator.failures(), 1);
    allocator.Free(first);
    allocator.Free(third);
    // The repeated free is refused and counted as stray, leaving frees at 2.
    EXPECT_EQ(allocator.Free(third), ErrBadArgument);
    EXPECT_EQ(allocator.strayFrees(), 1);
    EXPECT_EQ(allocator.frees(), 2);
    EXPECT_EQ(allocator.blocksOutstanding(), 0u);
}

TEST_F(ReferenceHostTest, OuterObjectRefusesWhatTheShapeLists) {
    host.shape().refusedInterfaces.push_back(IID_IZebRegister);
    void* out = &out;
    EXPECT_EQ(host.CreateInstance(CLSID_CZebQuilloRegister, IID_IZebRegister, &out), ErrNoInterface);
    EXPECT_EQ(out, nullptr);
    host.allocator().FailAll(true);
    // The interface is still on the refused list, yet the status changes: the failed allocation is
    // met before the refusal.
    EXPECT_EQ(host.CreateInstance(CLSID_CZebQuilloRegister, IID_IZebRegister, &out), ErrOutOfMemory);
    // Lets allocations succeed again before the fixture is torn down.
    host.allocator().FailAll(false);
}

TEST(RecordingObjects, StreamBehavesAsConfiguredAndLogsEachCall) {
    host::RecordingStream stream;
    // The first Write succeeds but takes 0 bytes, the second takes 3 of 5, and the third fails and
    // resets the count to 0, so the data ends as "abc".
    stream.takeNothingTimes = 1;
    stream.maxTake = 3;
    stream.prepareStatus = 0x80047777u;
    std::uint32_t taken = 99;
    EXPECT_EQ(stream.Prepare(2, 0), 0x80047777u);
    EXPECT_EQ(stream.Write("abcde", 5, &taken), StatusOk);
    EXPECT_EQ(taken, 0u);
    std::thread worker([&] { stream.Write("abcde", 5, &taken); });
    // Joined before taken is read, as the worker writes to it.
    worker.join();
    EXPECT_EQ(taken, 3u);
    stream.writeFailure = 0x80048888u;
    EXPECT_EQ(stream.Write("xy", 2, &taken), 0x80048888u);
    EXPECT_EQ(taken, 0u);
    stream.AddRef();
    stream.Release();
    stream.EndOfData();
    stream.Close(ErrBadResponse);
    EXPECT_EQ(stream.data(), "abc");
    // Write is logged with the length offered, not the length taken, and failed calls are logged
    // too.
    EXPECT_EQ(stream.log.texts(), (std::vector<std::string>{"Prepare(2,0)", "Write(5)", "Write(5)", "Write(2)",
                                                            "EndOfData", "Close(0x80041045)"}));
    // The fuller list adds AddRef and Release to the six above.
    EXPECT_EQ(stream.log.texts(true).size(), 8u);
    std::vector<host::CallRecord> records = stream.log.records();
    EXPECT_EQ(records[0].threadId, host::ThreadId());
    // Record 2 is the worker's Write, after Prepare and the first Write.
    EXPECT_NE(records[2].threadId, host::ThreadId());
    EXPECT_EQ(stream.referenceCount(), 1u);
}

TEST(RecordingObjects, NotifyStopsFromTheGivenProgressCall) {
    host::RecordingNotify notify;
    host::MemoryStream stream;
    // Result 1 is returned from the second Progress call on; the first still gets StatusOk.
    notify.SetProgressResult(1, 2);
    EXPECT_EQ(notify.Progress(0, &stream, 0, 100, 10, 10), StatusOk);
    EXPECT_EQ(notify.Progress(0, &stream, 0, 100, 20, 10), 1u);
    // Completed comes from another thread, so the wait has to work across threads.
    std::thread worker([&] { notify.Completed(ErrStopped, &stream); });
    EXPECT_TRUE(notify.WaitForCompleted(5000));
    worker.join();
    EXPECT_EQ(notify.log.texts(), (std::vector<std::string>{"Progress(0x00000000,0,100,10,10)",
                                                            "Progress(0x00000000,0,100,20,10)",
                                                            "Completed(0x80045208)"}));
    // The logged text leaves the stream out, so the record itself is checked for it.
    EXPECT_EQ(notify.log.records()[2].object, &stream);
}

}  // namespace
