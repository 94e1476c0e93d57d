// The host proper: instances with their outer objects, and the host services
// they reach through their heads.
#include "host/reference_host.h"

#include <new>

namespace quillo::host {

namespace {
StatusCode NoInterface(void** out) {
    *out = nullptr;
    return ErrNoInterface;
}
}  // namespace

// The head of every instance record, seen as the instance's outer object:
// word 1 its operations, word 2 its count, words 3 and 4 what the module
// reads, words 5 and 6 the host and the class this record belongs to.
class OuterObject final : public IZebUnknown {
public:
    OuterObject(ReferenceHost* host, const ClassForm* form)
        : hostServices(&host->services_), allocator(&host->allocator_), host_(host), form_(form) {}

    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override {
        // The list is read at each call, so a change made through shape() also reaches instances
        // that already exist.
        for (const ZebId& refused : host_->shape_.refusedInterfaces)
            if (refused == *iid) return NoInterface(out);
        StatusCode status = host_->entryPoints_.getInterface(this, &form_->classId, iid, out);
        if (status != StatusOk) *out = nullptr;
        return status;
    }
    std::uint32_t ZEB_CALL AddRef() override { return static_cast<std::uint32_t>(++count); }
    std::uint32_t ZEB_CALL Release() override {
        std::uint32_t now = static_cast<std::uint32_t>(--count);
        if (now == 0) {
            // Discard frees the record that holds host_, so the pointer is copied out first. The
            // DestroyHook runs before that, while the head is still whole.
            ReferenceHost* host = host_;
            form_->destroyHook(this);
            Discard();
            ++host->finishedReleases_;  // the last touch: the record is gone
        }
        return now;
    }

    // Gives the record back without running the class's DestroyHook.
    void Discard() {
        ReferenceHost* host = host_;
        // The memory came from the allocator and not from plain new, so the destructor is called
        // by hand and the block given back separately. The alive count falls last: once it reads
        // 0, no record is still waiting to be freed.
        this->~OuterObject();
        host->allocator_.Free(this);
        --host->instancesAlive_;
    }

