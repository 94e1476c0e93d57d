// The few things of the terminal the command needs. Kept apart from the
// module's headers: on win32 their implementation sees <windows.h>, which
// declares entry point names of its own.
#pragma once

#include <string>

namespace quillo::cli {

bool StandardErrorIsTerminal();
bool StandardInputIsTerminal();
// Standard output takes bytes unchanged (no line-end translation on win32).
void MakeStandardOutputBinary();
// Asks on the terminal without echo; false when there is no terminal.
bool AskPassword(const std::string& prompt, std::string* password);

}  // namespace quillo::cli
