// FTP from end to end through the transfer object of the loaded module:
// downloads started with Get against a scripted FTP server (directly and
// through an HTTP proxy), with the caller's calls in order; Abort during a
// download; and the FTP session of IZebInetFtp on the same object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ftp_peer.h"
#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"

namespace quillo::testing {
namespace {

using test::FtpPeer;
using test::ScriptedPeer;
using Calls = std::vector<std::string>;

// A closed data connection keeps its port for a while, and each client
// moves on from a port of its own: the rounds stay few, also with
// --gtest_repeat.
#ifdef _WIN32
constexpr int Rounds = 8;
#else
constexpr int Rounds = 16;
#endif

using test::ScriptAnonymousLogin;
using test::ScriptRetrieve;

class FtpTransfer : public LoadedTransferTest {
protected:
    void SetUp() override {
        host.shape() = host::HostShape::WithoutHostInfo();
        LoadedTransferTest::SetUp();
        quillo_ = MakeTransfer();
        ASSERT_NE(quillo_, nullptr);
    }
    StatusCode Get(const std::string& url, TransferCaller& caller) {
        url_ = url;
        return quillo_->Get(&url_[0], &caller.stream, &caller.notify);
    }
    IZebInetFtp* Ftp() {
        void* ftp = nullptr;
        EXPECT_EQ(quillo_->QueryInterface(&IID_IZebInetFtp, &ftp), StatusOk);
        return static_cast<IZebInetFtp*>(ftp);
    }
    std::string StatusText() {
        char text[100] = {};
        EXPECT_EQ(quillo_->GetStatusText(text, sizeof text), StatusOk);
        return text;
    }
    IZebQuillo* quillo_ = nullptr;
    std::string url_;
};

// The loaded module's wait time-out, lowered for a test and put back.
class WaitTimeout {
public:
    WaitTimeout(host::ReferenceHost& host, int ms) : host_(host) {
        EXPECT_EQ(host_.module().configure("wait-timeout-ms", std::to_string(ms).c_str()), StatusOk);
    }
    ~WaitTimeout() { host_.module().configure("wait-timeout-ms", "120000"); }

private:
    host::ReferenceHost& host_;
};

// The loaded module's "ftp-mode", set for a test and put back.
class ModuleFtpMode {
public:
    ModuleFtpMode(host::ReferenceHost& host, const char* mode) : host_(host) {
        EXPECT_EQ(host_.module().configure("ftp-mode", mode), StatusOk);
    }
    ~ModuleFtpMode() { host_.module().configure("ftp-mode", "active"); }

private:
    host::ReferenceHost& host_;
};

// "PORT 127,0,0,1,p1,p2\r\n" for a port.
std::string PortLineOf(int port) {
    return "PORT 127,0,0,1," + std::to_string((port >> 8) & 0xFF) + "," + std::to_string(port & 0xFF) + "\r\n";
}

// The calls of a download whose blocks the network may cut anywhere:
// DataStarted once before the first Write, one Write and one Progress per
// block, then the end.
void ExpectDownloadCalls(const Calls& calls, std::size_t total) {
    ASSERT_GE(calls.size(), 7u);
    EXPECT_EQ(calls[0], "Prepare(2,0)");
    EXPECT_EQ(calls[1], "DataStarted(0)");
    std::size_t so = 0;
    std::size_t i = 2;
    for (; i + 1 < calls.size() && calls[i].rfind("Write(", 0) == 0; i += 2) {
        std::size_t block = std::stoul(calls[i].substr(6));
        so += block;
        EXPECT_EQ(calls[i + 1],
                  "Progress(0x00000000,0,0," + std::to_string(so) + "," + std::to_string(block) + ")");
    }
    EXPECT_EQ(so, total);
    EXPECT_EQ(Calls(calls.begin() + static_cast<long>(i), calls.end()),
              (Calls{"EndOfData", "Completed(0x00000000)", "Close(0x00000000)"}));
}

TEST_F(FtpTransfer, DownloadOnTheUrlsPort) {
    std::string file(70000, 0);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
    FtpPeer peer;
    ScriptAnonymousLogin(peer);
    ScriptRetrieve(peer, "RETR pub/file.txt\r\n").SendData(file).CloseData().Send("226 done\r\n");
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    TransferCaller caller;
    // The server listens on a port of its own: the login must use the URL's.
    ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/pub/file.txt"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    ExpectDownloadCalls(caller.Calls(), file.size());
    EXPECT_EQ(caller.stream.data(), file);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_TRUE(caller.LetGo());
    EXPECT_EQ(quillo_->GetHeaderCount(), 0);
}

TEST_F(FtpTransfer, ListingOfADirectory) {
    FtpPeer peer;
    ScriptAnonymousLogin(peer);
    ScriptRetrieve(peer, "LIST pub/\r\n").SendData("file.txt\r\n").CloseData().Send("226 Directory send OK.\r\n");
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/pub/"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    ExpectDownloadCalls(caller.Calls(), 10);
    EXPECT_EQ(caller.stream.data(), "file.txt\r\n");
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
}

// The URL's path is the server's from the login directory, as a user whose
// login directory is not the root needs it: sent as it stands after the
// host's "/", its escapes decoded; a leading %2F makes it absolute.
TEST_F(FtpTransfer, TheUrlsPathIsSentFromTheLoginDirectoryDecoded) {
    const struct {
        const char* path;
        const char* command;
    } cases[] = {
        {"/inbox/up.txt", "RETR inbox/up.txt\r\n"},
        {"/with%20space.txt", "RETR with space.txt\r\n"},
        {"/%2Fetc/motd", "RETR /etc/motd\r\n"},
        {"/%2541", "RETR %41\r\n"},
        {"/inbox/", "LIST inbox/\r\n"},
        {"/", "LIST\r\n"},
        {"/my%20folder;type=d", "LIST my folder\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        FtpPeer peer;
        ScriptAnonymousLogin(peer);
        ScriptRetrieve(peer, c.command).SendData("x").CloseData().Send("226 done\r\n");
        peer.Expect("Quit\r\n").ReadToEnd().Start();
        TransferCaller caller;
        ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), c.path), caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls().back(), "Close(0x00000000)");
        EXPECT_EQ(caller.stream.data(), "x");
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nTYPE I\r\n" + PortLineOf(peer.AnnouncedPort()) +
                                      c.command + "Quit\r\n");
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
        EXPECT_TRUE(caller.LetGo());
    }
}

