// The FTP client's login, directory, type and upload against a scripted
// server on loopback: the exact command bytes it sends and its results.
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "ftp/ftp_client.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/scripted_peer.h"

#include "frame/entry_points.h"

namespace quillo::test {
namespace {

// What the progress callback saw, and when it asks to stop.
struct ProgressLog {
    std::vector<std::uint32_t> totals;
    int stopAtCall = -1;     // return nonzero on this call (0 the first)
    int flagAtCall = -1;     // set the stop flag on this call
    bool flagWasZero = true;  // the flag held 0 whenever a call began
};
ProgressLog progressLog;

std::int32_t ZEB_CALL LogProgress(std::int32_t status, std::uint32_t bytes, std::int32_t* stopFlag) {
    int call = static_cast<int>(progressLog.totals.size());
    progressLog.totals.push_back(bytes);
    if (status != 0 || *stopFlag != 0) progressLog.flagWasZero = false;
    if (call == progressLog.flagAtCall) *stopFlag = 1;
    return call == progressLog.stopAtCall ? 1 : 0;
}

class FtpClient : public FtpFixture {
protected:
    void SetUp() override {
        FtpFixture::SetUp();
        progressLog = ProgressLog{};
    }
    std::uint32_t LogIn(CFTP& client, FtpPeer& peer) {
        return client.Login("127.0.0.1", nullptr, nullptr, peer.Port());
    }
};

struct LoginCase {
    const char* name;
    const char* user;
    const char* password;
    std::function<void(FtpPeer&)> script;  // after the accept
    std::string sent;                       // every byte the server reads, the final quit included
    std::uint32_t result;
    std::int32_t lastReplyCode;
};

TEST_F(FtpClient, LoginSendsExactCommandsAndGivesTheResultOfTheStepThatFailed) {
    const std::string longestName(92, 'u');  // "USER " and it and CRLF fill the line's 99 characters
    const std::string longLine(400, 'x');
    const std::vector<LoginCase> cases = {
        {"anonymous for an empty user, the password setting's default", "", nullptr,
         [](FtpPeer& p) {
             p.Send("220 ready\r\n").Expect("USER anonymous\r\n").Send("331 pw\r\n").Expect("PASS Plainsong@\r\n");
             p.Send("230 in\r\n");
         },
         "USER anonymous\r\nPASS Plainsong@\r\nQuit\r\n", LoginOk, 230},
        {"a multi-line greeting is one reply: USER's own reply is what refuses", nullptr, nullptr,
         [](FtpPeer& p) {
             p.Send("220-Welcome\r\n220-to the test\r\n220 ready\r\n").Expect("USER anonymous\r\n");
             p.Send("530 no anonymous users\r\n");
         },
         "USER anonymous\r\nQuit\r\n", LoginUserRefused, 530},
        // The lines between the first and the last may hold anything, other
        // codes and a shorter line included: read as the ends of replies,
        // they would answer USER with 331 and PASS with 230. The code alone
        // ends no reply: the last line is the code and a space.
        {"a multi-line greeting ends only at its own code and a space", "joe", "wrong",
         [longLine](FtpPeer& p) {
             p.Send("220-Welcome\r\nThis server is for tests\r\n331 Password required\r\n"
                    "230 Login successful\r\n220-" + longLine + "\r\n220\r\n220\tnot yet\r\n220 ready\r\n");
             p.Expect("USER joe\r\n").Send("331 pw\r\n").Expect("PASS wrong\r\n").Send("530 Login incorrect\r\n");
         },
         "USER joe\r\nPASS wrong\r\nQuit\r\n", LoginPasswordRefused, 530},
        {"a greeting line of 404 characters is read to its end", nullptr, nullptr,
         [longLine](FtpPeer& p) {
             p.Send("220 " + longLine + "\r\n").Expect("USER anonymous\r\n").Send("331 pw\r\n");
             p.Expect("PASS Plainsong@\r\n").Send("230-" + longLine + "\r\n230 " + longLine + "\r\n");
         },
         "USER anonymous\r\nPASS Plainsong@\r\nQuit\r\n", LoginOk, 230},
        {"a user with an empty password gets the anonymous password", "joe", "",
         [](FtpPeer& p) {
             p.Send("220 ready\r\n").Expect("USER joe\r\n").Send("331 pw\r\n").Expect("PASS Plainsong@\r\n");
             p.Send("230 in\r\n");
         },
         "USER joe\r\nPASS Plainsong@\r\nQuit\r\n", LoginOk, 230},
        {"USER answered 230 still sends PASS", "joe", "secret",
         [](FtpPeer& p) {
             p.Send("220 ready\r\n").Expect("USER joe\r\n").Send("230 no password needed\r\n");
             p.Expect("PASS secret\r\n").Send("202 fine\r\n");
         },
         "USER joe\r\nPASS secret\r\nQuit\r\n", LoginOk, 202},
        {"the longest user a USER line holds", longestName.c_str(), "pw",
         [longestName](FtpPeer& p) {
             p.Send("220 ready\r\n").Expect("USER " + longestName + "\r\n").Send("331 pw\r\n");
             p.Expect("PASS pw\r\n").Send("230 in\r\n");
         },
         "USER " + longestName + "\r\nPASS pw\r\nQuit\r\n", LoginOk, 230},
        {"greeting 120, then the 220 it announced", nullptr, nullptr,
         [](FtpPeer& p) {
             // The 220 once the client, a byte a receive, waits for the line
             // after the 120.
             const std::string notice = "120 ready in a moment\r\n";
             const int before = moduleReceives.load();
             const int waiting = static_cast<int>(notice.size()) + 1;
             p.Send(notice).Run([before, waiting] {
                 WaitUntil([before, waiting] { return moduleReceives.load() - before >= waiting; });
             });
             p.Send("220 ready\r\n").Expect("USER anonymous\r\n");
             p.Send("331 pw\r\n").Expect("PASS Plainsong@\r\n").Send("230 in\r\n");
         },
         "USER anonymous\r\nPASS Plainsong@\r\nQuit\r\n", LoginOk, 230},
        {"greeting 120, then a refusal", nullptr, nullptr,
         [](FtpPeer& p) { p.Send("120 ready in a moment\r\n421 not after all\r\n"); }, "Quit\r\n",
         LoginGreetingRefused, 421},
        {"PASS refused", "joe", "wrong",
         [](FtpPeer& p) {
             p.Send("220 ready\r\n").Expect("USER joe\r\n").Send("331 pw\r\n").Expect("PASS wrong\r\n");
             p.Send("530 Login incorrect\r\n");
         },
         "USER joe\r\nPASS wrong\r\nQuit\r\n", LoginPasswordRefused, 530},
        {"closed right after connecting", nullptr, nullptr, [](FtpPeer& p) { p.Close(); }, "", LoginNoGreeting, 0},
        {"no reply to USER", nullptr, nullptr,
         [](FtpPeer& p) { p.Send("220 ready\r\n").Expect("USER anonymous\r\n").Close(); }, "USER anonymous\r\n",
         LoginNoUserReply, 0},
        {"USER refused", "joe", nullptr,
         [](FtpPeer& p) { p.Send("220 ready\r\n").Expect("USER joe\r\n").Send("500 what\r\n"); },
         "USER joe\r\nQuit\r\n", LoginUserRefused, 500},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        peer.Accept();
        c.script(peer);
        peer.ReadToEnd();
        peer.Start();
        CFTP client;
        EXPECT_EQ(c.result, client.Login("127.0.0.1", c.user, c.password, peer.Port()));
        EXPECT_EQ(c.lastReplyCode, client.lastReplyCode);
        client.Quit();
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        EXPECT_EQ(c.sent, peer.Control());
    }
}

// Credentials that no command line can carry are refused before the
// connection is made: the server hears nothing of them, not even a USER.
TEST_F(FtpClient, LoginRefusesCredentialsNoLineCanCarryBeforeConnecting) {
    const std::string tooLong(93, 'u');
    const struct {
        const char* name;
        const char* user;
        const char* password;
    } cases[] = {
        {"a user holding a line break", "joe\r\nDELE x", "pw"},
        {"a user holding a carriage return alone", "joe\rDELE x", nullptr},
        {"a user longer than the USER line holds", tooLong.c_str(), nullptr},
        {"a password holding a line feed", "joe", "pw\nDELE x"},
        {"a password longer than the PASS line holds", "joe", tooLong.c_str()},
        {"an anonymous login's password holding a line break", nullptr, "guest\r\nDELE x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        CFTP client;
        EXPECT_EQ(ErrBadArgument, client.Login("127.0.0.1", c.user, c.password, peer.Port()));
        EXPECT_FALSE(client.control.connection.IsOpen());
        EXPECT_FALSE(peer.ConnectionWaiting()) << "no connection was made";
        EXPECT_EQ(0, moduleCloses.load()) << "no socket was made";
    }
}

TEST_F(FtpClient, TheAnonymousPasswordComesFromTheModuleSetting) {
    ASSERT_EQ(StatusOk, QuilloConfigure("anonymous-password", "guest@example.org"));
    FtpPeer peer;
    peer.Accept().Send("220 ready\r\n").Expect("USER anonymous\r\n").Send("331 pw\r\n");
    peer.Expect("PASS guest@example.org\r\n").Send("230 in\r\n").ReadToEnd().Start();
    CFTP client;
    EXPECT_EQ(LoginOk, LogIn(client, peer));
    client.Quit();
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    ASSERT_EQ(StatusOk, QuilloConfigure("anonymous-password", "Plainsong@"));
}

TEST_F(FtpClient, AHostWrittenWithAPortLogsInOnThatPort) {
    FtpPeer peer;
    ScriptLogin(peer).ReadToEnd().Start();
    CFTP client;
    const std::string host = "127.0.0.1:" + std::to_string(peer.Port());
    EXPECT_EQ(LoginOk, client.Login(host.c_str(), nullptr, nullptr, FtpControlPort));
    client.Quit();
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "Quit\r\n", peer.Control());

    std::int32_t port = 21;
    char text[FtpHostCapacity];
    EXPECT_TRUE(SplitHostAndPort("ftp.example.test", text, sizeof text, &port));
    EXPECT_STREQ("ftp.example.test", text);
    EXPECT_EQ(21, port);
    for (const char* bad : {"host:", "host:0", "host:65536", "host:21x", "host:-1", "host:123456"}) {
        EXPECT_FALSE(SplitHostAndPort(bad, text, sizeof text, &port)) << bad;
        EXPECT_EQ(LoginHostNotResolved, client.Login(bad, nullptr, nullptr, 21)) << bad;
    }
    EXPECT_EQ(21, port);
}

TEST_F(FtpClient, AHostThatIsTooLongOrAPortWithNoServerFailsBeforeAnyReply) {
    CFTP client;
    client.lastReplyCode = 99;
    const std::string tooLong(100, '1');
    EXPECT_EQ(LoginHostNotResolved, client.Login(tooLong.c_str(), nullptr, nullptr, 21));
    EXPECT_EQ(LoginHostNotResolved, client.Login(nullptr, nullptr, nullptr, 21));
    int unused = 0;
    {
        FtpPeer closed;  // a port that was listened on and is free again
        unused = closed.Port();
    }
    EXPECT_EQ(LoginNotConnected, client.Login("127.0.0.1", nullptr, nullptr, unused));
    EXPECT_EQ(99, client.lastReplyCode) << "results 1 and 2 leave the last code";
}

TEST_F(FtpClient, TheProgressCallbackIsAskedAfterEachLoginStepAndCanStopBeforeUser) {
    {
        FtpPeer peer;
        ScriptLogin(peer).ReadToEnd().Start();
        CFTP client;
        client.SetProgressCallback(LogProgress);
        EXPECT_EQ(LoginOk, LogIn(client, peer));
        client.Quit();
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        EXPECT_EQ((std::vector<std::uint32_t>{0, 0, 0}), progressLog.totals);
    }
    for (bool byFlag : {false, true}) {
        SCOPED_TRACE(byFlag ? "stop flag" : "nonzero result");
        progressLog = ProgressLog{};
        (byFlag ? progressLog.flagAtCall : progressLog.stopAtCall) = 0;
        FtpPeer peer;
        peer.Accept().Send("220 ready\r\n").ReadToEnd().Start();
        CFTP client;
        client.SetProgressCallback(LogProgress);
        EXPECT_EQ(ErrStopped, LogIn(client, peer));
        client.Quit();
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        EXPECT_EQ("Quit\r\n", peer.Control()) << "nothing after the greeting";
        EXPECT_EQ(1u, progressLog.totals.size());
    }
}

TEST_F(FtpClient, QuitSendsTheQuitCommandOnceAndClosesTheConnectionOnce) {
    FtpPeer peer;
    ScriptLogin(peer).ReadToEnd().Start();
    CFTP client;
    ASSERT_EQ(LoginOk, LogIn(client, peer));
    moduleCloses.store(0);
    EXPECT_EQ(0u, client.Quit());
    EXPECT_EQ(0u, client.Quit());
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "Quit\r\n", peer.Control());
    EXPECT_EQ(1, moduleCloses.load());
    CFTP idle;
    EXPECT_EQ(0u, idle.Quit());
    EXPECT_EQ(1, moduleCloses.load());
}

TEST_F(FtpClient, ChangeDirectoryAndSetType) {
    FtpPeer peer;
    // Bytes after the PASS reply are dropped by the login, so that the CWD
    // reply is not taken from them.
    peer.Accept().Send("220 ready\r\n").Expect("USER anonymous\r\n").Send("331 pw\r\n");
    peer.Expect("PASS Plainsong@\r\n").Send("230-in\r\n230 done\r\n226 stray\r\n");
    peer.Expect("CWD /pub\r\n").Send("250-changed\r\n250 ok\r\n");
    peer.Expect("CWD nowhere\r\n").Send("550 no such directory\r\n");
    peer.Expect("CWD " + std::string(249, 'd') + "\r\n").Send("250 ok\r\n");
    peer.Expect("TYPE A\r\n").Send("200 ascii\r\n");
    peer.Expect("TYPE I\r\n").Send("504 not here\r\n");
    peer.Expect("CWD gone\r\n").Close();
    peer.Start();
    CFTP client;
    ASSERT_EQ(LoginOk, LogIn(client, peer));
    EXPECT_EQ(0u, client.ChangeDirectory("/pub"));
    EXPECT_EQ(2u, client.ChangeDirectory("nowhere"));
    // Refused here, not by the server: nothing is sent.
    EXPECT_EQ(ErrBadArgument, client.ChangeDirectory("x\r\nDELE y"));
    EXPECT_EQ(ErrBadArgument, client.ChangeDirectory("x\nDELE y"));
    EXPECT_EQ(ErrBadArgument, client.ChangeDirectory(std::string(250, 'd').c_str())) << "longer than a CWD line holds";
    EXPECT_EQ(ErrBadArgument, client.ChangeDirectory(nullptr));
    EXPECT_EQ(0u, client.ChangeDirectory(std::string(249, 'd').c_str())) << "the longest that fits";
    EXPECT_EQ(1u, client.SetType(2)) << "not sent";
    EXPECT_EQ(0u, client.SetType(0));
    EXPECT_EQ(3u, client.SetType(1));
    EXPECT_EQ(1u, client.ChangeDirectory("gone")) << "the server closed: no reply";
    EXPECT_EQ(2u, client.SetType(1)) << "no reply on a closed connection";
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "CWD /pub\r\nCWD nowhere\r\nCWD " + std::string(249, 'd') +
                  "\r\nTYPE A\r\nTYPE I\r\nCWD gone\r\n",
              peer.Control());
    client.Quit();
}

