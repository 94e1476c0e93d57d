/*
 * Holds the untyped half of the interface-object pattern, leaving identity and lifetime to the
 * outer object.
 */
#include "frame/interface_object.h"

namespace quillo {

std::atomic<std::int32_t> liveObjects{0};
std::atomic<std::int32_t> liveInstances{0};

StatusCode SharedQueryInterface(void* owner, const ZebId* iid, void** out) {
    return OuterObjectOf(owner)->QueryInterface(iid, out);
}

std::uint32_t SharedAddRef(void* owner, std::atomic<std::int32_t>* referenceCount) {
    OuterObjectOf(owner)->AddRef();
    return static_cast<std::uint32_t>(referenceCount->fetch_add(1, std::memory_order_relaxed) + 1);
}

// Drops one of the two outer references taken at creation; ReleaseInterfaceObject still holds
// another, so the owner outlives this call.
void DestroyInterfaceBlock(void* block, void* owner) {
    HostFree(block, HeadOf(owner)->allocator);
    liveObjects.fetch_sub(1);
    OuterObjectOf(owner)->Release();
}

}  // namespace quillo
