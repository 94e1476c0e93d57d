// HTTP transfers from end to end: Get and Post on a transfer object of the
// loaded module against a scripted loopback server, with the calls the
// caller's stream and status object receive, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <malloc.h>
#include <windows.h>
#else
#include <alloca.h>
#include <pthread.h>
#endif
#include <string>
#include <vector>

#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"
#include "transfer/transfer_start.h"

namespace quillo::testing {
namespace {

using test::ScriptedPeer;
using Calls = std::vector<std::string>;

// Completions delivered at once, on the worker (a host without IZebHostInfo).
template <class Base>
class HttpTransferBase : public Base {
protected:
    // The host shape is chosen before the base sets up, so the base's SetUp already finds a host
    // without host info; the transfer is made last, once the base is ready. A failed ASSERT here
    // keeps gtest from running the test body, so no test meets a null transfer.
    void SetUp() override {
        this->host.shape() = host::HostShape::WithoutHostInfo();
        Base::SetUp();
        quillo_ = this->MakeTransfer();
        ASSERT_NE(quillo_, nullptr);
    }
    // The transfer's Get takes a writable char pointer, so the text is first copied into url_.
    // That member outlives this call, which returns while the worker may still be busy. Passing
    // url_ itself as the argument works too, since assigning a string to itself changes nothing.
    // Without withNotify the transfer gets a null status object.
    StatusCode Get(const std::string& url, TransferCaller& caller, bool withNotify = true) {
        url_ = url;
        return quillo_->Get(&url_[0], &caller.stream, withNotify ? &caller.notify : nullptr);
    }
    // The buffer starts zeroed and the call is told one byte less than its size, so the last byte
    // stays 0 and the text ends inside the buffer however much was written.
    std::string StatusText() {
        char text[StatusTextCapacity] = {};
        quillo_->GetStatusText(text, sizeof text - 1);
        return text;
    }
    // Made in SetUp. A test that releases it in the middle, as the one for refused URLs does, must
    // make a new one before it goes on using it.
    IZebQuillo* quillo_ = nullptr;
    // The characters behind the pointer given to Get and Post; the next start through this fixture
    // overwrites them.
    std::string url_;
};

using HttpTransfer = HttpTransferBase<LoadedTransferTest>;
using LinkedHttpTransfer = HttpTransferBase<LinkedTransferTest>;

// Must stay above ResponseCases: objects of one source file are initialised in the order they are
// defined, and the table's initialisers append this string to their response heads.
const std::string Body512(512, 'b');

// One scripted answer and what must be seen once it has been handled. The calls and data are what
// the caller's objects recorded, the remaining fields what the transfer itself reports after
// Close.
struct ResponseCase {
    const char* name;
    std::string response;  // sent after the request, then the server closes
    // The whole call sequence, compared for equality, so an extra, missing or reordered call fails
    // the case.
    Calls calls;
    std::string data;        // what the stream keeps
    std::string statusText;  // GetStatusText afterwards
    // A refused response leaves 0 even if it carried header lines: NotFound sends a Content-Type
    // and still expects none.
    std::int32_t headerCount;
    std::int32_t statusCode = -1;  // GetStatusCode afterwards; -1: not looked at
    // gtest finds this by argument-dependent lookup and prints the case's name where it would
    // otherwise dump the bytes of the struct.
    friend void PrintTo(const ResponseCase& c, std::ostream* out) { *out << c.name; }
};

// In a Progress entry the third number is the announced Content-Length, or 0 without one, and the
// last two count body bytes: BodyCutShort gives 512,100,100. DataStarted comes only for an
// accepted response, Write and Progress only if there are body bytes, so EmptyBody has neither.
// Completed and Close carry the same code. NoHeaderLines shows that the head ends at the first
// empty line: the second one belongs to the body, which makes 2 + 4 = 6 bytes. InterimHeadFirst
// shows that a 102 head is passed over without a call.
const ResponseCase ResponseCases[] = {
    {"LengthGiven", "HTTP/1.0 200 OK\r\nContent-Length: 512\r\nContent-Type: text/plain\r\n\r\n" + Body512,
     {"Prepare(2,0)", "DataStarted(0)", "Write(512)", "Progress(0x00000000,0,512,512,512)", "EndOfData",
      "Completed(0x00000000)", "Close(0x00000000)"},
     Body512, "HTTP/1.0 200 OK", 2},
    {"NoLength", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + Body512,
     {"Prepare(2,0)", "DataStarted(0)", "Write(512)", "Progress(0x00000000,0,0,512,512)", "EndOfData",
      "Completed(0x00000000)", "Close(0x00000000)"},
     Body512, "HTTP/1.1 200 OK", 1},
    {"NotFound", "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>gone</p>",
     {"Prepare(2,0)", "EndOfData", "Completed(0x80041045)", "Close(0x80041045)"}, "", "HTTP/1.0 404 Not Found",
     0},
    {"LongStatusLine", "HTTP/1.0 200 OK and a reason that run on\r\nX-One: 1\r\n\r\nabc",
     {"Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,0,3,3)", "EndOfData",
      "Completed(0x00000000)", "Close(0x00000000)"},
     "abc", "HTTP/1.0 200 OK and a reason t", 1},
    // Longer than the client's status line block: its rest opens the header block.
    {"StatusLineOf60", "HTTP/1.0 200 OK and a reason that runs on, and: on and on...\r\nX-One: 1\r\n\r\nabc",
     {"Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,0,3,3)", "EndOfData",
      "Completed(0x00000000)", "Close(0x00000000)"},
     "abc", "HTTP/1.0 200 OK and a reason t", 1},
    {"NoHeaderLines", "HTTP/1.0 200 OK\r\n\r\n\r\nbody",
     {"Prepare(2,0)", "DataStarted(0)", "Write(6)", "Progress(0x00000000,0,0,6,6)", "EndOfData",
      "Completed(0x00000000)", "Close(0x00000000)"},
     "\r\nbody", "HTTP/1.0 200 OK", 0},
    {"ClosedBeforeStatusLine", "",
     {"Prepare(2,0)", "EndOfData", "Completed(0x8004103A)", "Close(0x8004103A)"}, "", "", 0},
    {"BodyCutShort", "HTTP/1.0 200 OK\r\nContent-Length: 512\r\n\r\n" + std::string(100, 'c'),
     {"Prepare(2,0)", "DataStarted(0)", "Write(100)", "Progress(0x00000000,0,512,100,100)", "EndOfData",
      "Completed(0x80041038)", "Close(0x80041038)"},
     std::string(100, 'c'), "HTTP/1.0 200 OK", 1},
    {"EmptyBody", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
     {"Prepare(2,0)", "DataStarted(0)", "EndOfData", "Completed(0x00000000)", "Close(0x00000000)"}, "",
     "HTTP/1.0 200 OK", 1},
    // Every 2xx is an answer with its body; a 204 has none.
    {"NonAuthoritative", "HTTP/1.1 203 Non-Authoritative Information\r\nContent-Length: 3\r\n\r\nabc",
     {"Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,3,3,3)", "EndOfData",
      "Completed(0x00000000)", "Close(0x00000000)"},
     "abc", "HTTP/1.1 203 Non-Authoritative", 1, 203},
    {"NoContent", "HTTP/1.1 204 No Content\r\nServer: t\r\n\r\n",
     {"Prepare(2,0)", "DataStarted(0)", "EndOfData", "Completed(0x00000000)", "Close(0x00000000)"}, "",
     "HTTP/1.1 204 No Content", 1, 204},
    {"InterimHeadFirst", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     {"Prepare(2,0)", "DataStarted(0)", "Write(2)", "Progress(0x00000000,0,2,2,2)", "EndOfData",
      "Completed(0x00000000)", "Close(0x00000000)"},
     "ok", "HTTP/1.1 200 OK", 1, 200},
    // A response refused for its form says why in the status text; its
    // status line's code stays.
    {"LengthNoNumber", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc",
     {"Prepare(2,0)", "EndOfData", "Completed(0x80041038)", "Close(0x80041038)"}, "",
     "the server's Content-Length '-5' is no number", 0, 200},
    {"CodingNotDecoded", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
     {"Prepare(2,0)", "EndOfData", "Completed(0x80041038)", "Close(0x80041038)"}, "",
     "the server's Transfer-Encoding 'gzip' is not one this client decodes", 0, 200},
    {"ChunksBroken", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX",
     {"Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,0,3,3)", "EndOfData",
      "Completed(0x80041038)", "Close(0x80041038)"},
     "abc", "the server's chunked framing is broken", 1, 200},
    {"StatusOfFourDigits", "HTTP/1.1 2000 OK\r\n\r\n",
     {"Prepare(2,0)", "EndOfData", "Completed(0x8004103A)", "Close(0x8004103A)"}, "",
     "the server's status line 'HTTP/1.1 2000 OK' is malformed", 0, 0},
    {"NulInTheHead", std::string("HTTP/1.1 404 Not") + '\0' + " Found\r\n\r\n",
     {"Prepare(2,0)", "EndOfData", "Completed(0x80041038)", "Close(0x80041038)"}, "",
     "the server's response head holds a NUL byte", 0, 0},
};

// Joins the transfer fixture with gtest's parameter access, so that each row of the table runs
// with a fresh transfer.
class HttpResponses : public HttpTransfer, public ::testing::WithParamInterface<ResponseCase> {};

// Runs one row against a server that accepts a single connection, insists on the exact request and
// closes after the answer. Status text, header count and code are read after Close and before
// anything else is started, because they describe the last transfer.
TEST_P(HttpResponses, CallTheCallerInOrder) {
    const ResponseCase& c = GetParam();
    ScriptedPeer peer;
    peer.Accept().Expect(GetRequest("/file", peer.Port())).Send(c.response).Close();
    peer.Start();
    TransferCaller caller;
    // StatusOk only says that the transfer was started. A 404 or a broken head shows up later, in
    // the codes of Completed and Close.
    ASSERT_EQ(Get(LoopbackUrl("http", peer.Port(), "/file"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.Calls(), c.calls);
    EXPECT_EQ(caller.stream.data(), c.data);
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(StatusText(), c.statusText);
    EXPECT_EQ(quillo_->GetHeaderCount(), c.headerCount);
    // The test is for zero or more, not for more than zero, because 0 is an expected result: a
    // malformed status line such as the one with 2000 leaves no code.
    if (c.statusCode >= 0) {
        EXPECT_EQ(quillo_->GetStatusCode(), c.statusCode);
    }
    EXPECT_TRUE(caller.LetGo());
}

// The case name becomes part of the test name, so each name must be unique and consist of letters,
// digits or underscores; gtest rejects others.
INSTANTIATE_TEST_SUITE_P(Cases, HttpResponses, ::testing::ValuesIn(ResponseCases),
                         [](const ::testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

// The NotFound row above leaves the code unchecked; here a 404 without any header line still has
// its code readable after the failed completion.
TEST_F(HttpTransfer, NotFoundGivesItsCode) {
    ScriptedPeer peer;
    peer.Accept().Expect(GetRequest("/", peer.Port())).Send("HTTP/1.0 404 Not Found\r\n\r\n").Close();
    peer.Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("http", peer.Port(), "/"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(quillo_->GetStatusCode(), 404);
    EXPECT_TRUE(peer.Finish());
}

// A caller that asks for part of the resource (a Range line, in any letter
// case) takes a 206 as a success, and a 200 too (the whole resource); any
// other status is a failure as always, and without a Range line so is 206.
TEST_F(HttpTransfer, ARangeRequestTakesItsPartialAnswer) {
    // The status written the way the recorded calls write it, so that it can be spliced into the
    // expected Completed and Close entries.
    const std::string failed = Ok(ErrBadResponse);
    const struct {
        const char* name;
        const char* rangeName;  // none: no Range line
        std::string response;
        Calls calls;
        std::int32_t statusCode;
    } cases[] = {
        {"206 to a Range request", "Range",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-5/6\r\nContent-Length: 3\r\n\r\ndef",
         {"Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,3,3,3)", "EndOfData",
          "Completed(0x00000000)", "Close(0x00000000)"},
         206},
        {"206 to a range request in lower case", "range", "HTTP/1.1 206 Partial Content\r\n\r\ndef",
         {"Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,0,3,3)", "EndOfData",
          "Completed(0x00000000)", "Close(0x00000000)"},
         206},
        {"200 to a Range request: the whole resource", "Range", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef",
         {"Prepare(2,0)", "DataStarted(0)", "Write(6)", "Progress(0x00000000,0,6,6,6)", "EndOfData",
          "Completed(0x00000000)", "Close(0x00000000)"},
         200},
        {"416 to a Range request", "Range",
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */6\r\n\r\n",
         {"Prepare(2,0)", "EndOfData", "Completed(" + failed + ")", "Close(" + failed + ")"}, 416},
        {"206 without a Range request", nullptr, "HTTP/1.1 206 Partial Content\r\n\r\ndef",
         {"Prepare(2,0)", "EndOfData", "Completed(" + failed + ")", "Close(" + failed + ")"}, 206},
    };
    // All cases share one transfer, so each round has to clear the header table at its start and
    // give up the finished transfer at its end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the Range line of an earlier round could go out again, and the last case
        // depends on a request that has none.
        ASSERT_EQ(quillo_->ClearHeaders(), StatusOk);
        ScriptedPeer peer;
        std::string request = GetRequest("/file", peer.Port());
        if (c.rangeName) {
            const std::string name = c.rangeName;
            // A slot is filled by its index, with explicit lengths for name and value; "bytes=3-"
            // has 8 characters. The slot is counted in only by the SetHeaderCount that follows.
            ASSERT_EQ(quillo_->SetHeader(0, c.rangeName, static_cast<std::int32_t>(name.size()), "bytes=3-", 8),
                      StatusOk);
            ASSERT_EQ(quillo_->SetHeaderCount(1), StatusOk);
            // A caller's line goes out directly after the request line, ahead of the client's own.
            // The insertion point is therefore just behind the first line break, and the name is
            // expected in the letter case the caller used.
            request.insert(request.find("\r\n") + 2, name + ": bytes=3-\r\n");
        }
        peer.Accept().Expect(request).Send(c.response).Close();
        peer.Start();
        TransferCaller caller;
        ASSERT_EQ(Get(LoopbackUrl("http", peer.Port(), "/file"), caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls(), c.calls);
        EXPECT_EQ(quillo_->GetStatusCode(), c.statusCode);
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        EXPECT_TRUE(caller.LetGo());
        // A finished transfer still counts as busy, so without this Abort the next round's Get
        // would return ErrBusy.
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

// The same against nginx: the tail of a file from an offset, and a range
// beyond its end.
TEST_F(HttpTransfer, ARangeRequestToNginxBringsTheTail) {
    // Both variables are needed, the port for the request and the directory for placing the file;
    // without either the test is skipped, not failed.
    const char* port = std::getenv("QUILLO_HTTP_PORT");
    const char* docroot = std::getenv("QUILLO_HTTP_DOCROOT");
    if (!port || !docroot) GTEST_SKIP() << "no nginx (QUILLO_HTTP_PORT, QUILLO_HTTP_DOCROOT)";
    std::string content;
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is (1792 + 1) & 0xFF = 1. A tail that starts 256 bytes off would therefore differ from
    // the expected one.
    for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
    // The file name must match the path requested below, since nginx serves it from its document
    // root.
    const std::string path = std::string(docroot) + "/transfer-range.bin";
    // Mode "wb" empties a file left by an earlier run, and on Windows it keeps line-feed bytes in
    // the content from being translated.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    // Closing writes out what stdio still buffers, so it has to succeed before the server is asked
    // for the file.
    ASSERT_EQ(std::fclose(file), 0);
    // The file's last byte has offset 99999. A range from 40000 thus brings 60000 bytes, and one
    // from 100000 starts just past the end, which the server answers with 416.
    const struct {
        const char* range;
        std::string data;
        StatusCode status;
        std::int32_t statusCode;
    } cases[] = {
        {"bytes=40000-", content.substr(40000), StatusOk, 206},
        {"bytes=100000-", "", ErrBadResponse, 416},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        // Slot 0 is simply written again each round, so this loop needs no ClearHeaders between
        // its two ranges.
        ASSERT_EQ(quillo_->SetHeader(0, "Range", 5, c.range, static_cast<std::int32_t>(std::strlen(c.range))),
                  StatusOk);
        ASSERT_EQ(quillo_->SetHeaderCount(1), StatusOk);
        TransferCaller caller;
        ASSERT_EQ(Get(LoopbackUrl("http", std::atoi(port), "/transfer-range.bin"), caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        // Only the last call is compared: how many Write and Progress calls 60000 bytes take
        // depends on how they arrive from the network.
        EXPECT_EQ(caller.Calls().back(), "Close(" + Ok(c.status) + ")");
        EXPECT_EQ(quillo_->GetStatusCode(), c.statusCode);
        // Compared through EXPECT_TRUE so that a mismatch prints the size received and not tens of
        // thousands of binary bytes.
        EXPECT_TRUE(caller.stream.data() == c.data) << caller.stream.data().size() << " bytes";
        EXPECT_TRUE(caller.LetGo());
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
    std::remove(path.c_str());
}

// Two transfers on one object check two limits of the header table: how many lines it holds, and
// how long a value it keeps.
TEST_F(HttpTransfer, ResponseHeadersFillTheTable) {
    // The head carries 21 lines, X-Header-0 to X-Header-19 and a Set-Cookie with a long value,
    // which is more than the table takes.
    std::string head = "HTTP/1.0 200 OK\r\n";
    for (int i = 0; i < 20; ++i) head += "X-Header-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
    head += "Set-Cookie: " + std::string(150, 'v') + "\r\n\r\nok";
    ScriptedPeer peer;
    peer.Accept().Expect(GetRequest("/", peer.Port())).Send(head).Close();
    peer.Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("http", peer.Port(), "/"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.stream.data(), "ok");
    // The table stops at 14 lines, so index 13 is the last valid one and index 14 gives null. The
    // surplus lines are dropped without failing the transfer, and the body "ok" still reaches the
    // stream without any of them.
    ASSERT_EQ(quillo_->GetHeaderCount(), 14);
    char name[100], value[100];
    ASSERT_NE(quillo_->GetHeader(13, name, sizeof name, value, sizeof value), nullptr);
    EXPECT_STREQ(name, "X-Header-13");
    EXPECT_STREQ(value, "value 13");
    EXPECT_EQ(quillo_->GetHeader(14, name, sizeof name, value, sizeof value), nullptr);

    // A value of 150 characters keeps 99.
    ScriptedPeer second;
    second.Accept()
        .Expect(GetRequest("/", second.Port()))
        .Send("HTTP/1.0 200 OK\r\nX-Long: " + std::string(150, 'v') + "\r\nX-After: 1\r\n\r\n")
        .Close();
    second.Start();
    // The first transfer has completed but still occupies the object; the second Get needs it
    // given up.
    ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    TransferCaller again;
    ASSERT_EQ(Get(LoopbackUrl("http", second.Port(), "/"), again), StatusOk);
    ASSERT_TRUE(again.WaitForClose());
    // Two lines, not the earlier 14: the new response replaces the old table. X-After being found
    // shows that cutting the long value does not disturb the line behind it.
    ASSERT_EQ(quillo_->GetHeaderCount(), 2);
    char longValue[200] = {};
    // The lookup ignores letter case, since the server wrote X-Long. The call is offered 199
    // bytes, so the 99 characters that come back are the table's limit and not the buffer's.
    ASSERT_NE(quillo_->FindHeader("x-long", longValue, sizeof longValue - 1), nullptr);
    EXPECT_EQ(std::string(longValue), std::string(99, 'v'));
    EXPECT_NE(quillo_->FindHeader("X-After", value, sizeof value), nullptr);
    EXPECT_TRUE(peer.Finish());
    EXPECT_TRUE(second.Finish());
}

// A header block far over 500 bytes: every header byte stays out of the
// stream, and the headers are all read.
TEST_F(HttpTransfer, LongHeaderBlockStaysOutOfTheStream) {
    // The head adds up to 17 bytes of status line, ten padding lines of 65 and 21 bytes for the
    // length line and the empty line, 688 in all. The check on its size keeps a later edit from
    // shrinking it below what the test is about.
    std::string head = "HTTP/1.0 200 OK\r\n";
    for (int i = 0; i < 10; ++i) head += "X-Padding-" + std::to_string(i) + ": " + std::string(50, 'p') + "\r\n";
    head += "Content-Length: 7\r\n\r\n";
    ASSERT_GT(head.size(), 600u);
    ScriptedPeer peer;
    peer.Accept().Expect(GetRequest("/", peer.Port())).Send(head + "payload").Close();
    peer.Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("http", peer.Port(), "/"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.stream.data(), "payload");
    // The counts in Progress cover the 7 body bytes only, so no header byte is counted as data
    // either. The 11 headers expected next are the ten padding lines and Content-Length.
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "DataStarted(0)", "Write(7)", "Progress(0x00000000,0,7,7,7)",
                                     "EndOfData", "Completed(0x00000000)", "Close(0x00000000)"}));
    EXPECT_EQ(quillo_->GetHeaderCount(), 11);
    EXPECT_TRUE(peer.Finish());
}

// A failing code from the caller's own objects ends the transfer and comes back unchanged in
// Completed and Close. A failed Write is not followed by Progress, while a stop from Progress
// comes after the data was taken. StatusOk in a case's field means that this object does not
// interfere.
TEST_F(HttpTransfer, StreamAndStatusObjectOutcomes) {
    struct Case {
        const char* name;
        StatusCode writeFailure;
        StatusCode progressResult;
        Calls calls;
    } cases[] = {
        {"write fails", 0x80001234u, StatusOk,
         {"Prepare(2,0)", "DataStarted(0)", "Write(5)", "EndOfData", "Completed(0x80001234)", "Close(0x80001234)"}},
        {"progress stops", StatusOk, 0x80005555u,
         {"Prepare(2,0)", "DataStarted(0)", "Write(5)", "Progress(0x00000000,0,0,5,5)", "EndOfData",
          "Completed(0x80005555)", "Close(0x80005555)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        // The server keeps the connection open: the stop alone ends the transfer.
        peer.Accept().Expect(GetRequest("/", peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\nhello").ReadToEnd();
        peer.Start();
        TransferCaller caller;
        // Both results are set before the start, because the worker may call the stream and the
        // status object as soon as Get has begun.
        caller.writeFailure = c.writeFailure;
        caller.progressResult = c.progressResult;
        ASSERT_EQ(Get(LoopbackUrl("http", peer.Port(), "/"), caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls(), c.calls);
        EXPECT_TRUE(peer.Finish());
        // The calls are compared again after this Abort to make sure the caller does not hear a
        // second Completed or Close.
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
        EXPECT_EQ(caller.Calls(), c.calls) << "Abort after the completion adds nothing";
    }
}

// A refused connection and an unknown host look the same to the caller: Get itself returns
// StatusOk, then the failure arrives as one common code in Completed and Close, with no
// DataStarted before it.
TEST_F(HttpTransfer, ConnectionFailures) {
    struct Case {
        const char* name;
        std::string url;
    } cases[] = {
        {"refused", LoopbackUrl("http", ClosedPort(), "/")},
        {"not resolved", "http://no-such-host.invalid/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferCaller caller;
        ASSERT_EQ(Get(c.url, caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041032)", "Close(0x80041032)"}));
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

// The object stays occupied after Close has been delivered, until Abort is called. A start refused
// for this reason makes no call on the new caller's stream, not even Prepare, and keeps no
// reference to it.
TEST_F(HttpTransfer, BusyUntilAborted) {
    ScriptedPeer peer;
    peer.Accept().Expect(GetRequest("/", peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\nx").Close();
    peer.Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("http", peer.Port(), "/"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    TransferCaller refused;
    EXPECT_EQ(Get(LoopbackUrl("http", peer.Port(), "/"), refused), ErrBusy);
    EXPECT_EQ(refused.Calls(), Calls{});
    EXPECT_TRUE(refused.LetGo());
    char post[] = "data";
    // Post is refused like Get. The url_ buffer still holds the text that the refused Get put
    // there.
    EXPECT_EQ(quillo_->Post(&url_[0], &refused.stream, post, 4, nullptr, nullptr), ErrBusy);
    EXPECT_EQ(refused.Calls(), Calls{});
    EXPECT_TRUE(peer.Finish());
}

// A URL is judged only after Prepare, so a refusal leaves the stream prepared and held. Its Close
// is delivered late, by the next start or by the release of the transfer, and there is no
// Completed at all.
TEST_F(HttpTransfer, RefusedUrlsAfterPrepare) {
    // First come three schemes this transfer does not take, then control characters in the path: a
    // line break, a tab and DEL. A plain space in the path is not refused but percent-encoded, as
    // the request target test shows.
    const char* urls[] = {"file://c/autoexec.bat", "nntp://news.example/group", "mailto://someone@example",
                          "http://127.0.0.1/a\r\nX-Injected: 1",
                          "http://127.0.0.1/tab\there", "http://127.0.0.1/del\x7f",
                          // Hosts and ports that would reach another server than the text names.
                          "http://127.0.0.1 x:25001/", "http://127.0.0.1:25001abc/", "http://127.0.0.1:25001:80/"};
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        TransferCaller caller;
        EXPECT_EQ(Get(url, caller), ErrUnsupportedUrl);
        // No status object call and no Close yet: the return value alone reports the refusal at
        // this point.
        EXPECT_EQ(caller.Calls(), Calls{"Prepare(2,0)"});
        // Held until the next start or the teardown lets go of it.
        EXPECT_EQ(caller.stream.referenceCount(), 2u);
        TransferCaller next;
        // This makes the second stream's Prepare fail. Get still returns ErrUnsupportedUrl, but
        // the late Close then carries 0x80000077 where the first caller's carries 0, so that Close
        // repeats the result of Prepare.
        next.prepareStatus = 0x80000077u;
        EXPECT_EQ(Get("mailto://x@y", next), ErrUnsupportedUrl);
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "Close(0x00000000)"}));
        EXPECT_TRUE(caller.LetGo());
        // With no further start to come, releasing the transfer is what delivers the second
        // stream's Close.
        ReleaseTransfer(quillo_);
        EXPECT_EQ(next.Calls(), (Calls{"Prepare(2,0)", "Close(0x80000077)"}));
        EXPECT_TRUE(next.LetGo());
        // The next URL needs an object that holds no stream from this round.
        quillo_ = MakeTransfer();
    }
}

// Two stages of refusal: an empty or null body is rejected before the stream is touched, a URL
// scheme only after Prepare. No server runs here, as none of these starts gets as far as
// connecting.
TEST_F(HttpTransfer, PostRefusals) {
    TransferCaller caller;
    char body[] = "data";
    char http[] = "http://127.0.0.1:1/form";
    EXPECT_EQ(quillo_->Post(http, &caller.stream, body, 0, nullptr, &caller.notify), ErrBadArgument);
    EXPECT_EQ(quillo_->Post(http, &caller.stream, nullptr, 4, nullptr, &caller.notify), ErrBadArgument);
    EXPECT_EQ(caller.Calls(), Calls{});
    char ftp[] = "ftp://127.0.0.1/file";
    EXPECT_EQ(quillo_->Post(ftp, &caller.stream, body, 4, nullptr, &caller.notify), ErrUnsupportedUrl);
    EXPECT_EQ(caller.Calls(), Calls{"Prepare(2,0)"});
    // As with a refused Get, the stream prepared for the ftp URL gets its Close only when the
    // transfer goes away.
    ReleaseTransfer(quillo_);
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "Close(0x00000000)"}));
    EXPECT_TRUE(caller.LetGo());
}

// The request target: the URL's path and query, percent-encoded where a
// request line cannot carry them, without the fragment; a query right
// after the host asks the root.
TEST_F(HttpTransfer, TheRequestTargetCarriesThePathAndQuery) {
    // Each case gives the text behind the port and the target expected on the wire. Spaces and
    // bytes above 0x7F are encoded, an existing escape such as %7E passes unchanged and is not
    // encoded twice, and an empty path becomes "/".
    const struct {
        std::string afterPort;
        std::string target;
    } cases[] = {
        {"/a b HTTP/1.1", "/a%20b%20HTTP/1.1"},
        {"/caf\xC3\xA9/%7E?q=a b#frag", "/caf%C3%A9/%7E?q=a%20b"},
        {"?x=1", "/?x=1"},
        {"?mooo/59", "/?mooo/59"},
        {"?email=a@b/1", "/?email=a@b/1"},
        {"#frag", "/"},
        // A leading escape is decoded by the parser: a "#" it gives is the
        // path's own, not a fragment, and stays encoded.
        {"/%23x", "/%23x"},
        {"/%23", "/%23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.afterPort);
        ScriptedPeer peer;
        // This sets up the peer completely, script and start included, so no Accept or Start
        // follows here.
        ServeAbc(peer, c.target);
        TransferCaller caller;
        ASSERT_EQ(Get("http://127.0.0.1:" + std::to_string(peer.Port()) + c.afterPort, caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls(), ServedAbc);
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        // The received bytes are compared as a whole, which also shows in a failure message
        // exactly what was sent.
        EXPECT_EQ(peer.Received(), GetRequest(c.target, peer.Port()));
        EXPECT_TRUE(caller.LetGo());
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

// Header lines the client cannot send as they stand refuse the start, with
// nothing prepared: a counted slot that was never set (its SetHeader
// failed), a POST's Content-Length of the caller's (the client computes
// it), a content type with a line break or too long for its line.
TEST_F(HttpTransfer, StartsRefuseHeaderLinesTheClientCannotSend) {
    TransferCaller caller;
    char body[] = "data";
    url_ = "http://127.0.0.1:1/form";
    const std::string longName(100, 'N');
    // A name of 100 characters does not fit, so slot 0 stays unset. SetHeaderCount accepts the
    // count all the same; the gap is noticed only when a start reads the table.
    EXPECT_EQ(quillo_->SetHeader(0, longName.c_str(), 100, "v", 1), ErrBadArgument);
    ASSERT_EQ(quillo_->SetHeaderCount(1), StatusOk);
    EXPECT_EQ(Get(url_, caller), ErrBadArgument);
    EXPECT_EQ(quillo_->Post(&url_[0], &caller.stream, body, 4, nullptr, &caller.notify), ErrBadArgument);
    ASSERT_EQ(quillo_->ClearHeaders(), StatusOk);
    // Written in lower case on purpose: the refusal of a caller's length line on a POST must not
    // depend on the spelling.
    ASSERT_EQ(quillo_->SetHeader(0, "content-length", 14, "4", 1), StatusOk);
    ASSERT_EQ(quillo_->SetHeaderCount(1), StatusOk);
    EXPECT_EQ(quillo_->Post(&url_[0], &caller.stream, body, 4, nullptr, &caller.notify), ErrBadArgument);
    // The length line has to go first, or the Posts below would be refused because of it and not
    // because of their content types.
    ASSERT_EQ(quillo_->ClearHeaders(), StatusOk);
    // A full line break, a bare line feed, and 100 characters, which is one more than the longest
    // type the next test sends successfully.
    for (const std::string& type : {std::string("text/plain\r\nX-Injected: yes"), std::string("text/plain\nX: 1"),
                                    std::string(100, 't')}) {
        EXPECT_EQ(quillo_->Post(&url_[0], &caller.stream, body, 4, type.c_str(), &caller.notify), ErrBadArgument);
    }
    EXPECT_EQ(caller.Calls(), Calls{});
    EXPECT_TRUE(caller.LetGo());
}

// A caller's line stands for the client's line of that name, and a content
// type that fits its line goes whole.
TEST_F(HttpTransfer, PostSendsTheCallersLinesInPlaceOfTheClients) {
    const std::string type99(99, 't');
    // In the first case the argument "text/plain" never appears on the wire, because the caller's
    // Content-Type line takes its place. The caller's lines lead in slot order, and the client
    // adds only the ones still missing, here Host, Accept and the length.
    const struct {
        const char* name;
        bool callerLines;
        std::string contentType;
        std::string lines;  // behind the request line
    } cases[] = {
        {"the caller's Content-Type and Referer", true, "text/plain",
         "Content-Type: application/json\r\nReferer: http://127.0.0.1/form\r\nHost: 127.0.0.1:PORT\r\n"
         "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\nContent-length: 2\r\n\r\n{}"},
        {"a content type of 99 characters", false, type99,
         "Host: 127.0.0.1:PORT\r\nReferer: http://127.0.0.1/\r\n"
         "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\nContent-length: 2\r\n"
         "Content-type: " + type99 + "\r\n\r\n{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(quillo_->ClearHeaders(), StatusOk);
        if (c.callerLines) {
            // The lengths are counted by hand and must follow any change of the text: 12 and 16
            // here, 7 and 21 in the next line.
            ASSERT_EQ(quillo_->SetHeader(0, "Content-Type", 12, "application/json", 16), StatusOk);
            ASSERT_EQ(quillo_->SetHeader(1, "Referer", 7, "http://127.0.0.1/form", 21), StatusOk);
            ASSERT_EQ(quillo_->SetHeaderCount(2), StatusOk);
        }
        ScriptedPeer peer;
        std::string request = "POST /form HTTP/1.0\r\n" + c.lines;
        // The port is known only once the peer exists, so the table carries a placeholder. Only
        // its first occurrence is replaced, which is enough as each case has one Host line.
        request.replace(request.find("PORT"), 4, std::to_string(peer.Port()));
        peer.Accept().Expect(request).Send("HTTP/1.0 200 OK\r\n\r\nok").Close();
        peer.Start();
        TransferCaller caller;
        url_ = LoopbackUrl("http", peer.Port(), "/form");
        ASSERT_EQ(quillo_->Post(&url_[0], &caller.stream, "{}", 2, c.contentType.c_str(), &caller.notify),
                  StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        // Equality on the full text pins down the order of the lines too, and that no line is sent
        // twice.
        EXPECT_EQ(peer.Received(), request);
        EXPECT_EQ(caller.stream.data(), "ok");
        EXPECT_TRUE(caller.LetGo());
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

// The plain case: with an empty header table the client writes all the lines itself, ending with
// the length and type of the body, then the empty line and the 11 body bytes.
TEST_F(HttpTransfer, PostSendsTheBodyAndReadsTheResponse) {
    ScriptedPeer peer;
    const std::string request =
        "POST /form HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(peer.Port()) +
        "\r\nReferer: http://127.0.0.1/\r\n"
        "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
        "Content-length: 11\r\nContent-type: application/x-www-form-urlencoded\r\n\r\nhello=world";
    peer.Accept().Expect(request).Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok").Close();
    peer.Start();
    TransferCaller caller;
    // Post is called directly and not through the Get helper, so the test fills url_ itself to
    // have a writable buffer that lasts.
    url_ = LoopbackUrl("http", peer.Port(), "/form");
    std::string body = "hello=world";
    ASSERT_EQ(quillo_->Post(&url_[0], &caller.stream, body.data(), 11, "application/x-www-form-urlencoded",
                            &caller.notify),
              StatusOk);
    // Overwritten as soon as Post returns, possibly before the worker has sent anything. If the
    // transfer read the caller's buffer later, the request would end in a row of X.
    body.assign(11, 'X');  // the transfer keeps its own copy
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Received(), request);
    EXPECT_EQ(caller.stream.data(), "ok");
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "DataStarted(0)", "Write(2)", "Progress(0x00000000,0,2,2,2)",
                                     "EndOfData", "Completed(0x00000000)", "Close(0x00000000)"}));
}

// A POST whose connection fails has still composed its lines from the
// table: none of the client's own may stay there for the next start.
TEST_F(HttpTransfer, APostThatCannotConnectLeavesTheTableAsItWas) {
    char body[] = "a=1";
    TransferCaller refused;
    url_ = LoopbackUrl("http", ClosedPort(), "/form");
    // Post reports only that the transfer has started; the closed port shows up in Completed and
    // Close.
    ASSERT_EQ(quillo_->Post(&url_[0], &refused.stream, body, 3, nullptr, &refused.notify), StatusOk);
    ASSERT_TRUE(refused.WaitForClose());
    EXPECT_EQ(refused.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041032)", "Close(0x80041032)"}));
    // Counted before Abort, so it is the failed transfer itself that must have taken its lines
    // out, not the Abort.
    EXPECT_EQ(quillo_->GetHeaderCount(), 0);
    ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);

    ScriptedPeer peer;
    // If lines of the first attempt had stayed, this request would carry the earlier port in its
    // Host line or repeat lines. The type text/plain is what the client sends when Post is given
    // none.
    const std::string request =
        "POST /form HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(peer.Port()) +
        "\r\nReferer: http://127.0.0.1/\r\n"
        "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
        "Content-length: 3\r\nContent-type: text/plain\r\n\r\na=1";
    peer.Accept().Expect(request).Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok").Close();
    peer.Start();
    TransferCaller caller;
    url_ = LoopbackUrl("http", peer.Port(), "/form");
    ASSERT_EQ(quillo_->Post(&url_[0], &caller.stream, body, 3, nullptr, &caller.notify), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
    EXPECT_EQ(peer.Received(), request);
    EXPECT_EQ(caller.Calls().back(), "Close(0x00000000)");
}

// A POST answered with any 2xx has succeeded: its body is the answer's, and
// the code stays readable.
TEST_F(HttpTransfer, APostTakesEvery2xxAsItsAnswer) {
    // The range is tested at its edge: 299 is accepted though it has no standard meaning, 300 is
    // refused and its body is withheld from the stream. The Location line of the 201 is not
    // followed; the body of that same answer is delivered.
    const struct {
        std::string response;
        Calls calls;
        std::string data;
        std::int32_t statusCode;
    } cases[] = {
        {"HTTP/1.1 201 Created\r\nLocation: /form/7\r\nContent-Length: 2\r\n\r\nok",
         {"Prepare(2,0)", "DataStarted(0)", "Write(2)", "Progress(0x00000000,0,2,2,2)", "EndOfData",
          "Completed(0x00000000)", "Close(0x00000000)"},
         "ok", 201},
        {"HTTP/1.0 202 Accepted\r\n\r\nqueued",
         {"Prepare(2,0)", "DataStarted(0)", "Write(6)", "Progress(0x00000000,0,0,6,6)", "EndOfData",
          "Completed(0x00000000)", "Close(0x00000000)"},
         "queued", 202},
        {"HTTP/1.1 204 No Content\r\n\r\n",
         {"Prepare(2,0)", "DataStarted(0)", "EndOfData", "Completed(0x00000000)", "Close(0x00000000)"}, "", 204},
        {"HTTP/1.1 299 Whatever\r\nContent-Length: 1\r\n\r\nx",
         {"Prepare(2,0)", "DataStarted(0)", "Write(1)", "Progress(0x00000000,0,1,1,1)", "EndOfData",
          "Completed(0x00000000)", "Close(0x00000000)"},
         "x", 299},
        {"HTTP/1.1 300 Multiple Choices\r\n\r\nx",
         {"Prepare(2,0)", "EndOfData", "Completed(0x80041045)", "Close(0x80041045)"}, "", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        ScriptedPeer peer;
        const std::string request =
            "POST /form HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(peer.Port()) +
            "\r\nReferer: http://127.0.0.1/\r\n"
            "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
            "Content-length: 4\r\nContent-type: text/plain\r\n\r\nbody";
        peer.Accept().Expect(request).Send(c.response).Close();
        peer.Start();
        TransferCaller caller;
        url_ = LoopbackUrl("http", peer.Port(), "/form");
        ASSERT_EQ(quillo_->Post(&url_[0], &caller.stream, "body", 4, nullptr, &caller.notify), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        EXPECT_EQ(caller.Calls(), c.calls);
        EXPECT_EQ(caller.stream.data(), c.data);
        // The code is readable for the refused 300 as well as for the accepted answers, and it has
        // to be read before the Abort below.
        EXPECT_EQ(quillo_->GetStatusCode(), c.statusCode);
        EXPECT_TRUE(caller.LetGo());
        ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

// The response's headers stay readable after the transfer, but the next
// request does not send them: a Content-Length on a GET makes a server wait
// for a body.
TEST_F(HttpTransfer, ResponseHeadersAreNeverSentAsRequestHeaders) {
    // The first answer puts two lines into the table, which the second request must leave out even
    // though Abort does not send or use them.
    ScriptedPeer first;
    first.Accept().Expect(GetRequest("/one", first.Port())).Send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\nServer: t\r\n\r\none").Close();
    first.Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("http", first.Port(), "/one"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    ASSERT_EQ(quillo_->GetHeaderCount(), 2);
    ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);

    ScriptedPeer second;
    second.Accept().Expect(GetRequest("/two", second.Port())).Send("HTTP/1.0 200 OK\r\n\r\ntwo").Close();
    second.Start();
    TransferCaller again;
    ASSERT_EQ(Get(LoopbackUrl("http", second.Port(), "/two"), again), StatusOk);
    ASSERT_TRUE(again.WaitForClose());
    EXPECT_TRUE(first.Finish());
    EXPECT_TRUE(second.Finish()) << ::testing::PrintToString(second.Failures());
    // A leftover Content-Length or Server line would make this text longer than the plain request
    // for /two.
    EXPECT_EQ(second.Received(), GetRequest("/two", second.Port()));
    ASSERT_EQ(quillo_->Abort(StatusOk), StatusOk);

    // Headers the caller sets after a transfer are sent.
    ASSERT_EQ(quillo_->SetHeader(0, "X-Mine", 6, "1", 1), StatusOk);
    ASSERT_EQ(quillo_->SetHeaderCount(1), StatusOk);
    ScriptedPeer third;
    // The first 21 characters, "GET /three HTTP/1.0" and its line break, are cut off and written
    // anew with the caller's line behind them. A different path would need a different number
    // here.
    const std::string mine = "GET /three HTTP/1.0\r\nX-Mine: 1\r\n" + GetRequest("/three", third.Port()).substr(21);
    third.Accept().Expect(mine).Send("HTTP/1.0 200 OK\r\n\r\n").Close();
    third.Start();
    TransferCaller last;
    ASSERT_EQ(Get(LoopbackUrl("http", third.Port(), "/three"), last), StatusOk);
    ASSERT_TRUE(last.WaitForClose());
    EXPECT_TRUE(third.Finish()) << ::testing::PrintToString(third.Failures());
}

// Shows which object receives which call: Prepare, Write, EndOfData and Close belong to the
// stream, while DataStarted, Progress and Completed are absent without a status object.
TEST_F(HttpTransfer, WithoutStatusObjectOnlyTheStreamIsCalled) {
    ScriptedPeer peer;
    peer.Accept().Expect(GetRequest("/", peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\nabc").Close();
    peer.Start();
    TransferCaller caller;
    ASSERT_EQ(Get(LoopbackUrl("http", peer.Port(), "/"), caller, false), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "Write(3)", "EndOfData", "Close(0x00000000)"}));
    EXPECT_TRUE(peer.Finish());
}

// Every allocation of a start failed in turn: each failure is a clear
// result or completion, and nothing is left over (the fixture counts).
TEST_F(HttpTransfer, EveryAllocationOfAStartFailedInTurn) {
    int refused = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        // Keeps the loop from running forever if a start went on failing for every n.
        ASSERT_LT(n, 20) << "the start never succeeds";
        IZebQuillo* quillo = MakeTransfer();
        ScriptedPeer peer;  // listening; its script starts only for a transfer that starts
        TransferCaller caller;
        url_ = LoopbackUrl("http", peer.Port(), "/");
        // The counter is compared before and after Get to learn whether the n-th allocation was
        // reached at all; the result alone does not tell, because a start may survive a refused
        // allocation.
        std::int64_t failures = host.allocator().failures();
        host.allocator().FailNth(n);
        StatusCode status = quillo->Get(&url_[0], &caller.stream, &caller.notify);
        bool failed = host.allocator().failures() != failures;
        // Zero switches the failing off again, so that releasing, finishing and the next round's
        // MakeTransfer are not hit.
        host.allocator().FailNth(0);
        // Out of memory is the only failure a start may return here. The transfer and the caller
        // must then let go of each other without any server having run.
        if (status != StatusOk) {
            EXPECT_EQ(status, ErrOutOfMemory);
            ++refused;
            ReleaseTransfer(quillo);
            EXPECT_TRUE(caller.LetGo());
            continue;
        }
        peer.Accept().Expect(GetRequest("/", peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\nok").Close();
        peer.Start();
        ASSERT_TRUE(caller.WaitForClose());
        // A start that returned StatusOk has to deliver the whole body, even if one of its
        // allocations was refused on the way.
        EXPECT_EQ(caller.stream.data(), "ok");
        EXPECT_TRUE(peer.Finish());
        ReleaseTransfer(quillo);
        EXPECT_TRUE(caller.LetGo());
        if (!failed) break;
    }
    // Pins how many allocations Get cannot do without; a new one that makes a start fail changes
    // this number.
    EXPECT_EQ(refused, 2) << "the receive buffer and the client";
    ReleaseTransfer(quillo_);
}

// The stack below the caller's frame on this thread, down to the lowest
// address the thread's stack may reach.
std::size_t StackRoomHere() {
    char here = 0;
#ifdef _WIN32
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(&here, &region, sizeof region) == 0) return 0;
    // AllocationBase is the start of the whole reserved region, so pages that are reserved but not
    // yet committed count as room too.
    return static_cast<std::size_t>(&here - static_cast<char*>(region.AllocationBase));
#else
    pthread_attr_t attributes;
    // The attribute object is filled by this call and must be destroyed once the address is read.
    // The stack grows downwards, so its lowest address is the limit.
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    return static_cast<std::size_t>(&here - static_cast<char*>(low));
#endif
}

// Touches BYTES of stack below the caller's frame, from the top down, as a
// host's own code with a large local buffer does.
__attribute__((noinline)) int UseStack(std::size_t bytes) {
    // Volatile keeps the compiler from dropping writes whose values nobody uses.
    volatile char* block = static_cast<volatile char*>(alloca(bytes));
    // One write per 4096 bytes, starting at the top, because a stack may grow only when its guard
    // page is touched, one page after another. For 512 KiB that makes 128 writes, the last at
    // offset 4095; offset 0 follows separately.
    for (std::size_t at = bytes; at >= 4096; at -= 4096) block[at - 1] = 1;
    block[0] = 1;
    return block[bytes - 1];
}

// The stream and status object run on the worker, on a thread of the
// system's default size: a host whose Write decodes into half a MiB of
// local buffer (well within 1 MiB on Windows and 8 MiB on Linux) works.
// (Wine maps every thread a stack of at least 1 MiB, whatever is asked for:
// there the win32 build passes where Windows would not.)
TEST_F(HttpTransfer, CallbacksOnTheWorkerHaveTheRoomOfADefaultStack) {
    constexpr std::size_t HostUse = 512 * 1024;
    ScriptedPeer peer;
    ServeAbc(peer, "/");
    TransferCaller caller;
    // Written on the worker and read on the test's thread, hence atomic. The initial 0 also makes
    // the test fail if Write is never called.
    std::atomic<std::size_t> room{0};
    caller.onWrite = [&] {
        room = StackRoomHere();
        // Only where it fits: a stack too small would end the process here.
        if (room > HostUse + 64 * 1024) UseStack(HostUse);
    };
    ASSERT_EQ(Get(LoopbackUrl("http", peer.Port(), "/"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.Calls(), ServedAbc);
    EXPECT_GT(room.load(), HostUse + 64 * 1024) << "bytes of stack left to the caller's Write";
    EXPECT_TRUE(peer.Finish());
}

// ---- with the module linked in, where the test seams are reachable

TEST_F(LinkedHttpTransfer, StalledStreamYieldsOnceThenSleeps) {
    ScriptedPeer peer;
    peer.Accept().Expect(GetRequest("/", peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\nhello").Close();
    peer.Start();
    TransferCaller caller;
    caller.takeNothingTimes = 2;
    // The counters are shared by everything in the process, so only the difference over this
    // transfer is compared.
    std::uint32_t yields = stallWaits.yields.load(), sleeps = stallWaits.sleeps.load();
    ASSERT_EQ(Get(LoopbackUrl("http", peer.Port(), "/"), caller), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "DataStarted(0)", "Write(5)", "Write(5)", "Write(5)",
                                     "Progress(0x00000000,0,0,5,5)", "EndOfData", "Completed(0x00000000)",
                                     "Close(0x00000000)"}));
    EXPECT_EQ(caller.stream.data(), "hello");
    EXPECT_EQ(stallWaits.yields.load() - yields, 1u);
    EXPECT_EQ(stallWaits.sleeps.load() - sleeps, 1u);
    EXPECT_TRUE(peer.Finish());
}

// A start without a worker still reports through the usual calls: Get returns StatusOk, and the
// failure comes in Completed and Close with a code of its own and a status text.
TEST_F(LinkedHttpTransfer, WorkerThatCannotStart) {
    TransferCaller caller;
    // A count of starts to fail. It is back at 0 after Get, which shows that the failure was
    // really used and will not hit the second start.
    failWorkerStarts.store(1);
    EXPECT_EQ(Get("http://127.0.0.1:1/", caller), StatusOk);
    EXPECT_EQ(failWorkerStarts.load(), 0);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041043)", "Close(0x80041043)"}));
    EXPECT_EQ(StatusText(), "the transfer could not start: no worker thread");
    // No response was ever read, so there is no HTTP code to report.
    EXPECT_EQ(quillo_->GetStatusCode(), 0);
    // Not busy: the next start goes ahead.
    ScriptedPeer peer;
    peer.Accept().Expect(GetRequest("/", peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\n").Close();
    peer.Start();
    TransferCaller next;
    // Goes ahead without an Abort in between, unlike the start after a transfer that had run on a
    // worker.
    EXPECT_EQ(Get(LoopbackUrl("http", peer.Port(), "/"), next), StatusOk);
    ASSERT_TRUE(next.WaitForClose());
    EXPECT_TRUE(peer.Finish());
}

}  // namespace
}  // namespace quillo::testing
