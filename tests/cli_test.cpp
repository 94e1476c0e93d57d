// The quillo command's own pieces: its words, the names it keeps bodies
// under, how it splits a put URL, and the failures it names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "cli/transfers.h"
#include "cli/urls.h"

namespace quillo::cli {
namespace {

// Reads the number behind the first blank, so "HTTP/1.0 301 Moved" gives 301. An FTP reply such as
// "553 Could not create file." has its code before that blank and gives 0, because atoi finds no
// digits at "Could". A text without a blank, the empty one included, gives 0 too.
int StatusCodeOfReply(const std::string& statusLine) {
    const std::size_t blank = statusLine.find(' ');
    return blank == std::string::npos ? 0 : std::atoi(statusLine.c_str() + blank + 1);
}

// Hands ParseOptions the words as main would get them, but without a program name in front:
// argv[0] is already the command or the first option. The words are taken by value because argv
// needs writable characters. The pointers are good only until this returns, and the tests read
// Options after that, so ParseOptions has to copy what it keeps.
bool Parse(std::vector<std::string> words, Options* options, std::string* error) {
    std::vector<char*> argv;
    // By reference, so that each pointer leads into the words vector itself; a copy made by the
    // loop would be gone after its turn. An empty word still gives a pointer to its terminating
    // zero. Adding a word after this loop could move the strings and leave argv pointing at freed
    // storage.
    for (std::string& word : words) argv.push_back(&word[0]);
    return ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

// No --delivery is given in either line, so what is seen is the default, and it follows the number
// of URLs: one URL gives HostIdle, two give FactoryIdle with 8 transfers at a time. The second
// line needs its -O, since several URLs without it are refused.
TEST(CliOptions, DeliveryDefaultsToHostIdleForOneUrlAndTheFactoryForMore) {
    Options one, many;
    std::string error;
    ASSERT_TRUE(Parse({"get", "http://a/x"}, &one, &error)) << error;
    EXPECT_EQ(Delivery::HostIdle, one.delivery);
    ASSERT_TRUE(Parse({"get", "-O", "http://a/x", "http://a/y"}, &many, &error)) << error;
    EXPECT_EQ(Delivery::FactoryIdle, many.delivery);
    EXPECT_EQ(8, many.parallel);
}

// The URL stands before the options here, so their order is free. A header is split at its colon
// and the blanks before the value go: "X-One:  1" gives the value "1", and "Empty:" is kept as a
// header with an empty value instead of being refused. The proxy's port arrives as a number, apart
// from its host.
TEST(CliOptions, EveryOptionLandsInItsField) {
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"post", "http://h/p", "--data", "a=b", "--content-type", "text/plain", "-H", "X-One:  1",
                       "-H", "Empty:", "--proxy", "proxy.example:3128", "--delivery", "immediate", "--timeout", "7",
                       "-i", "-o", "out"},
                      &o, &error))
        << error;
    EXPECT_EQ(Command::Post, o.command);
    ASSERT_EQ(1u, o.data.size());
    EXPECT_EQ("a=b", o.data[0].text);
    EXPECT_EQ(DataPart::Text, o.data[0].kind);
    EXPECT_EQ("text/plain", o.contentType);
    ASSERT_EQ(2u, o.headers.size());
    EXPECT_EQ("X-One", o.headers[0].name);
    EXPECT_EQ("1", o.headers[0].value);
    EXPECT_EQ("", o.headers[1].value);
    EXPECT_EQ("proxy.example", o.proxy.host);
    EXPECT_EQ(3128, o.proxy.port);
    EXPECT_EQ(Delivery::Immediate, o.delivery);
    EXPECT_EQ(7, o.timeoutSeconds);
    EXPECT_TRUE(o.includeHeaders);
    EXPECT_EQ("out", o.output);

    // A fresh Options, so that a field set by the first line cannot stand in for one this line
    // fails to set.
    Options g;
    // "-O DIR" as before, where DIR is a folder that is there.
    ASSERT_TRUE(Parse({"get", "-sLiO", ".", "--ftp-proxy", "127.0.0.1:8080", "--max-redirs", "3", "-v",
                       "--clobber", "ftp://h/f"},
                      &g, &error))
        << error;
    // Four of these come from the one word -sLiO (silent, follow, includeHeaders and remoteNames);
    // -v and --clobber stand alone. The -O at the end of the group still sees the next word: "."
    // is an existing folder, so it becomes outputDir and is not taken for a URL.
    EXPECT_TRUE(g.silent && g.follow && g.includeHeaders && g.verbose && g.clobber && g.remoteNames);
    EXPECT_EQ(".", g.outputDir);
    EXPECT_EQ(8080, g.ftpProxy.port);
    EXPECT_EQ(3, g.maxRedirects);
    // Neither --cacert nor -k was given, so these are the defaults: no CA file, and certificates
    // are checked. The next line sets both, which shows that the two options may stand together.
    EXPECT_TRUE(g.caFile.empty());
    EXPECT_FALSE(g.insecure);

    Options tls;
    ASSERT_TRUE(Parse({"-skL", "--cacert", "ca.pem", "https://h/x"}, &tls, &error)) << error;
    EXPECT_TRUE(tls.silent && tls.insecure && tls.follow);
    EXPECT_EQ("ca.pem", tls.caFile);
}

// curl's spellings: no command word for a get, -T for a put, a password
// file beside -T.
TEST(CliOptions, CurlSpellingsMakeTheirCommands) {
    // One Options for each line, as ParseOptions fills in what it finds. With "put" spelled out,
    // -T still brings the local file and the ftp URL stays the one entry in urls; with -T alone
    // the command becomes Put, whichever of file and URL is named first.
    Options get, put, putT, help, helpGet, version;
    std::string error;
    ASSERT_TRUE(Parse({"http://a/x", "-o", "f"}, &get, &error)) << error;
    EXPECT_EQ(Command::Get, get.command);
    EXPECT_EQ(std::vector<std::string>{"http://a/x"}, get.urls);
    ASSERT_TRUE(Parse({"-T", "local.bin", "ftp://h/up/", "--password-file", "pw"}, &put, &error)) << error;
    EXPECT_EQ(Command::Put, put.command);
    EXPECT_EQ("local.bin", put.localFile);
    EXPECT_EQ("pw", put.passwordFile);
    ASSERT_TRUE(Parse({"put", "ftp://h/up/", "-T", "local.bin"}, &putT, &error)) << error;
    EXPECT_EQ("local.bin", putT.localFile);
    EXPECT_EQ(std::vector<std::string>{"ftp://h/up/"}, putT.urls);
    // Help and version are taken without a URL, although a bare "get" is refused with "no URL".
    // helpCommand tells whether a command was named: "--help" alone leaves it false, "get -o x
    // --help" sets it, so that the usage of that command can be shown.
    ASSERT_TRUE(Parse({"--help"}, &help, &error));
    EXPECT_TRUE(help.help && !help.helpCommand);
    ASSERT_TRUE(Parse({"get", "-o", "x", "--help"}, &helpGet, &error));
    EXPECT_TRUE(helpGet.help && helpGet.helpCommand);
    ASSERT_TRUE(Parse({"--version"}, &version, &error));
    EXPECT_TRUE(version.version);
    // Each command's usage names its own options and no other's.
    EXPECT_NE(std::string::npos, UsageText(Command::Post).find("--data-file"));
    // find looks for a substring, so an option added to get whose name merely begins with "--as"
    // would fail this check as well. The same holds for "--location" in put's usage.
    EXPECT_EQ(std::string::npos, UsageText(Command::Get).find("--as"));
    EXPECT_EQ(std::string::npos, UsageText(Command::Put).find("--location"));
    EXPECT_NE(std::string::npos, UsageText().find("--password-file"));
}

// The FTP mode (the last of the two words counts, as with curl), -C - and
// ls, whose folder gets its "/".
TEST(CliOptions, FtpModeResumeAndListing) {
    // The mode is kept apart from the command: --ftp-pasv works for a get and for a put made by
    // -T. --ftp-port takes "-" as its value and gives Active. In the last parse both are given,
    // first Active and then Passive, and the later one stays.
    Options get, put, ls, last;
    std::string error;
    ASSERT_TRUE(Parse({"get", "--ftp-pasv", "-C", "-", "-o", "f", "ftp://h/f"}, &get, &error)) << error;
    EXPECT_EQ(FtpMode::Passive, get.ftpMode);
    EXPECT_TRUE(get.resume);
    ASSERT_TRUE(Parse({"-T", "x", "--ftp-pasv", "ftp://h/up/"}, &put, &error)) << error;
    EXPECT_EQ(Command::Put, put.command);
    EXPECT_EQ(FtpMode::Passive, put.ftpMode);
    ASSERT_TRUE(Parse({"ls", "--long", "--ftp-port", "-", "-v", "ftp://h/pub"}, &ls, &error)) << error;
    EXPECT_EQ(Command::Ls, ls.command);
    EXPECT_EQ(FtpMode::Active, ls.ftpMode);
    EXPECT_TRUE(ls.longListing && ls.verbose);
    EXPECT_EQ(std::vector<std::string>{"ftp://h/pub/"}, ls.urls);
    Options typed;
    // A URL that already carries ";type=d" stays as it was typed: a "/" put at its end would stand
    // behind the type and not behind the folder's name.
    ASSERT_TRUE(Parse({"ls", "ftp://h/pub;type=d"}, &typed, &error)) << error;
    EXPECT_EQ(std::vector<std::string>{"ftp://h/pub;type=d"}, typed.urls);
    ASSERT_TRUE(Parse({"get", "--ftp-port", "-", "--ftp-pasv", "ftp://h/f"}, &last, &error)) << error;
    EXPECT_EQ(FtpMode::Passive, last.ftpMode);
    EXPECT_NE(std::string::npos, UsageText(Command::Ls).find("--long"));
    EXPECT_EQ(std::string::npos, UsageText(Command::Ls).find("--continue-at"));
}

