#include "cli/output.h"

#include <chrono>
#include <cinttypes>
#include <cstring>

namespace quillo::cli {

namespace {

struct StatusRow {
    StatusCode status;
    int exitCode;
    const char* text;
};

// Every status a transfer or an upload can end with, and what we say.
const StatusRow statusRows[] = {
    {ErrBadArgument, ExitOther, "bad argument"},
    {ErrOutOfMemory, ExitModule, "out of memory"},
    {ErrNoInterface, ExitModule, "the module lacks an interface"},
    {ErrNoClass, ExitModule, "the module lacks a class"},
    {ErrNoFtpClient, ExitModule, "no FTP client"},
    {ErrNotSupported, ExitModule, "not supported by the module"},
    {ErrFtpErrorReply, ExitFtpReply, "FTP error reply to the download"},
    {ErrConnectFailed, ExitConnect, "could not connect"},
    {ErrRequestFailed, ExitRequest, "the request failed"},
    {ErrNoReply, ExitNoReply, "the server sent no reply"},
    {ErrLoginRefused, ExitLogin, "FTP login refused"},
    {ErrUnsupportedUrl, ExitBadUrl, "unsupported or malformed URL"},
    {ErrNotIdleMode, ExitModule, "not in idle mode"},
    {ErrBusy, ExitModule, "transfer object busy"},
    {ErrStartFailed, ExitModule, "the transfer did not start"},
    {ErrNoNetwork, ExitNoNetwork, "no network (host name not resolved or no socket)"},
    {ErrBadResponse, ExitRefused, "the server refused the request"},
    {ErrHeadTooLarge, ExitNoReply, "the server's response head does not fit 32768 bytes"},
    {ErrStopped, ExitStopped, "stopped"},
    {CliLocalFileFailed, ExitLocalFile, "local file"},
    {CliModuleNotLoaded, ExitModule, "module not loaded"},
    {CliUploadRefused, ExitUpload, "FTP server refused the upload (TYPE, PORT or STOR)"},
    {CliUploadFailed, ExitUpload, "FTP upload failed (no data port, or the server's final reply)"},
    {CliUploadDataFailed, ExitUpload, "FTP upload failed (local file or data connection)"},
};

std::string Hex(StatusCode status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, status);
    return text;
}

}  // namespace

Failure DescribeStatus(StatusCode status, const std::string& statusText) {
    for (const StatusRow& row : statusRows) {
        if (row.status != status) continue;
        std::string text = row.text;
        // The status line names what the server said: "HTTP/1.1 404 Not
        // Found" reads "HTTP status 404 Not Found".
        std::size_t blank = statusText.find(' ');
        if (status == ErrBadResponse && blank != std::string::npos) {
            std::string rest = statusText.substr(blank + 1);
            while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
                rest.pop_back();
            text = "HTTP status " + rest;
        }
        return {row.exitCode, text + " (" + Hex(status) + ")"};
    }
    return {ExitOther, "failed (" + Hex(status) + ")"};
}

void Complain(const std::string& message) { std::fprintf(stderr, "quillo: %s\n", message.c_str()); }

// ---------------------------------------------------------------- streams

OutputStream::OutputStream(const std::string& path) {
    if (path.empty()) {
        MakeStandardOutputBinary();
        file_ = stdout;
    } else {
        file_ = std::fopen(path.c_str(), "wb");
        owned_ = true;
    }
    // The module hands over blocks of up to 32 KiB: each goes out in one
    // write, where a small stdio buffer would split most of them in two.
    if (file_) std::setvbuf(file_, nullptr, _IONBF, 0);
}

OutputStream::~OutputStream() { CloseFile(); }

void OutputStream::CloseFile() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!file_) return;
    if (owned_ ? std::fclose(file_) != 0 : std::fflush(file_) != 0) failed_ = true;
    file_ = nullptr;
}

StatusCode ZEB_CALL OutputStream::Write(const void* data, std::uint32_t length, std::uint32_t* taken) {
    std::lock_guard<std::mutex> hold(mutex_);
    *taken = 0;
    if (!file_) return CliLocalFileFailed;
    std::size_t written = std::fwrite(data, 1, length, file_);
    *taken = static_cast<std::uint32_t>(written);
    if (written != length) {
        failed_ = true;
        return CliLocalFileFailed;
    }
    return StatusOk;
}

void OutputStream::WriteText(const std::string& text) {
    std::uint32_t taken = 0;
    Write(text.data(), static_cast<std::uint32_t>(text.size()), &taken);
}

StatusCode ZEB_CALL OutputStream::EndOfData() {
    ended_ = true;
    if (whenEnded) whenEnded();
    return StatusOk;
}

StatusCode ZEB_CALL OutputStream::Close(StatusCode) {
    CloseFile();
    return StatusOk;
}

// ---------------------------------------------------------------- progress

double SecondsNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

std::string Size(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

}  // namespace

std::string FormatLine(const ProgressLine& line) {
    char text[256];
    double rate = line.seconds > 0 ? static_cast<double>(line.bytes) / line.seconds : 0;
    std::string bar;
    if (line.expected > 0) {
        const int width = 20;
        std::uint64_t shown = line.bytes < line.expected ? line.bytes : line.expected;
        int filled = static_cast<int>(shown * width / line.expected);
        bar = "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] ";
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(shown * 100 / line.expected));
        bar += percent;
    }
    std::string name = line.name.size() > 40 ? "..." + line.name.substr(line.name.size() - 37) : line.name;
    std::snprintf(text, sizeof text, "%s%s / %s  %s/s  %s%s", bar.c_str(), Size(double(line.bytes)).c_str(),
                  line.expected ? Size(double(line.expected)).c_str() : "?", Size(rate).c_str(), name.c_str(),
                  line.failed ? "  failed" : line.done ? "  done" : "");
    return text;
}

ProgressBoard::ProgressBoard() : shown_(StandardErrorIsTerminal()) {}

void ProgressBoard::Show(const std::vector<ProgressLine>& lines, bool force) {
    if (!shown_) return;
    double now = SecondsNow();
    bool anyDone = false;
    for (const ProgressLine& line : lines) anyDone = anyDone || line.done;
    if (!force && !anyDone && lastShown_ >= 0 && now - lastShown_ < 0.1) return;
    lastShown_ = now;
    std::string out;
    // Back to the first running line; ended ones are written over it and
    // stay, running ones follow and are redrawn next time.
    if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "F";
    int running = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (const ProgressLine& line : lines) {
            if (line.done != (pass == 0)) continue;
            out += FormatLine(line) + "\x1b[K\n";
            if (!line.done) ++running;
        }
    }
    out += "\x1b[J";
    drawn_ = running;
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

void ProgressBoard::Clear() {
    if (!shown_ || drawn_ == 0) return;
    std::fprintf(stderr, "\x1b[%dF\x1b[J", drawn_);
    std::fflush(stderr);
    drawn_ = 0;
}

}  // namespace quillo::cli
