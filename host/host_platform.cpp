// The little of the operating system the host needs: loading a module,
// where the executable lives, thread ids and sleeping.
#include "host/reference_host.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace quillo::host {

namespace {
#if defined(_WIN32)
const char ModuleFileName[] = "quillo.dll";
void* OpenLibrary(const std::string& path, std::string* error) {
    HMODULE module = LoadLibraryA(path.c_str());
    // The path and the system's error number both go into the text, which Load leaves in error_.
    if (!module) *error = "LoadLibraryA failed for " + path + " (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(module);
}
void* LookUp(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
#else
const char ModuleFileName[] = "libquillo.so";
void* OpenLibrary(const std::string& path, std::string* error) {
    // RTLD_NOW makes a library with unresolved functions fail here and not at a later call;
    // RTLD_LOCAL keeps its symbols out of the lookups of other libraries.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror clears its message when read, so the one result is kept, tested and used.
        const char* reason = dlerror();
        *error = reason ? reason : ("dlopen failed for " + path);
    }
    return library;
}
void* LookUp(void* library, const char* name) { return dlsym(library, name); }
void CloseLibrary(void* library) { dlclose(library); }
#endif

template <class Function>
bool Find(void* library, const char* name, Function* out, std::string* error) {
    *out = reinterpret_cast<Function>(LookUp(library, name));
    // An error already in the string is kept. Success is judged by the pointer alone.
    if (!*out && error->empty()) *error = std::string("entry point missing: ") + name;
    return *out != nullptr;
}
}  // namespace

std::uint32_t ThreadId() {
#if defined(_WIN32)
    return static_cast<std::uint32_t>(GetCurrentThreadId());
#else
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
#endif
}

std::string ExecutableDirectory() {
    char path[4096] = {0};
#if defined(_WIN32)
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
    // A path that does not fit gives a length equal to the buffer size, so that counts as failure
    // too.
    if (length == 0 || length >= sizeof(path)) return std::string();
    const char* separators = "\\/";
#else
    // readlink writes no terminator, so one byte is held back for the 0 stored at path[length].
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return std::string();
    path[length] = 0;
    const char* separators = "/";
#endif
    std::string text(path);
    std::size_t end = text.find_last_of(separators);
    // The separator stays: "/opt/app/tool" has its last one at index 8, so nine characters remain,
    // "/opt/app/".
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// With an empty directory only the bare file name is left, and the system loader then looks along
// its own search path.
std::string DefaultModulePath() { return ExecutableDirectory() + ModuleFileName; }

void SleepMilliseconds(int milliseconds) {
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(milliseconds));
#else
    // 1500 becomes 1 second and 500000000 nanoseconds; the second field must stay below one
    // billion. A signal can end the sleep early, as the rest is not slept.
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
#endif
}

ModuleLibrary::~ModuleLibrary() {
    // Code of the module may still run (or be pointed at) while it holds
    // objects; it stays loaded then.
    if (handle_ && !keepLoaded_ && entryPoints_.canUnloadNow() == StatusOk) CloseLibrary(handle_);
}

void ModuleLibrary::Unload() {
    if (handle_) CloseLibrary(handle_);
    handle_ = nullptr;
    // Reset, so that a KeepLoaded meant for this library does not carry over to the next one
    // loaded.
    keepLoaded_ = false;
    entryPoints_ = ModuleEntryPoints();
    error_.clear();
}

bool ModuleLibrary::Load(const std::string& path) {
    if (handle_) {
        error_ = "a module is already loaded";
        return false;
    }
    error_.clear();
    void* library = OpenLibrary(path, &error_);
    if (!library) return false;
    ModuleEntryPoints found;
    // The chain stops at the first missing name, so the error names that one. Results gather in a
    // local, and the members stay unset until the five required names are found.
    bool complete = Find(library, "DllGetClassForm", &found.getClassForm, &error_) &&
                    Find(library, "DllGetClassInfo", &found.getClassInfo, &error_) &&
                    Find(library, "DllGetInterface", &found.getInterface, &error_) &&
                    Find(library, "DllGetClassObject", &found.getClassObject, &error_) &&
                    Find(library, "DllCanUnloadNow", &found.canUnloadNow, &error_);
    if (!complete) {
        CloseLibrary(library);
        return false;
    }
    std::string ignored;
    // Misses of the optional names go into a string of their own, so error() stays empty after a
    // successful Load.
    Find(library, "QuilloConfigure", &found.configure, &ignored);
    Find(library, "QuilloConfigureTransfer", &found.configureTransfer, &ignored);
    Find(library, "QuilloSetTrace", &found.setTrace, &ignored);
    handle_ = library;
    entryPoints_ = found;
    return true;
}

}  // namespace quillo::host
