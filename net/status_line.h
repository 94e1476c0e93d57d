// Reading the code out of an HTTP status line.
#pragma once

#include <cstdint>

namespace quillo {

// The number after the status line's first blank: "HTTP/1.0 404 Not Found"
// gives 404. No text, no blank, or no digit after the blank gives 0.
std::int32_t ParseStatusCode(const char* text);

}  // namespace quillo
