// quillo: Internet transfers from the command line, through the module.
//
//   quillo get URL... [-o FILE | -O [--output-dir DIR]] [options]
//   quillo post URL (-d TEXT|@FILE | --data-file FILE) [options]
//   quillo put ftp://[USER[:PASSWORD]@]HOST[:PORT]/DIR/ (LOCALFILE | -T FILE) [--as NAME]
//   quillo ls ftp://[USER[:PASSWORD]@]HOST[:PORT]/DIR/ [--long]
#include <cstdio>
#include <string>

#include "cli/options.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "cli/transfers.h"

int main(int argc, char** argv) {
    using namespace quillo::cli;
    Options options;
    std::string error;
    if (!ParseOptions(argc - 1, argv + 1, &options, &error)) {
        // A line that names the command itself stands without the prefix,
        // the user's own words in it shown as Complain shows them.
        if (error.compare(0, 7, "quillo ") == 0) Say(Printable(error));
        else Complain(error);
        std::fputs("try 'quillo --help'\n", stderr);
        return ExitUsage;
    }
    if (options.help) {
        std::fputs((options.helpCommand ? UsageText(options.command) : UsageText()).c_str(), stdout);
        return ExitOk;
    }
    if (options.version) {
        std::printf("%s\n", versionText);
        return ExitOk;
    }
    return EndAsSignalled(options.command == Command::Put ? RunUpload(options) : RunTransfers(options));
}