// A local file for an upload, removed again at the end.
class LocalFile {
public:
    LocalFile(const char* name, const std::string& content) : name_(name) {
        std::FILE* file = std::fopen(name, "wb");
        if (file) {
            std::fwrite(content.data(), 1, content.size(), file);
            std::fclose(file);
        }
    }
    ~LocalFile() { std::remove(name_); }
    const char* Name() const { return name_; }

private:
    const char* name_;
};

std::string Bytes(std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    return bytes;
}

struct UploadCase {
    const char* name;
    std::string content;
    bool fileExists;
    int stopAtCall;
    std::function<void(FtpPeer&)> script;  // after the login
    std::string commands;                   // after the login's, "PORT" standing for the PORT line
    std::string data;
    std::uint32_t result;
    std::vector<std::uint32_t> totals;
    bool passive = false;
};

// The running totals of an upload of SIZE bytes in blocks of 99, for the
// first CALLS progress calls.
std::vector<std::uint32_t> RunningTotals(std::uint32_t size, std::size_t calls) {
    std::vector<std::uint32_t> totals;
    for (std::uint32_t total = 0; total < size && totals.size() < calls;)
        totals.push_back(total = std::min<std::uint32_t>(total + 99, size));
    return totals;
}

// The server's side of an upload up to the data connection.
void ScriptStore(FtpPeer& p) {
    p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
    p.Expect("STOR up.bin\r\n").Send("150 go ahead\r\n").ConnectData();
}

