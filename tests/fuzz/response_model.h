// What the two response fuzzers share: the layout of a fuzzer input, a
// second and plainer reading of a response (where its head ends, its status
// line, its header lines, its Content-Length and chunked framing, and so
// what a reader must hand over and how it must end), and the driver that
// feeds a response to an HttpResponseReader in the input's blocks and
// records every call the reader makes.
//
// The second reading is written from the rules, not from the reader: it
// looks at the whole response at once where the reader takes it in pieces,
// so the two can only agree when the reader's pieces add up right.
#pragma once

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_response.h"
#include "quillo/types.h"

#define RESPONSE_CHECK(condition)                                                         \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "response fuzzer: broken at %s:%d: %s\n", __FILE__,     \
                         __LINE__, #condition);                                          \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace responsefuzz {

using quillo::StatusCode;

// What the recording callback returns to stop the reader: no value the
// reader makes itself, so that a status carrying it can only be the stop.
constexpr StatusCode StopValue = quillo::ErrStopped;

// ------------------------------------------------------------- the input

// byte 0: flags (1: the last receive fails instead of the peer closing;
//         2: the callback stops at call number byte 1; 4: the head is
//         received one byte at a time, as the client's one-byte head
//         reading does; 8: the filler goes at the response's end, into its
//         body, instead of after its first line feed; 16: the connection
//         ends without its protocol's own end, as TLS without close_notify)
// byte 1: the call (from 0) the callback stops at
// byte 2: the low three bits plus one: how many size bytes follow; the high
//         five bits times 1100: the length of a filler line ("X-Fill: "
//         and that many "f"), so that short inputs reach heads and bodies
//         larger than the buffer
// then the size bytes, used in turn for the blocks, then the response.
struct FuzzInput {
    bool receiveFails = false;
    bool endUnconfirmed = false;
    bool stops = false;
    bool oneByteHead = false;
    std::size_t stopAt = 0;
    std::vector<std::uint8_t> sizes;
    const char* response = nullptr;
    std::size_t length = 0;
    std::string padded;  // the response with its filler, when it has one
};

constexpr std::size_t FillerUnit = 1100;

inline bool SplitInput(const std::uint8_t* data, std::size_t size, FuzzInput* in) {
    if (size < 3) return false;
    in->receiveFails = (data[0] & 1) != 0;
    in->endUnconfirmed = (data[0] & 16) != 0;
    in->stops = (data[0] & 2) != 0;
    in->oneByteHead = (data[0] & 4) != 0;
    in->stopAt = data[1];
    std::size_t count = (data[2] & 7u) + 1;
    std::size_t filler = (data[2] >> 3) * FillerUnit;
    if (size < 3 + count) return false;
    in->sizes.assign(data + 3, data + 3 + count);
    in->response = reinterpret_cast<const char*>(data + 3 + count);
    in->length = size - 3 - count;
    if (filler > 0) {
        std::string_view given(in->response, in->length);
        std::size_t lineFeed = given.find('\n');
        std::size_t at = lineFeed == std::string_view::npos || (data[0] & 8) ? given.size() : lineFeed + 1;
        in->padded.reserve(given.size() + filler + 9);
        in->padded.append(given.substr(0, at));
        in->padded.append("X-Fill: ");
        in->padded.append(filler, 'f');
        in->padded.append("\r\n");
        in->padded.append(given.substr(at));
        in->response = in->padded.data();
        in->length = in->padded.size();
    }
    return true;
}

// A size byte: 0 fills what the reader has room for, up to 191 is that many
// bytes, above that steps of 512 up to 32768.
inline std::size_t BlockSize(std::uint8_t code, std::size_t room) {
    if (code == 0) return room;
    if (code < 192) return code;
    return static_cast<std::size_t>(code - 191) * 512;
}

// ----------------------------------------------------- the second reading

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct StatusLineMatch {
    std::int32_t code = 0;  // 0: no status line
    std::size_t codeAt = 0;  // where its three digits start
};

