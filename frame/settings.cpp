#include "frame/settings.h"

#include <cstdlib>
#include <cstring>

#include "frame/text.h"
#include "quillo/quillo.h"

namespace quillo {

ModuleSettings moduleSettings;

namespace {
constexpr std::size_t PasswordCapacity = 64;
char anonymousPassword[PasswordCapacity] = "Plainsong@";
// A tiny spin guard: the password is copied in and out in a few cycles and
// the settings must not need the module lock, which may not exist yet.
std::atomic_flag passwordGuard = ATOMIC_FLAG_INIT;

void Guard() {
    while (passwordGuard.test_and_set(std::memory_order_acquire)) {
    }
}
void Unguard() { passwordGuard.clear(std::memory_order_release); }

// A whole number of milliseconds from 1 to one day.
bool ParseMilliseconds(const char* text, std::int32_t* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != 0 || value < 1 || value > 86400000L) return false;
    *out = static_cast<std::int32_t>(value);
    return true;
}
}  // namespace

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
    if (std::strcmp(name, "anonymous-password") == 0) {
        // It goes into a PASS line: no line breaks, and it must fit.
        std::size_t length = BoundedLength(value, PasswordCapacity);
        if (length == 0 || length >= PasswordCapacity || HoldsLineBreak(value)) return ErrBadArgument;
        Guard();
        CopyText(anonymousPassword, PasswordCapacity, value);
        Unguard();
        return StatusOk;
    }
    return ErrBadArgument;
}
