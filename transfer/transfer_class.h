// The CZebQuillo class as the class table names it: its hooks, the size of
// its instance record and the creators of its interfaces.
#pragma once

#include <cstdint>

#include "quillo/quillo.h"
#include "transfer/transfer_record.h"

namespace quillo {

constexpr std::uint32_t CZebQuilloInstanceSize = sizeof(CZebQuilloInstance);

StatusCode ZEB_CALL CZebQuilloCreateHook(void* instance);
void ZEB_CALL CZebQuilloDestroyHook(void* instance);

StatusCode ZEB_CALL CreateQuilloInterface(void* instance, void** out);              // IZebQuillo
StatusCode ZEB_CALL CreateQuilloNotificationClient(void* instance, void** out);     // IZebNotificationClient
StatusCode ZEB_CALL CreateQuilloInetIdle(void* instance, void** out);               // IZebInetIdle

}  // namespace quillo
