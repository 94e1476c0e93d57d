/*
 * Counts uses of one lock, creating it when the count leaves zero and destroying it on the return
 * to zero.
 */
#include "transfer/module_lock.h"

#include "platform/platform.h"

namespace quillo {

namespace {
platform::RecursiveLock moduleLock;
// Under the state lock.
std::int32_t lockUses = 0;
std::uint32_t lockCreations = 0;
}  // namespace

void TakeLockUse() {
    platform::StateLockHeld held;
    if (lockUses == 0) {
        platform::InitLock(&moduleLock);
        ++lockCreations;
    }
    ++lockUses;
}

void DropLockUse() {
    platform::StateLockHeld held;
    if (--lockUses == 0) platform::DestroyLock(&moduleLock);
}

// Neither call checks lockUses: with no use taken, there is no initialised lock to enter.
void EnterModuleLock() { platform::EnterLock(&moduleLock); }
void LeaveModuleLock() { platform::LeaveLock(&moduleLock); }

std::int32_t ModuleLockUses() {
    platform::StateLockHeld held;
    // A snapshot, possibly stale once the state lock is released.
    return lockUses;
}
std::uint32_t ModuleLockCreations() {
    platform::StateLockHeld held;
    return lockCreations;
}

}  // namespace quillo