// "HTTP/" 1*DIGIT "." 1*DIGIT SP 3DIGIT (100 or more), then SP, CR, LF or
// the end.
inline StatusLineMatch MatchStatusLine(std::string_view line) {
    constexpr std::size_t none = std::string_view::npos;
    if (line.substr(0, 5) != "HTTP/") return {};
    std::size_t dot = line.find_first_not_of("0123456789", 5);
    if (dot == none || dot == 5 || line[dot] != '.') return {};
    std::size_t blank = line.find_first_not_of("0123456789", dot + 1);
    if (blank == none || blank == dot + 1 || line[blank] != ' ') return {};
    std::size_t at = blank + 1;
    if (line.size() < at + 3) return {};
    if (line[at] < '1' || line[at] > '9' || !IsDigit(line[at + 1]) || !IsDigit(line[at + 2])) return {};
    if (line.size() > at + 3 && std::string_view(" \r\n").find(line[at + 3]) == none) return {};
    StatusLineMatch match;
    match.code = (line[at] - '0') * 100 + (line[at + 1] - '0') * 10 + (line[at + 2] - '0');
    match.codeAt = at;
    return match;
}

// Past the first empty line: LF LF, LF CR LF, or CR CR, whichever starts
// first; CR CR takes an LF after it along (a line ended by CR, then an empty
// CR LF line), so it is known only once the byte after it has come. 0 when
// there is none yet.
inline std::size_t FindHeadEnd(std::string_view bytes) {
    std::size_t best = 0;
    std::size_t bestStart = std::string_view::npos;
    for (std::string_view end : {std::string_view("\n\n"), std::string_view("\n\r\n"), std::string_view("\r\r")}) {
        std::size_t at = bytes.find(end);
        if (at < bestStart) {
            bestStart = at;
            best = at + end.size();
            if (end == "\r\r") best = at + 2 == bytes.size() ? 0 : at + 2 + (bytes[at + 2] == '\n' ? 1 : 0);
        }
    }
    return best;
}

struct HeaderLine {
    std::string_view name;
    std::string_view value;  // after the colon and its leading blanks
};

// The lines of a header block before its first empty line, each ending at
// CR, LF or CR LF; a line without a colon is none.
inline std::vector<HeaderLine> HeaderLines(std::string_view block) {
    std::vector<HeaderLine> lines;
    std::size_t p = 0;
    while (p < block.size() && block[p] != '\r' && block[p] != '\n') {
        std::size_t end = std::min(block.find_first_of("\r\n", p), block.size());
        std::string_view line = block.substr(p, end - p);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
            lines.push_back({line.substr(0, colon), value});
        }
        p = end;
        if (p < block.size() && block[p] == '\r') ++p;
        if (p < block.size() && block[p] == '\n') ++p;
    }
    return lines;
}

inline std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

inline std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A Content-Length value: decimal digits alone, blanks around them aside,
// no more than 2^63-1; -1 for anything else.
inline std::int64_t LengthValue(std::string_view value) {
    value = Trimmed(value);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return -1;
    std::size_t first = value.find_first_not_of('0');
    std::string_view significant = first == std::string_view::npos ? std::string_view() : value.substr(first);
    if (significant.size() > 19 || (significant.size() == 19 && significant > "9223372036854775807")) return -1;
    std::int64_t n = 0;
    for (char c : significant) n = n * 10 + (c - '0');
    return n;
}

struct HeadModel {
    std::size_t end = 0;               // 0: no head end
    bool holdsNul = false;             // then nothing else of it is read
    std::size_t statusLineLength = 0;  // through its line end, or the whole head without one
    StatusLineMatch status;
    std::int64_t contentLength = -1;   // the first good value
    bool lengthTrusted = true;         // every Content-Length good and all the same
    bool encoded = false;              // a Transfer-Encoding line at all
    bool chunked = false;              // its codings are "chunked", once, and nothing else
    bool noBody = false;               // 1xx, 204, 304

    // The head frames a body we can read, or has none.
    bool Readable() const { return noBody || (encoded ? chunked : lengthTrusted); }
};

