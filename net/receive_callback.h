// The function through which a protocol client hands over what it receives.
#pragma once

#include <cstdint>

#include "quillo/types.h"

namespace quillo {

// Called once per received block with status 0, and once at the end with no
// data (the final call) carrying the outcome. A block call that returns
// nonzero asks the client to stop; the client then makes its final call with
// that value. The context is the value the starter gave the client.
using ReceiveCallback = StatusCode (*)(StatusCode status, std::uint32_t length, const void* data,
                                       std::uintptr_t context);

}  // namespace quillo
