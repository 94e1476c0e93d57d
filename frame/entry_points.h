// The module's own declarations of its exported entry points. Hosts see only
// their types and names (quillo/quillo.h) and reach them through the
// addresses they look up; only the module and its tests call them by name.
#pragma once

#include <type_traits>

#include "quillo/quillo.h"

#if defined(_WIN32)
#define QUILLO_EXPORT  // exported through quillo.def
#else
#define QUILLO_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
QUILLO_EXPORT quillo::StatusCode ZEB_CALL DllGetClassForm(const quillo::ZebId* clsid, std::uint32_t* instanceSize,
                                                          quillo::CreateHookFn* createHook,
                                                          quillo::DestroyHookFn* destroyHook);
QUILLO_EXPORT quillo::StatusCode ZEB_CALL DllGetClassInfo(quillo::IZebAllocator* allocator,
                                                          quillo::ClassInfoRecord** table);
QUILLO_EXPORT quillo::StatusCode ZEB_CALL DllGetInterface(void* record, const quillo::ZebId* clsid,
                                                          const quillo::ZebId* iid, void** out);
QUILLO_EXPORT quillo::StatusCode ZEB_CALL DllGetClassObject(const void* a, const void* b, void** c);
QUILLO_EXPORT quillo::StatusCode ZEB_CALL DllCanUnloadNow();
QUILLO_EXPORT quillo::StatusCode ZEB_CALL QuilloConfigure(const char* name, const char* value);
QUILLO_EXPORT quillo::StatusCode ZEB_CALL QuilloConfigureTransfer(quillo::IZebQuillo* transfer, const char* name,
                                                                  const char* value);
QUILLO_EXPORT quillo::StatusCode ZEB_CALL QuilloSetTrace(quillo::QuilloTraceFn callback, void* context);
}

// Each definition has exactly the type a host looks it up as.
static_assert(std::is_same<decltype(&DllGetClassForm), quillo::DllGetClassFormFn>::value, "DllGetClassForm");
static_assert(std::is_same<decltype(&DllGetClassInfo), quillo::DllGetClassInfoFn>::value, "DllGetClassInfo");
static_assert(std::is_same<decltype(&DllGetInterface), quillo::DllGetInterfaceFn>::value, "DllGetInterface");
static_assert(std::is_same<decltype(&DllGetClassObject), quillo::DllGetClassObjectFn>::value, "DllGetClassObject");
static_assert(std::is_same<decltype(&DllCanUnloadNow), quillo::DllCanUnloadNowFn>::value, "DllCanUnloadNow");
static_assert(std::is_same<decltype(&QuilloConfigure), quillo::QuilloConfigureFn>::value, "QuilloConfigure");
static_assert(std::is_same<decltype(&QuilloConfigureTransfer), quillo::QuilloConfigureTransferFn>::value,
              "QuilloConfigureTransfer");
static_assert(std::is_same<decltype(&QuilloSetTrace), quillo::QuilloSetTraceFn>::value, "QuilloSetTrace");
