// The few things of the system the command needs, for both builds.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "cli/terminal.h"

namespace quillo::cli {

namespace {

std::atomic<int> interrupts{0};

// The files of ours that exist, for a second interrupt: it may come on any
// thread at any moment, so each entry is taken out with one atomic
// exchange, by the handler (which removes the file and never frees the
// name, as the process ends) or by the one who forgets it.
constexpr int TemporarySlots = 1024;
std::atomic<char*> temporaries[TemporarySlots];
static_assert(std::atomic<char*>::is_always_lock_free, "the interrupt handler takes entries out");

// What a signal handler may call: the names are never freed, as the
// process ends.
void RemoveNotedFiles() {
    for (std::atomic<char*>& slot : temporaries) {
        char* path = slot.exchange(nullptr);
#if defined(_WIN32)
        if (path) DeleteFileA(path);
#else
        if (path) unlink(path);
#endif
    }
}

#if defined(_WIN32)
constexpr const char* separators = "/\\";
#else
constexpr const char* separators = "/";
#endif
// The longest name of a folder entry (NAME_MAX; 255 UTF-16 units on
// Windows, which 255 bytes never exceed).
constexpr std::size_t MaxNameLength = 255;

}  // namespace

bool Interrupted() { return interrupts.load() > 0; }

int NoteTemporary(const std::string& path) {
    char* copy = new char[path.size() + 1];
    std::memcpy(copy, path.c_str(), path.size() + 1);
    for (int i = 0; i < TemporarySlots; ++i) {
        char* none = nullptr;
        if (temporaries[i].compare_exchange_strong(none, copy)) return i;
    }
    delete[] copy;
    return -1;
}

void ForgetTemporary(int note) {
    if (note >= 0 && note < TemporarySlots) delete[] temporaries[note].exchange(nullptr);
}

void RemoveTemporaries() {
    for (std::atomic<char*>& slot : temporaries) {
        char* path = slot.exchange(nullptr);
        if (!path) continue;
        RemoveFile(path);
        delete[] path;
    }
}

bool IsDeviceName(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool IsFileOrNothing(const std::string& path) {
#if defined(_WIN32)
    std::size_t slash = path.find_last_of(separators);
    if (IsDeviceName(slash == std::string::npos ? path : path.substr(slash + 1))) return false;
#endif
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return true;
    return (info.st_mode & S_IFMT) == S_IFREG;
}

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == S_IFDIR;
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

std::string TemporaryName(const std::string& target, int number) {
    const std::string suffix = ".quillo-" + std::to_string(ProcessNumber()) + "-" + std::to_string(number) + ".part";
    std::size_t slash = target.find_last_of(separators);
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::size_t room = MaxNameLength - suffix.size(), kept = target.size() - start;
    if (kept > room) {
        kept = room;
        // Never half a character of UTF-8.
        while (kept > 0 && (static_cast<unsigned char>(target[start + kept]) & 0xC0) == 0x80) --kept;
    }
    return target.substr(0, start + kept) + suffix;
}

std::string ErrorText() { return std::strerror(errno); }

// COLUMNS as a shell sets it, where the system does not say.
static int ColumnsOfEnvironment() {
    const char* text = std::getenv("COLUMNS");
    if (!text) return 0;
    char* end = nullptr;
    const long columns = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && columns > 0 && columns < 10000 ? static_cast<int>(columns) : 0;
}

#if defined(_WIN32)

int TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) &&
        info.srWindow.Right > info.srWindow.Left)
        return info.srWindow.Right - info.srWindow.Left + 1;
    return ColumnsOfEnvironment();
}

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
void MakeStandardInputBinary() { _setmode(_fileno(stdin), _O_BINARY); }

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
    if (interrupts.fetch_add(1) == 0) return TRUE;
    // The second one is the system's: the process ends, without our files
    // (a file still open stays: Windows removes no open file).
    RemoveNotedFiles();
    return FALSE;
}
void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }
void LetInterruptEnd() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }
int EndAsSignalled(int exitCode) { return exitCode; }

