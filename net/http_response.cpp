#include "net/http_response.h"

#include <cstring>

#include "frame/text.h"
#include "frame/trace.h"
#include "quillo/quillo.h"

namespace quillo {

namespace {

constexpr std::uint64_t LargestLength = 0x7FFFFFFFFFFFFFFFull;
// A chunk-size line, its extensions included, or a trailer line, longer
// than this is no framing we take.
constexpr std::uint32_t FramingLineLimit = 4096;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The name of a header line is exactly `wanted` (lower case), case aside.
bool NameIs(const char* name, std::size_t length, const char* wanted) {
    if (length != std::strlen(wanted)) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (LowerAscii(name[i]) != wanted[i]) return false;
    return true;
}

void TrimBlanks(const char** text, std::size_t* length) {
    while (*length > 0 && ((*text)[0] == ' ' || (*text)[0] == '\t')) {
        ++*text;
        --*length;
    }
    while (*length > 0 && ((*text)[*length - 1] == ' ' || (*text)[*length - 1] == '\t')) --*length;
}

// A plain decimal number: digits alone, blanks around them aside, within 63
// bits; -1 for anything else.
std::int64_t PlainDecimal(const char* text, std::size_t length) {
    TrimBlanks(&text, &length);
    if (length == 0) return -1;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (!IsDigit(text[i])) return -1;
        std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (LargestLength - digit) / 10) return -1;
        value = value * 10 + digit;
    }
    return static_cast<std::int64_t>(value);
}

// How many of the peer's bytes a reason quotes.
constexpr std::size_t QuoteLimit = 24;

// The codings of one Transfer-Encoding line, counted into *chunked; false
// when one is not "chunked" (empty list elements aside).
bool OnlyChunked(const char* value, std::size_t length, std::uint32_t* chunked) {
    bool only = true;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i < length && value[i] != ',') continue;
        const char* coding = value + from;
        std::size_t codingLength = i - from;
        TrimBlanks(&coding, &codingLength);
        if (NameIs(coding, codingLength, "chunked"))
            ++*chunked;
        else if (codingLength > 0)
            only = false;
        from = i + 1;
    }
    return only;
}

std::int32_t HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::int32_t HttpStatusCode(const char* line, std::size_t length) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < length && IsDigit(line[i])) ++i;
        return i > from;
    };
    if (length < 5 || std::memcmp(line, "HTTP/", 5) != 0) return 0;
    i = 5;
    if (!digits() || i >= length || line[i++] != '.' || !digits()) return 0;
    if (i >= length || line[i++] != ' ') return 0;
    // Codes run from 100: one below is no interim head either.
    if (i + 3 > length || line[i] < '1' || line[i] > '9' || !IsDigit(line[i + 1]) || !IsDigit(line[i + 2]))
        return 0;
    std::int32_t code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
    i += 3;
    if (i < length && line[i] != ' ' && !detail::IsHttpLineEnd(line[i])) return 0;
    return code;
}

