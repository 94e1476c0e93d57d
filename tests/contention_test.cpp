// One transfer object used from two threads at once, as a host may (every
// operation is allowed from inside any callback, and callbacks run on
// workers): a start racing an Abort that is still stopping the worker, an
// FTP session racing an ftp download for the one FTP client, both threads
// starting, aborting and letting go in random order; and what is checked by
// address alone (a pointer from outside) and what the module's threads are
// bounded by.
//
// The module is linked into the test binary, so that its threads and its
// sockets can be counted: at the end of each test they are back where they
// were, and so are the live interface objects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/interface_object.h"
#include "net/winsock_binding.h"
#include "platform/platform.h"
#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"
#include "tests/support/watchdog.h"
#include "transfer/transfer_start.h"

namespace quillo::testing {
namespace {

using test::PeerSocket;
using test::ScriptedPeer;
using Calls = std::vector<std::string>;

// ------------------------------------------------------- counted sockets

// Every socket the module opens (socket, accept) and closes, counted on the
// way to the bound library. The layer is held started for the count, so the
// table is not bound anew under it.
std::atomic<int> socketsOpen{0};
winsock::SocketFn realSocket = nullptr;
winsock::AcceptFn realAccept = nullptr;
winsock::CloseSocketFn realClose = nullptr;

winsock::SocketHandle ZEB_CALL CountedSocket(int family, int type, int protocol) {
    winsock::SocketHandle s = realSocket(family, type, protocol);
    if (s != winsock::InvalidSocket) socketsOpen.fetch_add(1);
    return s;
}
winsock::SocketHandle ZEB_CALL CountedAccept(winsock::SocketHandle s, winsock::SocketAddress* address, int* length) {
    winsock::SocketHandle accepted = realAccept(s, address, length);
    if (accepted != winsock::InvalidSocket) socketsOpen.fetch_add(1);
    return accepted;
}
int ZEB_CALL CountedClose(winsock::SocketHandle s) {
    int result = realClose(s);
    if (result == 0) socketsOpen.fetch_sub(1);
    return result;
}

// Immediate delivery (no host information): completions come on the
// workers, inside the races.
class ContentionTest : public LinkedTransferTest {
protected:
    void SetUp() override {
        host.shape() = host::HostShape::WithoutHostInfo();
        LinkedTransferTest::SetUp();
        ASSERT_EQ(StartSocketLayer(), StatusOk);
        realSocket = winsockTable.socket;
        realAccept = winsockTable.accept;
        realClose = winsockTable.closesocket;
        winsockTable.socket = CountedSocket;
        winsockTable.accept = CountedAccept;
        winsockTable.closesocket = CountedClose;
        socketsOpen.store(0);
        liveBefore_ = liveObjects.load();
        threadsBefore_ = BusyThreads();
    }
    void TearDown() override {
        for (IZebQuillo* transfer : transfers_) EXPECT_EQ(transfer->Release(), 0u);
        transfers_.clear();
        // Workers that were let go of end their runs on their own a moment
        // later; idle ones wait for the next test's.
        EXPECT_TRUE(PollUntil([&] { return BusyThreads() == threadsBefore_; }, Nap))
            << BusyThreads() - threadsBefore_ << " module threads still running transfers";
        EXPECT_TRUE(PollUntil([] { return socketsOpen.load() == 0; }, Nap)) << socketsOpen.load() << " sockets left open";
        EXPECT_EQ(liveObjects.load(), liveBefore_);
        winsockTable.socket = realSocket;
        winsockTable.accept = realAccept;
        winsockTable.closesocket = realClose;
        StopSocketLayer();
        LinkedTransferTest::TearDown();
    }

    static std::int32_t BusyThreads() { return platform::RunningThreads() - platform::IdleWorkers(); }

