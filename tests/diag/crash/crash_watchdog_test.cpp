#include "diag/crash/crash.h"
#include "diag/crash/crash_internal.h"
#include "diag/crash/crash_stack.h"
#include "diag/crash/crash_watchdog.h"
#include "diag/crash/dump_writer.h"
#include "diag/shell_diag.h"
#include "tests/diag/crash/crash_folder.h"
#include "tests/json_lite.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace crash_watchdog_test {

namespace fs = std::filesystem;
using json_lite::Value;

using crash_folder::read_file;

int g_movie = 0;
int movie_probe(u32) { return g_movie; }

// Scripted counters: every tick is built from these values.
struct Script {
    u64 frame = 1000;
    u64 reentries = 0;
    u32 fn = 0x80010000u;
    u64 gp0 = 0;
    u64 kernel_calls = 0;
};

class Watchdog : public crash_folder::CrashFolder {
protected:
    void SetUp() override {
        CrashFolder::SetUp();
        g_movie = 0;
        crash_watchdog_set_movie_probe_for_tests(movie_probe);
    }
    void tick() {
        WatchdogSample s{};
        s.wall = 1700000000;
        s.frame = script_.frame;
        s.reentry_blocks = script_.reentries;
        s.cur_fn = script_.fn;
        s.gp0_words = script_.gp0;
        s.kernel_calls = script_.kernel_calls;
        crash_watchdog_tick_sample(s);
    }
    // `n` ticks, each advancing the frame by `step` and, when `moving`,
    // changing the current function.
    void ticks(int n, u64 step, bool moving) {
        for (int i = 0; i < n; ++i) {
            script_.frame += step;
            if (moving) script_.fn += 4;
            tick();
        }
    }
    Value dump(const std::string& name) const {
        Value v;
        EXPECT_TRUE(json_lite::parse(read_file(dir_ / name), &v)) << name;
        return v;
    }
    Value heartbeat() const {
        Value v;
        EXPECT_TRUE(json_lite::parse(read_file(dir_ / "psx_freeze_heartbeat.json"), &v));
        return v;
    }
    Script script_;
};

TEST_F(Watchdog, AHardFreezeDumpsOnceAndALaterOneIsSuppressed) {
    for (int i = 0; i < 19; ++i) {
        tick();
        ASSERT_EQ(heartbeat()["ring"].items.size(), static_cast<size_t>(i + 1)) << "tick " << i;
    }
    EXPECT_TRUE(dumps().empty()) << "19 ticks are no verdict yet";
    tick();
    ASSERT_EQ(dumps().size(), 1u);
    EXPECT_EQ(dumps()[0], "psx_freeze_dump_psx-runtime_1700000000_0.json");
    const Value d = dump(dumps()[0]);
    EXPECT_EQ(d["wedge_kind_name"].text, "hard_freeze");
    EXPECT_EQ(d["wedge_kind"].integer(), 1);
    EXPECT_EQ(d["heartbeat_ring"].items.size(), 20u);
    EXPECT_EQ(d["main_stack"].items.size(), 0u) << "no main thread recorded";
    EXPECT_EQ(d["frame_history"].kind, Value::Array);
    EXPECT_EQ(d["cpu"]["pc"].text, "0x00000000");
    EXPECT_EQ(heartbeat()["automatic_freeze_dumps"].integer(), 1);

    // 20 healthy ticks end the episode; the next hard freeze is suppressed.
    ticks(20, 10, true);
    ticks(19, 0, false);
    EXPECT_EQ(dumps().size(), 1u);
    const Value hb = heartbeat();
    EXPECT_EQ(hb["suppressed_freeze_events"].integer(), 1);
    EXPECT_EQ(hb["automatic_freeze_dump_limit"].integer(), 2);
    EXPECT_EQ(hb["fatal"].kind, Value::Null);
    EXPECT_EQ(hb["backend"].text, "psx-runtime");
}

TEST_F(Watchdog, SlowFramesThenAHardFreezeInOneEpisodeDumpsTwice) {
    ticks(20, 1, true);
    // The frames stop while the function moves: slow frames at the tenth
    // tick, a hard freeze at the nineteenth, in one episode.
    ticks(19, 0, true);
    const auto names = dumps();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(dump(names[0])["wedge_kind_name"].text, "slow_frames");
    EXPECT_EQ(dump(names[0])["main_stack_samples"].items.size(), 8u);
    EXPECT_EQ(dump(names[1])["wedge_kind_name"].text, "hard_freeze");
}

