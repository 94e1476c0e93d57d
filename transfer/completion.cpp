#include "transfer/completion.h"

#include "frame/interface_object.h"
#include "transfer/module_lock.h"
#include "frame/class_table.h"

namespace quillo {

// ------------------------------------------------------------ list keeping

void ListAppend(FactoryList* factory, TransferRecord* record) {
    record->listNext = nullptr;
    record->listFactory = factory;
    record->listPrev = factory->listTail;
    if (factory->listTail)
        factory->listTail->listNext = record;
    else
        factory->listHead = record;
    factory->listTail = record;
}

void ListPushFront(FactoryList* factory, TransferRecord* record) {
    record->listPrev = nullptr;
    record->listFactory = factory;
    record->listNext = factory->listHead;
    if (factory->listHead)
        factory->listHead->listPrev = record;
    else
        factory->listTail = record;
    factory->listHead = record;
}

void ListUnlink(FactoryList* factory, TransferRecord* record) {
    if (factory->listHead == record)
        factory->listHead = record->listNext;
    else
        record->listPrev->listNext = record->listNext;
    if (factory->listTail == record)
        factory->listTail = record->listPrev;
    else
        record->listNext->listPrev = record->listPrev;
    record->listFactory = nullptr;
    record->listNext = nullptr;
    record->listPrev = nullptr;
}

// ------------------------------------------------------------------ events

namespace {

// The stream hears the transfer's status once, and then is let go.
void CloseHeldStream(TransferRecord* record) {
    if (IZebDataStream* stream = record->dataStream) {
        stream->Close(record->transferStatus);
        record->dataStream = nullptr;
        stream->Release();
    }
}

}  // namespace

void PostEvent(TransferRecord* record, std::uint32_t kind) {
    if (record->idleMode == IdleModeImmediate) {
        record->pendingEvent.store(kind);
        DispatchEvent(record);
        return;
    }
    ModuleLockHeld held;
    FactoryList* factory = record->listFactory;
    if (factory) ListUnlink(factory, record);
    record->pendingEvent.store(kind);
    if (factory) ListPushFront(factory, record);
}

void DispatchEvent(TransferRecord* record) {
    std::uint32_t kind = record->pendingEvent.load(std::memory_order_relaxed);
    if (kind == EventNone) return;
    {
        ModuleLockHeld held;
        FactoryList* factory = record->listFactory;
        if (factory) ListUnlink(factory, record);
        record->pendingEvent.store(EventNone);
        if (factory) ListAppend(factory, record);
    }
    if (kind != EventCompletion) return;

    // An object that never started a transfer has no outer object noted and
    // no caller objects to call, but Abort may still have posted an event.
    IZebUnknown* outer = record->outerObject;
    if (!outer) return;
    // The caller may drop its last reference from inside Completed; the
    // record must outlive the rest of the delivery.
    outer->AddRef();
    if (IZebTransferNotify* notify = record->transferNotify) {
        if (record->idleInterface) record->idleInterface->EnableIdleNotification(0);
        notify->Completed(record->transferStatus, record->dataStream);
        record->transferNotify = nullptr;
        notify->Release();
    }
    CloseHeldStream(record);
    outer->Release();
}

void LetGoOfCallerObjects(TransferRecord* record) {
    CloseHeldStream(record);
    if (IZebTransferNotify* notify = record->transferNotify) {
        record->transferNotify = nullptr;
        notify->Release();
    }
}

void DispatchListedEvents(FactoryList* factory) {
    ModuleLockHeld held;
    for (TransferRecord* record = factory->listHead; record && record->pendingEvent.load() != EventNone;
         record = factory->listHead)
        DispatchEvent(record);
}

// ------------------------------------------------------- choosing the route

StatusCode SetIdleSubscription(TransferRecord* record, bool subscribe) {
    void* service = nullptr;
    StatusCode status = HeadOf(record)->hostServices->QueryInterface(&IID_IZebNotificationService, &service);
    if (status != StatusOk) return status;
    auto* notifications = static_cast<IZebNotificationService*>(service);
    if (subscribe) {
        notifications->AddClient(record->notificationClient, &NOTIFY_Idle, 0, 0);
        record->subscribed = 1;
    } else {
        notifications->RemoveClient(record->notificationClient, &NOTIFY_Idle, 0);
        record->subscribed = 0;
    }
    notifications->Release();
    return StatusOk;
}

namespace {

// Immediate delivery when the host cannot tell whether it sends idle
// notifications.
bool HostAllowsIdleNotification(IZebHostServices* services) {
    void* found = nullptr;
    if (!services || services->QueryInterface(&IID_IZebHostInfo, &found) != StatusOk || !found) return false;
    auto* info = static_cast<IZebHostInfo*>(found);
    std::uint32_t value = 0;
    StatusCode status = info->QueryValue(&value);
    info->Release();
    return status == StatusOk;
}

StatusCode FailIdleRoute(TransferRecord* record, StatusCode status) {
    record->idleMode = IdleModeImmediate;
    LetGoOfIdleObjects(record);
    return status;
}

}  // namespace

void LetGoOfIdleObjects(TransferRecord* record) {
    if (IZebInetIdle* idle = record->idleInterface) {
        record->idleInterface = nullptr;
        idle->Release();
    }
    if (IZebNotificationClient* client = record->notificationClient) {
        record->notificationClient = nullptr;
        client->Release();
    }
}

StatusCode PrepareIdleRoute(TransferRecord* record) {
    if (record->idleMode != IdleModeUnset) return StatusOk;
    InstanceHead* head = HeadOf(record);
    if (!HostAllowsIdleNotification(head->hostServices)) {
        record->idleMode = IdleModeImmediate;
        return StatusOk;
    }
    record->hostInfoAvailable = 1;

    void* service = nullptr;
    StatusCode status = head->hostServices->QueryInterface(&IID_IZebNotificationService, &service);
    if (status != StatusOk) return FailIdleRoute(record, status);
    static_cast<IZebNotificationService*>(service)->Release();

    IZebUnknown* outer = OuterObjectOf(InstanceOf(record));
    void* client = nullptr;
    status = outer->QueryInterface(&IID_IZebNotificationClient, &client);
    record->notificationClient = status == StatusOk ? static_cast<IZebNotificationClient*>(client) : nullptr;
    if (status != StatusOk) return FailIdleRoute(record, status);
    void* idle = nullptr;
    status = outer->QueryInterface(&IID_IZebInetIdle, &idle);
    record->idleInterface = status == StatusOk ? static_cast<IZebInetIdle*>(idle) : nullptr;
    if (status != StatusOk) return FailIdleRoute(record, status);

    record->idleMode = IdleModeNotification;
    record->idleInterface->EnableIdleNotification(1);
    return StatusOk;
}

// ------------------------------------------------------ interface objects

namespace {

class CZebQuillo_IZebInetIdle : public InterfaceObject<IZebInetIdle> {
public:
    std::uint32_t ZEB_CALL Release() override { return ReleaseInterfaceObject(this); }