    std::int32_t liveBefore_ = 0;
    std::int32_t threadsBefore_ = 0;
};

// ------------------------------------ a start while Abort stops the worker

// The worker is inside the stream's Write when the host's thread aborts:
// Abort closes the connection (the server sees it) and waits for the
// worker, which cannot end before Write returns. A Get on a third thread at
// that moment must be refused: the object is busy until Abort has joined its
// worker, and the client Abort is still closing must not be replaced under
// it.
TEST_F(ContentionTest, GetWhileAbortStopsTheWorkerIsRefused) {
    constexpr StatusCode Aborted = 0x8000ABABu;
    Watchdog watchdog(30);
    IZebQuillo* transfer = MakeTransfer();
    ASSERT_NE(transfer, nullptr);
    std::atomic<bool> closedByAbort{false};
    ScriptedPeer peer;
    peer.Accept()
        .Expect(GetRequest("/", peer.Port()))
        .Send("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\nabc")
        .ReadToEnd()
        .Run([&](PeerSocket) { closedByAbort.store(true); });
    peer.Start();
    TransferCaller caller, other;
    std::string url = LoopbackUrl("http", peer.Port(), "/");
    std::string otherUrl = LoopbackUrl("http", peer.Port(), "/other");
    std::atomic<bool> inWrite{false};
    StatusCode otherStarted = ErrNotSupported;
    caller.onWrite = [&] {
        inWrite.store(true);
        if (!PollUntil([&] { return closedByAbort.load(); }, Nap, 10000)) return;
        std::thread racer([&] { otherStarted = transfer->Get(&otherUrl[0], &other.stream, &other.notify); });
        racer.join();
    };
    ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
    ASSERT_TRUE(PollUntil([&] { return inWrite.load(); }, Nap));
    EXPECT_EQ(transfer->Abort(Aborted), StatusOk);
    EXPECT_EQ(otherStarted, ErrBusy);
    EXPECT_TRUE(other.Calls().empty()) << ::testing::PrintToString(other.Calls());
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "DataStarted(0)", "Write(3)", "EndOfData", "Completed(0x8000ABAB)",
                                     "Close(0x8000ABAB)"}));
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_TRUE(caller.LetGo());
    EXPECT_TRUE(other.LetGo());
}

// ------------------------------------------ an Abort while a start runs

// An Abort that comes while a start owns the object, from another thread or
// from inside the start's own call into the caller, is not lost: the start
// carries it out as it returns, and the object is idle again after it.
TEST_F(ContentionTest, AnAbortDuringAStartEndsTheTransferItStarted) {
    constexpr StatusCode Aborted = 0x8000ABACu;
    Watchdog watchdog(30);
    for (bool sameThread : {false, true}) {
        SCOPED_TRACE(sameThread ? "from inside Prepare" : "on another thread");
        IZebQuillo* transfer = MakeTransfer();
        ASSERT_NE(transfer, nullptr);
        ScriptedPeer peer;
        peer.Accept().Expect(GetRequest("/", peer.Port())).Send("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n").ReadToEnd();
        peer.Start();
        TransferCaller caller;
        StatusCode aborted = ErrNotSupported;
        caller.onPrepare = [&] {
            if (sameThread) {
                aborted = transfer->Abort(Aborted);
            } else {
                std::thread other([&] { aborted = transfer->Abort(Aborted); });
                other.join();
            }
        };
        std::string url = LoopbackUrl("http", peer.Port(), "/");
        EXPECT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
        EXPECT_EQ(aborted, StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        const Calls calls = caller.Calls();
        ASSERT_GE(calls.size(), 4u) << ::testing::PrintToString(calls);
        EXPECT_EQ(calls.front(), "Prepare(2,0)");
        EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
                  (Calls{"EndOfData", "Completed(0x8000ABAC)", "Close(0x8000ABAC)"}))
            << ::testing::PrintToString(calls);
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        // Idle again: the next start is the object's own.
        ScriptedPeer next;
        next.Accept().Expect(GetRequest("/", next.Port())).Send("HTTP/1.0 200 OK\r\n\r\nok").Close();
        next.Start();
        TransferCaller again;
        url = LoopbackUrl("http", next.Port(), "/");
        ASSERT_EQ(transfer->Get(&url[0], &again.stream, &again.notify), StatusOk);
        ASSERT_TRUE(again.WaitForClose());
        EXPECT_EQ(again.Calls().back(), "Close(0x00000000)");
        EXPECT_TRUE(next.Finish());
        EXPECT_EQ(transfer->Abort(StatusOk), StatusOk);
        EXPECT_TRUE(caller.LetGo());
        EXPECT_TRUE(again.LetGo());
    }
}

