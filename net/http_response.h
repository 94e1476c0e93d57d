// Reading an HTTP response: where its head ends, what the head says (the
// status, the length or framing of the body), and where the body ends. The
// HTTP client and the FTP proxy path both read responses with it, so that
// the two cannot disagree about a response.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/receive_callback.h"
#include "quillo/types.h"

namespace quillo {

// The code of a status line: "HTTP/", digits, ".", digits, one space, exactly
// three digits, then a space or the line's end ("\r", "\n" or the end of
// the text given); 0 for anything else.
std::int32_t HttpStatusCode(const char* line, std::size_t length);

// Index just past the empty line that ends a head in bytes[0, length), or 0
// while it has not arrived. The first `scanned` bytes are known to hold no
// end, so that a head read in pieces is looked at once.
std::size_t HttpHeadEnd(const char* bytes, std::size_t length, std::size_t scanned);

struct HttpHead {
    std::int32_t statusCode = 0;
    std::size_t statusLineLength = 0;  // the status line with its line end
    std::size_t length = 0;            // status line, header lines and the empty line
    std::int64_t contentLength = -1;   // the first plain number given; -1: none
    bool chunked = false;              // Transfer-Encoding is "chunked", the one coding we decode
    bool noBody = false;               // 1xx, 204 and 304 have none, whatever the head says

    // The body's length as the head frames it; -1 while only its end tells.
    std::int64_t BodyLength() const { return noBody ? 0 : chunked ? -1 : contentLength; }
};

// Words for what is wrong with a response, for the transfer's status text:
// short, quoting no more than a bounded piece of the peer's bytes.
constexpr std::size_t HttpReasonCapacity = 100;
struct HttpReason {
    char text[HttpReasonCapacity] = {};
    void Clear() { text[0] = 0; }
    bool given() const { return text[0] != 0; }
    // before, then the peer's bytes in quotes (cut, with "...", when long),
    // then after. The first reason given stays.
    void Say(const char* before, const char* quoted, std::size_t quotedLength, const char* after);
    void Say(const char* words) { Say(words, nullptr, 0, ""); }
};

// Reads a whole head (bytes[0, length), as HttpHeadEnd found it). StatusOk;
// ErrNoReply when the status line is none, ErrRequestFailed when the head
// holds a NUL (statusCode is 0 in both, and nothing more is read);
// ErrRequestFailed when a Transfer-Encoding is other than "chunked" alone
// (none of it is decoded then) or, without one, a Content-Length is not a
// plain decimal number or two of them disagree, with the head's fields
// filled all the same. A head without a body passes its framing lines
// over. *reason, when given, says what is wrong.
StatusCode ParseHttpHead(const char* bytes, std::size_t length, HttpHead* head, HttpReason* reason = nullptr);

// Each header line of a header block, in order: the name up to its colon
// and the value after the colon and its leading blanks, neither with its
// line end. A line without a colon is no header line and is passed over.
// visit(name, nameLength, value, valueLength).
template <class Visit>
void ForEachHeaderLine(const char* block, std::size_t length, Visit visit);

// Where the body of a response ends, and its bytes without their framing.
class HttpBodyReader {
public:
    enum class Step {
        More,       // the body goes on
        Done,       // the body is whole; whatever followed is no part of it
        Malformed,  // the chunked framing is broken
    };

    void Begin(const HttpHead& head);
    // Takes a received block: its body bytes, the chunked framing taken
    // out in place, become its first *kept bytes.
    Step Take(char* data, std::size_t length, std::size_t* kept);
    // Whether the body was whole when the connection ended: every byte of a
    // stated length, the last chunk, or anything without either.
    bool WholeAtEnd() const;
    // The body has no length or framing: only the connection's end ends it.
    bool EndsWithClose() const { return state_ == State::ToClose; }
    bool Done() const { return state_ == State::Done; }
    std::uint64_t received() const { return received_; }
    std::int64_t expected() const { return expected_; }

private:
    enum class State {
        ToClose,     // no length: the body ends with the connection
        Counted,     // a stated length
        ChunkSize,   // the chunk-size line
        ChunkSizeLineFeed,
        ChunkData,
        ChunkDataEnd,  // the line end after a chunk's data
        ChunkDataLineFeed,
        TrailerStart,  // the start of a trailer line, or the empty line
        Trailer,
        TrailerLineFeed,
        Done,
        Malformed,
    };
    Step Chunked(char* data, std::size_t length, std::size_t* kept);
    State AfterSizeLine();
    void NextSizeLine();

