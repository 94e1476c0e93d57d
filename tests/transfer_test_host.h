// A small in-process host for the transfer object's own tests: it makes
// CZebQuillo instance records with a real InstanceHead and outer object
// straight from the module's objects linked into the test binary, counts
// every block of its allocator, offers the host-information and
// notification-service shapes, and records every call a caller's stream and
// status object receive.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "frame/interface_object.h"
#include "transfer/transfer_class.h"

namespace transfer_test {

using namespace quillo;

inline std::string Hex(StatusCode status) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(status));
    return text;
}

// Calls of the caller's objects and of the host's services, in the order
// they happened, on any thread.
class CallLog {
public:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(call);
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> taken;
        taken.swap(calls_);
        return taken;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// One allocator for the process: moduleAllocator keeps pointing at it after
// a test has ended.
class CountingAllocator : public IZebAllocator {
public:
    StatusCode ZEB_CALL QueryInterface(const ZebId*, void**) override { return ErrNoInterface; }
    std::uint32_t ZEB_CALL AddRef() override { return 1; }
    std::uint32_t ZEB_CALL Release() override { return 1; }
    void* ZEB_CALL Allocate(std::uint32_t size) override {
        void* block = std::malloc(size ? size : 1);
        if (block) outstanding.fetch_add(1);
        return block;
    }
    StatusCode ZEB_CALL Free(void* block) override {
        if (block) outstanding.fetch_sub(1);
        std::free(block);
        return StatusOk;
    }
    std::atomic<std::int32_t> outstanding{0};
};

inline CountingAllocator& TheAllocator() {
    static CountingAllocator allocator;
    return allocator;
}

class RecordingStream : public IZebDataStream {
public:
    RecordingStream(CallLog* log, std::string name) : log_(log), name_(std::move(name)) {}
    StatusCode ZEB_CALL QueryInterface(const ZebId*, void**) override { return ErrNoInterface; }
    std::uint32_t ZEB_CALL AddRef() override { return static_cast<std::uint32_t>(++references); }
    std::uint32_t ZEB_CALL Release() override { return static_cast<std::uint32_t>(--references); }
    StatusCode ZEB_CALL Prepare(std::int32_t a, std::int32_t b) override {
        Log("Prepare(" + std::to_string(a) + "," + std::to_string(b) + ")");
        return StatusOk;
    }
    StatusCode ZEB_CALL Unused5() override { return StatusOk; }
    StatusCode ZEB_CALL Unused6() override { return StatusOk; }
    StatusCode ZEB_CALL Unused7() override { return StatusOk; }
    StatusCode ZEB_CALL Write(const void*, std::uint32_t length, std::uint32_t* taken) override {
        Log("Write(" + std::to_string(length) + ")");
        *taken = length;
        return StatusOk;
    }
    StatusCode ZEB_CALL Unused9() override { return StatusOk; }
    StatusCode ZEB_CALL Unused10() override { return StatusOk; }
    StatusCode ZEB_CALL Unused11() override { return StatusOk; }
    StatusCode ZEB_CALL EndOfData() override {
        Log("EndOfData");
        return StatusOk;
    }
    StatusCode ZEB_CALL Unused13() override { return StatusOk; }
    StatusCode ZEB_CALL Unused14() override { return StatusOk; }
    StatusCode ZEB_CALL Unused15() override { return StatusOk; }
    StatusCode ZEB_CALL Unused16() override { return StatusOk; }
    StatusCode ZEB_CALL Close(StatusCode status) override {
        Log("Close(" + Hex(status) + ")");
        closeThread = std::this_thread::get_id();
        return StatusOk;
    }

    std::atomic<std::int32_t> references{1};
    std::thread::id closeThread;

private:
    void Log(const std::string& call) { log_->Add(name_ + "." + call); }
    CallLog* log_;
    std::string name_;
};

class RecordingNotify : public IZebTransferNotify {
public:
    RecordingNotify(CallLog* log, std::string name) : log_(log), name_(std::move(name)) {}
    StatusCode ZEB_CALL QueryInterface(const ZebId*, void**) override { return ErrNoInterface; }
    std::uint32_t ZEB_CALL AddRef() override { return static_cast<std::uint32_t>(++references); }
    std::uint32_t ZEB_CALL Release() override { return static_cast<std::uint32_t>(--references); }
    StatusCode ZEB_CALL DataStarted(std::int32_t, IZebDataStream*) override {
        log_->Add(name_ + ".DataStarted");
        return StatusOk;
    }
    StatusCode ZEB_CALL Completed(StatusCode status, IZebDataStream* stream) override {
        log_->Add(name_ + ".Completed(" + Hex(status) + (stream ? ",stream)" : ",none)"));
        completedThread = std::this_thread::get_id();
        if (onCompleted) onCompleted();
        return StatusOk;
    }
    StatusCode ZEB_CALL Progress(StatusCode, IZebDataStream*, std::int32_t, std::int32_t, std::uint32_t,
                                 std::uint32_t) override {
        log_->Add(name_ + ".Progress");
        return StatusOk;
    }

