// CFTP: the client side of FTP over two socket clients, one for the control
// connection and one for the active data connection (we listen, announce the
// port with PORT, the server connects). Every operation blocks its thread
// until the exchange with the server is over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/socket_client.h"
#include "quillo/interfaces.h"
#include "net/protocol_client.h"

namespace quillo {

// A host text of a login: a dotted address or a name, 99 characters at most.
constexpr std::size_t FtpHostCapacity = 100;
constexpr std::int32_t FtpControlPort = 21;

// Splits "host:port" into its host and its port (1 to 65535), so that a
// caller with no port argument of its own can still name one. A text
// without ":" is all host and leaves *port as it was. False when the host
// does not fit capacity or what follows ":" is not a port.
bool SplitHostAndPort(const char* text, char* host, std::size_t capacity, std::int32_t* port);

inline bool ReplyCodeIn(std::int32_t code, std::int32_t low, std::int32_t high) { return code >= low && code <= high; }

// Login results.
constexpr std::uint32_t LoginOk = 0;
constexpr std::uint32_t LoginHostNotResolved = 1;
constexpr std::uint32_t LoginNotConnected = 2;
constexpr std::uint32_t LoginNoGreeting = 3;
constexpr std::uint32_t LoginGreetingRefused = 4;
constexpr std::uint32_t LoginNoUserReply = 5;
constexpr std::uint32_t LoginUserRefused = 6;
constexpr std::uint32_t LoginPasswordRefused = 7;

// Upload results beside 0 and ErrStopped.
constexpr std::uint32_t UploadNoDataPortOrRefused = 1;
constexpr std::uint32_t UploadCommandRefused = 2;
constexpr std::uint32_t UploadDataFailed = 0xFFFFFFFFu;

class CFTP : public ProtocolClient {
public:
    CFTP();
    ~CFTP() override;
    CFTP(const CFTP&) = delete;
    CFTP& operator=(const CFTP&) = delete;

    // 0 logged in; 1 to 7 as the constants above; ErrStopped when the
    // progress callback stopped it. A host written "host:port" overrides
    // port.
    std::uint32_t Login(const char* host, const char* user, const char* password, std::int32_t port);
    // Sends the quit command if the control connection is open and closes
    // both connections. Safe from another thread while an operation of the
    // worker waits on either connection; a second Quit does nothing more.
    std::uint32_t Quit();
    void CloseConnections() override { Quit(); }
    // 0 accepted, 1 no reply, 2 refused.
    std::uint32_t ChangeDirectory(const char* directory);
    // 0 accepted, 1 a type other than 0 (ASCII) or 1 (image), 2 no reply,
    // 3 refused.
    std::uint32_t SetType(std::int32_t type);
    std::uint32_t SetProgressCallback(FtpProgressCallback callback);
    // The code of the next reply (a multi-line reply is one), also kept in
    // lastReplyCode; 0 when no line came or it does not begin with a digit.
    std::int32_t ReadReply();
    // 0, 1, 2, UploadDataFailed or ErrStopped; the last two only when the
    // server confirmed the end of the transfer.
    std::uint32_t Upload(const char* localPath, const char* remoteName);

    C_WSClient control;
    // The listener for the data connection and the connection accepted on
    // it; during a download through a proxy, the connection to the proxy.
    C_WSClient data;
    std::uint32_t dataPort;  // low 16 bits: the port the next data connection is listened for on
    std::int32_t lastReplyCode;
    FtpProgressCallback progressCallback;

protected:
    // Listens on dataPort, moving up one port after each failure; false
    // after 50 failed ports.
    bool OpenDataPort();
    // Sends PORT with the control connection's local address, which is also
    // left in localAddress (capacity characters).
    void AnnounceDataPort(char* localAddress, std::size_t capacity);
    // Takes the server's data connection. One from another address than the
    // server's end of the control connection is closed unseen and the next is
    // waited for; false when none came in time.
    bool AcceptServerConnection();
    // Sends "VERB argument" as a line of the given capacity. False, with nothing sent, when the argument
    // holds a line break or the line does not fit.
    bool SendCommand(const char* verb, const char* argument, std::size_t capacity);

private:
    // Calls the progress callback, if any; true when it asks to stop.
    bool ProgressStops(std::uint32_t bytes, std::int32_t* stopFlag);
    std::uint32_t SendLoginCommands(const char* user, const char* password);
    // Sends the local file on the data connection in blocks of 99 bytes,
    // reporting the running total after each: 0, UploadDataFailed (not
    // opened, not read or not sent) or ErrStopped.
    std::uint32_t SendLocalFile(const char* localPath);

    // Set when a connection of a login is made; the first Quit after it
    // takes it, so that two threads quitting together send one quit command.
    std::atomic<bool> quitOwed_{false};
};

}  // namespace quillo
