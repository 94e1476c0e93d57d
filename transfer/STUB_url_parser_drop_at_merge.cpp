// TEMPORARY stand-in for the URL parser so that the transfer object builds
// and its tests run before the parser is merged. Drop at merge.
#include "transfer/url_parser.h"

namespace quillo {

StatusCode SplitUrl(char*, ParsedUrl*) { return ErrUnsupportedUrl; }

std::int32_t ParseStatusCode(const char* text) {
    if (!text) return 0;
    while (*text && *text != ' ') ++text;
    if (!*text) return 0;
    while (*text && (*text < '0' || *text > '9')) ++text;
    std::int32_t code = 0;
    while (*text >= '0' && *text <= '9') code = code * 10 + (*text++ - '0');
    return code;
}

}  // namespace quillo