// Each line must be refused and its message must contain the reason. Only a part of the message is
// compared, so the wording around it may change; the tests further down that compare whole
// messages fix the exact text.
TEST(CliOptions, RefusedWordsSayWhy) {
    struct Case {
        std::vector<std::string> words;
        const char* reason;
    };
    // Several cases sit just past a limit: a header name of 100 characters where 99 are taken, a
    // proxy host of 64, port 70000, a time-out of 0, -1 redirects. In a group of short options the
    // message names the letter at fault, and for an unknown one the group too: "-sZ" gives "no -Z
    // (in -sZ)", while "-sx" ends the words where -x still needs its value.
    const Case cases[] = {
        {{"fetch", "http://a/"}, "unknown command"},
        {{"get"}, "no URL"},
        {{"get", "http://a/", "http://b/"}, "several URLs need -O"},
        {{"get", "http://a/", "-o"}, "-o needs a value"},
        {{"get", "http://a/", "-o", "f", "-O", "d"}, "exclude each other"},
        {{"get", "http://a/", "-H", "NoColon"}, "'Name: value'"},
        {{"get", "http://a/", "-H", "X: a\r\nY: b"}, "line break"},
        {{"get", "http://a/", "-H", std::string(100, 'n') + ": v"}, "at most 99"},
        {{"get", "http://a/", "--proxy", "socks5://host:1080"}, "an HTTP proxy"},
        {{"get", "http://a/", "--proxy", "host:70000"}, "HOST[:PORT]"},
        {{"get", "http://a/", "--proxy", "http://u:p@host:3128"}, "no login"},
        {{"get", "http://a/", "--proxy", std::string(64, 'h') + ":80"}, "HOST[:PORT]"},
        {{"get", "http://a/", "--delivery", "later"}, "immediate, host-idle or factory-idle"},
        {{"get", "http://a/", "--timeout", "0"}, "--timeout"},
        {{"get", "http://a/", "--parallel", "x"}, "--parallel"},
        {{"get", "http://a/", "--password", "secret"}, "quillo has no --password"},
        {{"post", "http://a/"}, "--data or --data-file"},
        {{"post", "http://a/", "--data", "x", "--content-type", "a\nb"}, "line break"},
        {{"put", "ftp://h/"}, "an ftp URL and a local file"},
        {{"put", "ftp://h/", "a", "-T", "b"}, "put -T FILE takes one ftp URL"},
        {{"get", "http://a/", "-T", "x"}, "-T does not apply to get"},
        {{"post", "http://a/", "--data", "x", "--parallel", "2"}, "--parallel does not apply to post"},
        {{"put", "ftp://h/", "f", "-o", "x"}, "-o does not apply to put"},
        {{"get", "http://a/", "-sZ"}, "quillo has no -Z (in -sZ)"},
        {{"get", "http://a/", "-sx"}, "-x needs a value"},
        {{"get", "http://a/", "-o", "f", "-C", "100"}, "--continue-at takes only '-': 100"},
        {{"get", "ftp://a/f", "--ftp-port", "127.0.0.1"}, "--ftp-port takes only '-'"},
        {{"get", "http://a/", "-C", "-"}, "-C - needs -o FILE or -O"},
        {{"get", "http://a/", "-C", "-", "-o", "-"}, "-C - needs -o FILE or -O"},
        {{"get", "http://a/", "-C", "-", "-o", "f", "-i"}, "-C - and -i exclude each other"},
        {{"get", "http://a/", "-C", "-", "-o", "f", "-H", "range: bytes=0-"}, "-C - makes the Range header"},
        {{"post", "http://a/", "--data", "x", "--ftp-pasv"}, "--ftp-pasv does not apply to post"},
        {{"get", "ftp://a/", "--long"}, "--long does not apply to get"},
        {{"ls", "http://a/"}, "ls takes one ftp URL"},
        {{"ls", "ftp://a/", "ftp://b/"}, "ls takes one ftp URL"},
        {{"ls", "ftp://a/", "-C", "-"}, "-C does not apply to ls"},
        {{"ls", "ftp://a/", "--ftp-proxy", "p:1"}, "--ftp-proxy does not apply to ls"},
        {{"get", "http://a/", "--max-redirs", "-1"}, "--max-redirs takes a number from 0 to 1000"},
        {{"get", "https://a/", "--cacert"}, "--cacert needs a value"},
        {{"put", "ftp://h/", "f", "-k"}, "-k does not apply to put"},
        {{"ls", "ftp://h/", "--cacert", "ca.pem"}, "--cacert does not apply to ls"},
    };
    // Options and error are made anew for each case, so a message left over from the case before
    // cannot satisfy the next one.
    for (const Case& c : cases) {
        Options options;
        std::string error;
        std::vector<std::string> words = c.words;
        EXPECT_FALSE(Parse(words, &options, &error)) << words[0];
        EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
    }
    // Twelve headers are what a plain get takes. With -C - the command adds a Range line of its
    // own, which uses one of those places, so the same twelve are one too many and the message
    // gives 11 as the room left.
    std::vector<std::string> twelve = {"get", "http://a/", "-C", "-", "-o", "f"};
    for (int i = 0; i < 12; ++i) twelve.insert(twelve.end(), {"-H", "X: " + std::to_string(i)});
    Options resumed;
    std::string why;
    EXPECT_FALSE(Parse(twelve, &resumed, &why));
    EXPECT_EQ("-C - leaves room for 11 headers", why);
}

// What a command line made, in one line: the fields that differ from the
// defaults.
std::string Summary(const Options& o) {
    // Both tables are indexed by the enumerators' values, so their order must follow Command (Get,
    // Post, Put, Ls) and the kinds of DataPart. An enumerator added without a word here would read
    // past the end of its table.
    const char* const commands[] = {"get", "post", "put", "ls"};
    const char* const kinds[] = {"text", "bytes", "lines"};
    std::string s = commands[static_cast<int>(o.command)];
    // Fields are written in a fixed order, not in that of the command line: "-sofile -C-" gives
    // "o=file s C". Expected texts have to follow the order of these lines. A field shows up in
    // the comparisons only if it has a line here; delivery, the FTP mode and the TLS options, for
    // example, have none.
    for (const DataPart& part : o.data) s += std::string(" data=") + kinds[part.kind] + ":" + part.text;
    // The form type is the default and is left out, so a body without a content type and one with
    // this type named outright give the same text.
    if (o.contentType != "application/x-www-form-urlencoded") s += " type=" + o.contentType;
    for (const Header& header : o.headers) s += " H=" + header.name + ":" + header.value;
    if (o.proxy.given()) s += " proxy=" + o.proxy.host + ":" + std::to_string(o.proxy.port);
    if (o.ftpProxy.given()) s += " ftp-proxy=" + o.ftpProxy.host + ":" + std::to_string(o.ftpProxy.port);
    // The ":" is written only when a password was given, even an empty one. "-u bob:" gives
    // "user=bob:", while "-u bob" gives "user=bob", the form for which a password is still to be
    // asked.
    if (o.login.given) s += " user=" + o.login.user + (o.login.havePassword ? ":" + o.login.password : "");
    if (!o.passwordFile.empty()) s += " password-file=" + o.passwordFile;
    if (!o.output.empty()) s += " o=" + o.output;
    if (o.remoteNames) s += " O";
    if (!o.outputDir.empty()) s += " dir=" + o.outputDir;
    // 0 stands for no limit given, as --max-time itself starts at 1. For the retries below 0 is a
    // value that may be typed, so "--retry 0" looks the same as no --retry, and "+refused" is
    // shown only beside a number of retries.
    if (o.maxTimeSeconds) s += " m=" + std::to_string(o.maxTimeSeconds);
    if (!o.writeOut.empty()) s += " w=" + o.writeOut;
    if (o.retries) s += " retry=" + std::to_string(o.retries) + (o.retryRefused ? "+refused" : "");
    if (o.silent) s += " s";
    if (o.follow) s += " L";
    if (o.resume) s += " C";
    if (!o.localFile.empty()) s += " T=" + o.localFile;
    for (const std::string& url : o.urls) s += " " + url;
    return s;
}

