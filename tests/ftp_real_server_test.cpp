// The FTP client against real servers on loopback: vsftpd (active data
// connections), a second vsftpd that refuses PORT (passive ones), and squid
// fetching ftp URLs for an HTTP client. The test
// scripts start them and name their ports in the environment; without them
// these tests are skipped.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ftp/ftp_download.h"
#include "tests/support/ftp_fixture.h"

namespace quillo::test {
namespace {

// An unset variable reads as empty text, since a std::string must not be built from a null
// pointer. std::atoi turns that text into 0, so a missing port ends in the same skip as a bad one.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// True only when every byte was written and the close succeeded, as buffered bytes may reach the
// disk only then. fclose stands first in the return so that a short write still closes the file.
bool WriteFile(const std::string& path, const std::string& content) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && written;
}

// A file that cannot be opened reads as empty, so callers notice it only by comparing with content
// that is not empty.
std::string ReadFile(const std::string& path) {
    std::string content;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return content;
    char block[4096];
    std::size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0) content.append(block, n);
    std::fclose(file);
    return content;
}

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, byte 256 is (1792 + 1) &
// 0xFF = 1, and byte 65536 is 5. Lost or shifted blocks therefore show. Line feeds (byte 38) and
// carriage returns (byte 75) occur too, so a line-end conversion would also be seen.
std::string Pattern(std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
    return bytes;
}

// The context is the address of the caller's std::string, which must outlive the download. Null
// data marks the final call. A final call that is missing or made twice changes the text, so
// comparing one string checks bytes, status and ending together.
StatusCode Collect(StatusCode status, std::uint32_t length, const void* data, std::uintptr_t context) {
    std::string* bytes = reinterpret_cast<std::string*>(context);
    if (data) {
        bytes->append(static_cast<const char*>(data), length);
        return 0;
    }
    // The final call: its status is kept after the bytes, behind a marker.
    *bytes += "|end:" + std::to_string(status);
    return status;
}

class FtpRealServer : public FtpFixture {
protected:
    void SetUp() override {
        ftpPort_ = std::atoi(Environment("QUILLO_FTP_PORT").c_str());
        root_ = Environment("QUILLO_FTP_ROOT");
        // The skip comes before the base SetUp, so nothing is prepared for a test that will not
        // run.
        if (ftpPort_ == 0 || root_.empty()) GTEST_SKIP() << "no vsftpd (QUILLO_FTP_PORT, QUILLO_FTP_ROOT)";
        FtpFixture::SetUp();
        content_ = Pattern(70000);
        ASSERT_TRUE(WriteFile(root_ + "/" + FileName, content_));
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after SetUp has skipped. The same condition as there
        // keeps the base TearDown from running without its SetUp.
        if (ftpPort_ == 0 || root_.empty()) return;
        std::remove((root_ + "/" + FileName).c_str());
        FtpFixture::TearDown();
    }
    // The squid test spells this name out in its path; the two must change together.
    static constexpr const char* FileName = "ftp-client-test.bin";
    int ftpPort_ = 0;
    std::string root_;
    std::string content_;
    // Lent to one download at a time; its size must stay the capacity passed to Download.
    std::vector<char> buffer_ = std::vector<char>(FtpDownloadCapacity);
};

TEST_F(FtpRealServer, DownloadsAFileAndAListingOverActiveDataConnections) {
    CFTPAsync client;
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, ftpPort_));
    std::string bytes;
    EXPECT_EQ(0u, client.Download(FileName, Collect, reinterpret_cast<std::uintptr_t>(&bytes), buffer_.data(),
                                  FtpDownloadCapacity, FtpTypeImage));
    EXPECT_EQ(content_ + "|end:0", bytes);
    // The end was the server's word: its 150 named the size, its 226 came.
    EXPECT_EQ(226, client.lastReplyCode);

    const std::string host = "127.0.0.1:" + std::to_string(ftpPort_);
    // The port is now in the host text and the argument is FtpControlPort, so unless the server
    // listens on that very port, the login succeeds only if the host's port wins.
    ASSERT_EQ(LoginOk, client.Login(host.c_str(), "anonymous", "", FtpControlPort));
    std::string listing;
    // An empty path asks for the folder listing. Its layout is the server's own, so only the file
    // name written by SetUp and the end marker are looked for.
    EXPECT_EQ(0u, client.Download("", Collect, reinterpret_cast<std::uintptr_t>(&listing), buffer_.data(),
                                  FtpDownloadCapacity, FtpTypeAscii));
    EXPECT_NE(std::string::npos, listing.find(FileName)) << listing;
    EXPECT_NE(std::string::npos, listing.find("|end:0"));
    EXPECT_EQ(226, client.lastReplyCode);

    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, ftpPort_));
    std::string missing;
    // A refusal has two codes: Download returns DownloadRefused, while the final call carries
    // ErrBadResponse. No block may come before it, so the marker is the whole text.
    EXPECT_EQ(DownloadRefused, client.Download("no-such-file.bin", Collect, reinterpret_cast<std::uintptr_t>(&missing),
                                               buffer_.data(), FtpDownloadCapacity, FtpTypeImage));
    EXPECT_EQ("|end:" + std::to_string(ErrBadResponse), missing);
    EXPECT_EQ(550, client.lastReplyCode);
}

