// The run-time binding of Windows Sockets: the table of entry points, the
// process-wide start count and the two helpers built on the table alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/winsock_api.h"
#include "quillo/types.h"

namespace quillo {

// Every entry point, bound by name in this order; the module reaches
// sockets only through it.
struct WinsockTable {
#define QUILLO_WINSOCK_FIELD(name, type) winsock::type name;
    QUILLO_WINSOCK_ENTRIES(QUILLO_WINSOCK_FIELD)
#undef QUILLO_WINSOCK_FIELD
};
static_assert(sizeof(WinsockTable) == winsock::EntryCount * sizeof(void*), "46 entry points");

// Written only while the layer starts from no user and after its last user
// stops, under the state lock. Every caller of an entry holds a start,
// directly or through its instance, so the table it reads stays bound.
extern WinsockTable winsockTable;

// Starts and stops come from the class hooks and the factory on whichever
// thread runs them, so they change the start count under the state lock.
// 0, ErrNoNetwork (library or a name not bound), ErrStartFailed (WSAStartup
// refused).
StatusCode StartSocketLayer();
void StopSocketLayer();
// Starts not matched by a stop.
std::int32_t SocketLayerUsers();

bool IsDottedAddress(const char* text);
// 0 resolved, 1 the dotted text does not fit capacity, 2 not resolved.
int ResolveHost(const char* name, char* out, std::size_t capacity);

}  // namespace quillo
