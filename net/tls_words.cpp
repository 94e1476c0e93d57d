#include "net/tls_words.h"

#include "frame/text.h"
#include "platform/platform.h"

namespace quillo {

void SayTlsProblem(char* out, std::size_t capacity, TlsProblem problem, const char* detail) {
    if (!detail) detail = "";
    const char* format = "%s";
    switch (problem) {
        case TlsProblem::UnknownIssuer: format = "the certificate is not trusted: unknown issuer '%s'"; break;
        case TlsProblem::SelfSigned: format = "the certificate is not trusted: self-signed certificate '%s'"; break;
        case TlsProblem::Expired: format = "the certificate is not trusted: expired on %s"; break;
        case TlsProblem::NotYetValid: format = "the certificate is not trusted: not valid before %s"; break;
        case TlsProblem::NotTrusted: format = "the certificate is not trusted: %s"; break;
        case TlsProblem::OtherName: format = "the certificate is for another name: not '%s'"; break;
        case TlsProblem::HandshakeFailed: format = "the TLS handshake failed: %s"; break;
        case TlsProblem::Cut: format = "the TLS connection was cut: it ended without close_notify%s"; break;
    }
    // The longest of the words before the detail are 59 characters: the
    // detail is cut to what is left, so that the words always fit.
    constexpr std::size_t Words = 60;
    char kept[256];
    const std::size_t room = capacity > Words ? capacity - Words : 1;
    CopyText(kept, room < sizeof kept ? room : sizeof kept, detail);
    platform::FormatLine(out, capacity, format, kept);
}

}  // namespace quillo
