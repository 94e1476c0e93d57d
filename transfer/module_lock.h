// moduleLock: the module's one lock, re-entrant for the thread that holds it.
// It guards every factory's list with the link fields of the records in it,
// and the changes of pendingEvent in idle modes 1 and 2. It is held only for
// those few steps, never while anything of a caller's is called. It exists
// while at least one use is taken; uses are taken and given back by the
// class hooks, on whichever thread runs them (a last release inside a
// callback runs a DestroyHook on a worker), under the state lock. Whoever
// enters it holds a use for as long, through the instance it works for.
#pragma once

#include <cstdint>

namespace quillo {

void TakeLockUse();  // the first use creates the lock
void DropLockUse();  // the last use destroys it
void EnterModuleLock();
void LeaveModuleLock();

std::int32_t ModuleLockUses();
// How many times the lock has been created since the module was loaded.
std::uint32_t ModuleLockCreations();

// Holds moduleLock for the life of a scope.
class ModuleLockHeld {
public:
    ModuleLockHeld() { EnterModuleLock(); }
    ~ModuleLockHeld() { LeaveModuleLock(); }
    ModuleLockHeld(const ModuleLockHeld&) = delete;
    ModuleLockHeld& operator=(const ModuleLockHeld&) = delete;
};

}  // namespace quillo
