// The module's classes: one fixed row per class, each with its interfaces,
// and the walk that every entry point uses to read them.
#pragma once

#include <cstdint>

#include "frame/entry_points.h"

namespace quillo {

struct InterfaceRow {
    const ZebId* interfaceId;
    InterfaceCreator creator;
};

struct ClassRow {
    const ZebId* classId;
    // A reference, so that a size defined beside the class's own record still
    // leaves the table a constant, filled before any code runs.
    const std::uint32_t& instanceSize;
    CreateHookFn createHook;
    DestroyHookFn destroyHook;
    const InterfaceRow* interfaces;
    int interfaceCount;
};

extern const ClassRow ClassTable[];
extern const int ClassCount;

// Visitors return nonzero to end the walk with that value.
using ClassVisitor = StatusCode (*)(const ZebId* classId, std::uint32_t version, std::uint32_t instanceSize,
                                    CreateHookFn createHook, DestroyHookFn destroyHook, void* context);
using InterfaceVisitor = StatusCode (*)(const ZebId* classId, std::uint32_t version, const ZebId* interfaceId,
                                        std::uint32_t one, InterfaceCreator creator, void* context);

// Visits the classes in table order, passing over those whose identifier
// differs from the filter when one is given.
StatusCode WalkClassTable(const ZebId* filter, ClassVisitor classVisitor, InterfaceVisitor interfaceVisitor,
                          void* context);

// ---- what each class's own code provides to its row

// CZebQuilloRegister (frame/registration.cpp).
extern const std::uint32_t CZebQuilloRegisterInstanceSize;
StatusCode ZEB_CALL CZebQuilloRegisterCreateHook(void* record);
void ZEB_CALL CZebQuilloRegisterDestroyHook(void* record);
StatusCode ZEB_CALL CreateCZebQuilloRegister_IZebRegister(void* record, void** out);

// CZebQuillo, the transfer object.
extern const std::uint32_t CZebQuilloInstanceSize;
StatusCode ZEB_CALL CZebQuilloCreateHook(void* record);
void ZEB_CALL CZebQuilloDestroyHook(void* record);
StatusCode ZEB_CALL CreateCZebQuillo_IZebQuillo(void* record, void** out);
// Whether an IZebQuillo is one of this module's live transfer objects, not
// another module's, another interface or one let go of: looked up by its
// address alone. The caller holds moduleLock, and holds it for as long as it
// uses what it found.
bool IsOwnTransferObject(const IZebQuillo* object);
StatusCode ZEB_CALL CreateCZebQuillo_IZebNotificationClient(void* record, void** out);
StatusCode ZEB_CALL CreateCZebQuillo_IZebInetIdle(void* record, void** out);
StatusCode ZEB_CALL CreateCZebQuillo_IZebInetFtp(void* record, void** out);

// CInetFactory, the browser-services factory.
extern const std::uint32_t CInetFactoryInstanceSize;
StatusCode ZEB_CALL CInetFactoryCreateHook(void* record);
void ZEB_CALL CInetFactoryDestroyHook(void* record);
StatusCode ZEB_CALL CreateCInetFactory_IZebBrowserServices(void* record, void** out);
StatusCode ZEB_CALL CreateCInetFactory_IZebBrowserServices_V1(void* record, void** out);

}  // namespace quillo
