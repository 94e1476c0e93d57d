/*
 * Turns the words of a command line into an Options record, or into a message that says why they
 * make no sense. ParseOptions first settles the command, either named or guessed from curl-style
 * words with UploadNamed, because that decides which options apply. Each option is then looked up
 * in one constant table and stored by TakeOption, and CheckCommand runs last, since rules about
 * combinations and defaults need the complete record. The same tables produce the usage text, so
 * parsing and help stay in step. Nothing is printed here: a failure returns false and leaves its
 * reason in the caller's error string.
 */
#include "cli/options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cli/terminal.h"
#include "cli/urls.h"

namespace quillo::cli {

const char* const versionText = "quillo 1.0";

namespace {

// The commands an option applies to.
constexpr unsigned ForGet = 1, ForPost = 2, ForPut = 4, ForLs = 8, ForTransfers = ForGet | ForPost,
                   ForFtp = ForGet | ForPut | ForLs, ForAll = 15;

// One value for each effect, not for each spelling: -O and --remote-name-all are two rows that
// share RemoteName. A value added here needs a row in optionRows to be reachable and a case in
// TakeOption to do anything.
enum class Id {
    Output, RemoteName, OutputDir, Clobber, Data, DataBinary, DataRaw, DataFile, ContentType, Header, Include,
    Location, MaxRedirs, Proxy, FtpProxy, Delivery, Parallel, Timeout, MaxTime, ReportDelivery, Upload, As, User,
    PasswordFile, Silent, ShowError, Fail, Verbose, Help, FtpPasv, FtpPort, Continue, Long, CaCert, Insecure,
    WriteOut, Retry, RetryRefused,
};

// Three readers share a row: OptionNamed matches the names, ParseOptions tests commands and takes
// a value only if one is named, and Usage prints it all. A wrong entry therefore changes parsing
// as well as help.
struct OptionRow {
    const char* shortName;  // "" when it has none
    const char* longName;
    const char* value;      // the value's name, none for a switch
    // A sum of the For... bits. ForFtp is 1 + 4 + 8 = 13, so its test against ForPost, which is 2,
    // gives 0 and post refuses the option.
    unsigned commands;
    Id id;
    // Printed from column 29 on. Usage does not wrap or indent it, so a text of several lines must
    // carry 29 blanks after each line break itself.
    const char* help;
};

// The order of the rows is the order of the help text. Lookups stop at the first match, so a name
// must not appear twice.
const OptionRow optionRows[] = {
    {"-o", "--output", "FILE", ForTransfers, Id::Output, "write the body there, '-' for standard output (one URL)"},
    {"-O", "--remote-name", nullptr, ForTransfers, Id::RemoteName,
     "keep each body under its URL's own name, in the current folder or\n"
     "                             --output-dir (the old '-O DIR' of a folder that is there too)"},
    {"", "--remote-name-all", nullptr, ForTransfers, Id::RemoteName, "the same as -O"},
    {"", "--output-dir", "DIR", ForTransfers, Id::OutputDir, "the folder of -O's files and of a relative -o FILE"},
    {"", "--clobber", nullptr, ForTransfers, Id::Clobber, "-O replaces a file of that name (else NAME.1, ...)"},
    {"-d", "--data", "TEXT|@FILE", ForTransfers, Id::Data,
     "a body (a get becomes a POST); @FILE, @- (standard input): its\n"
     "                             bytes without CR and LF, as curl reads them; several joined by '&'"},
    {"", "--data-binary", "TEXT|@FILE", ForTransfers, Id::DataBinary, "as -d, a file's bytes exactly as they are"},
    {"", "--data-raw", "TEXT", ForTransfers, Id::DataRaw, "as -d, a leading '@' being text too"},
    {"", "--data-file", "FILE", ForTransfers, Id::DataFile, "the body to send: the file's bytes exactly"},
    {"", "--content-type", "TYPE", ForTransfers, Id::ContentType,
     "its type (default application/x-www-form-urlencoded; or -H\n"
     "                             'Content-Type: TYPE')"},
    {"-H", "--header", "'Name: value'", ForTransfers, Id::Header, "a request header (repeatable: at most 12 for get, 10\n"
     "                             for post)"},
    {"-i", "--include", nullptr, ForTransfers, Id::Include,
     "the status line and header lines before the body (with -L,\n"
     "                             those of every hop)"},
    {"-L", "--location", nullptr, ForTransfers, Id::Location,
     "follow redirects (301, 302, 303, 307, 308) to http and https URLs\n"
     "                             (https to http is said); a POST goes on as a GET after 301-303"},
    {"", "--max-redirs", "N", ForTransfers, Id::MaxRedirs, "at most N of them (default 10; 0 follows none)"},
    {"-x", "--proxy", "[http://]HOST[:PORT]", ForAll, Id::Proxy,
     "HTTP proxy (port 1080 unless given) for http, https (CONNECT)\n"
     "                             and ftp URLs; refused for put and ls, which the module cannot send"},
    {"-u", "--user", "USER[:PASSWORD]", ForAll, Id::User,
     "FTP's login, or HTTP Basic Authorization (to the URL's server only,\n"
     "                             never after a redirect elsewhere); without :PASSWORD it is asked"},
    {"", "--password-file", "FILE", ForAll, Id::PasswordFile,
     "the password of the URL's or -u's user (or of an anonymous FTP\n"
     "                             login): the file's first line"},
    {"", "--cacert", "FILE", ForTransfers, Id::CaCert,
     "https: trust the CA certificates of this PEM file instead of\n"
     "                             the system's"},
    {"-k", "--insecure", nullptr, ForTransfers, Id::Insecure,
     "https: do not check the server's certificate (unsafe: anyone\n"
     "                             on the way may read and change the transfer; warns for each)"},
    {"", "--ftp-proxy", "HOST:PORT", ForGet, Id::FtpProxy, "HTTP proxy that fetches ftp URLs (instead of --proxy)"},
    {"", "--delivery", "MODE", ForTransfers, Id::Delivery,
     "immediate | host-idle | factory-idle (default: host-idle for one\n"
     "                             URL, factory-idle for more)"},
    {"", "--parallel", "N", ForGet, Id::Parallel, "at most N transfers at once (default 8)"},
    {"", "--timeout", "SECONDS", ForAll, Id::Timeout, "connect and wait time-outs of the module"},
    {"-m", "--max-time", "SECONDS", ForTransfers | ForLs, Id::MaxTime, "the most a whole transfer may take"},
    {"", "--retry", "N", ForTransfers | ForLs, Id::Retry,
     "try again up to N times after a time-out, an unresolved name, FTP\n"
     "                             4xx, HTTP 408/429/500/502/503/504 (curl's rule; a POST only when it\n"
     "                             reached no server); waits 1 s, 2 s, 4 s..."},
    {"", "--retry-connrefused", nullptr, ForTransfers | ForLs, Id::RetryRefused, "with --retry, a refused connection too"},
    {"-w", "--write-out", "FORMAT", ForTransfers | ForLs, Id::WriteOut,
     "after each transfer, on standard output: %{http_code}, %{size_download},\n"
     "                             %{url_effective}, %{exitcode}; \\n \\r \\t %% as curl reads them"},
    {"", "--report-delivery", nullptr, ForTransfers, Id::ReportDelivery, "say on which threads the completions arrived"},
    {"-C", "--continue-at", "-", ForGet, Id::Continue,
     "resume from the output file's size (only '-'): the body is\n"
     "                             appended to the file itself, so a cut run leaves it to resume"},
    {"", "--ftp-pasv", nullptr, ForFtp, Id::FtpPasv, "passive FTP: the module connects to the server's data port"},
    {"", "--ftp-port", "-", ForFtp, Id::FtpPort,
     "active FTP (the default): the server connects to a port on the\n"
     "                             module's own address (only '-' is taken)"},
    {"", "--long", nullptr, ForLs, Id::Long, "the server's own LIST lines instead of the names"},
    {"-T", "--upload-file", "FILE", ForPut, Id::Upload, "the local file to upload (instead of LOCALFILE)"},
    {"", "--as", "NAME", ForPut, Id::As, "the name to store it under"},
    {"-s", "--silent", nullptr, ForAll, Id::Silent, "no progress line (failures are still said)"},
    {"-S", "--show-error", nullptr, ForAll, Id::ShowError, "say failures (always so)"},
    {"-f", "--fail", nullptr, ForTransfers, Id::Fail,
     "an HTTP status other than 2xx (a 206 without -C) fails (always so)"},
    {"-v", "--verbose", nullptr, ForAll, Id::Verbose, "the lines sent and received, the connections, the TLS sessions"},
    {"-h", "--help", nullptr, ForAll, Id::Help, "this text"},
};

// curl's options that the command does not have, with what comes closest.
struct MissingRow {
    const char* shortName;
    const char* longName;
    // Brings its own punctuation, ';' or ':', because NoSuchOption joins it straight to the name
    // without a blank.
    const char* hint;  // after "quillo has no -X"
};

// Read only after optionRows had no match, so a row here for an option that quillo does have would
// never be shown.
const MissingRow missingRows[] = {
    {"-X", "--request", "; did you mean post, or -d/--data (a body makes a get a POST)?"},
    {"-I", "--head", ": the module sends no HEAD request (-i shows the head before the body)"},
    {"-G", "--get", "; did you mean the query in the URL itself (URL?NAME=VALUE)?"},
    {"-F", "--form", "; did you mean -d/--data (a form sent urlencoded)?"},
    {"", "--data-urlencode", "; did you mean -d/--data (with the text encoded already)?"},
    {"-e", "--referer", "; did you mean -H 'Referer: URL'?"},
    {"-A", "--user-agent", "; did you mean -H 'User-Agent: TEXT'?"},
    {"-b", "--cookie", "; did you mean -H 'Cookie: NAME=VALUE'?"},
    {"-r", "--range", "; did you mean -H 'Range: bytes=FIRST-LAST'?"},
    {"-J", "--remote-header-name", "; did you mean -O (the URL's own name)?"},
    {"", "--connect-timeout", "; did you mean --timeout SECONDS?"},
    {"", "--fail-with-body",
     ": the module hands over no body of a refused answer (a status other than 2xx fails as with -f; -i shows its "
     "head)"},
    {"", "--compressed", ": the module asks for no compressed body"},
    {"-n", "--netrc", "; did you mean -u USER with --password-file FILE?"},
    {"", "--url", "; did you mean the URL as a word of its own?"},
};

// "quillo has no WORD", with a hint where one fits.
std::string NoSuchOption(const std::string& word) {
    // Without a '=' the find gives npos and substr keeps the whole word. With one, the value is
    // cut off, so that '--url=x' would still match '--url' and the value is not repeated in the
    // message.
    const std::string name = word.substr(0, word.find('='));
    for (const MissingRow& row : missingRows)
        if (name == row.longName || (row.shortName[0] && name == row.shortName))
            return "quillo has no " + name + row.hint;
    return "quillo has no " + name;
}

// The bit ties a command to the masks in optionRows: an option applies when its mask and this bit
// have a 1 in common.
struct CommandRow {
    Command command;
    const char* name;
    unsigned bit;
    const char* synopsis;
};

const CommandRow commandRows[] = {
    {Command::Get, "get", ForGet, "quillo get URL... [-o FILE | -O [--output-dir DIR]] [options]"},
    {Command::Post, "post", ForPost, "quillo post URL (-d TEXT|@FILE | --data-file FILE) [options]"},
    {Command::Put, "put", ForPut,
     "quillo put ftp://[USER[:PASSWORD]@]HOST[:PORT]/DIR/ (LOCALFILE | -T FILE) [--as NAME] [options]"},
    {Command::Ls, "ls", ForLs, "quillo ls ftp://[USER[:PASSWORD]@]HOST[:PORT]/DIR/ [--long] [options]"},
};

// Matches the exact name and returns null for any other word, which ParseOptions takes as the sign
// to try the spelling without a command. The pointer is into a constant table, so nobody frees it.
const CommandRow* CommandNamed(const std::string& name) {
    for (const CommandRow& row : commandRows)
        if (name == row.name) return &row;
    return nullptr;
}

// Returns a reference, so callers need no null check. The first row, get, stands in for a command
// that has no row.
const CommandRow& RowOf(Command command) {
    for (const CommandRow& row : commandRows)
        if (row.command == command) return row;
    return commandRows[0];
}

// Only the full spelling counts: '--out' does not find '--output'. The test for an empty short
// name keeps rows that have none from matching on it.
const OptionRow* OptionNamed(const std::string& word) {
    for (const OptionRow& row : optionRows)
        if (word == row.longName || (row.shortName[0] && word == row.shortName)) return &row;
    return nullptr;
}

// Prints the synopses and options whose bits meet the given mask. With ForLs, 8, a row marked
// ForFtp, 13, is printed and one marked ForTransfers, 3, is left out.
std::string Usage(unsigned commands) {
    std::string text;
    for (const CommandRow& row : commandRows) {
        if (!(row.bit & commands)) continue;
        text += text.empty() ? "usage: " : "       ";
        text += std::string(row.synopsis) + "\n";
    }
    // An exact comparison, not a bit test: these lines describe calls without a command word and
    // so belong only to the full text, not to the help of one command.
    if (commands == ForAll) text += "       quillo URL... [options]                    (get, as curl spells it; post with -d)\n"
                                    "       quillo -T FILE ftp://HOST/DIR/ [options]   (put, as curl spells it)\n"
                                    "       quillo --version\n"
                                    "'--' ends the options; '--name=value' and '-oFILE' are taken as curl takes them;\n"
                                    "curl's options that quillo has not (-I, -X, --fail-with-body, ...) are refused with a hint.\n";
    text += "options:\n";
    for (const OptionRow& row : optionRows) {
        if (!(row.commands & commands)) continue;
        // A missing short name is replaced by four blanks, the width of '-o, ', so that the long
        // names line up.
        std::string names = std::string("  ") + (row.shortName[0] ? std::string(row.shortName) + ", " : "    ") +
                            row.longName + (row.value ? std::string(" ") + row.value : "");
        if (names.size() < 29) names.resize(29, ' ');
        else names += "\n" + std::string(29, ' ');
        text += names + row.help + "\n";
    }
    return text;
}

// Reads a whole decimal number between low and high, both included. On failure *out keeps its old
// value, so a default already in the record survives. As strtol does, it passes over leading
// blanks and accepts a sign.
bool NumberIn(const char* text, int low, int high, int* out) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // end == text catches an empty text or one without digits, and *end catches a tail, as in
    // '10s'. A number too large for long comes back as its limit, which the ranges used in this
    // parser then refuse.
    if (end == text || *end != '\0' || value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// "Name: value" as curl takes it: the name up to the first ":", blanks after
// it passed over. The module keeps at most 99 characters of each and sends
// them as they are, so a line break would smuggle in a header of its own.
bool ParseHeader(const std::string& text, Header* header, std::string* error) {
    // For 'X-Mode:  fast' this gives the name 'X-Mode' and the value 'fast'. A text without ':' or
    // with nothing before it is refused, since no name could be made of it.
    std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) {
        *error = "a header is 'Name: value': " + text;
        return false;
    }
    header->name = text.substr(0, colon);
    // Finds the first character that is not a blank. If there is none, as in 'X-Mode:', the value
    // is empty and the header is still accepted.
    std::size_t start = text.find_first_not_of(" \t", colon + 1);
    header->value = start == std::string::npos ? std::string() : text.substr(start);
    // Tests the whole text, so name and value are both covered. The header record is already
    // filled here, and a caller may use it only after true; TakeOption adds it to the list only
    // then.
    if (HasLineBreak(text)) {
        *error = "a header must not hold a line break";
        return false;
    }
    if (header->name.size() > 99 || header->value.size() > 99) {
        *error = "a header name or value holds at most 99 characters: " + header->name;
        return false;
    }
    return true;
}

// Takes the three words in lower case only and leaves *delivery alone otherwise. Unset cannot be
// asked for, which lets CheckCommand tell a missing choice from a given one.
bool ParseDelivery(const std::string& text, Delivery* delivery) {
    if (text == "immediate") *delivery = Delivery::Immediate;
    else if (text == "host-idle") *delivery = Delivery::HostIdle;
    else if (text == "factory-idle") *delivery = Delivery::FactoryIdle;
    else return false;
    return true;
}

// A -d word: "@FILE" names a file ("@-" standard input) unless raw.
void AddData(const std::string& value, DataPart::Kind fromFile, bool raw, Options* o) {
    DataPart part;
    // Testing for empty first keeps value[0] from being read on an empty value. '@-' leaves the
    // text '-' with the file kind. With raw set, fromFile is ignored and the part keeps the kind
    // that DataPart starts with.
    if (!raw && !value.empty() && value[0] == '@') {
        part.kind = fromFile;
        part.text = value.substr(1);
    } else {
        part.text = value;
    }
    o->data.push_back(part);
    // Set even when the value is empty: -d '' still counts as a body, turns a get into a POST and
    // satisfies post's need for one.
    o->haveData = true;
}

// -u's "USER[:PASSWORD]", split at its first ":" as curl splits it.
bool ParseLogin(const std::string& value, Login* login, std::string* error) {
    // 'tom:a:b' gives the user 'tom' and the password 'a:b', as later colons belong to the
    // password. 'tom:' gives an empty password that counts as given, while 'tom' leaves
    // havePassword false. The two must stay apart, because only a missing password is to be asked
    // for.
    const std::size_t colon = value.find(':');
    login->user = value.substr(0, colon);
    login->havePassword = colon != std::string::npos;
    login->password = login->havePassword ? value.substr(colon + 1) : std::string();
    login->given = true;
    if (login->user.empty()) {
        *error = "-u takes USER[:PASSWORD]";
        return false;
    }
    // It goes into a command line of FTP or a header line, either of
    // which a line break or a zero byte would end early.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        *error = "-u must not hold a line break";
        return false;
    }
    return true;
}

// One option and its value into the record; false with the reason.
bool TakeOption(const OptionRow& row, const std::string& value, Options* o, std::string* error) {
    // Messages built with this name the long spelling, even when the user typed the short one.
    std::string word = row.longName;
    // Shared by the numeric options: it stores the value, or words the message with the limits of
    // that option, so each case below needs only its range and its field.
    auto number = [&](int low, int high, int* out) {
        if (NumberIn(value.c_str(), low, high, out)) return true;
        *error = word + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) + ": " + value;
        return false;
    };
    // These stand ahead of the switch because C++ lets no case label jump past the initialisation
    // of a variable in the same scope. WriteOut has braces around its own list for the same
    // reason.
    Header header;
    std::string expanded, unknown;
    // Plain fields are overwritten, so the last of several equal options wins. Headers and data
    // parts are appended, so their order on the command line is kept.
    switch (row.id) {
    case Id::Output: o->output = value; return true;
    case Id::RemoteName: o->remoteNames = true; return true;
    case Id::OutputDir: o->outputDir = value; return true;
    case Id::Clobber: o->clobber = true; return true;
    // curl's -d reads a file as text, without its line breaks; the others
    // take its bytes.
    case Id::Data: AddData(value, DataPart::FileWithoutLineBreaks, false, o); return true;
    case Id::DataBinary: AddData(value, DataPart::File, false, o); return true;
    case Id::DataRaw: AddData(value, DataPart::Text, true, o); return true;
    // The '@' put in front sends the value down AddData's file branch whatever it starts with:
    // '@x' becomes '@@x' and names the file '@x'. A '-' becomes '@-', the same as for
    // --data-binary.
    case Id::DataFile: AddData("@" + value, DataPart::File, false, o); return true;
    case Id::ContentType: o->contentType = value; return true;
    case Id::Header:
        if (!ParseHeader(value, &header, error)) return false;
        o->headers.push_back(header);
        return true;
    case Id::Include: o->includeHeaders = true; return true;
    case Id::Location: o->follow = true; return true;
    case Id::MaxRedirs: return number(0, 1000, &o->maxRedirects);
    case Id::Proxy: return ParseProxy(value, &o->proxy, error);
    case Id::FtpProxy:
        if (ParseEndpoint(value, &o->ftpProxy)) return true;
        *error = word + " takes HOST:PORT (a host of at most 63 characters): " + value;
        return false;
    case Id::Delivery:
        if (ParseDelivery(value, &o->delivery)) return true;
        *error = "--delivery is immediate, host-idle or factory-idle: " + value;
        return false;
    case Id::Parallel: return number(1, 1000, &o->parallel);
    case Id::Timeout: return number(1, 86400, &o->timeoutSeconds);
    case Id::MaxTime: return number(1, 86400, &o->maxTimeSeconds);
    case Id::ReportDelivery: o->reportDelivery = true; return true;
    case Id::Upload: o->localFile = value; return true;
    case Id::As: o->remoteName = value; return true;
    case Id::User: return ParseLogin(value, &o->login, error);
    case Id::PasswordFile: o->passwordFile = value; return true;
    case Id::Silent: o->silent = true; return true;
    // Accepted without storing anything, so command lines written for curl keep working; the
    // behaviour they ask for is there without them.
    case Id::ShowError:
    case Id::Fail: return true;
    case Id::Verbose: o->verbose = true; return true;
    case Id::Help: o->help = true; return true;
    case Id::FtpPasv: o->ftpMode = FtpMode::Passive; return true;
    case Id::FtpPort:
    case Id::Continue:
        // curl's other values (an address, an offset) are not taken.
        if (value != "-") {
            *error = word + " takes only '-': " + value;
            return false;
        }
        if (row.id == Id::Continue) o->resume = true;
        else o->ftpMode = FtpMode::Active;
        return true;
    case Id::Long: o->longListing = true; return true;
    case Id::CaCert: o->caFile = value; return true;
    case Id::Insecure: o->insecure = true; return true;
    // A trial expansion with empty values. It finds an unknown name now, before anything is
    // transferred; the expanded text is thrown away and the format itself is stored for later.
    case Id::WriteOut: {
        std::vector<Header> names;
        for (const char* name : writeOutNames) names.push_back({name, ""});
        if (!ExpandWriteOut(value, names, &expanded, &unknown)) {
            *error = "-w knows %{http_code}, %{size_download}, %{url_effective} and %{exitcode}, not %{" + unknown + "}";
            return false;
        }
        o->writeOut = value;
        return true;
    }
    case Id::Retry: return number(0, 1000, &o->retries);
    case Id::RetryRefused: o->retryRefused = true; return true;
    }
    // Every Id returns inside the switch; this line gives the function a value at its end all the
    // same.
    return true;
}

