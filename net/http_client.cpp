#include "net/http_client.h"

#include <cstring>

#include "frame/text.h"
#include "net/winsock_binding.h"
#include "platform/platform.h"

namespace quillo {

namespace {

// Every received block, the header block included, fits the transfer's
// receive buffer.
constexpr std::int32_t ReceiveBlockSize = static_cast<std::int32_t>(ReceiveBufferSize);
constexpr std::int32_t HeaderTextLimit = HeaderTextCapacity - 1;
constexpr std::size_t UrlHostLimit = sizeof(ParsedUrl::host) - 1;
constexpr std::size_t UrlPathLimit = sizeof(ParsedUrl::path) - 1;

const char AcceptValue[] = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
const char ProxyLine[] = "Proxy-Connection:  Keep-Alive\r\n";

// The status line ends with its line feed.
const char* const StatusLineEnds[] = {"\n"};
const std::int32_t StatusLineEndLengths[] = {1};
// The header block ends with its empty line, whichever line ends the server
// uses; matched over the end of the status line too, so that a response
// without header lines has the empty line alone as its header block.
const char* const HeaderBlockEnds[] = {"\r\n\r\n", "\n\n", "\r\r", "\n\r\n"};
const std::int32_t HeaderBlockEndLengths[] = {4, 2, 2, 3};
constexpr std::int32_t HeaderBlockEndCount = 4;

// Composes a text piece by piece into a buffer of fixed capacity; a piece
// that does not fit whole is cut and marks the text as cut.
struct TextBuilder {
    TextBuilder(char* out, std::size_t capacity) : out(out), capacity(capacity) { out[0] = 0; }
    void Add(const char* text, std::size_t maxLength = SIZE_MAX) {
        std::size_t wanted = BoundedLength(text, maxLength);
        std::size_t kept = CopyText(out + length, capacity - length, text, wanted);
        length += kept;
        if (kept < wanted) cut = true;
    }
    std::int32_t Length() const { return static_cast<std::int32_t>(length); }

