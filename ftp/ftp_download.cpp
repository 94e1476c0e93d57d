#include "ftp/ftp_download.h"

#include <cstring>

#include "frame/settings.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "net/http_request.h"
#include "quillo/quillo.h"
#include "net/winsock_binding.h"
#include "platform/platform.h"

namespace quillo {

namespace {
constexpr std::size_t RestartLineCapacity = 32;
constexpr std::int32_t RestartAccepted = 350;

char* CopyOwned(const char* text) {
    if (!text) return nullptr;
    std::size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(ModuleAllocate(size));
    if (copy) CopyText(copy, size, text);
    return copy;
}

void ReplaceOwned(char** field, const char* text) {
    ModuleFree(*field);
    *field = CopyOwned(text);
}

// The size a 150 reply announces as "(N bytes)", or -1 when it names none.
// The last one counts: servers put the path first, and a name may hold the
// same words.
std::int64_t AnnouncedSize(const char* reply) {
    std::int64_t announced = -1;
    for (const char* open = std::strchr(reply, '('); open; open = std::strchr(open + 1, '(')) {
        const char* p = open + 1;
        std::int64_t value = 0;
        std::size_t digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 18; ++p, ++digits) value = value * 10 + (*p - '0');
        if (digits > 0 && std::strncmp(p, " bytes)", 7) == 0) announced = value;
    }
    return announced;
}

// A step of the download that did not go ahead: the server refused it, or
// sent no reply to it (ReadReply left lastReplyCode 0).
StatusCode StepFailure(std::int32_t code) { return code == 0 ? ErrNoReply : ErrBadResponse; }

}  // namespace

bool FtpPathArgument(const char* path, char* out, std::size_t capacity) {
    if (capacity == 0) return false;
    out[0] = 0;
    if (!path || !*path) return true;
    // The URL parser has decoded the first character already: a leading
    // "%2F" has become the "/" that makes the path absolute, and a "%25"
    // the "%" that must stay one.
    if (capacity < 2 || path[0] == '\r' || path[0] == '\n') return false;
    out[0] = path[0];
    if (PercentDecode(path + 1, std::strlen(path + 1), out + 1, capacity - 1)) return true;
    out[0] = 0;
    return false;
}

bool FtpPathSendable(const char* path) {
    char argument[FtpPathCapacity];
    return FtpPathArgument(path, argument, sizeof argument);
}

CFTPAsync::CFTPAsync()
    : receiveContext(0),
      receiveCallback(nullptr),
      localAddress{},
      proxyHost(nullptr),
      serverHost(nullptr),
      requestTarget(nullptr),
      readStatusLine(1),
      announcedSize_(-1),
      proxyBuffer_{} {}

CFTPAsync::~CFTPAsync() {
    ModuleFree(proxyHost);
    ModuleFree(serverHost);
    ModuleFree(requestTarget);
}

bool CFTPAsync::SetProxy(const char* proxyHostText, std::int32_t, const char* serverHostText, std::int32_t) {
    if (!proxyHostText) return true;
    ReplaceOwned(&proxyHost, proxyHostText);
    ReplaceOwned(&serverHost, serverHostText);
    return proxyHost && (serverHost || !serverHostText);
}

std::uint32_t CFTPAsync::SetProxyRequest(const char* url, const char* path) {
    // The URL as the caller wrote it, in the form a request line can carry,
    // without its fragment.
    ModuleFree(requestTarget);
    requestTarget = nullptr;
    if (url) {
        const std::size_t length = std::strcspn(url, "#");
        const std::size_t size = EncodeRequestTarget(url, length, nullptr, 0) + 1;
        requestTarget = static_cast<char*>(ModuleAllocate(size));
        if (requestTarget) EncodeRequestTarget(url, length, requestTarget, size);
    }
    if (path && *path) readStatusLine = std::strcmp(path, "/") == 0 ? 1 : 0;
    return 1;
}

std::int32_t CFTPAsync::ConnectProxy(std::int32_t port, const char* proxyHostText) {
    // A proxy set by name is resolved as the HTTP client resolves its own.
    char address[FtpHostCapacity];
    if (!proxyHostText || data.AddressOf(proxyHostText, address, sizeof address) != 0) return 2;
    return data.Connect(port, address);
}

StatusCode CFTPAsync::FinalCall(StatusCode status) {
    return receiveCallback ? receiveCallback(status, 0, nullptr, receiveContext) : status;
}

