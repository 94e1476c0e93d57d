// CHTTPAsync against a scripted loopback peer: the exact request bytes the
// peer gets, the blocks and final calls the receive callback gets, in
// order, and how each way out of a request ends it. The response cases run
// with both ways of reading the head.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "frame/allocation.h"
#include "host/reference_host.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "net/winsock_binding.h"
#include "frame/entry_points.h"
#include "tests/support/receive_hook.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tls_stand_in.h"

using namespace quillo;
using namespace quillo::test;

namespace {

// The client's own Accept line, byte for byte with its line end, as each expected request with a
// header table repeats it. It stands above RequestCases because both are built at start-up in the
// order they are written, and those rows append this string.
const std::string Accept = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n";

// Compares raw bytes with an all-zero table, so a count of 0 with old text left in a slot does not
// pass as empty. This needs a table that was zeroed with memset first, as SetUp does, since
// padding is compared too.
bool IsEmpty(const HeaderTable& table) {
    HeaderTable zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&zero, &table, sizeof zero) == 0;
}

// One call as the callback saw it. The data is copied, because the client goes on using the same
// buffer for later blocks.
struct Call {
    StatusCode status;
    std::uint32_t length;
    bool final;
    std::string bytes;
};

// Records every call of the callback. Block call number stopAt (0 the
// status line) answers stopWith; every final call answers finalAnswer.
struct Recorder {
    std::vector<Call> calls;
    // Block numbers start at 0, so -1 matches no block and the recorder lets the whole response
    // through.
    int stopAt = -1;
    StatusCode stopWith = 0;
    StatusCode finalAnswer = 0;
    // Atomic because CloseFromAnotherThreadEndsTheBody polls it while the request runs on a worker
    // thread; the calls vector has no such protection and is read once the request is over.
    // Clearing calls does not reset this count, so a test that uses stopAt again must set it back
    // to 0 itself.
    std::atomic<int> blocks{0};
    // A table looked at on the first call: 1 when it was empty then.
    const HeaderTable* watched = nullptr;
    // Stays -1 when there was no table to watch or no call came, so a comparison with 1 also fails
    // for a callback that was never reached.
    int tableEmptyAtFirstCall = -1;

    // The context is the Recorder's own address, as Context() makes it. The watched table has to
    // be looked at before the call is recorded, because an empty calls vector is what marks the
    // first call.
    static StatusCode Callback(StatusCode status, std::uint32_t length, const void* data, std::uintptr_t context) {
        Recorder* self = reinterpret_cast<Recorder*>(context);
        if (self->watched && self->calls.empty()) self->tableEmptyAtFirstCall = IsEmpty(*self->watched) ? 1 : 0;
        // A block has status 0 and a data pointer. Everything else is a final call, including the
        // good end, which is status 0 with no data.
        bool final = status != 0 || !data;
        self->calls.push_back(
            {status, length, final, data ? std::string(static_cast<const char*>(data), length) : std::string()});
        // fetch_add returns the count before this block, so with stopAt 2 the status line (0) and
        // the header block (1) are answered with 0 and the first body block gets stopWith.
        if (final) return self->finalAnswer;
        return self->blocks.fetch_add(1) == self->stopAt ? self->stopWith : 0;
    }
    std::uintptr_t Context() { return reinterpret_cast<std::uintptr_t>(this); }
    std::vector<std::string> Blocks() const {
        std::vector<std::string> out;
        for (const Call& c : calls)
            if (!c.final) out.push_back(c.bytes);
        return out;
    }
    std::vector<StatusCode> Finals() const {
        std::vector<StatusCode> out;
        for (const Call& c : calls)
            if (c.final) out.push_back(c.status);
        return out;
    }
    // Blocks after the status line and the header block, joined.
    std::string Body() const {
        // Blocks 0 and 1 are the status line and the header block. With fewer than three blocks
        // the loop does not run and the body is empty, which is what the cases refused within the
        // head expect.
        std::vector<std::string> b = Blocks();
        std::string body;
        for (std::size_t i = 2; i < b.size(); ++i) body += b[i];
        return body;
    }
    // Final calls carry no data, and come only last.
    bool FinalsWellFormed() const {
        // Several final calls in a row would pass here, and so would no calls at all. The tests
        // therefore compare Finals() as well, which fixes how many there were and with what
        // status.
        bool seenFinal = false;
        for (const Call& c : calls) {
            if (c.final && (c.length != 0 || !c.bytes.empty())) return false;
            if (!c.final && seenFinal) return false;
            seenFinal = seenFinal || c.final;
        }
        return true;
    }
};

// Gives each test a fresh client, a zeroed URL and header table, and an allocator that counts
// blocks, so that TearDown can tell whether the client gave back everything it took.
class HttpClient : public testing::Test {
protected:
    void SetUp() override {
        // The allocator has to be in place before the client is created, because the client itself
        // is one of the blocks it counts; ProxyHostIsOwnedAndReplaced relies on that.
        moduleAllocator.store(&allocator);
        ASSERT_EQ(StatusOk, StartSocketLayer());
        client = new CHTTPAsync;
        ASSERT_NE(nullptr, client);
        std::memset(&url, 0, sizeof url);
        std::memset(&table, 0, sizeof table);
        // 32768 bytes is the smallest capacity the client accepts: 32767 is refused in
        // CapacityBelowTheBufferSizeSendsNothing.
        buffer.assign(32768, 0);
    }
    // The order matters: the client is closed and deleted before the blocks are counted, and the
    // allocator is detached last, since deleting the client still needs it.
    void TearDown() override {
        client->Close();
        // The record owns its clients through the protocol client base.
        delete static_cast<ProtocolClient*>(client);
        StopSocketLayer();
        // The setting outlives the fixture, and several tests shorten it. Without this line a wait
        // of 200 ms would carry over into whichever test runs next.
        QuilloConfigure("wait-timeout-ms", "120000");
        EXPECT_EQ(0u, allocator.blocksOutstanding());
        EXPECT_EQ(0, allocator.strayFrees());
        moduleAllocator.store(nullptr);
    }
    // Copies without a length check, so host and path must fit their fields with the terminating
    // zero. User, password and transfer type keep the zeros from SetUp.
    void SetUrl(const char* host, int port, const char* path) {
        url.scheme = SchemeHttp;
        url.port = port;
        std::strcpy(url.host, host);
        std::strcpy(url.path, path);
    }
    // Fills the slot at count and then advances it, which makes the order of the calls the order
    // of the lines on the wire. Neither the number of slots nor the text length is checked; the
    // tests stay within 13 entries and 99 characters.
    void AddHeader(const char* name, const char* value) {
        std::strcpy(table.names[table.count], name);
        std::strcpy(table.values[table.count], value);
        ++table.count;
    }
    // The capacity is what the client is told, not the real size of the buffer, which stays 32768.
    // That lets a test claim too little room without providing less.
    StatusCode Get(HeaderTable* headers, std::uint32_t capacity = 32768) {
        return client->Get(&url, &Recorder::Callback, headers, buffer.data(), capacity, recorder.Context());
    }
    // The length comes from the string's size and not from a terminating zero, so the body is sent
    // as counted bytes.
    StatusCode Post(HeaderTable* headers, const std::string& body, const char* contentType) {
        return client->Post(&url, &Recorder::Callback, headers, body.data(), static_cast<std::int32_t>(body.size()),
                            contentType, buffer.data(), 32768, recorder.Context());
    }
    bool TableEmpty() const { return IsEmpty(table); }

    host::HostAllocator allocator;
    CHTTPAsync* client = nullptr;
    ParsedUrl url;
    HeaderTable table;
    std::vector<char> buffer;
    Recorder recorder;
};

// Takes a port by listening on it and closes it again before returning. A connection to it is then
// refused at once, as long as no other program takes the port in between.
int FreePort() {
    int port = 0;
    PeerSocket s = peer::ListenOnLoopback(1, &port);
    peer::CloseSocket(s);
    return port;
}

