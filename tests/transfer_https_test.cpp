// https transfers on a transfer object: the settings that turn https on and
// say how servers are checked, module-wide and per object, what ParseURL
// and the starts make of https URLs, and the statuses and status texts a
// refused connection leaves, over a stand-in for the TLS layer that passes
// the bytes through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/tls_stand_in.h"
#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"

namespace quillo::testing {
namespace {

using test::ScriptedPeer;
using test::TlsStandIn;
using test::TlsStandInScript;
using Calls = std::vector<std::string>;

const std::string Accept = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n";

// Completions delivered at once, on the worker; the module linked in, so
// that the stand-in takes the TLS layer's place.
class HttpsTransfer : public LinkedTransferTest {
protected:
    void SetUp() override {
        host.shape() = host::HostShape::WithoutHostInfo();
        LinkedTransferTest::SetUp();
        quillo_ = MakeTransfer();
        ASSERT_NE(quillo_, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(::QuilloConfigure("https", "off"), StatusOk);
        EXPECT_EQ(::QuilloConfigure("ca-file", ""), StatusOk);
        LinkedTransferTest::TearDown();
    }
    StatusCode Get(IZebQuillo* transfer, const std::string& url, TransferCaller& caller) {
        url_ = url;
        return transfer->Get(&url_[0], &caller.stream, &caller.notify);
    }
    StatusCode Configure(IZebQuillo* transfer, const char* name, const char* value) {
        return ::QuilloConfigureTransfer(transfer, name, value);
    }
    std::string StatusText() {
        char text[StatusTextCapacity] = {};
        quillo_->GetStatusText(text, sizeof text - 1);
        return text;
    }
    StatusCode Parse(IZebQuillo* transfer, const char* url, ParsedUrl* parsed) {
        std::string text = url;
        std::memset(parsed, 0, sizeof *parsed);
        return transfer->ParseURL(&text[0], parsed);
    }

    IZebQuillo* quillo_ = nullptr;
    std::string url_;
};

TEST_F(HttpsTransfer, SettingsTakeTheirValuesAndRefuseOthers) {
    const std::string longest(CaFileCapacity - 1, 'p');
    const std::string tooLong(CaFileCapacity, 'p');
    struct Setting {
        bool perObject;
        const char* name;
        std::string value;
        StatusCode result;
    };
    const Setting settings[] = {
        {false, "https", "on", StatusOk},
        {false, "https", "off", StatusOk},
        {false, "https", "ON", ErrBadArgument},
        {false, "https", "", ErrBadArgument},
        {false, "ca-file", "/etc/quillo/ca.pem", StatusOk},
        {false, "ca-file", longest, StatusOk},
        {false, "ca-file", tooLong, ErrBadArgument},
        {false, "ca-file", "ca.pem\nx", ErrBadArgument},
        {false, "ca-file", "", StatusOk},
        // Never module-wide: one careless caller would turn the checks off
        // for every transfer of the process.
        {false, "tls-verify", "off", ErrBadArgument},
        {false, "tls-verify", "on", ErrBadArgument},
        {true, "https", "on", StatusOk},
        {true, "https", "off", StatusOk},
        {true, "https", "", StatusOk},
        {true, "https", "yes", ErrBadArgument},
        {true, "tls-verify", "off", StatusOk},
        {true, "tls-verify", "on", StatusOk},
        {true, "tls-verify", "", ErrBadArgument},
        {true, "ca-file", longest, StatusOk},
        {true, "ca-file", tooLong, ErrBadArgument},
        {true, "ca-file", "", StatusOk},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(std::string(s.perObject ? "object " : "module ") + s.name + "=" + s.value.substr(0, 20));
        EXPECT_EQ(s.perObject ? Configure(quillo_, s.name, s.value.c_str())
                              : ::QuilloConfigure(s.name, s.value.c_str()),
                  s.result);
    }
}

// With https off an https URL is an unknown scheme, as it always was; on,
// it is read as an http URL with its own scheme and port. The object's
// setting stands above the module's until it is emptied.
TEST_F(HttpsTransfer, ParseUrlFollowsTheSettings) {
    ParsedUrl parsed;
    EXPECT_EQ(Parse(quillo_, "https://localhost/", &parsed), ErrUnsupportedUrl);
    ASSERT_EQ(::QuilloConfigure("https", "on"), StatusOk);
    struct Case {
        const char* url;
        StatusCode result;
        std::int32_t port;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {"https://localhost/", StatusOk, 443, "localhost", "/"},
        {"HTTPS://127.0.0.1:8443", StatusOk, 8443, "127.0.0.1", "/"},
        {"https://www.example.test?q=1#part", StatusOk, 443, "www.example.test", "/?q=1"},
        {"https://user:pw@www.example.test/", ErrUnsupportedUrl, 0, "", ""},
        {"https://www.example.test:0/", ErrUnsupportedUrl, 0, "", ""},
        {"https:/www.example.test/", ErrUnsupportedUrl, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_EQ(Parse(quillo_, c.url, &parsed), c.result);
        if (c.result != StatusOk) continue;
        EXPECT_EQ(parsed.scheme, SchemeHttps);
        EXPECT_EQ(parsed.port, c.port);
        EXPECT_STREQ(parsed.host, c.host);
        EXPECT_STREQ(parsed.path, c.path);
    }
    ASSERT_EQ(Configure(quillo_, "https", "off"), StatusOk);
    EXPECT_EQ(Parse(quillo_, "https://localhost/", &parsed), ErrUnsupportedUrl);
    ASSERT_EQ(Configure(quillo_, "https", ""), StatusOk);
    EXPECT_EQ(Parse(quillo_, "https://localhost/", &parsed), StatusOk);
    ASSERT_EQ(::QuilloConfigure("https", "off"), StatusOk);
    ASSERT_EQ(Configure(quillo_, "https", "on"), StatusOk);
    EXPECT_EQ(Parse(quillo_, "https://localhost/", &parsed), StatusOk);
    EXPECT_EQ(parsed.scheme, SchemeHttps);
}

TEST_F(HttpsTransfer, AStartRefusesHttpsWhileItIsOff) {
    TlsStandIn tls;
    TransferCaller getter, poster;
    EXPECT_EQ(Get(quillo_, "https://127.0.0.1:1/", getter), ErrUnsupportedUrl);
    std::string url = "https://127.0.0.1:1/";
    EXPECT_EQ(quillo_->Post(&url[0], &poster.stream, "x", 1, nullptr, &poster.notify), ErrUnsupportedUrl);
    EXPECT_EQ(getter.Calls(), (Calls{"Prepare(2,0)", "Close(0x00000000)"}));
    ReleaseTransfer(quillo_);
    EXPECT_EQ(poster.Calls(), (Calls{"Prepare(2,0)", "Close(0x00000000)"}));
    EXPECT_TRUE(getter.LetGo());
    EXPECT_TRUE(poster.LetGo());
    EXPECT_EQ(tls.Seen().made, 0);
}

// Each object's transfers check their server as its settings say, over the
// module's CA file where the object names none.
TEST_F(HttpsTransfer, GetAndPostRunOverTlsWithTheObjectsSettings) {
    ASSERT_EQ(::QuilloConfigure("https", "on"), StatusOk);
    ASSERT_EQ(::QuilloConfigure("ca-file", "/module/ca.pem"), StatusOk);
    IZebQuillo* other = MakeTransfer();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(Configure(other, "tls-verify", "off"), StatusOk);
    ASSERT_EQ(Configure(other, "ca-file", "/object/ca.pem"), StatusOk);
    struct Round {
        IZebQuillo* transfer;
        bool post;
        bool verify;
        const char* caFile;
    };
    const Round rounds[] = {{quillo_, false, true, "/module/ca.pem"}, {other, true, false, "/object/ca.pem"}};
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.post ? "POST" : "GET");
        TlsStandIn tls;
        ScriptedPeer peer;
        const std::string port = std::to_string(peer.Port());
        const std::string lines = "Host: 127.0.0.1:" + port + "\r\nReferer: https://127.0.0.1/\r\n" + Accept;
        const std::string request = r.post ? "POST /p HTTP/1.0\r\n" + lines +
                                                 "Content-length: 2\r\nContent-type: text/plain\r\n\r\nhi"
                                           : "GET /p HTTP/1.0\r\n" + lines + "\r\n";
        peer.Accept().Expect(request).Send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc").Close();
        peer.Start();
        TransferCaller caller;
        url_ = "https://127.0.0.1:" + port + "/p";
        const StatusCode started = r.post ? r.transfer->Post(&url_[0], &caller.stream, "hi", 2, nullptr, &caller.notify)
                                          : r.transfer->Get(&url_[0], &caller.stream, &caller.notify);
        ASSERT_EQ(started, StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,3,3,3)",
                                         "EndOfData", "Completed(0x00000000)", "Close(0x00000000)"}));
        EXPECT_EQ(caller.stream.data(), "abc");
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        const test::TlsStandInSeen seen = tls.Seen();
        EXPECT_EQ(seen.made, 1);
        EXPECT_EQ(seen.verify, r.verify);
        EXPECT_EQ(seen.caFile, r.caFile);
        EXPECT_EQ(seen.host, "127.0.0.1");
        EXPECT_EQ(r.transfer->Abort(StatusOk), StatusOk);
    }
}

