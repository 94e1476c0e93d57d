/*
 * Scans past the first blank to the next digit, so the digits of the version are not read.
 */
#include "net/status_line.h"

#include <cstring>

#include "frame/text.h"

namespace quillo {

std::int32_t ParseStatusCode(const char* text) {
    if (!text) return 0;
    const char* blank = std::strchr(text, ' ');
    if (!blank) return 0;
    const char* digits = blank + std::strcspn(blank, "0123456789");
    return DecimalValue(digits);
}

}  // namespace quillo
