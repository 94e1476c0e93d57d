// What the protocol clients share with the transfers that run them: the base
// a transfer record owns them through, the header table a request is made
// from and a response's headers go into, and the size of the receive buffer
// every client is given.
#pragma once

#include <cstdint>

#include "frame/allocation.h"

namespace quillo {

constexpr std::int32_t HeaderSlots = 15;
constexpr std::int32_t HeaderTextCapacity = 100;  // 99 characters and the terminator

// Request headers before a transfer, response headers after it. Pointer
// free, so it has one size in both builds.
struct HeaderTable {
    char names[HeaderSlots][HeaderTextCapacity];
    char values[HeaderSlots][HeaderTextCapacity];
    std::int32_t count;  // entries 0 to count-1 are meaningful
};
static_assert(sizeof(HeaderTable) == 3004, "HeaderTable is 3004 bytes");

constexpr std::uint32_t ReceiveBufferSize = 32768;

// Base of the protocol clients (the HTTP and FTP clients) a record owns, so
// that the record deletes them through their virtual destructors without
// knowing their kind.
struct ProtocolClient : ModuleObject {
    virtual ~ProtocolClient() = default;
    // Closes every connection the client holds; an FTP session left open
    // says Quit first, so the server sees its end at once.
    virtual void CloseConnections() = 0;
};

}  // namespace quillo
