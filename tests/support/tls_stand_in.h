// A stand-in for the TLS layer in the HTTP client's tests: it passes every
// byte through unchanged, so a scripted peer sees the request as it would
// go inside TLS, and it ends as the test says a TLS connection would: its
// opening with a refusal (the certificate, the handshake) and the words for
// it, its end of data with close_notify (Ended) or without (Cut). It notes
// what it was made with and opened to, as SNI and the checks would use them.
#pragma once

#include <mutex>
#include <string>

#include "net/http_client.h"
#include "net/tls.h"
#include "net/transport.h"

namespace quillo::test {

struct TlsStandInScript {
    IoResult openResult = IoResult::Done;
    std::string words;               // FailureReason after a refused opening
    bool endsWithCloseNotify = true;  // below's end is close_notify (Ended), else Cut
};

// What the last stand-in was made with and opened to.
struct TlsStandInSeen {
    int made = 0;
    bool verify = false;
    std::string caFile;
    std::string host;  // the name TLS would send as SNI and check
    int port = 0;
    std::string address;
    int addressPort = 0;
};

// Puts the stand-in in the client's place of the TLS layer while it lives.
class TlsStandIn {
public:
    explicit TlsStandIn(const TlsStandInScript& script = {});
    ~TlsStandIn();
    TlsStandIn(const TlsStandIn&) = delete;
    TlsStandIn& operator=(const TlsStandIn&) = delete;

    TlsStandInSeen Seen() const;
};

}  // namespace quillo::test
