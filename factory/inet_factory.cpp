// CInetFactory: its class hooks and its two interfaces. Both interfaces act
// on the same record; IZebBrowserServices lists the transfer objects it makes
// and delivers their completions from Idle, IZebBrowserServices_V1 hands out
// objects that deliver at once.
#include "factory/inet_factory.h"

#include <cstring>

#include "frame/class_table.h"
#include "frame/interface_object.h"
#include "frame/text.h"
#include "net/winsock_binding.h"
#include "transfer/completion.h"
#include "transfer/module_lock.h"

namespace quillo {

const std::uint32_t CInetFactoryInstanceSize = sizeof(CInetFactoryInstance);

namespace {

// Default proxies are applied and cleared in this order.
constexpr std::int32_t ProxyCodes[] = {ProxyHttp, ProxyFtp};

struct ProxyFields {
    char* host;
    std::int32_t* port;
};

// The default proxy of a protocol code; none for a code other than 1 or 2.
ProxyFields DefaultProxyOf(FactoryRecord* factory, std::int32_t protocol) {
    if (protocol == ProxyHttp) return {factory->httpProxyHost, &factory->httpProxyPort};
    if (protocol == ProxyFtp) return {factory->ftpProxyHost, &factory->ftpProxyPort};
    return {nullptr, nullptr};
}

void ClearProxy(const ProxyFields& proxy) {
    proxy.host[0] = 0;
    *proxy.port = -1;
}

// Gives the new object's reference back; its teardown also takes the record
// out of the list.
StatusCode FailCreateTransfer(IZebQuillo* quillo, StatusCode status) {
    if (quillo) quillo->Release();
    return status;
}

StatusCode CreateTransfer(void* instance, bool listed, IZebQuillo** out) {
    *out = nullptr;
    FactoryRecord* factory = FactoryOf(instance);
    if (!factory->socketsStarted.load()) {
        // Left clear on failure, so that the next call tries again. Two
        // threads that start at once keep one start between them.
        StatusCode started = StartSocketLayer();
        if (started != StatusOk) return started;
        if (factory->socketsStarted.exchange(1) != 0) StopSocketLayer();
    }

    void* made = nullptr;
    StatusCode status = HeadOf(instance)->hostServices->CreateInstance(&CLSID_CZebQuillo, &IID_IZebQuillo, &made);
    if (status != StatusOk) return status;
    auto* quillo = static_cast<IZebQuillo*>(made);
    // The host's answer is read through only once it is known for one of
    // this module's transfer objects (a host may hand over another module's).
    bool own = false;
    {
        ModuleLockHeld held;
        own = IsOwnTransferObject(quillo);
    }
    if (!own) return FailCreateTransfer(quillo, ErrNoInterface);
    void* transferInstance = RecordOf<void>(quillo);
    TransferRecord* record = TransferOf(transferInstance);
    record->idleMode = IdleModeImmediate;

    if (listed) {
        void* idle = nullptr;
        status = OuterObjectOf(transferInstance)->QueryInterface(&IID_IZebInetIdle, &idle);
        if (status != StatusOk) return FailCreateTransfer(quillo, status);
        record->idleInterface = static_cast<IZebInetIdle*>(idle);
        record->idleMode = IdleModeFactory;
        ModuleLockHeld held;
        ListAppend(&factory->list, record);
    }

    for (std::int32_t protocol : ProxyCodes) {
        ProxyFields proxy = DefaultProxyOf(factory, protocol);
        if (!proxy.host[0]) continue;
        status = quillo->SetProxyServer(protocol, proxy.host, *proxy.port);
        if (status != StatusOk) return FailCreateTransfer(quillo, status);
    }
    *out = quillo;
    return StatusOk;
}

// Operations 1 to 12, shared by both interfaces; Self is the concrete
// interface object, whose Listed says which kind of transfer object it makes.
template <class Self, class Interface>
class BrowserServicesObject : public InterfaceObject<Interface> {
public:
    std::uint32_t ZEB_CALL Release() override { return ReleaseInterfaceObject(static_cast<Self*>(this)); }

