// The state of one CZebQuillo transfer object: the record that follows
// InstanceHead in every instance of the class, and the header table that a
// transfer hands whole to the HTTP client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame/allocation.h"
#include "frame/settings.h"
#include "net/protocol_client.h"
#include "net/tls.h"
#include "platform/platform.h"
#include "quillo/interfaces.h"

namespace quillo {

constexpr std::int32_t StatusTextCapacity = 100;
constexpr std::int32_t ProxyHostCapacity = 64;  // 63 characters and the terminator

struct TransferRecord;

// The list fields of a CInetFactory record: its transfer records with
// pending events at the front. The factory record embeds this at the place
// of its listHead and listTail; records name it in listFactory.
struct FactoryList {
    TransferRecord* listHead;
    TransferRecord* listTail;
};

// How a completion reaches the caller.
constexpr std::uint32_t IdleModeUnset = 0;
constexpr std::uint32_t IdleModeFactory = 1;       // the factory's Idle
constexpr std::uint32_t IdleModeNotification = 2;  // the host's idle notification
constexpr std::uint32_t IdleModeImmediate = 3;     // at once, on the posting thread

constexpr std::uint32_t EventNone = 0;
constexpr std::uint32_t EventCompletion = 4;

// The fields after InstanceHead, in their binding order. Every field is zero
// or none when CreateHook has run.
struct TransferRecord {
    // Its address is the context every receive callback gets; the callbacks
    // reach the rest of the record from it.
    StatusCode transferStatus;
    IZebDataStream* dataStream;          // held
    IZebTransferNotify* transferNotify;  // held
    IZebUnknown* outerObject;            // not counted; set at each start
    char statusText[StatusTextCapacity];
    ParsedUrl parsedUrl;
    std::uint32_t responseState;  // 0 status line, 1 header lines, 2 body
    HeaderTable headers;
    void* postBody;  // owned
    std::int32_t postBodyLength;
    char* postContentType;  // owned
    std::int32_t expectedLength;
    std::uint32_t receivedLength;
    std::uint32_t lastBlockLength;
    // Names the run of the record's worker (platform::RunOnWorker) from its
    // start until the host side reaps it, once the run has ended.
    std::atomic<platform::ThreadHandle> workerThread;
    std::uint32_t workerThreadId;
    // The object's claim word: what its transfer side is doing (the low bits,
    // Transfer*) and who holds its FTP client (Ftp*). Every start, Abort and
    // teardown, every IZebInetFtp operation and the ftp worker change it in
    // one atomic step, so that exactly one of them owns the clients at a time.
    // Zero (idle, the client free) when the record is made.
    std::atomic<std::uint32_t> busy;
    char httpProxyHost[ProxyHostCapacity];
    std::int32_t httpProxyPort;
    char ftpProxyHost[ProxyHostCapacity];
    std::int32_t ftpProxyPort;
    std::uint32_t idleMode;
    FactoryList* listFactory;  // under moduleLock
    TransferRecord* listNext;
    TransferRecord* listPrev;
    IZebNotificationClient* notificationClient;  // held while idleMode is 2
    std::uint32_t subscribed;
    // Posted on the worker, read first without the lock by every dispatch,
    // taken out under it by the one that delivers.
    std::atomic<std::uint32_t> pendingEvent;
    // The record's own counted reference, obtained with QueryInterface by the
    // first start (idle mode 2) or by the factory (idle mode 1). IZebInetIdle
    // objects made for other callers never land here.
    IZebInetIdle* idleInterface;
    std::uint32_t hostInfoAvailable;
    ProtocolClient* ftpClient;   // owned CFTPAsync
    ProtocolClient* httpClient;  // owned CHTTPAsync
    void* receiveBuffer;         // owned, ReceiveBufferSize bytes
    // CreateHook succeeded and holds a use of moduleLock and a start of the
    // socket layer for DestroyHook to give back. A failed CreateHook gives
    // back what it took itself, since a host need not call DestroyHook
    // then, and a DestroyHook that comes anyway finds nothing to give back.
    std::uint32_t createHookSucceeded;

