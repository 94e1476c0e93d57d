#include "frame/trace.h"

#include <cstring>

#include "frame/text.h"
#include "frame/entry_points.h"

namespace quillo {

std::atomic<bool> traceOn{false};

namespace {

QuilloTraceFn traceCallback = nullptr;
void* traceContext = nullptr;
// The callback and its context change together: a worker copies the pair
// out under this guard and calls it after letting go.
std::atomic_flag traceGuard = ATOMIC_FLAG_INIT;

void Guard() {
    while (traceGuard.test_and_set(std::memory_order_acquire)) {
    }
}
void Unguard() { traceGuard.clear(std::memory_order_release); }

// A line longer than this is shown cut.
constexpr std::size_t MaskedCapacity = 4200;

bool StartsWith(const char* text, std::size_t length, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    return length >= n && SameTextIgnoringCase(text, prefix, n);
}

// What a sent line may carry that must not be shown: the FTP password, the
// credentials of an Authorization line, the password in a URL's
// "user:password@" (the request line of an ftp URL sent to a proxy). True
// when *out holds the masked line; with no out, whether it would.
bool Mask(const char* text, std::size_t length, char* out, std::size_t* outLength) {
    const char* keep = nullptr;
    if (StartsWith(text, length, "PASS "))
        keep = text + 5;
    else if (StartsWith(text, length, "Authorization:"))
        keep = text + 14;
    else if (StartsWith(text, length, "Proxy-Authorization:"))
        keep = text + 20;
    if (keep) {
        if (!out) return true;
        std::size_t n = CopyText(out, MaskedCapacity, text, static_cast<std::size_t>(keep - text));
        n += CopyText(out + n, MaskedCapacity - n, keep[-1] == ' ' ? "****" : " ****");
        *outLength = n;
        return true;
    }
    const char* scheme = static_cast<const char*>(std::memchr(text, ':', length));
    if (!scheme || scheme + 3 > text + length || std::strncmp(scheme, "://", 3) != 0) return false;
    const char* authority = scheme + 3;
    const char* end = authority;
    while (end < text + length && *end != '/' && *end != ' ') ++end;
    const char* at = nullptr;
    for (const char* p = authority; p < end; ++p)
        if (*p == '@') at = p;
    const char* colon = at ? static_cast<const char*>(std::memchr(authority, ':', static_cast<std::size_t>(at - authority))) : nullptr;
    if (!colon) return false;
    if (!out) return true;
    std::size_t n = CopyText(out, MaskedCapacity, text, static_cast<std::size_t>(colon + 1 - text));
    n += CopyText(out + n, MaskedCapacity - n, "****");
    n += CopyText(out + n, MaskedCapacity - n, at, static_cast<std::size_t>(text + length - at));
    *outLength = n;
    return true;
}

// The masked copy has a frame of its own: a line that needs none calls the
// host's trace without 4 KiB more of the worker's stack beneath it, which
// every transfer would otherwise touch.
__attribute__((noinline)) void CallMasked(QuilloTraceFn callback, void* context, IZebDataStream* key,
                                          std::int32_t kind, const char* text, std::size_t length) {
    char masked[MaskedCapacity];
    Mask(text, length, masked, &length);
    callback(context, key, kind, masked, static_cast<std::int32_t>(length));
}

}  // namespace

void TraceLine(const void* key, std::int32_t kind, const char* text, std::size_t length) {
    Guard();
    QuilloTraceFn callback = traceCallback;
    void* context = traceContext;
    Unguard();
    if (!callback) return;
    auto* stream = static_cast<IZebDataStream*>(const_cast<void*>(key));
    if (kind == TraceSent && Mask(text, length, nullptr, nullptr)) {
        CallMasked(callback, context, stream, kind, text, length);
        return;
    }
    callback(context, stream, kind, text, static_cast<std::int32_t>(length));
}

void TraceLines(const void* key, std::int32_t kind, const char* text, std::size_t length) {
    if (!traceOn.load(std::memory_order_relaxed)) return;
    const char* end = text + length;
    while (text < end) {
        const char* lineEnd = text;
        while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
        if (lineEnd > text) TraceLine(key, kind, text, static_cast<std::size_t>(lineEnd - text));
        if (lineEnd < end && *lineEnd == '\r') ++lineEnd;
        if (lineEnd < end && *lineEnd == '\n') ++lineEnd;
        text = lineEnd;
    }
}

}  // namespace quillo

using namespace quillo;

extern "C" QUILLO_EXPORT StatusCode ZEB_CALL QuilloSetTrace(QuilloTraceFn callback, void* context) {
    Guard();
    traceCallback = callback;
    traceContext = callback ? context : nullptr;
    traceOn.store(callback != nullptr, std::memory_order_relaxed);
    Unguard();
    return StatusOk;
}
