// PLACEHOLDER for the HTTP developer, who owns this file: the starts, the
// workers, the receive callbacks and Abort are not written yet. Until then
// the starts refuse and Abort does nothing.
#include "transfer/transfer_start.h"

namespace quillo {

StatusCode StartGet(TransferRecord*, char*, IZebDataStream*, IZebTransferNotify*) { return ErrNotSupported; }

StatusCode StartPost(TransferRecord*, char*, IZebDataStream*, const void*, std::int32_t, const char*,
                     IZebTransferNotify*) {
    return ErrNotSupported;
}

StatusCode AbortTransfer(TransferRecord*, IZebQuillo*, StatusCode) { return StatusOk; }

// No worker is ever started yet, so there is nothing to end.
void EndWorkerForTeardown(TransferRecord*) {}

}  // namespace quillo