inline HeadModel ReadHeadModel(std::string_view response, std::size_t capacity) {
    HeadModel head;
    head.end = FindHeadEnd(response.substr(0, capacity));
    if (head.end == 0) return head;
    std::string_view whole = response.substr(0, head.end);
    // The status line ends at its first line end: CR LF, LF or CR alone.
    std::size_t lineEnd = whole.find_first_of("\r\n");
    if (lineEnd == std::string_view::npos) {
        lineEnd = whole.size();
    } else {
        lineEnd += whole[lineEnd] == '\r' && lineEnd + 1 < whole.size() && whole[lineEnd + 1] == '\n' ? 2 : 1;
    }
    head.statusLineLength = lineEnd;
    head.status = MatchStatusLine(whole.substr(0, head.statusLineLength));
    // A NUL leaves nothing else to read, once the status line is one.
    if (head.status.code != 0 && whole.find('\0') != std::string_view::npos) {
        head.holdsNul = true;
        return head;
    }
    head.noBody = head.status.code < 200 || head.status.code == 204 || head.status.code == 304;
    // Transfer-Encoding lines make one list; the body is chunked when that
    // list, empty elements aside, is "chunked" alone.
    std::string codings;
    for (const HeaderLine& line : HeaderLines(whole.substr(head.statusLineLength))) {
        std::string name = Lower(line.name);
        if (name == "content-length") {
            std::int64_t value = LengthValue(line.value);
            if (value < 0 || (head.contentLength >= 0 && value != head.contentLength)) head.lengthTrusted = false;
            if (value >= 0 && head.contentLength < 0) head.contentLength = value;
        } else if (name == "transfer-encoding") {
            codings += ',';
            codings += line.value;
            head.encoded = true;
        }
    }
    std::vector<std::string> named;
    for (std::size_t from = 0; from <= codings.size();) {
        std::size_t comma = std::min(codings.find(',', from), codings.size());
        std::string_view coding = Trimmed(std::string_view(codings).substr(from, comma - from));
        if (!coding.empty()) named.push_back(Lower(coding));
        from = comma + 1;
    }
    head.chunked = head.encoded && named.size() == 1 && named[0] == "chunked";
    return head;
}

// ------------------------------------------------ a chunked body, strictly

// A framing line (a chunk-size line with its line end, a trailer line with
// its LF) longer than this is refused, as the reader does.
constexpr std::size_t FramingLineLimit = 4096;

struct ChunkedModel {
    enum Kind { Whole, Broken, Cut } kind = Cut;
    std::string body;
    bool wholeAtEnd = false;  // cut where only the final empty line is missing
};

inline bool HexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline std::uint64_t HexValue(char c) {
    return IsDigit(c) ? static_cast<std::uint64_t>(c - '0') : static_cast<std::uint64_t>((c | 0x20) - 'a' + 10);
}

// The text of a chunk-size line so far: hex digits, then nothing or a ";",
// space or tab after at least one digit and anything (no line end) behind.
// The value must stay within 2^63-1.
inline bool SizeTextPossible(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && HexDigit(text[digits])) ++digits;
    std::string_view size = text.substr(0, digits);
    std::size_t first = size.find_first_not_of('0');
    std::size_t significant = first == std::string_view::npos ? 0 : digits - first;
    if (significant > 16 || (significant == 16 && HexValue(size[first]) >= 8)) return false;
    if (digits == text.size()) return true;
    return digits > 0 && (text[digits] == ';' || IsBlank(text[digits]));
}

inline ChunkedModel DecodeChunked(std::string_view in) {
    ChunkedModel out;
    const std::size_t n = in.size();
    std::size_t i = 0;
    auto cut = [&] { out.kind = ChunkedModel::Cut; return out; };
    auto broken = [&] { out.kind = ChunkedModel::Broken; return out; };
    // A line end after a size line or a chunk's data: LF or CR LF.
    auto lineEnd = [&](bool* ok) {
        *ok = false;
        if (i == n) return false;
        if (in[i] == '\n') { ++i; *ok = true; return true; }
        if (in[i] != '\r') return true;
        if (i + 1 == n) return false;
        if (in[i + 1] != '\n') return true;
        i += 2;
        *ok = true;
        return true;
    };
    for (;;) {
        std::size_t end = std::min(in.find_first_of("\r\n", i), n);
        std::string_view text = in.substr(i, end - i);
        // The line end itself must fall within the limit.
        if (text.size() >= FramingLineLimit) {
            if (!SizeTextPossible(text.substr(0, FramingLineLimit))) return broken();
            return n - i > FramingLineLimit ? broken() : cut();
        }
        if (!SizeTextPossible(text)) return broken();
        if (end == n) return cut();
        if (text.empty() || !HexDigit(text[0])) return broken();
        std::uint64_t size = 0;
        for (std::size_t k = 0; k < text.size() && HexDigit(text[k]); ++k) size = size * 16 + HexValue(text[k]);
        i = end;
        bool ok;
        if (!lineEnd(&ok)) return cut();
        if (!ok) return broken();
        if (size == 0) break;
        if (n - i < size) {
            out.body.append(in.substr(i));
            return cut();
        }
        out.body.append(in.substr(i, static_cast<std::size_t>(size)));
        i += static_cast<std::size_t>(size);
        if (!lineEnd(&ok)) return cut();
        if (!ok) return broken();
    }
    // The trailer: lines up to LF, then the empty line (LF or CR LF).
    for (;;) {
        if (i == n) {
            out.wholeAtEnd = true;
            return cut();
        }
        if (in[i] == '\n') {
            out.kind = ChunkedModel::Whole;
            return out;
        }
        if (in[i] == '\r') {
            if (i + 1 == n) return cut();
            if (in[i + 1] != '\n') return broken();
            out.kind = ChunkedModel::Whole;
            return out;
        }
        std::size_t lineFeed = in.find('\n', i);
        if (lineFeed == std::string_view::npos) return n - i > FramingLineLimit ? broken() : cut();
        if (lineFeed - i + 1 > FramingLineLimit) return broken();
        i = lineFeed + 1;
    }
}