TEST_F(FtpRealServer, UploadsAFileIntoTheUploadFolder) {
    const std::string uploads = Environment("QUILLO_FTP_UPLOAD");
    if (uploads.empty()) GTEST_SKIP() << "no upload folder (QUILLO_FTP_UPLOAD)";
    // Anonymous users cannot overwrite: every run takes a name of its own.
    const std::string name =
        "up-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".bin";
    const std::string local = "ftp_real_upload_source.bin";
    const std::string content = Pattern(1000);
    ASSERT_TRUE(WriteFile(local, content));
    CFTP client;
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, ftpPort_));
    // This server path and the local folder in QUILLO_FTP_UPLOAD must be the same place, because
    // the result is read back from disk below.
    EXPECT_EQ(0u, client.ChangeDirectory("/upload"));
    EXPECT_EQ(0u, client.Upload(local.c_str(), name.c_str()));
    EXPECT_EQ(226, client.lastReplyCode);
    // The name now exists, so the same upload must fail; the reply code of the first one is
    // checked before this call.
    EXPECT_EQ(UploadCommandRefused, client.Upload(local.c_str(), name.c_str())) << "no overwriting";
    EXPECT_EQ(2u, client.ChangeDirectory("/no-such-folder"));
    client.Quit();
    // Reading the server's folder directly keeps the check independent of the client's own
    // download code.
    EXPECT_EQ(content, ReadFile(uploads + "/" + name));
    std::remove((uploads + "/" + name).c_str());
    std::remove(local.c_str());
}

TEST_F(FtpRealServer, DownloadsThroughSquidWithOnlyTheBodyInTheData) {
    const int proxyPort = std::atoi(Environment("QUILLO_PROXY_PORT").c_str());
    if (proxyPort == 0) GTEST_SKIP() << "no squid (QUILLO_PROXY_PORT)";
    const std::string server = "127.0.0.1:" + std::to_string(ftpPort_);
    struct Case {
        const char* path;
        std::string expected;
        StatusCode result;
    };
    // The missing file also gives two codes: DownloadNotStarted as the result and ErrBadResponse
    // in the final call, with none of the proxy's error page in the data.
    const Case cases[] = {
        {"/ftp-client-test.bin", content_ + "|end:0", 0},
        {"/no-such-file.bin", "|end:" + std::to_string(ErrBadResponse), DownloadNotStarted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CFTPAsync client;
        const std::string url = "ftp://" + server + c.path;
        // No Login here: the proxy and the request are set first, then ConnectProxy opens the
        // connection that Download uses.
        ASSERT_TRUE(client.SetProxy("127.0.0.1", proxyPort, server.c_str(), ftpPort_));
        client.SetProxyRequest(url.c_str(), c.path);
        ASSERT_EQ(0, client.ConnectProxy(proxyPort, "127.0.0.1"));
        std::string bytes;
        EXPECT_EQ(c.result, client.Download(c.path, Collect, reinterpret_cast<std::uintptr_t>(&bytes),
                                            buffer_.data(), FtpDownloadCapacity, FtpTypeImage));
        // For the first case this is 70000 + 6 bytes, so a response head let into the data would
        // show here. The contents are compared with EXPECT_TRUE so that a failure prints at most
        // 200 of them.
        EXPECT_EQ(c.expected.size(), bytes.size());
        EXPECT_TRUE(c.expected == bytes) << bytes.substr(0, 200);
    }
}

// The vsftpd that takes no PORT: every data connection is a passive one.
class FtpPassiveRealServer : public FtpFixture {
protected:
    void SetUp() override {
        ftpPort_ = std::atoi(Environment("QUILLO_FTP_PASSIVE_PORT").c_str());
        root_ = Environment("QUILLO_FTP_PASSIVE_ROOT");
        if (ftpPort_ == 0 || root_.empty())
            GTEST_SKIP() << "no passive-only vsftpd (QUILLO_FTP_PASSIVE_PORT, QUILLO_FTP_PASSIVE_ROOT)";
        FtpFixture::SetUp();
    }
    void TearDown() override {
        if (ftpPort_ == 0 || root_.empty()) return;
        for (const std::string& name : written_) std::remove((root_ + "/" + name).c_str());
        FtpFixture::TearDown();
    }
    // The name is recorded even when the write fails, so TearDown also removes a partial file.
    // Returning the content lets a test write and keep it in one expression.
    std::string Serve(const std::string& name, const std::string& content) {
        EXPECT_TRUE(WriteFile(root_ + "/" + name, content));
        written_.push_back(name);
        return content;
    }
    // A fresh passive session's download of path from offset: the bytes,
    // then "|end:" and the final call's status.
    std::string Fetch(const std::string& path, std::uint32_t type, std::uint64_t offset = 0) {
        CFTPAsync client;
        // Passive mode and the offset are set before the login and belong to this client alone, so
        // no call inherits them from an earlier one.
        client.SetPassive(true);
        client.SetRestartOffset(offset);
        std::string bytes;
        // This text has no end marker, so it cannot pass for a download.
        if (client.Login("127.0.0.1", nullptr, nullptr, ftpPort_) != LoginOk) return "no login";
        // The return value is dropped; callers judge the outcome by the marker.
        client.Download(path.c_str(), Collect, reinterpret_cast<std::uintptr_t>(&bytes), buffer_.data(),
                        FtpDownloadCapacity, type);
        return bytes;
    }
    int ftpPort_ = 0;
    std::string root_;
    std::vector<std::string> written_;
    std::vector<char> buffer_ = std::vector<char>(FtpDownloadCapacity);
};

TEST_F(FtpPassiveRealServer, FilesOfAwkwardSizesAndAListingArriveWhole) {
    // These include an empty file, both sides of the 16-bit limit, and 1048583 bytes, just over a
    // mebibyte.
    const std::size_t sizes[] = {0, 1, 99, 100, 65535, 65536, (1u << 20) + 7};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "passive-" + std::to_string(size) + ".bin";
        const std::string content = Serve(name, Pattern(size));
        const std::string bytes = Fetch(name, FtpTypeImage);
        // The 6 is the length of "|end:0", which is all that the empty file brings.
        EXPECT_EQ(content.size() + 6, bytes.size());
        EXPECT_TRUE(content + "|end:0" == bytes) << bytes.substr(0, 200);
    }
    const std::string listing = Fetch("", FtpTypeAscii);
    // The files stay until TearDown, so all the names must be listed. The ".bin" in the search
    // keeps passive-1 from matching passive-100.
    for (std::size_t size : sizes) EXPECT_NE(std::string::npos, listing.find("passive-" + std::to_string(size) + ".bin"));
    EXPECT_EQ("|end:0", listing.substr(listing.size() - 6)) << listing;

    // The server takes no PORT: the same download over an active data
    // connection is refused.
    CFTPAsync active;
    ASSERT_EQ(LoginOk, active.Login("127.0.0.1", nullptr, nullptr, ftpPort_));
    std::string refused;
    // The loop above wrote passive-1.bin, so a missing file cannot be the reason for this refusal.
    EXPECT_EQ(DownloadRefused, active.Download("passive-1.bin", Collect, reinterpret_cast<std::uintptr_t>(&refused),
                                               buffer_.data(), FtpDownloadCapacity, FtpTypeImage));
    EXPECT_EQ("|end:" + std::to_string(ErrBadResponse), refused);
}

