// Threads and lifetime under stress: what a host may do from any callback on
// any thread the module calls it on, repeated until the wrong answer shows.
// Instances come and go on the host's thread while finished transfers end
// theirs on their workers; the host counts references on an object its
// worker counts on too; a transfer starts and aborts another from inside
// Completed in every delivery mode; the factory goes inside a completion its
// own Idle delivers; an FTP session's object goes with its connection open;
// a body ends short of its length while the host's thread delivers; and the
// host unloads the module the moment DllCanUnloadNow allows it, while the
// worker that made the last release is on its way out.
//
// Every round checks the calls the caller's objects received, in order, and
// that the references and the host allocator's blocks came back; the
// fixtures check the same once more at the end. A deadlock ends the test
// binary through the watchdog, so that it fails within seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "frame/interface_object.h"
#include "net/winsock_binding.h"
#include "platform/platform.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"
#include "tests/support/watchdog.h"

namespace quillo::testing {
namespace {

using test::FtpPeer;
using test::ScriptedPeer;
using Calls = std::vector<std::string>;

// Rounds: enough that a race shows natively and under the sanitizers; wine
// starts threads and loads libraries slowly.
#ifdef _WIN32
constexpr int ChurnRounds = 60;
constexpr int CountingRounds = 20;
constexpr int NestedRounds = 8;
constexpr int FactoryRounds = 10;
constexpr int UnloadRounds = 100;
constexpr int CutShortRounds = 10;
#else
constexpr int ChurnRounds = 400;
constexpr int CountingRounds = 100;
constexpr int NestedRounds = 25;
constexpr int FactoryRounds = 40;
constexpr int UnloadRounds = 500;
constexpr int CutShortRounds = 50;
#endif

// No wait of a round lasts longer; the watchdog allows a round twice that.
constexpr int HangMs = 10000;
constexpr int WatchSeconds = 20;

// The worker that made an instance's last release is still on its way out
// for a moment after it, and the module may be unloaded only once it is.
bool SettlesUnloadable(host::ReferenceHost& host) {
    return PollUntil([&] { return host.module().canUnloadNow() == StatusOk; }, Nap);
}

// What the test still holds is let go of, and the module's threads are
// given the moment they need to be gone, before the fixture's checks.
template <class Base>
class Settling : public Base {
protected:
    void TearDown() override {
        for (IZebQuillo* transfer : this->transfers_) EXPECT_EQ(transfer->Release(), 0u);
        this->transfers_.clear();
        EXPECT_TRUE(SettlesUnloadable(this->host));
        Base::TearDown();
    }
};

// ----------------------------------------------------- delivery modes

enum class Delivery { Factory, HostIdle, Immediate };

struct ModeParam {
    const char* name;
    Delivery delivery;
    friend void PrintTo(const ModeParam& p, std::ostream* out) { *out << p.name; }
};

const ModeParam FactoryIdle{"FactoryIdle", Delivery::Factory};
const ModeParam HostIdle{"HostIdle", Delivery::HostIdle};
const ModeParam Immediate{"Immediate", Delivery::Immediate};

std::string ModeName(const ::testing::TestParamInfo<ModeParam>& info) { return info.param.name; }

// Transfer objects that deliver in the mode of the test: from the factory's
// Idle (made by its CreateTransfer), from the host's idle notification, or
// at once on the worker (a host without IZebHostInfo).
class LifetimeDeliveryTest : public Settling<LoadedTransferTest>, public ::testing::WithParamInterface<ModeParam> {
protected:
    void SetUp() override {
        if (GetParam().delivery == Delivery::Immediate) host.shape() = host::HostShape::WithoutHostInfo();
        Settling<LoadedTransferTest>::SetUp();
        if (GetParam().delivery == Delivery::Factory) {
            ASSERT_EQ(host.CreateInstance(CLSID_CInetFactory, IID_IZebBrowserServices, &services_), StatusOk);
        }
    }
    void TearDown() override {
        // The factory may go before the objects it made.
        if (services_) {
            EXPECT_EQ(services_->Release(), 0u);
        }
        Settling<LoadedTransferTest>::TearDown();
    }

    IZebQuillo* NewTransfer() {
        if (!services_) return MakeTransfer();
        IZebQuillo* transfer = nullptr;
        EXPECT_EQ(services_->CreateTransfer(&transfer), StatusOk);
        if (transfer) transfers_.push_back(transfer);
        return transfer;
    }
    // What the host's thread does to have completions delivered.
    void Pump() {
        if (services_) {
            std::uint32_t out = 0;
            services_->Idle(&out);
        } else if (GetParam().delivery == Delivery::HostIdle) {
            host.PumpIdle();
        }
        Nap();
    }
    bool Delivered(TransferCaller& caller) {
        return PollUntil([&] { return caller.log.Has("Close("); }, [&] { Pump(); });
    }

