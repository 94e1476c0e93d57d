#include "cli/options.h"

#include <cstdlib>
#include <cstring>

namespace quillo::cli {

const char* const usageText =
    "usage: quillo get URL... [-o FILE | -O DIR] [options]\n"
    "       quillo post URL (--data TEXT | --data-file FILE) [--content-type TYPE] [options]\n"
    "       quillo put ftp://[USER[:PASSWORD]@]HOST[:PORT]/DIR/ LOCALFILE [--as NAME] [--password-file FILE]\n"
    "options:\n"
    "  -o, --output FILE        write the body there (one URL; default: standard output)\n"
    "  -O, --output-dir DIR     keep each URL's body in DIR under its own name\n"
    "  -H, --header 'Name: value'  a request header (repeatable, at most 15)\n"
    "  -i, --include            the status line and header lines before the body\n"
    "  --proxy HOST:PORT        HTTP proxy\n"
    "  --ftp-proxy HOST:PORT    HTTP proxy that fetches ftp URLs\n"
    "  --delivery MODE          immediate | host-idle | factory-idle (default: host-idle for one URL,\n"
    "                           factory-idle for more)\n"
    "  --parallel N             at most N transfers at once (default 8)\n"
    "  --timeout SECONDS        connect and wait time-outs of the module\n"
    "  --max-time SECONDS       the most a whole transfer may take\n"
    "  --report-delivery        say on which threads the completions arrived\n";

namespace {

bool PositiveNumber(const char* text, int high, int* out) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > high) return false;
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

}  // namespace

bool ParseEndpoint(const std::string& text, Endpoint* endpoint) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon > 63) return false;
    int port = 0;
    if (!PositiveNumber(text.c_str() + colon + 1, 65535, &port)) return false;
    endpoint->host = text.substr(0, colon);
    endpoint->port = port;
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    if (argc < 1) {
        *error = "no command given";
        return false;
    }
    std::string command = argv[0];
    if (command == "get") options->command = Command::Get;
    else if (command == "post") options->command = Command::Post;
    else if (command == "put") options->command = Command::Put;
    else {
        *error = "unknown command: " + command;
        return false;
    }

    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // The option's value: the next word.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = word + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string text;
        if (word == "-o" || word == "--output") {
            if (!value(&options->output)) return false;
        } else if (word == "-O" || word == "--output-dir") {
            if (!value(&options->outputDir)) return false;
        } else if (word == "--data") {
            if (!value(&options->data)) return false;
            options->haveData = true;
        } else if (word == "--data-file") {
            if (!value(&options->dataFile)) return false;
            options->haveData = true;
        } else if (word == "--content-type") {
            if (!value(&options->contentType)) return false;
        } else if (word == "-H" || word == "--header") {
            Header header;
            if (!value(&text) || !ParseHeader(text, &header, error)) return false;
            options->headers.push_back(header);
        } else if (word == "-i" || word == "--include") {
            options->includeHeaders = true;
        } else if (word == "--proxy" || word == "--ftp-proxy") {
            Endpoint* endpoint = word == "--proxy" ? &options->proxy : &options->ftpProxy;
            if (!value(&text)) return false;
            if (!ParseEndpoint(text, endpoint)) {
                *error = word + " takes HOST:PORT (a host of at most 63 characters): " + text;
                return false;
            }
        } else if (word == "--delivery") {
            if (!value(&text)) return false;
            if (!ParseDelivery(text, &options->delivery)) {
                *error = "--delivery is immediate, host-idle or factory-idle: " + text;
                return false;
            }
        } else if (word == "--timeout") {
            if (!value(&text)) return false;
            if (!PositiveNumber(text.c_str(), 86400, &options->timeoutSeconds)) {
                *error = "--timeout takes seconds from 1 to 86400: " + text;
                return false;
            }
        } else if (word == "--max-time") {
            if (!value(&text)) return false;
            if (!PositiveNumber(text.c_str(), 86400, &options->maxTimeSeconds)) {
                *error = "--max-time takes seconds from 1 to 86400: " + text;
                return false;
            }
        } else if (word == "--parallel") {
            if (!value(&text)) return false;
            if (!PositiveNumber(text.c_str(), 1000, &options->parallel)) {
                *error = "--parallel takes a number from 1 to 1000: " + text;
                return false;
            }
        } else if (word == "--report-delivery") {
            options->reportDelivery = true;
        } else if (word == "--as") {
            if (!value(&options->remoteName)) return false;
        } else if (word == "--password-file") {
            if (!value(&options->passwordFile)) return false;
        } else if (word.size() > 1 && word[0] == '-') {
            *error = "unknown option: " + word;
            return false;
        } else {
            words.push_back(word);
        }
    }

    if (options->headers.size() > 15) {
        *error = "at most 15 headers";
        return false;
    }
    if (HasLineBreak(options->contentType)) {
        *error = "--content-type must not hold a line break";
        return false;
    }
    if (options->command == Command::Put) {
        if (words.size() != 2) {
            *error = "put takes an ftp URL and a local file";
            return false;
        }
        options->urls.push_back(words[0]);
        options->localFile = words[1];
        if (HasLineBreak(options->remoteName)) {
            *error = "--as must not hold a line break";
            return false;
        }
        return true;
    }
    options->urls = words;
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
    if (options->delivery == Delivery::Unset)
        options->delivery = options->urls.size() > 1 ? Delivery::FactoryIdle : Delivery::HostIdle;
    return true;
}

}  // namespace quillo::cli
