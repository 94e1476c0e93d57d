// A host's source that includes <windows.h> and the public header, in the
// order QUILLO_HEADER_FIRST says, and then names what a host names: the
// entry points looked up by their exported names into variables of their
// types, every operation of every interface, the identifiers, the codes.
// A name of the header that windows.h declares or defines as a macro (a
// function, a global, an operation's name) fails the build here.
#if defined(QUILLO_HEADER_FIRST)
#include <quillo/quillo.h>
#include <windows.h>
#else
#include <windows.h>
#include <quillo/quillo.h>
#endif

using namespace quillo;

namespace {

// Function is deduced from the variable passed as out, so the caller's declaration alone decides
// the type the export is called through. GetProcAddress knows only a name and cannot check that
// type against the real function. *out is written on failure too, so a missing export leaves null
// there rather than an old value.
template <class Function>
bool Find(HMODULE module, const char* name, Function* out) {
    *out = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *out != nullptr;
}

// Member pointers of every operation: a macro of the same name would
// rename the member here and not in the header, or the other way round.
template <class... Members>
int Count(Members...) { return static_cast<int>(sizeof...(Members)); }

// The operations are only named, never called, so no object is needed. Count deduces one type per
// argument, which means an operation that became overloaded would stop the build here, its address
// being ambiguous. The result is the length of the list, 48.
int Operations() {
    return Count(&IZebUnknown::QueryInterface, &IZebUnknown::AddRef, &IZebUnknown::Release,
                 &IZebAllocator::Allocate, &IZebAllocator::Free, &IZebHostServices::CreateInstance,
                 &IZebHostInfo::QueryValue, &IZebNotificationService::AddClient,
                 &IZebNotificationService::RemoveClient, &IZebRegistry::RegisterInterface,
                 &IZebDataStream::Prepare, &IZebDataStream::Write, &IZebDataStream::EndOfData,
                 &IZebDataStream::Close, &IZebTransferNotify::DataStarted, &IZebTransferNotify::Completed,
                 &IZebTransferNotify::Progress, &IZebRegister::Register, &IZebQuillo::Get, &IZebQuillo::Reserved,
                 &IZebQuillo::Post, &IZebQuillo::Abort, &IZebQuillo::GetHeaderCount, &IZebQuillo::ClearHeaders,
                 &IZebQuillo::FindHeader, &IZebQuillo::GetHeader, &IZebQuillo::SetHeader,
                 &IZebQuillo::SetHeaderCount, &IZebQuillo::GetStatusText, &IZebQuillo::GetStatusCode,
                 &IZebQuillo::ParseURL, &IZebQuillo::SetProxyServer, &IZebQuillo::GetProxyServer,
                 &IZebQuillo::ClearProxyServer, &IZebNotificationClient::Notify,
                 &IZebInetIdle::EnableIdleNotification, &IZebInetIdle::Dispatch, &IZebInetFtp::Open,
                 &IZebInetFtp::Close, &IZebInetFtp::Upload, &IZebInetFtp::ChangeDirectory,
                 &IZebInetFtp::SetProgressCallback, &IZebBrowserServices_V1::CreateTransfer,
                 &IZebBrowserServices_V1::SetDefaultProxy, &IZebBrowserServices_V1::GetDefaultProxy,
                 &IZebBrowserServices_V1::ClearDefaultProxy, &IZebBrowserServices::Idle,
                 &IZebBrowserServices::Revision);
}

}  // namespace

