// The Windows Sockets binding: start and stop by count, binding failures,
// and the look-ups built on the table. The library is counted through a
// variant that records its loads, starts, clean-ups and unloads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/settings.h"
#include "net/winsock_binding.h"
#include "frame/entry_points.h"
#include "tests/support/winsock_variants.h"

using namespace quillo;
using namespace quillo::test;

namespace {

class SocketLayer : public testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs and drains the count, so
    // one leak does not fail every later test.
    void SetUp() override { ASSERT_EQ(0, SocketLayerUsers()) << "an earlier test left the layer started"; }
    void TearDown() override {
        while (SocketLayerUsers() > 0) StopSocketLayer();
        // A chosen library name stays in force across stops and starts, so without this the next
        // test would load this test's variant.
        QuilloConfigure("winsock-library", "");
    }
    // Named after the running test, so the events recorded by one test do not mix with those of
    // another. The name is relative and so lands in the working directory.
    const std::string countFile = "wsock-counts-" +
                                  std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                  ".txt";
};

TEST_F(SocketLayer, TwoStartsAndOneStopKeepItStartedTheSecondStopUnloadsOnce) {
    StartCounting(countFile);
    ASSERT_EQ(StatusOk, QuilloConfigure("winsock-library", CountingWinsockLibrary()));

    ASSERT_EQ(StatusOk, StartSocketLayer());
    ASSERT_EQ(StatusOk, StartSocketLayer());
    EXPECT_EQ(2, SocketLayerUsers());
    // The second start only raises the count: two calls, but one load and one startup.
    EXPECT_EQ("load\nstartup\n", CountedEvents(countFile));

    StopSocketLayer();
    EXPECT_EQ(1, SocketLayerUsers());
    EXPECT_EQ("load\nstartup\n", CountedEvents(countFile));
    // Still bound and started: a socket can be made and closed.
    winsock::SocketHandle s = winsockTable.socket(winsock::AfInet, winsock::SockStream, winsock::IpProtoTcp);
    ASSERT_NE(winsock::InvalidSocket, s);
    EXPECT_EQ(0, winsockTable.closesocket(s));

    StopSocketLayer();
    EXPECT_EQ(0, SocketLayerUsers());
    EXPECT_EQ("load\nstartup\ncleanup\nunload\n", CountedEvents(countFile));
    EXPECT_EQ(nullptr, winsockTable.socket) << "the table is emptied with the library";

    // The next start binds and starts it afresh.
    ASSERT_EQ(StatusOk, StartSocketLayer());
    StopSocketLayer();
    // Events are appended across both rounds, so the second start and stop add four more lines
    // after the first four.
    EXPECT_EQ("load\nstartup\ncleanup\nunload\nload\nstartup\ncleanup\nunload\n", CountedEvents(countFile));
}

TEST_F(SocketLayer, ALibraryLackingOneNameIsNotBoundAndTheNextStartTriesAgain) {
    ASSERT_EQ(StatusOk, QuilloConfigure("winsock-library", LackingWinsockLibrary()));
    EXPECT_EQ(ErrNoNetwork, StartSocketLayer());
    EXPECT_EQ(0, SocketLayerUsers());
    EXPECT_EQ(nullptr, winsockTable.accept) << "nothing of a partial binding is kept";

    // The setting checks only the form of the name, so a library that does not exist is accepted
    // here and fails at the start, with the same status as one lacking a name.
    ASSERT_EQ(StatusOk, QuilloConfigure("winsock-library", "no-such-winsock-library"));
    EXPECT_EQ(ErrNoNetwork, StartSocketLayer());
    EXPECT_EQ(0, SocketLayerUsers());

    StartCounting(countFile);
    ASSERT_EQ(StatusOk, QuilloConfigure("winsock-library", CountingWinsockLibrary()));
    // Neither failure above may leave state behind: this start has to load from the beginning and
    // bring the count to 1, not 3.
    ASSERT_EQ(StatusOk, StartSocketLayer());
    EXPECT_EQ(1, SocketLayerUsers());
    StopSocketLayer();
    EXPECT_EQ("load\nstartup\ncleanup\nunload\n", CountedEvents(countFile));
}

