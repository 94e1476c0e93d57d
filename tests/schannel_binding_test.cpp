// The win32 build's TLS libraries: secur32 and crypt32 are loaded only once
// a TLS transport needs them, counted while transports and the credential
// cache hold them, and given back by EndTls; a host that never asks for
// https has neither in its process.
#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/allocation.h"
#include "host/reference_host.h"
#include "net/socket_client.h"
#include "net/sspi_binding.h"
#include "net/tls.h"
#include "net/winsock_binding.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/transfer_caller.h"
#include "tests/support/transfer_fixture.h"

namespace quillo {
namespace {

using test::PeerSocket;
using test::ScriptedPeer;

bool Loaded(const char* name) { return GetModuleHandleA(name) != nullptr; }

// Reads one whole TLS record (the client's first flight) from the peer's
// connection into *record.
void ReadRecord(PeerSocket socket, std::string* record) {
    char buffer[4096];
    auto whole = [record]() {
        if (record->size() < 5) return false;
        const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>((*record)[3])) << 8) |
                                   static_cast<unsigned char>((*record)[4]);
        return record->size() >= 5 + length;
    };
    while (!whole()) {
        int got = test::peer::ReceiveSome(socket, buffer, sizeof buffer);
        if (got <= 0) return;
        record->append(buffer, static_cast<std::size_t>(got));
    }
}

class SchannelBinding : public ::testing::Test {
protected:
    void SetUp() override {
        moduleAllocator.store(&allocator_);
        ASSERT_EQ(StatusOk, StartSocketLayer());
        // Whatever an earlier test left in the credential cache goes.
        EndTls();
        ASSERT_EQ(SspiUsers(), 0);
    }
    void TearDown() override {
        EndTls();
        EXPECT_EQ(SspiUsers(), 0);
        StopSocketLayer();
        moduleAllocator.store(nullptr);
        EXPECT_EQ(allocator_.blocksOutstanding(), 0u);
    }
    host::HostAllocator allocator_;
};

// The client's first record to a peer that answers with plain HTTP: the
// server name goes out for a host name and not for an address, the answer
// is refused as no TLS, and the libraries are held by the transport and the
// cache until both let go.
TEST_F(SchannelBinding, TheFirstTransportLoadsTheLibrariesUntilEndTls) {
    const struct {
        const char* host;
        bool namesServer;
    } cases[] = {{"localhost", true}, {"127.0.0.1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::string hello;
        ScriptedPeer peer;
        peer.Accept()
            .Run([&hello](PeerSocket socket) { ReadRecord(socket, &hello); })
            .Send("HTTP/1.0 400 Bad Request\r\n\r\n")
            .Close();
        peer.Start();
        Transport* transport = MakeTlsTransport(new C_WSClient, TlsSettings{});
        ASSERT_NE(transport, nullptr);
        EXPECT_FALSE(Loaded("secur32.dll"));
        const Endpoint endpoint{c.host, peer.Port(), "127.0.0.1", peer.Port()};
        EXPECT_EQ(transport->Open(endpoint), IoResult::HandshakeFailed);
        EXPECT_STREQ(transport->FailureReason(), "the TLS handshake failed: the server's answer is not TLS");
        EXPECT_TRUE(peer.Finish()) << ::testing::PrintToString(peer.Failures());
        // A handshake record holding a ClientHello.
        ASSERT_GT(hello.size(), 6u);
        EXPECT_EQ(hello[0], '\x16');
        EXPECT_EQ(hello[5], '\x01');
        EXPECT_EQ(hello.find(c.host) != std::string::npos, c.namesServer);
        // The transport's start and the cache's, for the credential it kept.
        EXPECT_EQ(SspiUsers(), 2);
        EXPECT_TRUE(Loaded("secur32.dll"));
        EXPECT_TRUE(Loaded("crypt32.dll"));
        transport->Shut();
        delete transport;
        EXPECT_EQ(SspiUsers(), 1);
        EndTls();
        EXPECT_EQ(SspiUsers(), 0);
        // crypt32 is the system's to keep: secur32 loads it too.
        EXPECT_FALSE(Loaded("secur32.dll"));
    }
}

// A ca-file with no certificate in it trusts nothing: the transport fails
// before it connects, in words, and holds nothing afterwards.
TEST_F(SchannelBinding, ACaFileWithoutCertificatesIsRefusedBeforeConnecting) {
    char path[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof path, path), 0u);
    std::strcat(path, "quillo-empty-ca.pem");
    std::FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", file);
    std::fclose(file);
    const char* files[] = {path, "Z:\\no\\such\\ca-file.pem"};
    for (const char* caFile : files) {
        SCOPED_TRACE(caFile);
        TlsSettings settings;
        std::strcpy(settings.caFile, caFile);
        test::peer::UnansweringPort unanswering;
        Transport* transport = MakeTlsTransport(new C_WSClient, settings);
        ASSERT_NE(transport, nullptr);
        // Were it to connect, it would wait for ever on this port.
        const Endpoint endpoint{"localhost", unanswering.Port(), "127.0.0.1", unanswering.Port()};
        EXPECT_EQ(transport->Open(endpoint), IoResult::Untrusted);
        EXPECT_STREQ(transport->FailureReason(),
                     "the certificate is not trusted: the ca-file holds no certificate that could be read");
        delete transport;
        EXPECT_EQ(SspiUsers(), 0);
    }
    std::remove(path);
}

