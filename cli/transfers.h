// Running what the command asks for through the module.
#pragma once

#include <string>
#include <vector>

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

// The lines of an FTP listing without their line ends, empty ones left out.
std::vector<std::string> ListingLines(const std::string& listing);
// The name an NLST line gives: what follows its last "/" (servers send the
// path asked for before it).
std::string NameOfNameListLine(const std::string& line);
// The name a LIST line gives in the common Unix format (a mode of 10 or 11
// characters, 7 more fields, then the name; a device's "MAJOR, MINOR" for a
// size is one field more; a link's "NAME -> TARGET" gives NAME); "" for a
// line in no such format.
std::string NameOfListLine(const std::string& line);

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
