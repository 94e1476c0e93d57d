#include "net/socket_client.h"

#include <cstring>

#include "frame/settings.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "quillo/quillo.h"
#include "net/winsock_binding.h"
#include "platform/platform.h"

namespace quillo {

using winsock::InvalidSocket;
using winsock::SocketHandle;

namespace {
// A wait on select is cut into slices no longer than this, so that a waiter
// also notices a close on a platform where shutting the socket down does not
// wake select.
constexpr std::uint64_t WaitSliceMs = 50;

// Where a shutdown does not wake a call blocked on a socket (wine, and so
// every Windows build), sockets stay non-blocking and every wait is a sliced
// select that looks at the slot between slices. No call then holds a handle
// for longer than a slice, and a close waits for the last one to let go
// before the handle is closed, never reused under a call.
bool SlicedWaits() {
    static const bool sliced = !platform::ShutdownWakesBlockedCalls();
    return sliced;
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
    winsock::WsULong value = nonBlocking ? 1 : 0;
    return winsockTable.ioctlsocket(socket, winsock::FionBio, &value) == 0;
}

winsock::SocketAddressIn Ipv4Address(std::int32_t port, winsock::WsULong address) {
    winsock::SocketAddressIn result;
    std::memset(&result, 0, sizeof result);
    result.family = winsock::AfInet;
    result.port = winsockTable.htons(static_cast<std::uint16_t>(port));
    result.address.address = address;
    return result;
}

void SetTimeout(SocketHandle socket, int option, std::int32_t timeoutMs) {
    std::uint32_t ms = static_cast<std::uint32_t>(timeoutMs);
    winsockTable.setsockopt(socket, winsock::SolSocket, option, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// Bounds every later receive and send on the socket: an expired wait ends
// the call as a failure (WSAETIMEDOUT), one system call as before. A
// request's head goes out in one segment, never held back for the
// acknowledgement of the one before (TCP_NODELAY).
void SetUpConnection(SocketHandle socket) {
    SetTimeout(socket, winsock::SoRcvTimeo, moduleSettings.waitTimeoutMs.load());
    SetTimeout(socket, winsock::SoSndTimeo, moduleSettings.waitTimeoutMs.load());
    int noDelay = 1;
    winsockTable.setsockopt(socket, winsock::IpProtoTcp, winsock::TcpNoDelay, reinterpret_cast<const char*>(&noDelay),
                            sizeof noDelay);
}

enum class Readiness { Read, Write };

// Waits until the socket is ready (readable for an accept, writable for a
// connect that completes) within timeoutMs. False on a time-out, a failure,
// a connect that failed, or when another thread has taken the socket out of
// its slot.
bool WaitReady(const SocketSlot& slot, SocketHandle socket, Readiness readiness, std::int32_t timeoutMs) {
    const std::uint64_t deadline = platform::MonotonicMs() + static_cast<std::uint64_t>(timeoutMs);
    for (;;) {
        if (!slot.Holds(socket)) return false;
        std::uint64_t now = platform::MonotonicMs();
        if (now >= deadline) return false;
        std::uint64_t slice = deadline - now < WaitSliceMs ? deadline - now : WaitSliceMs;
        winsock::FdSet ready{};
        ready.count = 1;
        ready.sockets[0] = socket;
        winsock::FdSet failed = ready;
        winsock::TimeValue timeout{0, static_cast<winsock::WsLong>(slice * 1000)};
        bool forWrite = readiness == Readiness::Write;
        // A connect that fails shows in the exceptional set.
        int n = winsockTable.select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr,
                                    forWrite ? &failed : nullptr, &timeout);
        if (n < 0) return false;
        if (n == 0) continue;
        // A socket shut down by a close in another thread looks ready too.
        if (!slot.Holds(socket)) return false;
        if (!forWrite) return true;
        if (failed.count > 0 || ready.count == 0) return false;
        int error = 0;
        int length = sizeof error;
        return winsockTable.getsockopt(socket, winsock::SolSocket, winsock::SoError,
                                       reinterpret_cast<char*>(&error), &length) == 0 &&
               error == 0;
    }
}

bool HasPeer(SocketHandle socket) {
    winsock::SocketAddressIn peer;
    int length = sizeof peer;
    return winsockTable.getpeername(socket, reinterpret_cast<winsock::SocketAddress*>(&peer), &length) == 0;
}

// After a call that failed: true when it only would have blocked on a
// non-blocking socket and the socket became ready within the wait time-out
// (the call is then made again); false for a real failure, a time-out or a
// close from another thread.
bool MustWait(const SocketSlot& slot, SocketHandle socket, Readiness readiness, std::int32_t timeoutMs) {
    int error = winsockTable.WSAGetLastError();
    if (!SlicedWaits() || error != winsock::WsaEWouldBlock) return false;
    return WaitReady(slot, socket, readiness, timeoutMs);
}

// What became of a connect that failed, for the trace: the peer's refusal,
// the time-out, or another failure.
std::int32_t ConnectFailure(SocketHandle socket, int error, bool timedOut) {
    if (error == winsock::WsaEWouldBlock || error == winsock::WsaEInProgress) {
        int pending = 0;
        int length = sizeof pending;
        if (winsockTable.getsockopt(socket, winsock::SolSocket, winsock::SoError, reinterpret_cast<char*>(&pending),
                                    &length) == 0)
            error = pending;
    }
    if (error == winsock::WsaEConnRefused) return TraceRefused;
    if (timedOut || error == winsock::WsaETimedOut) return TraceTimedOut;
    return TraceConnectFailed;
}

// Connects within the time-out: the connect runs in non-blocking mode, which
// stays only where waits are sliced; elsewhere every later call on the
// socket blocks as usual. *event: TraceConnected, or what the failure was;
// only the trace wants to know which, so the clock and the socket's error
// are read only while it is on.
bool ConnectWithin(const SocketSlot& slot, SocketHandle socket, const winsock::SocketAddressIn& address,
                   std::int32_t timeoutMs, std::int32_t* event) {
    const bool traced = traceOn.load(std::memory_order_relaxed);
    const std::uint64_t started = traced ? platform::MonotonicMs() : 0;
    bool waitable = SetNonBlocking(socket, true);
    bool connected = winsockTable.connect(socket, reinterpret_cast<const winsock::SocketAddress*>(&address),
                                          sizeof address) == 0;
    int error = 0;
    if (!connected) {
        error = winsockTable.WSAGetLastError();
        if (waitable && (error == winsock::WsaEWouldBlock || error == winsock::WsaEInProgress))
            connected = WaitReady(slot, socket, Readiness::Write, timeoutMs);
    }
    if (!connected && traced)
        *event = ConnectFailure(socket, error,
                                platform::MonotonicMs() - started >= static_cast<std::uint64_t>(timeoutMs));
    if (SlicedWaits()) connected = connected && waitable;
    else if (waitable && !SetNonBlocking(socket, false)) connected = false;
    if (connected) *event = TraceConnected;
    return connected;
}
}  // namespace

std::int32_t C_WSClient::Budget(std::int32_t timeoutMs) const {
    std::uint64_t deadline = deadlineMs_.load();
    if (deadline == 0) return timeoutMs;
    std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline) return 0;
    return deadline - now < static_cast<std::uint64_t>(timeoutMs) ? static_cast<std::int32_t>(deadline - now)
                                                                   : timeoutMs;
}

void SocketSlot::WaitUnused() const {
    // A use ends within a wait slice where waits are sliced, and at once
    // after the shutdown elsewhere.
    while (users_.load() > 0) platform::SleepMs(1);
}

SocketUse::SocketUse(SocketSlot& slot) : slot_(slot) {
    // Counted before the handle is read: a closer that has not yet taken the
    // handle out is then sure to see this use and wait for it.
    slot_.users_.fetch_add(1);
    handle_ = slot_.handle_.load();
    if (handle_ == InvalidSocket) slot_.users_.fetch_sub(1);
}

SocketUse::~SocketUse() {
    if (handle_ != InvalidSocket) slot_.users_.fetch_sub(1);
}

C_WSClient::C_WSClient() : remotePort(0), remoteHost{}, listenProtocol(0), listening(0) {
    std::memset(&peerAddress, 0, sizeof peerAddress);
    std::memset(&listenAddress, 0, sizeof listenAddress);
}

C_WSClient::~C_WSClient() = default;

bool C_WSClient::CloseConnection() {
    SocketHandle socket = connection.Take();
    if (socket == InvalidSocket) return true;
    // A receive blocked on it in another thread returns once it is shut down.
    if (connection.InUse()) winsockTable.shutdown(socket, winsock::SdBoth);
    connection.WaitUnused();
    return winsockTable.closesocket(socket) == 0;
}

std::int32_t C_WSClient::CloseListener() {
    SocketHandle socket = listener.Take();
    if (socket == InvalidSocket) return 0;
    // The shutdown also wakes an accept waiting in another thread where the
    // system allows it. Windows refuses to shut a listening socket down, as
    // it has no connection (WSAENOTCONN): that is no failure of the close.
    // The socket is closed whatever the shutdown gave, never left open.
    std::int32_t result = 0;
    if (winsockTable.shutdown(socket, winsock::SdBoth) != 0 &&
        winsockTable.WSAGetLastError() != winsock::WsaENotConn)
        result = 3;
    listener.WaitUnused();
    if (winsockTable.closesocket(socket) != 0 && result == 0) result = 4;
    return result;
}

std::int32_t C_WSClient::Connect(std::int32_t port, const char* dottedAddress) {
    remotePort = port;
    // A port the 16 bits of the address cannot hold would reach another one.
    if (port < 1 || port > 65535) return 2;
    CopyText(remoteHost, sizeof remoteHost, dottedAddress);
    peerAddress = Ipv4Address(port, dottedAddress ? winsockTable.inet_addr(dottedAddress) : winsock::AddressNone);
    // A connection left from an earlier use would otherwise stay open for
    // ever, its handle lost.
    CloseConnection();
    SocketHandle socket = winsockTable.socket(winsock::AfInet, winsock::SockStream, winsock::IpProtoTcp);
    if (socket == InvalidSocket) return 1;
    connection.Put(socket);
    std::int32_t event = 0;
    bool connected = ConnectSocket(&event);
    TraceEvent(event);
    return connected ? 0 : 2;
}

bool C_WSClient::ConnectSocket(std::int32_t* event) {
    SocketUse use(connection);
    if (!use) return false;  // closed by another thread already
    if (!ConnectWithin(connection, use.Handle(), peerAddress, Budget(moduleSettings.connectTimeoutMs.load()), event))
        return false;
    SetUpConnection(use.Handle());
    return true;
}

int C_WSClient::AddressOf(const char* host, char* out, std::size_t capacity) {
    if (IsDottedAddress(host)) return CopyText(out, capacity, host) == std::strlen(host) ? 0 : 1;
    int result = ResolveHost(host, out, capacity);
    if (result != 0 && host) Trace(traceKey, TraceNotResolved, host, std::strlen(host));
    return result;
}

void C_WSClient::TraceEvent(std::int32_t event) {
    if (event == 0 || !traceOn.load(std::memory_order_relaxed)) return;
    // The peer as the socket has it: the server of a connection we made, or
    // the one a listener took (an FTP data connection).
    char where[sizeof remoteHost + 8];
    const char* address = winsockTable.inet_ntoa(peerAddress.address);
    int length = platform::FormatLine(where, sizeof where, "%s:%d", address ? address : "",
                                      static_cast<int>(winsockTable.ntohs(peerAddress.port)));
    Trace(traceKey, event, where, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::int32_t C_WSClient::Listen(std::int32_t port, const char* localAddress) {
    CloseListener();
    listening.store(0);
    winsock::WsULong address = winsock::AddressAny;
    if (localAddress && *localAddress) {
        address = winsockTable.inet_addr(localAddress);
        if (address == winsock::AddressNone) return 3;
    }
    listenAddress = Ipv4Address(port, address);
    SocketHandle socket = winsockTable.socket(winsock::AfInet, winsock::SockStream, listenProtocol);
    if (socket == InvalidSocket) return 2;
    if (winsockTable.bind(socket, reinterpret_cast<const winsock::SocketAddress*>(&listenAddress),
                          sizeof listenAddress) != 0) {
        winsockTable.closesocket(socket);
        return 3;
    }
    if (winsockTable.listen(socket, 5) != 0) {
        winsockTable.closesocket(socket);
        return 4;
    }
    // Where waits are sliced, an accept must not block either.
    if (SlicedWaits() && !SetNonBlocking(socket, true)) {
        winsockTable.closesocket(socket);
        return 4;
    }
    listener.Put(socket);
    listening.store(1);
    return 0;
}

std::int32_t C_WSClient::Accept() {
    CloseConnection();
    SocketUse use(listener);
    if (!use) return 1;
    const std::uint64_t deadline =
        platform::MonotonicMs() + static_cast<std::uint64_t>(Budget(moduleSettings.waitTimeoutMs.load()));
    winsock::SocketAddressIn peer;
    SocketHandle socket = InvalidSocket;
    for (;;) {
        std::uint64_t now = platform::MonotonicMs();
        if (now >= deadline ||
            !WaitReady(listener, use.Handle(), Readiness::Read, static_cast<std::int32_t>(deadline - now)))
            return 1;
        std::memset(&peer, 0, sizeof peer);
        int length = sizeof peer;
        socket = winsockTable.accept(use.Handle(), reinterpret_cast<winsock::SocketAddress*>(&peer), &length);
        if (socket != InvalidSocket) break;
        // A non-blocking listener whose connection went again before it was
        // taken: wait on.
        if (!SlicedWaits() || winsockTable.WSAGetLastError() != winsock::WsaEWouldBlock) return 1;
    }
    peerAddress = peer;
    SetUpConnection(socket);
    if (SlicedWaits() && !SetNonBlocking(socket, true)) {
        winsockTable.closesocket(socket);
        return 1;
    }
    connection.Put(socket);
    return 0;
}

std::int32_t C_WSClient::Close() {
    std::int32_t result = CloseConnection() ? 0 : 2;
    if (listening.exchange(0) == 0) return result;
    std::int32_t listenerResult = CloseListener();
    return result != 0 ? result : listenerResult;
}

std::int32_t C_WSClient::Send(const char* data, std::int32_t length) {
    if (!data) return length < 1 ? 0 : -1;
    if (length < 1) length = static_cast<std::int32_t>(std::strlen(data));
    SocketUse use(connection);
    if (!use) return -1;
    // One wait time-out for the whole of it: a peer that takes a little now
    // and then does not stretch the send.
    const std::int32_t waitMs = moduleSettings.waitTimeoutMs.load();
    const std::uint64_t deadline = platform::MonotonicMs() + static_cast<std::uint64_t>(Budget(waitMs));
    auto left = [deadline] {
        std::uint64_t now = platform::MonotonicMs();
        return now >= deadline ? 0 : static_cast<std::int32_t>(deadline - now);
    };
    bool timeoutCut = false;
    std::int32_t sent = 0;
    int n = 0;
    while (length > 0) {
        // A blocking send after a partial one waits no longer than is left.
        if ((sent > 0 || Budget(waitMs) < waitMs) && !SlicedWaits()) {
            if (left() == 0) break;
            SetTimeout(use.Handle(), winsock::SoSndTimeo, left());
            timeoutCut = true;
        }
        n = winsockTable.send(use.Handle(), data + sent, length, 0);
        if (n < 0 && left() > 0 && MustWait(connection, use.Handle(), Readiness::Write, left())) continue;
        if (n <= 0) break;
        sent += n;
        length -= n;
    }
    if (timeoutCut) SetTimeout(use.Handle(), winsock::SoSndTimeo, waitMs);
    if (length > 0) return n < 0 ? n : -1;
    return sent;
}

std::int32_t C_WSClient::SendText(const char* text) {
    if (traceOn.load(std::memory_order_relaxed) && text) TraceLines(traceKey, TraceSent, text, std::strlen(text));
    return Send(text, 0);
}

std::int32_t C_WSClient::Receive(char* buffer, std::int32_t capacity) { return ReceiveWith(buffer, capacity, 0); }

std::int32_t C_WSClient::Peek(char* buffer, std::int32_t capacity) {
    return ReceiveWith(buffer, capacity, winsock::MsgPeek);
}

std::int32_t C_WSClient::ReceiveWith(char* buffer, std::int32_t capacity, int flags) {
    if (!buffer || capacity < 1) return -1;
    std::int32_t event = 0;
    std::int32_t n = ReceiveOnSocket(buffer, capacity, flags, &event);
    TraceEvent(event);
    return n;
}

std::int32_t C_WSClient::ReceiveOnSocket(char* buffer, std::int32_t capacity, int flags, std::int32_t* event) {
    SocketUse use(connection);
    if (!use) return -1;
    const std::int32_t waitMs = moduleSettings.waitTimeoutMs.load();
    const bool tracing = traceOn.load(std::memory_order_relaxed);
    const std::uint64_t started = tracing ? platform::MonotonicMs() : 0;
    // A deadline nearer than the wait time-out (by more than a slice, so
    // that the usual receive makes no extra call) is waited for first.
    std::int32_t budget = Budget(waitMs);
    // A receive that ends without bytes: the time-out when its budget went,
    // else the peer's end or reset; nothing when our own close ended it.
    auto ended = [&](std::int32_t n) {
        if (!connection.Holds(use.Handle())) return n < 0 ? n : -1;
        if (tracing && n <= 0 && (flags & winsock::MsgPeek) == 0)
            *event = n < 0 && platform::MonotonicMs() - started + WaitSliceMs >= static_cast<std::uint64_t>(budget)
                         ? TraceTimedOut
                         : TraceClosed;
        return n;
    };
    if (budget + static_cast<std::int32_t>(WaitSliceMs) < waitMs && !SlicedWaits() &&
        !WaitReady(connection, use.Handle(), Readiness::Read, budget))
        return ended(-1);
    int n = winsockTable.recv(use.Handle(), buffer, capacity, flags);
    while (n < 0 && MustWait(connection, use.Handle(), Readiness::Read, Budget(waitMs)))
        n = winsockTable.recv(use.Handle(), buffer, capacity, flags);
    if (n > 0) return n;
    // A receive woken by a close from another thread sees the end of a shut
    // down socket; that is no end of data sent by the peer.
    if (n == 0 && !connection.Holds(use.Handle())) return -1;
    // Under wine a reset that arrives while no receive is under way (as it
    // does with sliced waits) reads as an orderly end. The connection then
    // has no peer any more, where after an orderly end it still has one.
    if (n == 0 && SlicedWaits() && !HasPeer(use.Handle())) return ended(-1);
    return ended(n);
}

std::int32_t C_WSClient::ReadBytes(char* buffer, std::int32_t capacity, char terminator, bool dropLineEnd) {
    if (!buffer || capacity < 1) return 0;
    std::int32_t kept = 0;
    while (kept < capacity - 1) {
        char byte = 0;
        if (Receive(&byte, 1) < 1) {
            buffer[0] = 0;
            return 0;
        }
        if (byte == terminator && dropLineEnd) {
            if (kept > 0 && buffer[kept - 1] == '\r') --kept;
            break;
        }
        buffer[kept++] = byte;
        if (byte == terminator) break;
    }
    buffer[kept] = 0;
    return kept;
}

std::int32_t C_WSClient::ReadLine(char* buffer, std::int32_t capacity) {
    return ReadBytes(buffer, capacity, '\n', true);
}

std::int32_t C_WSClient::ReadUntil(char* buffer, std::int32_t capacity, char terminator) {
    return ReadBytes(buffer, capacity, terminator, false);
}

bool C_WSClient::BytesWaiting() {
    SocketUse use(connection);
    if (!use) return false;
    winsock::WsULong count = 0;
    return winsockTable.ioctlsocket(use.Handle(), winsock::FionRead, &count) == 0 && count > 0;
}

bool C_WSClient::Readable() {
    SocketUse use(connection);
    if (!use) return false;
    winsock::FdSet ready{};
    ready.count = 1;
    ready.sockets[0] = use.Handle();
    winsock::TimeValue none{0, 0};
    return winsockTable.select(0, &ready, nullptr, nullptr, &none) > 0;
}

char* C_WSClient::LocalAddress(char* out, std::int32_t capacity) {
    if (!out || capacity < 1) return out;
    out[0] = 0;
    const std::size_t room = static_cast<std::size_t>(capacity);
    {
        SocketUse use(connection);
        winsock::SocketAddressIn local;
        std::memset(&local, 0, sizeof local);
        int length = sizeof local;
        if (use && winsockTable.getsockname(use.Handle(), reinterpret_cast<winsock::SocketAddress*>(&local),
                                            &length) == 0) {
            CopyText(out, room, winsockTable.inet_ntoa(local.address));
            return out;
        }
    }
    // No connection to ask: the machine's own name, resolved. A name that
    // does not resolve is no address, so the text stays empty then.
    if (winsockTable.gethostname(out, capacity) != 0 || ResolveHost(out, out, room) != 0) out[0] = 0;
    return out;
}

// ---------------------------------------------------------- as a transport

namespace {

// socket() has just failed on this thread: its error says why.
void SayWhyNoSocket(char* out, std::size_t capacity) {
    const int error = winsockTable.WSAGetLastError();
    if (error == winsock::WsaEMFile) {
        CopyText(out, capacity, "the socket could not be made: too many open sockets");
    } else if (error == winsock::WsaENoBufs) {
        CopyText(out, capacity, "the socket could not be made: no buffer space");
    } else {
        platform::FormatLine(out, capacity, "the socket could not be made (Winsock error %d)", error);
    }
}

}  // namespace

IoResult C_WSClient::Open(const Endpoint& endpoint) {
    failureReason_[0] = 0;
    const std::int32_t result = Connect(endpoint.addressPort, endpoint.address);
    if (result == 0) return IoResult::Done;
    if (result != 1) return IoResult::NotConnected;
    SayWhyNoSocket(failureReason_, sizeof failureReason_);
    return IoResult::NoSocket;
}

IoResult C_WSClient::Write(const char* data, std::size_t length) {
    if (length == 0) return IoResult::Done;
    // Send takes a length below 1 as "the data is a text".
    if (length > INT32_MAX) return IoResult::Failed;
    const auto wanted = static_cast<std::int32_t>(length);
    if (Send(data, wanted) == wanted) return IoResult::Done;
    return connection.IsOpen() ? IoResult::Failed : IoResult::Closed;
}

IoResult C_WSClient::Read(char* buffer, std::size_t capacity, std::size_t* received) {
    *received = 0;
    const std::uint64_t started = platform::MonotonicMs();
    const std::int32_t n = Receive(buffer, capacity > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(capacity));
    if (n > 0) {
        *received = static_cast<std::size_t>(n);
        return IoResult::Done;
    }
    if (n == 0) return IoResult::Ended;
    if (!connection.IsOpen()) return IoResult::Closed;
    // Receive tells a time-out from a failure by nothing but the time it
    // took: the deadline passed, or the whole wait went.
    const std::int32_t waitMs = moduleSettings.waitTimeoutMs.load();
    if (Budget(waitMs) == 0 || platform::MonotonicMs() - started + WaitSliceMs >= static_cast<std::uint64_t>(waitMs))
        return IoResult::TimedOut;
    return IoResult::Failed;
}

}  // namespace quillo
