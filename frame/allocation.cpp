/*
 * Routes the module's memory through host allocators: interface blocks use the one passed in,
 * everything else the pointer SetModuleAllocatorFrom stored last.
 */
#include "frame/allocation.h"

#include <new>

namespace quillo {

std::atomic<IZebAllocator*> moduleAllocator{nullptr};

void SetModuleAllocatorFrom(void* record) { moduleAllocator.store(HeadOf(record)->allocator); }

void* HostAllocate(std::uint32_t size, IZebAllocator* allocator) {
    void* block = allocator->Allocate(size);
    while (!block) {
        // Read again each round, so a handler that uninstalls itself ends the loop with null.
        std::new_handler handler = std::get_new_handler();
        if (!handler) return nullptr;
        handler();
        block = allocator->Allocate(size);
    }
    return block;
}

void HostFree(void* block, IZebAllocator* allocator) { allocator->Free(block); }

void* ModuleAllocate(std::size_t size) {
    IZebAllocator* allocator = moduleAllocator.load();
    // Allocate takes 32 bits; a larger size would be cut down to a smaller block.
    if (!allocator || size > UINT32_MAX) return nullptr;
    return allocator->Allocate(static_cast<std::uint32_t>(size));
}

void ModuleFree(void* block) {
    IZebAllocator* allocator = moduleAllocator.load();
    if (!block || !allocator) return;
    allocator->Free(block);
}

}  // namespace quillo
