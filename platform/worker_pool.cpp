// The module's workers: a thread that has run its job waits a while for the
// next one instead of ending, so that a burst of transfers does not map,
// touch and unmap a fresh stack for each (the kernel's share of a start was
// most of its cost). The same in both builds, over what each half provides.
//
// A worker is idle only under the state lock and only in the stack below;
// whoever takes it off the stack (a start handing it a job, EndIdleWorkers
// ending it, or the worker itself when its wait is over) decides what it
// does next, so exactly one of them does.
#include <atomic>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/thread_registry.h"

namespace quillo::platform {

namespace {

// Bounds of the idle set. 16: a host that runs many transfers at once hands
// each ending worker the next start within a moment, so few wait at any
// time; what waits beyond that is memory (its stack's touched pages) for no
// start. 2 s: longer than the gaps between the transfers of a burst or of a
// host's sequence, short enough that a host unloading without asking
// DllCanUnloadNow (on Windows the idle workers pin the module) waits little.
constexpr std::int32_t IdleWorkersKept = 16;
constexpr std::uint32_t IdleWorkerMs = 2000;

// Counted up by RetireWorkers: a worker of an earlier period is handed no
// run, and one whose run started in one ends after it instead of waiting.
std::atomic<std::uint32_t> workerPeriod{0};

struct Worker {
    WakeSignal wake;
    // The job: the first one set by the start that made the thread, later
    // ones by the start that takes the worker off the idle stack.
    ThreadProc proc;
    void* argument;
    std::uint32_t id;
    std::uint32_t period; // the workerPeriod its runs started in
    bool ending;          // EndIdleWorkers took it: it ends and is joined
    ThreadHandle self;    // for the join
    Worker* below;        // on the idle stack
};

// Under the state lock. Last in, first out: the worker that ran last has the
// warmest stack, and the ones at the bottom are the ones whose wait ends.
Worker* idleTop = nullptr;
std::atomic<std::int32_t> idleCount{0};
// Ended by EndIdleWorkers and not yet taken by TakeEndedWorkers.
std::atomic<int> endedUntaken{0};

void Unlink(Worker* worker) {
    for (Worker** at = &idleTop; *at; at = &(*at)->below) {
        if (*at != worker) continue;
        *at = worker->below;
        idleCount.fetch_sub(1);
        return;
    }
}

std::uint32_t ZEB_CALL WorkerLoop(void* argument) {
    auto* me = static_cast<Worker*>(argument);
    EnterModuleThread();
    me->id = CurrentThreadId();
    me->self = HoldOwnThread();
    InitWake(&me->wake);
    bool joined = false;
    for (;;) {
        me->proc(me->argument);
        EnterStateLock();
        if (idleCount.load() >= IdleWorkersKept || me->period != workerPeriod.load()) {
            LeaveStateLock();
            break;
        }
        me->proc = nullptr;
        me->below = idleTop;
        idleTop = me;
        idleCount.fetch_add(1);
        const std::uint64_t until = MonotonicMs() + IdleWorkerMs;
        for (;;) {
            if (me->proc || me->ending) break;
            const std::uint64_t now = MonotonicMs();
            if (now >= until) {
                Unlink(me);
                break;
            }
            WaitWake(&me->wake, static_cast<std::uint32_t>(until - now));
        }
        const bool again = me->proc != nullptr;
        joined = me->ending;
        LeaveStateLock();
        if (!again) break;
    }
    DestroyWake(&me->wake);
    if (!joined) ReleaseOwnThread(me->self);
    std::free(me);
    EndThread(0);
    return 0;
}

}  // namespace

bool RunOnWorker(ThreadProc proc, void* argument, ThreadHandle* run, std::uint32_t* threadId) {
    EnterStateLock();
    Worker* idle = idleTop;
    // One of an earlier period is left for EndIdleWorkers.
    if (idle && idle->period == workerPeriod.load()) {
        idleTop = idle->below;
        idleCount.fetch_sub(1);
        idle->proc = proc;
        idle->argument = argument;
        *run = idle;
        *threadId = idle->id;
        Wake(&idle->wake);
        LeaveStateLock();
        return true;
    }
    LeaveStateLock();
    auto* made = static_cast<Worker*>(std::calloc(1, sizeof(Worker)));
    if (!made) return false;
    made->proc = proc;
    made->argument = argument;
    made->period = workerPeriod.load();
    std::uint32_t id = 0;
    if (!StartModuleThread(WorkerLoop, made, &id)) {
        std::free(made);
        return false;
    }
    // The new thread may have run its job and gone by now: only the value
    // of its address is handed out.
    *run = made;
    *threadId = id;
    return true;
}

std::int32_t IdleWorkers() { return idleCount.load(); }

void RetireWorkers() { workerPeriod.fetch_add(1); }

int EndIdleWorkers() {
    ThreadHandle ending[IdleWorkersKept];
    int count = 0;
    EnterStateLock();
    while (idleTop && count < IdleWorkersKept) {
        Worker* worker = idleTop;
        idleTop = worker->below;
        idleCount.fetch_sub(1);
        worker->ending = true;
        ending[count++] = worker->self;
        Wake(&worker->wake);
    }
    LeaveStateLock();
    for (int i = 0; i < count; ++i) JoinThread(ending[i]);
    endedUntaken.fetch_add(count);
    return count;
}

int TakeEndedWorkers() { return endedUntaken.exchange(0); }

}  // namespace quillo::platform
