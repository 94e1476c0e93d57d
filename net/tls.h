// TLS over another transport: one back end per build (OpenSSL natively,
// Schannel on Win32), both behind this. The TLS transport owns the
// transport beneath it and moves every byte through it, so the sliced
// waits, the deadline and the close from another thread hold as they do
// for a plain socket.
#pragma once

#include <cstddef>

#include "net/transport.h"

namespace quillo {

constexpr std::size_t TlsCaFileCapacity = 260;

struct TlsSettings {
    // Verify the chain and the name; off only where a transfer object says so.
    bool verify = true;
    // A PEM file whose certificates are the trusted roots instead of the
    // system's; empty for the system's store.
    char caFile[TlsCaFileCapacity] = {};
};

// A TLS transport over below, which it owns from here on (deleted with it,
// or at once when there is no memory for it: then null). Open opens below
// to the endpoint and then makes the handshake with endpoint.host.
Transport* MakeTlsTransport(Transport* below, const TlsSettings& settings);

// Frees the back end's module-wide state (the session cache, the loaded
// libraries) at unload; after it the next TLS transport starts afresh.
void EndTls();

}  // namespace quillo