    StatusCode ZEB_CALL EnableIdleNotification(std::uint32_t enable) override {
        TransferRecord* record = TransferOf(owner);
        if (record->idleMode != IdleModeNotification || !record->hostInfoAvailable || !record->notificationClient)
            return ErrNotIdleMode;
        bool subscribe = (enable & 0xFFu) != 0;
        if (subscribe && record->subscribed) return StatusOk;
        return SetIdleSubscription(record, subscribe);
    }

    StatusCode ZEB_CALL Dispatch() override {
        DispatchEvent(TransferOf(owner));
        return StatusOk;
    }

    // The record keeps only its own counted reference in idleInterface, so an
    // object made for another caller neither takes the field over nor clears
    // the record's reference when it goes.
    void SetUp() {}
    void TearDown() {
        TransferRecord* record = TransferOf(owner);
        if (record->idleInterface == this) record->idleInterface = nullptr;
    }
};

class CZebQuillo_IZebNotificationClient : public InterfaceObject<IZebNotificationClient> {
public:
    std::uint32_t ZEB_CALL Release() override { return ReleaseInterfaceObject(this); }

    StatusCode ZEB_CALL Notify(const ZebId* notification, std::int32_t, std::int32_t) override {
        IZebInetIdle* idle = TransferOf(owner)->idleInterface;
        if (notification && *notification == NOTIFY_Idle && idle) idle->Dispatch();
        return StatusOk;
    }

    void SetUp() {}
    void TearDown() {}
};

}  // namespace

StatusCode ZEB_CALL CreateCZebQuillo_IZebNotificationClient(void* instance, void** out) {
    return CreateInterfaceObject<CZebQuillo_IZebNotificationClient>(instance, out);
}

StatusCode ZEB_CALL CreateCZebQuillo_IZebInetIdle(void* instance, void** out) {
    return CreateInterfaceObject<CZebQuillo_IZebInetIdle>(instance, out);
}

}  // namespace quillo
