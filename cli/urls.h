// The command's reading of URLs, in one place: which scheme a URL has and
// what the scheme brings (its port when the URL names none, whether -L may
// lead there), the "HOST:PORT" a failure line names, how a Location
// resolves, what a message may show of a URL, the name a body is kept
// under, and how a put URL splits. Whatever looks at a scheme asks here,
// so a new scheme is taught once, in the table of urls.cpp.
#pragma once

#include <string>

#include "cli/options.h"

namespace quillo::cli {

// The schemes the command knows; the module decides what it serves.
enum class Scheme { None, Http, Https, Ftp, Other };

Scheme UrlScheme(const std::string& url);
// A word of the command line that is a URL rather than a command.
bool LooksLikeUrl(const std::string& word);

// "HOST:PORT" of a URL, the scheme's port when it names none.
std::string HostAndPort(const std::string& url);

// "scheme://HOST:PORT": what must stay the same for a request to go to
// the same server in the same way (credentials go no further).
std::string Origin(const std::string& url);

// Whether -L follows a redirect to this URL.
bool RedirectMayLeadTo(const std::string& url);

// The URL as a message may show it: a password in it as "****".
std::string WithoutPassword(const std::string& url);

// The URL a redirect's Location names, from the URL it came with: itself
// when it starts with a scheme, the same scheme for "//host/path", else a
// reference on the same server; without its fragment and with its path's
// "." and ".." segments resolved.
std::string ResolveLocation(const std::string& base, const std::string& location);

// The name a URL's body is kept under in an output folder: its last path
// segment, reduced to characters that are safe in a file name ("index"
// when nothing is left).
std::string OutputNameFor(const std::string& url);

// The login a URL names before its host ("USER[:PASSWORD]@", each part
// decoded; the last "@" before the path ends it, as the module reads it);
// login->given false when it names none.
Login LoginOf(const std::string& url);
// The URL without that login; with this one in its place instead, each
// part percent-encoded (so a ":", "@" or "/" of a password stays in it).
std::string WithoutLogin(const std::string& url);
std::string WithLogin(const std::string& url, const Login& login);

// An ftp URL of the put command, split as curl splits it.
struct FtpTarget {
    std::string user, password, host;
    int port = 21;
    bool havePassword = false;
    std::string directory;  // without its leading and trailing "/"
    std::string name;       // the last segment when the URL does not end in "/"
};
bool ParseFtpTarget(const std::string& url, FtpTarget* target, std::string* error);

}  // namespace quillo::cli
