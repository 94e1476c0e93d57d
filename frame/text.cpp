#include "frame/text.h"

#include <cstring>

#include "quillo/types.h"

namespace quillo {

std::size_t BoundedLength(const char* text, std::size_t maxLength) {
    std::size_t n = 0;
    if (!text) return 0;
    while (n < maxLength && text[n]) ++n;
    return n;
}

std::size_t CopyText(char* out, std::size_t capacity, const char* source, std::size_t maxLength) {
    if (capacity == 0) return 0;
    // Holds back one byte for the terminator; the return above keeps capacity - 1 from wrapping at
    // zero.
    std::size_t limit = capacity - 1 < maxLength ? capacity - 1 : maxLength;
    std::size_t n = BoundedLength(source, limit);
    if (n) std::memmove(out, source, n);
    out[n] = 0;
    return n;
}

void CopyToCaller(char* out, std::int32_t capacity, const char* text) {
    if (!out || capacity <= 0) return;
    std::size_t cap = static_cast<std::size_t>(capacity);
    std::size_t n = BoundedLength(text, cap);
    if (n) std::memmove(out, text, n);
    if (n < cap) std::memset(out + n, 0, cap - n);
}

bool SameTextIgnoringCase(const char* a, const char* b, std::size_t maxLength) {
    for (std::size_t i = 0; i < maxLength; ++i) {
        char ca = LowerAscii(a[i]);
        char cb = LowerAscii(b[i]);
        if (ca != cb) return false;
        // Both texts end here, so going on would read past their terminators.
        if (ca == 0) return true;
    }
    return true;
}

bool HoldsLineBreak(const char* text) {
    if (!text) return false;
    for (; *text; ++text)
        if (*text == '\r' || *text == '\n') return true;
    return false;
}

std::int32_t DecimalValue(const char* text) {
    std::int32_t value = 0;
    for (; text && *text >= '0' && *text <= '9'; ++text) {
        std::int32_t digit = *text - '0';
        // Tested before multiplying, so nothing overflows: at 214748364 a digit 7 gives
        // 2147483647, while an 8 lowers the bound to 214748363 and saturates.
        value = value > (INT32_MAX - digit) / 10 ? INT32_MAX : value * 10 + digit;
    }
    return value;
}

namespace {

// A "%" at i of text[0, length) that begins a whole escape "%XY".
bool WholeEscapeAt(const char* text, std::size_t i, std::size_t length) {
    return text[i] == '%' && length - i >= 3 && detail::HexValue(text[i + 1]) >= 0 &&
           detail::HexValue(text[i + 2]) >= 0;
}

}  // namespace

bool PercentDecode(const char* text, std::size_t length, char* out, std::size_t capacity) {
    if (capacity == 0) return false;
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (WholeEscapeAt(text, i, length)) {
            c = static_cast<char>(detail::HexValue(text[i + 1]) * 16 + detail::HexValue(text[i + 2]));
            i += 2;
        }
        if (c == 0 || c == '\r' || c == '\n' || n + 1 >= capacity) {
            out[0] = 0;
            return false;
        }
        out[n++] = c;
    }
    out[n] = 0;
    return true;
}

std::size_t EncodeRequestTarget(const char* text, std::size_t length, char* out, std::size_t capacity) {
    static const char Digits[] = "0123456789ABCDEF";
    std::size_t n = 0;
    std::size_t kept = 0;  // what went into out: whole pieces only
    for (std::size_t i = 0; i < length && text[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool wholeEscape = WholeEscapeAt(text, i, length);
        const bool lineBreak = c == '\r' || c == '\n';
        const bool encoded = (c <= ' ' && !lineBreak) || c >= 0x7F || (c == '%' && !wholeEscape) ||
                             std::strchr("\"#<>\\^`{|}", c);
        const char escape[3] = {'%', Digits[c >> 4], Digits[c & 15]};
        const std::size_t pieceLength = encoded ? 3 : 1;
        if (kept == n && n + pieceLength < capacity) {
            std::memcpy(out + n, encoded ? escape : &text[i], pieceLength);
            kept += pieceLength;
        }
        n += pieceLength;
    }
    if (capacity > 0) out[kept] = 0;
    return n;
}

}  // namespace quillo
