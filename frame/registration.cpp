// CZebQuilloRegister: a record of the head alone, and IZebRegister, which
// enters the module's classes into the host's registry.
#include "frame/class_table.h"
#include "frame/interface_object.h"

namespace quillo {

class CZebQuilloRegister_IZebRegister final : public InterfaceObject<IZebRegister> {
public:
    std::uint32_t ZEB_CALL Release() override { return ReleaseInterfaceObject(this); }
    StatusCode ZEB_CALL Register(IZebRegistry* registry, std::uintptr_t context) override;

    void SetUp() {}
    void TearDown() {}
};

namespace {
struct RegisteredPair {
    const ZebId* classId;
    const ZebId* interfaceId;
};
// What a host may ask for by name; the FTP and registration interfaces are
// reached only through an instance.
const RegisteredPair RegisteredPairs[] = {
    {&CLSID_CZebQuillo, &IID_IZebQuillo},
    {&CLSID_CInetFactory, &IID_IZebBrowserServices},
    {&CLSID_CInetFactory, &IID_IZebBrowserServices_V1},
    {&CLSID_CZebQuillo, &IID_IZebInetIdle},
    {&CLSID_CZebQuillo, &IID_IZebNotificationClient},
};
}  // namespace

StatusCode ZEB_CALL CZebQuilloRegister_IZebRegister::Register(IZebRegistry* registry, std::uintptr_t context) {
    std::uint32_t entry = 0;
    for (const RegisteredPair& pair : RegisteredPairs) {
        StatusCode result = registry->RegisterInterface(context, pair.classId, pair.interfaceId, &entry);
        if (result != StatusOk) return result;
    }
    return StatusOk;
}

const std::uint32_t CZebQuilloRegisterInstanceSize = sizeof(InstanceHead);

StatusCode ZEB_CALL CZebQuilloRegisterCreateHook(void* record) {
    SetModuleAllocatorFrom(record);
    liveInstances.fetch_add(1);
    return StatusOk;
}

// The record holds nothing, but the host still calls this hook of ours.
void ZEB_CALL CZebQuilloRegisterDestroyHook(void*) { liveInstances.fetch_sub(1); }

StatusCode ZEB_CALL CreateCZebQuilloRegister_IZebRegister(void* record, void** out) {
    return CreateInterfaceObject<CZebQuilloRegister_IZebRegister>(record, out);
}

}  // namespace quillo
