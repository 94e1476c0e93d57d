// CHTTPAsync: the HTTP/1.0 client. One request per connection: it adds its
// own request headers to the caller's table, connects to the server or to an
// HTTP proxy, sends a GET or a POST and hands the response, unparsed, to a
// receive callback: the status line, then the header block up to and
// including its empty line, then the body in blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/receive_callback.h"
#include "net/socket_client.h"
#include "quillo/interfaces.h"
#include "net/protocol_client.h"

namespace quillo {

constexpr std::int32_t RequestTextCapacity = 4096;
// The most the status line block holds (the rest of a longer line opens the
// header block).
constexpr std::int32_t StatusLineCapacity = 50;

// How the status line and the header block are taken from the socket; both
// take exactly the head's bytes and leave the body's in the socket.
enum class HeadReading {
    OneByteAtATime,  // one receive per byte
    PeekAhead,       // look at what has arrived, then take only the head's part of it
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

    std::uintptr_t receiveContext;
    ReceiveCallback receiveCallback;
    const ParsedUrl* url;
    HeaderTable* headers;
    char* proxyHost;  // owned
    std::int32_t proxyPort;
    char requestText[RequestTextCapacity];
    HeadReading headReading;

    // Reads into buffer up to and including the first of the terminators,
    // at most capacity - 1 bytes, and terminates it. The terminators are
    // matched over the bytes read here preceded by `preceding` (the end of
    // the block before, so that an empty line right after it is seen). The
    // count, or 0 when a receive gave nothing; `ended` tells whether a
    // terminator ended the read.
    std::int32_t ReadUntilAny(char* buffer, std::int32_t capacity, const char* const* terminators,
                              const std::int32_t* lengths, std::int32_t number, const char* preceding,
                              std::int32_t precedingLength, bool* ended);

private:
    void BeginRequest(const ParsedUrl* requestUrl, ReceiveCallback callback, HeaderTable* table,
                      std::uintptr_t context);
    bool AddClientHeaders(bool post, std::int32_t bodyLength, const char* contentType);
    void EmptyTable();
    StatusCode OpenConnection();
    StatusCode ReadResponse(char* buffer);
    StatusCode FinalCall(StatusCode status);
    // Closes the connection and makes the final call with status; its result.
    StatusCode EndWith(StatusCode status);
    // As EndWith, giving back status itself.
    StatusCode StopWith(StatusCode status);
    // Takes the next bytes of the head into buffer: the count now in it, or
    // below 1 when nothing came.
    std::int32_t FetchHeadBytes(char* buffer, std::int32_t room);
    // Takes out of the socket the count bytes a peek has already put into
    // buffer.
    bool ConsumePeeked(char* buffer, std::int32_t count);
};

}  // namespace quillo