// A refusal leaves its own status and, in the status text, the words for
// it; a proxy's refusal of the tunnel leaves its status line and code, as
// a server's refusal does.
TEST_F(HttpsTransfer, RefusalsLeaveTheirStatusAndWords) {
    ASSERT_EQ(::QuilloConfigure("https", "on"), StatusOk);
    {
        TlsStandIn tls({IoResult::WrongName, "the certificate is for another name: not '127.0.0.1'", true});
        ScriptedPeer peer;
        peer.Accept().ReadToEnd();
        peer.Start();
        TransferCaller caller;
        ASSERT_EQ(Get(quillo_, "https://127.0.0.1:" + std::to_string(peer.Port()) + "/", caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041048)", "Close(0x80041048)"}));
        EXPECT_EQ(StatusText(), "the certificate is for another name: not '127.0.0.1'");
        EXPECT_EQ(quillo_->GetStatusCode(), 0);
        EXPECT_TRUE(peer.Finish());
        EXPECT_EQ(peer.Received(), "");
        EXPECT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
    {
        TlsStandIn tls;
        ScriptedPeer proxy;
        proxy.Accept()
            .Expect("CONNECT www.example.test:443 HTTP/1.0\r\nHost: www.example.test:443\r\n"
                    "Proxy-Authorization: Basic dTpw\r\n\r\n")
            .Send("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
            .Close();
        proxy.Start();
        ASSERT_EQ(quillo_->SetProxyServer(ProxyHttp, "127.0.0.1", proxy.Port()), StatusOk);
        ASSERT_EQ(quillo_->SetHeader(0, "Proxy-Authorization", 19, "Basic dTpw", 10), StatusOk);
        ASSERT_EQ(quillo_->SetHeaderCount(1), StatusOk);
        TransferCaller caller;
        ASSERT_EQ(Get(quillo_, "https://www.example.test/", caller), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80041045)", "Close(0x80041045)"}));
        EXPECT_EQ(StatusText(), "HTTP/1.1 407 Proxy Authentication Required");
        EXPECT_EQ(quillo_->GetStatusCode(), 407);
        EXPECT_TRUE(proxy.Finish()) << ::testing::PrintToString(proxy.Failures());
        EXPECT_EQ(quillo_->Abort(StatusOk), StatusOk);
    }
}

}  // namespace
}  // namespace quillo::testing