    std::atomic<std::uintptr_t> count{1};  // 2
    IZebHostServices* hostServices;        // 3
    IZebAllocator* allocator;              // 4

private:
    ReferenceHost* host_;      // 5
    const ClassForm* form_;    // 6
};
// Catches a field added or dropped, but not two swapped, so the order of the members must be kept
// by hand. With 8-byte pointers the six words make 48 bytes.
static_assert(sizeof(OuterObject) == sizeof(InstanceHead), "the outer object is the instance head");
// An atomic with a lock inside would be larger and push the words after it out of place.
static_assert(sizeof(std::atomic<std::uintptr_t>) == sizeof(std::uintptr_t), "the count is one word");

std::uint32_t OuterCount(void* record) {
    return static_cast<std::uint32_t>(static_cast<OuterObject*>(OuterObjectOf(record))->count.load());
}

// ------------------------------------------------------------------ host

ReferenceHost::ReferenceHost(HostShape shape) : shape_(std::move(shape)) {}

// This body runs before the members are destroyed, so the flag is set by the time the destructor
// of library_ decides whether to close.
ReferenceHost::~ReferenceHost() {
    // Records left behind still point at this host; their module code must
    // at least stay where it is.
    if (instancesAlive_.load() > 0) library_.KeepLoaded();
}

bool ReferenceHost::LoadModule(const std::string& path) {
    // A failed load leaves entryPoints_ as it was, including any set by UseEntryPoints.
    if (!library_.Load(path.empty() ? DefaultModulePath() : path)) return false;
    entryPoints_ = library_.entryPoints();
    return true;
}

bool ReferenceHost::UnloadModule() {
    if (instancesAlive_.load() > 0) return false;
    {
        std::lock_guard<std::mutex> hold(formsMutex_);
        forms_.clear();  // their hooks pointed into the library
    }
    // The host keeps its own copy apart from the library's. Cleared, it makes FindClassForm return
    // null instead of calling into a closed library.
    entryPoints_ = ModuleEntryPoints();
    library_.Unload();
    return true;
}

void ReferenceHost::UseEntryPoints(const ModuleEntryPoints& entryPoints) { entryPoints_ = entryPoints; }

const ClassForm* ReferenceHost::FindClassForm(const ZebId& classId) {
    // The lock is held across the call into the module, so two threads cannot both add the same
    // class. The module's getClassForm must therefore not lead back here on the same thread.
    std::lock_guard<std::mutex> hold(formsMutex_);
    for (const ClassForm& form : forms_)
        if (form.classId == classId) return &form;
    ClassForm form{classId, 0, nullptr, nullptr};
    // Only a successful answer is stored; a class the module refused is asked for again next time.
    if (!entryPoints_.getClassForm ||
        entryPoints_.getClassForm(&classId, &form.instanceSize, &form.createHook, &form.destroyHook) != StatusOk)
        return nullptr;
    forms_.push_back(form);
    return &forms_.back();
}

StatusCode ReferenceHost::MakeInstance(const ZebId& classId, void** record) {
    *record = nullptr;
    const ClassForm* form = FindClassForm(classId);
    if (!form) return ErrNoClass;
    // The size comes from the module. A record smaller than the head would let the construction
    // below write past the block: with a 48-byte head, a size of 40 is refused.
    if (form->instanceSize < sizeof(InstanceHead)) return ErrBadArgument;
    void* block = allocator_.Allocate(form->instanceSize);
    if (!block) return ErrOutOfMemory;
    // Raised before the hook runs, because Discard lowers it again when the hook fails. The
    // returns above have made no record and leave it alone.
    ++instancesAlive_;
    // Builds only the head in place; the rest of the record holds whatever Allocate left there,
    // and the CreateHook must not expect zeros.
    auto* outer = new (block) OuterObject(this, form);
    StatusCode status = form->createHook(block);
    if (status != StatusOk) {
        outer->Discard();
        return status;
    }
    *record = block;
    return StatusOk;
}

StatusCode ReferenceHost::CreateInstance(const ZebId& classId, const ZebId& interfaceId, void** out) {
    *out = nullptr;
    void* record = nullptr;
    StatusCode status = MakeInstance(classId, &record);
    if (status != StatusOk) return status;
    IZebUnknown* outer = OuterObjectOf(record);
    // MakeInstance leaves the count at 1. If the interface is refused and nothing else took a
    // reference, the Release below brings it to 0 and the new instance is destroyed at once.
    status = outer->QueryInterface(&interfaceId, out);
    outer->Release();  // the interface now keeps the instance
    return status;
}

// ---------------------------------------------------------- host services

StatusCode ZEB_CALL HostServices::QueryInterface(const ZebId* iid, void** out) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Recorded before the answer is chosen, so refused identifiers are listed as well.
        queries_.push_back(*iid);
    }
    const HostShape& shape = host_.shape();
    IZebUnknown* service = nullptr;
    // Only Absent hides the object. With QueryValueFails the caller still gets it, and the failure
    // comes from QueryValue.
    if (*iid == IID_IZebHostInfo && shape.hostInfo != HostInfoShape::Absent) service = &host_.hostInfo();
    if (*iid == IID_IZebNotificationService && shape.notificationService) service = &host_.notifications();
    if (!service) {
        *out = nullptr;
        return shape.missingServiceStatus;
    }
    service->AddRef();
    *out = service;
    return StatusOk;
}

StatusCode ZEB_CALL HostServices::CreateInstance(const ZebId* clsid, const ZebId* iid, void** out) {
    // A CreateHook may come through here to make a further instance, since MakeInstance no longer
    // holds formsMutex_ when it runs the hook.
    return host_.CreateInstance(*clsid, *iid, out);
}

std::vector<ZebId> HostServices::queries() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return queries_;
}

StatusCode ZEB_CALL HostInfo::QueryInterface(const ZebId*, void** out) { return NoInterface(out); }