TEST_F(FtpTransfer, FailuresEndWithTheirStatus) {
    struct Case {
        const char* name;
        std::function<void(FtpPeer&)> script;
        StatusCode status;
        std::string statusText;  // the server's reply line, when it spoke of the failure
    };
    const Case cases[] = {
        {"greeting 120, then a refusal", [](FtpPeer& p) { p.Accept().Send("120 later\r\n421 not after all\r\n"); },
         ErrRequestFailed, "421 not after all"},
        {"PASS refused", [](FtpPeer& p) {
             p.Accept().Send("220 ready\r\n").Expect("USER anonymous\r\n").Send("331 password\r\n");
             p.Expect("PASS Plainsong@\r\n").Send("530 no\r\n");
         }, ErrLoginRefused, "530 no"},
        // Its middle lines, read as replies of their own, would answer USER
        // and PASS for the server and let a refused login through.
        {"a multi-line greeting whose middle lines carry no code, then PASS refused", [](FtpPeer& p) {
             p.Accept().Send("220-Welcome to the test server\r\nAll transfers are logged\r\n"
                             "331 Please specify the password.\r\n230 Login successful.\r\n220 ready\r\n");
             p.Expect("USER anonymous\r\n").Send("331 Please specify the password.\r\n");
             p.Expect("PASS Plainsong@\r\n").Send("530 Login incorrect.\r\n");
         }, ErrLoginRefused, "530 Login incorrect."},
        {"closed after connect", [](FtpPeer& p) { p.Accept().Close(); }, ErrNoReply, ""},
        {"refused with 420", [](FtpPeer& p) { p.Accept().Send("420 busy\r\n"); }, ErrConnectFailed, "420 busy"},
        {"RETR 550", [](FtpPeer& p) {
             ScriptAnonymousLogin(p).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("RETR pub/file.txt\r\n").Send("550 no such file\r\n").Expect("Quit\r\n");
         }, ErrBadResponse, "550 no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        c.script(peer);
        peer.ReadToEnd().Start();
        TransferCaller caller;
        ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/pub/file.txt"), caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(" + Ok(c.status) + ")",
                                         "Close(" + Ok(c.status) + ")"}));
        EXPECT_EQ(StatusText(), c.statusText);
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    }
    TransferCaller caller;
    ASSERT_EQ(Get("ftp://no-such-host.invalid/pub/file.txt", caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041044)", "Close(0x80041044)"}));
}

// Credentials of the URL that no command line can carry, written raw or
// percent-encoded, refuse the start itself, directly and through a proxy,
// and so does a path that decodes to a line break or a zero byte (the proxy
// too would decode it into FTP commands of its own): neither the server nor
// the proxy sees a connection.
TEST_F(FtpTransfer, CredentialsOrPathsNoCommandLineCanCarryAreRefusedBeforeConnecting) {
    const struct {
        const char* credentials;
        bool throughProxy;
        const char* path;
    } cases[] = {
        {"joe:pw%0Aq", false, "/f"},       {"joe:pw%0Dq", false, "/f"},
        {"jo%0D%0AUSER%20x:pw", false, "/f"}, {"jo%0D%0AUSER%20x", true, "/f"},
        {"jo\r\nUSER x:pw", true, "/f"},     {"joe:pw%0Aq", true, "/f"},
        {"joe:pw", true, "/a%0D%0ADELE%20b"}, {"joe:pw", false, "/f%0D%0ADELE%20x"},
        {"joe:pw", false, "/dir/f%0Ax"},       {"joe:pw", false, "/f%00.txt"},
        {"joe:pw", true, "/f%00.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.credentials) + c.path + (c.throughProxy ? " through a proxy" : ""));
        FtpPeer peer;
        FtpPeer proxy;
        if (c.throughProxy) {
            ASSERT_EQ(quillo_->SetProxyServer(ProxyFtp, "127.0.0.1", proxy.Port()), StatusOk);
        }
        TransferCaller caller;
        EXPECT_EQ(Get("ftp://" + std::string(c.credentials) + "@127.0.0.1:" + std::to_string(peer.Port()) + c.path,
                      caller),
                  ErrUnsupportedUrl);
        EXPECT_EQ(caller.Calls(), Calls{"Prepare(2,0)"});
        EXPECT_FALSE(peer.ConnectionWaiting());
        EXPECT_FALSE(proxy.ConnectionWaiting());
        // The refused start holds the stream until the object lets go of it.
        ReleaseTransfer(quillo_);
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "Close(0x00000000)"}));
        EXPECT_TRUE(caller.LetGo());
        quillo_ = MakeTransfer();
        ASSERT_NE(quillo_, nullptr);
    }
}

