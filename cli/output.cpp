#include "cli/output.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <map>

#include "cli/options.h"

namespace quillo::cli {

namespace {

// Gives the exit code and the wording a status has when nothing more exact is known.
// DescribeFailure may replace the text, and in one case the exit code.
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
    {ErrStartFailed, ExitModule, "the transfer could not start"},
    {ErrNoNetwork, ExitNoNetwork, "no network (host name not resolved or no socket)"},
    {ErrBadResponse, ExitRefused, "the server refused the request"},
    {ErrHeadTooLarge, ExitNoReply, "the server's response head does not fit 32768 bytes"},
    {ErrStopped, ExitStopped, "stopped"},
    {ErrTlsUntrusted, ExitTlsCertificate, "the server's certificate is not trusted"},
    {ErrTlsWrongName, ExitTlsCertificate, "the server's certificate is for another name"},
    {ErrTlsHandshake, ExitTlsHandshake, "the TLS handshake failed"},
    {ErrTlsCut, ExitTlsCut, "the TLS connection was cut (no close_notify): the body may be incomplete"},
    {CliLocalFileFailed, ExitLocalFile, "local file"},
    {CliModuleNotLoaded, ExitModule, "module not loaded"},
    {CliUploadRefused, ExitUpload, "FTP server refused the upload (TYPE, PORT or STOR)"},
    {CliUploadFailed, ExitUpload, "FTP upload failed (no data port, or the server's final reply)"},
    {CliUploadDataFailed, ExitUpload, "FTP upload failed (local file or data connection)"},
    {CliInterrupted, ExitInterrupted, "interrupted"},
    {CliRedirectFailed, ExitRefused, "the redirect could not be followed"},
    {CliResumeRefused, ExitRefused, "the answer does not continue the file"},
    {CliListingUnreadable, ExitOther, "the listing is not in the Unix LIST format"},
    {CliCaFileUnreadable, ExitCaFile, "the CA file cannot be read"},
};

// The result always has ten characters, "0x" and eight digits, so the buffer has room to spare.
std::string Hex(StatusCode status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, status);
    return text;
}

// An FTP reply that refuses: "4xx" or "5xx" and its text.
bool IsRefusalReply(const std::string& reply) {
    // Does no range check of its own: the size test in the return statement runs first and makes
    // the indexes 1 and 2 valid. "451 text", "451-text" and "451" pass, "4510" does not.
    auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(reply[i])) != 0; };
    return reply.size() >= 3 && (reply[0] == '4' || reply[0] == '5') && digit(1) && digit(2) &&
           (reply.size() == 3 || reply[3] == ' ' || reply[3] == '-');
}

std::string WithoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// What the connection's last event says, for the statuses a connection or
// a response that stopped short ends with; "" when it says nothing. A name
// that does not resolve is no network for HTTP too; every other exit code
// stays the status's.
std::string EventText(StatusCode status, const FailureFacts& facts, int* exitCode) {
    // Only the unresolved name writes *exitCode; the other branches leave the caller's value from
    // the table.
    switch (facts.event) {
    case TraceNotResolved:
        *exitCode = ExitNoNetwork;
        return "the host name does not resolve";
    case TraceRefused:
        return "connection refused";
    case TraceConnectFailed:
        return "could not connect";
    case TraceTimedOut:
        // Without a connection the time ran out while connecting. With one, it was the server that
        // stayed silent.
        if (!facts.connected) return "no connection within the time-out";
        return status == ErrNoReply ? "no reply within the time-out" : "no answer within the time-out";
    case TraceClosed:
        if (status == ErrNoReply) return "the server closed the connection without a reply";
        return "the server closed the connection early";
    default:
        return "";
    }
}

}  // namespace

bool IsModuleReason(const std::string& statusText) {
    auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(statusText[i])) != 0; };
    if (statusText.empty() || statusText.compare(0, 5, "HTTP/") == 0) return false;
    return !(statusText.size() >= 3 && digit(0) && digit(1) && digit(2));
}