TEST_F(FtpPassiveRealServer, AResumedDownloadBringsTheFilesTailFromTheOffset) {
    const std::string content = Serve("passive-resume.bin", Pattern(200000));
    // Offset 199999 leaves one byte and 200000, the file's size, leaves none, which must still end
    // with status 0. At 65536 the first byte is 5, so a download restarted from the beginning,
    // with first byte 0, would fail.
    for (std::uint64_t offset : {1ull, 65536ull, 199999ull, 200000ull}) {
        SCOPED_TRACE(offset);
        const std::string bytes = Fetch("passive-resume.bin", FtpTypeImage, offset);
        EXPECT_TRUE(content.substr(offset) + "|end:0" == bytes) << bytes.size() << " bytes: " << bytes.substr(0, 100);
    }
}

TEST_F(FtpPassiveRealServer, UploadsAFileOverAPassiveDataConnection) {
    const std::string uploads = Environment("QUILLO_FTP_PASSIVE_UPLOAD");
    if (uploads.empty()) GTEST_SKIP() << "no upload folder (QUILLO_FTP_PASSIVE_UPLOAD)";
    const std::string name =
        "up-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".bin";
    const std::string local = "ftp_passive_upload_source.bin";
    // 65543 bytes, so the upload does not fit in a single block of 64 KiB.
    const std::string content = Pattern(65536 + 7);
    ASSERT_TRUE(WriteFile(local, content));
    CFTP client;
    client.SetPassive(true);
    ASSERT_EQ(LoginOk, client.Login("127.0.0.1", nullptr, nullptr, ftpPort_));
    EXPECT_EQ(0u, client.ChangeDirectory("/upload"));
    EXPECT_EQ(0u, client.Upload(local.c_str(), name.c_str()));
    EXPECT_EQ(226, client.lastReplyCode);
    client.Quit();
    // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print both binary texts.
    EXPECT_TRUE(content == ReadFile(uploads + "/" + name));
    std::remove((uploads + "/" + name).c_str());
    std::remove(local.c_str());
}

}  // namespace
}  // namespace quillo::test