// True only for a path that may be put behind --output-dir. Both slashes at the front and a drive
// such as 'C:' rule it out. An empty path does too, so an -o that was not given does not become
// 'DIR/'.
bool IsRelativePath(const std::string& path) {
    if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
    return !(path.size() > 1 && path[1] == ':');
}

// What the words of a command must make together.
bool CheckCommand(const std::vector<std::string>& words, Options* options, std::string* error) {
    // A body makes the request a POST, as curl sends it.
    if (options->command == Command::Get && options->haveData) options->command = Command::Post;
    // With a body, curl users give its type as a header line; the module
    // sends the type it is given itself, so one line says it.
    if (options->command == Command::Post) {
        std::vector<Header> kept;
        for (const Header& header : options->headers) {
            // Runs after all options are read, so a Content-Type header wins over --content-type
            // wherever it stood, and the last of several such headers wins. Taking it out also
            // means it does not count against the limit below.
            if (Lowered(header.name) == "content-type") options->contentType = header.value;
            else kept.push_back(header);
        }
        options->headers = kept;
    }
    // The module's table holds 15 lines, and its own request lines go behind
    // the caller's: three for a GET, five for a POST. -u's Authorization
    // takes one of the caller's places.
    const std::size_t mostHeaders = (options->command == Command::Post ? 10 : 12) - (options->login.given ? 1 : 0);
    // A get may have 12 headers, or 11 with -u; a post 10, or 9 with -u. The command has to be
    // final by now, which is why a get with a body became a post first.
    if (options->headers.size() > mostHeaders) {
        *error = "at most " + std::to_string(mostHeaders) + " headers for " + RowOf(options->command).name +
                 (options->login.given ? " with -u" : "");
        return false;
    }
    if (HasLineBreak(options->contentType)) {
        *error = "--content-type must not hold a line break";
        return false;
    }
    // Going straight to the server instead would be the very thing a proxy
    // was given to prevent.
    if (options->proxy.given() && options->command == Command::Put) {
        *error = "put cannot go through --proxy: the module has no FTP upload through a proxy";
        return false;
    }
    if (options->proxy.given() && options->command == Command::Ls) {
        *error = "ls cannot go through --proxy: a proxy answers with a page of its own, not the server's listing";
        return false;
    }
    // ftp URLs go through the same proxy, as curl sends them.
    if (options->proxy.given() && !options->ftpProxy.given()) options->ftpProxy = options->proxy;
    // Put returns from this block, so the rules on output, names and delivery further down concern
    // the other commands only.
    if (options->command == Command::Put) {
        // With -T the local file is known and only the URL may remain as a word. Without it there
        // must be two words, URL first and file second.
        std::size_t wanted = options->localFile.empty() ? 2 : 1;
        if (words.size() != wanted) {
            *error = wanted == 2 ? "put takes an ftp URL and a local file" : "put -T FILE takes one ftp URL";
            return false;
        }
        options->urls.push_back(words[0]);
        if (wanted == 2) options->localFile = words[1];
        if (HasLineBreak(options->remoteName)) {
            *error = "--as must not hold a line break";
            return false;
        }
        return true;
    }
    options->urls = words;
    if (options->command == Command::Ls) {
        if (words.size() != 1 || UrlScheme(words[0]) != Scheme::Ftp) {
            *error = "ls takes one ftp URL";
            return false;
        }
        // A listing is what the module fetches for a path that ends in "/"
        // (or one that says ;type=d).
        if (words[0].back() != '/' && Lowered(words[0]).find(";type=") == std::string::npos) options->urls[0] += "/";
        // Set here because --delivery does not apply to ls and the early return skips the default
        // at the end of this function.
        options->delivery = Delivery::HostIdle;
        return true;
    }
    // Only get and post come this far.
    if (options->urls.empty()) {
        *error = "no URL given";
        return false;
    }
    if (options->command == Command::Post) {
        if (options->urls.size() != 1) {
            *error = "post takes one URL (a body is sent once)";
            return false;
        }
        // Fails only for a post that was typed as such; a get became one just because it had data.
        if (!options->haveData) {
            *error = "post needs --data or --data-file";
            return false;
        }
        // The message for a wrong scheme goes to the terminal, so the URL passes through
        // WithoutPassword before it is shown.
        const Scheme scheme = UrlScheme(options->urls[0]);
        if (scheme != Scheme::Http && scheme != Scheme::Https) {
            *error = "a body (-d, --data-file) goes to an http or https URL: " + WithoutPassword(options->urls[0]);
            return false;
        }
    }
    if (!options->output.empty() && options->remoteNames) {
        *error = "-o and -O exclude each other";
        return false;
    }
    // A single URL passes with neither -o nor -O. Several with one -o would all claim the same
    // file, so only -O will do.
    if (options->urls.size() > 1 && !options->remoteNames) {
        *error = "several URLs need -O (each under its own name)";
        return false;
    }
    if (options->remoteNames) {
        // The old "-O DIR" took a folder; one that is not there came out as
        // a word of its own.
        for (const std::string& word : options->urls) {
            if (!LooksLikeUrl(word)) {
                *error = "-O takes no value, and " + word + " is no URL nor a folder that is there (--output-dir DIR)";
                return false;
            }
        }
    }
    // curl's --output-dir holds -o's relative name too.
    if (!options->outputDir.empty() && options->output != "-" && IsRelativePath(options->output))
        options->output = options->outputDir + "/" + options->output;
    // Checked after --output-dir was joined to the name. A '-' is left out of that joining, so it
    // can still be recognised here. The Range line uses up one more header place: a get with -u
    // has 11, which leaves 10 for the caller.
    if (options->resume) {
        if (!options->remoteNames && (options->output.empty() || options->output == "-")) {
            *error = "-C - needs -o FILE or -O";
            return false;
        }
        // Its head would land in the file that is resumed.
        if (options->includeHeaders) {
            *error = "-C - and -i exclude each other";
            return false;
        }
        for (const Header& header : options->headers) {
            if (Lowered(header.name) == "range") {
                *error = "-C - makes the Range header itself";
                return false;
            }
        }
        // Its Range line takes one of the caller's places.
        if (options->headers.size() > mostHeaders - 1) {
            *error = "-C - leaves room for " + std::to_string(mostHeaders - 1) + " headers";
            return false;
        }
    }
    // A choice made with --delivery stays as it is. A post has exactly one URL at this point, so
    // its default is HostIdle.
    if (options->delivery == Delivery::Unset)
        options->delivery = options->urls.size() > 1 ? Delivery::FactoryIdle : Delivery::HostIdle;
    return true;
}

}  // namespace

