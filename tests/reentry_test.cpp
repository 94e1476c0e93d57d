// Hostile hosts against threads and lifetime: re-entry from callbacks on every
// thread the module calls them on, and objects that go while another thread
// delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame/interface_object.h"
#include "transfer/completion.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"
#include "tests/support/watchdog.h"

namespace quillo::testing {
namespace {

using test::FtpPeer;
using test::ScriptedPeer;
using Calls = std::vector<std::string>;

int CountOf(const Calls& calls, const std::string& prefix) {
    int n = 0;
    for (const std::string& c : calls)
        if (c.rfind(prefix, 0) == 0) ++n;
    return n;
}

// The stream argument of the one Completed call; none when there is none.
const void* CompletedWith(const host::RecordingNotify& notify) {
    for (const host::CallRecord& r : notify.log.records())
        if (r.text.rfind("Completed(", 0) == 0) return r.object;
    return nullptr;
}

// ------------------------------------------------------------------------
// The factory's Idle walk on one thread, the transfer object's last
// release on another: both want the caller's objects, and exactly one may
// have them, so the stream is closed and released once and Completed gets
// it as its argument.
class ReentryWalkRaceTest : public LinkedTransferTest {};

TEST_F(ReentryWalkRaceTest, IdleWalkAndReleaseOnAnotherThreadDeliverOnce) {
    constexpr int Rounds = 3000;
    IZebBrowserServices* services = nullptr;
    ASSERT_EQ(host.CreateInstance(CLSID_CInetFactory, IID_IZebBrowserServices, &services), StatusOk);
    int bad = 0;
    std::string firstBad;
    for (int round = 0; round < Rounds && bad < 5; ++round) {
        IZebQuillo* transfer = nullptr;
        ASSERT_EQ(services->CreateTransfer(&transfer), StatusOk);
        host::RecordingStream stream;
        host::RecordingNotify notify;
        HoldCallerObjects(transfer, &stream, &notify, StatusOk);
        PostEvent(RecordOfTransfer(transfer), EventCompletion);

        std::atomic<int> ready{0};
        std::thread walker([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            std::uint32_t out = 0;
            services->Idle(&out);
        });
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        transfer->Release();
        walker.join();

        Calls s = stream.log.texts(false), n = notify.log.texts(false);
        bool ok = CountOf(s, "Close(") == 1 && CountOf(n, "Completed(") == 1 && stream.referenceCount() == 1 &&
                  notify.referenceCount() == 1 && CompletedWith(notify) == &stream;
        if (!ok) {
            if (bad++ == 0)
                firstBad = "round " + std::to_string(round) + ": stream " + ::testing::PrintToString(s) +
                           " refs " + std::to_string(stream.referenceCount()) + ", notify " +
                           ::testing::PrintToString(n) + " refs " + std::to_string(notify.referenceCount()) +
                           ", Completed's stream argument " +
                           (CompletedWith(notify) == &stream ? "the stream" : CompletedWith(notify) ? "another" : "none");
        }
    }
    EXPECT_EQ(bad, 0) << firstBad;
    EXPECT_EQ(services->Release(), 0u);
}

// ------------------------------------------------------------------------
// A second IZebQuillo of the same instance (QueryInterface makes a new
// interface object and its SetUp runs on the shared record).
class ReentrySecondQuilloTest : public LoadedTransferTest {};

// A listed object: a second IZebQuillo must leave the record's own counted
// IZebInetIdle and its list alone. Every reference the caller took is given
// back; the instance must go.
TEST_F(ReentrySecondQuilloTest, ListedObjectGoesAfterASecondIZebQuilloCameAndWent) {
    IZebBrowserServices* services = nullptr;
    ASSERT_EQ(host.CreateInstance(CLSID_CInetFactory, IID_IZebBrowserServices, &services), StatusOk);
    IZebQuillo* first = nullptr;
    ASSERT_EQ(services->CreateTransfer(&first), StatusOk);
    void* second = nullptr;
    ASSERT_EQ(first->QueryInterface(&IID_IZebQuillo, &second), StatusOk);
    EXPECT_EQ(static_cast<IZebQuillo*>(second)->Release(), 0u);
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(services->Release(), 0u);
    EXPECT_EQ(host.instancesAlive(), 0) << "the transfer instance is left behind";
    EXPECT_EQ(host.module().canUnloadNow(), StatusOk);
}

// Host idle mode: the completion is posted (EndOfData seen) and pending;
// the host asks the object for IZebQuillo once more and lets the new one
// go. The pending completion must still reach the caller on the host's idle
// notification.
TEST_F(ReentrySecondQuilloTest, PendingCompletionSurvivesASecondIZebQuillo) {
    ScriptedPeer peer;
    ServeAbc(peer, "/");
    IZebQuillo* transfer = MakeTransfer();
    TransferCaller caller;
    std::string url = LoopbackUrl("http", peer.Port(), "/");
    ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
    ASSERT_TRUE(caller.log.WaitFor("EndOfData", 5000));
    void* second = nullptr;
    ASSERT_EQ(transfer->QueryInterface(&IID_IZebQuillo, &second), StatusOk);
    EXPECT_EQ(static_cast<IZebQuillo*>(second)->Release(), 0u);
    bool delivered = host.notifications().PumpIdleUntil([&] { return caller.log.Has("Close("); }, 3000);
    EXPECT_TRUE(delivered) << ::testing::PrintToString(caller.Calls());
    EXPECT_TRUE(peer.Finish());
    ReleaseTransfer(transfer);
    EXPECT_EQ(caller.Calls(), ServedAbc);
    EXPECT_EQ(host.instancesAlive(), 0) << "the instance is left behind";
}

// The first IZebQuillo goes while a second one, obtained earlier, stays: the
// record is not torn down, and a transfer on the second is still delivered
// on the host's idle notification.
TEST_F(ReentrySecondQuilloTest, TransferOnTheSecondIZebQuilloAfterTheFirstWent) {
    IZebQuillo* first = nullptr;
    ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &first), StatusOk);
    void* out = nullptr;
    ASSERT_EQ(first->QueryInterface(&IID_IZebQuillo, &out), StatusOk);
    auto* second = static_cast<IZebQuillo*>(out);
    {
        ScriptedPeer peer;
        ServeAbc(peer, "/1");
        TransferCaller caller;
        std::string url = LoopbackUrl("http", peer.Port(), "/1");
        ASSERT_EQ(first->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
        ASSERT_TRUE(host.notifications().PumpIdleUntil([&] { return caller.log.Has("Close("); }, 5000));
        EXPECT_EQ(caller.Calls(), ServedAbc);
        EXPECT_TRUE(peer.Finish());
    }
    EXPECT_EQ(first->Release(), 0u);
    ScriptedPeer peer;
    ServeAbc(peer, "/2");
    TransferCaller caller;
    std::string url = LoopbackUrl("http", peer.Port(), "/2");
    EXPECT_EQ(second->Abort(StatusOk), StatusOk);  // the earlier transfer is over; a new one may start
    ASSERT_EQ(second->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
    bool delivered = host.notifications().PumpIdleUntil([&] { return caller.log.Has("Close("); }, 3000);
    EXPECT_TRUE(delivered) << "completion never delivered on idle: " << ::testing::PrintToString(caller.Calls());
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(caller.Calls(), ServedAbc);
    EXPECT_TRUE(peer.Finish());
}

// ------------------------------------------------------------------------
// IZebInetFtp: the session's client is the record's ftpClient, which a Get
// of an ftp URL would replace. While a session operation runs on it (the
// FTP progress callback runs inside Open's login) it must stay.
IZebQuillo* sessionQuillo = nullptr;
IZebInetFtp* sessionFtp = nullptr;
TransferCaller* sessionCaller = nullptr;
std::string sessionUrl;
StatusCode sessionGet = 0;
int progressCalls = 0;
bool releaseInCallback = false;

std::int32_t ZEB_CALL StartGetInProgress(std::int32_t, std::uint32_t, std::int32_t*) {
    if (progressCalls++ == 0) {
        if (releaseInCallback) {
            // The caller lets go of the instance from inside the callback.
            sessionFtp->Release();
        } else {
            sessionGet = sessionQuillo->Get(&sessionUrl[0], &sessionCaller->stream, &sessionCaller->notify);
        }
    }
    return 0;
}

class ReentryFtpSessionTest : public LoadedModuleTest {
protected:
    void SetUp() override {
        host.shape() = host::HostShape::WithoutHostInfo();
        LoadedModuleTest::SetUp();
    }
};

TEST_F(ReentryFtpSessionTest, GetOfAnFtpUrlInsideTheSessionsProgressCallback) {
    progressCalls = 0;
    releaseInCallback = false;
    ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &sessionQuillo), StatusOk);
    void* out = nullptr;
    ASSERT_EQ(sessionQuillo->QueryInterface(&IID_IZebInetFtp, &out), StatusOk);
    sessionFtp = static_cast<IZebInetFtp*>(out);
    TransferCaller caller;
    sessionCaller = &caller;
    sessionUrl = LoopbackUrl("ftp", ClosedPort(), "/file");
    FtpPeer peer;
    test::ScriptAnonymousLogin(peer).ReadToEnd().Start();
    EXPECT_EQ(sessionFtp->SetProgressCallback(StartGetInProgress), StatusOk);
    std::string server = "127.0.0.1:" + std::to_string(peer.Port());
    std::uint32_t opened = sessionFtp->Open(server.c_str(), "", "");
    EXPECT_EQ(opened, 0u) << "the login in progress lost its client; Get said " << host::StatusText(sessionGet);
    // The session keeps its client: the start is refused, not run over it.
    EXPECT_EQ(sessionGet, ErrBusy);
    EXPECT_EQ(sessionFtp->Release(), 0u);
    EXPECT_EQ(sessionQuillo->Release(), 0u);
    EXPECT_TRUE(caller.WaitForClose(5000));
    EXPECT_TRUE(caller.LetGo());
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
}

