// The overlays sample's compute function (a loop of multiplies, shifts and a
// division) run as its generated module, built by gcc and by tcc, and run by
// the interpreter from the same machine state: both end with the same
// registers, the same RAM and the same guest cycle count.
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
};

// Loads OVL_A.BIN, then calls compute(n) from a fresh machine with the
// loader started on the cache tree, native execution on or off.
Finish run_compute(const char* cache, bool native, u32 n) {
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
    while (ctx.pc != 0)
        if (!cpu_dispatch_miss(&ctx, ctx.pc, 0)) break;
    Finish out{};
    std::memcpy(out.gpr, ctx.gpr, sizeof out.gpr);
    out.hi = ctx.hi;
    out.lo = ctx.lo;
    out.cycles = clock_now();
    out.ram.assign(mem_ram_base(), mem_ram_base() + 0x200000);
    out.native_runs = overlay_loader_counters().native_runs;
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

INSTANTIATE_TEST_SUITE_P(Compilers, OverlaySampleDiff,
                         ::testing::Values(Build{"gcc", OVERLAYS_CACHE_GCC}, Build{"tcc", OVERLAYS_CACHE_TCC}),
                         [](const ::testing::TestParamInfo<Build>& i) { return std::string(i.param.name); });

}  // namespace overlay_sample_diff_test
