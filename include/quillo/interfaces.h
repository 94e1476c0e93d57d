// Interfaces between the module and its hosts. Each interface is a struct of
// pure virtual operations in table order, so that its table of operations is
// the vtable; none has a virtual destructor. Places of host operations the
// module never calls are held by Unused* entries so that the ones it calls
// sit where the host has them.
#pragma once

#include "quillo/types.h"

namespace quillo {

struct IZebUnknown {
    virtual StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) = 0;
    virtual std::uint32_t ZEB_CALL AddRef() = 0;
    virtual std::uint32_t ZEB_CALL Release() = 0;
};

// ---------------------------------------------------------------- host side

struct IZebAllocator : IZebUnknown {
    virtual void* ZEB_CALL Allocate(std::uint32_t size) = 0;  // 4
    virtual StatusCode ZEB_CALL Free(void* block) = 0;        // 5
};

struct IZebHostServices : IZebUnknown {
    // 4: that interface of a new instance of the class, holding one reference.
    virtual StatusCode ZEB_CALL CreateInstance(const ZebId* clsid, const ZebId* iid, void** out) = 0;
};

// The first six pointer-sized words of every instance record, filled in by
// the host before CreateHook runs. Word 1 is the operations of the
// instance's outer object, which is the record itself.
struct InstanceHead {
    const void* outerOperations;      // 1
    std::uintptr_t hostWord2;         // 2: the host's
    IZebHostServices* hostServices;   // 3
    IZebAllocator* allocator;         // 4
    std::uintptr_t hostWords[2];      // 5, 6: the host's
};
static_assert(sizeof(InstanceHead) == 6 * sizeof(void*), "InstanceHead is six words");

// The outer object of an instance is its record, seen as an IZebUnknown.
inline IZebUnknown* OuterObjectOf(void* record) { return static_cast<IZebUnknown*>(record); }

struct IZebHostInfo : IZebUnknown {
    virtual StatusCode ZEB_CALL QueryValue(std::uint32_t* out) = 0;  // 4
};

struct IZebNotificationClient;

struct IZebNotificationService : IZebUnknown {
    virtual StatusCode ZEB_CALL AddClient(IZebNotificationClient* client, const ZebId* notification,
                                          std::int32_t zero1, std::int32_t zero2) = 0;  // 4
    virtual StatusCode ZEB_CALL RemoveClient(IZebNotificationClient* client, const ZebId* notification,
                                             std::int32_t zero) = 0;  // 5
};

struct IZebRegistry : IZebUnknown {
    virtual StatusCode ZEB_CALL Unused4() = 0;
    virtual StatusCode ZEB_CALL Unused5() = 0;
    virtual StatusCode ZEB_CALL Unused6() = 0;
    virtual StatusCode ZEB_CALL Unused7() = 0;
    virtual StatusCode ZEB_CALL RegisterInterface(std::uintptr_t context, const ZebId* clsid, const ZebId* iid,
                                                  std::uint32_t* zero) = 0;  // 8
};

struct IZebDataStream : IZebUnknown {
    virtual StatusCode ZEB_CALL Prepare(std::int32_t two, std::int32_t zero) = 0;  // 4
    virtual StatusCode ZEB_CALL Unused5() = 0;
    virtual StatusCode ZEB_CALL Unused6() = 0;
    virtual StatusCode ZEB_CALL Unused7() = 0;
    // 8: may take fewer bytes than offered.
    virtual StatusCode ZEB_CALL Write(const void* data, std::uint32_t length, std::uint32_t* taken) = 0;
    virtual StatusCode ZEB_CALL Unused9() = 0;
    virtual StatusCode ZEB_CALL Unused10() = 0;
    virtual StatusCode ZEB_CALL Unused11() = 0;
    virtual StatusCode ZEB_CALL EndOfData() = 0;  // 12
    virtual StatusCode ZEB_CALL Unused13() = 0;
    virtual StatusCode ZEB_CALL Unused14() = 0;
    virtual StatusCode ZEB_CALL Unused15() = 0;
    virtual StatusCode ZEB_CALL Unused16() = 0;
    virtual StatusCode ZEB_CALL Close(StatusCode transferStatus) = 0;  // 17
};

struct IZebTransferNotify : IZebUnknown {
    virtual StatusCode ZEB_CALL DataStarted(std::int32_t zero, IZebDataStream* stream) = 0;        // 4
    virtual StatusCode ZEB_CALL Completed(StatusCode transferStatus, IZebDataStream* stream) = 0;  // 5
    // 6: nonzero stops the transfer.
    virtual StatusCode ZEB_CALL Progress(StatusCode transferStatus, IZebDataStream* stream, std::int32_t zero,
                                         std::int32_t expectedLength, std::uint32_t bytesSoFar,
                                         std::uint32_t blockLength) = 0;
};

// -------------------------------------------------------------- module side

struct IZebRegister : IZebUnknown {
    virtual StatusCode ZEB_CALL Register(IZebRegistry* registry, std::uintptr_t context) = 0;
};

// The components of a URL as the module's parser leaves them. It crosses the
// IZebQuillo interface, so its layout is binding.
struct ParsedUrl {
    std::uint32_t scheme;  // 1 ftp, 2 http, 3 mailto, 7 nntp, 9 file
    std::int32_t port;
    char host[128];
    char path[4096];
    char user[64];
    char password[64];
    std::uint32_t transferType;  // 0 a, 1 i, 2 d
};
static_assert(sizeof(ParsedUrl) == 4364, "ParsedUrl is 4364 bytes");

