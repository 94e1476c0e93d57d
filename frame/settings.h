// The module settings record: what the protocols leave to us, with safe
// defaults, changed by hosts through QuilloConfigure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillo {

struct ModuleSettings {
    std::atomic<std::int32_t> connectTimeoutMs{30000};
    // Every other wait: a receive, a reply, an accept.
    std::atomic<std::int32_t> waitTimeoutMs{120000};
    // A whole transfer, from its start to its completion; 0 for no bound.
    std::atomic<std::int32_t> maxTimeMs{0};
    // FTP data connections: 0 active (we listen, PORT), 1 passive (PASV,
    // we connect), for firewalls and NATs that let no connection in.
    std::atomic<std::int32_t> ftpPassive{0};
    // https URLs served (1) or refused as an unknown scheme (0), as a host
    // that never asks for them expects.
    std::atomic<std::int32_t> https{0};
};

// "on" 1, "off" 0; -1 for any other text.
std::int32_t OnOffValue(const char* text);

// "active" or "passive" as the ftpPassive value; -1 for any other text.
std::int32_t FtpModeValue(const char* text);

extern ModuleSettings moduleSettings;

// One wait time-out from now (platform::MonotonicMs), or `bound` when that
// comes first; a bound of 0 is none.
std::uint64_t WaitDeadlineWithin(std::uint64_t bound);

// The password sent for anonymous FTP when neither URL nor caller gives one.
// Copied out under the settings' own guard, since a host may change it while
// a worker logs in.
void AnonymousPassword(char* out, std::size_t capacity);

// The file name of the Windows Sockets library the socket layer loads at its
// next start ("winsock-library"; tests point it at stand-ins). Only a bare
// file name is taken: it is looked for beside the module, then by name.
constexpr std::size_t WinsockLibraryCapacity = 64;
void WinsockLibraryName(char* out, std::size_t capacity);

// The PEM file whose certificates https trusts instead of the system's
// store ("ca-file"; empty for the store), copied out under the guard.
constexpr std::size_t CaFileCapacity = 260;
void ModuleCaFile(char* out, std::size_t capacity);
// A value "ca-file" takes: a path that fits, empty included.
bool IsCaFileValue(const char* text);

}  // namespace quillo
