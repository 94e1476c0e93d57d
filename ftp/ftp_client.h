// CFTP: the client side of FTP over two socket clients, one for the control
// connection and one for the data connection: active (we listen, announce
// the port with PORT, the server connects) or passive (PASV, we connect to
// the port the server names). Every operation blocks its thread until the
// exchange with the server is over.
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

// The most one reply may hold, all its lines together: a server that goes
// on beyond it sends no reply we take.
constexpr std::size_t FtpReplyLimit = 65536;
// The first line of the last reply, cut to what the status texts hold.
constexpr std::size_t FtpReplyTextCapacity = 100;
constexpr std::size_t FtpReplyLineCapacity = 300;  // 299 characters a line

// Login, ChangeDirectory and Upload refuse an argument that does not fit its
// command line or holds a line break with ErrBadArgument, sending nothing:
// the refusal is ours, not the server's.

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
    // worker waits on either connection; a second Quit sends nothing more,
    // and one made while another thread sends the command closes the
    // control connection only once the command has gone.
    std::uint32_t Quit();
    void CloseConnections() override { Quit(); }
    // 0 accepted, 1 no reply, 2 refused.
    std::uint32_t ChangeDirectory(const char* directory);
    // 0 accepted, 1 a type other than 0 (ASCII) or 1 (image), 2 no reply,
    // 3 refused.
    std::uint32_t SetType(std::int32_t type);
    std::uint32_t SetProgressCallback(FtpProgressCallback callback);
    // The code of the next reply, also kept in lastReplyCode, with its first
    // line in lastReply. A multi-line reply ("ddd-") is one, up to the line
    // that begins with the same three digits and a space, whatever the lines
    // between hold; a line longer than the buffer is read to its end and
    // kept cut. 0 when no reply came whole within the wait time-out and
    // FtpReplyLimit bytes, or its first line is not three digits followed
    // by a space or a "-".
    std::int32_t ReadReply();
    // The bound on the whole session's waits (platform::MonotonicMs), 0 for
    // none; each wait is also bound by the wait time-out.
    void SetDeadline(std::uint64_t deadlineMs);
    // The start of one operation of a session on the caller's thread (a
    // login, a directory change, an upload): the operation as a whole gets
    // the module's max-time-ms from now as its deadline, none when that is 0.
    void BeginOperation();
    // What the trace names both connections' lines with.
    void SetTraceKey(const void* key);
    // 0, 1, 2, UploadDataFailed or ErrStopped; the last two only when the
    // server confirmed the end of the transfer.
    std::uint32_t Upload(const char* localPath, const char* remoteName);
    // Passive data connections from the next operation on; active when false
    // (as constructed).
    void SetPassive(bool passive) { passive_ = passive; }

    C_WSClient control;
    // The listener for the data connection and the connection accepted on
    // it; during a download through a proxy, the connection to the proxy.
    C_WSClient data;
    std::uint32_t dataPort;  // low 16 bits: the port the next data connection is listened for on
    std::int32_t lastReplyCode;
    char lastReply[FtpReplyTextCapacity];
    FtpProgressCallback progressCallback;

protected:
    // The session's deadline (SetDeadline), 0 for none.
    std::uint64_t deadlineMs_ = 0;
    // One wait time-out from now, cut to the session's deadline.
    std::uint64_t WaitDeadline() const;
    // The last reply's first line as far as it fits (lastReply keeps only its
    // start), and whether it fitted: what is read from a reply (the 227's
    // numbers, the 150's size) is read from here.
    char replyLine_[FtpReplyLineCapacity] = {};
    bool replyLineWhole_ = false;
    bool passive_ = false;
    // The data connection of a download or an upload, in the session's mode,
    // in the three steps both take. Before TYPE, DataPortReady: active
    // listens (false after 50 failed ports); passive has nothing to do yet.
    bool DataPortReady() { return passive_ || OpenDataPort(); }
    // After TYPE, OfferDataConnection: active announces the port (PORT, its
    // local address left in localAddress); passive asks with PASV and
    // connects, within the connect time-out, to the port the 227 names.
    enum class DataOffer {
        Ready,
        Refused,       // PORT not answered 2xx, PASV not answered 227
        Unreadable,    // a 227 without six numbers of 0 to 255 and a port
        NotConnected,  // the port the 227 named did not take the connection
    };
    DataOffer OfferDataConnection(char* localAddress, std::size_t capacity);
    // After the command's preliminary reply, TakeDataConnection: active
    // accepts the server's connection; passive has made it already.
    enum class DataConnection { Accepted, Replied, None };
    DataConnection TakeDataConnection();
    // Polls the control connection, giving up the processor between polls,
    // until bytes wait or 10,000 polls have passed.
    void WaitForReply();
    // Listens on dataPort, moving up one port after each failure; false
    // after 50 failed ports.
    bool OpenDataPort();
    // Sends PORT with the control connection's local address, which is also
    // left in localAddress (capacity characters).
    void AnnounceDataPort(char* localAddress, std::size_t capacity);
    // Takes the server's data connection. One from another address than the
    // server's end of the control connection is closed unseen and the next is
    // waited for. The control connection is watched meanwhile: a reply there
    // (the server could not connect, say) or its end ends the wait at once,
    // the reply's code in lastReplyCode (0 for none).
    DataConnection AcceptServerConnection();
    // Sends "VERB argument" as a line of the given capacity. False, with nothing sent, when the argument
    // holds a line break or the line does not fit.
    bool SendCommand(const char* verb, const char* argument, std::size_t capacity);

private:
    // Calls the progress callback, if any; true when it asks to stop.
    bool ProgressStops(std::uint32_t bytes, std::int32_t* stopFlag);
    std::uint32_t SendLoginCommands(const char* user, const char* password);
    // Drops what the server sent beyond its reply to PASS (a second greeting
    // line, a notice), which would otherwise be taken for the reply to the
    // next command.
    void DropWaitingBytes();
    // Sends the local file on the data connection in blocks of 99 bytes,
    // reporting the running total after each: 0, UploadDataFailed (not
    // opened, not read or not sent) or ErrStopped.
    std::uint32_t SendLocalFile(const char* localPath);

    // One line of a reply into line, cut to capacity; false when none came
    // whole by the deadline (platform::MonotonicMs) or within FtpReplyLimit
    // (*total counts the reply's bytes against it).
    // *length: the characters kept, which may include zero bytes.
    // *whole: the line fitted the buffer.
    bool ReadReplyLine(char* line, std::size_t capacity, std::size_t* total, std::uint64_t deadline, bool* whole,
                       std::size_t* length);

    // A reply of this session did not come whole: none after it is taken.
    bool replyLost_ = false;
    // QuitOwed once a login has made a connection; the first Quit after it
    // takes it, so that two threads quitting together send one quit command,
    // and holds the sending thread's id (above 32 bits) while it sends, so
    // that the other one waits before it closes the connection under it.
    static constexpr std::uint64_t QuitNone = 0;
    static constexpr std::uint64_t QuitOwed = 1;
    std::atomic<std::uint64_t> quitState_{QuitNone};
};

}  // namespace quillo
