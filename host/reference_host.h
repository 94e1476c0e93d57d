// The reference host: loads a module, makes instances with a real
// InstanceHead and outer object, and provides the host objects the module
// calls (allocator, host services, host information, notification service,
// registry) and the caller's objects of a transfer (streams, status
// objects). Tests and the command-line tool are hosts built on it.
//
// Every object here counts its references and starts at 1, held by whoever
// made it; none of them deletes itself, so a test can check that the module
// gave back every reference it took.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillo/quillo.h"

namespace quillo::host {

// ------------------------------------------------------------ the platform

std::uint32_t ThreadId();
// The directory of the running executable, with a trailing separator.
std::string ExecutableDirectory();
// The module file beside the running executable.
std::string DefaultModulePath();
void SleepMilliseconds(int milliseconds);

// ---------------------------------------------------------------- a module

struct ModuleEntryPoints {
    DllGetClassFormFn getClassForm = nullptr;
    DllGetClassInfoFn getClassInfo = nullptr;
    DllGetInterfaceFn getInterface = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    DllCanUnloadNowFn canUnloadNow = nullptr;
    QuilloConfigureFn configure = nullptr;  // none for a module without settings
    QuilloConfigureTransferFn configureTransfer = nullptr;  // none for a module without object settings
    QuilloSetTraceFn setTrace = nullptr;    // none for a module without the trace
};

// A module library loaded by path. It is given back at destruction only when
// the module says it may be unloaded, or earlier by Unload.
class ModuleLibrary {
public:
    ModuleLibrary() = default;
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;
    ~ModuleLibrary();

    // False when the file does not load or lacks one of the five entry
    // points; error() then says why.
    bool Load(const std::string& path);
    bool loaded() const { return handle_ != nullptr; }
    const ModuleEntryPoints& entryPoints() const { return entryPoints_; }
    const std::string& error() const { return error_; }
    // Keeps the library loaded past this object, whatever the module says:
    // for a host that ends while instances (and their threads) remain.
    void KeepLoaded() { keepLoaded_ = true; }
    // Gives the library back now, whatever the module says: for a host that
    // asked DllCanUnloadNow itself. A later Load may load it again.
    void Unload();

private:
    void* handle_ = nullptr;
    bool keepLoaded_ = false;
    ModuleEntryPoints entryPoints_;
    std::string error_;
};

// ---------------------------------------------------------- the allocator

// Counts what it hands out and gets back, from any thread, and can be told
// to give none. New blocks are filled with a pattern, so that a module that
// relies on zeroed memory shows it.
class HostAllocator final : public IZebAllocator {
public:
    static constexpr unsigned char FillPattern = 0xA5;

    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override;
    std::uint32_t ZEB_CALL AddRef() override;
    std::uint32_t ZEB_CALL Release() override;
    void* ZEB_CALL Allocate(std::uint32_t size) override;
    StatusCode ZEB_CALL Free(void* block) override;

    // The nth call of Allocate from now gives none, once (0: no more).
    void FailNth(int n);
    // Every call gives none until switched off.
    void FailAll(bool fail);
    // On (the default), new blocks are filled with FillPattern and given-back
    // ones with 0xDD, so that a read of memory never written or already
    // freed shows; a host that is not a test switches it off for speed.
    void Scribble(bool on);

    std::int64_t attempts() const;     // calls of Allocate
    std::int64_t allocations() const;  // blocks handed out
    std::int64_t frees() const;        // blocks given back
    std::int64_t failures() const;     // calls that gave none
    std::int64_t strayFrees() const;   // Free of a block not handed out (or given back twice)
    std::size_t blocksOutstanding() const;
    std::size_t bytesOutstanding() const;
    std::uint32_t lastRequestSize() const;
    std::uint32_t referenceCount() const { return references_.load(); }

private:
    mutable std::mutex mutex_;
    std::unordered_map<void*, std::uint32_t> blocks_;
    std::size_t bytes_ = 0;
    std::int64_t attempts_ = 0, allocations_ = 0, frees_ = 0, failures_ = 0, strayFrees_ = 0;
    std::uint32_t lastRequestSize_ = 0;
    int failCountdown_ = 0;
    bool failAll_ = false;
    bool scribble_ = true;
    std::atomic<std::uint32_t> references_{1};
};

// ------------------------------------------------------------- host shapes

enum class HostInfoShape {
    Answering,        // IZebHostInfo is there and QueryValue succeeds
    QueryValueFails,  // IZebHostInfo is there, QueryValue returns a failure
    Absent,           // the host services do not know IZebHostInfo
};

// What the host offers. Change it at any time through ReferenceHost::shape().
struct HostShape {
    HostInfoShape hostInfo = HostInfoShape::Answering;
    StatusCode queryValueFailure = ErrNotSupported;
    bool notificationService = true;
    // What the host services answer for a service they do not have.
    StatusCode missingServiceStatus = ErrNoInterface;
    // Interfaces the outer object refuses although the module has them.
    std::vector<ZebId> refusedInterfaces;