TEST_F(FtpClient, UploadReadsAndReportsBlocksOf99AndSendsThemGathered) {
    const std::string content = Bytes(250);
    // The first block goes alone, then 330 blocks of 99 bytes fill one
    // gathered send; a stop at the 401st block leaves those 331 sent and the
    // 70 after them unsent, as a stop in the second block leaves the first.
    const std::string large = Bytes(70001);
    const std::vector<UploadCase> cases = {
        {"an empty file", "", true, -1, [](FtpPeer& p) { ScriptStore(p); p.ReadDataToEnd().Send("226 done\r\n"); },
         "TYPE I\r\nPORT\r\nSTOR up.bin\r\n", "", 0, {}},
        {"250 bytes", content, true, -1, [](FtpPeer& p) { ScriptStore(p); p.ReadDataToEnd().Send("226 done\r\n"); },
         "TYPE I\r\nPORT\r\nSTOR up.bin\r\n", content, 0, {99, 198, 250}},
        {"a progress stop", content, true, 0,
         [](FtpPeer& p) { ScriptStore(p); p.ReadDataToEnd().Send("226 done\r\n"); },
         "TYPE I\r\nPORT\r\nSTOR up.bin\r\n", content.substr(0, 99), ErrStopped, {99}},
        {"a progress stop with a final reply other than 2xx", content, true, 1,
         [](FtpPeer& p) { ScriptStore(p); p.ReadDataToEnd().Send("451 aborted\r\n"); },
         "TYPE I\r\nPORT\r\nSTOR up.bin\r\n", content.substr(0, 99), UploadNoDataPortOrRefused, {99, 198}},
        {"70001 bytes", large, true, -1, [](FtpPeer& p) { ScriptStore(p); p.ReadDataToEnd().Send("226 done\r\n"); },
         "TYPE I\r\nPORT\r\nSTOR up.bin\r\n", large, 0, RunningTotals(70001, 1000)},
        {"a progress stop after the first gathered send", large, true, 400,
         [](FtpPeer& p) { ScriptStore(p); p.ReadDataToEnd().Send("226 done\r\n"); },
         "TYPE I\r\nPORT\r\nSTOR up.bin\r\n", large.substr(0, 331 * 99), ErrStopped, RunningTotals(70001, 401)},
        // The first send fails: no block was sent, so none is reported.
        {"a data connection the server reset at once", content, true, -1,
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("STOR up.bin\r\n").ConnectData().ResetData().Send("150 go ahead\r\n");
             p.Send("226 done\r\n");
         },
         // Under wine the reset connection is not offered before the 226
         // that follows it, and that reply reads as the server's refusal.
#ifdef _WIN32
         "TYPE I\r\nPORT\r\nSTOR up.bin\r\n", "", UploadNoDataPortOrRefused, {}},
#else
         "TYPE I\r\nPORT\r\nSTOR up.bin\r\n", "", UploadDataFailed, {}},
