// The module's trace as a host receives it through QuilloSetTrace: the exact
// lines sent and received, what became of each connection, under the stream
// of the transfer they belong to, secrets masked, and nothing while it is
// off.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ftp_peer.h"
#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"

namespace quillo::testing {
namespace {

using test::FtpPeer;
using test::ScriptedPeer;
using Lines = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Every line the module traced: "KIND text", and the stream it named.
struct TraceRecord {
    std::mutex mutex;
    Lines lines;
    std::vector<IZebDataStream*> streams;
};

void ZEB_CALL Record(void* context, IZebDataStream* stream, std::int32_t kind, const char* text,
                     std::int32_t length) {
    static const char* const kinds[] = {"?", "sent", "received", "connected", "not-resolved",
                                        "refused", "connect-failed", "timed-out", "closed"};
    auto* record = static_cast<TraceRecord*>(context);
    std::lock_guard<std::mutex> hold(record->mutex);
    record->lines.push_back(std::string(kind >= 1 && kind <= 8 ? kinds[kind] : "?") + " " +
                            std::string(text, static_cast<std::size_t>(length)));
    record->streams.push_back(stream);
}

class Trace : public LoadedTransferTest {
protected:
    void SetUp() override {
        host.shape() = host::HostShape::WithoutHostInfo();
        LoadedTransferTest::SetUp();
        quillo_ = MakeTransfer();
        ASSERT_NE(quillo_, nullptr);
        setTrace_ = host.module().setTrace;
        ASSERT_NE(setTrace_, nullptr);
        ASSERT_EQ(setTrace_(Record, &record_), StatusOk);
    }
    void TearDown() override {
        setTrace_(nullptr, nullptr);
        LoadedTransferTest::TearDown();
    }
    // The transfer's lines, each checked to name the caller's stream.
    Lines Run(const std::string& url, TransferCaller& caller) {
        url_ = url;
        EXPECT_EQ(quillo_->Get(&url_[0], &caller.stream, &caller.notify), StatusOk);
        EXPECT_TRUE(caller.WaitForClose());
        EXPECT_EQ(quillo_->Abort(StatusOk), StatusOk);
        std::lock_guard<std::mutex> hold(record_.mutex);
        for (IZebDataStream* stream : record_.streams) EXPECT_EQ(stream, &caller.stream);
        Lines lines = record_.lines;
        record_.lines.clear();
        record_.streams.clear();
        return lines;
    }
    IZebQuillo* quillo_ = nullptr;
    QuilloSetTraceFn setTrace_ = nullptr;
    TraceRecord record_;
    std::string url_;
};

TEST_F(Trace, HttpRequestAndResponseHeadLineByLine) {
    ScriptedPeer peer;
    const std::string where = "127.0.0.1:" + std::to_string(peer.Port());
    const std::string status = "HTTP/1.0 404 Not Found, with a reason well past thirty characters";
    peer.Accept()
        .ReadLine().ReadLine().ReadLine().ReadLine().ReadLine().ReadLine()
        .Send(status + "\r\nX-One: 1\r\n\r\nnot shown")
        .Close();
    peer.Start();
    const char name[] = "Authorization", value[] = "Basic dXNlcjpzZWNyZXQ=";
    ASSERT_EQ(quillo_->SetHeader(0, name, 13, value, 22), StatusOk);
    ASSERT_EQ(quillo_->SetHeaderCount(1), StatusOk);
    TransferCaller caller;
    EXPECT_EQ(Run(LoopbackUrl("http", peer.Port(), "/p"), caller),
              (Lines{"connected " + where, "sent GET /p HTTP/1.0", "sent Authorization: ****",
                     "sent Host: " + where, "sent Referer: http://127.0.0.1/",
                     "sent Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*",
                     "received " + status, "received X-One: 1"}));
    EXPECT_TRUE(peer.Finish());
    EXPECT_NE(peer.Received().find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos)
        << "masked in the trace only";
}

TEST_F(Trace, WhatBecameOfTheConnection) {
    const int closed = ClosedPort();
    ScriptedPeer early;
    early.Accept().ReadLine().Close();
    early.Start();
    struct Case {
        std::string url;
        Lines lines;
    } cases[] = {
        {LoopbackUrl("http", closed, "/"), {"refused 127.0.0.1:" + std::to_string(closed)}},
        {"http://no-such-host.invalid/", {"not-resolved no-such-host.invalid"}},
        {"ftp://no-such-host.invalid/f", {"not-resolved no-such-host.invalid"}},
    };
    for (const Case& c : cases) {
        TransferCaller caller;
        EXPECT_EQ(Run(c.url, caller), c.lines) << c.url;
    }
    TransferCaller caller;
    Lines lines = Run(LoopbackUrl("http", early.Port(), "/"), caller);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "closed 127.0.0.1:" + std::to_string(early.Port()));
    EXPECT_TRUE(early.Finish());
}

TEST_F(Trace, NothingAnswersWithinTheTimeOut) {
    ScriptedPeer silent;
    // Silent until the client goes: only its time-out can end the wait.
    silent.Accept().ReadLine().ReadToEnd();
    silent.Start();
    ASSERT_EQ(host.module().configure("wait-timeout-ms", "300"), StatusOk);
    TransferCaller caller;
    Lines lines = Run(LoopbackUrl("http", silent.Port(), "/"), caller);
    host.module().configure("wait-timeout-ms", "120000");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "timed-out 127.0.0.1:" + std::to_string(silent.Port()));
    silent.Finish();
}