// A start whose worker cannot be made ends its transfer on the starting
// thread, inside Get in this mode. Until that completion is delivered the
// object is still ending it: a Get on another thread meanwhile is refused,
// and takes neither the record nor the caller's objects from under it.
TEST_F(ContentionTest, GetWhileAFailedStartDeliversIsRefused) {
    Watchdog watchdog(30);
    IZebQuillo* transfer = MakeTransfer();
    ASSERT_NE(transfer, nullptr);
    int silentPort = 0;
    PeerSocket silent = test::peer::ListenOnLoopback(8, &silentPort);
    ASSERT_NE(silent, test::NoPeerSocket);
    TransferCaller caller, other;
    std::string url = LoopbackUrl("http", silentPort, "/");
    std::string otherUrl = LoopbackUrl("http", silentPort, "/other");
    StatusCode otherStarted = ErrNotSupported;
    caller.onCompleted = [&] {
        std::thread racer([&] { otherStarted = transfer->Get(&otherUrl[0], &other.stream, &other.notify); });
        racer.join();
    };
    failWorkerStarts.store(1);
    ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
    EXPECT_EQ(otherStarted, ErrBusy);
    EXPECT_TRUE(other.Calls().empty()) << ::testing::PrintToString(other.Calls());
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041043)", "Close(0x80041043)"}));
    // Delivered: the object is idle again.
    TransferCaller next;
    std::string nextUrl = url;
    EXPECT_EQ(transfer->Get(&nextUrl[0], &next.stream, &next.notify), StatusOk);
    EXPECT_EQ(transfer->Abort(ErrStopped), StatusOk);
    EXPECT_EQ(next.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80045208)", "Close(0x80045208)"}));
    EXPECT_EQ(transfer->Abort(StatusOk), StatusOk);
    EXPECT_TRUE(caller.LetGo());
    EXPECT_TRUE(other.LetGo());
    EXPECT_TRUE(next.LetGo());
    test::peer::CloseSocket(silent);
}

// The worker may run to its end before the starting thread has come back
// from making it (here: a connection refused at once, the completion
// delivered on the worker while the starting thread waits). An Abort from
// inside that Completed is the one that makes the object reusable, as the
// guide has it; it must not be lost to the start that is still returning.
std::function<void()> onWorkerStarted;
void RunOnWorkerStarted() {
    if (onWorkerStarted) onWorkerStarted();
}

TEST_F(ContentionTest, AnAbortInsideACompletionThatBeatsItsStartIsKept) {
    Watchdog watchdog(30);
    IZebQuillo* transfer = MakeTransfer();
    ASSERT_NE(transfer, nullptr);
    int refusedPort = 0;
    test::peer::CloseSocket(test::peer::ListenOnLoopback(1, &refusedPort));
    TransferCaller caller;
    StatusCode abortedInside = ErrNotSupported;
    caller.onCompleted = [&] { abortedInside = transfer->Abort(ErrStopped); };
    onWorkerStarted = [&] { EXPECT_TRUE(caller.WaitForClose()) << "the worker ended the transfer"; };
    workerStartedHook.store(RunOnWorkerStarted);
    std::string url = LoopbackUrl("http", refusedPort, "/");
    const StatusCode started = transfer->Get(&url[0], &caller.stream, &caller.notify);
    workerStartedHook.store(nullptr);
    onWorkerStarted = nullptr;
    ASSERT_EQ(started, StatusOk);
    EXPECT_EQ(abortedInside, StatusOk);
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041032)", "Close(0x80041032)"}));
    // Aborted: the object carries another transfer.
    TransferCaller next;
    std::string nextUrl = url;
    EXPECT_EQ(transfer->Get(&nextUrl[0], &next.stream, &next.notify), StatusOk);
    EXPECT_TRUE(next.WaitForClose());
    EXPECT_EQ(transfer->Abort(StatusOk), StatusOk);
    EXPECT_EQ(next.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041032)", "Close(0x80041032)"}));
    EXPECT_TRUE(caller.LetGo());
    EXPECT_TRUE(next.LetGo());
}