Failure DescribeStatus(StatusCode status, const std::string& statusText) {
    FailureFacts facts;
    (IsModuleReason(statusText) ? facts.reason : facts.reply) = statusText;
    return DescribeFailure(status, facts);
}

Failure DescribeFailure(StatusCode status, const FailureFacts& facts) {
    Failure failure{ExitOther, "failed"};
    for (const StatusRow& row : statusRows) {
        if (row.status == status) failure = {row.exitCode, row.text};
    }
    std::string reply = Printable(WithoutLineEnd(facts.reply));
    std::string said;
    if (status == ErrConnectFailed || status == ErrNoNetwork || status == ErrNoReply || status == ErrRequestFailed)
        said = EventText(status, facts, &failure.exitCode);
    // The wait that ran out was --max-time's bound on the whole transfer:
    // that is the cause, with how far the body got. (A wait for the
    // server's data connection ends without a trace line of its own.)
    const bool waitEnded = facts.event == TraceTimedOut ||
                           (facts.event == 0 && (status == ErrRequestFailed || status == ErrNoReply));
    if (waitEnded && facts.maxTimeSeconds > 0) {
        const std::uint64_t received = facts.received > 0 ? static_cast<std::uint64_t>(facts.received) : 0;
        said = "the transfer took longer than " + std::to_string(facts.maxTimeSeconds) + " s (" + Grouped(received) +
               (facts.expected > 0 ? " of " + Grouped(static_cast<std::uint64_t>(facts.expected)) : std::string()) +
               " bytes)";
    }
    // A body cut short says so with its counts, unless the wait for it ran
    // out: that is the cause then.
    if (status == ErrRequestFailed && facts.expected > 0 && facts.received < facts.expected &&
        facts.event != TraceTimedOut)
        said = "the body ended after " + std::to_string(facts.received) + " of its " +
               std::to_string(facts.expected) + " bytes (Content-Length)";
    if (!reply.empty() && (status == ErrBadResponse || status == ErrFtpErrorReply || status == ErrLoginRefused))
        said = (status == ErrLoginRefused ? "FTP login refused: " : "the server refused: ") + reply;
    if (!reply.empty() && status == ErrBadResponse && facts.tunnel) said = "the proxy refused the tunnel: " + reply;
    if (status == ErrBadResponse && !facts.redirect.empty())
        said = "the server redirects to " + Printable(facts.redirect) + " (" + std::to_string(facts.redirectCode) + ")" +
               (facts.followable ? "; -L follows it" : "");
    // An upload's refusal says which reply refused it (a 553 for a folder
    // the user may not write to), not only the step.
    if ((status == CliUploadRefused || status == CliUploadFailed || status == CliUploadDataFailed) &&
        IsRefusalReply(reply))
        said = "the server refused the upload: " + reply;
    // An FTP server that refuses a download after its data (451 for 226):
    // its reply is the cause, not the end of the data connection, which
    // every download has.
    if (status == ErrRequestFailed && IsRefusalReply(reply)) said = "the server refused: " + reply;
    // The module knew what happened and said it: a response refused for its
    // form, no socket, no worker thread. It may quote the peer's bytes.
    if (!facts.reason.empty()) said = Printable(facts.reason);
    if (!said.empty()) failure.message = said;
    // The host may come from a server's Location.
    if (!facts.where.empty()) failure.message = Printable(facts.where) + ": " + failure.message;
    failure.message += " (" + Hex(status) + ")";
    return failure;
}

std::string PassiveModeHint(const TraceLog& log) {
    const std::string failure = log.ActiveModeFailure();
    return failure.empty() ? failure : "active FTP: " + failure + "; --ftp-pasv makes the data connections passive";
}