#endif
        {"a local file that cannot be opened", "", false, -1,
         [](FtpPeer& p) { ScriptStore(p); p.ExpectDataClosed().Send("226 done\r\n"); },
         "TYPE I\r\nPORT\r\nSTOR up.bin\r\n", "", UploadDataFailed, {}},
        {"STOR answered 125 goes ahead", content.substr(0, 10), true, -1,
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("STOR up.bin\r\n").Send("125 already open\r\n").ConnectData();
             p.ReadDataToEnd().Send("250 stored\r\n");
         },
         "TYPE I\r\nPORT\r\nSTOR up.bin\r\n", content.substr(0, 10), 0, {10}},
        {"TYPE refused", content, true, -1, [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("500 no\r\n"); },
         "TYPE I\r\n", "", UploadCommandRefused, {}},
        {"PORT refused", content, true, -1,
         [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("501 no\r\n"); },
         "TYPE I\r\nPORT\r\n", "", UploadCommandRefused, {}},
        {"STOR refused", content, true, -1,
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("STOR up.bin\r\n").Send("553 not allowed\r\n");
         },
         "TYPE I\r\nPORT\r\nSTOR up.bin\r\n", "", UploadCommandRefused, {}},
        {"passive: 250 bytes", content, true, -1,
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPasv();
             p.Expect("STOR up.bin\r\n").Send("150 go ahead\r\n").AcceptData().ReadDataToEnd().Send("226 done\r\n");
         },
         "TYPE I\r\nPASV\r\nSTOR up.bin\r\n", content, 0, {99, 198, 250}, true},
        {"passive: PASV refused", content, true, -1,
         [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("200 binary\r\n").Expect("PASV\r\n").Send("502 no\r\n"); },
         "TYPE I\r\nPASV\r\n", "", UploadCommandRefused, {}, true},
        {"passive: a 227 naming a port that takes no connection", content, true, -1,
         [](FtpPeer& p) {
             int closed = 0;
             peer::CloseSocket(peer::ListenOnLoopback(1, &closed));
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").Expect("PASV\r\n");
             p.Send("227 Entering Passive Mode (127,0,0,1," + std::to_string(closed / 256) + "," +
                    std::to_string(closed % 256) + ")\r\n");
         },
         "TYPE I\r\nPASV\r\n", "", UploadNoDataPortOrRefused, {}, true},
    };
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(c.name);
        progressLog = ProgressLog{};
        progressLog.stopAtCall = c.stopAtCall;
        LocalFile file("ftp_upload_source.bin", c.content);
        FtpPeer peer;
        ScriptLogin(peer);
        c.script(peer);
        peer.ReadToEnd().Start();
        CFTP client;
        ASSERT_EQ(LoginOk, LogIn(client, peer));
        client.SetProgressCallback(LogProgress);
        client.SetPassive(c.passive);
        EXPECT_EQ(c.result, client.Upload(c.fileExists ? file.Name() : "no/such/file.bin", "up.bin"));
        EXPECT_FALSE(client.data.listener.IsOpen()) << "the data port is closed at the end";
        EXPECT_FALSE(client.data.connection.IsOpen());
        client.Quit();
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        std::string commands = c.commands;
        std::size_t port = commands.find("PORT\r\n");
        if (port != std::string::npos) commands.replace(port, 6, PortLine(client.dataPort));
        EXPECT_EQ(LoginBytes() + commands + "Quit\r\n", peer.Control());
        if (port != std::string::npos) {
            EXPECT_EQ(static_cast<int>(client.dataPort & 0xFFFF), peer.AnnouncedPort());
        }
        EXPECT_EQ(c.data, peer.Data());
        EXPECT_EQ(c.totals, progressLog.totals);
        EXPECT_TRUE(progressLog.flagWasZero);
    }
}