// The URL's user name logs in with or without a port and a password, each
// decoded whole; without a password the module's anonymous one goes.
TEST_F(FtpTransfer, TheUrlsCredentialsLogIn) {
    const struct {
        const char* credentials;
        const char* user;
        const char* password;
    } cases[] = {
        {"bob", "bob", "Plainsong@"},
        {"bob:", "bob", "Plainsong@"},
        {"bob:s3cret", "bob", "s3cret"},
        {"a%40b:p%41ss%20word", "a@b", "pAss word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials);
        FtpPeer peer;
        peer.Accept()
            .Send("220 ready\r\n")
            .Expect("USER " + std::string(c.user) + "\r\n")
            .Send("331 send password\r\n")
            .Expect("PASS " + std::string(c.password) + "\r\n")
            .Send("230 logged in\r\n");
        ScriptRetrieve(peer, "RETR f\r\n").SendData("abc").CloseData().Send("226 done\r\n");
        peer.Expect("Quit\r\n").ReadToEnd().Start();
        TransferCaller caller;
        ASSERT_EQ(Get("ftp://" + std::string(c.credentials) + "@127.0.0.1:" + std::to_string(peer.Port()) + "/f",
                      caller),
                  StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.stream.data(), "abc");
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures()) << peer.Control();
        EXPECT_TRUE(caller.LetGo());
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

// Whether a download came whole is the server's word after the data; a
// failure it speaks of carries its reply line as the status text.
TEST_F(FtpTransfer, TheServersWordAfterTheDataEndsTheDownload) {
    WaitTimeout wait(host, 500);
    struct Case {
        const char* name;
        std::string announce;                 // the 150 reply
        std::function<void(FtpPeer&)> after;  // after "part" on the data connection and its close
        StatusCode status;
        std::string statusText;
        bool quitRead;
    };
    const Case cases[] = {
        {"226", "150 opening\r\n", [](FtpPeer& p) { p.Send("226 Transfer complete.\r\n"); }, StatusOk, "", true},
        {"426 after part of the file", "150 opening\r\n",
         [](FtpPeer& p) { p.Send("426 Failure writing network stream.\r\n"); }, ErrRequestFailed,
         "426 Failure writing network stream.", true},
        {"451 after part of the file", "150 opening\r\n",
         [](FtpPeer& p) { p.Send("451-Local error in processing.\r\n451 Try again later.\r\n"); }, ErrRequestFailed,
         "451-Local error in processing.", true},
        {"fewer bytes than the 150 announced", "150 Opening BINARY mode data connection for /f (10 bytes).\r\n",
         [](FtpPeer& p) { p.Send("226 Transfer complete.\r\n"); }, ErrRequestFailed, "226 Transfer complete.", true},
        // No reply: the 150 is no word on the failure.
        {"no final reply within the wait", "150 Opening BINARY mode data connection for /f (4 bytes).\r\n",
         [](FtpPeer&) {}, ErrRequestFailed, "", true},
        {"the control connection closed instead of the final reply", "150 opening\r\n",
         [](FtpPeer& p) { p.Close(); }, ErrRequestFailed, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        ScriptAnonymousLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
        peer.Expect("RETR f\r\n").Send(c.announce).ConnectData().SendData("part").CloseData();
        c.after(peer);
        if (c.quitRead) peer.Expect("Quit\r\n");
        peer.ReadToEnd().Start();
        TransferCaller caller;
        ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/f"), caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "DataStarted(0)", "Write(4)", "Progress(0x00000000,0,0,4,4)",
                                         "EndOfData", "Completed(" + Ok(c.status) + ")", "Close(" + Ok(c.status) + ")"}));
        EXPECT_EQ(caller.stream.data(), "part");
        EXPECT_EQ(StatusText(), c.statusText);
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

// A server that goes silent, or closes the control connection, at any
// step of the login or the download: each ends by its bound (one wait
// time-out, lowered here) with the status of that step, and the server has
// received exactly the commands up to it. A silent server waits for the
// client's close: one that did not come within the server's own wait fails
// its script.
TEST_F(FtpTransfer, AServerSilentOrGoneAtAnyStepEndsTheTransferInTime) {
    constexpr int WaitMs = 300;
    WaitTimeout wait(host, WaitMs);
    enum Step { Greeting, User, Pass, Type, Port, Retr, DataConnection, Data, FinalReply, Steps };
    const char* const names[] = {"greeting", "USER", "PASS", "TYPE", "PORT", "RETR",
                                 "data connection", "data", "final reply"};
    const StatusCode statuses[] = {ErrNoReply, ErrNoReply,       ErrNoReply,       ErrNoReply,      ErrNoReply,
                                   ErrNoReply, ErrRequestFailed, ErrRequestFailed, ErrRequestFailed};
    const std::string commands[] = {"", "USER anonymous\r\n", "PASS Plainsong@\r\n", "TYPE I\r\n", "PORT", "RETR f\r\n"};
    for (int hostile = Greeting; hostile < Steps; ++hostile) {
        for (bool closes : {false, true}) {
            SCOPED_TRACE(std::string(closes ? "closed at " : "silent at ") + names[hostile]);
            FtpPeer peer;
            peer.Accept();
            // Every step before the hostile one as a server does it; the
            // hostile one reads its command and then does not answer.
            for (int step = Greeting; step <= hostile; ++step) {
                if (step == Port) {
                    peer.ExpectPort();
                } else if (step >= User && step <= Retr) {
                    peer.Expect(commands[step]);
                }
                if (step == hostile) break;
                switch (step) {
                case Greeting: peer.Send("220 ready\r\n"); break;
                case User: peer.Send("331 password\r\n"); break;
                case Pass: peer.Send("230 in\r\n"); break;
                case Type: peer.Send("200 binary\r\n"); break;
                case Port: peer.Send("200 port ok\r\n"); break;
                case Retr: peer.Send("150 opening\r\n"); break;
                case DataConnection: peer.ConnectData(); break;
                case Data: peer.SendData("abc").CloseData(); break;
                default: break;
                }
            }
            if (closes) {
                if (hostile == Data) peer.CloseData();
                peer.Close();
            }
            peer.ReadToEnd().Start();
            TransferCaller caller;
            ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/f"), caller), StatusOk);
            ASSERT_TRUE(caller.WaitForClose());
            const StatusCode status = statuses[hostile];
            Calls expected = {"Prepare(2,0)"};
            if (hostile == FinalReply)
                expected.insert(expected.end(), {"DataStarted(0)", "Write(3)", "Progress(0x00000000,0,0,3,3)"});
            expected.insert(expected.end(), {"EndOfData", "Completed(" + Ok(status) + ")", "Close(" + Ok(status) + ")"});
            EXPECT_EQ(caller.Calls(), expected);
            // A download that ends at TYPE leaves the client logged in for
            // the object's next use; the object's end quits it.
            ReleaseTransfer(quillo_);
            quillo_ = MakeTransfer();
            ASSERT_NE(quillo_, nullptr);
            EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
            std::string sent;
            for (int step = User; step <= hostile && step <= Retr; ++step)
                sent += step == Port ? PortLineOf(peer.AnnouncedPort()) : commands[step];
            // The client's quit reaches a server that is still there.
            if (!closes) sent += "Quit\r\n";
            EXPECT_EQ(peer.Control(), sent);
        }
    }
}

// An HTTP proxy that fetches ftp URLs: the request names the whole URL, and
// only what follows the response's head reaches the stream.
TEST_F(FtpTransfer, ThroughAProxy) {
    struct Case {
        const char* name;
        const char* proxyHost;
        std::string response;
        Calls calls;
        std::string data;
    } cases[] = {
        {"dotted", "127.0.0.1", "HTTP/1.1 200 Gatewaying\r\nContent-Length: 5\r\nServer: squid\r\n\r\nhello",
         {"Prepare(2,0)", "DataStarted(0)", "Write(5)", "Progress(0x00000000,0,0,5,5)", "EndOfData",
          "Completed(0x00000000)", "Close(0x00000000)"},
         "hello"},
        {"by name", "localhost", "HTTP/1.1 200 Gatewaying\r\n\r\nhi",
         {"Prepare(2,0)", "DataStarted(0)", "Write(2)", "Progress(0x00000000,0,0,2,2)", "EndOfData",
          "Completed(0x00000000)", "Close(0x00000000)"},
         "hi"},
        {"not found", "127.0.0.1", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>gone</html>",
         {"Prepare(2,0)", "EndOfData", "Completed(0x80041045)", "Close(0x80041045)"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request =
            "GET ftp://ftp.example:2121/pub/file.txt HTTP/1.0\r\n"
            "User-Agent: Mozilla/2.0 (compatible; MSIE 3.01; Windows NT)\r\n"
            "Host: ftp.example\r\nProxy-Connection: Keep-Alive\r\n\r\n";
        ScriptedPeer proxy;
        proxy.Accept().Expect(request).Send(c.response).Close();
        proxy.Start();
        ASSERT_EQ(quillo_->SetProxyServer(ProxyFtp, c.proxyHost, proxy.Port()), StatusOk);
        TransferCaller caller;
        ASSERT_EQ(Get("ftp://ftp.example:2121/pub/file.txt", caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls(), c.calls);
        EXPECT_EQ(caller.stream.data(), c.data);
        EXPECT_TRUE(proxy.Finish()) << ::testing::PrintToString(proxy.Failures());
        EXPECT_EQ(proxy.Received(), request);
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

// The proxy gets the URL as the caller wrote it from its scheme on, without
// its fragment, and with what a request line cannot carry percent-encoded:
// the FTP name itself may hold a blank.
TEST_F(FtpTransfer, TheProxyGetsTheUrlInTheFormOfARequestTarget) {
    const struct {
        std::string url;
        std::string target;
    } cases[] = {
        {"ftp://ftp.example:2121/pub/a b HTTP/1.1", "ftp://ftp.example:2121/pub/a%20b%20HTTP/1.1"},
        {" \tFTP://joe:p%41ss@ftp.example/caf\xC3\xA9/%7Ex;type=a#part", "ftp://joe:p%41ss@ftp.example/caf%C3%A9/%7Ex;type=a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string request = "GET " + c.target +
                                    " HTTP/1.0\r\n"
                                    "User-Agent: Mozilla/2.0 (compatible; MSIE 3.01; Windows NT)\r\n"
                                    "Host: ftp.example\r\nProxy-Connection: Keep-Alive\r\n\r\n";
        ScriptedPeer proxy;
        proxy.Accept().Expect(request).Send("HTTP/1.1 200 Gatewaying\r\n\r\nhi").Close();
        proxy.Start();
        ASSERT_EQ(quillo_->SetProxyServer(ProxyFtp, "127.0.0.1", proxy.Port()), StatusOk);
        TransferCaller caller;
        ASSERT_EQ(Get(c.url, caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.stream.data(), "hi");
        EXPECT_TRUE(proxy.Finish()) << ::testing::PrintToString(proxy.Failures());
        EXPECT_EQ(proxy.Received(), request);
        EXPECT_TRUE(caller.LetGo());
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

TEST_F(FtpTransfer, AbortDuringADownload) {
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        FtpPeer peer;
        ScriptAnonymousLogin(peer);
        // The data stays open: only the abort ends the download. Both
        // connections must be seen closed.
        ScriptRetrieve(peer, "RETR big.bin\r\n").SendData(std::string(1000, 'd')).ReadDataToEnd();
        peer.Expect("Quit\r\n").ReadToEnd().Start();
        TransferCaller caller;
        ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/big.bin"), caller), StatusOk);
        ASSERT_TRUE(caller.log.WaitFor("Progress", 20000))
            << ::testing::PrintToString(caller.Calls()) << ::testing::PrintToString(peer.Failures()) << peer.Control();
        EXPECT_EQ(quillo_->Abort(0x80006666u), StatusOk);
        Calls calls = caller.Calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
                  (Calls{"EndOfData", "Completed(0x80006666)", "Close(0x80006666)"}));
        EXPECT_TRUE(caller.LetGo());
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        EXPECT_EQ(peer.Control().substr(peer.Control().size() - 6), "Quit\r\n");
    }
}

// Where the abort's quit stands: the test's thread, and the signals of
// the worker and the server it waits for.
struct HeldQuit {
    std::thread::id thread = std::this_thread::get_id();
    std::atomic<bool> inProgress{false}, release{false}, dataEnded{false}, held{false};
};

// The trace of the abort's quit command, on the test's thread: lets the
// worker out of Progress and holds the command until the server has seen
// the data connection end.
void ZEB_CALL HoldTheQuit(void* context, IZebDataStream*, std::int32_t kind, const char* text, std::int32_t length) {
    auto* quit = static_cast<HeldQuit*>(context);
    if (kind != TraceSent || std::string(text, static_cast<std::size_t>(length)) != "Quit" ||
        std::this_thread::get_id() != quit->thread)
        return;
    quit->release.store(true);
    quit->held.store(test::WaitUntil([quit] { return quit->dataEnded.load(); }));
}

// The abort's thread quits the session while the worker, let out of the
// caller's Progress, quits it as well: the abort's thread takes the quit
// command, and the worker comes to its own quit before the command has
// gone. The worker must not close the control connection under it. The
// abort's quit is held in its trace of the command until the worker has
// ended the data connection (the server sees it end), the worker's first
// step of its own quit.
TEST_F(FtpTransfer, AnAbortsQuitReachesTheServerWhileTheWorkerQuitsToo) {
    HeldQuit abort;
    FtpPeer peer;
    ScriptAnonymousLogin(peer);
    ScriptRetrieve(peer, "RETR big.bin\r\n").SendData("ddd").ReadDataToEnd();
    peer.Run([&abort] { abort.dataEnded.store(true); }).Expect("Quit\r\n").ReadToEnd().Start();
    TransferCaller caller;
    caller.onProgress = [&abort] {
        abort.inProgress.store(true);
        test::WaitUntil([&abort] { return abort.release.load(); });
    };
    ASSERT_EQ(host.module().setTrace(HoldTheQuit, &abort), StatusOk);
    ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/big.bin"), caller), StatusOk);
    ASSERT_TRUE(test::WaitUntil([&abort] { return abort.inProgress.load(); }));
    EXPECT_EQ(quillo_->Abort(0x80006666u), StatusOk);
    host.module().setTrace(nullptr, nullptr);
    EXPECT_TRUE(abort.held.load()) << "the worker did not end the data connection";
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,0,3,3)",
                                     "EndOfData", "Completed(0x80006666)", "Close(0x80006666)"}));
    EXPECT_TRUE(caller.LetGo());
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nTYPE I\r\n" + PortLineOf(peer.AnnouncedPort()) +
                                  "RETR big.bin\r\nQuit\r\n");
}

// The module's "ftp-mode" chooses the data connection of every object; an
// object's own setting stands before it, and its restart offset resumes the
// next download.
TEST_F(FtpTransfer, TheModulesFtpModeAndTheObjectsOwnSettingsShapeTheDownload) {
    ModuleFtpMode passive(host, "passive");
    QuilloConfigureTransferFn configure = host.module().configureTransfer;
    ASSERT_NE(configure, nullptr);
    const struct {
        const char* name;
        const char* objectMode;  // none: left as it is
        const char* offset;
        bool passive;
        const char* rest;  // the REST line, or none
    } cases[] = {
        {"the module's passive mode", nullptr, nullptr, true, nullptr},
        {"the object's own active mode", "active", nullptr, false, nullptr},
        {"back to the module's, resumed at 5", "", "5", true, "REST 5\r\n"},
        // The offset was the last download's only.
        {"the object's passive mode, from the start again", "passive", nullptr, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.objectMode) {
            ASSERT_EQ(configure(quillo_, "ftp-mode", c.objectMode), StatusOk);
        }
        if (c.offset) {
            ASSERT_EQ(configure(quillo_, "ftp-restart-offset", c.offset), StatusOk);
        }
        FtpPeer peer;
        ScriptAnonymousLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n");
        if (c.passive) {
            peer.ExpectPasv();
        } else {
            peer.ExpectPort().Send("200 port ok\r\n");
        }
        if (c.rest) peer.Expect(c.rest).Send("350 restarting\r\n");
        peer.Expect("RETR f\r\n").Send("150 opening\r\n");
        if (c.passive) {
            peer.AcceptData();
        } else {
            peer.ConnectData();
        }
        peer.SendData("abc").CloseData().Send("226 done\r\n").Expect("Quit\r\n").ReadToEnd().Start();
        TransferCaller caller;
        ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/f"), caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls(), ServedAbc);
        EXPECT_EQ(caller.stream.data(), "abc");
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nTYPE I\r\n" +
                                      (c.passive ? std::string("PASV\r\n") : PortLineOf(peer.AnnouncedPort())) +
                                      (c.rest ? c.rest : "") + "RETR f\r\nQuit\r\n");
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

// The offset goes with the Get it was set for, also when that Get fails
// at once: a host that gives up on that file and fetches another must not
// have the other resumed.
TEST_F(FtpTransfer, AnOffsetGoesWithAGetThatFailsAtOnce) {
    QuilloConfigureTransferFn configure = host.module().configureTransfer;
    ASSERT_NE(configure, nullptr);
    ASSERT_EQ(configure(quillo_, "ftp-restart-offset", "5"), StatusOk);
    // The refused start keeps its caller's objects until the next start
    // lets go of them: they live as long as the test.
    TransferCaller refused;
    ASSERT_NE(Get("ftp://127.0.0.1:99999/cut.bin", refused), StatusOk);
    FtpPeer peer;
    ScriptAnonymousLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
    peer.Expect("RETR other.bin\r\n").Send("150 opening\r\n").ConnectData();
    peer.SendData("abc").CloseData().Send("226 done\r\n").Expect("Quit\r\n").ReadToEnd().Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/other.bin"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.stream.data(), "abc");
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nTYPE I\r\n" + PortLineOf(peer.AnnouncedPort()) +
                                  "RETR other.bin\r\nQuit\r\n");
    ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
}

// The object's settings may be set on one thread while another starts a
// transfer of the object (a Get from inside the last one's Completed, say):
// the start takes the offset whole and once, with no race on it.
TEST_F(FtpTransfer, SettingsSetWhileAnotherThreadStarts) {
    QuilloConfigureTransferFn configure = host.module().configureTransfer;
    ASSERT_NE(configure, nullptr);
    int closed = 0;
    test::peer::CloseSocket(test::peer::ListenOnLoopback(1, &closed));
    std::atomic<bool> done{false};
    std::thread setter([&] {
        while (!done.load()) {
            configure(quillo_, "ftp-restart-offset", "4294967296");
            configure(quillo_, "ftp-mode", "passive");
            configure(quillo_, "ftp-list-command", "NLST");
        }
    });
    for (int round = 0; round < Rounds; ++round) {
        TransferCaller caller;
        ASSERT_EQ(Get(LoopbackUrl("ftp", closed, "/f"), caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
    done.store(true);
    setter.join();
}

// The object's list command names its listings until it is changed; a
// file's download stays RETR, and a server that does not know NLST refuses
// it with its own words in the status text.
TEST_F(FtpTransfer, TheObjectsListCommandNamesItsListings) {
    QuilloConfigureTransferFn configure = host.module().configureTransfer;
    ASSERT_NE(configure, nullptr);
    const struct {
        const char* name;
        const char* setting;  // none: left as it is
        const char* path;
        const char* command;
        bool refused;  // 502 instead of the data
    } cases[] = {
        {"NLST for a listing", "NLST", "/pub/", "NLST pub/\r\n", false},
        {"still NLST, for ;type=d too", nullptr, "/pub;type=d", "NLST pub\r\n", false},
        {"a file is still fetched with RETR", nullptr, "/pub/f", "RETR pub/f\r\n", false},
        {"NLST refused with 502", nullptr, "/pub/", "NLST pub/\r\n", true},
        {"LIST again", "LIST", "/pub/", "LIST pub/\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setting) {
            ASSERT_EQ(configure(quillo_, "ftp-list-command", c.setting), StatusOk);
        }
        FtpPeer peer;
        ScriptAnonymousLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
        peer.Expect(c.command);
        if (c.refused) {
            peer.Send("502 NLST not implemented.\r\n");
        } else {
            peer.Send("150 here\r\n").ConnectData().SendData("abc").CloseData().Send("226 done\r\n");
        }
        peer.Expect("Quit\r\n").ReadToEnd().Start();
        TransferCaller caller;
        ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), c.path), caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        if (c.refused) {
            EXPECT_EQ(caller.Calls(),
                      (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041045)", "Close(0x80041045)"}));
            EXPECT_EQ(StatusText(), "502 NLST not implemented.");
        } else {
            EXPECT_EQ(caller.Calls(), ServedAbc);
        }
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nTYPE I\r\n" + PortLineOf(peer.AnnouncedPort()) +
                                      c.command + "Quit\r\n");
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

TEST_F(FtpTransfer, FtpSettingsRefuseWhatTheyDoNotKnow) {
    QuilloConfigureFn module = host.module().configure;
    QuilloConfigureTransferFn object = host.module().configureTransfer;
    ASSERT_NE(object, nullptr);
    for (const char* mode : {"", "Passive", "pasv", "active "}) EXPECT_EQ(module("ftp-mode", mode), ErrBadArgument);
    for (const char* mode : {"Passive", "port"}) EXPECT_EQ(object(quillo_, "ftp-mode", mode), ErrBadArgument);
    for (const char* offset : {"", "-1", "1x", " 1", "1000000000000000000"})
        EXPECT_EQ(object(quillo_, "ftp-restart-offset", offset), ErrBadArgument) << offset;
    EXPECT_EQ(object(quillo_, "ftp-restart-offset", "999999999999999999"), StatusOk);
    EXPECT_EQ(object(quillo_, "ftp-restart-offset", "0"), StatusOk);
    for (const char* command : {"", "nlst", "MLSD", "NLST "})
        EXPECT_EQ(object(quillo_, "ftp-list-command", command), ErrBadArgument) << command;
    EXPECT_EQ(object(quillo_, "no-such-setting", "1"), ErrBadArgument);
    EXPECT_EQ(object(nullptr, "ftp-mode", "active"), ErrBadArgument);
    EXPECT_EQ(object(quillo_, "ftp-mode", nullptr), ErrBadArgument);
    // Another interface of the same object is no transfer object: refused,
    // and nothing of it is written.
    void* ftp = nullptr;
    ASSERT_EQ(quillo_->QueryInterface(&IID_IZebInetFtp, &ftp), StatusOk);
    EXPECT_EQ(object(static_cast<IZebQuillo*>(ftp), "ftp-mode", "passive"), ErrBadArgument);
    static_cast<IZebUnknown*>(ftp)->Release();
}

// An abort while the worker waits for a passive data connection that is
// never answered (its connect time-out is far off) ends the transfer at once.
TEST_F(FtpTransfer, AbortDuringAPassiveConnect) {
    test::peer::UnansweringPort silent;
    ASSERT_TRUE(silent.Ready());
    ASSERT_EQ(host.module().configureTransfer(quillo_, "ftp-mode", "passive"), StatusOk);
    const std::string reply = "227 Entering Passive Mode (127,0,0,1," + std::to_string(silent.Port() / 256) + "," +
                              std::to_string(silent.Port() % 256) + ")\r\n";
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> replied{false};
        FtpPeer peer;
        ScriptAnonymousLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").Expect("PASV\r\n").Send(reply);
        peer.Run([&] { replied.store(true); }).Expect("Quit\r\n").ReadToEnd().Start();
        TransferCaller caller;
        ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/f"), caller), StatusOk);
        ASSERT_TRUE(PollUntil([&] { return replied.load(); }, Nap));
        host::SleepMilliseconds(round % 4);
        EXPECT_EQ(quillo_->Abort(0x80006666u), StatusOk);
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80006666)", "Close(0x80006666)"}));
        EXPECT_TRUE(caller.LetGo());
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nTYPE I\r\nPASV\r\nQuit\r\n");
    }
}

// ---- the FTP session on the same object

TEST_F(FtpTransfer, SessionNeedsAClient) {
    IZebInetFtp* ftp = Ftp();
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(ftp->Upload("local", "remote"), ErrNoFtpClient);
    EXPECT_EQ(ftp->ChangeDirectory("pub"), ErrNoFtpClient);
    EXPECT_EQ(ftp->Close(), StatusOk);
    EXPECT_EQ(ftp->Release(), 0u);
}

// The record keeps its one client for as long as an IZebInetFtp object of it
// lives: a second object finds the session the first one opened (Open
// reaches a server on host:port). The last one's release ends the session
// then and there, while the transfer object lives on: the server sees Quit
// and the end of the connection, and a later IZebInetFtp starts without a
// client.
TEST_F(FtpTransfer, SessionEndsWithTheLastOfItsInterfaceObjects) {
    FtpPeer peer;
    ScriptAnonymousLogin(peer).Expect("CWD pub\r\n").Send("250 ok\r\n").Expect("Quit\r\n").ReadToEnd().Start();
    IZebInetFtp* first = Ftp();
    IZebInetFtp* second = Ftp();
    std::string server = "127.0.0.1:" + std::to_string(peer.Port());
    EXPECT_EQ(first->Open(server.c_str(), "", ""), 0u);
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(second->ChangeDirectory("pub"), 0u);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nCWD pub\r\nQuit\r\n");
    EXPECT_EQ(host.instancesAlive(), 1) << "the transfer object itself stays";
    IZebInetFtp* third = Ftp();
    EXPECT_EQ(third->ChangeDirectory("pub"), ErrNoFtpClient);
    EXPECT_EQ(third->Release(), 0u);
}

// The last IZebInetFtp goes while a download runs on the record's client:
// the client stays under the download and goes at its end, so that a later
// IZebInetFtp starts without one.
TEST_F(FtpTransfer, LastSessionObjectGoneDuringADownloadTakesTheClientAtItsEnd) {
    std::atomic<bool> released{false};
    FtpPeer peer;
    ScriptAnonymousLogin(peer)
        .Expect("TYPE I\r\n")
        .Run([&] { PollUntil([&] { return released.load(); }, Nap); })
        .Send("550 no\r\n")
        .Expect("Quit\r\n")
        .ReadToEnd()
        .Start();
    IZebInetFtp* ftp = Ftp();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/file"), caller), StatusOk);
    ASSERT_TRUE(PollUntil([&] { return peer.StepsDone() >= 7; }, Nap));  // TYPE I read
    EXPECT_EQ(ftp->ChangeDirectory("pub"), ErrBusy) << "the download's connection";
    EXPECT_EQ(ftp->Release(), 0u);
    released.store(true);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.Calls().back(), "Close(0x80041045)");
    EXPECT_EQ(quillo_->Abort(StatusOk), StatusOk);  // the worker has ended
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    IZebInetFtp* later = Ftp();
    EXPECT_EQ(later->ChangeDirectory("pub"), ErrNoFtpClient);
    EXPECT_EQ(later->Release(), 0u);
    EXPECT_TRUE(caller.LetGo());
}

// The host lets go of everything from inside the login's first progress
// call: the last IZebInetFtp (its client is the running Open's, so it goes
// when Open lets go of it) and the transfer object itself (held for the
// call). A start from inside the call finds the client taken. The login goes
// on to its end, then the server sees Quit, and the object is gone.
IZebInetFtp* lettingGoSession = nullptr;
IZebQuillo* lettingGoTransfer = nullptr;
StatusCode startInsideOpen = StatusOk;
std::int32_t ZEB_CALL LetGoOfEverything(std::int32_t, std::uint32_t, std::int32_t*) {
    if (IZebInetFtp* session = lettingGoSession) {
        lettingGoSession = nullptr;
        TransferCaller caller;
        std::string url = "ftp://127.0.0.1:1/f";
        startInsideOpen = lettingGoTransfer->Get(&url[0], &caller.stream, &caller.notify);
        EXPECT_EQ(caller.Calls(), Calls{"Prepare(2,0)"}) << "taken, then let go of with no completion";
        EXPECT_EQ(session->Release(), 0u);
        EXPECT_EQ(lettingGoTransfer->Release(), 0u);
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "Close(0x00000000)"}));
    }
    return 0;
}

TEST_F(FtpTransfer, EverythingLetGoOfFromInsideASessionsProgressCall) {
    FtpPeer peer;
    ScriptAnonymousLogin(peer).Expect("Quit\r\n").ReadToEnd().Start();
    IZebInetFtp* session = Ftp();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->SetProgressCallback(LetGoOfEverything), 0u);
    lettingGoSession = session;
    lettingGoTransfer = quillo_;
    quillo_ = nullptr;
    transfers_.clear();
    const std::string server = "127.0.0.1:" + std::to_string(peer.Port());
    EXPECT_EQ(session->Open(server.c_str(), "", ""), 0u);
    EXPECT_EQ(lettingGoSession, nullptr) << "the callback ran";
    EXPECT_EQ(startInsideOpen, ErrBusy);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nQuit\r\n");
    EXPECT_EQ(host.instancesAlive(), 0);
}