TEST_F(SocketLayer, ALibraryThatRefusesToStartIsGivenBack) {
    StartCounting(countFile);
    ASSERT_EQ(StatusOk, QuilloConfigure("winsock-library", CountingWinsockLibrary()));
    RefuseStart(true);
    EXPECT_EQ(ErrStartFailed, StartSocketLayer());
    RefuseStart(false);
    EXPECT_EQ(0, SocketLayerUsers());
    // Loading succeeded and only the startup was refused, so the library must be unloaded. A
    // cleanup line here would mean a clean-up that no startup had earned.
    EXPECT_EQ("load\nunload\n", CountedEvents(countFile)) << "no clean-up without a start";

    ASSERT_EQ(StatusOk, StartSocketLayer());
    StopSocketLayer();
    EXPECT_EQ("load\nunload\nload\nstartup\ncleanup\nunload\n", CountedEvents(countFile));
}

TEST_F(SocketLayer, TheLibrarySettingTakesABareFileNameOnly) {
    // Both kinds of slash and the drive prefix are refused on every platform, not just on the one
    // where they separate folders.
    for (const char* bad : {"/tmp/libx.so", "../libx.so", "sub/libx.so", "sub\\x.dll", "c:x.dll", ".", ".."}) {
        EXPECT_EQ(ErrBadArgument, QuilloConfigure("winsock-library", bad)) << bad;
    }
    // As many characters as the capacity leave no room for the terminator, so this is the shortest
    // name that is too long.
    std::string tooLong(WinsockLibraryCapacity, 'x');
    EXPECT_EQ(ErrBadArgument, QuilloConfigure("winsock-library", tooLong.c_str()));
    char name[WinsockLibraryCapacity];
    // The default name still stands, which shows that none of the refused values was stored.
    WinsockLibraryName(name, sizeof name);
#if defined(_WIN32)
    EXPECT_STREQ("wsock32.dll", name);
#else
    EXPECT_STREQ("libquillo-wsock32.so", name);
#endif
}

TEST_F(SocketLayer, DottedAddressesAndHostNames) {
    ASSERT_EQ(StatusOk, StartSocketLayer());
    EXPECT_TRUE(IsDottedAddress("10.0.0.7"));
    EXPECT_TRUE(IsDottedAddress("127.0.0.1"));
    EXPECT_FALSE(IsDottedAddress("localhost"));
    EXPECT_FALSE(IsDottedAddress("ftp.example.invalid"));

    char out[32];
    // The filler keeps bytes left from before from passing as a result: the comparison holds only
    // if the call wrote both the text and its terminator.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(0, ResolveHost("localhost", out, sizeof out));
    EXPECT_STREQ("127.0.0.1", out);
    // A user name in front is not resolved; the last "@" counts.
    std::memset(out, 'x', sizeof out);
    // Cutting at the first "@" would leave "me@localhost", which is no host name.
    EXPECT_EQ(0, ResolveHost("anonymous@me@localhost", out, sizeof out));
    EXPECT_STREQ("127.0.0.1", out);
    EXPECT_EQ(0, ResolveHost("127.0.0.1", out, sizeof out));
    EXPECT_STREQ("127.0.0.1", out);

    // "127.0.0.1" and its terminator need 10 characters.
    std::memset(out, 'x', sizeof out);
    // The text alone has 9 characters, so a size of 9 is one short for the terminator. Result 1
    // means the buffer is too small, while 2 below means the name was not found.
    EXPECT_EQ(1, ResolveHost("localhost", out, 9));
    EXPECT_EQ('x', out[0]) << "nothing is written when the text does not fit";
    EXPECT_EQ(0, ResolveHost("localhost", out, 10));
    EXPECT_STREQ("127.0.0.1", out);

    // The top-level domain "invalid" is reserved and holds no hosts, so the failure does not
    // depend on somebody's real name.
    EXPECT_EQ(2, ResolveHost("name.invalid", out, sizeof out));
    EXPECT_EQ(2, ResolveHost("user@name.invalid", out, sizeof out));
}

}  // namespace

#if !defined(_WIN32)
#include <unistd.h>

namespace {
// The shim is found beside the module, wherever the host runs: dlopen by
// name alone would not look in the module's folder.
TEST_F(SocketLayer, TheShimIsFoundInTheModulesOwnFolder) {
    char before[4096];
    ASSERT_NE(nullptr, getcwd(before, sizeof before));
    ASSERT_EQ(0, chdir("/"));
    StatusCode started = StartSocketLayer();
    // The folder is restored before the result is checked, since other tests use relative file
    // names and would otherwise work in "/".
    ASSERT_EQ(0, chdir(before));
    EXPECT_EQ(StatusOk, started);
    StopSocketLayer();
}
}  // namespace
#endif
