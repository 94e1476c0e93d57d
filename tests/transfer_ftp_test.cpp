// FTP from end to end through the transfer object of the loaded module:
// downloads started with Get against a scripted FTP server (directly and
// through an HTTP proxy), with the caller's calls in order; Abort during a
// download; and the FTP session of IZebInetFtp on the same object.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/ftp_peer.h"
#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"

namespace quillo::testing {
namespace {

using test::FtpPeer;
using test::ScriptedPeer;
using Calls = std::vector<std::string>;

// Every FTP client of a second starts at the same data port and a closed
// data connection keeps its port for a while, so a second holds at most
// about 50 downloads: the rounds stay well below, also with --gtest_repeat.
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
    IZebQuillo* quillo_ = nullptr;
    std::string url_;
};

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
    ScriptRetrieve(peer, "RETR /pub/file.txt\r\n").SendData(file).CloseData().SendUnread("226 done\r\n");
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
    ScriptRetrieve(peer, "LIST /pub/\r\n").SendData("file.txt\r\n").CloseData();
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/pub/"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    ExpectDownloadCalls(caller.Calls(), 10);
    EXPECT_EQ(caller.stream.data(), "file.txt\r\n");
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
}

TEST_F(FtpTransfer, FailuresEndWithTheirStatus) {
    struct Case {
        const char* name;
        std::function<void(FtpPeer&)> script;
        StatusCode status;
    };
    const Case cases[] = {
        {"greeting 120", [](FtpPeer& p) { p.Accept().Send("120 later\r\n"); }, ErrRequestFailed},
        {"PASS refused", [](FtpPeer& p) {
             p.Accept().Send("220 ready\r\n").Expect("USER anonymous\r\n").Send("331 password\r\n");
             p.Expect("PASS Plainsong@\r\n").Send("530 no\r\n");
         }, ErrLoginRefused},
        {"closed after connect", [](FtpPeer& p) { p.Accept().Close(); }, ErrNoReply},
        {"refused with 420", [](FtpPeer& p) { p.Accept().Send("420 busy\r\n"); }, ErrConnectFailed},
        {"RETR 550", [](FtpPeer& p) {
             ScriptAnonymousLogin(p).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("RETR /pub/file.txt\r\n").Send("550 no such file\r\n").Expect("Quit\r\n");
         }, ErrBadResponse},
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
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    }
    TransferCaller caller;
    ASSERT_EQ(Get("ftp://no-such-host.invalid/pub/file.txt", caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041044)", "Close(0x80041044)"}));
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

TEST_F(FtpTransfer, AbortDuringADownload) {
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        FtpPeer peer;
        ScriptAnonymousLogin(peer);
        // The data stays open: only the abort ends the download. Both
        // connections must be seen closed.
        ScriptRetrieve(peer, "RETR /big.bin\r\n").SendData(std::string(1000, 'd')).ReadDataToEnd();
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

// ---- the FTP session on the same object

TEST_F(FtpTransfer, SessionNeedsAClient) {
    IZebInetFtp* ftp = Ftp();
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(ftp->Upload("local", "remote"), ErrNoFtpClient);
    EXPECT_EQ(ftp->ChangeDirectory("pub"), ErrNoFtpClient);
    EXPECT_EQ(ftp->Close(), StatusOk);
    EXPECT_EQ(ftp->Release(), 0u);
}

// The record keeps its one client: a new IZebInetFtp object finds the
// session the first one opened, and Open reaches a server on host:port.
TEST_F(FtpTransfer, SessionOutlivesItsInterfaceObject) {
    FtpPeer peer;
    ScriptAnonymousLogin(peer).Expect("CWD pub\r\n").Send("250 ok\r\n").Expect("Quit\r\n").ReadToEnd().Start();
    IZebInetFtp* first = Ftp();
    std::string host = "127.0.0.1:" + std::to_string(peer.Port());
    EXPECT_EQ(first->Open(host.c_str(), "", ""), 0u);
    EXPECT_EQ(first->Release(), 0u);
    IZebInetFtp* second = Ftp();
    EXPECT_EQ(second->ChangeDirectory("pub"), 0u);
    EXPECT_EQ(second->Close(), StatusOk);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Control(), "USER anonymous\r\nPASS Plainsong@\r\nCWD pub\r\nQuit\r\n");
}

TEST_F(FtpTransfer, SessionUploadsAFile) {
    std::string path = host::ExecutableDirectory() + "transfer_ftp_upload.bin";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("uploaded", file);
    std::fclose(file);
    FtpPeer peer;
    ScriptAnonymousLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
    peer.Expect("STOR up.bin\r\n").Send("150 go ahead\r\n").ConnectData().ReadDataToEnd().Send("226 stored\r\n");
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    IZebInetFtp* ftp = Ftp();
    std::string host = "127.0.0.1:" + std::to_string(peer.Port());
    ASSERT_EQ(ftp->Open(host.c_str(), nullptr, nullptr), 0u);
    EXPECT_EQ(ftp->Upload(path.c_str(), "up.bin"), 0u);
    // Destroying the session's object leaves the client to the record, whose
    // teardown quits it.
    EXPECT_EQ(ftp->Release(), 0u);
    ReleaseTransfer(quillo_);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Data(), "uploaded");
    std::remove(path.c_str());
}

// Releasing the session's object while a download runs on the same client
// leaves the client to the download.
TEST_F(FtpTransfer, SessionObjectGoesDuringADownload) {
    IZebInetFtp* ftp = Ftp();
    FtpPeer peer;
    ScriptAnonymousLogin(peer);
    ScriptRetrieve(peer, "RETR /f\r\n").SendData("abc").Pause(100).SendData("def").CloseData();
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("ftp", peer.Port(), "/f"), caller), StatusOk);
    ASSERT_TRUE(caller.log.WaitFor("Progress", 20000));
    EXPECT_EQ(ftp->Release(), 0u);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.stream.data(), "abcdef");
    EXPECT_EQ(caller.Calls().back(), "Close(0x00000000)");
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
}

}  // namespace
}  // namespace quillo::testing