    static HostShape Answering() { return HostShape(); }
    static HostShape QueryValueFailing() {
        HostShape shape;
        shape.hostInfo = HostInfoShape::QueryValueFails;
        return shape;
    }
    static HostShape WithoutHostInfo() {
        HostShape shape;
        shape.hostInfo = HostInfoShape::Absent;
        return shape;
    }
    static HostShape WithoutNotificationService() {
        HostShape shape;
        shape.notificationService = false;
        return shape;
    }
};

// ------------------------------------------------------------ host objects

class ReferenceHost;

// Reference counting shared by the host's objects: starts at 1, never
// deletes the object.
class Counted {
public:
    std::uint32_t referenceCount() const { return references_.load(); }

protected:
    std::uint32_t Up() { return ++references_; }
    std::uint32_t Down() { return --references_; }

private:
    std::atomic<std::uint32_t> references_{1};
};

class HostInfo final : public IZebHostInfo, public Counted {
public:
    explicit HostInfo(const HostShape& shape) : shape_(shape) {}
    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override;
    std::uint32_t ZEB_CALL AddRef() override { return Up(); }
    std::uint32_t ZEB_CALL Release() override { return Down(); }
    // Writes 1 when it succeeds.
    StatusCode ZEB_CALL QueryValue(std::uint32_t* out) override;

    int queryValueCalls() const { return queryValueCalls_.load(); }

private:
    const HostShape& shape_;
    std::atomic<int> queryValueCalls_{0};
};

struct NotificationCall {
    bool add;  // AddClient, else RemoveClient
    IZebNotificationClient* client;
    ZebId notification;
    std::int32_t value1, value2;  // value2 is 0 for RemoveClient
    std::uint32_t threadId;
};

// Records every AddClient and RemoveClient, keeps the subscriptions without
// holding references on the clients (a client ends its subscription
// itself), and sends the idle notification from PumpIdle.
class NotificationService final : public IZebNotificationService, public Counted {
public:
    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override;
    std::uint32_t ZEB_CALL AddRef() override { return Up(); }
    std::uint32_t ZEB_CALL Release() override { return Down(); }
    StatusCode ZEB_CALL AddClient(IZebNotificationClient* client, const ZebId* notification, std::int32_t zero1,
                                  std::int32_t zero2) override;
    StatusCode ZEB_CALL RemoveClient(IZebNotificationClient* client, const ZebId* notification,
                                     std::int32_t zero) override;

    // One idle notification to every client subscribed to it, in the order
    // they subscribed; a client removed by an earlier one's Notify is
    // passed over. Returns the number of clients notified.
    int PumpIdle();
    // Pumps (with a short sleep between rounds) until done() is true or the
    // time is up; the result is done()'s last value.
    bool PumpIdleUntil(const std::function<bool()>& done, int timeoutMs);

    std::vector<NotificationCall> calls() const;
    std::vector<IZebNotificationClient*> idleSubscribers() const;

private:
    struct Subscription {
        IZebNotificationClient* client;
        ZebId notification;
    };
    mutable std::mutex mutex_;
    std::vector<NotificationCall> calls_;
    std::vector<Subscription> subscriptions_;
};

// The host services of every instance the host makes.
class HostServices final : public IZebHostServices, public Counted {
public:
    explicit HostServices(ReferenceHost& host) : host_(host) {}
    // Answers IZebHostInfo and IZebNotificationService as the shape says,
    // each holding a reference.
    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override;
    std::uint32_t ZEB_CALL AddRef() override { return Up(); }
    std::uint32_t ZEB_CALL Release() override { return Down(); }
    StatusCode ZEB_CALL CreateInstance(const ZebId* clsid, const ZebId* iid, void** out) override;

    // Identifiers asked for through QueryInterface, in order.
    std::vector<ZebId> queries() const;

private:
    ReferenceHost& host_;
    mutable std::mutex mutex_;
    std::vector<ZebId> queries_;
};

struct RegistryCall {
    std::uintptr_t context;
    ZebId classId;
    ZebId interfaceId;
    std::uint32_t* entry;       // the variable passed
    std::uint32_t entryValue;   // its value at the call
};

class RecordingRegistry final : public IZebRegistry, public Counted {
public:
    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override;
    std::uint32_t ZEB_CALL AddRef() override { return Up(); }
    std::uint32_t ZEB_CALL Release() override { return Down(); }
    StatusCode ZEB_CALL Unused4() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused5() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused6() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused7() override { return ErrNotSupported; }
    StatusCode ZEB_CALL RegisterInterface(std::uintptr_t context, const ZebId* clsid, const ZebId* iid,
                                          std::uint32_t* entry) override;

