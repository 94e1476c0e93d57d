// The module's own threads, known by their ids, and who of them waits for
// whom: the same in both builds, over the platform's thread ids and state
// lock.
#include <atomic>

#include "platform/platform.h"
#include "platform/thread_registry.h"

namespace quillo::platform {

namespace {
// The ids of the running threads started here; a slot holds 0 when free.
// A thread that the table could not hold would be unknown to the check of
// who waits for whom, so no more threads are started than it holds: each
// start reserves a slot first (threadsReserved), its EndThread gives it back.
constexpr int TrackedThreads = 4096;
std::atomic<std::uint32_t> moduleThreads[TrackedThreads];
std::atomic<int> threadsReserved{0};
std::atomic<int> threadLimit{TrackedThreads};
// The module thread each one waits for, 0 for none; changed under the state
// lock, so that two threads about to wait for each other see it.
std::uint32_t waitsFor[TrackedThreads];
// One past the highest slot ever taken: slots are taken lowest first, so the
// searches stop at the most threads that ever ran at once, not the table's end.
std::atomic<int> slotsUsed{0};

int SlotOf(std::uint32_t id) {
    const int used = slotsUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i)
        if (moduleThreads[i].load(std::memory_order_relaxed) == id) return i;
    return -1;
}

}  // namespace

bool ReserveModuleThread() {
    const int limit = threadLimit.load();
    int reserved = threadsReserved.load();
    do {
        if (reserved >= limit) return false;
    } while (!threadsReserved.compare_exchange_weak(reserved, reserved + 1));
    return true;
}

void CancelModuleThread() { threadsReserved.fetch_sub(1); }

void ForgetModuleThread(std::uint32_t id) {
    const int slot = SlotOf(id);
    if (slot >= 0) moduleThreads[slot].store(0);
    CancelModuleThread();
}

void LimitModuleThreads(int most) { threadLimit.store(most > 0 && most < TrackedThreads ? most : TrackedThreads); }

void EnterModuleThread() {
    const std::uint32_t id = CurrentThreadId();
    for (int i = 0; i < TrackedThreads; ++i) {
        std::uint32_t expected = 0;
        if (!moduleThreads[i].compare_exchange_strong(expected, id)) continue;
        int used = slotsUsed.load();
        while (used <= i && !slotsUsed.compare_exchange_weak(used, i + 1)) {
        }
        return;
    }
}

bool BeginWaitFor(std::uint32_t target) {
    const std::uint32_t self = CurrentThreadId();
    EnterStateLock();
    const int mine = SlotOf(self);
    bool mayWait = true;
    if (mine >= 0) {
        // Follow who waits for whom from the target; reaching this thread
        // would close a circle in which nobody ever goes on.
        std::uint32_t next = target;
        for (int step = 0; step < TrackedThreads && next != 0; ++step) {
            if (next == self) {
                mayWait = false;
                break;
            }
            const int slot = SlotOf(next);
            next = slot >= 0 ? waitsFor[slot] : 0;
        }
        if (mayWait) waitsFor[mine] = target;
    }
    LeaveStateLock();
    return mayWait;
}

void EndWaitFor() {
    const std::uint32_t self = CurrentThreadId();
    EnterStateLock();
    const int mine = SlotOf(self);
    if (mine >= 0) waitsFor[mine] = 0;
    LeaveStateLock();
}

bool OnModuleThread() { return ModuleThreadIdInUse(CurrentThreadId()); }

bool ModuleThreadIdInUse(std::uint32_t id) { return SlotOf(id) >= 0; }

}  // namespace quillo::platform