// -------------------------------------------- what the reader must do

struct Outcome {
    std::size_t finalAt = 0;             // where the head after the interim (1xx) ones begins
    HeadModel head;                      // that head's
    std::vector<std::string> headCalls;  // handed before any body byte
    std::string body;                    // every body byte, in order
    StatusCode status = quillo::StatusOk;
    bool stopped = false;                // ended as by a stop (a failed receive)
};

inline Outcome Expect(std::string_view response, std::size_t capacity, bool handHead, bool receiveFails,
                      bool endConfirmed) {
    Outcome want;
    HeadModel& head = want.head;
    // Interim heads go; each head after one has the whole buffer again.
    for (;;) {
        head = ReadHeadModel(response.substr(want.finalAt), capacity);
        if (head.end == 0) {
            // The buffer fills with no end in it, or the connection ends first.
            want.status = response.size() - want.finalAt >= capacity ? quillo::ErrHeadTooLarge : quillo::ErrNoReply;
            return want;
        }
        if (head.status.code == 0 || head.holdsNul) {
            want.status = head.status.code == 0 ? quillo::ErrNoReply : quillo::ErrRequestFailed;
            return want;
        }
        if (head.status.code >= 200) break;
        want.finalAt += head.end;
    }
    response = response.substr(want.finalAt);
    if (handHead) {
        want.headCalls.emplace_back(response.substr(0, head.statusLineLength));
    } else if (head.status.code != 200) {
        want.status = quillo::ErrBadResponse;
        return want;
    }
    if (!head.Readable()) {
        want.status = quillo::ErrRequestFailed;
        return want;
    }
    if (handHead) want.headCalls.emplace_back(response.substr(head.statusLineLength, head.end - head.statusLineLength));
    if (head.noBody) return want;

    std::string_view rest = response.substr(head.end);
    // Cut short: a failed receive stops the response, a close ends it.
    auto endedEarly = [&](bool whole) {
        want.stopped = receiveFails;
        want.status = !receiveFails && whole ? quillo::StatusOk : quillo::ErrRequestFailed;
    };
    if (head.chunked) {
        ChunkedModel chunks = DecodeChunked(rest);
        want.body = chunks.body;
        if (chunks.kind == ChunkedModel::Whole)
            want.status = quillo::StatusOk;
        else if (chunks.kind == ChunkedModel::Broken)
            want.status = quillo::ErrRequestFailed;
        else
            endedEarly(chunks.wholeAtEnd);
    } else if (head.contentLength >= 0) {
        std::uint64_t length = static_cast<std::uint64_t>(head.contentLength);
        want.body = std::string(rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(length, rest.size()))));
        if (rest.size() >= length)
            want.status = quillo::StatusOk;
        else
            endedEarly(false);
    } else if (!receiveFails && !endConfirmed) {
        // Only the end delimits the body, and the end was no sure one.
        want.body = std::string(rest);
        want.stopped = true;
        want.status = quillo::ErrTlsCut;
    } else {
        want.body = std::string(rest);
        endedEarly(true);
    }
    return want;
}

