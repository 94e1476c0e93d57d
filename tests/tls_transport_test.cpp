// The TLS transport over a socket client against real TLS peers on
// loopback: nginx over TLS for whole files, and the TLS peer's ports for each
// way a server ends, refuses or never answers. Written against
// MakeTlsTransport alone, so the same cases hold for either build's back
// end. Without the peers (tests/servers/with-peers.sh) they are skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/allocation.h"
#include "frame/interface_object.h"
#include "frame/settings.h"
#include "net/socket_client.h"
#include "net/tls.h"
#include "net/winsock_binding.h"
#include "platform/platform.h"
#include "frame/entry_points.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/receive_hook.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/sha256.h"
#include "tests/support/tls_peers.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "net/tls_openssl.h"
#endif

using namespace quillo;
using namespace quillo::test;

namespace {

using tlspeers::Environment;
using tlspeers::PeerBody;
using tlspeers::PortOf;

const char* const PeerHead = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

#if defined(_WIN32)
// Wine's Schannel (over GnuTLS) offers TLS 1.2 at most and keeps no client
// sessions to resume; Windows' does both.
bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }
#else
bool UnderWine() { return false; }
#endif

// The protocol line: the cipher's name is the library's own, so it is
// pinned where the library is known (OpenSSL natively).
void ExpectProtocolLine(const std::string& line) {
#if defined(_WIN32)
    const std::string start = UnderWine() ? "TLSv1.2, cipher " : "TLSv1.3, cipher ";
    EXPECT_EQ(0u, line.find(start)) << line;
    EXPECT_GT(line.size(), start.size()) << line;
#else
    EXPECT_EQ("TLSv1.3, cipher TLS_AES_256_GCM_SHA384", line);
#endif
}

// Every TLS line of the trace, with the key it named.
struct TlsTrace {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<const void*> keys;
};

void ZEB_CALL RecordTls(void* context, IZebDataStream* stream, std::int32_t kind, const char* text,
                        std::int32_t length) {
    if (kind != TraceTls) return;
    auto* trace = static_cast<TlsTrace*>(context);
    std::lock_guard<std::mutex> hold(trace->mutex);
    trace->lines.emplace_back(text, static_cast<std::size_t>(length));
    trace->keys.push_back(stream);
}

// What one exchange came to: every byte read, and the result that ended it.
struct Exchange {
    IoResult opened = IoResult::Failed;
    std::string received;
    IoResult last = IoResult::Done;
    std::string reason;
};

class TlsTransport : public testing::Test {
protected:
    void SetUp() override {
        certs_ = Environment("QUILLO_TEST_CERTS");
        httpsPort_ = PortOf("QUILLO_HTTPS_PORT");
        docroot_ = Environment("QUILLO_HTTP_DOCROOT");
        if (certs_.empty() || httpsPort_ <= 0 || docroot_.empty() || PortOf("QUILLO_TLS_CLOSE_NOTIFY_PORT") <= 0)
            GTEST_SKIP() << "no TLS peers (run under tests/servers/with-peers.sh)";
        previousAllocator_ = moduleAllocator.exchange(&allocator_);
        ASSERT_EQ(StatusOk, StartSocketLayer());
        started_ = true;
        liveBefore_ = liveObjects.load();
        ASSERT_EQ(StatusOk, QuilloSetTrace(RecordTls, &trace_));
    }
    void TearDown() override {
        if (!started_) return;
        QuilloSetTrace(nullptr, nullptr);
        EndTls();
        StopSocketLayer();
        QuilloConfigure("wait-timeout-ms", "120000");
        moduleAllocator.store(previousAllocator_);
        EXPECT_EQ(0, allocator_.outstanding.load()) << "blocks left allocated";
        EXPECT_EQ(liveBefore_, liveObjects.load());
    }

    TlsSettings Trusting(const std::string& caFile) const {
        TlsSettings settings;
        std::snprintf(settings.caFile, sizeof settings.caFile, "%s", caFile.c_str());
        return settings;
    }
    TlsSettings TestCa() const { return Trusting(certs_ + "/ca.pem"); }

