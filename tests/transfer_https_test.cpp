// https transfers on a transfer object: the settings that turn https on and
// say how servers are checked, module-wide and per object, what ParseURL
// and the starts make of https URLs, and the statuses and status texts a
// refused connection leaves, first over a stand-in for the TLS layer that
// passes the bytes through, then against real TLS peers (nginx, the TLS
// peer script, squid) with the test CA made for the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "frame/interface_object.h"
#include "tests/support/receive_hook.h"
#include "tests/support/sha256.h"
#include "tests/support/tls_peers.h"
#include "tests/support/tls_stand_in.h"
#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"

#if !defined(_WIN32)
#include "net/tls_openssl.h"
#endif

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

// ------------------------------------------------------- real TLS peers

using tlspeers::Environment;
using tlspeers::PeerBody;
using tlspeers::PortOf;

// How one transfer ended, as its caller saw it.
struct Fetched {
    StatusCode status = 0xFFFFFFFFu;
    std::string data;
    std::string statusText;
    std::int32_t statusCode = -1;
    Calls calls;
};

class HttpsRealServer : public HttpsTransfer {
protected:
    void SetUp() override {
        certs_ = Environment("QUILLO_TEST_CERTS");
        docroot_ = Environment("QUILLO_HTTP_DOCROOT");
        if (certs_.empty() || docroot_.empty() || PortOf("QUILLO_HTTPS_PORT") <= 0 ||
            PortOf("QUILLO_TLS_CLOSE_NOTIFY_PORT") <= 0)
            GTEST_SKIP() << "no TLS peers (run under tests/servers/with-peers.sh)";
        HttpsTransfer::SetUp();
        ASSERT_EQ(::QuilloConfigure("https", "on"), StatusOk);
        ASSERT_EQ(::QuilloConfigure("ca-file", (certs_ + "/ca.pem").c_str()), StatusOk);
    }
    void TearDown() override {
        if (certs_.empty()) return;
        EXPECT_EQ(::QuilloConfigure("max-time-ms", "0"), StatusOk);
        HttpsTransfer::TearDown();
    }

    // A whole transfer: started, waited for, its outcome kept, aborted.
    Fetched Fetch(IZebQuillo* transfer, const std::string& url) {
        Fetched got;
        TransferCaller caller;
        url_ = url;
        if (transfer->Get(&url_[0], &caller.stream, &caller.notify) != StatusOk) {
            ADD_FAILURE() << "no start for " << url;
            return got;
        }
        EXPECT_TRUE(caller.WaitForClose()) << url;
        got.calls = caller.Calls();
        got.data = caller.stream.data();
        for (const std::string& call : got.calls)
            if (call.rfind("Completed(", 0) == 0) got.status = std::strtoul(call.c_str() + 10, nullptr, 16);
        char text[StatusTextCapacity] = {};
        transfer->GetStatusText(text, sizeof text - 1);
        got.statusText = text;
        got.statusCode = transfer->GetStatusCode();
        EXPECT_EQ(transfer->Abort(StatusOk), StatusOk);
        EXPECT_TRUE(caller.LetGo());
        return got;
    }
    std::string Url(const char* host, const char* portVariable, const std::string& path = "/") {
        return std::string("https://") + host + ":" + std::to_string(PortOf(portVariable)) + path;
    }
    // NOT_BEFORE or NOT_AFTER of a test certificate, from dates.txt.
    std::string DateOf(const std::string& stem, bool notAfter) const {
        std::ifstream in(certs_ + "/dates.txt");
        std::string name, before, after;
        while (in >> name >> before >> after)
            if (name == stem) return notAfter ? after : before;
        ADD_FAILURE() << "no dates for " << stem;
        return "";
    }

    std::string certs_, docroot_;
};

