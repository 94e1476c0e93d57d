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

// The shared pair: QueryInterface goes to the outer object, AddRef counts
// on both the object and the outer object.
StatusCode SharedQueryInterface(void* owner, const ZebId* iid, void** out);
std::uint32_t SharedAddRef(void* owner, std::int32_t* referenceCount);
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
    std::int32_t referenceCount = 0;
};

// Each interface's own Release calls this with its concrete type, whose
// TearDown() runs when the last reference goes.
template <class Object>
std::uint32_t ReleaseInterfaceObject(Object* self) {
    std::int32_t count = --self->referenceCount;
    void* owner = self->owner;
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
    object->referenceCount = 1;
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
