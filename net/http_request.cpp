/*
 * Turns URLs and header tables into HTTP/1.0 request text by appending pieces to a caller's fixed
 * buffer. A piece that does not fit never stops the composing: it sets the builder's cut flag,
 * which nothing here resets, so one look after the last piece tells whether the text is complete.
 * The CONNECT and the proxied FTP GET take that look themselves; after ComposeRequestTarget and
 * ComposeHeaderLines it is left to the caller, who also adds the HTTP version behind the target.
 */
#include "net/http_request.h"

#include <cstring>

#include "frame/text.h"
#include "platform/platform.h"

namespace quillo {

namespace {

constexpr std::int32_t HttpDefaultPort = 80;
constexpr std::int32_t HttpsDefaultPort = 443;
constexpr std::int32_t HeaderTextLimit = HeaderTextCapacity - 1;
constexpr std::size_t UrlHostLimit = sizeof(ParsedUrl::host) - 1;
constexpr std::size_t UrlPathLimit = sizeof(ParsedUrl::path) - 1;

bool Whole(const TextBuilder& text, std::int32_t* length) {
    if (text.cut) return false;
    *length = text.Length();
    return true;
}

}  // namespace

void TextBuilder::Add(const char* text, std::size_t maxLength) {
    // maxLength bounds the source before the room is considered, so text left out beyond it does
    // not count as cut; only a lack of room does.
    std::size_t wanted = BoundedLength(text, maxLength);
    std::size_t kept = CopyText(out + length, capacity - length, text, wanted);
    length += kept;
    if (kept < wanted) cut = true;
}

void TextBuilder::AddNumber(std::int32_t value) {
    char digits[16];
    platform::FormatLine(digits, sizeof digits, "%d", static_cast<int>(value));
    Add(digits);
}

void TextBuilder::AddTarget(const char* text, std::size_t maxLength) {
    if (HoldsLineBreak(text)) {
        cut = true;
        return;
    }
    std::size_t wanted = EncodeRequestTarget(text, BoundedLength(text, maxLength), out + length, capacity - length);
    // The length is measured from what stands in the buffer, since the encoder's result is the
    // length it wanted and may exceed the room.
    std::size_t kept = BoundedLength(out + length, wanted);
    length += kept;
    if (kept < wanted) cut = true;
}

std::int32_t DefaultPortOf(const ParsedUrl* url) {
    return url->scheme == SchemeHttps ? HttpsDefaultPort : HttpDefaultPort;
}

const char* SchemePrefixOf(const ParsedUrl* url) { return url->scheme == SchemeHttps ? "https://" : "http://"; }

void AddAuthority(const ParsedUrl* url, TextBuilder& text) {
    text.Add(url->host, UrlHostLimit);
    // For https, port 443 gives "host" and 8443 gives "host:8443"; http on 443 still names its
    // port.
    if (url->port == DefaultPortOf(url)) return;
    text.Add(":");
    text.AddNumber(url->port);
}

// The method brings its own trailing space, as in "GET ".
void ComposeRequestTarget(const char* method, const ParsedUrl* url, RequestRoute route, TextBuilder& text) {
    text.Add(method);
    if (route == RequestRoute::ThroughProxy) {
        text.Add(SchemePrefixOf(url));
        AddAuthority(url, text);
    }
    text.AddTarget(url->path, UrlPathLimit);
}

bool IsProxyHeader(const char* name) {
    return SameTextIgnoringCase(name, "Proxy-Authorization", HeaderTextCapacity) ||
           SameTextIgnoringCase(name, "Proxy-Connection", HeaderTextCapacity);
}

void ComposeHeaderLines(const HeaderTable* table, RequestRoute route, TextBuilder& text) {
    if (table) {
        for (std::int32_t i = 0; i < table->count && i < HeaderSlots; ++i) {
            const char* name = table->names[i];
            // What the proxy was told went on the CONNECT: the server is not
            // to see the caller's credentials for the proxy.
            if (route == RequestRoute::InTunnel && IsProxyHeader(name)) continue;
            // The count takes in the terminating zero, so only the exact name "Connection"
            // matches. CallerSendsProxyConnection in the client makes the same test; if the two
            // differed, a proxy could get the line twice or not at all.
            if (route == RequestRoute::ThroughProxy && std::strncmp(name, "Connection", sizeof "Connection") == 0)
                name = "Proxy-connection";
            text.Add(name, HeaderTextLimit);
            text.Add(": ");
            text.Add(table->values[i], HeaderTextLimit);
            text.Add("\r\n");
        }
    }
    // Written for a null table too, as the head must end with an empty line.
    text.Add("\r\n");
}

bool ComposeProxiedFtpGet(char* out, std::size_t capacity, const char* target, const char* serverHost,
                          std::int32_t* length) {
    // Add copies text as it is, so a line break must be refused here.
    if (HoldsLineBreak(target) || HoldsLineBreak(serverHost)) return false;
    TextBuilder text(out, capacity);
    text.Add("GET ");
    text.Add(target);
    text.Add(" HTTP/1.0\r\n"
             "User-Agent: Mozilla/2.0 (compatible; MSIE 3.01; Windows NT)\r\n"
             "Host: ");
    text.Add(serverHost);
    text.Add("\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    return Whole(text, length);
}

bool ComposeConnect(char* out, std::size_t capacity, const char* host, std::int32_t port,
                    const char* proxyAuthorization, std::int32_t* length) {
    if (HoldsLineBreak(host) || (proxyAuthorization && HoldsLineBreak(proxyAuthorization))) return false;
    TextBuilder text(out, capacity);
    // Unlike AddAuthority, this names the port even when it is 443.
    auto addHostAndPort = [&] {
        text.Add(host, UrlHostLimit);
        text.Add(":");
        text.AddNumber(port);
    };
    text.Add("CONNECT ");
    addHostAndPort();
    text.Add(" HTTP/1.0\r\nHost: ");
    addHostAndPort();
    text.Add("\r\n");
    if (proxyAuthorization && proxyAuthorization[0]) {
        text.Add("Proxy-Authorization: ");
        text.Add(proxyAuthorization, HeaderTextLimit);
        text.Add("\r\n");
    }
    text.Add("\r\n");
    return Whole(text, length);
}

}  // namespace quillo