// Sizes about the TLS record's 16384 bytes and the receive buffer's 32768,
// by name and by address, each compared with its file by SHA-256.
TEST_F(HttpsRealServer, FilesOfAwkwardSizesComeWholeByNameAndByAddress) {
    const std::size_t sizes[] = {1, 16383, 16384, 16385, 32767, 32768, 32769, 1048579};
    for (std::size_t size : sizes) {
        std::string bytes(size, '\0');
        std::uint32_t x = static_cast<std::uint32_t>(size) * 2654435761u;
        for (char& c : bytes) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        const std::string name = "https-awkward-" + std::to_string(size) + ".bin";
        std::ofstream(docroot_ + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        for (const char* host : {"localhost", "127.0.0.1"}) {
            SCOPED_TRACE(name + " from " + host);
            const Fetched got = Fetch(quillo_, Url(host, "QUILLO_HTTPS_PORT", "/" + name));
            EXPECT_EQ(got.status, StatusOk) << got.statusText;
            EXPECT_EQ(got.data.size(), size);
            EXPECT_EQ(test::Sha256Hex(got.data), test::Sha256Hex(bytes));
            EXPECT_EQ(got.statusCode, 200);
        }
    }
}

// Each refusal with its own status, and the words for it as the status
// text; no byte of the body reaches the stream.
TEST_F(HttpsRealServer, EachRefusalHasItsStatusAndWords) {
    struct Refusal {
        const char* portVariable;
        bool systemStore;  // no ca-file: the test CA is nobody's
        StatusCode status;
        std::string words;  // the status text, or its start for the library's own detail
        bool wordsWhole;
    };
    const Refusal refusals[] = {
        {"QUILLO_TLS_OTHER_CA_PORT", false, ErrTlsUntrusted,
         "the certificate is not trusted: unknown issuer 'Quillo Other CA'", true},
        {"QUILLO_TLS_CLOSE_NOTIFY_PORT", true, ErrTlsUntrusted,
         "the certificate is not trusted: unknown issuer 'Quillo Test CA'", true},
        {"QUILLO_TLS_SELF_SIGNED_PORT", false, ErrTlsUntrusted,
         "the certificate is not trusted: self-signed certificate 'localhost'", true},
        {"QUILLO_TLS_EXPIRED_PORT", false, ErrTlsUntrusted,
         "the certificate is not trusted: expired on " + DateOf("expired", true), true},
        {"QUILLO_TLS_FUTURE_PORT", false, ErrTlsUntrusted,
         "the certificate is not trusted: not valid before " + DateOf("future", false), true},
        {"QUILLO_TLS_WRONG_NAME_PORT", false, ErrTlsWrongName, "the certificate is for another name: not 'localhost'",
         true},
        // A server that speaks plain HTTP or garbage where TLS should be.
        {"QUILLO_TLS_PLAIN_PORT", false, ErrTlsHandshake, "the TLS handshake failed: ", false},
        {"QUILLO_TLS_GARBAGE_PORT", false, ErrTlsHandshake, "the TLS handshake failed: ", false},
        {"QUILLO_TLS_OLD_PROTOCOL_PORT", false, ErrTlsHandshake, "the TLS handshake failed: ", false},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.portVariable);
        ASSERT_EQ(::QuilloConfigure("ca-file", r.systemStore ? "" : (certs_ + "/ca.pem").c_str()), StatusOk);
        const Fetched got = Fetch(quillo_, Url("localhost", r.portVariable));
        const std::string status = host::StatusText(r.status);
        EXPECT_EQ(got.calls, (Calls{"Prepare(2,0)", "EndOfData", "Completed(" + status + ")", "Close(" + status + ")"}));
        if (r.wordsWhole)
            EXPECT_EQ(got.statusText, r.words);
        else
            EXPECT_EQ(got.statusText.rfind(r.words, 0), 0u) << got.statusText;
        EXPECT_GT(got.statusText.size(), r.words.size() - (r.wordsWhole ? 1 : 0));
        EXPECT_EQ(got.statusCode, 0);
    }
}