std::size_t HttpHeadEnd(const char* bytes, std::size_t length, std::size_t scanned) {
    // An end begins at most two bytes before the first byte not yet looked
    // at ("\n\r\n").
    std::size_t i = scanned > 2 ? scanned - 2 : 0;
    for (; i < length; ++i) {
        if (bytes[i] == '\n') {
            if (i + 1 < length && bytes[i + 1] == '\n') return i + 2;
            if (i + 2 < length && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
        } else if (bytes[i] == '\r' && i + 1 < length && bytes[i + 1] == '\r') {
            // A line ended by "\r" alone, then an empty line: "\r" or "\r\n",
            // which the next byte tells (it may not have come yet).
            if (i + 2 == length) return 0;
            return i + 2 + (bytes[i + 2] == '\n' ? 1 : 0);
        }
    }
    return 0;
}

void HttpReason::Say(const char* before, const char* quoted, std::size_t quotedLength, const char* after) {
    if (given()) return;
    std::size_t at = CopyText(text, sizeof text, before);
    auto add = [&](const char* piece, std::size_t most) { at += CopyText(text + at, sizeof text - at, piece, most); };
    if (quoted) {
        const bool cut = quotedLength > QuoteLimit;
        add("'", SIZE_MAX);
        add(quoted, cut ? QuoteLimit : quotedLength);
        add(cut ? "...'" : "'", SIZE_MAX);
    }
    add(after, SIZE_MAX);
}

StatusCode ParseHttpHead(const char* bytes, std::size_t length, HttpHead* head, HttpReason* reason) {
    HttpReason unused;
    if (!reason) reason = &unused;
    *head = HttpHead();
    head->length = length;
    // The status line ends at its first line end, whichever the server uses:
    // "\r\n", "\n" or "\r" alone.
    std::size_t lineEnd = 0;
    while (lineEnd < length && !detail::IsHttpLineEnd(bytes[lineEnd])) ++lineEnd;
    const std::size_t lineText = lineEnd;
    if (lineEnd < length && bytes[lineEnd] == '\r') ++lineEnd;
    if (lineEnd < length && bytes[lineEnd] == '\n') ++lineEnd;
    head->statusLineLength = lineEnd;
    head->statusCode = HttpStatusCode(bytes, head->statusLineLength);
    if (head->statusCode == 0) {
        reason->Say("the server's status line ", bytes, lineText, " is malformed");
        return ErrNoReply;
    }
    // A NUL has no place in a head: no telling what a line holding one
    // means, the status line's included, so it has no status to go by.
    if (std::memchr(bytes, 0, length)) {
        head->statusCode = 0;
        reason->Say("the server's response head holds a NUL byte");
        return ErrRequestFailed;
    }
    head->noBody = head->statusCode < 200 || head->statusCode == 204 || head->statusCode == 304;

    // The first Content-Length that is no number or differs from an earlier
    // one. The Transfer-Encoding line to quote when the codings are not
    // "chunked" once and alone: the first naming another coding, else the
    // one naming chunked again, else the first (naming none).
    struct Quote {
        const char* text = nullptr;
        std::size_t length = 0;
        void Take(const char* from, std::size_t size) {
            if (text) return;
            text = from;
            length = size;
        }
    };
    Quote badLength, otherCoding, chunkedAgain, firstCoding;
    std::uint32_t chunked = 0;
    ForEachHeaderLine(bytes + head->statusLineLength, length - head->statusLineLength,
                      [&](const char* name, std::size_t nameLength, const char* value, std::size_t valueLength) {
                          if (NameIs(name, nameLength, "content-length")) {
                              std::int64_t stated = PlainDecimal(value, valueLength);
                              if (stated < 0 || (head->contentLength >= 0 && stated != head->contentLength))
                                  badLength.Take(value, valueLength);
                              if (stated >= 0 && head->contentLength < 0) head->contentLength = stated;
                          } else if (NameIs(name, nameLength, "transfer-encoding")) {
                              firstCoding.Take(value, valueLength);
                              if (!OnlyChunked(value, valueLength, &chunked)) otherCoding.Take(value, valueLength);
                              if (chunked > 1) chunkedAgain.Take(value, valueLength);
                          }
                      });
    const bool encoded = firstCoding.text != nullptr;
    head->chunked = encoded && chunked == 1 && !otherCoding.text;

    if (head->noBody) return StatusOk;
    // With a Transfer-Encoding the codings frame the body, whatever a
    // length says; a coding we cannot take out leaves no body we can read.
    if (encoded) {
        if (head->chunked) return StatusOk;
        const Quote& quote = otherCoding.text ? otherCoding : chunkedAgain.text ? chunkedAgain : firstCoding;
        reason->Say("the server's Transfer-Encoding ", quote.text, quote.length, " is not one this client decodes");
        return ErrRequestFailed;
    }
    if (!badLength.text) return StatusOk;
    reason->Say("the server's Content-Length ", badLength.text, badLength.length,
                PlainDecimal(badLength.text, badLength.length) < 0 ? " is no number" : " differs from an earlier one");
    return ErrRequestFailed;
}

// ------------------------------------------------------------------- body

void HttpBodyReader::Begin(const HttpHead& head) {
    received_ = 0;
    chunkLeft_ = 0;
    lineLength_ = 0;
    sizeDigits_ = false;
    sizeEnded_ = false;
    expected_ = head.BodyLength();
    if (head.chunked && !head.noBody)
        state_ = State::ChunkSize;
    else if (expected_ == 0)
        state_ = State::Done;
    else
        state_ = expected_ > 0 ? State::Counted : State::ToClose;
}

HttpBodyReader::Step HttpBodyReader::Take(char* data, std::size_t length, std::size_t* kept) {
    *kept = 0;
    switch (state_) {
    case State::ToClose:
        *kept = length;
        received_ += length;
        return Step::More;
    case State::Counted: {
        std::uint64_t left = static_cast<std::uint64_t>(expected_) - received_;
        *kept = length < left ? length : static_cast<std::size_t>(left);
        received_ += *kept;
        if (received_ < static_cast<std::uint64_t>(expected_)) return Step::More;
        state_ = State::Done;
        return Step::Done;
    }
    case State::Done:
        return Step::Done;
    case State::Malformed:
        return Step::Malformed;
    default:
        return Chunked(data, length, kept);
    }
}

// The chunked framing, byte by byte outside the chunks' data, which moves
// down over the framing before it in the same buffer.
HttpBodyReader::Step HttpBodyReader::Chunked(char* data, std::size_t length, std::size_t* kept) {
    std::size_t in = 0;
    std::size_t out = 0;
    auto malformed = [&] {
        state_ = State::Malformed;
        *kept = out;
        return Step::Malformed;
    };
    auto lineByte = [&] { return ++lineLength_ <= FramingLineLimit; };
    while (in < length && state_ != State::Done) {
        char c = data[in];
        switch (state_) {
        case State::ChunkSize: {
            ++in;
            if (!lineByte()) return malformed();
            if (c == '\r' || c == '\n') {
                if (!sizeDigits_) return malformed();
                state_ = c == '\r' ? State::ChunkSizeLineFeed : AfterSizeLine();
                break;
            }
            std::int32_t digit = sizeEnded_ ? -1 : HexDigit(c);
            if (digit >= 0) {
                if (chunkLeft_ > (LargestLength >> 4)) return malformed();
                chunkLeft_ = chunkLeft_ * 16 + static_cast<std::uint64_t>(digit);
                sizeDigits_ = true;
            } else if (c == ';' || c == ' ' || c == '\t') {
                // Extensions and blanks after the size are passed over.
                if (!sizeDigits_) return malformed();
                sizeEnded_ = true;
            } else if (!sizeEnded_) {
                return malformed();
            }
            break;
        }
        case State::ChunkSizeLineFeed:
            ++in;
            if (c != '\n') return malformed();
            state_ = AfterSizeLine();
            break;
        case State::ChunkData: {
            std::size_t available = length - in;
            std::size_t n = available < chunkLeft_ ? available : static_cast<std::size_t>(chunkLeft_);
            std::memmove(data + out, data + in, n);
            in += n;
            out += n;
            chunkLeft_ -= n;
            received_ += n;
            if (chunkLeft_ == 0) state_ = State::ChunkDataEnd;
            break;
        }
        case State::ChunkDataEnd:
            ++in;
            if (c == '\r') {
                state_ = State::ChunkDataLineFeed;
            } else if (c == '\n') {
                NextSizeLine();
            } else {
                return malformed();
            }
            break;
        case State::ChunkDataLineFeed:
            ++in;
            if (c != '\n') return malformed();
            NextSizeLine();
            break;
        case State::TrailerStart:
            ++in;
            if (c == '\n') {
                state_ = State::Done;
            } else if (c == '\r') {
                state_ = State::TrailerLineFeed;
            } else {
                lineLength_ = 1;
                state_ = State::Trailer;
            }
            break;
        case State::Trailer:
            ++in;
            if (!lineByte()) return malformed();
            if (c == '\n') {
                lineLength_ = 0;
                state_ = State::TrailerStart;
            }
            break;
        case State::TrailerLineFeed:
            ++in;
            if (c != '\n') return malformed();
            state_ = State::Done;
            break;
        default:
            return malformed();
        }
    }
    *kept = out;
    return state_ == State::Done ? Step::Done : Step::More;
}

// The last chunk is whole when the connection ends where only the empty line
// after it (and no trailer line) is missing.
bool HttpBodyReader::WholeAtEnd() const {
    return state_ == State::ToClose || state_ == State::Done || state_ == State::TrailerStart;
}

// A size of 0 is the last chunk: the trailer follows, then the empty line.
HttpBodyReader::State HttpBodyReader::AfterSizeLine() {
    lineLength_ = 0;
    return chunkLeft_ == 0 ? State::TrailerStart : State::ChunkData;
}

void HttpBodyReader::NextSizeLine() {
    lineLength_ = 0;
    sizeDigits_ = false;
    sizeEnded_ = false;
    state_ = State::ChunkSize;
}

// --------------------------------------------------------------- response

void HttpResponseReader::Begin(char* buffer, std::size_t capacity, ReceiveCallback callback,
                               std::uintptr_t context, bool handHead, const void* traceKey) {
    traceKey_ = traceKey;
    buffer_ = buffer;
    capacity_ = capacity;
    callback_ = callback;
    context_ = context;
    handHead_ = handHead;
    have_ = 0;
    scanned_ = 0;
    inBody_ = false;
    stopped_ = false;
    byCallback_ = false;
    status_ = StatusOk;
    interimCode_ = 0;
    head_ = HttpHead();
    reason_.Clear();
}

HttpResponseReader::Next HttpResponseReader::Stop(StatusCode status, bool byCallback) {
    stopped_ = true;
    byCallback_ = byCallback;
    status_ = status;
    return Next::End;
}

StatusCode HttpResponseReader::Call(const char* bytes, std::size_t length) {
    return callback_ ? callback_(StatusOk, static_cast<std::uint32_t>(length), bytes, context_) : StatusOk;
}

HttpResponseReader::Next HttpResponseReader::Finish(StatusCode status) {
    status_ = status;
    return Next::End;
}

HttpResponseReader::Next HttpResponseReader::Received(std::size_t n) {
    if (inBody_) return HandBody(buffer_, n);
    have_ += n;
    return ReadHead();
}

HttpResponseReader::Next HttpResponseReader::ReadHead() {
    std::size_t end = 0;
    StatusCode headStatus = StatusOk;
    for (;;) {
        end = HttpHeadEnd(buffer_, have_, scanned_);
        scanned_ = have_;
        if (end == 0) return have_ == capacity_ ? Finish(ErrHeadTooLarge) : Next::More;

        TraceLines(traceKey_, TraceReceived, buffer_, end);
        headStatus = ParseHttpHead(buffer_, end, &head_, &reason_);
        // No status to go by: nothing of the head is handed over.
        if (head_.statusCode == 0) return Finish(headStatus);
        if (head_.statusCode >= 200) break;
        // An interim head (100 Continue, 102 Processing, 103 Early Hints)
        // only says that the final one is coming: it goes, and what came
        // after it is looked at as the start of a new head.
        interimCode_ = head_.statusCode;
        have_ -= end;
        std::memmove(buffer_, buffer_ + end, have_);
        scanned_ = 0;
    }
    if (handHead_) {
        StatusCode result = Call(buffer_, head_.statusLineLength);
        if (result != StatusOk) return Stop(result, true);
    } else if (head_.statusCode != 200) {
        return Finish(ErrBadResponse);
    }
    // A length that cannot be trusted ends it before any body byte.
    if (headStatus != StatusOk) return Finish(headStatus);
    if (handHead_) {
        StatusCode result = Call(buffer_ + head_.statusLineLength, end - head_.statusLineLength);
        if (result != StatusOk) return Stop(result, true);
    }
    inBody_ = true;
    body_.Begin(head_);
    if (body_.Done()) return Finish(StatusOk);
    // Body bytes that came in with the head are the first block.
    return have_ > end ? HandBody(buffer_ + end, have_ - end) : Next::More;
}

HttpResponseReader::Next HttpResponseReader::HandBody(char* bytes, std::size_t length) {
    std::size_t kept = 0;
    HttpBodyReader::Step step = body_.Take(bytes, length, &kept);
    if (kept > 0) {
        StatusCode result = Call(bytes, kept);
        if (result != StatusOk) return Stop(result, true);
    }
    // What came before a broken framing was body; nothing after it is.
    if (step == HttpBodyReader::Step::Malformed) {
        reason_.Say("the server's chunked framing is broken");
        return Finish(ErrRequestFailed);
    }
    // The body ended where the head said: the connection has nothing more of
    // this response, whether or not the server keeps it open.
    if (step == HttpBodyReader::Step::Done) return Finish(StatusOk);
    return Next::More;
}

void HttpResponseReader::Ended(bool receiveFailed, bool endConfirmed) {
    if (!inBody_) {
        // The peer closed after interim heads (a wait that ran out is the
        // time-out's, and says so itself).
        if (interimCode_ != 0 && !receiveFailed) {
            char words[] = "the server sent only an interim 1xx reply";
            char* digits = std::strstr(words, "1xx");
            digits[1] = static_cast<char>('0' + interimCode_ / 10 % 10);
            digits[2] = static_cast<char>('0' + interimCode_ % 10);
            reason_.Say(words);
        }
        Finish(ErrNoReply);
    } else if (receiveFailed) {
        // A body cut short by a failed receive must not pass for its end.
        Stop(ErrRequestFailed, false);
    } else if (!endConfirmed && body_.EndsWithClose()) {
        Stop(ErrTlsCut, false);
    } else {
        Finish(body_.WholeAtEnd() ? StatusOk : ErrRequestFailed);
    }
}

}  // namespace quillo