    Transport* Make(const TlsSettings& settings) {
        auto* below = new C_WSClient;
        EXPECT_NE(nullptr, below);
        Transport* tls = MakeTlsTransport(below, settings);
        EXPECT_NE(nullptr, tls);
        if (tls) tls->SetTraceKey(&traceKey_);
        return tls;
    }
    static IoResult Open(Transport* tls, const char* host, int port) {
        const Endpoint endpoint{host, port, "127.0.0.1", port};
        return tls->Open(endpoint);
    }

    // Opens, sends the request (when open) and reads until anything but Done.
    Exchange Run(const TlsSettings& settings, const char* host, int port, const std::string& request) {
        Exchange exchange;
        Transport* tls = Make(settings);
        if (!tls) return exchange;
        exchange.opened = Open(tls, host, port);
        if (exchange.opened == IoResult::Done) {
            EXPECT_EQ(IoResult::Done, tls->Write(request.data(), request.size()));
            std::vector<char> buffer(16384);
            std::size_t got = 0;
            while ((exchange.last = tls->Read(buffer.data(), buffer.size(), &got)) == IoResult::Done) {
                EXPECT_GT(got, 0u);
                exchange.received.append(buffer.data(), got);
            }
            EXPECT_EQ(0u, got);
        }
        exchange.reason = tls->FailureReason();
        delete tls;
        return exchange;
    }
    static std::string Get(const std::string& path, const char* host) {
        return "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    }

    // The trace's TLS lines so far, each checked to name this test's key.
    std::vector<std::string> TakeTrace() {
        std::lock_guard<std::mutex> hold(trace_.mutex);
        for (const void* key : trace_.keys) EXPECT_EQ(&traceKey_, key);
        std::vector<std::string> lines;
        lines.swap(trace_.lines);
        trace_.keys.clear();
        return lines;
    }

    // NOT_BEFORE and NOT_AFTER of a test certificate, from dates.txt.
    std::pair<std::string, std::string> DatesOf(const std::string& stem) const {
        std::ifstream in(certs_ + "/dates.txt");
        std::string name, before, after;
        while (in >> name >> before >> after) {
            if (name == stem) return {before, after};
        }
        ADD_FAILURE() << "no dates for " << stem;
        return {};
    }

    std::string certs_, docroot_;
    int httpsPort_ = 0;
    bool started_ = false;
    int liveBefore_ = 0;
    CountingAllocator allocator_;
    IZebAllocator* previousAllocator_ = nullptr;
    TlsTrace trace_;
    int traceKey_ = 0;
};

std::string HeadOf(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }
std::string BodyOf(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// A whole file through nginx over TLS, by name and by address: the host
// name is checked against the certificate's DNS name, the address against
// its IP address entry. The size is no multiple of a record's.
TEST_F(TlsTransport, AFileComesWholeByNameAndByAddress) {
    ASSERT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Sha256Hex("abc"));
    std::string content;
    for (std::uint32_t i = 0; content.size() < 1000003; ++i) content += static_cast<char>((i * 7919u + i / 251) & 0xff);
    content.resize(1000003);
    {
        std::ofstream out(docroot_ + "/tls-awkward.bin", std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    const std::string expires = DatesOf("server").second;
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const Exchange e = Run(TestCa(), host, httpsPort_, Get("/tls-awkward.bin", host));
        ASSERT_EQ(IoResult::Done, e.opened) << e.reason;
        EXPECT_EQ(IoResult::Ended, e.last) << "nginx ends with close_notify";
        EXPECT_NE(std::string::npos, HeadOf(e.received).find("Content-Length: 1000003\r\n"));
        EXPECT_EQ(Sha256Hex(content), Sha256Hex(BodyOf(e.received)));
        const std::vector<std::string> lines = TakeTrace();
        ASSERT_GE(lines.size(), 2u);
        ExpectProtocolLine(lines[0]);
        EXPECT_EQ("server certificate: subject 'localhost', issuer 'Quillo Test CA', expires " + expires, lines[1]);
    }
}

// Each certificate a careful client refuses, with its result and the exact
// words the status text and the trace give.
struct Refusal {
    const char* portVariable;
    const char* host;
    const char* caFile;  // under the certificates' folder; "" for the system's store
    IoResult result;
    const char* words;   // "%s" stands for the date when the row has one
    const char* dateOf;  // the certificate whose date the words name, and which of its dates
    bool notAfter;
};

// The detail of a certificate not meant for a server is the library's own.
#if defined(_WIN32)
const char NotForServerWords[] = "the certificate is not trusted: the certificate is not valid for a server";
#else
const char NotForServerWords[] = "the certificate is not trusted: unsuitable certificate purpose";
#endif

TEST_F(TlsTransport, EachUntrustedOrMisnamedCertificateIsRefusedInItsOwnWords) {
    const Refusal refusals[] = {
        {"QUILLO_TLS_OTHER_CA_PORT", "localhost", "ca.pem", IoResult::Untrusted,
         "the certificate is not trusted: unknown issuer 'Quillo Other CA'", nullptr, false},
        {"QUILLO_TLS_CLOSE_NOTIFY_PORT", "localhost", "", IoResult::Untrusted,
         "the certificate is not trusted: unknown issuer 'Quillo Test CA'", nullptr, false},
        {"QUILLO_TLS_SELF_SIGNED_PORT", "localhost", "ca.pem", IoResult::Untrusted,
         "the certificate is not trusted: self-signed certificate 'localhost'", nullptr, false},
        {"QUILLO_TLS_EXPIRED_PORT", "localhost", "ca.pem", IoResult::Untrusted,
         "the certificate is not trusted: expired on %s", "expired", true},
        {"QUILLO_TLS_FUTURE_PORT", "localhost", "ca.pem", IoResult::Untrusted,
         "the certificate is not trusted: not valid before %s", "future", false},
        // From the trusted CA, but for clients alone: no server's.
        {"QUILLO_TLS_CLIENT_ONLY_PORT", "localhost", "ca.pem", IoResult::Untrusted, NotForServerWords, nullptr, false},
        {"QUILLO_TLS_WRONG_NAME_PORT", "localhost", "ca.pem", IoResult::WrongName,
         "the certificate is for another name: not 'localhost'", nullptr, false},
        // The server's certificate names 127.0.0.1 and ::1 alone; the
        // connection still goes to 127.0.0.1.
        {"QUILLO_TLS_CLOSE_NOTIFY_PORT", "127.0.0.2", "ca.pem", IoResult::WrongName,
         "the certificate is for another name: not '127.0.0.2'", nullptr, false},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(std::string(r.portVariable) + " as " + r.host + " trusting '" + r.caFile + "'");
        std::string words = r.words;
        if (r.dateOf) {
            const auto dates = DatesOf(r.dateOf);
            words.replace(words.find("%s"), 2, r.notAfter ? dates.second : dates.first);
        }
        const TlsSettings settings = r.caFile[0] ? Trusting(certs_ + "/" + r.caFile) : TlsSettings{};
        const Exchange e = Run(settings, r.host, PortOf(r.portVariable), "");
        EXPECT_EQ(r.result, e.opened);
        EXPECT_EQ(words, e.reason);
        const std::vector<std::string> lines = TakeTrace();
        EXPECT_EQ(std::vector<std::string>{words}, lines) << "the refusal alone, in the same words";
    }
}

// A server that answers with no TLS at all or only with TLS 1.1, or a CA
// file with nothing to trust in it: the words' detail is the library's own, so only their start
// is the same in every build.
TEST_F(TlsTransport, NoTlsAtAllOrNothingToTrustIsRefused) {
    struct Case {
        const char* portVariable;
        std::string caFile;
        IoResult result;
        const char* start;
    };
    const Case cases[] = {
        {"QUILLO_TLS_PLAIN_PORT", certs_ + "/ca.pem", IoResult::HandshakeFailed, "the TLS handshake failed: "},
        {"QUILLO_TLS_GARBAGE_PORT", certs_ + "/ca.pem", IoResult::HandshakeFailed, "the TLS handshake failed: "},
        // No fallback below TLS 1.2, whatever the server offers.
        {"QUILLO_TLS_OLD_PROTOCOL_PORT", certs_ + "/ca.pem", IoResult::HandshakeFailed, "the TLS handshake failed: "},
        {"QUILLO_TLS_CLOSE_NOTIFY_PORT", certs_ + "/no-such-ca.pem", IoResult::Untrusted,
         "the certificate is not trusted: "},
        {"QUILLO_TLS_CLOSE_NOTIFY_PORT", certs_ + "/server.key", IoResult::Untrusted,
         "the certificate is not trusted: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.portVariable) + " trusting " + c.caFile);
        const Exchange e = Run(Trusting(c.caFile), "localhost", PortOf(c.portVariable), Get("/", "localhost"));
        EXPECT_EQ(c.result, e.opened);
        EXPECT_EQ(0u, e.reason.find(c.start)) << e.reason;
        EXPECT_GT(e.reason.size(), std::string(c.start).size()) << "a detail follows";
        EXPECT_EQ(std::vector<std::string>{e.reason}, TakeTrace());
    }
}

// With verify off no chain and no name is checked: each of these gives the
// peer's response as it came.
TEST_F(TlsTransport, VerifyOffTakesAnyCertificate) {
    TlsSettings off;
    off.verify = false;
    for (const char* variable : {"QUILLO_TLS_SELF_SIGNED_PORT", "QUILLO_TLS_WRONG_NAME_PORT", "QUILLO_TLS_EXPIRED_PORT"}) {
        SCOPED_TRACE(variable);
        const Exchange e = Run(off, "localhost", PortOf(variable), Get("/", "localhost"));
        ASSERT_EQ(IoResult::Done, e.opened) << e.reason;
        EXPECT_EQ(PeerHead + PeerBody(), e.received);
        EXPECT_EQ(IoResult::Ended, e.last);
    }
}

// A close-delimited body is whole only when close_notify came before the
// close: the same bytes cut by a bare TCP close end in Cut, in its words.
TEST_F(TlsTransport, CloseNotifyEndsTheStreamABareCloseCutsIt) {
    const Exchange ended = Run(TestCa(), "localhost", PortOf("QUILLO_TLS_CLOSE_NOTIFY_PORT"), Get("/", "localhost"));
    ASSERT_EQ(IoResult::Done, ended.opened) << ended.reason;
    EXPECT_EQ(PeerHead + PeerBody(), ended.received);
    EXPECT_EQ(IoResult::Ended, ended.last);
    EXPECT_EQ("", ended.reason);

    const Exchange cut = Run(TestCa(), "localhost", PortOf("QUILLO_TLS_CUT_PORT"), Get("/", "localhost"));
    ASSERT_EQ(IoResult::Done, cut.opened) << cut.reason;
    EXPECT_EQ(PeerHead + PeerBody(), cut.received);
    EXPECT_EQ(IoResult::Cut, cut.last);
    EXPECT_EQ("the TLS connection was cut: it ended without close_notify", cut.reason);
}

// Once the stream has ended, either way, every later read says how, and
// the transport is no longer fit for another request.
TEST_F(TlsTransport, EveryReadAfterTheEndSaysTheSame) {
    const std::pair<const char*, IoResult> cases[] = {{"QUILLO_TLS_CLOSE_NOTIFY_PORT", IoResult::Ended},
                                                      {"QUILLO_TLS_CUT_PORT", IoResult::Cut}};
    for (const auto& [variable, end] : cases) {
        SCOPED_TRACE(variable);
        Transport* tls = Make(TestCa());
        ASSERT_NE(nullptr, tls);
        ASSERT_EQ(IoResult::Done, Open(tls, "localhost", PortOf(variable)));
        const std::string request = Get("/", "localhost");
        ASSERT_EQ(IoResult::Done, tls->Write(request.data(), request.size()));
        std::string received;
        char buffer[1000];
        std::size_t got = 0;
        IoResult result;
        while ((result = tls->Read(buffer, sizeof buffer, &got)) == IoResult::Done) received.append(buffer, got);
        EXPECT_EQ(end, result);
        EXPECT_EQ(PeerHead + PeerBody(), received);
        got = 1;
        EXPECT_EQ(end, tls->Read(buffer, sizeof buffer, &got));
        EXPECT_EQ(0u, got);
        EXPECT_FALSE(tls->StillAlive());
        EXPECT_FALSE(tls->HasBufferedInput());
        delete tls;
    }
    TakeTrace();
}

// SNI carries the host's name, and nothing for an address.
TEST_F(TlsTransport, TheServerSeesTheNameAndNoneForAnAddress) {
    const std::pair<const char*, const char*> cases[] = {{"localhost", "sni: localhost\n"}, {"127.0.0.1", "sni: none\n"}};
    for (const auto& [host, seen] : cases) {
        SCOPED_TRACE(host);
        const Exchange e = Run(TestCa(), host, PortOf("QUILLO_TLS_SNI_PORT"), Get("/", host));
        ASSERT_EQ(IoResult::Done, e.opened) << e.reason;
        EXPECT_EQ(std::string(PeerHead) + seen, e.received);
    }
}

// The second handshake to the same host and port with the same trust
// resumes the first one's session; other trust settings never take it.
TEST_F(TlsTransport, TheSecondHandshakeResumes) {
    const std::string expires = DatesOf("server").second;
    const std::string certificate = "server certificate: subject 'localhost', issuer 'Quillo Test CA', expires " + expires;
    TlsSettings off;
    off.verify = false;
    struct Round {
        TlsSettings settings;
        bool resumed;
    };
    const Round rounds[] = {{TestCa(), false}, {TestCa(), true}, {off, false}, {TestCa(), true}};
    int round = 0;
    for (const Round& r : rounds) {
        SCOPED_TRACE(round++);
        const Exchange e = Run(r.settings, "localhost", httpsPort_, Get("/hello.txt", "localhost"));
        ASSERT_EQ(IoResult::Done, e.opened) << e.reason;
        EXPECT_EQ("hello from nginx\n", BodyOf(e.received));
        const std::vector<std::string> lines = TakeTrace();
        const bool resumed = r.resumed && !UnderWine();
        ASSERT_EQ(resumed ? 3u : 2u, lines.size());
        ExpectProtocolLine(lines[0]);
        EXPECT_EQ(certificate, lines[1]);
        if (resumed) {
            EXPECT_EQ("session resumed", lines[2]);
        }
    }
}

// Waits until the module has begun more receives than `before`.
bool ReceivesBeyond(int before) {
    for (int i = 0; i < 30000 && moduleReceives.load() <= before; ++i) platform::SleepMs(1);
    return moduleReceives.load() > before;
}

// Transports on several threads at once share the contexts and the
// session cache: each exchange comes whole.
TEST_F(TlsTransport, HandshakesOnSeveralThreadsAtOnce) {
    constexpr int Threads = 4, Rounds = 5;
    std::atomic<int> whole{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i) {
                const Exchange e = Run(TestCa(), "localhost", httpsPort_, Get("/hello.txt", "localhost"));
                if (e.opened == IoResult::Done && e.last == IoResult::Ended &&
                    BodyOf(e.received) == "hello from nginx\n")
                    whole.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(Threads * Rounds, whole.load());
    TakeTrace();
}

// A server that takes the ClientHello and never answers: the handshake
// ends when another thread shuts the transport, at the deadline, and when
// the wait time-out has gone by without a byte. A
// read that waits for a server that says nothing after the handshake ends
// the same way.
TEST_F(TlsTransport, AStalledHandshakeOrReadEndsByShutAndByTheDeadline) {
    const int stall = PortOf("QUILLO_TLS_STALL_PORT");
    {
        CountedReceives counted;
        moduleReceives.store(0);
        Transport* tls = Make(TestCa());
        ASSERT_NE(nullptr, tls);
        std::atomic<IoResult> opened{IoResult::Done};
        std::thread opener([&] { opened.store(Open(tls, "localhost", stall)); });
        // The handshake waits for the server's answer once it reads.
        EXPECT_TRUE(ReceivesBeyond(0));
        tls->Shut();
        opener.join();
        EXPECT_EQ(IoResult::Closed, opened.load());
        delete tls;
    }
    {
        // The peer waits for a request that never comes.
        CountedReceives counted;
        Transport* tls = Make(TestCa());
        ASSERT_NE(nullptr, tls);
        ASSERT_EQ(IoResult::Done, Open(tls, "localhost", PortOf("QUILLO_TLS_CLOSE_NOTIFY_PORT")));
        const int afterHandshake = moduleReceives.load();
        std::atomic<IoResult> read{IoResult::Done};
        std::thread reader([&] {
            char buffer[100];
            std::size_t got = 0;
            read.store(tls->Read(buffer, sizeof buffer, &got));
        });
        EXPECT_TRUE(ReceivesBeyond(afterHandshake));
        tls->Shut();
        reader.join();
        EXPECT_EQ(IoResult::Closed, read.load());
        char buffer[100];
        std::size_t got = 1;
        EXPECT_EQ(IoResult::Closed, tls->Read(buffer, sizeof buffer, &got));
        EXPECT_EQ(0u, got);
        EXPECT_EQ(IoResult::Closed, tls->Write("GET", 3));
        delete tls;
        TakeTrace();
    }
    for (const bool byDeadline : {true, false}) {
        SCOPED_TRACE(byDeadline ? "the deadline" : "the wait time-out");
        Transport* tls = Make(TestCa());
        ASSERT_NE(nullptr, tls);
        if (byDeadline) {
            tls->SetDeadline(platform::MonotonicMs() + 300);
        } else {
            ASSERT_EQ(StatusOk, QuilloConfigure("wait-timeout-ms", "300"));
        }
        EXPECT_EQ(IoResult::TimedOut, Open(tls, "localhost", stall));
        delete tls;
    }
    EXPECT_EQ(std::vector<std::string>{}, TakeTrace());
}

// The transport beneath says why it failed when TLS never began.
TEST_F(TlsTransport, ARefusedConnectionIsTheSocketsResult) {
    int port = 0;
    PeerSocket s = peer::ListenOnLoopback(1, &port);
    peer::CloseSocket(s);
    Transport* tls = Make(TestCa());
    ASSERT_NE(nullptr, tls);
    EXPECT_EQ(IoResult::NotConnected, Open(tls, "localhost", port));
    delete tls;
    EXPECT_EQ(std::vector<std::string>{}, TakeTrace());
}

// With no memory for the TLS transport the one beneath is deleted at once:
// nothing is left allocated.
TEST_F(TlsTransport, NoMemoryForTheTransportFreesTheOneBeneath) {
    struct LastFails : IZebAllocator {
        StatusCode ZEB_CALL QueryInterface(const ZebId*, void** out) override {
            *out = nullptr;
            return ErrNoInterface;
        }
        std::uint32_t ZEB_CALL AddRef() override { return 1; }
        std::uint32_t ZEB_CALL Release() override { return 1; }
        void* ZEB_CALL Allocate(std::uint32_t size) override { return refuse ? nullptr : counting->Allocate(size); }
        StatusCode ZEB_CALL Free(void* block) override { return counting->Free(block); }
        CountingAllocator* counting = nullptr;
        bool refuse = false;
    } failing;
    failing.counting = &allocator_;
    moduleAllocator.store(&failing);
    auto* below = new C_WSClient;
    ASSERT_NE(nullptr, below);
    failing.refuse = true;
    EXPECT_EQ(nullptr, MakeTlsTransport(below, TestCa()));
    moduleAllocator.store(&allocator_);
    EXPECT_EQ(0, allocator_.outstanding.load()) << "the socket client went with it";
}

#if !defined(_WIN32)
// The cache keeps the 64 sessions stored last: one more trust setting (the
// same CA under another path) pushes the oldest out, and every one of them
// made a context of its own, of which only the last few are kept.
TEST_F(TlsTransport, TheSessionCacheKeepsTheLatestSixtyFour) {
    auto settingsFor = [&](int i) {
        std::string path = certs_ + "/";
        for (int k = 0; k < i; ++k) path += "./";
        return Trusting(path + "ca.pem");
    };
    auto resumed = [&](int i) {
        const Exchange e = Run(settingsFor(i), "localhost", httpsPort_, Get("/hello.txt", "localhost"));
        EXPECT_EQ(IoResult::Done, e.opened) << e.reason;
        EXPECT_EQ("hello from nginx\n", BodyOf(e.received));
        const std::vector<std::string> lines = TakeTrace();
        return !lines.empty() && lines.back() == "session resumed";
    };
    for (int i = 0; i <= 64; ++i) EXPECT_FALSE(resumed(i)) << i;
    EXPECT_TRUE(resumed(64));
    EXPECT_TRUE(resumed(1));
    EXPECT_FALSE(resumed(0)) << "the oldest went when the 65th came";
}

// Nothing of the library runs before the first TLS transport is made, and
// EndTls takes its state back to none.
TEST_F(TlsTransport, TheBackEndStartsWithTheFirstTransportOnly) {
    EndTls();
    const std::int32_t starts = TlsBackEndStarts();
    EXPECT_FALSE(TlsBackEndStarted());
    C_WSClient plain;
    EXPECT_EQ(IoResult::NotConnected, plain.Open(Endpoint{"localhost", 1, "127.0.0.1", 1}));
    EXPECT_FALSE(TlsBackEndStarted());
    EXPECT_EQ(starts, TlsBackEndStarts());
    for (int i = 0; i < 2; ++i) {
        Transport* tls = Make(TestCa());
        ASSERT_NE(nullptr, tls);
        EXPECT_TRUE(TlsBackEndStarted());
        delete tls;
    }
    EXPECT_EQ(starts + 1, TlsBackEndStarts()) << "made once for both";
    EndTls();
    EXPECT_FALSE(TlsBackEndStarted());
}

// The module's last object may go on one thread (and EndTls run) while an
// https transfer of a new one is in its handshake or its body on another:
// the open transport keeps what it stands on, and the state goes with the
// EndTls that finds no transport left.
TEST_F(TlsTransport, EndTlsLeavesAnOpenTransportWhole) {
    const std::string content(100003, 'e');
    std::ofstream(docroot_ + "/tls-end.bin", std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    Transport* tls = Make(TestCa());
    ASSERT_NE(nullptr, tls);
    ASSERT_EQ(IoResult::Done, Open(tls, "localhost", httpsPort_)) << tls->FailureReason();
    EndTls();
    EXPECT_TRUE(TlsBackEndStarted()) << "the open transport still reads through the back end";
    const std::string request = Get("/tls-end.bin", "localhost");
    EXPECT_EQ(IoResult::Done, tls->Write(request.data(), request.size()));
    std::string received;
    std::vector<char> buffer(16384);
    std::size_t got = 0;
    IoResult last;
    while ((last = tls->Read(buffer.data(), buffer.size(), &got)) == IoResult::Done) received.append(buffer.data(), got);
    EXPECT_EQ(IoResult::Ended, last);
    EXPECT_EQ(Sha256Hex(content), Sha256Hex(BodyOf(received)));
    delete tls;
    EndTls();
    EXPECT_FALSE(TlsBackEndStarted());
}
#endif

}  // namespace