// The ca-file is what it holds when a transfer starts: a host that puts
// another CA in its place (or takes its own out) is obeyed by the next
// transfer, though the one before trusted the old file and left a session
// to resume.
TEST_F(HttpsRealServer, ACaFileRewrittenIsTrustedAsItNowStands) {
    const std::string caFile = docroot_ + "/rewritten-ca.pem";
    auto holding = [&](const char* stem) {
        std::ifstream in(certs_ + "/" + stem + ".pem", std::ios::binary);
        std::ofstream(caFile, std::ios::binary | std::ios::trunc) << in.rdbuf();
    };
    ASSERT_EQ(Configure(quillo_, "ca-file", caFile.c_str()), StatusOk);
    const std::string url = Url("localhost", "QUILLO_HTTPS_PORT", "/hello.txt");
    struct Step {
        const char* stem;
        StatusCode status;
    };
    const Step steps[] = {{"ca", StatusOk}, {"other-ca", ErrTlsUntrusted}, {"ca", StatusOk}, {"ca", StatusOk}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.stem);
        holding(step.stem);
        const Fetched got = Fetch(quillo_, url);
        EXPECT_EQ(got.status, step.status) << got.statusText;
        if (step.status == ErrTlsUntrusted) {
            EXPECT_EQ(got.statusText, "the certificate is not trusted: unknown issuer 'Quillo Test CA'");
        }
    }
    std::remove(caFile.c_str());
}

// tls-verify off is the object's own: it takes a self-signed certificate
// while another object still refuses it.
TEST_F(HttpsRealServer, VerifyOffTakesASelfSignedCertificateForItsObjectAlone) {
    IZebQuillo* careless = MakeTransfer();
    ASSERT_NE(careless, nullptr);
    ASSERT_EQ(Configure(careless, "tls-verify", "off"), StatusOk);
    const Fetched taken = Fetch(careless, Url("localhost", "QUILLO_TLS_SELF_SIGNED_PORT"));
    EXPECT_EQ(taken.status, StatusOk) << taken.statusText;
    EXPECT_EQ(taken.data, PeerBody());
    const Fetched refused = Fetch(quillo_, Url("localhost", "QUILLO_TLS_SELF_SIGNED_PORT"));
    EXPECT_EQ(refused.status, ErrTlsUntrusted);
    EXPECT_EQ(refused.data, "");
}

// The body has no length: close_notify ends it whole; a TCP close without
// it leaves the same bytes, but as a cut body.
TEST_F(HttpsRealServer, ACloseDelimitedBodyIsWholeOnlyAfterCloseNotify) {
    const Fetched whole = Fetch(quillo_, Url("localhost", "QUILLO_TLS_CLOSE_NOTIFY_PORT"));
    EXPECT_EQ(whole.status, StatusOk) << whole.statusText;
    EXPECT_EQ(whole.data, PeerBody());
    EXPECT_EQ(whole.statusText, "HTTP/1.0 200 OK");
    const Fetched cut = Fetch(quillo_, Url("localhost", "QUILLO_TLS_CUT_PORT"));
    EXPECT_EQ(cut.status, ErrTlsCut);
    EXPECT_EQ(cut.data, PeerBody());
    EXPECT_EQ(cut.statusText, "the TLS connection was cut: it ended without close_notify");
    EXPECT_EQ(cut.statusCode, 200);
}

TEST_F(HttpsRealServer, TheServerSeesTheHostNameAndNoneForAnAddress) {
    EXPECT_EQ(Fetch(quillo_, Url("localhost", "QUILLO_TLS_SNI_PORT")).data, "sni: localhost\n");
    EXPECT_EQ(Fetch(quillo_, Url("127.0.0.1", "QUILLO_TLS_SNI_PORT")).data, "sni: none\n");
}

