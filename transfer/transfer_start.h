// The transfer operations of IZebQuillo: starting a GET or a POST on a worker
// thread, and Abort. The transfer object's interface forwards to these.
#pragma once

#include "transfer/transfer_record.h"

namespace quillo {

StatusCode StartGet(TransferRecord* record, char* url, IZebDataStream* stream, IZebTransferNotify* notify);
StatusCode StartPost(TransferRecord* record, char* url, IZebDataStream* stream, const void* body,
                     std::int32_t length, const char* contentType, IZebTransferNotify* notify);
// self is the IZebQuillo interface object, held for the length of the call.
StatusCode AbortTransfer(TransferRecord* record, IZebQuillo* self, StatusCode status);
// Run first by the IZebQuillo teardown: a worker still running must not go
// on using the clients and buffers the teardown frees.
void EndWorkerForTeardown(TransferRecord* record);

}  // namespace quillo