    IZebBrowserServices* services_ = nullptr;
};

// ------------------------------------------ instances come and go

// The host's thread makes and lets go of transfer objects (their CreateHook
// and DestroyHook run there) while finished transfers let go of theirs from
// inside Completed, on their workers (their DestroyHook runs there). Both
// change the socket layer's start count and binding, the module lock's use
// count and the count of live objects; a lost update unbinds the sockets
// under a running worker or leaves the counts off at the end.
class LifetimeChurnTest : public Settling<LinkedTransferTest> {
protected:
    void SetUp() override {
        host.shape() = host::HostShape::WithoutHostInfo();
        Settling<LinkedTransferTest>::SetUp();
    }
    static int SocketStarts() { return SocketLayerUsers(); }
};

TEST_F(LifetimeChurnTest, HostMakesAndEndsObjectsWhileWorkersEndTheirs) {
    constexpr int InFlight = 4;
    const int startsBefore = SocketStarts();
    const std::int32_t liveBefore = liveObjects.load();
    Watchdog watchdog(WatchSeconds);
    for (int round = 0; round < ChurnRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        watchdog.Rearm("churn round " + std::to_string(round));
        ScriptedPeer peers[InFlight];
        TransferCaller callers[InFlight];
        std::string urls[InFlight];
        for (int i = 0; i < InFlight; ++i) {
            ServeAbc(peers[i], "/");
            IZebQuillo* transfer = nullptr;
            ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), StatusOk);
            callers[i].onCompleted = [transfer] { EXPECT_EQ(transfer->Release(), 0u); };
            urls[i] = LoopbackUrl("http", peers[i].Port(), "/");
            ASSERT_EQ(transfer->Get(&urls[i][0], &callers[i].stream, &callers[i].notify), StatusOk);
        }
        // Until the last of them is gone, and across the moment it goes.
        int made = 0;
        bool gone = PollUntil([&] { return host.instancesAlive() == 0; },
                              [&] {
                                  IZebQuillo* other = nullptr;
                                  ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &other), StatusOk);
                                  if (++made % 2) {
                                      void* ftp = nullptr;
                                      ASSERT_EQ(other->QueryInterface(&IID_IZebInetFtp, &ftp), StatusOk);
                                      EXPECT_EQ(static_cast<IZebUnknown*>(ftp)->Release(), 0u);
                                  }
                                  EXPECT_EQ(other->Release(), 0u);
                              });
        ASSERT_TRUE(gone) << host.instancesAlive() << " instances left";
        for (int i = 0; i < InFlight; ++i) {
            EXPECT_TRUE(callers[i].LetGo());
            EXPECT_EQ(callers[i].Calls(), ServedAbc) << "transfer " << i;
            EXPECT_TRUE(peers[i].Finish()) << ::testing::PrintToString(peers[i].Failures());
        }
    }
    EXPECT_TRUE(SettlesUnloadable(host));
    EXPECT_EQ(SocketStarts(), startsBefore) << "every start of the socket layer is stopped";
    EXPECT_EQ(liveObjects.load(), liveBefore);
}

// ------------------------------------- references from both threads

// Mode 3: Progress and Completed come on the worker.
class LifetimeCountingTest : public Settling<LoadedTransferTest> {
protected:
    void SetUp() override {
        host.shape() = host::HostShape::WithoutHostInfo();
        Settling<LoadedTransferTest>::SetUp();
    }
};

// The host's thread takes and gives back references on a transfer object
// while its status object, on the worker, does the same on that object: the
// count comes back to the caller's one reference, and the last Release
// says 0.
TEST_F(LifetimeCountingTest, ReferencesCountedFromTheHostAndFromTheWorkersCalls) {
    constexpr int PairsPerCall = 1000;
    const Calls expected = {"Prepare(2,0)",
                            "DataStarted(0)",
                            "Write(3)",
                            "Progress(0x00000000,0,6,3,3)",
                            "Write(3)",
                            "Progress(0x00000000,0,6,6,3)",
                            "EndOfData",
                            "Completed(0x00000000)",
                            "Close(0x00000000)"};
    Watchdog watchdog(WatchSeconds);
    for (int round = 0; round < CountingRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        watchdog.Rearm("counting round " + std::to_string(round));
        IZebQuillo* transfer = MakeTransfer();
        ASSERT_NE(transfer, nullptr);
        void* instance = host::InstanceOf(transfer);
        const std::uint32_t outerBefore = host::OuterCount(instance);
        TransferCaller caller;
        auto count = [transfer] {
            for (int i = 0; i < PairsPerCall; ++i) {
                transfer->AddRef();
                transfer->Release();
            }
        };
        caller.onProgress = count;
        caller.onCompleted = count;
        // The second half of the body is sent once the first has reached
        // Progress, so that there are two.
        ScriptedPeer peer;
        peer.Accept()
            .Expect(GetRequest("/", peer.Port()))
            .Send("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabc")
            .Run([&caller](test::PeerSocket) { caller.log.WaitFor("Progress", HangMs); })
            .Send("def")
            .Close();
        peer.Start();
        std::string url = LoopbackUrl("http", peer.Port(), "/");
        ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
        bool closed = PollUntil([&] { return caller.log.Has("Close("); },
                                [&] {
                                    transfer->AddRef();
                                    transfer->Release();
                                });
        ASSERT_TRUE(closed);
        EXPECT_TRUE(caller.LetGo());
        EXPECT_EQ(caller.Calls(), expected);
        EXPECT_EQ(caller.stream.data(), "abcdef");
        // Abort joins the finished worker, so nothing moves any more.
        EXPECT_EQ(transfer->Abort(StatusOk), StatusOk);
        EXPECT_EQ(host::InterfaceCount(transfer), 1);
        EXPECT_EQ(host::OuterCount(instance), outerBefore);
        ReleaseTransfer(transfer);
        EXPECT_EQ(host.instancesAlive(), 0);
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    }
}

