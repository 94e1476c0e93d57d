// ConnectTunnel: the way to a server through an HTTP proxy, for TLS to run
// inside. Opening it connects to the proxy and asks it with
// "CONNECT host:port HTTP/1.0"; once the proxy has said 2xx every byte goes
// to the server untouched. The proxy's answer is read by the one HTTP
// response reader, so it is judged as any response is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/allocation.h"
#include "net/http_response.h"
#include "net/protocol_client.h"
#include "net/transport.h"

namespace quillo {

class ConnectTunnel : public ModuleObject, public Transport {
public:
    // Over below, which it does not own (the client's socket, which
    // outlives it). The Proxy-Authorization value, when there is one, goes
    // on the CONNECT.
    ConnectTunnel(Transport& below, const char* proxyAuthorization);

    // Connects to endpoint.address:addressPort (the proxy) and asks for
    // endpoint.host:port. Done once the proxy said 2xx with nothing after
    // its head (nobody may speak before TLS); TunnelRefused for any other
    // answer or none, FailureReason() saying which (the proxy's status line
    // for a refusal); what below gave when it failed.
    IoResult Open(const Endpoint& endpoint) override;
    IoResult Write(const char* data, std::size_t length) override { return below_.Write(data, length); }
    IoResult Read(char* buffer, std::size_t capacity, std::size_t* received) override {
        return below_.Read(buffer, capacity, received);
    }
    void Shut() override { below_.Shut(); }
    bool HasBufferedInput() const override { return below_.HasBufferedInput(); }
    bool StillAlive() override { return below_.StillAlive(); }
    void SetDeadline(std::uint64_t deadlineMs) override;
    void SetTraceKey(const void* key) override;
    const char* FailureReason() const override { return reason_.given() ? reason_.text : below_.FailureReason(); }

    // The proxy's answer: the status line, then the head handed over; the
    // body is never read (a 2xx to CONNECT has none: the tunnel follows).
    static StatusCode TakeAnswer(StatusCode status, std::uint32_t length, const void* data, std::uintptr_t context);

private:
    IoResult ReadAnswer();

    Transport& below_;
    char authorization_[HeaderTextCapacity] = {};
    const void* traceKey_ = nullptr;
    std::uint64_t deadlineMs_ = 0;
    bool headTaken_ = false;
    HttpReason reason_;
    HttpResponseReader answer_;
    // The CONNECT, then the answer's head; a proxy's head is short.
    char buffer_[4096] = {};
};

}  // namespace quillo
