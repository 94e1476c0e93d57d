// The platform layer's bounded formatter: the same texts in both builds, as
// long as the caller's buffer holds them and never a byte beyond it.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

using quillo::platform::FormatLine;

TEST(FormatLine, FormatsWhatFitsAndRefusesWhatDoesNot) {
    char out[4096];
    EXPECT_EQ(23, FormatLine(out, sizeof out, "PORT %s,%u,%u\r\n", "127,0,0,1", 19u, 136u));
    EXPECT_STREQ("PORT 127,0,0,1,19,136\r\n", out);
    EXPECT_EQ(3, FormatLine(out, sizeof out, "%d", -42));
    EXPECT_STREQ("-42", out);

    // Far past the 1,024 characters a Windows formatter stops at.
    const std::string path(3000, 'p');
    ASSERT_EQ(3007, FormatLine(out, sizeof out, "RETR %s\r\n", path.c_str()));
    EXPECT_EQ("RETR " + path + "\r\n", std::string(out));

    // Exactly the capacity with its terminator, and one more.
    char small[8];
    EXPECT_EQ(7, FormatLine(small, sizeof small, "%s", "1234567"));
    EXPECT_STREQ("1234567", small);
    std::string guard(16, 'G');
    EXPECT_EQ(-1, FormatLine(&guard[4], 8, "%s", "12345678"));
    EXPECT_EQ('\0', guard[4]) << "a refused text leaves the buffer empty";
    EXPECT_EQ(std::string(4, 'G'), guard.substr(12)) << "nothing written beyond the capacity";
    EXPECT_EQ(-1, FormatLine(small, 0, "%s", "x"));
}

}  // namespace