    char* out;
    std::size_t capacity;
    std::size_t length = 0;
    bool cut = false;
};

// The last bytes seen, for matching line ends that may begin in the block
// before.
class RecentBytes {
public:
    static constexpr std::int32_t Size = 8;
    void Push(char byte) {
        if (count_ == Size) {
            std::memmove(bytes_, bytes_ + 1, Size - 1);
            --count_;
        }
        bytes_[count_++] = byte;
    }
    bool EndsWith(const char* text, std::int32_t length) const {
        return length > 0 && length <= count_ &&
               std::memcmp(bytes_ + count_ - length, text, static_cast<std::size_t>(length)) == 0;
    }

private:
    char bytes_[Size] = {};
    std::int32_t count_ = 0;
};

StatusCode FinalCallOf(ReceiveCallback callback, std::uintptr_t context, StatusCode status) {
    return callback(status, 0, nullptr, context);
}

// The header lines of the table and the empty line that ends them. A
// caller's "Connection" goes to a proxy as "Proxy-connection".
void ComposeHeaderLines(const HeaderTable* table, bool proxySet, TextBuilder& text) {
    if (table) {
        for (std::int32_t i = 0; i < table->count && i < HeaderSlots; ++i) {
            const char* name = table->names[i];
            if (proxySet && std::strncmp(name, "Connection", sizeof "Connection") == 0) name = "Proxy-connection";
            text.Add(name, HeaderTextLimit);
            text.Add(": ");
            text.Add(table->values[i], HeaderTextLimit);
            text.Add("\r\n");
        }
    }
    text.Add("\r\n");
}

// The start of a request line: the method and, for a proxy, the absolute
// form's scheme and host, then the path. The URL's port is not sent.
void ComposeRequestTarget(const char* method, const ParsedUrl* url, bool proxySet, TextBuilder& text) {
    text.Add(method);
    if (proxySet) {
        text.Add("http://");
        text.Add(url->host, UrlHostLimit);
    }
    text.Add(url->path, UrlPathLimit);
}

}  // namespace

CHTTPAsync::CHTTPAsync()
    : receiveContext(0),
      receiveCallback(nullptr),
      url(nullptr),
      headers(nullptr),
      proxyHost(nullptr),
      proxyPort(-1),
      requestText{},
      headReading(HeadReading::PeekAhead) {}

CHTTPAsync::~CHTTPAsync() { ModuleFree(proxyHost); }

void CHTTPAsync::SetProxy(const char* host, std::int32_t port) {
    if (!host) return;
    ModuleFree(proxyHost);
    std::size_t length = BoundedLength(host, SIZE_MAX);
    proxyHost = static_cast<char*>(ModuleAllocate(length + 1));
    // Without memory for the copy the client has no proxy.
    if (proxyHost) CopyText(proxyHost, length + 1, host);
    proxyPort = port;
}

void CHTTPAsync::BeginRequest(const ParsedUrl* requestUrl, ReceiveCallback callback, HeaderTable* table,
                              std::uintptr_t context) {
    receiveCallback = callback;
    receiveContext = context;
    url = requestUrl;
    headers = table;
}

bool CHTTPAsync::AddClientHeaders(bool post, std::int32_t bodyLength, const char* contentType) {
    const std::int32_t needed = post ? 5 : 3;
    if (headers->count < 0 || headers->count > HeaderSlots - needed) return false;
    auto append = [this](const char* name) -> TextBuilder {
        std::int32_t k = headers->count++;
        CopyText(headers->names[k], HeaderTextCapacity, name);
        return TextBuilder(headers->values[k], HeaderTextCapacity);
    };
    append("Host").Add(url->host, UrlHostLimit);
    TextBuilder referer = append("Referer");
    referer.Add("http://");
    referer.Add(url->host, UrlHostLimit);
    referer.Add("/");
    append("Accept").Add(AcceptValue);
    if (!post) return true;
    TextBuilder length = append("Content-length");
    platform::FormatLine(length.out, HeaderTextCapacity, "%d", static_cast<int>(bodyLength));
    append("Content-type").Add(contentType ? contentType : "text/plain");
    return true;
}

void CHTTPAsync::EmptyTable() {
    std::memset(headers->names, 0, sizeof headers->names);
    std::memset(headers->values, 0, sizeof headers->values);
    headers->count = 0;
}

StatusCode CHTTPAsync::FinalCall(StatusCode status) { return FinalCallOf(receiveCallback, receiveContext, status); }

StatusCode CHTTPAsync::EndWith(StatusCode status) {
    Close();
    return FinalCall(status);
}

StatusCode CHTTPAsync::StopWith(StatusCode status) {
    EndWith(status);
    return status;
}

StatusCode CHTTPAsync::OpenConnection() {
    const bool viaProxy = proxyHost && proxyPort >= 1;
    char host[sizeof(ParsedUrl::host)];
    CopyText(host, sizeof host, viaProxy ? proxyHost : url->host);
    const std::int32_t port = viaProxy ? proxyPort : url->port;
    std::int32_t result;
    char dotted[sizeof remoteHost];
    if (IsDottedAddress(host))
        result = Connect(port, host);
    else
        result = ResolveHost(host, dotted, sizeof dotted) == 0 ? Connect(port, dotted) : 2;
    if (result == 0) return StatusOk;
    const StatusCode status = result == 1 ? ErrNoNetwork : result == 2 ? ErrConnectFailed : ErrRequestFailed;
    return StopWith(status);
}

StatusCode CHTTPAsync::Get(const ParsedUrl* requestUrl, ReceiveCallback callback, HeaderTable* table,
                           void* buffer, std::uint32_t capacity, std::uintptr_t context) {
    if (!callback) return ErrBadArgument;
    if (!buffer || capacity < ReceiveBufferSize) return FinalCallOf(callback, context, ErrOutOfMemory);
    if (!requestUrl) return FinalCallOf(callback, context, ErrBadArgument);
    BeginRequest(requestUrl, callback, table, context);
    const bool proxySet = proxyHost != nullptr;

    // A table without room for the client's three is refused whole rather
    // than sent in part. Fifteen lines always fit the request text.
    if (table && !AddClientHeaders(false, 0, nullptr)) return FinalCall(ErrBadArgument);
    TextBuilder lines(requestText, sizeof requestText);
    ComposeHeaderLines(table, proxySet, lines);
    if (table) EmptyTable();
    if (lines.cut) return FinalCall(ErrBadArgument);

    StatusCode status = OpenConnection();
    if (status != StatusOk) return status;

    char* text = static_cast<char*>(buffer);
    TextBuilder requestLine(text, capacity);
    ComposeRequestTarget("GET ", url, proxySet, requestLine);
    requestLine.Add(" HTTP/1.0\r\n");
    if (proxySet) requestLine.Add(ProxyLine);
    Send(text, requestLine.Length());
    Send(requestText, lines.Length());
    return ReadResponse(text);
}

StatusCode CHTTPAsync::Post(const ParsedUrl* requestUrl, ReceiveCallback callback, HeaderTable* table,
                            const void* body, std::int32_t length, const char* contentType, void* buffer,
                            std::uint32_t capacity, std::uintptr_t context) {
    if (!callback) return ErrBadArgument;
    if (!buffer || capacity < ReceiveBufferSize) return FinalCallOf(callback, context, ErrOutOfMemory);
    if (!requestUrl || (!body && length > 0)) return FinalCallOf(callback, context, ErrBadArgument);
    BeginRequest(requestUrl, callback, table, context);
    const bool proxySet = proxyHost != nullptr;
    if (table && !AddClientHeaders(true, length, contentType)) return FinalCall(ErrBadArgument);

    // Composed before connecting, so that a request too long for the text is
    // refused with nothing sent.
    std::memset(requestText, 0, sizeof requestText);
    TextBuilder request(requestText, sizeof requestText);
    ComposeRequestTarget("POST ", url, proxySet, request);
    request.Add(" HTTP/1.0");
    request.Add("\r\n");
    ComposeHeaderLines(table, proxySet, request);
    if (request.cut) return FinalCall(ErrBadArgument);

    StatusCode status = OpenConnection();
    if (status != StatusOk) return status;
    Send(requestText, request.Length());
    if (table) EmptyTable();
    // Send would take a length below 1 as "send the data as a text", which
    // a body is not.
    if (length > 0) Send(static_cast<const char*>(body), length);
    return ReadResponse(static_cast<char*>(buffer));
}

StatusCode CHTTPAsync::ReadResponse(char* buffer) {
    bool ended = false;
    std::int32_t count = ReadUntilAny(buffer, StatusLineCapacity, StatusLineEnds, StatusLineEndLengths, 1,
                                      nullptr, 0, &ended);
    if (count < 1) return EndWith(ErrNoReply);
    // The end of the status line, for an empty line right after it.
    char statusEnd[RecentBytes::Size];
    const std::int32_t statusEndLength = count < RecentBytes::Size ? count : RecentBytes::Size;
    std::memcpy(statusEnd, buffer + count - statusEndLength, static_cast<std::size_t>(statusEndLength));
    StatusCode result = receiveCallback(StatusOk, static_cast<std::uint32_t>(count), buffer, receiveContext);
    if (result != StatusOk) return StopWith(result);

    // A header block that does not end within the buffer is no reply: the
    // rest of it would otherwise be taken for the body.
    count = ReadUntilAny(buffer, ReceiveBlockSize, HeaderBlockEnds, HeaderBlockEndLengths, HeaderBlockEndCount,
                         statusEnd, statusEndLength, &ended);
    if (count < 1 || !ended) return EndWith(ErrNoReply);
    result = receiveCallback(StatusOk, static_cast<std::uint32_t>(count), buffer, receiveContext);
    if (result != StatusOk) return StopWith(result);

    for (;;) {
        count = Receive(buffer, ReceiveBlockSize);
        // One final call: what the callback makes of the end (a body short
        // of its length) is its own result, not a reason to call again.
        if (count == 0) return EndWith(StatusOk);
        // The length is checked by the callback's side; a body cut short by
        // a failed receive must not pass for its end.
        if (count < 0) {
            return StopWith(ErrRequestFailed);
        }
        result = receiveCallback(StatusOk, static_cast<std::uint32_t>(count), buffer, receiveContext);
        if (result != StatusOk) return StopWith(result);
    }
}

std::int32_t CHTTPAsync::FetchHeadBytes(char* buffer, std::int32_t room) {
    return headReading == HeadReading::OneByteAtATime ? Receive(buffer, 1) : Peek(buffer, room);
}

bool CHTTPAsync::ConsumePeeked(char* buffer, std::int32_t count) {
    while (count > 0) {
        std::int32_t n = Receive(buffer, count);
        if (n < 1) return false;
        buffer += n;
        count -= n;
    }
    return true;
}

std::int32_t CHTTPAsync::ReadUntilAny(char* buffer, std::int32_t capacity, const char* const* terminators,
                                      const std::int32_t* lengths, std::int32_t number, const char* preceding,
                                      std::int32_t precedingLength, bool* ended) {
    *ended = false;
    if (!buffer || capacity < 1) return 0;
    RecentBytes recent;
    for (std::int32_t i = 0; i < precedingLength; ++i) recent.Push(preceding[i]);
    std::int32_t have = 0;
    bool found = false;
    while (!found && have < capacity - 1) {
        std::int32_t n = FetchHeadBytes(buffer + have, capacity - 1 - have);
        std::int32_t used = 0;
        while (used < n && !found) {
            recent.Push(buffer[have + used++]);
            for (std::int32_t k = 0; k < number && !found; ++k) found = recent.EndsWith(terminators[k], lengths[k]);
        }
        if (n < 1 || (headReading == HeadReading::PeekAhead && !ConsumePeeked(buffer + have, used))) {
            buffer[0] = 0;
            return 0;
        }
        have += used;
    }
    buffer[have] = 0;
    *ended = found;
    return have;
}

}  // namespace quillo
