// CInetFactory, the browser-services factory: its instance record. The
// factory hands out transfer objects that carry its default proxies; those
// made through IZebBrowserServices are kept in its list and receive their
// completions from its Idle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quillo/interfaces.h"
#include "transfer/transfer_record.h"

namespace quillo {

// The fields after InstanceHead, in their binding order. CreateHook fills
// every one of them.
struct FactoryRecord {
    char httpProxyHost[ProxyHostCapacity];  // empty: no default HTTP proxy
    std::int32_t httpProxyPort;             // -1 when none is set
    char ftpProxyHost[ProxyHostCapacity];
    std::int32_t ftpProxyPort;
    // The factory holds one start of the socket layer, owed back at destroy.
    // CreateTransfer may run on any thread (inside a callback on a worker).
    std::atomic<std::uint32_t> socketsStarted;
    // listHead and listTail; the list holds no references.
    FactoryList list;
};

// A whole CInetFactory instance record, as the host allocates it.
struct CInetFactoryInstance {
    InstanceHead head;
    FactoryRecord factory;
};
static_assert(offsetof(CInetFactoryInstance, factory) == sizeof(InstanceHead), "the record follows the head");
static_assert(offsetof(FactoryRecord, list) % alignof(void*) == 0, "the list fields are naturally aligned");
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a plain 32-bit field");

inline FactoryRecord* FactoryOf(void* instance) { return &static_cast<CInetFactoryInstance*>(instance)->factory; }

}  // namespace quillo
