// The rollback self-check on the demo, run in this process through the
// start-up procedure, headless, and bounded by a frame callback once the
// windows it waits for have ended. The self-check's digests compare every
// part of the machine across three replays of each window, so these runs are
// the determinism check of the whole machine on real guest code.
#include "core/cpu/run_loop.h"
#include "diag/crash/crash_internal.h"
#include "kelvane/abi.h"
#include "shell/savestate/savestate_setup.h"
#include "shell/savestate/savestate_slots.h"
#include "shell/savestate/selfcheck.h"
#include "shell/shell_service.h"
#include "shell/startup/startup.h"
#include "tests/shell/demo_folder.h"
#include "tests/shell/scoped_env.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

extern "C" const CompiledModule openbios_module;
extern const CompiledModule* const selfcheck_e2e_builtin_bios;
const CompiledModule* const selfcheck_e2e_builtin_bios = &openbios_module;

namespace selfcheck_e2e_test {
namespace {

constexpr u32 kFrameLimit = 4000;  // callbacks; a run that gets here has hung

u32 g_calls = 0;
u32 g_windows_wanted = 1;
u32 g_user_load_at = 0;  // callback number of the user's load request, 0 = none

// Ends the run once the wanted windows have their verdicts.
void quit_after_windows() {
    ++g_calls;
    const SelfcheckStatus s = selfcheck_status();
    if (s.pass + s.fail >= g_windows_wanted || g_calls >= kFrameLimit) sched_request_quit();
}

// Saves slot 0 before the first window, asks to load it while the second
// window records, and ends the run a few frames after that.
void load_during_second_window() {
    ++g_calls;
    const SelfcheckStatus s = selfcheck_status();
    if (g_calls == 700) savestate_request_save(0);
    if (!g_user_load_at && s.window == 2 && s.state == 3) {
        savestate_request_load(0);
        g_user_load_at = g_calls;
    }
    if ((g_user_load_at && g_calls >= g_user_load_at + 5) || g_calls >= kFrameLimit) sched_request_quit();
}

// Runs `kelvane --headless` on a copy of the demo; returns standard output
// and standard error.
std::string run_demo(void (*callback)()) {
    const DemoFolder demo("kelvane_selfcheck");
    // Each run starts from a self-check as a new process has it, and leaves
    // none behind for the next in-process run (its verdict counts would end
    // that run at its first frame).
    selfcheck_reset_for_tests();
    g_calls = 0;
    g_user_load_at = 0;
    // No frame callback of an earlier run in this process, and none of this
    // one left for the next.
    shell_service_reset();
    shell_register_frame_callback(callback);
    char arg0[] = "kelvane";
    char arg1[] = "--headless";
    char* argv[] = {arg0, arg1, nullptr};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int status = shell_main(2, argv);
    // The run installed the crash handlers and started the watchdog: both
    // go, so nothing writes reports or heartbeats after the run.
    crash_reset_for_tests();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << out << err;
    sched_clear_quit();
    selfcheck_reset_for_tests();
    shell_service_reset();
    return out + err;
}

std::vector<std::string> lines_matching(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    const std::regex re(pattern);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) found.push_back(it->str());
    return found;
}

TEST(SelfcheckDemo, WindowsReplayEquallyAndAUserLoadAbortsTheRecordingAndGoesAhead) {
    ScopedEnv env;
    env.set("PSX_RB_SELFCHECK", "1");
    env.set("PSX_RB_SELFCHECK_INTERVAL", "120");
    const std::string log = run_demo(load_during_second_window);

    EXPECT_NE(log.find("kelvane: selfcheck enabled interval=120 span=32 fault=0 prime=1 mash=0 rate=75 seed="),
              std::string::npos)
        << log;
    // The first window opens at frame 900, after the game's entry.
    const auto snaps = lines_matching(log, "kelvane: selfcheck win#1 snap boundary=(\\d+) ");
    ASSERT_EQ(snaps.size(), 1u) << log;
    EXPECT_GE(std::stoul(snaps[0].substr(snaps[0].find('=') + 1)), 900u);
    const auto verdicts = lines_matching(log, "kelvane: selfcheck win#\\d+ (PASS|FAIL)[^\\n]*");
    ASSERT_EQ(verdicts.size(), 1u) << log;
    EXPECT_EQ(verdicts[0],
              "kelvane: selfcheck win#1 PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=0/32; restore-drift "
              "0/32 (pass=1 fail=0)")
        << log;
    EXPECT_NE(log.find("kelvane: selfcheck win#1 ambient-prime done"), std::string::npos);
    EXPECT_NE(log.find("kelvane: selfcheck win#1 replay#3 begin pc="), std::string::npos);
    EXPECT_TRUE(lines_matching(log, "post_load MISMATCH").empty()) << log;
    // The second window records when the user asks for slot 0: the window
    // gives way and the load happens.
    const size_t aborted = log.find("kelvane: selfcheck win#2 aborted (user savestate during record)");
    ASSERT_NE(aborted, std::string::npos) << log;
    EXPECT_NE(log.find("savestate: LOADED slot 0 -> resuming pc="), std::string::npos) << log;
}

TEST(SelfcheckDemo, MashedInputReplaysEquallyAndAnInjectedFaultIsTheOnlyColdMismatch) {
    ScopedEnv env;
    env.set("PSX_RB_SELFCHECK", "1");
    env.set("PSX_RB_SELFCHECK_MASH", "1");
    env.set("PSX_RB_SELFCHECK_FAULT", "1");
    const std::string log = run_demo(quit_after_windows);

    EXPECT_NE(log.find("kelvane: selfcheck win#1 fault injected idx=16"), std::string::npos) << log;
    EXPECT_NE(log.find("kelvane: selfcheck win#1 COLD idx=16 parts=ram raw_pc="), std::string::npos) << log;
    const auto verdicts = lines_matching(log, "kelvane: selfcheck win#\\d+ (PASS|FAIL)[^\\n]*");
    ASSERT_EQ(verdicts.size(), 1u) << log;
    const auto edges = lines_matching(verdicts[0], " mash_edges=(\\d+)$");
    ASSERT_EQ(edges.size(), 1u) << verdicts[0];
    EXPECT_GT(std::stoul(edges[0].substr(edges[0].find('=') + 1)), 0u);
    EXPECT_EQ(verdicts[0].substr(0, verdicts[0].find(" mash_edges=")),
              "kelvane: selfcheck win#1 PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=1/32; restore-drift "
              "0/32 (pass=1 fail=0)")
        << log;
}

}  // namespace
}  // namespace selfcheck_e2e_test