std::string Grouped(std::uint64_t number) {
    std::string digits = std::to_string(number), grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

// ---------------------------------------------------------------- trace

namespace {

// Whether a header line names a header the command reads from a response.
bool IsReadHeader(const char* text, std::size_t length) {
    static const char* const names[] = {"location", "content-length", "content-range"};
    for (const char* name : names) {
        const std::size_t size = std::strlen(name);
        if (length <= size || text[size] != ':') continue;
        std::size_t i = 0;
        while (i < size && std::tolower(static_cast<unsigned char>(text[i])) == name[i]) ++i;
        if (i == size) return true;
    }
    return false;
}

}  // namespace

void TraceLog::Add(std::int32_t kind, const char* text, std::size_t length) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (kind >= TraceNotResolved && kind <= TraceClosed) lastEvent_ = kind;
    if (kind == TraceConnected) {
        connected_ = true;
        lastEvent_ = 0;
        connectedSinceVerb_ = true;
    }
    if (kind != TraceReceived) inHead_ = false;
    if (kind == TraceReceived) {
        lastReceived_.assign(text, length);
        ++repliesSinceVerb_;
        if (length >= 5 && std::memcmp(text, "HTTP/", 5) == 0) {
            statusLine_.assign(text, length);
            headLines_.clear();
            inHead_ = true;
        } else if (inHead_ && (wholeHeads_ || IsReadHeader(text, length))) {
            headLines_.emplace_back(text, length);
        }
    } else if (kind == TraceSent) {
        // "METHOD TARGET VERSION": its first blank comes before any colon,
        // where a header line's colon comes first.
        const char* blank = static_cast<const char*>(std::memchr(text, ' ', length));
        const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
        if (blank && (!colon || blank < colon)) lastRequest_.assign(text, length);
        const std::size_t word = blank ? static_cast<std::size_t>(blank - text) : length;
        // The QUIT that ends every session is no command that failed.
        if (!(word == 4 && Lowered(std::string(text, word)) == "quit")) {
            verb_.assign(text, word);
            for (char& c : verb_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            repliesSinceVerb_ = 0;
            connectedSinceVerb_ = false;
        }
    }
}

void TraceLog::Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    const bool whole = wholeHeads_;
    lastEvent_ = 0;
    connected_ = inHead_ = connectedSinceVerb_ = false;
    statusLine_.clear();
    headLines_.clear();
    lastReceived_.clear();
    lastRequest_.clear();
    verb_.clear();
    repliesSinceVerb_ = 0;
    wholeHeads_ = whole;
}

void TraceLog::KeepWholeHeads() {
    std::lock_guard<std::mutex> hold(mutex_);
    wholeHeads_ = true;
}

std::int32_t TraceLog::LastEvent(bool* connectedBefore) const {
    std::lock_guard<std::mutex> hold(mutex_);
    *connectedBefore = connected_;
    return lastEvent_;
}

std::string TraceLog::LastHead() const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (statusLine_.empty()) return std::string();
    std::string text = statusLine_ + "\r\n";
    for (const std::string& line : headLines_) text += line + "\r\n";
    return text + "\r\n";
}

std::string TraceLog::LastStatusLine() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return statusLine_;
}

std::string TraceLog::LastReceived() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastReceived_;
}

std::string TraceLog::LastRequestLine() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastRequest_;
}

std::string TraceLog::ActiveModeFailure() const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (verb_ == "port" && repliesSinceVerb_ > 0 && IsRefusalReply(lastReceived_))
        return "the server refused PORT (" + Printable(WithoutLineEnd(lastReceived_)) + ")";
    const bool dataCommand = verb_ == "retr" || verb_ == "list" || verb_ == "nlst" || verb_ == "stor";
    if (!dataCommand || connectedSinceVerb_ || repliesSinceVerb_ == 0) return "";
    const std::string last = WithoutLineEnd(lastReceived_);
    // 150 and nothing more, or the server's own word that it could not
    // connect to us (425).
    if (repliesSinceVerb_ == 1 && (last.compare(0, 3, "150") == 0 || last.compare(0, 3, "125") == 0))
        return "the server's data connection never came";
    if (last.compare(0, 3, "425") == 0) return "the server could not open the data connection (" + Printable(last) + ")";
    return "";
}

