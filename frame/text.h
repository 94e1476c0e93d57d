// Bounded text copies: the one place where fixed-capacity texts are filled.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillo {

// Copies at most maxLength characters of source (stopping at its end) into
// out, which has room for capacity characters, and always terminates it.
// A none source gives an empty text. Returns the number of characters kept.
std::size_t CopyText(char* out, std::size_t capacity, const char* source, std::size_t maxLength = SIZE_MAX);

// Copies into a caller's buffer of the given capacity: the text's characters
// up to the capacity, the rest of the capacity filled with zero bytes, so a
// text as long as the capacity or longer arrives without a terminator.
void CopyToCaller(char* out, std::int32_t capacity, const char* text);

// Length of a text, looking at no more than maxLength characters.
std::size_t BoundedLength(const char* text, std::size_t maxLength);

// Letter case folded for A to Z only; names of the protocols are ASCII.
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares without regard to letter case over at most maxLength characters.
bool SameTextIgnoringCase(const char* a, const char* b, std::size_t maxLength);

// True when the text holds a carriage return or a line feed.
bool HoldsLineBreak(const char* text);

// Value of the decimal digits at the start of text, up to the first
// character that is not a digit; 0 when there are none. Numbers come from
// peers and URLs, so a long run of digits stops at INT32_MAX instead of
// overflowing.
std::int32_t DecimalValue(const char* text);

// Decodes the "%XY" escapes of the first `length` characters of text into
// out, which has room for capacity characters and is always terminated. A
// "%" that begins no whole escape stays as written. False, and out empty,
// when the decoded text does not fit or holds a CR, LF or NUL: a decoded
// name goes into a command or request line as it stands, where such a byte
// would end the line or the text.
bool PercentDecode(const char* text, std::size_t length, char* out, std::size_t capacity);

// Writes the first `length` characters of a URL or path, without its
// fragment (the caller leaves that out: a fragment is the reader's own), in
// the form a request line's target can carry: a blank, a control character,
// a byte of 128 or above, a "%" that begins no whole escape and the
// characters a target never holds as they are (" # < > \ ^ ` { | }) become
// "%XX". A "#" left in the text is the path's own (the URL parser's decoded
// leading "%23"), not the start of a fragment. The rest, whole escapes
// included, stays as written. A CR or LF stays too: a line break is refused
// by whoever composes the line, never passed on in a form the next hop
// would decode.
// Returns the length of the whole encoded text; out, with room for capacity
// characters, gets as much of it as fits and is terminated (with capacity 0
// nothing is written, and the call only measures).
std::size_t EncodeRequestTarget(const char* text, std::size_t length, char* out, std::size_t capacity);

}  // namespace quillo
