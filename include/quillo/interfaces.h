// Interfaces between the module and its hosts. Each interface is a struct of
// pure virtual operations in table order, so that its table of operations is
// the vtable; none has a virtual destructor. Places of host operations the
// module never calls are held by Unused* entries so that the ones it calls
// sit where the host has them.
//
// The host side is what a host implements: the allocator, the host services
// and the outer object of every instance are needed; IZebHostInfo and
// IZebNotificationService only for delivery on the host's idle notification;
// IZebRegistry only to call Register. A caller gives each transfer a stream
// and, if it likes, a status object. The module counts its references on
// them (AddRef and Release, from any of its threads), and asks nothing but
// the host services and the outer object for other interfaces.
// docs/hosts.md tells the whole story.
#pragma once

#include "quillo/types.h"

namespace quillo {

struct IZebUnknown {
    virtual StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) = 0;
    virtual std::uint32_t ZEB_CALL AddRef() = 0;
    virtual std::uint32_t ZEB_CALL Release() = 0;
};

// ---------------------------------------------------------------- host side

// Every block of the module: interface objects through the allocator of their
// instance's head, everything else through that of the latest CreateHook.
// Called from any thread, the module's workers included; new blocks need not
// be zeroed. Needed.
struct IZebAllocator : IZebUnknown {
    virtual void* ZEB_CALL Allocate(std::uint32_t size) = 0;  // 4
    virtual StatusCode ZEB_CALL Free(void* block) = 0;        // 5
};

// Word 3 of every instance head. Needed. The module asks its QueryInterface
// for IZebHostInfo and IZebNotificationService (taking one reference and
// giving it back at once), a failure being any nonzero status.
struct IZebHostServices : IZebUnknown {
    // 4: that interface of a new instance of the class, holding one reference.
    // Called only by the factory's CreateTransfer (for CZebQuillo).
    virtual StatusCode ZEB_CALL CreateInstance(const ZebId* clsid, const ZebId* iid, void** out) = 0;
};

// The first six pointer-sized words of every instance record, filled in by
// the host before CreateHook runs. Word 1 is the operations of the
// instance's outer object, which is the record itself: its QueryInterface
// answers through DllGetInterface(record, class, iid, out), its count is
// changed from any thread, and its last Release (once the instance's last
// interface object has gone) runs the class's DestroyHook and frees the
// record, on whichever thread gives that reference back.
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

// Optional. Asked once, at the first start of a transfer object the host
// made (the factory's objects have their delivery already): a QueryValue
// that succeeds makes the object deliver on the host's idle notification
// (host-idle); without it, or when it fails, completions are delivered at
// once on the worker (immediate). The value written is not looked at.
struct IZebHostInfo : IZebUnknown {
    virtual StatusCode ZEB_CALL QueryValue(std::uint32_t* out) = 0;  // 4
};

struct IZebNotificationClient;

// Needed with IZebHostInfo. A host-idle transfer object subscribes its
// IZebNotificationClient to NOTIFY_Idle at each start (AddClient, on the
// starting thread) and ends the subscription before the completion's
// Completed, or at its teardown (RemoveClient, on the delivering or
// releasing thread). The service need hold no reference on the client: it
// is never let go of while subscribed. The host then calls the client's
// Notify from its idle processing; AddClient and RemoveClient may come from
// inside that Notify.
struct IZebNotificationService : IZebUnknown {
    virtual StatusCode ZEB_CALL AddClient(IZebNotificationClient* client, const ZebId* notification,
                                          std::int32_t zero1, std::int32_t zero2) = 0;  // 4
    virtual StatusCode ZEB_CALL RemoveClient(IZebNotificationClient* client, const ZebId* notification,
                                             std::int32_t zero) = 0;  // 5
};

// Only for IZebRegister::Register, which enters five (class, interface)
// pairs with the host's context value.
struct IZebRegistry : IZebUnknown {
    virtual StatusCode ZEB_CALL Unused4() = 0;
    virtual StatusCode ZEB_CALL Unused5() = 0;
    virtual StatusCode ZEB_CALL Unused6() = 0;
    virtual StatusCode ZEB_CALL Unused7() = 0;
    virtual StatusCode ZEB_CALL RegisterInterface(std::uintptr_t context, const ZebId* clsid, const ZebId* iid,
                                                  std::uint32_t* zero) = 0;  // 8
};

// The caller's stream of one transfer; needed by Get and Post. Taken (AddRef)
// by the start and held until the completion: Prepare on the starting
// thread; Write and EndOfData on the worker (EndOfData on the aborting
// thread when Abort ends the transfer); Close, with the transfer's status,
// after Completed has returned, and the module's Release right after Close,
// on the thread that delivers the completion. So a host must not free its
// stream inside Completed: free it in its last Release or after Close. A
// start that fails after taking the stream (a URL refused, no memory for
// the client) keeps it until the object's next start or its teardown, which
// call Close with Prepare's status and no Completed; so does a release of
// the object while its transfer runs, with the status so far. Close's
// status may thus be 0 for a body that is not whole: only Completed with 0
// says a transfer succeeded.
struct IZebDataStream : IZebUnknown {
    // 4: when a transfer starts; its result is the transfer's initial status.
    virtual StatusCode ZEB_CALL Prepare(std::int32_t two, std::int32_t zero) = 0;
    virtual StatusCode ZEB_CALL Unused5() = 0;
    virtual StatusCode ZEB_CALL Unused6() = 0;
    virtual StatusCode ZEB_CALL Unused7() = 0;
    // 8: may take fewer bytes than offered; a write that takes none is tried
    // again (after a yield, then 100 ms apart). A nonzero status ends the
    // transfer with it.
    virtual StatusCode ZEB_CALL Write(const void* data, std::uint32_t length, std::uint32_t* taken) = 0;
    virtual StatusCode ZEB_CALL Unused9() = 0;
    virtual StatusCode ZEB_CALL Unused10() = 0;
    virtual StatusCode ZEB_CALL Unused11() = 0;
    virtual StatusCode ZEB_CALL EndOfData() = 0;  // 12: once, result not used
    virtual StatusCode ZEB_CALL Unused13() = 0;
    virtual StatusCode ZEB_CALL Unused14() = 0;
    virtual StatusCode ZEB_CALL Unused15() = 0;
    virtual StatusCode ZEB_CALL Unused16() = 0;
    virtual StatusCode ZEB_CALL Close(StatusCode transferStatus) = 0;  // 17: result not used
};