TEST_F(ReentryFtpSessionTest, LastReleaseInsideTheSessionsProgressCallback) {
    progressCalls = 0;
    releaseInCallback = true;
    void* out = nullptr;
    ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebInetFtp, &out), StatusOk);
    sessionFtp = static_cast<IZebInetFtp*>(out);
    FtpPeer peer;
    test::ScriptAnonymousLogin(peer).ReadToEnd().Start();
    EXPECT_EQ(sessionFtp->SetProgressCallback(StartGetInProgress), StatusOk);
    std::string server = "127.0.0.1:" + std::to_string(peer.Port());
    IZebInetFtp* ftp = sessionFtp;
    // The instance is kept for the length of the call, as the transfer
    // callbacks keep it: the login completes, then the instance goes.
    EXPECT_EQ(ftp->Open(server.c_str(), "", ""), 0u);
    EXPECT_EQ(host.instancesAlive(), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return peer.StepsDone() == 7; }));
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nQuit\r\n");
}

// ------------------------------------------------------------------------
// Immediate mode: X's Completed (on X's worker) aborts Y while Y's
// Completed (on Y's worker) aborts X. Neither worker may wait for the other
// for ever.
class ReentryCrossAbortTest : public LoadedTransferTest {
protected:
    void SetUp() override {
        host.shape() = host::HostShape::WithoutHostInfo();
        LoadedTransferTest::SetUp();
    }
};

