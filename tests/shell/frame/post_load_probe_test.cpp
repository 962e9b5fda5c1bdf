// The post-load probe over scripted frames: GPU progress is a GP0 word
// written between two frames, a stall a frame without one.
#include "shell/frame/post_load_probe.h"

#include "diag/rings/dbg_hooks.h"
#include "gpu/gpu.h"
#include "shell/shell_service.h"
#include "shell/startup/startup_machine.h"
#include "tests/shell/scoped_env.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace post_load_probe_test {
namespace {

// Drives the probe frame by frame and reads its log from standard error. A test arms it, directly
// or through a state load, and frame() then decides whether a GP0 word arrives before the tick,
// which is how the probe tells progress from a stall. The fixed PC in the attached context is what
// the log shows as the live PC. Arming comes before the first frame, and TearDown() disarms
// because a test may stop halfway through the probe's frames.
class PostLoadProbe : public ::testing::Test {
protected:
    void SetUp() override {
        shell_create_cpu_context(&ctx);
        ctx.pc = 0x80012340;
        dbg_attach_cpu_context(&ctx);
    }
    void TearDown() override {
        post_load_probe_disarm();
        // The context is a member of the fixture and dies with it, so the debug hooks must let go
        // of it first.
        dbg_attach_cpu_context(nullptr);
        shell_service_reset();
    }
    // One frame: with progress the GPU gets a NOP first.
    static void frame(bool progress) {
        if (progress) gpu_write_gp0(0);
        post_load_probe_tick(false, true);
    }
    CpuContext ctx{};
};

// Collects the numbers of the per-frame lines. The pattern wants "#n: " right after the probe's
// name, so STALL_END, DONE and histogram lines are left out.
std::vector<int> line_numbers(const std::string& log) {
    std::vector<int> n;
    const std::regex re("post_load_probe #(\\d+): ");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) n.push_back(std::stoi((*it)[1]));
    return n;
}

// Armed by a state load with PSX_POST_LOAD_PROBE=1.
TEST_F(PostLoadProbe, ProgressPrintsTheFirst32ThenEvery15thAndTheDoneLineAfter300) {
    ScopedEnv env;
    env.set("PSX_POST_LOAD_PROBE", "1");
    shell_service_reset();
    testing::internal::CaptureStderr();
    shell_after_state_load();
    // Ten frames more than the probe's 300, to show that it falls silent by itself.
    for (int i = 0; i < 310; ++i) frame(true);
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<int> expected;
    for (int n = 1; n <= 32; ++n) expected.push_back(n);
    // Multiples of 15 above 32: 45, 60 and so on to 300, which makes 18 lines after the first 32.
    for (int n = 45; n <= 300; n += 15) expected.push_back(n);
    EXPECT_EQ(log.find("savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n"),
              0u)
        << log;
    EXPECT_EQ(line_numbers(log), expected);
    const size_t done = log.find("post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=300\n");
    ASSERT_NE(done, std::string::npos) << log;
    EXPECT_EQ(done + std::string("post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=300\n").size(),
              log.size())
        << "nothing after the DONE line";
    EXPECT_NE(log.find("post_load_probe #1: live=0x80012340 "), std::string::npos) << log;
    EXPECT_NE(log.find(" reached=1 "), std::string::npos);
    EXPECT_NE(log.find(" gp0=1 "), std::string::npos);
}

TEST_F(PostLoadProbe, AStallOfTenVblanksPrintsEachThenItsEndWithBothHistograms) {
    testing::internal::CaptureStderr();
    post_load_probe_arm(300);
    for (int i = 0; i < 40; ++i) frame(true);  // past the first 32 lines
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // Frames 41 to 50. With progress only 45 would print; in a stall each one does. Frame 51 ends
    // the stall and gets the STALL_END line in place of a numbered one.
    for (int i = 0; i < 10; ++i) frame(false);
    frame(true);
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<int> expected;
    for (int n = 41; n <= 50; ++n) expected.push_back(n);
    EXPECT_EQ(line_numbers(log), expected) << log;
    EXPECT_NE(log.find("post_load_probe STALL_END at #51 after 10 vblanks (irq_pc=0x"), std::string::npos) << log;
    EXPECT_NE(log.find("post_load_probe stall_pcs (end):"), std::string::npos) << log;
    // The literal is split because a hex escape takes in all hex digits that follow, so "10" would
    // become part of \x97.
    EXPECT_NE(log.find("post_load_probe live_pcs (end): 0x80012340\xC3\x97" "10\n"), std::string::npos) << log;
}

TEST_F(PostLoadProbe, AProbeEndingStalledPrintsTheHistogramsBeforeDone) {
    testing::internal::CaptureStderr();
    post_load_probe_arm(3);
    frame(false);
    frame(false);
    frame(false);
    frame(false);  // disarmed: nothing
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line_numbers(log), (std::vector<int>{1, 2, 3}));
    const size_t live = log.find("post_load_probe live_pcs (done-still-stalled): 0x80012340\xC3\x97" "3\n");
    const size_t done = log.find("post_load_probe DONE: n=3 ");
    ASSERT_NE(live, std::string::npos) << log;
    EXPECT_NE(log.find("post_load_probe stall_pcs (done-still-stalled):"), std::string::npos) << log;
    EXPECT_LT(live, done);
    // A stall cut off by the end of the probe is reported under done-still-stalled, not as one
    // that ended.
    EXPECT_EQ(log.find("STALL_END"), std::string::npos);
}

TEST(StallPcHistogram, CountsSaturateAndPcsBeyondEightAreDropped) {
    StallPcHistogram h{};
    // Nine PCs for eight slots: PC 8 takes the last slot and PC 9 is dropped without disturbing
    // the others.
    for (u32 pc = 1; pc <= 9; ++pc) stall_pc_histogram_add(&h, pc);
    EXPECT_EQ(h.used, 8u);
    EXPECT_EQ(h.pc[7], 8u);
    h.count[0] = 0xFFFFFFFEu;
    // The first call takes the count from 0xFFFFFFFE to 0xFFFFFFFF and the second leaves it there
    // instead of wrapping to 0.
    stall_pc_histogram_add(&h, 1);
    stall_pc_histogram_add(&h, 1);
    EXPECT_EQ(h.count[0], 0xFFFFFFFFu);
    // A full table still counts the PCs it already holds: 1 + 1 = 2.
    stall_pc_histogram_add(&h, 2);
    EXPECT_EQ(h.count[1], 2u);
}

}  // namespace
}  // namespace post_load_probe_test
