// Feeds a proxy's answer to a CONNECT to the tunnel, over a transport that
// hands the input over in the blocks it chooses and then ends (or fails, as
// the input's flag says). Checks, for every input, against the plainer
// reading of responses the response fuzzers share: the tunnel asks exactly
// "CONNECT host:port" with its Host line; it opens only for a whole 2xx head
// with nothing after it; it reads nothing past the answer's head but the
// byte that shows where a head ending in CR CR ends; a refusal
// by a status line gives that line as its words, any other refusal words
// of its own; a failed receive is passed up as it came.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/connect_tunnel.h"
#include "tests/fuzz/response_model.h"

using namespace quillo;
using namespace responsefuzz;

namespace {

constexpr std::size_t AnswerCapacity = 4096;
const char Connect[] = "CONNECT www.example.test:443 HTTP/1.0\r\nHost: www.example.test:443\r\n\r\n";

class FedTransport : public Transport {
public:
    explicit FedTransport(const FuzzInput& in) : in_(in) {}

    IoResult Open(const Endpoint&) override { return IoResult::Done; }
    IoResult Write(const char* data, std::size_t length) override {
        written.append(data, length);
        return IoResult::Done;
    }
    IoResult Read(char* buffer, std::size_t capacity, std::size_t* received) override {
        *received = 0;
        RESPONSE_CHECK(capacity > 0);
        if (at == in_.length)
            return in_.receiveFails ? IoResult::Failed : in_.endUnconfirmed ? IoResult::Cut : IoResult::Ended;
        std::size_t n = BlockSize(in_.sizes[block_++ % in_.sizes.size()], capacity);
        n = std::min({n, capacity, in_.length - at});
        std::memcpy(buffer, in_.response + at, n);
        at += n;
        *received = n;
        return IoResult::Done;
    }
    void Shut() override {}
    bool HasBufferedInput() const override { return false; }
    // Bytes left unread are waiting on the connection.
    bool StillAlive() override { return at == in_.length; }
    void SetDeadline(std::uint64_t) override {}
    void SetTraceKey(const void*) override {}
    const char* FailureReason() const override { return ""; }

    std::string written;
    std::size_t at = 0;

private:
    const FuzzInput& in_;
    std::size_t block_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in;
    if (!SplitInput(data, size, &in)) return 0;
    const std::string_view answer(in.response, in.length);

    FedTransport fed(in);
    ConnectTunnel tunnel(fed, nullptr);
    const Endpoint endpoint = {"www.example.test", 443, "127.0.0.1", 3128};
    const IoResult result = tunnel.Open(endpoint);
    RESPONSE_CHECK(fed.written == Connect);
    const std::string reason = tunnel.FailureReason();

    const Outcome want = Expect(answer, AnswerCapacity, true, in.receiveFails, !in.endUnconfirmed);
    if (want.headCalls.size() == 2) {
        // A whole head the reader can go by: nothing after it is read, but
        // for the byte that shows a CR CR to end it and, after a 2xx with
        // more waiting, the one that tells the proxy's bytes from its end.
        const std::size_t headEnd = want.finalAt + want.head.end;
        const std::int32_t code = want.head.status.code;
        const bool crCr = answer.substr(headEnd - 2, 2) == "\r\r";
        const bool moreAfterTwoHundred = code >= 200 && code <= 299 && headEnd < answer.size();
        RESPONSE_CHECK(fed.at >= headEnd && fed.at - headEnd <= (crCr ? 1u : 0u) + (moreAfterTwoHundred ? 1u : 0u));
        if (code >= 200 && code <= 299) {
            RESPONSE_CHECK((result == IoResult::Done) == (headEnd == answer.size()));
            RESPONSE_CHECK(result == IoResult::Done || result == IoResult::TunnelRefused);
            RESPONSE_CHECK((result == IoResult::Done) == reason.empty());
        } else {
            RESPONSE_CHECK(result == IoResult::TunnelRefused);
            std::string_view line = want.headCalls[0];
            line = line.substr(0, std::min(line.find_first_of("\r\n"), line.size()));
            RESPONSE_CHECK(reason == line.substr(0, HttpReasonCapacity - 1));
        }
        return 0;
    }
    // No head to go by: the answer ran out, was too large, or was no answer.
    RESPONSE_CHECK(result != IoResult::Done);
    const bool ranOut = want.status == ErrNoReply && want.head.end == 0;
    if (ranOut && in.receiveFails) {
        RESPONSE_CHECK(result == IoResult::Failed);
    } else {
        RESPONSE_CHECK(result == IoResult::TunnelRefused);
        RESPONSE_CHECK(!reason.empty());
        RESPONSE_CHECK(HttpStatusCode(reason.data(), reason.size()) == 0);
    }
    return 0;
}
