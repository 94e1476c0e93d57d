// Feeds arbitrary texts to SplitUrl and checks, for every input, what the
// parser promises its callers whatever the text: each field's text ends
// inside the field with nothing behind it, the scheme and transfer type hold
// known values, the host is a piece of the URL (for http and ftp made only
// of what a host name or address holds, and the path free of the fragment),
// the decoded credentials hold no byte that ends a command line, and the
// caller's text changed only where its scheme letters were lowered. Each
// text is parsed with https served and without: without, no https URL is
// taken; with, an https URL is held to the rules of an http one, and every
// other text parses exactly as without. The address sanitizer catches any
// read past the text's end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame/text.h"
#include "transfer/url_parser.h"

using namespace quillo;

namespace {

constexpr std::uint32_t kOldScheme = 0xEEu;
constexpr std::uint32_t kOldType = 77;

#define URL_CHECK(condition)                                                 \
    do {                                                                     \
        if (!(condition)) {                                                  \
            std::fprintf(stderr, "url_fuzzer: broken: %s\n", #condition);   \
            std::abort();                                                    \
        }                                                                    \
    } while (0)

template <std::size_t N>
bool EndsInside(const char (&field)[N]) {
    std::size_t length = BoundedLength(field, N);
    if (length == N) return false;
    for (std::size_t i = length; i < N; ++i)
        if (field[i]) return false;
    return true;
}

bool KnownScheme(std::uint32_t scheme, bool httpsServed) {
    return scheme == SchemeFtp || scheme == SchemeHttp || scheme == SchemeMailto || scheme == SchemeNntp ||
           scheme == SchemeFile || (httpsServed && scheme == SchemeHttps);
}

bool IsHttp(std::uint32_t scheme) { return scheme == SchemeHttp || scheme == SchemeHttps; }

struct Parse {
    StatusCode result;
    ParsedUrl parsed;
};

Parse Checked(const std::uint8_t* data, std::size_t size, bool httpsServed) {
    // Exactly the input and one terminating zero: nothing for the parser to
    // read beyond. Bytes after an embedded zero are not part of the text and
    // must stay as they are too.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::unique_ptr<char[]> before(new char[size + 1]);
    if (size) std::memcpy(text.get(), data, size);
    text[size] = 0;
    std::memcpy(before.get(), text.get(), size + 1);

    Parse out;
    ParsedUrl& parsed = out.parsed;
    std::memset(&parsed, 0x5A, sizeof parsed);
    parsed.scheme = kOldScheme;
    parsed.transferType = kOldType;

    StatusCode result = SplitUrl(text.get(), &parsed, httpsServed);
    out.result = result;
    URL_CHECK(result == StatusOk || result == ErrUnsupportedUrl);

    URL_CHECK(EndsInside(parsed.host));
    URL_CHECK(EndsInside(parsed.path));
    URL_CHECK(EndsInside(parsed.user));
    URL_CHECK(EndsInside(parsed.password));

    URL_CHECK(parsed.scheme == kOldScheme || KnownScheme(parsed.scheme, httpsServed));
    URL_CHECK(parsed.transferType == kOldType || parsed.transferType <= 2);
    if (result == StatusOk) {
        URL_CHECK(KnownScheme(parsed.scheme, httpsServed));
        if (parsed.scheme == SchemeFtp)
            URL_CHECK(parsed.transferType <= 2);
        else
            URL_CHECK(parsed.transferType == kOldType && !parsed.user[0] && !parsed.password[0]);
        if (IsHttp(parsed.scheme)) URL_CHECK(parsed.path[0] == '/' && !std::strchr(parsed.host, '@'));
        // A port that reaches the connection is one it need not cut.
        if (IsHttp(parsed.scheme) || parsed.scheme == SchemeFtp)
            URL_CHECK(parsed.port >= 1 && parsed.port <= 65535);
        URL_CHECK(std::strpbrk(parsed.host, ":/") == nullptr);
        URL_CHECK(std::strstr(text.get(), parsed.host) != nullptr);
        URL_CHECK(std::strpbrk(parsed.user, "\r\n") == nullptr && std::strpbrk(parsed.password, "\r\n") == nullptr);
        if (IsHttp(parsed.scheme) || parsed.scheme == SchemeFtp) {
            const char* hostCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";
            URL_CHECK(std::strspn(parsed.host, hostCharacters) == std::strlen(parsed.host));
            // The fragment stays out of the path; a "#" there is a decoded
            // leading "%23", the path's own first character.
            const char* hash = std::strchr(parsed.path, '#');
            const std::size_t lead = IsHttp(parsed.scheme) ? 1 : 0;
            URL_CHECK(hash == nullptr || (hash == parsed.path + lead && !std::strchr(hash + 1, '#')));
        }
    }

    // Only the letters before the first ":" may have changed, and only to
    // their lower case.
    std::size_t schemePart = std::strcspn(before.get(), ":");
    for (std::size_t i = 0; i <= size; ++i)
        URL_CHECK(text[i] == (i < schemePart ? LowerAscii(before[i]) : before[i]));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Parse off = Checked(data, size, false);
    const Parse on = Checked(data, size, true);
    if (on.result == StatusOk && on.parsed.scheme == SchemeHttps) return 0;
    // Where no https URL was taken, serving https changes nothing.
    URL_CHECK(on.result == off.result);
    if (off.result == StatusOk) URL_CHECK(std::memcmp(&on.parsed, &off.parsed, sizeof on.parsed) == 0);
    return 0;
}