// Exit code 3 means the module did not load or lacks an export, 1 means a check on the loaded
// module failed, and 0 means success.
int main(int argc, char** argv) {
    HMODULE module = LoadLibraryA(argc > 1 ? argv[1] : "quillo.dll");
    if (!module) return 3;
    // These pointers start uninitialised and get their values from Find below. None may be read
    // until found has been tested.
    DllGetClassFormFn getClassForm;
    DllGetClassInfoFn getClassInfo;
    DllGetInterfaceFn getInterface;
    DllGetClassObjectFn getClassObject;
    DllCanUnloadNowFn canUnloadNow;
    QuilloConfigureFn configure;
    QuilloConfigureTransferFn configureTransfer;
    QuilloSetTraceFn setTrace;
    // The chain stops at the first missing export, and the pointers after it are then never
    // written.
    const bool found = Find(module, DllGetClassFormName, &getClassForm) &&
                       Find(module, DllGetClassInfoName, &getClassInfo) &&
                       Find(module, DllGetInterfaceName, &getInterface) &&
                       Find(module, DllGetClassObjectName, &getClassObject) &&
                       Find(module, DllCanUnloadNowName, &canUnloadNow) &&
                       Find(module, QuilloConfigureName, &configure) &&
                       Find(module, QuilloConfigureTransferName, &configureTransfer) &&
                       Find(module, QuilloSetTraceName, &setTrace);
    if (!found) return 3;
    std::uint32_t size = 0;
    CreateHookFn createHook = nullptr;
    DestroyHookFn destroyHook = nullptr;
    // windows.h's HRESULT and GUID beside the module's StatusCode and ZebId.
    static_assert(sizeof(HRESULT) == sizeof(StatusCode) && sizeof(GUID) == sizeof(ZebId), "the same sizes");
    // IID_IClassFactory is qualified because the Windows headers can declare a global of the same
    // name, which the using directive would make ambiguous. The first entry must stay
    // CLSID_CZebQuillo, since ids[0] is compared with it below.
    const ZebId ids[] = {CLSID_CZebQuillo,      CLSID_CZebQuilloRegister, CLSID_CInetFactory,
                         IID_IZebQuillo,        IID_IZebNotificationClient, IID_IZebInetIdle,
                         IID_IZebInetFtp,       IID_IZebRegister,         IID_IZebBrowserServices,
                         IID_IZebBrowserServices_V1, quillo::IID_IClassFactory, IID_IZebHostInfo,
                         IID_IZebNotificationService, NOTIFY_Idle};
    const StatusCode codes[] = {StatusOk,         ErrBadArgument,  ErrOutOfMemory,   ErrObjectsAlive,
                                ErrNoInterface,   ErrNoClass,      ErrNoFtpClient,   ErrNotSupported,
                                ErrFtpErrorReply, ErrConnectFailed, ErrRequestFailed, ErrNoReply,
                                ErrLoginRefused,  ErrUnsupportedUrl, ErrNotIdleMode, ErrBusy,
                                ErrStartFailed,   ErrNoNetwork,    ErrBadResponse,   ErrHeadTooLarge,
                                ErrTlsUntrusted,  ErrTlsWrongName, ErrTlsHandshake,  ErrTlsCut,
                                ErrStopped};
    // Braces refuse a narrowing conversion, so a constant that does not fit a signed 32-bit
    // integer fails the build.
    const std::int32_t kinds[] = {TraceSent,         TraceReceived,      TraceConnected,
                                  TraceNotResolved,  TraceRefused,       TraceConnectFailed,
                                  TraceTimedOut,     TraceClosed,        TraceTls,
                                  ProxyFtp,          ProxyHttp};
    // The element type is unsigned here, so a negative scheme constant would be refused as well.
    const std::uint32_t schemes[] = {SchemeFtp, SchemeHttp, SchemeHttps, SchemeMailto, SchemeNntp, SchemeFile};
    // A field or packing change that alters one of these sizes stops the build; InstanceHead, for
    // one, must be 24 bytes. Swapping two fields of equal size would still pass.
    static_assert(sizeof(ParsedUrl) == 4364 && sizeof(ClassInfoRecord) == 40 && sizeof(InstanceHead) == 6 * 4,
                  "the binding layouts");
    // This uses every list, so no array is left unused: 48 operations, 14 identifiers, 25 codes,
    // 11 kinds and 6 schemes give 104.
    int seen = Operations() + static_cast<int>(sizeof ids / sizeof ids[0] + sizeof codes / sizeof codes[0] +
                                               sizeof kinds / sizeof kinds[0] + sizeof schemes / sizeof schemes[0]);
    seen += ZebVersionWord != 0 ? 1 : 0;
    // The conditional operator binds last, so both comparisons must hold for 1 to be added.
    seen += SameId(ids[0], CLSID_CZebQuillo) && OuterObjectOf(nullptr) == nullptr ? 1 : 0;
    // The class is only looked up: neither returned hook is called, so no instance is created here
    // that would have to be destroyed before unloading.
    StatusCode status = getClassForm(&CLSID_CZebQuillo, &size, &createHook, &destroyHook);
    // Declaring a variable of each callback type proves that the name still means a type after
    // windows.h. The casts to void below keep the compiler quiet about variables that are never
    // used.
    FtpProgressCallback progress = nullptr;
    InterfaceCreator creator = nullptr;
    QuilloTraceFn trace = nullptr;
    (void)progress;
    (void)creator;
    (void)trace;
    (void)getClassInfo;
    (void)getInterface;
    (void)getClassObject;
    (void)configure;
    (void)configureTransfer;
    (void)setTrace;
    // The question has to come before FreeLibrary, because canUnloadNow points into the module's
    // own code.
    const bool unloadable = canUnloadNow() == StatusOk;
    // From here on every pointer filled by Find may dangle, so the result below uses only values
    // already held in locals.
    FreeLibrary(module);
    return status == StatusOk && unloadable && seen > 0 ? 0 : 1;
}