    // How a transfer ends while its worker may still run (transfer_start.cpp).
    // Set by Abort and the teardown: the worker makes no further call on the
    // caller's objects and leaves the end of the transfer to them.
    std::atomic<std::uint32_t> transferEnded;
    // Whoever sets it first (the worker's final call, Abort, a failed thread
    // start) runs FinishTransfer: one EndOfData and one completion per transfer.
    std::atomic<std::uint32_t> finishClaimed;
    // Set while a worker thread runs; its last act clears it.
    std::atomic<std::uint32_t> workerActive;
    std::uint32_t workerScheme;  // which client the worker runs: SchemeHttp (for https too) or SchemeFtp
    // The teardown ran on the worker thread itself (a caller let go from
    // inside a call the worker made): the worker frees the clients and
    // buffers at its end and drops the outer reference taken for it.
    std::uint32_t tornDownOnWorker;
    // The table holds a response's headers that no header operation has
    // touched since; the next start empties it rather than send them.
    std::uint32_t responseHeadersInTable;
    // Factory walks that have claimed this record's event under moduleLock
    // and not yet taken their reference on the outer object.
    std::atomic<std::uint32_t> deliveryPins;
    // The counts in full: expectedLength and receivedLength hold them cut to
    // their 32 bits (at their largest values), as Progress reports them.
    std::int64_t expectedBytes;  // -1: no length known
    std::uint64_t receivedBytes;
    // When the transfer must have ended ("max-time-ms" from its start;
    // platform::MonotonicMs), 0 for no bound.
    std::uint64_t transferDeadline;
    // Abort or the teardown came on another worker thread, which must not
    // wait for this one: the worker ends the transfer itself at its final
    // call (with abortStatus), or runs the rest of the teardown at its end.
    std::atomic<std::uint32_t> abortOwed;
    StatusCode abortStatus;
    std::uint32_t teardownOwed;
    // IZebQuillo objects of the instance: the first one's set-up prepares
    // the record, the last one's teardown ends it.
    std::atomic<std::int32_t> quilloObjects;
    // IZebInetFtp objects of the instance: the last one's teardown deletes
    // the FTP client (FtpClientOrphaned).
    std::atomic<std::int32_t> ftpObjects;
    // The thread of the Abort that is delivering its completion
    // (TransferDelivering); 0 otherwise.
    std::atomic<std::uint32_t> delivererThreadId;
    // The caller's headers of the current request held a Range line: a 206
    // answer is then a success too.
    std::uint32_t rangeRequested;
    // The object's own FTP settings (QuilloConfigureTransfer): the data
    // connections' mode, taken by each start and each IZebInetFtp operation
    // (FtpModeOfModule follows the module's "ftp-mode"), and the offset the
    // next download resumes from, which its start takes (back to 0); and
    // whether listings ask for names alone (NLST) rather than LIST. Atomic:
    // a host may set them on one thread while a start reads them on another.
    std::atomic<std::uint32_t> ftpMode;
    std::atomic<std::uint64_t> ftpRestartOffset;
    std::atomic<std::uint32_t> ftpNameList;
    // statusText holds the module's words for why the transfer failed in
    // place of the status line; GetStatusCode then gives the code that line
    // had (0 for none).
    std::uint32_t statusTextIsReason;
    std::int32_t statusLineCode;
    // The status of an Abort that came while a start owned the record
    // (AbortAwaitsStart); the start carries it out as it returns.
    std::atomic<StatusCode> startAbortStatus;
    // The object's own TLS settings (QuilloConfigureTransfer): whether its
    // https URLs are served (HttpsOfModule follows the module's "https"),
    // whether the server's certificate goes unchecked, and the CA file its
    // transfers trust (empty: the module's "ca-file"), written and read
    // under moduleLock.
    std::atomic<std::uint32_t> httpsMode;
    std::atomic<std::uint32_t> tlsVerifyOff;
    char caFile[CaFileCapacity];
};

// The transfer side's states in the claim word (busy).
constexpr std::uint32_t TransferIdle = 0;        // no transfer since the last Abort: a start may claim it
constexpr std::uint32_t TransferStarting = 1;    // a start owns the record and its clients
constexpr std::uint32_t TransferBusy = 2;        // a worker was started; so until Abort
constexpr std::uint32_t TransferStopping = 3;    // Abort or the teardown ends and joins the worker
constexpr std::uint32_t TransferDelivering = 4;  // Abort delivers the completion (delivererThreadId)
constexpr std::uint32_t TransferStateBits = 7;
// Who holds the FTP client: one IZebInetFtp operation, or one download
// from its start to its worker's end. Neither while a start or a stop owns
// the record. Orphaned: the last IZebInetFtp has gone; whoever lets go of
// the client next deletes it.
constexpr std::uint32_t FtpHeldBySession = 8;
constexpr std::uint32_t FtpHeldByDownload = 16;
constexpr std::uint32_t FtpClientOrphaned = 32;
// An Abort came while a start owned the record. It is not waited for there:
// the start may be inside a call into that very caller, or the caller may
// hold what the start's call into it waits for.
constexpr std::uint32_t AbortAwaitsStart = 64;

static_assert(CaFileCapacity == TlsCaFileCapacity, "a CA file setting fits the TLS settings whole");

constexpr std::uint32_t HttpsOfModule = 0;
constexpr std::uint32_t HttpsOff = 1;
constexpr std::uint32_t HttpsOn = 2;

constexpr std::uint32_t FtpModeOfModule = 0;
constexpr std::uint32_t FtpModeActive = 1;
constexpr std::uint32_t FtpModePassive = 2;

static_assert(offsetof(TransferRecord, transferStatus) == 0, "the callbacks' context is the record itself");

// A whole CZebQuillo instance record, as the host allocates it.
struct CZebQuilloInstance {
    InstanceHead head;
    TransferRecord transfer;
};
static_assert(sizeof(CZebQuilloInstance) == sizeof(InstanceHead) + sizeof(TransferRecord),
              "the record follows the head without a gap");

inline TransferRecord* TransferOf(void* instance) { return &static_cast<CZebQuilloInstance*>(instance)->transfer; }
inline void* InstanceOf(TransferRecord* record) {
    return reinterpret_cast<char*>(record) - offsetof(CZebQuilloInstance, transfer);
}
inline InstanceHead* HeadOf(TransferRecord* record) { return HeadOf(InstanceOf(record)); }
inline TransferRecord* RecordOfContext(std::uintptr_t context) { return reinterpret_cast<TransferRecord*>(context); }

class CFTPAsync;
// Gives the FTP client the object's data connection mode.
void ApplyFtpMode(const TransferRecord* record, CFTPAsync* ftp);
// Whether the object serves https URLs: its own setting, else the module's.
bool HttpsServed(const TransferRecord* record);
// How the object's https transfers check their servers, as its settings and
// the module's say now; under moduleLock, taken here.
void TlsSettingsOf(const TransferRecord* record, TlsSettings* out);

// Sets the status text (at most `length` characters of text) and the code
// GetStatusCode gives for it: a status line or a server's reply sets the
// code it holds, a reason of the module's own keeps the status line's.
void SetStatusText(TransferRecord* record, const char* text, std::size_t length, bool reason);

// Frees the copies of the current POST's body and content type.
void FreePostCopies(TransferRecord* record);
// Closes and deletes the protocol clients, frees the POST copies and the
// receive buffer: what a worker uses, so only once no worker runs.
void FreeTransferResources(TransferRecord* record);
// The IZebQuillo teardown once no worker stands in its way: a pending
// completion delivered, the caller's objects and the idle objects let go.
void FinishTeardown(TransferRecord* record);

}  // namespace quillo
