#include "transfer/url_parser.h"

#include <cstddef>
#include <cstring>

#include "frame/text.h"

namespace quillo {
namespace {

struct Scheme {
    const char* prefix;
    std::uint32_t code;
    std::int32_t defaultPort;  // 0: none, the record's port stays as it was
};

// Tried in this order; the first prefix that matches wins. https is known
// only where it is served: elsewhere it is an unknown scheme, as it always was.
constexpr Scheme schemes[] = {
    {"http://", SchemeHttp, 80},    {"https://", SchemeHttps, 443}, {"ftp://", SchemeFtp, 21},
    {"file://", SchemeFile, 0},     {"mailto://", SchemeMailto, 0}, {"nntp://", SchemeNntp, 0},
};

// http and https URLs are read alike; only their scheme and port differ.
bool IsHttpScheme(std::uint32_t code) { return code == SchemeHttp || code == SchemeHttps; }

// One text field of the record, filled piece by piece. A part that does not
// fit is refused rather than cut, since a shortened host or path would
// silently name something else; the refused field is left empty.
class FieldText {
public:
    template <std::size_t N>
    explicit FieldText(char (&field)[N]) : field_(field), capacity_(N) {}

    bool Append(const char* from, std::size_t length) {
        if (tooLong_ || length > capacity_ - 1 - length_) {
            tooLong_ = true;
            std::memset(field_, 0, capacity_);
            return false;
        }
        length_ += CopyText(field_ + length_, capacity_ - length_, from, length);
        return true;
    }

private:
    char* field_;
    std::size_t capacity_;
    std::size_t length_ = 0;
    bool tooLong_ = false;
};

// Scheme names are compared in lower case, and the caller keeps the lowered
// scheme: letters up to the first ":" (all of them without one) are lowered.
// Only a letter that changes is stored, so a text already in lower case is
// not written at all.
void LowerSchemePart(char* text) {
    for (; *text && *text != ':'; ++text) {
        char lowered = LowerAscii(*text);
        if (lowered != *text) *text = lowered;
    }
}

// The character that an escape "%XY" at `at` stands for, when the text up to
// `end` holds a whole one. A malformed escape, or one for the zero byte (which
// would end the text there), is not decoded: it stays as written.
bool DecodeEscape(const char* at, const char* end, char* decoded) {
    if (end - at < 3 || at[0] != '%') return false;
    std::int32_t high = HexDigitValue(at[1]);
    std::int32_t low = HexDigitValue(at[2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    *decoded = static_cast<char>(high * 16 + low);
    return true;
}

// The number after the host's ":", read the way atoi reads it: white space,
// a sign, then digits up to the first other character.
std::int32_t PortValue(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    std::int32_t value = DecimalValue(text);
    return negative ? -value : value;
}

// The port of an http or ftp URL, from just after its ":" to the end of the
// host part: blanks, a sign and digits, and nothing after them, since a
// port read up to its first other character would connect where the rest
// of the text says otherwise. 0 when it is no port.
std::int32_t StrictPortValue(const char* from, const char* to) {
    const char* p = from + std::strspn(from, " \t");
    if (p < to && (*p == '+' || *p == '-')) ++p;
    const char* digits = p;
    while (p < to && *p >= '0' && *p <= '9') ++p;
    if (p != to || p == digits) return 0;
    return PortValue(from);
}

// What a host name or an IPv4 address may hold. Anything else (a blank, an
// "@", a "%") would make the connection and the Host line name different
// servers.
bool IsHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// A percent-decoded part of the URL into its field. A refused part leaves
// the field empty, with nothing of it behind the terminator.
template <std::size_t N>
bool DecodeInto(char (&field)[N], const char* from, const char* to) {
    if (PercentDecode(from, static_cast<std::size_t>(to - from), field, N)) return true;
    std::memset(field, 0, N);
    return false;
}

// The ftp user name and password of "user[:password]@", each decoded
// whole. A decoded CR, LF or NUL, which would end the command it goes
// into, or a part too long for its field is refused.
bool SetCredentials(ParsedUrl* out, const char* from, const char* to) {
    const char* colon = static_cast<const char*>(std::memchr(from, ':', static_cast<std::size_t>(to - from)));
    if (!DecodeInto(out->user, from, colon ? colon : to)) return false;
    return !colon || DecodeInto(out->password, colon + 1, to);
}

// The path from just after the host's "/" (`rest`, or the "?" that ends the
// host part) to `end`, the end of the text or its fragment.
// An http path keeps its leading "/"; a leading escape is decoded (so
// ftp://host/%2Fetc names /etc), the rest stays encoded. For ftp a trailing
// ";type=X" names the transfer type and leaves the path; any other "=" is
// the path's own.
StatusCode SplitPath(const char* rest, const char* end, std::uint32_t scheme, ParsedUrl* out) {
    static const char TypeMark[] = ";type=";
    constexpr std::size_t TypeCut = sizeof TypeMark;  // the mark and its letter
    const bool http = IsHttpScheme(scheme);
    char lead = 0;
    const bool decodedLead = DecodeEscape(rest, end, &lead);
    if (decodedLead) rest += 3;
    const std::size_t restLength = static_cast<std::size_t>(end - rest);
    std::size_t keep = (http ? 1 : 0) + (decodedLead ? 1 : 0) + restLength;

    if (scheme == SchemeFtp) {
        out->transferType = 1;
        if (restLength >= TypeCut && std::memcmp(end - TypeCut, TypeMark, TypeCut - 1) == 0) {
            keep -= TypeCut;
            if (end[-1] == 'a') out->transferType = 0;
            if (end[-1] == 'd') out->transferType = 2;
        }
    }

    // The pieces in order, the cut taken off their end; the path is refused
    // only when what is kept does not fit.
    FieldText path(out->path);
    std::size_t room = keep;
    auto take = [&room](std::size_t length) {
        length = length < room ? length : room;
        room -= length;
        return length;
    };
    if (!path.Append("/", take(http ? 1 : 0)) || !path.Append(&lead, take(decodedLead ? 1 : 0)) ||
        !path.Append(rest, take(restLength)))
        return ErrUnsupportedUrl;
    return StatusOk;
}

}  // namespace

std::int32_t HexDigitValue(char c) { return detail::HexValue(c); }

StatusCode SplitUrl(char* text, ParsedUrl* out, bool httpsServed) {
    if (!out) return ErrUnsupportedUrl;
    std::memset(out->host, 0, sizeof out->host);
    std::memset(out->path, 0, sizeof out->path);
    std::memset(out->user, 0, sizeof out->user);
    std::memset(out->password, 0, sizeof out->password);
    if (!text) return ErrUnsupportedUrl;

    LowerSchemePart(text);
    const char* p = text + std::strspn(text, " \t");
    const Scheme* scheme = nullptr;
    for (const Scheme& candidate : schemes) {
        if (candidate.code == SchemeHttps && !httpsServed) continue;
        if (std::strncmp(p, candidate.prefix, std::strlen(candidate.prefix)) == 0) {
            scheme = &candidate;
            break;
        }
    }
    if (!scheme) return ErrUnsupportedUrl;
    out->scheme = scheme->code;
    if (scheme->defaultPort) out->port = scheme->defaultPort;
    p += std::strlen(scheme->prefix);
    // http and ftp URLs reach the wire. Their host part ends at the first
    // "/", "?" or "#" (so ftp://host:21?x names the host "host"), and a
    // fragment is the reader's own: it never reaches the request or a
    // command. The other schemes are only split, as they always were.
    const bool served = IsHttpScheme(scheme->code) || scheme->code == SchemeFtp;
    const char* end = served ? p + std::strcspn(p, "#") : p + std::strlen(p);
    const char* hostPartEnd = p + std::strcspn(p, served ? "/?#" : "/");
    const char* at = nullptr;  // the host part's last "@"
    for (const char* c = p; served && c < hostPartEnd; ++c)
        if (*c == '@') at = c;

    if (at) {
        // ftp://user:password@host: the last "@" of the host part ends the
        // credentials, so a user name may hold an "@" of its own. An http
        // URL carries none: its host part holding an "@" would make a reader
        // and the module see two different hosts.
        if (IsHttpScheme(scheme->code) || !SetCredentials(out, p, at)) return ErrUnsupportedUrl;
        p = at + 1;
    }

    if (!served) {
        const std::size_t hostLength = std::strcspn(p, ":/");
        if (!FieldText(out->host).Append(p, hostLength)) return ErrUnsupportedUrl;
        p += hostLength;
        if (*p == ':') {
            // A port the connection would cut to 16 bits would reach another one.
            std::int32_t port = PortValue(p + 1);
            if (port < 1 || port > 65535) return ErrUnsupportedUrl;
            out->port = port;
            p += std::strcspn(p, "/");
        }
    } else {
        const char* hostEnd = p;
        while (hostEnd < hostPartEnd && IsHostCharacter(*hostEnd)) ++hostEnd;
        if (!FieldText(out->host).Append(p, static_cast<std::size_t>(hostEnd - p))) return ErrUnsupportedUrl;
        if (hostEnd != hostPartEnd && *hostEnd != ':') return ErrUnsupportedUrl;
        if (*hostEnd == ':') {
            std::int32_t port = StrictPortValue(hostEnd + 1, hostPartEnd);
            if (port < 1 || port > 65535) return ErrUnsupportedUrl;
            out->port = port;
        }
        p = hostPartEnd;
    }

    if (p == end) {
        if (IsHttpScheme(scheme->code)) CopyText(out->path, sizeof out->path, "/");
        if (scheme->code == SchemeFtp) out->transferType = 1;
        return StatusOk;
    }
    // A query right after the host part is the root's: http://host?x=1
    // asks for /?x=1.
    return SplitPath(*p == '/' ? p + 1 : p, end, scheme->code, out);
}

}  // namespace quillo
