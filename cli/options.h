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

struct Options {
    Command command = Command::Get;
    // What was asked instead of a transfer: the usage (of one command, or
    // of all when helpCommand is false) or the version.
    bool help = false, helpCommand = false, version = false;
    std::vector<std::string> urls;
    std::string output;     // -o FILE (one URL); "-" is standard output
    std::string outputDir;  // -O DIR: each under its own name
    bool clobber = false;   // -O replaces files that are there
    bool haveData = false;  // --data or --data-file was given
    std::string data;       // --data TEXT
    std::string dataFile;   // --data-file FILE, read when the transfer starts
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
    // put
    std::string localFile, remoteName, passwordFile;
};

// Fills options from the words after the program name. False with a
// one-line reason when they do not make a command.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The text in lower case (ASCII letters only).
std::string Lowered(std::string text);

// "HOST:PORT" into its parts; false when it is not that.
bool ParseEndpoint(const std::string& text, Endpoint* endpoint);

// The usage of every command, or of the one command.
std::string UsageText();
std::string UsageText(Command command);

extern const char* const versionText;

}  // namespace quillo::cli