const char OkHead[] = "HTTP/1.0 200 OK\r\n\r\n";
// The GET of "/" on the peer with an empty caller's table. Peers read the
// whole request before they answer: a socket closed with unread bytes
// resets the connection.
std::string PlainGet(int port, const std::string& scheme = "http") {
    return "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nReferer: " + scheme +
           "://127.0.0.1/\r\n" + Accept + "\r\n";
}

// ---------------------------------------------------------------- requests

struct RequestCase {
    const char* name;
    const char* proxyHost;  // none: no proxy; the peer is the proxy when proxyPort is 1
    int proxyPort;          // 1 stands for the peer's port
    const char* urlHost;    // none: 127.0.0.1 with the peer's port
    bool post;
    const char* contentType;
    std::vector<std::pair<const char*, const char*>> callerHeaders;
    bool withTable;
    std::string request;  // the exact bytes, with PORT for the URL's port where it shows
    int urlPort = 0;      // 0: the peer's port, or 8080 with urlHost
    const char* path = "/index.html";
};

// Builds the request up to and including the Accept line. The argument must supply the rest with
// the closing empty line, so a request without further headers passes "\r\n".
std::string Direct(const std::string& method, const std::string& lines) {
    return method + " /index.html HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\nReferer: http://127.0.0.1/\r\n" + Accept +
           lines;
}

std::string WithPort(std::string text, int port) {
    for (std::size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at))
        text.replace(at, 4, std::to_string(port));
    return text;
}

const std::string LongHost(120, 'h');
const std::string LongType(150, 't');

const RequestCase RequestCases[] = {
    {"GetPlain", nullptr, 0, nullptr, false, nullptr, {}, true, Direct("GET", "\r\n")},
    {"GetWithoutTable", nullptr, 0, nullptr, false, nullptr, {}, false, "GET /index.html HTTP/1.0\r\n\r\n"},
    {"GetCallerHeadersFirst",
     nullptr,
     0,
     nullptr,
     false,
     nullptr,
     {{"Host", "caller.example"}, {"Connection", "close"}},
     true,
     // A caller's own Host line stands for the client's.
     "GET /index.html HTTP/1.0\r\nHost: caller.example\r\nConnection: close\r\n"
     "Referer: http://127.0.0.1/\r\n" +
         Accept + "\r\n"},
    {"GetThroughProxy",
     "127.0.0.1",
     1,
     "www.example.test",
     false,
     nullptr,
     {{"Connection", "Keep-Alive"}, {"connection", "lower"}},
     true,
     // The caller's Connection goes to the proxy as a Proxy-connection line,
     // which stands for the client's own.
     "GET http://www.example.test:PORT/index.html HTTP/1.0\r\n"
     "Proxy-connection: Keep-Alive\r\nconnection: lower\r\nHost: www.example.test:PORT\r\n"
     "Referer: http://www.example.test/\r\n" +
         Accept + "\r\n"},
    {"GetThroughProxyWithTheCallersProxyConnection",
     "127.0.0.1",
     1,
     "www.example.test",
     false,
     nullptr,
     {{"proxy-CONNECTION", "close"}},
     true,
     "GET http://www.example.test:PORT/index.html HTTP/1.0\r\nproxy-CONNECTION: close\r\n"
     "Host: www.example.test:PORT\r\nReferer: http://www.example.test/\r\n" +
         Accept + "\r\n"},
    // Every line of the client's gives way to a caller's line of its name.
    {"GetCallerLinesStandForTheClients",
     nullptr,
     0,
     nullptr,
     false,
     nullptr,
     {{"referer", "http://elsewhere.example/"}, {"ACCEPT", "text/html"}},
     true,
     "GET /index.html HTTP/1.0\r\nreferer: http://elsewhere.example/\r\nACCEPT: text/html\r\n"
     "Host: 127.0.0.1:PORT\r\n\r\n"},
    {"PostCallersContentTypeStandsForTheClients",
     nullptr,
     0,
     nullptr,
     true,
     "text/plain",
     {{"Content-Type", "application/json"}},
     true,
     "POST /index.html HTTP/1.0\r\nContent-Type: application/json\r\nHost: 127.0.0.1:PORT\r\n"
     "Referer: http://127.0.0.1/\r\n" +
         Accept + "Content-length: 11\r\n\r\nhello world"},
    // What a request target cannot hold goes out percent-encoded, directly
    // and through a proxy; escapes of the URL stay as written.
    {"GetPathEncoded", nullptr, 0, nullptr, false, nullptr, {}, true,
     "GET /a%20b%20HTTP/1.1/caf%C3%A9%7B%7D?q=%41%20x&r=50%25 HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\n"
     "Referer: http://127.0.0.1/\r\n" +
         Accept + "\r\n",
     0, "/a b HTTP/1.1/caf\xC3\xA9{}?q=%41 x&r=50%"},
    {"PostThroughProxyPathEncoded", "127.0.0.1", 1, "www.example.test", true, nullptr, {}, false,
     "POST http://www.example.test:PORT/a%20b/%E9 HTTP/1.0\r\n\r\nhello world", 0, "/a b/\xE9"},
    // Port 80 is HTTP's own: neither line names it.
    {"GetThroughProxyToPort80",
     "127.0.0.1",
     1,
     "www.example.test",
     false,
     nullptr,
     {},
     true,
     "GET http://www.example.test/index.html HTTP/1.0\r\nProxy-Connection:  Keep-Alive\r\n"
     "Host: www.example.test\r\nReferer: http://www.example.test/\r\n" +
         Accept + "\r\n",
     80},
    // A proxy host without a port: the proxy form, sent to the server.
    {"GetProxyFormDirect",
     "proxy.invalid",
     0,
     nullptr,
     false,
     nullptr,
     {},
     true,
     "GET http://127.0.0.1:PORT/index.html HTTP/1.0\r\nProxy-Connection:  Keep-Alive\r\nHost: 127.0.0.1:PORT\r\n"
     "Referer: http://127.0.0.1/\r\n" +
         Accept + "\r\n"},
    {"PostPlain",
     nullptr,
     0,
     nullptr,
     true,
     nullptr,
     {{"X-Caller", "1"}},
     true,
     "POST /index.html HTTP/1.0\r\nX-Caller: 1\r\nHost: 127.0.0.1:PORT\r\nReferer: http://127.0.0.1/\r\n" + Accept +
         "Content-length: 11\r\nContent-type: text/plain\r\n\r\nhello world"},
    {"PostThroughProxy",
     "127.0.0.1",
     1,
     "www.example.test",
     true,
     "application/x-www-form-urlencoded",
     {{"Connection", "close"}},
     true,
     "POST http://www.example.test:PORT/index.html HTTP/1.0\r\nProxy-connection: close\r\nHost: www.example.test:PORT\r\n"
     "Referer: http://www.example.test/\r\n" +
         Accept + "Content-length: 11\r\nContent-type: application/x-www-form-urlencoded\r\n\r\nhello world"},
    {"PostWithoutTable", nullptr, 0, nullptr, true, nullptr, {}, false,
     "POST /index.html HTTP/1.0\r\n\r\nhello world"},
    // The client's values are cut to 99 characters; the request line keeps
    // the whole host.
    {"PostClientValuesCut", "127.0.0.1", 1, LongHost.c_str(), true, LongType.c_str(), {}, true,
     "POST http://" + LongHost + ":PORT/index.html HTTP/1.0\r\nHost: " +
         LongHost.substr(0, 99) + "\r\nReferer: " + ("http://" + LongHost).substr(0, 99) + "\r\n" + Accept +
         "Content-length: 11\r\nContent-type: " + LongType.substr(0, 99) + "\r\n\r\nhello world"},
};

// GoogleTest finds this by its name and argument type and shows the case's name in messages in
// place of a dump of its bytes.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class HttpRequest : public HttpClient, public testing::WithParamInterface<RequestCase> {};