TEST_F(Trace, FtpCommandsAndRepliesWithThePasswordMasked) {
    FtpPeer peer;
    peer.Accept()
        .Send("220 ready\r\n")
        .Expect("USER bob\r\n")
        .Send("331 send password\r\n")
        .Expect("PASS s3cret\r\n")
        .Send("530-not you\r\n530 go away\r\n");
    peer.Start();
    TransferCaller caller;
    Lines lines = Run("ftp://bob:s3cret@127.0.0.1:" + std::to_string(peer.Port()) + "/f", caller);
    const std::string where = "127.0.0.1:" + std::to_string(peer.Port());
    EXPECT_EQ(lines, (Lines{"connected " + where, "received 220 ready", "sent USER bob", "received 331 send password",
                            "sent PASS ****", "received 530-not you", "received 530 go away", "sent Quit"}));
    EXPECT_TRUE(peer.Finish());
}

TEST_F(Trace, OffSaysNothing) {
    ScriptedPeer peer;
    ServeAbc(peer, "/");
    ASSERT_EQ(setTrace_(nullptr, &record_), StatusOk);
    TransferCaller caller;
    EXPECT_EQ(Run(LoopbackUrl("http", peer.Port(), "/"), caller), Lines{});
    EXPECT_EQ(caller.Calls(), ServedAbc);
    EXPECT_TRUE(peer.Finish());
}

// The callback is a call out of the worker: a caller may abort or let go of
// the transfer from inside it, at each line of the exchange. The completion
// comes once, and every object goes (the fixture's TearDown waits until the
// module may be unloaded).
struct Reentry {
    IZebQuillo* transfer = nullptr;
    bool release = false;
    int atLine = 0;  // which traced line acts
    std::atomic<int> seen{0};
};

void ZEB_CALL ActInside(void* context, IZebDataStream*, std::int32_t, const char*, std::int32_t) {
    auto* reentry = static_cast<Reentry*>(context);
    if (reentry->seen.fetch_add(1) != reentry->atLine) return;
    if (reentry->release)
        reentry->transfer->Release();
    else
        reentry->transfer->Abort(ErrStopped);
}

TEST_F(Trace, AbortOrReleaseFromInsideTheCallback) {
    // Each round's objects are the only ones, so that the module's word on
    // unloading says when the round's worker has gone.
    ReleaseTransfer(quillo_);
    quillo_ = nullptr;
    // The lines of one exchange: connected, four sent, three received.
    for (int round = 0; round < 48; ++round) {
        Reentry reentry;
        reentry.release = round % 2 == 1;
        reentry.atLine = (round / 2) % 8;
        ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &reentry.transfer), StatusOk);
        ScriptedPeer peer;
        peer.Accept().ReadLine().Send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\nX-A: 1\r\n\r\nabc").ReadToEnd();
        peer.Start();
        ASSERT_EQ(setTrace_(ActInside, &reentry), StatusOk);
        TransferCaller caller;
        std::string url = LoopbackUrl("http", peer.Port(), "/");
        ASSERT_EQ(reentry.transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
        ASSERT_TRUE(caller.WaitForClose()) << "round " << round;
        if (!reentry.release) {
            ASSERT_EQ(reentry.transfer->Abort(StatusOk), StatusOk);
            // Not necessarily the last reference: the Abort made inside the
            // callback delivers the completion on the worker and lets go of
            // its own hold on the object only after that. The wait below
            // says when every object has gone.
            reentry.transfer->Release();
        }
        // A worker ended from inside the callback may still be on its way
        // out, and may trace a line more on the way: the context stays
        // until no worker runs.
        EXPECT_TRUE(PollUntil([&] { return host.module().canUnloadNow() == StatusOk; }, Nap)) << "round " << round;
        setTrace_(nullptr, nullptr);
        // An abort delivers the completion; a last release may end the
        // transfer before one was posted, and lets go of the stream all the
        // same.
        Calls calls = caller.Calls();
        auto count = [&calls](const char* prefix) {
            return std::count_if(calls.begin(), calls.end(),
                                 [prefix](const std::string& call) { return call.rfind(prefix, 0) == 0; });
        };
        EXPECT_EQ(count("Close("), 1) << "round " << round;
        if (!reentry.release) {
            EXPECT_EQ(count("Completed("), 1) << "round " << round;
        }
        EXPECT_LE(count("Completed("), 1) << "round " << round;
        peer.Finish();
    }
}

}  // namespace
}  // namespace quillo::testing