    // The nth RegisterInterface (counting from 1) is recorded and returns
    // status.
    void FailCall(int n, StatusCode status) {
        failCall_ = n;
        failStatus_ = status;
    }
    const std::vector<RegistryCall>& calls() const { return calls_; }

private:
    std::vector<RegistryCall> calls_;
    int failCall_ = 0;
    StatusCode failStatus_ = StatusOk;
};

// ---------------------------------------------------------------- the host

// One row of what the host learnt from DllGetClassForm.
struct ClassForm {
    ZebId classId;
    std::uint32_t instanceSize;
    CreateHookFn createHook;
    DestroyHookFn destroyHook;
};

class ReferenceHost {
public:
    explicit ReferenceHost(HostShape shape = HostShape());
    ReferenceHost(const ReferenceHost&) = delete;
    ReferenceHost& operator=(const ReferenceHost&) = delete;
    ~ReferenceHost();

    // Loads the module by path (empty: the module beside the executable).
    bool LoadModule(const std::string& path = std::string());
    // Forgets the module's entry points and the class forms learnt from it
    // and gives the library back, as a host does once DllCanUnloadNow has
    // said yes; LoadModule may follow. False, with nothing changed, while
    // instances remain: their records still point at their class forms.
    bool UnloadModule();
    // Uses entry points the host already has, such as a module linked in.
    void UseEntryPoints(const ModuleEntryPoints& entryPoints);
    const ModuleEntryPoints& module() const { return entryPoints_; }
    const std::string& loadError() const { return library_.error(); }

    HostShape& shape() { return shape_; }
    HostAllocator& allocator() { return allocator_; }
    HostServices& services() { return services_; }
    HostInfo& hostInfo() { return hostInfo_; }
    NotificationService& notifications() { return notifications_; }
    int PumpIdle() { return notifications_.PumpIdle(); }

    // A new instance record of the class, its head filled and its CreateHook
    // run; the caller holds the one reference on its outer object (give it
    // back with OuterObjectOf(record)->Release()). A failed CreateHook
    // gives the record back without its DestroyHook.
    StatusCode MakeInstance(const ZebId& classId, void** record);
    // That interface of a new instance, holding one reference; the instance
    // goes when the interface's last reference does.
    StatusCode CreateInstance(const ZebId& classId, const ZebId& interfaceId, void** out);
    template <class Interface>
    StatusCode CreateInstance(const ZebId& classId, const ZebId& interfaceId, Interface** out) {
        void* object = nullptr;
        StatusCode status = CreateInstance(classId, interfaceId, &object);
        *out = static_cast<Interface*>(object);
        return status;
    }

    int instancesAlive() const { return instancesAlive_.load(); }
    // Final releases of outer objects that have run to their end: the
    // DestroyHook run and the record given back. Counting one is the last
    // thing such a release does, so a module thread that made it has no call
    // into the host left open once it is counted.
    int finishedReleases() const { return finishedReleases_.load(); }

private:
    friend class OuterObject;
    const ClassForm* FindClassForm(const ZebId& classId);

