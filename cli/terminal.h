// The few things of the system the command needs: the terminal, files it
// replaces, the interrupt. Kept apart from the module's headers: on win32
// their implementation sees <windows.h>, which declares entry point names of
// its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quillo::cli {

bool StandardErrorIsTerminal();
bool StandardOutputIsTerminal();
bool StandardInputIsTerminal();
// Whether standard error (a terminal) takes escape sequences: always on
// POSIX; on a Windows console only when it does virtual-terminal
// processing, which is asked for here.
bool TerminalTakesEscapes();
// Standard output takes bytes unchanged (no line-end translation on win32).
void MakeStandardOutputBinary();
// Asks on the terminal without echo; false when there is no terminal.
bool AskPassword(const std::string& prompt, std::string* password);

// From now on an interrupt (Ctrl-C) is noted rather than ending the process;
// a second one ends it.
void CatchInterrupt();
bool Interrupted();

// A path that names a regular file or nothing (not a device, not a pipe).
bool IsFileOrNothing(const std::string& path);
bool Exists(const std::string& path);
// Makes a file that was not there, for writing; none when the name is taken
// or the file cannot be made.
std::FILE* CreateNewFile(const std::string& path);
// The size of a regular file; false when there is none.
bool FileSize(const std::string& path, std::uint64_t* size);
// Opens a file (made when missing) for writing at its end, when it holds
// exactly `size` bytes then; none otherwise.
std::FILE* OpenToAppend(const std::string& path, std::uint64_t size);
// Moves a file to another name in its folder: over a file of that name when
// replace is set, else only to a name not taken (false then, *taken set).
bool MoveIntoPlace(const std::string& from, const std::string& to, bool replace, bool* taken);
// A number for names of our own temporary files.
int ProcessNumber();

}  // namespace quillo::cli