std::string TraceLog::HeaderValue(const std::string& wanted) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& line : headLines_) {
        std::size_t colon = line.find(':');
        if (colon != wanted.size()) continue;
        if (Lowered(line.substr(0, colon)) != wanted) continue;
        std::size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : WithoutLineEnd(line.substr(start));
    }
    return std::string();
}

// ---------------------------------------------------------------- console

namespace {

// Standard error as the progress line and the messages share it, from any
// thread: the -v lines come from the workers.
struct Console {
    // Guards drawn and keeps whole lines together when several threads write.
    std::mutex mutex;
    bool escapes = true;
    std::size_t drawn = 0;  // width of the progress line on the screen, 0 for none

    // Under the mutex.
    void Wipe() {
        // With no line drawn there is nothing to erase. Otherwise the escape clears to the end of
        // the line; without escapes, as many blanks as were drawn cover it and the cursor returns
        // to the start.
        if (drawn == 0) return;
        if (escapes) std::fputs("\r\x1b[K", stderr);
        else std::fprintf(stderr, "\r%s\r", std::string(drawn, ' ').c_str());
        drawn = 0;
    }
};

// A static inside the function is built once, on first use, even when several threads arrive
// together.
Console& TheConsole() {
    static Console console;
    return console;
}

// The line's width where the terminal's is not known: an 80-column one's.
constexpr std::size_t DefaultProgressWidth = 79;

}  // namespace

std::string Printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    auto escape = [&shown](unsigned char byte) {
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02X", byte);
        shown += code;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F in UTF-8: a terminal takes these (CSI among them)
        // for controls as it does the bytes below 0x20.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
        if (c1) {
            escape(byte);
            escape(static_cast<unsigned char>(text[++i]));
        } else if (byte >= 0x20 && byte != 0x7f) {
            shown.push_back(text[i]);
        } else {
            escape(byte);
        }
    }
    return shown;
}

// The progress line is wiped, not redrawn: it comes back with the next Show.
void Say(const std::string& line) {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> hold(console.mutex);
    console.Wipe();
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void Complain(const std::string& message) { Say("quillo: " + Printable(message)); }

// ---------------------------------------------------------------- streams

OutputStream::OutputStream(const std::string& target, bool named, bool replace)
    : target_(target == "-" ? std::string() : target), named_(named), replace_(replace) {}

// A stream that was not kept leaves no temporary file behind. After a successful Keep there is
// nothing left to remove.
OutputStream::~OutputStream() { Discard(); }

// Locks the mutex itself, so it must not be called with the lock held.
std::string OutputStream::WriteProblem() {
    std::lock_guard<std::mutex> hold(mutex_);
    return "cannot write " + (target_.empty() ? std::string("standard output") : target_) +
           (problem_.empty() ? std::string() : ": " + problem_);
}

// Has to come before Open, which otherwise creates the file at once.
void OutputStream::ResumeFrom(std::uint64_t size) {
    resuming_ = true;
    resumeFrom_ = size;
}

std::FILE* OutputStream::MakeTemporary() {
    // Shared by all streams, so two of them in this process do not try the same number.
    static std::atomic<int> made{0};
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        temporary_ = TemporaryName(target_, made.fetch_add(1));
        file = CreateNewFile(temporary_);
        if (file) break;
        // errno is read at once, before another call can change it. Only a name that exists
        // already is worth a further try; any other error would meet the next name as well.
        const bool taken = errno == EEXIST;
        problem_ = ErrorText();
        if (!taken) break;
    }
    if (!file) {
        temporary_.clear();
        return nullptr;
    }
    // Forgets the message of names that were taken, which would otherwise be shown with a later
    // failure.
    problem_.clear();
    note_ = NoteTemporary(temporary_);
    // The new file will stand in for the old one, so it takes over the old one's permissions.
    if (replace_) TakePermissionsOf(file, target_);
    return file;
}