TEST_F(Watchdog, AHardFreezeThenSlowFramesDumpsOnce) {
    ticks(20, 0, false);
    ticks(15, 1, true);
    ASSERT_EQ(dumps().size(), 1u);
    EXPECT_EQ(dump(dumps()[0])["wedge_kind_name"].text, "hard_freeze");
}

TEST_F(Watchdog, VerdictsCompareWithTheRecord19TicksBefore) {
    const struct {
        u64 frames;
        u64 reentries;
        bool moved;
        int movie;
        u64 gp0;           // words sent to the GPU over the window
        u64 kernel_calls;  // BIOS calls outside the exception handler over the window
        const char* kind;  // null: no dump
    } rows[] = {
        {9, 0, true, 0, 0, 0, "slow_frames"},
        {10, 0, true, 0, 0, 0, nullptr},
        {10, 0, false, 0, 0, 0, "spin_freeze"},
        {10, 0, false, 1, 0, 0, nullptr},
        // Waiting for the vertical blank at one place every frame while
        // still drawing: alive, however alike the samples look.
        {120, 0, false, 0, 2400, 0, nullptr},
        // Drawing nothing but coming back from the kernel's wait and calling
        // it again every frame: idle, not stuck.
        {120, 0, false, 0, 0, 120, nullptr},
        {5, 100005, true, 0, 0, 0, "reentry_storm"},
        {5, 100000, true, 0, 0, 0, "slow_frames"},
        {0, 0, true, 0, 0, 0, "hard_freeze"},
    };
    for (const auto& row : rows) {
        crash_reset_for_tests();
        crash_watchdog_set_movie_probe_for_tests(movie_probe);
        for (const auto& name : dumps()) fs::remove(dir_ / name);
        g_movie = row.movie;
        script_ = Script{};
        ticks(19, 0, false);
        script_.frame += row.frames;
        script_.reentries += row.reentries;
        script_.gp0 += row.gp0;
        script_.kernel_calls += row.kernel_calls;
        if (row.moved) script_.fn += 4;
        tick();
        const auto names = dumps();
        const std::string label = std::to_string(row.frames) + " frames, " + std::to_string(row.reentries) +
                                  " re-entries, moved " + std::to_string(row.moved) + ", " +
                                  std::to_string(row.gp0) + " GP0 words, " + std::to_string(row.kernel_calls) +
                                  " kernel calls";
        if (!row.kind) {
            EXPECT_TRUE(names.empty()) << label;
            continue;
        }
        ASSERT_EQ(names.size(), 1u) << label;
        EXPECT_EQ(dump(names[0])["wedge_kind_name"].text, row.kind) << label;
    }
}

TEST_F(Watchdog, SuspendedTicksJudgeNothingAndResumeStartsAFreshRing) {
    crash_watchdog_suspend(1);
    ticks(25, 0, false);
    EXPECT_TRUE(dumps().empty());
    EXPECT_EQ(heartbeat()["ring"].items.size(), 0u);
    crash_watchdog_suspend(0);
    ticks(3, 0, false);
    EXPECT_EQ(heartbeat()["ring"].items.size(), 3u);
    ticks(16, 0, false);
    EXPECT_TRUE(dumps().empty()) << "19 fresh ticks are no verdict yet";
    tick();
    EXPECT_EQ(dumps().size(), 1u);
}

// A state load restores an older frame counter: the history starts again
// instead of reading the rewind as a freeze.
TEST_F(Watchdog, AStateLoadThatRewindsTheFrameCounterIsNoFreeze) {
    ticks(25, 10, true);
    script_.frame -= 200;
    tick();
    EXPECT_EQ(crash_watchdog_fill_count(), 1u);
    ticks(30, 10, true);
    EXPECT_TRUE(dumps().empty());
    EXPECT_EQ(crash_watchdog_limiter().episode_active, 0u);
}

