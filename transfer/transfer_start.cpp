// The transfers of IZebQuillo: Get and Post start a protocol client on a
// worker thread, the receive callbacks turn what it hands over into calls on
// the caller's stream and status object, and Abort ends a transfer.
//
// Ending a transfer while its worker runs. A thread is never ended from
// outside: Abort (and the teardown) mark the transfer as ended, close the
// client's connections, which wakes a worker blocked on them, and wait until
// the worker has left everything of the record's behind. From the mark on,
// the worker makes no call on the caller's objects and leaves the end of the
// transfer (EndOfData and the completion) to whoever marked it. The end is
// claimed once (finishClaimed), so a worker's own final call racing with
// Abort gives the caller one EndOfData and one completion either way.
//
// A worker thread outlives its transfer (it waits idle for the next one), so
// the worker of a transfer is its run, not its thread: workerActive tells
// that the run is under way, workerThread that it has not been reaped. The
// host side reaps it (takes it out of workerThread, an atomic hand-off) once
// the run has ended, in Abort, in the teardown or in the next start; a
// teardown on the worker thread itself leaves the run's end to the worker.
//
// Once the end is claimed and the completion posted, the record is the
// delivering thread's: the worker reads and writes nothing of it any more
// but the atomics that say so, and its last act is to leave (EndWorker).
#include "transfer/transfer_start.h"

#include <cstring>

#include "frame/settings.h"
#include "frame/text.h"
#include "ftp/ftp_download.h"
#include "net/http_client.h"
#include "transfer/completion.h"
#include "transfer/module_lock.h"
#include "net/status_line.h"
#include "transfer/url_parser.h"