// A local file beside the test program holding "uploaded"; its path.
std::string UploadSource(const char* name) {
    std::string path = host::ExecutableDirectory() + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    if (file) {
        std::fputs("uploaded", file);
        std::fclose(file);
    }
    return path;
}

TEST_F(FtpTransfer, SessionUploadsAFile) {
    const std::string path = UploadSource("transfer_ftp_upload.bin");
    FtpPeer peer;
    ScriptAnonymousLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
    peer.Expect("STOR up.bin\r\n").Send("150 go ahead\r\n").ConnectData().ReadDataToEnd().Send("226 stored\r\n");
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    IZebInetFtp* ftp = Ftp();
    std::string host = "127.0.0.1:" + std::to_string(peer.Port());
    ASSERT_EQ(ftp->Open(host.c_str(), nullptr, nullptr), 0u);
    EXPECT_EQ(ftp->Upload(path.c_str(), "up.bin"), 0u);
    // Destroying the session's last object quits it.
    EXPECT_EQ(ftp->Release(), 0u);
    ReleaseTransfer(quillo_);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Data(), "uploaded");
    std::remove(path.c_str());
}

TEST_F(FtpTransfer, SessionUploadFollowsTheObjectsFtpMode) {
    const std::string path = UploadSource("transfer_ftp_passive_upload.bin");
    FtpPeer peer;
    ScriptAnonymousLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPasv();
    peer.Expect("STOR up.bin\r\n").Send("150 go ahead\r\n").AcceptData().ReadDataToEnd().Send("226 stored\r\n");
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    ASSERT_EQ(host.module().configureTransfer(quillo_, "ftp-mode", "passive"), StatusOk);
    IZebInetFtp* ftp = Ftp();
    std::string host = "127.0.0.1:" + std::to_string(peer.Port());
    ASSERT_EQ(ftp->Open(host.c_str(), nullptr, nullptr), 0u);
    EXPECT_EQ(ftp->Upload(path.c_str(), "up.bin"), 0u);
    EXPECT_EQ(ftp->Close(), StatusOk);
    EXPECT_EQ(ftp->Release(), 0u);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nTYPE I\r\nPASV\r\nSTOR up.bin\r\nQuit\r\n");
    EXPECT_EQ(peer.Data(), "uploaded");
    std::remove(path.c_str());
}