TEST_F(FtpClient, UploadRefusesARemoteNameHoldingALineBreakBeforeSendingAnything) {
    const std::string longest(192, 'n');  // "STOR ", it and CRLF fill the line's 199 characters
    FtpPeer peer;
    // The longest name gets past the refusal: TYPE is its first command.
    ScriptLogin(peer).Expect("TYPE I\r\n").Send("500 no\r\n").ReadToEnd().Start();
    CFTP client;
    ASSERT_EQ(LoginOk, LogIn(client, peer));
    const std::uint32_t port = client.dataPort;
    EXPECT_EQ(ErrBadArgument, client.Upload("any.bin", "up.bin\r\nDELE important"));
    EXPECT_EQ(ErrBadArgument, client.Upload("any.bin", "up.bin\nDELE important"));
    EXPECT_EQ(ErrBadArgument, client.Upload("any.bin", (longest + "n").c_str()));
    EXPECT_EQ(ErrBadArgument, client.Upload("any.bin", nullptr));
    EXPECT_EQ(port, client.dataPort);
    EXPECT_FALSE(client.data.listener.IsOpen()) << "no data port was opened for a refused name";
    EXPECT_EQ(UploadCommandRefused, client.Upload("any.bin", longest.c_str()));
    client.Quit();
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "TYPE I\r\nQuit\r\n", peer.Control());
}