TEST_F(Watchdog, AFatalReasonStopsDumpsAndShowsInTheHeartbeat) {
    crash_note_fatal_reason("bad \"gpu\"\ncmd");
    ticks(20, 0, false);
    EXPECT_TRUE(dumps().empty());
    EXPECT_EQ(heartbeat()["fatal"].text, "bad \"gpu\" cmd");
}

// The heartbeat is replaced whole: a process killed while it ticks leaves
// the previous file complete.
TEST_F(Watchdog, AProcessKilledMidTickLeavesAWholeHeartbeat) {
    tick();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) tick();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(heartbeat()["backend"].text, "psx-runtime");
}

// The thread, with its counters forced to stand still: a long label is cut
// to 31 characters, the dump names it and is named in one line on standard
// error, and the hard freeze's dump carries a stack sample of this (main)
// thread.
TEST_F(Watchdog, TheThreadTicksWithItsSourceAndNamesDumpsByTheCutLabel) {
    crash_watchdog_set_tick_ms_for_tests(1);
    crash_watchdog_set_source_for_tests([](WatchdogSample* s) {
        *s = WatchdogSample{};
        s->wall = 1700000001;
        s->frame = 7;
    });
    const std::string label(40, 'L');
    testing::internal::CaptureStderr();
    crash_watchdog_start(label.c_str());
    const std::string expected = "psx_freeze_dump_" + label.substr(0, 31) + "_1700000001_0.json";
    for (int i = 0; i < 5000 && !fs::exists(dir_ / expected); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    crash_watchdog_reset_for_tests();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fs::exists(dir_ / expected));
    EXPECT_EQ(err, "kelvane: freeze dump " + expected + " written (hard_freeze: no frame for 1.9 s)\n");
    const Value d = dump(expected);
    EXPECT_EQ(d["backend"].text, label.substr(0, 31));
    // One sample of this thread (empty when a loaded machine kept it from
    // answering within 100 ms).
    EXPECT_EQ(d["main_stack"].kind, Value::Array);
}

// --- stack samples ---------------------------------------------------------------

std::string sample_text() {
    std::FILE* file = std::tmpfile();
    static char buffer[4096];
    DumpWriter out(fileno(file), buffer, sizeof buffer);
    crash_sample_main_stack(out);
    out.flush();
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
}

__attribute__((noinline)) void parked_in_stack_sample_test(std::atomic<bool>& parked, const std::atomic<bool>& done) {
    parked = true;
    while (!done.load()) __asm__ volatile("");
}

TEST(CrashStack, ASampleOfTheParkedMainThreadNamesItsFunction) {
    crash_stack_set_main_thread();
    EXPECT_EQ(sample_text(), "[]") << "called on the main thread itself";
    // A loaded machine can keep this thread from answering within the
    // sampler's 100 ms, and a late answer can belong to an earlier attempt:
    // a few attempts, until one shows the parked function.
    std::atomic<bool> parked{false}, done{false};
    std::string text;
    std::thread sampler([&] {
        while (!parked.load()) std::this_thread::yield();  // sample only inside the parked function
        for (int attempt = 0; attempt < 10 && text.find("parked_in_stack_sample_test") == std::string::npos; ++attempt)
            text = sample_text();
        done = true;
    });
    parked_in_stack_sample_test(parked, done);
    sampler.join();
    crash_stack_forget_main_thread();
    Value frames;
    ASSERT_TRUE(json_lite::parse(text, &frames)) << text;
    ASSERT_GT(frames.items.size(), 0u) << text;
    bool named = false;
    for (const Value& f : frames.items)
        named |= f["symbol"].text.find("::parked_in_stack_sample_test(") != std::string::npos;
    EXPECT_TRUE(named) << text;
    EXPECT_EQ(frames[0]["depth"].integer(), 0);
    EXPECT_EQ(frames[0]["addr"].text.size(), 18u);
    EXPECT_FALSE(frames[0]["module"].text.empty());
}

TEST(CrashStack, NamesAreMadeSafeForJson) {
    char out[64];
    crash_stack_clean_symbol("operator\"\" _kv(char const*)\\\n", out, sizeof out);
    EXPECT_STREQ(out, "operator__ _kv(char const*)__");
}

}  // namespace crash_watchdog_test
