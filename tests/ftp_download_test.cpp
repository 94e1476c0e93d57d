// FTP downloads, direct over an active data connection and through an HTTP
// proxy, against scripted peers: the exact bytes sent, every call of the
// receive callback in order, and the result.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame/settings.h"
#include "ftp/ftp_download.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/scripted_peer.h"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

namespace quillo::test {
namespace {

// One recorded call of the receive callback. The data pointer is reduced to whether there was one,
// because the buffer behind it is reused from block to block and says nothing after the call.
// Equality over the three fields lets a whole sequence of calls be compared as a vector.
struct Call {
    StatusCode status;
    std::uint32_t length;
    bool hasData;
    bool operator==(const Call& other) const {
        return status == other.status && length == other.length && hasData == other.hasData;
    }
};
// GoogleTest finds this by argument lookup when a comparison of calls fails, so a five-byte block
// prints as {0x0, 5, data}. std::hex stays in force on the stream, hence std::dec before the
// length, which would otherwise print in hex.
void PrintTo(const Call& call, std::ostream* out) {
    *out << "{0x" << std::hex << call.status << std::dec << ", " << call.length << (call.hasData ? ", data}" : "}");
}
// What a delivered block looks like to the callback: status 0 and a data pointer. Block(5) matches
// a call carrying "hello".
Call Block(std::uint32_t length) { return {0, length, true}; }
// What the closing call looks like: length 0 and no data, with the outcome of the download in the
// status. Final(0) is a clean end.
Call Final(StatusCode status) { return {status, 0, false}; }

// Blocks handed to any receiver so far: a server's script waits on it for
// the client to have taken what was sent.
std::atomic<int> blocksReceived{0};

// The caller's side of a download: every call, the bytes of the blocks,
// and what it answers.
struct Receiver {
    // Holds the closing call as well as the blocks, so a download of one block leaves two entries
    // here.
    std::vector<Call> calls;
    std::string bytes;
    // Counted from zero over the blocks. The default of -1 matches no block, because the index
    // compared with it starts at 0.
    int stopAtBlock = -1;
    StatusCode stopWith = 0;
    // An arbitrary value that differs from the download's own results in these tests: getting it
    // back from Download shows that the answer of the closing call was passed through. A download
    // refused before its data, or stopped by the callback, returns something else.
    StatusCode finalResult = 0x5A5A;  // what the final call returns
    // Runs on the thread that makes the callback, after the block has been counted and before it
    // is answered. It is skipped for a block that meets the byte limit, since Receive returns
    // before reaching it.
    std::function<void()> onBlock;
    std::uint32_t largestBlock = 0;
    bool dataBeyondBuffer = false;
    bool keepBytes = true;            // false: count them only
    std::uint64_t total = 0;
    std::uint64_t stopAfterBytes = 0;  // stop (with stopWith) once this many came; 0 never