// --------------------------------------- start and abort in Completed

// Inside X's Completed the caller starts Y, another transfer object, and
// aborts it at once. Abort waits for Y's worker; that worker must be able to
// get going whatever thread X's completion is delivered on, and whatever
// the delivery holds while it calls the caller. Y's server accepts nothing
// and answers nothing, so only the Abort ends Y, and its completion comes
// before Abort returns.
TEST_P(LifetimeDeliveryTest, StartAndAbortAnotherTransferInsideCompleted) {
    constexpr StatusCode Aborted = 0x8000CCCCu;
    const Calls abortedY = {"Prepare(2,0)", "EndOfData", "Completed(0x8000CCCC)", "Close(0x8000CCCC)"};
    Watchdog watchdog(WatchSeconds);
    for (int round = 0; round < NestedRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        watchdog.Rearm(std::string(GetParam().name) + ": start and abort inside Completed, round " +
                       std::to_string(round));
        ScriptedPeer peer;
        ServeAbc(peer, "/x");
        int silentPort = 0;
        test::PeerSocket silent = test::peer::ListenOnLoopback(4, &silentPort);
        ASSERT_NE(silent, test::NoPeerSocket);
        IZebQuillo* x = NewTransfer();
        IZebQuillo* y = NewTransfer();
        ASSERT_TRUE(x && y);
        TransferCaller xCaller, yCaller;
        std::string xUrl = LoopbackUrl("http", peer.Port(), "/x");
        std::string yUrl = LoopbackUrl("http", silentPort, "/y");
        StatusCode yStarted = ErrNotSupported, yAborted = ErrNotSupported;
        Calls yAtAbort;
        xCaller.onCompleted = [&] {
            yStarted = y->Get(&yUrl[0], &yCaller.stream, &yCaller.notify);
            yAborted = y->Abort(Aborted);
            yAtAbort = yCaller.Calls();
        };
        ASSERT_EQ(x->Get(&xUrl[0], &xCaller.stream, &xCaller.notify), StatusOk);
        ASSERT_TRUE(Delivered(xCaller));
        EXPECT_EQ(xCaller.Calls(), ServedAbc);
        EXPECT_EQ(yStarted, StatusOk);
        EXPECT_EQ(yAborted, StatusOk);
        EXPECT_EQ(yAtAbort, abortedY) << "Y's end reaches its caller before Abort returns";
        EXPECT_TRUE(xCaller.LetGo());
        EXPECT_TRUE(yCaller.LetGo());
        ReleaseTransfer(y);
        ReleaseTransfer(x);
        EXPECT_EQ(yCaller.Calls(), abortedY) << "nothing after the abort";
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        test::peer::CloseSocket(silent);
    }
}

// What a host may free when: inside Completed the module still holds the
// stream, not yet closed, and the status object; the status object comes
// back as soon as Completed returns, before the stream's Close; the stream
// comes back only after its Close.
TEST_P(LifetimeDeliveryTest, StreamHeldThroughCompletedUntilAfterItsClose) {
    ScriptedPeer peer;
    ServeAbc(peer, "/held");
    IZebQuillo* transfer = NewTransfer();
    ASSERT_NE(transfer, nullptr);
    TransferCaller caller;
    struct Held {
        std::uint32_t stream, notify;
        bool closed;
    } inCompleted{0, 0, true}, inClose{0, 0, false};
    auto heldNow = [&caller] {
        return Held{caller.stream.referenceCount(), caller.notify.referenceCount(), caller.log.Has("Close(")};
    };
    caller.onCompleted = [&] { inCompleted = heldNow(); };
    caller.onClose = [&] { inClose = heldNow(); };
    std::string url = LoopbackUrl("http", peer.Port(), "/held");
    ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
    ASSERT_TRUE(Delivered(caller));
    EXPECT_EQ(caller.Calls(), ServedAbc);
    EXPECT_EQ(inCompleted.stream, 2u) << "the module's reference on the stream lasts through Completed";
    EXPECT_EQ(inCompleted.notify, 2u);
    EXPECT_FALSE(inCompleted.closed) << "Close comes after Completed";
    EXPECT_EQ(inClose.stream, 2u) << "the stream is still held in its Close";
    EXPECT_EQ(inClose.notify, 1u) << "the status object is let go of before the stream's Close";
    EXPECT_TRUE(caller.LetGo());
    ReleaseTransfer(transfer);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
}

