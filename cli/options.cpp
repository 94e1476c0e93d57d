#include "cli/options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cli/urls.h"

namespace quillo::cli {

const char* const versionText = "quillo 1.0";

namespace {

// The commands an option applies to.
constexpr unsigned ForGet = 1, ForPost = 2, ForPut = 4, ForLs = 8, ForTransfers = ForGet | ForPost,
                   ForFtp = ForGet | ForPut | ForLs, ForAll = 15;

enum class Id {
    Output, OutputDir, Clobber, Data, DataFile, ContentType, Header, Include, Location, MaxRedirs, Proxy, FtpProxy,
    Delivery, Parallel, Timeout, MaxTime, ReportDelivery, Upload, As, PasswordFile, Silent, ShowError, Fail,
    Verbose, Help, FtpPasv, FtpPort, Continue, Long, CaCert, Insecure,
};

struct OptionRow {
    const char* shortName;  // "" when it has none
    const char* longName;
    const char* value;      // the value's name, none for a switch
    unsigned commands;
    Id id;
    const char* help;
};

const OptionRow optionRows[] = {
    {"-o", "--output", "FILE", ForTransfers, Id::Output, "write the body there, '-' for standard output (one URL)"},
    {"-O", "--output-dir", "DIR", ForTransfers, Id::OutputDir, "keep each body in DIR under its URL's name"},
    {"", "--clobber", nullptr, ForTransfers, Id::Clobber, "-O replaces a file of that name (else NAME.1, ...)"},
    {"", "--data", "TEXT", ForPost, Id::Data, "the body to send"},
    {"", "--data-file", "FILE", ForPost, Id::DataFile, "the body to send, from a file"},
    {"", "--content-type", "TYPE", ForPost, Id::ContentType, "its type (default application/x-www-form-urlencoded)"},
    {"-H", "--header", "'Name: value'", ForTransfers, Id::Header, "a request header (repeatable: at most 12 for get, 10\n"
     "                             for post)"},
    {"-i", "--include", nullptr, ForTransfers, Id::Include,
     "the status line and header lines before the body (with -L,\n"
     "                             those of every hop)"},
    {"-L", "--location", nullptr, ForGet, Id::Location,
     "follow redirects (301, 302, 303, 307, 308) to http and https\n"
     "                             URLs (one from https to http is said on standard error)"},
    {"", "--max-redirs", "N", ForGet, Id::MaxRedirs, "at most N of them (default 10; 0 follows none)"},
    {"", "--proxy", "HOST:PORT", ForTransfers | ForPut, Id::Proxy,
     "HTTP proxy (https URLs go through it with CONNECT)"},
    {"", "--cacert", "FILE", ForTransfers, Id::CaCert,
     "https: trust the CA certificates of this PEM file instead of\n"
     "                             the system's"},
    {"-k", "--insecure", nullptr, ForTransfers, Id::Insecure,
     "https: do not check the server's certificate (unsafe: anyone\n"
     "                             on the way may read and change the transfer; warns for each)"},
    {"", "--ftp-proxy", "HOST:PORT", ForGet, Id::FtpProxy, "HTTP proxy that fetches ftp URLs"},
    {"", "--delivery", "MODE", ForTransfers, Id::Delivery,
     "immediate | host-idle | factory-idle (default: host-idle for one\n"
     "                             URL, factory-idle for more)"},
    {"", "--parallel", "N", ForGet, Id::Parallel, "at most N transfers at once (default 8)"},
    {"", "--timeout", "SECONDS", ForAll, Id::Timeout, "connect and wait time-outs of the module"},
    {"", "--max-time", "SECONDS", ForTransfers | ForLs, Id::MaxTime, "the most a whole transfer may take"},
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
    {"", "--password-file", "FILE", ForPut, Id::PasswordFile, "the password: the file's first line"},
    {"-s", "--silent", nullptr, ForAll, Id::Silent, "no progress line (failures are still said)"},
    {"-S", "--show-error", nullptr, ForAll, Id::ShowError, "say failures (always so)"},
    {"-f", "--fail", nullptr, ForTransfers, Id::Fail, "an HTTP status other than 200 (206 for -C) fails (always so)"},
    {"-v", "--verbose", nullptr, ForAll, Id::Verbose, "the lines sent and received, the connections, the TLS sessions"},
    {"-h", "--help", nullptr, ForAll, Id::Help, "this text"},
};

struct CommandRow {
    Command command;
    const char* name;
    unsigned bit;
    const char* synopsis;
};

const CommandRow commandRows[] = {
    {Command::Get, "get", ForGet, "quillo get URL... [-o FILE | -O DIR] [options]"},
    {Command::Post, "post", ForPost, "quillo post URL (--data TEXT | --data-file FILE) [options]"},
    {Command::Put, "put", ForPut,
     "quillo put ftp://[USER[:PASSWORD]@]HOST[:PORT]/DIR/ (LOCALFILE | -T FILE) [--as NAME] [options]"},
    {Command::Ls, "ls", ForLs, "quillo ls ftp://[USER[:PASSWORD]@]HOST[:PORT]/DIR/ [--long] [options]"},
};

const CommandRow* CommandNamed(const std::string& name) {
    for (const CommandRow& row : commandRows)
        if (name == row.name) return &row;
    return nullptr;
}

const CommandRow& RowOf(Command command) {
    for (const CommandRow& row : commandRows)
        if (row.command == command) return row;
    return commandRows[0];
}

const OptionRow* OptionNamed(const std::string& word) {
    for (const OptionRow& row : optionRows)
        if (word == row.longName || (row.shortName[0] && word == row.shortName)) return &row;
    return nullptr;
}

std::string Usage(unsigned commands) {
    std::string text;
    for (const CommandRow& row : commandRows) {
        if (!(row.bit & commands)) continue;
        text += text.empty() ? "usage: " : "       ";
        text += std::string(row.synopsis) + "\n";
    }
    if (commands == ForAll) text += "       quillo -T FILE ftp://HOST/DIR/ [options]   (put, as curl spells it)\n"
                                    "       quillo --version\n";
    text += "options:\n";
    for (const OptionRow& row : optionRows) {
        if (!(row.commands & commands)) continue;
        std::string names = std::string("  ") + (row.shortName[0] ? std::string(row.shortName) + ", " : "    ") +
                            row.longName + (row.value ? std::string(" ") + row.value : "");
        if (names.size() < 29) names.resize(29, ' ');
        else names += "\n" + std::string(29, ' ');
        text += names + row.help + "\n";
    }
    return text;
}

bool NumberIn(const char* text, int low, int high, int* out) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// "Name: value" as curl takes it: the name up to the first ":", blanks after
// it passed over. The module keeps at most 99 characters of each and sends
// them as they are, so a line break would smuggle in a header of its own.
bool ParseHeader(const std::string& text, Header* header, std::string* error) {
    std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) {
        *error = "a header is 'Name: value': " + text;
        return false;
    }
    header->name = text.substr(0, colon);
    std::size_t start = text.find_first_not_of(" \t", colon + 1);
    header->value = start == std::string::npos ? std::string() : text.substr(start);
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

bool ParseDelivery(const std::string& text, Delivery* delivery) {
    if (text == "immediate") *delivery = Delivery::Immediate;
    else if (text == "host-idle") *delivery = Delivery::HostIdle;
    else if (text == "factory-idle") *delivery = Delivery::FactoryIdle;
    else return false;
    return true;
}

// One option and its value into the record; false with the reason.
bool TakeOption(const OptionRow& row, const std::string& value, Options* o, std::string* error) {
    std::string word = row.longName;
    auto number = [&](int low, int high, int* out) {
        if (NumberIn(value.c_str(), low, high, out)) return true;
        *error = word + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) + ": " + value;
        return false;
    };
    Header header;
    switch (row.id) {
    case Id::Output: o->output = value; return true;
    case Id::OutputDir: o->outputDir = value; return true;
    case Id::Clobber: o->clobber = true; return true;
    case Id::Data: o->data = value; o->haveData = true; return true;
    case Id::DataFile: o->dataFile = value; o->haveData = true; return true;
    case Id::ContentType: o->contentType = value; return true;
    case Id::Header:
        if (!ParseHeader(value, &header, error)) return false;
        o->headers.push_back(header);
        return true;
    case Id::Include: o->includeHeaders = true; return true;
    case Id::Location: o->follow = true; return true;
    case Id::MaxRedirs: return number(0, 1000, &o->maxRedirects);
    case Id::Proxy:
    case Id::FtpProxy:
        if (ParseEndpoint(value, row.id == Id::Proxy ? &o->proxy : &o->ftpProxy)) return true;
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
    case Id::PasswordFile: o->passwordFile = value; return true;
    case Id::Silent: o->silent = true; return true;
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
    }
    return true;
}

// What the words of a command must make together.
bool CheckCommand(const std::vector<std::string>& words, Options* options, std::string* error) {
    // The module's table holds 15 lines, and its own request lines go behind
    // the caller's: three for a GET, five for a POST.
    const std::size_t mostHeaders = options->command == Command::Post ? 10 : 12;
    if (options->headers.size() > mostHeaders) {
        *error = "at most " + std::to_string(mostHeaders) + " headers for " + RowOf(options->command).name;
        return false;
    }
    if (HasLineBreak(options->contentType)) {
        *error = "--content-type must not hold a line break";
        return false;
    }
    if (options->command == Command::Put) {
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
        options->delivery = Delivery::HostIdle;
        return true;
    }
    if (options->urls.empty()) {
        *error = "no URL given";
        return false;
    }
    if (options->command == Command::Post) {
        if (options->urls.size() != 1) {
            *error = "post takes one URL";
            return false;
        }
        if (!options->haveData) {
            *error = "post needs --data or --data-file";
            return false;
        }
    }
    if (!options->output.empty() && !options->outputDir.empty()) {
        *error = "-o and -O exclude each other";
        return false;
    }
    if (options->urls.size() > 1 && options->outputDir.empty()) {
        *error = "several URLs need -O DIR";
        return false;
    }
    if (options->resume) {
        if (options->outputDir.empty() && (options->output.empty() || options->output == "-")) {
            *error = "-C - needs -o FILE or -O DIR";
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
    if (options->delivery == Delivery::Unset)
        options->delivery = options->urls.size() > 1 ? Delivery::FactoryIdle : Delivery::HostIdle;
    return true;
}

}  // namespace

std::string Lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string UsageText() { return Usage(ForAll); }
std::string UsageText(Command command) { return Usage(RowOf(command).bit); }

bool ParseEndpoint(const std::string& text, Endpoint* endpoint) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon > 63) return false;
    int port = 0;
    if (!NumberIn(text.c_str() + colon + 1, 1, 65535, &port)) return false;
    endpoint->host = text.substr(0, colon);
    endpoint->port = port;
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    if (argc < 1) {
        *error = "no command given";
        return false;
    }
    std::string first = argv[0];
    int next = 1;
    if (first == "--version") {
        options->version = true;
        return true;
    }
    if (const CommandRow* row = CommandNamed(first)) {
        options->command = row->command;
    } else if ((first.size() > 1 && first[0] == '-') || LooksLikeUrl(first)) {
        // No command word: get, or put when -T says so, as curl takes the
        // words; the usage of all commands for --help.
        options->command = Command::Get;
        next = 0;
        for (int i = 0; i < argc; ++i)
            if (std::strcmp(argv[i], "-T") == 0 || std::strcmp(argv[i], "--upload-file") == 0)
                options->command = Command::Put;
    } else {
        *error = "unknown command: " + first;
        return false;
    }
    const unsigned bit = RowOf(options->command).bit;

