// What the quillo command shows and writes: the one table of failures with
// their exit codes, the stream that takes a body, and the progress lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/terminal.h"
#include "host/reference_host.h"

namespace quillo::cli {

// Exit codes of the command, one per kind of failure.
enum ExitCode {
    ExitOk = 0,
    ExitOther = 1,         // a status the table does not name
    ExitUsage = 2,
    ExitLocalFile = 3,     // an output or input file of ours
    ExitBadUrl = 4,
    ExitNoNetwork = 5,     // name not resolved, no socket
    ExitConnect = 6,
    ExitNoReply = 7,
    ExitRefused = 8,       // HTTP status other than 200, RETR/LIST refused
    ExitLogin = 9,
    ExitFtpReply = 10,
    ExitRequest = 11,
    ExitStopped = 12,
    ExitUpload = 13,
    ExitModule = 14,       // the module did not load or start
};

// Statuses the command makes itself for what happens on its side.
constexpr StatusCode CliLocalFileFailed = 0xA0000001u;
constexpr StatusCode CliModuleNotLoaded = 0xA0000002u;
constexpr StatusCode CliUploadRefused = 0xA0000003u;   // TYPE, PORT or STOR refused
constexpr StatusCode CliUploadFailed = 0xA0000004u;    // no data port, or the final reply
constexpr StatusCode CliUploadDataFailed = 0xA0000005u;  // local file or data connection

struct Failure {
    int exitCode;
    std::string message;  // one line, without "quillo: "
};

// The failure a status stands for. statusText is the transfer's status line
// (empty when there was none): it names the HTTP status.
Failure DescribeStatus(StatusCode status, const std::string& statusText);

// "quillo: MESSAGE" on standard error.
void Complain(const std::string& message);

// ---------------------------------------------------------------- streams

// Takes a body into a file we open, or into standard output; counts what it
// took and notes (from the worker) that the data have ended.
class OutputStream final : public host::StreamBase {
public:
    // Empty path: standard output.
    explicit OutputStream(const std::string& path);
    ~OutputStream();
    bool ok() const { return file_ != nullptr; }

    StatusCode ZEB_CALL Write(const void* data, std::uint32_t length, std::uint32_t* taken) override;
    StatusCode ZEB_CALL EndOfData() override;
    StatusCode ZEB_CALL Close(StatusCode status) override;

    // Text of ours put before the body (the response's header lines).
    void WriteText(const std::string& text);
    bool ended() const { return ended_.load(); }
    // Called (from the worker) when the data have ended: the completion
    // follows.
    std::function<void()> whenEnded;
    bool failed() const { return failed_.load(); }

private:
    void CloseFile();
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    std::atomic<bool> ended_{false}, failed_{false};
};

// ---------------------------------------------------------------- progress

struct ProgressLine {
    std::string name;
    std::uint64_t bytes = 0;
    std::uint64_t expected = 0;  // 0: not known
    double seconds = 0;
    bool done = false;
    bool failed = false;
};

// Progress on standard error while it is a terminal, nothing otherwise:
// one line per running transfer, redrawn in place, and a last line for
// each that ends.
class ProgressBoard {
public:
    ProgressBoard();
    bool shown() const { return shown_; }
    // lines: the transfers that run, and those that ended since the last
    // call (done set); at most every tenth of a second unless forced.
    void Show(const std::vector<ProgressLine>& lines, bool force);
    // Wipes the running lines, so that a message can follow.
    void Clear();

private:
    bool shown_;
    int drawn_ = 0;  // running lines on the screen below the finished ones
    double lastShown_ = -1;
};

std::string FormatLine(const ProgressLine& line);
double SecondsNow();

}  // namespace quillo::cli
