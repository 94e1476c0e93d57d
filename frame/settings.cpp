#include "frame/settings.h"

#include <cstdlib>
#include <cstring>

#include "frame/text.h"
#include "platform/platform.h"
#include "frame/entry_points.h"

namespace quillo {

ModuleSettings moduleSettings;

std::uint64_t WaitDeadlineWithin(std::uint64_t bound) {
    const std::uint64_t deadline =
        platform::MonotonicMs() + static_cast<std::uint64_t>(moduleSettings.waitTimeoutMs.load());
    return bound != 0 && bound < deadline ? bound : deadline;
}

namespace {
constexpr std::size_t PasswordCapacity = 64;
char anonymousPassword[PasswordCapacity] = "Plainsong@";
#if defined(_WIN32)
constexpr const char* DefaultWinsockLibrary = "wsock32.dll";
#else
constexpr const char* DefaultWinsockLibrary = "libquillo-wsock32.so";
#endif
char winsockLibrary[WinsockLibraryCapacity] = {};
char caFile[CaFileCapacity] = {};
// A tiny spin guard: the password is copied in and out in a few cycles and
// the settings must not need the module lock, which may not exist yet.
std::atomic_flag passwordGuard = ATOMIC_FLAG_INIT;

void Guard() {
    while (passwordGuard.test_and_set(std::memory_order_acquire)) {
    }
}
void Unguard() { passwordGuard.clear(std::memory_order_release); }

// A whole number of milliseconds from `least` to one day.
bool ParseMilliseconds(const char* text, std::int32_t* out, long least = 1) {
    if (!text || !*text) return false;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != 0 || value < least || value > 86400000L) return false;
    *out = static_cast<std::int32_t>(value);
    return true;
}
// A file name alone: no directory part, so the setting cannot reach a
// library elsewhere on the machine by path.
bool IsBareFileName(const char* text) {
    std::size_t length = BoundedLength(text, WinsockLibraryCapacity);
    if (length >= WinsockLibraryCapacity) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '/' || text[i] == '\\' || text[i] == ':') return false;
    }
    return std::strcmp(text, ".") != 0 && std::strcmp(text, "..") != 0;
}
}  // namespace

std::int32_t FtpModeValue(const char* text) {
    if (std::strcmp(text, "active") == 0) return 0;
    if (std::strcmp(text, "passive") == 0) return 1;
    return -1;
}

void WinsockLibraryName(char* out, std::size_t capacity) {
    Guard();
    CopyText(out, capacity, winsockLibrary[0] ? winsockLibrary : DefaultWinsockLibrary);
    Unguard();
}

std::int32_t OnOffValue(const char* text) {
    if (std::strcmp(text, "on") == 0) return 1;
    if (std::strcmp(text, "off") == 0) return 0;
    return -1;
}

void ModuleCaFile(char* out, std::size_t capacity) {
    Guard();
    CopyText(out, capacity, caFile);
    Unguard();
}

// The host names the file, and opening it is the point; only a path cut to
// fit would name another file, and a control byte names none a host meant.
bool IsCaFileValue(const char* text) {
    const std::size_t length = BoundedLength(text, CaFileCapacity);
    if (length >= CaFileCapacity) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20) return false;
    return true;
}

void AnonymousPassword(char* out, std::size_t capacity) {
    Guard();
    CopyText(out, capacity, anonymousPassword);
    Unguard();
}

}  // namespace quillo

using namespace quillo;

extern "C" QUILLO_EXPORT StatusCode ZEB_CALL QuilloConfigure(const char* name, const char* value) {
    if (!name || !value) return ErrBadArgument;
    std::int32_t ms = 0;
    if (std::strcmp(name, "connect-timeout-ms") == 0) {
        if (!ParseMilliseconds(value, &ms)) return ErrBadArgument;
        moduleSettings.connectTimeoutMs.store(ms);
        return StatusOk;
    }
    if (std::strcmp(name, "wait-timeout-ms") == 0) {
        if (!ParseMilliseconds(value, &ms)) return ErrBadArgument;
        moduleSettings.waitTimeoutMs.store(ms);
        return StatusOk;
    }
    if (std::strcmp(name, "max-time-ms") == 0) {
        if (!ParseMilliseconds(value, &ms, 0)) return ErrBadArgument;
        moduleSettings.maxTimeMs.store(ms);
        return StatusOk;
    }
    if (std::strcmp(name, "ftp-mode") == 0) {
        std::int32_t passive = FtpModeValue(value);
        if (passive < 0) return ErrBadArgument;
        moduleSettings.ftpPassive.store(passive);
        return StatusOk;
    }
    if (std::strcmp(name, "anonymous-password") == 0) {
        // It goes into a PASS line: no line breaks, and it must fit.
        std::size_t length = BoundedLength(value, PasswordCapacity);
        if (length == 0 || length >= PasswordCapacity || HoldsLineBreak(value)) return ErrBadArgument;
        Guard();
        CopyText(anonymousPassword, PasswordCapacity, value);
        Unguard();
        return StatusOk;
    }
    if (std::strcmp(name, "https") == 0) {
        const std::int32_t on = OnOffValue(value);
        if (on < 0) return ErrBadArgument;
        moduleSettings.https.store(on);
        return StatusOk;
    }
    if (std::strcmp(name, "ca-file") == 0) {
        if (!IsCaFileValue(value)) return ErrBadArgument;
        Guard();
        CopyText(caFile, CaFileCapacity, value);
        Unguard();
        return StatusOk;
    }
    if (std::strcmp(name, "winsock-library") == 0) {
        // An empty value goes back to the default library.
        if (!IsBareFileName(value)) return ErrBadArgument;
        Guard();
        CopyText(winsockLibrary, WinsockLibraryCapacity, value);
        Unguard();
        return StatusOk;
    }
    // "tls-verify" is none of the module's: one careless caller must not
    // turn the checks off for every transfer of the process. Transfer
    // objects have it, each for its own.
    return ErrBadArgument;
}
