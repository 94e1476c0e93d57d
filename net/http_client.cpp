#include "net/http_client.h"

#include <cstring>

#include "frame/settings.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "net/connect_tunnel.h"
#include "net/tls_words.h"
#include "net/transport_view.h"
#include "platform/platform.h"
#include "quillo/quillo.h"

namespace quillo {

namespace {

constexpr std::size_t UrlHostLimit = sizeof(ParsedUrl::host) - 1;

// The entries the client adds behind the caller's: the first three for a
// GET, all five for a POST.
enum ClientHeader { HostEntry, RefererEntry, AcceptEntry, LengthEntry, TypeEntry, ClientHeaderCount };
const char* const ClientHeaderNames[ClientHeaderCount] = {"Host", "Referer", "Accept", "Content-length",
                                                          "Content-type"};
const char AcceptValue[] = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
const char ProxyLine[] = "Proxy-Connection:  Keep-Alive\r\n";

// The status a transport's result gives a request that could not be opened:
// the one table from the layers' results to the transfer's statuses.
struct ResultStatus {
    IoResult result;
    StatusCode status;
};
constexpr ResultStatus ResultStatuses[] = {
    {IoResult::Done, StatusOk},
    {IoResult::Ended, ErrNoReply},
    {IoResult::Cut, ErrTlsCut},
    {IoResult::TimedOut, ErrNoReply},
    {IoResult::Closed, ErrRequestFailed},
    {IoResult::NoSocket, ErrNoNetwork},
    {IoResult::NotConnected, ErrConnectFailed},
    {IoResult::Failed, ErrRequestFailed},
    {IoResult::Untrusted, ErrTlsUntrusted},
    {IoResult::WrongName, ErrTlsWrongName},
    {IoResult::HandshakeFailed, ErrTlsHandshake},
    {IoResult::TunnelRefused, ErrBadResponse},
};

StatusCode StatusOf(IoResult result) {
    for (const ResultStatus& entry : ResultStatuses)
        if (entry.result == result) return entry.status;
    return ErrRequestFailed;
}

StatusCode FinalCallOf(ReceiveCallback callback, std::uintptr_t context, StatusCode status) {
    return callback(status, 0, nullptr, context);
}

// Whether the caller's lines reach a proxy with a Proxy-Connection line of
// their own (a "Connection" goes there as one): it stands for the client's.
bool CallerSendsProxyConnection(const HeaderTable* table) {
    if (!table) return false;
    for (std::int32_t i = 0; i < table->count && i < HeaderSlots; ++i)
        if (std::strncmp(table->names[i], "Connection", sizeof "Connection") == 0) return true;
    return HeaderTableHolds(table, "Proxy-Connection");
}

}  // namespace

bool HeaderTableHolds(const HeaderTable* table, const char* name) {
    for (std::int32_t i = 0; i < table->count && i < HeaderSlots; ++i)
        if (SameTextIgnoringCase(table->names[i], name, HeaderTextCapacity)) return true;
    return false;
}

std::atomic<TlsTransportMaker> tlsTransportMaker{nullptr};

CHTTPAsync::CHTTPAsync()
    : receiveContext(0),
      receiveCallback(nullptr),
      url(nullptr),
      headers(nullptr),
      proxyHost(nullptr),
      proxyPort(-1),
      headReading(HeadReading::AsItArrives) {}

CHTTPAsync::~CHTTPAsync() {
    DropChain();
    ModuleFree(proxyHost);
}

void CHTTPAsync::SetProxy(const char* host, std::int32_t port) {
    if (!host) return;
    ModuleFree(proxyHost);
    std::size_t length = BoundedLength(host, SIZE_MAX);
    proxyHost = static_cast<char*>(ModuleAllocate(length + 1));
    // Without memory for the copy the client has no proxy.
    if (proxyHost) CopyText(proxyHost, length + 1, host);
    proxyPort = port;
}

void CHTTPAsync::SetTraceKey(const void* key) {
    traceKey_ = key;
    socket.SetTraceKey(key);
}

void CHTTPAsync::BeginRequest(const ParsedUrl* requestUrl, ReceiveCallback callback, HeaderTable* table,
                              std::uintptr_t context) {
    receiveCallback = callback;
    receiveContext = context;
    DropChain();
    socket.SetDeadline(requestDeadline_);
    url = requestUrl;
    headers = table;
    connectReason_.Clear();
    failureIsStatusLine_ = false;
    proxyAuthorization_[0] = 0;
}

RequestRoute CHTTPAsync::Route() const {
    // https always speaks to the server itself, through the proxy's tunnel
    // when there is a proxy to connect to.
    if (url->scheme == SchemeHttps)
        return proxyHost && proxyPort >= 1 ? RequestRoute::InTunnel : RequestRoute::Direct;
    return proxyHost ? RequestRoute::ThroughProxy : RequestRoute::Direct;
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
        referer.Add(SchemePrefixOf(url));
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

void CHTTPAsync::TakeProxyAuthorization() {
    if (!headers || Route() != RequestRoute::InTunnel) return;
    for (std::int32_t i = 0; i < headers->count && i < HeaderSlots; ++i)
        if (SameTextIgnoringCase(headers->names[i], "Proxy-Authorization", HeaderTextCapacity))
            CopyText(proxyAuthorization_, sizeof proxyAuthorization_, headers->values[i]);
}

void CHTTPAsync::EmptyTable() {
    std::memset(headers->names, 0, sizeof headers->names);
    std::memset(headers->values, 0, sizeof headers->values);
    headers->count = 0;
}

StatusCode CHTTPAsync::FinalCall(StatusCode status) { return FinalCallOf(receiveCallback, receiveContext, status); }

StatusCode CHTTPAsync::EndWith(StatusCode status) {
    Close();
    DropChain();
    return FinalCall(status);
}

StatusCode CHTTPAsync::StopWith(StatusCode status) {
    EndWith(status);
    return status;
}

void CHTTPAsync::DropChain() {
    delete chain_;
    chain_ = nullptr;
}

StatusCode CHTTPAsync::MakeChain(bool throughProxy) {
    if (url->scheme != SchemeHttps) return StatusOk;
    // TLS owns what it wraps; the socket is the client's, so the layer
    // beneath TLS only speaks through it.
    Transport* below = throughProxy ? static_cast<Transport*>(new ConnectTunnel(socket, proxyAuthorization_))
                                    : static_cast<Transport*>(new TransportView(socket));
    if (!below) return ErrOutOfMemory;
    const TlsTransportMaker maker = tlsTransportMaker.load();
    chain_ = maker ? maker(below, tls_) : MakeTlsTransport(below, tls_);
    if (!chain_) return ErrOutOfMemory;
    chain_->SetTraceKey(traceKey_);
    chain_->SetDeadline(requestDeadline_);
    return StatusOk;
}

StatusCode CHTTPAsync::OpenConnection() {
    const bool viaProxy = proxyHost && proxyPort >= 1;
    char host[sizeof(ParsedUrl::host)];
    CopyText(host, sizeof host, viaProxy ? proxyHost : url->host);
    const std::int32_t port = viaProxy ? proxyPort : url->port;
    char dotted[sizeof socket.remoteHost];
    if (socket.AddressOf(host, dotted, sizeof dotted) != 0) return StopWith(ErrConnectFailed);
    StatusCode status = MakeChain(viaProxy);
    if (status != StatusOk) return StopWith(status);
    const Endpoint endpoint = {url->host, url->port, dotted, port};
    const IoResult opened = Top().Open(endpoint);
    if (opened == IoResult::Done) return StatusOk;
    // The layer that failed knows why: no socket, the certificate, the
    // proxy's refusal of the tunnel.
    const char* reason = Top().FailureReason();
    if (reason && reason[0]) connectReason_.Say(reason);
    failureIsStatusLine_ = opened == IoResult::TunnelRefused && reason && HttpStatusCode(reason, std::strlen(reason)) != 0;
    return StopWith(StatusOf(opened));
}

StatusCode CHTTPAsync::Get(const ParsedUrl* requestUrl, ReceiveCallback callback, HeaderTable* table,
                           void* buffer, std::uint32_t capacity, std::uintptr_t context) {
    if (!callback) return ErrBadArgument;
    if (!buffer || capacity < ReceiveBufferSize) return FinalCallOf(callback, context, ErrOutOfMemory);
    if (!requestUrl) return FinalCallOf(callback, context, ErrBadArgument);
    BeginRequest(requestUrl, callback, table, context);
    const RequestRoute route = Route();

    // A table without room for the client's three is refused whole rather
    // than sent in part. Fifteen lines always fit the request text.
    if (table && !AddClientHeaders(false, 0, nullptr)) return FinalCall(ErrBadArgument);
    const bool proxyLine = route == RequestRoute::ThroughProxy && !CallerSendsProxyConnection(table);
    TakeProxyAuthorization();
    TextBuilder lines(requestText, sizeof requestText);
    ComposeHeaderLines(table, route, lines);
    if (table) EmptyTable();
    if (lines.cut) return FinalCall(ErrBadArgument);

    StatusCode status = OpenConnection();
    if (status != StatusOk) return status;

    // The request line and the header lines go out in one send, so that a
    // busy server never sees a request in two segments.
    char* text = static_cast<char*>(buffer);
    TextBuilder request(text, capacity);
    ComposeRequestTarget("GET ", url, route, request);
    request.Add(" HTTP/1.0\r\n");
    if (proxyLine) request.Add(ProxyLine);
    request.Add(requestText);
    // A request that did not go fails at once, with no wait for a reply.
    if (request.cut) return StopWith(ErrRequestFailed);
    TraceLines(traceKey_, TraceSent, text, static_cast<std::size_t>(request.Length()));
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
    const RequestRoute route = Route();
    if (table && !AddClientHeaders(true, length, contentType)) return FinalCall(ErrBadArgument);

    // Composed before connecting, so that a request too long for the text is
    // refused with nothing sent.
    TextBuilder request(requestText, sizeof requestText);
    ComposeRequestTarget("POST ", url, route, request);
    request.Add(" HTTP/1.0");
    request.Add("\r\n");
    TakeProxyAuthorization();
    ComposeHeaderLines(table, route, request);
    // Emptied before anything can fail: the client's own lines left in the
    // caller's table would go out as the caller's in the next request.
    if (table) EmptyTable();
    if (request.cut) return FinalCall(ErrBadArgument);

    StatusCode status = OpenConnection();
    if (status != StatusOk) return status;
    TraceLines(traceKey_, TraceSent, requestText, static_cast<std::size_t>(request.Length()));
    bool sent = SendWhole(requestText, request.Length());
    if (sent && length > 0) sent = SendWhole(static_cast<const char*>(body), length);
    if (!sent) return StopWith(ErrRequestFailed);
    return ReadResponse(static_cast<char*>(buffer));
}

bool CHTTPAsync::SendWhole(const char* data, std::int32_t length) {
    Top().SetDeadline(requestDeadline_);
    return Top().Write(data, static_cast<std::size_t>(length)) == IoResult::Done;
}

std::uint64_t CHTTPAsync::WaitDeadline() const { return WaitDeadlineWithin(requestDeadline_); }

StatusCode CHTTPAsync::ReadResponse(char* buffer) {
    Transport& from = Top();
    response_.Begin(buffer, ReceiveBufferSize, receiveCallback, receiveContext, true, traceKey_);
    // The head as a whole arrives within one wait time-out; the body is
    // bound by the request's deadline alone.
    from.SetDeadline(WaitDeadline());
    for (;;) {
        const bool oneByte = headReading == HeadReading::OneByteAtATime && !response_.inBody();
        std::size_t n = 0;
        const IoResult read = from.Read(response_.Space(), oneByte ? 1 : response_.Room(), &n);
        if (read != IoResult::Done) {
            // Ended is the peer's own end of the stream; a TLS connection
            // that ended without close_notify was cut, whatever TCP said.
            response_.Ended(read != IoResult::Ended && read != IoResult::Cut, read != IoResult::Cut);
            if (response_.status() == ErrTlsCut) {
                char words[HttpReasonCapacity];
                SayTlsProblem(words, sizeof words, TlsProblem::Cut, nullptr);
                const char* reason = from.FailureReason();
                connectReason_.Say(reason && reason[0] ? reason : words);
            }
            break;
        }
        const bool inHead = !response_.inBody();
        if (response_.Received(n) == HttpResponseReader::Next::End) break;
        if (inHead && response_.inBody()) from.SetDeadline(requestDeadline_);
    }
    return response_.stopped() ? StopWith(response_.status()) : EndWith(response_.status());
}

}  // namespace quillo
