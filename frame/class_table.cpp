/*
 * Ties each class identifier to its hooks and interface creators in constant tables, and walks
 * them for the entry points. For a matching row the class visitor runs first, then the interface
 * visitor once per interface. Either one ends the walk by returning something other than StatusOk.
 * StatusOk also comes back when the filter matches no row, so a caller has to note a match in its
 * context.
 */
#include "frame/class_table.h"

namespace quillo {

namespace {

const InterfaceRow CZebQuilloInterfaces[] = {
    {&IID_IZebQuillo, CreateCZebQuillo_IZebQuillo},
    {&IID_IZebNotificationClient, CreateCZebQuillo_IZebNotificationClient},
    {&IID_IZebInetIdle, CreateCZebQuillo_IZebInetIdle},
    {&IID_IZebInetFtp, CreateCZebQuillo_IZebInetFtp},
};

const InterfaceRow CZebQuilloRegisterInterfaces[] = {
    {&IID_IZebRegister, CreateCZebQuilloRegister_IZebRegister},
};

const InterfaceRow CInetFactoryInterfaces[] = {
    {&IID_IZebBrowserServices, CreateCInetFactory_IZebBrowserServices},
    {&IID_IZebBrowserServices_V1, CreateCInetFactory_IZebBrowserServices_V1},
};

// Deduces the length from the array itself, so a row's count follows when an interface is added.
template <class T, int N>
constexpr int CountOf(const T (&)[N]) {
    return N;
}

}  // namespace

// The first row is what DllGetClassForm reports when asked for no class.
const ClassRow ClassTable[] = {
    {&CLSID_CZebQuillo, CZebQuilloInstanceSize, CZebQuilloCreateHook, CZebQuilloDestroyHook,
     CZebQuilloInterfaces, CountOf(CZebQuilloInterfaces)},
    {&CLSID_CZebQuilloRegister, CZebQuilloRegisterInstanceSize, CZebQuilloRegisterCreateHook,
     CZebQuilloRegisterDestroyHook, CZebQuilloRegisterInterfaces, CountOf(CZebQuilloRegisterInterfaces)},
    {&CLSID_CInetFactory, CInetFactoryInstanceSize, CInetFactoryCreateHook, CInetFactoryDestroyHook,
     CInetFactoryInterfaces, CountOf(CInetFactoryInterfaces)},
};
const int ClassCount = CountOf(ClassTable);

// Unfiltered with both visitors, this makes 3 class calls and 4 + 1 + 2 = 7 interface calls, so
// DllGetClassInfo counts 10 records and allocates 11. Its two walks must visit the same rows, or
// the second would overrun the block.
StatusCode WalkClassTable(const ZebId* filter, ClassVisitor classVisitor, InterfaceVisitor interfaceVisitor,
                          void* context) {
    for (int c = 0; c < ClassCount; ++c) {
        const ClassRow& row = ClassTable[c];
        if (filter && !SameId(*filter, *row.classId)) continue;
        if (classVisitor) {
            StatusCode result = classVisitor(row.classId, ZebVersionWord, row.instanceSize, row.createHook,
                                             row.destroyHook, context);
            if (result != StatusOk) return result;
        }
        if (!interfaceVisitor) continue;
        for (int i = 0; i < row.interfaceCount; ++i) {
            StatusCode result = interfaceVisitor(row.classId, ZebVersionWord, row.interfaces[i].interfaceId, 1,
                                                 row.interfaces[i].creator, context);
            if (result != StatusOk) return result;
        }
    }
    return StatusOk;
}

}  // namespace quillo
