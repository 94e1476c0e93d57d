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
// The columns of the terminal that standard error is (the console's window
// on Windows), else those COLUMNS names; 0 when neither says.
int TerminalColumns();
// Standard output takes bytes unchanged (no line-end translation on win32).
void MakeStandardOutputBinary();
// Standard input gives its bytes unchanged (a body read from it with @-).
void MakeStandardInputBinary();
// Asks on the terminal without echo; false when there is no terminal.
bool AskPassword(const std::string& prompt, std::string* password);

// From now on an interrupt (Ctrl-C, and natively SIGTERM and SIGHUP) is
// noted rather than ending the process;
// a second one removes the files NoteTemporary names, gives the terminal
// back its echo and ends the process at once.
void CatchInterrupt();
// Until the next CatchInterrupt, an interrupt ends the process at once, as
// it would without a handler: for a step that has nothing to clean up and
// waits in a call that nothing else can end.
void LetInterruptEnd();
bool Interrupted();
// exitCode, unless a signal ended the command (POSIX: SIGINT, SIGTERM,
// SIGHUP): then, its clean-up done, the command ends by that signal.
int EndAsSignalled(int exitCode);

// A file of ours that a second interrupt removes; the number to forget it by
// (-1: not noted). Forgotten once it is kept or gone.
int NoteTemporary(const std::string& path);
void ForgetTemporary(int note);
// Removes the files NoteTemporary names that are still noted.
void RemoveTemporaries();

// A path that names a regular file or nothing (not a device, not a pipe; on
// Windows not a device name such as NUL or CON.TXT).
bool IsFileOrNothing(const std::string& path);
bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
// A name that Windows takes for a device in any folder: CON, PRN, AUX, NUL,
// COM1 to COM9, LPT1 to LPT9, with any extension, in any letter case.
bool IsDeviceName(const std::string& name);
// The name of our file beside target: TARGET.quillo-PID-NUMBER.part, the
// target's own name cut short where the whole would not fit a name of the
// file system.
std::string TemporaryName(const std::string& target, int number);
// Makes a file that was not there, for writing; none when the name is taken
// or the file cannot be made (errno says why).
std::FILE* CreateNewFile(const std::string& path);
// The size of a regular file; false when there is none.
bool FileSize(const std::string& path, std::uint64_t* size);
// Opens a file (made when missing) for writing at its end, when it holds
// exactly `size` bytes then; none otherwise.
std::FILE* OpenToAppend(const std::string& path, std::uint64_t size);
// The file gets the permissions of the file at path, if one is there (a
// replaced file keeps who may read it); nothing on Windows.
void TakePermissionsOf(std::FILE* file, const std::string& path);
// Moves a file to another name in its folder: over a file of that name when
// replace is set, else only to a name not taken (false then, *taken set).
// errno says why it failed.
bool MoveIntoPlace(const std::string& from, const std::string& to, bool replace, bool* taken);
bool RemoveFile(const std::string& path);
// What errno says, as text.
std::string ErrorText();
// A number for names of our own temporary files.
int ProcessNumber();

}  // namespace quillo::cli
