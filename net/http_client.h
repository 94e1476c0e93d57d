// CHTTPAsync: the HTTP/1.0 client. One request per connection: it adds its
// own request headers to the caller's table, connects to the server or to an
// HTTP proxy, sends a GET or a POST and hands the response to a receive
// callback: the status line, then the header block up to and including its
// empty line, then the body in blocks, without its chunked framing and
// ending exactly where the head says it ends.
//
// The client holds its socket and speaks to the top of a transport chain
// made for each request: the socket itself (http, directly or through a
// proxy), TLS over the socket (https), or TLS over a CONNECT tunnel through
// the proxy (https through a proxy). Every byte of every layer moves through
// the socket, so closing it from another thread ends whatever waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/http_request.h"
#include "net/http_response.h"
#include "net/protocol_client.h"
#include "net/receive_callback.h"
#include "net/socket_client.h"
#include "net/tls.h"
#include "quillo/interfaces.h"

namespace quillo {

constexpr std::int32_t RequestTextCapacity = 4096;

// Whether one of the table's entries has the name, letter case aside.
bool HeaderTableHolds(const HeaderTable* table, const char* name);

// How the head is taken from the socket. The default takes what has arrived
// and hands the body bytes that came with the head over as the first body
// block; one byte at a time takes exactly the head's bytes and leaves the
// body's in the socket.
enum class HeadReading {
    AsItArrives,     // whole receives into the buffer
    OneByteAtATime,  // one receive per byte
};

// Makes the TLS layer of https requests (MakeTlsTransport when none is set);
// tests put a stand-in here.
using TlsTransportMaker = Transport* (*)(Transport* below, const TlsSettings& settings);
extern std::atomic<TlsTransportMaker> tlsTransportMaker;

class CHTTPAsync : public ProtocolClient {
public:
    CHTTPAsync();
    // Frees the proxy host and what is left of a chain; the owner closes the
    // connection first.
    ~CHTTPAsync() override;
    CHTTPAsync(const CHTTPAsync&) = delete;
    CHTTPAsync& operator=(const CHTTPAsync&) = delete;
    void CloseConnections() override { Close(); }

    // A none host changes nothing. A host with a port below 1 keeps the
    // proxy form of http requests while the connection goes to the server.
    void SetProxy(const char* host, std::int32_t port);
    // How https requests check the server: the chain and name, against the
    // system's store or a CA file's certificates.
    void SetTlsSettings(const TlsSettings& settings) { tls_ = settings; }
    // What the trace names this client's lines with.
    void SetTraceKey(const void* key);

    // The outcome reaches the callback's final call; the result is the
    // connection failure's status, the value a block call stopped with, or
    // what the final call returned. The buffer (at least 32768 bytes) takes
    // the request line and every received block.
    StatusCode Get(const ParsedUrl* url, ReceiveCallback callback, HeaderTable* headers, void* buffer,
                   std::uint32_t capacity, std::uintptr_t context);
    StatusCode Post(const ParsedUrl* url, ReceiveCallback callback, HeaderTable* headers, const void* body,
                    std::int32_t length, const char* contentType, void* buffer, std::uint32_t capacity,
                    std::uintptr_t context);
    // Closes the socket: safe from another thread to cut a request short,
    // whichever layer waits on it. As C_WSClient's Close.
    std::int32_t Close() { return socket.Close(); }
    // A time (platform::MonotonicMs) by which the whole request ends; 0 for
    // none. Every wait of the request ends by then too.
    void SetRequestDeadline(std::uint64_t deadlineMs) { requestDeadline_ = deadlineMs; }
    // The head of the response being read: its status and body framing.
    const HttpHead& responseHead() const { return response_.head(); }
    // What went wrong, in words, when the request failed for a reason the
    // peer's bytes or the system gave (a response refused for its form, no
    // socket, a certificate refused); empty otherwise.
    const char* failureReason() const { return connectReason_.given() ? connectReason_.text : response_.reason(); }
    // failureReason() is the status line with which a proxy refused the
    // tunnel, rather than words of the module's own.
    bool failureIsStatusLine() const { return failureIsStatusLine_; }

    // The connection every request's chain ends in; it lives as long as the
    // client.
    C_WSClient socket;
    std::uintptr_t receiveContext;
    ReceiveCallback receiveCallback;
    const ParsedUrl* url;
    HeaderTable* headers;
    char* proxyHost;  // owned
    std::int32_t proxyPort;
    HeadReading headReading;

private:
    void BeginRequest(const ParsedUrl* requestUrl, ReceiveCallback callback, HeaderTable* table,
                      std::uintptr_t context);
    // How this request goes: to the server, to the proxy, or through its tunnel.
    RequestRoute Route() const;
    bool AddClientHeaders(bool post, std::int32_t bodyLength, const char* contentType);
    // A tunnel's Proxy-Authorization goes on the CONNECT: taken out of the
    // caller's table before it is composed.
    void TakeProxyAuthorization();
    void EmptyTable();
    StatusCode OpenConnection();
    // The chain of this request's transports, over the socket; none for
    // plain http. ErrOutOfMemory when a layer could not be made.
    StatusCode MakeChain(bool throughProxy);
    void DropChain();
    Transport& Top() { return chain_ ? *chain_ : static_cast<Transport&>(socket); }
    // Sends all of it within the wait time-out; false when it did not go.
    bool SendWhole(const char* data, std::int32_t length);
    StatusCode ReadResponse(char* buffer);
    // The wait time-out from now, cut to the request's deadline.
    std::uint64_t WaitDeadline() const;
    StatusCode FinalCall(StatusCode status);
    // Closes the connection and makes the final call with status; its result.
    StatusCode EndWith(StatusCode status);
    // As EndWith, giving back status itself.
    StatusCode StopWith(StatusCode status);

    std::uint64_t requestDeadline_ = 0;
    const void* traceKey_ = nullptr;
    Transport* chain_ = nullptr;  // owned; none while the socket is the top
    TlsSettings tls_;
    char proxyAuthorization_[HeaderTextCapacity] = {};
    bool failureIsStatusLine_ = false;
    HttpResponseReader response_;
    HttpReason connectReason_;

public:
    // The header lines of a GET, the whole of a POST's head. Last, and never
    // cleared (each request composes it from its first byte): the pages of
    // its tail stay untouched for the short requests most are.
    char requestText[RequestTextCapacity];
};

}  // namespace quillo
