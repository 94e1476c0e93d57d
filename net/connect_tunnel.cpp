#include "net/connect_tunnel.h"

#include <cstring>

#include "frame/settings.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "net/http_request.h"
#include "quillo/quillo.h"

namespace quillo {

namespace {
// What the answer callback returns on the header block: the head is all the
// tunnel wants of the answer, so the reader stops there.
constexpr StatusCode HeadIsAll = 1;
}  // namespace

ConnectTunnel::ConnectTunnel(Transport& below, const char* proxyAuthorization) : below_(below) {
    if (proxyAuthorization) CopyText(authorization_, sizeof authorization_, proxyAuthorization);
}

void ConnectTunnel::SetDeadline(std::uint64_t deadlineMs) {
    deadlineMs_ = deadlineMs;
    below_.SetDeadline(deadlineMs);
}

void ConnectTunnel::SetTraceKey(const void* key) {
    traceKey_ = key;
    below_.SetTraceKey(key);
}

StatusCode ConnectTunnel::TakeAnswer(StatusCode, std::uint32_t length, const void* data, std::uintptr_t context) {
    auto* self = reinterpret_cast<ConnectTunnel*>(context);
    if (!data) return StatusOk;
    if (!self->reason_.given()) {
        // The status line, without its line end: the words of a refusal.
        const char* line = static_cast<const char*>(data);
        std::size_t kept = 0;
        while (kept < length && line[kept] != '\r' && line[kept] != '\n') ++kept;
        char words[HttpReasonCapacity];
        CopyText(words, sizeof words, line, kept);
        self->reason_.Say(words);
        return StatusOk;
    }
    self->headTaken_ = true;
    return HeadIsAll;
}

IoResult ConnectTunnel::Open(const Endpoint& endpoint) {
    reason_.Clear();
    headTaken_ = false;
    const IoResult opened = below_.Open(endpoint);
    if (opened != IoResult::Done) return opened;
    std::int32_t length = 0;
    if (!ComposeConnect(buffer_, sizeof buffer_, endpoint.host, endpoint.port, authorization_, &length)) {
        reason_.Say("the CONNECT request cannot carry the host or the Proxy-Authorization");
        return IoResult::TunnelRefused;
    }
    TraceLines(traceKey_, TraceSent, buffer_, static_cast<std::size_t>(length));
    const IoResult sent = below_.Write(buffer_, static_cast<std::size_t>(length));
    if (sent != IoResult::Done) return sent;
    // The answer's head arrives within one wait time-out, as a response's does.
    below_.SetDeadline(WaitDeadlineWithin(deadlineMs_));
    const IoResult answered = ReadAnswer();
    below_.SetDeadline(deadlineMs_);
    return answered;
}

IoResult ConnectTunnel::ReadAnswer() {
    answer_.Begin(buffer_, sizeof buffer_, &ConnectTunnel::TakeAnswer, reinterpret_cast<std::uintptr_t>(this), true,
                  traceKey_);
    // One byte at a time: what follows the head is the server's (or a
    // proxy that talks out of turn), never the reader's.
    for (;;) {
        std::size_t n = 0;
        const IoResult read = below_.Read(answer_.Space(), 1, &n);
        if (read == IoResult::Ended || read == IoResult::Cut) {
            answer_.Ended(false);
            break;
        }
        if (read != IoResult::Done) return read;
        if (answer_.Received(n) == HttpResponseReader::Next::End) break;
    }
    if (!headTaken_) {
        // No whole head: the reader's words for what was wrong, else none came.
        reason_.Clear();
        if (answer_.reason()[0])
            reason_.Say(answer_.reason());
        else if (answer_.status() == ErrHeadTooLarge)
            reason_.Say("the proxy's answer to the CONNECT has too long a head");
        else
            reason_.Say("the proxy closed the connection without answering the CONNECT");
        return IoResult::TunnelRefused;
    }
    const std::int32_t code = answer_.head().statusCode;
    if (code < 200 || code > 299) return IoResult::TunnelRefused;
    // Bytes before our ClientHello can only be the proxy's: one the reader
    // took to see where the head ends (after a CR CR), or any waiting.
    const auto held = static_cast<std::size_t>(answer_.Space() - buffer_);
    bool more = held > answer_.head().length || below_.HasBufferedInput();
    if (!more && !below_.StillAlive()) {
        // Bytes or the proxy's end are waiting: a read of one says which,
        // without waiting.
        char next = 0;
        std::size_t n = 0;
        more = below_.Read(&next, 1, &n) == IoResult::Done;
        if (!more) {
            reason_.Clear();
            reason_.Say("the proxy closed the tunnel right after its answer to the CONNECT");
            return IoResult::TunnelRefused;
        }
    }
    if (more) {
        reason_.Clear();
        reason_.Say("the proxy sent more than its answer to the CONNECT");
        return IoResult::TunnelRefused;
    }
    reason_.Clear();
    return IoResult::Done;
}

}  // namespace quillo
