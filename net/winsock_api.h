// Windows Sockets 1.1 as the module sees it: the shapes, constants and the
// 46 entry point types, declared by hand in the Win32 layouts. The module
// binds the entry points at run time (winsock_binding.h); the POSIX shim in
// winsock-posix/ implements the same declarations over BSD sockets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quillo/types.h"

namespace quillo::winsock {

// A socket handle: 32 bits on win32, pointer-sized elsewhere (the shim keeps
// a descriptor number in it).
#if defined(_WIN32) && !defined(_WIN64)
using SocketHandle = std::uint32_t;
#else
using SocketHandle = std::uintptr_t;
#endif
// Winsock's long is 32 bits on every Windows.
using WsLong = std::int32_t;
using WsULong = std::uint32_t;
using WsBool = std::int32_t;

// All bits set at the width of SocketHandle: 0xFFFFFFFF for a 32-bit handle. The type is unsigned,
// so a failed socket or accept is found by comparing with this value, never by testing for below
// zero.
constexpr SocketHandle InvalidSocket = static_cast<SocketHandle>(~static_cast<SocketHandle>(0));
// Calls such as bind, send and recv return this on failure; the reason has to be fetched with
// WSAGetLastError before another socket call replaces it.
constexpr int SocketError = -1;
constexpr WsULong AddressNone = 0xFFFFFFFFu;
// Zero reads the same in either byte order, so it needs no htonl. Binding to it accepts
// connections on every local address.
constexpr WsULong AddressAny = 0;
// The low byte is the major version and the high byte the minor one. StartSocketLayer asks
// WSAStartup for this version.
constexpr std::uint16_t VersionOneOne = 0x0101;

constexpr int AfInet = 2;
constexpr int SockStream = 1;
constexpr int SockDgram = 2;
constexpr int IpProtoTcp = 6;

// Values for shutdown's second argument. Shutting down ends traffic in that direction but does not
// release the handle; closesocket is still needed.
constexpr int SdReceive = 0;
constexpr int SdSend = 1;
constexpr int SdBoth = 2;

constexpr int MsgOob = 1;
// Copies the bytes out but leaves them queued, so the next recv returns the same bytes again.
constexpr int MsgPeek = 2;
constexpr int MsgDontRoute = 4;

// Bits 16 to 22 of an ioctl code give the argument's size, here 4, which is why ioctlsocket takes
// a pointer to a 32-bit WsULong. This one stores the number of bytes that can be read without
// waiting.
constexpr WsLong FionRead = 0x4004667F;
// The top bit is set, so the literal is written unsigned and cast; the result is negative but
// keeps the same 32 bits. A nonzero argument makes the socket non-blocking, zero makes it blocking
// again.
constexpr WsLong FionBio = static_cast<WsLong>(0x8004667Eu);
constexpr WsLong SiocAtMark = 0x40047307;

// The level that goes with the So options below. Linux uses 1 here, so levels and option numbers
// need translating before they reach its sockets.
constexpr int SolSocket = 0xffff;
constexpr int SoDebug = 0x0001;
constexpr int SoAcceptConn = 0x0002;
constexpr int SoReuseAddr = 0x0004;
constexpr int SoKeepAlive = 0x0008;
constexpr int SoDontRoute = 0x0010;
constexpr int SoBroadcast = 0x0020;
constexpr int SoUseLoopback = 0x0040;
constexpr int SoLinger = 0x0080;
constexpr int SoOobInline = 0x0100;
// The complement of SoLinger within 16 bits: ~0x0080 & 0xffff is 0xff7f. Without the mask the cast
// would give a negative number.
constexpr int SoDontLinger = static_cast<int>(~0x0080u & 0xffffu);
constexpr int SoSndBuf = 0x1001;
constexpr int SoRcvBuf = 0x1002;
constexpr int SoSndLoWat = 0x1003;
constexpr int SoRcvLoWat = 0x1004;
// On Windows this and SoRcvTimeo take a 32-bit count of milliseconds, where BSD sockets take a
// timeval.
constexpr int SoSndTimeo = 0x1005;
constexpr int SoRcvTimeo = 0x1006;
// Reading this option also clears it, so the pending error of a socket can be fetched only once.
constexpr int SoError = 0x1007;
constexpr int SoType = 0x1008;
// Belongs to level IpProtoTcp. It has the same number as SoDebug, so passing it with SolSocket
// would address a different option.
constexpr int TcpNoDelay = 0x0001;

// Error codes from WSAGetLastError.
constexpr int WsaEIntr = 10004;
// From here to WsaEHostUnreach the codes are 10000 plus the classic BSD errno: EBADF is 9, giving
// 10009. Linux numbers many of these errors differently, so adding 10000 to its errno does not
// work.
constexpr int WsaEBadF = 10009;
constexpr int WsaEAcces = 10013;
constexpr int WsaEFault = 10014;
constexpr int WsaEInval = 10022;
constexpr int WsaEMFile = 10024;
// Not a broken connection: a non-blocking call could not finish at once. Winsock also reports a
// non-blocking connect that is under way with this code, where POSIX uses EINPROGRESS.
constexpr int WsaEWouldBlock = 10035;
constexpr int WsaEInProgress = 10036;
constexpr int WsaEAlready = 10037;
constexpr int WsaENotSock = 10038;
constexpr int WsaEDestAddrReq = 10039;
constexpr int WsaEMsgSize = 10040;
constexpr int WsaEPrototype = 10041;
constexpr int WsaENoProtoOpt = 10042;
constexpr int WsaEProtoNoSupport = 10043;
constexpr int WsaESocktNoSupport = 10044;
constexpr int WsaEOpNotSupp = 10045;
constexpr int WsaEPfNoSupport = 10046;
constexpr int WsaEAfNoSupport = 10047;
constexpr int WsaEAddrInUse = 10048;
constexpr int WsaEAddrNotAvail = 10049;
constexpr int WsaENetDown = 10050;
constexpr int WsaENetUnreach = 10051;
constexpr int WsaENetReset = 10052;
constexpr int WsaEConnAborted = 10053;
constexpr int WsaEConnReset = 10054;
constexpr int WsaENoBufs = 10055;
constexpr int WsaEIsConn = 10056;
constexpr int WsaENotConn = 10057;
constexpr int WsaEShutdown = 10058;
constexpr int WsaETooManyRefs = 10059;
constexpr int WsaETimedOut = 10060;
constexpr int WsaEConnRefused = 10061;
constexpr int WsaELoop = 10062;
constexpr int WsaENameTooLong = 10063;
constexpr int WsaEHostDown = 10064;
constexpr int WsaEHostUnreach = 10065;
// WSAStartup returns this and the next code as its result, because WSAGetLastError cannot be
// relied on until a start has succeeded.
constexpr int WsaSysNotReady = 10091;
constexpr int WsaVerNotSupported = 10092;
constexpr int WsaNotInitialised = 10093;
// The resolver's codes: after gethostbyname returns null, WSAGetLastError gives one of these four.
// WsaTryAgain may pass on a later attempt; WsaNoData means the name is valid but has no address.
constexpr int WsaHostNotFound = 11001;
constexpr int WsaTryAgain = 11002;
constexpr int WsaNoRecovery = 11003;
constexpr int WsaNoData = 11004;

struct InAddr {
    WsULong address;  // network byte order
};

// The general form that bind, connect and accept take. Callers pass a SocketAddressIn cast to it;
// both are 16 bytes with the family in the first two.
struct SocketAddress {
    std::uint16_t family;
    char data[14];
};

// The port sits at offset 2 and the address at offset 4. Port 21 must go through htons, which
// gives 0x1500 on a little-endian machine.
struct SocketAddressIn {
    std::int16_t family;
    std::uint16_t port;  // network byte order
    InAddr address;
    // Padding up to the size of SocketAddress, by custom cleared before the address is passed.
    char zero[8];
};
static_assert(sizeof(SocketAddressIn) == 16, "sockaddr_in is 16 bytes");
static_assert(sizeof(SocketAddress) == 16, "sockaddr is 16 bytes");

// The library owns this entry and everything it points to, and a later lookup on the same thread
// may overwrite it. Callers copy what they need at once and free nothing.
struct HostEntry {
    char* name;
    char** aliases;
    std::int16_t addressType;
    std::int16_t length;
    // A null-terminated list of raw addresses in network byte order, `length` bytes each; they are
    // not text despite the char type. The first element is null when there is no address.
    char** addressList;
};

struct ServiceEntry {
    char* name;
    char** aliases;
    // Ports use all 16 bits, so this signed field can read as negative; cast it to std::uint16_t
    // before ntohs.
    std::int16_t port;  // network byte order
    char* protocol;
};

struct ProtocolEntry {
    char* name;
    char** aliases;
    std::int16_t number;
};

// The value for SoLinger. With onOff set and seconds 0, closesocket drops unsent data and resets
// the connection; with onOff 0 it returns at once and the data is still sent in the background.
struct Linger {
    std::uint16_t onOff;
    std::uint16_t seconds;
};

// Limits how many sockets one set holds, not how large a handle may be. Code that adds a socket
// must check count against it first.
constexpr int FdSetCapacity = 64;
// An array of handles, not the bit mask of POSIX. select rewrites each set to hold just the ready
// sockets, so it has to be filled again before every call.
struct FdSet {
    // Only the first count elements mean anything; setting it to 0 empties the set.
    std::uint32_t count;
    SocketHandle sockets[FdSetCapacity];
};

// A length of time for select: 1500 ms is 1 second and 500000 microseconds. Both zero means look
// without waiting, while a null pointer instead of this struct waits without limit.
struct TimeValue {
    WsLong seconds;
    WsLong microseconds;
};
// A native 64-bit POSIX timeval is usually 16 bytes, so one cannot be passed in place of the
// other.
static_assert(sizeof(TimeValue) == 8, "timeval holds two 32-bit longs");

constexpr int DescriptionLength = 256;
constexpr int SystemStatusLength = 128;
// WSAStartup writes the whole struct into the caller's storage, so a layout that is too small
// would let it write past the end. The + 1 in both texts is for the terminator.
struct WsaData {
    std::uint16_t version;
    std::uint16_t highVersion;
    char description[DescriptionLength + 1];
    char systemStatus[SystemStatusLength + 1];
    std::uint16_t maxSockets;
    std::uint16_t maxUdpDatagram;
    char* vendorInfo;
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(HostEntry) == 16, "hostent is 16 bytes on win32");
// 4 bytes of count and 64 handles of 4 bytes. These checks are limited to win32 because pointers
// and handles are wider elsewhere.
static_assert(sizeof(FdSet) == 260, "fd_set is 260 bytes on win32");
// The fields up to maxUdpDatagram take 2 + 2 + 257 + 129 + 2 + 2 = 394 bytes; 2 bytes of padding
// and the 4-byte pointer make 400.
static_assert(sizeof(WsaData) == 400, "WSADATA is 400 bytes on win32");
#endif

// Opaque Windows types of the message-loop functions.
using WindowHandle = void*;
using TaskHandle = void*;
using BlockingHook = int(ZEB_CALL*)();

// The 46 entry points, in the binding's order.
using AcceptFn = SocketHandle(ZEB_CALL*)(SocketHandle s, SocketAddress* address, int* length);
using BindFn = int(ZEB_CALL*)(SocketHandle s, const SocketAddress* address, int length);
using CloseSocketFn = int(ZEB_CALL*)(SocketHandle s);
using ConnectFn = int(ZEB_CALL*)(SocketHandle s, const SocketAddress* address, int length);
using IoctlSocketFn = int(ZEB_CALL*)(SocketHandle s, WsLong command, WsULong* argument);
using GetPeerNameFn = int(ZEB_CALL*)(SocketHandle s, SocketAddress* address, int* length);
using GetSockNameFn = int(ZEB_CALL*)(SocketHandle s, SocketAddress* address, int* length);
using GetSockOptFn = int(ZEB_CALL*)(SocketHandle s, int level, int name, char* value, int* length);
using HtonlFn = WsULong(ZEB_CALL*)(WsULong value);
using HtonsFn = std::uint16_t(ZEB_CALL*)(std::uint16_t value);
using InetAddrFn = WsULong(ZEB_CALL*)(const char* text);
using InetNtoaFn = char*(ZEB_CALL*)(InAddr address);
using ListenFn = int(ZEB_CALL*)(SocketHandle s, int backlog);
using NtohlFn = WsULong(ZEB_CALL*)(WsULong value);
using NtohsFn = std::uint16_t(ZEB_CALL*)(std::uint16_t value);
using RecvFn = int(ZEB_CALL*)(SocketHandle s, char* buffer, int length, int flags);
using RecvFromFn = int(ZEB_CALL*)(SocketHandle s, char* buffer, int length, int flags, SocketAddress* from,
                                  int* fromLength);
using SelectFn = int(ZEB_CALL*)(int ignored, FdSet* readable, FdSet* writable, FdSet* exceptional,
                                const TimeValue* timeout);
using SendFn = int(ZEB_CALL*)(SocketHandle s, const char* buffer, int length, int flags);
using SendToFn = int(ZEB_CALL*)(SocketHandle s, const char* buffer, int length, int flags,
                                const SocketAddress* to, int toLength);
using SetSockOptFn = int(ZEB_CALL*)(SocketHandle s, int level, int name, const char* value, int length);
using ShutdownFn = int(ZEB_CALL*)(SocketHandle s, int how);
using SocketFn = SocketHandle(ZEB_CALL*)(int family, int type, int protocol);
using GetHostByAddrFn = HostEntry*(ZEB_CALL*)(const char* address, int length, int type);
using GetHostByNameFn = HostEntry*(ZEB_CALL*)(const char* name);
using GetHostNameFn = int(ZEB_CALL*)(char* name, int length);
using GetServByPortFn = ServiceEntry*(ZEB_CALL*)(int port, const char* protocol);
using GetServByNameFn = ServiceEntry*(ZEB_CALL*)(const char* name, const char* protocol);
using GetProtoByNumberFn = ProtocolEntry*(ZEB_CALL*)(int number);
using GetProtoByNameFn = ProtocolEntry*(ZEB_CALL*)(const char* name);
using WsaStartupFn = int(ZEB_CALL*)(std::uint16_t version, WsaData* data);
using WsaCleanupFn = int(ZEB_CALL*)();
using WsaSetLastErrorFn = void(ZEB_CALL*)(int error);
using WsaGetLastErrorFn = int(ZEB_CALL*)();
using WsaIsBlockingFn = WsBool(ZEB_CALL*)();
using WsaUnhookBlockingHookFn = int(ZEB_CALL*)();
using WsaSetBlockingHookFn = BlockingHook(ZEB_CALL*)(BlockingHook hook);
using WsaCancelBlockingCallFn = int(ZEB_CALL*)();
using WsaAsyncGetServByNameFn = TaskHandle(ZEB_CALL*)(WindowHandle window, std::uint32_t message, const char* name,
                                                      const char* protocol, char* buffer, int length);
using WsaAsyncGetServByPortFn = TaskHandle(ZEB_CALL*)(WindowHandle window, std::uint32_t message, int port,
                                                      const char* protocol, char* buffer, int length);
using WsaAsyncGetProtoByNameFn = TaskHandle(ZEB_CALL*)(WindowHandle window, std::uint32_t message,
                                                       const char* name, char* buffer, int length);
using WsaAsyncGetProtoByNumberFn = TaskHandle(ZEB_CALL*)(WindowHandle window, std::uint32_t message, int number,
                                                         char* buffer, int length);
using WsaAsyncGetHostByNameFn = TaskHandle(ZEB_CALL*)(WindowHandle window, std::uint32_t message,
                                                      const char* name, char* buffer, int length);
using WsaAsyncGetHostByAddrFn = TaskHandle(ZEB_CALL*)(WindowHandle window, std::uint32_t message,
                                                      const char* address, int length, int type, char* buffer,
                                                      int bufferLength);
using WsaCancelAsyncRequestFn = int(ZEB_CALL*)(TaskHandle task);
using WsaAsyncSelectFn = int(ZEB_CALL*)(SocketHandle s, WindowHandle window, std::uint32_t message, WsLong events);

// The binding's order, once: each entry is the exported name and its type.
#define QUILLO_WINSOCK_ENTRIES(X)                                 \
    X(accept, AcceptFn)                                           \
    X(bind, BindFn)                                               \
    X(closesocket, CloseSocketFn)                                 \
    X(connect, ConnectFn)                                         \
    X(ioctlsocket, IoctlSocketFn)                                 \
    X(getpeername, GetPeerNameFn)                                 \
    X(getsockname, GetSockNameFn)                                 \
    X(getsockopt, GetSockOptFn)                                   \
    X(htonl, HtonlFn)                                             \
    X(htons, HtonsFn)                                             \
    X(inet_addr, InetAddrFn)                                      \
    X(inet_ntoa, InetNtoaFn)                                      \
    X(listen, ListenFn)                                           \
    X(ntohl, NtohlFn)                                             \
    X(ntohs, NtohsFn)                                             \
    X(recv, RecvFn)                                               \
    X(recvfrom, RecvFromFn)                                       \
    X(select, SelectFn)                                           \
    X(send, SendFn)                                               \
    X(sendto, SendToFn)                                           \
    X(setsockopt, SetSockOptFn)                                   \
    X(shutdown, ShutdownFn)                                       \
    X(socket, SocketFn)                                           \
    X(gethostbyaddr, GetHostByAddrFn)                             \
    X(gethostbyname, GetHostByNameFn)                             \
    X(gethostname, GetHostNameFn)                                 \
    X(getservbyport, GetServByPortFn)                             \
    X(getservbyname, GetServByNameFn)                             \
    X(getprotobynumber, GetProtoByNumberFn)                       \
    X(getprotobyname, GetProtoByNameFn)                           \
    X(WSAStartup, WsaStartupFn)                                   \
    X(WSACleanup, WsaCleanupFn)                                   \
    X(WSASetLastError, WsaSetLastErrorFn)                         \
    X(WSAGetLastError, WsaGetLastErrorFn)                         \
    X(WSAIsBlocking, WsaIsBlockingFn)                             \
    X(WSAUnhookBlockingHook, WsaUnhookBlockingHookFn)             \
    X(WSASetBlockingHook, WsaSetBlockingHookFn)                   \
    X(WSACancelBlockingCall, WsaCancelBlockingCallFn)             \
    X(WSAAsyncGetServByName, WsaAsyncGetServByNameFn)             \
    X(WSAAsyncGetServByPort, WsaAsyncGetServByPortFn)             \
    X(WSAAsyncGetProtoByName, WsaAsyncGetProtoByNameFn)           \
    X(WSAAsyncGetProtoByNumber, WsaAsyncGetProtoByNumberFn)       \
    X(WSAAsyncGetHostByName, WsaAsyncGetHostByNameFn)             \
    X(WSAAsyncGetHostByAddr, WsaAsyncGetHostByAddrFn)             \
    X(WSACancelAsyncRequest, WsaCancelAsyncRequestFn)             \
    X(WSAAsyncSelect, WsaAsyncSelectFn)

// Must change together with the list above: the assertion on WinsockTable compares the table's
// size with it. A new entry also becomes required, since BindEntries fails on the first name the
// library lacks and StartSocketLayer then returns ErrNoNetwork.
constexpr int EntryCount = 46;

}  // namespace quillo::winsock