INSTANTIATE_TEST_SUITE_P(Modes, LifetimeDeliveryTest, ::testing::Values(FactoryIdle, HostIdle, Immediate), ModeName);

// ------------------------------------------- a body that stops short

// The server states ten bytes, sends three and closes normally. The
// completion comes once, with the failure, and is delivered on the host's
// thread; the worker must have left the record alone from the moment it
// posted it, as the host goes straight on to let the object go.
class LifetimeCutShortTest : public LifetimeDeliveryTest {};

TEST_P(LifetimeCutShortTest, OneFailedCompletionDeliveredOnTheHostsThread) {
    const Calls expected = {"Prepare(2,0)", "DataStarted(0)",        "Write(3)",         "Progress(0x00000000,0,10,3,3)",
                            "EndOfData",    "Completed(0x80041038)", "Close(0x80041038)"};
    Watchdog watchdog(WatchSeconds);
    for (int round = 0; round < CutShortRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        watchdog.Rearm(std::string(GetParam().name) + ": cut short, round " + std::to_string(round));
        ScriptedPeer peer;
        peer.Accept()
            .Expect(GetRequest("/short", peer.Port()))
            .Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc")
            .Close();
        peer.Start();
        IZebQuillo* transfer = NewTransfer();
        ASSERT_NE(transfer, nullptr);
        TransferCaller caller;
        std::uint32_t completedOn = 0;
        caller.onCompleted = [&] { completedOn = host::ThreadId(); };
        std::string url = LoopbackUrl("http", peer.Port(), "/short");
        ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
        ASSERT_TRUE(Delivered(caller));
        EXPECT_EQ(caller.Calls(), expected);
        EXPECT_EQ(completedOn, host::ThreadId());
        ReleaseTransfer(transfer);
        EXPECT_TRUE(caller.LetGo());
        EXPECT_EQ(caller.Calls(), expected) << "nothing after the completion";
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    }
}

INSTANTIATE_TEST_SUITE_P(HostDelivers, LifetimeCutShortTest, ::testing::Values(FactoryIdle, HostIdle), ModeName);

// --------------------------------------- the factory goes in its Idle

// A caller lets go of the factory (its last reference) inside a completion
// that the factory's own Idle delivers. The walk must not touch the factory
// afterwards; the other object's completion, pending or not yet posted,
// still reaches its caller once, at the latest when that object goes.
class LifetimeFactoryTest : public Settling<LoadedTransferTest> {};

TEST_F(LifetimeFactoryTest, FactoryReleasedInsideACompletionOfItsIdle) {
    Watchdog watchdog(WatchSeconds);
    for (int round = 0; round < FactoryRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        watchdog.Rearm("factory released in its Idle, round " + std::to_string(round));
        IZebBrowserServices* services = nullptr;
        ASSERT_EQ(host.CreateInstance(CLSID_CInetFactory, IID_IZebBrowserServices, &services), StatusOk);
        IZebQuillo* x = nullptr;
        IZebQuillo* z = nullptr;
        ASSERT_EQ(services->CreateTransfer(&x), StatusOk);
        ASSERT_EQ(services->CreateTransfer(&z), StatusOk);
        ScriptedPeer xPeer, zPeer;
        ServeAbc(xPeer, "/x");
        ServeAbc(zPeer, "/z");
        TransferCaller xCaller, zCaller;
        std::uint32_t factoryLeft = 1;
        xCaller.onCompleted = [&] { factoryLeft = services->Release(); };
        std::string xUrl = LoopbackUrl("http", xPeer.Port(), "/x");
        std::string zUrl = LoopbackUrl("http", zPeer.Port(), "/z");
        ASSERT_EQ(x->Get(&xUrl[0], &xCaller.stream, &xCaller.notify), StatusOk);
        ASSERT_EQ(z->Get(&zUrl[0], &zCaller.stream, &zCaller.notify), StatusOk);
        // Both are finished on their workers (usually both pending) before
        // the first Idle; none follows the one in which the factory went.
        ASSERT_TRUE(xCaller.log.WaitFor("EndOfData", HangMs));
        ASSERT_TRUE(zCaller.log.WaitFor("EndOfData", HangMs));
        bool released = PollUntil([&] { return xCaller.log.Has("Completed"); },
                                  [&] {
                                      std::uint32_t out = 7;
                                      EXPECT_EQ(services->Idle(&out), 1u);
                                      Nap();
                                  });
        ASSERT_TRUE(released);
        EXPECT_EQ(factoryLeft, 0u);
        EXPECT_EQ(xCaller.Calls(), ServedAbc);
        EXPECT_EQ(z->Release(), 0u);
        EXPECT_EQ(zCaller.Calls(), ServedAbc);
        EXPECT_EQ(x->Release(), 0u);
        EXPECT_TRUE(xCaller.LetGo());
        EXPECT_TRUE(zCaller.LetGo());
        EXPECT_EQ(host.instancesAlive(), 0);
        EXPECT_EQ(host.allocator().blocksOutstanding(), 0u);
        EXPECT_TRUE(xPeer.Finish());
        EXPECT_TRUE(zPeer.Finish());
    }
}