StatusCode ZEB_CALL HostInfo::QueryValue(std::uint32_t* out) {
    // Failing calls count too.
    ++queryValueCalls_;
    if (shape_.hostInfo == HostInfoShape::QueryValueFails) return shape_.queryValueFailure;
    *out = 1;
    return StatusOk;
}

// ---------------------------------------------------- notification service

StatusCode ZEB_CALL NotificationService::QueryInterface(const ZebId*, void** out) { return NoInterface(out); }

StatusCode ZEB_CALL NotificationService::AddClient(IZebNotificationClient* client, const ZebId* notification,
                                                   std::int32_t zero1, std::int32_t zero2) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Logged before the search for a duplicate: the same pair added twice gives two entries in
    // calls() but one subscription, which a single RemoveClient ends.
    calls_.push_back({true, client, *notification, zero1, zero2, ThreadId()});
    for (const Subscription& s : subscriptions_)
        if (s.client == client && s.notification == *notification) return StatusOk;
    subscriptions_.push_back({client, *notification});
    return StatusOk;
}

StatusCode ZEB_CALL NotificationService::RemoveClient(IZebNotificationClient* client, const ZebId* notification,
                                                      std::int32_t zero) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back({false, client, *notification, zero, 0, ThreadId()});
    for (auto s = subscriptions_.begin(); s != subscriptions_.end(); ++s) {
        if (s->client == client && s->notification == *notification) {
            // Erasing makes the iterator invalid, so the loop must stop here. AddClient keeps
            // pairs unique, so no second match is lost. A pair that was not subscribed still gets
            // StatusOk.
            subscriptions_.erase(s);
            break;
        }
    }
    return StatusOk;
}

std::vector<IZebNotificationClient*> NotificationService::idleSubscribers() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<IZebNotificationClient*> clients;
    for (const Subscription& s : subscriptions_)
        if (s.notification == NOTIFY_Idle) clients.push_back(s.client);
    return clients;
}

int NotificationService::PumpIdle() {
    // Notify may subscribe or unsubscribe clients, so it runs without the
    // lock over a copy, asking before each call whether the client is
    // still subscribed.
    int notified = 0;
    // With clients A, B and C, if A's Notify removes B, B is skipped and the result is 2. A client
    // added during the round waits for the next one, as the outer list is a copy.
    for (IZebNotificationClient* client : idleSubscribers()) {
        bool still = false;
        for (IZebNotificationClient* current : idleSubscribers()) still = still || current == client;
        if (!still) continue;
        client->Notify(&NOTIFY_Idle, 0, 0);
        ++notified;
    }
    return notified;
}

bool NotificationService::PumpIdleUntil(const std::function<bool()>& done, int timeoutMs) {
    // With a timeout of 5 it pumps at 0, 2, 4 and 6, sleeping three times between; a timeout of 0
    // still pumps once. Only the sleeps are counted, so slow clients or a slow done() stretch the
    // real time.
    for (int waited = 0;; waited += 2) {
        PumpIdle();
        if (done()) return true;
        if (waited >= timeoutMs) return false;
        SleepMilliseconds(2);
    }
}

std::vector<NotificationCall> NotificationService::calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
}

// --------------------------------------------------------------- registry

StatusCode ZEB_CALL RecordingRegistry::QueryInterface(const ZebId*, void** out) { return NoInterface(out); }

StatusCode ZEB_CALL RecordingRegistry::RegisterInterface(std::uintptr_t context, const ZebId* clsid,
                                                         const ZebId* iid, std::uint32_t* entry) {
    // The value is copied now because the caller's variable may change later; 0xFFFFFFFF stands in
    // when no variable was passed.
    calls_.push_back({context, *clsid, *iid, entry, entry ? *entry : 0xFFFFFFFFu});
    // The size after the push is this call's number from 1, so FailCall(3, status) affects the
    // third call only, and the initial 0 matches none.
    return static_cast<int>(calls_.size()) == failCall_ ? failStatus_ : StatusOk;
}

}  // namespace quillo::host