StatusCode CFTPAsync::EndReturning(StatusCode status, bool direct, StatusCode result) {
    EndDownload(status, direct);
    return result;
}

StatusCode CFTPAsync::EndDownload(StatusCode status, bool direct) {
    if (direct) {
        Quit();
    } else {
        // The proxy speaks HTTP/1.0: nothing more can come on the connection.
        data.Close();
    }
    return FinalCall(status);
}

StatusCode CFTPAsync::Download(const char* path, ReceiveCallback callback, std::uintptr_t context, char* buffer,
                               std::uint32_t capacity, std::uint32_t transferType) {
    receiveCallback = callback;
    receiveContext = context;
    if (!buffer || capacity < FtpDownloadCapacity) {
        FinalCall(ErrOutOfMemory);
        return DownloadNotStarted;
    }
    // The proxy fetches the whole file: its bytes would not be the rest.
    if (proxyHost)
        return restartOffset_ > 0 ? EndReturning(ErrBadArgument, false, DownloadNotStarted) : DownloadViaProxy();

    // The command is made first, so that a path that decodes to a line
    // break (a command of its own smuggled in) or a zero byte ends the
    // download before anything is sent. The path is the server's from the
    // login directory, as the URL names it: "VERB path", or the verb alone
    // for the login directory itself.
    if (!path) path = "";
    const std::size_t length = std::strlen(path);
    const bool listing = transferType == FtpTypeDirectory || length == 0 || path[length - 1] == '/';
    const char* verb = !listing ? "RETR" : nameListing_ ? "NLST" : "LIST";
    std::size_t used = CopyText(buffer, capacity, verb);
    if (length > 0) {
        buffer[used++] = ' ';
        // Room is left for the line end and the terminator.
        if (!FtpPathArgument(path, buffer + used, capacity - used - 2))
            return EndReturning(ErrUnsupportedUrl, true, DownloadRefused);
        used += std::strlen(buffer + used);
    }
    CopyText(buffer + used, capacity - used, "\r\n");
    if (listing && restartOffset_ > 0) return EndReturning(ErrBadArgument, true, DownloadRefused);
    StatusCode refused = StartDirect(buffer);
    if (refused != 0) return refused;
    return ReceiveBlocks(buffer, static_cast<std::int32_t>(FtpDownloadCapacity), true);
}

StatusCode CFTPAsync::StartDirect(const char* command) {
    if (!DataPortReady()) {
        FinalCall(ErrNoNetwork);
        return DownloadNotStarted;
    }
    // Always the image type: the bytes reach the caller as the server has
    // them, whatever the URL asked for.
    control.SendText("TYPE I\r\n");
    WaitForReply();
    std::int32_t code = ReadReply();
    if (!ReplyCodeIn(code, 200, 399)) {
        FinalCall(StepFailure(code));
        return DownloadNotStarted;
    }
    if (code >= 300) return EndReturning(ErrBadResponse, true, DownloadRefused);

    switch (OfferDataConnection(localAddress, sizeof localAddress)) {
    case DataOffer::Ready:
        break;
    case DataOffer::Refused:
        // The PORT or PASV reply's code, 0 when none came.
        return EndReturning(StepFailure(lastReplyCode), true, DownloadRefused);
    case DataOffer::Unreadable:
        return EndReturning(ErrRequestFailed, true, DownloadRefused);
    case DataOffer::NotConnected:
        return EndReturning(ErrConnectFailed, true, DownloadRefused);
    }
    if (restartOffset_ > 0) {
        // Offsets stay below 10^18, so they go as two 32-bit halves.
        const auto high = static_cast<unsigned>(restartOffset_ / 1000000000u);
        const auto low = static_cast<unsigned>(restartOffset_ % 1000000000u);
        char line[RestartLineCapacity];
        if (high > 0)
            platform::FormatLine(line, sizeof line, "REST %u%09u\r\n", high, low);
        else
            platform::FormatLine(line, sizeof line, "REST %u\r\n", low);
        control.SendText(line);
        WaitForReply();
        // Any other answer: the server would send the file from its start.
        code = ReadReply();
        if (code != RestartAccepted) return EndReturning(StepFailure(code), true, DownloadRefused);
    }

    control.SendText(command);
    WaitForReply();
    // 125: the data connection is open already; 150: it is about to be.
    code = ReadReply();
    if (code != 150 && code != 125) return EndReturning(StepFailure(code), true, DownloadRefused);
    // A line cut short may have lost the size at its end: none is taken then.
    announcedSize_ = replyLineWhole_ ? AnnouncedSize(replyLine_) : -1;
    switch (TakeDataConnection()) {
    case DataConnection::Accepted:
        return 0;
    case DataConnection::Replied:
        // The server could not open the data connection and says so.
        return EndReturning(ReplyCodeIn(lastReplyCode, 400, 599) ? ErrFtpErrorReply : ErrRequestFailed, true,
                            DownloadRefused);
    default:
        return EndReturning(ErrRequestFailed, true, DownloadRefused);
    }
}