TEST_F(FtpClient, UploadGivesUpAfterFiftyPortsInUseWithoutSendingAnything) {
    HeldPorts held(20000);
    ASSERT_TRUE(held.Held());
    FtpPeer peer;
    ScriptLogin(peer).ReadToEnd().Start();
    CFTP client;
    ASSERT_EQ(LoginOk, LogIn(client, peer));
    client.dataPort = held.First();
    LocalFile file("ftp_upload_source.bin", "abc");
    EXPECT_EQ(UploadNoDataPortOrRefused, client.Upload(file.Name(), "up.bin"));
    EXPECT_EQ(held.First() + 50, client.dataPort);
    client.Quit();
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "Quit\r\n", peer.Control());
}

TEST_F(FtpClient, ADataConnectionFromAnotherAddressThanTheServersIsRefused) {
    if (!FtpPeer::SecondLoopbackUsable()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    const std::string content = Bytes(120);
    LocalFile file("ftp_upload_source.bin", content);
    FtpPeer peer;
    ScriptLogin(peer);
    peer.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
    peer.Expect("STOR up.bin\r\n").Send("150 go ahead\r\n");
    peer.ConnectData("127.0.0.2").ExpectDataClosed();
    peer.ConnectData("127.0.0.1").ReadDataToEnd().Send("226 done\r\n").ReadToEnd().Start();
    CFTP client;
    ASSERT_EQ(LoginOk, LogIn(client, peer));
    EXPECT_EQ(0u, client.Upload(file.Name(), "up.bin"));
    client.Quit();
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(content, peer.Data()) << "only the server's own connection carries the file";
}

TEST_F(FtpClient, ThePortAnnouncementSplitsThePortIntoTwoDecimalBytes) {
    FtpPeer peer;
    ScriptLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("500 no\r\n").ReadToEnd();
    peer.Start();
    CFTP client;
    ASSERT_EQ(LoginOk, LogIn(client, peer));
    // Both bytes above 127, so that a byte taken as a signed character or
    // the port written whole would show.
    client.dataPort = 50175;  // 0xC3FF
    EXPECT_EQ(UploadCommandRefused, client.Upload("any.bin", "up.bin"));
    client.Quit();
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    if (client.dataPort != 50175) GTEST_SKIP() << "port 50175 is in use here";
    EXPECT_EQ(LoginBytes() + "TYPE I\r\nPORT 127,0,0,1,195,255\r\nQuit\r\n", peer.Control());
}

// The data port listens on the address the control connection leaves from,
// the one PORT names, not on every address of the machine.
class ListeningClient : public CFTP {
public:
    using CFTP::OpenDataPort;
};

TEST_F(FtpClient, TheDataPortListensOnTheControlConnectionsLocalAddress) {
    FtpPeer peer;
    ScriptLogin(peer).ReadToEnd().Start();
    ListeningClient client;
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
    char local[24];
    ASSERT_STREQ("127.0.0.1", client.control.LocalAddress(local, sizeof local));
    ASSERT_TRUE(client.OpenDataPort());
    winsock::SocketAddressIn bound{};
    int length = sizeof bound;
    {
        SocketUse use(client.data.listener);
        ASSERT_TRUE(use);
        ASSERT_EQ(0, winsockTable.getsockname(use.Handle(), reinterpret_cast<winsock::SocketAddress*>(&bound),
                                              &length));
    }
    EXPECT_STREQ("127.0.0.1", winsockTable.inet_ntoa(bound.address)) << "not every address (0.0.0.0)";
    const std::int32_t dataPort = static_cast<std::int32_t>(client.dataPort & 0xFFFFu);
    EXPECT_EQ(dataPort, winsockTable.ntohs(bound.port));
    C_WSClient caller;
    EXPECT_EQ(0, caller.Connect(dataPort, "127.0.0.1"));
    // Another local address does not reach the port.
    if (FtpPeer::SecondLoopbackUsable()) {
        EXPECT_EQ(2, caller.Connect(dataPort, "127.0.0.2"));
    }
    caller.Close();
    client.Quit();
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "Quit\r\n", peer.Control());
}

