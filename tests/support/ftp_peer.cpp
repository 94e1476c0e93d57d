/*
 * Plays the server side of an FTP session as a list of steps on a thread of its own. The script
 * methods only append a lambda and return the peer, so calls chain and no step touches a socket
 * before the script starts; the list must be complete by then, as it is read without a lock. Steps
 * share the control, data and passive sockets, and pass results to the test thread through atomics
 * and mutex-guarded strings. The first failing step notes its reason and ends the script;
 * finishing joins the thread and reports whether a reason was noted.
 */
#include "tests/support/ftp_peer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tests/support/scripted_peer.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace quillo::test {

namespace {
// No step waits longer than this, so a broken client fails a test instead
// of hanging it.
constexpr int PeerWaitMs = 10000;
constexpr std::intptr_t NoSocket = NoPeerSocket;
using peer::ReceiveSome;

#if defined(_WIN32)
SOCKET Raw(std::intptr_t s) { return static_cast<SOCKET>(s); }
// Winsock takes this timeout as a DWORD of milliseconds, the BSD branch as a timeval. A receive
// that runs out fails with a code LastReceiveTimedOut recognises.
void SetTimeout(std::intptr_t s) {
    DWORD ms = PeerWaitMs;
    setsockopt(Raw(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
bool LastReceiveTimedOut() { return WSAGetLastError() == WSAETIMEDOUT; }
std::intptr_t NewSocket() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? NoSocket : static_cast<std::intptr_t>(s);
}
#else
int Raw(std::intptr_t s) { return static_cast<int>(s); }
void SetTimeout(std::intptr_t s) {
    struct timeval value = {PeerWaitMs / 1000, 0};
    setsockopt(Raw(s), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}
// Looks at the last error code, so it means something only straight after a failed receive;
// another call in between can replace the code.
bool LastReceiveTimedOut() { return errno == EAGAIN || errno == EWOULDBLOCK; }
std::intptr_t NewSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
#endif

// Clearing the handle lets several steps and the destructor close the same member:
// peer::CloseSocket ignores NoSocket, and a descriptor number the system has since reused is not
// closed by mistake.
void CloseSocket(std::intptr_t* s) {
    peer::CloseSocket(*s);
    *s = NoSocket;
}

sockaddr_in Address(const char* dotted, int port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_addr already yields network byte order, so only the port needs htons.
    address.sin_addr.s_addr = inet_addr(dotted);
    return address;
}

// One send may take only part of the bytes, so the loop goes on from what was taken. Empty input
// succeeds without touching the socket.
bool SendAll(std::intptr_t s, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        int n = peer::SendSome(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A connection to 127.0.0.1:port made from the given loopback address.
std::intptr_t ConnectFrom(const char* from, int port) {
    std::intptr_t s = NewSocket();
    if (s == NoSocket) return s;
    // Port 0 lets the system pick the source port. The bind must come before the connect, as it
    // fixes the address the client sees as the sender.
    sockaddr_in source = Address(from, 0);
    sockaddr_in target = Address("127.0.0.1", port);
    if (::bind(Raw(s), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(Raw(s), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        CloseSocket(&s);
        return NoSocket;
    }
    SetTimeout(s);
    return s;
}

// The port of "PORT h1,h2,h3,h4,p1,p2\r\n", or 0.
int PortOfLine(const std::string& line, bool* loopbackHost) {
    unsigned h[4] = {};
    unsigned p[2] = {};
    // Fewer than six numbers return 0 and leave *loopbackHost as the caller set it.
    if (std::sscanf(line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6) return 0;
    *loopbackHost = h[0] == 127 && h[1] == 0 && h[2] == 0 && h[3] == 1;
    // The high byte comes first: "19,137" gives 19 * 256 + 137 = 5001.
    return static_cast<int>(p[0] * 256 + p[1]);
}
}  // namespace

FtpPeer::FtpPeer() {
    listener_ = peer::ListenOnLoopback(5, &port_);
    // This is noted before any step has run, so it reads "step 1: no listener" and makes Finish
    // return false.
    if (listener_ == NoSocket) Fail("no listener");
}

FtpPeer::~FtpPeer() {
    // The script thread uses the sockets and strings of this object, so it must end before they
    // go.
    if (thread_.joinable()) thread_.join();
    CloseSocket(&data_);
    CloseSocket(&passive_);
    CloseSocket(&control_);
    CloseSocket(&listener_);
}

bool FtpPeer::SecondLoopbackUsable() {
    // Callable before a peer has been constructed, so it starts the socket layer itself.
    peer::StartSockets();
    std::intptr_t s = NewSocket();
    sockaddr_in source = Address("127.0.0.2", 0);
    bool usable = s != NoSocket && ::bind(Raw(s), reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
    CloseSocket(&s);
    return usable;
}

FtpPeer& FtpPeer::Add(Step step) {
    steps_.push_back(std::move(step));
    return *this;
}

void FtpPeer::Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // stepsDone_ counts completed steps, so one more is the number of the step now running: after
    // two completed steps the note begins "step 3: ".
    failures_.push_back("step " + std::to_string(stepsDone_.load() + 1) + ": " + what);
}

// Taking one byte per receive leaves whatever follows the line feed in the socket for the next
// step. An end, an error, a timeout or the 8192-byte limit returns what was read so far, and the
// caller's check judges it.
void FtpPeer::ReadLine(std::intptr_t socket, std::string* line, std::string* record) {
    line->clear();
    char byte = 0;
    while (line->size() < 8192 && ReceiveSome(socket, &byte, 1) == 1) {
        line->push_back(byte);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            record->push_back(byte);
        }
        if (byte == '\n') return;
    }
}

FtpPeer& FtpPeer::Accept() {
    return Add([this] {
        control_ = peer::AcceptOn(listener_);
        // Fail returns nothing, so the comma operator supplies the false that stops the script.
        // The other steps use the same form.
        if (control_ == NoSocket) return Fail("no control connection"), false;
        SetTimeout(control_);
        return true;
    });
}

FtpPeer& FtpPeer::Send(const std::string& bytes) {
    return Add([this, bytes] { return SendAll(control_, bytes) || (Fail("send failed"), false); });
}

FtpPeer& FtpPeer::SendUnread(const std::string& bytes) {
    return Add([this, bytes] {
        // The result is dropped on purpose: the step counts as done even when the client has
        // already closed.
        SendAll(control_, bytes);
        return true;
    });
}

FtpPeer& FtpPeer::Expect(const std::string& expected) {
    return Add([this, expected] {
        std::string line;
        ReadLine(control_, &line, &control_bytes_);
        if (line != expected) return Fail("expected \"" + expected + "\", read \"" + line + "\""), false;
        return true;
    });
}

FtpPeer& FtpPeer::ExpectPort() {
    return Add([this] {
        std::string line;
        ReadLine(control_, &line, &control_bytes_);
        bool loopbackHost = false;
        int port = PortOfLine(line, &loopbackHost);
        // The line ending is checked separately because the sscanf pattern stops at the last
        // number.
        if (port == 0 || !loopbackHost || line.size() < 2 || line.substr(line.size() - 2) != "\r\n")
            return Fail("expected PORT 127,0,0,1,..., read \"" + line + "\""), false;
        // Stored only after the checks pass. It is atomic because the test thread can read
        // AnnouncedPort while the script runs.
        announcedPort_.store(port);
        return true;
    });
}

FtpPeer& FtpPeer::ReadToEnd() {
    return Add([this] {
        if (control_ == NoSocket) return true;  // the script closed it
        char buffer[512];
        int n = 0;
        while ((n = ReceiveSome(control_, buffer, sizeof buffer)) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            control_bytes_.append(buffer, static_cast<std::size_t>(n));
        }
        // A reply sent after the client closed is answered with a reset,
        // which ends the connection as well.
        return n == 0 || !LastReceiveTimedOut() || (Fail("control connection not closed"), false);
    });
}

FtpPeer& FtpPeer::Close() {
    return Add([this] {
        CloseSocket(&control_);
        return true;
    });
}

FtpPeer& FtpPeer::ConnectData(const char* from) {
    // The step runs after this call has returned, so it keeps a string of its own instead of the
    // caller's pointer.
    std::string source = from;
    return Add([this, source] {
        int port = announcedPort_.load();
        if (port == 0) return Fail("no PORT announced"), false;
        CloseSocket(&data_);
        data_ = ConnectFrom(source.c_str(), port);
        if (data_ == NoSocket) return Fail("no data connection to " + std::to_string(port)), false;
        return true;
    });
}

FtpPeer& FtpPeer::ExpectPasv(const std::string& namedAddress) {
    return Add([this, namedAddress] {
        std::string line;
        ReadLine(control_, &line, &control_bytes_);
        if (line != "PASV\r\n") return Fail("expected PASV, read \"" + line + "\""), false;
        CloseSocket(&passive_);
        int port = 0;
        // Listening begins before the 227 goes out, so the client can connect as soon as it has
        // read the reply.
        passive_ = peer::ListenOnLoopback(1, &port);
        if (passive_ == NoSocket) return Fail("no passive listener"), false;
        // The port travels as two numbers, the reverse of PortOfLine: 5001 becomes 5001 / 256 = 19
        // and 5001 % 256 = 137.
        return SendAll(control_, "227 Entering Passive Mode (" + namedAddress + "," + std::to_string(port / 256) +
                                     "," + std::to_string(port % 256) + ").\r\n") ||
               (Fail("send failed"), false);
    });
}

FtpPeer& FtpPeer::AcceptData() {
    return Add([this] {
        CloseSocket(&data_);
        data_ = peer::AcceptOn(passive_);
        if (data_ == NoSocket) return Fail("no passive data connection"), false;
        SetTimeout(data_);
        return true;
    });
}

FtpPeer& FtpPeer::SendData(const std::string& bytes) {
    return Add([this, bytes] { return SendAll(data_, bytes) || (Fail("data send failed"), false); });
}

FtpPeer& FtpPeer::CloseData() {
    return Add([this] {
        CloseSocket(&data_);
        return true;
    });
}

FtpPeer& FtpPeer::ResetData() {
    return Add([this] {
        // Lingering switched on with zero seconds makes the close discard unsent data and send a
        // reset instead of an orderly end.
        struct linger abrupt = {1, 0};
        setsockopt(Raw(data_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abrupt), sizeof abrupt);
        CloseSocket(&data_);
        return true;
    });
}

FtpPeer& FtpPeer::ReadDataToEnd() {
    return Add([this] {
        char buffer[4096];
        int n = 0;
        while ((n = ReceiveSome(data_, buffer, sizeof buffer)) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            data_bytes_.append(buffer, static_cast<std::size_t>(n));
        }
        CloseSocket(&data_);
        // Stricter than ReadToEnd: a reset fails the step just as a timeout does.
        return n == 0 || (Fail("data connection not closed"), false);
    });
}

FtpPeer& FtpPeer::ExpectDataClosed() {
    return Add([this] {
        char byte = 0;
        int n = ReceiveSome(data_, &byte, 1);
        CloseSocket(&data_);
        if (n > 0) return Fail("data arrived on a connection to be refused"), false;
        // A negative count, reset or timeout, fails here, whereas ExpectDataEnded accepts the
        // reset.
        return n == 0 || (Fail("data connection not closed"), false);
    });
}

FtpPeer& FtpPeer::ExpectDataEnded() {
    return Add([this] {
        char byte = 0;
        int n = ReceiveSome(data_, &byte, 1);
        // Asked before CloseSocket, since closing may overwrite the error code.
        bool timedOut = n < 0 && LastReceiveTimedOut();
        CloseSocket(&data_);
        if (n > 0) return Fail("data arrived on a connection to be refused"), false;
        return !timedOut || (Fail("data connection not ended"), false);
    });
}

FtpPeer& FtpPeer::SendEndlessly(const std::string& bytes, int pauseMs) {
    return Add([this, bytes, pauseMs] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PeerWaitMs);
        // A failed send is the hoped-for end of this step. The clock is looked at only after a
        // send that worked.
        while (SendAll(control_, bytes)) {
            if (std::chrono::steady_clock::now() >= end) return Fail("the client was still there"), false;
            if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        return true;
    });
}

FtpPeer& FtpPeer::SendDataEndlessly(std::size_t blockSize) {
    return Add([this, blockSize] {
        const std::string block(blockSize, 'e');
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PeerWaitMs);
        while (std::chrono::steady_clock::now() < end) {
            int n = peer::SendSome(data_, block.data(), static_cast<int>(block.size()));
            // A failed send ends the step without a failure, as does running out of time.
            if (n <= 0) break;
            // Adds what the system accepted, which may be less than a block and more than the
            // client has read.
            dataSent_.fetch_add(static_cast<std::uint64_t>(n));
        }
        CloseSocket(&data_);
        return true;
    });
}

bool FtpPeer::ConnectionWaiting() const {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Raw(listener_), &set);
    // A zero timeout makes select answer at once. A listening socket counts as readable when a
    // connection is pending.
    struct timeval none = {0, 0};
    return select(static_cast<int>(Raw(listener_)) + 1, &set, nullptr, nullptr, &none) > 0;
}

FtpPeer& FtpPeer::Pause(int milliseconds) {
    return Add([milliseconds] {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return true;
    });
}

FtpPeer& FtpPeer::Run(std::function<void()> step) {
    return Add([step] {
        step();
        return true;
    });
}

void FtpPeer::RunScript() {
    for (Step& step : steps_) {
        // A failed step leaves stepsDone_ at the steps completed before it, and the later ones do
        // not run. The closes below still happen, so the client sees its connections end.
        if (!step()) break;
        stepsDone_.fetch_add(1);
    }
    // The end of the script ends the peer's side of both connections.
    CloseSocket(&data_);
    CloseSocket(&control_);
}

void FtpPeer::Start() { thread_ = std::thread([this] { RunScript(); }); }

// The join has no limit of its own and lasts as long as the steps do. Without Start there is
// nothing to join, and the result reflects only failures noted so far.
bool FtpPeer::Finish() {
    if (thread_.joinable()) thread_.join();
    return Failures().empty();
}

std::string FtpPeer::Control() const {
    // Returns a copy made under the lock, so a test may look while the script is still adding
    // bytes.
    std::lock_guard<std::mutex> lock(mutex_);
    return control_bytes_;
}

std::string FtpPeer::Data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_bytes_;
}

std::vector<std::string> FtpPeer::Failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

}  // namespace quillo::test