// tolower is defined only for EOF and values that fit an unsigned char. Where char is signed, a
// byte of a UTF-8 letter is negative, so the cast must come first.
std::string Lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string UsageText() { return Usage(ForAll); }
std::string UsageText(Command command) { return Usage(RowOf(command).bit); }

// Splits at the last ':' and needs both a host and a port from 1 to 65535. *endpoint is written
// only once everything has passed, so a failure leaves it unchanged.
bool ParseEndpoint(const std::string& text, Endpoint* endpoint) {
    std::size_t colon = text.rfind(':');
    // The position of the colon is also the length of the host: 0 means that there is no host, and
    // more than 63 that it is too long.
    if (colon == std::string::npos || colon == 0 || colon > 63) return false;
    int port = 0;
    if (!NumberIn(text.c_str() + colon + 1, 1, 65535, &port)) return false;
    endpoint->host = text.substr(0, colon);
    endpoint->port = port;
    return true;
}

bool ParseProxy(const std::string& text, Endpoint* endpoint, std::string* error) {
    std::string rest = text;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        if (Lowered(rest.substr(0, scheme)) != "http") {
            *error = "--proxy takes an HTTP proxy, [http://]HOST[:PORT]: " + text;
            return false;
        }
        rest = rest.substr(scheme + 3);
    }
    // Only one slash at the end is forgiven. One that remains means a path, which the test below
    // refuses together with an '@' for a login. An empty text becomes ':1080' and fails for want
    // of a host.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // curl's default port for a proxy.
    if (rest.find(':') == std::string::npos) rest += ":1080";
    if (rest.find_first_of("@/") == std::string::npos && ParseEndpoint(rest, endpoint)) return true;
    *error = "--proxy takes [http://]HOST[:PORT] (a host of at most 63 characters, no login): " + text;
    return false;
}