    // Static because the client takes a plain function and an integer. The integer is the address
    // that Context() gave out, turned back into the Receiver here. The call is recorded before
    // anything is decided, so a call that stops the download is in the list too.
    static StatusCode Receive(StatusCode status, std::uint32_t length, const void* data, std::uintptr_t context) {
        Receiver* self = reinterpret_cast<Receiver*>(context);
        self->calls.push_back({status, length, data != nullptr});
        // No data marks the closing call. It adds nothing to the block counter or the byte total,
        // which a waiting server script would otherwise take for a block received.
        if (!data) return self->finalResult;
        // Raised once the client has the block in its buffer, which is what a waiting script needs
        // to know. The bookkeeping below may still be running when the script's thread wakes.
        blocksReceived.fetch_add(1);
        if (self->keepBytes) self->bytes.append(static_cast<const char*>(data), length);
        self->total += length;
        if (length > self->largestBlock) self->largestBlock = length;
        // Checked after the whole block is added, so the total can pass the limit by part of a
        // block. With the limit at 100 and blocks of 60, the stop comes on the second block with a
        // total of 120.
        if (self->stopAfterBytes != 0 && self->total >= self->stopAfterBytes) return self->stopWith;
        // Counts the blocks recorded so far, the current one included, so the first block gives 1
        // and has index 0. With stopAtBlock at 0 the comparison 1 - 1 == 0 holds and the first
        // block is answered with stopWith.
        int block = 0;
        for (const Call& c : self->calls) block += c.hasData ? 1 : 0;
        if (self->onBlock) self->onBlock();
        return block - 1 == self->stopAtBlock ? self->stopWith : 0;
    }
    // The address travels as an integer, so the Receiver must stay where it is and outlive the
    // download it is given to.
    std::uintptr_t Context() { return reinterpret_cast<std::uintptr_t>(this); }
};

// Gives the tests a receive buffer of the size the client asks for and one call that starts a
// download into it. The tests then compare what the Receiver recorded with what the peer read on
// the control connection.
class FtpDownload : public FtpFixture {
protected:
    void SetUp() override {
        FtpFixture::SetUp();
        // Exactly the capacity the client requires: the tests show that a capacity one byte
        // smaller ends the download with ErrOutOfMemory before a command is sent.
        buffer_.assign(FtpDownloadCapacity, 0);
    }
    // Joins the receiver's callback and context with the fixture's buffer. The capacity is only
    // what the client is told. It may be stated smaller than the buffer to test the refusal, but a
    // larger one would let the client write past the end.
    StatusCode Fetch(CFTPAsync& client, Receiver& receiver, const char* path, std::uint32_t type,
                     std::uint32_t capacity = FtpDownloadCapacity) {
        return client.Download(path, Receiver::Receive, receiver.Context(), buffer_.data(), capacity, type);
    }
    // There is one buffer for each fixture, so a test may have only one download running at a
    // time.
    std::vector<char> buffer_;
};


// The path is the server's from the login directory, as the URL names it
// (the parser has taken off the "/" after the host and decoded the first
// character): no "/" is put before it, and its escapes are decoded.
TEST_F(FtpDownload, TheCommandFollowsThePathAndTheTransferType) {
    struct Case {
        const char* path;
        std::uint32_t type;
        const char* command;
    };
    // The type matters only in choosing the command: FtpTypeDirectory turns a file path into a
    // LIST, while a path that is empty or ends in "/" is listed under the other types too. An
    // empty path also drops the space after LIST.
    const Case cases[] = {
        {"pub/file.txt", FtpTypeImage, "RETR pub/file.txt\r\n"},
        {"pub/file.txt", FtpTypeAscii, "RETR pub/file.txt\r\n"},
        {"pub/file.txt", FtpTypeDirectory, "LIST pub/file.txt\r\n"},
        {"pub/", FtpTypeImage, "LIST pub/\r\n"},
        {"", FtpTypeAscii, "LIST\r\n"},  // the login directory itself
        {"/etc/motd", FtpTypeImage, "RETR /etc/motd\r\n"},  // ftp://host/%2Fetc/motd: absolute
        {"with%20space.txt", FtpTypeImage, "RETR with space.txt\r\n"},
        {"a%2fb%2Fc", FtpTypeImage, "RETR a/b/c\r\n"},
        {"%41", FtpTypeImage, "RETR %41\r\n"},  // ftp://host/%2541: the parser's "%" stays one
        {"50%", FtpTypeImage, "RETR 50%\r\n"},  // no whole escape: as written
        {"a%zzb", FtpTypeImage, "RETR a%zzb\r\n"},
        {"caf%E9/", FtpTypeImage, "LIST caf\xE9/\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " type " + std::to_string(c.type));
        FtpPeer peer;
        ScriptLogin(peer);
        ScriptRetrieve(peer, c.command).SendData("hello").CloseData().Send("226 done\r\n");
        // The download itself sends the quit once the transfer is over. The test makes no call for
        // it, and the script fails if it does not come.
        peer.Expect("Quit\r\n").ReadToEnd().Start();
        CFTPAsync client;
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        Receiver receiver;
        // After a transfer that ran, Download hands back what the closing call returned, not a
        // status of its own.
        EXPECT_EQ(receiver.finalResult, Fetch(client, receiver, c.path, c.type));
        EXPECT_EQ((std::vector<Call>{Block(5), Final(0)}), receiver.calls);
        EXPECT_EQ("hello", receiver.bytes);
        EXPECT_FALSE(client.control.connection.IsOpen());
        EXPECT_FALSE(client.data.listener.IsOpen());
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        // "TYPE I" is expected in the ASCII rows as well: the requested type is not what this
        // command carries. The PORT line is built from the client's own port, which is settled
        // only during the run.
        EXPECT_EQ(LoginBytes() + "TYPE I\r\n" + PortLine(client.dataPort) + c.command + "Quit\r\n", peer.Control());
        // The client's port counter may be wider than a port number, and only its low 16 bits go
        // into the PORT line. A counter of 0x10400 would be announced as port 0x0400, which is
        // 1024.
        EXPECT_EQ(static_cast<int>(client.dataPort & 0xFFFF), peer.AnnouncedPort());
    }
}

// A row gives the server's side as a script, then the bytes, the calls and the result expected of
// the client. The fields with defaults stand last so that the rows that do not need them can leave
// them out.
struct EndCase {
    const char* name;
    const char* path;
    std::function<void(FtpPeer&)> script;  // after the login
    std::string sent;                       // after the login, "PORT" standing for the PORT line
    // Left empty for the big file alone, where how the network splits the data decides the number
    // of blocks. The loop then checks the bytes and the bounds instead of an exact list.
    std::vector<Call> calls;
    StatusCode result;
    // True where Download has closed the control connection by the time it returns. That is not
    // the same as having sent "Quit": when the server closes first, the connection is closed with
    // no quit among the bytes.
    bool quits;
    std::uint32_t capacity = FtpDownloadCapacity;
    int stopAtBlock = -1;
};

TEST_F(FtpDownload, EveryEndMakesOneFinalCallWithItsStatus) {
    // With blocks of at most 32768 bytes this takes three at least: 32768 + 32768 + 4464 = 70000.
    const std::string big(70000, 'x');
    // The results fall into three groups. DownloadNotStarted leaves the control connection open,
    // as for a short capacity or a TYPE answered 504. DownloadRefused comes with the connection
    // closed. Once the data has begun, the result is the callback's own answer, and a failure
    // shows only in the status of the closing call.
    const std::vector<EndCase> cases = {
        {"RETR answered 550", "pub/file.txt",
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("RETR pub/file.txt\r\n").Send("550 no such file\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Final(ErrBadResponse)}, DownloadRefused, true},
        {"RETR answered 125 goes ahead as 150 does", "pub/file.txt",
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("RETR pub/file.txt\r\n").Send("125 already open\r\n").ConnectData();
             p.SendData("abc").CloseData().Send("226 done\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(3), Final(0)}, 0x5A5A, true},
        {"RETR answered 120 is refused", "pub/file.txt",
         [](FtpPeer& p) {
             // 120 belongs to the same 1xx class as 125 and 150, so the class of the reply is not
             // enough to begin the transfer: the client has to look at the whole code.
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("RETR pub/file.txt\r\n").Send("120 later\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Final(ErrBadResponse)}, DownloadRefused, true},
        {"150 and at once 425", "pub/file.txt",
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             // Both replies leave in one send, so the 425 can reach the client in the same receive
             // as the 150. A client that then watched only the socket would miss a reply it
             // already holds and wait for a connection that does not come.
             p.Expect("RETR pub/file.txt\r\n").Send("150 opening\r\n425 cannot open data connection\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Final(ErrFtpErrorReply)}, DownloadRefused, true},
        {"a stop on the first block", "pub/file.txt",
         [](FtpPeer& p) { ScriptRetrieve(p, "RETR pub/file.txt\r\n").SendData("first").ReadDataToEnd(); },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(5), Final(0x1234)}, 0x1234, true,
         FtpDownloadCapacity, 0},
        {"70,000 bytes", "big.bin",
         [big](FtpPeer& p) {
             ScriptRetrieve(p, "RETR big.bin\r\n").SendData(big).CloseData().Send("226 done\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR big.bin\r\nQuit\r\n", {}, 0x5A5A, true},
        // Whether the file came whole is the server's word after the data.
        {"250 after the data is success too", "pub/file.txt",
         [](FtpPeer& p) {
             ScriptRetrieve(p, "RETR pub/file.txt\r\n").SendData("abcd").CloseData().Send("250 done\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(4), Final(0)}, 0x5A5A, true},
        {"a multi-line 226 after the data", "pub/file.txt",
         [](FtpPeer& p) {
             ScriptRetrieve(p, "RETR pub/file.txt\r\n").SendData("abcd").CloseData();
             // A reply opened by "226-" runs to the line that begins "226 ". The 451 in between is
             // text. Taken as a reply of its own it would turn this success into ErrRequestFailed.
             p.Send("226-Transfer complete\r\n451 this line is text\r\n226 bye\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(4), Final(0)}, 0x5A5A, true},
        {"426 after part of the file", "pub/file.txt",
         [](FtpPeer& p) {
             ScriptRetrieve(p, "RETR pub/file.txt\r\n").SendData("abcd").CloseData();
             // The four bytes have already been handed on when the 426 arrives, so the failure can
             // be told only in the closing call. The caller has to treat the blocks as provisional
             // until then.
             p.Send("426 Connection closed; transfer aborted\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(4), Final(ErrRequestFailed)}, 0x5A5A, true},
        {"a final reply whose code is no number", "pub/file.txt",
         [](FtpPeer& p) {
             // The leading 2 is not enough for success: the code has to be a number as a whole, or
             // the transfer counts as failed.
             ScriptRetrieve(p, "RETR pub/file.txt\r\n").SendData("abcd").CloseData().Send("2x6 done\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(4), Final(ErrRequestFailed)}, 0x5A5A, true},
        {"the control connection closed after the data, no final reply", "pub/file.txt",
         [](FtpPeer& p) { ScriptRetrieve(p, "RETR pub/file.txt\r\n").SendData("abcd").CloseData().Close(); },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\n", {Block(4), Final(ErrRequestFailed)}, 0x5A5A, true},
        {"the size the 150 announced, all of it", "pub/file.txt",
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("RETR pub/file.txt\r\n");
             // The number in the parentheses is checked against the bytes that arrive: 6 announced
             // and the 6 of "abcdef" delivered, so the 226 stands.
             p.Send("150 Opening BINARY mode data connection for /pub/file.txt (6 bytes).\r\n").ConnectData();
             p.SendData("abcdef").CloseData().Send("226 Transfer complete.\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(6), Final(0)}, 0x5A5A, true},
        {"fewer bytes than the 150 announced, though the server says 226", "pub/file.txt",
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             p.Expect("RETR pub/file.txt\r\n");
             // One more than is sent: 7 announced against the 6 bytes of "abcdef". The shortfall
             // outweighs the 226 that follows, and the closing call reports ErrRequestFailed.
             p.Send("150 Opening BINARY mode data connection for /pub/file.txt (7 bytes).\r\n").ConnectData();
             p.SendData("abcdef").CloseData().Send("226 Transfer complete.\r\n");
         },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(6), Final(ErrRequestFailed)}, 0x5A5A,
         true},
        {"a receive that fails is no end of the data", "pub/file.txt",
         [](FtpPeer& p) {
             // The reset only once the client has the bytes: a reset drops
             // what its receiver has not read.
             const int before = blocksReceived.load();
             ScriptRetrieve(p, "RETR pub/file.txt\r\n").SendData("part");
             // The count was taken while the script was being built, before the peer starts, so
             // this download's block is certain to raise it. It is captured by value because the
             // step runs after the function that built it has returned.
             p.Run([before] { WaitUntil([before] { return blocksReceived.load() > before; }); }).ResetData();
         },
         "TYPE I\r\nPORT\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(4), Final(ErrRequestFailed)}, 0x5A5A, true},
        {"a capacity one byte short", "pub/file.txt", [](FtpPeer&) {}, "", {Final(ErrOutOfMemory)},
         DownloadNotStarted, false, FtpDownloadCapacity - 1},
        {"TYPE refused", "pub/file.txt", [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("504 no\r\n"); }, "TYPE I\r\n",
         {Final(ErrBadResponse)}, DownloadNotStarted, false},
        {"TYPE answered 350", "pub/file.txt", [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("350 more\r\n"); },
         "TYPE I\r\nQuit\r\n", {Final(ErrBadResponse)}, DownloadRefused, true},
        {"PORT refused", "pub/file.txt",
         [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("500 no\r\n"); },
         "TYPE I\r\nPORT\r\nQuit\r\n", {Final(ErrBadResponse)}, DownloadRefused, true},
        // Refused before the download sends anything, as a URL no command
        // line can carry.
        {"a path holding a line feed", "pub/file.txt\nDELE x", [](FtpPeer&) {}, "Quit\r\n",
         {Final(ErrUnsupportedUrl)}, DownloadRefused, true},
        {"a path whose escapes decode to CR LF", "pub/file.txt%0D%0ADELE x", [](FtpPeer&) {}, "Quit\r\n",
         {Final(ErrUnsupportedUrl)}, DownloadRefused, true},
        {"a path whose escape decodes to a zero byte", "pub/%00.txt", [](FtpPeer&) {}, "Quit\r\n",
         {Final(ErrUnsupportedUrl)}, DownloadRefused, true},
        {"a path that begins with a line feed", "\nDELE x", [](FtpPeer&) {}, "Quit\r\n",
         {Final(ErrUnsupportedUrl)}, DownloadRefused, true},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        ScriptLogin(peer);
        c.script(peer);
        // Reads whatever the client still sends, without judging it. The exact bytes, including
        // whether a quit came, are compared at the end of the loop.
        peer.ReadToEnd().Start();
        CFTPAsync client;
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        Receiver receiver;
        // The stop value is given in all rows but has an effect only where stopAtBlock names a
        // block. With -1 the callback answers blocks with 0 and the download runs on.
        receiver.stopAtBlock = c.stopAtBlock;
        receiver.stopWith = 0x1234;
        EXPECT_EQ(c.result, Fetch(client, receiver, c.path, FtpTypeImage, c.capacity));
        EXPECT_EQ(c.quits, !client.control.connection.IsOpen());
        if (c.calls.empty()) {  // the big file: blocks of at most 32768, then the end
            EXPECT_EQ(big, receiver.bytes);
            EXPECT_LE(receiver.largestBlock, FtpDownloadCapacity);
            // Three blocks and the closing call make four entries. There may be more, since a
            // receive can return less than the buffer holds.
            EXPECT_GE(receiver.calls.size(), 4u) << "70,000 bytes need three blocks at least";
            EXPECT_EQ(Final(0), receiver.calls.back());
        } else {
            EXPECT_EQ(c.calls, receiver.calls);
        }
        // Rows that leave the control connection open need this, or the peer would go on reading
        // and its script would not finish. Where the download has already quit, it adds no bytes,
        // as the comparison below confirms.
        client.Quit();
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        std::string sent = c.sent;
        std::size_t port = sent.find("PORT\r\n");
        // The placeholder is six characters long, counting CR and LF. The real line can be built
        // only now, because the client picks its data port during the download.
        if (port != std::string::npos) sent.replace(port, 6, PortLine(client.dataPort));
        if (!c.quits) sent += "Quit\r\n";  // the test's own
        EXPECT_EQ(LoginBytes() + sent, peer.Control());
    }
}

TEST_F(FtpDownload, FiftyPortsInUseEndTheDownloadBeforeAnythingIsSent) {
    // Keeps a run of ports occupied so that the client cannot listen on them. The client is
    // pointed at the first of them below, after the login.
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
    // The counter stands 50 past its start when the client gives up, so a later download would
    // begin with the ports after the occupied run.
    EXPECT_EQ(held.First() + 50, client.dataPort);
    client.Quit();
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    // Not even TYPE was sent: the data listener is opened before the first command. That is why
    // the control connection is still usable and the test has to send the quit.
    EXPECT_EQ(LoginBytes() + "Quit\r\n", peer.Control());
}

// ---- passive data connections and restart offsets

struct PassiveCase {
    const char* name;
    const char* path;
    bool passive;
    // Zero means from the beginning, and then no REST is sent at all. Any other value in a row
    // goes out as "REST n" between the PASV or PORT exchange and the RETR.
    std::uint64_t offset;
    std::function<void(FtpPeer&)> script;  // after the login
    std::string sent;                       // after the login, "PORT" standing for the PORT line
    std::vector<Call> calls;
    StatusCode result;
};

TEST_F(FtpDownload, PassiveConnectionsAndRestartOffsetsSendTheirCommands) {
    const std::vector<PassiveCase> cases = {
        {"passive", "pub/file.txt", true, 0,
         [](FtpPeer& p) {
             ScriptPassiveRetrieve(p, "RETR pub/file.txt\r\n").SendData("hello").CloseData().Send("226 done\r\n");
         },
         "TYPE I\r\nPASV\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(5), Final(0)}, 0x5A5A},
        // The peer listens on 127.0.0.1 only: the data can only come from a
        // connection to the control connection's peer.
        {"a 227 naming another address", "pub/file.txt", true, 0,
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPasv("127,0,0,2");
             p.Expect("RETR pub/file.txt\r\n").Send("150 opening\r\n").AcceptData();
             p.SendData("hello").CloseData().Send("226 done\r\n");
         },
         "TYPE I\r\nPASV\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(5), Final(0)}, 0x5A5A},
        {"a passive listing", "pub/", true, 0,
         [](FtpPeer& p) {
             ScriptPassiveRetrieve(p, "LIST pub/\r\n").SendData("a\r\n").CloseData().Send("226 done\r\n");
         },
         "TYPE I\r\nPASV\r\nLIST pub/\r\nQuit\r\n", {Block(3), Final(0)}, 0x5A5A},
        // The 150 may announce the rest or the whole file.
        {"passive, resumed at 100", "pub/file.txt", true, 100,
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPasv();
             p.Expect("REST 100\r\n").Send("350 Restart position accepted (100).\r\n");
             // Here the server counts the whole file: 104 announced less the 100 skipped leaves 4,
             // which is the length of "tail". Comparing 104 with the 4 bytes received would make a
             // complete download look cut short.
             p.Expect("RETR pub/file.txt\r\n").Send("150 Opening BINARY mode data connection (104 bytes).\r\n");
             p.AcceptData().SendData("tail").CloseData().Send("226 done\r\n");
         },
         "TYPE I\r\nPASV\r\nREST 100\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(4), Final(0)}, 0x5A5A},
        {"active, resumed at 12345678901", "pub/file.txt", false, 12345678901ull,
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             // This offset is beyond 4294967295, the largest 32-bit value, so it reaches the
             // command intact only if it is carried in 64 bits. The 150 that follows announces
             // just the remaining 4 bytes, the other reading a client has to accept.
             p.Expect("REST 12345678901\r\n").Send("350 ok\r\n");
             p.Expect("RETR pub/file.txt\r\n").Send("150 Opening (4 bytes).\r\n").ConnectData();
             p.SendData("tail").CloseData().Send("226 done\r\n");
         },
         "TYPE I\r\nPORT\r\nREST 12345678901\r\nRETR pub/file.txt\r\nQuit\r\n", {Block(4), Final(0)}, 0x5A5A},
        {"REST answered 502: no RETR", "pub/file.txt", true, 100,
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPasv();
             // After a refused REST a RETR would deliver the file from its beginning, and the
             // caller would append it at offset 100. The download therefore ends without sending
             // it.
             p.Expect("REST 100\r\n").Send("502 REST not implemented\r\n");
         },
         "TYPE I\r\nPASV\r\nREST 100\r\nQuit\r\n", {Final(ErrBadResponse)}, DownloadRefused},
        {"REST answered 200: no RETR", "pub/file.txt", false, 7,
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
             // 200 is a success code, yet not the 350 that REST calls for. Nothing in it says the
             // offset was taken, so it is treated like a refusal.
             p.Expect("REST 7\r\n").Send("200 fine\r\n");
         },
         "TYPE I\r\nPORT\r\nREST 7\r\nQuit\r\n", {Final(ErrBadResponse)}, DownloadRefused},
        {"a listing cannot resume: nothing but the quit is sent", "pub/", true, 100, [](FtpPeer&) {}, "Quit\r\n",
         {Final(ErrBadArgument)}, DownloadRefused},
    };
    for (const PassiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        ScriptLogin(peer);
        c.script(peer);
        peer.ReadToEnd().Start();
        CFTPAsync client;
        // Both choices are made before the login and have to last through it: the download reads
        // them only when it starts.
        client.SetPassive(c.passive);
        client.SetRestartOffset(c.offset);
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        Receiver receiver;
        EXPECT_EQ(c.result, Fetch(client, receiver, c.path, FtpTypeImage));
        EXPECT_EQ(c.calls, receiver.calls);
        EXPECT_FALSE(client.control.connection.IsOpen());
        EXPECT_FALSE(client.data.connection.IsOpen());
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        std::string sent = c.sent;
        std::size_t port = sent.find("PORT\r\n");
        if (port != std::string::npos) sent.replace(port, 6, PortLine(client.dataPort));
        EXPECT_EQ(LoginBytes() + sent, peer.Control());
    }
}

// A 227 the client cannot use ends the download before the command, with
// the reply kept for the caller to show; so does a port that takes no
// connection, whether refused at once or never answered (the connect
// time-out, lowered here, ends the wait).
TEST_F(FtpDownload, APassiveReplyThatCannotBeUsedEndsTheDownloadBeforeTheCommand) {
    // The setting is shared by the whole module, so the old value is kept and put back at the end
    // of the test. Otherwise later tests would connect under the 300 ms limit.
    const std::int32_t previousConnect = moduleSettings.connectTimeoutMs.exchange(300);
    peer::UnansweringPort silent;
    ASSERT_TRUE(silent.Ready());
    int closed = 0;
    // Opening a listener and closing it again yields a port number on which nothing listens any
    // more, so a connection to it is refused at once. The silent port above covers the other way
    // to fail, where no answer comes.
    peer::CloseSocket(peer::ListenOnLoopback(1, &closed));
    // Writes a port as the two bytes a 227 carries: 5001 becomes 19,137, because 19 * 256 + 137 =
    // 5001.
    auto named = [](int port) {
        return "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256) +
               ").";
    };
    // The malformed replies break one rule each: no numbers, a byte above 255, too few or too many
    // numbers, an oversized address part, a minus sign, an empty field and port 0. They end in
    // ErrRequestFailed, a code other than 227 in ErrBadResponse, and a well-formed address that
    // takes no connection in ErrConnectFailed.
    const struct {
        std::string reply;
        StatusCode status;
        std::int32_t lastReplyCode;
    } cases[] = {
        {"227 Entering Passive Mode.", ErrRequestFailed, 227},
        {"227 Entering Passive Mode (127,0,0,1,300,2).", ErrRequestFailed, 227},
        {"227 Entering Passive Mode (127,0,0,1,4).", ErrRequestFailed, 227},
        {"227 Entering Passive Mode (127,0,0,1,4,5,6).", ErrRequestFailed, 227},
        {"227 Entering Passive Mode (1270,0,0,1,4,5).", ErrRequestFailed, 227},
        {"227 Entering Passive Mode (127,0,0,1,-4,5).", ErrRequestFailed, 227},
        {"227 Entering Passive Mode (127,0,0,1,,4,5).", ErrRequestFailed, 227},
        {"227 Entering Passive Mode (127,0,0,1,0,0).", ErrRequestFailed, 227},
        {"200 PASV ok but no address", ErrBadResponse, 200},
        {"502 PASV not implemented", ErrBadResponse, 502},
        {named(closed), ErrConnectFailed, 227},
        {named(silent.Port()), ErrConnectFailed, 227},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FtpPeer peer;
        // The PASV is scripted by hand here, with the row's text sent back as it stands, instead
        // of through ExpectPasv, which names a port the peer really listens on.
        ScriptLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").Expect("PASV\r\n").Send(c.reply + "\r\n");
        peer.ReadToEnd().Start();
        CFTPAsync client;
        client.SetPassive(true);
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        Receiver receiver;
        EXPECT_EQ(DownloadRefused, Fetch(client, receiver, "pub/file.txt", FtpTypeImage));
        EXPECT_EQ((std::vector<Call>{Final(c.status)}), receiver.calls);
        // The code and the text must outlive the quit that ends the download, since the caller
        // reads them afterwards. The text is kept without its line end, as the comparison with the
        // row's reply shows.
        EXPECT_EQ(c.lastReplyCode, client.lastReplyCode);
        EXPECT_EQ(c.reply, client.lastReply);
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        EXPECT_EQ(LoginBytes() + "TYPE I\r\nPASV\r\nQuit\r\n", peer.Control());
    }
    moduleSettings.connectTimeoutMs.store(previousConnect);
}

// The text around a 227's numbers is free, however long: the port the
// client connects to is the one the numbers name, never the one a cut of
// the line makes of them (here the line is cut inside the port's low byte
// where a copy of the reply keeps its first 99 characters).
TEST_F(FtpDownload, ALong227StillNamesItsPort) {
    FtpPeer peer;
    // The argument stands where the address goes, so the 56 dots push the port numbers far along
    // the line. A port read from a shortened copy would lose digits: 137 cut after its first digit
    // becomes 1, a different port.
    ScriptLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPasv(std::string(56, '.') + " 127,0,0,1");
    peer.Expect("RETR pub/file.txt\r\n").Send("150 opening\r\n").AcceptData();
    peer.SendData("hello").CloseData().Send("226 done\r\n").ReadToEnd().Start();
    CFTPAsync client;
    client.SetPassive(true);
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
    Receiver receiver;
    EXPECT_EQ(0x5A5Au, Fetch(client, receiver, "pub/file.txt", FtpTypeImage));
    EXPECT_EQ((std::vector<Call>{Block(5), Final(0)}), receiver.calls);
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "TYPE I\r\nPASV\r\nRETR pub/file.txt\r\nQuit\r\n", peer.Control());
}

// The size a 150 announces is the one after the name: a name that itself
// holds "(N bytes)" is no announcement (vsftpd: "... for NAME (SIZE bytes).").
TEST_F(FtpDownload, ANameHoldingASizeIsNoAnnouncement) {
    FtpPeer peer;
    ScriptLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPasv();
    // The file name carries a size of its own. Taking the first match would announce 5 bytes
    // against the 3 that are sent, and the complete download would end in ErrRequestFailed. The
    // last one, 3, agrees with "abc".
    peer.Expect("RETR x (5 bytes).bin\r\n")
        .Send("150 Opening BINARY mode data connection for /x (5 bytes).bin (3 bytes).\r\n")
        .AcceptData();
    peer.SendData("abc").CloseData().Send("226 done\r\n").ReadToEnd().Start();
    CFTPAsync client;
    client.SetPassive(true);
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
    Receiver receiver;
    EXPECT_EQ(0x5A5Au, Fetch(client, receiver, "x (5 bytes).bin", FtpTypeImage));
    EXPECT_EQ((std::vector<Call>{Block(3), Final(0)}), receiver.calls);
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
}

TEST_F(FtpDownload, ThroughAProxyADownloadCannotResume) {
    FtpPeer peer;
    peer.Accept().ReadToEnd().Start();
    CFTPAsync client;
    client.SetProxy("127.0.0.1", peer.Port(), "ftp.example.test", 21);
    client.SetProxyRequest("ftp://ftp.example.test/a", "/a");
    // The client accepts the offset without complaint. The conflict with the proxy comes out in
    // Download, which reports ErrBadArgument before the request is written.
    client.SetRestartOffset(10);
    ASSERT_EQ(0, client.ConnectProxy(peer.Port(), "127.0.0.1"));
    Receiver receiver;
    EXPECT_EQ(DownloadNotStarted, Fetch(client, receiver, "/a", FtpTypeImage));
    EXPECT_EQ((std::vector<Call>{Final(ErrBadArgument)}), receiver.calls);
    EXPECT_FALSE(client.data.connection.IsOpen());
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    // The peer accepted a connection and read to its end without receiving a byte, so the refusal
    // comes before any part of the request.
    EXPECT_EQ("", peer.Control());
}

// Waits that the server leaves unanswered end by the wait time-out.
class FtpDownloadTimeouts : public FtpDownload {
protected:
    void SetUp() override {
        FtpDownload::SetUp();
        // The exchange stores the short wait and returns the old one in a single step. The base
        // set-up runs first, so whatever it does still sees the ordinary setting.
        previous_ = moduleSettings.waitTimeoutMs.exchange(300);
    }
    void TearDown() override {
        // Put back before the base class tears down, and also after a test has changed the wait
        // itself through UseWait, because previous_ still holds the value from before the set-up.
        moduleSettings.waitTimeoutMs.store(previous_);
        FtpDownload::TearDown();
    }
    // For tests in which a wait must not run out while the server is still acting. TearDown undoes
    // it along with the fixture's own change.
    static void UseWait(std::int32_t ms) { moduleSettings.waitTimeoutMs.store(ms); }
    std::int32_t previous_ = 0;
};

// A server that reads a step's command and never answers it: the download
// ends with no reply (not as a refusal), at whichever step it falls silent.
TEST_F(FtpDownloadTimeouts, AStepNeverAnsweredEndsTheDownloadWithNoReply) {
    const struct {
        const char* name;
        const char* path;
        bool passive;
        // Makes a listing go out as NLST instead of LIST. The path still has to be one that is
        // listed, as "pub/" is here.
        bool nameListing;
        std::uint64_t offset;
        std::function<void(FtpPeer&)> script;  // after the login, up to the command left unanswered
        std::string sent;                       // after the login, "PORT" standing for the PORT line
        // Silence after TYPE leaves the download not started and the control connection open.
        // Silence at a later step ends in DownloadRefused, and the download sends its own quit.
        StatusCode result;
    } cases[] = {
        {"TYPE", "pub/file.txt", false, false, 0, [](FtpPeer& p) { p.Expect("TYPE I\r\n"); }, "TYPE I\r\n",
         DownloadNotStarted},
        {"PORT", "pub/file.txt", false, false, 0,
         [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort(); }, "TYPE I\r\nPORT\r\nQuit\r\n",
         DownloadRefused},
        {"PASV", "pub/file.txt", true, false, 0,
         [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("200 binary\r\n").Expect("PASV\r\n"); },
         "TYPE I\r\nPASV\r\nQuit\r\n", DownloadRefused},
        {"REST", "pub/file.txt", true, false, 100,
         [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPasv().Expect("REST 100\r\n"); },
         "TYPE I\r\nPASV\r\nREST 100\r\nQuit\r\n", DownloadRefused},
        {"RETR", "pub/file.txt", true, false, 0,
         [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPasv().Expect("RETR pub/file.txt\r\n"); },
         "TYPE I\r\nPASV\r\nRETR pub/file.txt\r\nQuit\r\n", DownloadRefused},
        {"LIST", "pub/", false, false, 0,
         [](FtpPeer& p) {
             p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n").Expect("LIST pub/\r\n");
         },
         "TYPE I\r\nPORT\r\nLIST pub/\r\nQuit\r\n", DownloadRefused},
        {"NLST", "pub/", true, true, 0,
         [](FtpPeer& p) { p.Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPasv().Expect("NLST pub/\r\n"); },
         "TYPE I\r\nPASV\r\nNLST pub/\r\nQuit\r\n", DownloadRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        ScriptLogin(peer);
        c.script(peer);
        peer.ReadToEnd().Start();
        CFTPAsync client;
        client.SetPassive(c.passive);
        client.SetNameListing(c.nameListing);
        client.SetRestartOffset(c.offset);
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        Receiver receiver;
        EXPECT_EQ(c.result, Fetch(client, receiver, c.path, FtpTypeImage));
        EXPECT_EQ((std::vector<Call>{Final(ErrNoReply)}), receiver.calls);
        // Earlier commands were answered, with 200 or 227 for instance. The code has to go back to
        // 0, or the caller would take the last good reply for the answer to the command that got
        // none.
        EXPECT_EQ(0, client.lastReplyCode);
        client.Quit();
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        std::string sent = c.sent;
        std::size_t port = sent.find("PORT\r\n");
        if (port != std::string::npos) sent.replace(port, 6, PortLine(client.dataPort));
        if (c.result == DownloadNotStarted) sent += "Quit\r\n";  // the test's own
        EXPECT_EQ(LoginBytes() + sent, peer.Control());
    }
}

TEST_F(FtpDownloadTimeouts, AnUnansweredDataConnectionEndsTheDownload) {
    {
        SCOPED_TRACE("150 but no data connection");
        FtpPeer peer;
        ScriptLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
        peer.Expect("RETR pub/file.txt\r\n").Send("150 opening\r\n").Expect("Quit\r\n").ReadToEnd().Start();
        CFTPAsync client;
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        Receiver receiver;
        EXPECT_EQ(DownloadRefused, Fetch(client, receiver, "pub/file.txt", FtpTypeImage));
        // The command was answered by the 150, so this is not ErrNoReply: what failed is the
        // transfer, when the wait for the data connection ran out.
        EXPECT_EQ((std::vector<Call>{Final(ErrRequestFailed)}), receiver.calls);
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    }
}

// A hook on select that, once, on the first look at the control connection
// while the data connection is awaited, lets the server act before the look
// is made: so the server's steps fall between two looks of the client.
struct LookHook {
    CFTPAsync* client = nullptr;
    std::function<void()> beforeLook;
    // Limits the hook to one run. A second run would wait again for server steps that have already
    // been done.
    bool fired = false;
};
// The select function has no parameter for a context, so the hook is reached through this pointer.
// HookedSelect sets and clears it, and it is null the rest of the time.
LookHook* lookHook = nullptr;
winsock::SelectFn realSelect = nullptr;

// Takes the place of select in the module's function table. It hands the call on unchanged and, at
// the one chosen moment, runs the hook first.
int ZEB_CALL SelectAfterHook(int ignored, winsock::FdSet* readable, winsock::FdSet* writable,
                             winsock::FdSet* exceptional, const winsock::TimeValue* timeout) {
    LookHook* hook = lookHook;
    // Picks out the one look that matters: a single socket, the control connection, after a 150
    // and while the listener is still open. Selects made for the login or for earlier replies fail
    // one of these tests and go straight through.
    if (hook && !hook->fired && readable && readable->count == 1 &&
        hook->client->control.connection.Holds(readable->sockets[0]) && hook->client->lastReplyCode == 150 &&
        hook->client->data.listener.IsOpen()) {
        // Set before the hook runs, so that a select made from inside it could not start it again.
        hook->fired = true;
        hook->beforeLook();
    }
    return realSelect(ignored, readable, writable, exceptional, timeout);
}

// Puts the hook in place for the length of a scope. The hook must outlive that scope, and the
// scope must enclose the whole download.
class HookedSelect {
public:
    explicit HookedSelect(LookHook* hook) {
        // The real function is saved before the table is changed, because the replacement calls it
        // as soon as the table points there.
        realSelect = winsockTable.select;
        lookHook = hook;
        winsockTable.select = SelectAfterHook;
    }
    ~HookedSelect() {
        // The table goes back first, so that no further call is routed through the hook when its
        // pointer is cleared.
        winsockTable.select = realSelect;
        lookHook = nullptr;
    }
};

// The socket in the slot has something to take (bytes, a connection, an
// end): looked at without waiting, past the hook.
bool ReadyNow(SocketSlot& slot) {
    // Holds the socket for the length of the look. A slot without a socket counts as not ready, so
    // a caller that waits on this simply goes on waiting.
    SocketUse use(slot);
    if (!use) return false;
    winsock::FdSet ready{};
    ready.count = 1;
    ready.sockets[0] = use.Handle();
    // A time of zero makes select report and return at once. The real function is called directly,
    // so a HookedSelect must have been made before this is used.
    winsock::TimeValue none{0, 0};
    return realSelect(0, &ready, nullptr, nullptr, &none) > 0;
}

// The server's word on the control connection while the client waits for
// its data connection ends the wait at once: no waiting out the accept
// time-out (4 s here) for a connection that will not come, which would end
// with the 150 as the last reply and no reply's status. The server speaks
// once the client has begun to wait.
TEST_F(FtpDownloadTimeouts, TheControlConnectionIsWatchedWhileTheDataConnectionIsAwaited) {
    constexpr std::int32_t WaitMs = 4000;
    UseWait(WaitMs);
    const struct {
        const char* name;
        std::function<void(FtpPeer&)> after150;
        StatusCode status;
        std::int32_t lastReplyCode;
        // False where the server has closed the control connection: there is nobody left to read a
        // quit, and none is expected among the bytes.
        bool readsQuit;
    } cases[] = {
        {"425 in a segment of its own", [](FtpPeer& p) { p.Send("425 Can't open data connection.\r\n"); },
         ErrFtpErrorReply, 425, true},
        {"550 in a segment of its own", [](FtpPeer& p) { p.Send("550 Failed to open file.\r\n"); },
         ErrFtpErrorReply, 550, true},
        {"a 2xx with no data connection made", [](FtpPeer& p) { p.Send("226 nothing to send\r\n"); },
         ErrRequestFailed, 226, true},
        {"the control connection closed instead", [](FtpPeer& p) { p.Close(); }, ErrRequestFailed, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        ScriptLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
        std::atomic<bool> waiting{false};
        peer.Expect("RETR pub/file.txt\r\n").Send("150 opening\r\n");
        // Holds the reply back until the client has been seen waiting. Sent at once, it could
        // arrive together with the 150, and the test would then cover the handling of buffered
        // replies instead of the watch on the connection.
        peer.Run([&waiting] { WaitUntil([&waiting] { return waiting.load(); }); });
        c.after150(peer);
        if (c.readsQuit) peer.Expect("Quit\r\n");
        peer.ReadToEnd().Start();
        CFTPAsync client;
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        LookHook hook;
        hook.client = &client;
        hook.beforeLook = [&waiting] { waiting.store(true); };
        Receiver receiver;
        {
            HookedSelect hooked(&hook);
            EXPECT_EQ(DownloadRefused, Fetch(client, receiver, "pub/file.txt", FtpTypeImage));
        }
        // Without this the test could pass although the moment it is about never came, for example
        // if the reply had been found in some other way.
        EXPECT_TRUE(hook.fired) << "the client never looked at the control connection";
        EXPECT_EQ((std::vector<Call>{Final(c.status)}), receiver.calls);
        EXPECT_EQ(c.lastReplyCode, client.lastReplyCode);
        EXPECT_FALSE(client.data.listener.IsOpen());
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        EXPECT_EQ(LoginBytes() + "TYPE I\r\n" + PortLine(client.dataPort) + "RETR pub/file.txt\r\n" +
                      (c.readsQuit ? "Quit\r\n" : ""),
                  peer.Control());
    }
}

// A server quick with a short file connects, sends it, closes and says 226
// between two looks of the client: the reply then waits beside a
// connection that waits too, and the connection goes first, or a complete
// download would be taken for a refused one.
TEST_F(FtpDownloadTimeouts, AConnectionMadeJustBeforeTheReplyIsTakenFirst) {
    UseWait(4000);
    std::atomic<bool> go{false};
    std::atomic<bool> served{false};
    FtpPeer peer;
    ScriptLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
    peer.Expect("RETR pub/file.txt\r\n").Send("150 opening\r\n");
    // The server stops here until the hook opens the gate, so the connection, the data and the 226
    // all come after the client has begun to wait.
    peer.Run([&] { WaitUntil([&] { return go.load(); }); });
    peer.ConnectData().SendData("abc").CloseData().Send("226 done\r\n").Run([&] { served.store(true); });
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    CFTPAsync client;
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
    LookHook hook;
    hook.client = &client;
    // Runs on the client's thread inside its select, so the client can take nothing while the
    // server acts. It opens the gate, waits until the 226 is sent, and then until both sockets
    // report something, so the next look finds the connection and the reply side by side.
    hook.beforeLook = [&] {
        go.store(true);
        WaitUntil([&] { return served.load(); });
        // Sent is not yet arrived: both wait on the client's side first.
        WaitUntil([&] { return ReadyNow(client.data.listener) && ReadyNow(client.control.connection); });
    };
    Receiver receiver;
    {
        HookedSelect hooked(&hook);
        EXPECT_EQ(receiver.finalResult, Fetch(client, receiver, "pub/file.txt", FtpTypeImage));
    }
    EXPECT_TRUE(hook.fired) << "the client never looked at the control connection";
    // Taking the 226 first would look like a success reply with no data connection, which the test
    // above expects to end in ErrRequestFailed.
    EXPECT_EQ((std::vector<Call>{Block(3), Final(0)}), receiver.calls);
    EXPECT_EQ("abc", receiver.bytes);
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "TYPE I\r\n" + PortLine(client.dataPort) + "RETR pub/file.txt\r\nQuit\r\n",
              peer.Control());
}

// Anyone who can reach the data port could hand the client a file: only
// the server's address is taken, whatever the other connection sends.
TEST_F(FtpDownloadTimeouts, ADataConnectionFromAnotherAddressBringsNothing) {
    // The foreign connection needs a second local address as its source. Where the system offers
    // none, the case cannot be built and the test is skipped.
    if (!FtpPeer::SecondLoopbackUsable()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    const struct {
        const char* name;
        bool serverConnects;
        std::vector<Call> calls;
        std::string bytes;
    } cases[] = {
        {"one from elsewhere, then the server's", true, {Block(4), Final(0)}, "real"},
        {"one from elsewhere only", false, {Final(ErrRequestFailed)}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FtpPeer peer;
        ScriptLogin(peer).Expect("TYPE I\r\n").Send("200 binary\r\n").ExpectPort().Send("200 port ok\r\n");
        peer.Expect("RETR pub/file.txt\r\n").Send("150 opening\r\n");
        // The client has to close the foreign connection, which ExpectDataEnded waits for, and
        // then go on listening. In the first row the server's own connection comes after it and
        // must still be accepted.
        peer.ConnectData("127.0.0.2").SendData("forged").ExpectDataEnded();
        if (c.serverConnects) peer.ConnectData().SendData("real").CloseData().Send("226 done\r\n");
        peer.Expect("Quit\r\n").ReadToEnd().Start();
        CFTPAsync client;
        ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
        Receiver receiver;
        // With no connection from the server, the wait runs out after the fixture's 300 ms and the
        // download is refused. The foreign bytes do not count as a start of the data.
        EXPECT_EQ(c.serverConnects ? receiver.finalResult : DownloadRefused,
                  Fetch(client, receiver, "pub/file.txt", FtpTypeImage));
        EXPECT_EQ(c.calls, receiver.calls);
        EXPECT_EQ(c.bytes, receiver.bytes);
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    }
}

// The resident size of the process, in bytes; 0 where it cannot be read.
std::uint64_t ResidentBytes() {
#if defined(_WIN32)
    using GetMemoryInfo = BOOL(WINAPI*)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);
    // Looked up at run time, so the test needs no extra import library. If the name is not found
    // the pointer is null and the size is reported as 0, which the caller takes as unreadable.
    auto get = reinterpret_cast<GetMemoryInfo>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo")));
    PROCESS_MEMORY_COUNTERS counters{};
    // Windows requires the structure's size to be filled in before the call.
    counters.cb = sizeof counters;
    if (!get || !get(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize;
#else
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    // The first two numbers in statm are the total and the resident size, both counted in pages.
    int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    // Pages are turned into bytes: 2500 resident pages of 4096 bytes make 10,240,000. If fewer
    // than two numbers were read, the result is 0 rather than a half-read value.
    return read == 2 ? static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
#endif
}

// A data connection that never ends: the blocks stay within the buffer, the
// process does not grow with what passes through it, and the callback's
// stop ends it.
TEST_F(FtpDownload, DataWithoutEndPassesInBoundedBlocksUntilTheCallbackStops) {
    // 64 MiB, or 67,108,864 bytes: four times the growth allowed below, so a client that kept what
    // it received would clearly exceed the limit.
    constexpr std::uint64_t Through = 64u << 20;
    FtpPeer peer;
    ScriptLogin(peer);
    ScriptRetrieve(peer, "RETR endless\r\n").SendDataEndlessly(65536);
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    CFTPAsync client;
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
    Receiver receiver;
    // The receiver must not keep the bytes either, or its own copy would make the process grow by
    // the 64 MiB the test is looking for.
    receiver.keepBytes = false;
    receiver.stopAfterBytes = Through;
    receiver.stopWith = 0x4321;
    // Room for 131,072 records, set aside before the first measurement. The list then does not
    // have to move while memory is watched, unless the blocks average less than 512 bytes.
    receiver.calls.reserve(Through / 512);
    const std::uint64_t before = ResidentBytes();
    EXPECT_EQ(0x4321u, Fetch(client, receiver, "endless", FtpTypeImage));
    const std::uint64_t after = ResidentBytes();
    EXPECT_GE(receiver.total, Through);
    EXPECT_LE(receiver.largestBlock, FtpDownloadCapacity);
    ASSERT_FALSE(receiver.calls.empty());
    EXPECT_EQ(Final(0x4321), receiver.calls.back());
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_GE(peer.DataSent(), Through);
    EXPECT_EQ(LoginBytes() + "TYPE I\r\n" + PortLine(client.dataPort) + "RETR endless\r\nQuit\r\n", peer.Control());
    // Placed after the other checks, so the bounds on the blocks and the stop are still tested
    // where the memory cannot be measured.
    if (before == 0 || after == 0) GTEST_SKIP() << "the resident size cannot be read here";
    EXPECT_LT(after, before + (16u << 20)) << "grew from " << before << " to " << after;
}

TEST_F(FtpDownload, QuitFromAnotherThreadDuringADataReceiveClosesEachConnectionOnce) {
    FtpPeer peer;
    ScriptLogin(peer);
    // The server keeps the data connection open until the client closes it.
    ScriptRetrieve(peer, "RETR pub/file.txt\r\n").SendData("first").ReadDataToEnd();
    peer.Expect("Quit\r\n").ReadToEnd().Start();
    CFTPAsync client;
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
    Receiver receiver;
    // -1 means that no block has come yet, which keeps the wait below from ending on the receives
    // of the login.
    std::atomic<int> receivesAtBlock{-1};
    // Notes how many receives had been made when the block was delivered. A higher count
    // afterwards shows that the client has gone back to receiving.
    receiver.onBlock = [&] { receivesAtBlock.store(moduleReceives.load()); };
    StatusCode result = 0;
    std::thread worker([&] { result = Fetch(client, receiver, "pub/file.txt", FtpTypeImage); });
    // Back in its receive after the block.
    EXPECT_TRUE(WaitUntil([&] { return receivesAtBlock.load() >= 0 && moduleReceives.load() > receivesAtBlock.load(); }));
    // Cleared after the login and with the download blocked in its receive, so the count covers
    // just the closes caused by the quit.
    moduleCloses.store(0);
    client.Quit();
    worker.join();
    // Read after the join, so the plain variable is not shared between running threads. The value
    // is the callback's answer, because the data had already begun when the quit came.
    EXPECT_EQ(receiver.finalResult, result);
    EXPECT_EQ((std::vector<Call>{Block(5), Final(ErrRequestFailed)}), receiver.calls) << "an abort is no clean end";
    EXPECT_EQ(3, moduleCloses.load()) << "control, data connection, data listener";
    client.Quit();
    // The count has not moved: a second quit finds nothing left to close. Closing a handle twice
    // could hit an unrelated socket that had been given the same number.
    EXPECT_EQ(3, moduleCloses.load());
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "TYPE I\r\n" + PortLine(client.dataPort) + "RETR pub/file.txt\r\nQuit\r\n",
              peer.Control());
}

TEST_F(FtpDownload, QuitFromAnotherThreadDuringAReplyReadEndsTheDownload) {
    FtpPeer peer;
    ScriptLogin(peer).Expect("TYPE I\r\n").Expect("Quit\r\n").ReadToEnd().Start();
    CFTPAsync client;
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, peer.Port()));
    Receiver receiver;
    StatusCode result = 0;
    // The login's receives are over: the next one reads the reply to TYPE.
    const int loginReceives = moduleReceives.load();
    std::thread worker([&] { result = Fetch(client, receiver, "pub/file.txt", FtpTypeImage); });
    const int typeRead = 7;  // accept, five login steps, TYPE
    // Both sides must have got there: the server has read TYPE, and the client has made a receive
    // after those of the login. With either one missing, the quit could come before the client
    // waits for the reply.
    EXPECT_TRUE(WaitUntil([&] { return peer.StepsDone() >= typeRead && moduleReceives.load() > loginReceives; }));
    moduleCloses.store(0);
    client.Quit();
    worker.join();
    EXPECT_EQ(DownloadNotStarted, result);
    EXPECT_EQ((std::vector<Call>{Final(ErrNoReply)}), receiver.calls);
    // The listener is already open when TYPE is sent, but there is no data connection yet, so it
    // is two closes here against three in the test above.
    EXPECT_EQ(2, moduleCloses.load()) << "control and data listener";
    client.Quit();
    EXPECT_EQ(2, moduleCloses.load());
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(LoginBytes() + "TYPE I\r\nQuit\r\n", peer.Control());
}

// ---- through a proxy

const char* const ProxyUrl = "ftp://ftp.example.test/pub/file.txt";
// The request byte for byte, the empty line that ends its head included. It is the whole of what
// the client may send to the proxy.
const std::string ProxyRequest =
    "GET ftp://ftp.example.test/pub/file.txt HTTP/1.0\r\n"
    "User-Agent: Mozilla/2.0 (compatible; MSIE 3.01; Windows NT)\r\n"
    "Host: ftp.example.test\r\n"
    "Proxy-Connection: Keep-Alive\r\n"
    "\r\n";

// Expects the same request line by line, so that the proxy answers only after the empty line. The
// peer is returned so that the response can be added to the chain.
FtpPeer& ScriptProxyRequest(FtpPeer& p) {
    return p.Accept()
        .Expect("GET ftp://ftp.example.test/pub/file.txt HTTP/1.0\r\n")
        .Expect("User-Agent: Mozilla/2.0 (compatible; MSIE 3.01; Windows NT)\r\n")
        .Expect("Host: ftp.example.test\r\n")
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
    // When true, the client has to find the end of the body from its length or its chunks. If it
    // waited for the proxy to close, the test would hang until a time-out.
    bool proxyKeepsConnection = false;  // it waits for the client to close
};

TEST_F(FtpDownload, ThroughAProxyOnlyTheBodyReachesTheCallback) {
    // 5012 bytes with its name and line end, so this one line already exceeds the 4096 that a head
    // may take.
    const std::string longHeader = "X-Filler: " + std::string(5000, 'f') + "\r\n";
    // The pieces decide the blocks in the chunked row. The first ends after "hell", four of the
    // five bytes the chunk announces, and gives Block(4). The second brings the missing "o" and
    // the one-byte chunk "!", which arrive together as Block(2). Errors found in the head end in
    // DownloadNotStarted, those in the body after it in the callback's answer.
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
        // The pause keeps the pieces apart on the way. Two sends without it could be received as
        // one, and the rows that list exact blocks would fail.
        for (const std::string& piece : c.response) peer.Send(piece).Pause(20);
        if (c.proxyKeepsConnection) {
            peer.ReadToEnd();
        } else {
            peer.Close();
        }
        peer.Start();
        CFTPAsync client;
        EXPECT_TRUE(client.SetProxy("127.0.0.1", peer.Port(), "ftp.example.test", 21));
        EXPECT_EQ(1u, client.SetProxyRequest(ProxyUrl, c.path));
        // Only the path "/" sets the flag among these rows. The rows with 404 cover both settings,
        // because an error status has to end the download either way.
        EXPECT_EQ(std::strcmp(c.path, "/") == 0 ? 1u : 0u, client.readStatusLine);
        ASSERT_EQ(0, client.ConnectProxy(peer.Port(), "127.0.0.1"));
        Receiver receiver;
        // The path given here does not decide the request. The target set by SetProxyRequest does,
        // which is why the bytes compared below are the same for rows with different paths.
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

// A proxy that trickles its head, each line well within one wait, the head
// as a whole never: the head arrives within one wait as a whole, as on the
// HTTP path.
TEST_F(FtpDownload, AProxyHeadArrivesWithinOneWaitAsAWhole) {
    moduleSettings.waitTimeoutMs.store(1000);
    FtpPeer peer;
    ScriptProxyRequest(peer).Send("HTTP/1.0 200 OK\r\n");
    // Lines for as long as the client reads them: only the bound on the
    // head as a whole ends it, and a client that never gives up fails the
    // server's script.
    peer.SendEndlessly("X-Slow: y\r\n", 300).Start();
    CFTPAsync client;
    EXPECT_TRUE(client.SetProxy("127.0.0.1", peer.Port(), "ftp.example.test", 21));
    EXPECT_EQ(1u, client.SetProxyRequest(ProxyUrl, "/pub/file.txt"));
    ASSERT_EQ(0, client.ConnectProxy(peer.Port(), "127.0.0.1"));
    Receiver receiver;
    EXPECT_EQ(DownloadNotStarted, Fetch(client, receiver, "/pub/file.txt", FtpTypeImage));
    EXPECT_EQ((std::vector<Call>{Final(ErrNoReply)}), receiver.calls);
    EXPECT_EQ("", receiver.bytes);
    moduleSettings.waitTimeoutMs.store(120000);
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
}

TEST_F(FtpDownload, AProxyRequestHoldingALineBreakIsNotSent) {
    // The two texts from the caller that enter the request are broken in turn: the target in the
    // request line and the server's name in the Host line. Passed through, the CR LF would turn
    // "X-Evil: 1" into a header line of its own.
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "target" : "server host");
        FtpPeer peer;
        peer.Accept().ReadToEnd().Start();
        CFTPAsync client;
        client.SetProxy("127.0.0.1", peer.Port(), which == 1 ? "ftp.example.test\r\nX-Evil: 1" : "ftp.example.test", 21);
        client.SetProxyRequest(which == 0 ? "ftp://ftp.example.test/a\r\nX-Evil: 1" : ProxyUrl, "/a");
        ASSERT_EQ(0, client.ConnectProxy(peer.Port(), "127.0.0.1"));
        Receiver receiver;
        EXPECT_EQ(DownloadNotStarted, Fetch(client, receiver, "/a", FtpTypeImage));
        EXPECT_EQ((std::vector<Call>{Final(ErrUnsupportedUrl)}), receiver.calls);
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        // The check covers the whole request before its first byte. With the bad text in the Host
        // line, a check made line by line would already have sent the request line.
        EXPECT_EQ("", peer.Control());
    }
}

TEST_F(FtpDownload, AProxyGivenByNameIsResolvedAndAStopEndsTheProxyDownload) {
    FtpPeer peer;
    // "def" only once "abc" has reached the caller as a block of its own.
    const int before = blocksReceived.load();
    ScriptProxyRequest(peer).Send("HTTP/1.0 200 OK\r\n\r\nabc");
    // Holds "def" back until the callback has had "abc". If both arrived in one receive, the first
    // block would be 6 bytes long and not the Block(3) expected.
    peer.Run([before] { WaitUntil([before] { return blocksReceived.load() > before; }); });
    // The client has been told to stop by now and may close while this is on its way, so the step
    // has to allow for bytes that nobody reads.
    peer.SendUnread("def").ReadToEnd().Start();
    CFTPAsync client;
    client.SetProxy("localhost", peer.Port(), "ftp.example.test", 21);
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
    // Without a host name there is nothing to connect to, and the call reports 2 instead of the 0
    // it gives on success.
    EXPECT_EQ(2, client.ConnectProxy(peer.Port(), nullptr));
}

TEST_F(FtpDownload, ProxySettingsAreOwnedCopies) {
    CFTPAsync client;
    client.SetProxy(nullptr, 80, "ignored", 21);
    EXPECT_EQ(nullptr, client.proxyHost) << "a none proxy host changes nothing";
    std::string proxy = "127.1.2.3";
    client.SetProxy(proxy.c_str(), 8080, "ftp.example.test", 21);
    // Changes the caller's string after the call. If the client had kept the pointer, its host
    // would now begin with "X".
    proxy[0] = 'X';
    EXPECT_STREQ("127.1.2.3", client.proxyHost);
    EXPECT_STREQ("ftp.example.test", client.serverHost);
    // Setting the hosts again has to release the earlier copies; the count at the end would show
    // any that were left.
    client.SetProxy("127.9.9.9", 8080, "other.example.test", 21);
    EXPECT_STREQ("127.9.9.9", client.proxyHost);
    client.SetProxyRequest(ProxyUrl, nullptr);
    EXPECT_EQ(1u, client.readStatusLine) << "an absent path leaves it";
    client.SetProxyRequest(ProxyUrl, "/pub");
    EXPECT_EQ(0u, client.readStatusLine);
    client.SetProxyRequest("ftp://other/", "");
    EXPECT_EQ(0u, client.readStatusLine) << "an empty path leaves it";
    EXPECT_STREQ("ftp://other/", client.requestTarget);
    // One copy each of the proxy host, the server host and the request target. Seven strings were
    // copied along the way, four for the hosts and three for the targets, so the four that were
    // replaced have been given back.
    EXPECT_EQ(3, allocator_.outstanding.load());
}

}  // namespace
}  // namespace quillo::test