// ------------------------------------------ an FTP session's object

std::int32_t ZEB_CALL GoOn(std::int32_t, std::uint32_t, std::int32_t*) { return 0; }

// An instance used only through IZebInetFtp (or whose IZebQuillo went
// first): when its last reference goes, its FTP client goes with it. The
// server sees the control connection end then, not when the process ends,
// and every block of the host's allocator comes back.
class LifetimeFtpSessionTest : public LoadedModuleTest {};

TEST_F(LifetimeFtpSessionTest, LastReleaseEndsTheSessionsClient) {
    struct Case {
        const char* name;
        bool throughQuillo;  // IZebInetFtp asked of an IZebQuillo let go before Open
        bool login;          // Open against the server, else only a progress callback set
        bool close;          // Close before the last release
    } cases[] = {
        {"open, then let go", false, true, false},
        {"open, close, then let go", false, true, true},
        {"only a progress callback", false, false, false},
        {"IZebQuillo gone first, open, then let go", true, true, false},
    };
    const std::string login = "USER anonymous\r\nPASS Plainsong@\r\n";
    constexpr int LoginSteps = 6;  // of the anonymous login script
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IZebInetFtp* ftp = nullptr;
        if (c.throughQuillo) {
            IZebQuillo* quillo = nullptr;
            ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &quillo), StatusOk);
            void* out = nullptr;
            ASSERT_EQ(quillo->QueryInterface(&IID_IZebInetFtp, &out), StatusOk);
            ftp = static_cast<IZebInetFtp*>(out);
            EXPECT_EQ(quillo->Release(), 0u);
        } else {
            ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebInetFtp, &ftp), StatusOk);
        }
        ASSERT_NE(ftp, nullptr);
        EXPECT_EQ(ftp->SetProgressCallback(GoOn), StatusOk);
        FtpPeer peer;
        if (c.login) {
            test::ScriptAnonymousLogin(peer).ReadToEnd().Start();
            std::string server = "127.0.0.1:" + std::to_string(peer.Port());
            EXPECT_EQ(ftp->Open(server.c_str(), "", ""), 0u);
            if (c.close) {
                EXPECT_EQ(ftp->Close(), StatusOk);
            }
        }
        EXPECT_EQ(ftp->Release(), 0u);
        EXPECT_EQ(host.instancesAlive(), 0);
        EXPECT_EQ(host.allocator().blocksOutstanding(), 0u) << "the FTP client and its connections are given back";
        EXPECT_EQ(host.module().canUnloadNow(), StatusOk);
        if (c.login) {
            EXPECT_TRUE(test::WaitUntil([&] { return peer.StepsDone() == LoginSteps + 1; }))
                << "the server still sees the control connection open";
            EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
            EXPECT_EQ(peer.Control(), login + "Quit\r\n");
        }
    }
}

// ---------------------------------------------------- idle workers

// A worker that has run its transfer waits for the next one. Each case here
// begins with every worker idle, so that the next start takes the one that
// went idle last (the idle ones are a stack), and checks what the old rules
// guarded with idle workers present: a transfer's worker is its run, so a
// stop waits for the run's end and a thread that ran one transfer and now
// runs another is no worker of the first any more.
class LifetimeIdleWorkerTest : public Settling<LinkedTransferTest> {
protected:
    void SetUp() override {
        host.shape() = host::HostShape::WithoutHostInfo();
        Settling<LinkedTransferTest>::SetUp();
    }
    static std::int32_t BusyThreads() { return platform::RunningThreads() - platform::IdleWorkers(); }
    // Every worker back on the idle stack, and at least one there.
    static bool AllIdle() {
        return PollUntil([] { return BusyThreads() == 0 && platform::IdleWorkers() > 0; }, Nap);
    }
    // One transfer to its end; Completed notes the thread it came on.
    void FetchAbc(IZebQuillo* transfer, std::uint32_t* workerId) {
        ScriptedPeer peer;
        ServeAbc(peer, "/");
        TransferCaller caller;
        caller.onCompleted = [workerId] { *workerId = platform::CurrentThreadId(); };
        std::string url = LoopbackUrl("http", peer.Port(), "/");
        ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
        ASSERT_TRUE(caller.log.WaitFor("Close(", HangMs));
        EXPECT_EQ(caller.Calls(), ServedAbc);
        EXPECT_EQ(transfer->Abort(StatusOk), StatusOk);
        EXPECT_TRUE(caller.LetGo());
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    }
};

