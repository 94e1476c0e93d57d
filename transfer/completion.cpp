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
void CloseStream(IZebDataStream* stream, StatusCode status) {
    stream->Close(status);
    stream->Release();
}

// What a delivery takes out of the record under moduleLock: exactly one of
// the threads that dispatch, tear down or start again gets the caller's
// objects and the subscription to end.
struct ClaimedEvent {
    std::uint32_t kind = EventNone;
    IZebTransferNotify* notify = nullptr;
    IZebDataStream* stream = nullptr;
    StatusCode status = StatusOk;
    IZebNotificationClient* subscription = nullptr;  // to end before Completed
};

// Under moduleLock: the subscription in force, taken out of the record.
IZebNotificationClient* TakeSubscriptionHeld(TransferRecord* record) {
    if (!record->subscribed || !record->notificationClient) return nullptr;
    record->subscribed = 0;
    return record->notificationClient;
}

void TakeEventHeld(TransferRecord* record, ClaimedEvent* claim) {
    claim->kind = record->pendingEvent.exchange(EventNone);
    FactoryList* factory = record->listFactory;
    if (claim->kind != EventNone && factory) {
        ListUnlink(factory, record);
        ListAppend(factory, record);
    }
    // An object that never started a transfer has no caller objects, but
    // Abort may still have posted an event.
    if (claim->kind != EventCompletion || !record->outerObject) return;
    claim->notify = record->transferNotify;
    claim->stream = record->dataStream;
    claim->status = record->transferStatus;
    record->transferNotify = nullptr;
    record->dataStream = nullptr;
    // Idle mode 2 ends the subscription when a status object hears of the
    // completion; the next start subscribes again.
    if (claim->notify && record->idleMode == IdleModeNotification && record->hostInfoAvailable)
        claim->subscription = TakeSubscriptionHeld(record);
}

// Adds the client to the host's idle notification or removes it; the result
// is that of asking the host for its notification service.
StatusCode ChangeSubscription(TransferRecord* record, IZebNotificationClient* client, bool subscribe) {
    void* service = nullptr;
    StatusCode status = HeadOf(record)->hostServices->QueryInterface(&IID_IZebNotificationService, &service);
    if (status != StatusOk) return status;
    auto* notifications = static_cast<IZebNotificationService*>(service);
    if (subscribe)
        notifications->AddClient(client, &NOTIFY_Idle, 0, 0);
    else
        notifications->RemoveClient(client, &NOTIFY_Idle, 0);
    notifications->Release();
    return StatusOk;
}

// Delivers a claimed event with no lock held. A pinned record (claimed by a
// factory's walk) is kept by its pin only until the outer object's reference
// is taken.
void DeliverEvent(TransferRecord* record, const ClaimedEvent& claim, bool pinned) {
    IZebUnknown* outer = claim.kind == EventCompletion ? record->outerObject : nullptr;
    // The caller may drop its last reference from inside Completed; the
    // record must outlive the rest of the delivery.
    if (outer) outer->AddRef();
    if (pinned) record->deliveryPins.fetch_sub(1);
    if (!outer) return;
    if (claim.subscription) ChangeSubscription(record, claim.subscription, false);
    if (claim.notify) {
        claim.notify->Completed(claim.status, claim.stream);
        claim.notify->Release();
    }
    // Close carries the status Completed did, whatever happened inside it.
    if (claim.stream) CloseStream(claim.stream, claim.status);
    outer->Release();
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
    if (record->pendingEvent.load() == EventNone) return;
    ClaimedEvent claim;
    {
        ModuleLockHeld held;
        TakeEventHeld(record, &claim);
    }
    if (claim.kind != EventNone) DeliverEvent(record, claim, false);
}

void LetGoOfCallerObjects(TransferRecord* record) {
    IZebDataStream* stream = nullptr;
    IZebTransferNotify* notify = nullptr;
    StatusCode status = StatusOk;
    {
        ModuleLockHeld held;
        stream = record->dataStream;
        notify = record->transferNotify;
        status = record->transferStatus;
        record->dataStream = nullptr;
        record->transferNotify = nullptr;
    }
    if (stream) CloseStream(stream, status);
    if (notify) notify->Release();
}

void EndIdleSubscription(TransferRecord* record) {
    IZebNotificationClient* client = nullptr;
    {
        ModuleLockHeld held;
        client = TakeSubscriptionHeld(record);
    }
    if (client) ChangeSubscription(record, client, false);
}

void DispatchListedEvents(FactoryList* factory) {
    for (;;) {
        TransferRecord* record = nullptr;
        ClaimedEvent claim;
        {
            ModuleLockHeld held;
            record = factory->listHead;
            // The records with pending events stand in front.
            if (!record || record->pendingEvent.load() == EventNone) return;
            TakeEventHeld(record, &claim);
            record->deliveryPins.fetch_add(1);
        }
        DeliverEvent(record, claim, true);
    }
}

void AwaitDeliveryPins(TransferRecord* record) {
    while (record->deliveryPins.load() != 0) platform::YieldThread();
}

// ------------------------------------------------------- choosing the route

StatusCode SetIdleSubscription(TransferRecord* record, bool subscribe) {
    StatusCode status = ChangeSubscription(record, record->notificationClient, subscribe);
    if (status != StatusOk) return status;
    ModuleLockHeld held;
    record->subscribed = subscribe ? 1 : 0;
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

    // Held for the call: a caller who lets go of the transfer object from
    // inside the delivery lets go of this client too. The record is reached
    // through this object alone, never through an idle object that a
    // teardown on another thread may be letting go of.
    StatusCode ZEB_CALL Notify(const ZebId* notification, std::int32_t, std::int32_t) override {
        if (!notification || *notification != NOTIFY_Idle) return StatusOk;
        AddRef();
        DispatchEvent(TransferOf(owner));
        Release();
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