StatusCode CFTPAsync::BlockCall(const char* bytes, std::int32_t length) {
    if (!receiveCallback) return 0;
    return receiveCallback(0, static_cast<std::uint32_t>(length), bytes, receiveContext);
}

StatusCode CFTPAsync::ReceiveBlocks(char* buffer, std::int32_t blockSize, bool direct) {
    std::int64_t total = 0;
    for (;;) {
        std::int32_t received = data.Receive(buffer, blockSize);
        // A receive that failed, or that ended because this client's own
        // connection was closed under it (an abort), is no end of the data.
        if (received < 0 || (received == 0 && !data.connection.IsOpen()))
            return EndDownload(ErrRequestFailed, direct);
        if (received == 0) return EndDownload(direct ? ServerSaysComplete(total) : 0, direct);
        total += received;
        StatusCode stop = BlockCall(buffer, received);
        if (stop != 0) return EndReturning(stop, direct, stop);
    }
}

// The data connection ended: whether the file is whole is the server's word,
// its reply after the transfer (a 426 or 451 there means it was cut), and
// the size its 150 announced. After REST servers announce either the rest
// or the whole file.
StatusCode CFTPAsync::ServerSaysComplete(std::int64_t received) {
    data.Close();
    std::int32_t code = ReadReply();
    if (code != 226 && code != 250) return ErrRequestFailed;
    const auto restart = static_cast<std::int64_t>(restartOffset_);
    if (announcedSize_ >= 0 && received != announcedSize_ && received + restart != announcedSize_)
        return ErrRequestFailed;
    return 0;
}

// The proxy's answer is read as any HTTP response is; only its body reaches
// the callback. The request asks the proxy to keep the connection, so a
// body of known framing ends with its last byte, not when the proxy closes.
StatusCode CFTPAsync::ReadProxyResponse() {
    proxyResponse_.Begin(proxyBuffer_, ProxyBufferSize, receiveCallback, receiveContext, false, data.traceKey);
    // The head as a whole arrives within one wait time-out, as on the HTTP
    // path; the body is bound by the session's deadline alone.
    data.SetDeadline(WaitDeadline());
    for (;;) {
        std::int32_t n =
            data.Receive(proxyResponse_.Space(), static_cast<std::int32_t>(proxyResponse_.Room()));
        // A receive ended by this client's own close (an abort) is a failure.
        if (n < 1) {
            proxyResponse_.Ended(n < 0 || !data.connection.IsOpen());
            break;
        }
        const bool inHead = !proxyResponse_.inBody();
        if (proxyResponse_.Received(static_cast<std::size_t>(n)) == HttpResponseReader::Next::End) break;
        if (inHead && proxyResponse_.inBody()) data.SetDeadline(deadlineMs_);
    }
    data.SetDeadline(deadlineMs_);
    const StatusCode status = proxyResponse_.status();
    // Nothing reached the callback before the body: the download never began.
    if (!proxyResponse_.inBody()) return EndReturning(status, false, DownloadNotStarted);
    return proxyResponse_.stoppedByCallback() ? EndReturning(status, false, status) : EndDownload(status, false);
}

StatusCode CFTPAsync::DownloadViaProxy() {
    // Set together with the proxy; none only when a copy found no memory.
    if (!requestTarget || !serverHost) return EndReturning(ErrOutOfMemory, false, DownloadNotStarted);
    std::int32_t length = 0;
    if (!ComposeProxiedFtpGet(proxyBuffer_, sizeof proxyBuffer_, requestTarget, serverHost, &length))
        return EndReturning(ErrUnsupportedUrl, false, DownloadNotStarted);
    TraceLines(data.traceKey, TraceSent, proxyBuffer_, static_cast<std::size_t>(length));
    if (data.Send(proxyBuffer_, length) != length) return EndReturning(ErrRequestFailed, false, DownloadNotStarted);
    return ReadProxyResponse();
}

}  // namespace quillo
