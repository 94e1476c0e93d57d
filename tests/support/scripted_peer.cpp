/*
 * Gives tests loopback sockets with bounded connects and accepts, and a TCP peer that plays a
 * script on its own thread. The free functions hide the differences between Winsock and BSD
 * sockets, and the peer is built on them. Script methods queue lambdas that run in order once
 * started, share one current connection and stop at the first that returns false. Received bytes
 * and failure notes sit behind a mutex, so the test thread can read them meanwhile; finishing
 * judges the run by those notes and the count of completed steps.
 */
#include "tests/support/scripted_peer.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quillo::test {

namespace peer {
namespace {
// A peer step that reads waits no longer than this, so a test whose other
// side is broken fails instead of hanging.
constexpr int PeerWaitMs = 10000;

#if defined(_WIN32)
using RawSocket = SOCKET;
RawSocket Raw(PeerSocket s) { return static_cast<RawSocket>(s); }
void SetNonBlocking(PeerSocket s, bool on) {
    u_long value = on ? 1 : 0;
    ioctlsocket(Raw(s), FIONBIO, &value);
}
void SetReceiveTimeout(PeerSocket s, int ms) {
    DWORD value = static_cast<DWORD>(ms);
    setsockopt(Raw(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}
#else
using RawSocket = int;
RawSocket Raw(PeerSocket s) { return static_cast<RawSocket>(s); }
void SetNonBlocking(PeerSocket s, bool on) {
    // The present flags are read first so that only O_NONBLOCK changes.
    int flags = fcntl(Raw(s), F_GETFL);
    fcntl(Raw(s), F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}
void SetReceiveTimeout(PeerSocket s, int ms) {
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500 * 1000 = 500000
    // microseconds.
    struct timeval value = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(Raw(s), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}
#endif

// True when the socket becomes readable (or writable) within ms.
bool WaitFor(PeerSocket s, bool write, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Raw(s), &set);
    // select overwrites the sets it is given, so the except set needs its own copy. Winsock
    // reports a failed connect there, which is why it is passed only when waiting to write.
    fd_set failed = set;
    struct timeval timeout = {ms / 1000, (ms % 1000) * 1000};
    int n = select(static_cast<int>(Raw(s)) + 1, write ? nullptr : &set, write ? &set : nullptr,
                   write ? &failed : nullptr, &timeout);
    return n > 0 && FD_ISSET(Raw(s), &set) && !(write && FD_ISSET(Raw(s), &failed));
}

sockaddr_in Loopback(int port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(0x7f000001);
    return address;
}

PeerSocket NewSocket() {
    RawSocket s = ::socket(AF_INET, SOCK_STREAM, 0);
#if defined(_WIN32)
    if (s == INVALID_SOCKET) return NoPeerSocket;
#else
    if (s < 0) return NoPeerSocket;
#endif
    return static_cast<PeerSocket>(s);
}

// A connect that completes within ms, else none.
PeerSocket ConnectWithin(int port, int ms) {
    PeerSocket s = NewSocket();
    if (s == NoPeerSocket) return s;
    sockaddr_in address = Loopback(port);
    // Without blocking, connect returns at once and WaitFor can limit the wait. The result of
    // connect is not used, because a connect still in progress is reported as an error too.
    SetNonBlocking(s, true);
    ::connect(Raw(s), reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (!WaitFor(s, true, ms)) {
        CloseSocket(s);
        return NoPeerSocket;
    }
    // Back to blocking mode, so that later sends and receives wait and a receive timeout has an
    // effect.
    SetNonBlocking(s, false);
    return s;
}
}  // namespace

void StartSockets() {
#if defined(_WIN32)
    // A static initialiser runs once, even if several threads arrive together, so each entry point
    // can call this freely.
    static bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
#endif
}

PeerSocket ListenOnLoopback(int backlog, int* port) {
    StartSockets();
    PeerSocket s = NewSocket();
    if (s == NoPeerSocket) return s;
    // Port 0 asks the system for a free port, and getsockname then tells which one it chose.
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (::bind(Raw(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(Raw(s), backlog) != 0 ||
        ::getsockname(Raw(s), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // On failure the socket is closed and *port keeps the caller's value.
        CloseSocket(s);
        return NoPeerSocket;
    }
    *port = ntohs(address.sin_port);
    return s;
}

PeerSocket ConnectToLoopback(int port) {
    StartSockets();
    return ConnectWithin(port, PeerWaitMs);
}

PeerSocket AcceptOn(PeerSocket listener) {
    // accept alone could block without end, so the wait for a pending connection comes first and
    // carries the limit.
    if (!WaitFor(listener, false, PeerWaitMs)) return NoPeerSocket;
#if defined(_WIN32)
    SOCKET s = ::accept(Raw(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? NoPeerSocket : static_cast<PeerSocket>(s);
#else
    int s = ::accept(Raw(listener), nullptr, nullptr);
    return s < 0 ? NoPeerSocket : static_cast<PeerSocket>(s);
#endif
}

void CloseSocket(PeerSocket socket) {
    // Lets owners close a handle they never opened. The handle comes by value, so an owner that
    // lives on must reset its own copy.
    if (socket == NoPeerSocket) return;
#if defined(_WIN32)
    closesocket(Raw(socket));
#else
    close(Raw(socket));
#endif
}

int ReceiveSome(PeerSocket socket, char* buffer, int capacity) {
    // A positive result is a byte count, 0 is the other side's orderly end, and a negative one is
    // an error or a timeout.
    return static_cast<int>(::recv(Raw(socket), buffer, capacity, 0));
}

int SendSome(PeerSocket socket, const char* data, int length) {
#if defined(_WIN32)
    return ::send(Raw(socket), data, length, 0);
#else
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    return static_cast<int>(::send(Raw(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL));
#endif
}

// Valid only straight after a failed receive, before another call changes the error code.
bool ReceiveTimedOut() {
#if defined(_WIN32)
    return WSAGetLastError() == WSAETIMEDOUT;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

UnansweringPort::UnansweringPort() {
    listener_ = ListenOnLoopback(0, &port_);
    if (listener_ == NoPeerSocket) return;
    // Fill the queue of a listener that never accepts until a connect is no
    // longer answered.
    for (int i = 0; i < 32; ++i) {
        // A connect that gets no answer within 300 ms is taken to mean that the queue is full.
        PeerSocket s = ConnectWithin(port_, 300);
        if (s == NoPeerSocket) {
            // Set only in this case: if all 32 connects succeed, the loop ends without it.
            ready_ = true;
            return;
        }
        // Kept open until the destructor, since these connections are what occupies the queue.
        fillers_.push_back(s);
    }
}

UnansweringPort::~UnansweringPort() {
    for (PeerSocket s : fillers_) CloseSocket(s);
    CloseSocket(listener_);
}
}  // namespace peer

bool WaitUntil(const std::function<bool()>& done, int boundMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // bound of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

ScriptedPeer::ScriptedPeer() { listener_ = peer::ListenOnLoopback(8, &port_); }

ScriptedPeer::~ScriptedPeer() {
    // The script thread uses both sockets, so it is joined before they are closed. After an
    // earlier Finish there is no thread left to wait for.
    Finish();
    peer::CloseSocket(connection_);
    peer::CloseSocket(listener_);
}

void ScriptedPeer::Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(what);
}

void ScriptedPeer::Record(const char* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(data, length);
}

// False stands for an end, an error, a timeout or no connection alike; callers judge by the bytes
// they collected.
bool ScriptedPeer::ReadOne(char* byte) {
    return connection_ != NoPeerSocket && peer::ReceiveSome(connection_, byte, 1) == 1;
}

ScriptedPeer& ScriptedPeer::Accept() {
    Add([this] {
        // Drops the previous connection, so one script can serve several clients in turn.
        peer::CloseSocket(connection_);
        connection_ = peer::AcceptOn(listener_);
        if (connection_ == NoPeerSocket) {
            Fail("accept failed");
            return false;
        }
        peer::SetReceiveTimeout(connection_, peer::PeerWaitMs);
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::Send(const std::string& bytes) {
    // The bytes are captured by value because the step runs after this call has returned.
    Add([this, bytes] {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            int n = peer::SendSome(connection_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (n <= 0) {
                Fail("send failed");
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::Expect(const std::string& bytes) {
    Add([this, bytes] {
        std::string got;
        char byte;
        while (got.size() < bytes.size() && ReadOne(&byte)) got.push_back(byte);
        // Recorded before the comparison, so Received also shows the bytes of a mismatch. Reading
        // stops at the expected length, not at the first wrong byte: expecting "abc" and getting
        // "axc" still takes three bytes.
        Record(got.data(), got.size());
        if (got != bytes) {
            Fail("expected \"" + bytes + "\", got \"" + got + "\"");
            return false;
        }
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::ReadBytes(std::size_t count) {
    Add([this, count] {
        char buffer[4096];
        std::size_t left = count;
        while (left > 0) {
            // The request is capped at what is left, so bytes beyond count stay for the next step.
            // With full reads, 10000 bytes arrive as 4096, 4096 and 1808.
            int n = peer::ReceiveSome(connection_, buffer, static_cast<int>(left < sizeof buffer ? left : sizeof buffer));
            if (n <= 0) {
                Fail("connection ended with " + std::to_string(left) + " bytes still to read");
                return false;
            }
            Record(buffer, static_cast<std::size_t>(n));
            left -= static_cast<std::size_t>(n);
        }
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::ReadLine() {
    Add([this] {
        char byte;
        std::string line;
        while (ReadOne(&byte)) {
            line.push_back(byte);
            if (byte == '\n') break;
        }
        Record(line.data(), line.size());
        // Without its line feed the line was cut off by an end, an error or a timeout; the part
        // that came is already recorded.
        if (line.empty() || line.back() != '\n') {
            Fail("no complete line: \"" + line + "\"");
            return false;
        }
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::ReadToEnd() {
    Add([this] {
        char buffer[4096];
        for (;;) {
            int n = peer::ReceiveSome(connection_, buffer, sizeof buffer);
            if (n == 0) return true;
            // A timeout and a reset both land here, so only an orderly close passes.
            if (n < 0) {
                Fail("connection failed before its end");
                return false;
            }
            Record(buffer, static_cast<std::size_t>(n));
        }
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::Pause(int milliseconds) {
    Add([milliseconds] {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::Close() {
    Add([this] {
        peer::CloseSocket(connection_);
        // Cleared so that a later step or the destructor does not close the same handle again.
        connection_ = NoPeerSocket;
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::ConnectTo(std::function<int()> port) {
    Add([this, port] {
        peer::CloseSocket(connection_);
        // The port is asked for when the step runs, so it may be a value that becomes known only
        // during the script.
        connection_ = peer::ConnectToLoopback(port());
        if (connection_ == NoPeerSocket) {
            Fail("connect out failed");
            return false;
        }
        peer::SetReceiveTimeout(connection_, peer::PeerWaitMs);
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::Run(std::function<void(PeerSocket)> step) {
    Add([this, step] {
        // The step borrows the current handle, which may be NoPeerSocket, and its outcome does not
        // affect the script.
        step(connection_);
        return true;
    });
    return *this;
}

void ScriptedPeer::RunScript() {
    for (Step& step : steps_) {
        if (!step()) break;
        stepsDone_.fetch_add(1);
    }
    // Set after success and failure alike, as Finish polls it to learn that the script is over.
    done_.store(true);
}

void ScriptedPeer::Start() {
    // No thread is started here, so done_ is set by hand and Finish returns false because of the
    // note.
    if (listener_ == NoPeerSocket) {
        Fail("no listener");
        done_.store(true);
        return;
    }
    thread_ = std::thread([this] { RunScript(); });
}

bool ScriptedPeer::Finish(int timeoutMs) {
    if (thread_.joinable()) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done_.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Running late is noted as a failure, but the thread is still joined, because it uses this
        // object.
        if (!done_.load()) Fail("script did not end in time");
        // The steps' own waits are bounded, so the thread ends soon after.
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The count catches a script that never ran: three queued steps without Start leave 0 against
    // 3, with no failure noted.
    return failures_.empty() && stepsDone_.load() == static_cast<int>(steps_.size());
}

std::string ScriptedPeer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> ScriptedPeer::Failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

}  // namespace quillo::test