// Each object lets go of itself inside its Completed, so its teardown runs
// on its worker; the worker then goes idle and the next object's transfer
// runs on it, with every block of the one before given back.
TEST_F(LifetimeIdleWorkerTest, TeardownOnTheWorkerThenTheNextTransferOnIt) {
    Watchdog watchdog(WatchSeconds);
    // Held throughout, so that the socket layer stays started between the
    // rounds, and with it the workers that ran under it.
    ASSERT_NE(MakeTransfer(), nullptr);
    const std::size_t keptBlocks = host.allocator().blocksOutstanding();
    std::vector<std::uint32_t> workers;
    for (int round = 0; round < CountingRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        watchdog.Rearm("idle round " + std::to_string(round));
        ASSERT_TRUE(round == 0 || AllIdle());
        ScriptedPeer peer;
        ServeAbc(peer, "/");
        TransferCaller caller;
        IZebQuillo* transfer = nullptr;
        ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), StatusOk);
        std::uint32_t worker = 0;
        caller.onCompleted = [transfer, &worker] {
            worker = platform::CurrentThreadId();
            EXPECT_EQ(transfer->Release(), 0u);
        };
        std::string url = LoopbackUrl("http", peer.Port(), "/");
        ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
        ASSERT_TRUE(PollUntil([&] { return host.instancesAlive() == 1; }, Nap));
        ASSERT_TRUE(AllIdle());
        EXPECT_EQ(caller.Calls(), ServedAbc);
        EXPECT_TRUE(caller.LetGo());
        EXPECT_EQ(host.allocator().blocksOutstanding(), keptBlocks);
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        workers.push_back(worker);
    }
    for (std::size_t i = 1; i < workers.size(); ++i) EXPECT_EQ(workers[i], workers[0]) << "round " << i;
}

// Abort during the body of a transfer that runs on a worker which ran
// another transfer before: it returns once the run has ended (the thread
// goes on, idle), and the object's next transfer runs on that worker again.
TEST_F(LifetimeIdleWorkerTest, AbortWaitsForTheRunNotForTheThread) {
    Watchdog watchdog(WatchSeconds);
    IZebQuillo* transfer = MakeTransfer();
    ASSERT_NE(transfer, nullptr);
    std::uint32_t first = 0;
    FetchAbc(transfer, &first);
    for (int round = 0; round < CountingRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        watchdog.Rearm("idle abort round " + std::to_string(round));
        ASSERT_TRUE(AllIdle());
        ScriptedPeer peer;
        peer.Accept()
            .Expect(GetRequest("/stall", peer.Port()))
            .Send("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'))
            .ReadToEnd();
        peer.Start();
        TransferCaller caller;
        std::uint32_t worker = 0;
        caller.onProgress = [&worker] { worker = platform::CurrentThreadId(); };
        std::string url = LoopbackUrl("http", peer.Port(), "/stall");
        ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
        ASSERT_TRUE(caller.log.WaitFor("Progress", HangMs));
        EXPECT_EQ(transfer->Abort(0x80001111u), StatusOk);
        const Calls calls = caller.Calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(Calls(calls.end() - 3, calls.end()), (Calls{"EndOfData", "Completed(0x80001111)", "Close(0x80001111)"}));
        EXPECT_EQ(worker, first) << "the transfer ran on the idle worker";
        EXPECT_TRUE(caller.LetGo());
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        EXPECT_EQ(transfer->Abort(StatusOk), StatusOk);
    }
}

// Object A's transfer ends on worker W and is not aborted; W goes idle and
// runs object B's transfer next. Inside B's Completed, on W, the host
// aborts A and starts A again, then lets go of A after its second transfer:
// W is no worker of A's any more, so A's start is not refused as one made
// from inside A's own run, and its teardown does not wait for W.
TEST_F(LifetimeIdleWorkerTest, ACallbackOnTheIdleWorkerRestartsTheTransferItRanBefore) {
    Watchdog watchdog(WatchSeconds);
    for (int round = 0; round < CountingRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        watchdog.Rearm("idle restart round " + std::to_string(round));
        IZebQuillo* a = nullptr;
        IZebQuillo* b = nullptr;
        ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &a), StatusOk);
        ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &b), StatusOk);
        ScriptedPeer peerA, peerAgain, peerB;
        ServeAbc(peerA, "/");
        ServeAbc(peerAgain, "/");
        ServeAbc(peerB, "/");
        TransferCaller callerA, callerAgain, callerB;
        std::uint32_t workerA = 0, workerB = 0;
        callerA.onCompleted = [&workerA] { workerA = platform::CurrentThreadId(); };
        std::string urlA = LoopbackUrl("http", peerA.Port(), "/");
        ASSERT_EQ(a->Get(&urlA[0], &callerA.stream, &callerA.notify), StatusOk);
        ASSERT_TRUE(callerA.log.WaitFor("Close(", HangMs));
        ASSERT_TRUE(AllIdle());

        std::string urlAgain = LoopbackUrl("http", peerAgain.Port(), "/");
        callerB.onCompleted = [&] {
            workerB = platform::CurrentThreadId();
            EXPECT_EQ(a->Abort(StatusOk), StatusOk);
            EXPECT_EQ(a->Get(&urlAgain[0], &callerAgain.stream, &callerAgain.notify), StatusOk);
        };
        callerAgain.onCompleted = [a] { EXPECT_EQ(a->Release(), 0u); };
        std::string urlB = LoopbackUrl("http", peerB.Port(), "/");
        ASSERT_EQ(b->Get(&urlB[0], &callerB.stream, &callerB.notify), StatusOk);
        ASSERT_TRUE(callerB.log.WaitFor("Close(", HangMs));
        ASSERT_TRUE(callerAgain.log.WaitFor("Close(", HangMs));
        EXPECT_EQ(workerB, workerA) << "B ran on the worker that went idle last";
        EXPECT_EQ(b->Release(), 0u);
        ASSERT_TRUE(PollUntil([&] { return host.instancesAlive() == 0; }, Nap));
        for (TransferCaller* caller : {&callerA, &callerAgain, &callerB}) {
            EXPECT_EQ(caller->Calls(), ServedAbc);
            EXPECT_TRUE(caller->LetGo());
        }
        for (ScriptedPeer* peer : {&peerA, &peerAgain, &peerB})
            EXPECT_TRUE(peer->Finish()) << ::testing::PrintToString(peer->Failures());
        EXPECT_EQ(host.allocator().blocksOutstanding(), 0u);
    }
}

