// What the platform halves share of the module's thread registry.
#pragma once

#include <cstdint>

namespace quillo::platform {

// Takes a module thread out of the registry at its EndThread.
void ForgetModuleThread(std::uint32_t id);
// Whether a running module thread holds this id.
bool ModuleThreadIdInUse(std::uint32_t id);

}  // namespace quillo::platform