// The module hands over blocks of up to 32 KiB: each goes out in one write,
// where a small stdio buffer would split most of them in two.
static std::FILE* Unbuffered(std::FILE* file) {
    // Null passes through, so callers can wrap an open call and test the result afterwards.
    // setvbuf must come before any other use of the stream.
    if (file) std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

bool OutputStream::Open(std::string* error) {
    if (inMemory_) return true;
    if (target_.empty()) {
        MakeStandardOutputBinary();
        file_ = stdout;
        return true;
    }
    owned_ = true;
    if (resuming_) {
        if (IsFileOrNothing(target_)) return true;
        *error = "cannot resume " + target_ + ": it is no regular file";
        return false;
    }
    // -O opens nothing that is there, so only a named target is looked at.
    if (named_ && !IsFileOrNothing(target_)) {
        // A device or a pipe that the user named takes the bytes as they come.
        file_ = std::fopen(target_.c_str(), "wb");
        if (!file_) problem_ = ErrorText();
    } else {
        file_ = MakeTemporary();
    }
    if (!file_) {
        *error = WriteProblem();
        return false;
    }
    Unbuffered(file_);
    return true;
}

void OutputStream::StartBody(bool continuesTarget) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Acts once, and only on a resuming stream, so Keep can call it without knowing whether a body
    // came.
    if (!resuming_ || bodyStarted_) return;
    bodyStarted_ = true;
    // A body that continues the target goes straight into it from resumeFrom_ on. A whole new body
    // goes to a temporary file and leaves the target alone until Keep.
    file_ = Unbuffered(continuesTarget ? OpenToAppend(target_, resumeFrom_) : MakeTemporary());
    if (!file_) {
        failed_ = true;
        if (problem_.empty()) problem_ = ErrorText();
    }
}

// From now on Write takes nothing and returns CliResumeRefused, which keeps an unsuitable body out
// of the file.
void OutputStream::Refuse(const std::string& reason) {
    std::lock_guard<std::mutex> hold(mutex_);
    refusal_ = reason;
}

std::string OutputStream::refusal() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return refusal_;
}

std::string OutputStream::memory() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return memory_;
}

bool OutputStream::CloseFile() {
    std::lock_guard<std::mutex> hold(mutex_);
    // A second call finds no file and still reports an earlier failure, so Keep and Discard may
    // both close.
    if (!file_) return !failed_;
    // Standard output belongs to the process and is only flushed; files opened here are closed.
    if (owned_ ? std::fclose(file_) != 0 : std::fflush(file_) != 0) {
        failed_ = true;
        if (problem_.empty()) problem_ = ErrorText();
    }
    file_ = nullptr;
    return !failed_;
}

StatusCode ZEB_CALL OutputStream::Write(const void* data, std::uint32_t length, std::uint32_t* taken) {
    std::lock_guard<std::mutex> hold(mutex_);
    *taken = 0;
    if (!refusal_.empty()) return CliResumeRefused;
    if (inMemory_) {
        memory_.append(static_cast<const char*>(data), length);
        *taken = length;
        return StatusOk;
    }
    if (!file_) return CliLocalFileFailed;
    std::size_t written = std::fwrite(data, 1, length, file_);
    *taken = static_cast<std::uint32_t>(written);
    if (written > 0) written_ = true;
    if (written != length) {
        failed_ = true;
        if (problem_.empty()) problem_ = ErrorText();
        return CliLocalFileFailed;
    }
    return StatusOk;
}

bool OutputStream::wroteForGood() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return written_ && !resuming_ && temporary_.empty();
}

// The result is not passed on; a write that fails shows later, through failed_, when the stream is
// closed.
void OutputStream::WriteText(const std::string& text) {
    std::uint32_t taken = 0;
    Write(text.data(), static_cast<std::uint32_t>(text.size()), &taken);
}

StatusCode ZEB_CALL OutputStream::EndOfData() {
    // Set before the callback, so that the callback sees it. The mutex is not held here, which
    // lets the callback use the stream's own methods.
    ended_ = true;
    if (whenEnded) whenEnded();
    return StatusOk;
}

