// What the tests of https know of the TLS peers tests/servers/ starts: where
// they listen (the environment with-peers.sh exports) and the body the
// Python TLS peer sends after its head.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillo::tlspeers {

inline std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

inline int PortOf(const char* name) { return std::atoi(Environment(name).c_str()); }

// tls_peer.py's BODY: a close-delimited body of 64 numbered lines.
inline std::string PeerBody() {
    std::string body;
    char line[80];
    for (int i = 0; i < 64; ++i) {
        std::snprintf(line, sizeof line, "line %03d of the TLS peer's close-delimited body\n", i);
        body += line;
    }
    return body;
}

}  // namespace quillo::tlspeers