// curl's spellings, each into what the command does with it.
TEST(CliOptions, CurlSpellingsAsCurlReadsThem) {
    // Pairs of a command line and the Summary it must give. For "-d {}" with "Content-Type:
    // application/json" and "X: 1" the header Content-Type leaves the list and becomes type=,
    // while X stays as H=X:1. -x sets both proxies, and a --ftp-proxy beside it replaces the
    // second: "-x p:1 --ftp-proxy q:2" gives proxy=p:1 ftp-proxy=q:2. --output-dir is joined to a
    // relative -o, giving d/f, but an absolute /abs/f stays.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        // A body makes a get a POST; -d's @FILE loses its line breaks, the
        // others' keep them; several are joined.
        {{"-d", "a=b", "http://h/p"}, "post data=text:a=b http://h/p"},
        {{"get", "-d@body.txt", "--data", "x=1", "http://h/p"}, "post data=lines:body.txt data=text:x=1 http://h/p"},
        {{"--data-binary", "@-", "https://h/p"}, "post data=bytes:- https://h/p"},
        {{"--data-raw=@x", "http://h/p"}, "post data=text:@x http://h/p"},
        {{"post", "http://h/p", "--data-file", "f"}, "post data=bytes:f http://h/p"},
        {{"-d", "{}", "-H", "Content-Type: application/json", "-H", "X: 1", "http://h/p"},
         "post data=text:{} type=application/json H=X:1 http://h/p"},
        // A proxy: curl's forms, its port 1080, and ftp URLs through it.
        {{"-x", "http://proxy.local:3128/", "ftp://h/f"}, "get proxy=proxy.local:3128 ftp-proxy=proxy.local:3128 ftp://h/f"},
        {{"--proxy=HTTP://proxy.local", "http://h/"}, "get proxy=proxy.local:1080 ftp-proxy=proxy.local:1080 http://h/"},
        {{"-x", "p:1", "--ftp-proxy", "q:2", "ftp://h/f"}, "get proxy=p:1 ftp-proxy=q:2 ftp://h/f"},
        // -u splits at its first ":"; without one the password is asked.
        {{"-ubob:s:e@cret", "ftp://h/f"}, "get user=bob:s:e@cret ftp://h/f"},
        {{"ls", "-u", "bob", "--password-file", "pw", "ftp://h/d/"}, "ls user=bob password-file=pw ftp://h/d/"},
        {{"-u", "bob:", "-T", "f", "ftp://h/up/"}, "put user=bob: T=f ftp://h/up/"},
        // -T among short options run together, glued or "=" valued, makes a
        // put; a value that starts with "-T" is no -T.
        {{"-sT", "f", "ftp://h/up/"}, "put s T=f ftp://h/up/"},
        {{"-sTf", "ftp://h/up/"}, "put s T=f ftp://h/up/"},
        {{"--upload-file=f", "ftp://h/up/"}, "put T=f ftp://h/up/"},
        {{"-u", "-Tom:pw", "ftp://h/f"}, "get user=-Tom:pw ftp://h/f"},
        {{"-d", "-T", "http://h/p"}, "post data=text:-T http://h/p"},
        {{"-s", "--", "-T"}, "get s -T"},
        {{"-m5", "-sSfL", "--retry", "3", "--retry-connrefused", "http://h/"}, "get m=5 retry=3+refused s L http://h/"},
        {{"-w", "%{http_code}\\n", "http://h/"}, "get w=%{http_code}\\n http://h/"},
        // -O takes no value; --output-dir holds -O's files and -o's.
        {{"-O", "http://h/a", "http://h/b"}, "get O http://h/a http://h/b"},
        {{"-O", "--output-dir", "d", "http://h/a"}, "get O dir=d http://h/a"},
        {{"--remote-name-all", "http://h/a"}, "get O http://h/a"},
        {{"-o", "f", "--output-dir", "d", "http://h/a"}, "get o=d/f dir=d http://h/a"},
        {{"-o", "/abs/f", "--output-dir", "d", "http://h/a"}, "get o=/abs/f dir=d http://h/a"},
        // Glued values, "=" values, and "--" before a word that starts with "-".
        {{"-ofile", "http://h/"}, "get o=file http://h/"},
        {{"-sofile", "-C-", "http://h/"}, "get o=file s C http://h/"},
        {{"--output=f", "--max-time=9", "http://h/"}, "get o=f m=9 http://h/"},
        {{"-s", "--", "-o"}, "get s -o"},
    };
    // A refused line ends the test at once, since a Summary of half-filled options would say
    // nothing useful.
    for (const auto& c : cases) {
        Options options;
        std::string error;
        ASSERT_TRUE(Parse(c.first, &options, &error)) << c.second << ": " << error;
        // The whole line is compared, so a field that a spelling sets by mistake fails the case as
        // much as one it forgets.
        EXPECT_EQ(c.second, Summary(options));
    }
}

// curl's options that the command does not have, and the curl spellings it
// cannot do what they ask for: one line each, with what comes closest.
TEST(CliOptions, CurlSpellingsRefusedWithAHint) {
    // The message follows one pattern: the option as typed but without its "=" value
    // ("--request=PUT" is named as --request), then a suggestion, a reason, or nothing when there
    // is none to give, as for --speed-limit. For some options the long name is used whatever was
    // typed: -m is reported as --max-time and -x as --proxy. The case of no-such-folder-here needs
    // a working directory without a folder of that name.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"-X", "POST", "http://h/"}, "quillo has no -X; did you mean post, or -d/--data (a body makes a get a POST)?"},
        {{"get", "--request=PUT", "http://h/"}, "quillo has no --request; did you mean post, or -d/--data (a body makes a get a POST)?"},
        {{"-I", "http://h/"}, "quillo has no -I: the module sends no HEAD request (-i shows the head before the body)"},
        {{"-sI", "http://h/"},
         "quillo has no -I: the module sends no HEAD request (-i shows the head before the body) (in -sI)"},
        {{"--referer=http://x/", "http://h/"}, "quillo has no --referer; did you mean -H 'Referer: URL'?"},
        {{"-A", "agent", "http://h/"}, "quillo has no -A; did you mean -H 'User-Agent: TEXT'?"},
        {{"--compressed", "http://h/"}, "quillo has no --compressed: the module asks for no compressed body"},
        {{"--fail-with-body", "http://h/"},
         "quillo has no --fail-with-body: the module hands over no body of a refused answer (a status other than 2xx "
         "fails as with -f; -i shows its head)"},
        {{"--speed-limit", "1", "http://h/"}, "quillo has no --speed-limit"},
        {{"--silent=yes", "http://h/"}, "--silent takes no value"},
        {{"-w", "%{time_total}", "http://h/"},
         "-w knows %{http_code}, %{size_download}, %{url_effective} and %{exitcode}, not %{time_total}"},
        {{"put", "ftp://h/", "f", "--proxy", "p:1"}, "put cannot go through --proxy: the module has no FTP upload through a proxy"},
        {{"-T", "f", "-x", "p:1", "ftp://h/"}, "put cannot go through --proxy: the module has no FTP upload through a proxy"},
        {{"ls", "ftp://h/", "-x", "p:1"},
         "ls cannot go through --proxy: a proxy answers with a page of its own, not the server's listing"},
        {{"-d", "x", "ftp://h/f"}, "a body (-d, --data-file) goes to an http or https URL: ftp://h/f"},
        {{"-d", "x", "http://a/", "http://b/"}, "post takes one URL (a body is sent once)"},
        {{"-O", "no-such-folder-here", "http://h/"},
         "-O takes no value, and no-such-folder-here is no URL nor a folder that is there (--output-dir DIR)"},
        {{"-o", "f", "-O", "http://h/"}, "-o and -O exclude each other"},
        {{"-u", ":pw", "http://h/"}, "-u takes USER[:PASSWORD]"},
        {{"-u", "bob:a\nb", "http://h/"}, "-u must not hold a line break"},
        {{"-m", "0.5", "http://h/"}, "--max-time takes a number from 1 to 86400: 0.5"},
        {{"--retry", "many", "http://h/"}, "--retry takes a number from 0 to 1000: many"},
    };
    for (const auto& c : cases) {
        Options options;
        std::string error;
        EXPECT_FALSE(Parse(c.first, &options, &error)) << c.second;
        // Compared whole, unlike in RefusedWordsSayWhy: the hint is what this test is about, so a
        // change of its wording has to be made here too.
        EXPECT_EQ(c.second, error);
    }
    // -u's Authorization line takes one of the caller's header places.
    std::vector<std::string> words = {"get", "-u", "bob:pw", "http://h/"};
    // Twelve headers fit a get without -u. The login's line makes thirteen, so the message lowers
    // the limit to 11 and names -u as the cause.
    for (int i = 0; i < 12; ++i) words.insert(words.end(), {"-H", "X: " + std::to_string(i)});
    Options full;
    std::string error;
    EXPECT_FALSE(Parse(words, &full, &error));
    EXPECT_EQ("at most 11 headers for get with -u", error);
}

// -w's text as curl writes it.
TEST(CliOptions, WriteOutExpandsItsVariables) {
    // The names that -w knows come from the caller as this list; ExpandWriteOut replaces a %{name}
    // by the value beside it and treats a name that is not in the list as unknown.
    const std::vector<Header> values = {{"http_code", "200"}, {"size_download", "5"}, {"url_effective", "http://h/x"},
                                        {"exitcode", "0"}};
    // The left texts hold a backslash and a letter as two characters, the way a shell passes them
    // on; the right ones hold the real control character. "%%" gives one "%". What is not complete
    // or not known as an escape stays as typed: a "%{http_code" without its brace, "\x", and a
    // single "%" at the end.
    const std::pair<const char*, const char*> cases[] = {
        {"%{http_code}\\n", "200\n"},
        {"%{size_download} %{url_effective}\\t%{exitcode}\\r\\\\", "5 http://h/x\t0\r\\"},
        {"100%% %{http_code", "100% %{http_code"},
        {"\\x %", "\\x %"},
    };
    for (const auto& c : cases) {
        std::string out, unknown;
        ASSERT_TRUE(ExpandWriteOut(c.first, values, &out, &unknown)) << c.first;
        EXPECT_EQ(c.second, out) << c.first;
    }
    std::string out, unknown;
    // One unknown name fails the whole text although http_code before it is known. The name comes
    // back without its "%{" and "}", ready to be put into the refusal.
    EXPECT_FALSE(ExpandWriteOut("%{http_code} %{speed}", values, &out, &unknown));
    EXPECT_EQ("speed", unknown);
}

// A login in a URL, read and written back as the module reads it.
TEST(CliUrls, LoginsComeAndGoWhole) {
    // The login ends at the "@" before the host, the user at the first ":", and both parts are
    // percent-decoded: "b%6Fb" gives "bob" and "p%40ss:x" gives "p@ss:x", its second colon
    // belonging to the password. An "@" in the path is no part of this.
    Login login = LoginOf("ftp://b%6Fb:p%40ss:x@h:21/a@b");
    EXPECT_TRUE(login.given && login.havePassword);
    EXPECT_EQ("bob", login.user);
    EXPECT_EQ("p@ss:x", login.password);
    // A "@" behind the first "/" after the host belongs to the path or the query. Taking it for
    // the end of a login would make a user of "h/a" and cut the URL in the wrong place.
    EXPECT_FALSE(LoginOf("ftp://h/a@b").given);
    EXPECT_FALSE(LoginOf("http://h/?q=a@b").havePassword);
    EXPECT_EQ("ftp://h:21/a@b", WithoutLogin("ftp://bob:pw@h:21/a@b"));
    EXPECT_EQ("http://h/?q=a@b", WithoutLogin("http://h/?q=a@b"));
    // A login is encoded when it is written into a URL, so that its own "@", ":", "/" and "%" are
    // not read as separators: "u@x" becomes "u%40x" and "a:b/c%" becomes "a%3Ab%2Fc%25". A login
    // already in the URL is replaced, not added to.
    Login given;
    given.given = given.havePassword = true;
    given.user = "u@x";
    given.password = "a:b/c%";
    EXPECT_EQ("ftp://u%40x:a%3Ab%2Fc%25@h/f", WithLogin("ftp://old@h/f", given));
    // havePassword decides, not the text: password still holds "a:b/c%" here, yet neither it nor
    // the colon is written. A default Login, as in the last check, takes the URL's login out and
    // puts none in.
    given.havePassword = false;
    EXPECT_EQ("ftp://u%40x@h/f", WithLogin("ftp://h/f", given));
    EXPECT_EQ("ftp://h/f", WithLogin("ftp://old:pw@h/f", Login()));
}

