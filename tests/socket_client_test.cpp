// C_WSClient on real loopback sockets against the scripted peer: the exact
// bytes each side gets, the results of every operation, closing from
// another thread while a call waits, and the time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/settings.h"
#include "net/socket_client.h"
#include "net/winsock_binding.h"
#include "frame/entry_points.h"
#include "tests/support/receive_hook.h"
#include "tests/support/scripted_peer.h"

using namespace quillo;
using namespace quillo::test;
using winsock::SocketHandle;

namespace {

// Runs one client at a time against a scripted peer and compares return codes, buffers and the
// bytes the peer saw. The fixture brings the socket layer up before each test and takes it down
// afterwards, and a test writes its peer's script before ConnectTo starts it. Some tests swap
// entries of the shared winsockTable for recording functions and put the real ones back before
// they check anything. The blocking tests run a call on a worker thread and close the client from
// the test's thread, while the time-out tests shorten a module setting that TearDown restores.
class SocketClient : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test uses winsockTable without
    // a started layer. TearDown still runs in that case.
    void SetUp() override { ASSERT_EQ(StatusOk, StartSocketLayer()); }
    void TearDown() override {
        // The client closes its sockets while the layer is still up; stopping the layer first
        // would take away the functions that Close needs.
        client.Close();
        StopSocketLayer();
        // These settings belong to the module and not to the client, so a value shortened by one
        // test would carry over into the next.
        QuilloConfigure("connect-timeout-ms", "30000");
        QuilloConfigure("wait-timeout-ms", "120000");
    }
    // Connects the client to a peer that runs the given script after its
    // accept.
    void ConnectTo(ScriptedPeer& peer) {
        // The script must be complete before this call, as the peer begins to carry it out here.
        peer.Start();
        ASSERT_EQ(0, client.Connect(peer.Port(), "127.0.0.1"));
    }
    C_WSClient client;
};

// A port on which nothing listens at the moment.
int FreePort() {
    int port = 0;
    // A short-lived listener supplies the number. Once it is closed, the port serves both for
    // connects that must be refused and for the client's own Listen.
    PeerSocket s = peer::ListenOnLoopback(1, &port);
    peer::CloseSocket(s);
    return port;
}

TEST_F(SocketClient, ANewClientHasNothing) {
    EXPECT_FALSE(client.connection.IsOpen());
    EXPECT_FALSE(client.listener.IsOpen());
    EXPECT_EQ(0, client.remotePort);
    EXPECT_STREQ("", client.remoteHost);
    EXPECT_EQ(0, client.listenProtocol);
    EXPECT_EQ(0, client.listening.load());
    // Closing a client that never opened anything succeeds, which is why TearDown can call Close
    // whatever the test did.
    EXPECT_EQ(0, client.Close());
}

