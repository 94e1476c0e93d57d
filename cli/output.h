// What the quillo command shows and writes: the one table of failures with
// their exit codes, what a transfer's trace told, the stream that takes a
// body, and the progress line.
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
    // https, numbered as curl numbers them, since scripts test for these.
    ExitTlsHandshake = 35,    // no TLS session could be agreed
    ExitTlsCut = 56,          // the TLS connection ended without close_notify
    ExitTlsCertificate = 60,  // the server's certificate is not trusted or names another host
    ExitCaFile = 77,          // --cacert names a file that cannot be read
    ExitInterrupted = 130,
};

// Statuses the command makes itself for what happens on its side.
constexpr StatusCode CliLocalFileFailed = 0xA0000001u;
constexpr StatusCode CliModuleNotLoaded = 0xA0000002u;
constexpr StatusCode CliUploadRefused = 0xA0000003u;   // TYPE, PORT or STOR refused
constexpr StatusCode CliUploadFailed = 0xA0000004u;    // no data port, or the final reply
constexpr StatusCode CliUploadDataFailed = 0xA0000005u;  // local file or data connection
constexpr StatusCode CliInterrupted = 0xA0000006u;     // Ctrl-C
constexpr StatusCode CliRedirectFailed = 0xA0000007u;  // -L could not follow
constexpr StatusCode CliResumeRefused = 0xA0000008u;   // -C: an answer that does not continue the file
constexpr StatusCode CliListingUnreadable = 0xA0000009u;  // ls: lines not in the Unix LIST format
constexpr StatusCode CliCaFileUnreadable = 0xA000000Au;   // --cacert FILE cannot be read

struct Failure {
    int exitCode;
    std::string message;  // one line, without "quillo: "
};

// ---------------------------------------------------------------- trace

// What the module's trace told of one transfer (or of an FTP session): not
// the lines themselves, only what a failure line, -L, -C and -w read from
// them, so that a transfer costs a few short texts however long its
// exchange was. The whole of each response head only for -i.
class TraceLog {
public:
    void Add(std::int32_t kind, const std::string& text) { Add(kind, text.data(), text.size()); }
    void Add(std::int32_t kind, const char* text, std::size_t length);
    void Clear();
    // Before the first line: every header line of each response head is
    // kept (for LastHead), not only those the command reads.
    void KeepWholeHeads();
    // The last thing that became of a connection (TraceNotResolved to
    // TraceClosed), 0 for none; whether a connection was made before it.
    std::int32_t LastEvent(bool* connectedBefore) const;
    // The status line and header lines of the last response head, each
    // with its line end: all of them after KeepWholeHeads, else those that
    // HeaderValue reads.
    std::string LastHead() const;
    // The last response's status line, and the value of its header line of
    // that name (lower case; "" for none). Of the header lines, Location,
    // Content-Length and Content-Range are kept, every one after
    // KeepWholeHeads.
    std::string LastStatusLine() const;
    std::string HeaderValue(const std::string& name) const;
    // The last line received (an FTP reply line), "" for none.
    std::string LastReceived() const;
    // The last request line sent (not a header line), "" for none.
    std::string LastRequestLine() const;
    // What the trace of an FTP session shows of active mode failing: its
    // PORT refused, or a data command answered 150 whose connection from
    // the server never came; "" when it shows neither.
    std::string ActiveModeFailure() const;

private:
    mutable std::mutex mutex_;
    bool wholeHeads_ = false;
    std::int32_t lastEvent_ = 0;
    bool connected_ = false;
    // The last head: its status line, the header lines kept of it, and
    // whether the lines received now still belong to it.
    std::string statusLine_;
    std::vector<std::string> headLines_;
    bool inHead_ = false;
    std::string lastReceived_, lastRequest_;
    // The last command but QUIT (its verb, lower case), how many replies
    // came after it, and whether a connection was made since.
    std::string verb_;
    int repliesSinceVerb_ = 0;
    bool connectedSinceVerb_ = false;
};

// What a failure line is made of beside the status.
struct FailureFacts {
    std::string where;      // "HOST:PORT" of the URL
    std::string reply;      // the server's status or reply line, "" for none
    std::string reason;     // the module's own words for what went wrong, "" for none
    std::int32_t event = 0; // TraceLog::LastEvent
    bool connected = false;
    std::int64_t expected = -1, received = 0;  // the body's stated length and bytes taken
    bool tunnel = false;    // the reply answers our CONNECT: it is the proxy's
    // --max-time, when a time-out came after the transfer had run that long.
    int maxTimeSeconds = 0;
    // A redirect that was not followed: where it leads (as it may be shown),
    // its status code, and whether -L would follow it.
    std::string redirect;
    int redirectCode = 0;
    bool followable = false;
};

// The failure a status stands for. statusText is the transfer's status text:
// its status line or FTP reply, which names the server's refusal, or the
// module's words for what went wrong (empty when there was neither).
Failure DescribeStatus(StatusCode status, const std::string& statusText);
// Whether a status text is the module's words rather than a line the
// server sent: neither a status line ("HTTP/") nor a reply (three digits).
bool IsModuleReason(const std::string& statusText);
Failure DescribeFailure(StatusCode status, const FailureFacts& facts);
// The line said after a failure whose trace shows active FTP failing (see
// TraceLog::ActiveModeFailure): it names --ftp-pasv. "" for none.
std::string PassiveModeHint(const TraceLog& log);
// A count with its thousands set apart by commas: "5,242,880".
std::string Grouped(std::uint64_t number);