// Each session operation as a whole is bound by max-time-ms (lowered here)
// from its own start, beside the wait time-out of each reply: a server that
// answers every step well within its wait, but slowly, ends the upload where
// the time runs out, before STOR. The login before it took most of a time
// of its own and leaves the upload a whole one.
TEST_F(FtpTransfer, EachSessionOperationEndsWithinTheMaximumTime) {
    WaitTimeout wait(host, 5000);
    ASSERT_EQ(host.module().configure("max-time-ms", "1500"), StatusOk);
    const std::string path = UploadSource("transfer_ftp_slow_upload.bin");
    std::atomic<bool> portAnswered{false};
    FtpPeer peer;
    peer.Accept().Send("220 ready\r\n").Expect("USER anonymous\r\n").Send("331 password\r\n");
    peer.Expect("PASS Plainsong@\r\n").Pause(1000).Send("230 in\r\n");
    peer.Expect("TYPE I\r\n").Pause(1000).Send("200 binary\r\n");
    peer.ExpectPort().Pause(1000).Send("200 port ok\r\n").Run([&] { portAnswered.store(true); });
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    IZebInetFtp* ftp = Ftp();
    std::string hostAndPort = "127.0.0.1:" + std::to_string(peer.Port());
    EXPECT_EQ(ftp->Open(hostAndPort.c_str(), nullptr, nullptr), 0u);
    EXPECT_EQ(ftp->Upload(path.c_str(), "up.bin"), 2u) << "PORT not answered in time";
    // The quit once the late reply is out, so that it reaches a session
    // still open.
    EXPECT_TRUE(PollUntil([&] { return portAnswered.load(); }, Nap));
    EXPECT_EQ(ftp->Close(), StatusOk);
    EXPECT_EQ(ftp->Release(), 0u);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nTYPE I\r\n" + PortLineOf(peer.AnnouncedPort()) +
                                  "Quit\r\n");
    EXPECT_EQ(peer.Data(), "");
    EXPECT_EQ(host.module().configure("max-time-ms", "0"), StatusOk);
    std::remove(path.c_str());
}

