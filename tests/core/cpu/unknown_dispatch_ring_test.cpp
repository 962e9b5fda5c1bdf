// Targets without code that no trampoline explains reach the diagnostics'
// ring and table; under fail-fast the run report is written as the run halts.
#include "core/cpu/context.h"
#include "core/cpu/fatal.h"
#include "core/cpu/faults.h"
#include "core/test_machine.h"
#include "diag/rings/unknown_dispatch.h"
#include "death_style.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

class UnknownDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        cpu_faults_reset();
        dbg_unknown_dispatch_reset();
        cpu_context_init(&ctx);
        // Serves two checks: the ra a record must hold, and the address a followed jr ra must
        // continue at.
        ctx.gpr[31] = 0x80010008u;
        ctx.gpr[4] = 0x44u;
        ctx.gpr[5] = 0x55u;
    }
    // The environment and the records outlive the fixture, so both are cleared for the next test.
    void TearDown() override {
        unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
        dbg_unknown_dispatch_reset();
    }
    CpuContext ctx{};
};

TEST_F(UnknownDispatch, SurvivingArrivalsAreRecordedAndCounted) {
    setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    // SetUp reset the machine before the switch was set, so it is reset again.
    reset_machine();
    for (u32 target : {0x80012000u, 0x80013000u, 0x80012000u}) {
        // Nonzero beforehand, so the 0 checked below must come from the call.
        ctx.pc = 1;
        cpu_unknown_dispatch(&ctx, target, target & 0x1FFFFFFFu);
        EXPECT_EQ(ctx.pc, 0u);
    }
    ctx.mem.write32(0x80014000u, 0x03E00008u);  // jr ra: a trampoline, followed, not recorded
    cpu_unknown_dispatch(&ctx, 0x80014000u, 0x14000u);
    EXPECT_EQ(ctx.pc, 0x80010008u);

    ASSERT_EQ(dbg_unknown_dispatch_total(), 3u);
    const UnknownDispatchRecord& last = dbg_unknown_dispatch_at(2);
    EXPECT_EQ(last.seq, 2u);
    EXPECT_EQ(last.target, 0x80012000u);
    EXPECT_EQ(last.key, 0x12000u);
    EXPECT_EQ(last.ra, 0x80010008u);
    EXPECT_EQ(last.a0, 0x44u);
    EXPECT_EQ(last.a1, 0x55u);
    EXPECT_EQ(dbg_unknown_dispatch_distinct(), 2u);
    // 0x80012000 and 0x80013000 share a home bucket: the second took the next one.
    const u32 home = (0x80012000u >> 2) % UNKNOWN_DISPATCH_BUCKETS;
    // Shifted right by two, the targets differ by 0x400, so they collide when the bucket count
    // divides 1024. The third arrival repeats the first target and raises its count to 2.
    EXPECT_EQ(dbg_unknown_dispatch_bucket(home).count, 2u);
    EXPECT_EQ(dbg_unknown_dispatch_bucket(home + 1).target, 0x80013000u);
}

TEST_F(UnknownDispatch, FailFastHaltsWithTheRunReportWritten) {
    // The fast style forks here, so the child shares this folder name; a rerun of the test in the
    // child would make a folder of its own.
    const ScopedDeathTestStyle style("fast");
    char pattern[] = "/tmp/kelvane_failfast_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // The child alone changes directory, which puts the report in the temporary folder. Codes 99
    // (chdir failed) and 98 (the call returned) keep either case from passing as the expected 1.
    EXPECT_EXIT(
        {
            if (chdir(folder.c_str()) != 0) std::_Exit(99);
            cpu_unknown_dispatch(&ctx, 0x80012000u, 0x12000u);
            std::_Exit(98);
        },
        ::testing::ExitedWithCode(1), "FAIL-FAST unknown dispatch: addr=0x80012000");
    std::ifstream in{std::filesystem::path(folder) / "psx_last_run_report.json"};
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"reason\": \"FAIL-FAST unknown dispatch: addr=0x80012000"), std::string::npos);
    std::filesystem::remove_all(folder);
}

}  // namespace
