// What the platform halves and the worker pool share of the module's
// threads.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace quillo::platform {

// Before a module thread is made: false when the registry is full, and no
// thread may be made. A thread that is then not made gives it back with
// CancelModuleThread; one that is made, at its EndThread.
bool ReserveModuleThread();
void CancelModuleThread();
// Takes a module thread out of the registry at its EndThread, and gives
// back its reservation.
void ForgetModuleThread(std::uint32_t id);
// Whether a running module thread holds this id.
bool ModuleThreadIdInUse(std::uint32_t id);
// Called first by a module thread: OnModuleThread then tells it is one.
// Undone by its EndThread.
void EnterModuleThread();

// ---- what each half provides to the worker pool
// Makes a module thread that runs loop(argument), with the system's default
// stack size, its id fixed before it runs; the starter keeps no handle of
// it. The thread counts in RunningThreads until its EndThread, and holds a
// module reference on Windows.
bool StartModuleThread(ThreadProc loop, void* argument, std::uint32_t* threadId);
// The last call of a module thread, at the outermost level of its loop with
// nothing left to run there: it leaves the count and, on Windows, ends the
// thread and gives back its module reference in one step
// (FreeLibraryAndExitThread), so it returns only on POSIX, where the loop
// then returns at once.
void EndThread(std::uint32_t exitCode);
// A handle of the calling thread: another thread joins it with JoinThread,
// or the thread gives it up itself with ReleaseOwnThread, never both.
ThreadHandle HoldOwnThread();
void JoinThread(ThreadHandle handle);
void ReleaseOwnThread(ThreadHandle handle);
// What an idle worker waits on. Both calls with the state lock held; the
// wait lets go of it while it waits, and may end early: the waiter looks
// again at what it waits for.
struct WakeSignal {
    alignas(16) unsigned char storage[64];
};
void InitWake(WakeSignal* signal);
void DestroyWake(WakeSignal* signal);
void WaitWake(WakeSignal* signal, std::uint32_t milliseconds);
void Wake(WakeSignal* signal);

}  // namespace quillo::platform
