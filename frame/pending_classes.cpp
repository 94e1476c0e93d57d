// Stand-ins for the rows of the transfer object and the factory until their
// own code lands: each section goes away with the file that replaces it.
// The hooks behave like a class with nothing of its own to set up, and the
// interfaces report no memory, so a host sees the classes but gets none of
// their interfaces.
#include "frame/class_table.h"
#include "frame/allocation.h"

namespace quillo {

namespace {
constexpr std::uint32_t PendingRecordSize = 64;

StatusCode PendingCreateHook(void* record) {
    SetModuleAllocatorFrom(record);
    return StatusOk;
}

StatusCode PendingInterface(void** out) {
    *out = nullptr;
    return ErrOutOfMemory;
}
}  // namespace

// ---- CZebQuillo's FTP interface (replaced by ftp/)
StatusCode ZEB_CALL CreateCZebQuillo_IZebInetFtp(void*, void** out) { return PendingInterface(out); }

// ---- CInetFactory (replaced by factory/)
const std::uint32_t CInetFactoryInstanceSize = sizeof(InstanceHead) + PendingRecordSize + 8;
StatusCode ZEB_CALL CInetFactoryCreateHook(void* record) { return PendingCreateHook(record); }
void ZEB_CALL CInetFactoryDestroyHook(void*) {}
StatusCode ZEB_CALL CreateCInetFactory_IZebBrowserServices(void*, void** out) { return PendingInterface(out); }
StatusCode ZEB_CALL CreateCInetFactory_IZebBrowserServices_V1(void*, void** out) { return PendingInterface(out); }

}  // namespace quillo
