#include "net/http_client.h"

#include <cstring>

#include "frame/settings.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "quillo/quillo.h"
#include "net/winsock_binding.h"
#include "platform/platform.h"

namespace quillo {

namespace {

// Every received block, the header block included, fits the transfer's
// receive buffer.
constexpr std::int32_t HeaderTextLimit = HeaderTextCapacity - 1;
constexpr std::int32_t HttpDefaultPort = 80;
constexpr std::size_t UrlHostLimit = sizeof(ParsedUrl::host) - 1;
constexpr std::size_t UrlPathLimit = sizeof(ParsedUrl::path) - 1;

// The entries the client adds behind the caller's: the first three for a
// GET, all five for a POST.
enum ClientHeader { HostEntry, RefererEntry, AcceptEntry, LengthEntry, TypeEntry, ClientHeaderCount };
const char* const ClientHeaderNames[ClientHeaderCount] = {"Host", "Referer", "Accept", "Content-length",
                                                          "Content-type"};
const char AcceptValue[] = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
const char ProxyLine[] = "Proxy-Connection:  Keep-Alive\r\n";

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
    // A URL's path as a request target carries it (EncodeRequestTarget); a
    // line break in it would end the request line, and marks the text cut.
    void AddTarget(const char* text, std::size_t maxLength) {
        if (HoldsLineBreak(text)) {
            cut = true;
            return;
        }
        std::size_t wanted = EncodeRequestTarget(text, BoundedLength(text, maxLength), out + length, capacity - length);
        std::size_t kept = BoundedLength(out + length, wanted);
        length += kept;
        if (kept < wanted) cut = true;
    }
    std::int32_t Length() const { return static_cast<std::int32_t>(length); }

    char* out;
    std::size_t capacity;
    std::size_t length = 0;
    bool cut = false;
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

// Whether the caller's lines reach a proxy with a Proxy-Connection line of
// their own (a "Connection" goes there as one): it stands for the client's.
bool CallerSendsProxyConnection(const HeaderTable* table) {
    if (!table) return false;
    for (std::int32_t i = 0; i < table->count && i < HeaderSlots; ++i)
        if (std::strncmp(table->names[i], "Connection", sizeof "Connection") == 0) return true;
    return HeaderTableHolds(table, "Proxy-Connection");
}

// The URL's host, with ":port" when the port is not HTTP's own: what a Host
// line and the absolute form of a request line name.
void AddAuthority(const ParsedUrl* url, TextBuilder& text) {
    text.Add(url->host, UrlHostLimit);
    if (url->port == HttpDefaultPort) return;
    char port[16];
    platform::FormatLine(port, sizeof port, ":%d", static_cast<int>(url->port));
    text.Add(port);
}

// The start of a request line: the method and, for a proxy, the absolute
// form's scheme and authority, then the path.
void ComposeRequestTarget(const char* method, const ParsedUrl* url, bool proxySet, TextBuilder& text) {
    text.Add(method);
    if (proxySet) {
        text.Add("http://");
        AddAuthority(url, text);
    }
    text.AddTarget(url->path, UrlPathLimit);
}

// Connect's socket() has just failed on this thread: its error says why.
void SayWhyNoSocket(HttpReason* reason) {
    const int error = winsockTable.WSAGetLastError();
    if (error == winsock::WsaEMFile) {
        reason->Say("the socket could not be made: too many open sockets");
    } else if (error == winsock::WsaENoBufs) {
        reason->Say("the socket could not be made: no buffer space");
    } else {
        char words[HttpReasonCapacity];
        platform::FormatLine(words, sizeof words, "the socket could not be made (Winsock error %d)", error);
        reason->Say(words);
    }
}

}  // namespace

bool HeaderTableHolds(const HeaderTable* table, const char* name) {
    for (std::int32_t i = 0; i < table->count && i < HeaderSlots; ++i)
        if (SameTextIgnoringCase(table->names[i], name, HeaderTextCapacity)) return true;
    return false;
}

CHTTPAsync::CHTTPAsync()
    : receiveContext(0),
      receiveCallback(nullptr),
      url(nullptr),
      headers(nullptr),
      proxyHost(nullptr),
      proxyPort(-1),
      requestText{},
      headReading(HeadReading::AsItArrives) {}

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
    SetDeadline(requestDeadline_);
    url = requestUrl;
    headers = table;
    connectReason_.Clear();
}

