// CZebQuillo: its class hooks and its main interface, IZebQuillo, with the
// header, status text and proxy operations. The transfer operations live in
// transfer_start.cpp, the completion delivery in completion.cpp.
#include <cstring>

#include "frame/interface_object.h"
#include "frame/text.h"
#include "net/winsock_binding.h"
#include "transfer/completion.h"
#include "transfer/module_lock.h"
#include "frame/class_table.h"
#include "transfer/transfer_start.h"
#include "net/status_line.h"
#include "transfer/url_parser.h"

namespace quillo {

// ------------------------------------------------------------ class hooks

const std::uint32_t CZebQuilloInstanceSize = sizeof(CZebQuilloInstance);

StatusCode ZEB_CALL CZebQuilloCreateHook(void* instance) {
    // A host need not zero-fill the record.
    std::memset(static_cast<void*>(TransferOf(instance)), 0, sizeof(TransferRecord));
    SetModuleAllocatorFrom(instance);
    TakeLockUse();
    StatusCode status = StartSocketLayer();
    if (status != StatusOk) {
        DropLockUse();
        return status;
    }
    TransferOf(instance)->createHookSucceeded = 1;
    liveInstances.fetch_add(1);
    return StatusOk;
}

// Every interface object of the instance is gone and no worker runs for it
// (the IZebQuillo teardown ended it, or the worker itself gave back the last
// reference at its end), so whatever the interfaces used goes here, the FTP
// client of an instance used only through IZebInetFtp included.
void ZEB_CALL CZebQuilloDestroyHook(void* instance) {
    TransferRecord* record = TransferOf(instance);
    if (!record->createHookSucceeded) return;
    record->createHookSucceeded = 0;
    FreeTransferResources(record);
    StopSocketLayer();
    DropLockUse();
    liveInstances.fetch_sub(1);
}

// ------------------------------------------------- owned blocks and objects

// Under the module lock, as GetStatusText and GetStatusCode read it: a host
// may ask on its own thread while the worker writes.
void SetStatusText(TransferRecord* record, const char* text, std::size_t length, bool reason) {
    ModuleLockHeld held;
    CopyText(record->statusText, StatusTextCapacity, text, length);
    record->statusTextIsReason = reason ? 1 : 0;
    if (!reason) record->statusLineCode = ParseStatusCode(record->statusText);
}

void FreePostCopies(TransferRecord* record) {
    ModuleFree(record->postBody);
    record->postBody = nullptr;
    record->postBodyLength = 0;
    ModuleFree(record->postContentType);
    record->postContentType = nullptr;
}

namespace {

struct ProxyFields {
    char* host;
    std::int32_t* port;
};

// The fields of a protocol code; none for a code other than 1 or 2.
bool ProxyOf(TransferRecord* record, std::int32_t protocol, ProxyFields* out) {
    if (protocol == ProxyHttp) {
        *out = {record->httpProxyHost, &record->httpProxyPort};
        return true;
    }
    if (protocol == ProxyFtp) {
        *out = {record->ftpProxyHost, &record->ftpProxyPort};
        return true;
    }
    return false;
}

// Copies a header text of a caller, up to its stated length or its end; a
// text that would bring a line break into the request is refused.
bool TakeHeaderText(char (&out)[HeaderTextCapacity], const char* text, std::int32_t statedLength) {
    if (statedLength < 0 || statedLength >= HeaderTextCapacity) return false;
    CopyText(out, sizeof out, text, static_cast<std::size_t>(statedLength));
    return !HoldsLineBreak(out);
}

// ------------------------------------------------- live transfer objects

// The addresses of the module's IZebQuillo objects, under moduleLock: a
// pointer that comes from outside (QuilloConfigureTransfer, what the host's
// CreateInstance hands the factory) is looked for here before anything is
// read through it. The table comes from the module's allocation and grows
// outside the lock, since the host's allocator is not called under it; it
// goes when the last object does.
struct LiveTransferTable {
    const IZebQuillo** slots;  // owned
    std::size_t count;
    std::size_t capacity;
};
LiveTransferTable liveTransfers = {nullptr, 0, 0};

constexpr std::size_t FirstLiveTransferSlots = 16;

// False when no memory was had for a larger table.
bool EnterLiveTransfers(const IZebQuillo* object) {
    const IZebQuillo** spare = nullptr;
    std::size_t spareCapacity = 0;
    for (;;) {
        const IZebQuillo** replaced = nullptr;
        bool entered = false;
        std::size_t wanted = 0;
        {
            ModuleLockHeld held;
            LiveTransferTable& table = liveTransfers;
            if (table.count == table.capacity && spareCapacity > table.capacity) {
                if (table.count) std::memcpy(spare, table.slots, table.count * sizeof *spare);
                replaced = table.slots;
                table.slots = spare;
                table.capacity = spareCapacity;
                spare = nullptr;
            }
            if (table.count < table.capacity) {
                table.slots[table.count++] = object;
                entered = true;
            } else {
                wanted = table.capacity ? 2 * table.capacity : FirstLiveTransferSlots;
            }
        }
        ModuleFree(replaced);
        // Another thread grew the table first.
        ModuleFree(spare);
        spare = nullptr;
        if (entered) return true;
        spare = static_cast<const IZebQuillo**>(ModuleAllocate(wanted * sizeof *spare));
        if (!spare) return false;
        spareCapacity = wanted;
    }
}

void LeaveLiveTransfers(const IZebQuillo* object) {
    const IZebQuillo** emptied = nullptr;
    {
        ModuleLockHeld held;
        LiveTransferTable& table = liveTransfers;
        for (std::size_t i = 0; i < table.count; ++i) {
            if (table.slots[i] != object) continue;
            table.slots[i] = table.slots[--table.count];
            break;
        }
        if (table.count == 0) {
            emptied = table.slots;
            table = {nullptr, 0, 0};
        }
    }
    ModuleFree(emptied);
}

// ---------------------------------------------------------------- IZebQuillo

class CZebQuillo_IZebQuillo : public InterfaceObject<IZebQuillo> {
public:
    std::uint32_t ZEB_CALL Release() override { return ReleaseInterfaceObject(this); }

