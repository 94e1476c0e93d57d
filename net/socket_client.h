// C_WSClient: one TCP connection and, for active FTP data connections, one
// listening socket, reached through the Winsock binding. Every operation
// blocks its thread; waits are bounded by the module's time-out settings.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/allocation.h"
#include "net/transport.h"
#include "net/winsock_api.h"

namespace quillo {

// A socket handle that one thread works on while another may close it. An
// operation holds a use for as long as it touches the handle; closing takes
// the handle out first, so no operation can reach it any more, wakes a use
// that waits on it (a shutdown, where that wakes a blocked call; elsewhere
// no call blocks for longer than a wait slice), and closes it only once
// nothing uses it, so a handle number the system hands out again is never
// touched by mistake.
class SocketSlot {
public:
    SocketSlot() = default;
    SocketSlot(const SocketSlot&) = delete;
    SocketSlot& operator=(const SocketSlot&) = delete;

    void Put(winsock::SocketHandle handle) { handle_.store(handle); }
    // The handle, taken out of the slot (none when there is none).
    winsock::SocketHandle Take() { return handle_.exchange(winsock::InvalidSocket); }
    bool Holds(winsock::SocketHandle handle) const { return handle_.load() == handle; }
    bool IsOpen() const { return handle_.load() != winsock::InvalidSocket; }
    bool InUse() const { return users_.load() > 0; }
    // Waits until no operation uses the handle that was taken out.
    void WaitUnused() const;

private:
    friend class SocketUse;
    std::atomic<winsock::SocketHandle> handle_{winsock::InvalidSocket};
    std::atomic<std::int32_t> users_{0};
};

// A use of a slot's handle for the length of one operation.
class SocketUse {
public:
    explicit SocketUse(SocketSlot& slot);
    ~SocketUse();
    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;
    explicit operator bool() const { return handle_ != winsock::InvalidSocket; }
    winsock::SocketHandle Handle() const { return handle_; }

private:
    SocketSlot& slot_;
    winsock::SocketHandle handle_;
};

class C_WSClient : public ModuleObject, public Transport {
public:
    C_WSClient();
    // Releases nothing: owners close their clients first.
    virtual ~C_WSClient();
    C_WSClient(const C_WSClient&) = delete;
    C_WSClient& operator=(const C_WSClient&) = delete;

    // 0 connected, 1 no socket could be made, 2 the connection failed (or
    // did not complete within the connect time-out).
    std::int32_t Connect(std::int32_t port, const char* dottedAddress);
    // A host's dotted address into out: the host itself when it is one, else
    // the name resolved. 0, or ResolveHost's failure (the trace says so).
    int AddressOf(const char* host, char* out, std::size_t capacity);
    // 0 listening on the given local address (every one when none or empty),
    // 2 no socket, 3 bind failed, 4 listen failed.
    std::int32_t Listen(std::int32_t port, const char* localAddress = nullptr);
    // 0 a connection was taken into `connection`, 1 failure or time-out.
    std::int32_t Accept();
    // 0, 2 closing the connection failed, 3 shutting the listener down
    // failed, 4 closing it failed. Safe from another thread while an
    // operation waits on the client; closing twice closes each socket once.
    std::int32_t Close();
    // Bytes sent, or a negative value on failure. A length below 1 sends the
    // data as a zero-terminated text. All of it goes within one wait
    // time-out, partial sends included, or the send fails.
    std::int32_t Send(const char* data, std::int32_t length);
    // A protocol line (an FTP command), which the trace shows.
    std::int32_t SendText(const char* text);
    // 1 to capacity bytes, 0 when the peer has closed, negative on failure or
    // when nothing arrives within the wait time-out.
    std::int32_t Receive(char* buffer, std::int32_t capacity);
    // As Receive, leaving the bytes in the socket for the next receive.
    std::int32_t Peek(char* buffer, std::int32_t capacity);
    // A line without its line feed (and a carriage return before it); 0 for
    // an empty line or a failure. At most capacity - 1 bytes per call.
    std::int32_t ReadLine(char* buffer, std::int32_t capacity);
    // Bytes up to and including the terminator; 0 on failure.
    std::int32_t ReadUntil(char* buffer, std::int32_t capacity, char terminator);
    bool BytesWaiting();
    // True when a receive would not wait: bytes have arrived, the peer has
    // ended the connection, or it failed. Looks without waiting.
    bool Readable();
    // The local address of the connection as dotted text, else the machine's
    // own address; empty when none can be found.
    char* LocalAddress(char* out, std::int32_t capacity);

    std::int32_t remotePort;
    char remoteHost[32];
    std::int32_t listenProtocol;
    SocketSlot connection;
    winsock::SocketAddressIn peerAddress;
    SocketSlot listener;
    winsock::SocketAddressIn listenAddress;
    std::atomic<std::int32_t> listening;
    // What the trace names this client's lines with: the caller's stream of
    // the transfer that uses it (none for IZebInetFtp's operations).
    const void* traceKey = nullptr;

    // A time (platform::MonotonicMs) by which every wait of the client ends,
    // besides the time-out of each wait; 0 for none.
    void SetDeadline(std::uint64_t deadlineMs) override { deadlineMs_.store(deadlineMs); }

    // The connection as a transport: Open connects to the endpoint's
    // address and port (its host is for the layers above), Shut is Close.
    IoResult Open(const Endpoint& endpoint) override;
    IoResult Write(const char* data, std::size_t length) override;
    IoResult Read(char* buffer, std::size_t capacity, std::size_t* received) override;
    void Shut() override { Close(); }
    bool HasBufferedInput() const override { return false; }
    bool StillAlive() override { return connection.IsOpen() && !Readable(); }
    void SetTraceKey(const void* key) override { traceKey = key; }
    const char* FailureReason() const override { return failureReason_; }

private:
    // timeoutMs cut to the deadline: 0 once it has passed.
    std::int32_t Budget(std::int32_t timeoutMs) const;
    // Closes what `connection` holds; false when closesocket failed.
    bool CloseConnection();
    // Closes what `listener` holds: 0, 3 or 4 as for Close.
    std::int32_t CloseListener();
    std::int32_t ReceiveWith(char* buffer, std::int32_t capacity, int flags);
    // ReceiveWith's work; *event: what the trace is to say of its end (0
    // for nothing), said once the socket is no longer in use.
    std::int32_t ReceiveOnSocket(char* buffer, std::int32_t capacity, int flags, std::int32_t* event);
    // Connect's work on the socket: 0 or 2, *event as above.
    bool ConnectSocket(std::int32_t* event);
    void TraceEvent(std::int32_t event);
    std::int32_t ReadBytes(char* buffer, std::int32_t capacity, char terminator, bool dropLineEnd);

    std::atomic<std::uint64_t> deadlineMs_{0};
    // Why the last Open made no socket, in words; empty otherwise.
    char failureReason_[100] = {};
};

}  // namespace quillo
