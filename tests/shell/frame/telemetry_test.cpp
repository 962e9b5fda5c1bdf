// Frame telemetry: the switches' bounds and refusal lines, the benchmark
// window's single line, the frame report staying silent when off, the
// frame-rate readout over a scripted performance counter and window, and the
// stack profile fed once a frame.
#include "shell/frame/telemetry.h"

#include "core/clock/clock.h"
#include "core/cpu/vblank.h"
#include "framegen/frame_gen_stats.h"
#include "platform/host_window.h"
#include "platform/host_window_double.h"
#include "shell/launcher/cli_flags.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/shell_service.h"
#include "tests/shell/scoped_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telemetry_test {
namespace {

// Sets switches in the environment, steps frame_counter by hand and calls telemetry_frame(), then
// reads what was printed, put in the window title or stored in the stack profile. Where rates
// matter, time comes from the scripted host, so the test decides how long a frame lasts. Switches
// are set before the first telemetry_frame() of a test, and that first call opens the interval
// that later ones are measured against. The frame counter, video standard and frame generation
// counts are shared with other tests and are put back afterwards.
class Telemetry : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"PSX_FRAME_REPORT_MS", "PSX_RUNTIME_PERF_DIAG", "PSX_RUNTIME_PERF_DIAG_MS",
                                 "PSX_BENCH_WINDOW", "PSX_FPS_TELEMETRY"})
            env.unset(name);
        telemetry_reset_for_tests();
        shell_service_reset();
        saved_frame = frame_counter;
    }
    void TearDown() override {
        telemetry_reset_for_tests();
        shell_service_reset();
        frame_counter = saved_frame;
    }
    ScopedEnv env;
    u64 saved_frame = 0;
};

TEST_F(Telemetry, PerfIntervalIsClampedAndANonNumberIsIgnoredWithALine) {
    const struct {
        // Numbers are held between 250 and 600000, so 100 becomes 250 without a message. Text that
        // is not wholly a number, the empty string included, gives the default of 5000 and a line.
        const char* value;
        u32 ms;
        const char* line;
    } cases[] = {
        {"100", 250, ""},
        {"250", 250, ""},
        {"1000000", 600000, ""},
        {"5001", 5001, ""},
        {"300ms", 5000, "kelvane: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='300ms'\n"},
        {"", 5000, "kelvane: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS=''\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(telemetry_perf_interval_ms(c.value), c.ms) << c.value;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.value;
    }
    // No value at all gives the same default as a bad one.
    EXPECT_EQ(telemetry_perf_interval_ms(nullptr), 5000u);
}

TEST_F(Telemetry, BenchWindowNeedsStartAtLeastOneAndEndAboveStart) {
    const char* bad[] = {"0:10", "100:100", "200:100", "100", "a:b", "100:200x"};
    for (const char* value : bad) {
        // Both start at 1, a value a refusal must not leave in end: the check below wants it
        // cleared to 0.
        u64 start = 1, end = 1;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(telemetry_bench_window(value, &start, &end)) << value;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("kelvane: ignoring invalid PSX_BENCH_WINDOW='") + value +
                      "' (expected start:end, start >= 1, end > start)\n");
        EXPECT_EQ(end, 0u);
    }
}

TEST_F(Telemetry, ABenchWindowPrintsOneLineWhenItsEndFrameIsReached) {
    env.set("PSX_RUNTIME_PERF_DIAG", "1");
    env.set("PSX_BENCH_WINDOW", "100:200");
    testing::internal::CaptureStdout();
    // Runs 60 frames past the window's end, so that a second [BENCH] line would have a chance to
    // show. The count in the line is 200 - 100 = 100 frames.
    for (u64 f = 1; f <= 260; ++f) {
        frame_counter = f;
        telemetry_frame();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("kelvane: runtime perf diagnostics enabled: interval=5000 ms, bench=100:200\n"), 0u) << out;
    const size_t bench = out.find("[BENCH] window=100:200 frames=100 wall_ms=");
    ASSERT_NE(bench, std::string::npos) << out;
    EXPECT_EQ(out.find("[BENCH]", bench + 1), std::string::npos) << "printed once";
}

TEST_F(Telemetry, AFrameReportOfZeroOrLettersStaysOffWithoutAMessage) {
    EXPECT_EQ(telemetry_frame_report_ms("0"), 0u);
    EXPECT_EQ(telemetry_frame_report_ms("often"), 0u);
    // Trailing letters refuse the whole value; it is not read as 250. Here a refusal means off,
    // while the perf interval falls back to its default.
    EXPECT_EQ(telemetry_frame_report_ms("250ms"), 0u);
    EXPECT_EQ(telemetry_frame_report_ms("250"), 250u);
    for (const char* value : {"0", "often"}) {
        // Drops what the previous value left behind, so that the second value is tested from the
        // same start as the first.
        telemetry_reset_for_tests();
        env.set("PSX_FRAME_REPORT_MS", value);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        frame_counter = 1;
        telemetry_frame();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << value;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << value;
    }
}