// ------------------------------------------------------------ the driver

struct Recording {
    const char* buffer = nullptr;
    std::size_t capacity = 0;
    bool over = false;         // the reader ended the response, or was told the connection did
    bool stops = false;
    std::size_t stopAt = 0;
    bool stopReturned = false;  // the callback gave StopValue
    std::vector<std::string> calls;
};

inline StatusCode RecordCall(StatusCode status, std::uint32_t length, const void* data, std::uintptr_t context) {
    Recording* rec = reinterpret_cast<Recording*>(context);
    RESPONSE_CHECK(!rec->over);
    RESPONSE_CHECK(!rec->stopReturned);
    // Block calls only: the final call is the client's, not the reader's.
    RESPONSE_CHECK(status == quillo::StatusOk && data != nullptr);
    RESPONSE_CHECK(length <= rec->capacity);
    const char* bytes = static_cast<const char*>(data);
    RESPONSE_CHECK(bytes >= rec->buffer && bytes + length <= rec->buffer + rec->capacity);
    rec->calls.emplace_back(bytes, length);
    if (rec->stops && rec->calls.size() - 1 == rec->stopAt) {
        rec->stopReturned = true;
        return StopValue;
    }
    return quillo::StatusOk;
}

// Feeds the response to the reader in the input's blocks, each received
// where Space() says and no larger than Room(). Bytes of the buffer that the
// reader has not been given are poisoned, so that reading them is caught.
inline void Drive(const FuzzInput& in, std::size_t capacity, bool handHead, quillo::HttpResponseReader* reader,
                  Recording* rec) {
    std::unique_ptr<char[]> buffer(new char[capacity]);
    char* const begin = buffer.get();
    rec->buffer = begin;
    rec->capacity = capacity;
    rec->stops = in.stops;
    rec->stopAt = in.stopAt;
    reader->Begin(begin, capacity, RecordCall, reinterpret_cast<std::uintptr_t>(rec), handHead);
    std::size_t at = 0;
    std::size_t block = 0;
    std::size_t open = 0;  // the buffer's bytes [0, open) are not poisoned
    ASAN_POISON_MEMORY_REGION(begin, capacity);
    for (;;) {
        char* space = reader->Space();
        std::size_t room = reader->Room();
        RESPONSE_CHECK(space >= begin && space <= begin + capacity);
        RESPONSE_CHECK(room <= capacity - static_cast<std::size_t>(space - begin));
        // No room while the response goes on would read as a close.
        RESPONSE_CHECK(room > 0);
        if (at == in.length) {
            rec->over = true;
            reader->Ended(in.receiveFails, !in.endUnconfirmed);
            break;
        }
        std::size_t n = BlockSize(in.sizes[block++ % in.sizes.size()], room);
        if (in.oneByteHead && !reader->inBody()) n = 1;
        n = std::min({n, room, in.length - at});
        // The reader has the bytes before Space() and these n bytes, no more.
        std::size_t given = static_cast<std::size_t>(space - begin) + n;
        if (given < open) ASAN_POISON_MEMORY_REGION(begin + given, open - given);
        ASAN_UNPOISON_MEMORY_REGION(begin, given);
        open = given;
        std::memcpy(space, in.response + at, n);
        at += n;
        if (reader->Received(n) == quillo::HttpResponseReader::Next::End) {
            rec->over = true;
            break;
        }
    }
    ASAN_UNPOISON_MEMORY_REGION(begin, capacity);
}

// The reader's calls and ending against the model. A stop by the callback
// ends it at that call with the stop's value; whatever was handed until then
// is the model's, in the model's order.
inline std::string CheckAgainst(const Outcome& want, const quillo::HttpResponseReader& reader, const Recording& rec) {
    const std::size_t heads = want.headCalls.size();
    if (rec.stopReturned) {
        RESPONSE_CHECK(reader.status() == StopValue);
        RESPONSE_CHECK(reader.stopped() && reader.stoppedByCallback());
        RESPONSE_CHECK(rec.calls.size() == rec.stopAt + 1);
    } else {
        RESPONSE_CHECK(reader.status() == want.status);
        RESPONSE_CHECK(reader.stopped() == want.stopped);
        RESPONSE_CHECK(!reader.stoppedByCallback());
        RESPONSE_CHECK(rec.calls.size() >= heads);
    }
    std::string body;
    for (std::size_t i = 0; i < rec.calls.size(); ++i) {
        if (i < heads) {
            RESPONSE_CHECK(rec.calls[i] == want.headCalls[i]);
        } else {
            RESPONSE_CHECK(!rec.calls[i].empty());
            body += rec.calls[i];
        }
    }
    if (rec.stopReturned)
        RESPONSE_CHECK(want.body.compare(0, body.size(), body) == 0);
    else
        RESPONSE_CHECK(body == want.body);
    return body;
}

