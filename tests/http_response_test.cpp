// The response reader's counts and framing where a peer cannot reach them
// quickly: bodies past 4 GiB, chunk sizes past 63 bits, heads in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/http_response.h"

using namespace quillo;

namespace {

HttpHead HeadOf(const std::string& text) {
    HttpHead head;
    EXPECT_EQ(StatusOk, ParseHttpHead(text.data(), text.size(), &head));
    return head;
}

// A body of five GiB is counted in full and ends at its last byte, not at a
// count that wrapped at 32 bits.
TEST(HttpBodyReader, CountsABodyPastFourGibibytes) {
    const std::uint64_t length = 5ull << 30;
    HttpBodyReader body;
    body.Begin(HeadOf("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"));
    EXPECT_EQ(static_cast<std::int64_t>(length), body.expected());
    std::vector<char> block(1 << 20, 'b');
    std::size_t kept = 0;
    HttpBodyReader::Step step = HttpBodyReader::Step::More;
    for (std::uint64_t i = 0; i + 1 < (length >> 20); ++i) {
        step = body.Take(block.data(), block.size(), &kept);
        ASSERT_EQ(HttpBodyReader::Step::More, step);
        ASSERT_EQ(block.size(), kept);
    }
    EXPECT_FALSE(body.WholeAtEnd()) << "one MiB short";
    // The last block carries three bytes beyond the body.
    block.resize(block.size() + 3);
    EXPECT_EQ(HttpBodyReader::Step::Done, body.Take(block.data(), block.size(), &kept));
    EXPECT_EQ(std::size_t{1} << 20, kept);
    EXPECT_EQ(length, body.received());
    EXPECT_TRUE(body.WholeAtEnd());
}

TEST(HttpBodyReader, RefusesAChunkSizePastSixtyThreeBits) {
    HttpBodyReader body;
    body.Begin(HeadOf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string framing = "8000000000000000\r\n";
    std::size_t kept = 0;
    EXPECT_EQ(HttpBodyReader::Step::Malformed, body.Take(&framing[0], framing.size(), &kept));
    EXPECT_EQ(0u, kept);
    EXPECT_FALSE(body.WholeAtEnd());
}

// Chunked framing split at every byte decodes as it does whole.
TEST(HttpBodyReader, DecodesChunksSplitAtEveryByte) {
    const std::string framing = "3;x=y\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nT: 1\r\n\r\nrest";
    HttpBodyReader body;
    body.Begin(HeadOf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string decoded;
    HttpBodyReader::Step step = HttpBodyReader::Step::More;
    for (std::size_t i = 0; i < framing.size() && step == HttpBodyReader::Step::More; ++i) {
        char byte = framing[i];
        std::size_t kept = 0;
        step = body.Take(&byte, 1, &kept);
        decoded.append(&byte, kept);
    }
    EXPECT_EQ(HttpBodyReader::Step::Done, step);
    EXPECT_EQ("abc0123456789abcdef", decoded);
    EXPECT_EQ(19u, body.received());
}

// A head read in pieces is found whatever piece its end falls in, looking
// only at what came since the last look.
TEST(HttpHead, EndsAreFoundWhereverTheyAreSplit) {
    const std::string head = "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody";
    const std::size_t end = 25;
    for (std::size_t cut = 0; cut <= head.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(cut >= end ? end : 0u, HttpHeadEnd(head.data(), cut, 0));
        if (cut < end) {
            EXPECT_EQ(end, HttpHeadEnd(head.data(), head.size(), cut));
        }
    }
}

// What the head frames: no body after 1xx, 204 and 304 whatever it says, a
// stated length, chunks only as the one coding, the end of the connection.
TEST(HttpHead, FramesTheBodyByStatusAndCoding) {
    struct Case {
        const char* head;
        StatusCode status;
        std::int64_t bodyLength;
        bool chunked;
    };
    const Case cases[] = {
        {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", StatusOk, 0, false},
        {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: gzip\r\n\r\n", StatusOk, 0, false},
        {"HTTP/1.1 100 Continue\r\nContent-Length: x\r\n\r\n", StatusOk, 0, false},
        {"HTTP/1.1 201 Created\r\nContent-Length: 7\r\n\r\n", StatusOk, 7, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\nContent-Length: 7\r\n\r\n", StatusOk, -1, true},
        {"HTTP/1.1 200 OK\r\n\r\n", StatusOk, -1, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 7\r\n\r\n", ErrRequestFailed, 7, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", ErrRequestFailed,
         -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        HttpHead head;
        EXPECT_EQ(c.status, ParseHttpHead(c.head, std::strlen(c.head), &head));
        EXPECT_EQ(c.bodyLength, head.BodyLength());
        EXPECT_EQ(c.chunked, head.chunked);
    }
}

// An interim head leaves the whole buffer to the head after it: a final head
// that fits the buffer alone is read, though the two together would not fit.
TEST(HttpResponseReader, AnInterimHeadGivesItsRoomBack) {
    const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
    const std::string head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(40, 'p') + "\r\nContent-Length: 4\r\n\r\n";
    const std::string response = interim + head + "body";
    const std::size_t capacity = head.size() + 4;
    ASSERT_LT(capacity, interim.size() + head.size());
    struct Calls {
        std::vector<std::string> blocks;
        static StatusCode Take(StatusCode, std::uint32_t length, const void* data, std::uintptr_t context) {
            reinterpret_cast<Calls*>(context)->blocks.emplace_back(static_cast<const char*>(data), length);
            return StatusOk;
        }
    } calls;
    std::vector<char> buffer(capacity);
    HttpResponseReader reader;
    reader.Begin(buffer.data(), capacity, &Calls::Take, reinterpret_cast<std::uintptr_t>(&calls), true);
    std::size_t at = 0;
    HttpResponseReader::Next next = HttpResponseReader::Next::More;
    while (next == HttpResponseReader::Next::More && at < response.size()) {
        std::size_t n = std::min(reader.Room(), response.size() - at);
        ASSERT_GT(n, 0u);
        std::memcpy(reader.Space(), response.data() + at, n);
        at += n;
        next = reader.Received(n);
    }
    EXPECT_EQ(HttpResponseReader::Next::End, next);
    EXPECT_EQ(StatusOk, reader.status());
    EXPECT_EQ((std::vector<std::string>{"HTTP/1.1 200 OK\r\n", head.substr(17), "body"}), calls.blocks);
    EXPECT_STREQ("", reader.reason());
}

TEST(HttpStatusCode, OnlyTheStatusLineGrammar) {
    struct Case {
        const char* line;
        std::int32_t code;
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\n", 200}, {"HTTP/1.1 404\r\n", 404},  {"HTTP/10.23 301 Moved", 301},
        {"HTTP/1.0 200", 200},        {"HTTP/1.0 -200 OK", 0},    {"HTTP/1.0 0200 OK", 0},
        {"OK 200", 0},                {"HTTP/1.0  200 OK", 0},    {"HTTP/1 200 OK", 0},
        {"HTTP/.1 200 OK", 0},        {"http/1.0 200 OK", 0},     {"HTTP/1.0 20", 0},
        {"HTTP/1.0 200\tOK", 0},      {"", 0},                   {"HTTP/1.0 099 x", 0},
        {"HTTP/1.0 000", 0},          {"HTTP/1.0 100 Continue", 100},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, HttpStatusCode(c.line, std::strlen(c.line))) << c.line;
}

}  // namespace