// The module sends its own request lines behind the caller's in a table of
// 15: room for 12 of ours before a GET, 10 before a POST.
TEST(CliOptions, HeaderLinesAsManyAsTheModuleSends) {
    struct Case {
        std::vector<std::string> words;
        int lines;
        const char* error;  // "" when taken
    };
    // Each command is tried at its limit and one above. A get leaves 15 - 12 = 3 places of the
    // table to the module, a post 15 - 10 = 5, so a change in what the module sends shifts these
    // numbers.
    const Case cases[] = {
        {{"get", "http://a/"}, 12, ""},
        {{"get", "http://a/"}, 13, "at most 12 headers for get"},
        {{"post", "http://a/", "--data", "x"}, 10, ""},
        {{"post", "http://a/", "--data", "x"}, 11, "at most 10 headers for post"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        for (int i = 0; i < c.lines; ++i) words.insert(words.end(), {"-H", "X: " + std::to_string(i)});
        Options options;
        std::string error;
        // The case says by its text alone whether the line is to be taken: an empty error expects
        // success. The next check then also demands that a line that was taken leaves error empty.
        EXPECT_EQ(c.error[0] == '\0', Parse(words, &options, &error)) << c.lines;
        EXPECT_EQ(c.error, error) << c.lines;
    }
    // 0 redirects is a value of its own here and must not be mistaken for "not given" and replaced
    // by the default.
    Options none;
    std::string error;
    ASSERT_TRUE(Parse({"get", "-L", "--max-redirs", "0", "http://a/"}, &none, &error)) << error;
    EXPECT_EQ(0, none.maxRedirects);
}

// A name made from a URL must not lead out of the folder it is saved in. The query, the fragment
// and ";type=a" are cut off first; an empty last segment or ".." gives "index".
TEST(CliOutputNames, ComeFromTheLastSegmentAndStayInTheFolder) {
    // Percent escapes are not decoded: the "%" itself becomes "_", so "%2e%2e" ends as "_2e_2e"
    // and never as "..". Backslash and colon, which Windows reads as separators, are replaced in
    // the same way, which turns "a\..\b:c" into "a_.._b_c".
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/dir/file.bin", "file.bin"},
        {"http://h/dir/file.bin?x=1#top", "file.bin"},
        {"ftp://h/pub/f.txt;type=a", "f.txt"},
        {"ftp://h/pub/", "index"},
        {"http://h", "index"},
        {"http://h/..", "index"},
        {"http://h/a/%2e%2e", "_2e_2e"},
        {"http://h/a\\..\\b:c", "a_.._b_c"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, OutputNameFor(c.first)) << c.first;
}

TEST(CliListing, NamesFromNlstAndUnixListLines) {
    // Lines end at LF, with or without a CR before it. Empty ones are dropped, and blanks at the
    // start stay because they may be part of a name: " lead" keeps its own.
    EXPECT_EQ((std::vector<std::string>{"a", "b c", " lead"}), ListingLines("a\r\n\r\nb c\n lead\r\n\n"));
    // A server may answer with whole paths, so the last segment is taken, after a "/" at the end
    // is dropped: "pub/sub/" gives "sub". "/" alone has no segment and gives the empty name.
    const std::pair<const char*, const char*> nameList[] = {
        {"plain", "plain"}, {"/pub/a file", "a file"}, {"pub/sub/", "sub"}, {"/", ""},
    };
    for (const auto& c : nameList) EXPECT_EQ(c.second, NameOfNameListLine(c.first)) << c.first;
    // The name starts after eight fields: mode, links, owner, group, size, month, day, and time or
    // year. A device has "1,   3" in place of the size, one field more. " -> " is cut only for a
    // mode that starts with "l"; a plain file named "x -> y" keeps it. The mode is ten characters
    // with at most one more behind, so "-rw-r--r--x" is taken and "-rw-r--r--xy" is not. A line
    // that does not fit gives the empty name.
    const std::pair<const char*, const char*> list[] = {
        {"-rw-r--r--    1 0        0            2 Dec 24 08:18 a file.txt", "a file.txt"},
        {"drwxr-xr-x+ 3 1001 users 0 Jan 02  2024   padded", "padded"},
        {"-rw-r--r--. 1 ftp ftp 7 Jan 02 2024 x -> y", "x -> y"},
        {"lrwxrwxrwx 1 0 0 5 Dec 24 08:18 link -> b.bin", "link"},
        {"crw-rw-rw- 1 root root 1,   3 Jun  1  2020 null", "null"},
        {"brw-rw---- 1 root disk 8, 0 Jun 1 2020 sda", "sda"},
        {"-rw-r--r-- 1 0 0 2 Dec 24 08:18", ""},
        {"-rw-r--r-- 1 0 0 2 Dec 24", ""},
        {"total 12", ""},
        {"12-24-26  08:00AM       <DIR>          folder", ""},
        {"xrw-r--r-- 1 0 0 2 Dec 24 08:18 odd", ""},
        {"-rw-r--r--x 1 0 0 2 Dec 24 08:18 eleven", "eleven"},
        {"-rw-r--r--xy 1 0 0 2 Dec 24 08:18 twelve", ""},
    };
    for (const auto& c : list) EXPECT_EQ(c.second, NameOfListLine(c.first)) << c.first;
}

// Windows takes CON, NUL, COM1.TXT and the like for devices in any folder.
TEST(CliOutputNames, DeviceNamesOfWindows) {
    // Case does not matter and the part before the first dot decides, so "aux.tar.gz" counts.
    for (const char* name : {"NUL", "nul.txt", "Con", "aux.tar.gz", "PRN", "COM1", "lpt9.log"})
        EXPECT_TRUE(IsDeviceName(name)) << name;
    // COM and LPT need exactly one digit from 1 to 9 behind them: COM0, COM10 and a bare LPT are
    // ordinary names. "_NUL.txt" has to be ordinary as well, since that is the form a device name
    // is turned into when a file is saved on Windows.
    for (const char* name : {"NULL", "null.txt", "COM0", "COM10", "LPT", "xCON", "index", "_NUL.txt", ""})
        EXPECT_FALSE(IsDeviceName(name)) << name;
#if defined(_WIN32)
    EXPECT_EQ("_NUL.txt", OutputNameFor("http://h/NUL.txt"));
    EXPECT_EQ("_com1", OutputNameFor("ftp://h/pub/com1"));
#else
    EXPECT_EQ("NUL.txt", OutputNameFor("http://h/NUL.txt"));
#endif
}

// Our file beside the target fits a name of the file system however long
// the target's name, and never ends in half a UTF-8 character.
TEST(CliOutputNames, TemporaryNameFitsBesideAnyName) {
    // The suffix holds the process number, whose digits vary from run to run, so the lengths below
    // are computed from it. With a number of four digits it has 19 bytes and leaves 255 - 19 = 236
    // for the target's name.
    const std::string suffix = ".quillo-" + std::to_string(ProcessNumber()) + "-7.part";
    EXPECT_EQ("dir/file.bin" + suffix, TemporaryName("dir/file.bin", 7));
    // Lengths on both sides of the cut. With a suffix of 19 bytes, 200 and 230 stay whole and 240
    // and 255 are cut to 236.
    for (std::size_t length : {200u, 230u, 240u, 255u}) {
        std::string name = TemporaryName("d/" + std::string(length, 'n'), 7);
        EXPECT_EQ(0u, name.find("d/nnn")) << length;
        EXPECT_EQ(suffix, name.substr(name.size() - suffix.size())) << length;
        // The 2 taken off is "d/": the limit of 255 bytes is for the name within its folder, not
        // for the path.
        EXPECT_LE(name.size() - 2, 255u) << length;
        // The name must also keep as many bytes as fit; cutting more than needed would pass the
        // check above but not this one.
        EXPECT_EQ(std::min<std::size_t>(length, 255 - suffix.size()), name.size() - 2 - suffix.size()) << length;
    }
    // "\xC3\xA9" (é) across the cut is left out whole.
    std::string accented = std::string(255 - suffix.size() - 1, 'n') + "\xC3\xA9" + std::string(20, 'n');
    // The letters n stop one byte before the cut, so the first byte of the two-byte character
    // would just fit and the second would not. Both are left out, and the result is one byte
    // shorter than the limit: 254.
    std::string name = TemporaryName(accented, 7);
    EXPECT_EQ(std::string(255 - suffix.size() - 1, 'n') + suffix, name);
}

// What a message shows of a URL: never its password.
TEST(CliUrls, PasswordsAreNotShown) {
    // The password runs from the first colon of the login to the last "@" before the path, so
    // "u@v:pa@ss@h" hides "pa@ss" and keeps "u@v". Four stars are put in whatever its length. The
    // colon of a port and one behind the first "/" are no sign of a login, so those URLs come back
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://user:s3cret@h:21/d/f", "ftp://user:****@h:21/d/f"},
        {"ftp://user:s3cret@/d/", "ftp://user:****@/d/"},
        {"ftp://u@v:pa@ss@h/f", "ftp://u@v:****@h/f"},
        {"ftp://user@h/f", "ftp://user@h/f"},
        {"ftp://h:21/a:b@c", "ftp://h:21/a:b@c"},
        {"http://h/?q=a:b@c", "http://h/?q=a:b@c"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, WithoutPassword(c.first)) << c.first;
}

// A Location is absolute only with a scheme of its own; "//" keeps the
// scheme; anything else is a reference on the same server. The result has
// no fragment and no dot segments.
TEST(CliUrls, LocationsResolveAgainstTheUrlTheyCameWith) {
    // The base has a port, a folder, a query and a fragment, so each result shows which of them a
    // reference keeps: a name replaces "page" and what follows, "?y=2" keeps the page but not its
    // query, and "#end" keeps both.
    const char* base = "http://h:81/dir/page?x=1#top";
    // A scheme starts with a letter and its colon comes before a "/" or "?": "svn+ssh.1-a:rest" is
    // absolute, while "1abc:x" and "a/b:c" are names below /dir/. Dot segments are resolved in the
    // path alone: "./a/./b/../c?d=/../e#f" gives /dir/a/c and leaves the query's "/../". Bytes
    // that need it are percent-encoded, but a "%41" already there keeps its "%" and is not encoded
    // twice.
    const std::pair<const char*, const char*> cases[] = {
        {"http://other/x", "http://other/x"},
        {"FTP://other/x", "FTP://other/x"},
        {"svn+ssh.1-a:rest", "svn+ssh.1-a:rest"},
        {"//other:82/x?y", "http://other:82/x?y"},
        {"/files/two.txt?from=http://elsewhere/", "http://h:81/files/two.txt?from=http://elsewhere/"},
        {"two.txt?u=ftp://a/", "http://h:81/dir/two.txt?u=ftp://a/"},
        {"1abc:x", "http://h:81/dir/1abc:x"},
        {"a/b:c", "http://h:81/dir/a/b:c"},
        {"?y=2", "http://h:81/dir/page?y=2"},
        {"#end", "http://h:81/dir/page?x=1"},
        // Dot segments go, as a reference is resolved; never above the root.
        {"../../moo.html", "http://h:81/moo.html"},
        {"/we/are/all/twits/../../moo.html", "http://h:81/we/are/moo.html"},
        {"./a/./b/../c?d=/../e#f", "http://h:81/dir/a/c?d=/../e"},
        {"..", "http://h:81/"},
        {"sub/.", "http://h:81/dir/sub/"},
        {"http://other/a/b/../../../c", "http://other/c"},
        {"http://other?q=/./", "http://other?q=/./"},
        // The server's blanks, control and 8-bit bytes go as the request
        // carries them, and so are shown.
        {"/a b\x1b[2J\r\x7f\xc3\xa9?%41=\t", "http://h:81/a%20b%1B[2J%0D%7F%C3%A9?%41=%09"},
        {"http://other\x1b]0;t\x07/x", "http://other%1B]0;t%07/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, ResolveLocation(base, c.first)) << c.first;
    // A base without a path counts as the root; the "/" has to be supplied, or host and name would
    // run together as "hx".
    EXPECT_EQ("http://h/x", ResolveLocation("http://h", "x"));
}

// Each scheme's port when the URL names none, and what a redirect may lead
// to; credentials stay with one scheme, host and port.
TEST(CliUrls, SchemesBringTheirPortsAndWhereRedirectsGo) {
    struct Case {
        const char* url;
        Scheme scheme;
        const char* hostAndPort;
        bool followed;
    };
    // The scheme is compared without regard to case. HostAndPort drops a login and fills in 443
    // for https, 21 for ftp and 80 for the rest, even for an unknown scheme or none. A redirect is
    // followed only to http and https; ftp is known but not followed.
    const Case cases[] = {
        {"http://h/x", Scheme::Http, "h:80", true},
        {"HTTPS://h/x", Scheme::Https, "h:443", true},
        {"https://u:p@h:8443/x?y", Scheme::Https, "h:8443", true},
        {"https://127.0.0.1", Scheme::Https, "127.0.0.1:443", true},
        {"ftp://h/pub/;type=d", Scheme::Ftp, "h:21", false},
        {"gopher://h/", Scheme::Other, "h:80", false},
        {"h/x", Scheme::None, "h:80", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.scheme, UrlScheme(c.url)) << c.url;
        EXPECT_EQ(c.hostAndPort, HostAndPort(c.url)) << c.url;
        EXPECT_EQ(c.followed, RedirectMayLeadTo(c.url)) << c.url;
    }
    EXPECT_EQ("https://h:443", Origin("HTTPS://h/a"));
    EXPECT_EQ(Origin("https://h:443/a"), Origin("https://h/b"));
    // The same host and port without TLS is another origin.
    EXPECT_NE(Origin("https://h:8080/a"), Origin("http://h:8080/a"));
    EXPECT_EQ("https://h/x", ResolveLocation("http://h/a", "https://h/x"));
    // "//other/x" takes over the scheme alone. The port 8443 belonged to the old host and does not
    // go along.
    EXPECT_EQ("https://other/x", ResolveLocation("https://h:8443/a", "//other/x"));
}

TEST(CliFtpTarget, SplitsAsCurlDoes) {
    struct Case {
        const char* url;
        const char *user, *password;
        bool havePassword;
        const char* host;
        int port;
        const char *directory, *name;
    };
    // The path is split at its last "/": "/a/name.bin" gives "a" and "name.bin", and "/upload/"
    // gives "upload" with an empty name. The slashes around the directory are dropped.
    // havePassword tells "bob@", without a password, from "b%6Fb:@", with an empty one. The last
    // "@" ends the login, so "u@v@h" has the user "u@v".
    const Case cases[] = {
        {"ftp://127.0.0.1:2121/upload/", "", "", false, "127.0.0.1", 2121, "upload", ""},
        {"FTP://h/", "", "", false, "h", 21, "", ""},
        {"ftp://h", "", "", false, "h", 21, "", ""},
        {"ftp://bob@h/a/b/", "bob", "", false, "h", 21, "a/b", ""},
        {"ftp://bob:s%40cret:x@h:21/a/name.bin", "bob", "s@cret:x", true, "h", 21, "a", "name.bin"},
        {"ftp://b%6Fb:@h/f", "bob", "", true, "h", 21, "", "f"},
        {"ftp://u@v@h/", "u@v", "", false, "h", 21, "", ""},
    };
    for (const Case& c : cases) {
        FtpTarget t;
        std::string error;
        ASSERT_TRUE(ParseFtpTarget(c.url, &t, &error)) << c.url << ": " << error;
        EXPECT_EQ(c.user, t.user) << c.url;
        EXPECT_EQ(c.password, t.password) << c.url;
        EXPECT_EQ(c.havePassword, t.havePassword) << c.url;
        EXPECT_EQ(c.host, t.host) << c.url;
        EXPECT_EQ(c.port, t.port) << c.url;
        EXPECT_EQ(c.directory, t.directory) << c.url;
        EXPECT_EQ(c.name, t.name) << c.url;
    }
    // Besides other schemes, a missing host and a bad port, these carry encoded control bytes. FTP
    // commands end with CR LF, so "a%0d%0aDELE%20x" once decoded would send DELE x as a command of
    // its own. A decoded zero byte would end a C string early, and the path used would differ from
    // the one given.
    for (const char* bad : {"http://h/", "https://h/",
                            "ftp:///dir/", "ftp://h:0/", "ftp://h:x/", "ftp://h/a%0d%0aDELE%20x/",
                            "ftp://u%0a:p@h/", "ftp://h/pub%00/../private/f", "ftp://bob%00x:p@h/f"}) {
        FtpTarget t;
        std::string error;
        EXPECT_FALSE(ParseFtpTarget(bad, &t, &error)) << bad;
        // Only that some reason is given is checked; its wording is free.
        EXPECT_FALSE(error.empty());
    }
}

TEST(CliFailures, OneTableGivesExitCodeAndText) {
    // The reply's line end is cut before the text goes into the message, and the status follows in
    // hexadecimal with eight digits.
    Failure notFound = DescribeStatus(ErrBadResponse, "HTTP/1.1 404 Not Found\r\n");
    EXPECT_EQ(ExitRefused, notFound.exitCode);
    EXPECT_EQ("the server refused: HTTP/1.1 404 Not Found (0x80041045)", notFound.message);
    // Without a reply line the table's own text.
    EXPECT_EQ("the server refused the request (0x80041045)", DescribeStatus(ErrBadResponse, "").message);
    // The exit code comes from the status alone; no reply is needed to find it.
    EXPECT_EQ(ExitConnect, DescribeStatus(ErrConnectFailed, "").exitCode);
    EXPECT_EQ(ExitLogin, DescribeStatus(ErrLoginRefused, "").exitCode);
    EXPECT_EQ(ExitBadUrl, DescribeStatus(ErrUnsupportedUrl, "").exitCode);
    EXPECT_EQ(ExitUpload, DescribeStatus(CliUploadRefused, "").exitCode);
    // A status that is not in the table still gets a message with its number, so a failure nobody
    // foresaw can be told from others.
    Failure unknown = DescribeStatus(0x80001234u, "");
    EXPECT_EQ(ExitOther, unknown.exitCode);
    EXPECT_EQ("failed (0x80001234)", unknown.message);
    // The host of a failure line may come from a server's Location.
    FailureFacts fromLocation;
    // The host is escaped like a reply: the byte 0x1B becomes the four characters \x1B, and the
    // printable "[2J" behind it stays, without effect on a terminal.
    fromLocation.where = "a\x1b[2Jb:443";
    EXPECT_EQ("a\\x1B[2Jb:443: unsupported or malformed URL (0x8004103F)",
              DescribeFailure(ErrUnsupportedUrl, fromLocation).message);
    // A server's line reaches the terminal without its control bytes.
    EXPECT_EQ("the server refused: HTTP/1.0 404 \\x1B[2J\\x1B]0;x\\x07\\x7F\\x00 \xC3\xA9 (0x80041045)",
              DescribeStatus(ErrBadResponse, std::string("HTTP/1.0 404 \x1b[2J\x1b]0;x\x07\x7f") + '\0' + " \xC3\xA9\r\n")
                  .message);
}

// What the trace told of the connection decides the words and, for a name
// that does not resolve, the exit code.
TEST(CliFailures, TheConnectionsLastEventNamesTheCause) {
    struct Case {
        StatusCode status;
        std::int32_t event;
        bool connected;
        // expected is -1 when no length was announced; 0 would mean an empty body.
        std::int64_t expected, received;
        int exitCode;
        const char* message;
        const char* reply = "";  // the status text
    };
    // One status takes different words by the event: ErrConnectFailed is "does not resolve",
    // "refused" or "no connection within the time-out", and only the first moves the exit code,
    // from ExitConnect to ExitNoNetwork. TraceClosed with 40 bytes received of 100 expected names
    // the counts; with -1 expected it is just "early". A 451 reply is a refusal and goes before
    // the event, a 226 is none and leaves the event's words.
    const Case cases[] = {
        {ErrConnectFailed, TraceNotResolved, false, -1, 0, ExitNoNetwork, "h:80: the host name does not resolve (0x80041032)"},
        {ErrNoNetwork, TraceNotResolved, false, -1, 0, ExitNoNetwork, "h:80: the host name does not resolve (0x80041044)"},
        {ErrConnectFailed, TraceRefused, false, -1, 0, ExitConnect, "h:80: connection refused (0x80041032)"},
        {ErrConnectFailed, TraceTimedOut, false, -1, 0, ExitConnect, "h:80: no connection within the time-out (0x80041032)"},
        {ErrNoReply, TraceTimedOut, true, -1, 0, ExitNoReply, "h:80: no reply within the time-out (0x8004103A)"},
        {ErrRequestFailed, TraceTimedOut, true, -1, 0, ExitRequest, "h:80: no answer within the time-out (0x80041038)"},
        {ErrNoReply, TraceClosed, true, -1, 0, ExitNoReply, "h:80: the server closed the connection without a reply (0x8004103A)"},
        {ErrRequestFailed, TraceClosed, true, -1, 0, ExitRequest, "h:80: the server closed the connection early (0x80041038)"},
        {ErrRequestFailed, TraceClosed, true, 100, 40, ExitRequest,
         "h:80: the body ended after 40 of its 100 bytes (Content-Length) (0x80041038)"},
        {ErrRequestFailed, 0, true, -1, 0, ExitRequest, "h:80: the request failed (0x80041038)"},
        // A refusal is the server's whatever became of the connection.
        {ErrBadResponse, TraceClosed, true, -1, 0, ExitRefused, "h:80: the server refused: 550 No such file (0x80041045)",
         "550 No such file"},
        // An FTP download refused after its data: the reply, not the data
        // connection's end; a reply that refuses nothing says nothing.
        {ErrRequestFailed, TraceClosed, true, -1, 0, ExitRequest,
         "h:80: the server refused: 451 Requested action aborted (0x80041038)", "451 Requested action aborted\r\n"},
        {ErrRequestFailed, TraceClosed, true, -1, 0, ExitRequest, "h:80: the server closed the connection early (0x80041038)",
         "226 done"},
    };
    // FailureFacts starts from its defaults for each case, and the fields a case does not name,
    // such as reason, stay at them.
    for (const Case& c : cases) {
        FailureFacts facts;
        facts.where = "h:80";
        facts.event = c.event;
        facts.connected = c.connected;
        facts.expected = c.expected;
        facts.received = c.received;
        facts.reply = c.reply;
        Failure failure = DescribeFailure(c.status, facts);
        EXPECT_EQ(c.message, failure.message);
        EXPECT_EQ(c.exitCode, failure.exitCode) << c.message;
    }
}

// Where the module put what happened in words, the line says that, over
// what the trace suggests; the exit code stays the status's. Words that
// quote the peer reach the terminal without its control bytes.
TEST(CliFailures, TheModulesWordsNameTheCause) {
    struct Case {
        StatusCode status;
        std::int32_t event;
        std::int64_t expected;
        std::string statusText;
        int exitCode;
        const char* message;
    };
    // The texts come in two sorts. Sentences of the module stand in the message as they are, while
    // a status line or an FTP reply is put behind "the server refused:". An empty text falls back
    // on the table's words for the status, as for ErrStartFailed and ErrTlsHandshake. The exit
    // code does not depend on the text: the same status gives the same code with and without it.
    const Case cases[] = {
        // Not "the body ended after 0 of its 10 bytes" from the head's "+10".
        {ErrRequestFailed, TraceClosed, 10, "the server's Content-Length '+10' is no number", ExitRequest,
         "h:80: the server's Content-Length '+10' is no number (0x80041038)"},
        {ErrRequestFailed, TraceClosed, 10, "the server's Content-Length '11' differs from an earlier one",
         ExitRequest, "h:80: the server's Content-Length '11' differs from an earlier one (0x80041038)"},
        {ErrNoReply, TraceClosed, -1, "the server's status line 'HTTP/1.1 2000 OK' is malformed", ExitNoReply,
         "h:80: the server's status line 'HTTP/1.1 2000 OK' is malformed (0x8004103A)"},
        {ErrNoNetwork, TraceConnectFailed, -1, "the socket could not be made: too many open sockets", ExitNoNetwork,
         "h:80: the socket could not be made: too many open sockets (0x80041044)"},
        {ErrStartFailed, 0, -1, "the transfer could not start: no worker thread", ExitModule,
         "h:80: the transfer could not start: no worker thread (0x80041043)"},
        {ErrRequestFailed, TraceClosed, -1, "the server's Transfer-Encoding '\x1b[2J\x07' is not one this client decodes",
         ExitRequest, "h:80: the server's Transfer-Encoding '\\x1B[2J\\x07' is not one this client decodes (0x80041038)"},
        // A C1 control (CSI here) written in UTF-8 is a control to a terminal
        // too; a letter of two bytes stays.
        {ErrRequestFailed, TraceClosed, -1, "the server's Transfer-Encoding '\xC2\x9B" "2J\xC3\xA9' is not one this client decodes",
         ExitRequest, "h:80: the server's Transfer-Encoding '\\xC2\\x9B2J\xC3\xA9' is not one this client decodes (0x80041038)"},
        // A status line or a reply is the server's, not the module's words.
        {ErrBadResponse, TraceClosed, -1, "HTTP/1.1 404 Not Found", ExitRefused,
         "h:80: the server refused: HTTP/1.1 404 Not Found (0x80041045)"},
        {ErrRequestFailed, TraceClosed, -1, "451 Requested action aborted", ExitRequest,
         "h:80: the server refused: 451 Requested action aborted (0x80041038)"},
        {ErrStartFailed, 0, -1, "", ExitModule, "h:80: the transfer could not start (0x80041043)"},
        // https: the words of the refusal, and curl's exit codes.
        {ErrTlsUntrusted, TraceClosed, -1, "the certificate is not trusted: unknown issuer 'Quillo Test CA'",
         ExitTlsCertificate, "h:80: the certificate is not trusted: unknown issuer 'Quillo Test CA' (0x80041047)"},
        {ErrTlsWrongName, 0, -1, "the certificate is for another name: not '127.0.0.1'", ExitTlsCertificate,
         "h:80: the certificate is for another name: not '127.0.0.1' (0x80041048)"},
        {ErrTlsHandshake, TraceClosed, -1, "the TLS handshake failed: wrong version number", ExitTlsHandshake,
         "h:80: the TLS handshake failed: wrong version number (0x80041049)"},
        {ErrTlsCut, TraceClosed, -1, "the TLS connection was cut: it ended without close_notify", ExitTlsCut,
         "h:80: the TLS connection was cut: it ended without close_notify (0x8004104A)"},
        {ErrTlsHandshake, 0, -1, "", ExitTlsHandshake, "h:80: the TLS handshake failed (0x80041049)"},
        // A name from the server's certificate reaches the terminal without
        // its control bytes.
        {ErrTlsUntrusted, 0, -1, "the certificate is not trusted: self-signed certificate '\x1b[2J'",
         ExitTlsCertificate, "h:80: the certificate is not trusted: self-signed certificate '\\x1B[2J' (0x80041047)"},
    };
    for (const Case& c : cases) {
        FailureFacts facts;
        facts.where = "h:80";
        facts.event = c.event;
        facts.connected = true;
        facts.expected = c.expected;
        (IsModuleReason(c.statusText) ? facts.reason : facts.reply) = c.statusText;
        // IsModuleReason has just sorted the text into reason or reply. The two must not be mixed
        // up: a module's sentence in reply would be judged as a server's answer, and a server's
        // line in reason would be shown as the module's own words.
        Failure failure = DescribeFailure(c.status, facts);
        EXPECT_EQ(c.message, failure.message);
        EXPECT_EQ(c.exitCode, failure.exitCode) << c.message;
        // Without the trace's facts, the status text alone says as much.
        Failure alone = DescribeStatus(c.status, c.statusText);
        // The 6 characters skipped are "h:80: ". DescribeStatus gets no host and has to tell a
        // module's sentence from a server's line by itself, so this also checks that both ways
        // sort the texts alike.
        EXPECT_EQ(std::string(c.message).substr(6), alone.message) << "no host and port without the facts";
    }
}

// The log of one transfer's trace: the last head wins, its Location and
// length are read from it, and a connection made clears earlier events.
TEST(CliTraceLog, ReadsTheLastHeadAndTheLastEvent) {
    // Two connections with one head each, after a refused attempt. The second status line starts a
    // new head, and the first head's Location goes with the old one; were it kept, the 200 would
    // look like a redirect to /one.
    TraceLog log;
    log.Add(TraceRefused, "10.0.0.1:80");
    log.Add(TraceConnected, "10.0.0.2:80");
    log.Add(TraceSent, "GET / HTTP/1.0");
    log.Add(TraceReceived, "HTTP/1.0 302 Found");
    log.Add(TraceReceived, "Location: /one");
    log.Add(TraceConnected, "10.0.0.2:80");
    log.Add(TraceReceived, "HTTP/1.1 200 OK, with a long reason phrase");
    log.Add(TraceReceived, "content-LENGTH: 12");
    log.Add(TraceClosed, "10.0.0.2:80");
    bool connected = false;
    EXPECT_EQ(TraceClosed, log.LastEvent(&connected));
    // connected says that a connection was made, not that it is still open: it stays true after
    // TraceClosed. This is what separates "closed without a reply" from a connection that never
    // came.
    EXPECT_TRUE(connected);
    EXPECT_EQ("HTTP/1.1 200 OK, with a long reason phrase", log.LastStatusLine());
    // Names are looked up without regard to case, but LastHead below gives the lines back as the
    // server wrote them, each with CR LF and an empty line at the end.
    EXPECT_EQ("12", log.HeaderValue("content-length"));
    EXPECT_EQ("", log.HeaderValue("location"));
    EXPECT_EQ("HTTP/1.1 200 OK, with a long reason phrase\r\ncontent-LENGTH: 12\r\n\r\n", log.LastHead());
    EXPECT_EQ("GET / HTTP/1.0", log.LastRequestLine());

    // A proxy's answer to a CONNECT: the last request line is the CONNECT,
    // not its Host line.
    TraceLog tunnel;
    // An empty log answers with an empty text, so a caller may ask before a request has gone out.
    EXPECT_EQ("", tunnel.LastRequestLine());
    tunnel.Add(TraceSent, "CONNECT localhost:443 HTTP/1.0");
    tunnel.Add(TraceSent, "Host: localhost:443");
    tunnel.Add(TraceReceived, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ("CONNECT localhost:443 HTTP/1.0", tunnel.LastRequestLine());
    FailureFacts facts;
    facts.where = "localhost:443 through the proxy 127.0.0.1:3128";
    facts.reply = tunnel.LastStatusLine();
    EXPECT_EQ("localhost:443 through the proxy 127.0.0.1:3128: the server refused: HTTP/1.1 403 Forbidden (0x80041045)",
              DescribeFailure(ErrBadResponse, facts).message);
    // Only this flag changes between the two descriptions. It turns "the server refused" into "the
    // proxy refused the tunnel", as the 403 came from the proxy and the server was never asked;
    // the exit code stays ExitRefused.
    facts.tunnel = true;
    Failure refused = DescribeFailure(ErrBadResponse, facts);
    EXPECT_EQ("localhost:443 through the proxy 127.0.0.1:3128: the proxy refused the tunnel: HTTP/1.1 403 Forbidden "
              "(0x80041045)",
              refused.message);
    EXPECT_EQ(ExitRefused, refused.exitCode);
}

// A transfer keeps of its trace only what the command reads: of a head its
// status line and the Location, Content-Length and Content-Range lines
// (-i keeps every line), and the last event however many lines follow it.
TEST(CliTraceLog, KeepsOfAHeadWhatTheCommandReads) {
    // "Content-Rangefoo" starts like a kept header and must still be dropped, so the whole name
    // has to match and not just its beginning. The Location at the end comes after the close and
    // must not replace the one in the head.
    const std::vector<std::pair<std::int32_t, const char*>> lines = {
        {TraceConnected, "127.0.0.1:80"},
        {TraceSent, "GET /f HTTP/1.0"},
        {TraceSent, "Host: 127.0.0.1"},
        {TraceReceived, "HTTP/1.1 206 Partial Content"},
        {TraceReceived, "Server: nginx"},
        {TraceReceived, "LOCATION: /elsewhere"},
        {TraceReceived, "Content-Range: bytes 5-9/10"},
        {TraceReceived, "Content-Rangefoo: no"},
        {TraceReceived, "Content-Length: 5"},
        {TraceReceived, "ETag: \"x\""},
        {TraceClosed, "127.0.0.1:80"},
        // Not of the head: a line of another kind came between.
        {TraceReceived, "Location: /late"},
    };
    TraceLog trimmed, whole;
    // Set before the first line is added: a log in its normal mode drops lines as they come, and
    // they cannot be brought back later.
    whole.KeepWholeHeads();
    for (const auto& line : lines) {
        trimmed.Add(line.first, line.second);
        whole.Add(line.first, line.second);
    }
    // For what the command asks, both logs have to give the same answers; trimming may show only
    // in LastHead and in headers outside the kept ones.
    for (const TraceLog* log : {&trimmed, &whole}) {
        bool connected = false;
        EXPECT_EQ(TraceClosed, log->LastEvent(&connected));
        EXPECT_TRUE(connected);
        EXPECT_EQ("HTTP/1.1 206 Partial Content", log->LastStatusLine());
        EXPECT_EQ("/elsewhere", log->HeaderValue("location"));
        EXPECT_EQ("bytes 5-9/10", log->HeaderValue("content-range"));
        EXPECT_EQ("5", log->HeaderValue("content-length"));
        EXPECT_EQ("GET /f HTTP/1.0", log->LastRequestLine());
        // LastReceived does not care about heads: it gives the late line that
        // HeaderValue("location") leaves aside. That line does not change the last event either,
        // which is still TraceClosed.
        EXPECT_EQ("Location: /late", log->LastReceived());
    }
    EXPECT_EQ("HTTP/1.1 206 Partial Content\r\nLOCATION: /elsewhere\r\nContent-Range: bytes 5-9/10\r\n"
              "Content-Length: 5\r\n\r\n",
              trimmed.LastHead());
    EXPECT_EQ("", trimmed.HeaderValue("server"));
    EXPECT_EQ("HTTP/1.1 206 Partial Content\r\nServer: nginx\r\nLOCATION: /elsewhere\r\nContent-Range: bytes 5-9/10\r\n"
              "Content-Rangefoo: no\r\nContent-Length: 5\r\nETag: \"x\"\r\n\r\n",
              whole.LastHead());
    EXPECT_EQ("nginx", whole.HeaderValue("server"));

    // A new connection clears the event before it; a new head replaces the
    // old one's lines.
    trimmed.Add(TraceConnected, "127.0.0.1:80");
    trimmed.Add(TraceReceived, "HTTP/1.0 404 Not Found");
    bool connected = false;
    // The close before the new connection is forgotten, and received lines are no events, so 0 is
    // left: nothing has gone wrong on this connection so far.
    EXPECT_EQ(0, trimmed.LastEvent(&connected));
    EXPECT_EQ("", trimmed.HeaderValue("location"));
    EXPECT_EQ("HTTP/1.0 404 Not Found\r\n\r\n", trimmed.LastHead());
}

// What the command knows beside the status: --max-time's bound with the
// body's counts, a redirect that -L was not given for, an upload's refusing
// reply.
TEST(CliFailures, MaxTimeRedirectsAndUploadRepliesSayWhatHappened) {
    // maxTime is 0 when no bound was set and expected is -1 when the length is unknown. redirect
    // is empty unless the reply is a redirect with a target.
    struct Case {
        StatusCode status;
        std::int32_t event;
        int maxTime;
        std::int64_t expected, received;
        const char* reply;
        const char* redirect;
        bool followable;
        const char* message;
    };
    // With a bound set, the time-out is put down to it and the body's counts are shown, grouped by
    // thousands; "of N" is left out for an unknown length. The same event with maxTime 0 is "no
    // answer within the time-out", even with 40 of 100 bytes there. The hint at -L appears only
    // for a target that can be followed, so the ftp one gets its address and code alone. For an
    // upload, a 553 or 451 is quoted, but a 200 is not.
    const Case cases[] = {
        {ErrRequestFailed, TraceTimedOut, 2, 5242880, 425984, "", "", false,
         "h:80: the transfer took longer than 2 s (425,984 of 5,242,880 bytes) (0x80041038)"},
        {ErrRequestFailed, TraceTimedOut, 2, -1, 1234567, "", "", false,
         "h:80: the transfer took longer than 2 s (1,234,567 bytes) (0x80041038)"},
        {ErrNoReply, TraceTimedOut, 3, -1, 0, "", "", false, "h:80: the transfer took longer than 3 s (0 bytes) (0x8004103A)"},
        // An FTP server's data connection that never came: no trace line.
        {ErrRequestFailed, 0, 2, -1, 0, "", "", false, "h:80: the transfer took longer than 2 s (0 bytes) (0x80041038)"},
        {ErrRequestFailed, 0, 0, -1, 0, "", "", false, "h:80: the request failed (0x80041038)"},
        // A wait that ran out before --max-time did is the server's silence.
        {ErrRequestFailed, TraceTimedOut, 0, 100, 40, "", "", false, "h:80: no answer within the time-out (0x80041038)"},
        {ErrBadResponse, 0, 0, -1, 0, "HTTP/1.0 301 Moved", "http://h/new", true,
         "h:80: the server redirects to http://h/new (301); -L follows it (0x80041045)"},
        {ErrBadResponse, 0, 0, -1, 0, "HTTP/1.0 302 Found", "ftp://h/\x1b[2J", false,
         "h:80: the server redirects to ftp://h/\\x1B[2J (302) (0x80041045)"},
        {CliUploadRefused, 0, 0, -1, 0, "553 Could not create file.", "", false,
         "h:80: the server refused the upload: 553 Could not create file. (0xA0000003)"},
        {CliUploadFailed, 0, 0, -1, 0, "451 Local error\r\n", "", false,
         "h:80: the server refused the upload: 451 Local error (0xA0000004)"},
        // A reply that refuses nothing leaves the table's words.
        {CliUploadRefused, 0, 0, -1, 0, "200 Type set.", "", false,
         "h:80: FTP server refused the upload (TYPE, PORT or STOR) (0xA0000003)"},
    };
    for (const Case& c : cases) {
        FailureFacts facts;
        facts.where = "h:80";
        facts.event = c.event;
        facts.connected = true;
        facts.maxTimeSeconds = c.maxTime;
        facts.expected = c.expected;
        facts.received = c.received;
        facts.reply = c.reply;
        facts.redirect = c.redirect;
        // Taken from the reply as a transfer would have it: 301 and 302 for the redirects, which
        // the message shows in brackets. For an FTP reply this is 0, and those cases have no
        // redirect to show it with.
        facts.redirectCode = StatusCodeOfReply(c.reply);
        facts.followable = c.followable;
        EXPECT_EQ(c.message, DescribeFailure(c.status, facts).message);
    }
}

// Active FTP that fails, as the trace of a session shows it, and the line
// that names --ftp-pasv then.
TEST(CliTraceLog, TellsActiveModeFailingFromOtherFailures) {
    struct Case {
        std::vector<std::pair<std::int32_t, const char*>> lines;
        const char* hint;
    };
    // What decides is where the session stopped. A 550 right after PORT means that PORT was
    // refused; a 150 with nothing behind it, that the data connection never came; a 425, that the
    // server could not open it. A 550 after RETR is about the file, and a TraceConnected after the
    // 150 shows that the data connection did come, so these give no hint, nor does a session that
    // sent no PORT.
    const Case cases[] = {
        {{{TraceSent, "TYPE I"}, {TraceReceived, "200 Type set."}, {TraceSent, "PORT 127,0,0,1,4,1"},
          {TraceReceived, "550 Permission denied."}, {TraceSent, "QUIT"}},
         "active FTP: the server refused PORT (550 Permission denied.); --ftp-pasv makes the data connections passive"},
        {{{TraceSent, "PORT 127,0,0,1,4,1"}, {TraceReceived, "200 PORT taken."}, {TraceSent, "RETR f"},
          {TraceReceived, "150 Here it comes."}},
         "active FTP: the server's data connection never came; --ftp-pasv makes the data connections passive"},
        {{{TraceSent, "PORT 127,0,0,1,4,1"}, {TraceReceived, "200 PORT taken."}, {TraceSent, "STOR f"},
          {TraceReceived, "150 Ok to send data."}, {TraceReceived, "425 Failed to establish connection."}},
         "active FTP: the server could not open the data connection (425 Failed to establish connection.); "
         "--ftp-pasv makes the data connections passive"},
        // Refusals of other commands, and data that came, are no hint.
        {{{TraceSent, "PORT 127,0,0,1,4,1"}, {TraceReceived, "200 PORT taken."}, {TraceSent, "RETR f"},
          {TraceReceived, "550 Failed to open file."}},
         ""},
        {{{TraceSent, "RETR f"}, {TraceReceived, "150 Here it comes."}, {TraceConnected, "127.0.0.1:20"},
          {TraceReceived, "451 Aborted"}},
         ""},
        {{{TraceSent, "CWD pub"}, {TraceReceived, "550 Failed to change directory."}}, ""},
    };
    for (const Case& c : cases) {
        TraceLog log;
        for (const auto& line : c.lines) log.Add(line.first, line.second);
        EXPECT_EQ(c.hint, PassiveModeHint(log));
    }
}

// An https URL that the module refuses as a scheme (here: https off on the
// object) is told from one that is malformed.
TEST(CliHttps, ARefusedSchemeIsToldFromAMalformedUrl) {
    // Declared before the transfer is made, so that the host and its loaded module outlive the
    // object, which is released at the end of the test.
    host::ReferenceHost host;
    ASSERT_TRUE(host.LoadModule()) << host.loadError();
    IZebQuillo* transfer = nullptr;
    ASSERT_EQ(StatusOk, host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer));
    // The entry is looked at before it is called; if the module lacks it, the test ends here
    // instead of calling through a null pointer.
    ASSERT_NE(nullptr, host.module().configureTransfer);
    ASSERT_EQ(StatusOk, host.module().configureTransfer(transfer, "https", "off"));
    EXPECT_TRUE(RefusesHttps(transfer, "https://127.0.0.1:8443/f"));
    EXPECT_TRUE(RefusesHttps(transfer, "HTTPS://127.0.0.1/f"));
    // https is still off here, but port 99999 is out of range, so the URL is malformed and would
    // be refused with https on as well. The http URL below is not concerned by the setting.
    EXPECT_FALSE(RefusesHttps(transfer, "https://127.0.0.1:99999/f"));
    EXPECT_FALSE(RefusesHttps(transfer, "http://127.0.0.1:8080/f"));
    ASSERT_EQ(StatusOk, host.module().configureTransfer(transfer, "https", "on"));
    EXPECT_FALSE(RefusesHttps(transfer, "https://127.0.0.1:8443/f"));
    // The count must reach 0: RefusesHttps may not keep a reference from any of its calls.
    EXPECT_EQ(0u, transfer->Release());
}

// Several transfers share one line: the finished ones come as one line
// that stands for all of them.
TEST(CliProgress, TheSummaryCountsTheFinishedTogether) {
    ProgressLine running;
    running.bytes = 1024;
    running.seconds = 1;
    ProgressLine finished;
    finished.done = true;
    // One entry stands for five transfers; the two running ones leave count alone and are counted
    // as one each.
    finished.count = 5;
    finished.bytes = 5 * 1024;
    finished.seconds = 2;
    // The bytes are added up: 1024 + 1024 + 5120 = 7168, or 7.0 KiB. The time is the longest, not
    // the sum, because the transfers ran side by side: 7.0 KiB in 2 s is 3.5 KiB/s. The total of 7
    // is the 2 running and the 5 finished.
    EXPECT_EQ("2 running, 5 of 7 done  7.0 KiB  3.5 KiB/s", FormatSummary({running, running, finished}, 79));
    EXPECT_EQ("1 running, 0 of 1 done  1.0 KiB  1.0 KiB/s", FormatSummary({running}, 79));
}

// The line as wide as the terminal: the bar where the name keeps its room,
// the time left for a known size, and a URL shortened in the middle, its
// HOST:PORT never cut.
TEST(CliProgress, LineFitsTheTerminalsWidth) {
    const std::string url = "http://127.0.0.1:8080/archive/2026/releases/file.bin";
    struct Row {
        std::size_t width;
        std::uint64_t expected;
        std::string name;
        bool done;
        const char* line;
    };
    // In each row 512 KiB came in 2 s, so the rate is 256.0 KiB/s and, of 1 MiB, 50% is there and
    // 2 s are left. An expected size of 0 means unknown: "?" is shown, with no percentage, bar or
    // time left. At 79 columns the bar gives way to the URL: the figures take 50 columns and leave
    // 29 for it. At 60 only 10 are left, so the host goes as a whole and the end of the name
    // remains.
    const Row rows[] = {
        {79, 1024 * 1024, "file.bin", false,
         "[#####     ]  50% 512.0 KiB / 1.0 MiB  256.0 KiB/s  0:02 left  file.bin"},
        {140, 1024 * 1024, url, false,
         "[##########          ]  50% 512.0 KiB / 1.0 MiB  256.0 KiB/s  0:02 left  "
         "http://127.0.0.1:8080/archive/2026/releases/file.bin"},
        {100, 1024 * 1024, url, false,
         "[#####     ]  50% 512.0 KiB / 1.0 MiB  256.0 KiB/s  0:02 left  http://127.0.0.1:8080/arc.../file.bin"},
        {79, 1024 * 1024, url, false, " 50% 512.0 KiB / 1.0 MiB  256.0 KiB/s  0:02 left  http://127.0.0.1:8080/....bin"},
        {60, 1024 * 1024, url, false, " 50% 512.0 KiB / 1.0 MiB  256.0 KiB/s  0:02 left  ...ile.bin"},
        {79, 0, "file.bin", true, "512.0 KiB / ?  256.0 KiB/s  file.bin  done"},
        {79, 0, url, false, "512.0 KiB / ?  256.0 KiB/s  http://127.0.0.1:8080/archive/2026/rele.../file.bin"},
        {50, 0, url, false, "512.0 KiB / ?  256.0 KiB/s  ...6/releases/file.bin"},
        {40, 0, url, false, "512.0 KiB / ?  256.0 KiB/s  .../file.bin"},
        {20, 0, url, false, "512.0 KiB / ?  256.0"},
    };
    // Where even the figures do not fit, the line is simply cut: at width 20 it ends inside the
    // rate, after "256.0". The width is an upper bound in each row.
    for (const Row& row : rows) {
        ProgressLine line;
        line.name = row.name;
        line.bytes = 512 * 1024;
        line.expected = row.expected;
        line.seconds = 2;
        line.done = row.done;
        const std::string text = FormatLine(line, row.width);
        EXPECT_EQ(row.line, text) << "width " << row.width;
        EXPECT_LE(text.size(), row.width);
    }
}

TEST(CliProgress, UrlsAreShortenedInTheMiddle) {
    const std::string url = "http://127.0.0.1:8080/a/b/c/d/file.bin";
    EXPECT_EQ(url, ShortenedInMiddle(url, url.size()));
    EXPECT_EQ("http://127.0.0.1:8080/a.../file.bin", ShortenedInMiddle(url, 35));
    EXPECT_EQ("http://127.0.0.1:8080/...file.bin", ShortenedInMiddle(url, 33));
    EXPECT_EQ("...file.bin", ShortenedInMiddle(url, 11));
    // Never half a character of UTF-8 (each "\xC3\xA9" is one).
    const std::string accents = "http://h/\xC3\xA9\xC3\xA9\xC3\xA9";
    EXPECT_EQ("http://h/...\xC3\xA9", ShortenedInMiddle(accents, 14));
    EXPECT_EQ("http://h/...", ShortenedInMiddle(accents, 13));
    // With "/f" at the end 14 bytes are taken. At 16 a character fits in front of the dots, at 15
    // it would be split and is left out, so the text is one byte shorter than allowed.
    EXPECT_EQ("http://h/\xC3\xA9.../f", ShortenedInMiddle(accents + "/f", 16));
    EXPECT_EQ("http://h/.../f", ShortenedInMiddle(accents + "/f", 15));
    // Commas are set from the right after each three digits; 999 and 1000 are the two sides of the
    // first one, and 0 still prints its digit.
    EXPECT_EQ("5,242,880", Grouped(5242880));
    EXPECT_EQ("425,984", Grouped(425984));
    EXPECT_EQ("0", Grouped(0));
    EXPECT_EQ("999", Grouped(999));
    EXPECT_EQ("1,000", Grouped(1000));
}

}  // namespace
}  // namespace quillo::cli
