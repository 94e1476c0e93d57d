// The few things of the terminal the command needs, for both builds.
#include <cstdio>
#include <iostream>
#include <string>

#if defined(_WIN32)
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

#include "cli/terminal.h"

namespace quillo::cli {

#if defined(_WIN32)

// _isatty is true for every character device, NUL included; only a console
// has a console mode.
static bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}
bool StandardErrorIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }
bool StandardInputIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }
void MakeStandardOutputBinary() { _setmode(_fileno(stdout), _O_BINARY); }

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

#else

bool StandardErrorIsTerminal() { return isatty(2) != 0; }
bool StandardInputIsTerminal() { return isatty(0) != 0; }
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

#endif

}  // namespace quillo::cli
