// Win32 half of the platform layer: the Windows API itself.
#include <windows.h>


#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "platform/thread_registry.h"

namespace quillo::platform {


static_assert(sizeof(CRITICAL_SECTION) <= sizeof(RecursiveLock::storage), "a critical section fits the lock");

namespace {
CRITICAL_SECTION* SectionOf(RecursiveLock* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock->storage); }

LONG volatile runningThreads = 0;
SRWLOCK stateLock = SRWLOCK_INIT;

// The module this code is part of; with take, one more reference on it.
HMODULE OwnModule(bool take) {
    DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (!take) flags |= GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(flags, reinterpret_cast<LPCSTR>(&OwnModule), &self)) return nullptr;
    return self;
}
}  // namespace

bool StartModuleThread(ThreadProc loop, void* argument, std::uint32_t* threadId) {
    // The thread's own reference on the module: a host that unloads the
    // module while the thread still runs in it only drops its own.
    if (!ReserveModuleThread()) return false;
    HMODULE held = OwnModule(true);
    if (!held) {
        CancelModuleThread();
        return false;
    }
    InterlockedIncrement(&runningThreads);
    // ThreadProc has the shape of a Windows thread routine (stdcall, one
    // pointer in, a 32-bit value out), so it is handed over as it is.
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(loop)),
                                 argument, 0, &id);
    if (!thread) {
        InterlockedDecrement(&runningThreads);
        FreeLibrary(held);
        CancelModuleThread();
        return false;
    }
    // The thread holds a handle of its own for whoever joins it.
    CloseHandle(thread);
    *threadId = id;
    return true;
}

void EndThread(std::uint32_t exitCode) {
    HMODULE self = OwnModule(false);
    ForgetModuleThread(GetCurrentThreadId());
    InterlockedDecrement(&runningThreads);
    // Never returns: the module may go the moment its reference does.
    FreeLibraryAndExitThread(self, exitCode);
}

std::int32_t RunningThreads() { return InterlockedCompareExchange(&runningThreads, 0, 0); }

ThreadHandle HoldOwnThread() {
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0))
        return nullptr;
    return self;
}

void JoinThread(ThreadHandle handle) {
    if (!handle) return;
    WaitForSingleObject(static_cast<HANDLE>(handle), INFINITE);
    CloseHandle(static_cast<HANDLE>(handle));
}

void ReleaseOwnThread(ThreadHandle handle) {
    if (handle) CloseHandle(static_cast<HANDLE>(handle));
}

static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(WakeSignal::storage), "a condition fits the wake signal");

namespace {
CONDITION_VARIABLE* ConditionOf(WakeSignal* signal) { return reinterpret_cast<CONDITION_VARIABLE*>(signal->storage); }
}  // namespace

void InitWake(WakeSignal* signal) { InitializeConditionVariable(ConditionOf(signal)); }
void DestroyWake(WakeSignal*) {}
void WaitWake(WakeSignal* signal, std::uint32_t milliseconds) {
    SleepConditionVariableSRW(ConditionOf(signal), &stateLock, milliseconds, 0);
}
void Wake(WakeSignal* signal) { WakeConditionVariable(ConditionOf(signal)); }

std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

bool ShutdownWakesBlockedCalls() { return false; }

void EnterStateLock() { AcquireSRWLockExclusive(&stateLock); }
void LeaveStateLock() { ReleaseSRWLockExclusive(&stateLock); }

void InitLock(RecursiveLock* lock) { InitializeCriticalSection(SectionOf(lock)); }
void DestroyLock(RecursiveLock* lock) { DeleteCriticalSection(SectionOf(lock)); }
void EnterLock(RecursiveLock* lock) { EnterCriticalSection(SectionOf(lock)); }
void LeaveLock(RecursiveLock* lock) { LeaveCriticalSection(SectionOf(lock)); }

void SleepMs(std::uint32_t milliseconds) { Sleep(milliseconds); }
void YieldThread() { Sleep(0); }
std::uint64_t MonotonicMs() { return GetTickCount64(); }

LibraryHandle LoadLibraryNamed(const char* path) { return LoadLibraryA(path); }
void* FindSymbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void FreeLibraryHandle(LibraryHandle library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

bool ModuleDirectory(char* out, std::size_t capacity) {
    if (capacity == 0) return false;
    out[0] = 0;
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&ModuleDirectory), &self))
        return true;
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return true;
    path[n] = 0;
    char* slash = strrchr(path, '\\');
    if (!slash) return true;
    std::size_t length = static_cast<std::size_t>(slash - path) + 1;
    if (length + 1 > capacity) return false;
    memcpy(out, path, length);
    out[length] = 0;
    return true;
}

// The C run-time's vsnprintf bounds the text by the caller's capacity alone
// (wvsprintfA stops at 1024 characters, which cut long request texts).
int FormatLine(char* out, std::size_t capacity, const char* format, ...) {
    if (capacity == 0) return -1;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out, capacity, format, args);
    va_end(args);
    if (n < 0 || static_cast<std::size_t>(n) >= capacity) {
        out[0] = 0;
        return -1;
    }
    return n;
}

}  // namespace quillo::platform
