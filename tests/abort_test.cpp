// Ending transfers while their workers run: Abort from the host's thread
// and from inside a call on the worker, Abort with nothing started, and the
// last Release during a transfer. Each is repeated, so that the sanitizer
// build sees many interleavings; the fixtures check that every reference
// and every block of the host's allocator came back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"

namespace quillo::testing {
namespace {

using test::ScriptedPeer;
using Calls = std::vector<std::string>;

#ifdef _WIN32
constexpr int Rounds = 15;  // wine starts threads slowly
#else
constexpr int Rounds = 60;
#endif

const std::string LongHead = "HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n";

struct AbortParam {
    const char* name;
    host::HostShape shape;  // idle mode 3 without host information, else 2
    friend void PrintTo(const AbortParam& p, std::ostream* out) { *out << p.name; }
};

class AbortTest : public LoadedTransferTest, public ::testing::WithParamInterface<AbortParam> {
protected:
    void SetUp() override {
        host.shape() = GetParam().shape;
        LoadedTransferTest::SetUp();
    }
    StatusCode Get(IZebQuillo* quillo, const std::string& url, TransferCaller& caller) {
        url_ = url;
        return quillo->Get(&url_[0], &caller.stream, &caller.notify);
    }
    // Delivery at once, or on the host's idle notification.
    bool Delivered(TransferCaller& caller) {
        return host.notifications().PumpIdleUntil([&] { return caller.log.Has("Close("); }, 20000);
    }
    // A server that sends a head and a first part of a long body, then
    // waits until the client closes.
    static void ScriptStalledBody(ScriptedPeer& peer, const std::string& path) {
        peer.Accept().Expect(GetRequest(path, peer.Port())).Send(LongHead + std::string(1000, 'x')).ReadToEnd();
        peer.Start();
    }
    // A second transfer on the same object, to the end.
    void FetchAgain(IZebQuillo* quillo) {
        ScriptedPeer peer;
        peer.Accept().Expect(GetRequest("/again", peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\nagain").Close();
        peer.Start();
        TransferCaller caller;
        ASSERT_EQ(Get(quillo, LoopbackUrl("http", peer.Port(), "/again"), caller), StatusOk);
        ASSERT_TRUE(Delivered(caller));
        EXPECT_EQ(caller.stream.data(), "again");
        EXPECT_EQ(caller.Calls().back(), "Close(0x00000000)");
        EXPECT_TRUE(peer.Finish());
        EXPECT_EQ(quillo->Abort(StatusOk), StatusOk);
        EXPECT_TRUE(caller.LetGo());
    }
    std::string url_;
};

TEST_P(AbortTest, DuringTheBody) {
    IZebQuillo* quillo = MakeTransfer();
    ASSERT_NE(quillo, nullptr);
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        ScriptedPeer peer;
        ScriptStalledBody(peer, "/big");
        TransferCaller caller;
        ASSERT_EQ(Get(quillo, LoopbackUrl("http", peer.Port(), "/big"), caller), StatusOk);
        ASSERT_TRUE(caller.log.WaitFor("Progress", 20000));
        EXPECT_EQ(quillo->Abort(0x80001111u), StatusOk);
        // Delivered before Abort returns, in both modes.
        Calls calls = caller.Calls();
        ASSERT_GE(calls.size(), 6u);
        EXPECT_EQ(calls[0], "Prepare(2,0)");
        EXPECT_EQ(calls[1], "DataStarted(0)");
        EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
                  (Calls{"EndOfData", "Completed(0x80001111)", "Close(0x80001111)"}));
        EXPECT_TRUE(caller.LetGo());
        // The server saw the connection closed.
        EXPECT_TRUE(peer.Finish());
        FetchAgain(quillo);
    }
}

// Abort at a random point of a transfer that may also end by itself: one
// EndOfData and one completion whichever side ends it.
TEST_P(AbortTest, RacingTheEnd) {
    IZebQuillo* quillo = MakeTransfer();
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        ScriptedPeer peer;
        peer.Accept().Expect(GetRequest("/", peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\n" + std::string(2000, 'y')).Close();
        peer.Start();
        TransferCaller caller;
        ASSERT_EQ(Get(quillo, LoopbackUrl("http", peer.Port(), "/"), caller), StatusOk);
        host::SleepMilliseconds(round % 4);
        EXPECT_EQ(quillo->Abort(0x80002222u), StatusOk);
        Calls calls = caller.Calls();
        int ends = 0, completions = 0, closes = 0;
        for (const std::string& call : calls) {
            ends += call == "EndOfData";
            completions += call.rfind("Completed(", 0) == 0;
            closes += call.rfind("Close(", 0) == 0;
        }
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(calls.back().rfind("Close(", 0), 0u);
        EXPECT_TRUE(caller.LetGo());
        peer.Finish();
    }
}

TEST_P(AbortTest, FromInsideProgressOnTheWorker) {
    IZebQuillo* quillo = MakeTransfer();
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        ScriptedPeer peer;
        ScriptStalledBody(peer, "/big");
        TransferCaller caller;
        std::uint32_t progressThread = 0;
        caller.onProgress = [&] {
            progressThread = host::ThreadId();
            EXPECT_EQ(quillo->Abort(0x80003333u), StatusOk);
        };
        ASSERT_EQ(Get(quillo, LoopbackUrl("http", peer.Port(), "/big"), caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        Calls calls = caller.Calls();
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(Calls(calls.end() - 4, calls.end()),
                  (Calls{"Progress(0x00000000,0,1000000,1000,1000)", "EndOfData", "Completed(0x80003333)",
                         "Close(0x80003333)"}));
        EXPECT_NE(progressThread, host::ThreadId());
        EXPECT_TRUE(peer.Finish());
        FetchAgain(quillo);
        EXPECT_TRUE(caller.LetGo());
        EXPECT_EQ(caller.Calls().size(), calls.size()) << "nothing after the abort";
    }
}

TEST_P(AbortTest, WithNothingStarted) {
    IZebQuillo* quillo = MakeTransfer();
    auto notificationsBefore = host.notifications().calls().size();
    EXPECT_EQ(quillo->Abort(0x80004444u), StatusOk);
    EXPECT_EQ(host.notifications().calls().size(), notificationsBefore);
    host.PumpIdle();
    FetchAgain(quillo);
    ReleaseTransfer(quillo);

    // A teardown after such an Abort calls nothing.
    IZebQuillo* other = MakeTransfer();
    EXPECT_EQ(other->Abort(StatusOk), StatusOk);
    host.PumpIdle();
    ReleaseTransfer(other);
}

TEST_P(AbortTest, LastReleaseDuringTheTransfer) {
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        IZebQuillo* quillo = MakeTransfer();
        ScriptedPeer peer;
        ScriptStalledBody(peer, "/big");
        TransferCaller caller;
        ASSERT_EQ(Get(quillo, LoopbackUrl("http", peer.Port(), "/big"), caller), StatusOk);
        if (round % 2) {
            ASSERT_TRUE(caller.log.WaitFor("Progress", 20000));
        }
        ReleaseTransfer(quillo);
        // The teardown lets go of the caller's objects without a completion.
        Calls calls = caller.Calls();
        EXPECT_EQ(calls.front(), "Prepare(2,0)");
        EXPECT_EQ(calls.back(), "Close(0x00000000)");
        EXPECT_FALSE(caller.log.Has("Completed"));
        EXPECT_TRUE(caller.LetGo());
        // Released before the first block, the request may not have gone out.
        bool served = peer.Finish();
        if (round % 2) {
            EXPECT_TRUE(served);
        }
        EXPECT_EQ(host.instancesAlive(), 0);
    }
}

// The caller lets go of the transfer object from inside Progress, on the
// worker: the worker finishes without using what the teardown let go of.
TEST_P(AbortTest, LastReleaseFromInsideProgress) {
    for (int round = 0; round < Rounds / 4; ++round) {
        SCOPED_TRACE(round);
        IZebQuillo* quillo = MakeTransfer();
        transfers_.clear();  // released from the worker
        ScriptedPeer peer;
        ScriptStalledBody(peer, "/big");
        TransferCaller caller;
        caller.onProgress = [&] { EXPECT_EQ(quillo->Release(), 0u); };
        ASSERT_EQ(Get(quillo, LoopbackUrl("http", peer.Port(), "/big"), caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_TRUE(peer.Finish());
        for (int wait = 0; wait < 2000 && host.instancesAlive() != 0; ++wait) host::SleepMilliseconds(5);
        EXPECT_EQ(host.instancesAlive(), 0);
        EXPECT_EQ(caller.Calls().back(), "Close(0x00000000)");
        EXPECT_FALSE(caller.log.Has("Completed"));
        EXPECT_TRUE(caller.LetGo());
    }
}

// Inside Completed (on the worker in idle mode 3, on the host's thread in
// mode 2) the caller aborts, or lets go of the transfer object.
TEST_P(AbortTest, FromInsideCompleted) {
    IZebQuillo* quillo = MakeTransfer();
    for (int round = 0; round < Rounds / 4; ++round) {
        SCOPED_TRACE(round);
        ScriptedPeer peer;
        peer.Accept().Expect(GetRequest("/", peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\nabc").Close();
        peer.Start();
        TransferCaller caller;
        caller.onCompleted = [&] { EXPECT_EQ(quillo->Abort(0x80007777u), StatusOk); };
        ASSERT_EQ(Get(quillo, LoopbackUrl("http", peer.Port(), "/"), caller), StatusOk);
        ASSERT_TRUE(Delivered(caller));
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,0,3,3)",
                                         "EndOfData", "Completed(0x00000000)", "Close(0x00000000)"}));
        EXPECT_TRUE(peer.Finish());
        FetchAgain(quillo);
    }
    ReleaseTransfer(quillo);

    for (int round = 0; round < Rounds / 4; ++round) {
        SCOPED_TRACE(round);
        IZebQuillo* last = MakeTransfer();
        transfers_.clear();  // released from inside Completed
        ScriptedPeer peer;
        peer.Accept().Expect(GetRequest("/", peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\nabc").Close();
        peer.Start();
        TransferCaller caller;
        caller.onCompleted = [&] { EXPECT_EQ(last->Release(), 0u); };
        ASSERT_EQ(Get(last, LoopbackUrl("http", peer.Port(), "/"), caller), StatusOk);
        ASSERT_TRUE(Delivered(caller));
        EXPECT_EQ(caller.Calls().back(), "Close(0x00000000)");
        EXPECT_TRUE(caller.LetGo());
        EXPECT_TRUE(peer.Finish());
        for (int wait = 0; wait < 2000 && host.instancesAlive() != 0; ++wait) host::SleepMilliseconds(5);
        EXPECT_EQ(host.instancesAlive(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, AbortTest,
                         ::testing::Values(AbortParam{"Immediate", host::HostShape::WithoutHostInfo()},
                                           AbortParam{"HostIdle", host::HostShape::Answering()}),
                         [](const ::testing::TestParamInfo<AbortParam>& info) { return info.param.name; });

}  // namespace
}  // namespace quillo::testing

namespace quillo::testing {
namespace {

// Transfer objects of the factory deliver from its Idle (idle mode 1); Abort
// delivers at once there too.
class FactoryTransferTest : public LoadedTransferTest {};

TEST_F(FactoryTransferTest, IdleDeliversAndAbortDeliversAtOnce) {
    IZebBrowserServices* services = nullptr;
    ASSERT_EQ(host.CreateInstance(CLSID_CInetFactory, IID_IZebBrowserServices, &services), StatusOk);
    IZebQuillo* quillo = nullptr;
    ASSERT_EQ(services->CreateTransfer(&quillo), StatusOk);
    ASSERT_NE(quillo, nullptr);
    std::string url;
    for (int round = 0; round < Rounds / 4; ++round) {
        SCOPED_TRACE(round);
        ScriptedPeer done;
        done.Accept().Expect(GetRequest("/", done.Port())).Send("HTTP/1.0 200 OK\r\n\r\nabc").Close();
        done.Start();
        TransferCaller caller;
        url = LoopbackUrl("http", done.Port(), "/");
        ASSERT_EQ(quillo->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
        ASSERT_TRUE(caller.log.WaitFor("EndOfData", 20000));
        EXPECT_FALSE(caller.log.Has("Completed")) << "waits for the factory's Idle";
        std::uint32_t out = 0;
        for (int wait = 0; wait < 2000 && !caller.log.Has("Close("); ++wait) {
            services->Idle(&out);
            host::SleepMilliseconds(1);
        }
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,0,3,3)",
                                         "EndOfData", "Completed(0x00000000)", "Close(0x00000000)"}));
        EXPECT_TRUE(done.Finish());
        ASSERT_EQ(quillo->Abort(StatusOk), StatusOk);

        ScriptedPeer stalled;
        stalled.Accept().Expect(GetRequest("/big", stalled.Port())).Send(LongHead + std::string(1000, 'x')).ReadToEnd();
        stalled.Start();
        TransferCaller aborted;
        url = LoopbackUrl("http", stalled.Port(), "/big");
        ASSERT_EQ(quillo->Get(&url[0], &aborted.stream, &aborted.notify), StatusOk);
        ASSERT_TRUE(aborted.log.WaitFor("Progress", 20000));
        ASSERT_EQ(quillo->Abort(0x80008888u), StatusOk);
        Calls calls = aborted.Calls();
        EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
                  (Calls{"EndOfData", "Completed(0x80008888)", "Close(0x80008888)"}));
        EXPECT_TRUE(aborted.LetGo());
        EXPECT_TRUE(stalled.Finish());
    }
    EXPECT_EQ(quillo->Release(), 0u);
    EXPECT_EQ(services->Release(), 0u);
}

}  // namespace
}  // namespace quillo::testing
