// The module's only road to the operating system: threads, the re-entrant
// lock, sleeping, dynamic libraries and bounded formatting. The win32 half
// calls the Windows API, the POSIX half pthreads, dlopen and snprintf.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quillo/types.h"

namespace quillo::platform {

// ---- threads
using ThreadProc = std::uint32_t(ZEB_CALL*)(void* argument);
using ThreadHandle = void*;

// Starts a thread with the default stack size, running at once. False when
// no thread could be made; the outs are then untouched.
bool StartThread(ThreadProc proc, void* argument, ThreadHandle* handle, std::uint32_t* threadId);
// Waits until the thread has ended; the handle stays valid until closed.
void WaitThread(ThreadHandle handle);
// Gives up the handle; a running thread goes on and cleans up by itself.
void CloseThread(ThreadHandle handle);
std::uint32_t CurrentThreadId();

// True where closing a socket wakes a call that another thread has blocked
// on it (Windows; wine's shutdown wakes nothing, its closesocket does). On
// POSIX only a shutdown wakes it, and a closed descriptor number is handed
// out again at once, so a socket in use must never be closed there.
bool ClosingSocketWakesBlockedCalls();

// ---- the re-entrant lock, in storage of the caller's
struct RecursiveLock {
    alignas(16) unsigned char storage[64];
};
void InitLock(RecursiveLock* lock);
void DestroyLock(RecursiveLock* lock);
void EnterLock(RecursiveLock* lock);
void LeaveLock(RecursiveLock* lock);

// ---- time
void SleepMs(std::uint32_t milliseconds);
void YieldThread();  // gives up the rest of the time slice (a sleep of 0)
std::uint64_t MonotonicMs();

// ---- dynamic libraries
using LibraryHandle = void*;
LibraryHandle LoadLibraryNamed(const char* path);
void* FindSymbol(LibraryHandle library, const char* name);
void FreeLibraryHandle(LibraryHandle library);
// The directory of the file this module was loaded from, with a trailing
// separator; empty when it cannot be found. False when it does not fit.
bool ModuleDirectory(char* out, std::size_t capacity);

// ---- bounded formatting of protocol lines
// Formats into out (printf conventions); the result is the length written,
// or -1 when the text does not fit the capacity with its terminator (out is
// then empty). Never writes beyond the capacity.
int FormatLine(char* out, std::size_t capacity, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

}  // namespace quillo::platform