// The caller's status object of one transfer; optional (none may be given).
// Held from the start until just after Completed returns (its Release comes
// before the stream's Close). DataStarted (once: HTTP after the header
// lines, FTP before the first block) and Progress (after each block) come on
// the worker; Completed once per completion, on the delivering thread:
// the worker (immediate), the thread that calls the client's Notify
// (host-idle) or the factory's Idle (factory-idle), and in every mode the
// thread of Abort or of the object's last release. The module holds a
// reference on the transfer object for each call, so a caller may start,
// abort or release anything from inside any of them.
struct IZebTransferNotify : IZebUnknown {
    virtual StatusCode ZEB_CALL DataStarted(std::int32_t zero, IZebDataStream* stream) = 0;        // 4
    virtual StatusCode ZEB_CALL Completed(StatusCode transferStatus, IZebDataStream* stream) = 0;  // 5
    // 6: nonzero stops the transfer, which ends with that status.
    virtual StatusCode ZEB_CALL Progress(StatusCode transferStatus, IZebDataStream* stream, std::int32_t zero,
                                         std::int32_t expectedLength, std::uint32_t bytesSoFar,
                                         std::uint32_t blockLength) = 0;
};

// -------------------------------------------------------------- module side

// CZebQuilloRegister's: enters the module's classes into the host's registry.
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
constexpr std::uint32_t SchemeHttps = 4;  // only with the "https" setting on
constexpr std::uint32_t SchemeMailto = 3;
constexpr std::uint32_t SchemeNntp = 7;
constexpr std::uint32_t SchemeFile = 9;

constexpr std::int32_t ProxyFtp = 1;
constexpr std::int32_t ProxyHttp = 2;

// The transfer object, CZebQuillo. Get and Post start one transfer on a worker
// thread and return at once (a start's failures: see the status codes); the
// URL text is changed in place (its scheme lowered), so it must be writable.
// The object stays busy after its completion: Abort clears that (a start
// on the finished transfer's own worker is refused all the same), and
// during a transfer ends it, delivering Completed and Close before it
// returns (on its own thread, in every delivery mode). Abort always
// returns 0. Its last release delivers a pending completion, and ends a
// running transfer without one (the stream's Close only).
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

// A transfer object's, for the host's notification service: Notify with
// NOTIFY_Idle delivers a pending completion on the calling thread; any other
// identifier does nothing.
struct IZebNotificationClient : IZebUnknown {
    virtual StatusCode ZEB_CALL Notify(const ZebId* notification, std::int32_t unused1, std::int32_t unused2) = 0;
};

// A transfer object's: Dispatch delivers a pending completion on the calling
// thread, in any delivery mode.
struct IZebInetIdle : IZebUnknown {
    // Subscribes (nonzero) or unsubscribes the object's client; only the
    // lowest 8 bits of the flag count. ErrNotIdleMode outside host-idle.
    virtual StatusCode ZEB_CALL EnableIdleNotification(std::uint32_t enable) = 0;  // 4
    virtual StatusCode ZEB_CALL Dispatch() = 0;                                     // 5
};

// Called during FTP login and upload: (status, bytes so far, stop flag);
// nonzero, or a nonzero flag, stops the operation.
using FtpProgressCallback = std::int32_t(ZEB_CALL*)(std::int32_t status, std::uint32_t bytes,
                                                   std::int32_t* stopFlag);

// A transfer object's FTP session, synchronous on the calling thread. The
// results are small numbers (Open: 0 logged in, 1 name not resolved, 2 no
// connection, 3 to 7 no greeting, or the greeting, user or password not
// accepted) or the status codes named there.
struct IZebInetFtp : IZebUnknown {
    virtual std::uint32_t ZEB_CALL Open(const char* host, const char* user, const char* password) = 0;  // 4
    virtual std::uint32_t ZEB_CALL Close() = 0;                                                        // 5
    virtual std::uint32_t ZEB_CALL Upload(const char* localPath, const char* remoteName) = 0;          // 6
    virtual std::uint32_t ZEB_CALL ChangeDirectory(const char* directory) = 0;                         // 7
    virtual std::uint32_t ZEB_CALL SetProgressCallback(FtpProgressCallback callback) = 0;              // 8
};

// CInetFactory: CreateTransfer makes a transfer object with the factory's
// default proxies; through this older interface it delivers at once
// (immediate).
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

// Objects made by this CreateTransfer deliver from the factory's Idle, on the
// thread that calls it (factory-idle); they outlive the factory, but once it
// is gone only Abort, Dispatch and their last release deliver.
struct IZebBrowserServices : IZebBrowserServices_V1 {
    virtual StatusCode ZEB_CALL Idle(std::uint32_t* out) = 0;  // 13: always 1, writes 0
    virtual StatusCode ZEB_CALL Revision() = 0;                // 14: always 2
};

}  // namespace quillo
