// Running what the command asks for through the module.
#pragma once

#include <string>

#include "cli/options.h"

namespace quillo::cli {

// get and post: every URL on a transfer object of its own, at most
// options.parallel at once; the exit code.
int RunTransfers(const Options& options);

// put: an FTP login, a directory change and one upload; the exit code.
int RunUpload(const Options& options);

// The name a URL's body is kept under in an output folder: its last path
// segment, reduced to characters that are safe in a file name ("index"
// when nothing is left).
std::string OutputNameFor(const std::string& url);

// The URL as a message may show it: a password in it as "****".
std::string WithoutPassword(const std::string& url);

// The URL a redirect's Location names, from the URL it came with: itself
// when it starts with a scheme, the same scheme for "//host/path", else a
// reference on the same server.
std::string ResolveLocation(const std::string& base, const std::string& location);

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