// Against nginx over TLS, trusting the test CA (the peers' certificates).
class SchannelCredentials : public SchannelBinding {
protected:
    void SetUp() override {
        const char* certs = std::getenv("QUILLO_TEST_CERTS");
        const char* port = std::getenv("QUILLO_HTTPS_PORT");
        if (!certs || !port) GTEST_SKIP() << "no TLS peers (run under tests/servers/with-peers.sh)";
        certs_ = certs;
        port_ = std::atoi(port);
        SchannelBinding::SetUp();
    }
    // The test CA under a path of its own for each n: another trust setting.
    TlsSettings TrustingCa(int n) const {
        std::string path = certs_ + "/";
        for (int k = 0; k < n; ++k) path += "./";
        path += "ca.pem";
        TlsSettings settings;
        std::strcpy(settings.caFile, path.c_str());
        return settings;
    }
    Transport* Opened(const TlsSettings& settings) {
        Transport* transport = MakeTlsTransport(new C_WSClient, settings);
        EXPECT_NE(transport, nullptr);
        if (!transport) return nullptr;
        const Endpoint endpoint{"localhost", port_, "127.0.0.1", port_};
        EXPECT_EQ(transport->Open(endpoint), IoResult::Done) << transport->FailureReason();
        return transport;
    }
    // The whole answer to a GET of /hello.txt, and how it ended.
    std::string Fetch(Transport* transport, IoResult* end) {
        const std::string request = "GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n";
        EXPECT_EQ(transport->Write(request.data(), request.size()), IoResult::Done);
        std::string answer;
        char buffer[4096];
        std::size_t got = 0;
        while ((*end = transport->Read(buffer, sizeof buffer, &got)) == IoResult::Done) answer.append(buffer, got);
        return answer;
    }
    static bool Whole(const std::string& answer) {
        return answer.size() > 17 && answer.compare(answer.size() - 17, 17, "hello from nginx\n") == 0;
    }
    std::string certs_;
    int port_ = 0;
};

// More trust settings than the cache holds, one after another, and then
// the first again: each credential pushed out is freed while the others
// serve on, and a transport still open when EndTls runs keeps its own
// credential until it goes.
TEST_F(SchannelCredentials, TheCacheMakesRoomAndEndTlsWaitsForTheLastUser) {
    for (int n = 0; n <= 9; ++n) {
        SCOPED_TRACE(n);
        Transport* transport = Opened(TrustingCa(n == 9 ? 0 : n));
        ASSERT_NE(transport, nullptr);
        IoResult end = IoResult::Done;
        EXPECT_TRUE(Whole(Fetch(transport, &end)));
        EXPECT_EQ(end, IoResult::Ended);
        transport->Shut();
        delete transport;
        EXPECT_EQ(SspiUsers(), 1) << "the cache's start alone";
    }
    Transport* open = Opened(TrustingCa(0));
    ASSERT_NE(open, nullptr);
    EndTls();
    EXPECT_EQ(SspiUsers(), 1) << "the open transport's start";
    // The credential it holds still serves it, and a new transport makes
    // one afresh.
    IoResult end = IoResult::Done;
    EXPECT_TRUE(Whole(Fetch(open, &end)));
    EXPECT_EQ(end, IoResult::Ended);
    Transport* next = Opened(TrustingCa(0));
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(Whole(Fetch(next, &end)));
    EXPECT_EQ(SspiUsers(), 3);
    open->Shut();
    delete open;
    next->Shut();
    delete next;
    EXPECT_EQ(SspiUsers(), 1);
    EndTls();
    EXPECT_EQ(SspiUsers(), 0);
}