bool OutputStream::Keep() {
    // A resumed target that took no body (it was whole, or the rest was
    // empty) is still made, or found as it was.
    StartBody(true);
    // The file must be closed before it is moved. After a failed write the temporary file stays
    // for Discard to remove.
    if (!CloseFile()) return false;
    // Standard output, memory, a device or an appended target already has its bytes where they
    // belong.
    if (temporary_.empty()) return true;
    // Where the last file of this name found its number: a thousand files of
    // one name try a thousand names, not half a million; and once this run
    // has found the name itself taken, it is not tried again.
    static std::map<std::string, int> nextNumber;
    // For a fresh name the count is 1 and the plain name is tried. If "a.txt" is taken, "a.txt.1"
    // follows and the count becomes 2, so the next stream for it starts at "a.txt.2". The map has
    // no lock, so calls of Keep must not overlap.
    int& next = nextNumber.emplace(target_, 1).first->second;
    std::string name = next > 1 ? target_ + "." + std::to_string(next++) : target_;
    bool taken = false;
    for (int tries = 0; tries < 10000; ++tries) {
        if (MoveIntoPlace(temporary_, name, replace_, &taken)) {
            ForgetTemporary(note_);
            note_ = -1;
            temporary_.clear();
            return true;
        }
        // Only a taken name is answered with another number; any other failure ends the search.
        if (!taken) break;
        name = target_ + "." + std::to_string(next++);
    }
    std::lock_guard<std::mutex> hold(mutex_);
    problem_ = ErrorText();
    return false;
}

void OutputStream::Discard() {
    // Closing comes first, since some systems do not remove an open file. Only a temporary file is
    // deleted: a target that was being appended to keeps its bytes and can be resumed.
    CloseFile();
    if (temporary_.empty()) return;
    RemoveFile(temporary_);
    ForgetTemporary(note_);
    note_ = -1;
    temporary_.clear();
}

// ---------------------------------------------------------------- progress

double SecondsNow() {
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so differences are reliable; the
    // value itself is no time of day.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

std::string Size(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // The limit of 4 keeps the index inside the five units, so larger sizes stay in TiB. 1536
    // bytes become "1.5 KiB".
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// Seconds as "0:07", "12:34" or "1:02:03".
std::string Duration(double seconds) {
    const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", whole / 3600, unsigned(whole / 60 % 60),
                      unsigned(whole % 60));
    else
        std::snprintf(text, sizeof text, "%u:%02u", unsigned(whole / 60), unsigned(whole % 60));
    return text;
}

// Where a cut may fall: never inside a character of UTF-8.
std::size_t CharacterStart(const std::string& text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

}  // namespace

std::string ShortenedInMiddle(const std::string& text, std::size_t room) {
    if (text.size() <= room) return text;
    const std::string gap = "...";
    if (room <= gap.size()) return text.substr(0, CharacterStart(text, room));
    // The head that is never cut: a URL's scheme and its HOST:PORT (a port
    // cut in two would name another), with the "/" after it.
    const std::size_t scheme = text.find("://");
    std::size_t head = 0;
    if (scheme != std::string::npos) {
        head = text.find('/', scheme + 3);
        head = head == std::string::npos ? text.size() : head + 1;
    }
    const std::size_t lastSlash = text.rfind('/');
    const std::size_t last = lastSlash == std::string::npos || lastSlash + 1 < head ? text.size() : lastSlash;
    if (head + gap.size() + (text.size() - last) <= room) {
        // The last segment whole, and as much of the path before it as fits.
        const std::size_t kept = CharacterStart(text, room - gap.size() - (text.size() - last));
        return text.substr(0, kept) + gap + text.substr(last);
    }
    if (head + gap.size() < room) {
        // The head whole, and the end of the last segment.
        std::size_t from = text.size() - (room - gap.size() - head);
        while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
        return text.substr(0, head) + gap + text.substr(from);
    }
    // Not even the head fits: the name's end alone.
    std::size_t from = text.size() - (room - gap.size());
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return gap + text.substr(from);
}

std::string FormatLine(const ProgressLine& line, std::size_t width) {
    const double rate = line.seconds > 0 ? static_cast<double>(line.bytes) / line.seconds : 0;
    const std::uint64_t shown = line.bytes < line.expected ? line.bytes : line.expected;
    std::string counts = Size(double(line.bytes)) + " / " + (line.expected ? Size(double(line.expected)) : "?") +
                         "  " + Size(rate) + "/s";
    if (line.expected > 0) {
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(shown * 100 / line.expected));
        counts = percent + counts;
        if (!line.done && rate > 0 && shown < line.expected)
            counts += "  " + Duration(static_cast<double>(line.expected - shown) / rate) + " left";
    }
    const std::string end = line.failed ? "  failed" : line.done ? "  done" : "";
    const std::size_t fixed = counts.size() + 2 + end.size();
    // The bar only where the name keeps room beside it (the whole name, or
    // 34 characters of a long one): a wide one on a wide terminal.
    std::string bar;
    const std::size_t nameWanted = line.name.size() < 34 ? line.name.size() : 34;
    for (std::size_t barWidth : {std::size_t(20), std::size_t(10)}) {
        if (line.expected == 0 || fixed + barWidth + 3 + nameWanted > width) continue;
        const auto filled = static_cast<std::size_t>(shown * barWidth / line.expected);
        bar = "[" + std::string(filled, '#') + std::string(barWidth - filled, ' ') + "] ";
        break;
    }
    std::string text = bar + counts;
    if (bar.size() + fixed < width) text += "  " + ShortenedInMiddle(line.name, width - bar.size() - fixed);
    text += end;
    return text.size() > width ? text.substr(0, width) : text;
}