// Text that came from a peer (a status line, a Location, an FTP reply), as
// it may be shown on a terminal: each control byte as \xNN, and each byte
// of a C1 control written in UTF-8 (0xC2 0x80 to 0xC2 0x9F) too.
std::string Printable(const std::string& text);

// "quillo: MESSAGE" on standard error, the progress line wiped first. The
// message may hold the user's own words (a URL, a file name): their control
// bytes are shown as a peer's are (Printable), never sent to the terminal.
void Complain(const std::string& message);
// A line on standard error, the progress line wiped first.
void Say(const std::string& line);

// ---------------------------------------------------------------- streams

// Takes a body into standard output ("" or "-"), or into a file of ours
// beside the target that becomes the target only when the transfer
// succeeded (Keep). named: the user named the target (-o), so a device or
// a pipe there is written as it is; else (-O) nothing there is ever opened.
// replace: a file there is replaced, and the new one keeps its
// permissions; else the body takes the first free TARGET.N. Or into memory
// (KeepInMemory), or, resuming, into the target itself after its bytes
// (ResumeFrom).
class OutputStream final : public host::StreamBase {
public:
    OutputStream(const std::string& target, bool named, bool replace);
    ~OutputStream();
    // Before Open: the body is kept here (memory()) rather than written.
    void KeepInMemory() { inMemory_ = true; }
    // Before Open: the target holds `size` bytes of the resource already.
    // The body's place is chosen when its answer is known (StartBody).
    void ResumeFrom(std::uint64_t size);
    // Makes the file (resuming: none yet); false with the reason.
    bool Open(std::string* error);
    // Resuming, before the body's first block: it continues the target's
    // bytes and is written after them, in the target itself (so a cut run
    // leaves them for the next), or it is the whole resource anew and goes
    // into a file of ours as any body does.
    void StartBody(bool continuesTarget);
    // The answer is not one this stream can take: every write fails, and
    // the reason stays for the failure's line.
    void Refuse(const std::string& reason);
    std::string refusal() const;
    std::string memory() const;
    bool toStandardOutput() const { return target_.empty(); }
    // Whether bytes went where a failed try cannot take them back from:
    // standard output, or a device or pipe that was named.
    bool wroteForGood() const;
    // "cannot write TARGET: why", after a failure to write or keep.
    std::string WriteProblem();

    StatusCode ZEB_CALL Write(const void* data, std::uint32_t length, std::uint32_t* taken) override;
    StatusCode ZEB_CALL EndOfData() override;

    // Text of ours put before the body (the response's header lines).
    void WriteText(const std::string& text);
    bool ended() const { return ended_.load(); }
    void Restart() { ended_ = false; }
    // Called (from the worker) when the data have ended: the completion
    // follows.
    std::function<void()> whenEnded;
    bool failed() const { return failed_.load(); }

    // After success: the file gets its name, the target or, when that is
    // taken and replace is not set, the first free TARGET.N. False when it
    // could not be given one (WriteProblem says why).
    bool Keep();
    // After a failure: the file of ours goes, the target stays as it was
    // (a resumed target keeps what was written after its bytes: the
    // resource's bytes that follow them).
    void Discard();

    TraceLog trace;

private:
    bool CloseFile();
    // A new file of ours beside the target (temporary_ names it); none
    // when none could be made (problem_ says why).
    std::FILE* MakeTemporary();
    mutable std::mutex mutex_;
    std::string target_;
    const bool named_, replace_;
    std::string temporary_;  // "" while none of ours exists
    int note_ = -1;          // NoteTemporary's number for it
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    std::string problem_;    // why a write or the keeping failed
    bool inMemory_ = false;
    std::string memory_;
    bool resuming_ = false, bodyStarted_ = false;
    bool written_ = false;
    std::uint64_t resumeFrom_ = 0;
    std::string refusal_;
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
    // The transfers it stands for: the finished ones of a run share one
    // line, their bytes and sizes added up.
    std::size_t count = 1;
};

// The progress line on standard error while it is a terminal that the body
// does not go to: one line, redrawn in place, wiped before any other line
// is written there (Say) and at the end.
class ProgressBoard {
public:
    explicit ProgressBoard(bool wanted);
    ~ProgressBoard();
    bool shown() const { return shown_; }
    // lines: the transfers that run; at most every tenth of a second unless
    // forced.
    void Show(const std::vector<ProgressLine>& lines, bool force);
    void Clear();

private:
    bool shown_;
    double lastShown_ = -1;
};

// The line of one transfer in at most `width` characters: with a known size
// its bar, share, rate and the time left; the name (a URL) shortened in the
// middle to what room is left.
std::string FormatLine(const ProgressLine& line, std::size_t width);
// The line for several transfers at once: how many run and are done, and
// their bytes together.
std::string FormatSummary(const std::vector<ProgressLine>& lines, std::size_t width);
// text in at most `room` characters: a URL keeps its scheme and whole
// HOST:PORT and, room allowing, its last segment, with "..." for what is
// left out in the middle.
std::string ShortenedInMiddle(const std::string& text, std::size_t room);
double SecondsNow();

}  // namespace quillo::cli