// Replies the server never ends, or never sends as replies, end the login
// by the wait time-out (lowered here) with no greeting taken, while the
// server is still there.
class FtpClientTimeouts : public FtpClient {
protected:
    static constexpr int WaitMs = 400;
    void SetUp() override {
        FtpClient::SetUp();
        ASSERT_EQ(StatusOk, QuilloConfigure("wait-timeout-ms", std::to_string(WaitMs).c_str()));
    }
    void TearDown() override {
        QuilloConfigure("wait-timeout-ms", "120000");
        FtpClient::TearDown();
    }
};

// A reply that comes only after its wait has passed is no answer to the next
// command: once a reply of the session is lost, none after it is taken, so a
// late "250" never makes a refused CWD pass.
TEST_F(FtpClientTimeouts, AReplyTooLateIsTakenForNothingAfterIt) {
    // The 250 goes once the client has given up on it, and the next command
    // only once it waits on the client's side.
    std::atomic<bool> gaveUp{false}, lateSent{false};
    FtpPeer peer;
    ScriptAnonymousLogin(peer).Expect("CWD slow\r\n");
    peer.Run([&gaveUp] { WaitUntil([&gaveUp] { return gaveUp.load(); }); });
    peer.Send("250 late\r\n").Run([&lateSent] { lateSent.store(true); });
    peer.Expect("CWD missing\r\n").ReadToEnd();
    peer.Start();
    CFTP client;
    ASSERT_EQ(LoginOk, LogIn(client, peer));
    EXPECT_EQ(1u, client.ChangeDirectory("slow")) << "no reply within the wait";
    gaveUp.store(true);
    EXPECT_TRUE(WaitUntil([&] { return lateSent.load() && client.control.Readable(); }));
    EXPECT_NE(0u, client.ChangeDirectory("missing")) << "the late 250 answered the next command";
    EXPECT_EQ(0, client.lastReplyCode);
    client.Quit();
    // The late reply is still unread on the client's side, so its close may
    // reach the peer as a reset: what counts is what the peer was sent.
    peer.Finish();
    EXPECT_NE(std::string::npos, peer.Control().find("CWD slow\r\nCWD missing\r\n"));
}

