// TEMPORARY until the socket layer is merged: its header replaces this one.
#pragma once

#include "quillo/types.h"

namespace quillo {

StatusCode StartSocketLayer();
void StopSocketLayer();

}  // namespace quillo
