// The trace: lines of a transfer's exchange with its server, handed to the
// host's callback as they are sent and received (QuilloSetTrace). Off, a
// trace point costs one atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillo {

extern std::atomic<bool> traceOn;

// Hands one line to the host's callback, secrets masked. key: the caller's
// stream of the transfer, none for IZebInetFtp's operations. Called out of
// the module: never with a lock held or a socket in use, since the callback
// may abort or release the transfer.
void TraceLine(const void* key, std::int32_t kind, const char* text, std::size_t length);
inline void Trace(const void* key, std::int32_t kind, const char* text, std::size_t length) {
    if (traceOn.load(std::memory_order_relaxed)) TraceLine(key, kind, text, length);
}
// Each line of a block (ended by CR LF, LF or CR); empty lines are passed over.
void TraceLines(const void* key, std::int32_t kind, const char* text, std::size_t length);

}  // namespace quillo