// A body of many records, sent in one write and in pieces of awkward
// sizes, comes back from nginx's echo byte for byte.
TEST_F(SchannelCredentials, ALargeWriteGoesOutInRecordsWhole) {
    if (!std::getenv("QUILLO_ECHO_PORT")) GTEST_SKIP() << "no echo peer behind nginx";
    std::string body;
    for (std::uint32_t i = 0; body.size() < 200003; ++i) body += static_cast<char>((i * 131u + i / 509) & 0xff);
    body.resize(200003);
    const std::string head = "POST /echo HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const std::size_t pieces[] = {body.size(), 999, 16383, 16384, 16385, 40000};
    for (std::size_t piece : pieces) {
        SCOPED_TRACE(piece);
        Transport* transport = Opened(TrustingCa(0));
        ASSERT_NE(transport, nullptr);
        ASSERT_EQ(transport->Write(head.data(), head.size()), IoResult::Done);
        for (std::size_t at = 0; at < body.size(); at += piece) {
            const std::size_t length = std::min(piece, body.size() - at);
            ASSERT_EQ(transport->Write(body.data() + at, length), IoResult::Done);
        }
        std::string answer;
        char buffer[4096];
        std::size_t got = 0;
        IoResult end;
        while ((end = transport->Read(buffer, sizeof buffer, &got)) == IoResult::Done) answer.append(buffer, got);
        EXPECT_EQ(end, IoResult::Ended);
        const std::size_t start = answer.find("\r\n\r\n");
        ASSERT_NE(start, std::string::npos);
        EXPECT_TRUE(answer.compare(start + 4, std::string::npos, body) == 0) << answer.size() - start - 4 << " bytes";
        transport->Shut();
        delete transport;
    }
}

// The child's half of the next test: a host's plain http transfer, with the
// module loaded as a host loads it.
class SchannelUnusedChild : public testing::LoadedTransferTest {
protected:
    void SetUp() override {
        host.shape() = host::HostShape::WithoutHostInfo();
        testing::LoadedTransferTest::SetUp();
    }
};

TEST_F(SchannelUnusedChild, PlainHttpLoadsNeitherLibrary) {
    if (!std::getenv("QUILLO_SCHANNEL_CHILD")) GTEST_SKIP() << "run by SchannelUnused in a process of its own";
    ASSERT_FALSE(Loaded("secur32.dll"));
    ASSERT_FALSE(Loaded("crypt32.dll"));
    IZebQuillo* quillo = MakeTransfer();
    ASSERT_NE(quillo, nullptr);
    ScriptedPeer peer;
    peer.Accept().Expect(testing::GetRequest("/", peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\nplain").Close();
    peer.Start();
    testing::TransferCaller caller;
    std::string url = testing::LoopbackUrl("http", peer.Port(), "/");
    ASSERT_EQ(quillo->Get(&url[0], &caller.stream, &caller.notify), StatusOk);
    ASSERT_TRUE(caller.WaitForClose());
    EXPECT_EQ(caller.stream.data(), "plain");
    EXPECT_TRUE(peer.Finish());
    EXPECT_TRUE(caller.LetGo());
    EXPECT_FALSE(Loaded("secur32.dll"));
    EXPECT_FALSE(Loaded("crypt32.dll"));
}

// Another process, so that no TLS test of this one has loaded them first.
TEST(SchannelUnused, AHostThatNeverAsksForHttpsLoadsNeitherLibrary) {
    if (std::getenv("QUILLO_SCHANNEL_CHILD")) GTEST_SKIP() << "the child runs the other half";
    char self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
    std::string command = std::string("\"") + self + "\" --gtest_filter=SchannelUnusedChild.*";
    ASSERT_TRUE(SetEnvironmentVariableA("QUILLO_SCHANNEL_CHILD", "1"));
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    const BOOL started =
        CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableA("QUILLO_SCHANNEL_CHILD", nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(exitCode, 0u) << "the child's plain http transfer loaded secur32 or crypt32, or failed";
}

}  // namespace
}  // namespace quillo

#endif  // _WIN32