    // The starts hold the object for their length, as Abort does: a caller
    // may let go of it from inside a call they make (an earlier transfer's
    // Completed, the stream's Prepare), and the teardown then comes after
    // the start rather than in the middle of it.
    StatusCode ZEB_CALL Get(char* url, IZebDataStream* stream, IZebTransferNotify* notify) override {
        AddRef();
        StatusCode status = StartGet(Record(), url, stream, notify);
        AbortOwedToStart(Record(), this);
        Release();
        return status;
    }
    StatusCode ZEB_CALL Reserved(std::int32_t, std::int32_t, std::int32_t) override { return StatusOk; }
    StatusCode ZEB_CALL Post(char* url, IZebDataStream* stream, const void* body, std::int32_t length,
                             const char* contentType, IZebTransferNotify* notify) override {
        AddRef();
        StatusCode status = StartPost(Record(), url, stream, body, length, contentType, notify);
        AbortOwedToStart(Record(), this);
        Release();
        return status;
    }
    StatusCode ZEB_CALL Abort(StatusCode status) override { return AbortTransfer(Record(), this, status); }

    std::int32_t ZEB_CALL GetHeaderCount() override { return Record()->headers.count; }

    StatusCode ZEB_CALL ClearHeaders() override {
        Record()->responseHeadersInTable = 0;
        std::memset(&Record()->headers, 0, sizeof(HeaderTable));
        return StatusOk;
    }

    const char* ZEB_CALL FindHeader(const char* name, char* buffer, std::int32_t capacity) override {
        HeaderTable& headers = Record()->headers;
        if (!name) return nullptr;
        for (std::int32_t i = 0; i < headers.count; ++i) {
            if (SameTextIgnoringCase(headers.names[i], name, HeaderTextCapacity)) {
                CopyToCaller(buffer, capacity, headers.values[i]);
                return headers.values[i];
            }
        }
        return nullptr;
    }

    char* ZEB_CALL GetHeader(std::int32_t index, char* name, std::int32_t nameCapacity, char* value,
                             std::int32_t valueCapacity) override {
        HeaderTable& headers = Record()->headers;
        if (index < 0 || index >= headers.count) return nullptr;
        CopyToCaller(name, nameCapacity, headers.names[index]);
        CopyToCaller(value, valueCapacity, headers.values[index]);
        return value;
    }

    // Refuses CR and LF in either text: the HTTP client writes the entries
    // into the request as they stand.
    StatusCode ZEB_CALL SetHeader(std::int32_t index, const char* name, std::int32_t nameLength,
                                  const char* value, std::int32_t valueLength) override {
        if (index < 0 || index >= HeaderSlots) return ErrBadArgument;
        char nameText[HeaderTextCapacity];
        char valueText[HeaderTextCapacity];
        if (!TakeHeaderText(nameText, name, nameLength) || !TakeHeaderText(valueText, value, valueLength))
            return ErrBadArgument;
        Record()->responseHeadersInTable = 0;
        HeaderTable& headers = Record()->headers;
        CopyText(headers.names[index], HeaderTextCapacity, nameText);
        CopyText(headers.values[index], HeaderTextCapacity, valueText);
        return StatusOk;
    }

    StatusCode ZEB_CALL SetHeaderCount(std::int32_t count) override {
        if (count < 0 || count > HeaderSlots) return ErrBadArgument;
        Record()->responseHeadersInTable = 0;
        Record()->headers.count = count;
        return StatusOk;
    }

