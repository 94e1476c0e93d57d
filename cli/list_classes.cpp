// quillo-classes: loads the module through the reference host and lists the
// classes and interfaces that its class-information table names.
//
//   quillo-classes [MODULE]
//
// MODULE defaults to the module beside this program.
#include <cstdio>

#include "host/reference_host.h"
#include "quillo/quillo.h"

using namespace quillo;

namespace {

// The ids are held by address, so knownIds refers to the constants themselves and repeats none of
// their values.
struct NamedId {
    const ZebId* id;
    const char* name;
};
const NamedId knownIds[] = {
    {&CLSID_CZebQuillo, "CZebQuillo"},
    {&CLSID_CZebQuilloRegister, "CZebQuilloRegister"},
    {&CLSID_CInetFactory, "CInetFactory"},
    {&IID_IZebQuillo, "IZebQuillo"},
    {&IID_IZebNotificationClient, "IZebNotificationClient"},
    {&IID_IZebInetIdle, "IZebInetIdle"},
    {&IID_IZebInetFtp, "IZebInetFtp"},
    {&IID_IZebRegister, "IZebRegister"},
    {&IID_IZebBrowserServices, "IZebBrowserServices"},
    {&IID_IZebBrowserServices_V1, "IZebBrowserServices_V1"},
};

// A linear search that compares ids by value. An id that is not in knownIds still gives printable
// text, so callers can pass the result straight to "%s".
const char* NameOf(const ZebId& id) {
    for (const NamedId& known : knownIds)
        if (*known.id == id) return known.name;
    return "(unknown)";
}

// Bytes 0 and 1 of data4 form the fourth group and bytes 2 to 7 the last one. No line end is
// written: the caller may go on with the same line.
void PrintId(const ZebId& id) {
    std::printf("{%08X-%04X-%04X-%02X%02X-", static_cast<unsigned>(id.data1), id.data2, id.data3, id.data4[0],
                id.data4[1]);
    for (int i = 2; i < 8; ++i) std::printf("%02X", id.data4[i]);
    std::printf("}");
}

// The table carries no count, so its end is a record with both ids zero. A record with just one
// zero id does not end the walk.
bool IsTerminator(const ClassInfoRecord& record) {
    const ZebId none{};
    return record.classId == none && record.interfaceId == none;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : host::DefaultModulePath();
    host::ReferenceHost referenceHost;
    if (!referenceHost.LoadModule(path)) {
        std::fprintf(stderr, "quillo-classes: %s\n", referenceHost.loadError().c_str());
        return 1;
    }
    const host::ModuleEntryPoints& module = referenceHost.module();
    ClassInfoRecord* table = nullptr;
    StatusCode status = module.getClassInfo(&referenceHost.allocator(), &table);
    // A zero status with no table counts as a failure too, since the loop below reads the first
    // record at once.
    if (status != 0 || !table) {
        std::fprintf(stderr, "quillo-classes: DllGetClassInfo failed with 0x%08X\n", static_cast<unsigned>(status));
        return 1;
    }
    std::printf("%s\n", path.c_str());
    for (const ClassInfoRecord* record = table; !IsTerminator(*record); ++record) {
        // A class factory record is printed as a class heading, and other records as indented
        // interface lines. Those lines do not show their classId, so the grouping rests on the
        // table's order.
        if (record->interfaceId == IID_IClassFactory) {
            std::uint32_t size = 0;
            CreateHookFn createHook = nullptr;
            DestroyHookFn destroyHook = nullptr;
            std::printf("class %s ", NameOf(record->classId));
            PrintId(record->classId);
            std::printf(" version 0x%08X", static_cast<unsigned>(record->version));
            // When this call fails, the line merely goes without the size. The two hooks are
            // received because the call hands them out; nothing here uses them.
            if (module.getClassForm(&record->classId, &size, &createHook, &destroyHook) == 0)
                std::printf(", instance record %u bytes", static_cast<unsigned>(size));
            std::printf("\n");
        } else {
            std::printf("    interface %s ", NameOf(record->interfaceId));
            PrintId(record->interfaceId);
            std::printf("\n");
        }
    }
    // The table is the host's: it goes back to the allocator it came from.
    referenceHost.allocator().Free(table);
    return 0;
}
