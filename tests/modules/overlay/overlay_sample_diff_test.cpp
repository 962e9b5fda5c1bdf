// The overlays sample's compute function (a loop of multiplies, shifts and a
// division) run as its generated module, built by gcc and by tcc, and run by
// the interpreter from the same machine state: both end with the same
// registers, the same RAM and the same guest cycle count.
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/interp/dispatch_miss.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "modules/overlay/overlay_loader.h"
#include "core/test_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <fstream>
#include <iterator>
#include <vector>

namespace overlay_sample_diff_test {

constexpr u32 kOverlay = 0x80100000u;  // OVL_ADDR
constexpr u32 kComputeSlot = 2;        // OvlExports.compute, in words
constexpr u32 kSp = 0x801FFF00u;

struct Finish {
    u32 gpr[32], hi, lo;
    u64 cycles;
    std::vector<u8> ram;
    u64 native_runs;
    u64 escapes;
    s32 escape_detail;
};

// Where a run starts: compute's entry (pc 0) with n in a0, or a pc inside
// compute with the registers its loop holds there.
struct Start {
    u32 pc;
    u32 gpr[32];
};

// Loads OVL_A.BIN, then runs from start (compute(n) by default) on a fresh
// machine with the loader started on the cache tree, native execution on or
// off, until the return to address 0.
Finish run_compute(const char* cache, bool native, u32 n, const Start* start = nullptr) {
    reset_machine();
    mem_configure_code_layout(0x80010000u, 0x1000, 0);
    overlay_loader_reset();
    std::ifstream f(OVERLAYS_IMAGE_A, std::ios::binary);
    const std::vector<u8> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_GT(image.size(), 0x40u) << OVERLAYS_IMAGE_A;
    std::memcpy(mem_ram_base() + (kOverlay & 0x1FFFFFu), image.data(), image.size());
    overlay_runtime_init(cache, OVERLAYS_GAME_ID, 0);
    overlay_set_native_exec(native);
    u32 entry;
    std::memcpy(&entry, image.data() + 4 * kComputeSlot, 4);

    TestCpu cpu;
    CpuContext& ctx = cpu.ctx;
    ctx.gpr[4] = n;
    ctx.gpr[29] = kSp;
    ctx.gpr[31] = 0;  // returning to 0 ends the run
    ctx.pc = entry;
    if (start) {
        std::memcpy(ctx.gpr, start->gpr, sizeof ctx.gpr);
        ctx.pc = start->pc;
    }
    while (ctx.pc != 0)
        if (!cpu_dispatch_miss(&ctx, ctx.pc, 0)) break;
    Finish out{};
    std::memcpy(out.gpr, ctx.gpr, sizeof out.gpr);
    out.hi = ctx.hi;
    out.lo = ctx.lo;
    out.cycles = clock_now();
    out.ram.assign(mem_ram_base(), mem_ram_base() + 0x200000);
    out.native_runs = overlay_loader_counters().native_runs;
    overlay_escape_stats(nullptr, &out.escape_detail, &out.escapes);
    overlay_loader_reset();
    return out;
}

struct Build {
    const char* name;
    const char* cache;
};

void PrintTo(const Build& b, std::ostream* os) { *os << b.name; }

class OverlaySampleDiff : public ::testing::TestWithParam<Build> {};

TEST_P(OverlaySampleDiff, ComputeEndsLikeTheInterpreter) {
    const Finish interp = run_compute(GetParam().cache, false, 40);
    const Finish native = run_compute(GetParam().cache, true, 40);
    EXPECT_EQ(interp.native_runs, 0u);
    ASSERT_EQ(native.native_runs, 1u) << "compute ran as module code";
    EXPECT_NE(interp.gpr[2], 0u) << "compute returns a mix of its rounds";
    for (int r = 0; r < 32; ++r) EXPECT_EQ(native.gpr[r], interp.gpr[r]) << "register " << r;
    EXPECT_EQ(native.hi, interp.hi);
    EXPECT_EQ(native.lo, interp.lo);
    EXPECT_EQ(native.cycles, interp.cycles);
    EXPECT_TRUE(native.ram == interp.ram) << "RAM differs";
}

// Entered inside compute (continuation form) at a pc that is none of its
// blocks, the module runs nothing: the escape hands the pc to the interpreter,
// and the run ends exactly as the interpreter's. Running the function from its
// start there would restart the loop. 0x80100044 is the loop's second
// instruction (addiu v1, v1, 12345 after the mflo at the loop head).
TEST_P(OverlaySampleDiff, AnEntryBetweenBlocksIsLeftToTheInterpreter) {
    Start start{0x80100044u, {}};
    start.gpr[4] = 40;           // a0: n
    start.gpr[5] = 5;            // a1: i
    start.gpr[2] = 0x1234u;      // v0: acc
    start.gpr[3] = 0x0BADF00Du;  // v1: s, as the mflo left it
    start.gpr[8] = 0x41C64E6Du;  // t0: the multiplier
    start.gpr[9] = 3;            // t1
    start.gpr[29] = kSp;
    const int saved_form = cps_code_form;
    cps_code_form = 1;
    const Finish interp = run_compute(GetParam().cache, false, 0, &start);
    const Finish native = run_compute(GetParam().cache, true, 0, &start);
    cps_code_form = saved_form;
    EXPECT_EQ(native.native_runs, 0u);
    EXPECT_EQ(native.escapes, 1u) << "one interior entry, refused by the module";
    EXPECT_EQ(static_cast<u32>(native.escape_detail), 0x80100044u);
    for (int r = 0; r < 32; ++r) EXPECT_EQ(native.gpr[r], interp.gpr[r]) << "register " << r;
    EXPECT_EQ(native.cycles, interp.cycles);
    EXPECT_TRUE(native.ram == interp.ram) << "RAM differs";
}

INSTANTIATE_TEST_SUITE_P(Compilers, OverlaySampleDiff,
                         ::testing::Values(Build{"gcc", OVERLAYS_CACHE_GCC}, Build{"tcc", OVERLAYS_CACHE_TCC}),
                         [](const ::testing::TestParamInfo<Build>& i) { return std::string(i.param.name); });

}  // namespace overlay_sample_diff_test