TEST_F(ReentryCrossAbortTest, TwoCompletionsAbortingEachOther) {
    Watchdog watchdog(15);
    ScriptedPeer xPeer, yPeer;
    ServeAbc(xPeer, "/x");
    ServeAbc(yPeer, "/y");
    IZebQuillo* x = MakeTransfer();
    IZebQuillo* y = MakeTransfer();
    TransferCaller xCaller, yCaller;
    std::atomic<int> inCompleted{0};
    auto meet = [&] {
        inCompleted.fetch_add(1);
        PollUntil([&] { return inCompleted.load() == 2; }, Nap, 2000);
    };
    xCaller.onCompleted = [&] {
        meet();
        y->Abort(StatusOk);
    };
    yCaller.onCompleted = [&] {
        meet();
        x->Abort(StatusOk);
    };
    std::string xUrl = LoopbackUrl("http", xPeer.Port(), "/x");
    std::string yUrl = LoopbackUrl("http", yPeer.Port(), "/y");
    watchdog.Rearm("cross abort: both Completed calls abort the other object");
    ASSERT_EQ(x->Get(&xUrl[0], &xCaller.stream, &xCaller.notify), StatusOk);
    ASSERT_EQ(y->Get(&yUrl[0], &yCaller.stream, &yCaller.notify), StatusOk);
    EXPECT_TRUE(xCaller.WaitForClose(10000));
    EXPECT_TRUE(yCaller.WaitForClose(10000));
    EXPECT_TRUE(xPeer.Finish());
    EXPECT_TRUE(yPeer.Finish());
}