    StatusCode ZEB_CALL Unsupported4(std::int32_t) override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unsupported5(std::int32_t) override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unsupported6(std::int32_t, std::int32_t) override { return ErrNotSupported; }
    StatusCode ZEB_CALL Unsupported7(std::int32_t) override { return ErrNotSupported; }
    StatusCode ZEB_CALL CreateTransfer(IZebQuillo** out) override {
        return quillo::CreateTransfer(this->owner, Self::Listed, out);
    }
    StatusCode ZEB_CALL Unsupported9(std::int32_t) override { return ErrNotSupported; }

    // The values apply to transfer objects made afterwards.
    StatusCode ZEB_CALL SetDefaultProxy(std::int32_t protocol, const char* host, std::int32_t port) override {
        ProxyFields proxy = DefaultProxyOf(Factory(), protocol);
        if (!proxy.host) return ErrBadArgument;
        CopyText(proxy.host, ProxyHostCapacity, host);
        *proxy.port = port;
        return StatusOk;
    }

    StatusCode ZEB_CALL GetDefaultProxy(std::int32_t protocol, char* buffer, std::int32_t* port) override {
        ProxyFields proxy = DefaultProxyOf(Factory(), protocol);
        if (!proxy.host) return ErrBadArgument;
        CopyToCaller(buffer, ProxyHostCapacity, proxy.host);
        if (port) *port = *proxy.port;
        return StatusOk;
    }

    StatusCode ZEB_CALL ClearDefaultProxy(std::int32_t protocol) override {
        ProxyFields proxy = DefaultProxyOf(Factory(), protocol);
        if (!proxy.host) return ErrBadArgument;
        ClearProxy(proxy);
        return StatusOk;
    }

    void SetUp() {}
    void TearDown() {}

protected:
    FactoryRecord* Factory() { return FactoryOf(this->owner); }
};

class CInetFactory_IZebBrowserServices_V1 final
    : public BrowserServicesObject<CInetFactory_IZebBrowserServices_V1, IZebBrowserServices_V1> {
public:
    static constexpr bool Listed = false;
};

class CInetFactory_IZebBrowserServices final
    : public BrowserServicesObject<CInetFactory_IZebBrowserServices, IZebBrowserServices> {
public:
    static constexpr bool Listed = true;

    // Delivers the pending completions of the listed objects on this
    // thread, with no lock held while a caller is called. The factory's
    // instance is held for the walk, so that a caller may let go of this
    // object and the factory from inside Completed: the record and its list
    // stay until the walk is over, and nothing of this object is touched
    // after it.
    StatusCode ZEB_CALL Idle(std::uint32_t* out) override {
        if (out) *out = 0;
        void* instance = this->owner;
        IZebUnknown* outer = OuterObjectOf(instance);
        outer->AddRef();
        DispatchListedEvents(&FactoryOf(instance)->list);
        outer->Release();
        return 1;
    }

    StatusCode ZEB_CALL Revision() override { return 2; }
};

}  // namespace

// ------------------------------------------------------------ class hooks

StatusCode ZEB_CALL CInetFactoryCreateHook(void* instance) {
    FactoryRecord* factory = FactoryOf(instance);
    // A host need not zero-fill the record.
    std::memset(static_cast<void*>(factory), 0, sizeof(FactoryRecord));
    SetModuleAllocatorFrom(instance);
    for (std::int32_t protocol : ProxyCodes) {
        ProxyFields proxy = DefaultProxyOf(factory, protocol);
        ClearProxy(proxy);
    }
    TakeLockUse();
    liveInstances.fetch_add(1);
    return StatusOk;
}

// The transfer objects outlive the factory: they are only unlinked, and keep
// idle mode 1 with nobody left to run their deliveries but Abort and their
// teardown.
void ZEB_CALL CInetFactoryDestroyHook(void* instance) {
    FactoryRecord* factory = FactoryOf(instance);
    {
        ModuleLockHeld held;
        while (TransferRecord* record = factory->list.listHead) ListUnlink(&factory->list, record);
    }
    if (factory->socketsStarted.exchange(0) != 0) StopSocketLayer();
    DropLockUse();
    liveInstances.fetch_sub(1);
}

StatusCode ZEB_CALL CreateCInetFactory_IZebBrowserServices(void* instance, void** out) {
    return CreateInterfaceObject<CInetFactory_IZebBrowserServices>(instance, out);
}

StatusCode ZEB_CALL CreateCInetFactory_IZebBrowserServices_V1(void* instance, void** out) {
    return CreateInterfaceObject<CInetFactory_IZebBrowserServices_V1>(instance, out);
}

}  // namespace quillo