TEST_F(SocketClient, ConnectSendAndReceiveTheExactBytes) {
    ScriptedPeer peer;
    peer.Accept().Expect("GET / HTTP/1.0\r\n\r\n").Send("HTTP/1.0 200 OK\r\n").Close();
    ConnectTo(peer);
    EXPECT_EQ(peer.Port(), client.remotePort);
    EXPECT_STREQ("127.0.0.1", client.remoteHost);
    EXPECT_EQ(winsock::AfInet, client.peerAddress.family);
    // The address structure keeps the port in network byte order, so the expected number goes
    // through htons before the comparison.
    EXPECT_EQ(winsockTable.htons(static_cast<std::uint16_t>(peer.Port())), client.peerAddress.port);
    EXPECT_EQ(winsockTable.inet_addr("127.0.0.1"), client.peerAddress.address.address);

    // The result is the number of bytes sent without the string's terminator: 14 for the request
    // line and 4 for the two line ends.
    EXPECT_EQ(18, client.SendText("GET / HTTP/1.0\r\n\r\n"));
    char buffer[64];
    // TCP keeps no message boundaries, so the reply may come in several pieces. They are gathered
    // until Receive gives 0.
    std::string got;
    int n;
    while ((n = client.Receive(buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(0, n) << "the peer's close is a clean end";
    EXPECT_EQ("HTTP/1.0 200 OK\r\n", got);
    EXPECT_TRUE(peer.Finish());
    EXPECT_EQ("GET / HTTP/1.0\r\n\r\n", peer.Received());

    char local[32];
    EXPECT_STREQ("127.0.0.1", client.LocalAddress(local, sizeof local));
    EXPECT_EQ(0, client.Close());
    EXPECT_FALSE(client.connection.IsOpen());
}

TEST_F(SocketClient, ARemoteHostIsKeptToThirtyOneCharacters) {
    const char* longText = "1234567890123456789012345678901234567890";
    // The connect fails, but the host text is stored all the same: the first 31 of its 40
    // characters, followed by a terminator.
    EXPECT_EQ(2, client.Connect(FreePort(), longText));
    EXPECT_EQ(std::string(longText, 31), client.remoteHost);
}

TEST_F(SocketClient, AConnectionThatFailsKeepsItsSocketUntilClose) {
    EXPECT_EQ(2, client.Connect(FreePort(), "127.0.0.1"));
    // A failed connect leaves the socket with the client, so the caller still has to call Close
    // after a result of 2.
    EXPECT_TRUE(client.connection.IsOpen());
    EXPECT_EQ(0, client.Close());
    EXPECT_FALSE(client.connection.IsOpen());
}

struct LineCase {
    const char* name;
    std::string sent;  // then the peer closes
    // This counts the terminator too: a capacity of 5 gives at most 4 characters a call.
    int capacity;
    std::vector<std::string> lines;  // what successive calls give; "" is 0
};

TEST_F(SocketClient, ReadLineCases) {
    // With capacity 5, "abcdefgh" comes as "abcd" and "efgh", and the line end left over then
    // reads as an empty line. A result of 0 is ambiguous: it stands for an empty line, for a
    // closed peer and for a line cut off by the close, as with "tail", whose characters are not
    // handed out.
    const LineCase cases[] = {
        {"crlf", "220 Ready\r\n", 100, {"220 Ready", ""}},
        {"lone line feed", "\n", 100, {"", ""}},
        {"closed before any byte", "", 100, {""}},
        {"bare line feed", "abc\ndef\n", 100, {"abc", "def"}},
        {"carriage return inside", "a\rb\r\n", 100, {"a\rb"}},
        {"longer than the capacity", "abcdefgh\r\n", 5, {"abcd", "efgh", ""}},
        {"no line feed before close", "tail", 100, {""}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        peer.Accept();
        if (!c.sent.empty()) peer.Send(c.sent);
        peer.Close();
        ConnectTo(peer);
        ASSERT_TRUE(peer.Finish());
        for (const std::string& expected : c.lines) {
            char buffer[100];
            // The filler makes a missing terminator visible, since the text would then run on into
            // x characters. It also proves that a result of 0 still writes an empty string.
            std::memset(buffer, 'x', sizeof buffer);
            EXPECT_EQ(static_cast<int>(expected.size()), client.ReadLine(buffer, c.capacity));
            EXPECT_EQ(expected, std::string(buffer));
        }
        // The same client is used for the next case, so its connection has to go before it
        // connects again.
        EXPECT_EQ(0, client.Close());
    }
}

TEST_F(SocketClient, ReadUntilKeepsTheTerminatorAndStopsAtTheCapacity) {
    std::string line(69, 'a');
    // The running alphabet makes a lost or repeated byte at the split show up in the comparison.
    for (int i = 0; i < 69; ++i) line[static_cast<std::size_t>(i)] = static_cast<char>('A' + i % 26);
    line += '\n';
    ScriptedPeer peer;
    peer.Accept().Send(line + "ok\n").Close();
    ConnectTo(peer);
    char buffer[50];
    // The line is 70 bytes with its line feed. A capacity of 50 leaves room for 49, and the next
    // call gives the remaining 21, line feed included.
    EXPECT_EQ(49, client.ReadUntil(buffer, 50, '\n'));
    EXPECT_EQ(line.substr(0, 49), buffer);
    EXPECT_EQ(21, client.ReadUntil(buffer, 50, '\n'));
    EXPECT_EQ(line.substr(49), buffer);
    EXPECT_EQ(3, client.ReadUntil(buffer, 50, '\n'));
    EXPECT_STREQ("ok\n", buffer);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(0, client.ReadUntil(buffer, 50, '\n')) << "the peer has closed";
    EXPECT_STREQ("", buffer);
    EXPECT_TRUE(peer.Finish());
}

// A send that takes at most 4,096 bytes a call, recording each call.
std::vector<int> sendCalls;
// Must be set before SendInParts goes into the table, because the replacement calls through it.
winsock::SendFn realSend = nullptr;
int ZEB_CALL SendInParts(SocketHandle s, const char* buffer, int length, int flags) {
    // Records the length offered, not the length taken, so the list shows how the client works
    // through the remainder.
    sendCalls.push_back(length);
    return realSend(s, buffer, length < 4096 ? length : 4096, flags);
}

TEST_F(SocketClient, ASendTakenInPartsSendsEveryByteOnceInOrder) {
    std::string data(10000, 0);
    // The pattern repeats every 73 bytes, which does not divide 4096. A part sent twice or left
    // out would put the bytes after it out of step.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('0' + i % 73);
    ScriptedPeer peer;
    peer.Accept().ReadBytes(10000);
    ConnectTo(peer);
    sendCalls.clear();
    realSend = winsockTable.send;
    winsockTable.send = SendInParts;
    int sent = client.Send(data.data(), static_cast<std::int32_t>(data.size()));
    // The real function goes back before the checks, so a failed expectation cannot leave the
    // replacement in the table.
    winsockTable.send = realSend;
    EXPECT_EQ(10000, sent);
    // Each call offers all that is left: 10000, then 10000 - 4096 = 5904, then 5904 - 4096 = 1808,
    // which fits into one call.
    EXPECT_EQ((std::vector<int>{10000, 5904, 1808}), sendCalls);
    EXPECT_TRUE(peer.Finish());
    EXPECT_EQ(data, peer.Received());
}

TEST_F(SocketClient, ListenAndAcceptAConnectionFromThePeer) {
    int port = FreePort();
    ASSERT_EQ(0, client.Listen(port));
    EXPECT_EQ(1, client.listening.load());
    EXPECT_EQ(winsock::AfInet, client.listenAddress.family);
    EXPECT_EQ(winsockTable.htons(static_cast<std::uint16_t>(port)), client.listenAddress.port);
    EXPECT_EQ(0u, client.listenAddress.address.address);

    ScriptedPeer peer;
    std::atomic<bool> read{false};
    peer.ConnectTo([port] { return port; }).Send("150 data\r\n");
    peer.Run([&read](PeerSocket) { WaitUntil([&read] { return read.load(); }); }).Close();
    peer.Start();
    ASSERT_EQ(0, client.Accept());
    EXPECT_EQ(winsockTable.inet_addr("127.0.0.1"), client.peerAddress.address.address);
    // Sent is not yet arrived: the bytes are waited for on the client's side.
    EXPECT_TRUE(WaitUntil([&] { return client.BytesWaiting(); }));
    char line[32];
    EXPECT_EQ(8, client.ReadLine(line, sizeof line));
    EXPECT_STREQ("150 data", line);
    EXPECT_FALSE(client.BytesWaiting());
    read.store(true);
    EXPECT_TRUE(peer.Finish());
    EXPECT_EQ(0, client.Close());
    EXPECT_FALSE(client.listener.IsOpen());
    EXPECT_EQ(0, client.listening.load());
}

TEST_F(SocketClient, ListenOnAPortInUseGivesThreeAndLeavesNoListener) {
    C_WSClient first;
    int port = FreePort();
    ASSERT_EQ(0, first.Listen(port));
    // A failed bind or listen gives up the new socket at once, unlike a failed Connect, which
    // keeps its socket until Close.
    EXPECT_EQ(3, client.Listen(port));
    EXPECT_FALSE(client.listener.IsOpen());
    EXPECT_EQ(0, client.listening.load());
    EXPECT_EQ(0, client.Close());
    EXPECT_EQ(0, first.Close());
}

// closesocket and shutdown as the module calls them, recorded.
std::vector<SocketHandle> closedSockets;
std::vector<SocketHandle> shutSockets;
winsock::CloseSocketFn realClose = nullptr;
winsock::ShutdownFn realShutdown = nullptr;
int ZEB_CALL RecordClose(SocketHandle s) {
    closedSockets.push_back(s);
    return realClose(s);
}
int ZEB_CALL RecordShutdown(SocketHandle s, int how) {
    shutSockets.push_back(s);
    return realShutdown(s, how);
}

TEST_F(SocketClient, ClosingTwiceClosesEachSocketOnce) {
    ScriptedPeer peer;
    peer.Accept().ReadToEnd();
    ConnectTo(peer);
    // The client now holds a connection and a listener, so one Close has two sockets to deal with.
    ASSERT_EQ(0, client.Listen(FreePort()));
    // The lists are shared at file level, so they are emptied once the setup is done and then hold
    // just the calls made by the two Close calls.
    closedSockets.clear();
    shutSockets.clear();
    realClose = winsockTable.closesocket;
    realShutdown = winsockTable.shutdown;
    winsockTable.closesocket = RecordClose;
    winsockTable.shutdown = RecordShutdown;
    EXPECT_EQ(0, client.Close());
    EXPECT_EQ(0, client.Close());
    winsockTable.closesocket = realClose;
    winsockTable.shutdown = realShutdown;
    ASSERT_EQ(2u, closedSockets.size());
    EXPECT_NE(closedSockets[0], closedSockets[1]);
    ASSERT_EQ(1u, shutSockets.size()) << "the listener is shut down before it is closed";
    // The listener is the second socket closed and the one socket shut down. The connection goes
    // first, without a shutdown.
    EXPECT_EQ(closedSockets[1], shutSockets[0]);
    EXPECT_TRUE(peer.Finish());
}

// ---- closing from another thread

enum class BlockedCall { Receive, ReadLine, ReadUntil, Accept, Send };

struct BlockedCase {
    const char* name;
    BlockedCall call;
    // The codes differ by call: Receive and Send give -1, the two line readers give 0 as they do
    // for a closed peer, and Accept gives 1.
    int failure;  // what the call gives when its client is closed
};

TEST_F(SocketClient, AClientClosedFromAnotherThreadEndsTheBlockedCall) {
    const BlockedCase cases[] = {
        {"Receive", BlockedCall::Receive, -1},
        {"ReadLine", BlockedCall::ReadLine, 0},
        {"ReadUntil", BlockedCall::ReadUntil, 0},
        {"Accept", BlockedCall::Accept, 1},
        {"Send", BlockedCall::Send, -1},
    };
    for (const BlockedCase& c : cases) {
        SCOPED_TRACE(c.name);
        C_WSClient blocked;
        ScriptedPeer peer;
        // The peer holds its side until the client has been closed: only the
        // close can end the call.
        std::atomic<bool> closed{false};
        auto holdUntilClosed = [&closed](PeerSocket) { WaitUntil([&closed] { return closed.load(); }); };
        if (c.call == BlockedCall::Accept) {
            ASSERT_EQ(0, blocked.Listen(FreePort()));
        } else if (c.call == BlockedCall::Send) {
            // The peer reads nothing, so the buffers fill and a send waits.
            peer.Accept().Run(holdUntilClosed).Close();
            peer.Start();
            ASSERT_EQ(0, blocked.Connect(peer.Port(), "127.0.0.1"));
        } else {
            // The peer sends a part of a line and then nothing.
            peer.Accept().Send("partial").Run(holdUntilClosed).Close();
            peer.Start();
            ASSERT_EQ(0, blocked.Connect(peer.Port(), "127.0.0.1"));
        }
        // A receive waits once "partial" is taken: in one receive, or in one
        // per byte for a line. For an accept or a send the close may also
        // come before the call waits; it ends with the same failure then.
        CountedReceives receives;
        const int receivesBefore = moduleReceives.load();
        const int waitingReceive = c.call == BlockedCall::Receive ? 2 : 8;
        const bool receiving = c.call != BlockedCall::Accept && c.call != BlockedCall::Send;
        std::atomic<bool> entered{false};
        std::atomic<bool> ended{false};
        int result = 12345;
        std::thread worker([&] {
            char buffer[64];
            entered.store(true);
            switch (c.call) {
            case BlockedCall::Receive: {
                // The bytes that came are taken first; the next call waits.
                int n = blocked.Receive(buffer, sizeof buffer);
                while (n > 0) n = blocked.Receive(buffer, sizeof buffer);
                result = n;
                break;
            }
            case BlockedCall::ReadLine: result = blocked.ReadLine(buffer, sizeof buffer); break;
            case BlockedCall::ReadUntil: result = blocked.ReadUntil(buffer, sizeof buffer, '\n'); break;
            case BlockedCall::Accept: result = blocked.Accept(); break;
            case BlockedCall::Send: {
                std::vector<char> block(1 << 16, 'x');
                int n = 1;
                while (n > 0) n = blocked.Send(block.data(), static_cast<std::int32_t>(block.size()));
                result = n;
                break;
            }
            }
            ended.store(true);
        });
        EXPECT_TRUE(WaitUntil([&] {
            return entered.load() && (!receiving || moduleReceives.load() - receivesBefore >= waitingReceive);
        }));
        EXPECT_FALSE(ended.load()) << "the call waits for the peer";

        EXPECT_EQ(0, blocked.Close());
        closed.store(true);
        // The wait time-out is two minutes; a close that does not wake the
        // call would hold it that long.
        EXPECT_TRUE(WaitUntil([&] { return ended.load(); })) << "closing did not wake the call";
        worker.join();
        EXPECT_EQ(c.failure, result);
        EXPECT_FALSE(blocked.connection.IsOpen());
        EXPECT_FALSE(blocked.listener.IsOpen());
        // The worker's own close finds nothing left to close.
        EXPECT_EQ(0, blocked.Close());
        peer.Finish();
    }
}

// A close from another thread takes the handle out at once but closes it
// only when the operation that holds it has let go: the system cannot hand
// the number out again under that operation.
TEST_F(SocketClient, AHandleInUseIsClosedOnlyWhenItsUseEnds) {
    ScriptedPeer peer;
    peer.Accept().ReadToEnd();
    ConnectTo(peer);
    std::atomic<bool> closed{false};
    std::thread closer;
    {
        SocketUse use(client.connection);
        ASSERT_TRUE(use);
        closer = std::thread([&] {
            client.Close();
            closed.store(true);
        });
        // The closer has taken the handle out; it waits for the use now.
        EXPECT_TRUE(WaitUntil([&] { return !client.connection.IsOpen(); }));
        EXPECT_FALSE(closed.load()) << "closed while an operation held the handle";
        EXPECT_FALSE(client.connection.IsOpen()) << "no new operation may reach it";
        int type = 0;
        int length = sizeof type;
        EXPECT_EQ(0, winsockTable.getsockopt(use.Handle(), winsock::SolSocket, winsock::SoType,
                                             reinterpret_cast<char*>(&type), &length))
            << "the handle is still the connection's";
    }
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_TRUE(peer.Finish());
}

TEST_F(SocketClient, AClosedClientNeverTouchesASocketMadeAfterwards) {
    ScriptedPeer peer;
    peer.Accept().ReadToEnd();
    ConnectTo(peer);
    ASSERT_EQ(0, client.Close());
    // The system hands the freed handle number out again at once.
    SocketHandle fresh = winsockTable.socket(winsock::AfInet, winsock::SockStream, winsock::IpProtoTcp);
    ASSERT_NE(winsock::InvalidSocket, fresh);
    char buffer[8];
    // The client has to fail from its own closed state. A handle number remembered from before
    // would reach the fresh socket instead. Any negative result passes; the exact code is not
    // fixed here.
    EXPECT_GT(0, client.Receive(buffer, sizeof buffer));
    EXPECT_GT(0, client.SendText("QUIT\r\n"));
    EXPECT_FALSE(client.BytesWaiting());
    EXPECT_EQ(0, client.Close());
    // The fresh socket is still open and untouched.
    EXPECT_EQ(0, winsockTable.closesocket(fresh));
    EXPECT_TRUE(peer.Finish());
    // Nothing of the QUIT text reached the peer, so the send ended inside the client.
    EXPECT_EQ("", peer.Received());
}

// ---- time-outs

TEST_F(SocketClient, AConnectThatIsNotAnsweredEndsWithinTheConnectTimeout) {
    peer::UnansweringPort silent;
    ASSERT_TRUE(silent.Ready()) << "could not fill the listener's queue";
    ASSERT_EQ(StatusOk, QuilloConfigure("connect-timeout-ms", "300"));
    // Unbounded, the system would retry its SYN for more than a minute: far
    // past the hang guard, which fails the test then.
    std::atomic<bool> ended{false};
    int result = 12345;
    std::thread worker([&] {
        result = client.Connect(silent.Port(), "127.0.0.1");
        ended.store(true);
    });
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); })) << "the connect time-out did not end the connect";
    EXPECT_EQ(0, client.Close());
    worker.join();
    EXPECT_EQ(2, result);
}

