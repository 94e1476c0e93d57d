// FTP downloads, direct over an active data connection and through an HTTP
// proxy, against scripted peers: the exact bytes sent, every call of the
// receive callback in order, and the result.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame/settings.h"
#include "ftp/ftp_download.h"
#include "tests/support/ftp_fixture.h"

namespace quillo::test {
namespace {

struct Call {
    StatusCode status;
    std::uint32_t length;
    bool hasData;
    bool operator==(const Call& other) const {
        return status == other.status && length == other.length && hasData == other.hasData;
    }
};
void PrintTo(const Call& call, std::ostream* out) {
    *out << "{0x" << std::hex << call.status << std::dec << ", " << call.length << (call.hasData ? ", data}" : "}");
}
Call Block(std::uint32_t length) { return {0, length, true}; }
Call Final(StatusCode status) { return {status, 0, false}; }

// The caller's side of a download: every call, the bytes of the blocks,
// and what it answers.
struct Receiver {
    std::vector<Call> calls;
    std::string bytes;
    int stopAtBlock = -1;
    StatusCode stopWith = 0;
    StatusCode finalResult = 0x5A5A;  // what the final call returns
    std::function<void()> onBlock;
    std::uint32_t largestBlock = 0;
    bool dataBeyondBuffer = false;