// A session on the client a download left behind has a time of its own:
// the download's deadline, passed by now, does not cut its operations short.
TEST_F(FtpTransfer, ASessionAfterADownloadHasATimeOfItsOwn) {
    WaitTimeout wait(host, 5000);
    ASSERT_EQ(host.module().configure("max-time-ms", "1000"), StatusOk);
    FtpPeer silent;
    ScriptAnonymousLogin(silent).Expect("TYPE I\r\n").ReadToEnd().Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("ftp", silent.Port(), "/f"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.Calls().back(), "Close(0x8004103A)") << "TYPE not answered within the download's time";
    ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    FtpPeer peer;
    ScriptAnonymousLogin(peer).Expect("CWD pub\r\n").Send("250 ok\r\n").Expect("Quit\r\n").ReadToEnd().Start();
    IZebInetFtp* ftp = Ftp();
    std::string hostAndPort = "127.0.0.1:" + std::to_string(peer.Port());
    EXPECT_EQ(ftp->Open(hostAndPort.c_str(), nullptr, nullptr), 0u);
    // The login quits the download's session first.
    EXPECT_TRUE(silent.Finish()) << ::testing::PrintToString(silent.Failures());
    EXPECT_EQ(silent.Control(), "USER anonymous\r\nPASS Plainsong@\r\nTYPE I\r\nQuit\r\n");
    EXPECT_EQ(ftp->ChangeDirectory("pub"), 0u);
    EXPECT_EQ(ftp->Close(), StatusOk);
    EXPECT_EQ(ftp->Release(), 0u);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nCWD pub\r\nQuit\r\n");
    EXPECT_TRUE(caller.LetGo());
    EXPECT_EQ(host.module().configure("max-time-ms", "0"), StatusOk);
}

// Releasing the session's object while a download runs on the same client
// leaves the client to the download.
TEST_F(FtpTransfer, SessionObjectGoesDuringADownload) {
    IZebInetFtp* ftp = Ftp();
    // The rest of the file only once the session's object has gone.
    std::atomic<bool> released{false};
    FtpPeer peer;
    ScriptAnonymousLogin(peer);
    ScriptRetrieve(peer, "RETR f\r\n").SendData("abc");
    peer.Run([&released] { test::WaitUntil([&released] { return released.load(); }); });
    peer.SendData("def").CloseData().Send("226 done\r\n");
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/f"), caller), StatusOk);
    ASSERT_TRUE(caller.log.WaitFor("Progress", 20000));
    EXPECT_EQ(ftp->Release(), 0u);
    released.store(true);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.stream.data(), "abcdef");
    EXPECT_EQ(caller.Calls().back(), "Close(0x00000000)");
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
}

}  // namespace
}  // namespace quillo::testing