    // Short options run together ("-sS", "-sLo FILE") are taken one by one,
    // as curl takes them; only the last may take a value.
    std::vector<std::string> given;
    for (int i = next; i < argc; ++i) {
        std::string word = argv[i];
        bool joined = word.size() > 2 && word[0] == '-' && word[1] != '-' && !OptionNamed(word);
        for (std::size_t k = 1; joined && k < word.size(); ++k) {
            const OptionRow* row = OptionNamed(std::string("-") + word[k]);
            joined = row && (!row->value || k + 1 == word.size());
        }
        if (!joined) {
            given.push_back(word);
            continue;
        }
        for (std::size_t k = 1; k < word.size(); ++k) given.push_back(std::string("-") + word[k]);
    }
    const int count = static_cast<int>(given.size());

    std::vector<std::string> words;
    for (int i = 0; i < count; ++i) {
        const std::string& word = given[i];
        if (word.size() < 2 || word[0] != '-') {
            words.push_back(word);
            continue;
        }
        const OptionRow* row = OptionNamed(word);
        if (!row) {
            *error = "unknown option: " + word;
            return false;
        }
        if (!(row->commands & bit)) {
            *error = word + " does not apply to " + RowOf(options->command).name;
            return false;
        }
        std::string value;
        if (row->value) {
            if (i + 1 >= count) {
                *error = word + " needs a value";
                return false;
            }
            value = given[++i];
        }
        if (!TakeOption(*row, value, options, error)) return false;
        if (options->help) {
            options->helpCommand = next == 1;
            return true;
        }
    }
    return CheckCommand(words, options, error);
}

}  // namespace quillo::cli
