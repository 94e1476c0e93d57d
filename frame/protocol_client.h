// What the transfer service shares with its protocol clients (the HTTP and
// the FTP client): the base through which a transfer record deletes a client
// of either kind, and the callback that takes the client's received blocks.
#pragma once

#include <cstdint>

#include "frame/allocation.h"
#include "quillo/types.h"

namespace quillo {

struct ProtocolClient : ModuleObject {
    virtual ~ProtocolClient() = default;
};

// Called once per received block with status 0, and once at the end with
// no data (the final call). A nonzero result of a block call asks the client
// to stop; its final call then carries that value as the status.
using ReceiveCallback = StatusCode (*)(StatusCode status, std::uint32_t length, const void* data,
                                       std::uintptr_t context);

}  // namespace quillo
