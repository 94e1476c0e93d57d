// Feeds arbitrary bytes, as a server would send them on the control
// connection, to CFTP::ReadReply over a real loopback connection, and reads
// replies until it gives 0. Every code it gives is checked against a
// reference reading of the same bytes written here on its own, apart from
// the reader: a reply is a line that begins with a code of three digits,
// 100 to 999, followed by a space or a "-"; "ddd-" opens one that runs to
// the first later line of the same three digits followed by a space. Up to
// the first reply the reference finds
// broken (no digits, no end before the bytes end, or more than
// FtpReplyLimit bytes) the codes must be the reference's, one for one, so no
// reply is ever taken for another, and each first line must be what
// lastReply holds; at that reply the reader must give 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "ftp/ftp_client.h"
#include "net/winsock_binding.h"
#include "platform/platform.h"
#include "frame/entry_points.h"

using namespace quillo;

namespace {

// Small, so that a reader that waits where it should not is noticed as slow
// inputs; large enough that reading a whole FtpReplyLimit reply byte by byte
// under the sanitizers fits in it, or the limit would never be reached.
constexpr int WaitTimeoutMs = 1000;

#define FTP_CHECK(condition, index)                                                                   \
    do {                                                                                              \
        if (!(condition)) {                                                                           \
            std::fprintf(stderr, "ftp_reply_fuzzer: broken at reply %zu: %s\n", (index), #condition); \
            std::abort();                                                                             \
        }                                                                                             \
    } while (0)

[[noreturn]] void HarnessFails(const char* what) {
    std::fprintf(stderr, "ftp_reply_fuzzer: the harness cannot run: %s (errno %d)\n", what, errno);
    std::exit(2);
}

struct Reply {
    bool whole = false;  // false: broken, and the reader must give 0 for it
    int code = 0;
    std::string firstLine;  // without its line feed and a carriage return before it
};

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The line that starts at *at, its line end dropped, and *at moved past its
// line feed; false when the bytes end before a line feed.
bool NextLine(const std::string& bytes, std::size_t* at, std::string* line) {
    std::size_t feed = bytes.find('\n', *at);
    if (feed == std::string::npos) return false;
    std::size_t end = feed;
    if (end > *at && bytes[end - 1] == '\r') --end;
    line->assign(bytes, *at, end - *at);
    *at = feed + 1;
    return true;
}

// Reply codes run from 100 to 999: a first digit 0 makes no code, and one
// taken as a code would read as 0, which callers take for no reply at all.
// The code is exactly three digits: a space or a "-" follows it, so that
// neither "2147483648 hi" nor a bare "220" is a reply.
bool BeginsWithCode(const std::string& line) {
    return line.size() >= 4 && line[0] != '0' && Digit(line[0]) && Digit(line[1]) && Digit(line[2]) &&
           (line[3] == ' ' || line[3] == '-');
}

// The replies the bytes hold, in order; the last one is the first broken
// one, if there is one.
std::vector<Reply> ReferenceReplies(const std::string& bytes) {
    std::vector<Reply> replies;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t start = at;
        Reply reply;
        std::string line;
        bool whole = NextLine(bytes, &at, &line) && BeginsWithCode(line);
        if (whole) {
            reply.code = std::atoi(line.substr(0, 3).c_str());
            reply.firstLine = line;
            if (line.size() > 3 && line[3] == '-') {
                const std::string code = line.substr(0, 3);
                bool ended = false;
                while (!ended && NextLine(bytes, &at, &line))
                    ended = line.compare(0, 3, code) == 0 && line.size() > 3 && line[3] == ' ';
                whole = ended;
            }
        }
        reply.whole = whole && at - start <= FtpReplyLimit;
        replies.push_back(reply);
        if (!reply.whole) break;
    }
    return replies;
}

// What lastReply must hold after a reply with that first line: the line as
// a text, so up to a zero byte in it, cut to what lastReply holds.
std::string ExpectedText(const std::string& firstLine) {
    std::string text(firstLine.c_str());
    if (text.size() > FtpReplyTextCapacity - 1) text.resize(FtpReplyTextCapacity - 1);
    return text;
}

int listener = -1;
int listenPort = 0;

void OpenListener() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) HarnessFails("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) HarnessFails("bind");
    if (listen(listener, 4) != 0) HarnessFails("listen");
    socklen_t length = sizeof address;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) HarnessFails("getsockname");
    listenPort = ntohs(address.sin_port);
}

// Sends what fits into the connection's buffers without waiting (the reader
// runs on this same thread later), then ends the peer's side. The number of
// bytes sent; the reference reads exactly those.
std::size_t SendAndEnd(int peer, const std::uint8_t* data, std::size_t size) {
    int buffer = 1 << 20;
    setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    int flags = fcntl(peer, F_GETFL);
    if (flags < 0 || fcntl(peer, F_SETFL, flags | O_NONBLOCK) != 0) HarnessFails("fcntl");
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(peer, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (shutdown(peer, SHUT_WR) != 0) HarnessFails("shutdown");
    return sent;
}

// A reset rather than an orderly close, so that no connection is left
// waiting out its time on either side: thousands of runs a second would
// use up the loopback's ports otherwise.
void ResetAndClose(int peer) {
    linger abort{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (StartSocketLayer() != StatusOk) HarnessFails("the Winsock shim does not start (libquillo-wsock32.so beside the fuzzer?)");
    char value[16];
    std::snprintf(value, sizeof value, "%d", WaitTimeoutMs);
    if (QuilloConfigure("wait-timeout-ms", value) != StatusOk) HarnessFails("wait-timeout-ms");
    OpenListener();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CFTP ftp;
    if (ftp.control.Connect(listenPort, "127.0.0.1") != 0) HarnessFails("connect");
    int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) HarnessFails("accept");
    std::size_t sent = SendAndEnd(peer, data, size);
    const std::vector<Reply> expected = ReferenceReplies(std::string(reinterpret_cast<const char*>(data), sent));

    for (std::size_t i = 0;; ++i) {
        std::memset(ftp.lastReply, 0x5A, sizeof ftp.lastReply);
        const std::uint64_t began = platform::MonotonicMs();
        const std::int32_t code = ftp.ReadReply();
        const bool timedOut = platform::MonotonicMs() - began >= static_cast<std::uint64_t>(WaitTimeoutMs);
        FTP_CHECK(ftp.lastReplyCode == code, i);
        if (code == 0) {
            // A reply the reference finds whole may still be cut short by the
            // wait time-out on a slow machine; only then is 0 no fault.
            FTP_CHECK(i == expected.size() || !expected[i].whole || timedOut, i);
            break;
        }
        FTP_CHECK(code >= 100 && code <= 999, i);
        FTP_CHECK(i < expected.size() && expected[i].whole, i);
        FTP_CHECK(code == expected[i].code, i);
        FTP_CHECK(std::memchr(ftp.lastReply, 0, sizeof ftp.lastReply) != nullptr, i);
        FTP_CHECK(ExpectedText(expected[i].firstLine) == ftp.lastReply, i);
    }

    ResetAndClose(peer);
    ftp.control.Close();
    return 0;
}
