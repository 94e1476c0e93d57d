// Feeds a response to HttpResponseReader as the FTP download through an
// HTTP proxy does (a 4096-byte buffer, the head not handed over), in blocks
// the input chooses. Checks, for every input: only body bytes reach the
// callback, and only those a plain reading of the response finds; a status
// other than 200 reaches it never; the head is too large exactly when no
// head end fits the buffer; nothing is handed while the reader is still in
// the head, which is what tells the download it never began.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_response.h"
#include "tests/fuzz/response_model.h"

using namespace quillo;
using namespace responsefuzz;

namespace {

constexpr std::size_t ProxyBufferSize = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in;
    if (!SplitInput(data, size, &in)) return 0;
    const std::string_view response(in.response, in.length);

    const Outcome want = Expect(response, ProxyBufferSize, false, in.receiveFails, !in.endUnconfirmed);
    RESPONSE_CHECK(want.headCalls.empty());
    const std::string_view final = response.substr(want.finalAt);
    CheckHeadFunctions(final, want.head);

    HttpResponseReader reader;
    Recording rec;
    Drive(in, ProxyBufferSize, false, &reader, &rec);
    const std::string body = CheckAgainst(want, reader, rec);
    CheckSuccess(reader, body, final);

    const bool headFits = FindHeadEnd(final.substr(0, ProxyBufferSize)) != 0;
    RESPONSE_CHECK((reader.status() == ErrHeadTooLarge) == (!headFits && final.size() >= ProxyBufferSize));
    if (!rec.calls.empty()) {
        RESPONSE_CHECK(reader.inBody());
        RESPONSE_CHECK(reader.head().statusCode == 200);
        RESPONSE_CHECK(MatchStatusLine(final.substr(0, want.head.statusLineLength)).code == 200);
    }
    if (!reader.inBody()) RESPONSE_CHECK(rec.calls.empty() && !reader.stoppedByCallback());
    if (reader.status() == ErrBadResponse) RESPONSE_CHECK(rec.calls.empty() && want.head.status.code != 200);
    return 0;
}
