#include "net/winsock_binding.h"

#include <cstring>

#include "frame/settings.h"
#include "frame/text.h"
#include "net/tls.h"
#include "platform/platform.h"

namespace quillo {

WinsockTable winsockTable;

namespace {
// Starts not matched by a stop, under the state lock.
std::int32_t socketUsers = 0;

platform::LibraryHandle winsockLibrary = nullptr;

// Natively the shim ships beside the module and is looked for there first,
// so that it wins over anything else of the same name; on Windows the
// system's own wsock32.dll is meant, which the standard search finds.
#if defined(_WIN32)
constexpr bool LookBesideModule = false;
#else
constexpr bool LookBesideModule = true;
#endif

platform::LibraryHandle LoadWinsockLibrary() {
    char name[WinsockLibraryCapacity];
    WinsockLibraryName(name, sizeof name);
    char path[1024];
    if (LookBesideModule && platform::ModuleDirectory(path, sizeof path) && path[0] != 0) {
        std::size_t length = std::strlen(path);
        if (CopyText(path + length, sizeof path - length, name) == std::strlen(name)) {
            if (platform::LibraryHandle library = platform::LoadLibraryNamed(path)) return library;
        }
    }
    return platform::LoadLibraryNamed(name);
}

void UnloadWinsock() {
    platform::FreeLibraryHandle(winsockLibrary);
    winsockLibrary = nullptr;
    winsockTable = WinsockTable{};
}

bool BindEntries(WinsockTable* table) {
#define QUILLO_WINSOCK_BIND(name, type)                                                             \
    table->name = reinterpret_cast<winsock::type>(platform::FindSymbol(winsockLibrary, #name)); \
    if (!table->name) return false;
    QUILLO_WINSOCK_ENTRIES(QUILLO_WINSOCK_BIND)
#undef QUILLO_WINSOCK_BIND
    return true;
}

// Loads the library and fills the table; true only when all 46 names are
// found. A library that lacks one is given back at once, so the library is
// loaded exactly while the layer is started and a retry loads it afresh.
bool BindWinsock() {
    winsockLibrary = LoadWinsockLibrary();
    if (!winsockLibrary) return false;
    WinsockTable table{};
    if (!BindEntries(&table)) {
        UnloadWinsock();
        return false;
    }
    winsockTable = table;
    return true;
}
}  // namespace

StatusCode StartSocketLayer() {
    platform::StateLockHeld held;
    if (socketUsers == 0 && !BindWinsock()) return ErrNoNetwork;
    if (++socketUsers > 1) return StatusOk;
    winsock::WsaData data;
    std::memset(&data, 0, sizeof data);
    if (winsockTable.WSAStartup(winsock::VersionOneOne, &data) == 0) return StatusOk;
    // Nothing is started, so nothing is stopped later: the library goes too.
    if (--socketUsers == 0) UnloadWinsock();
    return ErrStartFailed;
}

void StopSocketLayer() {
    {
        platform::StateLockHeld held;
        if (socketUsers <= 0) return;
        if (--socketUsers > 0) return;
        winsockTable.WSACleanup();
        UnloadWinsock();
        // No instance is left to run a transfer, and none will run on a
        // thread that knew the library just let go of.
        platform::RetireWorkers();
    }
    // The idle ones go now (they hold no lock and wait for nothing), so
    // that DllCanUnloadNow does not find them on their way out.
    platform::EndIdleWorkers();
    // TLS runs over the sockets: with the last of them goes everything it
    // keeps for the module (sessions, contexts, the libraries it loaded),
    // so that nothing of it outlives the module. Outside the state lock,
    // which a back end takes for its own binding.
    EndTls();
}

std::int32_t SocketLayerUsers() {
    platform::StateLockHeld held;
    return socketUsers;
}

bool IsDottedAddress(const char* text) {
    if (!text) return false;
    return winsockTable.inet_addr(text) != winsock::AddressNone;
}

int ResolveHost(const char* name, char* out, std::size_t capacity) {
    if (!name) return 2;
    // A user name in front ("user@host") is not part of the host; the first
    // character is never taken for the separator.
    std::size_t length = std::strlen(name);
    for (std::size_t i = length; i > 1; --i) {
        if (name[i - 1] == '@') {
            name += i;
            break;
        }
    }
    winsock::HostEntry* entry = winsockTable.gethostbyname(name);
    if (!entry || !entry->addressList || !entry->addressList[0]) return 2;
    winsock::InAddr address;
    std::memcpy(&address, entry->addressList[0], sizeof address);
    const char* text = winsockTable.inet_ntoa(address);
    if (!text) return 2;
    if (std::strlen(text) + 1 > capacity) return 1;
    CopyText(out, capacity, text);
    return 0;
}

}  // namespace quillo