bool CHTTPAsync::AddClientHeaders(bool post, std::int32_t bodyLength, const char* contentType) {
    if (headers->count < 0 || headers->count > HeaderSlots) return false;
    // The client computes the length of its body; a caller's would say
    // something else or say it twice.
    if (post && HeaderTableHolds(headers, ClientHeaderNames[LengthEntry])) return false;
    // A caller's line of one of these names stands for the client's: with
    // two a server picks either.
    const int ours = post ? ClientHeaderCount : AcceptEntry + 1;
    bool held[ClientHeaderCount] = {};
    std::int32_t needed = 0;
    for (int entry = 0; entry < ours; ++entry) {
        held[entry] = HeaderTableHolds(headers, ClientHeaderNames[entry]);
        if (!held[entry]) ++needed;
    }
    if (headers->count > HeaderSlots - needed) return false;
    // The value of the client's new entry, or none where the caller's stands.
    auto valueOf = [&](int entry) -> char* {
        if (held[entry]) return nullptr;
        std::int32_t k = headers->count++;
        CopyText(headers->names[k], HeaderTextCapacity, ClientHeaderNames[entry]);
        return headers->values[k];
    };
    if (char* value = valueOf(HostEntry)) {
        TextBuilder host(value, HeaderTextCapacity);
        AddAuthority(url, host);
    }
    if (char* value = valueOf(RefererEntry)) {
        TextBuilder referer(value, HeaderTextCapacity);
        referer.Add("http://");
        referer.Add(url->host, UrlHostLimit);
        referer.Add("/");
    }
    if (char* value = valueOf(AcceptEntry)) CopyText(value, HeaderTextCapacity, AcceptValue);
    if (!post) return true;
    if (char* value = valueOf(LengthEntry))
        platform::FormatLine(value, HeaderTextCapacity, "%d", static_cast<int>(bodyLength));
    if (char* value = valueOf(TypeEntry)) CopyText(value, HeaderTextCapacity, contentType ? contentType : "text/plain");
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
    char dotted[sizeof remoteHost];
    std::int32_t result = AddressOf(host, dotted, sizeof dotted) == 0 ? Connect(port, dotted) : 2;
    if (result == 0) return StatusOk;
    if (result == 1) SayWhyNoSocket(&connectReason_);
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
    const bool proxyLine = proxySet && !CallerSendsProxyConnection(table);
    TextBuilder lines(requestText, sizeof requestText);
    ComposeHeaderLines(table, proxySet, lines);
    if (table) EmptyTable();
    if (lines.cut) return FinalCall(ErrBadArgument);

    StatusCode status = OpenConnection();
    if (status != StatusOk) return status;

    // The request line and the header lines go out in one send, so that a
    // busy server never sees a request in two segments.
    char* text = static_cast<char*>(buffer);
    TextBuilder request(text, capacity);
    ComposeRequestTarget("GET ", url, proxySet, request);
    request.Add(" HTTP/1.0\r\n");
    if (proxyLine) request.Add(ProxyLine);
    request.Add(requestText);
    // A request that did not go fails at once, with no wait for a reply.
    if (request.cut) return StopWith(ErrRequestFailed);
    TraceLines(traceKey, TraceSent, text, static_cast<std::size_t>(request.Length()));
    if (!SendWhole(text, request.Length())) return StopWith(ErrRequestFailed);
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
    // Emptied before anything can fail: the client's own lines left in the
    // caller's table would go out as the caller's in the next request.
    if (table) EmptyTable();
    if (request.cut) return FinalCall(ErrBadArgument);

    StatusCode status = OpenConnection();
    if (status != StatusOk) return status;
    TraceLines(traceKey, TraceSent, requestText, static_cast<std::size_t>(request.Length()));
    bool sent = SendWhole(requestText, request.Length());
    // Send would take a length below 1 as "send the data as a text", which
    // a body is not.
    if (sent && length > 0) sent = SendWhole(static_cast<const char*>(body), length);
    if (!sent) return StopWith(ErrRequestFailed);
    return ReadResponse(static_cast<char*>(buffer));
}

bool CHTTPAsync::SendWhole(const char* data, std::int32_t length) {
    SetDeadline(requestDeadline_);
    return Send(data, length) == length;
}

std::uint64_t CHTTPAsync::WaitDeadline() const { return WaitDeadlineWithin(requestDeadline_); }

StatusCode CHTTPAsync::ReadResponse(char* buffer) {
    response_.Begin(buffer, ReceiveBufferSize, receiveCallback, receiveContext, true, traceKey);
    // The head as a whole arrives within one wait time-out; the body is
    // bound by the request's deadline alone.
    SetDeadline(WaitDeadline());
    for (;;) {
        const bool oneByte = headReading == HeadReading::OneByteAtATime && !response_.inBody();
        std::int32_t n = Receive(response_.Space(), oneByte ? 1 : static_cast<std::int32_t>(response_.Room()));
        if (n < 1) {
            response_.Ended(n < 0);
            break;
        }
        const bool inHead = !response_.inBody();
        if (response_.Received(static_cast<std::size_t>(n)) == HttpResponseReader::Next::End) break;
        if (inHead && response_.inBody()) SetDeadline(requestDeadline_);
    }
    return response_.stopped() ? StopWith(response_.status()) : EndWith(response_.status());
}

}  // namespace quillo