std::vector<std::string> workersTraced;
void ZEB_CALL TraceOfWorkers(void*, IZebDataStream* stream, std::int32_t kind, const char* text, std::int32_t length) {
    if (!stream && kind == TraceWorkers) workersTraced.emplace_back(text, static_cast<std::size_t>(length));
}

// With only idle workers left, DllCanUnloadNow ends and joins them and says
// yes at its first asking, tracing how many it ended; no module thread is
// left after the yes. (The last instance's teardown ends them itself, with
// the socket layer: here the test's own start of the layer keeps it.)
TEST_F(LifetimeIdleWorkerTest, DllCanUnloadNowEndsTheIdleWorkersFirst) {
    ASSERT_EQ(StartSocketLayer(), StatusOk);
    IZebQuillo* transfer = nullptr;
    ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), StatusOk);
    std::uint32_t worker = 0;
    FetchAbc(transfer, &worker);
    ASSERT_TRUE(AllIdle());
    EXPECT_EQ(host.module().canUnloadNow(), ErrObjectsAlive) << "an object is left";
    EXPECT_GT(platform::IdleWorkers(), 0) << "and its idle worker waits on";
    EXPECT_EQ(transfer->Release(), 0u);
    ASSERT_TRUE(AllIdle());
    const std::int32_t idle = platform::IdleWorkers();
    workersTraced.clear();
    host.module().setTrace(TraceOfWorkers, nullptr);
    EXPECT_EQ(host.module().canUnloadNow(), StatusOk);
    host.module().setTrace(nullptr, nullptr);
    EXPECT_EQ(platform::IdleWorkers(), 0);
    EXPECT_EQ(platform::RunningThreads(), 0);
    EXPECT_EQ(workersTraced, std::vector<std::string>{std::to_string(idle) + " idle workers ended"});
    StopSocketLayer();
}

// The last instance's teardown stops the socket layer, which on Windows
// lets go of the Windows Sockets library; a thread that used it before
// connects to nothing once it is started again (so under wine). A worker of
// the stopped layer therefore runs no later transfer: the teardown ends the
// idle ones, and each round's transfer runs on a new worker.
TEST_F(LifetimeIdleWorkerTest, NoWorkerOfAStoppedSocketLayerRunsALaterTransfer) {
    Watchdog watchdog(WatchSeconds);
    std::vector<std::uint32_t> workers;
    for (int round = 0; round < 3 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        IZebQuillo* transfer = nullptr;
        ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), StatusOk);
        std::uint32_t worker = 0;
        FetchAbc(transfer, &worker);
        ASSERT_TRUE(AllIdle());
        EXPECT_EQ(transfer->Release(), 0u);
        EXPECT_EQ(SocketLayerUsers(), 0) << "the socket layer went with its last instance";
        EXPECT_EQ(platform::IdleWorkers(), 0);
        ASSERT_TRUE(PollUntil([] { return platform::RunningThreads() == 0; }, Nap));
        for (std::uint32_t before : workers) EXPECT_NE(worker, before) << "a worker of a stopped socket layer";
        workers.push_back(worker);
        // DllCanUnloadNow still tells how many waited.
        workersTraced.clear();
        host.module().setTrace(TraceOfWorkers, nullptr);
        EXPECT_EQ(host.module().canUnloadNow(), StatusOk);
        host.module().setTrace(nullptr, nullptr);
        EXPECT_EQ(workersTraced, std::vector<std::string>{"1 idle workers ended"});
    }
}

// A run that holds its worker until the test lets it go.
std::atomic<int> heldRunsStarted{0};
std::atomic<bool> heldRunsReleased{false};
std::uint32_t ZEB_CALL HeldRun(void*) {
    heldRunsStarted.fetch_add(1);
    while (!heldRunsReleased.load()) host::SleepMilliseconds(1);
    return 0;
}

