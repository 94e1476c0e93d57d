// Feeds a response to HttpResponseReader as the HTTP client does (its
// 32768-byte receive buffer, the head handed over), in blocks the input
// chooses, ended by a close or a failed receive, with the callback stopping
// at a chosen call or not. Checks, for every input: the reader stays inside
// its buffer (the address sanitizer catches a byte past it, and the bytes
// it was not given are poisoned), hands the status line, then the header
// block, then exactly the body a plain reading of the response finds, ends
// as that reading says, never succeeds with a body short of its length or
// its last chunk, and makes no call after the end. What the transfer keeps
// of the status line and the headers is checked on the blocks handed over.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/text.h"
#include "net/http_response.h"
#include "net/protocol_client.h"
#include "net/status_line.h"
#include "tests/fuzz/response_model.h"

using namespace quillo;
using namespace responsefuzz;

namespace {

// As transfer/transfer_start.cpp keeps them.
constexpr std::size_t StatusLineKept = 30;
constexpr std::int32_t ResponseHeaderSlots = 14;
constexpr std::size_t StatusTextCapacity = 100;
constexpr char Untouched = 0x5A;

template <std::size_t N>
bool Terminated(const char (&field)[N]) {
    return BoundedLength(field, N) < N;
}

// The part of a text CopyText keeps with at most `limit` characters.
std::string_view Kept(std::string_view text, std::size_t limit) {
    text = text.substr(0, limit);
    return text.substr(0, std::min(text.find('\0'), text.size()));
}

// The status line as ReadStatusLine keeps it: its first 30 characters up to
// the line end. The code the transfer reads there may not make a 200 of a
// line the reader read otherwise, and where the whole code is kept it is
// the reader's code.
void CheckStatusText(const std::string& line) {
    StatusLineMatch match = MatchStatusLine(line);
    RESPONSE_CHECK(match.code != 0);
    char statusText[StatusTextCapacity];
    std::memset(statusText, Untouched, sizeof statusText);
    std::size_t lineEnd = std::min(line.find_first_of("\r\n"), line.size());
    std::size_t kept = lineEnd < StatusLineKept ? lineEnd : StatusLineKept;
    CopyText(statusText, StatusTextCapacity, line.data(), kept);
    RESPONSE_CHECK(Terminated(statusText));
    RESPONSE_CHECK(std::string_view(statusText) == Kept(line, kept));
    std::int32_t code = ParseStatusCode(statusText);
    if (match.codeAt + 3 <= StatusLineKept) RESPONSE_CHECK(code == match.code);
    RESPONSE_CHECK(code != 200 || match.code == 200);
}

// The header block as ReadHeaderLines puts it into the table: the first 14
// lines with a name, each name and value cut to the field. The fifteenth
// entry is never touched, nor any entry past the count.
void CheckHeaderTable(const std::string& block) {
    HeaderTable table;
    std::memset(&table, Untouched, sizeof table);
    std::int32_t count = 0;
    ForEachHeaderLine(block.data(), block.size(),
                      [&](const char* name, std::size_t nameLength, const char* value, std::size_t valueLength) {
                          if (nameLength == 0 || count == ResponseHeaderSlots) return;
                          CopyText(table.names[count], HeaderTextCapacity, name, nameLength);
                          CopyText(table.values[count], HeaderTextCapacity, value, valueLength);
                          ++count;
                      });
    table.count = count;
    RESPONSE_CHECK(table.count >= 0 && table.count <= ResponseHeaderSlots && table.count < HeaderSlots);

    std::int32_t expected = 0;
    for (const HeaderLine& line : HeaderLines(block)) {
        if (line.name.empty()) continue;
        if (expected == ResponseHeaderSlots) break;
        RESPONSE_CHECK(expected < table.count);
        RESPONSE_CHECK(Terminated(table.names[expected]) && Terminated(table.values[expected]));
        RESPONSE_CHECK(std::string_view(table.names[expected]) == Kept(line.name, HeaderTextCapacity - 1));
        RESPONSE_CHECK(std::string_view(table.values[expected]) == Kept(line.value, HeaderTextCapacity - 1));
        ++expected;
    }
    RESPONSE_CHECK(expected == table.count);
    for (std::int32_t slot = table.count; slot < HeaderSlots; ++slot)
        for (std::int32_t i = 0; i < HeaderTextCapacity; ++i)
            RESPONSE_CHECK(table.names[slot][i] == Untouched && table.values[slot][i] == Untouched);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in;
    if (!SplitInput(data, size, &in)) return 0;
    const std::string_view response(in.response, in.length);
    constexpr std::size_t capacity = ReceiveBufferSize;

    const Outcome want = Expect(response, capacity, true, in.receiveFails, !in.endUnconfirmed);
    // Interim heads are passed over: what is handed over is the final one's.
    const std::string_view final = response.substr(want.finalAt);
    CheckHeadFunctions(final, want.head);

    HttpResponseReader reader;
    Recording rec;
    Drive(in, capacity, true, &reader, &rec);
    const std::string body = CheckAgainst(want, reader, rec);
    CheckSuccess(reader, body, final);

    // The first call is the status line the final head began with, the
    // second the header block up to where that head ends.
    if (!rec.calls.empty()) {
        const std::string& line = rec.calls[0];
        RESPONSE_CHECK(HttpStatusCode(line.data(), line.size()) != 0);
        RESPONSE_CHECK(final.substr(0, line.size()) == line);
        CheckStatusText(line);
    }
    if (rec.calls.size() >= 2) {
        RESPONSE_CHECK(rec.calls[0].size() + rec.calls[1].size() == HttpHeadEnd(final.data(), final.size(), 0));
        CheckHeaderTable(rec.calls[1]);
    }
    return 0;
}
