// quillo: Internet transfers from the command line, through the module.
//
//   quillo get URL... [-o FILE | -O DIR] [options]
//   quillo post URL (--data TEXT | --data-file FILE) [options]
//   quillo put ftp://[USER[:PASSWORD]@]HOST[:PORT]/DIR/ LOCALFILE [--as NAME]
#include <cstdio>
#include <string>

#include "cli/options.h"
#include "cli/output.h"
#include "cli/transfers.h"

int main(int argc, char** argv) {
    using namespace quillo::cli;
    if (argc >= 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(usageText, stdout);
        return ExitOk;
    }
    Options options;
    std::string error;
    if (!ParseOptions(argc - 1, argv + 1, &options, &error)) {
        Complain(error);
        std::fputs(usageText, stderr);
        return ExitUsage;
    }
    return options.command == Command::Put ? RunUpload(options) : RunTransfers(options);
}
