// CHTTPAsync: the HTTP/1.0 client. One request per connection: it adds its
// own request headers to the caller's table, connects to the server or to an
// HTTP proxy, sends a GET or a POST and hands the response to a receive
// callback: the status line, then the header block up to and including its
// empty line, then the body in blocks, without its chunked framing and
// ending exactly where the head says it ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/http_response.h"
#include "net/receive_callback.h"
#include "net/socket_client.h"
#include "quillo/interfaces.h"
#include "net/protocol_client.h"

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

class CHTTPAsync : public C_WSClient, public ProtocolClient {
public:
    using C_WSClient::operator new;
    using C_WSClient::operator delete;

    CHTTPAsync();
    // Frees the proxy host; the owner closes the connection first.
    ~CHTTPAsync() override;
    void CloseConnections() override { Close(); }

    // A none host changes nothing. A host with a port below 1 keeps the
    // proxy form of the requests while the connection goes to the server.
    void SetProxy(const char* host, std::int32_t port);

    // The outcome reaches the callback's final call; the result is the
    // connection failure's status, the value a block call stopped with, or
    // what the final call returned. The buffer (at least 32768 bytes) takes
    // the request line and every received block.
    StatusCode Get(const ParsedUrl* url, ReceiveCallback callback, HeaderTable* headers, void* buffer,
                   std::uint32_t capacity, std::uintptr_t context);
    StatusCode Post(const ParsedUrl* url, ReceiveCallback callback, HeaderTable* headers, const void* body,
                    std::int32_t length, const char* contentType, void* buffer, std::uint32_t capacity,
                    std::uintptr_t context);
    // C_WSClient's Close: safe from another thread to cut a request short.
    using C_WSClient::Close;
    // A time (platform::MonotonicMs) by which the whole request ends; 0 for
    // none. Every wait of the request ends by then too.
    void SetRequestDeadline(std::uint64_t deadlineMs) { requestDeadline_ = deadlineMs; }
    // The head of the response being read: its status and body framing.
    const HttpHead& responseHead() const { return response_.head(); }
    // What went wrong, in words, when the request failed for a reason the
    // peer's bytes or the system gave (a response refused for its form, no
    // socket); empty otherwise.
    const char* failureReason() const { return connectReason_.given() ? connectReason_.text : response_.reason(); }

    std::uintptr_t receiveContext;
    ReceiveCallback receiveCallback;
    const ParsedUrl* url;
    HeaderTable* headers;
    char* proxyHost;  // owned
    std::int32_t proxyPort;
    char requestText[RequestTextCapacity];
    HeadReading headReading;

private:
    void BeginRequest(const ParsedUrl* requestUrl, ReceiveCallback callback, HeaderTable* table,
                      std::uintptr_t context);
    bool AddClientHeaders(bool post, std::int32_t bodyLength, const char* contentType);
    void EmptyTable();
    StatusCode OpenConnection();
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
    HttpResponseReader response_;
    HttpReason connectReason_;
};

}  // namespace quillo