// The names a -w format may use. TakeOption checks formats against this list, so code that expands
// one later must supply a value for each name, or a format accepted here would fail there.
const char* const writeOutNames[4] = {"http_code", "size_download", "url_effective", "exitcode"};

// Copies the format in one pass from left to right. Inserted values are not read again, so a '%'
// inside a URL stays as it is. On false, *unknown holds the name that was not found and *out only
// the text up to it.
bool ExpandWriteOut(const std::string& format, const std::vector<Header>& values, std::string* out,
                    std::string* unknown) {
    out->clear();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // The zero stands for the end of the format, so a '%' or backslash in last place matches
        // none of the forms below and is copied as it is.
        const char next = i + 1 < format.size() ? format[i + 1] : '\0';
        if (c == '%' && next == '%') {
            out->push_back('%');
            ++i;
            continue;
        }
        // A '%{' that is never closed gives npos and is then copied as ordinary text, not reported
        // as an error.
        const std::size_t close = c == '%' && next == '{' ? format.find('}', i + 2) : std::string::npos;
        if (close != std::string::npos) {
            // In '%{exitcode}' with i at 0, close is 10, so 10 - 0 - 2 = 8 characters from
            // position 2 make the name.
            const std::string name = format.substr(i + 2, close - i - 2);
            const Header* found = nullptr;
            for (const Header& value : values)
                if (value.name == name) found = &value;
            if (!found) {
                *unknown = name;
                return false;
            }
            *out += found->value;
            // Leaves i on the brace; the loop's own step then moves past it.
            i = close;
            continue;
        }
        // The two strings run in parallel: the place of a letter in the first is the place of its
        // character in the second. Another pair, such as backslash and 'q', is no escape, so both
        // characters come out unchanged.
        const std::string escapes = "nrt\\", meant = "\n\r\t\\";
        if (c == '\\' && next != '\0' && escapes.find(next) != std::string::npos) {
            out->push_back(meant[escapes.find(next)]);
            ++i;
            continue;
        }
        out->push_back(c);
    }
    return true;
}