std::string FormatSummary(const std::vector<ProgressLine>& lines, std::size_t width) {
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::size_t running = 0, done = 0;
    for (const ProgressLine& line : lines) {
        bytes += line.bytes;
        if (line.seconds > seconds) seconds = line.seconds;
        (line.done ? done : running) += line.count;
    }
    double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    const std::string text = std::to_string(running) + " running, " + std::to_string(done) + " of " +
                             std::to_string(running + done) + " done  " + Size(double(bytes)) + "  " + Size(rate) + "/s";
    return text.size() > width ? text.substr(0, width) : text;
}

// When standard error is no terminal, Show and Clear do nothing, so a redirected log gets no
// carriage returns.
ProgressBoard::ProgressBoard(bool wanted) : shown_(wanted && StandardErrorIsTerminal()) {
    if (shown_) TheConsole().escapes = TerminalTakesEscapes();
}

ProgressBoard::~ProgressBoard() { Clear(); }

void ProgressBoard::Show(const std::vector<ProgressLine>& lines, bool force) {
    if (!shown_ || lines.empty()) return;
    double now = SecondsNow();
    if (!force && lastShown_ >= 0 && now - lastShown_ < 0.1) return;
    lastShown_ = now;
    // Asked at each drawing: the terminal may have been resized. A line as
    // wide as the terminal would wrap at its last column, and the carriage
    // return would no longer reach its start.
    const int columns = TerminalColumns();
    const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : DefaultProgressWidth;
    std::string text =
        lines.size() == 1 && lines[0].count == 1 ? FormatLine(lines[0], width) : FormatSummary(lines, width);
    Console& console = TheConsole();
    std::lock_guard<std::mutex> hold(console.mutex);
    // Over the line drawn before: its rest wiped by the escape, or by blanks.
    std::string out = "\r" + text;
    if (console.escapes) out += "\x1b[K";
    else if (console.drawn > text.size()) out += std::string(console.drawn - text.size(), ' ') + "\r" + text;
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    console.drawn = text.size() > 0 ? text.size() : 1;
}

void ProgressBoard::Clear() {
    if (!shown_) return;
    Console& console = TheConsole();
    std::lock_guard<std::mutex> hold(console.mutex);
    console.Wipe();
    std::fflush(stderr);
}

}  // namespace quillo::cli
