#include "cli/urls.h"

#include <cctype>

#include "cli/options.h"
#include "cli/terminal.h"

namespace quillo::cli {

namespace {

struct SchemeRow {
    const char* name;  // lower case, as SchemeOf gives it
    Scheme scheme;
    const char* port;  // when the URL names none
    bool followed;     // -L may lead there
};

const SchemeRow schemeRows[] = {
    {"http", Scheme::Http, "80", true},
    {"https", Scheme::Https, "443", true},
    {"ftp", Scheme::Ftp, "21", false},
};

// A URL's scheme in lower case, "" for none.
std::string SchemeOf(const std::string& url) {
    std::size_t end = url.find("://");
    return end == std::string::npos ? std::string() : Lowered(url.substr(0, end));
}

const SchemeRow* RowOf(const std::string& url) {
    const std::string scheme = SchemeOf(url);
    for (const SchemeRow& row : schemeRows)
        if (scheme == row.name) return &row;
    return nullptr;
}

int Percent(const std::string& text, std::size_t i) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (i + 2 >= text.size()) return -1;
    int high = hex(text[i + 1]), low = hex(text[i + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

std::string Decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int value = text[i] == '%' ? Percent(text, i) : -1;
        if (value >= 0) {
            out.push_back(static_cast<char>(value));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The text with each byte that kept() refuses as "%XX".
std::string PercentEncoded(const std::string& text, bool (*kept)(unsigned char)) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (kept(byte)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        }
    }
    return out;
}

// A Location that starts with a scheme: letters, digits, "+", "-" and ".",
// the first a letter, then ":".
bool HasScheme(const std::string& location) {
    auto letter = [&](std::size_t i) { return std::isalpha(static_cast<unsigned char>(location[i])) != 0; };
    auto inScheme = [&](std::size_t i) {
        char c = location[i];
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    if (location.empty() || !letter(0)) return false;
    std::size_t end = 1;
    while (end < location.size() && inScheme(end)) ++end;
    return end < location.size() && location[end] == ':';
}

}  // namespace

Scheme UrlScheme(const std::string& url) {
    if (const SchemeRow* row = RowOf(url)) return row->scheme;
    return SchemeOf(url).empty() ? Scheme::None : Scheme::Other;
}

bool LooksLikeUrl(const std::string& word) { return word.find("://") != std::string::npos; }

std::string HostAndPort(const std::string& url) {
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of("/?#;", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (authority.find(':') != std::string::npos) return authority;
    // A scheme the module does not serve ends before any connection; its
    // line names http's port.
    const SchemeRow* row = RowOf(url);
    return authority + ":" + (row ? row->port : "80");
}

std::string Origin(const std::string& url) { return SchemeOf(url) + "://" + HostAndPort(url); }

bool RedirectMayLeadTo(const std::string& url) {
    const SchemeRow* row = RowOf(url);
    return row && row->followed;
}

std::string WithoutPassword(const std::string& url) {
    std::size_t start = url.find("://");
    if (start == std::string::npos) return url;
    start += 3;
    // As the module reads it: the first ":" and the last "@" before the first
    // "/" after the scheme.
    std::string authority = url.substr(start, url.find('/', start) - start);
    std::size_t colon = authority.find(':'), at = authority.rfind('@');
    if (at == std::string::npos || colon == std::string::npos || colon > at) return url;
    return url.substr(0, start + colon + 1) + "****" + url.substr(start + at);
}

namespace {

// A path without its "." and ".." segments, as a reference is resolved: the
// server is asked for the resource the path names, never for one above its
// root.
std::string RemoveDotSegments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, "./") == 0 || in.compare(0, 3, "/./") == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            const std::size_t last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// The URL a redirect leads to: its fragment is the client's own business,
// and its path goes without dot segments. A server's blanks, control and
// 8-bit bytes are encoded, as the request will carry them: the URL is shown
// (-v, -w, a failure line) as it was asked for, and no byte of the server's
// reaches the terminal from it.
std::string Normalized(const std::string& url) {
    std::string target =
        PercentEncoded(url.substr(0, url.find('#')), [](unsigned char byte) { return byte > ' ' && byte < 0x7F; });
    const std::size_t start = target.find("://");
    if (start == std::string::npos) return target;
    const std::size_t pathStart = target.find_first_of("/?", start + 3);
    if (pathStart == std::string::npos || target[pathStart] != '/') return target;
    const std::size_t pathEnd = target.find('?', pathStart);
    const std::size_t pathLength = pathEnd == std::string::npos ? std::string::npos : pathEnd - pathStart;
    return target.substr(0, pathStart) + RemoveDotSegments(target.substr(pathStart, pathLength)) +
           (pathEnd == std::string::npos ? std::string() : target.substr(pathEnd));
}

std::string JoinLocation(const std::string& base, const std::string& location) {
    if (HasScheme(location)) return location;
    std::size_t start = base.find("://");
    if (start == std::string::npos) return location;
    // "//host/path": another server, the same scheme.
    if (location.compare(0, 2, "//") == 0) return base.substr(0, start + 1) + location;
    std::size_t pathStart = base.find('/', start + 3);
    std::string origin = base.substr(0, pathStart);
    if (!location.empty() && location[0] == '/') return origin + location;
    std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    std::string withQuery = path.substr(0, path.find('#')), bare = path.substr(0, path.find_first_of("?#"));
    if (!location.empty() && location[0] == '#') return origin + withQuery + location;
    if (!location.empty() && location[0] == '?') return origin + bare + location;
    return origin + bare.substr(0, bare.rfind('/') + 1) + location;
}

}  // namespace

std::string ResolveLocation(const std::string& base, const std::string& location) {
    return Normalized(JoinLocation(base, location));
}

std::string OutputNameFor(const std::string& url) {
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of("?#;", start);
    std::string rest = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t slash = rest.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // A name from a server's URL must not lead out of the folder.
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "index";
#if defined(_WIN32)
    // Windows takes such a name for a device, in whatever folder.
    if (IsDeviceName(name)) name = "_" + name;
#endif
    return name;
}

namespace {

// Where the login of a URL is: from after "://" to its "@" (npos: none).
std::size_t LoginStart(const std::string& url) {
    const std::size_t start = url.find("://");
    return start == std::string::npos ? std::string::npos : start + 3;
}
std::size_t LoginEnd(const std::string& url) {
    const std::size_t start = LoginStart(url);
    if (start == std::string::npos) return std::string::npos;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    return at == std::string::npos || at < start ? std::string::npos : at;
}

// A login's part in a URL: all but the unreserved bytes encoded.
std::string Encoded(const std::string& text) {
    return PercentEncoded(text, [](unsigned char byte) {
        return std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    });
}

}  // namespace

Login LoginOf(const std::string& url) {
    Login login;
    const std::size_t end = LoginEnd(url);
    if (end == std::string::npos) return login;
    const std::string userinfo = url.substr(LoginStart(url), end - LoginStart(url));
    const std::size_t colon = userinfo.find(':');
    login.user = Decode(userinfo.substr(0, colon));
    login.havePassword = colon != std::string::npos;
    if (login.havePassword) login.password = Decode(userinfo.substr(colon + 1));
    login.given = true;
    return login;
}

std::string WithoutLogin(const std::string& url) {
    const std::size_t end = LoginEnd(url);
    return end == std::string::npos ? url : url.substr(0, LoginStart(url)) + url.substr(end + 1);
}

std::string WithLogin(const std::string& url, const Login& login) {
    const std::string bare = WithoutLogin(url);
    const std::size_t start = LoginStart(bare);
    if (start == std::string::npos || !login.given) return bare;
    return bare.substr(0, start) + Encoded(login.user) + (login.havePassword ? ":" + Encoded(login.password) : "") +
           "@" + bare.substr(start);
}

bool ParseFtpTarget(const std::string& url, FtpTarget* target, std::string* error) {
    if (UrlScheme(url) != Scheme::Ftp) {
        *error = "put takes an ftp:// URL: " + WithoutPassword(url);
        return false;
    }
    std::size_t slash = url.find('/', 6);
    std::string authority = url.substr(6, slash == std::string::npos ? std::string::npos : slash - 6);
    std::string path = slash == std::string::npos ? std::string() : Decode(url.substr(slash + 1));
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        std::size_t colon = userinfo.find(':');
        target->user = Decode(userinfo.substr(0, colon));
        if (colon != std::string::npos) {
            target->password = Decode(userinfo.substr(colon + 1));
            target->havePassword = true;
        }
    }
    std::size_t colon = authority.rfind(':');
    target->host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        Endpoint endpoint;
        if (!ParseEndpoint(authority, &endpoint)) {
            *error = "bad port in " + WithoutPassword(url);
            return false;
        }
        target->port = endpoint.port;
    }
    if (target->host.empty() || target->host.size() > 92) {
        *error = "no host (or a host over 92 characters) in " + WithoutPassword(url);
        return false;
    }
    std::size_t last = path.rfind('/');
    if (!path.empty() && path.back() != '/') {
        target->name = path.substr(last == std::string::npos ? 0 : last + 1);
        path = last == std::string::npos ? std::string() : path.substr(0, last + 1);
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    target->directory = path;
    std::string all = target->user + target->password + target->directory + target->name;
    // A decoded zero byte would cut the name where it goes in as a C text:
    // the upload would go elsewhere than the URL says.
    if (all.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        *error = "the URL holds a line break or a zero byte";
        return false;
    }
    return true;
}

}  // namespace quillo::cli