// A host reads the status of a transfer from its own thread while the
// worker is still receiving (a progress display): the status text and the
// code beside it are written and read under the module lock, so neither is
// ever read half written (ThreadSanitizer reported the race before).
TEST_F(ContentionTest, StatusReadOnTheHostsThreadWhileTheWorkerWritesIt) {
    Watchdog watchdog(30);
    IZebQuillo* transfer = MakeTransfer();
    ASSERT_NE(transfer, nullptr);
    std::atomic<bool> seen{false};
    ScriptedPeer peer;
    peer.Accept()
        .Expect(GetRequest("/", peer.Port()))
        .Send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n")
        .Run([&](PeerSocket) { PollUntil([&] { return seen.load(); }, Nap); })
        .Send("abc")
        .Close();
    peer.Start();
    TransferCaller caller;
    std::string url = LoopbackUrl("http", peer.Port(), "/");
    ASSERT_EQ(transfer->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
    EXPECT_TRUE(PollUntil([&] { return transfer->GetStatusCode() == 200; }, Nap));
    seen.store(true);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(transfer->Abort(StatusOk), StatusOk);
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,3,3,3)",
                                     "EndOfData", "Completed(0x00000000)", "Close(0x00000000)"}));
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_TRUE(caller.LetGo());
}

// ------------------------------------------------- peers for any traffic

