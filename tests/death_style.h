// The death-test style for one test, put back as it was when the test ends,
// so that no test's style depends on the tests that ran before it:
//
//     const ScopedDeathTestStyle style("fast");
//     EXPECT_EXIT(...);
#pragma once

#include <gtest/gtest.h>

#include <string>

class ScopedDeathTestStyle {
public:
    explicit ScopedDeathTestStyle(const char* style) : saved_(GTEST_FLAG_GET(death_test_style)) {
        GTEST_FLAG_SET(death_test_style, style);
    }
    ~ScopedDeathTestStyle() { GTEST_FLAG_SET(death_test_style, saved_); }
    ScopedDeathTestStyle(const ScopedDeathTestStyle&) = delete;
    ScopedDeathTestStyle& operator=(const ScopedDeathTestStyle&) = delete;

private:
    std::string saved_;
};
