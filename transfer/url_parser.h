// Splitting a URL text into a ParsedUrl.
#pragma once

#include <cstdint>

#include "quillo/interfaces.h"

namespace quillo {

// Splits text into out: scheme code, port, host, path and, for ftp, user,
// password (both percent-decoded) and transfer type. An http or ftp URL's
// fragment is left out. An https URL is read as an http one where https is
// served (httpsServed), and is an unknown scheme elsewhere. Lowers the letters before the text's first ":" in
// place, so the text must be writable; reads nothing beyond its end and
// writes nothing but the scheme letters and out.
// Returns 0, or ErrUnsupportedUrl for no text (or no record), an unknown
// scheme, an http or ftp host or port that is no host name, address or
// number, credentials in an http URL or decoding to a CR, LF or NUL, or a
// part too long for its field.
// After a failure out is partly written and must not be used.
StatusCode SplitUrl(char* text, ParsedUrl* out, bool httpsServed = false);

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
std::int32_t HexDigitValue(char c);

}  // namespace quillo
