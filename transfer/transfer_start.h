// The transfer operations of IZebQuillo: starting a GET or a POST on a worker
// thread, and Abort. The transfer object's interface forwards to these.
#pragma once

#include <atomic>
#include <cstdint>

#include "transfer/transfer_record.h"

namespace quillo {

// For tests: the next that many worker starts fail as if no thread could be
// made.
extern std::atomic<std::int32_t> failWorkerStarts;
// For tests: run on the starting thread right after it has started a
// worker, which may be running by then.
using WorkerStartedHook = void (*)();
extern std::atomic<WorkerStartedHook> workerStartedHook;
// For tests: how the stall retry of a stream that takes nothing waited.
struct StallWaits {
    std::atomic<std::uint32_t> yields{0};
    std::atomic<std::uint32_t> sleeps{0};  // of 100 ms
};
extern StallWaits stallWaits;

StatusCode StartGet(TransferRecord* record, char* url, IZebDataStream* stream, IZebTransferNotify* notify);
StatusCode StartPost(TransferRecord* record, char* url, IZebDataStream* stream, const void* body,
                     std::int32_t length, const char* contentType, IZebTransferNotify* notify);
// self is the IZebQuillo interface object, held for the length of the call.
StatusCode AbortTransfer(TransferRecord* record, IZebQuillo* self, StatusCode status);
// Called by Get and Post once their start has let go of the record: an
// Abort that came while it owned the record is carried out now.
void AbortOwedToStart(TransferRecord* record, IZebQuillo* self);
// Run first by the IZebQuillo teardown: a worker still running must not go
// on using the clients and buffers, which the DestroyHook frees. Now: the
// rest of the teardown runs at once (no worker, the worker ended, or the
// teardown runs inside one of its own calls, with a reference handed to it).
// LeftToTheWorker: the teardown came on another worker thread, which must not
// wait for this one; the worker runs the rest of it at its end.
enum class TeardownWay { Now, LeftToTheWorker };
TeardownWay EndWorkerForTeardown(TransferRecord* record);

// The record's FTP client for one IZebInetFtp operation: false (ErrBusy)
// while a download holds it, another operation runs on it, or a start or a
// stop owns the record.
bool ClaimFtpForSession(TransferRecord* record);
void ReleaseFtpOfSession(TransferRecord* record);
// The last IZebInetFtp has gone: the FTP client goes with its connections,
// now or when whoever holds it lets go (a download at its end).
void OrphanFtpClient(TransferRecord* record);

}  // namespace quillo