// Through squid: the tunnel to nginx over TLS brings the file whole; a port
// squid keeps no tunnels to is refused with squid's status line and code.
TEST_F(HttpsRealServer, ThroughAProxysTunnel) {
    const int proxyPort = PortOf("QUILLO_PROXY_PORT");
    if (proxyPort <= 0) GTEST_SKIP() << "no squid (QUILLO_PROXY_PORT)";
    std::string bytes(70001, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream(docroot_ + "/https-tunnelled.bin", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(quillo_->SetProxyServer(ProxyHttp, "127.0.0.1", proxyPort), StatusOk);
    const Fetched got = Fetch(quillo_, Url("localhost", "QUILLO_HTTPS_PORT", "/https-tunnelled.bin"));
    EXPECT_EQ(got.status, StatusOk) << got.statusText;
    EXPECT_EQ(test::Sha256Hex(got.data), test::Sha256Hex(bytes));
    const Fetched refused = Fetch(quillo_, Url("localhost", "QUILLO_HTTP_PORT"));
    EXPECT_EQ(refused.status, ErrBadResponse);
    EXPECT_EQ(refused.statusText.rfind("HTTP/1.1 403 ", 0), 0u) << refused.statusText;
    EXPECT_EQ(refused.statusCode, 403);
}

// The trace of a tunnelled transfer, every line under the caller's stream:
// the CONNECT (its credentials masked) and the proxy's answer, then TLS's
// own lines, then the request inside.
struct TraceLog {
    std::mutex mutex;
    std::vector<std::pair<std::int32_t, std::string>> lines;
    std::vector<const void*> keys;
};
void ZEB_CALL KeepTrace(void* context, IZebDataStream* stream, std::int32_t kind, const char* text,
                        std::int32_t length) {
    auto* log = static_cast<TraceLog*>(context);
    std::lock_guard<std::mutex> held(log->mutex);
    log->lines.emplace_back(kind, std::string(text, static_cast<std::size_t>(length)));
    log->keys.push_back(stream);
}

TEST_F(HttpsRealServer, TheTraceTellsTheTunnelAndTlsUnderTheCallersStream) {
    const int proxyPort = PortOf("QUILLO_PROXY_PORT");
    if (proxyPort <= 0) GTEST_SKIP() << "no squid (QUILLO_PROXY_PORT)";
    const std::string authority = "localhost:" + std::to_string(PortOf("QUILLO_TLS_CLOSE_NOTIFY_PORT"));
    ASSERT_EQ(quillo_->SetProxyServer(ProxyHttp, "127.0.0.1", proxyPort), StatusOk);
    ASSERT_EQ(quillo_->SetHeader(0, "Proxy-Authorization", 19, "Basic dTpw", 10), StatusOk);
    ASSERT_EQ(quillo_->SetHeaderCount(1), StatusOk);
    TraceLog log;
    ASSERT_EQ(::QuilloSetTrace(KeepTrace, &log), StatusOk);
    TransferCaller caller;
    url_ = "https://" + authority + "/";
    ASSERT_EQ(quillo_->Get(&url_[0], &caller.stream, &caller.notify), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    ASSERT_EQ(::QuilloSetTrace(nullptr, nullptr), StatusOk);
    EXPECT_EQ(caller.stream.data(), PeerBody());
    std::lock_guard<std::mutex> held(log.mutex);
    for (const void* key : log.keys) EXPECT_EQ(key, static_cast<const void*>(&caller.stream));
    std::vector<std::string> sent, tls;
    std::string firstReceived;
    for (const auto& line : log.lines) {
        if (line.first == TraceSent) sent.push_back(line.second);
        if (line.first == TraceTls) tls.push_back(line.second);
        if (line.first == TraceReceived && firstReceived.empty()) firstReceived = line.second;
    }
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0], "CONNECT " + authority + " HTTP/1.0");
    EXPECT_EQ(sent[1], "Host: " + authority);
    EXPECT_EQ(sent[2], "Proxy-Authorization: ****");
    EXPECT_EQ(sent[3], "GET / HTTP/1.0");
    EXPECT_EQ(firstReceived.rfind("HTTP/1.1 200 ", 0), 0u) << firstReceived;
    ASSERT_GE(tls.size(), 2u);
    EXPECT_EQ(tls[1], "server certificate: subject 'localhost', issuer 'Quillo Test CA', expires " +
                          DateOf("server", true));
    EXPECT_EQ(quillo_->Abort(StatusOk), StatusOk);
}

// A server that takes the ClientHello and never answers: Abort ends the
// handshake from the host's thread, and so does max-time-ms by itself.
// Every byte of TLS goes through the socket, so both hold there as they do
// for a plain request.
TEST_F(HttpsRealServer, AStalledHandshakeEndsByAbortAndByMaxTime) {
    {
        test::CountedReceives counted;
        const int before = test::moduleReceives.load();
        TransferCaller caller;
        url_ = Url("localhost", "QUILLO_TLS_STALL_PORT");
        ASSERT_EQ(quillo_->Get(&url_[0], &caller.stream, &caller.notify), StatusOk);
        // The ClientHello is out once the handshake waits for its answer.
        ASSERT_TRUE(test::WaitUntil([&] { return test::moduleReceives.load() > before; }));
        EXPECT_EQ(quillo_->Abort(ErrStopped), StatusOk);
        EXPECT_EQ(caller.Calls(), (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x80045208)", "Close(0x80045208)"}));
        EXPECT_TRUE(caller.LetGo());
    }
    ASSERT_EQ(::QuilloConfigure("max-time-ms", "300"), StatusOk);
    const Fetched timedOut = Fetch(quillo_, Url("localhost", "QUILLO_TLS_STALL_PORT"));
    EXPECT_EQ(timedOut.calls, (Calls{"Prepare(2,0)", "EndOfData", "Completed(0x8004103A)", "Close(0x8004103A)"}));
}

// Abort from the host's thread at any point of an https transfer: at once
// (the connection or the handshake), or once the body flows (a TLS read).
// Each round ends with one completion of the abort's status and the
// caller's objects let go of; under the sanitizers, with nothing touched
// after it is gone.
TEST_F(HttpsRealServer, AbortAtAnyPointEndsTheTransferOnce) {
    std::string bytes(4 << 20, 'a');
    std::ofstream(docroot_ + "/https-abort.bin", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const bool atOnce = round % 2 == 0;
        TransferCaller caller;
        std::atomic<bool> flowing{false};
        caller.onProgress = [&] { flowing.store(true); };
        url_ = Url(round % 4 < 2 ? "localhost" : "127.0.0.1", "QUILLO_HTTPS_PORT", "/https-abort.bin");
        ASSERT_EQ(quillo_->Get(&url_[0], &caller.stream, &caller.notify), StatusOk);
        if (!atOnce) {
            ASSERT_TRUE(test::WaitUntil([&] { return flowing.load() || caller.log.Has("Close("); }));
        }
        EXPECT_EQ(quillo_->Abort(ErrStopped), StatusOk);
        const Calls calls = caller.Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Completed(0x80045208)") +
                      std::count(calls.begin(), calls.end(), "Completed(0x00000000)"),
                  1);
        EXPECT_EQ(calls.back().rfind("Close(", 0), 0u);
        EXPECT_TRUE(caller.LetGo());
    }
}

// Every allocation of an https transfer, the start's and the worker's
// (the socket's view, the TLS transport), failed in turn: each ends in a
// refused start or a completion of ErrOutOfMemory, never in a success
// short of the file, and nothing is left over (the fixture counts).
TEST_F(HttpsRealServer, EveryAllocationOfAnHttpsTransferFailedInTurn) {
    const std::string content(70001, 'm');
    std::ofstream(docroot_ + "/https-memory.bin", std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 40) << "the transfer never succeeds";
        IZebQuillo* transfer = MakeTransfer();
        ASSERT_NE(transfer, nullptr);
        TransferCaller caller;
        url_ = Url("localhost", "QUILLO_HTTPS_PORT", "/https-memory.bin");
        const std::int64_t failures = host.allocator().failures();
        host.allocator().FailNth(n);
        const StatusCode started = transfer->Get(&url_[0], &caller.stream, &caller.notify);
        if (started == StatusOk) {
            EXPECT_TRUE(caller.WaitForClose());
        }
        host.allocator().FailNth(0);
        const bool failed = host.allocator().failures() != failures;
        if (started != StatusOk) {
            EXPECT_EQ(started, ErrOutOfMemory);
        } else {
            const Calls calls = caller.Calls();
            const bool whole = std::count(calls.begin(), calls.end(), "Completed(0x00000000)") == 1;
            EXPECT_TRUE(whole || std::count(calls.begin(), calls.end(), "Completed(0x80040002)") == 1)
                << ::testing::PrintToString(calls);
            if (whole) {
                EXPECT_EQ(caller.stream.data(), content);
            }
            EXPECT_EQ(whole, !failed);
            EXPECT_EQ(transfer->Abort(StatusOk), StatusOk);
        }
        ReleaseTransfer(transfer);
        EXPECT_TRUE(caller.LetGo());
        if (!failed) break;
    }
}

