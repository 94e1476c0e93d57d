// Stand-ins for the interfaces whose own code has not landed yet: each
// section goes away with the file that replaces it. The interfaces report
// no memory, so a host sees the classes but gets none of them.
#include "frame/class_table.h"

namespace quillo {

namespace {
StatusCode PendingInterface(void** out) {
    *out = nullptr;
    return ErrOutOfMemory;
}
}  // namespace

// ---- CZebQuillo's FTP interface (replaced by ftp/)
StatusCode ZEB_CALL CreateCZebQuillo_IZebInetFtp(void*, void** out) { return PendingInterface(out); }

}  // namespace quillo