constexpr std::uint32_t SchemeFtp = 1;
constexpr std::uint32_t SchemeHttp = 2;
constexpr std::uint32_t SchemeMailto = 3;
constexpr std::uint32_t SchemeNntp = 7;
constexpr std::uint32_t SchemeFile = 9;

constexpr std::int32_t ProxyFtp = 1;
constexpr std::int32_t ProxyHttp = 2;

struct IZebQuillo : IZebUnknown {
    virtual StatusCode ZEB_CALL Get(char* url, IZebDataStream* stream, IZebTransferNotify* notify) = 0;  // 4
    virtual StatusCode ZEB_CALL Reserved(std::int32_t a, std::int32_t b, std::int32_t c) = 0;           // 5
    virtual StatusCode ZEB_CALL Post(char* url, IZebDataStream* stream, const void* body, std::int32_t length,
                                     const char* contentType, IZebTransferNotify* notify) = 0;  // 6
    virtual StatusCode ZEB_CALL Abort(StatusCode status) = 0;                                    // 7
    virtual std::int32_t ZEB_CALL GetHeaderCount() = 0;                                          // 8
    virtual StatusCode ZEB_CALL ClearHeaders() = 0;                                              // 9
    // 10: the stored value when found, none when not.
    virtual const char* ZEB_CALL FindHeader(const char* name, char* buffer, std::int32_t capacity) = 0;
    // 11: the value buffer when the index is valid, none when not.
    virtual char* ZEB_CALL GetHeader(std::int32_t index, char* name, std::int32_t nameCapacity, char* value,
                                     std::int32_t valueCapacity) = 0;
    virtual StatusCode ZEB_CALL SetHeader(std::int32_t index, const char* name, std::int32_t nameLength,
                                          const char* value, std::int32_t valueLength) = 0;  // 12
    virtual StatusCode ZEB_CALL SetHeaderCount(std::int32_t count) = 0;                      // 13
    virtual StatusCode ZEB_CALL GetStatusText(char* buffer, std::int32_t capacity) = 0;      // 14
    virtual std::int32_t ZEB_CALL GetStatusCode() = 0;                                       // 15
    virtual StatusCode ZEB_CALL ParseURL(char* url, ParsedUrl* out) = 0;                      // 16
    virtual StatusCode ZEB_CALL SetProxyServer(std::int32_t protocol, const char* host, std::int32_t port) = 0;
    virtual StatusCode ZEB_CALL GetProxyServer(std::int32_t protocol, char* buffer, std::int32_t* port) = 0;
    virtual StatusCode ZEB_CALL ClearProxyServer(std::int32_t protocol) = 0;  // 19
};

struct IZebNotificationClient : IZebUnknown {
    virtual StatusCode ZEB_CALL Notify(const ZebId* notification, std::int32_t unused1, std::int32_t unused2) = 0;
};

struct IZebInetIdle : IZebUnknown {
    // Only the lowest 8 bits of the flag count.
    virtual StatusCode ZEB_CALL EnableIdleNotification(std::uint32_t enable) = 0;  // 4
    virtual StatusCode ZEB_CALL Dispatch() = 0;                                     // 5
};

// Called during FTP login and upload: (status, bytes so far, stop flag);
// nonzero, or a nonzero flag, stops the operation.
using FtpProgressCallback = std::int32_t(ZEB_CALL*)(std::int32_t status, std::uint32_t bytes,
                                                   std::int32_t* stopFlag);

struct IZebInetFtp : IZebUnknown {
    virtual std::uint32_t ZEB_CALL Open(const char* host, const char* user, const char* password) = 0;  // 4
    virtual std::uint32_t ZEB_CALL Close() = 0;                                                        // 5
    virtual std::uint32_t ZEB_CALL Upload(const char* localPath, const char* remoteName) = 0;          // 6
    virtual std::uint32_t ZEB_CALL ChangeDirectory(const char* directory) = 0;                         // 7
    virtual std::uint32_t ZEB_CALL SetProgressCallback(FtpProgressCallback callback) = 0;              // 8
};

struct IZebBrowserServices_V1 : IZebUnknown {
    virtual StatusCode ZEB_CALL Unsupported4(std::int32_t) = 0;
    virtual StatusCode ZEB_CALL Unsupported5(std::int32_t) = 0;
    virtual StatusCode ZEB_CALL Unsupported6(std::int32_t, std::int32_t) = 0;
    virtual StatusCode ZEB_CALL Unsupported7(std::int32_t) = 0;
    virtual StatusCode ZEB_CALL CreateTransfer(IZebQuillo** out) = 0;  // 8
    virtual StatusCode ZEB_CALL Unsupported9(std::int32_t) = 0;
    virtual StatusCode ZEB_CALL SetDefaultProxy(std::int32_t protocol, const char* host, std::int32_t port) = 0;
    virtual StatusCode ZEB_CALL GetDefaultProxy(std::int32_t protocol, char* buffer, std::int32_t* port) = 0;
    virtual StatusCode ZEB_CALL ClearDefaultProxy(std::int32_t protocol) = 0;  // 12
};

struct IZebBrowserServices : IZebBrowserServices_V1 {
    virtual StatusCode ZEB_CALL Idle(std::uint32_t* out) = 0;  // 13: always 1
    virtual StatusCode ZEB_CALL Revision() = 0;                // 14: always 2
};

}  // namespace quillo
