// The quillo command's words, read into one plain record.
#pragma once

#include <string>
#include <vector>

namespace quillo::cli {

enum class Command { Get, Post, Put, Ls };

// Who hands the completion of a transfer back to us: the worker itself, the
// host's idle notification on our thread, or one factory's Idle on our
// thread.
enum class Delivery { Unset, Immediate, HostIdle, FactoryIdle };

// FTP data connections: the module's default (active) unless asked.
enum class FtpMode { Unset, Active, Passive };

struct Endpoint {
    std::string host;
    int port = 0;
    bool given() const { return !host.empty(); }
};

struct Header {
    std::string name, value;
};

// One -d, --data-binary, --data-raw or --data-file word.
struct DataPart {
    enum Kind { Text, File, FileWithoutLineBreaks } kind = Text;
    std::string text;  // the text, or the file's path ("-": standard input)
};

// A login the command line gives with -u (the URL's own comes first).
struct Login {
    std::string user, password;
    bool given = false, havePassword = false;
};

struct Options {
    Command command = Command::Get;
    // What was asked instead of a transfer: the usage (of one command, or
    // of all when helpCommand is false) or the version.
    bool help = false, helpCommand = false, version = false;
    std::vector<std::string> urls;
    std::string output;     // -o FILE (one URL); "-" is standard output
    bool remoteNames = false;  // -O: each body under its URL's own name
    std::string outputDir;  // --output-dir DIR: where -O's files go ("" the current folder)
    bool clobber = false;   // -O replaces files that are there
    bool haveData = false;  // -d, --data-binary or --data-file was given
    // The body's parts, read when the transfer starts: joined with "&" as
    // curl joins its -d words.
    std::vector<DataPart> data;
    std::string contentType = "application/x-www-form-urlencoded";
    std::vector<Header> headers;
    Endpoint proxy, ftpProxy;
    Delivery delivery = Delivery::Unset;
    int timeoutSeconds = 0;  // 0: the module's own defaults
    int maxTimeSeconds = 0;  // 0: no bound on a whole transfer
    int parallel = 8;
    bool includeHeaders = false;  // -i
    bool silent = false;          // -s: no progress line
    bool verbose = false;         // -v: the exchange with the server
    bool follow = false;          // -L
    int maxRedirects = 10;
    bool reportDelivery = false;  // --report-delivery: which thread delivered
    FtpMode ftpMode = FtpMode::Unset;  // --ftp-pasv, --ftp-port -
    bool resume = false;          // -C -: from the output file's size on
    bool longListing = false;     // ls --long: the server's own lines
    // https: the roots trusted instead of the system's (--cacert), or no
    // check of the server's certificate at all (-k).
    std::string caFile;
    bool insecure = false;
    Login login;               // -u USER[:PASSWORD]
    std::string passwordFile;  // --password-file FILE
    std::string writeOut;      // -w FORMAT
    int retries = 0;           // --retry N
    bool retryRefused = false; // --retry-connrefused
    // put
    std::string localFile, remoteName;
};

// Fills options from the words after the program name. False with a
// one-line reason when they do not make a command.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The text in lower case (ASCII letters only).
std::string Lowered(std::string text);

// "HOST:PORT" into its parts; false when it is not that.
bool ParseEndpoint(const std::string& text, Endpoint* endpoint);
// A proxy as curl takes it: "[http://]HOST[:PORT][/]", port 1080 when none
// is given; false with the reason.
bool ParseProxy(const std::string& text, Endpoint* endpoint, std::string* error);

// -w's FORMAT with each %{NAME} replaced by its value, and "\n", "\r",
// "\t", "\\" and "%%" read as curl reads them; false when it names a
// variable that is not among the values (*unknown names it).
bool ExpandWriteOut(const std::string& format, const std::vector<Header>& values, std::string* out,
                    std::string* unknown);
// The variables -w knows.
extern const char* const writeOutNames[4];

// The usage of every command, or of the one command.
std::string UsageText();
std::string UsageText(Command command);

extern const char* const versionText;

}  // namespace quillo::cli
