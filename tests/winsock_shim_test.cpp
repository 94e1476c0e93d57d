// Windows Sockets as the module binds it: Winsock shapes and results for the
// calls the module makes and for the others, checked through the bound
// table, so that natively our shim and on win32 the real wsock32.dll answer
// the same cases. Cases only the shim can answer this way are marked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net/winsock_binding.h"
#include "platform/platform.h"
#include "quillo/quillo.h"
#include "tests/support/scripted_peer.h"

using namespace quillo;
using namespace quillo::test;
using namespace quillo::winsock;

namespace {

class Winsock : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(StatusOk, StartSocketLayer()); }
    void TearDown() override {
        for (SocketHandle s : sockets) w.closesocket(s);
        StopSocketLayer();
    }
    SocketHandle NewSocket() {
        SocketHandle s = w.socket(AfInet, SockStream, IpProtoTcp);
        EXPECT_NE(InvalidSocket, s);
        sockets.push_back(s);
        return s;
    }
    SocketAddressIn Loopback(int port) {
        SocketAddressIn a;
        std::memset(&a, 0, sizeof a);
        a.family = AfInet;
        a.port = w.htons(static_cast<std::uint16_t>(port));
        a.address.address = w.inet_addr("127.0.0.1");
        return a;
    }
    int ConnectTo(SocketHandle s, int port) {
        SocketAddressIn a = Loopback(port);
        return w.connect(s, reinterpret_cast<SocketAddress*>(&a), sizeof a);
    }
    // A socket connected to a peer that accepted and runs its script.
    SocketHandle Connected(ScriptedPeer& peer) {
        peer.Start();
        SocketHandle s = NewSocket();
        EXPECT_EQ(0, ConnectTo(s, peer.Port()));
        return s;
    }
    int FreePort() {
        int port = 0;
        peer::CloseSocket(peer::ListenOnLoopback(1, &port));
        return port;
    }
    WinsockTable& w = winsockTable;
    std::vector<SocketHandle> sockets;
};