// ------------------------------------------------------------------------
// Host idle mode. The host holds its own reference on the notification
// client it was given (as a host that keeps subscribers does) and sends
// the idle notification on its thread; another thread lets go of the
// transfer object, and with it the record's idle objects, meanwhile.
class ReentryNotifyRaceTest : public LinkedTransferTest {};

TEST_F(ReentryNotifyRaceTest, IdleNotificationWhileTheObjectGoesOnAnotherThread) {
    constexpr int Rounds = 3000;
    for (int round = 0; round < Rounds && !HasFailure(); ++round) {
        IZebQuillo* transfer = nullptr;
        ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), StatusOk);
        TransferRecord* record = RecordOfTransfer(transfer);
        ASSERT_EQ(PrepareIdleRoute(record), StatusOk);
        ASSERT_EQ(record->idleMode, IdleModeNotification);
        IZebNotificationClient* client = record->notificationClient;
        client->AddRef();  // the host's own reference for its calls
        std::atomic<int> ready{0};
        std::atomic<bool> stop{false};
        std::thread pump([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            for (int i = 0; i < 50 && !stop.load(); ++i) client->Notify(&NOTIFY_Idle, 0, 0);
        });
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        EXPECT_EQ(transfer->Release(), 0u);
        stop.store(true);
        pump.join();
        EXPECT_EQ(client->Release(), 0u);
        EXPECT_EQ(host.instancesAlive(), 0);
    }
}

// The same with nothing holding either Completed back: both transfers are
// answered at the same moment, round after round.
TEST_F(ReentryCrossAbortTest, TwoCompletionsAbortingEachOtherUnforced) {
    Watchdog watchdog(15);
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        watchdog.Rearm("unforced cross abort, round " + std::to_string(round));
        ScriptedPeer xPeer, yPeer;
        std::atomic<int> asked{0};
        auto script = [&](ScriptedPeer& peer, const char* path) {
            peer.Accept()
                .Expect(GetRequest(path, peer.Port()))
                .Run([&](test::PeerSocket) {
                    asked.fetch_add(1);
                    while (asked.load() < 2) std::this_thread::yield();
                })
                .Send("HTTP/1.0 200 OK\r\n\r\nabc")
                .Close();
            peer.Start();
        };
        script(xPeer, "/x");
        script(yPeer, "/y");
        IZebQuillo* x = MakeTransfer();
        IZebQuillo* y = MakeTransfer();
        TransferCaller xCaller, yCaller;
        xCaller.onCompleted = [&] { y->Abort(StatusOk); };
        yCaller.onCompleted = [&] { x->Abort(StatusOk); };
        std::string xUrl = LoopbackUrl("http", xPeer.Port(), "/x");
        std::string yUrl = LoopbackUrl("http", yPeer.Port(), "/y");
        ASSERT_EQ(x->Get(&xUrl[0], &xCaller.stream, &xCaller.notify), StatusOk);
        ASSERT_EQ(y->Get(&yUrl[0], &yCaller.stream, &yCaller.notify), StatusOk);
        ASSERT_TRUE(xCaller.WaitForClose(5000));
        ASSERT_TRUE(yCaller.WaitForClose(5000));
        ReleaseTransfer(x);
        ReleaseTransfer(y);
        xPeer.Finish();
        yPeer.Finish();
    }
}

// ------------------------------------------------------------------------
// Immediate mode, a second IZebQuillo. Inside Completed (on the worker)
// the caller lets go of the first, aborts and starts again through the
// second. The record's worker must stay one, and the second's release must
// end what runs at once.
class ReentryRestartOnWorkerTest : public LoadedTransferTest {
protected:
    void SetUp() override {
        host.shape() = host::HostShape::WithoutHostInfo();
        LoadedTransferTest::SetUp();
    }
};

