// What the OpenSSL back end shows of its module-wide state, for the tests
// that prove a process that never makes a TLS transport runs none of it.
#pragma once

#include <cstdint>

namespace quillo {

// How many times the back end's module-wide state has been made: by the
// first TLS transport after the module was loaded or after EndTls.
std::int32_t TlsBackEndStarts();
// Whether that state is made now.
bool TlsBackEndStarted();

}  // namespace quillo