TEST_F(Winsock, ByteOrderAndDottedText) {
    std::uint16_t port = w.htons(0x1234);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&port);
    EXPECT_EQ(0x12, p[0]);
    EXPECT_EQ(0x34, p[1]);
    EXPECT_EQ(0x1234, w.ntohs(port));
    WsULong value = w.htonl(0x01020304u);
    EXPECT_EQ(0, std::memcmp(&value, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(0x01020304u, w.ntohl(value));

    WsULong address = w.inet_addr("10.0.0.7");
    EXPECT_EQ(0, std::memcmp(&address, "\x0a\x00\x00\x07", 4));
    EXPECT_EQ(AddressNone, w.inet_addr("ftp.example.test"));
    EXPECT_EQ(AddressNone, w.inet_addr("1.2.3.256"));
    InAddr in{address};
    EXPECT_STREQ("10.0.0.7", w.inet_ntoa(in));
}

TEST_F(Winsock, StartReportsVersionOneOne) {
    WsaData data;
    std::memset(&data, 0xcc, sizeof data);
    ASSERT_EQ(0, w.WSAStartup(VersionOneOne, &data));
    EXPECT_EQ(VersionOneOne, data.version);
    EXPECT_GE(data.highVersion & 0xff, 1);
    EXPECT_LT(std::strlen(data.description), sizeof data.description);
    EXPECT_EQ(0, w.WSACleanup());
}

TEST_F(Winsock, FailuresGiveWinsockErrorCodes) {
    SocketHandle s = NewSocket();
    EXPECT_EQ(SocketError, ConnectTo(s, FreePort()));
    EXPECT_EQ(WsaEConnRefused, w.WSAGetLastError());

    SocketHandle fresh = NewSocket();
    EXPECT_EQ(SocketError, w.send(fresh, "x", 1, 0));
#if !defined(_WIN32)
    // Windows documents WSAENOTCONN here; wine says WSAECONNRESET.
    EXPECT_EQ(WsaENotConn, w.WSAGetLastError());
#endif

    EXPECT_EQ(InvalidSocket, w.socket(AfInet, 77, 0));
    EXPECT_EQ(WsaESocktNoSupport, w.WSAGetLastError());

    w.WSASetLastError(4242);
    EXPECT_EQ(4242, w.WSAGetLastError());
}

TEST_F(Winsock, OptionsInWinsockShapes) {
    SocketHandle s = NewSocket();
    int value = 0;
    int length = sizeof value;
    ASSERT_EQ(0, w.getsockopt(s, SolSocket, SoType, reinterpret_cast<char*>(&value), &length));
    EXPECT_EQ(SockStream, value);
    EXPECT_EQ(static_cast<int>(sizeof value), length);

    // Time-outs are a DWORD of milliseconds.
    std::uint32_t ms = 1500;
    ASSERT_EQ(0, w.setsockopt(s, SolSocket, SoRcvTimeo, reinterpret_cast<const char*>(&ms), sizeof ms));
    ms = 0;
    length = sizeof ms;
    ASSERT_EQ(0, w.getsockopt(s, SolSocket, SoRcvTimeo, reinterpret_cast<char*>(&ms), &length));
    EXPECT_EQ(1500u, ms);

    Linger linger{1, 5};
    ASSERT_EQ(0, w.setsockopt(s, SolSocket, SoLinger, reinterpret_cast<const char*>(&linger), sizeof linger));
    linger = Linger{0, 0};
    length = sizeof linger;
    ASSERT_EQ(0, w.getsockopt(s, SolSocket, SoLinger, reinterpret_cast<char*>(&linger), &length));
    EXPECT_NE(0, linger.onOff);
    EXPECT_EQ(5, linger.seconds);

    int on = 1;
    ASSERT_EQ(0, w.setsockopt(s, IpProtoTcp, TcpNoDelay, reinterpret_cast<const char*>(&on), sizeof on));
    value = 0;
    length = sizeof value;
    ASSERT_EQ(0, w.getsockopt(s, IpProtoTcp, TcpNoDelay, reinterpret_cast<char*>(&value), &length));
    EXPECT_NE(0, value);

    length = sizeof value;
    EXPECT_EQ(SocketError, w.getsockopt(s, SolSocket, 0x7777, reinterpret_cast<char*>(&value), &length));
    EXPECT_EQ(WsaENoProtoOpt, w.WSAGetLastError());
}

TEST_F(Winsock, SelectKeepsTheReadySocketsInItsSets) {
    int port = 0;
    PeerSocket listener = peer::ListenOnLoopback(4, &port);
    SocketHandle s = NewSocket();
    ASSERT_EQ(0, ConnectTo(s, port));
    FdSet readable{};
    readable.count = 1;
    readable.sockets[0] = s;
    FdSet writable = readable;
    TimeValue none{0, 0};
    // Connected and idle: writable, not readable.
    EXPECT_EQ(1, w.select(0, &readable, &writable, nullptr, &none));
    EXPECT_EQ(0u, readable.count);
    ASSERT_EQ(1u, writable.count);
    EXPECT_EQ(s, writable.sockets[0]);

    PeerSocket accepted = peer::AcceptOn(listener);
    ASSERT_NE(NoPeerSocket, accepted);
    ASSERT_EQ(5, peer::SendSome(accepted, "hello", 5));
    readable.count = 1;
    readable.sockets[0] = s;
    TimeValue second{1, 0};
    EXPECT_EQ(1, w.select(0, &readable, nullptr, nullptr, &second));
    EXPECT_EQ(1u, readable.count);
    WsULong waiting = 0;
    EXPECT_EQ(0, w.ioctlsocket(s, FionRead, &waiting));
    EXPECT_EQ(5u, waiting);

    EXPECT_EQ(SocketError, w.select(0, nullptr, nullptr, nullptr, &none));
    EXPECT_EQ(WsaEInval, w.WSAGetLastError());
    peer::CloseSocket(accepted);
    peer::CloseSocket(listener);
}

TEST_F(Winsock, NonBlockingAndTimedReceives) {
    // The peer stays, silent, until the receives have ended.
    std::atomic<bool> done{false};
    ScriptedPeer peer;
    peer.Accept().Run([&done](PeerSocket) { WaitUntil([&done] { return done.load(); }); }).Close();
    SocketHandle s = Connected(peer);
    char buffer[8];
    WsULong on = 1;
    ASSERT_EQ(0, w.ioctlsocket(s, FionBio, &on));
    EXPECT_EQ(SocketError, w.recv(s, buffer, sizeof buffer, 0));
    EXPECT_EQ(WsaEWouldBlock, w.WSAGetLastError());
    WsULong off = 0;
    ASSERT_EQ(0, w.ioctlsocket(s, FionBio, &off));
    std::uint32_t ms = 200;
    ASSERT_EQ(0, w.setsockopt(s, SolSocket, SoRcvTimeo, reinterpret_cast<const char*>(&ms), sizeof ms));
    EXPECT_EQ(SocketError, w.recv(s, buffer, sizeof buffer, 0));
    EXPECT_EQ(WsaETimedOut, w.WSAGetLastError());
    done.store(true);
    EXPECT_TRUE(peer.Finish());
}

// A peer that has gone away makes send fail; it must not end the process
// (natively a SIGPIPE would).
TEST_F(Winsock, SendingToAVanishedPeerFailsWithoutEndingTheProcess) {
    ScriptedPeer peer;
    peer.Accept().Close();
    SocketHandle s = Connected(peer);
    ASSERT_TRUE(peer.Finish());
    std::string block(65536, 'x');
    // The first sends may still go; once the peer's reset is back they fail.
    int result = 0;
    EXPECT_TRUE(WaitUntil([&] {
        result = w.send(s, block.data(), static_cast<int>(block.size()), 0);
        return result < 0;
    }));
    EXPECT_EQ(SocketError, result);
    int error = w.WSAGetLastError();
    EXPECT_TRUE(error == WsaEConnReset || error == WsaEConnAborted) << error;
}

// A listener may take a port again while the connections it accepted wait
// in TIME_WAIT (an FTP client reuses its data ports), but never a port
// another socket listens on.
TEST_F(Winsock, ListensAgainOnAPortInTimeWaitButNotOnOneListenedOn) {
    auto listenOn = [this](SocketHandle s, int port) {
        SocketAddressIn a = Loopback(port);
        if (w.bind(s, reinterpret_cast<SocketAddress*>(&a), sizeof a) != 0) return SocketError;
        return w.listen(s, 1);
    };
    const int port = FreePort();
    SocketHandle listener = w.socket(AfInet, SockStream, IpProtoTcp);
    ASSERT_NE(InvalidSocket, listener);
    ASSERT_EQ(0, listenOn(listener, port));
    PeerSocket client = peer::ConnectToLoopback(port);
    ASSERT_NE(NoPeerSocket, client);
    SocketHandle accepted = w.accept(listener, nullptr, nullptr);
    ASSERT_NE(InvalidSocket, accepted);

    SocketHandle rival = NewSocket();
    EXPECT_EQ(SocketError, listenOn(rival, port));
    EXPECT_EQ(WsaEAddrInUse, w.WSAGetLastError());

    // Our side closes first, so it is our end that waits in TIME_WAIT.
    ASSERT_EQ(0, w.closesocket(accepted));
    char byte;
    EXPECT_EQ(0, peer::ReceiveSome(client, &byte, 1));
    peer::CloseSocket(client);
    ASSERT_EQ(0, w.closesocket(listener));

    SocketHandle again = NewSocket();
    EXPECT_EQ(0, listenOn(again, port)) << w.WSAGetLastError();
}

TEST_F(Winsock, NamesOfServicesProtocolsAndHosts) {
    ServiceEntry* ftp = w.getservbyname("ftp", "tcp");
    ASSERT_NE(nullptr, ftp);
    EXPECT_EQ(w.htons(21), static_cast<std::uint16_t>(ftp->port));
    EXPECT_STREQ("ftp", ftp->name);
    ServiceEntry* http = w.getservbyport(w.htons(80), "tcp");
    ASSERT_NE(nullptr, http);
    EXPECT_STREQ("http", http->name);
    EXPECT_EQ(nullptr, w.getservbyname("no-such-service", "tcp"));

    ProtocolEntry* tcp = w.getprotobyname("tcp");
    ASSERT_NE(nullptr, tcp);
    EXPECT_EQ(6, tcp->number);
    ProtocolEntry* six = w.getprotobynumber(6);
    ASSERT_NE(nullptr, six);
    EXPECT_STREQ("tcp", six->name);

    char name[256];
    ASSERT_EQ(0, w.gethostname(name, sizeof name));
    EXPECT_NE(0u, std::strlen(name));
    EXPECT_EQ(SocketError, w.gethostname(name, 1));
    EXPECT_EQ(WsaEFault, w.WSAGetLastError());

    WsULong loopback = w.inet_addr("127.0.0.1");
    HostEntry* host = w.gethostbyaddr(reinterpret_cast<const char*>(&loopback), 4, AfInet);
    ASSERT_NE(nullptr, host);
    EXPECT_EQ(AfInet, host->addressType);
    EXPECT_EQ(4, host->length);
    host = w.gethostbyname("localhost");
    ASSERT_NE(nullptr, host);
    ASSERT_NE(nullptr, host->addressList[0]);
    EXPECT_EQ(0, std::memcmp(host->addressList[0], &loopback, 4));
    EXPECT_EQ(nullptr, w.gethostbyname("name.invalid"));
    EXPECT_EQ(WsaHostNotFound, w.WSAGetLastError());
}

#if !defined(_WIN32)
// Blocking hooks and window messages need a Windows message loop: the shim
// refuses them as an unsupported operation. (wsock32.dll serves them.)
TEST_F(Winsock, ShimRefusesTheMessageLoopFunctions) {
    EXPECT_EQ(0, w.WSAIsBlocking());
    EXPECT_EQ(nullptr, w.WSASetBlockingHook(nullptr));
    EXPECT_EQ(WsaEOpNotSupp, w.WSAGetLastError());
    w.WSASetLastError(0);
    EXPECT_EQ(SocketError, w.WSAUnhookBlockingHook());
    EXPECT_EQ(WsaEOpNotSupp, w.WSAGetLastError());
    w.WSASetLastError(0);
    EXPECT_EQ(SocketError, w.WSACancelBlockingCall());
    EXPECT_EQ(WsaEOpNotSupp, w.WSAGetLastError());
    char buffer[64];
    w.WSASetLastError(0);
    EXPECT_EQ(nullptr, w.WSAAsyncGetHostByName(nullptr, 0, "localhost", buffer, sizeof buffer));
    EXPECT_EQ(WsaEOpNotSupp, w.WSAGetLastError());
    w.WSASetLastError(0);
    EXPECT_EQ(nullptr, w.WSAAsyncGetServByName(nullptr, 0, "ftp", "tcp", buffer, sizeof buffer));
    EXPECT_EQ(WsaEOpNotSupp, w.WSAGetLastError());
    EXPECT_EQ(SocketError, w.WSACancelAsyncRequest(nullptr));
    SocketHandle s = NewSocket();
    w.WSASetLastError(0);
    EXPECT_EQ(SocketError, w.WSAAsyncSelect(s, nullptr, 0, 0));
    EXPECT_EQ(WsaEOpNotSupp, w.WSAGetLastError());
}

// A thread's storage is torn down in the reverse order it was made: a
// host's per-thread object made before the thread's first look-up goes after
// the shim's look-up entries, and its destructor may still look a name up
// (a per-thread session that logs in once more to say goodbye).
struct LooksUpAtTheEnd {
    WinsockTable* table = nullptr;
    bool* found = nullptr;
    ~LooksUpAtTheEnd() {
        if (!table) return;
        HostEntry* host = table->gethostbyname("localhost");
        *found = host && host->addressList && host->addressList[0] && host->length == 4;
    }
};
thread_local LooksUpAtTheEnd atTheEnd;

TEST_F(Winsock, LookUpFromAThreadsLastDestructorFindsTheName) {
    bool foundFirst = false, foundLast = false;
    std::thread thread([&] {
        atTheEnd.table = &w;
        atTheEnd.found = &foundLast;
        foundFirst = w.gethostbyname("localhost") != nullptr;
    });
    thread.join();
    EXPECT_TRUE(foundFirst);
    EXPECT_TRUE(foundLast);
}

// Before WSAStartup every socket call fails as on Windows; the shim is
// loaded here on its own, beside the module's binding.
TEST(WinsockShim, CallsBeforeStartFail) {
    ASSERT_EQ(0, SocketLayerUsers());
    char path[1024];
    ASSERT_TRUE(platform::ModuleDirectory(path, sizeof path));
    std::string file = std::string(path) + "libquillo-wsock32.so";
    platform::LibraryHandle library = platform::LoadLibraryNamed(file.c_str());
    ASSERT_NE(nullptr, library);
    auto socket = reinterpret_cast<SocketFn>(platform::FindSymbol(library, "socket"));
    auto lastError = reinterpret_cast<WsaGetLastErrorFn>(platform::FindSymbol(library, "WSAGetLastError"));
    auto cleanup = reinterpret_cast<WsaCleanupFn>(platform::FindSymbol(library, "WSACleanup"));
    ASSERT_TRUE(socket && lastError && cleanup);
    EXPECT_EQ(InvalidSocket, socket(AfInet, SockStream, 0));
    EXPECT_EQ(WsaNotInitialised, lastError());
    EXPECT_EQ(SocketError, cleanup());
    platform::FreeLibraryHandle(library);
}
#endif

}  // namespace