// A PAL game presenting 50 frames in one second of the scripted counter runs
// at full speed; the readout goes to the title and the [FPS] line, and
// switching it off gives the window its title back.
TEST_F(Telemetry, APalGameAt50FpsShowsFullSpeedInTheTitleAndTheLine) {
    HostWindowDoubleScope host;
    ASSERT_TRUE(host_video_init());
    env.set("PSX_FPS_TELEMETRY", "1");
    HostWindow* window = host_create_window("Burrowjack 3 - Tempest", 640, 480, 0);
    ASSERT_NE(window, nullptr);
    const u32 was_pal = clock_is_pal();
    // Full speed is measured against the guest's standard: 50 fps is 1.00x for PAL but would be
    // about 0.83x at 59.94 Hz.
    clock_set_video_standard(1);
    const bool was_headless = shell_headless;
    shell_headless = false;
    shell_host().window = window;

    testing::internal::CaptureStderr();
    frame_counter = 1;
    // Opens the interval at frame 1. The 50 steps that follow bring the counter to 51, the total
    // in the line, while the rate counts just the 50 frames within the second.
    telemetry_frame();
    for (int i = 0; i < 50; ++i) {
        // An integer division: the 50 steps add up to a full second only if the frequency is a
        // multiple of 50.
        host->performance_counter += host->performance_frequency / 50;
        ++frame_counter;
        telemetry_frame();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[FPS] game: 50.0 fps (1.00x) | frames: 51\n");
    EXPECT_STREQ(host_get_window_title(window), "Burrowjack 3 - Tempest  [Game 50 fps 1.00x]");

    // The toggle returns the new state: false as it goes off, then true as it comes back on.
    EXPECT_FALSE(telemetry_fps_readout_toggle());
    EXPECT_STREQ(host_get_window_title(window), "Burrowjack 3 - Tempest");
    EXPECT_TRUE(telemetry_fps_readout_toggle());

    // Cleared before the window is destroyed, so that the shared host state is not left with a
    // dangling pointer.
    shell_host().window = nullptr;
    host_destroy_window(window);
    shell_headless = was_headless;
    clock_set_video_standard(static_cast<int>(was_pal));
}

// Five one-second reports while 12 frames are generated and 50 real frames
// shown each second: gen_fps and real_fps stay rates over the interval.
TEST_F(Telemetry, TheFrameReportsGeneratedAndRealFramesAsRatesOverTheInterval) {
    HostWindowDoubleScope host;
    env.set("PSX_FRAME_REPORT_MS", "1000");
    FrameGenStats& stats = frame_gen_stats();
    // These counts belong to the process and may not start at 0; they are saved here and stored
    // back at the end.
    const u64 generated = stats.generated.load(), real = stats.real.load();
    testing::internal::CaptureStdout();
    frame_counter = 1;
    telemetry_frame();
    for (int second = 0; second < 5; ++second) {
        stats.generated.fetch_add(12);
        stats.real.fetch_add(50);
        // The millisecond ticks and the performance counter are separate clocks in the double, so
        // both are moved on by one second.
        host->ticks_ms += 1000;
        host->performance_counter += host->performance_frequency;
        frame_counter += 50;
        telemetry_frame();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = out.find("kelvane: frames="); at != std::string::npos; at = out.find("kelvane: frames=", at + 1)) {
        ++lines;
        const size_t end = out.find('\n', at);
        // The search is confined to one line, so each report must carry the rates itself. A
        // running total would read 24 generated frames in the second report, not 12.0.
        EXPECT_NE(out.substr(at, end - at).find(" gen_fps=12.0 real_fps=50.0"), std::string::npos)
            << out.substr(at, end - at);
    }
    EXPECT_EQ(lines, 5u) << out;
    stats.generated.store(generated);
    stats.real.store(real);
}

TEST_F(Telemetry, TheStackDepthIsSampledEvery128FramesIntoTheProfile) {
    for (u32 i = 1; i <= 1000; ++i) {
        // The frame just before each multiple of 128. If it were sampled too, the newest 512
        // entries would reach back over only 256 multiples, and the first one would not be 62592.
        frame_counter = 128ull * i - 1;  // not a sample
        telemetry_frame();
        frame_counter = 128ull * i;
        telemetry_frame();
    }
    std::vector<char> json(64 * 1024);
    ASSERT_GT(shell_stack_profile_json(json.data(), static_cast<s32>(json.size())), 0);
    const std::string text(json.data());
    EXPECT_NE(text.find("\"stride\":128,\"count\":512,\"samples\":[{\"f\":62592,\"kb\":"), std::string::npos)
        << text.substr(0, 200);  // 62592 = 128 x 489, the oldest of the newest 512
    EXPECT_NE(text.find("{\"f\":128000,\"kb\":"), std::string::npos);
    // No entry may show a depth of 0, since each sample is taken from inside a running call.
    EXPECT_EQ(text.find("\"kb\":0}"), std::string::npos) << "a frame step runs on a stack in use";
}

}  // namespace
}  // namespace telemetry_test
