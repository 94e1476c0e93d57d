// The words a TLS failure is told in, the same in both builds: what the
// status text of the transfer says and the trace shows. Each back end only
// finds the problem and its detail (a name, a date, the library's words).
#pragma once

#include <cstddef>

namespace quillo {

enum class TlsProblem {
    UnknownIssuer,   // detail: the issuer's common name
    SelfSigned,      // detail: the certificate's common name
    Expired,         // detail: its end, "YYYY-MM-DD"
    NotYetValid,     // detail: its start, "YYYY-MM-DD"
    NotTrusted,      // detail: the library's words for another chain problem
    OtherName,       // detail: the host name or address asked for
    HandshakeFailed, // detail: the library's words
    Cut,             // detail: none
};

// "the certificate is not trusted: unknown issuer 'Quillo Test CA'",
// "the certificate is for another name: not 'localhost'", ... into out;
// a detail longer than what is left is cut.
void SayTlsProblem(char* out, std::size_t capacity, TlsProblem problem, const char* detail);

}  // namespace quillo
