// The quillo command's own pieces: its words, the names it keeps bodies
// under, how it splits a put URL, and the failures it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/output.h"
#include "cli/transfers.h"

namespace quillo::cli {
namespace {

bool Parse(std::vector<std::string> words, Options* options, std::string* error) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    return ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(CliOptions, DeliveryDefaultsToHostIdleForOneUrlAndTheFactoryForMore) {
    Options one, many;
    std::string error;
    ASSERT_TRUE(Parse({"get", "http://a/x"}, &one, &error)) << error;
    EXPECT_EQ(Delivery::HostIdle, one.delivery);
    ASSERT_TRUE(Parse({"get", "-O", "d", "http://a/x", "http://a/y"}, &many, &error)) << error;
    EXPECT_EQ(Delivery::FactoryIdle, many.delivery);
    EXPECT_EQ(8, many.parallel);
}

TEST(CliOptions, EveryOptionLandsInItsField) {
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"post", "http://h/p", "--data", "a=b", "--content-type", "text/plain", "-H", "X-One:  1",
                       "-H", "Empty:", "--proxy", "proxy.example:3128", "--ftp-proxy", "127.0.0.1:8080",
                       "--delivery", "immediate", "--timeout", "7", "-i", "-o", "out"},
                      &o, &error))
        << error;
    EXPECT_EQ(Command::Post, o.command);
    EXPECT_EQ("a=b", o.data);
    EXPECT_EQ("text/plain", o.contentType);
    ASSERT_EQ(2u, o.headers.size());
    EXPECT_EQ("X-One", o.headers[0].name);
    EXPECT_EQ("1", o.headers[0].value);
    EXPECT_EQ("", o.headers[1].value);
    EXPECT_EQ("proxy.example", o.proxy.host);
    EXPECT_EQ(3128, o.proxy.port);
    EXPECT_EQ(8080, o.ftpProxy.port);
    EXPECT_EQ(Delivery::Immediate, o.delivery);
    EXPECT_EQ(7, o.timeoutSeconds);
    EXPECT_TRUE(o.includeHeaders);
    EXPECT_EQ("out", o.output);
}

TEST(CliOptions, RefusedWordsSayWhy) {
    struct Case {
        std::vector<std::string> words;
        const char* reason;
    };
    const Case cases[] = {
        {{"fetch", "http://a/"}, "unknown command"},
        {{"get"}, "no URL"},
        {{"get", "http://a/", "http://b/"}, "several URLs need -O"},
        {{"get", "http://a/", "-o"}, "-o needs a value"},
        {{"get", "http://a/", "-o", "f", "-O", "d"}, "exclude each other"},
        {{"get", "http://a/", "-H", "NoColon"}, "'Name: value'"},
        {{"get", "http://a/", "-H", "X: a\r\nY: b"}, "line break"},
        {{"get", "http://a/", "-H", std::string(100, 'n') + ": v"}, "at most 99"},
        {{"get", "http://a/", "--proxy", "host"}, "HOST:PORT"},
        {{"get", "http://a/", "--proxy", "host:70000"}, "HOST:PORT"},
        {{"get", "http://a/", "--proxy", std::string(64, 'h') + ":80"}, "HOST:PORT"},
        {{"get", "http://a/", "--delivery", "later"}, "immediate, host-idle or factory-idle"},
        {{"get", "http://a/", "--timeout", "0"}, "--timeout"},
        {{"get", "http://a/", "--parallel", "x"}, "--parallel"},
        {{"get", "http://a/", "--password", "secret"}, "unknown option"},
        {{"post", "http://a/"}, "--data or --data-file"},
        {{"post", "http://a/", "--data", "x", "--content-type", "a\nb"}, "line break"},
        {{"put", "ftp://h/"}, "an ftp URL and a local file"},
    };
    for (const Case& c : cases) {
        Options options;
        std::string error;
        std::vector<std::string> words = c.words;
        EXPECT_FALSE(Parse(words, &options, &error)) << words[0];
        EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
    }
    std::vector<std::string> tooMany = {"get", "http://a/"};
    for (int i = 0; i < 16; ++i) tooMany.insert(tooMany.end(), {"-H", "X: " + std::to_string(i)});
    Options options;
    std::string error;
    EXPECT_FALSE(Parse(tooMany, &options, &error));
    EXPECT_EQ("at most 15 headers", error);
}

TEST(CliOutputNames, ComeFromTheLastSegmentAndStayInTheFolder) {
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

TEST(CliFtpTarget, SplitsAsCurlDoes) {
    struct Case {
        const char* url;
        const char *user, *password;
        bool havePassword;
        const char* host;
        int port;
        const char *directory, *name;
    };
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
    for (const char* bad : {"http://h/", "ftp:///dir/", "ftp://h:0/", "ftp://h:x/", "ftp://h/a%0d%0aDELE%20x/",
                            "ftp://u%0a:p@h/"}) {
        FtpTarget t;
        std::string error;
        EXPECT_FALSE(ParseFtpTarget(bad, &t, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST(CliFailures, OneTableGivesExitCodeAndText) {
    Failure notFound = DescribeStatus(ErrBadResponse, "HTTP/1.1 404 Not Found\r\n");
    EXPECT_EQ(ExitRefused, notFound.exitCode);
    EXPECT_EQ("HTTP status 404 Not Found (0x80041045)", notFound.message);
    // Without a status line (an FTP refusal) the table's own text.
    EXPECT_EQ("the server refused the request (0x80041045)", DescribeStatus(ErrBadResponse, "").message);
    EXPECT_EQ(ExitConnect, DescribeStatus(ErrConnectFailed, "").exitCode);
    EXPECT_EQ(ExitLogin, DescribeStatus(ErrLoginRefused, "").exitCode);
    EXPECT_EQ(ExitBadUrl, DescribeStatus(ErrUnsupportedUrl, "").exitCode);
    EXPECT_EQ(ExitUpload, DescribeStatus(CliUploadRefused, "").exitCode);
    Failure unknown = DescribeStatus(0x80001234u, "");
    EXPECT_EQ(ExitOther, unknown.exitCode);
    EXPECT_EQ("failed (0x80001234)", unknown.message);
}

TEST(CliProgress, LineShowsBytesExpectedLengthAndRate) {
    ProgressLine line;
    line.name = "file.bin";
    line.bytes = 512 * 1024;
    line.expected = 1024 * 1024;
    line.seconds = 2;
    EXPECT_EQ("[##########          ]  50% 512.0 KiB / 1.0 MiB  256.0 KiB/s  file.bin", FormatLine(line));
    line.expected = 0;
    line.done = true;
    EXPECT_EQ("512.0 KiB / ?  256.0 KiB/s  file.bin  done", FormatLine(line));
}

}  // namespace
}  // namespace quillo::cli