    State state_ = State::ToClose;
    std::int64_t expected_ = -1;
    std::uint64_t received_ = 0;
    std::uint64_t chunkLeft_ = 0;
    std::uint32_t lineLength_ = 0;
    bool sizeDigits_ = false;
    bool sizeEnded_ = false;
};

// Reads one response as it arrives and hands it to a receive callback: the
// status line, then the header block through its empty line (both only when
// asked to), then the body without its framing, ending exactly where the head
// says. Interim (1xx) heads before the final one are passed over. Each head
// must fit the buffer whole; the buffer also takes every body block.
class HttpResponseReader {
public:
    enum class Next { More, End };

    // With handHead false the head is not handed over, and a status other
    // than 200 ends the response with ErrBadResponse. The trace shows the
    // head's lines under traceKey.
    void Begin(char* buffer, std::size_t capacity, ReceiveCallback callback, std::uintptr_t context, bool handHead,
               const void* traceKey = nullptr);
    // Where the next received bytes go, and how many fit there.
    char* Space() const { return inBody_ ? buffer_ : buffer_ + have_; }
    std::size_t Room() const { return inBody_ ? capacity_ : capacity_ - have_; }
    // n bytes arrived at Space(): hands over what is whole. End when the
    // response is over, its outcome in status().
    Next Received(std::size_t n);
    // The connection ended before the response did: the peer closed, or a
    // receive failed (a time-out among them). endConfirmed false: it ended
    // without its protocol's own end (TLS's close_notify), which leaves a
    // body that only the end delimits cut (ErrTlsCut), since a cut there
    // looks exactly like the end.
    void Ended(bool receiveFailed, bool endConfirmed = true);

    // What the final call carries: 0, ErrNoReply (no status line or no whole
    // final head), ErrHeadTooLarge, ErrBadResponse (handHead false only),
    // ErrRequestFailed (a malformed head, a broken framing, a body cut
    // short, a failed receive), ErrTlsCut, or what a block call returned.
    StatusCode status() const { return status_; }
    // What was wrong with the response, in words; empty when it was not
    // refused for its own form (a stop, a body cut short, a close).
    const char* reason() const { return reason_.text; }
    // The response ended by a block call's stop or a failed receive: the
    // request gives back status() itself, not the final call's answer.
    bool stopped() const { return stopped_; }
    bool stoppedByCallback() const { return stopped_ && byCallback_; }
    bool inBody() const { return inBody_; }
    const HttpHead& head() const { return head_; }
    const HttpBodyReader& body() const { return body_; }

private:
    Next ReadHead();
    Next HandBody(char* bytes, std::size_t length);
    Next Stop(StatusCode status, bool byCallback);
    StatusCode Call(const char* bytes, std::size_t length);
    Next Finish(StatusCode status);

    char* buffer_ = nullptr;
    std::size_t capacity_ = 0;
    ReceiveCallback callback_ = nullptr;
    std::uintptr_t context_ = 0;
    bool handHead_ = true;
    const void* traceKey_ = nullptr;
    std::size_t have_ = 0;
    std::size_t scanned_ = 0;
    bool inBody_ = false;
    bool stopped_ = false;
    bool byCallback_ = false;
    StatusCode status_ = StatusOk;
    std::int32_t interimCode_ = 0;  // the last 1xx passed over
    HttpHead head_;
    HttpBodyReader body_;
    HttpReason reason_;
};

// ------------------------------------------------------------------ inline

namespace detail {
inline bool IsHttpLineEnd(char c) { return c == '\r' || c == '\n'; }
}  // namespace detail

template <class Visit>
void ForEachHeaderLine(const char* block, std::size_t length, Visit visit) {
    const char* p = block;
    const char* end = block + length;
    while (p < end && !detail::IsHttpLineEnd(*p)) {
        const char* name = p;
        while (p < end && *p != ':' && !detail::IsHttpLineEnd(*p)) ++p;
        const char* colon = p;
        while (p < end && !detail::IsHttpLineEnd(*p)) ++p;
        const char* lineEnd = p;
        if (colon < lineEnd) {
            const char* value = colon + 1;
            while (value < lineEnd && (*value == ' ' || *value == '\t')) ++value;
            visit(name, static_cast<std::size_t>(colon - name), value, static_cast<std::size_t>(lineEnd - value));
        }
        if (p < end && *p == '\r') ++p;
        if (p < end && *p == '\n') ++p;
    }
}

}  // namespace quillo
