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

// Runs proc(argument) on a worker thread of the module and returns at once:
// on an idle worker when one waits, else on a new thread with the system's
// default stack size (the host's stream and status objects run on it too).
// The worker's id (CurrentThreadId on it) is fixed before proc runs, so the
// starter need not wait for it. *run names the run while it is not null:
// there is nothing to close or wait for, since the end of a run is told by
// what it runs. After a run the worker waits a short while for the next one
// (a bounded number of them wait at once) and otherwise ends. From its start
// to its end a worker counts in RunningThreads, idle or not, and the module
// stays mapped under it: on Windows the thread holds a reference on the
// module from its start to its end (FreeLibraryAndExitThread); elsewhere
// the module is linked never to be unmapped. False when no worker waits and
// no thread could be made, or as many as the thread registry holds (4,096)
// already run; the outs are then untouched.
bool RunOnWorker(ThreadProc proc, void* argument, ThreadHandle* run, std::uint32_t* threadId);
// For tests: RunOnWorker makes no new thread while `most` threads of the
// module run (0 or anything above the registry's size: as many as it holds).
void LimitModuleThreads(int most);
// Workers that wait for a run now.
std::int32_t IdleWorkers();
// The workers there are now run nothing more: no run is handed to the idle
// ones (EndIdleWorkers ends them), the running ones end after their run, and
// the next run is on a new thread. For the socket layer's stop: a thread
// that used Windows Sockets before the library was let go of connects to
// nothing once it is started again (so under wine).
void RetireWorkers();
// Ends the workers that wait idle now and returns once each has left the
// module's code (joined): how many. Workers that go idle later are not
// ended.
int EndIdleWorkers();
// How many EndIdleWorkers has ended since this was last asked.
int TakeEndedWorkers();
// The module's threads that have started and not ended, idle workers too.
std::int32_t RunningThreads();
// Whether the calling thread is one of the module's workers. A thread that
// runs module code must never wait for another such thread, which may be
// waiting for it.
bool OnModuleThread();
// Before a wait for the module thread `target` to end: false when the
// calling module thread must not wait, because `target` waits (directly or
// through others) for it. Otherwise the wait is noted until EndWaitFor.
bool BeginWaitFor(std::uint32_t target);
void EndWaitFor();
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
