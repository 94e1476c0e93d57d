// What the platform halves share of the module's thread registry.
#pragma once

#include <cstdint>

namespace quillo::platform {

// Before StartThread makes a thread: false when the registry is full, and
// no thread may be made. A thread that is then not made gives it back with
// CancelModuleThread; one that is made, at its EndThread.
bool ReserveModuleThread();
void CancelModuleThread();
// Takes a module thread out of the registry at its EndThread, and gives
// back its reservation.
void ForgetModuleThread(std::uint32_t id);
// Whether a running module thread holds this id.
bool ModuleThreadIdInUse(std::uint32_t id);

}  // namespace quillo::platform
