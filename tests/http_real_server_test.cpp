// The HTTP client against real servers on loopback: nginx for GETs and the
// echo peer for POSTs. The test scripts start them and name their ports in
// the environment; without them these tests are skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/winsock_binding.h"

using namespace quillo;

namespace {

// An unset variable comes back as an empty string, since a std::string must not be built from
// null. For a port, atoi then turns that into 0, which SetUp treats as missing.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct Response {
    std::vector<std::string> blocks;
    std::vector<StatusCode> finals;
    std::string Body() const {
        std::string body;
        // The tests expect block 0 to be the status line and block 1 the headers, so the body is
        // everything from block 2 on, joined in order of arrival. With two blocks or fewer it is
        // empty.
        for (std::size_t i = 2; i < blocks.size(); ++i) body += blocks[i];
        return body;
    }
};

// The context carries the address of the caller's Response, which must outlive the request. A call
// with a non-zero status or null data is recorded as an end report; anything else is copied as a
// block by its length, so zero bytes in the data survive.
StatusCode Collect(StatusCode status, std::uint32_t length, const void* data, std::uintptr_t context) {
    Response* response = reinterpret_cast<Response*>(context);
    if (status != 0 || !data) {
        response->finals.push_back(status);
        return 0;
    }
    response->blocks.emplace_back(static_cast<const char*>(data), length);
    return 0;
}

class HttpRealServer : public testing::TestWithParam<HeadReading> {
protected:
    void SetUp() override {
        httpPort_ = std::atoi(Environment("QUILLO_HTTP_PORT").c_str());
        echoPort_ = std::atoi(Environment("QUILLO_ECHO_PORT").c_str());
        docroot_ = Environment("QUILLO_HTTP_DOCROOT");
        // Skipping returns from SetUp while started_ is still false, and TearDown runs even so,
        // which keeps it from stopping a socket layer that was not started.
        if (httpPort_ <= 0 || echoPort_ <= 0 || docroot_.empty())
            GTEST_SKIP() << "no real peers (run under tests/servers/with-peers.sh)";
        ASSERT_EQ(StatusOk, StartSocketLayer());
        started_ = true;
        client_.headReading = GetParam();
        std::memset(&url_, 0, sizeof url_);
        std::memset(&table_, 0, sizeof table_);
        buffer_.assign(32768, 0);
    }
    void TearDown() override {
        // The client closes first, while the socket layer its connection depends on is still up.
        client_.Close();
        if (started_) StopSocketLayer();
    }
    void SetUrl(int port, const std::string& path) {
        url_.scheme = SchemeHttp;
        url_.port = port;
        std::strcpy(url_.host, "127.0.0.1");
        std::strcpy(url_.path, path.c_str());
    }
    Response Get() {
        Response r;
        // The size passed here must match the length SetUp gives buffer_.
        client_.Get(&url_, &Collect, &table_, buffer_.data(), 32768, reinterpret_cast<std::uintptr_t>(&r));
        return r;
    }

    int httpPort_ = 0, echoPort_ = 0;
    std::string docroot_;
    bool started_ = false;
    CHTTPAsync client_;
    ParsedUrl url_;
    HeaderTable table_;
    std::vector<char> buffer_;
};

TEST_P(HttpRealServer, GetsAFileFromNginx) {
    std::string content;
    // The i / 251 term shifts the pattern so that it doesn't repeat every 256 bytes: byte 0 is 0,
    // byte 256 is 1 and byte 32768 is 130. A lost, repeated or swapped buffer therefore shows up
    // in the comparison. At 300000 bytes the body needs at least ten blocks of 32768.
    for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
    std::string name = "/http-client-" + std::to_string(static_cast<int>(GetParam())) + ".bin";
    std::FILE* file = std::fopen((docroot_ + name).c_str(), "wb");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(content.size(), std::fwrite(content.data(), 1, content.size(), file));
    // Closing flushes the last buffered bytes, so the file is complete before nginx is asked for
    // it.
    ASSERT_EQ(0, std::fclose(file));

    SetUrl(httpPort_, name);
    Response r = Get();
    ASSERT_GE(r.blocks.size(), 2u);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n", r.blocks[0]);
    const std::string& head = r.blocks[1];
    EXPECT_NE(std::string::npos, head.find("Content-Length: " + std::to_string(content.size()) + "\r\n")) << head;
    EXPECT_EQ("\r\n\r\n", head.substr(head.size() - 4));
    // A plain comparison keeps a failure from printing both 300000-byte strings, as EXPECT_EQ
    // would.
    EXPECT_TRUE(r.Body() == content) << "the body arrives whole and untouched";
    for (std::size_t i = 2; i < r.blocks.size(); ++i) EXPECT_LE(r.blocks[i].size(), 32768u);
    EXPECT_EQ(std::vector<StatusCode>{StatusOk}, r.finals);
    std::remove((docroot_ + name).c_str());
}

TEST_P(HttpRealServer, MissingFileIsHandedOverAsNginxAnswers) {
    SetUrl(httpPort_, "/no-such-file.txt");
    Response r = Get();
    ASSERT_GE(r.blocks.size(), 2u);
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\n", r.blocks[0]);
    // An HTTP error is still a completed exchange, so it ends with a single StatusOk.
    EXPECT_EQ(std::vector<StatusCode>{StatusOk}, r.finals) << "the status line is the callback's to judge";
}

TEST_P(HttpRealServer, PostsABodyToTheEchoPeer) {
    SetUrl(echoPort_, "/form");
    Response r;
    // The trailing line break is part of the 11 bytes sent, so trimming it on either side would
    // fail the comparison.
    const std::string body = "a=1&b=two\r\n";
    client_.Post(&url_, &Collect, &table_, body.data(), static_cast<std::int32_t>(body.size()), nullptr,
                 buffer_.data(), 32768, reinterpret_cast<std::uintptr_t>(&r));
    ASSERT_GE(r.blocks.size(), 2u);
    EXPECT_EQ("HTTP/1.0 200 OK\r\n", r.blocks[0]);
    EXPECT_NE(std::string::npos, r.blocks[1].find("Content-Type: text/plain\r\n")) << r.blocks[1];
    EXPECT_EQ(body, r.Body());
    EXPECT_EQ(std::vector<StatusCode>{StatusOk}, r.finals);
}

INSTANTIATE_TEST_SUITE_P(Readings, HttpRealServer,
                         testing::Values(HeadReading::OneByteAtATime, HeadReading::AsItArrives),
                         [](const testing::TestParamInfo<HeadReading>& info) {
                             // Test names must be unique within the suite, and every value but
                             // AsItArrives maps to ByteByByte, so a third reading needs its own
                             // name here.
                             return info.param == HeadReading::AsItArrives ? "AsItArrives" : "ByteByByte";
                         });

}  // namespace
