#include "ftp/ftp_client.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frame/settings.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "quillo/quillo.h"
#include "net/winsock_binding.h"
#include "platform/platform.h"

namespace quillo {

namespace {
// Line capacities, terminator included; they bound the arguments.
constexpr std::size_t LoginLineCapacity = 100;   // USER, PASS
constexpr std::size_t CwdLineCapacity = 256;
constexpr std::size_t StorLineCapacity = 200;
constexpr std::size_t PortLineCapacity = 100;
constexpr std::size_t ReplyLineCapacity = FtpReplyLineCapacity;
constexpr std::size_t LocalAddressCapacity = 24;
constexpr std::size_t UploadBlockSize = 99;
// Gathered blocks go out in sends of at most this many bytes.
constexpr std::size_t UploadSendSize = 32768;
constexpr int DataPortAttempts = 50;
constexpr std::size_t PasswordCapacity = 64;
constexpr int ReplyPolls = 10000;
constexpr std::int32_t PassiveReply = 227;

// The code a reply line begins with: three digits, then a space or a "-"
// and nothing else; -1 for anything else, so that "2147483648 hi" or a
// bare "220" is no reply.
std::int32_t ReplyCodeOf(const char* line) {
    if (line[0] < '1' || line[0] > '9') return -1;
    for (int i = 1; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return -1;
    if (line[3] != ' ' && line[3] != '-') return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// The last line of a multi-line reply: its code, then a space.
bool EndsReply(const char* line, std::size_t length, std::int32_t code) {
    return length > 3 && line[3] == ' ' && ReplyCodeOf(line) == code;
}

// The first data port of each client comes from a generator of our own: the
// C library's rand() and its seed belong to the host, which may depend on
// its sequence. Seeded at its first use from the clock, the thread and
// where the module lies in memory, so that two processes started in the
// same second do not begin at the same port; 0 means not seeded yet.
std::atomic<std::uint32_t> portGenerator{0};

std::uint32_t GeneratorSeed() {
    std::uint32_t seed = static_cast<std::uint32_t>(std::time(nullptr));
    seed ^= platform::CurrentThreadId() * 0x9E3779B9u;
    seed ^= static_cast<std::uint32_t>(platform::MonotonicMs()) * 0x85EBCA6Bu;
    seed ^= static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&portGenerator) >> 4);
    return seed;
}

// 0 to 32767, whichever thread asks.
std::uint32_t NextPortOffset() {
    std::uint32_t current = portGenerator.load();
    for (;;) {
        // A linear congruential step; its high bits are the well-mixed ones.
        std::uint32_t next = (current != 0 ? current : GeneratorSeed()) * 1664525u + 1013904223u;
        if (next == 0) next = 1;
        if (portGenerator.compare_exchange_weak(current, next)) return (next >> 16) & 0x7FFFu;
    }
}

// What an argument must be to go into a command line of that capacity.
bool FitsCommand(const char* verb, const char* argument, std::size_t capacity) {
    return argument && !HoldsLineBreak(argument) &&
           std::strlen(verb) + 1 + BoundedLength(argument, capacity) + 2 < capacity;
}

// "VERB argument\r\n" into line. False when the argument is none, holds a
// line break (it would smuggle in a command of its own) or does not fit.
bool ComposeCommand(char* line, std::size_t capacity, const char* verb, const char* argument) {
    if (!argument || HoldsLineBreak(argument)) return false;
    return platform::FormatLine(line, capacity, "%s %s\r\n", verb, argument) > 0;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The numbers "h1,h2,h3,h4,p1,p2" of a 227 reply, wherever they stand in
// its text: six of 0 to 255 joined by single commas, with no digit or comma
// right before or after them. The port is p1 * 256 + p2, never 0; the
// address is not used (see OfferDataConnection). False for anything else.
bool PassivePort(const char* reply, std::int32_t* port) {
    for (const char* start = reply; *start; ++start) {
        if (!IsDigit(*start) || (start > reply && (IsDigit(start[-1]) || start[-1] == ','))) continue;
        std::int32_t numbers[6] = {};
        const char* p = start;
        int count = 0;
        for (; count < 6; ++count) {
            if (count > 0) {
                if (*p != ',') break;
                ++p;
            }
            int digits = 0;
            for (; IsDigit(*p) && digits < 4; ++p, ++digits) numbers[count] = numbers[count] * 10 + (*p - '0');
            if (digits == 0 || digits > 3 || numbers[count] > 255) break;
        }
        if (count == 6 && !IsDigit(*p) && *p != ',') {
            *port = numbers[4] * 256 + numbers[5];
            return *port > 0;
        }
    }
    return false;
}
}  // namespace

bool SplitHostAndPort(const char* text, char* host, std::size_t capacity, std::int32_t* port) {
    if (!text || !host || capacity == 0) return false;
    const char* colon = std::strchr(text, ':');
    std::size_t hostLength = colon ? static_cast<std::size_t>(colon - text) : BoundedLength(text, capacity);
    if (hostLength >= capacity) return false;
    CopyText(host, capacity, text, hostLength);
    if (!colon) return true;
    const char* digits = colon + 1;
    std::size_t count = std::strspn(digits, "0123456789");
    if (count == 0 || count > 5 || digits[count] != 0) return false;
    std::int32_t value = DecimalValue(digits);
    if (value < 1 || value > 65535) return false;
    if (port) *port = value;
    return true;
}

CFTP::CFTP() : dataPort(1024u + NextPortOffset()), lastReplyCode(0), lastReply{}, progressCallback(nullptr) {}

CFTP::~CFTP() { Quit(); }

std::uint32_t CFTP::SetProgressCallback(FtpProgressCallback callback) {
    progressCallback = callback;
    return 0;
}

bool CFTP::ProgressStops(std::uint32_t bytes, std::int32_t* stopFlag) {
    if (!progressCallback) return false;
    std::int32_t result = progressCallback(0, bytes, stopFlag);
    return result != 0 || *stopFlag != 0;
}

bool CFTP::SendCommand(const char* verb, const char* argument, std::size_t capacity) {
    char line[CwdLineCapacity];
    if (capacity > sizeof line) capacity = sizeof line;
    if (!ComposeCommand(line, capacity, verb, argument)) return false;
    control.SendText(line);
    return true;
}

void CFTP::SetTraceKey(const void* key) {
    control.traceKey = key;
    data.traceKey = key;
}

void CFTP::SetDeadline(std::uint64_t deadlineMs) {
    deadlineMs_ = deadlineMs;
    control.SetDeadline(deadlineMs);
    data.SetDeadline(deadlineMs);
}

void CFTP::BeginOperation() {
    const std::int32_t maxTime = moduleSettings.maxTimeMs.load();
    SetDeadline(maxTime > 0 ? platform::MonotonicMs() + static_cast<std::uint64_t>(maxTime) : 0);
}

std::uint64_t CFTP::WaitDeadline() const { return WaitDeadlineWithin(deadlineMs_); }

bool CFTP::ReadReplyLine(char* line, std::size_t capacity, std::size_t* total, std::uint64_t deadline, bool* whole,
                         std::size_t* length) {
    std::size_t kept = 0;
    *whole = true;
    for (;;) {
        char byte = 0;
        // The deadline bounds the receive's wait; bytes that keep coming
        // never wait, so it is looked at between them too.
        if (platform::MonotonicMs() >= deadline || control.Receive(&byte, 1) != 1 || ++*total > FtpReplyLimit)
            return false;
        if (byte == '\n') break;
        if (kept + 1 < capacity) line[kept++] = byte;
        else *whole = false;
    }
    if (kept > 0 && line[kept - 1] == '\r') --kept;
    line[kept] = 0;
    *length = kept;
    Trace(control.traceKey, TraceReceived, line, kept);
    return true;
}

std::int32_t CFTP::ReadReply() {
    if (replyLost_) {
        lastReplyCode = 0;
        return 0;
    }
    // The whole reply within one wait time-out, whatever pace the lines come at.
    const std::uint64_t deadline = WaitDeadline();
    control.SetDeadline(deadline);
    char line[ReplyLineCapacity];
    std::size_t total = 0;
    std::size_t length = 0;
    bool whole = false;
    replyLine_[0] = 0;
    std::int32_t code = ReadReplyLine(replyLine_, sizeof replyLine_, &total, deadline, &replyLineWhole_, &length)
                            ? ReplyCodeOf(replyLine_)
                            : -1;
    if (code >= 0) CopyText(lastReply, sizeof lastReply, replyLine_);
    if (code >= 0 && replyLine_[3] == '-') {
        bool ended = false;
        while (!ended && ReadReplyLine(line, sizeof line, &total, deadline, &whole, &length))
            ended = EndsReply(line, length, code);
        if (!ended) code = -1;
    }
    control.SetDeadline(deadlineMs_);
    // A reply that did not come whole leaves the rest of it, or a late one,
    // to be taken for the answer to the next command: the session is out of
    // step, and no later reply of it is taken.
    if (code < 0) replyLost_ = true;
    lastReplyCode = code < 0 ? 0 : code;
    return lastReplyCode;
}

std::uint32_t CFTP::Login(const char* host, const char* user, const char* password, std::int32_t port) {
    Quit();
    // Every command is checked before the first is sent.
    if (!FitsCommand("USER", (user && *user) ? user : "anonymous", LoginLineCapacity) ||
        (password && *password && !FitsCommand("PASS", password, LoginLineCapacity)))
        return ErrBadArgument;
    char hostText[FtpHostCapacity];
    if (!SplitHostAndPort(host, hostText, sizeof hostText, &port)) return LoginHostNotResolved;
    char address[FtpHostCapacity];
    if (control.AddressOf(hostText, address, sizeof address) != 0) return LoginHostNotResolved;
    replyLost_ = false;
    if (control.Connect(port, address) != 0) return LoginNotConnected;
    quitState_.store(QuitOwed);

    // 120: the server will be ready in a while; its 220 follows, all within
    // the greeting's one wait time-out, so that a server repeating 120
    // cannot hold the login for ever.
    const std::uint64_t sessionDeadline = deadlineMs_;
    deadlineMs_ = WaitDeadline();
    std::int32_t code = ReadReply();
    while (code == 120) code = ReadReply();
    SetDeadline(sessionDeadline);
    if (code == 0) return LoginNoGreeting;
    if (!ReplyCodeIn(code, 200, 399)) return LoginGreetingRefused;
    return SendLoginCommands(user, password);
}

std::uint32_t CFTP::SendLoginCommands(const char* user, const char* password) {
    std::int32_t stopFlag = 0;  // one flag for the whole login
    if (ProgressStops(0, &stopFlag)) return ErrStopped;

    if (!SendCommand("USER", (user && *user) ? user : "anonymous", LoginLineCapacity)) return LoginUserRefused;
    std::int32_t code = ReadReply();
    if (code == 0) return LoginNoUserReply;
    if (!ReplyCodeIn(code, 200, 399)) return LoginUserRefused;  // 331 and 230 both go on to PASS
    if (ProgressStops(0, &stopFlag)) return ErrStopped;

    char anonymous[PasswordCapacity];
    if (!password || !*password) {
        AnonymousPassword(anonymous, sizeof anonymous);
        password = anonymous;
    }
    if (!SendCommand("PASS", password, LoginLineCapacity)) return LoginPasswordRefused;
    if (!ReplyCodeIn(ReadReply(), 200, 399)) return LoginPasswordRefused;
    if (ProgressStops(0, &stopFlag)) return ErrStopped;

    DropWaitingBytes();
    return LoginOk;
}

void CFTP::DropWaitingBytes() {
    // No more than one reply may hold, and within one wait time-out: a
    // server that keeps sending would otherwise hold the login for as long
    // as it likes. Such a server has put the session out of step, and no
    // reply of it is taken after this.
    const std::uint64_t deadline = WaitDeadline();
    char bytes[512];
    std::size_t dropped = 0;
    while (control.BytesWaiting()) {
        if (dropped >= FtpReplyLimit || platform::MonotonicMs() >= deadline) {
            replyLost_ = true;
            return;
        }
        const std::size_t room = FtpReplyLimit - dropped < sizeof bytes ? FtpReplyLimit - dropped : sizeof bytes;
        // Bytes wait, so the receive takes them without waiting.
        const std::int32_t n = control.Receive(bytes, static_cast<std::int32_t>(room));
        if (n < 1) return;
        dropped += static_cast<std::size_t>(n);
    }
}

std::uint32_t CFTP::Quit() {
    const std::uint64_t self = (std::uint64_t{1} << 32) | platform::CurrentThreadId();
    std::uint64_t state = QuitOwed;
    if (quitState_.compare_exchange_strong(state, self)) {
        if (control.connection.IsOpen()) control.SendText("Quit\r\n");
        quitState_.store(QuitNone);
    } else if (state != QuitNone && state != self) {
        // Another thread is sending the quit (an abort while the worker ends
        // its download, say): a close now would take the connection from
        // under it before the command went. The data connection can go at
        // once; the send ends within one wait time-out. The sender itself,
        // called again from its own trace, does not wait for itself.
        data.Close();
        while (quitState_.load() == state) platform::YieldThread();
    }
    control.Close();
    data.Close();
    return 0;
}

std::uint32_t CFTP::ChangeDirectory(const char* directory) {
    if (!FitsCommand("CWD", directory, CwdLineCapacity)) return ErrBadArgument;
    if (!SendCommand("CWD", directory, CwdLineCapacity)) return 2;
    std::int32_t code = ReadReply();
    if (code == 0) return 1;
    return ReplyCodeIn(code, 200, 299) ? 0 : 2;
}

std::uint32_t CFTP::SetType(std::int32_t type) {
    if (type != 0 && type != 1) return 1;
    control.SendText(type == 0 ? "TYPE A\r\n" : "TYPE I\r\n");
    std::int32_t code = ReadReply();
    if (code == 0) return 2;
    return ReplyCodeIn(code, 200, 299) ? 0 : 3;
}

bool CFTP::OpenDataPort() {
    // On the address the control connection leaves from, the one PORT names:
    // not on every address of the machine.
    char local[LocalAddressCapacity];
    control.LocalAddress(local, sizeof local);
    for (int attempt = 0; attempt < DataPortAttempts; ++attempt) {
        if (data.Listen(static_cast<std::int32_t>(dataPort & 0xFFFFu), local) == 0) return true;
        ++dataPort;
    }
    return false;
}

void CFTP::AnnounceDataPort(char* localAddress, std::size_t capacity) {
    control.LocalAddress(localAddress, static_cast<std::int32_t>(capacity));
    char address[LocalAddressCapacity];
    CopyText(address, sizeof address, localAddress);
    for (char* c = address; *c; ++c) {
        if (*c == '.') *c = ',';
    }
    char line[PortLineCapacity];
    if (platform::FormatLine(line, sizeof line, "PORT %s,%u,%u\r\n", address, (dataPort >> 8) & 0xFFu,
                             dataPort & 0xFFu) > 0)
        control.SendText(line);
}

void CFTP::WaitForReply() {
    for (int poll = 0; poll < ReplyPolls; ++poll) {
        platform::YieldThread();
        if (control.BytesWaiting() || !control.connection.IsOpen()) return;
    }
}

CFTP::DataOffer CFTP::OfferDataConnection(char* localAddress, std::size_t capacity) {
    if (!passive_) {
        AnnounceDataPort(localAddress, capacity);
        WaitForReply();
        return ReplyCodeIn(ReadReply(), 200, 299) ? DataOffer::Ready : DataOffer::Refused;
    }
    control.SendText("PASV\r\n");
    WaitForReply();
    if (ReadReply() != PassiveReply) return DataOffer::Refused;
    std::int32_t port = 0;
    if (!replyLineWhole_ || !PassivePort(replyLine_ + 3, &port)) return DataOffer::Unreadable;
    // Always the address of the server we are talking to, whatever the reply
    // names: an address of its choosing would let it (or whoever answers in
    // its name) aim our connection at a third machine (an FTP bounce).
    return data.Connect(port, control.remoteHost) == 0 ? DataOffer::Ready : DataOffer::NotConnected;
}

CFTP::DataConnection CFTP::TakeDataConnection() {
    if (!passive_) return AcceptServerConnection();
    return data.connection.IsOpen() ? DataConnection::Accepted : DataConnection::None;
}

CFTP::DataConnection CFTP::AcceptServerConnection() {
    constexpr std::uint64_t SliceMs = 50;
    // Long enough for a look that finds a connection already waiting.
    constexpr std::uint64_t LastLookMs = 10;
    const std::uint64_t deadline = WaitDeadline();
    // Anyone who can reach the port could otherwise hand us (or take) the
    // file; the next Accept closes a connection from elsewhere.
    auto acceptedUntil = [this](std::uint64_t until) {
        data.SetDeadline(until);
        return data.Accept() == 0 && data.peerAddress.address.address == control.peerAddress.address.address;
    };
    DataConnection result = DataConnection::None;
    for (std::uint64_t now = platform::MonotonicMs(); now < deadline; now = platform::MonotonicMs()) {
        if (acceptedUntil(now + SliceMs < deadline ? now + SliceMs : deadline)) {
            result = DataConnection::Accepted;
            break;
        }
        if (!data.listener.IsOpen()) break;  // closed from another thread
        // A reply, or the end of the control connection: the server will not
        // connect. Unless it already has: one quick with a short file may
        // have connected, sent it and replied since the last look.
        if (control.Readable() || !control.connection.IsOpen()) {
            if (acceptedUntil(platform::MonotonicMs() + LastLookMs)) {
                result = DataConnection::Accepted;
                break;
            }
            ReadReply();
            result = DataConnection::Replied;
            break;
        }
    }
    data.SetDeadline(deadlineMs_);
    if (result != DataConnection::Accepted) data.Close();
    return result;
}

std::uint32_t CFTP::SendLocalFile(const char* localPath) {
    std::FILE* file = localPath ? std::fopen(localPath, "rb") : nullptr;
    if (!file) return UploadDataFailed;
    // A buffer of two sends' worth reads the file in large pieces however
    // small the blocks taken from it.
    std::setvbuf(file, nullptr, _IOFBF, 2 * UploadSendSize);
    // The file is read and reported in small blocks, but the blocks are
    // gathered and sent in large pieces: one send per block would cost a
    // system call (and on the wire a segment) for every 99 bytes.
    char gathered[UploadSendSize];
    std::int32_t held = 0;
    std::uint32_t total = 0;
    std::int32_t stopFlag = 0;
    std::uint32_t outcome = 0;
    const auto sendGathered = [&]() {
        const bool sent = held == 0 || data.Send(gathered, held) == held;
        held = 0;
        return sent;
    };
    for (;;) {
        if (sizeof gathered - static_cast<std::size_t>(held) < UploadBlockSize && !sendGathered()) {
            outcome = UploadDataFailed;
            break;
        }
        std::size_t count = std::fread(gathered + held, 1, UploadBlockSize, file);
        if (count == 0) {
            // A read error is no end of file: what was read goes out, and the
            // upload fails, so the server keeps a copy cut where the error was.
            const bool readError = std::ferror(file) != 0;
            if (!sendGathered() || readError) outcome = UploadDataFailed;
            break;
        }
        held += static_cast<std::int32_t>(count);
        total += static_cast<std::uint32_t>(count);
        // The first block goes out alone before it is reported, so that a
        // data connection the server has already given up ends the upload
        // before any progress is reported, as when every block went alone.
        if (total == count && !sendGathered()) {
            outcome = UploadDataFailed;
            break;
        }
        // A stop ends the upload here; what was gathered but not sent goes
        // nowhere.
        if (ProgressStops(total, &stopFlag)) {
            outcome = ErrStopped;
            break;
        }
    }
    std::fclose(file);
    return outcome;
}

std::uint32_t CFTP::Upload(const char* localPath, const char* remoteName) {
    // A refused name sends nothing at all, not even TYPE and PORT.
    char storLine[StorLineCapacity];
    if (!FitsCommand("STOR", remoteName, sizeof storLine) ||
        !ComposeCommand(storLine, sizeof storLine, "STOR", remoteName))
        return ErrBadArgument;
    if (!DataPortReady()) return UploadNoDataPortOrRefused;
    if (SetType(1) != 0) {
        data.Close();
        return UploadCommandRefused;
    }
    char localAddress[LocalAddressCapacity];
    DataOffer offer = OfferDataConnection(localAddress, sizeof localAddress);
    if (offer != DataOffer::Ready) {
        data.Close();
        // No connection to the port the server named counts as no data port.
        return offer == DataOffer::NotConnected ? UploadNoDataPortOrRefused : UploadCommandRefused;
    }
    control.SendText(storLine);
    if (!ReplyCodeIn(ReadReply(), 100, 299)) {
        data.Close();
        return UploadCommandRefused;
    }

    // The file is opened only once the data connection is up, so that one
    // that cannot be read still ends the server's transfer cleanly: the data
    // connection closes empty.
    DataConnection connection = TakeDataConnection();
    // A reply instead of the connection is the server's refusal.
    if (connection == DataConnection::Replied) return UploadNoDataPortOrRefused;
    std::uint32_t outcome = connection == DataConnection::Accepted ? SendLocalFile(localPath) : UploadDataFailed;
    // Closing the data connection tells the server the file is complete.
    data.Close();
    if (!ReplyCodeIn(ReadReply(), 200, 299)) return UploadNoDataPortOrRefused;
    return outcome;
}

}  // namespace quillo