// What the reader promises of any success on its own terms: no body where
// the status has none, a stated length met exactly, a chunked body that
// reached its last chunk. response: from the final head on.
inline void CheckSuccess(const quillo::HttpResponseReader& reader, const std::string& body, std::string_view response) {
    if (reader.status() != quillo::StatusOk || reader.stopped()) return;
    const quillo::HttpHead& head = reader.head();
    RESPONSE_CHECK(head.statusCode >= 200);
    if (head.noBody) {
        RESPONSE_CHECK(body.empty());
    } else if (head.chunked) {
        ChunkedModel chunks = DecodeChunked(response.substr(head.length));
        RESPONSE_CHECK(chunks.kind == ChunkedModel::Whole || (chunks.kind == ChunkedModel::Cut && chunks.wholeAtEnd));
        RESPONSE_CHECK(reader.body().received() == body.size());
    } else if (head.contentLength >= 0) {
        RESPONSE_CHECK(body.size() == static_cast<std::uint64_t>(head.contentLength));
        RESPONSE_CHECK(reader.body().received() == body.size());
    }
}

// The head functions on their own, against the second reading: the end of
// the head over the whole response, the status line, and ParseHttpHead.
// response: from the head the model read on.
inline void CheckHeadFunctions(std::string_view response, const HeadModel& model) {
    RESPONSE_CHECK(quillo::HttpHeadEnd(response.data(), response.size(), 0) == FindHeadEnd(response));
    std::size_t lineFeed = response.find('\n');
    std::size_t firstLine = lineFeed == std::string_view::npos ? response.size() : lineFeed + 1;
    RESPONSE_CHECK(quillo::HttpStatusCode(response.data(), firstLine) == MatchStatusLine(response.substr(0, firstLine)).code);
    RESPONSE_CHECK(quillo::HttpStatusCode(response.data(), response.size()) == MatchStatusLine(response).code);
    if (model.end == 0) return;

    quillo::HttpHead head;
    head.statusCode = -7;
    quillo::StatusCode parsed = quillo::ParseHttpHead(response.data(), model.end, &head);
    RESPONSE_CHECK(head.length == model.end);
    RESPONSE_CHECK(head.statusLineLength == model.statusLineLength);
    if (model.holdsNul) {
        RESPONSE_CHECK(parsed == quillo::ErrRequestFailed && head.statusCode == 0);
        return;
    }
    RESPONSE_CHECK(head.statusCode == model.status.code);
    if (model.status.code == 0) {
        RESPONSE_CHECK(parsed == quillo::ErrNoReply);
        return;
    }
    RESPONSE_CHECK(head.chunked == model.chunked);
    RESPONSE_CHECK(head.noBody == model.noBody);
    RESPONSE_CHECK(head.contentLength == model.contentLength);
    RESPONSE_CHECK(parsed == (model.Readable() ? quillo::StatusOk : quillo::ErrRequestFailed));

    // ForEachHeaderLine gives the lines the second reading finds, in order.
    std::string_view block = response.substr(model.statusLineLength, model.end - model.statusLineLength);
    std::vector<HeaderLine> lines = HeaderLines(block);
    std::size_t visited = 0;
    quillo::ForEachHeaderLine(block.data(), block.size(),
                              [&](const char* name, std::size_t nameLength, const char* value, std::size_t valueLength) {
                                  RESPONSE_CHECK(visited < lines.size());
                                  RESPONSE_CHECK(std::string_view(name, nameLength) == lines[visited].name);
                                  RESPONSE_CHECK(std::string_view(value, valueLength) == lines[visited].value);
                                  ++visited;
                              });
    RESPONSE_CHECK(visited == lines.size());
}

}  // namespace responsefuzz