namespace quillo {

std::atomic<std::int32_t> failWorkerStarts{0};
std::atomic<WorkerStartedHook> workerStartedHook{nullptr};
StallWaits stallWaits;

namespace {

constexpr std::uint32_t ResponseStatusLine = 0;
constexpr std::uint32_t ResponseHeaderLines = 1;
constexpr std::uint32_t ResponseBody = 2;

constexpr std::size_t StatusLineKept = 30;
constexpr std::int32_t ResponseHeaderSlots = 14;  // the table's fifteenth entry is never filled by a response

// What a callback returns to stop its client once the transfer has been
// ended from outside; the final call that follows is not looked at.
constexpr StatusCode StopEndedTransfer = ErrStopped;

std::uintptr_t ContextOf(TransferRecord* record) { return reinterpret_cast<std::uintptr_t>(&record->transferStatus); }
IZebUnknown* OuterOf(TransferRecord* record) { return OuterObjectOf(InstanceOf(record)); }

CHTTPAsync* HttpClientOf(TransferRecord* record) { return static_cast<CHTTPAsync*>(record->httpClient); }
CFTPAsync* FtpClientOf(TransferRecord* record) { return static_cast<CFTPAsync*>(record->ftpClient); }

// Ended from outside, or ended by this transfer's own final call: either way
// the callbacks leave the record alone.
bool Ended(TransferRecord* record) {
    return record->transferEnded.load() != 0 || record->finishClaimed.load() != 0;
}

bool ClaimFinish(TransferRecord* record) {
    std::uint32_t unclaimed = 0;
    return record->finishClaimed.compare_exchange_strong(unclaimed, 1);
}

// Inside this record's run: its thread may since have gone on to run another
// record's transfer, and is then no worker of this one.
bool OnWorkerThread(TransferRecord* record) {
    return record->workerThread.load() != nullptr && record->workerActive.load() != 0 &&
           platform::CurrentThreadId() == record->workerThreadId;
}

// ------------------------------------------------------------ the clients

// A client goes with its connections, whatever it was last used for (an
// FTP session that was never closed included).
void DeleteClient(ProtocolClient** client) {
    ProtocolClient* gone = *client;
    *client = nullptr;
    if (gone) gone->CloseConnections();
    delete gone;
}

// ------------------------------------------------------------ the claim

std::uint32_t StateOf(std::uint32_t word) { return word & TransferStateBits; }
constexpr std::uint32_t In(std::uint32_t state) { return 1u << state; }

// One atomic step from one of the states `from` (a set of In()) to `to`,
// the FTP bits kept as they are.
bool ClaimState(TransferRecord* record, std::uint32_t from, std::uint32_t to) {
    std::uint32_t word = record->busy.load();
    do {
        if ((from & In(StateOf(word))) == 0) return false;
    } while (!record->busy.compare_exchange_weak(word, (word & ~TransferStateBits) | to));
    return true;
}

// While a start or a stop owns the record, or someone holds it, the FTP
// client is nobody else's.
bool FtpClientFree(std::uint32_t word) {
    const std::uint32_t state = StateOf(word);
    return state != TransferStarting && state != TransferStopping &&
           (word & (FtpHeldBySession | FtpHeldByDownload)) == 0;
}

// The last IZebInetFtp has gone and nobody holds the client: it goes, with
// its connections. Called wherever a hold on the client or the record ends.
void DeleteOrphanedFtpClient(TransferRecord* record) {
    std::uint32_t word = record->busy.load();
    do {
        if ((word & FtpClientOrphaned) == 0 || !FtpClientFree(word)) return;
    } while (!record->busy.compare_exchange_weak(word, (word & ~FtpClientOrphaned) | FtpHeldBySession));
    DeleteClient(&record->ftpClient);
    record->busy.fetch_and(~FtpHeldBySession);
}

// The owner of a state moves the record on; only it changes the state bits,
// so they flip in place whatever happens to the FTP bits meanwhile.
void LeaveState(TransferRecord* record, std::uint32_t from, std::uint32_t to) {
    record->busy.fetch_xor(from ^ to);
    DeleteOrphanedFtpClient(record);
}

// A start claims an idle object; also one made from inside the completion
// that an Abort on this same thread is delivering, which it then takes over.
bool ClaimStart(TransferRecord* record) {
    if (ClaimState(record, In(TransferIdle), TransferStarting)) return true;
    const std::uint32_t self = platform::CurrentThreadId();
    if (record->delivererThreadId.load() != self) return false;
    record->delivererThreadId.store(0);
    return ClaimState(record, In(TransferDelivering), TransferStarting);
}

// The owner of a start or a stop delivers a completion with the object still
// claimed, so that a start on another thread meanwhile is refused; a start
// from inside the delivery, on this thread, takes the object over
// (ClaimStart). Unless one did, the object is idle once it is delivered.
void BeginDelivery(TransferRecord* record, std::uint32_t from) {
    record->delivererThreadId.store(platform::CurrentThreadId());
    LeaveState(record, from, TransferDelivering);
}

void EndDelivery(TransferRecord* record) {
    if (record->delivererThreadId.load() != platform::CurrentThreadId()) return;
    record->delivererThreadId.store(0);
    LeaveState(record, TransferDelivering, TransferIdle);
}

// Held by Get and Post from their check to the worker's start: given back to
// idle when the start fails before it, handed to the worker otherwise.
class StartClaim {
public:
    explicit StartClaim(TransferRecord* record) : record_(record), held_(ClaimStart(record)) {}
    ~StartClaim() {
        if (held_) LeaveState(record_, TransferStarting, TransferIdle);
    }
    StartClaim(const StartClaim&) = delete;
    StartClaim& operator=(const StartClaim&) = delete;
    bool held() const { return held_; }
    void HandOver() { held_ = false; }

private:
    TransferRecord* record_;
    bool held_;
};

// Wakes a worker blocked on the connections of the client it runs. Safe from
// another thread while the worker uses the client; called by the owner of a
// start or a stop, or by the worker itself. An FTP client the download has
// let go of is left alone: a session may hold it by now.
void CloseWorkerClient(TransferRecord* record) {
    if (record->workerScheme == SchemeFtp) {
        if ((record->busy.load() & FtpHeldByDownload) == 0) return;
        if (CFTPAsync* ftp = FtpClientOf(record)) ftp->Quit();
    } else if (CHTTPAsync* http = HttpClientOf(record)) {
        http->Close();
    }
}

void ReapWorker(TransferRecord* record) {
    record->workerThread.store(nullptr);
    record->workerThreadId = 0;
}

// Marks the transfer as ended and waits until its run has ended; not inside
// the run. The connections are closed again while it runs, since a worker
// that was about to connect when they were first closed makes a new one.
// The run's last touch of the record is clearing workerActive.
void StopWorker(TransferRecord* record) {
    record->transferEnded.store(1);
    while (record->workerActive.load() != 0) {
        CloseWorkerClient(record);
        for (int wait = 0; wait < 50 && record->workerActive.load() != 0; ++wait) platform::SleepMs(1);
    }
    ReapWorker(record);
}

// Waits for the record's run to end, unless this thread is a worker that the
// run's thread waits for, directly or through others: false then, and
// nothing was waited for. A run that is over is reaped whatever its thread
// does now (it may be this very thread, running another transfer).
bool StopWorkerIfSafe(TransferRecord* record) {
    if (record->workerActive.load() == 0) {
        record->transferEnded.store(1);
        ReapWorker(record);
        return true;
    }
    if (!platform::BeginWaitFor(record->workerThreadId)) return false;
    StopWorker(record);
    platform::EndWaitFor();
    return true;
}

// ------------------------------------------------------- ending a transfer

void EndTheData(TransferRecord* record) {
    record->responseState = ResponseStatusLine;
    if (IZebDataStream* stream = record->dataStream) stream->EndOfData();
}

void FinishTransfer(TransferRecord* record) {
    EndTheData(record);
    PostEvent(record, EventCompletion);
}

// The final call of both callbacks.
StatusCode FinalCall(TransferRecord* record, StatusCode status) {
    // An Abort made on another worker left the end to this one.
    if (record->abortOwed.exchange(0) != 0 && ClaimFinish(record)) {
        record->transferStatus = record->abortStatus;
        FinishTransfer(record);
        return record->abortStatus;
    }
    // Abort or the teardown has taken the end over, or a final call came
    // already and its completion may be in the caller's hands by now.
    if (Ended(record)) return status != StatusOk ? status : StopEndedTransfer;
    if (status != StatusOk && record->transferStatus == StatusOk) record->transferStatus = status;
    StatusCode result = record->transferStatus;
    // In idle mode 3 the completion is delivered inside FinishTransfer, and
    // a caller may abort or start the teardown from Completed: the result
    // is taken first.
    if (ClaimFinish(record)) FinishTransfer(record);
    return result;
}

// Calls the caller's status object with a reference on the outer object, so
// that the caller may let go of the transfer object from inside the call.
template <class Call>
StatusCode CallNotify(TransferRecord* record, Call call) {
    IZebUnknown* outer = OuterOf(record);
    outer->AddRef();
    StatusCode result = StatusOk;
    if (IZebTransferNotify* notify = record->transferNotify) result = call(notify);
    outer->Release();
    return result;
}

void CountReceived(TransferRecord* record, std::uint32_t length) {
    record->receivedBytes += length;
    record->receivedLength =
        record->receivedBytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(record->receivedBytes);
}

void SetExpected(TransferRecord* record, std::int64_t length) {
    record->expectedBytes = length;
    if (length < 0) length = 0;
    record->expectedLength = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(length);
}

// Writes a block into the caller's stream, retrying a stream that takes
// nothing (a yield first, then 100 ms sleeps), and reports progress.
StatusCode WriteBlock(TransferRecord* record, const char* data, std::uint32_t length) {
    if (Ended(record)) return StopEndedTransfer;
    record->transferStatus = StatusOk;
    StatusCode result = StatusOk;
    std::uint32_t position = 0;
    std::uint32_t remaining = length;
    int stalledWrites = 0;
    while (remaining > 0 && record->transferStatus == StatusOk) {
        IZebDataStream* stream = record->dataStream;
        if (Ended(record) || !stream) return StopEndedTransfer;
        std::uint32_t taken = 0;
        StatusCode status = stream->Write(data + position, remaining, &taken);
        record->transferStatus = status;
        result = status;
        if (taken > remaining) taken = remaining;
        if (taken == 0 && status == StatusOk) {
            if (stalledWrites++ == 0) {
                stallWaits.yields.fetch_add(1);
                platform::YieldThread();
            } else {
                stallWaits.sleeps.fetch_add(1);
                platform::SleepMs(100);
            }
        } else if (taken > 0) {
            stalledWrites = 0;
        }
        remaining -= taken;
        position += taken;
    }
    CountReceived(record, length);
    record->lastBlockLength = length;
    if (Ended(record)) return StopEndedTransfer;
    if (result == StatusOk) {
        result = CallNotify(record, [&](IZebTransferNotify* notify) {
            return notify->Progress(record->transferStatus, record->dataStream, 0, record->expectedLength,
                                    record->receivedLength, length);
        });
    }
    if (Ended(record)) return StopEndedTransfer;
    return result;
}

StatusCode ReportDataStarted(TransferRecord* record) {
    CallNotify(record, [&](IZebTransferNotify* notify) { return notify->DataStarted(0, record->dataStream); });
    return Ended(record) ? StopEndedTransfer : StatusOk;
}

// ------------------------------------------------------ the HTTP response

// The status line (the client hands it whole and only when it is one): its
// first 30 characters, without its line end, become statusText.
StatusCode ReadStatusLine(TransferRecord* record, const char* p, const char* end) {
    const char* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
    std::size_t kept = static_cast<std::size_t>(lineEnd - p);
    if (kept > StatusLineKept) kept = StatusLineKept;
    SetStatusText(record, p, kept, false);
    record->responseState = ResponseHeaderLines;
    // The client's own reading of the whole line, as the FTP proxy path has
    // it: a kept part of a long line could read otherwise.
    CHTTPAsync* http = HttpClientOf(record);
    const std::int32_t code = http ? http->responseHead().statusCode : record->statusLineCode;
    // Every 2xx is the answer asked for (a 204 with no body), but a part of
    // the resource (206) only when a part was asked for.
    const bool success = code >= 200 && code <= 299 && (code != 206 || record->rangeRequested);
    record->transferStatus = success ? StatusOk : ErrBadResponse;
    return record->transferStatus;
}

// The header block, the empty line included: its first 14 lines go into the
// table (a line with an empty name is passed over). The body's length is
// the client's reading of every line. Nothing of it reaches the stream.
StatusCode ReadHeaderLines(TransferRecord* record, const char* p, const char* end) {
    HeaderTable& headers = record->headers;
    std::int32_t count = 0;
    ForEachHeaderLine(p, static_cast<std::size_t>(end - p),
                      [&](const char* name, std::size_t nameLength, const char* value, std::size_t valueLength) {
                          if (nameLength == 0 || count == ResponseHeaderSlots) return;
                          CopyText(headers.names[count], HeaderTextCapacity, name, nameLength);
                          CopyText(headers.values[count], HeaderTextCapacity, value, valueLength);
                          ++count;
                      });
    headers.count = count;
    record->responseHeadersInTable = 1;
    record->responseState = ResponseBody;
    if (CHTTPAsync* http = HttpClientOf(record)) SetExpected(record, http->responseHead().BodyLength());
    return ReportDataStarted(record);
}

// A failure the module can put in words (a response refused for its form,
// no socket, no worker thread) carries them in the status text in place of
// the status line, unless an earlier failure is the transfer's.
void KeepFailureReason(TransferRecord* record, StatusCode status) {
    if (status == StatusOk || record->transferStatus != StatusOk || Ended(record)) return;
    const char* reason = nullptr;
    bool statusLine = false;
    if (status == ErrStartFailed) {
        reason = "the transfer could not start: no worker thread";
    } else if (CHTTPAsync* http = HttpClientOf(record); http && record->workerScheme == SchemeHttp) {
        reason = http->failureReason();
        // A proxy's refusal of the tunnel is a status line like a server's,
        // and GetStatusCode gives its code.
        statusLine = http->failureIsStatusLine();
    }
    if (!reason || !reason[0]) return;
    SetStatusText(record, reason, SIZE_MAX, !statusLine);
}

// The client hands the status line, then the header block, then body blocks
// without their framing, and decides in its final call whether the body was
// whole.
StatusCode HttpReceive(StatusCode status, std::uint32_t length, const void* data, std::uintptr_t context) {
    TransferRecord* record = RecordOfContext(context);
    if (status != StatusOk || !data) {
        KeepFailureReason(record, status);
        return FinalCall(record, status);
    }
    if (Ended(record)) return StopEndedTransfer;

    const char* p = static_cast<const char*>(data);
    const char* end = p + length;
    switch (record->responseState) {
    case ResponseStatusLine:
        return ReadStatusLine(record, p, end);
    case ResponseHeaderLines:
        return ReadHeaderLines(record, p, end);
    default:
        return WriteBlock(record, p, length);
    }
}

// ------------------------------------------------------ the FTP download

StatusCode FtpReceive(StatusCode status, std::uint32_t length, const void* data, std::uintptr_t context) {
    TransferRecord* record = RecordOfContext(context);
    if (status != StatusOk || !data) {
        // A failure the server spoke of carries its reply line, so that the
        // caller can show the server's own words. Not one it did not speak of:
        // after a wait for a reply that never came (code 0) the line is an
        // earlier reply's, and a preliminary reply (1xx) only said go ahead.
        CFTPAsync* ftp = FtpClientOf(record);
        if (status != StatusOk && !Ended(record) && ftp && ftp->lastReplyCode >= 200 && ftp->lastReply[0])
            SetStatusText(record, ftp->lastReply, SIZE_MAX, false);
        return FinalCall(record, status);
    }
    if (Ended(record)) return StopEndedTransfer;
    if (record->receivedBytes == 0) {
        StatusCode started = ReportDataStarted(record);
        if (started != StatusOk) return started;
    }
    return WriteBlock(record, static_cast<const char*>(data), length);
}

// The status of a failed login or proxy connection.
StatusCode FtpConnectStatus(std::uint32_t result, std::int32_t lastReplyCode) {
    if (result == 0) return StatusOk;
    // Credentials of the URL that no command line can carry: refused here,
    // before anything was sent.
    if (result == ErrBadArgument) return ErrUnsupportedUrl;
    if (result == 1) return ErrNoNetwork;
    if (result == 2) return ErrConnectFailed;
    if (result >= 3 && result <= 7) {
        if (lastReplyCode == 0) return ErrNoReply;
        if (lastReplyCode == 420 || lastReplyCode == 520) return ErrConnectFailed;
        if (lastReplyCode == 530) return ErrLoginRefused;
    }
    return ErrRequestFailed;
}

// ------------------------------------------------------------ the workers

TransferRecord* BeginWorker(void* argument) {
    auto* record = static_cast<TransferRecord*>(argument);
    // The starter publishes the thread's handle and identifier, and makes
    // the object busy, under the lock; passing it makes them visible here.
    { ModuleLockHeld gate; }
    return record;
}

// The run's last touch of the record. Then only the way back to the worker's
// loop is left.
void EndWorker(TransferRecord* record) {
    // The download is over: its client is free for a session again, or goes
    // now if the last IZebInetFtp went while it ran.
    if (record->busy.fetch_and(~FtpHeldByDownload) & FtpHeldByDownload) DeleteOrphanedFtpClient(record);
    if (record->tornDownOnWorker) {
        // The teardown ran on this thread or was left to it, with a
        // reference that kept the record until now; the last release may run
        // the DestroyHook here, which frees the clients this worker no longer
        // uses.
        record->tornDownOnWorker = 0;
        if (record->teardownOwed) {
            record->teardownOwed = 0;
            FinishTeardown(record);
        }
        record->workerActive.store(0);
        OuterOf(record)->Release();
        return;
    }
    // From here the host side may join.
    record->workerActive.store(0);
}

std::uint32_t ZEB_CALL HttpGetWorker(void* argument) {
    TransferRecord* record = BeginWorker(argument);
    HttpClientOf(record)->Get(&record->parsedUrl, HttpReceive, &record->headers, record->receiveBuffer,
                              ReceiveBufferSize, ContextOf(record));
    EndWorker(record);
    return 0;
}

std::uint32_t ZEB_CALL HttpPostWorker(void* argument) {
    TransferRecord* record = BeginWorker(argument);
    HttpClientOf(record)->Post(&record->parsedUrl, HttpReceive, &record->headers, record->postBody,
                               record->postBodyLength, record->postContentType, record->receiveBuffer,
                               ReceiveBufferSize, ContextOf(record));
    EndWorker(record);
    return 0;
}

std::uint32_t ZEB_CALL FtpWorker(void* argument) {
    TransferRecord* record = BeginWorker(argument);
    CFTPAsync* ftp = FtpClientOf(record);
    const ParsedUrl& url = record->parsedUrl;
    std::uint32_t result = ftp->proxyHost ? static_cast<std::uint32_t>(ftp->ConnectProxy(record->ftpProxyPort, ftp->proxyHost))
                                          : ftp->Login(url.host, url.user, url.password, url.port);
    StatusCode status = FtpConnectStatus(result, ftp->lastReplyCode);
    if (status != StatusOk) {
        // A refused login leaves the control connection open; nothing will
        // use it again.
        ftp->Quit();
        FtpReceive(status, 0, nullptr, ContextOf(record));
    } else {
        ftp->Download(url.path, FtpReceive, ContextOf(record), static_cast<char*>(record->receiveBuffer),
                      ReceiveBufferSize, url.transferType);
    }
    EndWorker(record);
    return 0;
}

// The start's claim goes to the worker (the object stays busy until Abort),
// or, when no worker could be made, to the delivery of the failed start's
// completion and then back to idle.
void StartWorker(TransferRecord* record, platform::ThreadProc worker, std::uint32_t scheme, StartClaim& claim) {
    claim.HandOver();
    record->workerScheme = scheme;
    record->workerActive.store(1);
    platform::ThreadHandle run = nullptr;
    std::uint32_t threadId = 0;
    bool started = false;
    {
        ModuleLockHeld publishing;
        if (failWorkerStarts.load() > 0)
            failWorkerStarts.fetch_sub(1);
        else
            started = platform::RunOnWorker(worker, record, &run, &threadId);
        if (started) {
            record->workerThreadId = threadId;
            record->workerThread.store(run);
            // Busy before the worker passes its gate: it may run to its end,
            // and its completion be delivered, before this thread goes on,
            // and an Abort from inside that completion must find the object
            // busy rather than still starting.
            record->busy.fetch_xor(TransferStarting ^ TransferBusy);
        }
    }
    if (started) {
        if (WorkerStartedHook hook = workerStartedHook.load()) hook();
        // An IZebInetFtp that went during the start left its client to it.
        DeleteOrphanedFtpClient(record);
        return;
    }
    record->workerActive.store(0);
    record->busy.fetch_and(~FtpHeldByDownload);
    BeginDelivery(record, TransferStarting);
    HttpReceive(ErrStartFailed, 0, nullptr, ContextOf(record));
    EndDelivery(record);
}

// ------------------------------------------------------------- the starts

// A worker of an earlier transfer may still be on its way out (Abort was
// called on its own thread). False when this is that thread: the old
// transfer's client is still on its stack.
bool ReapEarlierWorker(TransferRecord* record) {
    // A worker let go of by a teardown still runs to its end on its own.
    if (!record->workerThread.load()) return record->workerActive.load() == 0;
    if (OnWorkerThread(record)) return false;
    return StopWorkerIfSafe(record);
}

// Chooses the idle route at the first start. A record in idle mode 2 ends
// its subscription when a completion is delivered to its status object, so
// every later transfer subscribes again, or its completion would wait for an
// Abort.
StatusCode PrepareDelivery(TransferRecord* record) {
    StatusCode status = PrepareIdleRoute(record);
    if (status == StatusOk && record->idleMode == IdleModeNotification && record->idleInterface)
        record->idleInterface->EnableIdleNotification(1);
    return status;
}

StatusCode EnsureReceiveBuffer(TransferRecord* record) {
    if (!record->receiveBuffer) record->receiveBuffer = ModuleAllocate(ReceiveBufferSize);
    return record->receiveBuffer ? StatusOk : ErrOutOfMemory;
}

// A control character in the host or path would let a URL add lines to a
// request or a command.
bool HoldsControlCharacter(const char* text) {
    for (; *text; ++text) {
        unsigned char c = static_cast<unsigned char>(*text);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// The caller's request headers as the client will send them: a counted slot
// without a name (a SetHeader that failed) would go out as ": ", and the
// client computes a POST's Content-length itself. A response's lines still
// in the table are none of the caller's: the start clears them.
bool RequestHeadersUsable(const TransferRecord* record, bool post) {
    if (record->responseHeadersInTable) return true;
    const HeaderTable& headers = record->headers;
    for (std::int32_t i = 0; i < headers.count && i < HeaderSlots; ++i)
        if (!headers.names[i][0]) return false;
    return !post || !HeaderTableHolds(&headers, "Content-length");
}

// Steps shared by Get and Post from the delivery of an earlier completion to
// the parsed URL. Nonzero: the start fails with it.
StatusCode BeginTransfer(TransferRecord* record, char* url, IZebDataStream* stream, IZebTransferNotify* notify) {
    DispatchEvent(record);
    if (record->dataStream || record->transferNotify) LetGoOfCallerObjects(record);

    record->outerObject = OuterOf(record);
    record->dataStream = stream;
    record->transferNotify = notify;
    SetExpected(record, -1);
    std::int32_t maxTime = moduleSettings.maxTimeMs.load();
    record->transferDeadline = maxTime > 0 ? platform::MonotonicMs() + static_cast<std::uint64_t>(maxTime) : 0;
    record->receivedBytes = 0;
    record->receivedLength = 0;
    record->lastBlockLength = 0;
    SetStatusText(record, "", 0, false);
    record->responseState = ResponseStatusLine;
    record->transferEnded.store(0);
    record->finishClaimed.store(0);
    record->abortOwed.store(0);
    // Response headers of the last transfer are no request headers.
    if (record->responseHeadersInTable) {
        std::memset(&record->headers, 0, sizeof(HeaderTable));
        record->responseHeadersInTable = 0;
    }
    // Asked for part of the resource: its part (206) is as good an answer
    // as the whole of it (200).
    record->rangeRequested = HeaderTableHolds(&record->headers, "Range") ? 1 : 0;

    stream->AddRef();
    if (notify) notify->AddRef();
    record->transferStatus = stream->Prepare(2, 0);

    StatusCode status = SplitUrl(url, &record->parsedUrl, HttpsServed(record));
    if (status != StatusOk) return status;
    if (HoldsControlCharacter(record->parsedUrl.host) || HoldsControlCharacter(record->parsedUrl.path))
        return ErrUnsupportedUrl;
    return StatusOk;
}

StatusCode MakeHttpClient(TransferRecord* record) {
    DeleteClient(&record->httpClient);
    auto* http = new CHTTPAsync();
    if (!http) return ErrOutOfMemory;
    record->httpClient = http;
    http->SetTraceKey(record->dataStream);
    http->SetRequestDeadline(record->transferDeadline);
    if (record->httpProxyHost[0]) http->SetProxy(record->httpProxyHost, record->httpProxyPort);
    if (record->parsedUrl.scheme == SchemeHttps) {
        TlsSettings tls;
        TlsSettingsOf(record, &tls);
        http->SetTlsSettings(tls);
    }
    return StatusOk;
}

// Claims the client for a download (a client orphaned earlier is replaced
// here anyway) and makes a new one.
StatusCode MakeFtpClientHeld(TransferRecord* record, const char* url, std::uint64_t restartOffset) {
    // A path whose escapes decode to a line break or a zero byte names no
    // file a command can carry, ours or the proxy's (it decodes the path
    // into FTP commands of its own): refused before anything is sent.
    if (!FtpPathSendable(record->parsedUrl.path)) return ErrUnsupportedUrl;
    // An IZebInetFtp operation runs on the client (its progress callback
    // may be what started this): the session keeps it.
    std::uint32_t word = record->busy.load();
    do {
        if (word & FtpHeldBySession) return ErrBusy;
    } while (!record->busy.compare_exchange_weak(word, (word | FtpHeldByDownload) & ~FtpClientOrphaned));
    DeleteClient(&record->ftpClient);
    auto* ftp = new CFTPAsync();
    if (!ftp) return ErrOutOfMemory;
    record->ftpClient = ftp;
    ftp->SetTraceKey(record->dataStream);
    ftp->SetDeadline(record->transferDeadline);
    ApplyFtpMode(record, ftp);
    ftp->SetRestartOffset(restartOffset);
    ftp->SetNameListing(record->ftpNameList.load() != 0);
    if (record->ftpProxyHost[0]) {
        const ParsedUrl& parsed = record->parsedUrl;
        if (!ftp->SetProxy(record->ftpProxyHost, record->ftpProxyPort, parsed.host, parsed.port))
            return ErrOutOfMemory;
        // The URL from its scheme on: the blanks before it are no part of it.
        ftp->SetProxyRequest(url + std::strspn(url, " \t"), parsed.path);
    }
    return StatusOk;
}

// The download holds the client from here to its worker's end; one that
// does not start lets go of it again.
StatusCode MakeFtpClient(TransferRecord* record, const char* url, std::uint64_t restartOffset) {
    StatusCode status = MakeFtpClientHeld(record, url, restartOffset);
    if (status != StatusOk) record->busy.fetch_and(~FtpHeldByDownload);
    return status;
}

}  // namespace

// ------------------------------------------------------ IZebQuillo's share

StatusCode StartGet(TransferRecord* record, char* url, IZebDataStream* stream, IZebTransferNotify* notify) {
    StartClaim claim(record);
    if (!claim.held()) return ErrBusy;
    // The restart offset goes with this Get, whether it then starts, fails or
    // is no ftp download: a later download of another file must not resume.
    const std::uint64_t restartOffset = record->ftpRestartOffset.exchange(0);
    if (!stream || !url) return ErrBadArgument;
    if (!ReapEarlierWorker(record)) return ErrBusy;
    // Only now: a worker of the earlier transfer may still be using the table.
    if (!RequestHeadersUsable(record, false)) return ErrBadArgument;
    StatusCode status = PrepareDelivery(record);
    if (status != StatusOk) return status;
    if ((status = EnsureReceiveBuffer(record)) != StatusOk) return status;
    if ((status = BeginTransfer(record, url, stream, notify)) != StatusOk) return status;

    switch (record->parsedUrl.scheme) {
    case SchemeFtp:
        if ((status = MakeFtpClient(record, url, restartOffset)) != StatusOk) return status;
        StartWorker(record, FtpWorker, SchemeFtp, claim);
        return StatusOk;
    case SchemeHttp:
    case SchemeHttps:
        if ((status = MakeHttpClient(record)) != StatusOk) return status;
        StartWorker(record, HttpGetWorker, SchemeHttp, claim);
        return StatusOk;
    default:
        return ErrUnsupportedUrl;
    }
}

StatusCode StartPost(TransferRecord* record, char* url, IZebDataStream* stream, const void* body,
                     std::int32_t length, const char* contentType, IZebTransferNotify* notify) {
    StartClaim claim(record);
    if (!claim.held()) return ErrBusy;
    if (!stream || !url || !body || length < 1) return ErrBadArgument;
    // The content type goes into its header line as it stands, and whole.
    if (contentType && (HoldsControlCharacter(contentType) ||
                        BoundedLength(contentType, HeaderTextCapacity) == HeaderTextCapacity))
        return ErrBadArgument;
    if (!ReapEarlierWorker(record)) return ErrBusy;
    if (!RequestHeadersUsable(record, true)) return ErrBadArgument;
    StatusCode status = EnsureReceiveBuffer(record);
    if (status != StatusOk) return status;
    if ((status = PrepareDelivery(record)) != StatusOk) return status;

    FreePostCopies(record);
    record->postBody = ModuleAllocate(static_cast<std::size_t>(length));
    if (!record->postBody) return ErrOutOfMemory;
    std::memcpy(record->postBody, body, static_cast<std::size_t>(length));
    record->postBodyLength = length;
    if (contentType) {
        std::size_t typeLength = std::strlen(contentType);
        record->postContentType = static_cast<char*>(ModuleAllocate(typeLength + 1));
        if (!record->postContentType) {
            FreePostCopies(record);
            return ErrOutOfMemory;
        }
        CopyText(record->postContentType, typeLength + 1, contentType);
    }

    if ((status = BeginTransfer(record, url, stream, notify)) != StatusOk) return status;
    const std::uint32_t scheme = record->parsedUrl.scheme;
    if (scheme != SchemeHttp && scheme != SchemeHttps) return ErrUnsupportedUrl;
    if ((status = MakeHttpClient(record)) != StatusOk) return status;
    StartWorker(record, HttpPostWorker, SchemeHttp, claim);
    return StatusOk;
}

StatusCode AbortTransfer(TransferRecord* record, IZebQuillo* self, StatusCode status) {
    while (!ClaimState(record, In(TransferIdle) | In(TransferBusy), TransferStopping)) {
        // Another Abort or the teardown already ends the transfer.
        std::uint32_t word = record->busy.load();
        if (StateOf(word) != TransferStarting) return StatusOk;
        // A start under way (on another thread, or in a call it makes into
        // the caller): it carries this Abort out as it returns. The mark is
        // made only while the start still owns the record, or looked at again.
        record->startAbortStatus.store(status);
        if (record->busy.compare_exchange_strong(word, word | AbortAwaitsStart)) return StatusOk;
    }
    // Nothing was ever started: nothing to end and no caller to tell.
    if (!record->outerObject) {
        record->transferStatus = status;
        LeaveState(record, TransferStopping, TransferIdle);
        return StatusOk;
    }
    self->AddRef();
    if (OnWorkerThread(record)) {
        // Called from inside a call the worker made: the worker cannot be
        // waited for here. The mark stops it where it stands, and the next
        // start or the teardown joins it.
        record->transferEnded.store(1);
        CloseWorkerClient(record);
    } else if (record->workerThread.load() && !StopWorkerIfSafe(record)) {
        // Called on another worker that this one waits for: waiting here
        // would wait for ever. This worker ends the transfer itself at its
        // final call, on its own thread, so that nothing calls the caller's
        // objects beside it.
        record->abortStatus = status;
        record->abortOwed.store(1);
        record->transferEnded.store(1);
        CloseWorkerClient(record);
        LeaveState(record, TransferStopping, TransferIdle);
        self->Release();
        return StatusOk;
    }
    const bool finishing = ClaimFinish(record);
    if (finishing) {
        record->transferStatus = status;
        EndTheData(record);
    }
    // The worker is joined (or is this thread): the completion goes out with
    // the object still claimed, and a start from inside it, on this thread,
    // takes the object over.
    BeginDelivery(record, TransferStopping);
    if (finishing) PostEvent(record, EventCompletion);
    DispatchEvent(record);
    EndDelivery(record);
    self->Release();
    return StatusOk;
}

namespace {

TeardownWay EndWorkerClaimed(TransferRecord* record) {
    if (!record->workerThread.load()) return TeardownWay::Now;
    const bool ownWorker = OnWorkerThread(record);
    if (!ownWorker && StopWorkerIfSafe(record)) return TeardownWay::Now;
    // The caller let go of the transfer object from inside a call this
    // worker made, or on another worker that this one waits for:
    // the worker still uses the clients and the buffers, so they wait for
    // its end, and so does the record. On another worker the rest of the
    // teardown waits too, since this worker may still be calling the
    // caller's objects.
    record->transferEnded.store(1);
    CloseWorkerClient(record);
    record->workerThread.store(nullptr);
    record->teardownOwed = ownWorker ? 0 : 1;
    record->tornDownOnWorker = 1;
    OuterOf(record)->AddRef();
    return ownWorker ? TeardownWay::Now : TeardownWay::LeftToTheWorker;
}

}  // namespace

TeardownWay EndWorkerForTeardown(TransferRecord* record) {
    // Every start and Abort holds a reference on the object, so the last
    // release finds none of them under way; it owns the record for the
    // stop as they do, and leaves it idle for an IZebInetFtp that outlives
    // it.
    const bool claimed = ClaimState(record, In(TransferIdle) | In(TransferBusy), TransferStopping);
    const TeardownWay way = EndWorkerClaimed(record);
    if (claimed) LeaveState(record, TransferStopping, TransferIdle);
    return way;
}

void AbortOwedToStart(TransferRecord* record, IZebQuillo* self) {
    if (record->busy.fetch_and(~AbortAwaitsStart) & AbortAwaitsStart)
        AbortTransfer(record, self, record->startAbortStatus.load());
}

bool ClaimFtpForSession(TransferRecord* record) {
    std::uint32_t word = record->busy.load();
    do {
        if (!FtpClientFree(word)) return false;
    } while (!record->busy.compare_exchange_weak(word, word | FtpHeldBySession));
    return true;
}

void ReleaseFtpOfSession(TransferRecord* record) {
    record->busy.fetch_and(~FtpHeldBySession);
    DeleteOrphanedFtpClient(record);
}

void OrphanFtpClient(TransferRecord* record) {
    record->busy.fetch_or(FtpClientOrphaned);
    DeleteOrphanedFtpClient(record);
}

void FreeTransferResources(TransferRecord* record) {
    FreePostCopies(record);
    DeleteClient(&record->ftpClient);
    DeleteClient(&record->httpClient);
    ModuleFree(record->receiveBuffer);
    record->receiveBuffer = nullptr;
}

}  // namespace quillo
