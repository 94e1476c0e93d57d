// Transport: the byte stream a protocol client speaks over. A plain TCP
// connection (C_WSClient) is one; a TLS transport wraps another and owns it;
// a CONNECT tunnel is a socket whose opening asks a proxy for the way first.
// Every operation blocks its thread; every wait is bounded by the module's
// time-outs and by the deadline set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillo {

// What one transport operation came to.
enum class IoResult : std::int32_t {
    Done,             // all that was asked: opened, sent, or 1 or more bytes received
    Ended,            // the peer ended the stream as its protocol ends it (TCP's end; TLS's close_notify)
    Cut,              // the connection ended under the stream without its protocol's end (TLS alone)
    TimedOut,         // nothing within the wait time-out, or the deadline passed
    Closed,           // closed on our side, from this thread or another
    NoSocket,         // no socket could be made
    NotConnected,     // the peer (or the proxy) did not take the connection
    Failed,           // the system failed the operation (a reset, a refused send)
    Untrusted,        // TLS: the server's certificate chain is not trusted
    WrongName,        // TLS: the certificate is for another name
    HandshakeFailed,  // TLS: no session could be agreed (protocol, cipher, no TLS at all)
    TunnelRefused,    // the proxy answered the CONNECT with anything but 2xx
};

// Where a transport goes. The socket connects to address:addressPort (the
// server's or the proxy's); host and port are the URL's, which TLS names
// the server by and a tunnel asks the proxy for.
struct Endpoint {
    const char* host;
    std::int32_t port;
    const char* address;  // dotted
    std::int32_t addressPort;
};

class Transport {
public:
    virtual ~Transport() = default;

    virtual IoResult Open(const Endpoint& endpoint) = 0;
    // All of data, within one wait time-out.
    virtual IoResult Write(const char* data, std::size_t length) = 0;
    // 1 to capacity bytes into buffer, *received saying how many (0 for any
    // result but Done).
    virtual IoResult Read(char* buffer, std::size_t capacity, std::size_t* received) = 0;
    // Safe from another thread while an operation waits: that operation ends
    // with Closed at once. Closes everything beneath; frees nothing.
    virtual void Shut() = 0;
    // Bytes a Read would hand over without waiting on the network.
    virtual bool HasBufferedInput() const = 0;
    // Open, nothing unread from the peer, and not ended by it: fit to carry
    // another request.
    virtual bool StillAlive() = 0;
    // A time (platform::MonotonicMs) by which every wait ends; 0 for none.
    virtual void SetDeadline(std::uint64_t deadlineMs) = 0;
    // What the trace names this transport's lines with.
    virtual void SetTraceKey(const void* key) = 0;
    // Why the last operation failed, in words, when the layer knows more than
    // its result says (the verify error, no socket); empty otherwise.
    virtual const char* FailureReason() const = 0;
};

}  // namespace quillo
