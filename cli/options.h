// The quillo command's words, read into one plain record.
#pragma once

#include <string>
#include <vector>

namespace quillo::cli {

enum class Command { Get, Post, Put };

// Who hands the completion of a transfer back to us: the worker itself, the
// host's idle notification on our thread, or one factory's Idle on our
// thread.
enum class Delivery { Unset, Immediate, HostIdle, FactoryIdle };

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
    std::vector<std::string> urls;
    std::string output;     // -o FILE (one URL)
    std::string outputDir;  // -O DIR: each under its own name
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
    bool reportDelivery = false;  // --report-delivery: which thread delivered
    // put
    std::string localFile, remoteName, passwordFile;
};

// Fills options from the words after the program name. False with a
// one-line reason when they do not make a command.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// "HOST:PORT" into its parts; false when it is not that.
bool ParseEndpoint(const std::string& text, Endpoint* endpoint);

extern const char* const usageText;

}  // namespace quillo::cli
