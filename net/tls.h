// TLS over another transport: one back end per build (OpenSSL natively,
// Schannel on Win32), both behind this. The TLS transport owns the
// transport beneath it and moves every byte through it, so the sliced
// waits, the deadline and the close from another thread hold as they do
// for a plain socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/transport.h"

namespace quillo {

constexpr std::size_t TlsCaFileCapacity = 260;

struct TlsSettings {
    // Verify the chain and the name; off only where a transfer object says so.
    bool verify = true;
    // A PEM file whose certificates are the trusted roots instead of the
    // system's; empty for the system's store.
    char caFile[TlsCaFileCapacity] = {};
    // A digest of what the CA file held when the transport opened
    // (MarkCaFile): with the path it names the trust, so that a file a
    // host rewrites is trusted as it now stands, not as a context, a
    // credential or a session made from it before remembers it.
    std::uint64_t caFileMark = 0;
};

// Reads the CA file of settings with verification on and sets caFileMark
// from its bytes (0 for none, or a file that cannot be read).
void MarkCaFile(TlsSettings* settings);

// A TLS transport over below, which it owns from here on (deleted with it,
// or at once when there is no memory for it: then null). Open opens below
// to the endpoint and then makes the handshake with endpoint.host.
Transport* MakeTlsTransport(Transport* below, const TlsSettings& settings);

// Frees the back end's module-wide state (the session cache, the loaded
// libraries) at unload; after it the next TLS transport starts afresh.
void EndTls();

}  // namespace quillo
