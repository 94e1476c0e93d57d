// Running what the command asks for through the module.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/urls.h"
#include "host/reference_host.h"

namespace quillo::cli {

// get and post: every URL on a transfer object of its own, at most
// options.parallel at once; the exit code.
int RunTransfers(const Options& options);

// put: an FTP login, a directory change and one upload; the exit code.
int RunUpload(const Options& options);

// Whether the transfer object refuses an https URL for its scheme alone (a
// module without https, or with it off), where the same URL as http parses.
bool RefusesHttps(IZebQuillo* transfer, const std::string& url);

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

}  // namespace quillo::cli
