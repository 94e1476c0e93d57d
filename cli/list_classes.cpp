// quillo-classes: loads the module the way a host does and lists the classes
// and interfaces that its class-information table names.
//
//   quillo-classes [MODULE]
//
// MODULE defaults to the module beside this program.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "quillo/quillo.h"

using namespace quillo;

namespace {

// The host's allocator, as far as the class-information table needs one.
struct MallocAllocator : IZebAllocator {
    StatusCode ZEB_CALL QueryInterface(const ZebId*, void**) override { return ErrNoInterface; }
    std::uint32_t ZEB_CALL AddRef() override { return 1; }
    std::uint32_t ZEB_CALL Release() override { return 1; }
    void* ZEB_CALL Allocate(std::uint32_t size) override { return std::malloc(size); }
    StatusCode ZEB_CALL Free(void* block) override {
        std::free(block);
        return 0;
    }
};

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
    {&IID_IClassFactory, "class factory"},
};

const char* NameOf(const ZebId& id) {
    for (const NamedId& known : knownIds)
        if (*known.id == id) return known.name;
    return "(unknown)";
}

void PrintId(const ZebId& id) {
    std::printf("{%08X-%04X-%04X-%02X%02X-", static_cast<unsigned>(id.data1), id.data2, id.data3, id.data4[0],
                id.data4[1]);
    for (int i = 2; i < 8; ++i) std::printf("%02X", id.data4[i]);
    std::printf("}");
}

bool IsTerminator(const ClassInfoRecord& record) {
    const ZebId none{};
    return record.classId == none && record.interfaceId == none;
}

template <typename Fn>
Fn Lookup(platform::LibraryHandle module, const char* path, const char* name) {
    void* symbol = platform::FindSymbol(module, name);
    if (!symbol) std::fprintf(stderr, "quillo-classes: %s has no entry point %s\n", path, name);
    return reinterpret_cast<Fn>(symbol);
}

}  // namespace

int main(int argc, char** argv) {
    char path[1024];
    if (argc > 1) {
        std::snprintf(path, sizeof path, "%s", argv[1]);
    } else {
#if defined(_WIN32)
        const char* file = "quillo.dll";
#else
        const char* file = "libquillo.so";
#endif
        char dir[900];
        if (!platform::ModuleDirectory(dir, sizeof dir)) dir[0] = 0;
        std::snprintf(path, sizeof path, "%s%s", dir, file);
    }

    platform::LibraryHandle module = platform::LoadLibraryNamed(path);
    if (!module) {
        std::fprintf(stderr, "quillo-classes: cannot load %s\n", path);
        return 1;
    }
    auto getClassInfo = Lookup<DllGetClassInfoFn>(module, path, "DllGetClassInfo");
    auto getClassForm = Lookup<DllGetClassFormFn>(module, path, "DllGetClassForm");
    if (!getClassInfo || !getClassForm) return 1;

    MallocAllocator allocator;
    ClassInfoRecord* table = nullptr;
    StatusCode status = getClassInfo(&allocator, &table);
    if (status != 0 || !table) {
        std::fprintf(stderr, "quillo-classes: DllGetClassInfo failed with 0x%08X\n", static_cast<unsigned>(status));
        return 1;
    }
    std::printf("%s\n", path);
    for (const ClassInfoRecord* record = table; !IsTerminator(*record); ++record) {
        if (record->interfaceId == IID_IClassFactory) {
            std::uint32_t size = 0;
            CreateHookFn createHook = nullptr;
            DestroyHookFn destroyHook = nullptr;
            std::printf("class %s ", NameOf(record->classId));
            PrintId(record->classId);
            std::printf(" version 0x%08X", static_cast<unsigned>(record->version));
            if (getClassForm(&record->classId, &size, &createHook, &destroyHook) == 0)
                std::printf(", instance record %u bytes", static_cast<unsigned>(size));
            std::printf("\n");
        } else {
            std::printf("    interface %s ", NameOf(record->interfaceId));
            PrintId(record->interfaceId);
            std::printf("\n");
        }
    }
    allocator.Free(table);
    platform::FreeLibraryHandle(module);
    return 0;
}