// A path for the system's wide calls: one that the ANSI calls cannot reach
// (MAX_PATH and more) in its full form after "\\?\", which lifts the limit.
static std::wstring WidePath(const std::string& path) {
    int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], length);
    wide.resize(static_cast<std::size_t>(length - 1));
    if (wide.size() < MAX_PATH - 12 || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return wide;
    std::wstring full(size, L'\0');
    full.resize(GetFullPathNameW(wide.c_str(), size, &full[0], nullptr));
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::FILE* CreateNewFile(const std::string& path) {
    int fd = _wopen(WidePath(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (!file) _close(fd);
    return file;
}

void TakePermissionsOf(std::FILE*, const std::string&) {}

// The errno of the system's error, for the words of ErrorText.
static int ErrnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

bool MoveIntoPlace(const std::string& from, const std::string& to, bool replace, bool* taken) {
    *taken = false;
    if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return true;
    errno = ErrnoOf(GetLastError());
    *taken = !replace && errno == EEXIST;
    return false;
}

bool RemoveFile(const std::string& path) { return DeleteFileW(WidePath(path).c_str()) != 0; }

int ProcessNumber() { return _getpid(); }

#else

int TerminalColumns() {
    winsize size {};
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return ColumnsOfEnvironment();
}

bool StandardErrorIsTerminal() { return isatty(2) != 0; }
bool StandardOutputIsTerminal() { return isatty(1) != 0; }
bool StandardInputIsTerminal() { return isatty(0) != 0; }
bool TerminalTakesEscapes() { return true; }
void MakeStandardOutputBinary() {}
void MakeStandardInputBinary() {}

namespace {
// The terminal as it was before a prompt turned its echo off, for a second
// interrupt that ends the process during the prompt.
termios savedTerminal{};
std::atomic<bool> terminalSaved{false};
}  // namespace

bool AskPassword(const std::string& prompt, std::string* password) {
    if (!StandardInputIsTerminal()) return false;
    termios saved{};
    if (tcgetattr(0, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    savedTerminal = saved;
    terminalSaved = true;
    tcsetattr(0, TCSAFLUSH, &quiet);
    // An interrupt (caught, CatchInterrupt) ends the read, and the echo
    // comes back here.
    bool got = static_cast<bool>(std::getline(std::cin, *password));
    tcsetattr(0, TCSAFLUSH, &saved);
    terminalSaved = false;
    std::fputs("\n", stderr);
    return got && !Interrupted();
}

// The first of the signals that ended the command (SIGINT, SIGTERM or
// SIGHUP), which it ends by once its files are cleaned up.
std::atomic<int> endingSignal{0};

static void OnInterrupt(int signalNumber) {
    int none = 0;
    endingSignal.compare_exchange_strong(none, signalNumber);
    if (interrupts.fetch_add(1) > 0) {
        // The second one: at once, without our files, the terminal as it was,
        // and ended by the signal as if none were caught.
        RemoveNotedFiles();
        if (terminalSaved.load()) tcsetattr(0, TCSANOW, &savedTerminal);
        signal(signalNumber, SIG_DFL);
        raise(signalNumber);
    }
}

void CatchInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    // No SA_RESTART: a read that waits (the password prompt) ends.
    sigemptyset(&action.sa_mask);
    // A terminal closed or a kill ends the command as Ctrl-C does: its
    // transfers stopped and its files gone.
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
    // Past a file-size limit a write fails (EFBIG) and takes the usual
    // failure path, rather than the signal killing the command mid-file.
    signal(SIGXFSZ, SIG_IGN);
}

void LetInterruptEnd() {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) signal(signalNumber, SIG_DFL);
}

int EndAsSignalled(int exitCode) {
    const int signalNumber = endingSignal.load();
    if (signalNumber == 0) return exitCode;
    // A shell loop sees the command killed by the signal, as it would be
    // without a handler, and stops there.
    std::fflush(nullptr);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    return exitCode;
}

std::FILE* CreateNewFile(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (!file) close(fd);
    return file;
}

void TakePermissionsOf(std::FILE* file, const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) fchmod(fileno(file), info.st_mode & 0777);
}

bool MoveIntoPlace(const std::string& from, const std::string& to, bool replace, bool* taken) {
    *taken = false;
    if (replace) return rename(from.c_str(), to.c_str()) == 0;
    // One call that moves the file only where no other is. A file system
    // (or a sandbox's filter, with EPERM) that refuses it leaves the
    // second-name way below.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    *taken = errno == EEXIST;
    if (*taken || (errno != EINVAL && errno != ENOSYS && errno != EPERM)) return false;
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
        if (*taken) errno = EEXIST;
        return !*taken && rename(from.c_str(), to.c_str()) == 0;
    }
    return false;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

// Asked once: it names every file of ours, and the command never forks.
int ProcessNumber() {
    static const int number = static_cast<int>(getpid());
    return number;
}

#endif

}  // namespace quillo::cli