TEST_F(SocketClient, ASilentPeerEndsReceivesAndReadsAsFailures) {
    ASSERT_EQ(StatusOk, QuilloConfigure("wait-timeout-ms", "200"));
    // The peer stays, silent, until the client has given up on every call.
    std::atomic<bool> done{false};
    ScriptedPeer peer;
    peer.Accept().Send("par").Run([&done](PeerSocket) { WaitUntil([&done] { return done.load(); }); }).Close();
    ConnectTo(peer);
    char buffer[16];
    EXPECT_EQ(3, client.Receive(buffer, sizeof buffer));
    EXPECT_GT(0, client.Receive(buffer, sizeof buffer)) << "a time-out is a failure, never an end of data";
    EXPECT_EQ(0, client.ReadLine(buffer, sizeof buffer));
    EXPECT_EQ(0, client.ReadUntil(buffer, sizeof buffer, '\n'));
    EXPECT_EQ(0, client.Close());
    done.store(true);
    EXPECT_TRUE(peer.Finish());
}

TEST_F(SocketClient, AnAcceptWithNoPeerEndsWithinTheWaitTimeout) {
    ASSERT_EQ(StatusOk, QuilloConfigure("wait-timeout-ms", "200"));
    ASSERT_EQ(0, client.Listen(FreePort()));
    // A time-out gives the same 1 as a listener closed during the wait.
    EXPECT_EQ(1, client.Accept());
    EXPECT_FALSE(client.connection.IsOpen());
    EXPECT_EQ(0, client.Close());
}

}  // namespace

namespace {

TEST_F(SocketClient, AClientClosedDuringItsConnectEndsTheConnectAtOnce) {
    peer::UnansweringPort silent;
    ASSERT_TRUE(silent.Ready()) << "could not fill the listener's queue";
    ASSERT_EQ(StatusOk, QuilloConfigure("connect-timeout-ms", "120000"));
    std::atomic<bool> ended{false};
    int result = 12345;
    std::thread worker([&] {
        result = client.Connect(silent.Port(), "127.0.0.1");
        ended.store(true);
    });
    // The connect has its socket; a close before the call waits ends it
    // with the same failure.
    EXPECT_TRUE(WaitUntil([&] { return client.connection.IsOpen(); }));
    EXPECT_FALSE(ended.load());
    EXPECT_EQ(0, client.Close());
    // Left alone it would wait for the connect time-out, far past the guard.
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); })) << "closing did not end the connect";
    worker.join();
    EXPECT_EQ(2, result);
    EXPECT_FALSE(client.connection.IsOpen());
}

}  // namespace