    HostShape shape_;
    HostAllocator allocator_;
    HostInfo hostInfo_{shape_};
    NotificationService notifications_;
    HostServices services_{*this};
    ModuleLibrary library_;
    ModuleEntryPoints entryPoints_;
    std::mutex formsMutex_;
    std::deque<ClassForm> forms_;  // stable addresses: records point at their form
    std::atomic<int> instancesAlive_{0};
    std::atomic<int> finishedReleases_{0};
};

// The count of an instance's outer object.
std::uint32_t OuterCount(void* record);

// Every interface object of the module is three fields: operations, the
// instance record it belongs to, and its own reference count.
struct InterfaceObjectFields {
    const void* operations;
    void* owner;
    std::int32_t referenceCount;
};
inline void* InstanceOf(void* interfaceObject) {
    return static_cast<InterfaceObjectFields*>(interfaceObject)->owner;
}
inline std::int32_t InterfaceCount(void* interfaceObject) {
    return static_cast<InterfaceObjectFields*>(interfaceObject)->referenceCount;
}

// ------------------------------------------------- a transfer's caller objects

struct CallRecord {
    std::string text;  // the operation and its arguments, e.g. "Write(5)"
    std::uint32_t threadId;
    const void* object;  // the stream argument of a status object's calls
};

// A thread-safe log of calls that a test can wait on.
class CallLog {
public:
    void Add(std::string text, const void* object = nullptr);
    std::vector<CallRecord> records() const;
    // The texts in order; AddRef and Release only when asked for.
    std::vector<std::string> texts(bool withReferenceCounting = false) const;
    // Waits until a call whose text starts with prefix has been logged.
    bool WaitFor(const std::string& prefix, int timeoutMs) const;
    bool Has(const std::string& prefix) const;

private:
    bool HasLocked(const std::string& prefix) const;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<CallRecord> records_;
};

std::string StatusText(StatusCode status);  // "0x80041045"

// What every host stream shares: references and the places the module does
// not call.
class StreamBase : public IZebDataStream, public Counted {
public:
    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override;
    std::uint32_t ZEB_CALL AddRef() override { return Up(); }
    std::uint32_t ZEB_CALL Release() override { return Down(); }
    StatusCode ZEB_CALL Prepare(std::int32_t, std::int32_t) override { return StatusOk; }
    StatusCode ZEB_CALL Unused5() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused6() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused7() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused9() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused10() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused11() override { return ErrNotSupported; }
    StatusCode ZEB_CALL EndOfData() override { return StatusOk; }
    StatusCode ZEB_CALL Unused13() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused14() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused15() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused16() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Close(StatusCode) override { return StatusOk; }
};

// Keeps every byte written.
class MemoryStream : public StreamBase {
public:
    StatusCode ZEB_CALL Write(const void* data, std::uint32_t length, std::uint32_t* taken) override;
    std::string data() const;

protected:
    void Keep(const void* data, std::uint32_t length);

private:
    mutable std::mutex mutex_;
    std::string data_;
};

// Writes into a file, made (or emptied) when the stream is made; Close
// closes it.
class FileStream final : public StreamBase {
public:
    explicit FileStream(const std::string& path);
    ~FileStream();
    bool ok() const { return file_ != nullptr || closed_; }
    StatusCode ZEB_CALL Write(const void* data, std::uint32_t length, std::uint32_t* taken) override;
    StatusCode ZEB_CALL Close(StatusCode status) override;
    std::uint64_t bytesWritten() const { return bytes_.load(); }

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    bool closed_ = false;
    std::atomic<std::uint64_t> bytes_{0};
};

// Logs every call with its arguments and thread, keeps the bytes it takes,
// and behaves as configured (set before the transfer starts).
class RecordingStream final : public MemoryStream {
public:
    StatusCode prepareStatus = StatusOk;
    int takeNothingTimes = 0;        // the first N writes take nothing and succeed
    StatusCode writeFailure = StatusOk;  // nonzero: every write takes nothing and returns it
    std::uint32_t maxTake = 0;       // nonzero: a write takes at most this many bytes

    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override;
    std::uint32_t ZEB_CALL AddRef() override;
    std::uint32_t ZEB_CALL Release() override;
    StatusCode ZEB_CALL Prepare(std::int32_t a, std::int32_t b) override;
    StatusCode ZEB_CALL Write(const void* data, std::uint32_t length, std::uint32_t* taken) override;
    StatusCode ZEB_CALL EndOfData() override;
    StatusCode ZEB_CALL Close(StatusCode status) override;

    CallLog log;

private:
    std::atomic<int> writes_{0};
};

// Logs every call with its arguments and thread; Progress returns the value
// set, from the given call on.
class RecordingNotify final : public IZebTransferNotify, public Counted {
public:
    void SetProgressResult(StatusCode value, int fromCall = 1) {
        progressResult_ = value;
        progressFromCall_ = fromCall;
    }

    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override;
    std::uint32_t ZEB_CALL AddRef() override;
    std::uint32_t ZEB_CALL Release() override;
    StatusCode ZEB_CALL DataStarted(std::int32_t zero, IZebDataStream* stream) override;
    StatusCode ZEB_CALL Completed(StatusCode transferStatus, IZebDataStream* stream) override;
    StatusCode ZEB_CALL Progress(StatusCode transferStatus, IZebDataStream* stream, std::int32_t zero,
                                 std::int32_t expectedLength, std::uint32_t bytesSoFar,
                                 std::uint32_t blockLength) override;

    bool WaitForCompleted(int timeoutMs) const { return log.WaitFor("Completed", timeoutMs); }

    CallLog log;

private:
    std::atomic<StatusCode> progressResult_{StatusOk};
    std::atomic<int> progressFromCall_{1};
    std::atomic<int> progressCalls_{0};
};

}  // namespace quillo::host
