// A transport that speaks through another one it does not own. A layer that
// owns what it wraps (TLS, a tunnel) is given a view of a transport that
// lives on beyond it (a client's own socket): deleting the layer deletes the
// view, never the socket.
#pragma once

#include "frame/allocation.h"
#include "net/transport.h"

namespace quillo {

class TransportView : public ModuleObject, public Transport {
public:
    explicit TransportView(Transport& seen) : seen_(seen) {}

    IoResult Open(const Endpoint& endpoint) override { return seen_.Open(endpoint); }
    IoResult Write(const char* data, std::size_t length) override { return seen_.Write(data, length); }
    IoResult Read(char* buffer, std::size_t capacity, std::size_t* received) override {
        return seen_.Read(buffer, capacity, received);
    }
    void Shut() override { seen_.Shut(); }
    bool HasBufferedInput() const override { return seen_.HasBufferedInput(); }
    bool StillAlive() override { return seen_.StillAlive(); }
    void SetDeadline(std::uint64_t deadlineMs) override { seen_.SetDeadline(deadlineMs); }
    void SetTraceKey(const void* key) override { seen_.SetTraceKey(key); }
    const char* FailureReason() const override { return seen_.FailureReason(); }

private:
    Transport& seen_;
};

}  // namespace quillo
