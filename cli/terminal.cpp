// The few things of the system the command needs, for both builds.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#include <conio.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <cerrno>
#include <termios.h>
#include <unistd.h>
#endif

#include "cli/terminal.h"

namespace quillo::cli {

namespace {
std::atomic<bool> interrupted{false};
}

bool Interrupted() { return interrupted.load(); }

bool IsFileOrNothing(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return true;
    return (info.st_mode & S_IFMT) == S_IFREG;
}

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Sizes past 2 GiB: win32's own stat holds 32 bits of them.
#if defined(_WIN32)
using FileInfo = struct _stati64;
static int InfoOfPath(const std::string& path, FileInfo* info) { return _stati64(path.c_str(), info); }
static int InfoOfFile(std::FILE* file, FileInfo* info) { return _fstati64(_fileno(file), info); }
#else
using FileInfo = struct stat;
static int InfoOfPath(const std::string& path, FileInfo* info) { return stat(path.c_str(), info); }
static int InfoOfFile(std::FILE* file, FileInfo* info) { return fstat(fileno(file), info); }
#endif

bool FileSize(const std::string& path, std::uint64_t* size) {
    FileInfo info {};
    if (InfoOfPath(path, &info) != 0 || (info.st_mode & S_IFMT) != S_IFREG) return false;
    *size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

std::FILE* OpenToAppend(const std::string& path, std::uint64_t size) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (!file) return nullptr;
    // Another program may have changed the file since its size was read:
    // bytes from here on would then land at the wrong place.
    FileInfo info {};
    if (InfoOfFile(file, &info) != 0 || (info.st_mode & S_IFMT) != S_IFREG ||
        static_cast<std::uint64_t>(info.st_size) != size) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

#if defined(_WIN32)

// _isatty is true for every character device, NUL included; only a console
// has a console mode.
static bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}
bool StandardErrorIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }
bool StandardOutputIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }
bool StandardInputIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }
void MakeStandardOutputBinary() { _setmode(_fileno(stdout), _O_BINARY); }

bool TerminalTakesEscapes() {
    // ENABLE_VIRTUAL_TERMINAL_PROCESSING, as the console has it: it is not
    // switched on here, since a console may take the flag and still show
    // the escape's bytes.
    const DWORD virtualTerminal = 0x0004;
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) && (mode & virtualTerminal) != 0;
}

bool AskPassword(const std::string& prompt, std::string* password) {
    if (!StandardInputIsTerminal()) return false;
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    password->clear();
    for (;;) {
        int c = _getch();
        if (c == '\r' || c == '\n' || c == EOF) break;
        if (c == '\b') {
            if (!password->empty()) password->pop_back();
            continue;
        }
        password->push_back(static_cast<char>(c));
    }
    std::fputs("\n", stderr);
    return true;
}

static BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The second one is the system's: the process ends.
    return interrupted.exchange(true) ? FALSE : TRUE;
}
void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

std::FILE* CreateNewFile(const std::string& path) {
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (!file) _close(fd);
    return file;
}

bool MoveIntoPlace(const std::string& from, const std::string& to, bool replace, bool* taken) {
    *taken = false;
    if (MoveFileExA(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return true;
    DWORD error = GetLastError();
    *taken = !replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS);
    return false;
}

int ProcessNumber() { return _getpid(); }

#else

bool StandardErrorIsTerminal() { return isatty(2) != 0; }
bool StandardOutputIsTerminal() { return isatty(1) != 0; }
bool StandardInputIsTerminal() { return isatty(0) != 0; }
bool TerminalTakesEscapes() { return true; }
void MakeStandardOutputBinary() {}

bool AskPassword(const std::string& prompt, std::string* password) {
    if (!StandardInputIsTerminal()) return false;
    termios saved{};
    if (tcgetattr(0, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    tcsetattr(0, TCSAFLUSH, &quiet);
    bool got = static_cast<bool>(std::getline(std::cin, *password));
    tcsetattr(0, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
    return got;
}

static void OnInterrupt(int) { interrupted.store(true); }
void CatchInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    // The second one finds the default again: the process ends.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

std::FILE* CreateNewFile(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (!file) close(fd);
    return file;
}

bool MoveIntoPlace(const std::string& from, const std::string& to, bool replace, bool* taken) {
    *taken = false;
    if (replace) return rename(from.c_str(), to.c_str()) == 0;
    // A second name for the file, made only where none is: then the first
    // goes. No moment in which another file of that name is replaced.
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return true;
    }
    *taken = errno == EEXIST;
    // A file system without second names: a look, then the move.
    if (!*taken && (errno == EPERM || errno == ENOTSUP)) {
        *taken = Exists(to);
        return !*taken && rename(from.c_str(), to.c_str()) == 0;
    }
    return false;
}

int ProcessNumber() { return static_cast<int>(getpid()); }

#endif

}  // namespace quillo::cli
