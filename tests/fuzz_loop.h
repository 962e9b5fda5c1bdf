// Fuzz loops over the readers of outside input (disc images, CUE sheets,
// ISO 9660, CHD, PS-X EXE files, snapshot sections, memory cards, ...).
//
// In the suite a loop runs a fixed number of rounds from a fixed seed: every
// run sees the same inputs, and each failure inside the loop names its round
// ("fuzz round 17 of 400, seed 1234"):
//
//     TEST(DiscFuzz, CueSheets) {              // "Fuzz" in the suite or test name
//         FuzzLoop loop(400, 1234);            // rounds in the suite, seed
//         std::mt19937 rng(loop.seed());
//         while (loop.next()) {
//             ... mutate with rng, read, check ...
//         }
//     }
//
// scripts/fuzz.sh [SECONDS] runs every test whose name holds "Fuzz" with
// KELVANE_FUZZ_SECONDS set: each loop then runs for that many seconds instead
// of its rounds, from the seed in KELVANE_FUZZ_SEED when that is set. A loop
// in a test without "Fuzz" in its name fails, as fuzz.sh would never reach it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

class FuzzLoop {
public:
    FuzzLoop(uint64_t rounds, uint32_t seed) : rounds_(rounds), seed_(seed) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (test && std::string(test->test_suite_name()).find("Fuzz") == std::string::npos &&
            std::string(test->name()).find("Fuzz") == std::string::npos)
            ADD_FAILURE() << "a fuzz loop runs in a test named with \"Fuzz\", so scripts/fuzz.sh finds it";
        if (const char* text = std::getenv("KELVANE_FUZZ_SECONDS")) {
            const long seconds = number(text, "KELVANE_FUZZ_SECONDS");
            if (seconds > 0) deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        }
        if (const char* text = std::getenv("KELVANE_FUZZ_SEED"); text && deadline_)
            seed_ = static_cast<uint32_t>(number(text, "KELVANE_FUZZ_SEED"));
    }

    // The seed of the loop's random numbers.
    uint32_t seed() const { return seed_; }

    // Starts the next round; false once the rounds (or the time) are used up.
    bool next() {
        trace_.reset();
        if (deadline_ ? std::chrono::steady_clock::now() >= *deadline_ : started_ >= rounds_) return false;
        round_ = started_++;
        const std::string of = deadline_ ? "" : " of " + std::to_string(rounds_);
        trace_.emplace(__FILE__, __LINE__,
                       "fuzz round " + std::to_string(round_) + of + ", seed " + std::to_string(seed_));
        return true;
    }

    // The current round, from 0.
    uint64_t round() const { return round_; }

private:
    static long number(const char* text, const char* name) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end == text || *end != '\0' || value < 0) {
            ADD_FAILURE() << name << " must be a number of 0 or more, not \"" << text << "\"";
            return 0;
        }
        return value;
    }

    uint64_t rounds_;
    uint64_t started_ = 0;
    uint64_t round_ = 0;
    uint32_t seed_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::optional<::testing::ScopedTrace> trace_;
};
