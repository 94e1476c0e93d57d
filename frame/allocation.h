// Allocation through the host: the process-wide moduleAllocator, the
// retrying HostAllocate for interface objects, and the module's general
// allocation for every other object and buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quillo/interfaces.h"

namespace quillo {

// Set by every CreateHook from the record's InstanceHead; none until then.
extern std::atomic<IZebAllocator*> moduleAllocator;

inline InstanceHead* HeadOf(void* record) { return static_cast<InstanceHead*>(record); }
void SetModuleAllocatorFrom(void* record);

// Allocate, and while that gives none and a new-handler is installed, call
// the handler and try again.
void* HostAllocate(std::uint32_t size, IZebAllocator* allocator);
void HostFree(void* block, IZebAllocator* allocator);

// General allocation: one try through moduleAllocator, none when it gives
// none or is not set. Release does nothing for none.
void* ModuleAllocate(std::size_t size);
void ModuleFree(void* block);

// Base of the module's own C++ objects (protocol clients): new gives none
// instead of throwing when the host has no memory, delete goes back to the
// host's allocator.
struct ModuleObject {
    static void* operator new(std::size_t size) noexcept { return ModuleAllocate(size); }
    static void operator delete(void* block) noexcept { ModuleFree(block); }
};

}  // namespace quillo