namespace {

// Whether -T is among the options, read as the parser reads them: in a run
// of short options ("-sT FILE", "-sTFILE"), as "--upload-file=FILE", and
// never in another option's value ("-u -Tom:pw") or after "--".
bool UploadNamed(int argc, char** argv) {
    // This look ahead is needed because the command must be known before any option can be tested
    // against it. It reports no errors: at an unknown option it just moves on, and ParseOptions
    // meets the same word again and refuses it.
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return false;
        if (word.size() < 2 || word[0] != '-') continue;
        if (word[1] == '-') {
            const std::size_t equals = word.find('=');
            const OptionRow* row = OptionNamed(word.substr(0, equals));
            if (row && row->id == Id::Upload) return true;
            // Steps over the word that is this option's value, so that '--user -T' is not taken
            // for an upload.
            if (row && row->value && equals == std::string::npos) ++i;
            continue;
        }
        // In '-sT' the switch s lets the loop go on to T. In '-oT' the o takes the rest as its
        // value, so the T there is part of a file name and the loop stops.
        for (std::size_t k = 1; k < word.size(); ++k) {
            const OptionRow* row = OptionNamed(std::string("-") + word[k]);
            if (!row) break;
            if (row->id == Id::Upload) return true;
            if (row->value) {
                // When the letter is the last of its word, its value is the next word, which is
                // skipped.
                if (k + 1 == word.size()) ++i;
                break;
            }
        }
    }
    return false;
}

}  // namespace

