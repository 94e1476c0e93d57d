// The public header for hosts and plug-ins that use Quillo: identifiers,
// status codes, every interface of the module and the host interfaces it
// calls, and the types and names of the module's exported entry points.
// It compiles before or after <windows.h>.
#pragma once

#include "quillo/interfaces.h"
#include "quillo/types.h"

namespace quillo {

// One 40-byte record of the class-information table: per class a record
// naming IID_IClassFactory, then one per interface; all zero at the end.
struct ClassInfoRecord {
    ZebId classId;
    std::uint32_t version;
    ZebId interfaceId;
    std::uint32_t one;
};
static_assert(sizeof(ClassInfoRecord) == 40, "ClassInfoRecord is 40 bytes");

// Run by the host on a new record whose InstanceHead it has filled (the rest
// need not be zeroed); after a failure the host frees the record without the
// DestroyHook. The DestroyHook runs when the outer object's count reaches 0,
// before the host frees the record.
using CreateHookFn = StatusCode(ZEB_CALL*)(void* record);
using DestroyHookFn = void(ZEB_CALL*)(void* record);
using InterfaceCreator = StatusCode(ZEB_CALL*)(void* record, void** out);

// Entry point types, for hosts that look the names up at run time.
// DllGetClassForm: no class means the first, CZebQuillo; the size differs
// between builds. DllGetClassInfo: the table comes from the allocator, once,
// and is the host's. DllGetInterface: what an outer object's QueryInterface
// calls. DllCanUnloadNow: 0 only when no interface object, no instance before
// its DestroyHook and no worker thread of the module is left; the module may
// be unloaded the moment it says so. A worker may still be on its way out
// just after the host let go of its last object: ask again later.
using DllGetClassFormFn = StatusCode(ZEB_CALL*)(const ZebId* clsid, std::uint32_t* instanceSize,
                                                CreateHookFn* createHook, DestroyHookFn* destroyHook);
using DllGetClassInfoFn = StatusCode(ZEB_CALL*)(IZebAllocator* allocator, ClassInfoRecord** table);
using DllGetInterfaceFn = StatusCode(ZEB_CALL*)(void* record, const ZebId* clsid, const ZebId* iid,
                                                void** out);
using DllGetClassObjectFn = StatusCode(ZEB_CALL*)(const void* a, const void* b, void** c);
using DllCanUnloadNowFn = StatusCode(ZEB_CALL*)();
// Module settings (names and values in docs/hosts.md): 0, or ErrBadArgument
// for an unknown name or a bad value.
using QuilloConfigureFn = StatusCode(ZEB_CALL*)(const char* name, const char* value);
// Settings of one transfer object, given by its IZebQuillo (see the README
// for the names): 0, or ErrBadArgument for an unknown name or a bad value.
using QuilloConfigureTransferFn = StatusCode(ZEB_CALL*)(IZebQuillo* transfer, const char* name, const char* value);

// The trace: each line of a transfer's exchange with its server and what
// became of its connections, handed to the host's callback (QuilloSetTrace)
// on the thread that sent or received it: a transfer's worker, or the
// caller's thread for IZebInetFtp's operations. Off until a callback is set.
// What a trace line is:
constexpr std::int32_t TraceSent = 1;          // a request or header line, an FTP command (a password as ****)
constexpr std::int32_t TraceReceived = 2;      // a status or header line, an FTP reply line
constexpr std::int32_t TraceConnected = 3;     // a connection was made; text "ADDRESS:PORT"
constexpr std::int32_t TraceNotResolved = 4;   // a host name did not resolve; text: the name
constexpr std::int32_t TraceRefused = 5;       // the peer refused the connection; text "ADDRESS:PORT"
constexpr std::int32_t TraceConnectFailed = 6; // a connection failed otherwise; text "ADDRESS:PORT"
constexpr std::int32_t TraceTimedOut = 7;      // no connection or no bytes within the time-out; "ADDRESS:PORT"
constexpr std::int32_t TraceClosed = 8;        // the peer ended or reset the connection; text "ADDRESS:PORT"
constexpr std::int32_t TraceTls = 9;           // https: the protocol and cipher agreed, the server's certificate, why it was refused
constexpr std::int32_t TraceWorkers = 10;      // no stream: "N idle workers ended", from DllCanUnloadNow
// stream: the caller's stream of the transfer the line belongs to, as given
// to Get or Post (none for IZebInetFtp's operations); it names the transfer
// and is not to be called: a transfer aborted or released from inside a
// callback may still trace a line after its completion. The text is not
// terminated and has no line end. The callback may abort or release the
// transfer; no lock of the module is held while it runs.
using QuilloTraceFn = void(ZEB_CALL*)(void* context, IZebDataStream* stream, std::int32_t kind, const char* text,
                                      std::int32_t length);
// Sets the callback and its context (none for the callback turns the trace
// off); 0. A line already on its way may still reach the previous callback
// on a worker: a host keeps it valid until DllCanUnloadNow says 0.
using QuilloSetTraceFn = StatusCode(ZEB_CALL*)(QuilloTraceFn callback, void* context);

// The names the module exports its entry points under, undecorated in both
// builds, for GetProcAddress or dlsym. This header declares no functions of
// these names: a host reaches the module only through the addresses it looks
// up (so it compiles beside <windows.h>, whose own DllGetClassObject and
// DllCanUnloadNow are the declarations of a different kind of module), and
// keeps them in variables of the types above.
constexpr char DllGetClassFormName[] = "DllGetClassForm";
constexpr char DllGetClassInfoName[] = "DllGetClassInfo";
constexpr char DllGetInterfaceName[] = "DllGetInterface";
constexpr char DllGetClassObjectName[] = "DllGetClassObject";
constexpr char DllCanUnloadNowName[] = "DllCanUnloadNow";
constexpr char QuilloConfigureName[] = "QuilloConfigure";
constexpr char QuilloConfigureTransferName[] = "QuilloConfigureTransfer";
constexpr char QuilloSetTraceName[] = "QuilloSetTrace";

}  // namespace quillo