// A host's own code that runs on the worker: the trace function, here
// set to run a test's step on the first TLS line.
struct TraceStep {
    std::function<void()> step;
};
void ZEB_CALL RunOnTlsLine(void* context, IZebDataStream*, std::int32_t kind, const char*, std::int32_t) {
    if (kind == TraceTls) static_cast<TraceStep*>(context)->step();
}

// The caller lets go of the module's last object from inside a call the
// worker makes in the handshake (the trace of its protocol line) or in the
// middle of a TLS read (the first Write of the body, a Progress): the
// worker finishes without using what the teardown let go of, and the
// object, the TLS state with it, goes once it is done.
TEST_F(HttpsRealServer, TheLastObjectLetGoFromACallbackInTheHandshakeOrATlsRead) {
    const std::string content(200000, 'c');
    std::ofstream(docroot_ + "/https-release.bin", std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    ReleaseTransfer(quillo_);
    quillo_ = nullptr;
    const std::int32_t liveBefore = liveObjects.load();
    for (const std::string from : {"Trace", "Write", "Progress"}) {
        SCOPED_TRACE(from);
        IZebQuillo* transfer = nullptr;
        ASSERT_EQ(host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), StatusOk);
        TransferCaller caller;
        std::atomic<bool> released{false};
        TraceStep trace{[&] {
            if (!released.exchange(true)) transfer->Release();
        }};
        ASSERT_EQ(::QuilloSetTrace(from == "Trace" ? RunOnTlsLine : nullptr, &trace), StatusOk);
        if (from == "Write") caller.onWrite = trace.step;
        if (from == "Progress") caller.onProgress = trace.step;
        url_ = Url("localhost", "QUILLO_HTTPS_PORT", "/https-release.bin");
        ASSERT_EQ(transfer->Get(&url_[0], &caller.stream, &caller.notify), StatusOk);
        ASSERT_TRUE(caller.WaitForClose());
        EXPECT_TRUE(released.load());
        // The teardown lets go of the caller's objects without a completion.
        EXPECT_EQ(caller.Calls().back(), "Close(0x00000000)");
        EXPECT_FALSE(caller.log.Has("Completed"));
        EXPECT_TRUE(caller.LetGo());
        EXPECT_TRUE(test::WaitUntil([&] { return host.instancesAlive() == 0; }));
        EXPECT_TRUE(test::WaitUntil([&] { return host.module().canUnloadNow() == StatusOk; }));
        ASSERT_EQ(::QuilloSetTrace(nullptr, nullptr), StatusOk);
        EXPECT_EQ(liveObjects.load(), liveBefore);
#if !defined(_WIN32)
        EXPECT_FALSE(TlsBackEndStarted()) << "the TLS state went with the last object";
#endif
    }
}

