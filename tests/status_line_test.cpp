/*
 * Checks ParseStatusCode against a table of lines: extra blanks and letters around the number are
 * skipped, a huge number is capped at 2147483647, and a missing number or line gives 0.
 */
#include "net/status_line.h"

#include <gtest/gtest.h>

using namespace quillo;

TEST(StatusLine, CodeIsTheFirstNumberAfterTheFirstBlank) {
    const struct {
        const char* line;
        std::int32_t code;
    } lines[] = {
        {"HTTP/1.0 200 OK", 200},
        {"HTTP/1.1 404 Not Found", 404},
        {"HTTP/1.0 200", 200},
        {"HTTP/1.0  x301y", 301},
        {"HTTP/1.0 99999999999 Big", 2147483647},
        {"HTTP/1.0", 0},
        {"HTTP/1.0 OK", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& l : lines) EXPECT_EQ(l.code, ParseStatusCode(l.line)) << (l.line ? l.line : "(none)");
}
