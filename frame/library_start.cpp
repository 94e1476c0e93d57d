// The library's entry point. Loading does nothing: the host's first call to
// an entry point is where the module starts.
#if defined(_WIN32)
#include <cstdint>

extern "C" int __stdcall DllMain(void* /*instance*/, std::uint32_t /*reason*/, void* /*reserved*/) {
    return 1;  // TRUE for every reason: process and thread attach and detach
}
#endif