    std::atomic<std::int32_t> references{1};
    std::thread::id completedThread;
    std::function<void()> onCompleted;

private:
    CallLog* log_;
    std::string name_;
};

// What the host offers a transfer object.
enum class HostShape {
    NoHostInfo,            // IZebHostInfo not answered
    HostInfoRefuses,       // IZebHostInfo answered, QueryValue fails
    NoNotificationService, // IZebHostInfo fine, IZebNotificationService not answered
    Full,                  // everything idle mode 2 needs
};

constexpr StatusCode HostRefusal = 0x80040104u;  // what the host answers for a service it lacks

class TestHost;

// The instance's outer object sits at the start of the record, so that word 1
// of InstanceHead is its table of operations. It has no data of its own.
class OuterObject : public IZebUnknown {
public:
    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override;
    std::uint32_t ZEB_CALL AddRef() override;
    std::uint32_t ZEB_CALL Release() override;
};
static_assert(sizeof(OuterObject) == sizeof(void*), "the outer object is its table pointer alone");

class TestHost : public IZebHostServices {
public:
    explicit TestHost(CallLog* log, HostShape shape = HostShape::Full) : log_(log), shape_(shape) {}

    // ---- IZebHostServices
    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override {
        if (*iid == IID_IZebHostInfo && shape_ != HostShape::NoHostInfo) {
            *out = static_cast<IZebHostInfo*>(&info_);
            info_.AddRef();
            return StatusOk;
        }
        if (*iid == IID_IZebNotificationService &&
            (shape_ == HostShape::Full || shape_ == HostShape::HostInfoRefuses)) {
            *out = static_cast<IZebNotificationService*>(&service_);
            service_.AddRef();
            return StatusOk;
        }
        *out = nullptr;
        return HostRefusal;
    }
    std::uint32_t ZEB_CALL AddRef() override { return 1; }
    std::uint32_t ZEB_CALL Release() override { return 1; }
    StatusCode ZEB_CALL CreateInstance(const ZebId*, const ZebId*, void**) override { return ErrNoClass; }

    // ---- instances
    struct Instance {
        TestHost* host;
        void* record;
        std::int32_t outerReferences;
        bool destroyed;
        std::vector<ZebId> refused;  // interfaces this instance does not answer
    };

    // A new record filled with garbage, as a host that does not zero-fill
    // leaves it, then CreateHook. The host keeps one outer reference.
    Instance* MakeInstance() {
        void* record = TheAllocator().Allocate(CZebQuilloInstanceSize);
        std::memset(record, 0xCD, CZebQuilloInstanceSize);
        new (record) OuterObject();
        auto* instance = new Instance{this, record, 1, false, {}};
        InstanceHead* head = HeadOf(record);
        head->hostWord2 = reinterpret_cast<std::uintptr_t>(instance);
        head->hostServices = this;
        head->allocator = &TheAllocator();
        createStatus = CZebQuilloCreateHook(record);
        instances_.push_back(instance);
        return instance;
    }

    // The instance's IZebQuillo, as a caller gets it from the host.
    static IZebQuillo* QuilloOf(Instance* instance) {
        void* out = nullptr;
        OuterObjectOf(instance->record)->QueryInterface(&IID_IZebQuillo, &out);
        return static_cast<IZebQuillo*>(out);
    }
    static TransferRecord* RecordOf(Instance* instance) { return TransferOf(instance->record); }

    // The host's own reference goes; the instance ends once nothing else holds it.
    static void Drop(Instance* instance) { OuterObjectOf(instance->record)->Release(); }

    // ---- the idle pump: every subscribed client gets the idle notification.
    void PumpIdle() {
        std::vector<IZebNotificationClient*> clients = service_.clients;
        for (IZebNotificationClient* client : clients) client->Notify(&NOTIFY_Idle, 0, 0);
    }
    void PumpOther(const ZebId& notification) {
        std::vector<IZebNotificationClient*> clients = service_.clients;
        for (IZebNotificationClient* client : clients) client->Notify(&notification, 0, 0);
    }
    std::size_t SubscribedClients() const { return service_.clients.size(); }

    // Outstanding references the module holds on the host's services.
    std::int32_t ServiceReferences() const { return info_.references + service_.references; }