// Expects the words after the program's own name, as main passes them. A true result with help or
// version set comes before CheckCommand, so the rest of the record is then unchecked. After false
// the record may be half filled and is not to be used.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    if (argc < 1) {
        *error = "no command given";
        return false;
    }
    std::string first = argv[0];
    int next = 1;
    // Recognised only as the very first word. After a command it is looked up like other options,
    // is not found, and is refused.
    if (first == "--version") {
        options->version = true;
        return true;
    }
    if (const CommandRow* row = CommandNamed(first)) {
        options->command = row->command;
    } else if ((first.size() > 1 && first[0] == '-') || LooksLikeUrl(first)) {
        // No command word: get, or put when -T says so, as curl takes the
        // words; the usage of all commands for --help.
        options->command = UploadNamed(argc, argv) ? Command::Put : Command::Get;
        // The first word is itself an option or a URL, so the loop must read it too. The value 0
        // also records, for the help below, that no command was named.
        next = 0;
    } else {
        *error = "unknown command: " + first;
        return false;
    }
    // Taken from the command as typed, before CheckCommand may turn a get into a post. So 'get
    // --parallel 2 -d x URL' is accepted, while 'post --parallel 2' is refused.
    const unsigned bit = RowOf(options->command).bit;

    std::vector<std::string> words;
    bool optionsEnded = false;
    for (int i = next; i < argc; ++i) {
        const std::string word = argv[i];
        // A lone '-' and an empty word are too short to be options and count as plain words, as
        // does everything after '--'.
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            words.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // "--name=value" or "--name value"; short options run together as
        // curl takes them ("-sS", "-sLo FILE"), the last one taking its
        // value from the rest of the word ("-oFILE") or from the next.
        const bool isLong = word[1] == '-';
        const std::size_t equals = isLong ? word.find('=') : std::string::npos;
        // One turn for each letter of a run, or a single turn for a long name. In '-sLo out' s and
        // L are switches, and o, with nothing behind it, takes 'out'. The loop has no condition of
        // its own: the break at its end stops it.
        for (std::size_t k = 1;; ++k) {
            const std::string name = isLong ? word.substr(0, equals) : std::string("-") + word[k];
            // For a long name this means a value after '='. For a short one it means that more
            // characters follow, and only the row tells whether those are a value or further
            // options.
            const bool glued = isLong ? equals != std::string::npos : k + 1 < word.size();
            const std::string rest = !glued ? std::string() : isLong ? word.substr(equals + 1) : word.substr(k + 1);
            const OptionRow* row = OptionNamed(name);
            if (!row) {
                *error = NoSuchOption(name) + (isLong || word.size() == 2 ? "" : " (in " + word + ")");
                return false;
            }
            if (!(row->commands & bit)) {
                *error = name + " does not apply to " + RowOf(options->command).name;
                return false;
            }
            std::string value;
            if (row->value && glued) {
                value = rest;
            } else if (row->value) {
                // The next word is taken whatever it looks like, so '-o -s' writes to a file named
                // '-s'. UploadNamed skips values by the same rule, and the two must agree.
                if (i + 1 >= argc) {
                    *error = name + " needs a value";
                    return false;
                }
                value = argv[++i];
            } else if (isLong && glued) {
                *error = name + " takes no value";
                // Concerns long names only, as in '--silent=1'. For a short switch the characters
                // that follow are the next options.
                return false;
            }
            if (!TakeOption(*row, value, options, error)) return false;
            // Help ends the parsing at once, so 'quillo get -h' works without a URL and later
            // words are not looked at. A mistake in an earlier word is still reported instead.
            if (options->help) {
                options->helpCommand = next == 1;
                return true;
            }
            // True when nothing of this word is left to read. It also limits the old form of -O
            // below: '-sO DIR' may take the folder, but '-Os DIR' may not, since O is not the last
            // letter there.
            const bool last = isLong || !glued || row->value;
            // The old "-O DIR", where DIR is a folder that is there.
            if (last && !isLong && row->id == Id::RemoteName && i + 1 < argc &&
                argv[i + 1][0] != '-' && !LooksLikeUrl(argv[i + 1]) && IsDirectory(argv[i + 1]))
                options->outputDir = argv[++i];
            if (last) break;
        }
    }
    return CheckCommand(words, options, error);
}

}  // namespace quillo::cli
