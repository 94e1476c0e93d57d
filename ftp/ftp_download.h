// CFTPAsync: the FTP client with downloads, a file (RETR) or a listing
// (LIST, or NLST for the names alone) over an active or a passive data
// connection, or an ftp URL fetched through an HTTP proxy. Blocks go to a ReceiveCallback; every download ends
// with one final call of it (no data), which is how the caller learns of the
// end.
#pragma once

#include <cstdint>

#include "ftp/ftp_client.h"
#include "net/http_response.h"
#include "net/receive_callback.h"

namespace quillo {

constexpr std::uint32_t FtpDownloadCapacity = 32768;  // the least buffer, and the largest block
constexpr std::int32_t ProxyBufferSize = 4096;
constexpr std::size_t FtpLocalAddressCapacity = 24;

// Transfer types of a ParsedUrl: ";type=a", ";type=i", ";type=d".
constexpr std::uint32_t FtpTypeAscii = 0;
constexpr std::uint32_t FtpTypeImage = 1;
constexpr std::uint32_t FtpTypeDirectory = 2;

// The most a path of an ftp URL holds, its terminator included.
constexpr std::size_t FtpPathCapacity = 4096;

// The argument of RETR, LIST and NLST for the path of an ftp URL as the URL
// parser leaves it (its first character decoded already, the rest as
// written): the path from the login directory, the rest of its escapes
// decoded ("with%20space.txt" names "with space.txt"); a path that begins
// with "/" (a leading "%2F") is absolute. False, and out empty, when the
// decoded path holds a CR, LF or NUL, which would end or cut the command
// line, or does not fit capacity.
bool FtpPathArgument(const char* path, char* out, std::size_t capacity);
// FtpPathArgument succeeds for the path: a direct download can send it.
bool FtpPathSendable(const char* path);

// Download results beside the final call's own.
constexpr StatusCode DownloadNotStarted = 1;  // nothing or little was sent; see the final call's status
constexpr StatusCode DownloadRefused = 3;     // the server refused a step; the client has quit

class CFTPAsync : public CFTP {
public:
    CFTPAsync();
    ~CFTPAsync() override;

    // Fetches path (present, may be empty: the login directory's listing;
    // sent as FtpPathArgument makes it) into buffer, which must hold at
    // least FtpDownloadCapacity bytes. A step the server did not answer
    // within its wait ends with ErrNoReply, one it refused with
    // ErrBadResponse. Returns DownloadNotStarted, DownloadRefused, the stop
    // value a block call returned, or the result of the final call after
    // the end of data.
    StatusCode Download(const char* path, ReceiveCallback callback, std::uintptr_t context, char* buffer,
                        std::uint32_t capacity, std::uint32_t transferType);
    // Sends the download through the proxy from now on. A none proxy host
    // changes nothing. The ports are not used: ConnectProxy gets its own.
    // False when a copy could not be allocated (the texts are then none).
    bool SetProxy(const char* proxyHost, std::int32_t proxyPort, const char* serverHost, std::int32_t serverPort);
    // The URL sent in the proxy request's line, percent-encoded where a
    // request target cannot hold its bytes and without its fragment. Returns 1.
    std::uint32_t SetProxyRequest(const char* url, const char* path);
    // Connects to the proxy on `data`: 0, 1 no socket, 2 the connection
    // failed or the name did not resolve.
    std::int32_t ConnectProxy(std::int32_t port, const char* proxyHostText);
    // The offset the next file downloads resume from, below 10^18: REST n
    // before RETR, which the server must answer with 350. 0 (as constructed) fetches the whole file. A listing or a
    // download through a proxy cannot resume and fails with ErrBadArgument.
    void SetRestartOffset(std::uint64_t offset) { restartOffset_ = offset; }
    // Listings ask for the names alone (NLST) instead of the server's long
    // lines (LIST, as constructed).
    void SetNameListing(bool names) { nameListing_ = names; }

    std::uintptr_t receiveContext;
    ReceiveCallback receiveCallback;
    char localAddress[FtpLocalAddressCapacity];
    char* proxyHost;      // owned
    char* serverHost;     // owned
    char* requestTarget;  // owned
    // Set by SetProxyRequest for the path "/". The proxy's head (status line
    // and header lines) is read and kept out of the data whatever it holds:
    // header lines are no part of the file.
    std::uint32_t readStatusLine;

protected:
    StatusCode DownloadViaProxy();

private:
    StatusCode FinalCall(StatusCode status);
    // TYPE I, PORT and the command: 0 when the server accepted them all and
    // the data connection is up, else the download's result (its final call
    // made).
    StatusCode StartDirect(const char* command);
    // Reads the proxy's response into proxyBuffer_ (its head must fit it
    // whole) and hands the body to the callback; the download's result.
    StatusCode ReadProxyResponse();
    StatusCode BlockCall(const char* bytes, std::int32_t length);
    // Hands every block of `data` to the callback until the peer closes, a
    // failed receive or a stop; direct downloads quit then, proxy downloads
    // close. The download's result.
    StatusCode ReceiveBlocks(char* buffer, std::int32_t blockSize, bool direct);
    // 0 when the server's reply after the data says the file came whole.
    StatusCode ServerSaysComplete(std::int64_t received);
    // Quits (direct) or closes the proxy connection, then makes the final
    // call with status: that call's result, or the given one.
    StatusCode EndDownload(StatusCode status, bool direct);
    StatusCode EndReturning(StatusCode status, bool direct, StatusCode result);

    std::int64_t announcedSize_;  // "(N bytes)" of the 150 reply, or -1
    std::uint64_t restartOffset_ = 0;
    bool nameListing_ = false;
    char proxyBuffer_[ProxyBufferSize];
    HttpResponseReader proxyResponse_;
};

}  // namespace quillo
