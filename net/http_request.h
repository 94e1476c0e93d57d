// Composing HTTP/1.0 requests: the request line, the header lines and the
// empty line that ends them. The HTTP client, the CONNECT tunnel and the FTP
// download through a proxy all write their requests with it, so that the
// three cannot disagree about what goes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/protocol_client.h"
#include "quillo/interfaces.h"

namespace quillo {

// Composes a text piece by piece into a buffer of fixed capacity; a piece
// that does not fit whole is cut and marks the text as cut.
struct TextBuilder {
    TextBuilder(char* out, std::size_t capacity) : out(out), capacity(capacity) { out[0] = 0; }
    void Add(const char* text, std::size_t maxLength = SIZE_MAX);
    void AddNumber(std::int32_t value);
    // A URL's path as a request target carries it (EncodeRequestTarget); a
    // line break in it would end the request line, and marks the text cut.
    void AddTarget(const char* text, std::size_t maxLength);
    std::int32_t Length() const { return static_cast<std::int32_t>(length); }

    char* out;
    std::size_t capacity;
    std::size_t length = 0;
    bool cut = false;
};

// Where a request goes, which decides its form: to the server itself; to an
// HTTP proxy (the absolute form of the target, a caller's "Connection" as
// "Proxy-connection"); or to the server through a proxy's tunnel (as to the
// server, without the caller's lines meant for the proxy).
enum class RequestRoute { Direct, ThroughProxy, InTunnel };

// The scheme's own port, which a Host line and an absolute target leave out.
std::int32_t DefaultPortOf(const ParsedUrl* url);
// "http://" or "https://", as the URL's scheme is.
const char* SchemePrefixOf(const ParsedUrl* url);

// The URL's host, with ":port" when the port is not the scheme's own: what a
// Host line and the absolute form of a request line name.
void AddAuthority(const ParsedUrl* url, TextBuilder& text);
// The start of a request line: the method and, through a proxy, the absolute
// form's scheme and authority, then the path.
void ComposeRequestTarget(const char* method, const ParsedUrl* url, RequestRoute route, TextBuilder& text);
// The header lines of the table and the empty line that ends them.
void ComposeHeaderLines(const HeaderTable* table, RequestRoute route, TextBuilder& text);
// A caller's header line meant for the proxy alone, which never goes
// through a tunnel to the server (letter case aside).
bool IsProxyHeader(const char* name);

// The GET that asks an HTTP proxy for an ftp URL: the target as the request
// line carries it, and the server's host for the Host line. False when
// either holds a line break or the request does not fit.
bool ComposeProxiedFtpGet(char* out, std::size_t capacity, const char* target, const char* serverHost,
                          std::int32_t* length);

// "CONNECT host:port HTTP/1.0", its Host line, a Proxy-Authorization line
// when a value is given, and the empty line. False when the host or the
// value holds a line break or the request does not fit.
bool ComposeConnect(char* out, std::size_t capacity, const char* host, std::int32_t port,
                    const char* proxyAuthorization, std::int32_t* length);

}  // namespace quillo
