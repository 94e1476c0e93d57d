#include "transfer/module_lock.h"

#include "platform/platform.h"

namespace quillo {

namespace {
platform::RecursiveLock moduleLock;
std::int32_t lockUses = 0;
std::uint32_t lockCreations = 0;
}  // namespace

void TakeLockUse() {
    if (lockUses == 0) {
        platform::InitLock(&moduleLock);
        ++lockCreations;
    }
    ++lockUses;
}

void DropLockUse() {
    if (--lockUses == 0) platform::DestroyLock(&moduleLock);
}

void EnterModuleLock() { platform::EnterLock(&moduleLock); }
void LeaveModuleLock() { platform::LeaveLock(&moduleLock); }

std::int32_t ModuleLockUses() { return lockUses; }
std::uint32_t ModuleLockCreations() { return lockCreations; }

}  // namespace quillo
