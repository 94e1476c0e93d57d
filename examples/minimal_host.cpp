// A minimal host of the Quillo module, written against include/quillo/ alone
// (docs/hosts.md explains each step): loads the module, makes one transfer
// object, fetches one URL into a file and waits on its own thread for the
// completion, which arrives with the host's idle notification.
//   minimal_host PATH_TO_MODULE URL OUTPUT_FILE
// Exit status 0 when the file arrived whole; else a message and 1 (the
// transfer failed), 2 (usage, a local file) or 3 (the module did not load or
// did not give back all it took). The body goes to a new OUTPUT_FILE.part (none
// there, never a link) and takes the name once whole: a failure leaves OUTPUT_FILE.
// Builds with:  g++ -I include examples/minimal_host.cpp -ldl -o minimal_host
//               i686-w64-mingw32-g++ -I include examples/minimal_host.cpp -static -o minimal_host.exe
// (-static: the exe then needs no DLL of the compiler's, only quillo.dll.)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "quillo/quillo.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#endif

using namespace quillo;

namespace {

#if defined(_WIN32)
void* OpenModule(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* FindName(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
void CloseModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }
void SleepMs(int ms) { Sleep(static_cast<DWORD>(ms)); }
bool MoveIntoPlace(const char* from, const char* to) { return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0; }
int CreateNew(const char* path) {
    return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
#else
void* OpenModule(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* FindName(void* module, const char* name) { return dlsym(module, name); }
void CloseModule(void* module) { dlclose(module); }
void SleepMs(int ms) { timespec pause{0, ms * 1000000L}; nanosleep(&pause, nullptr); }
bool MoveIntoPlace(const char* from, const char* to) { return std::rename(from, to) == 0; }
int CreateNew(const char* path) { return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }
#endif

DllGetClassFormFn getClassForm;  // the entry points used here
DllGetInterfaceFn getInterface;
DllCanUnloadNowFn canUnloadNow;

// Counts references from any thread (the module's workers take some too). The
// objects live as long as main: the counts only show that all came back.
template <class Interface>
struct Counted : Interface {
    std::atomic<std::uint32_t> references{1};
    StatusCode ZEB_CALL QueryInterface(const ZebId*, void** out) override { *out = nullptr; return ErrNoInterface; }
    std::uint32_t ZEB_CALL AddRef() override { return ++references; }
    std::uint32_t ZEB_CALL Release() override { return --references; }
};

struct Allocator final : Counted<IZebAllocator> {
    std::atomic<long> blocks{0};
    void* ZEB_CALL Allocate(std::uint32_t size) override {
        void* block = std::malloc(size);
        if (block) ++blocks;
        return block;
    }
    StatusCode ZEB_CALL Free(void* block) override {
        if (block) --blocks;
        std::free(block);
        return StatusOk;
    }
};

// Its QueryValue succeeding is what lets a transfer object deliver its
// completion on the host's idle notification instead of on its worker.
struct HostInfo final : Counted<IZebHostInfo> {
    StatusCode ZEB_CALL QueryValue(std::uint32_t* out) override { *out = 1; return StatusOk; }
};

// One subscriber at most (this host makes one transfer object), held without
// a reference: the module ends the subscription itself before the client
// goes. Here both calls come on the one thread, from Get and from Notify.
struct Notifications final : Counted<IZebNotificationService> {
    IZebNotificationClient* subscriber = nullptr;
    StatusCode ZEB_CALL AddClient(IZebNotificationClient* client, const ZebId* notification, std::int32_t,
                                  std::int32_t) override {
        if (*notification == NOTIFY_Idle) subscriber = client;
        return StatusOk;
    }
    StatusCode ZEB_CALL RemoveClient(IZebNotificationClient* client, const ZebId*, std::int32_t) override {
        if (subscriber == client) subscriber = nullptr;
        return StatusOk;
    }
    // The host's idle moment.
    void PumpIdle() { if (subscriber) subscriber->Notify(&NOTIFY_Idle, 0, 0); }
};

Allocator allocator;
HostInfo hostInfo;
Notifications notifications;

struct HostServices final : Counted<IZebHostServices> {
    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override {
        IZebUnknown* service = nullptr;
        if (*iid == IID_IZebHostInfo) service = &hostInfo;
        if (*iid == IID_IZebNotificationService) service = &notifications;
        *out = service;
        if (!service) return ErrNoInterface;
        service->AddRef();
        return StatusOk;
    }
    // Only the module's factory makes instances through the host.
    StatusCode ZEB_CALL CreateInstance(const ZebId*, const ZebId*, void**) override { return ErrNotSupported; }
} hostServices;

// The head of an instance record, which is also the instance's outer object:
// word 1 its operations (the vtable), words 3 and 4 what the module reads,
// words 2, 5 and 6 this host's own.
struct OuterObject final : IZebUnknown {
    std::atomic<std::uintptr_t> count{1};       // 2
    IZebHostServices* services = &hostServices;  // 3
    IZebAllocator* memory = &allocator;          // 4
    const ZebId* classId;                        // 5
    DestroyHookFn destroyHook;                   // 6

    OuterObject(const ZebId* id, DestroyHookFn destroy) : classId(id), destroyHook(destroy) {}
    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override {
        return getInterface(this, classId, iid, out);
    }
    std::uint32_t ZEB_CALL AddRef() override { return static_cast<std::uint32_t>(++count); }
    std::uint32_t ZEB_CALL Release() override {
        std::uint32_t now = static_cast<std::uint32_t>(--count);
        if (now == 0) {
            destroyHook(this);
            this->~OuterObject();
            allocator.Free(this);
        }
        return now;
    }
};
static_assert(sizeof(OuterObject) == sizeof(InstanceHead), "the outer object is the instance head");

// How many idle rounds (5 ms apart) this host asks DllCanUnloadNow again
// before it gives up on unloading.
constexpr int UnloadAsks = 2000;

// This host's own status for a failed write: the transfer ends with it.
constexpr StatusCode HostWriteFailed = 0xA0000001u;

// The caller's stream. Write (and EndOfData) come on the transfer's worker;
// Close, with the transfer's status, and the module's last Release come
// after Completed, on the thread that delivers the completion.
struct FileStream final : Counted<IZebDataStream> {
    std::FILE* file = nullptr;
    bool closedWell = false;
    StatusCode ZEB_CALL Prepare(std::int32_t, std::int32_t) override { return StatusOk; }
    StatusCode ZEB_CALL Write(const void* data, std::uint32_t length, std::uint32_t* taken) override {
        *taken = static_cast<std::uint32_t>(std::fwrite(data, 1, length, file));
        return *taken == length ? StatusOk : HostWriteFailed;
    }
    StatusCode ZEB_CALL EndOfData() override { return StatusOk; }
    StatusCode ZEB_CALL Close(StatusCode) override {
        closedWell = std::fclose(file) == 0;
        file = nullptr;
        return StatusOk;
    }
    // The places the module never calls.
    StatusCode ZEB_CALL Unused5() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused6() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused7() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused9() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused10() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused11() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused13() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused14() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused15() override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unused16() override { return ErrNotSupported; }
};

// The status object. DataStarted and Progress (nonzero would stop the
// transfer) come on the worker; Completed here, inside PumpIdle. The stream
// is still the module's then: Close and its release follow Completed.
struct Watcher final : Counted<IZebTransferNotify> {
    std::atomic<bool> pumping{false};
    bool completed = false, onIdle = false;
    StatusCode status = StatusOk;
    StatusCode ZEB_CALL DataStarted(std::int32_t, IZebDataStream*) override { return StatusOk; }
    StatusCode ZEB_CALL Progress(StatusCode, IZebDataStream*, std::int32_t, std::int32_t, std::uint32_t,
                                 std::uint32_t) override { return StatusOk; }
    StatusCode ZEB_CALL Completed(StatusCode transferStatus, IZebDataStream*) override {
        completed = true;
        onIdle = pumping.load();
        status = transferStatus;
        return StatusOk;
    }
};

int Fail(int exitStatus, const std::string& message) {
    std::fprintf(stderr, "minimal_host: %s\n", message.c_str());
    return exitStatus;
}
std::string Hex(StatusCode status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}
template <class Function>
bool Find(void* module, const char* name, Function* out) {
    return (*out = reinterpret_cast<Function>(FindName(module, name))) != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return Fail(2, "usage: minimal_host PATH_TO_MODULE URL OUTPUT_FILE");
    const std::string output = argv[3], part = output + ".part";

    void* module = OpenModule(argv[1]);
    if (!module) return Fail(3, std::string("cannot load the module ") + argv[1]);
    // The header gives the entry points' types and exported names; the
    // addresses come from the module.
    if (!Find(module, DllGetClassFormName, &getClassForm) || !Find(module, DllGetInterfaceName, &getInterface) ||
        !Find(module, DllCanUnloadNowName, &canUnloadNow))
        return Fail(3, std::string(argv[1]) + " lacks an entry point of the module");
    // Settings (QuilloConfigure) would go here, before any transfer.

    // A CZebQuillo instance: allocate the record, fill its head, run the
    // CreateHook, ask the outer object for IZebQuillo, which holds the rest.
    std::uint32_t size = 0;
    CreateHookFn createHook = nullptr;
    DestroyHookFn destroyHook = nullptr;
    if (getClassForm(&CLSID_CZebQuillo, &size, &createHook, &destroyHook) != StatusOk || size < sizeof(InstanceHead))
        return Fail(3, "the module has no transfer object");
    void* record = allocator.Allocate(size);
    if (!record) return Fail(3, "no memory for the transfer object");
    auto* outer = new (record) OuterObject(&CLSID_CZebQuillo, destroyHook);
    StatusCode status = createHook(record);
    if (status != StatusOk) {
        outer->~OuterObject();  // no DestroyHook after a failed CreateHook
        allocator.Free(record);
        return Fail(3, "the transfer object did not start: " + Hex(status));
    }
    void* found = nullptr;
    status = outer->QueryInterface(&IID_IZebQuillo, &found);
    outer->Release();  // the interface holds the instance from here
    if (status != StatusOk) return Fail(3, "no IZebQuillo: " + Hex(status));
    auto* quillo = static_cast<IZebQuillo*>(found);

    FileStream stream;
    Watcher watcher;  // both outlive the transfer object
    const int fd = CreateNew(part.c_str());
    stream.file = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (!stream.file) {
        quillo->Release();
        return Fail(2, "cannot write " + part);
    }
    // Get returns at once. It lowers the scheme in place: argv[2] is writable.
    status = quillo->Get(argv[2], &stream, &watcher);
    // The completion is on its way until the module lets go of the stream.
    while (status == StatusOk && stream.references.load() > 1) {
        watcher.pumping = true;
        notifications.PumpIdle();
        watcher.pumping = false;
        SleepMs(5);
    }
    char statusText[101] = {};  // the HTTP status line, an FTP server's reply
    quillo->GetStatusText(statusText, 100);
    // A start that failed after taking the stream gives it back here.
    quillo->Release();
    if (stream.file) std::fclose(stream.file);

    std::string problem;
    if (status != StatusOk)
        problem = "the transfer did not start: " + Hex(status);
    else if (!watcher.completed || watcher.status != StatusOk)
        problem = "the transfer failed: " + Hex(watcher.status) + (statusText[0] ? " " : "") + statusText;
    else if (!watcher.onIdle)
        problem = "the completion did not come with the idle notification";
    else if (!stream.closedWell)
        problem = "cannot write " + part;
    // Everything the module took is back, so it may be unloaded once its
    // workers are out of it: DllCanUnloadNow says "not yet" while one is still
    // on its way out, and a host asks again after its next idle processing.
    bool unloadable = canUnloadNow() == StatusOk;
    for (int idle = 0; !unloadable && idle < UnloadAsks; ++idle) {
        notifications.PumpIdle();
        SleepMs(5);
        unloadable = canUnloadNow() == StatusOk;
    }
    if (!unloadable || allocator.blocks.load() != 0 || stream.references.load() != 1 ||
        watcher.references.load() != 1 || notifications.references.load() != 1 || hostInfo.references.load() != 1)
        return Fail(3, "the module did not give back everything it took" + (problem.empty() ? "" : "; " + problem));
    CloseModule(module);

    if (problem.empty() && !MoveIntoPlace(part.c_str(), output.c_str())) problem = "cannot write " + output;
    if (!problem.empty()) {
        std::remove(part.c_str());
        return Fail(1, std::string(argv[2]) + ": " + problem);
    }
    return 0;
}
