/*
 * Loads secur32.dll and crypt32.dll for the first user, fills sspiTable with their entry points,
 * and unloads both when the last user stops. The handles, the table and the user count change
 * together under the platform's state lock: StartSspi and StopSspi take it and then run the Held
 * versions, which rely on their caller having it. Each start that returned true needs one stop; a
 * failed start is not counted and needs none.
 */
#include "net/sspi_binding.h"

#include "platform/platform.h"

namespace quillo {

SspiTable sspiTable;

namespace {
// Starts not matched by a stop, under the state lock.
std::int32_t sspiUsers = 0;
platform::LibraryHandle secur32 = nullptr;
platform::LibraryHandle crypt32 = nullptr;

// Also runs after a Bind that stopped part way, so either handle can be null here. Clearing the
// table leaves no pointers into unloaded libraries.
void Unbind() {
    platform::FreeLibraryHandle(secur32);
    platform::FreeLibraryHandle(crypt32);
    secur32 = nullptr;
    crypt32 = nullptr;
    sspiTable = SspiTable{};
}

// Returns false without undoing its loads; StartSspiHeld calls Unbind for that.
bool Bind() {
    secur32 = platform::LoadLibraryNamed("secur32.dll");
    crypt32 = platform::LoadLibraryNamed("crypt32.dll");
    if (!secur32 || !crypt32) return false;
    auto init =
        reinterpret_cast<sspi::InitSecurityInterfaceFn>(platform::FindSymbol(secur32, "InitSecurityInterfaceA"));
    const sspi::SecurityFunctionTable* functions = init ? init() : nullptr;
    if (!functions) return false;
    // Filled locally and copied to sspiTable only once every entry is found, so a failure
    // publishes nothing.
    SspiTable table{};
    table.AcquireCredentialsHandle = functions->acquireCredentialsHandle;
    table.QueryCredentialsAttributes = functions->queryCredentialsAttributes;
    table.FreeCredentialsHandle = functions->freeCredentialsHandle;
    table.InitializeSecurityContext = functions->initializeSecurityContext;
    table.DeleteSecurityContext = functions->deleteSecurityContext;
    table.QueryContextAttributes = functions->queryContextAttributes;
    table.FreeContextBuffer = functions->freeContextBuffer;
    table.EncryptMessage = functions->encryptMessage;
    table.DecryptMessage = functions->decryptMessage;
    if (!table.AcquireCredentialsHandle || !table.QueryCredentialsAttributes || !table.FreeCredentialsHandle ||
        !table.InitializeSecurityContext || !table.DeleteSecurityContext || !table.QueryContextAttributes ||
        !table.FreeContextBuffer || !table.EncryptMessage || !table.DecryptMessage)
        return false;
// One name serves as both table field and exported symbol; the return leaves Bind itself at the
// first missing entry.
#define QUILLO_CRYPT32_BIND(name, type)                                              \
    table.name = reinterpret_cast<sspi::type>(platform::FindSymbol(crypt32, #name)); \
    if (!table.name) return false;
    QUILLO_CRYPT32_ENTRIES(QUILLO_CRYPT32_BIND)
#undef QUILLO_CRYPT32_BIND
    sspiTable = table;
    return true;
}
}  // namespace

bool StartSspi() {
    platform::StateLockHeld held;
    return StartSspiHeld();
}

void StopSspi() {
    platform::StateLockHeld held;
    StopSspiHeld();
}

bool StartSspiHeld() {
    // Only a count of 0 binds. After a failure it stays 0, so the next start tries again.
    if (sspiUsers == 0 && !Bind()) {
        Unbind();
        return false;
    }
    ++sspiUsers;
    return true;
}

void StopSspiHeld() {
    // A surplus stop must not take the count to -1: the next start would then skip Bind and
    // succeed with an empty table.
    if (sspiUsers <= 0) return;
    if (--sspiUsers == 0) Unbind();
}

std::int32_t SspiUsers() {
    platform::StateLockHeld held;
    return sspiUsers;
}

}  // namespace quillo
