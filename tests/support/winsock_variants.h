// The test variants of the Windows Sockets library the module can be
// pointed at ("winsock-library"): one that records its loads, starts,
// clean-ups and unloads as lines in a file, and one that lacks a name.
#pragma once

#include <string>

namespace quillo::test {

const char* CountingWinsockLibrary();
const char* LackingWinsockLibrary();

// Points the counting variant at a fresh, empty file of this name.
void StartCounting(const std::string& path);
// Makes the counting variant's WSAStartup refuse, or start again.
void RefuseStart(bool refuse);
// The events recorded so far, one per line ("load", "startup", ...).
std::string CountedEvents(const std::string& path);

}  // namespace quillo::test
