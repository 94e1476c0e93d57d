// The TLS back end of this build: not written yet, so every TLS transport
// fails to be made and https transfers fail before any byte is sent.
#include "net/tls.h"

namespace quillo {

Transport* MakeTlsTransport(Transport* below, const TlsSettings&) {
    delete below;
    return nullptr;
}

void EndTls() {}

}  // namespace quillo