// The idle set is bounded: of more runs than that at once, the bound's
// number wait once they have ended, and the rest end; an idle worker whose
// wait is over ends by itself.
TEST_F(LifetimeIdleWorkerTest, AtMostSixteenWaitAndTheirWaitEnds) {
    Watchdog watchdog(WatchSeconds);
    platform::EndIdleWorkers();
    ASSERT_EQ(platform::RunningThreads(), 0);
    constexpr int Runs = 24;
    heldRunsStarted = 0;
    heldRunsReleased = false;
    for (int i = 0; i < Runs; ++i) {
        platform::ThreadHandle handle = nullptr;
        std::uint32_t id = 0;
        ASSERT_TRUE(platform::RunOnWorker(HeldRun, nullptr, &handle, &id));
        EXPECT_NE(handle, nullptr);
    }
    ASSERT_TRUE(PollUntil([] { return heldRunsStarted.load() == Runs; }, Nap));
    EXPECT_EQ(platform::RunningThreads(), Runs);
    EXPECT_EQ(platform::IdleWorkers(), 0);
    heldRunsReleased = true;
    ASSERT_TRUE(PollUntil([] { return platform::RunningThreads() == 16; }, Nap));
    EXPECT_EQ(platform::IdleWorkers(), 16);
    ASSERT_TRUE(PollUntil([] { return platform::RunningThreads() == 0; }, Nap));
    EXPECT_EQ(platform::IdleWorkers(), 0);
}

// ------------------------------------------------- unloading the module

// A host that loads the module by path, runs one transfer whose Completed
// lets go of the last reference on the worker, asks DllCanUnloadNow from its
// own thread until it says yes, unloads the module at once and loads it
// again. At the yes, the worker's last call into the host (the outer
// object's final release, which runs DestroyHook on the worker) must have
// returned and nothing of the instance may be left; otherwise the worker
// would still run in code the host is about to unmap.
class LifetimeUnloadTest : public HostedTest {};

TEST_F(LifetimeUnloadTest, UnloadedTheMomentItMayAndLoadedAgain) {
    host.shape() = host::HostShape::WithoutHostInfo();
    Watchdog watchdog(WatchSeconds);
    for (int round = 0; round < UnloadRounds; ++round) {
        SCOPED_TRACE(round);
        watchdog.Rearm("unload round " + std::to_string(round));
        ASSERT_TRUE(host.LoadModule()) << host.loadError();
        ScriptedPeer peer;
        ServeAbc(peer, "/");
        TransferCaller caller;
        IZebQuillo* transfer = nullptr;
        ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), StatusOk);
        caller.onCompleted = [transfer] { EXPECT_EQ(transfer->Release(), 0u); };
        const int releasesBefore = host.finishedReleases();
        std::string url = LoopbackUrl("http", peer.Port(), "/");
        ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);

        // The host holds nothing of the module any more: it asks as fast as
        // it can, and notes what was over at the first yes.
        bool mayUnload = PollUntil([&] { return host.module().canUnloadNow() == StatusOk; },
                                   [] { std::this_thread::yield(); });
        const bool releaseReturned = host.finishedReleases() == releasesBefore + 1;
        const int instancesLeft = host.instancesAlive();
        const std::size_t blocksLeft = host.allocator().blocksOutstanding();
        ASSERT_TRUE(mayUnload) << "DllCanUnloadNow never said yes";
        if (!releaseReturned || instancesLeft != 0 || blocksLeft != 0) {
            // Unloading now would pull the code from under the worker: let it
            // leave before the failure ends the test.
            PollUntil([&] { return host.finishedReleases() == releasesBefore + 1; }, Nap);
            host::SleepMilliseconds(100);
            FAIL() << "DllCanUnloadNow said yes while the worker was still in the module: final release "
                   << (releaseReturned ? "returned" : "not returned") << ", " << instancesLeft
                   << " instances and " << blocksLeft << " blocks left";
        }
        ASSERT_TRUE(host.UnloadModule());
        EXPECT_EQ(caller.Calls(), ServedAbc);
        EXPECT_TRUE(caller.LetGo());
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    }
}

#ifdef _WIN32
// A host that lets go of the module without asking DllCanUnloadNow while a
// worker waits idle in it: the worker's own reference keeps the module
// mapped under it, and once its wait is over it gives that reference back
// as it ends, so the module goes as before; loaded again, it runs transfers.
TEST_F(LifetimeUnloadTest, LetGoOfWithoutAskingGoesOnceTheIdleWorkerHasEnded) {
    host.shape() = host::HostShape::WithoutHostInfo();
    Watchdog watchdog(WatchSeconds);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(host.LoadModule()) << host.loadError();
        ScriptedPeer peer;
        ServeAbc(peer, "/");
        TransferCaller caller;
        IZebQuillo* transfer = nullptr;
        ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), StatusOk);
        std::string url = LoopbackUrl("http", peer.Port(), "/");
        ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
        ASSERT_TRUE(caller.log.WaitFor("Close(", HangMs));
        EXPECT_EQ(transfer->Release(), 0u);
        EXPECT_EQ(caller.Calls(), ServedAbc);
        EXPECT_TRUE(caller.LetGo());
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        ASSERT_TRUE(host.UnloadModule());
        EXPECT_TRUE(PollUntil([] { return GetModuleHandleA("quillo.dll") == nullptr; }, Nap))
            << "the idle worker's reference on the module was never given back";
    }
}
#endif

}  // namespace
}  // namespace quillo::testing