    static StatusCode Receive(StatusCode status, std::uint32_t length, const void* data, std::uintptr_t context) {
        Receiver* self = reinterpret_cast<Receiver*>(context);
        self->calls.push_back({status, length, data != nullptr});
        if (!data) return self->finalResult;
        self->bytes.append(static_cast<const char*>(data), length);
        if (length > self->largestBlock) self->largestBlock = length;
        int block = 0;
        for (const Call& c : self->calls) block += c.hasData ? 1 : 0;
        if (self->onBlock) self->onBlock();
        return block - 1 == self->stopAtBlock ? self->stopWith : 0;
    }
    std::uintptr_t Context() { return reinterpret_cast<std::uintptr_t>(this); }
};

class FtpDownload : public FtpFixture {
protected:
    void SetUp() override {
        FtpFixture::SetUp();
        buffer_.assign(FtpDownloadCapacity, 0);
    }
    StatusCode Fetch(CFTPAsync& client, Receiver& receiver, const char* path, std::uint32_t type,
                     std::uint32_t capacity = FtpDownloadCapacity) {
        return client.Download(path, Receiver::Receive, receiver.Context(), buffer_.data(), capacity, type);
    }
    std::vector<char> buffer_;
};


TEST_F(FtpDownload, TheCommandFollowsThePathAndTheTransferType) {
    struct Case {
        const char* path;
        std::uint32_t type;
        const char* command;
    };
    const Case cases[] = {
        {"pub/file.txt", FtpTypeImage, "RETR /pub/file.txt\r\n"},
        {"pub/file.txt", FtpTypeAscii, "RETR /pub/file.txt\r\n"},
        {"pub/file.txt", FtpTypeDirectory, "LIST /pub/file.txt\r\n"},
        {"pub/", FtpTypeImage, "LIST /pub/\r\n"},
        {"", FtpTypeAscii, "LIST /\r\n"},
        {"/etc/motd", FtpTypeImage, "RETR /etc/motd\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " type " + std::to_string(c.type));
        FtpPeer peer;
        ScriptLogin(peer);
        // The 226 is never read: the quit follows the end of the data.
        ScriptRetrieve(peer, c.command).SendData("hello").CloseData().SendUnread("226 done\r\n");
        peer.Expect("Quit\r\n").ReadToEnd().Start();
        CFTPAsync client;
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        Receiver receiver;
        EXPECT_EQ(receiver.finalResult, Fetch(client, receiver, c.path, c.type));
        EXPECT_EQ((std::vector<Call>{Block(5), Final(0)}), receiver.calls);
        EXPECT_EQ("hello", receiver.bytes);
        EXPECT_FALSE(client.control.connection.IsOpen());
        EXPECT_FALSE(client.data.listener.IsOpen());
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        EXPECT_EQ(LoginBytes() + "TYPE I\r\n" + PortLine(client.dataPort) + c.command + "Quit\r\n", peer.Control());
        EXPECT_EQ(static_cast<int>(client.dataPort & 0xFFFF), peer.AnnouncedPort());
    }
}

struct EndCase {
    const char* name;
    const char* path;
    std::function<void(FtpPeer&)> script;  // after the login
    std::string sent;                       // after the login, "PORT" standing for the PORT line
    std::vector<Call> calls;
    StatusCode result;
    bool quits;
    std::uint32_t capacity = FtpDownloadCapacity;
    int stopAtBlock = -1;
};

TEST_F(FtpDownload, EveryEndMakesOneFinalCallWithItsStatus) {
    const std::string big(70000, 'x');
    const std::vector<EndCase> cases = {
        {"RETR answered 550", "pub/file.txt",
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("RETR /pub/file.txt\r\n").Send("550 no such file\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR /pub/file.txt\r\nQuit\r\n", {Final(ErrBadResponse)}, DownloadRefused, true},
        {"RETR answered 125", "pub/file.txt",
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("RETR /pub/file.txt\r\n").Send("125 already open\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR /pub/file.txt\r\nQuit\r\n", {Final(ErrBadResponse)}, DownloadRefused, true},
        {"150 and at once 425", "pub/file.txt",
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("RETR /pub/file.txt\r\n").Send("150 opening\r\n425 cannot open data connection\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR /pub/file.txt\r\nQuit\r\n", {Final(ErrFtpErrorReply)}, DownloadRefused, true},
        {"a stop on the first block", "pub/file.txt",
         [](FtpPeer& p) { ScriptRetrieve(p, "RETR /pub/file.txt\r\n").SendData("first").ReadDataToEnd(); },
         "TYPE I\r\nPORT\r\nRETR /pub/file.txt\r\nQuit\r\n", {Block(5), Final(0x1234)}, 0x1234, true,
         FtpDownloadCapacity, 0},
        {"70,000 bytes", "big.bin",
         [big](FtpPeer& p) { ScriptRetrieve(p, "RETR /big.bin\r\n").SendData(big).CloseData(); },
         "TYPE I\r\nPORT\r\nRETR /big.bin\r\nQuit\r\n", {}, 0x5A5A, true},
        {"a receive that fails is no end of the data", "pub/file.txt",
         [](FtpPeer& p) {
             ScriptRetrieve(p, "RETR /pub/file.txt\r\n").SendData("part").Pause(100).ResetData();
         },
         "TYPE I\r\nPORT\r\nRETR /pub/file.txt\r\nQuit\r\n", {Block(4), Final(ErrRequestFailed)}, 0x5A5A, true},
        {"a capacity one byte short", "pub/file.txt", [](FtpPeer&) {}, "", {Final(ErrOutOfMemory)},
         DownloadNotStarted, false, FtpDownloadCapacity - 1},
        {"TYPE refused", "pub/file.txt", [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("504 no\r\n"); }, "TYPE I\r\n",
         {Final(ErrBadResponse)}, DownloadNotStarted, false},
        {"TYPE answered 350", "pub/file.txt", [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("350 more\r\n"); },
         "TYPE I\r\nQuit\r\n", {Final(ErrBadResponse)}, DownloadRefused, true},
        {"PORT refused", "pub/file.txt",
         [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("500 no\r\n"); },
         "TYPE I\r\nPORT\r\nQuit\r\n", {Final(ErrBadResponse)}, DownloadRefused, true},
        {"a path holding a line feed", "pub/file.txt\nDELE x", [](FtpPeer&) {}, "Quit\r\n",
         {Final(ErrBadResponse)}, DownloadRefused, true},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        ScriptLogin(peer);
        c.script(peer);
        peer.ReadToEnd().Start();
        CFTPAsync client;
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        Receiver receiver;
        receiver.stopAtBlock = c.stopAtBlock;
        receiver.stopWith = 0x1234;
        EXPECT_EQ(c.result, Fetch(client, receiver, c.path, FtpTypeImage, c.capacity));
        EXPECT_EQ(c.quits, !client.control.connection.IsOpen());
        if (c.calls.empty()) {  // the big file: blocks of at most 32768, then the end
            EXPECT_EQ(big, receiver.bytes);
            EXPECT_LE(receiver.largestBlock, FtpDownloadCapacity);
            EXPECT_GE(receiver.calls.size(), 4u) << "70,000 bytes need three blocks at least";
            EXPECT_EQ(Final(0), receiver.calls.back());
        } else {
            EXPECT_EQ(c.calls, receiver.calls);
        }
        client.Quit();
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        std::string sent = c.sent;
        std::size_t port = sent.find("PORT\r\n");
        if (port != std::string::npos) sent.replace(port, 6, PortLine(client.dataPort));
        if (!c.quits) sent += "Quit\r\n";  // the test's own
        EXPECT_EQ(LoginBytes() + sent, peer.Control());
    }
}

TEST_F(FtpDownload, FiftyPortsInUseEndTheDownloadBeforeAnythingIsSent) {
    HeldPorts held(21000);
    ASSERT_TRUE(held.Held());
    FtpPeer peer;
    ScriptLogin(peer).ReadToEnd().Start();
    CFTPAsync client;
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
    client.dataPort = held.First();
    Receiver receiver;
    EXPECT_EQ(DownloadNotStarted, Fetch(client, receiver, "pub/file.txt", FtpTypeImage));
    EXPECT_EQ((std::vector<Call>{Final(ErrNoNetwork)}), receiver.calls);
    EXPECT_EQ(held.First() + 50, client.dataPort);
    client.Quit();
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "Quit\r\n", peer.Control());
}

// Waits that the server leaves unanswered end by the wait time-out.
class FtpDownloadTimeouts : public FtpDownload {
protected:
    void SetUp() override {
        FtpDownload::SetUp();
        previous_ = moduleSettings.waitTimeoutMs.exchange(300);
    }
    void TearDown() override {
        moduleSettings.waitTimeoutMs.store(previous_);
        FtpDownload::TearDown();
    }
    std::int32_t previous_ = 0;
};

TEST_F(FtpDownloadTimeouts, AnUnansweredReplyOrDataConnectionEndsTheDownload) {
    {
        SCOPED_TRACE("TYPE never answered: no reply");
        FtpPeer peer;
        ScriptLogin(peer).Expect("TYPE I\r\n").Pause(600).ReadToEnd().Start();
        CFTPAsync client;
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        Receiver receiver;
        EXPECT_EQ(DownloadNotStarted, Fetch(client, receiver, "pub/file.txt", FtpTypeImage));
        EXPECT_EQ((std::vector<Call>{Final(ErrBadResponse)}), receiver.calls);
        EXPECT_EQ(0, client.lastReplyCode);
        client.Quit();
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    }
    {
        SCOPED_TRACE("150 but no data connection");
        FtpPeer peer;
        ScriptLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
        peer.Expect("RETR /pub/file.txt\r\n").Send("150 opening\r\n").Expect("Quit\r\n").ReadToEnd().Start();
        CFTPAsync client;
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        Receiver receiver;
        EXPECT_EQ(DownloadRefused, Fetch(client, receiver, "pub/file.txt", FtpTypeImage));
        EXPECT_EQ((std::vector<Call>{Final(ErrRequestFailed)}), receiver.calls);
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    }
}

TEST_F(FtpDownload, QuitFromAnotherThreadDuringADataReceiveClosesEachConnectionOnce) {
    FtpPeer peer;
    ScriptLogin(peer);
    // The server keeps the data connection open until the client closes it.
    ScriptRetrieve(peer, "RETR /pub/file.txt\r\n").SendData("first").ReadDataToEnd();
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    CFTPAsync client;
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
    Receiver receiver;
    std::atomic<bool> blockArrived{false};
    receiver.onBlock = [&] { blockArrived.store(true); };
    StatusCode result = 0;
    std::thread worker([&] { result = Fetch(client, receiver, "pub/file.txt", FtpTypeImage); });
    while (!blockArrived.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // back in its receive
    moduleCloses.store(0);
    client.Quit();
    worker.join();
    EXPECT_EQ(receiver.finalResult, result);
    EXPECT_EQ((std::vector<Call>{Block(5), Final(ErrRequestFailed)}), receiver.calls) << "an abort is no clean end";
    EXPECT_EQ(3, moduleCloses.load()) << "control, data connection, data listener";
    client.Quit();
    EXPECT_EQ(3, moduleCloses.load());
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "TYPE I\r\n" + PortLine(client.dataPort) + "RETR /pub/file.txt\r\nQuit\r\n",
              peer.Control());
}

TEST_F(FtpDownload, QuitFromAnotherThreadDuringAReplyReadEndsTheDownload) {
    FtpPeer peer;
    ScriptLogin(peer).Expect("TYPE I\r\n").Expect("Quit\r\n").ReadToEnd().Start();
    CFTPAsync client;
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
    Receiver receiver;
    StatusCode result = 0;
    std::thread worker([&] { result = Fetch(client, receiver, "pub/file.txt", FtpTypeImage); });
    const int typeRead = 7;  // accept, five login steps, TYPE
    while (peer.StepsDone() < typeRead) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    moduleCloses.store(0);
    client.Quit();
    worker.join();
    EXPECT_EQ(DownloadNotStarted, result);
    EXPECT_EQ((std::vector<Call>{Final(ErrBadResponse)}), receiver.calls);
    EXPECT_EQ(2, moduleCloses.load()) << "control and data listener";
    client.Quit();
    EXPECT_EQ(2, moduleCloses.load());
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "TYPE I\r\nQuit\r\n", peer.Control());
}

// ---- through a proxy

const char* const ProxyUrl = "ftp://ftp.example.com/pub/file.txt";
const std::string ProxyRequest =
    "GET ftp://ftp.example.com/pub/file.txt HTTP/1.0\r\n"
    "User-Agent: Mozilla/2.0 (compatible; MSIE 3.01; Windows NT)\r\n"
    "Host: ftp.example.com\r\n"
    "Proxy-Connection: Keep-Alive\r\n"
    "\r\n";

FtpPeer& ScriptProxyRequest(FtpPeer& p) {
    return p.Accept()
        .Expect("GET ftp://ftp.example.com/pub/file.txt HTTP/1.0\r\n")
        .Expect("User-Agent: Mozilla/2.0 (compatible; MSIE 3.01; Windows NT)\r\n")
        .Expect("Host: ftp.example.com\r\n")
        .Expect("Proxy-Connection: Keep-Alive\r\n")
        .Expect("\r\n");
}

struct ProxyCase {
    const char* name;
    const char* path;  // the request's path as SetProxyRequest gets it
    std::vector<std::string> response;  // sent in these pieces, then the proxy closes
    std::string body;
    std::vector<Call> calls;  // empty: blocks, then Final(0)
    StatusCode result;
    bool proxyKeepsConnection = false;  // it waits for the client to close
};

TEST_F(FtpDownload, ThroughAProxyOnlyTheBodyReachesTheCallback) {
    const std::string longHeader = "X-Filler: " + std::string(5000, 'f') + "\r\n";
    const std::vector<ProxyCase> cases = {
        {"200 with header lines, ended by its length on a kept connection", "/pub/file.txt",
         {"HTTP/1.1 200 Gatewaying\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello", " world"},
         "hello world", {}, 0x5A5A, true},
        {"bytes beyond the announced length are no part of the body", "/pub/file.txt",
         {"HTTP/1.0 200 OK\r\ncontent-length:  3 \r\n\r\nabcdef"}, "abc", {Block(3), Final(0)}, 0x5A5A, true},
        {"an empty body of announced length", "/pub/file.txt", {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
         "", {Final(0)}, 0x5A5A, true},
        {"the proxy closes before the announced length", "/pub/file.txt",
         {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", "abc"}, "abc", {Block(3), Final(ErrRequestFailed)},
         0x5A5A},
        // The same reader of heads and bodies as a plain HTTP transfer's.
        {"a length that is no number ends it before the body", "/pub/file.txt",
         {"HTTP/1.0 200 OK\r\nContent-Length: 2x\r\n\r\n", "abc"}, "", {Final(ErrRequestFailed)},
         DownloadNotStarted},
        {"two lengths that disagree end it before the body", "/pub/file.txt",
         {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"}, "",
         {Final(ErrRequestFailed)}, DownloadNotStarted},
        {"a length of ten digits", "/pub/file.txt", {"HTTP/1.0 200 OK\r\nContent-Length: 0000000003\r\n\r\nabcdef"},
         "abc", {Block(3), Final(0)}, 0x5A5A, true},
        {"a chunked body arrives without its framing", "/pub/file.txt",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhell", "o\r\n1\r\n!\r\n0\r\n\r\n"},
         "hello!", {Block(4), Block(2), Final(0)}, 0x5A5A, true},
        {"a status line that is none", "/", {"HTTP/1.0 -200 OK\r\n\r\nbody"}, "", {Final(ErrNoReply)},
         DownloadNotStarted},
        {"a head split over several pieces, bare line feeds", "/",
         {"HTTP/1.0 200 OK\n", "Server: test\n", "\nbody"}, "body", {}, 0x5A5A},
        {"a head alone, the body after it", "/pub/file.txt", {"HTTP/1.0 200 OK\r\n\r\n", "later"}, "later", {},
         0x5A5A},
        {"404 with a page", "/", {"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>gone</html>"}, "",
         {Final(ErrBadResponse)}, DownloadNotStarted},
        {"404 also when the path leaves readStatusLine clear", "/pub/file.txt",
         {"HTTP/1.1 404 Not Found\r\n\r\n<html>gone</html>"}, "", {Final(ErrBadResponse)}, DownloadNotStarted},
        {"a head that does not fit 4096 bytes", "/", {"HTTP/1.0 200 OK\r\n" + longHeader + "\r\nbody"}, "",
         {Final(ErrHeadTooLarge)}, DownloadNotStarted},
        {"the proxy closes inside the head", "/", {"HTTP/1.0 200 OK\r\nServer: x\r\n"}, "", {Final(ErrNoReply)},
         DownloadNotStarted},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        ScriptProxyRequest(peer);
        for (const std::string& piece : c.response) peer.Send(piece).Pause(20);
        if (c.proxyKeepsConnection) {
            peer.ReadToEnd();
        } else {
            peer.Close();
        }
        peer.Start();
        CFTPAsync client;
        EXPECT_TRUE(client.SetProxy("127.0.0.1", peer.Port(), "ftp.example.com", 21));
        EXPECT_EQ(1u, client.SetProxyRequest(ProxyUrl, c.path));
        EXPECT_EQ(std::strcmp(c.path, "/") == 0 ? 1u : 0u, client.readStatusLine);
        ASSERT_EQ(0, client.ConnectProxy(peer.Port(), "127.0.0.1"));
        Receiver receiver;
        EXPECT_EQ(c.result, Fetch(client, receiver, "/pub/file.txt", FtpTypeImage));
        EXPECT_EQ(c.body, receiver.bytes) << "header lines never reach the caller";
        if (c.calls.empty()) {
            EXPECT_LE(receiver.largestBlock, static_cast<std::uint32_t>(ProxyBufferSize));
            EXPECT_EQ(Final(0), receiver.calls.back());
        } else {
            EXPECT_EQ(c.calls, receiver.calls);
        }
        EXPECT_FALSE(client.data.connection.IsOpen());
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        EXPECT_EQ(ProxyRequest, peer.Control());
    }
}

TEST_F(FtpDownload, AProxyRequestHoldingALineBreakIsNotSent) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "target" : "server host");
        FtpPeer peer;
        peer.Accept().ReadToEnd().Start();
        CFTPAsync client;
        client.SetProxy("127.0.0.1", peer.Port(), which == 1 ? "ftp.example.com\r\nX-Evil: 1" : "ftp.example.com", 21);
        client.SetProxyRequest(which == 0 ? "ftp://ftp.example.com/a\r\nX-Evil: 1" : ProxyUrl, "/a");
        ASSERT_EQ(0, client.ConnectProxy(peer.Port(), "127.0.0.1"));
        Receiver receiver;
        EXPECT_EQ(DownloadNotStarted, Fetch(client, receiver, "/a", FtpTypeImage));
        EXPECT_EQ((std::vector<Call>{Final(ErrUnsupportedUrl)}), receiver.calls);
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        EXPECT_EQ("", peer.Control());
    }
}

TEST_F(FtpDownload, AProxyGivenByNameIsResolvedAndAStopEndsTheProxyDownload) {
    FtpPeer peer;
    ScriptProxyRequest(peer).Send("HTTP/1.0 200 OK\r\n\r\nabc").Pause(20).Send("def").ReadToEnd().Start();
    CFTPAsync client;
    client.SetProxy("localhost", peer.Port(), "ftp.example.com", 21);
    client.SetProxyRequest(ProxyUrl, "/pub/file.txt");
    ASSERT_EQ(0, client.ConnectProxy(peer.Port(), "localhost"));
    Receiver receiver;
    receiver.stopAtBlock = 0;
    receiver.stopWith = 0x77;
    EXPECT_EQ(0x77u, Fetch(client, receiver, "/pub/file.txt", FtpTypeImage));
    EXPECT_EQ((std::vector<Call>{Block(3), Final(0x77)}), receiver.calls);
    EXPECT_EQ("abc", receiver.bytes);
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(ProxyRequest, peer.Control());
    EXPECT_EQ(2, client.ConnectProxy(peer.Port(), nullptr));
}

TEST_F(FtpDownload, ProxySettingsAreOwnedCopies) {
    CFTPAsync client;
    client.SetProxy(nullptr, 80, "ignored", 21);
    EXPECT_EQ(nullptr, client.proxyHost) << "a none proxy host changes nothing";
    std::string proxy = "10.1.2.3";
    client.SetProxy(proxy.c_str(), 8080, "ftp.example.com", 21);
    proxy[0] = 'X';
    EXPECT_STREQ("10.1.2.3", client.proxyHost);
    EXPECT_STREQ("ftp.example.com", client.serverHost);
    client.SetProxy("10.9.9.9", 8080, "other.example.com", 21);
    EXPECT_STREQ("10.9.9.9", client.proxyHost);
    client.SetProxyRequest(ProxyUrl, nullptr);
    EXPECT_EQ(1u, client.readStatusLine) << "an absent path leaves it";
    client.SetProxyRequest(ProxyUrl, "/pub");
    EXPECT_EQ(0u, client.readStatusLine);
    client.SetProxyRequest("ftp://other/", "");
    EXPECT_EQ(0u, client.readStatusLine) << "an empty path leaves it";
    EXPECT_STREQ("ftp://other/", client.requestTarget);
    EXPECT_EQ(3, allocator_.outstanding.load());
}

}  // namespace
}  // namespace quillo::test
