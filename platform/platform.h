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

// Starts a thread that runs module code, with the system's default stack
// size (the host's stream and status objects run on it too), running at
// once. Its id (CurrentThreadId on it) is fixed before it runs, so the
// starter need not wait for it. From here until its EndThread it counts in
// RunningThreads, and the module stays mapped under it: on Windows the
// thread holds a reference on the module, taken here, given back by
// EndThread; elsewhere the module is linked never to be unmapped. False when
// no thread could be made, or as many as the thread registry holds (4,096)
// already run; the outs are then untouched.
bool StartThread(ThreadProc proc, void* argument, ThreadHandle* handle, std::uint32_t* threadId);
// For tests: StartThread refuses while `most` threads of the module run
// (0 or anything above the registry's size: as many as it holds).
void LimitModuleThreads(int most);
// The last call of a thread started with StartThread, made at the outermost
// level of its procedure with nothing left to run there: it leaves the
// count and, on Windows, ends the thread and gives back its module
// reference in one step (FreeLibraryAndExitThread), so it returns only on
// POSIX, where the procedure then returns at once.
void EndThread(std::uint32_t exitCode);
// Threads started and not yet at their EndThread.
std::int32_t RunningThreads();
// Called first by a thread started with StartThread, and undone by its
// EndThread: OnModuleThread then tells, on any thread, whether it is one of
// them. A thread that runs module code must never wait for another such
// thread, which may be waiting for it.
void EnterModuleThread();
bool OnModuleThread();
// Before a wait for the module thread `target` to end: false when the
// calling module thread must not wait, because `target` waits (directly or
// through others) for it. Otherwise the wait is noted until EndWaitFor.
bool BeginWaitFor(std::uint32_t target);
void EndWaitFor();
// Waits until the thread has ended; the handle stays valid until closed.
void WaitThread(ThreadHandle handle);
// Gives up the handle; a running thread goes on and cleans up by itself.
void CloseThread(ThreadHandle handle);
std::uint32_t CurrentThreadId();

// True where shutting a socket down wakes a call that another thread has
// blocked on it (POSIX). Under wine it wakes nothing, and a Windows build
// cannot tell wine from Windows, so there no socket call blocks for longer
// than a short wait that looks at the socket's slot again.
bool ShutdownWakesBlockedCalls();

// ---- the state lock: one process-wide lock made statically, so it exists
// before the first class hook and after the last. It guards the module-wide
// state that hooks change on whichever thread runs them (the socket layer's
// start count and binding, the module lock's use count). Not re-entrant, and
// never held while anything outside the module is called but the system.
void EnterStateLock();
void LeaveStateLock();

class StateLockHeld {
public:
    StateLockHeld() { EnterStateLock(); }
    ~StateLockHeld() { LeaveStateLock(); }
    StateLockHeld(const StateLockHeld&) = delete;
    StateLockHeld& operator=(const StateLockHeld&) = delete;
};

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
