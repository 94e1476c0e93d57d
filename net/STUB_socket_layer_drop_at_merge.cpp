// TEMPORARY stand-in for the socket layer so that the transfer object builds
// and its tests run before the socket layer is merged. Drop at merge.
#include "net/socket_layer.h"

namespace quillo {

std::int32_t stubSocketUsers = 0;

StatusCode StartSocketLayer() {
    ++stubSocketUsers;
    return StatusOk;
}

void StopSocketLayer() { --stubSocketUsers; }

}  // namespace quillo