TEST_F(ReentryRestartOnWorkerTest, ReleaseOfTheSecondEndsTheNewWorkerAtOnce) {
    Watchdog watchdog(30);
    ScriptedPeer peer;
    ServeAbc(peer, "/");
    int silentPort = 0;
    test::PeerSocket silent = test::peer::ListenOnLoopback(4, &silentPort);
    IZebQuillo* first = nullptr;
    ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &first), StatusOk);
    void* out = nullptr;
    ASSERT_EQ(first->QueryInterface(&IID_IZebQuillo, &out), StatusOk);
    auto* second = static_cast<IZebQuillo*>(out);
    TransferCaller caller, again;
    std::string url = LoopbackUrl("http", peer.Port(), "/");
    std::string silentUrl = LoopbackUrl("http", silentPort, "/silent");
    StatusCode restarted = ErrNotSupported;
    caller.onCompleted = [&] {
        EXPECT_EQ(first->Release(), 0u);
        second->Abort(StatusOk);
        restarted = second->Get(&silentUrl[0], &again.stream, &again.notify);
    };
    ASSERT_EQ(first->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
    ASSERT_TRUE(caller.WaitForClose(5000));
    // The first object's release left the record to the second; the start
    // from inside the worker's own call is refused, as the old transfer's
    // client is still on this worker's stack.
    ASSERT_EQ(restarted, ErrBusy);
    // The old worker has let go of everything of its transfer.
    EXPECT_TRUE(caller.LetGo());
    // A release that waited for a new worker's receive would wait out the
    // two-minute wait time-out: the watchdog ends the run long before.
    watchdog.Rearm("the release of the second");
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_TRUE(again.LetGo());
    EXPECT_TRUE(peer.Finish());
    test::peer::CloseSocket(silent);
}

// ------------------------------------------------------------------------
// Abort from inside Progress on the worker, with the last references let
// go of on both threads: the callback's own (after its Abort) and the
// host's, at once from the host's thread.
enum class Mode { Factory, HostIdle, Immediate };
class ReentryAbortInProgressTest : public LoadedTransferTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override {
        if (GetParam() == Mode::Immediate) host.shape() = host::HostShape::WithoutHostInfo();
        LoadedTransferTest::SetUp();
        if (GetParam() == Mode::Factory) {
            ASSERT_EQ(host.CreateInstance(CLSID_CInetFactory, IID_IZebBrowserServices, &services_), StatusOk);
        }
    }
    void TearDown() override {
        if (services_) {
            EXPECT_EQ(services_->Release(), 0u);
        }
        LoadedTransferTest::TearDown();
    }
    IZebBrowserServices* services_ = nullptr;
};

TEST_P(ReentryAbortInProgressTest, AbortInProgressThenReleasesOnBothThreads) {
    constexpr StatusCode Aborted = 0x8000AAAAu;
    const Calls expected = {"Prepare(2,0)", "DataStarted(0)",        "Write(3)",         "Progress(0x00000000,0,6,3,3)",
                            "EndOfData",    "Completed(0x8000AAAA)", "Close(0x8000AAAA)"};
    Watchdog watchdog(20);
    for (int round = 0; round < 150 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        watchdog.Rearm("abort in progress round " + std::to_string(round));
        ScriptedPeer peer;
        std::atomic<bool> over{false};
        peer.Accept()
            .Expect(GetRequest("/", peer.Port()))
            .Send("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabc")
            .Run([&](test::PeerSocket) { PollUntil([&] { return over.load(); }, Nap, 5000); })
            .Close();
        peer.Start();
        IZebQuillo* transfer = nullptr;
        if (services_)
            ASSERT_EQ(services_->CreateTransfer(&transfer), StatusOk);
        else
            ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), StatusOk);
        transfer->AddRef();  // the callback's own
        TransferCaller caller;
        std::atomic<bool> inProgress{false};
        caller.onProgress = [&] {
            inProgress.store(true);
            transfer->Abort(Aborted);
            transfer->Release();
        };
        std::string url = LoopbackUrl("http", peer.Port(), "/");
        ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
        PollUntil([&] { return inProgress.load(); }, [] { std::this_thread::yield(); });
        transfer->Release();
        ASSERT_TRUE(PollUntil([&] { return host.instancesAlive() == (services_ ? 1 : 0); }, Nap));
        over.store(true);
        EXPECT_TRUE(caller.LetGo());
        EXPECT_EQ(caller.Calls(), expected);
        peer.Finish();
        EXPECT_TRUE(PollUntil([&] { return host.module().canUnloadNow() == StatusOk || services_; }, Nap));
    }
}
INSTANTIATE_TEST_SUITE_P(Modes, ReentryAbortInProgressTest,
                         ::testing::Values(Mode::Factory, Mode::HostIdle, Mode::Immediate));

}  // namespace
}  // namespace quillo::testing
