// The code of the wsock32.dll stand-ins; their names are forwarders in the
// generated .def files. The counting stand-in appends "load", "startup",
// "cleanup" and "unload" lines to the file named by QUILLO_WSOCK_COUNT_FILE,
// and refuses WSAStartup while QUILLO_WSOCK_REFUSE_START is set.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#if defined(QUILLO_WSOCK_COUNTING)
namespace {
void Count(const char* event) {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("QUILLO_WSOCK_COUNT_FILE", path, sizeof path);
    if (n == 0 || n >= sizeof path) return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", event);
        std::fclose(file);
    }
}

FARPROC Real(const char* name) {
    static HMODULE wsock32 = LoadLibraryA("wsock32.dll");
    return wsock32 ? GetProcAddress(wsock32, name) : nullptr;
}
}  // namespace

extern "C" int WINAPI CountingStartup(WORD version, void* data) {
    char refuse[8];
    DWORD n = GetEnvironmentVariableA("QUILLO_WSOCK_REFUSE_START", refuse, sizeof refuse);
    if (n > 0 && n < sizeof refuse) return 10091;  // WSASYSNOTREADY
    using Fn = int(WINAPI*)(WORD, void*);
    Fn real = reinterpret_cast<Fn>(reinterpret_cast<void*>(Real("WSAStartup")));
    int result = real ? real(version, data) : 10091;
    if (result == 0) Count("startup");
    return result;
}

extern "C" int WINAPI CountingCleanup() {
    using Fn = int(WINAPI*)();
    Fn real = reinterpret_cast<Fn>(reinterpret_cast<void*>(Real("WSACleanup")));
    int result = real ? real() : -1;
    if (result == 0) Count("cleanup");
    return result;
}
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
#if defined(QUILLO_WSOCK_COUNTING)
    if (reason == DLL_PROCESS_ATTACH) Count("load");
    if (reason == DLL_PROCESS_DETACH) Count("unload");
#else
    (void)reason;
#endif
    return TRUE;
}