// A server that goes on sending after its reply to PASS does not hold the
// login: what waits beyond the reply is dropped, but no more than one reply
// may hold within one wait. Bytes that keep coming put the session out of
// step, so the next command gets no reply; a trickle is read as the reply
// to it and ends within that reply's wait.
TEST_F(FtpClientTimeouts, AServerThatKeepsSendingAfterTheLoginDoesNotHoldIt) {
    for (int pauseMs : {0, 40}) {
        SCOPED_TRACE(pauseMs == 0 ? "as fast as it goes" : "a trickle");
        FtpPeer peer;
        ScriptAnonymousLogin(peer).SendEndlessly("230-and there is more\r\n", pauseMs);
        peer.Start();
        CFTP client;
        EXPECT_EQ(LoginOk, LogIn(client, peer));
        EXPECT_EQ(1u, client.ChangeDirectory("pub")) << "no reply";
        EXPECT_EQ(0, client.lastReplyCode);
        client.Quit();
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    }
}

TEST_F(FtpClientTimeouts, AGreetingThatIsNoReplyEndsTheLoginWithinItsBound) {
    const std::string mebibyte(1 << 20, 'x');
    const struct {
        const char* name;
        std::function<void(FtpPeer&)> script;  // after the accept
        bool readsControl;                      // the peer reads what the client sends
    } cases[] = {
        {"\"220-\" lines for ever, as fast as they go", [](FtpPeer& p) { p.SendEndlessly("220-more\r\n", 0); },
         false},
        {"\"220-\" lines for ever, slowly", [](FtpPeer& p) { p.SendEndlessly("220-more\r\n", 40); }, false},
        {"120 for ever", [](FtpPeer& p) { p.SendEndlessly("120 ready in a moment\r\n", 20); }, false},
        {"a line of a mebibyte", [mebibyte](FtpPeer& p) { p.SendUnread("220 " + mebibyte + "\r\n").ReadToEnd(); },
         false},
        {"a line never ended", [](FtpPeer& p) { p.Send("220 ready"); }, true},
        {"a multi-line reply never ended", [](FtpPeer& p) { p.Send("220-Welcome\r\n221 ready\r\n"); }, true},
        {"letters for a code", [](FtpPeer& p) { p.Send("abc ready\r\n220 ready\r\n"); }, true},
        {"two digits", [](FtpPeer& p) { p.Send("22 ready\r\n220 ready\r\n"); }, true},
        {"a letter among the digits", [](FtpPeer& p) { p.Send("2x0 ready\r\n220 ready\r\n"); }, true},
        {"a space before the code", [](FtpPeer& p) { p.Send(" 220 ready\r\n220 ready\r\n"); }, true},
        // A reply line is three digits and then a space or a "-".
        {"a code of ten digits", [](FtpPeer& p) { p.Send("2147483648 hi\r\n220 ready\r\n"); }, true},
        {"four digits", [](FtpPeer& p) { p.Send("2200 ready\r\n220 ready\r\n"); }, true},
        {"the code and a letter", [](FtpPeer& p) { p.Send("220x ready\r\n220 ready\r\n"); }, true},
        {"the code and a tab", [](FtpPeer& p) { p.Send("220\tready\r\n220 ready\r\n"); }, true},
        {"the code alone", [](FtpPeer& p) { p.Send("220\r\n220 ready\r\n"); }, true},
        {"an empty line", [](FtpPeer& p) { p.Send("\r\n220 ready\r\n"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        peer.Accept();
        c.script(peer);
        if (c.readsControl) peer.ReadToEnd();
        peer.Start();
        CFTP client;
        // The client gives up before the server does: the server's script
        // fails when the client is still there at the end of its wait.
        EXPECT_EQ(LoginNoGreeting, LogIn(client, peer));
        EXPECT_EQ(0, client.lastReplyCode);
        client.Quit();
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        if (c.readsControl) {
            EXPECT_EQ("Quit\r\n", peer.Control()) << "no USER after what is no greeting";
        }
    }
}

}  // namespace
}  // namespace quillo::test
