#include "ftp/ftp_download.h"

#include <cstring>

#include "frame/text.h"
#include "net/winsock_binding.h"
#include "platform/platform.h"
#include "net/status_line.h"

namespace quillo {

namespace {
constexpr int ReplyPolls = 10000;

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

// Index just past the empty line that ends a response head within the
// first length bytes, or 0 when the head is not complete yet.
std::int32_t HeadEnd(const char* bytes, std::int32_t length) {
    for (std::int32_t i = 0; i < length; ++i) {
        if (bytes[i] != '\n') continue;
        if (i + 1 < length && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < length && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// The body length a head announces with Content-Length, or -1 when it
// announces none (or nothing we can read as one): the body then ends when
// the proxy closes. The header lines are [lines, end).
std::int64_t ContentLength(const char* lines, const char* end) {
    static const char Name[] = "content-length:";
    const std::size_t nameLength = sizeof Name - 1;
    for (const char* line = lines; line < end;) {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        if (!lineEnd) lineEnd = end;
        if (static_cast<std::size_t>(lineEnd - line) > nameLength && SameTextIgnoringCase(line, Name, nameLength)) {
            const char* value = line + nameLength;
            while (value < lineEnd && (*value == ' ' || *value == '\t')) ++value;
            const char* digits = value;
            while (value < lineEnd && *value >= '0' && *value <= '9') ++value;
            const std::size_t count = static_cast<std::size_t>(value - digits);
            while (value < lineEnd && (*value == ' ' || *value == '\t' || *value == '\r')) ++value;
            // Nine digits at most, so that the value is an exact 32-bit number.
            if (count == 0 || count > 9 || value != lineEnd) return -1;
            return DecimalValue(digits);
        }
        line = lineEnd + 1;
    }
    return -1;
}
}  // namespace

CFTPAsync::CFTPAsync()
    : receiveContext(0),
      receiveCallback(nullptr),
      localAddress{},
      proxyHost(nullptr),
      serverHost(nullptr),
      requestTarget(nullptr),
      readStatusLine(1),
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
    ReplaceOwned(&requestTarget, url);
    if (path && *path) readStatusLine = std::strcmp(path, "/") == 0 ? 1 : 0;
    return 1;
}

std::int32_t CFTPAsync::ConnectProxy(std::int32_t port, const char* proxyHostText) {
    // A proxy set by name is resolved as the HTTP client resolves its own.
    char address[FtpHostCapacity];
    if (!proxyHostText) return 2;
    if (IsDottedAddress(proxyHostText)) {
        if (CopyText(address, sizeof address, proxyHostText) != std::strlen(proxyHostText)) return 2;
    } else if (ResolveHost(proxyHostText, address, sizeof address) != 0) {
        return 2;
    }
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

void CFTPAsync::WaitForReply() {
    for (int poll = 0; poll < ReplyPolls; ++poll) {
        platform::YieldThread();
        if (control.BytesWaiting() || !control.connection.IsOpen()) return;
    }
}

StatusCode CFTPAsync::Download(const char* path, ReceiveCallback callback, std::uintptr_t context, char* buffer,
                               std::uint32_t capacity, std::uint32_t transferType) {
    receiveCallback = callback;
    receiveContext = context;
    if (!buffer || capacity < FtpDownloadCapacity) {
        FinalCall(ErrOutOfMemory);
        return DownloadNotStarted;
    }
    if (proxyHost) return DownloadViaProxy();

    // The command is made first, so that a path holding a line break (a
    // command of its own smuggled in) ends the download before anything is
    // sent, as a command the server did not accept.
    if (!path) path = "";
    const std::size_t length = std::strlen(path);
    const bool listing = transferType == FtpTypeDirectory || length == 0 || path[length - 1] == '/';
    if (HoldsLineBreak(path) || platform::FormatLine(buffer, capacity, "%s %s%s\r\n", listing ? "LIST" : "RETR",
                                                     path[0] == '/' ? "" : "/", path) < 0) {
        return EndReturning(ErrBadResponse, true, DownloadRefused);
    }
    StatusCode refused = StartDirect(buffer);
    if (refused != 0) return refused;
    return ReceiveBlocks(buffer, static_cast<std::int32_t>(FtpDownloadCapacity), true);
}

StatusCode CFTPAsync::StartDirect(const char* command) {
    if (!OpenDataPort()) {
        FinalCall(ErrNoNetwork);
        return DownloadNotStarted;
    }
    // Always the image type: the bytes reach the caller as the server has
    // them, whatever the URL asked for.
    control.SendText("TYPE I\r\n");
    WaitForReply();
    std::int32_t code = ReadReply();
    if (!ReplyCodeIn(code, 200, 399)) {
        FinalCall(ErrBadResponse);
        return DownloadNotStarted;
    }
    if (code >= 300) return EndReturning(ErrBadResponse, true, DownloadRefused);

    AnnounceDataPort(localAddress, sizeof localAddress);
    WaitForReply();
    if (!ReplyCodeIn(ReadReply(), 200, 299)) return EndReturning(ErrBadResponse, true, DownloadRefused);

    control.SendText(command);
    WaitForReply();
    if (ReadReply() != 150) return EndReturning(ErrBadResponse, true, DownloadRefused);
    // A server that cannot open the data connection says so at once.
    if (control.BytesWaiting() && ReplyCodeIn(ReadReply(), 400, 599))
        return EndReturning(ErrFtpErrorReply, true, DownloadRefused);
    if (!AcceptServerConnection()) return EndReturning(ErrRequestFailed, true, DownloadRefused);
    return 0;
}

StatusCode CFTPAsync::BlockCall(const char* bytes, std::int32_t length) {
    if (!receiveCallback) return 0;
    return receiveCallback(0, static_cast<std::uint32_t>(length), bytes, receiveContext);
}

StatusCode CFTPAsync::ReceiveBlocks(char* buffer, std::int32_t blockSize, bool direct, std::int64_t remaining) {
    for (;;) {
        if (remaining == 0) return EndDownload(0, direct);
        const std::int32_t want =
            remaining > 0 && remaining < blockSize ? static_cast<std::int32_t>(remaining) : blockSize;
        std::int32_t received = data.Receive(buffer, want);
        // A receive that failed, or that ended because this client's own
        // connection was closed under it (an abort), is no end of the data;
        // nor is a close before the announced length.
        if (received < 0 || (received == 0 && (!data.connection.IsOpen() || remaining > 0)))
            return EndDownload(ErrRequestFailed, direct);
        if (received == 0) return EndDownload(0, direct);
        if (remaining > 0) remaining -= received;
        StatusCode stop = BlockCall(buffer, received);
        if (stop != 0) return EndReturning(stop, direct, stop);
    }
}

StatusCode CFTPAsync::ReadProxyHead(ProxyHead* head) {
    std::int32_t filled = 0;
    std::int32_t end = 0;
    while ((end = HeadEnd(proxyBuffer_, filled)) == 0) {
        if (filled == ProxyBufferSize) return ErrBadResponse;  // no head fits
        std::int32_t n = data.Receive(proxyBuffer_ + filled, ProxyBufferSize - filled);
        if (n <= 0) return ErrNoReply;
        filled += n;
    }
    // The status line ends before the head does; terminate it in place.
    char* statusEnd = static_cast<char*>(std::memchr(proxyBuffer_, '\n', static_cast<std::size_t>(end)));
    *statusEnd = 0;
    if (ParseStatusCode(proxyBuffer_) != 200) return ErrBadResponse;
    head->bodyStart = end;
    head->received = filled;
    head->bodyLength = ContentLength(statusEnd + 1, proxyBuffer_ + end);
    return 0;
}

StatusCode CFTPAsync::DownloadViaProxy() {
    // Set together with the proxy; none only when a copy found no memory.
    if (!requestTarget || !serverHost) return EndReturning(ErrOutOfMemory, false, DownloadNotStarted);
    std::int32_t length = -1;
    if (!HoldsLineBreak(requestTarget) && !HoldsLineBreak(serverHost)) {
        length = platform::FormatLine(proxyBuffer_, sizeof proxyBuffer_,
                                      "GET %s HTTP/1.0\r\n"
                                      "User-Agent: Mozilla/2.0 (compatible; MSIE 3.01; Windows NT)\r\n"
                                      "Host: %s\r\n"
                                      "Proxy-Connection: Keep-Alive\r\n"
                                      "\r\n",
                                      requestTarget, serverHost);
    }
    if (length < 0) return EndReturning(ErrUnsupportedUrl, false, DownloadNotStarted);
    if (data.Send(proxyBuffer_, length) != length) return EndReturning(ErrRequestFailed, false, DownloadNotStarted);

    ProxyHead head{0, 0, -1};
    StatusCode failure = ReadProxyHead(&head);
    if (failure != 0) return EndReturning(failure, false, DownloadNotStarted);
    // Body bytes that came in with the head are the first block.
    std::int64_t first = head.received - head.bodyStart;
    if (head.bodyLength >= 0 && first > head.bodyLength) first = head.bodyLength;
    if (first > 0) {
        StatusCode stop = BlockCall(proxyBuffer_ + head.bodyStart, static_cast<std::int32_t>(first));
        if (stop != 0) return EndReturning(stop, false, stop);
    }
    // The request asks the proxy to keep the connection, so a body of known
    // length ends with its last byte, not when the proxy closes.
    return ReceiveBlocks(proxyBuffer_, ProxyBufferSize, false, head.bodyLength < 0 ? -1 : head.bodyLength - first);
}

}  // namespace quillo
