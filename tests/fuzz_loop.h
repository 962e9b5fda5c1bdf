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
// of its rounds, from the seed in KELVANE_FUZZ_SEED when that is set, and ends
// with a line of the rounds it ran ("fuzz loop: 5120 rounds in 30.0 s, seed
// 1234"). A test that prints no such line ignored its time, and fuzz.sh reports
// it. A loop in a test without "Fuzz" in its name fails, as fuzz.sh would never
// reach it.
//
// A round that hangs is a finding too. A watchdog thread fails a round that
// runs longer than the round bound (30 s, or KELVANE_FUZZ_ROUND_SECONDS;
// set_round_bound in a test) with its round and seed, and the loop ends with
// that round. A round still running kEndAfter past the bound ends the program
// with the same line, so fuzz.sh reports the finding and its round instead of
// a process that its timeout killed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class FuzzLoop {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kDefaultRoundBound{30};
    static constexpr std::chrono::seconds kEndAfter{30};

    FuzzLoop(uint64_t rounds, uint32_t seed) : rounds_(rounds), seed_(seed) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (test && std::string(test->test_suite_name()).find("Fuzz") == std::string::npos &&
            std::string(test->name()).find("Fuzz") == std::string::npos)
            ADD_FAILURE() << "a fuzz loop runs in a test named with \"Fuzz\", so scripts/fuzz.sh finds it";
        if (const char* text = std::getenv("KELVANE_FUZZ_SECONDS")) {
            const long seconds = number(text, "KELVANE_FUZZ_SECONDS");
            if (seconds > 0) deadline_ = Clock::now() + std::chrono::seconds(seconds);
        }
        if (const char* text = std::getenv("KELVANE_FUZZ_SEED"); text && deadline_)
            seed_ = static_cast<uint32_t>(number(text, "KELVANE_FUZZ_SEED"));
        if (const char* text = std::getenv("KELVANE_FUZZ_ROUND_SECONDS")) {
            const long seconds = number(text, "KELVANE_FUZZ_ROUND_SECONDS");
            if (seconds > 0) bound_ = std::chrono::seconds(seconds);
        }
        watchdog_ = std::thread([this] { watch(); });
    }

    ~FuzzLoop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        watchdog_.join();
        if (deadline_) {
            const double seconds = std::chrono::duration<double>(Clock::now() - started_at_).count();
            std::fprintf(stderr, "fuzz loop: %llu rounds in %.1f s, seed %u\n",
                         static_cast<unsigned long long>(started_), seconds, seed_);
            std::fflush(stderr);
        }
    }

    FuzzLoop(const FuzzLoop&) = delete;
    FuzzLoop& operator=(const FuzzLoop&) = delete;

    // The seed of the loop's random numbers.
    uint32_t seed() const { return seed_; }

    // The longest a round may run before it fails the loop.
    void set_round_bound(std::chrono::milliseconds bound) {
        std::lock_guard<std::mutex> lock(mutex_);
        bound_ = bound;
    }

    // Starts the next round; false once the rounds (or the time) are used up,
    // or when the round before ran past the round bound.
    bool next() {
        trace_.reset();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
            if (overran_) return false;
        }
        if (deadline_ ? Clock::now() >= *deadline_ : started_ >= rounds_) return false;
        round_ = started_++;
        trace_.emplace(__FILE__, __LINE__, name_of_round());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = true;
            round_start_ = Clock::now();
            ++round_serial_;
        }
        wake_.notify_all();
        return true;
    }

    // The current round, from 0.
    uint64_t round() const { return round_; }

private:
    std::string name_of_round() const {
        const std::string of = deadline_ ? "" : " of " + std::to_string(rounds_);
        return "fuzz round " + std::to_string(round_) + of + ", seed " + std::to_string(seed_);
    }

    // The watchdog: waits for each round to end within the bound.
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (!running_) {
                wake_.wait(lock);
                continue;
            }
            const uint64_t serial = round_serial_;
            const auto ended = [&] { return stopping_ || !running_ || round_serial_ != serial; };
            const auto due = round_start_ + bound_;
            if (wake_.wait_until(lock, due, ended)) continue;
            overran_ = true;
            const double seconds = std::chrono::duration<double>(bound_).count();
            char bound_text[32];
            std::snprintf(bound_text, sizeof bound_text, "%g", seconds);
            const std::string line = name_of_round() + ": the round ran longer than " + bound_text + " s";
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
            lock.unlock();
            ADD_FAILURE() << line;
            lock.lock();
            if (wake_.wait_until(lock, due + kEndAfter, ended)) continue;
            std::fprintf(stderr, "%s: still running %lld s later; the run ends here\n", name_of_round().c_str(),
                         static_cast<long long>(kEndAfter.count()));
            std::fflush(stderr);
            std::_Exit(1);
        }
    }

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
    Clock::time_point started_at_ = Clock::now();
    std::optional<Clock::time_point> deadline_;
    std::optional<::testing::ScopedTrace> trace_;

    // Shared with the watchdog, under mutex_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::chrono::milliseconds bound_ = kDefaultRoundBound;
    Clock::time_point round_start_;
    uint64_t round_serial_ = 0;
    bool running_ = false;
    bool overran_ = false;
    bool stopping_ = false;
    std::thread watchdog_;
};