    ~TestHost() {
        for (Instance* instance : instances_) delete instance;
    }

    StatusCode createStatus = StatusOk;

    struct HostInfo : IZebHostInfo {
        HostInfo(TestHost* h) : host(h) {}
        StatusCode ZEB_CALL QueryInterface(const ZebId*, void**) override { return ErrNoInterface; }
        std::uint32_t ZEB_CALL AddRef() override { return static_cast<std::uint32_t>(++references); }
        std::uint32_t ZEB_CALL Release() override { return static_cast<std::uint32_t>(--references); }
        StatusCode ZEB_CALL QueryValue(std::uint32_t* out) override {
            *out = 1;
            host->log_->Add("host.QueryValue");
            return host->shape_ == HostShape::HostInfoRefuses ? HostRefusal : StatusOk;
        }
        TestHost* host;
        std::int32_t references = 0;
    };

    // Holds no reference on its clients: the module ends its subscriptions.
    struct NotificationService : IZebNotificationService {
        NotificationService(TestHost* h) : host(h) {}
        StatusCode ZEB_CALL QueryInterface(const ZebId*, void**) override { return ErrNoInterface; }
        std::uint32_t ZEB_CALL AddRef() override { return static_cast<std::uint32_t>(++references); }
        std::uint32_t ZEB_CALL Release() override { return static_cast<std::uint32_t>(--references); }
        StatusCode ZEB_CALL AddClient(IZebNotificationClient* client, const ZebId* notification, std::int32_t,
                                      std::int32_t) override {
            host->log_->Add(std::string("host.AddClient") + (*notification == NOTIFY_Idle ? "(idle)" : "(?)"));
            clients.push_back(client);
            return StatusOk;
        }
        StatusCode ZEB_CALL RemoveClient(IZebNotificationClient* client, const ZebId* notification,
                                         std::int32_t) override {
            host->log_->Add(std::string("host.RemoveClient") + (*notification == NOTIFY_Idle ? "(idle)" : "(?)"));
            for (auto it = clients.begin(); it != clients.end(); ++it)
                if (*it == client) {
                    clients.erase(it);
                    break;
                }
            return StatusOk;
        }
        TestHost* host;
        std::int32_t references = 0;
        std::vector<IZebNotificationClient*> clients;
    };

private:
    friend class OuterObject;
    CallLog* log_;
    HostShape shape_;
    HostInfo info_{this};
    NotificationService service_{this};
    std::vector<Instance*> instances_;
};

inline TestHost::Instance* InstanceFromOuter(OuterObject* outer) {
    return reinterpret_cast<TestHost::Instance*>(HeadOf(static_cast<void*>(outer))->hostWord2);
}

inline StatusCode ZEB_CALL OuterObject::QueryInterface(const ZebId* iid, void** out) {
    TestHost::Instance* instance = InstanceFromOuter(this);
    for (const ZebId& refused : instance->refused)
        if (refused == *iid) {
            *out = nullptr;
            return ErrNoInterface;
        }
    if (*iid == IID_IZebQuillo) return CreateCZebQuillo_IZebQuillo(this, out);
    if (*iid == IID_IZebNotificationClient) return CreateCZebQuillo_IZebNotificationClient(this, out);
    if (*iid == IID_IZebInetIdle) return CreateCZebQuillo_IZebInetIdle(this, out);
    *out = nullptr;
    return ErrNoInterface;
}

inline std::uint32_t ZEB_CALL OuterObject::AddRef() {
    return static_cast<std::uint32_t>(++InstanceFromOuter(this)->outerReferences);
}

// The last reference ends the instance: DestroyHook, then the record goes.
inline std::uint32_t ZEB_CALL OuterObject::Release() {
    TestHost::Instance* instance = InstanceFromOuter(this);
    std::int32_t count = --instance->outerReferences;
    if (count == 0) {
        CZebQuilloDestroyHook(instance->record);
        TheAllocator().Free(instance->record);
        instance->record = nullptr;
        instance->destroyed = true;
    }
    return static_cast<std::uint32_t>(count);
}

// What a start leaves in the record for the delivery (the transfer
// operations themselves are tested with the HTTP client).
inline void HoldCallerObjects(TestHost::Instance* instance, IZebDataStream* stream, IZebTransferNotify* notify,
                              StatusCode status) {
    TransferRecord* record = TestHost::RecordOf(instance);
    record->outerObject = OuterObjectOf(instance->record);
    record->dataStream = stream;
    record->transferNotify = notify;
    if (stream) stream->AddRef();
    if (notify) notify->AddRef();
    record->transferStatus = status;
}

}  // namespace transfer_test
