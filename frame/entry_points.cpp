// The exported entry points: everything the host learns about the module's
// classes comes from one walk over the class table.
#include "frame/class_table.h"
#include "frame/entry_points.h"
#include "frame/interface_object.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace quillo {
namespace {

struct ClassForm {
    std::uint32_t* instanceSize;
    CreateHookFn* createHook;
    DestroyHookFn* destroyHook;
    bool found;
};

StatusCode ReportClassForm(const ZebId*, std::uint32_t, std::uint32_t instanceSize, CreateHookFn createHook,
                           DestroyHookFn destroyHook, void* context) {
    auto* form = static_cast<ClassForm*>(context);
    *form->instanceSize = instanceSize;
    *form->createHook = createHook;
    *form->destroyHook = destroyHook;
    form->found = true;
    return 1;  // the first match is the answer
}

struct CreatorSearch {
    const ZebId* interfaceId;
    InterfaceCreator creator;
};

StatusCode FindCreator(const ZebId*, std::uint32_t, const ZebId* interfaceId, std::uint32_t,
                       InterfaceCreator creator, void* context) {
    auto* search = static_cast<CreatorSearch*>(context);
    if (!SameId(*interfaceId, *search->interfaceId)) return StatusOk;
    search->creator = creator;
    return 1;
}

// The class-information table, counted on the first walk and filled on the
// second; next stays null while counting.
struct ClassInfoFill {
    std::uint32_t count;
    ClassInfoRecord* next;
};

void PlaceRecord(ClassInfoFill* fill, const ZebId* classId, std::uint32_t version, const ZebId* interfaceId,
                 std::uint32_t one) {
    if (!fill->next) {
        ++fill->count;
        return;
    }
    fill->next->classId = *classId;
    fill->next->version = version;
    fill->next->interfaceId = *interfaceId;
    fill->next->one = one;
    ++fill->next;
}

StatusCode PlaceClassRecord(const ZebId* classId, std::uint32_t version, std::uint32_t, CreateHookFn,
                            DestroyHookFn, void* context) {
    // A class stands for itself with the standard class-factory interface.
    PlaceRecord(static_cast<ClassInfoFill*>(context), classId, version, &IID_IClassFactory, 1);
    return StatusOk;
}

StatusCode PlaceInterfaceRecord(const ZebId* classId, std::uint32_t version, const ZebId* interfaceId,
                                std::uint32_t one, InterfaceCreator, void* context) {
    PlaceRecord(static_cast<ClassInfoFill*>(context), classId, version, interfaceId, one);
    return StatusOk;
}

}  // namespace
}  // namespace quillo

using namespace quillo;

extern "C" {

QUILLO_EXPORT StatusCode ZEB_CALL DllGetClassForm(const ZebId* clsid, std::uint32_t* instanceSize,
                                                  CreateHookFn* createHook, DestroyHookFn* destroyHook) {
    ClassForm form{instanceSize, createHook, destroyHook, false};
    WalkClassTable(clsid, ReportClassForm, nullptr, &form);
    return form.found ? StatusOk : ErrNoClass;
}

QUILLO_EXPORT StatusCode ZEB_CALL DllGetInterface(void* record, const ZebId* clsid, const ZebId* iid, void** out) {
    CreatorSearch search{iid, nullptr};
    WalkClassTable(clsid, nullptr, FindCreator, &search);
    if (!search.creator) return ErrNoInterface;
    return search.creator(record, out);
}

QUILLO_EXPORT StatusCode ZEB_CALL DllGetClassInfo(IZebAllocator* allocator, ClassInfoRecord** table) {
    ClassInfoFill fill{0, nullptr};
    WalkClassTable(nullptr, PlaceClassRecord, PlaceInterfaceRecord, &fill);
    // One try: the host asks again if it wants to.
    auto* records = static_cast<ClassInfoRecord*>(
        allocator->Allocate(static_cast<std::uint32_t>((fill.count + 1) * sizeof(ClassInfoRecord))));
    *table = records;
    if (!records) return ErrOutOfMemory;
    fill.next = records;
    WalkClassTable(nullptr, PlaceClassRecord, PlaceInterfaceRecord, &fill);
    *fill.next = ClassInfoRecord{};
    return StatusOk;
}

QUILLO_EXPORT StatusCode ZEB_CALL DllGetClassObject(const void*, const void*, void**) { return ErrNoClass; }

// Not while the host can still call into the module (an interface object, an
// instance whose DestroyHook is still to come) nor while a worker thread has
// instructions left to run in it, such as the way out of a last release made
// inside a callback. Workers that only wait for a next transfer are ended
// and joined first: with no object left none can come, and the answer is
// yes once they have gone. A worker still on its way back from a run keeps
// the answer "not yet".
QUILLO_EXPORT StatusCode ZEB_CALL DllCanUnloadNow() {
    if (liveObjects.load() != 0 || liveInstances.load() != 0) {
        // What an earlier teardown ended is no news with objects made since.
        platform::TakeEndedWorkers();
        return ErrObjectsAlive;
    }
    if (platform::RunningThreads() != 0 && platform::RunningThreads() == platform::IdleWorkers())
        platform::EndIdleWorkers();
    // How many waited, for a host (or a benchmark) that sizes the idle set:
    // those ended here, and those the last instance's teardown ended with
    // the sockets since the host last asked.
    const int ended = platform::TakeEndedWorkers();
    if (ended > 0) {
        char line[40];
        const int length = platform::FormatLine(line, sizeof line, "%d idle workers ended", ended);
        if (length > 0) Trace(nullptr, TraceWorkers, line, static_cast<std::size_t>(length));
    }
    if (platform::RunningThreads() != 0) return ErrObjectsAlive;
    return StatusOk;
}

}  // extern "C"
