// The interface-object pattern every interface of the module follows: the
// operations, the owning instance record and a reference count. The record
// begins with InstanceHead, so the owner is also the outer object, which
// alone decides what interfaces the instance has.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "frame/allocation.h"
#include "quillo/interfaces.h"

namespace quillo {

// Count of interface objects alive in the process.
extern std::atomic<std::int32_t> liveObjects;
// Count of instance records between a successful CreateHook and their
// DestroyHook: the host still calls into the module for each of them.
extern std::atomic<std::int32_t> liveInstances;

// The shared pair: QueryInterface goes to the outer object, AddRef counts
// on both the object and the outer object.
StatusCode SharedQueryInterface(void* owner, const ZebId* iid, void** out);
std::uint32_t SharedAddRef(void* owner, std::atomic<std::int32_t>* referenceCount);
// Gives the block back and drops the reference held for its existence.
void DestroyInterfaceBlock(void* block, void* owner);

template <class Interface>
class InterfaceObject : public Interface {
public:
    using InterfaceType = Interface;

    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override {
        return SharedQueryInterface(owner, iid, out);
    }
    std::uint32_t ZEB_CALL AddRef() override { return SharedAddRef(owner, &referenceCount); }

    void* owner = nullptr;
    // Counted from any thread: a caller may AddRef and Release from inside
    // a callback on a worker while its own thread does the same.
    std::atomic<std::int32_t> referenceCount{0};
};
static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t), "the count is a plain 32-bit field");
static_assert(sizeof(InterfaceObject<IZebUnknown>) == 3 * sizeof(void*), "operations, owner, reference count");

// Each interface's own Release calls this with its concrete type, whose
// TearDown() runs when the last reference goes: on whichever thread drops
// the count to zero, exactly once.
template <class Object>
std::uint32_t ReleaseInterfaceObject(Object* self) {
    // Read first: once the count is down, another thread may end the object.
    void* owner = self->owner;
    std::int32_t count = self->referenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        self->TearDown();
        self->~Object();
        DestroyInterfaceBlock(self, owner);
    }
    OuterObjectOf(owner)->Release();
    return static_cast<std::uint32_t>(count);
}

// The InterfaceCreator of every interface: a new object holding one
// reference, two more on the outer object, one more live object, then the
// interface's own SetUp().
template <class Object>
StatusCode ZEB_CALL CreateInterfaceObject(void* record, void** out) {
    void* block = HostAllocate(static_cast<std::uint32_t>(sizeof(Object)), HeadOf(record)->allocator);
    if (!block) {
        *out = nullptr;
        return ErrOutOfMemory;
    }
    auto* object = new (block) Object();
    object->owner = record;
    object->referenceCount.store(1, std::memory_order_relaxed);
    OuterObjectOf(record)->AddRef();
    OuterObjectOf(record)->AddRef();
    liveObjects.fetch_add(1);
    object->SetUp();
    *out = static_cast<typename Object::InterfaceType*>(object);
    return StatusOk;
}

// The record behind an interface object of the module.
template <class Record, class Interface>
Record* RecordOf(Interface* object) {
    return static_cast<Record*>(static_cast<InterfaceObject<Interface>*>(object)->owner);
}

}  // namespace quillo
