// libquillo-wsock32.so: Windows Sockets 1.1 over BSD sockets, so that the
// module's native build runs the same socket code as on Windows. It exports
// the 46 Winsock 1.1 names with their Winsock shapes and results: handles are
// descriptor numbers, failures are INVALID_SOCKET / SOCKET_ERROR with the
// Winsock error code kept per thread for WSAGetLastError.
//
// The exported names are the BSD names too (socket, send, select, ...), so
// this file never calls those: the system is reached through calls of other
// names (recvmsg, sendmsg, poll, accept4, the *_r look-ups) and, where there
// is none, the system call itself. The exported functions carry their
// Winsock name as their symbol (asm labels), which leaves the BSD
// declarations of the system headers untouched.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include "net/winsock_api.h"

#if defined(QUILLO_WSOCK_COUNTING)
#include <stdlib.h>
#endif

namespace {

using namespace quillo::winsock;

// Counts the successful WSAStartup calls not yet matched by WSACleanup, for the whole process.
// Started only asks whether it is above zero, so nested start and clean-up pairs from different
// threads work as long as each pair is balanced.
std::atomic<int> startups{0};
// Holds the Winsock code of this thread's latest failure. A call that succeeds does not reset it,
// so it means something only right after a failing result.
thread_local int lastError = 0;

// Turns a Linux errno into the Winsock code. EWOULDBLOCK has no case because on Linux it is the
// same number as EAGAIN, and a duplicate case would not compile. Anything not listed becomes
// WsaEInval, and so would 0, which is why callers holding a value that may mean "no error" must
// test for 0 first.
int WsaErrorOf(int error) {
    switch (error) {
    case EINTR: return WsaEIntr;
    case EBADF: return WsaENotSock;
    case EACCES: case EPERM: return WsaEAcces;
    case EFAULT: return WsaEFault;
    case EINVAL: return WsaEInval;
    case EMFILE: case ENFILE: return WsaEMFile;
    case EAGAIN: return WsaEWouldBlock;
    // Winsock reports a non-blocking connect under way as a would-block. connect sorts out this
    // errno itself before it falls back to this table, because on a blocking socket the same value
    // means a time-out.
    case EINPROGRESS: return WsaEWouldBlock;
    case EALREADY: return WsaEAlready;
    case ENOTSOCK: return WsaENotSock;
    case EDESTADDRREQ: return WsaEDestAddrReq;
    case EMSGSIZE: return WsaEMsgSize;
    case EPROTOTYPE: return WsaEPrototype;
    case ENOPROTOOPT: return WsaENoProtoOpt;
    case EPROTONOSUPPORT: return WsaEProtoNoSupport;
    case ESOCKTNOSUPPORT: return WsaESocktNoSupport;
    case EOPNOTSUPP: return WsaEOpNotSupp;
    case EPFNOSUPPORT: return WsaEPfNoSupport;
    case EAFNOSUPPORT: return WsaEAfNoSupport;
    case EADDRINUSE: return WsaEAddrInUse;
    case EADDRNOTAVAIL: return WsaEAddrNotAvail;
    case ENETDOWN: return WsaENetDown;
    case ENETUNREACH: return WsaENetUnreach;
    case ENETRESET: return WsaENetReset;
    case ECONNABORTED: return WsaEConnAborted;
    // Transmit takes EPIPE apart before it gets here, so this mapping serves the other paths, such
    // as a pending error read through SO_ERROR.
    case ECONNRESET: case EPIPE: return WsaEConnReset;
    case ENOBUFS: case ENOMEM: return WsaENoBufs;
    case EISCONN: return WsaEIsConn;
    case ENOTCONN: return WsaENotConn;
    case ESHUTDOWN: return WsaEShutdown;
    case ETOOMANYREFS: return WsaETooManyRefs;
    case ETIMEDOUT: return WsaETimedOut;
    case ECONNREFUSED: return WsaEConnRefused;
    case ELOOP: return WsaELoop;
    case ENAMETOOLONG: return WsaENameTooLong;
    case EHOSTDOWN: return WsaEHostDown;
    case EHOSTUNREACH: return WsaEHostUnreach;
    default: return WsaEInval;
    }
}

// Stores the code and hands back SocketError, so a function returning int can fail in one
// statement. Functions that return a handle or a pointer set the code and then return
// InvalidSocket or null themselves.
int Fail(int wsaError) {
    lastError = wsaError;
    return SocketError;
}
// Reads errno, so it has to run before any other call that could change it.
int FailErrno() { return Fail(WsaErrorOf(errno)); }

// Socket calls before WSAStartup fail as they do on Windows.
bool Started() {
    // Leaves the error untouched when the library is started. Only the refusal writes
    // WsaNotInitialised, so callers just return their own failure value.
    if (startups.load() > 0) return true;
    lastError = WsaNotInitialised;
    return false;
}

// The descriptor in a handle, or -1 (WSAENOTSOCK set) for a handle that
// cannot be one.
int DescriptorOf(SocketHandle s) {
    // Handles are wider than the positive int range, and a plain cast could turn a bad one into
    // some other descriptor number. INVALID_SOCKET, with all its bits set, is caught here, while
    // 2147483647 is the largest handle that still passes. Whether the descriptor is open is left
    // for the kernel to say.
    if (s > static_cast<SocketHandle>(INT_MAX)) {
        lastError = WsaENotSock;
        return -1;
    }
    return static_cast<int>(s);
}

// The blocking state of each socket made here, kept beside the kernel's so
// that a call that needs it (a time-out or a would-block told apart) asks no
// fcntl: 0 unknown, then Blocking or NonBlocking. Descriptors past the table
// ask the kernel.
constexpr int TrackedDescriptors = 65536;
// StateUnknown has to stay 0: the table has static storage and starts zeroed, so an entry nobody
// has written reads as unknown and sends IsNonBlocking to the kernel.
constexpr std::uint8_t StateUnknown = 0, StateBlocking = 1, StateNonBlocking = 2;
// Indexed by descriptor number, one byte each. The entries are atomic because threads may make,
// close and query sockets at once. Relaxed order is enough, as no other data is published through
// them.
std::atomic<std::uint8_t> blockingStates[TrackedDescriptors];

// Descriptors outside the table are silently skipped. IsNonBlocking applies the same bounds, so it
// asks the kernel about them each time instead of finding a stale state.
void NoteBlocking(int fd, std::uint8_t state) {
    if (fd >= 0 && fd < TrackedDescriptors) blockingStates[fd].store(state, std::memory_order_relaxed);
}

// A known entry is believed without asking the kernel, so a change of a socket's mode must go
// together with NoteBlocking, as it does in ioctlsocket. If the fcntl fails, the socket counts as
// blocking.
bool IsNonBlocking(int fd) {
    std::uint8_t state = fd >= 0 && fd < TrackedDescriptors ? blockingStates[fd].load(std::memory_order_relaxed)
                                                            : StateUnknown;
    if (state != StateUnknown) return state == StateNonBlocking;
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// A blocking call that runs out of its SO_RCVTIMEO / SO_SNDTIMEO time gives
// EAGAIN on Linux; Winsock reports that as a time-out.
int FailTransfer(int fd) {
    // EAGAIN is tested first, so other errors cost no look-up of the mode. When the mode does come
    // from fcntl and the socket is non-blocking, that call succeeded and left errno alone, so
    // FailErrno below still sees EAGAIN and gives WsaEWouldBlock.
    if (errno == EAGAIN && !IsNonBlocking(fd)) return Fail(WsaETimedOut);
    return FailErrno();
}

// Goes through libc's syscall, which returns -1 and sets errno on failure, so FailErrno works
// after it as after a normal call. Calls with fewer than three arguments pad with 0, as listen
// does with its last one.
long SystemCall(long number, long a, long b, long c) { return syscall(number, a, b, c); }
// The five-argument form is for getsockopt and setsockopt. The overload is picked by the number of
// arguments alone.
long SystemCall(long number, long a, long b, long c, long d, long e) { return syscall(number, a, b, c, d, e); }

// Widens integers to the long that SystemCall passes on, while the overload below does the same
// for pointers. The pointer form is the more specialised template, so Arg(&size) picks it without
// help.
template <typename T>
long Arg(T value) {
    return static_cast<long>(value);
}
template <typename T>
long Arg(T* value) {
    return reinterpret_cast<long>(value);
}

// True when no bit outside the allowed mask is set. With allowed 3, flags 2 pass, while flags 6
// leave 4 and are refused. Linux-only flags therefore cannot slip through to the kernel.
bool KnownFlags(int flags, int allowed) { return (flags & ~allowed) == 0; }

// Reverses the bytes on a little-endian machine, so 0x01020304 becomes 0x04030201, and does
// nothing on a big-endian one. The operation is its own inverse, which lets htonl and ntohl share
// it.
std::uint32_t Swap32(std::uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}
std::uint16_t Swap16(std::uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap16(v);
#else
    return v;
#endif
}

// Shared body of recv and recvfrom; recv passes null for both address arguments. Everything that
// can be checked is checked before the kernel call, so a refused call takes no data off the
// socket. A result of 0 on a stream means the peer has closed its side, or that length was 0.
int Receive(SocketHandle s, char* buffer, int length, int flags, SocketAddress* from, int* fromLength) {
    if (!Started()) return SocketError;
    int fd = DescriptorOf(s);
    if (fd < 0) return SocketError;
    // A null buffer is accepted as long as the length is 0. A negative length has to be stopped
    // here, since the cast to size_t below would make it enormous.
    if (length < 0 || (length > 0 && !buffer)) return Fail(WsaEFault);
    if (!KnownFlags(flags, MsgOob | MsgPeek)) return Fail(WsaEOpNotSupp);
    struct iovec part = {buffer, static_cast<size_t>(length)};
    struct sockaddr_storage address;
    struct msghdr message;
    // Clearing the whole header also leaves the control fields empty, so no ancillary data is
    // asked for, and msg_name stays null unless the caller wants an address. The test after the
    // call relies on that null.
    memset(&message, 0, sizeof message);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The sender's address is fetched only when both pointers are given; with either one missing
    // the call works as a plain recv.
    if (from && fromLength) {
        if (*fromLength < static_cast<int>(sizeof(SocketAddressIn))) return Fail(WsaEFault);
        // The kernel writes into a local sockaddr_storage and not into the caller's memory, so the
        // copy afterwards can be cut to the room the caller really has.
        message.msg_name = &address;
        message.msg_namelen = sizeof address;
    }
    ssize_t n;
    do {
        // The flags go to the kernel unchanged, which relies on the Winsock numbers for MsgOob and
        // MsgPeek being the Linux ones. A signal that interrupts the wait before data arrives only
        // restarts the call, and the caller never sees it.
        n = recvmsg(fd, &message, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailTransfer(fd);
    if (message.msg_name) {
        // Copies the smaller of what the kernel wrote and what the caller has room for, then
        // reports that count. A connected stream gives no sender address, so msg_namelen comes
        // back 0, nothing is copied and the caller's length becomes 0.
        int taken = static_cast<int>(message.msg_namelen) < *fromLength ? static_cast<int>(message.msg_namelen)
                                                                         : *fromLength;
        memcpy(from, &address, static_cast<size_t>(taken));
        *fromLength = taken;
    }
    return static_cast<int>(n);
}

// Shared body of send and sendto; send passes a null destination. It may take fewer bytes than
// asked, so callers have to go by the returned count.
int Transmit(SocketHandle s, const char* buffer, int length, int flags, const SocketAddress* to, int toLength) {
    if (!Started()) return SocketError;
    int fd = DescriptorOf(s);
    if (fd < 0) return SocketError;
    if (length < 0 || (length > 0 && !buffer)) return Fail(WsaEFault);
    if (!KnownFlags(flags, MsgOob | MsgDontRoute)) return Fail(WsaEOpNotSupp);
    // The const is cast away only because iovec serves both directions; sendmsg reads the buffer
    // and does not write to it.
    struct iovec part = {const_cast<char*>(buffer), static_cast<size_t>(length)};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Only the size of the destination is checked here, not its family, which is left to the
    // kernel. With a null destination toLength is ignored and the socket's connected peer is used.
    if (to) {
        if (toLength < static_cast<int>(sizeof(SocketAddressIn))) return Fail(WsaEFault);
        message.msg_name = const_cast<SocketAddress*>(to);
        message.msg_namelen = static_cast<socklen_t>(toLength);
    }
    ssize_t n;
    // MSG_NOSIGNAL: a vanished peer gives an error, never SIGPIPE, which would
    // end the host's whole process.
    do {
        n = sendmsg(fd, &message, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE) {
        // Linux says EPIPE for a socket shut down for sending, one that has
        // lost its connection and one that was never connected; Winsock
        // tells them apart. Only the last has no local port.
        struct sockaddr_in address;
        socklen_t size = sizeof address;
        // A peer name can still be read while the connection stands, so EPIPE must then come from
        // this side having shut down sending.
        if (SystemCall(SYS_getpeername, fd, Arg(&address), Arg(&size)) == 0) return Fail(WsaEShutdown);
        size = sizeof address;
        // Without a peer, a non-zero local port shows that the socket was once bound or connected,
        // so the connection was lost. A port of 0 shows that it never was. The size is set again
        // before the call because it carries the room in as well as the length out.
        bool bound = SystemCall(SYS_getsockname, fd, Arg(&address), Arg(&size)) == 0 && address.sin_port != 0;
        return Fail(bound ? WsaEConnReset : WsaENotConn);
    }
    if (n < 0) return FailTransfer(fd);
    return static_cast<int>(n);
}

// Shared body of getpeername and getsockname, which differ only in the system call number. The
// kernel writes straight into the caller's buffer, which is why the room is checked first to hold
// at least a whole IPv4 address.
int AddressCall(long number, SocketHandle s, SocketAddress* address, int* length) {
    if (!Started()) return SocketError;
    int fd = DescriptorOf(s);
    if (fd < 0) return SocketError;
    if (!address || !length || *length < static_cast<int>(sizeof(SocketAddressIn))) return Fail(WsaEFault);
    // A separate socklen_t carries the length, so the caller's int is updated only when the call
    // succeeds.
    socklen_t size = static_cast<socklen_t>(*length);
    if (SystemCall(number, fd, Arg(address), Arg(&size)) != 0) return FailErrno();
    *length = static_cast<int>(size);
    return 0;
}

// ---- options: Winsock names and value shapes to Linux ones
enum class OptionShape { Flag, Number, Milliseconds, Linger, DontLinger, Error };

// One row ties a Winsock level and name to the Linux pair, the value's shape and whether it may
// only be read. SoLinger and SoDontLinger both map to SO_LINGER and are told apart by the shape
// alone.
struct OptionMapping {
    int level;
    int name;
    int linuxLevel;
    int linuxName;
    OptionShape shape;
    bool readOnly;
};

const OptionMapping optionMappings[] = {
    {SolSocket, SoDebug, SOL_SOCKET, SO_DEBUG, OptionShape::Flag, false},
    {SolSocket, SoAcceptConn, SOL_SOCKET, SO_ACCEPTCONN, OptionShape::Flag, true},
    {SolSocket, SoReuseAddr, SOL_SOCKET, SO_REUSEADDR, OptionShape::Flag, false},
    {SolSocket, SoKeepAlive, SOL_SOCKET, SO_KEEPALIVE, OptionShape::Flag, false},
    {SolSocket, SoDontRoute, SOL_SOCKET, SO_DONTROUTE, OptionShape::Flag, false},
    {SolSocket, SoBroadcast, SOL_SOCKET, SO_BROADCAST, OptionShape::Flag, false},
    {SolSocket, SoLinger, SOL_SOCKET, SO_LINGER, OptionShape::Linger, false},
    {SolSocket, SoDontLinger, SOL_SOCKET, SO_LINGER, OptionShape::DontLinger, false},
    {SolSocket, SoOobInline, SOL_SOCKET, SO_OOBINLINE, OptionShape::Flag, false},
    {SolSocket, SoSndBuf, SOL_SOCKET, SO_SNDBUF, OptionShape::Number, false},
    {SolSocket, SoRcvBuf, SOL_SOCKET, SO_RCVBUF, OptionShape::Number, false},
    {SolSocket, SoSndTimeo, SOL_SOCKET, SO_SNDTIMEO, OptionShape::Milliseconds, false},
    {SolSocket, SoRcvTimeo, SOL_SOCKET, SO_RCVTIMEO, OptionShape::Milliseconds, false},
    {SolSocket, SoError, SOL_SOCKET, SO_ERROR, OptionShape::Error, true},
    {SolSocket, SoType, SOL_SOCKET, SO_TYPE, OptionShape::Number, true},
    {IpProtoTcp, TcpNoDelay, IPPROTO_TCP, TCP_NODELAY, OptionShape::Flag, false},
};

// A linear search over a short table. The returned pointer refers to static data and stays valid;
// null means the option has no Linux counterpart here, and the callers choose the error.
const OptionMapping* FindOption(int level, int name) {
    for (const OptionMapping& m : optionMappings) {
        if (m.level == level && m.name == name) return &m;
    }
    return nullptr;
}

int GetOption(SocketHandle s, int level, int name, char* value, int* length) {
    if (!Started()) return SocketError;
    int fd = DescriptorOf(s);
    if (fd < 0) return SocketError;
    const OptionMapping* m = FindOption(level, name);
    // An unknown name at a known level is WsaENoProtoOpt, while a level that is itself unknown is
    // WsaEInval. SetOption makes the same distinction.
    if (!m) return Fail(level == SolSocket || level == IpProtoTcp ? WsaENoProtoOpt : WsaEInval);
    if (!value || !length) return Fail(WsaEFault);
    // One buffer big enough for each form the kernel may write, so a single getsockopt call serves
    // all the shapes. Which member is valid afterwards follows from the shape in the mapping.
    union {
        int number;
        struct timeval time;
        struct linger lingering;
    } raw;
    socklen_t size = sizeof raw;
    if (SystemCall(SYS_getsockopt, fd, m->linuxLevel, m->linuxName, Arg(&raw), Arg(&size)) != 0)
        return FailErrno();
    // Linger is the one shape whose Winsock value is a struct and not an int, so it is finished
    // here with its own size check before the common int path.
    if (m->shape == OptionShape::Linger) {
        if (*length < static_cast<int>(sizeof(Linger))) return Fail(WsaEFault);
        Linger out = {static_cast<std::uint16_t>(raw.lingering.l_onoff != 0),
                      static_cast<std::uint16_t>(raw.lingering.l_linger)};
        memcpy(value, &out, sizeof out);
        *length = sizeof out;
        return 0;
    }
    if (*length < static_cast<int>(sizeof(int))) return Fail(WsaEFault);
    int out = raw.number;
    switch (m->shape) {
    case OptionShape::Flag: out = raw.number != 0; break;
    case OptionShape::Milliseconds:
        // Joins the two parts of the time: 1 second and 500000 microseconds give 1500. No time-out
        // is stored as zero in both parts and so reads back as 0.
        out = static_cast<int>(raw.time.tv_sec * 1000 + raw.time.tv_usec / 1000);
        break;
    // The Winsock option is the opposite of Linux's switch: l_onoff of 0 reads as 1, and any other
    // value as 0.
    case OptionShape::DontLinger: out = raw.lingering.l_onoff == 0; break;
    // The kernel hands over an errno, which has to be translated before a Winsock caller can
    // compare it. Zero is kept apart because WsaErrorOf would turn "no error" into WsaEInval.
    // Reading SO_ERROR also clears it in the kernel, so a second read normally gives 0.
    case OptionShape::Error: out = raw.number == 0 ? 0 : WsaErrorOf(raw.number); break;
    default: break;
    }
    // Copied with memcpy because the caller's char buffer need not be aligned for an int.
    memcpy(value, &out, sizeof out);
    *length = sizeof out;
    return 0;
}

int SetOption(SocketHandle s, int level, int name, const char* value, int length) {
    if (!Started()) return SocketError;
    int fd = DescriptorOf(s);
    if (fd < 0) return SocketError;
    const OptionMapping* m = FindOption(level, name);
    // Read-only options get the same answer as unknown ones, so SoError, SoType and SoAcceptConn
    // are refused before the kernel is asked.
    if (!m || m->readOnly) return Fail(level == SolSocket || level == IpProtoTcp ? WsaENoProtoOpt : WsaEInval);
    if (!value) return Fail(WsaEFault);
    if (m->shape == OptionShape::Linger) {
        if (length < static_cast<int>(sizeof(Linger))) return Fail(WsaEFault);
        Linger in;
        memcpy(&in, value, sizeof in);
        // Any non-zero onOff becomes 1, and the seconds are widened from the Winsock struct to
        // Linux's int.
        struct linger raw = {in.onOff != 0, in.seconds};
        if (SystemCall(SYS_setsockopt, fd, SOL_SOCKET, SO_LINGER, Arg(&raw), sizeof raw) != 0) return FailErrno();
        return 0;
    }
    if (length < static_cast<int>(sizeof(int))) return Fail(WsaEFault);
    int in;
    memcpy(&in, value, sizeof in);
    long result;
    if (m->shape == OptionShape::Milliseconds) {
        // Taken as unsigned, so a value with the top bit set is a very long time and not a
        // negative one, which the kernel would not take as a time-out. For example, 1500 becomes 1
        // second and 500000 microseconds, and -1 becomes 4294967 seconds and 295000 microseconds.
        // 0 gives a zero timeval, which Linux reads as no time-out.
        std::uint32_t ms = static_cast<std::uint32_t>(in);
        struct timeval raw = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        result = SystemCall(SYS_setsockopt, fd, m->linuxLevel, m->linuxName, Arg(&raw), sizeof raw);
    } else if (m->shape == OptionShape::DontLinger) {
        // The inverse of the caller's value is the switch: 1 turns lingering off, and 0 turns it
        // on with a time of 0 seconds.
        struct linger raw = {in == 0, 0};
        result = SystemCall(SYS_setsockopt, fd, SOL_SOCKET, SO_LINGER, Arg(&raw), sizeof raw);
    } else {
        // Flags are reduced to 0 or 1, since callers may use any non-zero value for true. Numbers
        // such as buffer sizes go through as given.
        int raw = m->shape == OptionShape::Flag ? in != 0 : in;
        result = SystemCall(SYS_setsockopt, fd, m->linuxLevel, m->linuxName, Arg(&raw), sizeof raw);
    }
    return result == 0 ? 0 : FailErrno();
}

// ---- select: Winsock's handle arrays to one poll, and back
int Select(FdSet* readable, FdSet* writable, FdSet* exceptional, const TimeValue* timeout) {
    if (!Started()) return SocketError;
    // The order of the three sets matters: index 0, 1 and 2 pick the requested event below and the
    // readiness test after the poll.
    FdSet* sets[3] = {readable, writable, exceptional};
    // Sized for three full sets. The check of each set's count below is what keeps the filling
    // loop inside this array.
    struct pollfd polls[3 * FdSetCapacity];
    nfds_t count = 0;
    for (int which = 0; which < 3; ++which) {
        if (!sets[which]) continue;
        if (sets[which]->count > static_cast<std::uint32_t>(FdSetCapacity)) return Fail(WsaEInval);
        for (std::uint32_t i = 0; i < sets[which]->count; ++i) {
            int fd = DescriptorOf(sets[which]->sockets[i]);
            // DescriptorOf has already set WsaENotSock. No set has been changed at this point, so
            // the caller gets them back as they were.
            if (fd < 0) return SocketError;
            static const short events[3] = {POLLIN, POLLOUT, POLLPRI};
            // Each handle in each set has its own entry, so a socket in both the read and the
            // write set is polled twice. The order of the entries is the only link back to the
            // sets.
            polls[count++] = {fd, events[which], 0};
        }
    }
    // Winsock refuses a select with nothing to wait for.
    if (count == 0) return Fail(WsaEInval);
    if (timeout && (timeout->seconds < 0 || timeout->microseconds < 0)) return Fail(WsaEInval);
    // Milliseconds to wait, where -1 means no limit. Microseconds are rounded up so that a short
    // wait does not turn into a mere check: 1 microsecond gives (1 + 999) / 1000 = 1 ms, and 2 s
    // with 500001 microseconds gives 2501 ms. A timeout of zero stays 0 and returns at once.
    long long remaining = -1;
    if (timeout) remaining = static_cast<long long>(timeout->seconds) * 1000 + (timeout->microseconds + 999) / 1000;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int n;
    for (;;) {
        int wait = remaining < 0 ? -1 : (remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining));
        n = poll(polls, count, wait);
        if (n >= 0 || errno != EINTR) break;
        if (remaining >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            remaining = remaining > spent ? remaining - spent : 0;
        }
    }
    if (n < 0) return FailErrno();
    // Each set keeps the handles that are ready, as Winsock leaves them: a
    // closed, reset or listening-with-a-connection socket is readable; a
    // connect that failed is exceptional and not writable.
    int ready = 0;
    // Walks the poll entries in the order they were filled. Both loops must skip null sets alike
    // and step through the handles alike, or results would be credited to the wrong sockets.
    nfds_t at = 0;
    for (int which = 0; which < 3; ++which) {
        if (!sets[which]) continue;
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < sets[which]->count; ++i, ++at) {
            short got = polls[at].revents;
            // poll does not fail for a descriptor that is not open but marks its entry with
            // POLLNVAL, so the error has to be found here.
            if (got & POLLNVAL) return Fail(WsaENotSock);
            // POLLHUP and POLLERR are reported by poll without being asked for, which is why they
            // can be tested although only one event was requested per entry.
            bool hit = which == 0   ? (got & (POLLIN | POLLHUP | POLLERR)) != 0
                       : which == 1 ? (got & POLLOUT) != 0 && (got & POLLERR) == 0
                                    : (got & (POLLPRI | POLLERR)) != 0;
            // Packs the ready handles to the front of the same array. kept never passes i, so no
            // handle is overwritten before it is read: from 5, 7, 9 with the last two ready, the
            // set becomes 7, 9 with a count of 2.
            if (hit) sets[which]->sockets[kept++] = sets[which]->sockets[i];
        }
        sets[which]->count = kept;
        // Adds up over the sets, so a socket that is ready in two of them counts twice. After a
        // time-out no entry is marked, each set given ends empty and the result is 0.
        ready += static_cast<int>(kept);
    }
    return ready;
}

// ---- look-ups: the system's re-entrant forms into per-thread Winsock
// entries, as Winsock keeps one entry of each kind per thread.
constexpr size_t LookupBufferSize = 16384;

// Translates the h_errno value of a host look-up. The callers work it out even when the look-up
// succeeded; 0 then falls to the default, and Result does not use it.
int WsaLookupError(int hostError) {
    switch (hostError) {
    case HOST_NOT_FOUND: return WsaHostNotFound;
    case TRY_AGAIN: return WsaTryAgain;
    case NO_RECOVERY: return WsaNoRecovery;
    default: return WsaNoData;
    }
}

// Copies the pointers and not the texts. The names, aliases and addresses still live in the
// look-up's buffer, so the entry is good only as long as that buffer is not filled again.
HostEntry Converted(const struct hostent& h) {
    return {h.h_name, h.h_aliases, static_cast<std::int16_t>(h.h_addrtype), static_cast<std::int16_t>(h.h_length),
            h.h_addr_list};
}
ServiceEntry Converted(const struct servent& s) {
    // The port stays in network byte order and keeps its 16 bits, though as a signed number. Port
    // 443 on a little-endian machine is 0xBB01 and is stored as -17663, so readers should treat it
    // as unsigned 16-bit before swapping it.
    return {s.s_name, s.s_aliases, static_cast<std::int16_t>(s.s_port), s.s_proto};
}
ProtocolEntry Converted(const struct protoent& p) {
    return {p.p_name, p.p_aliases, static_cast<std::int16_t>(p.p_proto)};
}

// The system's entry with the texts it points into, and the Winsock entry
// made from it.
template <typename System, typename Entry>
struct Lookup {
    System system;
    Entry entry;
    // Receives the strings and lists that system points into. The next look-up of the same kind on
    // this thread overwrites them, and with them the entry returned earlier.
    char buffer[LookupBufferSize];

    // The Winsock entry for a look-up's result, or none with the error set.
    Entry* Result(int found, System* result, int notFound) {
        // The re-entrant calls can return 0 and still have found nothing, which shows only in a
        // null result, so both are tested. ERANGE means the answer did not fit the buffer and is
        // reported as WsaENoBufs, not as a missing entry.
        if (found != 0 || !result) {
            lastError = found == ERANGE ? WsaENoBufs : notFound;
            return nullptr;
        }
        entry = Converted(*result);
        return &entry;
    }
};
// Each kind has its own slot, so a host entry stays valid while the same thread looks up a service
// or a protocol. nextLate is used only for blocks on the lateLookups list.
struct Lookups {
    Lookup<struct hostent, HostEntry> host;
    Lookup<struct servent, ServiceEntry> service;
    Lookup<struct protoent, ProtocolEntry> protocol;
    Lookups* nextLate = nullptr;
};
// A thread's look-up entries are made at its first look-up and freed when it
// ends. Kept in the thread's own storage they would be set up and cleared
// (48 KiB) at every thread's first Winsock call, though a thread given a
// dotted address never looks anything up.
thread_local Lookups* threadLookups = nullptr;
// Lets OwnLookups know that this thread's keeper can no longer free anything. It is a plain bool
// with no destructor, so it can still be read while the thread's later destructors run.
thread_local bool keeperGone = false;
// Frees them at the thread's end. (The pointer lives outside the keeper: a
// store into an object being destroyed may be dropped by the compiler.)
struct LookupsKeeper {
    // Set at a thread's first look-up: touching the keeper is what makes it
    // (and so its destructor) exist for that thread.
    bool armed = false;
    ~LookupsKeeper() {
        delete threadLookups;
        // Cleared so that a look-up from a later destructor makes a new block and does not use the
        // freed one.
        threadLookups = nullptr;
        keeperGone = true;
    }
};
thread_local LookupsKeeper lookupsKeeper;
// Entries made after the thread's keeper has gone (a look-up from a later
// destructor of the same thread) are kept here and freed with the library.
struct LateLookups {
    // The list is shared by all threads that look something up after their keeper has gone, so
    // adding to it needs the lock.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    Lookups* first = nullptr;
    ~LateLookups() {
        // Reads the next link before deleting the block that holds it.
        while (Lookups* gone = first) {
            first = gone->nextLate;
            delete gone;
        }
    }
} lateLookups;

// Gives this thread's block, made on first use, or null with WsaENoBufs set when memory runs out.
// Callers need only test for null and return.
Lookups* OwnLookups() {
    if (threadLookups) return threadLookups;
    // Not cleared: each look-up fills what it returns, and the 48 KiB of
    // buffers stay untouched pages beyond what the system's answers take.
    threadLookups = new (std::nothrow) Lookups;
    if (!threadLookups) {
        lastError = WsaENoBufs;
        return nullptr;
    }
    // Ownership is settled once per block: before the thread's keeper has gone the keeper deletes
    // it, and afterwards the shared list does. A block must not be given to both, or it would be
    // freed twice.
    if (keeperGone) {
        pthread_mutex_lock(&lateLookups.mutex);
        threadLookups->nextLate = lateLookups.first;
        lateLookups.first = threadLookups;
        pthread_mutex_unlock(&lateLookups.mutex);
    } else {
        lookupsKeeper.armed = true;
    }
    return threadLookups;
}

thread_local char dottedText[16];

// Checks for a start first, so a caller that skipped WSAStartup gets WsaNotInitialised and not
// WsaEOpNotSupp.
int Unsupported() {
    if (!Started()) return SocketError;
    return Fail(WsaEOpNotSupp);
}
// The same answer for functions that return a task handle, where null is the failure.
TaskHandle UnsupportedTask() {
    if (Started()) lastError = WsaEOpNotSupp;
    return nullptr;
}

#if defined(QUILLO_WSOCK_COUNTING)
// Test variant: every load, unload, start and clean-up is appended as a
// line to the file named by QUILLO_WSOCK_COUNT_FILE; with
// QUILLO_WSOCK_REFUSE_START set, WSAStartup refuses as a system that is
// not ready.
bool RefuseStart() {
    // A variable that is set but empty counts as not set.
    const char* refuse = getenv("QUILLO_WSOCK_REFUSE_START");
    return refuse && *refuse;
}
void Count(const char* event) {
    const char* path = getenv("QUILLO_WSOCK_COUNT_FILE");
    if (!path || !*path) return;
    // Opened for appending and closed again for each event, so lines from earlier runs and other
    // processes are kept. A file that cannot be opened is ignored and the library works on.
    if (FILE* file = fopen(path, "a")) {
        fprintf(file, "%s\n", event);
        fclose(file);
    }
}
// Runs as the library is loaded, before any exported function can be called, and its counterpart
// below runs at unload.
__attribute__((constructor)) void CountLoad() { Count("load"); }
__attribute__((destructor)) void CountUnload() { Count("unload"); }
#else
bool RefuseStart() { return false; }
void Count(const char*) {}
#endif

}  // namespace

// ---- the exported names
#define WSOCK_EXPORT(name) __asm__(#name) __attribute__((visibility("default")))

// The system headers may define the byte-order names as macros.
#undef htonl
#undef htons
#undef ntohl
#undef ntohs

namespace wsock {

// These declarations must come before the definitions: the asm label has to be on the first
// declaration of a function, and it replaces the mangled C++ name with the plain Winsock one. A
// new export needs its line here, or it would be compiled under its namespaced symbol.
SocketHandle accept(SocketHandle s, SocketAddress* address, int* length) WSOCK_EXPORT(accept);
int bind(SocketHandle s, const SocketAddress* address, int length) WSOCK_EXPORT(bind);
int closesocket(SocketHandle s) WSOCK_EXPORT(closesocket);
int connect(SocketHandle s, const SocketAddress* address, int length) WSOCK_EXPORT(connect);
int ioctlsocket(SocketHandle s, WsLong command, WsULong* argument) WSOCK_EXPORT(ioctlsocket);
int getpeername(SocketHandle s, SocketAddress* address, int* length) WSOCK_EXPORT(getpeername);
int getsockname(SocketHandle s, SocketAddress* address, int* length) WSOCK_EXPORT(getsockname);
int getsockopt(SocketHandle s, int level, int name, char* value, int* length) WSOCK_EXPORT(getsockopt);
WsULong htonl(WsULong value) WSOCK_EXPORT(htonl);
std::uint16_t htons(std::uint16_t value) WSOCK_EXPORT(htons);
WsULong inet_addr(const char* text) WSOCK_EXPORT(inet_addr);
char* inet_ntoa(InAddr address) WSOCK_EXPORT(inet_ntoa);
int listen(SocketHandle s, int backlog) WSOCK_EXPORT(listen);
WsULong ntohl(WsULong value) WSOCK_EXPORT(ntohl);
std::uint16_t ntohs(std::uint16_t value) WSOCK_EXPORT(ntohs);
int recv(SocketHandle s, char* buffer, int length, int flags) WSOCK_EXPORT(recv);
int recvfrom(SocketHandle s, char* buffer, int length, int flags, SocketAddress* from, int* fromLength)
    WSOCK_EXPORT(recvfrom);
int select(int ignored, FdSet* readable, FdSet* writable, FdSet* exceptional, const TimeValue* timeout)
    WSOCK_EXPORT(select);
int send(SocketHandle s, const char* buffer, int length, int flags) WSOCK_EXPORT(send);
int sendto(SocketHandle s, const char* buffer, int length, int flags, const SocketAddress* to, int toLength)
    WSOCK_EXPORT(sendto);
int setsockopt(SocketHandle s, int level, int name, const char* value, int length) WSOCK_EXPORT(setsockopt);
int shutdown(SocketHandle s, int how) WSOCK_EXPORT(shutdown);
SocketHandle socket(int family, int type, int protocol) WSOCK_EXPORT(socket);
HostEntry* gethostbyaddr(const char* address, int length, int type) WSOCK_EXPORT(gethostbyaddr);
HostEntry* gethostbyname(const char* name) WSOCK_EXPORT(gethostbyname);
int gethostname(char* name, int length) WSOCK_EXPORT(gethostname);
ServiceEntry* getservbyport(int port, const char* protocol) WSOCK_EXPORT(getservbyport);
ServiceEntry* getservbyname(const char* name, const char* protocol) WSOCK_EXPORT(getservbyname);
ProtocolEntry* getprotobynumber(int number) WSOCK_EXPORT(getprotobynumber);
ProtocolEntry* getprotobyname(const char* name) WSOCK_EXPORT(getprotobyname);
int WSAStartup(std::uint16_t version, WsaData* data) WSOCK_EXPORT(WSAStartup);
int WSACleanup() WSOCK_EXPORT(WSACleanup);
void WSASetLastError(int error) WSOCK_EXPORT(WSASetLastError);
int WSAGetLastError() WSOCK_EXPORT(WSAGetLastError);
WsBool WSAIsBlocking() WSOCK_EXPORT(WSAIsBlocking);
int WSAUnhookBlockingHook() WSOCK_EXPORT(WSAUnhookBlockingHook);
BlockingHook WSASetBlockingHook(BlockingHook hook) WSOCK_EXPORT(WSASetBlockingHook);
int WSACancelBlockingCall() WSOCK_EXPORT(WSACancelBlockingCall);
TaskHandle WSAAsyncGetServByName(WindowHandle window, std::uint32_t message, const char* name, const char* protocol,
                                 char* buffer, int length) WSOCK_EXPORT(WSAAsyncGetServByName);
TaskHandle WSAAsyncGetServByPort(WindowHandle window, std::uint32_t message, int port, const char* protocol,
                                 char* buffer, int length) WSOCK_EXPORT(WSAAsyncGetServByPort);
TaskHandle WSAAsyncGetProtoByName(WindowHandle window, std::uint32_t message, const char* name, char* buffer,
                                  int length) WSOCK_EXPORT(WSAAsyncGetProtoByName);
TaskHandle WSAAsyncGetProtoByNumber(WindowHandle window, std::uint32_t message, int number, char* buffer,
                                    int length) WSOCK_EXPORT(WSAAsyncGetProtoByNumber);
TaskHandle WSAAsyncGetHostByName(WindowHandle window, std::uint32_t message, const char* name, char* buffer,
                                 int length) WSOCK_EXPORT(WSAAsyncGetHostByName);
TaskHandle WSAAsyncGetHostByAddr(WindowHandle window, std::uint32_t message, const char* address, int length,
                                 int type, char* buffer, int bufferLength) WSOCK_EXPORT(WSAAsyncGetHostByAddr);
int WSACancelAsyncRequest(TaskHandle task) WSOCK_EXPORT(WSACancelAsyncRequest);
int WSAAsyncSelect(SocketHandle s, WindowHandle window, std::uint32_t message, WsLong events)
    WSOCK_EXPORT(WSAAsyncSelect);

// Every export has exactly the shape the module binds it with.
#define WSOCK_SAME_SHAPE(name, type) \
    static_assert(std::is_same<decltype(&wsock::name), quillo::winsock::type>::value, #name " keeps its shape");
// Compares the type of each declaration above with the one in the shared header, so a changed
// parameter stops the build here and does not become a mismatched call at run time.
QUILLO_WINSOCK_ENTRIES(WSOCK_SAME_SHAPE)
#undef WSOCK_SAME_SHAPE

SocketHandle accept(SocketHandle s, SocketAddress* address, int* length) {
    if (!Started()) return InvalidSocket;
    int fd = DescriptorOf(s);
    if (fd < 0) return InvalidSocket;
    // Checked before the connection is taken, since a connection accepted and then refused for a
    // short buffer would be lost to the caller.
    if (address && length && *length < static_cast<int>(sizeof(SocketAddressIn))) {
        lastError = WsaEFault;
        return InvalidSocket;
    }
    struct sockaddr_storage peer;
    socklen_t size = sizeof peer;
    // As on Windows, the accepted socket blocks as its listener does.
    const bool nonBlocking = IsNonBlocking(fd);
    int taken;
    do {
        // Linux does not pass the listener's non-blocking state on to the new socket, so it is
        // asked for explicitly. Setting it and close-on-exec in the call itself leaves no moment
        // in which the descriptor exists without them.
        taken = accept4(fd, reinterpret_cast<struct sockaddr*>(&peer), &size,
                        SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    } while (taken < 0 && errno == EINTR);
    if (taken < 0) {
        // Called for the error it records; its int result is dropped because this function reports
        // failure as InvalidSocket. A blocking accept that runs out of its receive time-out
        // becomes WsaETimedOut this way.
        FailTransfer(fd);
        return InvalidSocket;
    }
    // Replaces whatever the table said about this number, which may have belonged to another
    // socket before.
    NoteBlocking(taken, nonBlocking ? StateNonBlocking : StateBlocking);
    if (address && length) {
        int kept = static_cast<int>(size) < *length ? static_cast<int>(size) : *length;
        memcpy(address, &peer, static_cast<size_t>(kept));
        *length = kept;
    }
    return static_cast<SocketHandle>(taken);
}

int bind(SocketHandle s, const SocketAddress* address, int length) {
    if (!Started()) return SocketError;
    int fd = DescriptorOf(s);
    if (fd < 0) return SocketError;
    if (!address || length < static_cast<int>(sizeof(SocketAddressIn))) return Fail(WsaEFault);
    if (address->family != AfInet) return Fail(WsaEAfNoSupport);
    // Windows binds a port whose only connections are in TIME_WAIT; Linux
    // does so only with SO_REUSEADDR, which still refuses a port another
    // socket listens on, as Windows does.
    int type = 0;
    socklen_t size = sizeof type;
    if (SystemCall(SYS_getsockopt, fd, SOL_SOCKET, SO_TYPE, Arg(&type), Arg(&size)) != 0) return FailErrno();
    // Limited to stream sockets because on Linux SO_REUSEADDR would let two datagram sockets share
    // one port. For streams it is switched on at each bind, even if the caller had turned it off.
    if (type == SOCK_STREAM) {
        int on = 1;
        if (SystemCall(SYS_setsockopt, fd, SOL_SOCKET, SO_REUSEADDR, Arg(&on), sizeof on) != 0)
            return FailErrno();
    }
    if (SystemCall(SYS_bind, fd, Arg(address), length) != 0) return FailErrno();
    return 0;
}

int closesocket(SocketHandle s) {
    if (!Started()) return SocketError;
    int fd = DescriptorOf(s);
    if (fd < 0) return SocketError;
    // The descriptor is gone whatever close reports, so it is not retried.
    NoteBlocking(fd, StateUnknown);
    // The table entry is cleared before the close. Once the number is free, another thread may get
    // it for a new socket and note its state, and clearing afterwards would wipe that out. An
    // interrupted close counts as success, since the descriptor is released all the same.
    if (close(fd) != 0 && errno != EINTR) return FailErrno();
    return 0;
}

int connect(SocketHandle s, const SocketAddress* address, int length) {
    if (!Started()) return SocketError;
    int fd = DescriptorOf(s);
    if (fd < 0) return SocketError;
    if (!address || length < static_cast<int>(sizeof(SocketAddressIn))) return Fail(WsaEFault);
    if (address->family != AfInet) return Fail(WsaEAfNoSupport);
    // The family is known to be IPv4 and the length sufficient here. On failure errno must stay
    // intact through the tests below, which tell an interrupted, a pending and a refused connect
    // apart.
    if (SystemCall(SYS_connect, fd, Arg(address), length) == 0) return 0;
    if (errno == EINTR && !IsNonBlocking(fd)) {
        // The connect goes on; a blocking Winsock connect waits for it.
        struct pollfd wait = {fd, POLLOUT, 0};
        while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t size = sizeof error;
        // Writability does not say how the connect ended; SO_ERROR does, with 0 for success.
        SystemCall(SYS_getsockopt, fd, SOL_SOCKET, SO_ERROR, Arg(&error), Arg(&size));
        if (error == 0) return 0;
        return Fail(WsaErrorOf(error));
    }
    // A non-blocking connect under way is WSAEWOULDBLOCK; a blocking one that
    // ran out of SO_SNDTIMEO is a time-out.
    if (errno == EINPROGRESS) return Fail(IsNonBlocking(fd) ? WsaEWouldBlock : WsaETimedOut);
    return FailErrno();
}

int ioctlsocket(SocketHandle s, WsLong command, WsULong* argument) {
    if (!Started()) return SocketError;
    int fd = DescriptorOf(s);
    if (fd < 0) return SocketError;
    if (!argument) return Fail(WsaEFault);
    if (command == FionBio) {
        // A socket's only status flag is O_NONBLOCK: one call sets it.
        if (fcntl(fd, F_SETFL, *argument ? O_NONBLOCK : 0) != 0) return FailErrno();
        NoteBlocking(fd, *argument ? StateNonBlocking : StateBlocking);
        return 0;
    }
    if (command == FionRead || command == SiocAtMark) {
        // The kernel writes an int for both requests, so a local int takes the value and is then
        // converted to the caller's type. On failure the caller's argument is left alone.
        int value = 0;
        if (ioctl(fd, command == FionRead ? FIONREAD : SIOCATMARK, &value) != 0) return FailErrno();
        *argument = static_cast<WsULong>(value);
        return 0;
    }
    return Fail(WsaEInval);
}

int getpeername(SocketHandle s, SocketAddress* address, int* length) {
    return AddressCall(SYS_getpeername, s, address, length);
}

int getsockname(SocketHandle s, SocketAddress* address, int* length) {
    return AddressCall(SYS_getsockname, s, address, length);
}

int getsockopt(SocketHandle s, int level, int name, char* value, int* length) {
    return GetOption(s, level, name, value, length);
}

WsULong htonl(WsULong value) { return Swap32(value); }
std::uint16_t htons(std::uint16_t value) { return Swap16(value); }
WsULong ntohl(WsULong value) { return Swap32(value); }
std::uint16_t ntohs(std::uint16_t value) { return Swap16(value); }

WsULong inet_addr(const char* text) {
    struct in_addr address;
    if (!text || !*text || inet_aton(text, &address) == 0) return AddressNone;
    return address.s_addr;
}

char* inet_ntoa(InAddr address) {
    // The address is in network order, so its bytes in memory already stand in the order they are
    // written, whatever the machine's byte order.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address.address);
    snprintf(dottedText, sizeof dottedText, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return dottedText;
}

int listen(SocketHandle s, int backlog) {
    if (!Started()) return SocketError;
    int fd = DescriptorOf(s);
    if (fd < 0) return SocketError;
    // Winsock refuses to listen on a socket that is not bound; Linux would
    // bind it to a port of its choosing.
    struct sockaddr_in local;
    socklen_t size = sizeof local;
    if (SystemCall(SYS_getsockname, fd, Arg(&local), Arg(&size)) != 0) return FailErrno();
    // A port of 0 means that no bind has taken place, because a bind to port 0 makes the kernel
    // choose a real one.
    if (local.sin_port == 0) return Fail(WsaEInval);
    if (SystemCall(SYS_listen, fd, backlog, 0) != 0) return FailErrno();
    return 0;
}

int recv(SocketHandle s, char* buffer, int length, int flags) {
    return Receive(s, buffer, length, flags, nullptr, nullptr);
}

int recvfrom(SocketHandle s, char* buffer, int length, int flags, SocketAddress* from, int* fromLength) {
    return Receive(s, buffer, length, flags, from, fromLength);
}

int select(int, FdSet* readable, FdSet* writable, FdSet* exceptional, const TimeValue* timeout) {
    return Select(readable, writable, exceptional, timeout);
}

int send(SocketHandle s, const char* buffer, int length, int flags) {
    return Transmit(s, buffer, length, flags, nullptr, 0);
}

int sendto(SocketHandle s, const char* buffer, int length, int flags, const SocketAddress* to, int toLength) {
    return Transmit(s, buffer, length, flags, to, toLength);
}

int setsockopt(SocketHandle s, int level, int name, const char* value, int length) {
    return SetOption(s, level, name, value, length);
}

int shutdown(SocketHandle s, int how) {
    if (!Started()) return SocketError;
    int fd = DescriptorOf(s);
    if (fd < 0) return SocketError;
    // Only the three known values get through. They are handed to the kernel as they are, which
    // relies on their numbers being the same on Linux.
    if (how != SdReceive && how != SdSend && how != SdBoth) return Fail(WsaEInval);
    if (SystemCall(SYS_shutdown, fd, how, 0) != 0) return FailErrno();
    return 0;
}

SocketHandle socket(int family, int type, int protocol) {
    if (!Started()) return InvalidSocket;
    // Winsock 1.1 speaks IPv4 only; its type numbers are Linux's.
    if (family != AfInet) {
        lastError = WsaEAfNoSupport;
        return InvalidSocket;
    }
    if (type != SOCK_STREAM && type != SOCK_DGRAM && type != SOCK_RAW) {
        lastError = WsaESocktNoSupport;
        return InvalidSocket;
    }
    // SOCK_CLOEXEC keeps the socket out of programs the host starts. It is added after the type
    // check, so a caller cannot pass such extra bits in the type.
    long fd = SystemCall(SYS_socket, AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno();
        return InvalidSocket;
    }
    // A new socket blocks by default. Noting it here means a later time-out can be told from a
    // would-block without asking the kernel.
    NoteBlocking(static_cast<int>(fd), StateBlocking);
    return static_cast<SocketHandle>(fd);
}

HostEntry* gethostbyaddr(const char* address, int length, int type) {
    if (!Started()) return nullptr;
    // Only four-byte IPv4 addresses are looked up. A null address is WsaEFault, and a wrong length
    // or family is WsaEAfNoSupport.
    if (!address || length != 4 || type != AfInet) {
        lastError = !address ? WsaEFault : WsaEAfNoSupport;
        return nullptr;
    }
    Lookups* lookups = OwnLookups();
    if (!lookups) return nullptr;
    struct hostent* result = nullptr;
    int hostError = 0;
    int found = gethostbyaddr_r(address, static_cast<socklen_t>(length), AF_INET, &lookups->host.system,
                                lookups->host.buffer, sizeof lookups->host.buffer, &result, &hostError);
    return lookups->host.Result(found, result, WsaLookupError(hostError));
}

HostEntry* gethostbyname(const char* name) {
    if (!Started()) return nullptr;
    if (!name) {
        lastError = WsaEFault;
        return nullptr;
    }
    Lookups* lookups = OwnLookups();
    if (!lookups) return nullptr;
    struct hostent* result = nullptr;
    int hostError = 0;
    // The buffer's size goes along so that an oversized answer comes back as ERANGE, which Result
    // turns into WsaENoBufs.
    int found = gethostbyname_r(name, &lookups->host.system, lookups->host.buffer, sizeof lookups->host.buffer, &result,
                                &hostError);
    return lookups->host.Result(found, result, WsaLookupError(hostError));
}

int gethostname(char* name, int length) {
    if (!Started()) return SocketError;
    struct utsname system;
    if (!name || length < 1 || uname(&system) != 0) return Fail(WsaEFault);
    // Counts the closing zero: a node name of 3 letters needs a length of 4. A shorter buffer is
    // refused and left untouched, so the caller never gets a cut name.
    size_t needed = strlen(system.nodename) + 1;
    if (needed > static_cast<size_t>(length)) return Fail(WsaEFault);
    memcpy(name, system.nodename, needed);
    return 0;
}

ServiceEntry* getservbyport(int port, const char* protocol) {
    if (!Started()) return nullptr;
    Lookups* lookups = OwnLookups();
    if (!lookups) return nullptr;
    struct servent* result = nullptr;
    // The port is expected in network byte order, as from htons. A null protocol matches an entry
    // of any protocol.
    int found = getservbyport_r(port, protocol, &lookups->service.system, lookups->service.buffer,
                                sizeof lookups->service.buffer, &result);
    return lookups->service.Result(found, result, WsaNoData);
}

ServiceEntry* getservbyname(const char* name, const char* protocol) {
    if (!Started()) return nullptr;
    if (!name) {
        lastError = WsaEFault;
        return nullptr;
    }
    Lookups* lookups = OwnLookups();
    if (!lookups) return nullptr;
    struct servent* result = nullptr;
    int found = getservbyname_r(name, protocol, &lookups->service.system, lookups->service.buffer,
                                sizeof lookups->service.buffer, &result);
    return lookups->service.Result(found, result, WsaNoData);
}

ProtocolEntry* getprotobynumber(int number) {
    if (!Started()) return nullptr;
    Lookups* lookups = OwnLookups();
    if (!lookups) return nullptr;
    struct protoent* result = nullptr;
    int found = getprotobynumber_r(number, &lookups->protocol.system, lookups->protocol.buffer,
                                   sizeof lookups->protocol.buffer, &result);
    return lookups->protocol.Result(found, result, WsaNoData);
}

ProtocolEntry* getprotobyname(const char* name) {
    if (!Started()) return nullptr;
    if (!name) {
        lastError = WsaEFault;
        return nullptr;
    }
    Lookups* lookups = OwnLookups();
    if (!lookups) return nullptr;
    struct protoent* result = nullptr;
    int found = getprotobyname_r(name, &lookups->protocol.system, lookups->protocol.buffer,
                                 sizeof lookups->protocol.buffer, &result);
    return lookups->protocol.Result(found, result, WsaNoData);
}

int WSAStartup(std::uint16_t version, WsaData* data) {
    // The result is the error itself; WSAGetLastError is not yet usable.
    if (!data) return WsaEFault;
    // The major version is in the low byte and the minor in the high one: 0x0101 is 1.1, while
    // 0x0100 is 0.1 and is refused.
    int major = version & 0xff;
    int minor = (version >> 8) & 0xff;
    if (major < 1) return WsaVerNotSupported;
    if (RefuseStart()) return WsaSysNotReady;
    memset(data, 0, sizeof *data);
    // A caller asking for 1.0 gets 1.0; any other accepted request, also a higher one such as 2.2,
    // is answered with 1.1, and the caller decides whether that will do.
    data->version = (major == 1 && minor == 0) ? 0x0001 : VersionOneOne;
    data->highVersion = VersionOneOne;
    snprintf(data->description, sizeof data->description, "Quillo Windows Sockets 1.1 over BSD sockets");
    snprintf(data->systemStatus, sizeof data->systemStatus, "Running");
    data->maxSockets = 0x7fff;
    data->maxUdpDatagram = 65467;
    data->vendorInfo = nullptr;
    // Counted only after all refusals are past, so a failed start needs no WSACleanup.
    startups.fetch_add(1);
    Count("startup");
    return 0;
}

int WSACleanup() {
    int current = startups.load();
    do {
        if (current <= 0) return Fail(WsaNotInitialised);
    } while (!startups.compare_exchange_weak(current, current - 1));
    Count("cleanup");
    return 0;
}

void WSASetLastError(int error) { lastError = error; }
int WSAGetLastError() { return lastError; }

// No blocking hook exists, so no blocking call is ever under way in one.
WsBool WSAIsBlocking() { return 0; }

// Blocking hooks and window messages need a Windows message loop.
int WSAUnhookBlockingHook() { return Unsupported(); }
// Returns null, as there is no earlier hook to give back; the reason is in the thread's last
// error.
BlockingHook WSASetBlockingHook(BlockingHook) {
    Unsupported();
    return nullptr;
}
int WSACancelBlockingCall() { return Unsupported(); }
TaskHandle WSAAsyncGetServByName(WindowHandle, std::uint32_t, const char*, const char*, char*, int) {
    return UnsupportedTask();
}
TaskHandle WSAAsyncGetServByPort(WindowHandle, std::uint32_t, int, const char*, char*, int) {
    return UnsupportedTask();
}
TaskHandle WSAAsyncGetProtoByName(WindowHandle, std::uint32_t, const char*, char*, int) {
    return UnsupportedTask();
}
TaskHandle WSAAsyncGetProtoByNumber(WindowHandle, std::uint32_t, int, char*, int) { return UnsupportedTask(); }
TaskHandle WSAAsyncGetHostByName(WindowHandle, std::uint32_t, const char*, char*, int) {
    return UnsupportedTask();
}
TaskHandle WSAAsyncGetHostByAddr(WindowHandle, std::uint32_t, const char*, int, int, char*, int) {
    return UnsupportedTask();
}
int WSACancelAsyncRequest(TaskHandle) { return Unsupported(); }
int WSAAsyncSelect(SocketHandle, WindowHandle, std::uint32_t, WsLong) { return Unsupported(); }

}  // namespace wsock
