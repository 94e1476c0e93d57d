#include "frame/text.h"
#include "transfer/url_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace quillo;

namespace {

// What the record holds before the call, so that a field the parser must
// leave alone shows it was left alone, and a field it must clear shows it
// was cleared.
constexpr std::uint32_t kOldScheme = 0xEEu;
constexpr std::int32_t kOldPort = 4242;
constexpr std::uint32_t kOldType = 77;

struct UrlCase {
    std::string url;
    StatusCode result;
    std::uint32_t scheme;
    std::int32_t port;
    std::string host, path, user, password;
    std::uint32_t transferType;
    std::string after;  // the caller's text after the call; empty: unchanged
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

std::vector<UrlCase> Cases() {
    const StatusCode ok = StatusOk, bad = ErrUnsupportedUrl;
    const std::uint32_t old = kOldType;
    const std::string h127 = Repeat('h', 127), p4094 = Repeat('p', 4094), p4095 = Repeat('p', 4095);
    const std::string u63 = Repeat('u', 63), w63 = Repeat('w', 63);
    return {
        // Scheme, host, port and path.
        {"HTTP://Server/Index.html", ok, 2, 80, "Server", "/Index.html", "", "", old, "http://Server/Index.html"},
        {" \tHttp://server/x", ok, 2, 80, "server", "/x", "", "", old, " \thttp://server/x"},
        {"http://server", ok, 2, 80, "server", "/", "", "", old, ""},
        {"http://server:81", ok, 2, 81, "server", "/", "", "", old, ""},
        {"http://server:81/a/b?x=1", ok, 2, 81, "server", "/a/b?x=1", "", "", old, ""},
        {"http://server/cgi?t=10:30", ok, 2, 80, "server", "/cgi?t=10:30", "", "", old, ""},
        {"http://", ok, 2, 80, "", "/", "", "", old, ""},
        {"http://server: +81/y", ok, 2, 81, "server", "/y", "", "", old, ""},
        // A host holds what a host name or an address may hold, and a port
        // is digits and nothing after them: the rest of the text must not
        // name another server than the one the connection reaches.
        {"http://h_1.Example-2/", ok, 2, 80, "h_1.Example-2", "/", "", "", old, ""},
        {"http://server: +81x/y", bad, 2, 80, "server", "", "", "", old, ""},
        {"http://127.0.0.1 x:25001/", bad, 2, 80, "127.0.0.1", "", "", "", old, ""},
        {"http://127.0.0.1:25001abc/", bad, 2, 80, "127.0.0.1", "", "", "", old, ""},
        {"http://127.0.0.1:25001:80/", bad, 2, 80, "127.0.0.1", "", "", "", old, ""},
        {"http://127.0.0.1:25001 /", bad, 2, 80, "127.0.0.1", "", "", "", old, ""},
        {"http://h%41/", bad, 2, 80, "h", "", "", "", old, ""},
        {"http://h\\x/", bad, 2, 80, "h", "", "", "", old, ""},
        {"ftp://server:21x/f", bad, 1, 21, "server", "", "", "", old, ""},
        {"ftp://x;typ/=a", bad, 1, 21, "x", "", "", "", old, ""},
        // The host part ends at the first "/", "?" or "#": a query right after
        // it is the root's, and an "@" in it is no credentials' end.
        {"http://h:81?x=1", ok, 2, 81, "h", "/?x=1", "", "", old, ""},
        {"http://h:81?mooo/59", ok, 2, 81, "h", "/?mooo/59", "", "", old, ""},
        {"http://h:81?email=a@b/1", ok, 2, 81, "h", "/?email=a@b/1", "", "", old, ""},
        {"http://h?", ok, 2, 80, "h", "/?", "", "", old, ""},
        {"ftp://h?x", ok, 1, 21, "h", "?x", "", "", 1, ""},
        // A fragment never reaches the wire.
        {"http://h/p#frag", ok, 2, 80, "h", "/p", "", "", old, ""},
        {"http://h/p?q=1#frag/x?y", ok, 2, 80, "h", "/p?q=1", "", "", old, ""},
        {"http://h:81#frag", ok, 2, 81, "h", "/", "", "", old, ""},
        {"http://h#a@b:c", ok, 2, 80, "h", "/", "", "", old, ""},
        {"ftp://h/dir/f;type=a#x", ok, 1, 21, "h", "dir/f", "", "", 0, ""},
        {"ftp://h/d/#x;type=a", ok, 1, 21, "h", "d/", "", "", 1, ""},
        // Ports outside 1 to 65535, which a connection would cut to 16 bits.
        {"http://server:65535/", ok, 2, 65535, "server", "/", "", "", old, ""},
        {"http://server:/y", bad, 2, 80, "server", "", "", "", old, ""},
        {"http://server:0/", bad, 2, 80, "server", "", "", "", old, ""},
        {"http://server:65536/", bad, 2, 80, "server", "", "", "", old, ""},
        {"http://server:65616/", bad, 2, 80, "server", "", "", "", old, ""},
        {"http://server:-80/", bad, 2, 80, "server", "", "", "", old, ""},
        {"http://server:99999999999/", bad, 2, 80, "server", "", "", "", old, ""},
        {"ftp://server:70000/f", bad, 1, 21, "server", "", "", "", old, ""},
        // An http host part never holds credentials.
        {"http://joe@server/", bad, 2, 80, "", "", "", "", old, ""},
        {"http://user:pw@server/", bad, 2, 80, "", "", "", "", old, ""},
        {"http://server/a@b", ok, 2, 80, "server", "/a@b", "", "", old, ""},
        // Only a leading escape of the path is decoded, and only a whole one.
        {"http://server/%7Euser/", ok, 2, 80, "server", "/~user/", "", "", old, ""},
        {"http://server/a%20b", ok, 2, 80, "server", "/a%20b", "", "", old, ""},
        {"http://server/%zzb", ok, 2, 80, "server", "/%zzb", "", "", old, ""},
        {"http://server/%4", ok, 2, 80, "server", "/%4", "", "", old, ""},
        {"http://server/%", ok, 2, 80, "server", "/%", "", "", old, ""},
        {"http://server/%00x", ok, 2, 80, "server", "/%00x", "", "", old, ""},
        // ftp paths and transfer types.
        {"ftp://server/pub/file.txt", ok, 1, 21, "server", "pub/file.txt", "", "", 1, ""},
        {"ftp://server", ok, 1, 21, "server", "", "", "", 1, ""},
        {"ftp://server/", ok, 1, 21, "server", "", "", "", 1, ""},
        {"ftp://server/%2Fetc/f", ok, 1, 21, "server", "/etc/f", "", "", 1, ""},
        {"ftp://server/dir/file;type=a", ok, 1, 21, "server", "dir/file", "", "", 0, ""},
        {"ftp://server/dir/file;type=d", ok, 1, 21, "server", "dir/file", "", "", 2, ""},
        {"ftp://server/dir/file;type=i", ok, 1, 21, "server", "dir/file", "", "", 1, ""},
        {"ftp://server/dir/file;type=A", ok, 1, 21, "server", "dir/file", "", "", 1, ""},
        // Only a trailing ";type=X" is cut: any other "=" is the path's own.
        {"ftp://server/dir/file;typo=d", ok, 1, 21, "server", "dir/file;typo=d", "", "", 1, ""},
        {"ftp://server/name=x", ok, 1, 21, "server", "name=x", "", "", 1, ""},
        {"ftp://server/a=b", ok, 1, 21, "server", "a=b", "", "", 1, ""},
        {"ftp://server/a=b=d", ok, 1, 21, "server", "a=b=d", "", "", 1, ""},
        {"ftp://server/=", ok, 1, 21, "server", "=", "", "", 1, ""},
        {"ftp://server/f;type=a/x", ok, 1, 21, "server", "f;type=a/x", "", "", 1, ""},
        {"ftp://server/f;type=ab", ok, 1, 21, "server", "f;type=ab", "", "", 1, ""},
        {"ftp://server/;type=d", ok, 1, 21, "server", "", "", "", 2, ""},
        {"ftp://server/%2F;type=a", ok, 1, 21, "server", "/", "", "", 0, ""},
        {"ftp://server/%3Dd", ok, 1, 21, "server", "=d", "", "", 1, ""},
        // ftp credentials: the host part's last "@" ends them, and both are
        // decoded whole; a decoded CR, LF or NUL is refused.
        {"FTP://Joe:se%63ret@Server:2121/pub/f", ok, 1, 2121, "Server", "pub/f", "Joe", "secret", 1,
         "ftp://Joe:se%63ret@Server:2121/pub/f"},
        {"ftp://joe:%41%42@server/f", ok, 1, 21, "server", "f", "joe", "AB", 1, ""},
        {"ftp://a%40b:p@host/", ok, 1, 21, "host", "", "a@b", "p", 1, ""},
        {"ftp://a%3Ab%20c:p%3A@host/", ok, 1, 21, "host", "", "a:b c", "p:", 1, ""},
        {"ftp://joe:a%41%0ADELE@server/f", bad, 1, 21, "", "", "joe", "", old, ""},
        {"ftp://joe:a%0D@server/f", bad, 1, 21, "", "", "joe", "", old, ""},
        {"ftp://joe:a%00@server/f", bad, 1, 21, "", "", "joe", "", old, ""},
        {"ftp://jo%0Ae:pw@server/f", bad, 1, 21, "", "", "", "", old, ""},
        {"ftp://jo\r\nUSER x@server/f", bad, 1, 21, "", "", "", "", old, ""},
        {"ftp://joe:p%zz@server/f", ok, 1, 21, "server", "f", "joe", "p%zz", 1, ""},
        {"ftp://joe:ab%4@server/f", ok, 1, 21, "server", "f", "joe", "ab%4", 1, ""},
        {"ftp://joe:ab%@server/f", ok, 1, 21, "server", "f", "joe", "ab%", 1, ""},
        {"ftp://joe:@server/f", ok, 1, 21, "server", "f", "joe", "", 1, ""},
        {"ftp://joe@home:p@w@server/f", ok, 1, 21, "server", "f", "joe@home", "p@w", 1, ""},
        {"ftp://joe@home:pw/f", bad, 1, 21, "home", "", "joe", "", old, ""},
        // A user name without a password, with or without a port.
        {"ftp://joe@server/f", ok, 1, 21, "server", "f", "joe", "", 1, ""},
        {"ftp://bob@127.0.0.1:2121/f", ok, 1, 2121, "127.0.0.1", "f", "bob", "", 1, ""},
        {"ftp://bob:pw@127.0.0.1:2121/f", ok, 1, 2121, "127.0.0.1", "f", "bob", "pw", 1, ""},
        // Without an "@" there are no credentials: the ":" is the port's, or the path's own.
        {"ftp://server:221/file", ok, 1, 221, "server", "file", "", "", 1, ""},
        {"ftp://server/a:b", ok, 1, 21, "server", "a:b", "", "", 1, ""},
        // A ":" past the first "/" is the path's, whatever "@" follows it.
        {"ftp://files.example/pub/a:b@127.0.0.1/secret", ok, 1, 21, "files.example", "pub/a:b@127.0.0.1/secret", "",
         "", 1, ""},
        // The other schemes: split, port written only after a ":".
        {"FILE:///C:/dir/File.txt", ok, 9, kOldPort, "", "C:/dir/File.txt", "", "", old, "file:///C:/dir/File.txt"},
        {"nntp://news/group", ok, 7, kOldPort, "news", "group", "", "", old, ""},
        {"nntp://news:119/%41b", ok, 7, 119, "news", "Ab", "", "", old, ""},
        {"mailto://joe@host", ok, 3, kOldPort, "joe@host", "", "", "", old, ""},
        // Schemes that are not known.
        {"https://server/", bad, kOldScheme, kOldPort, "", "", "", "", old, ""},
        {"gopher://server/", bad, kOldScheme, kOldPort, "", "", "", "", old, ""},
        {"Server/Index.html", bad, kOldScheme, kOldPort, "", "", "", "", old, "server/index.html"},
        {":HTTP://Server/", bad, kOldScheme, kOldPort, "", "", "", "", old, ""},
        {"", bad, kOldScheme, kOldPort, "", "", "", "", old, ""},
        // Parts as long as their fields hold, and one character longer: refused, nothing written.
        {"http://" + h127 + "/", ok, 2, 80, h127, "/", "", "", old, ""},
        {"http://" + h127 + "h/", bad, 2, 80, "", "", "", "", old, ""},
        {"http://h/" + p4094, ok, 2, 80, "h", "/" + p4094, "", "", old, ""},
        {"http://h/" + p4094 + "p", bad, 2, 80, "h", "", "", "", old, ""},
        {"ftp://h/" + p4095, ok, 1, 21, "h", p4095, "", "", 1, ""},
        {"ftp://h/" + p4095 + "p", bad, 1, 21, "h", "", "", "", 1, ""},
        {"ftp://h/" + p4095 + ";type=a", ok, 1, 21, "h", p4095, "", "", 0, ""},
        {"ftp://h/" + p4095 + "p;type=a", bad, 1, 21, "h", "", "", "", 0, ""},
        {"ftp://h/%41" + p4094 + ";type=d", ok, 1, 21, "h", "A" + p4094, "", "", 2, ""},
        {"ftp://" + u63 + ":" + w63 + "@h/f", ok, 1, 21, "h", "f", u63, w63, 1, ""},
        {"ftp://" + u63 + "u:w@h/f", bad, 1, 21, "", "", "", "", old, ""},
        {"ftp://u:" + w63 + "w@h/f", bad, 1, 21, "", "", "u", "", old, ""},
        {"ftp://u:%41" + Repeat('w', 62) + "@h/f", ok, 1, 21, "h", "f", "u", "A" + Repeat('w', 62), 1, ""},
        {"ftp://u:%41" + w63 + "@h/f", bad, 1, 21, "", "", "u", "", old, ""},
        {"http://" + h127 + "h:" + p4095, bad, 2, 80, "", "", "", "", old, ""},
    };
}

// True when every byte of the field from `from` on is zero.
template <std::size_t N>
bool ZeroFrom(const char (&field)[N], std::size_t from) {
    for (std::size_t i = from; i < N; ++i)
        if (field[i]) return false;
    return from < N;
}

std::string Shown(const std::string& url) { return url.size() > 70 ? url.substr(0, 70) + "..." : url; }

}  // namespace

TEST(UrlParser, SplitsEveryCaseOfTheTable) {
    for (const UrlCase& c : Cases()) {
        SCOPED_TRACE(Shown(c.url));
        // An allocation of exactly the text's size, so that a read past its
        // end is caught by the address sanitizer build.
        std::unique_ptr<char[]> text(new char[c.url.size() + 1]);
        std::memcpy(text.get(), c.url.c_str(), c.url.size() + 1);
        ParsedUrl parsed;
        std::memset(&parsed, 'x', sizeof parsed);
        parsed.scheme = kOldScheme;
        parsed.port = kOldPort;
        parsed.transferType = kOldType;

        EXPECT_EQ(c.result, SplitUrl(text.get(), &parsed));

        EXPECT_EQ(c.scheme, parsed.scheme);
        EXPECT_EQ(c.port, parsed.port);
        // Every text ends inside its field and nothing is left behind it.
        EXPECT_TRUE(ZeroFrom(parsed.host, c.host.size()));
        EXPECT_TRUE(ZeroFrom(parsed.path, c.path.size()));
        EXPECT_TRUE(ZeroFrom(parsed.user, c.user.size()));
        EXPECT_TRUE(ZeroFrom(parsed.password, c.password.size()));
        EXPECT_EQ(c.host, parsed.host);
        EXPECT_EQ(c.path, parsed.path);
        EXPECT_EQ(c.user, parsed.user);
        EXPECT_EQ(c.password, parsed.password);
        EXPECT_EQ(c.transferType, parsed.transferType);
        EXPECT_EQ(c.after.empty() ? c.url : c.after, std::string(text.get()));
    }
}

TEST(UrlParser, NoTextOrNoRecordIsRefused) {
    ParsedUrl parsed;
    std::memset(&parsed, 'x', sizeof parsed);
    EXPECT_EQ(ErrUnsupportedUrl, SplitUrl(nullptr, &parsed));
    EXPECT_EQ(0, parsed.host[0]);
    EXPECT_EQ(0, parsed.path[0]);
    EXPECT_EQ(0, parsed.user[0]);
    EXPECT_EQ(0, parsed.password[0]);
    char url[] = "HTTP://server/";
    EXPECT_EQ(ErrUnsupportedUrl, SplitUrl(url, nullptr));
}

TEST(UrlParser, HexDigitValueKnowsBothCasesAndNothingElse) {
    const struct {
        char c;
        std::int32_t value;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1}, {':', -1},
                  {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {'%', -1}, {0, -1}, {'\xC1', -1}, {'\xE1', -1}};
    for (const auto& d : digits) EXPECT_EQ(d.value, HexDigitValue(d.c)) << int(static_cast<unsigned char>(d.c));
}

TEST(PercentDecodeText, DecodesWholeEscapesAndRefusesLineBytesAndOverflow) {
    const struct {
        const char* text;
        std::size_t capacity;
        bool ok;
        const char* decoded;
    } cases[] = {
        {"with%20space.txt", 64, true, "with space.txt"},
        {"a%40b", 64, true, "a@b"},
        {"%2Fetc%2fpasswd", 64, true, "/etc/passwd"},
        {"50%", 64, true, "50%"},          // no whole escape: kept
        {"%4", 64, true, "%4"},
        {"%zz1", 64, true, "%zz1"},
        {"a%41%0ADELE", 64, false, ""},     // a decoded LF
        {"x%0D", 64, false, ""},
        {"x%00y", 64, false, ""},
        {"abcd", 5, true, "abcd"},          // exactly fits with its terminator
        {"abcde", 5, false, ""},
        {"%41%42%43%44", 5, true, "ABCD"},
    };
    for (const auto& c : cases) {
        char out[64];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(c.ok, PercentDecode(c.text, std::strlen(c.text), out, c.capacity)) << c.text;
        EXPECT_STREQ(c.decoded, out) << c.text;
    }
}

TEST(RequestTargetText, EncodesWhatARequestLineCannotCarryAndKeepsEscapes) {
    const struct {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"/a b HTTP/1.1", "/a%20b%20HTTP/1.1"},
        {"/caf\xC3\xA9/\x80\xFF", "/caf%C3%A9/%80%FF"},
        {"/a%20b/%7euser/%C3%A9", "/a%20b/%7euser/%C3%A9"},  // whole escapes stay as written
        {"/100%/%4/%zz", "/100%25/%254/%25zz"},
        {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"/tab\there/del\x7F", "/tab%09here/del%7F"},
        {"/a\r\nX: 1", "/a\r\nX:%201"},  // a line break is the line's to refuse
        {"/p?q=1&r=a/b;c=d@e:f,g+h!$'()*~", "/p?q=1&r=a/b;c=d@e:f,g+h!$'()*~"},
        {"/%23x/a#b", "/%23x/a%23b"},  // a "#" still in a path is its own
        {"ftp://u:p@h:21/a b;type=a", "ftp://u:p@h:21/a%20b;type=a"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.encoded.size(), EncodeRequestTarget(c.text.data(), c.text.size(), nullptr, 0));
        std::vector<char> out(c.encoded.size() + 1, 'x');
        EXPECT_EQ(c.encoded.size(), EncodeRequestTarget(c.text.data(), c.text.size(), out.data(), out.size()));
        EXPECT_EQ(c.encoded, std::string(out.data()));
    }
    // Only the first `length` characters count, and a piece that does not
    // fit whole is left out: "%20" needs three places.
    const char text[] = "/a b";
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(2u, EncodeRequestTarget(text, 2, out, sizeof out));
    EXPECT_STREQ("/a", out);
    EXPECT_EQ(6u, EncodeRequestTarget(text, 4, out, 5));
    EXPECT_STREQ("/a", out);
    EXPECT_EQ(6u, EncodeRequestTarget(text, 4, out, 6));
    EXPECT_STREQ("/a%20", out);
}