// A loopback server that takes any number of connections, each on a thread
// of its own, and answers each with `serve`; until it goes.
class AnyTrafficPeer {
public:
    using Serve = std::function<void(PeerSocket)>;
    explicit AnyTrafficPeer(Serve serve) : serve_(std::move(serve)) {
        listener_ = test::peer::ListenOnLoopback(64, &port_);
        acceptor_ = std::thread([this] {
            while (!stopping_.load()) {
                PeerSocket s = test::peer::AcceptOn(listener_);
                if (s == test::NoPeerSocket) continue;
                if (stopping_.load()) {
                    test::peer::CloseSocket(s);
                    break;
                }
                std::lock_guard<std::mutex> hold(mutex_);
                connections_.emplace_back([this, s] {
                    serve_(s);
                    test::peer::CloseSocket(s);
                });
            }
        });
    }
    ~AnyTrafficPeer() {
        stopping_.store(true);
        test::peer::CloseSocket(test::peer::ConnectToLoopback(port_));
        acceptor_.join();
        for (std::thread& t : connections_) t.join();
        test::peer::CloseSocket(listener_);
    }
    int Port() const { return port_; }

private:
    Serve serve_;
    PeerSocket listener_ = test::NoPeerSocket;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

// One line through its line feed, or what came before the connection ended.
bool ReadLineFrom(PeerSocket s, std::string* line) {
    line->clear();
    char c = 0;
    while (test::peer::ReceiveSome(s, &c, 1) == 1) {
        *line += c;
        if (c == '\n') return true;
    }
    return false;
}

void SendText(PeerSocket s, const std::string& text) { test::peer::SendSome(s, text.data(), static_cast<int>(text.size())); }

// A request head (and a POST's body, by its Content-Length), then a body in
// three parts.
void ServeHttp(PeerSocket s) {
    std::string line;
    std::size_t bodyLength = 0;
    while (ReadLineFrom(s, &line) && line != "\r\n") {
        if (line.rfind("Content-Length: ", 0) == 0) bodyLength = std::stoul(line.substr(16));
    }
    std::string body(bodyLength, 0);
    for (std::size_t got = 0; got < bodyLength;) {
        int n = test::peer::ReceiveSome(s, &body[got], static_cast<int>(bodyLength - got));
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
    }
    SendText(s, "HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n");
    for (int part = 0; part < 3; ++part) SendText(s, std::string(1000, 'h'));
}

// Logs anyone in, takes CWD, refuses everything else (a download ends at
// its TYPE), until the client quits or goes.
void ServeFtp(PeerSocket s) {
    SendText(s, "220 ready\r\n");
    std::string line;
    while (ReadLineFrom(s, &line)) {
        if (line.rfind("USER", 0) == 0)
            SendText(s, "331 password\r\n");
        else if (line.rfind("PASS", 0) == 0)
            SendText(s, "230 in\r\n");
        else if (line.rfind("CWD", 0) == 0)
            SendText(s, "250 ok\r\n");
        else if (line.rfind("Quit", 0) == 0)
            return;
        else
            SendText(s, "550 no\r\n");
    }
}

// ------------------------------------------- two threads on one object

enum class Op { GetHttp, GetFtp, Post, Abort, Recount, Open, ChangeDirectory, Close, RenewFtp };

struct MixParam {
    const char* name;
    std::vector<Op> ops;  // drawn from at random
    friend void PrintTo(const MixParam& p, std::ostream* out) { *out << p.name; }
};

class ContentionMixTest : public ContentionTest, public ::testing::WithParamInterface<MixParam> {};

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr int MixRounds = 150;
#else
constexpr int MixRounds = 600;
#endif
constexpr int OpsPerThread = 8;

// What the caller of one start must have seen once everything is over: a
// start refused as busy nothing at all, unless it was an ftp one that found
// a session on the client after it had taken the stream; any other one its
// Prepare first, at most one EndOfData and one Completed, and its Close once,
// last.
void ExpectWholeLife(const TransferCaller& caller, StatusCode started, bool ftp) {
    const Calls calls = caller.Calls();
    if (started == ErrBusy && (!ftp || calls.empty())) {
        EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
        return;
    }
    int ends = 0, completions = 0, closes = 0;
    for (const std::string& call : calls) {
        ends += call == "EndOfData";
        completions += call.rfind("Completed(", 0) == 0;
        closes += call.rfind("Close(", 0) == 0;
    }
    ASSERT_FALSE(calls.empty()) << host::StatusText(started);
    EXPECT_EQ(calls.front(), "Prepare(2,0)");
    EXPECT_LE(ends, 1);
    EXPECT_LE(completions, 1);
    EXPECT_EQ(closes, 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls.back().rfind("Close(", 0), 0u) << ::testing::PrintToString(calls);
}

// Each round: one object, the host's reference let go at once, and two
// threads each holding a reference and an IZebInetFtp of their own, each
// running its draw of operations on the object and then letting go; the
// last release, on either thread, ends what still runs.
TEST_P(ContentionMixTest, TwoThreadsStartAbortAndLetGoOfOneObject) {
    AnyTrafficPeer web(ServeHttp);
    AnyTrafficPeer ftp(ServeFtp);
    const std::string ftpServer = "127.0.0.1:" + std::to_string(ftp.Port());
    Watchdog watchdog(60);
    for (int round = 0; round < MixRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        watchdog.Rearm(std::string(GetParam().name) + " round " + std::to_string(round));
        IZebQuillo* transfer = nullptr;
        ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), StatusOk);
        struct Started {
            std::unique_ptr<TransferCaller> caller;
            StatusCode status;
            bool ftp;
        };
        std::vector<Started> started[2];
        auto run = [&](int side) {
            std::mt19937 draw(static_cast<std::uint32_t>(round * 2 + side));
            void* found = nullptr;
            EXPECT_EQ(transfer->QueryInterface(&IID_IZebInetFtp, &found), StatusOk);
            auto* session = static_cast<IZebInetFtp*>(found);
            const std::vector<Op>& ops = GetParam().ops;
            for (int i = 0; i < OpsPerThread; ++i) {
                const Op op = ops[draw() % ops.size()];
                auto start = [&](const char* scheme, int port, bool post) {
                    started[side].push_back({std::make_unique<TransferCaller>(), ErrNotSupported, !post && port == ftp.Port()});
                    Started& s = started[side].back();
                    std::string url = LoopbackUrl(scheme, port, "/file");
                    s.status = post ? transfer->Post(&url[0], &s.caller->stream, "body", 4, "text/plain", &s.caller->notify)
                                    : transfer->Get(&url[0], &s.caller->stream, &s.caller->notify);
                };
                switch (op) {
                case Op::GetHttp: start("http", web.Port(), false); break;
                case Op::GetFtp: start("ftp", ftp.Port(), false); break;
                case Op::Post: start("http", web.Port(), true); break;
                case Op::Abort: EXPECT_EQ(transfer->Abort(0x80005500u + static_cast<StatusCode>(i)), StatusOk); break;
                case Op::Recount:
                    transfer->AddRef();
                    transfer->Release();
                    break;
                case Op::Open: {
                    const std::uint32_t opened = session->Open(ftpServer.c_str(), "", "");
                    EXPECT_TRUE(opened == 0 || opened == ErrBusy) << opened;
                    break;
                }
                case Op::ChangeDirectory: {
                    const std::uint32_t changed = session->ChangeDirectory("pub");
                    EXPECT_TRUE(changed <= 2 || changed == ErrBusy || changed == ErrNoFtpClient) << changed;
                    break;
                }
                case Op::Close: {
                    const std::uint32_t closed = session->Close();
                    EXPECT_TRUE(closed == 0 || closed == ErrBusy) << closed;
                    break;
                }
                case Op::RenewFtp: {
                    // The last IZebInetFtp of the object may go here, with a
                    // download running on the client or not.
                    void* renewed = nullptr;
                    EXPECT_EQ(transfer->QueryInterface(&IID_IZebInetFtp, &renewed), StatusOk);
                    session->Release();
                    session = static_cast<IZebInetFtp*>(renewed);
                    break;
                }
                }
            }
            session->Release();
            transfer->Release();
        };
        transfer->AddRef();
        transfer->AddRef();
        EXPECT_EQ(transfer->Release(), 2u);  // the host's own
        std::thread other([&] { run(1); });
        run(0);
        other.join();
        EXPECT_TRUE(PollUntil([&] { return host.instancesAlive() == 0; }, Nap)) << "the object did not go";
        for (std::vector<Started>& side : started) {
            for (Started& s : side) {
                EXPECT_TRUE(s.caller->LetGo());
                ExpectWholeLife(*s.caller, s.status, s.ftp);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, ContentionMixTest,
    ::testing::Values(MixParam{"Everything",
                               {Op::GetHttp, Op::GetFtp, Op::Post, Op::Abort, Op::Abort, Op::Recount, Op::Open,
                                Op::ChangeDirectory, Op::Close, Op::RenewFtp}},
                      // Starts against Abort and the teardown, for the HTTP client.
                      MixParam{"HttpClient", {Op::GetHttp, Op::Post, Op::Abort, Op::Abort, Op::Recount}},
                      // The FTP client alone: sessions against downloads.
                      MixParam{"FtpClient", {Op::GetFtp, Op::Abort, Op::Open, Op::ChangeDirectory, Op::Close, Op::RenewFtp}}),
    [](const ::testing::TestParamInfo<MixParam>& info) { return info.param.name; });

// ------------------------------------------- as many threads as are known

// The module's threads are known to its check of who waits for whom only
// while its registry holds them, so a start beyond the registry is refused
// as a worker that could not be made: Get returns 0 and the completion, here
// at once on the starting thread, carries ErrStartFailed. Lowered to two
// more than run now, with no idle worker left from earlier tests (one would
// take a start without a new thread); once a worker has ended its run, the
// next start goes ahead on it.
TEST_F(ContentionTest, AStartBeyondTheThreadRegistryIsRefused) {
    platform::EndIdleWorkers();
    int silentPort = 0;
    PeerSocket silent = test::peer::ListenOnLoopback(8, &silentPort);
    ASSERT_NE(silent, test::NoPeerSocket);
    const std::string url = LoopbackUrl("http", silentPort, "/");
    struct Limit {
        explicit Limit(int most) { platform::LimitModuleThreads(most); }
        ~Limit() { platform::LimitModuleThreads(0); }
    } limit(platform::RunningThreads() + 2);
    IZebQuillo* objects[3] = {MakeTransfer(), MakeTransfer(), MakeTransfer()};
    TransferCaller callers[3];
    for (int i = 0; i < 3; ++i) {
        std::string text = url;
        ASSERT_EQ(objects[i]->Get(&text[0], &callers[i].stream, &callers[i].notify), StatusOk);
    }
    EXPECT_EQ(callers[2].Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041043)", "Close(0x80041043)"}));
    EXPECT_EQ(callers[0].Calls(), Calls{"Prepare(2,0)"}) << "the first two run";
    EXPECT_EQ(callers[1].Calls(), Calls{"Prepare(2,0)"});

    // The first worker ends: its place is free for the third object.
    EXPECT_EQ(objects[0]->Abort(ErrStopped), StatusOk);
    EXPECT_EQ(objects[2]->Abort(StatusOk), StatusOk);
    TransferCaller again;
    std::string text = url;
    ASSERT_EQ(objects[2]->Get(&text[0], &again.stream, &again.notify), StatusOk);
    EXPECT_EQ(again.Calls(), Calls{"Prepare(2,0)"}) << "it runs";
    for (IZebQuillo* object : objects) EXPECT_EQ(object->Abort(ErrStopped), StatusOk);
    for (TransferCaller* caller : {&callers[0], &callers[1], &again}) {
        EXPECT_EQ(caller->Calls().back(), "Close(0x80045208)");
        EXPECT_TRUE(caller->LetGo());
    }
    test::peer::CloseSocket(silent);
}

// ----------------------------------------------- pointers from outside

// QuilloConfigureTransfer on an object that has been let go of: the
// module finds the address among none of its live objects and reads
// nothing through it.
TEST_F(ContentionTest, ConfigureTransferRefusesAnObjectLetGoOf) {
    IZebQuillo* gone = MakeTransfer();
    IZebQuillo* kept = MakeTransfer();
    ASSERT_TRUE(gone && kept);
    ReleaseTransfer(gone);
    EXPECT_EQ(host.instancesAlive(), 1);
    EXPECT_EQ(::QuilloConfigureTransfer(gone, "ftp-mode", "passive"), ErrBadArgument);
    EXPECT_EQ(::QuilloConfigureTransfer(kept, "ftp-mode", "passive"), StatusOk);
    EXPECT_EQ(RecordOfTransfer(kept)->ftpMode.load(), FtpModePassive);
    // A second IZebQuillo of the same object is one of them too, while it lives.
    void* second = nullptr;
    ASSERT_EQ(kept->QueryInterface(&IID_IZebQuillo, &second), StatusOk);
    auto* secondQuillo = static_cast<IZebQuillo*>(second);
    EXPECT_EQ(::QuilloConfigureTransfer(secondQuillo, "ftp-mode", "active"), StatusOk);
    EXPECT_EQ(RecordOfTransfer(kept)->ftpMode.load(), FtpModeActive);
    EXPECT_EQ(secondQuillo->Release(), 0u);
    EXPECT_EQ(::QuilloConfigureTransfer(secondQuillo, "ftp-mode", "passive"), ErrBadArgument);
    EXPECT_EQ(RecordOfTransfer(kept)->ftpMode.load(), FtpModeActive);
}

// Host services whose CreateInstance hands the factory something that is
// no transfer object of this module (another module's, registered for the
// same class): the factory gives it back and reads nothing of it.
class ForeignServices final : public IZebHostServices {
public:
    ForeignServices(IZebHostServices* real, IZebUnknown* foreign) : real_(real), foreign_(foreign) {}
    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override { return real_->QueryInterface(iid, out); }
    std::uint32_t ZEB_CALL AddRef() override { return 1; }
    std::uint32_t ZEB_CALL Release() override { return 1; }
    StatusCode ZEB_CALL CreateInstance(const ZebId*, const ZebId*, void** out) override {
        foreign_->AddRef();
        *out = foreign_;
        return StatusOk;
    }

private:
    IZebHostServices* real_;
    IZebUnknown* foreign_;
};

TEST_F(ContentionTest, FactoryRefusesATransferObjectOfAnotherModule) {
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "IZebBrowserServices" : "IZebBrowserServices_V1");
        void* services = nullptr;
        ASSERT_EQ(host.CreateInstance(CLSID_CInetFactory, listed ? IID_IZebBrowserServices : IID_IZebBrowserServices_V1,
                                      &services),
                  StatusOk);
        InstanceHead* head = HeadOf(host::InstanceOf(services));
        TransferCaller foreign;  // its stream stands for the other module's object
        ForeignServices substitute(head->hostServices, &foreign.stream);
        IZebHostServices* real = head->hostServices;
        head->hostServices = &substitute;
        IZebQuillo* made = reinterpret_cast<IZebQuillo*>(&made);
        StatusCode status = listed ? static_cast<IZebBrowserServices*>(services)->CreateTransfer(&made)
                                   : static_cast<IZebBrowserServices_V1*>(services)->CreateTransfer(&made);
        head->hostServices = real;
        EXPECT_EQ(status, ErrNoInterface);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(foreign.stream.referenceCount(), 1u) << "given back";
        EXPECT_TRUE(foreign.Calls().empty());
        EXPECT_EQ(static_cast<IZebUnknown*>(services)->Release(), 0u);
    }
}

}  // namespace
}  // namespace quillo::testing
