// TEMPORARY until the URL parser is merged: its header replaces this one.
#pragma once

#include <cstdint>

#include "quillo/interfaces.h"

namespace quillo {

StatusCode SplitUrl(char* text, ParsedUrl* out);
std::int32_t ParseStatusCode(const char* text);

}  // namespace quillo