TEST_P(HttpRequest, SendsTheExactBytes) {
    const RequestCase& c = GetParam();
    ScriptedPeer peer;
    recorder.watched = &table;
    const int urlPort = c.urlPort ? c.urlPort : c.urlHost ? 8080 : peer.Port();
    const std::string request = WithPort(c.request, urlPort);
    peer.Accept().Expect(request).Send(std::string(OkHead) + "body").Close();
    peer.Start();
    SetUrl(c.urlHost ? c.urlHost : "127.0.0.1", urlPort, c.path);
    if (c.proxyHost) client->SetProxy(c.proxyHost, c.proxyPort == 1 ? peer.Port() : c.proxyPort);
    for (auto& h : c.callerHeaders) AddHeader(h.first, h.second);
    StatusCode result =
        c.post ? client->Post(&url, &Recorder::Callback, c.withTable ? &table : nullptr, "hello world", 11,
                              c.contentType, buffer.data(), 32768, recorder.Context())
               : Get(c.withTable ? &table : nullptr);
    EXPECT_EQ(StatusOk, result);
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(request, peer.Received());
    if (c.withTable) {
        EXPECT_EQ(1, recorder.tableEmptyAtFirstCall) << "the table is emptied before the response is read";
        EXPECT_TRUE(TableEmpty());
    }
    EXPECT_EQ((std::vector<std::string>{"HTTP/1.0 200 OK\r\n", "\r\n", "body"}), recorder.Blocks());
    EXPECT_EQ(std::vector<StatusCode>{StatusOk}, recorder.Finals());
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpRequest, testing::ValuesIn(RequestCases),
                         [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// The longest GET: a path of 4095 characters and twelve caller headers of
// 99-character names and values, every byte sent.
TEST_F(HttpClient, LongestGetIsSentWhole) {
    // One slash and 4094 letters make the 4095 characters.
    std::string path = "/" + std::string(4094, 'p');
    std::string name(99, 'N'), value(99, 'v');
    std::string lines;
    for (int i = 0; i < 12; ++i) {
        // Changes the first letter from A to L, so the twelve names differ from each other and a
        // lost or swapped line shows in the comparison. With the client's three lines the table
        // holds 15 entries.
        name[0] = static_cast<char>('A' + i);
        AddHeader(name.c_str(), value.c_str());
        lines += name + ": " + value + "\r\n";
    }
    ScriptedPeer peer;
    std::string request = "GET " + path + " HTTP/1.0\r\n" + lines + "Host: 127.0.0.1:" +
                          std::to_string(peer.Port()) + "\r\nReferer: http://127.0.0.1/\r\n" + Accept + "\r\n";
    peer.Accept().Expect(request).Send(OkHead).Close();
    peer.Start();
    SetUrl("127.0.0.1", peer.Port(), path.c_str());
    EXPECT_EQ(StatusOk, Get(&table));
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(request, peer.Received());
}

// Refused requests: one final call with ErrBadArgument, nothing sent and
// nothing written beyond the table.
TEST_F(HttpClient, RefusesWhatDoesNotFit) {
    struct Refusal {
        const char* what;
        bool post;
        int callerEntries;
        std::size_t pathLength;
    };
    const Refusal refusals[] = {
        {"a GET with 13 caller headers", false, 13, 10},
        {"a POST with 11 caller headers", true, 11, 10},
        {"a POST whose request text would pass 4096", true, 10, 3000},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        std::memset(&table, 0, sizeof table);
        recorder.calls.clear();
        for (int i = 0; i < r.callerEntries; ++i) AddHeader(("X-" + std::to_string(i)).c_str(), std::string(90, 'v').c_str());
        HeaderTable before = table;
        SetUrl("127.0.0.1", FreePort(), ("/" + std::string(r.pathLength - 1, 'p')).c_str());
        StatusCode result = r.post ? Post(&table, "hello world", nullptr) : Get(&table);
        EXPECT_EQ(std::vector<StatusCode>{ErrBadArgument}, recorder.Finals());
        EXPECT_TRUE(recorder.Blocks().empty());
        EXPECT_EQ(0, client->socket.remotePort) << "no connection was tried";
        if (r.callerEntries + (r.post ? 5 : 3) > HeaderSlots) {
            EXPECT_EQ(0, std::memcmp(&before, &table, sizeof table)) << "the table stays as it was";
        }
        (void)result;
    }
    // Ten caller entries and a short path leave room for the POST's five.
    std::memset(&table, 0, sizeof table);
    recorder.calls.clear();
    for (int i = 0; i < 10; ++i) AddHeader(("X-" + std::to_string(i)).c_str(), "v");
    std::string request = "POST / HTTP/1.0\r\n";
    for (int i = 0; i < 10; ++i) request += "X-" + std::to_string(i) + ": v\r\n";
    ScriptedPeer peer;
    request += "Host: 127.0.0.1:" + std::to_string(peer.Port()) + "\r\nReferer: http://127.0.0.1/\r\n" + Accept +
               "Content-length: 11\r\nContent-type: text/plain\r\n\r\nhello world";
    peer.Accept().Expect(request).Send(OkHead).Close();
    peer.Start();
    SetUrl("127.0.0.1", peer.Port(), "/");
    EXPECT_EQ(StatusOk, Post(&table, "hello world", nullptr));
    EXPECT_EQ(std::vector<StatusCode>{StatusOk}, recorder.Finals());
    EXPECT_TRUE(peer.Finish());
}

// The client computes a POST's Content-length: a caller's, in any letter
// case, is refused with nothing sent and the table as it was.
TEST_F(HttpClient, ACallersContentLengthOnAPostIsRefused) {
    AddHeader("content-LENGTH", "5");
    const HeaderTable before = table;
    SetUrl("127.0.0.1", FreePort(), "/");
    Post(&table, "hello world", nullptr);
    EXPECT_EQ(std::vector<StatusCode>{ErrBadArgument}, recorder.Finals());
    EXPECT_EQ(0, client->socket.remotePort) << "no connection was tried";
    EXPECT_EQ(0, std::memcmp(&before, &table, sizeof table));
}

// --------------------------------------------------------------- responses

struct ResponseCase {
    const char* name;
    std::string response;  // sent whole, then the peer closes
    std::vector<std::string> head;  // the status line and header blocks expected
    std::string body;
    std::vector<StatusCode> finals;
    std::string reason = "";  // the client's words for a response refused for its form
};

// Used to place the end of a head at an exact byte. Each filler line is 10 + 28 + 2 = 40 bytes,
// and the loop stops while 40 to 79 bytes are still to fill, so the last line has room for its
// name and line end.
std::string Lines(std::size_t total) {
    // Header lines making exactly total bytes (at least 40).
    std::string lines;
    while (lines.size() + 80 <= total) lines += "X-Filler: " + std::string(28, 'y') + "\r\n";
    // For a total of 598 the loop stops at 520 bytes, after 13 lines. The rest is 78, and the last
    // line is "Z: ", 73 letters and the line end: 3 + 73 + 2.
    std::size_t rest = total - lines.size();
    lines += "Z: " + std::string(rest - 5, 'z') + "\r\n";
    return lines;
}

const std::string LongStatus = "HTTP/1.0 200 " + std::string(47, 'S');  // 60 characters

const ResponseCase ResponseCases[] = {
    {"Normal",
     "HTTP/1.0 200 OK\r\nServer: test\r\nContent-Length: 5\r\n\r\nhello",
     {"HTTP/1.0 200 OK\r\n", "Server: test\r\nContent-Length: 5\r\n\r\n"},
     "hello",
     {StatusOk}},
    {"EmptyBody", "HTTP/1.0 200 OK\r\nA: b\r\n\r\n", {"HTTP/1.0 200 OK\r\n", "A: b\r\n\r\n"}, "", {StatusOk}},
    {"ClosedBeforeStatusLine", "", {}, "", {ErrNoReply}},
    {"ClosedInHeaderBlock", "HTTP/1.0 200 OK\r\nA: b\r\n", {}, "", {ErrNoReply}},
    {"NoHeaderLines", "HTTP/1.0 200 OK\r\n\r\n\r\nbody\r\n\r\n", {"HTTP/1.0 200 OK\r\n", "\r\n"}, "\r\nbody\r\n\r\n",
     {StatusOk}},
    {"NoHeaderLinesBareLineFeeds", "HTTP/1.0 200 OK\n\n\nbody", {"HTTP/1.0 200 OK\n", "\n"}, "\nbody", {StatusOk}},
    {"HeaderBlockOf600Bytes",
     "HTTP/1.0 200 OK\r\n" + Lines(598) + "\r\nBODY",
     {"HTTP/1.0 200 OK\r\n", Lines(598) + "\r\n"},
     "BODY",
     {StatusOk}},
    // The status line is handed over whole, however long.
    {"StatusLineOf60",
     LongStatus + "\r\nA: b\r\n\r\nxyz",
     {LongStatus + "\r\n", "A: b\r\n\r\n"},
     "xyz",
     {StatusOk}},
    {"StatusLineOfOneMoreThanItUsedToHold",
     "HTTP/1.0 200 " + std::string(36, 'S') + "\r\n\r\nbody",
     {"HTTP/1.0 200 " + std::string(36, 'S') + "\r\n", "\r\n"},
     "body",
     {StatusOk}},
    {"HeaderBlockEndingWithBareLineFeeds", "HTTP/1.0 200 OK\nA: b\nC: d\n\nbody",
     {"HTTP/1.0 200 OK\n", "A: b\nC: d\n\n"}, "body", {StatusOk}},
    {"HeaderBlockEndingWithCarriageReturns", "HTTP/1.0 200 OK\r\nA: b\r\rbody",
     {"HTTP/1.0 200 OK\r\n", "A: b\r\r"}, "body", {StatusOk}},
    // Lines ended by "\r" alone are lines all the same: their length holds.
    {"HeadOfCarriageReturnsAlone", "HTTP/1.0 200 OK\rContent-Length: 10\r\rhello",
     {"HTTP/1.0 200 OK\r", "Content-Length: 10\r\r"}, "hello", {ErrRequestFailed}},
    {"HeaderLineEndedByCarriageReturnBeforeTheEmptyLine", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\r\nhello",
     {"HTTP/1.0 200 OK\r\n", "Content-Length: 5\r\r\n"}, "hello", {StatusOk}},
    // The head, status line and empty line included, fits the 32768 bytes
    // of the buffer or ends the request with its own status.
    {"HeadFillingTheBuffer", "HTTP/1.0 200 OK\r\n" + Lines(32749) + "\r\nbody",
     {"HTTP/1.0 200 OK\r\n", Lines(32749) + "\r\n"}, "body", {StatusOk}},
    {"HeadBeyondTheBuffer", "HTTP/1.0 200 OK\r\n" + Lines(32750) + "\r\nbody", {}, "", {ErrHeadTooLarge}},
    // Anything but "HTTP/" digits "." digits, a space and three digits is no
    // status line.
    {"StatusCodeNegative", "HTTP/1.0 -200 OK\r\n\r\nbody", {}, "", {ErrNoReply},
     "the server's status line 'HTTP/1.0 -200 OK' is malformed"},
    {"StatusCodeOfFourDigits", "HTTP/1.0 0200 OK\r\n\r\nbody", {}, "", {ErrNoReply},
     "the server's status line 'HTTP/1.0 0200 OK' is malformed"},
    {"StatusCodeOf2000", "HTTP/1.1 2000 OK\r\nContent-Length: 4\r\n\r\nbody", {}, "", {ErrNoReply},
     "the server's status line 'HTTP/1.1 2000 OK' is malformed"},
    // Only so much of the peer's line is quoted.
    {"StatusLineMalformedAndLong", "HTTP/1.1 2000 " + std::string(60, 'x') + "\r\n\r\n", {}, "", {ErrNoReply},
     "the server's status line 'HTTP/1.1 2000 xxxxxxxxxx...' is malformed"},
    {"StatusCodeWithoutVersion", "OK 200\r\n\r\nbody", {}, "", {ErrNoReply},
     "the server's status line 'OK 200' is malformed"},
    {"StatusCodeRunIntoItsText", "HTTP/1.0 200OK\r\n\r\nbody", {}, "", {ErrNoReply},
     "the server's status line 'HTTP/1.0 200OK' is malformed"},
    {"StatusVersionWithoutDigits", "HTTP/x.0 200 OK\r\n\r\nbody", {}, "", {ErrNoReply},
     "the server's status line 'HTTP/x.0 200 OK' is malformed"},
    {"StatusCodeAlone", "HTTP/1.1 200\r\n\r\nbody", {"HTTP/1.1 200\r\n", "\r\n"}, "body", {StatusOk}},
    // The body ends at exactly its Content-Length, wherever the line stands
    // and however its name is written.
    {"ContentLengthEndsTheBody", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
     {"HTTP/1.0 200 OK\r\n", "Content-Length: 3\r\n\r\n"}, "abc", {StatusOk}},
    {"ContentLengthAfterFifteenLines", "HTTP/1.0 200 OK\r\n" + Lines(1200) + "content-LENGTH:  2 \r\n\r\nabc",
     {"HTTP/1.0 200 OK\r\n", Lines(1200) + "content-LENGTH:  2 \r\n\r\n"}, "ab", {StatusOk}},
    {"ContentLengthZero", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nabc",
     {"HTTP/1.0 200 OK\r\n", "Content-Length: 0\r\n\r\n"}, "", {StatusOk}},
    {"ContentLengthNotReached", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc",
     {"HTTP/1.0 200 OK\r\n", "Content-Length: 10\r\n\r\n"}, "abc", {ErrRequestFailed}},
    {"ContentLengthOfAnotherName", "HTTP/1.0 200 OK\r\nContent-Length-X: 2\r\n\r\nabc",
     {"HTTP/1.0 200 OK\r\n", "Content-Length-X: 2\r\n\r\n"}, "abc", {StatusOk}},
    {"ContentLengthTwiceTheSame", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nabc",
     {"HTTP/1.0 200 OK\r\n", "Content-Length: 2\r\nContent-Length: 2\r\n\r\n"}, "ab", {StatusOk}},
    // A length that cannot be trusted ends it before any body byte.
    {"ContentLengthTwiceDisagreeing", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 10\r\n\r\nhello",
     {"HTTP/1.0 200 OK\r\n"}, "", {ErrRequestFailed}, "the server's Content-Length '10' differs from an earlier one"},
    {"ContentLengthNotANumber", "HTTP/1.0 200 OK\r\nContent-Length: 5x\r\n\r\nhello", {"HTTP/1.0 200 OK\r\n"},
     "", {ErrRequestFailed}, "the server's Content-Length '5x' is no number"},
    {"ContentLengthNegative", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nhello", {"HTTP/1.0 200 OK\r\n"},
     "", {ErrRequestFailed}, "the server's Content-Length '-5' is no number"},
    {"ContentLengthSigned", "HTTP/1.0 200 OK\r\nContent-Length: +5\r\n\r\nhello", {"HTTP/1.0 200 OK\r\n"}, "",
     {ErrRequestFailed}, "the server's Content-Length '+5' is no number"},
    {"ContentLengthEmpty", "HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\nhello", {"HTTP/1.0 200 OK\r\n"}, "",
     {ErrRequestFailed}, "the server's Content-Length '' is no number"},
    {"ContentLengthBeyond63Bits", "HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nhello",
     {"HTTP/1.0 200 OK\r\n"}, "", {ErrRequestFailed}, "the server's Content-Length '9223372036854775808' is no number"},
    // A chunked body arrives without its framing.
    {"Chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;name=value\r\n world\r\n"
     "A \r\n, chunked.\r\n0\r\nTrailer: x\r\n\r\nafter",
     {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n\r\n"}, "hello world, chunked.", {StatusOk}},
    {"ChunkedWinsOverALength",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\nTransfer-Encoding:  Chunked \r\n\r\n"}, "abc",
     {StatusOk}},
    // Empty list elements and lines are no codings.
    {"ChunkedAmongEmptyElements",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\nTransfer-Encoding: , chunked,\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding:\r\nTransfer-Encoding: , chunked,\r\n\r\n"}, "abc", {StatusOk}},
    // A coding this client does not take out leaves no body it can read,
    // and the length beside it frames nothing.
    {"CodingNotDecodedBesideALength",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     {"HTTP/1.1 200 OK\r\n"}, "", {ErrRequestFailed},
     "the server's Transfer-Encoding 'gzip, Chunked' is not one this client decodes"},
    {"ChunkedNotLast", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, another\r\n\r\n40\r\n" + std::string(64, 'a'),
     {"HTTP/1.1 200 OK\r\n"}, "", {ErrRequestFailed},
     "the server's Transfer-Encoding 'chunked, another' is not one this client decodes"},
    {"UnknownCodingBesideALength", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identityx\r\nContent-Length: 3\r\n\r\nabc",
     {"HTTP/1.1 200 OK\r\n"}, "", {ErrRequestFailed},
     "the server's Transfer-Encoding 'identityx' is not one this client decodes"},
    {"IdentityAfterChunkedBesideALength",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked, identity\r\n\r\nabc",
     {"HTTP/1.1 200 OK\r\n"}, "", {ErrRequestFailed},
     "the server's Transfer-Encoding 'chunked, identity' is not one this client decodes"},
    {"ChunkedTwice",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     {"HTTP/1.1 200 OK\r\n"}, "", {ErrRequestFailed},
     "the server's Transfer-Encoding 'chunked' is not one this client decodes"},
    {"NoCodingAtAll", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\nContent-Length: 3\r\n\r\nabc",
     {"HTTP/1.1 200 OK\r\n"}, "", {ErrRequestFailed},
     "the server's Transfer-Encoding '' is not one this client decodes"},
    {"ChunkedSizeNotHex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nabc",
     {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n\r\n"}, "hello", {ErrRequestFailed},
     "the server's chunked framing is broken"},
    {"ChunkedDataOverrunsItsSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
     {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n\r\n"}, "ab", {ErrRequestFailed},
     "the server's chunked framing is broken"},
    {"ChunkedCutShort", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
     {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n\r\n"}, "hel", {ErrRequestFailed}},
    {"ChunkedWithoutItsLastChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
     {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n\r\n"}, "abc", {ErrRequestFailed}},
    // Interim heads are passed over, the final one is the response; one
    // that nothing follows is no reply.
    {"InterimHeadsBeforeTheFinalOne",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-A: b\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n\r\n"}, "ok", {StatusOk}},
    {"InterimHeadAlone", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n", {}, "", {ErrNoReply},
     "the server sent only an interim 103 reply"},
    {"InterimHeadWithALengthAndABody", "HTTP/1.1 102 Processing\r\nContent-Length: 3\r\n\r\nabc", {}, "",
     {ErrNoReply}, "the server sent only an interim 102 reply"},
    // A code below 100 is no interim head to pass over: the status line is
    // malformed, whatever comes after it.
    {"CodeBelow100BeforeAFinalHead", "HTTP/1.1 099 Early\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {},
     "", {ErrNoReply}, "the server's status line 'HTTP/1.1 099 Early' is malformed"},
    {"CodeBelow100Alone", "HTTP/1.1 042 X\r\n\r\n", {}, "", {ErrNoReply},
     "the server's status line 'HTTP/1.1 042 X' is malformed"},
    // A NUL in any head makes it malformed: none of it is handed over.
    {"NulInTheHead", std::string("HTTP/1.0 200 OK\r\nX-A: b") + '\0' + "c\r\nContent-Length: 2\r\n\r\nok", {}, "",
     {ErrRequestFailed}, "the server's response head holds a NUL byte"},
    {"NulInAnInterimHead",
     std::string("HTTP/1.1 102 Pro") + '\0' + "cessing\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", {}, "",
     {ErrRequestFailed}, "the server's response head holds a NUL byte"},
    // No body after a 204, whatever the head says and whatever follows.
    {"NoContent", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
     {"HTTP/1.1 204 No Content\r\n", "Content-Length: 5\r\n\r\n"}, "", {StatusOk}},
};

// Keeps the responses, some over 32 KB long, out of the test listing and the failure messages.
void PrintTo(const ResponseCase& c, std::ostream* out) { *out << c.name; }

using ResponseParam = std::tuple<ResponseCase, HeadReading>;
class HttpResponse : public HttpClient, public testing::WithParamInterface<ResponseParam> {};

TEST_P(HttpResponse, HandsOverTheBlocks) {
    const ResponseCase& c = std::get<0>(GetParam());
    client->headReading = std::get<1>(GetParam());
    ScriptedPeer peer;
    peer.Accept().Expect(PlainGet(peer.Port())).Send(c.response).Close();
    peer.Start();
    SetUrl("127.0.0.1", peer.Port(), "/");
    StatusCode result = Get(&table);
    std::vector<std::string> blocks = recorder.Blocks();
    std::vector<std::string> head(blocks.begin(), blocks.begin() + std::min(blocks.size(), std::size_t{2}));
    EXPECT_EQ(c.head, head);
    EXPECT_EQ(c.body, recorder.Body());
    for (std::size_t i = 2; i < blocks.size(); ++i) EXPECT_LE(blocks[i].size(), 32768u);
    EXPECT_EQ(c.finals, recorder.Finals());
    EXPECT_EQ(c.reason, client->failureReason());
    EXPECT_TRUE(recorder.FinalsWellFormed());
    // A connection failure's status comes back; otherwise the final call's
    // answer (0 here).
    EXPECT_EQ(StatusOk, result);
    EXPECT_FALSE(client->socket.connection.IsOpen());
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpResponse,
    testing::Combine(testing::ValuesIn(ResponseCases),
                     testing::Values(HeadReading::AsItArrives, HeadReading::OneByteAtATime)),
    [](const testing::TestParamInfo<ResponseParam>& info) {
        // The suffix keeps the names apart, since each case runs once per mode and GoogleTest
        // wants unique names made of letters, digits and underscores.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == HeadReading::OneByteAtATime ? "_ByteByByte" : "_AsItArrives");
    });

// ------------------------------------------------------- ways out of a request

TEST_F(HttpClient, CapacityBelowTheBufferSizeSendsNothing) {
    ScriptedPeer peer;  // listening, never started: a connection would wait unanswered
    SetUrl("127.0.0.1", peer.Port(), "/");
    AddHeader("X-Caller", "1");
    recorder.finalAnswer = 0x1234;
    EXPECT_EQ(0x1234u, Get(&table, 32767));
    EXPECT_EQ(std::vector<StatusCode>{ErrOutOfMemory}, recorder.Finals());
    EXPECT_EQ(1u, recorder.calls.size());
    EXPECT_EQ(0, client->socket.remotePort) << "no connection was tried";
    EXPECT_EQ(1, table.count) << "the table is untouched";
    recorder.calls.clear();
    EXPECT_EQ(0x1234u, client->Post(&url, &Recorder::Callback, &table, "x", 1, nullptr, buffer.data(), 100,
                                    recorder.Context()));
    EXPECT_EQ(std::vector<StatusCode>{ErrOutOfMemory}, recorder.Finals());
    EXPECT_EQ(0, client->socket.remotePort);
}

TEST_F(HttpClient, ConnectionFailuresComeBackAsTheirStatus) {
    struct Failure {
        const char* what;
        const char* host;
        bool throughProxy;
    };
    const Failure failures[] = {
        {"connection refused", "127.0.0.1", false},
        {"host name that does not resolve", "no-such-host.invalid", false},
        {"proxy refusing", "www.example.test", true},
        {"proxy name that does not resolve", "127.0.0.1", true},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        recorder.calls.clear();
        recorder.finalAnswer = 0x1234;  // not what comes back
        int port = FreePort();
        SetUrl(f.host, port, "/");
        if (f.throughProxy)
            client->SetProxy(std::strcmp(f.host, "127.0.0.1") == 0 ? "no-such-proxy.invalid" : "127.0.0.1", port);
        EXPECT_EQ(ErrConnectFailed, Get(&table));
        EXPECT_EQ(std::vector<StatusCode>{ErrConnectFailed}, recorder.Finals());
        EXPECT_EQ(1u, recorder.calls.size());
        EXPECT_FALSE(client->socket.connection.IsOpen()) << "the failed connection's socket is closed";
    }
}

#ifndef _WIN32
// Out of descriptors, no socket can be made: the client says so rather than
// leave it to be taken for a failed connection.
TEST_F(HttpClient, NoSocketForWantOfDescriptorsSaysWhy) {
    SetUrl("127.0.0.1", FreePort(), "/");
    rlimit before{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(lowestFree) + 8;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> held;
    for (int fd = dup(0); fd >= 0; fd = dup(0)) held.push_back(fd);
    const StatusCode result = Get(&table);
    for (int fd : held) close(fd);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &before));
    EXPECT_EQ(ErrNoNetwork, result);
    EXPECT_EQ(std::vector<StatusCode>{ErrNoNetwork}, recorder.Finals());
    EXPECT_STREQ("the socket could not be made: too many open sockets", client->failureReason());
}
#endif

// Both empty the table before they connect: the client's own lines left
// in it would go out as the caller's with the next request.
TEST_F(HttpClient, TableAfterAFailedConnection) {
    const int port = FreePort();
    SetUrl("127.0.0.1", port, "/");
    AddHeader("X-Caller", "1");
    EXPECT_EQ(ErrConnectFailed, Post(&table, "hello world", nullptr));
    EXPECT_TRUE(TableEmpty());
    AddHeader("X-Caller", "1");
    EXPECT_EQ(ErrConnectFailed, Get(&table));
    EXPECT_TRUE(TableEmpty());
}

TEST_F(HttpClient, CallbackStopsOnABlock) {
    const std::string response = "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody";
    for (int stopAt = 0; stopAt < 3; ++stopAt) {
        SCOPED_TRACE(stopAt);
        recorder.calls.clear();
        recorder.blocks = 0;
        recorder.stopAt = stopAt;
        recorder.stopWith = 0x80041045u;
        recorder.finalAnswer = 0;
        ScriptedPeer peer;
        // The peer keeps its side open: only the client's close ends it (a
        // reset, when the client leaves bytes unread).
        std::atomic<bool> ended{false};
        peer.Accept().Expect(PlainGet(peer.Port())).Send(response).Run([&](PeerSocket s) {
            char bytes[256];
            int n = 0;
            while ((n = peer::ReceiveSome(s, bytes, sizeof bytes)) > 0) {
            }
            // Not the peer's own receive time-out.
            ended = n == 0 || !peer::ReceiveTimedOut();
        });
        peer.Start();
        SetUrl("127.0.0.1", peer.Port(), "/");
        EXPECT_EQ(0x80041045u, Get(&table));
        EXPECT_EQ(static_cast<std::size_t>(stopAt + 1), recorder.Blocks().size());
        EXPECT_EQ(std::vector<StatusCode>{0x80041045u}, recorder.Finals());
        EXPECT_FALSE(client->socket.connection.IsOpen());
        EXPECT_TRUE(peer.Finish());
        EXPECT_TRUE(ended.load()) << "the client closed the connection";
    }
}

// What the callback makes of the end (a body short of its length, say) is
// the request's result; the client does not call again with it.
TEST_F(HttpClient, NonzeroFinalAnswerAtTheEndIsTheResultOfOneFinalCall) {
    ScriptedPeer peer;
    peer.Accept().Expect(PlainGet(peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\nx").Close();
    peer.Start();
    SetUrl("127.0.0.1", peer.Port(), "/");
    recorder.finalAnswer = 0x80041045u;
    EXPECT_EQ(0x80041045u, Get(&table));
    // The final call still reports StatusOk, because the response ended properly. The callback's
    // answer changes what Get returns and does not lead to a second final call.
    EXPECT_EQ((std::vector<StatusCode>{StatusOk}), recorder.Finals());
    EXPECT_TRUE(peer.Finish());
}

TEST_F(HttpClient, BodyCutShortByAFailedReceiveIsAFailure) {
    QuilloConfigure("wait-timeout-ms", "200");
    ScriptedPeer peer;
    // The peer waits for the client to go: only the client's time-out ends it.
    peer.Accept().Expect(PlainGet(peer.Port())).Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart").ReadToEnd();
    peer.Start();
    SetUrl("127.0.0.1", peer.Port(), "/");
    EXPECT_EQ(ErrRequestFailed, Get(&table));
    EXPECT_EQ("part", recorder.Body());
    EXPECT_EQ(std::vector<StatusCode>{ErrRequestFailed}, recorder.Finals());
    EXPECT_TRUE(recorder.FinalsWellFormed());
    EXPECT_TRUE(peer.Finish());
}

// ---- bounds on the whole: a peer that gives a little now and then never
// stretches a wait past its bound.

// Sends the bytes one at a time with a pause after each, the last one again
// and again, until the client has closed; *clientWent says whether it did
// within a peer's wait (else only the peer's own end would have ended it).
std::function<void(PeerSocket)> Trickle(const std::string& bytes, int pauseMs, std::atomic<bool>* clientWent) {
    return [bytes, pauseMs, clientWent](PeerSocket s) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
            const char c = bytes[i < bytes.size() ? i : bytes.size() - 1];
            if (peer::SendSome(s, &c, 1) != 1) {
                clientWent->store(true);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    };
}

TEST_F(HttpClient, AHeadArrivesWithinOneWaitAsAWhole) {
    // Each byte comes well within the wait, the head as a whole never does.
    QuilloConfigure("wait-timeout-ms", "600");
    std::atomic<bool> clientWent{false};
    ScriptedPeer peer;
    peer.Accept().Expect(PlainGet(peer.Port())).Run(Trickle("HTTP/1.0 200 OK\r\nX-Slow: s", 150, &clientWent));
    peer.Start();
    SetUrl("127.0.0.1", peer.Port(), "/");
    Get(&table);
    EXPECT_EQ(std::vector<StatusCode>{ErrNoReply}, recorder.Finals());
    EXPECT_TRUE(recorder.Blocks().empty());
    peer.Finish();
    EXPECT_TRUE(clientWent.load()) << "the head's bound never ended the request";
}

TEST_F(HttpClient, TheRequestDeadlineEndsATrickledBody) {
    std::atomic<bool> clientWent{false};
    ScriptedPeer peer;
    peer.Accept().Expect(PlainGet(peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\n").Run(Trickle("b", 150, &clientWent));
    peer.Start();
    SetUrl("127.0.0.1", peer.Port(), "/");
    client->SetRequestDeadline(platform::MonotonicMs() + 800);
    EXPECT_EQ(ErrRequestFailed, Get(&table));
    EXPECT_EQ(std::vector<StatusCode>{ErrRequestFailed}, recorder.Finals());
    EXPECT_FALSE(recorder.Body().empty());
    peer.Finish();
    EXPECT_TRUE(clientWent.load()) << "the deadline never ended the request";
}

// A peer that never reads the body: the send ends within one wait as a
// whole and fails the request at once, with no wait for a reply after it.
TEST_F(HttpClient, APostBodyThatIsNeverReadFailsWithinOneWait) {
    QuilloConfigure("wait-timeout-ms", "500");
    // The peer holds the connection unread until the Post has returned: a
    // send without its bound would wait for the peer to give up.
    std::atomic<bool> returned{false}, peerGaveUp{false};
    ScriptedPeer peer;
    peer.Accept().Run([&](PeerSocket) { peerGaveUp.store(!WaitUntil([&] { return returned.load(); })); }).Close();
    peer.Start();
    SetUrl("127.0.0.1", peer.Port(), "/");
    const std::string body(16 << 20, 'p');
    StatusCode result = client->Post(&url, &Recorder::Callback, &table, body.data(), static_cast<std::int32_t>(body.size()),
                                     nullptr, buffer.data(), 32768, recorder.Context());
    returned.store(true);
    EXPECT_EQ(ErrRequestFailed, result);
    EXPECT_EQ(std::vector<StatusCode>{ErrRequestFailed}, recorder.Finals());
    EXPECT_TRUE(recorder.Blocks().empty());
    client->Close();
    peer.Finish();
    EXPECT_FALSE(peerGaveUp.load()) << "the send ended only when the peer went";
}

// The request line and the header lines leave in one send: the peer's
// first receive holds the whole request.
TEST_F(HttpClient, TheRequestHeadLeavesInOneSend) {
    ScriptedPeer peer;
    std::string first;
    peer.Accept()
        .Run([&](PeerSocket s) {
            std::vector<char> bytes(65536);
            // A single receive on purpose: it returns what has arrived by then, so a head sent in
            // pieces would most likely show up here as a shorter text. The 65536 bytes leave ample
            // room for a request of under 2 KB.
            int n = peer::ReceiveSome(s, bytes.data(), static_cast<int>(bytes.size()));
            if (n > 0) first.assign(bytes.data(), static_cast<std::size_t>(n));
        })
        .Send(OkHead)
        .Close();
    peer.Start();
    std::string request = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < 12; ++i) {
        const std::string name = "X-Line-" + std::to_string(i), value(90, 'v');
        AddHeader(name.c_str(), value.c_str());
        request += name + ": " + value + "\r\n";
    }
    request += "Host: 127.0.0.1:" + std::to_string(peer.Port()) + "\r\nReferer: http://127.0.0.1/\r\n" + Accept + "\r\n";
    SetUrl("127.0.0.1", peer.Port(), "/");
    EXPECT_EQ(StatusOk, Get(&table));
    EXPECT_TRUE(peer.Finish());
    EXPECT_EQ(request, first) << "the request came in more than one piece";
}

TEST_F(HttpClient, CloseFromAnotherThreadEndsTheBody) {
    ScriptedPeer peer;
    peer.Accept().Expect(PlainGet(peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\npart").ReadToEnd();
    peer.Start();
    SetUrl("127.0.0.1", peer.Port(), "/");
    // The wait time-out stays far beyond the hang guard: only the close can
    // end the receive in time.
    CountedReceives receives;
    std::atomic<bool> waitsForMore{false};
    beforeReceive = [&] {
        if (recorder.blocks.load() >= 3) waitsForMore.store(true);
    };
    StatusCode result = 0;
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        result = Get(&table);
        ended = true;
    });
    // Into the next receive once the body's block has come.
    EXPECT_TRUE(WaitUntil([&] { return waitsForMore.load(); }));
    EXPECT_FALSE(ended.load()) << "the request waits for more of the body";
    EXPECT_EQ(0, client->Close());
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); })) << "closing did not end the request";
    worker.join();
    beforeReceive = nullptr;
    EXPECT_EQ(ErrRequestFailed, result);
    EXPECT_EQ("part", recorder.Body());
    EXPECT_EQ(std::vector<StatusCode>{ErrRequestFailed}, recorder.Finals()) << "a cut body is no clean end";
    EXPECT_TRUE(peer.Finish());
}

TEST_F(HttpClient, ProxyHostIsOwnedAndReplaced) {
    // A new client has no proxy; the port of -1 goes with the null host.
    EXPECT_EQ(nullptr, client->proxyHost);
    EXPECT_EQ(-1, client->proxyPort);
    client->SetProxy("first.example", 3128);
    client->SetProxy(nullptr, 1);  // changes nothing
    EXPECT_STREQ("first.example", client->proxyHost);
    EXPECT_EQ(3128, client->proxyPort);
    client->SetProxy("second.example", 8080);
    EXPECT_STREQ("second.example", client->proxyHost);
    EXPECT_EQ(8080, client->proxyPort);
    // Two names were set but one copy is left, so the second SetProxy gave back the first.
    // TearDown then expects 0 blocks, which covers the copy still held when the client is deleted.
    EXPECT_EQ(2u, allocator.blocksOutstanding()) << "the client and one proxy copy";
}

// ------------------------------------------------------------------ https
// Over a stand-in for TLS that passes the bytes through: what goes inside
// the TLS connection, what the proxy is asked, and how the layers' results
// end a request. The real back ends have their own tests.

struct HttpsRequestCase {
    const char* name;
    bool throughProxy;  // the peer is the proxy, asked for www.example.test
    int proxyPort;      // with throughProxy: 1 for the peer's port, 0 for a proxy host without a port
    int urlPort;        // 0: the peer's port
    bool post;
    std::vector<std::pair<const char*, const char*>> callerHeaders;
    std::string connect;  // what the proxy is asked; the tunnel is then granted
    std::string request;  // inside TLS, PORT for the URL's port
};

const HttpsRequestCase HttpsRequestCases[] = {
    {"GetDirect", false, 0, 0, false, {}, "",
     "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\nReferer: https://127.0.0.1/\r\n" + Accept + "\r\n"},
    // Port 443 is https's own; the proxy's lines go on the CONNECT alone,
    // and a Connection line goes to the server as it is.
    {"GetThroughTheTunnel", true, 1, 443, false,
     {{"proxy-authorization", "Basic dXNlcjpwYXNz"}, {"Connection", "close"}, {"Proxy-Connection", "x"}},
     "CONNECT www.example.test:443 HTTP/1.0\r\nHost: www.example.test:443\r\n"
     "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n",
     "GET /index.html HTTP/1.0\r\nConnection: close\r\nHost: www.example.test\r\nReferer: https://www.example.test/\r\n" +
         Accept + "\r\n"},
    {"PostThroughTheTunnel", true, 1, 8443, true, {}, "CONNECT www.example.test:8443 HTTP/1.0\r\nHost: www.example.test:8443\r\n\r\n",
     "POST /index.html HTTP/1.0\r\nHost: www.example.test:8443\r\nReferer: https://www.example.test/\r\n" + Accept +
         "Content-length: 11\r\nContent-type: text/plain\r\n\r\nhello world"},
    // A proxy host without a port has no proxy to connect to: https goes to
    // the server, in the server's form.
    {"GetWithAProxyHostWithoutAPort", true, 0, 0, false, {{"Connection", "close"}}, "",
     "GET /index.html HTTP/1.0\r\nConnection: close\r\nHost: 127.0.0.1:PORT\r\nReferer: https://127.0.0.1/\r\n" +
         Accept + "\r\n"},
};

void PrintTo(const HttpsRequestCase& c, std::ostream* out) { *out << c.name; }

class HttpsRequest : public HttpClient, public testing::WithParamInterface<HttpsRequestCase> {};

TEST_P(HttpsRequest, SendsTheExactBytesInsideTls) {
    const HttpsRequestCase& c = GetParam();
    TlsStandIn tls;
    ScriptedPeer peer;
    const bool tunnel = c.throughProxy && c.proxyPort == 1;
    const int urlPort = c.urlPort ? c.urlPort : peer.Port();
    const std::string request = WithPort(c.request, urlPort);
    peer.Accept();
    if (tunnel) peer.Expect(c.connect).Send("HTTP/1.1 200 Connection established\r\n\r\n");
    peer.Expect(request).Send(std::string(OkHead) + "body").Close();
    peer.Start();
    SetUrl(tunnel ? "www.example.test" : "127.0.0.1", urlPort, "/index.html");
    url.scheme = SchemeHttps;
    if (c.throughProxy) client->SetProxy("127.0.0.1", tunnel ? peer.Port() : 0);
    for (auto& h : c.callerHeaders) AddHeader(h.first, h.second);
    const StatusCode result = c.post ? Post(&table, "hello world", nullptr) : Get(&table);
    EXPECT_EQ(StatusOk, result);
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    EXPECT_EQ(WithPort(c.connect, urlPort) + request, peer.Received());
    EXPECT_EQ((std::vector<std::string>{"HTTP/1.0 200 OK\r\n", "\r\n", "body"}), recorder.Blocks());
    EXPECT_EQ(std::vector<StatusCode>{StatusOk}, recorder.Finals());
    // TLS names the server by the URL's host, whichever socket it runs over.
    const TlsStandInSeen seen = tls.Seen();
    EXPECT_EQ(1, seen.made);
    EXPECT_EQ(url.host, seen.host);
    EXPECT_EQ(urlPort, seen.port);
    EXPECT_EQ("127.0.0.1", seen.address);
    EXPECT_EQ(peer.Port(), seen.addressPort);
    EXPECT_TRUE(TableEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpsRequest, testing::ValuesIn(HttpsRequestCases),
                         [](const testing::TestParamInfo<HttpsRequestCase>& info) { return info.param.name; });

// A server the TLS layer refuses hears nothing of the request; the status
// says which refusal, the reason the layer's words.
TEST_F(HttpClient, TlsRefusalsEndTheRequestWithTheirOwnStatus) {
    struct Refusal {
        IoResult result;
        StatusCode status;
        const char* words;
    };
    const Refusal refusals[] = {
        {IoResult::Untrusted, ErrTlsUntrusted, "the certificate is not trusted: unknown issuer 'Quillo Test CA'"},
        {IoResult::WrongName, ErrTlsWrongName, "the certificate is for another name: not 'localhost'"},
        {IoResult::HandshakeFailed, ErrTlsHandshake, "the TLS handshake failed: wrong version number"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.words);
        recorder.calls.clear();
        TlsStandIn tls({r.result, r.words, true});
        ScriptedPeer peer;
        peer.Accept().ReadToEnd();
        peer.Start();
        SetUrl("127.0.0.1", peer.Port(), "/");
        url.scheme = SchemeHttps;
        AddHeader("X-Caller", "1");
        EXPECT_EQ(r.status, Get(&table));
        EXPECT_EQ(std::vector<StatusCode>{r.status}, recorder.Finals());
        EXPECT_EQ(1u, recorder.calls.size());
        EXPECT_STREQ(r.words, client->failureReason());
        EXPECT_FALSE(client->failureIsStatusLine());
        EXPECT_TRUE(peer.Finish());
        EXPECT_EQ("", peer.Received());
        EXPECT_FALSE(client->socket.connection.IsOpen());
    }
}

// No memory for a layer of the chain (the view of the socket, the tunnel,
// the TLS transport): the request ends with ErrOutOfMemory before any
// connection is tried, and what was made of the chain is given back
// (the fixture checks every block).
TEST_F(HttpClient, NoMemoryForALayerOfTheChainEndsTheRequest) {
    for (bool tunnel : {false, true}) {
        for (int n : {1, 2}) {
            SCOPED_TRACE(std::string(tunnel ? "tunnel, " : "direct, ") + "allocation " + std::to_string(n));
            recorder.calls.clear();
            ScriptedPeer peer;  // listening, never started
            SetUrl("127.0.0.1", peer.Port(), "/");
            url.scheme = SchemeHttps;
            if (tunnel) client->SetProxy("127.0.0.1", peer.Port());
            allocator.FailNth(n);
            EXPECT_EQ(ErrOutOfMemory, Get(&table));
            allocator.FailNth(0);
            EXPECT_EQ(std::vector<StatusCode>{ErrOutOfMemory}, recorder.Finals());
            EXPECT_EQ(0, client->socket.remotePort) << "no connection was tried";
        }
    }
}

// A body that only the connection's end delimits is whole only after
// close_notify: a cut there looks exactly like the end. A length or the
// chunked framing says for itself where the body ends.
TEST_F(HttpClient, OverTlsACloseDelimitedBodyNeedsCloseNotify) {
    struct Ending {
        const char* what;
        std::string response;
        bool closeNotify;
        std::string body;
        StatusCode status;
        const char* reason;
    };
    const char* const cutWords = "the TLS connection was cut: it ended without close_notify";
    const Ending endings[] = {
        {"close-delimited, close_notify", "HTTP/1.0 200 OK\r\n\r\nwhole", true, "whole", StatusOk, ""},
        {"close-delimited, cut", "HTTP/1.0 200 OK\r\n\r\npart", false, "part", ErrTlsCut, cutWords},
        {"close-delimited and empty, cut", "HTTP/1.0 200 OK\r\n\r\n", false, "", ErrTlsCut, cutWords},
        {"Content-Length whole, cut", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nwhole", false, "whole", StatusOk,
         ""},
        {"Content-Length short, cut", "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\npart", false, "part",
         ErrRequestFailed, ""},
        {"chunked without its last chunk, cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n",
         false, "part", ErrRequestFailed, ""},
        {"a 204, cut", "HTTP/1.1 204 No Content\r\n\r\n", false, "", StatusOk, ""},
        {"the head, cut", "HTTP/1.0 200 OK\r\nA: b\r\n", false, "", ErrNoReply, ""},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        recorder.calls.clear();
        TlsStandIn tls({IoResult::Done, "", e.closeNotify});
        ScriptedPeer peer;
        peer.Accept().Expect(PlainGet(peer.Port(), "https")).Send(e.response).Close();
        peer.Start();
        SetUrl("127.0.0.1", peer.Port(), "/");
        url.scheme = SchemeHttps;
        Get(&table);
        EXPECT_EQ(e.body, recorder.Body());
        EXPECT_EQ(std::vector<StatusCode>{e.status}, recorder.Finals());
        EXPECT_STREQ(e.reason, client->failureReason());
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
    }
}

// The proxy's answer to the CONNECT, read as any response is: a 2xx with
// nothing after its head opens the tunnel; anything else refuses it, with
// the proxy's status line (and its code) or the words for what was wrong.
TEST_F(HttpClient, TheProxysAnswerToTheConnect) {
    struct Answer {
        const char* what;
        std::string answer;  // then the proxy closes, unless the tunnel opens
        StatusCode status;
        const char* reason;
        bool statusLine;
    };
    const Answer answers[] = {
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n",
         ErrBadResponse, "HTTP/1.1 407 Proxy Authentication Required", true},
        {"403 with a body", "HTTP/1.0 403 Forbidden\r\nContent-Length: 6\r\n\r\nnot you", ErrBadResponse,
         "HTTP/1.0 403 Forbidden", true},
        {"interim, then 502", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 502 Bad Gateway\r\n\r\n", ErrBadResponse,
         "HTTP/1.1 502 Bad Gateway", true},
        {"nothing", "", ErrBadResponse, "the proxy closed the connection without answering the CONNECT", false},
        {"half a head", "HTTP/1.1 200 Connection established\r\n", ErrBadResponse,
         "the proxy closed the connection without answering the CONNECT", false},
        {"no status line", "SSH-2.0-OpenSSH\r\n\r\n", ErrBadResponse,
         "the server's status line 'SSH-2.0-OpenSSH' is malformed", false},
        {"bytes after the head", "HTTP/1.1 200 Connection established\r\n\r\nHELLO", ErrBadResponse,
         "the proxy sent more than its answer to the CONNECT", false},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.what);
        recorder.calls.clear();
        TlsStandIn tls;
        ScriptedPeer peer;
        const std::string connect = "CONNECT www.example.test:443 HTTP/1.0\r\nHost: www.example.test:443\r\n\r\n";
        peer.Accept().Expect(connect).Send(a.answer).Close();
        peer.Start();
        SetUrl("www.example.test", 443, "/");
        url.scheme = SchemeHttps;
        client->SetProxy("127.0.0.1", peer.Port());
        EXPECT_EQ(a.status, Get(&table));
        EXPECT_EQ(std::vector<StatusCode>{a.status}, recorder.Finals());
        EXPECT_STREQ(a.reason, client->failureReason());
        EXPECT_EQ(a.statusLine, client->failureIsStatusLine());
        EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
        EXPECT_EQ(connect, peer.Received());
    }
    // Any 2xx opens it; the request goes inside.
    recorder.calls.clear();
    TlsStandIn tls;
    ScriptedPeer peer;
    peer.Accept()
        .Expect("CONNECT www.example.test:443 HTTP/1.0\r\nHost: www.example.test:443\r\n\r\n")
        .Send("HTTP/1.0 204 Tunnel\r\nX-Via: test\r\n\r\n")
        .Expect("GET / HTTP/1.0\r\nHost: www.example.test\r\nReferer: https://www.example.test/\r\n" + Accept + "\r\n")
        .Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
        .Close();
    peer.Start();
    SetUrl("www.example.test", 443, "/");
    url.scheme = SchemeHttps;
    client->SetProxy("127.0.0.1", peer.Port());
    EXPECT_EQ(StatusOk, Get(&table));
    EXPECT_EQ("ok", recorder.Body());
    EXPECT_EQ(std::vector<StatusCode>{StatusOk}, recorder.Finals());
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Failures());
}

}  // namespace