#if !defined(_WIN32)
// Nothing of TLS outlives the module's last object: with the socket layer
// goes the back end's state, its session cache among it, made again by the
// next https transfer only. Until then a second transfer to the same server
// resumes the first one's session.
TEST_F(HttpsRealServer, TheTlsStateGoesWithTheLastObject) {
    TraceLog log;
    ASSERT_EQ(::QuilloSetTrace(KeepTrace, &log), StatusOk);
    auto resumed = [&] {
        std::lock_guard<std::mutex> held(log.mutex);
        bool found = false;
        for (const auto& line : log.lines) found = found || (line.first == TraceTls && line.second == "session resumed");
        log.lines.clear();
        log.keys.clear();
        return found;
    };
    const std::string url = Url("localhost", "QUILLO_HTTPS_PORT", "/hello.txt");
    EXPECT_EQ(Fetch(quillo_, url).statusCode, 200);
    EXPECT_FALSE(resumed());
    EXPECT_TRUE(TlsBackEndStarted());
    EXPECT_EQ(Fetch(quillo_, url).statusCode, 200);
    EXPECT_TRUE(resumed()) << "the second handshake resumes the first one's session";
    ReleaseTransfer(quillo_);
    EXPECT_FALSE(TlsBackEndStarted());
    quillo_ = MakeTransfer();
    ASSERT_NE(quillo_, nullptr);
    EXPECT_FALSE(TlsBackEndStarted()) << "a new object alone makes none of it";
    EXPECT_EQ(Fetch(quillo_, url).statusCode, 200);
    EXPECT_FALSE(resumed()) << "no session was kept across";
    ASSERT_EQ(::QuilloSetTrace(nullptr, nullptr), StatusOk);
}
#endif

}  // namespace
}  // namespace quillo::testing