    // Read under the module lock, which the worker takes to write them.
    StatusCode ZEB_CALL GetStatusText(char* buffer, std::int32_t capacity) override {
        char text[StatusTextCapacity];
        {
            ModuleLockHeld held;
            CopyText(text, sizeof text, Record()->statusText);
        }
        CopyToCaller(buffer, capacity, text);
        return StatusOk;
    }

    std::int32_t ZEB_CALL GetStatusCode() override {
        ModuleLockHeld held;
        return Record()->statusLineCode;
    }

    StatusCode ZEB_CALL ParseURL(char* url, ParsedUrl* out) override {
        return SplitUrl(url, out, HttpsServed(Record()));
    }

    StatusCode ZEB_CALL SetProxyServer(std::int32_t protocol, const char* host, std::int32_t port) override {
        ProxyFields proxy;
        if (!ProxyOf(Record(), protocol, &proxy)) return ErrBadArgument;
        CopyText(proxy.host, ProxyHostCapacity, host);
        *proxy.port = port;
        return StatusOk;
    }

    StatusCode ZEB_CALL GetProxyServer(std::int32_t protocol, char* buffer, std::int32_t* port) override {
        ProxyFields proxy;
        if (!ProxyOf(Record(), protocol, &proxy)) return ErrBadArgument;
        CopyToCaller(buffer, ProxyHostCapacity, proxy.host);
        if (port) *port = *proxy.port;
        return StatusOk;
    }

    StatusCode ZEB_CALL ClearProxyServer(std::int32_t protocol) override {
        ProxyFields proxy;
        if (!ProxyOf(Record(), protocol, &proxy)) return ErrBadArgument;
        proxy.host[0] = 0;
        *proxy.port = -1;
        return StatusOk;
    }

    // Only the instance's first IZebQuillo prepares the record: a second one
    // (QueryInterface makes a new object each time) shares it as it is.
    void SetUp() {
        TransferRecord* record = Record();
        if (record->quilloObjects.fetch_add(1) != 0) return;
        // busy stays as it is: CreateHook made the object idle, and an
        // IZebInetFtp operation may hold the FTP client right now.
        record->responseState = 0;
        // The owned blocks and clients stay as they are: CreateHook made
        // them none, and only the DestroyHook frees them, so a second
        // IZebQuillo of the instance loses none of them.
        record->httpProxyHost[0] = 0;
        record->httpProxyPort = -1;
        record->ftpProxyHost[0] = 0;
        record->ftpProxyPort = -1;
        record->idleMode = IdleModeUnset;
        record->listFactory = nullptr;
        record->listNext = nullptr;
        record->listPrev = nullptr;
        record->notificationClient = nullptr;
        record->subscribed = 0;
        record->pendingEvent.store(EventNone);
        record->idleInterface = nullptr;
        record->hostInfoAvailable = 0;
        ClearHeaders();
    }

    // The clients and buffers stay for the DestroyHook: a worker that runs
    // this from inside one of its own calls still uses them. The last
    // IZebQuillo ends the record's transfer side; each object leaves the
    // live ones last, right before its block goes.
    void TearDown() {
        TransferRecord* record = Record();
        if (record->quilloObjects.fetch_sub(1) == 1 && EndWorkerForTeardown(record) == TeardownWay::Now)
            FinishTeardown(record);
        LeaveLiveTransfers(this);
    }

private:
    TransferRecord* Record() { return TransferOf(owner); }
};

}  // namespace

void FinishTeardown(TransferRecord* record) {
    // A completion still pending reaches the caller before anything goes.
    DispatchEvent(record);
    LetGoOfCallerObjects(record);
    {
        ModuleLockHeld held;
        if (record->listFactory) ListUnlink(record->listFactory, record);
    }
    // Out of the list no walk finds it again; one that found it before
    // holds the record until its own reference is taken.
    AwaitDeliveryPins(record);
    // A subscription left in force (the last completion had no status
    // object) would have the host call a client that is about to go.
    EndIdleSubscription(record);
    LetGoOfIdleObjects(record);
}

bool IsOwnTransferObject(const IZebQuillo* object) {
    const LiveTransferTable& table = liveTransfers;
    for (std::size_t i = 0; i < table.count; ++i)
        if (table.slots[i] == object) return object != nullptr;
    return false;
}

StatusCode ZEB_CALL CreateCZebQuillo_IZebQuillo(void* instance, void** out) {
    StatusCode status = CreateInterfaceObject<CZebQuillo_IZebQuillo>(instance, out);
    if (status != StatusOk) return status;
    auto* made = static_cast<IZebQuillo*>(*out);
    if (EnterLiveTransfers(made)) return StatusOk;
    made->Release();
    *out = nullptr;
    return ErrOutOfMemory;
}

}  // namespace quillo
