/*
 * Names the variant libraries for each platform and steers the counting one through environment
 * variables, reading its events back from a file.
 */
#include "tests/support/winsock_variants.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace quillo::test {

namespace {
constexpr const char* CountFileVariable = "QUILLO_WSOCK_COUNT_FILE";
}

const char* CountingWinsockLibrary() {
#if defined(_WIN32)
    return "counting-wsock32.dll";
#else
    return "libquillo-wsock32-counting.so";
#endif
}

const char* LackingWinsockLibrary() {
#if defined(_WIN32)
    return "lacking-wsock32.dll";
#else
    return "libquillo-wsock32-lacking.so";
#endif
}

void StartCounting(const std::string& path) {
    // Lines from an earlier count would otherwise still show in CountedEvents; a file that does
    // not exist is no error here.
    std::remove(path.c_str());
#if defined(_WIN32)
    SetEnvironmentVariableA(CountFileVariable, path.c_str());
#else
    setenv(CountFileVariable, path.c_str(), 1);
#endif
}

void RefuseStart(bool refuse) {
    const char* name = "QUILLO_WSOCK_REFUSE_START";
#if defined(_WIN32)
    // A null value deletes the variable, as unsetenv does in the other branch.
    SetEnvironmentVariableA(name, refuse ? "1" : nullptr);
#else
    if (refuse)
        setenv(name, "1", 1);
    else
        unsetenv(name);
#endif
}

std::string CountedEvents(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    // A missing or empty file inserts nothing, so the result is an empty string.
    text << file.rdbuf();
    return text.str();
}

}  // namespace quillo::test
