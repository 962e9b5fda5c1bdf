/*
 * Checks that log lines get their prefix and exactly one newline, whether or not the message
 * brings its own, and that the rate counters let the right calls through.
 */
#include "diag/log.h"

#include <gtest/gtest.h>

#include <string>

TEST(Log, WritesPrefixedSingleLines) {
    ::testing::internal::CaptureStderr();
    log_printf(LogStream::Err, LOG_PREFIX_MAIN, "value %d", 42);
    log_printf(LogStream::Err, "cdrom: ", "already terminated\n");
    // Long enough to show that a message of 2000 characters is not cut.
    std::string big(2000, 'x');
    log_printf(LogStream::Err, LOG_PREFIX_RUNTIME, "%s", big.c_str());
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "kelvane: value 42\ncdrom: already terminated\nkelvane runtime: " + big + "\n");
}

TEST(LogRateCounter, FirstThenEveryPeriod) {
    LogRateCounter c;
    std::string printed;
    // 1201 is 1 + 2 * 600, the third call that prints.
    for (int i = 1; i <= 1201; ++i)
        if (c.first_then_every(600)) printed += std::to_string(i) + ",";
    EXPECT_EQ(printed, "1,601,1201,");
}

TEST(LogRateCounter, FirstN) {
    LogRateCounter c;
    int printed = 0;
    for (int i = 0; i < 8; ++i) printed += c.first(4);
    EXPECT_EQ(printed, 4);
    // Counting goes on after the limit of 4 is used up.
    EXPECT_EQ(c.count(), 8u);
}
