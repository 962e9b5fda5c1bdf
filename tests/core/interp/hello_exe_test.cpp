// The hello sample, built by the MIPS fixture toolchain, run in the
// interpreter alone: loaded as the kernel would leave it and interpreted
// until main returns.
#include "core/clock/clock.h"
#include "core/interp/exe_run.h"
#include "core/memory/code_validity.h"
#include "interp_fixture.h"

#include "hello.h"

#include <string>
#include "fixture_missing.h"

namespace hello_exe_test {
namespace {

#ifdef KELVANE_HELLO_EXE

constexpr u32 kStack = 0x801FFF00u;
constexpr u64 kBudget = 50000000;

class HelloExeTest : public InterpTest {
protected:
    void load() {
        std::string message;
        image = exe_load_file(KELVANE_HELLO_EXE, message);
        ASSERT_TRUE(image.valid) << message;
        ASSERT_TRUE(interp_exe_load(&cpu.ctx, image, kStack));
        initial_sp = cpu.ctx.gpr[29];
    }

    const HelloResults& results() {
        return *reinterpret_cast<const HelloResults*>(mem_ram_base() + (HELLO_RESULTS_ADDR & mem_ram_mask));
    }

    void expect_passed() {
        const HelloResults& r = results();
        EXPECT_EQ(r.magic, HELLO_MAGIC);
        EXPECT_EQ(r.failures, 0u);
        EXPECT_EQ(r.done, 1u);
        EXPECT_EQ(r.count, static_cast<u32>(HELLO_VALUE_COUNT));
        EXPECT_STREQ(r.text, "hello, hello");
        EXPECT_EQ(cpu.ctx.gpr[2], 0u) << "main's result";
        EXPECT_EQ(cpu.ctx.gpr[29], initial_sp) << "the stack is balanced";
    }

    // The machine back to power-on between the two runs a comparison needs:
    // the fixture's whole tear-down, then its set-up.
    void restart() {
        TearDown();
        SetUp();
    }

    PsxExeImage image;
    u32 initial_sp = 0;
};

TEST_F(HelloExeTest, RunsToCompletionThroughTheFallbackChain) {
    load();
    const InterpExeRun run = interp_exe_run(&cpu.ctx, kBudget);
    EXPECT_TRUE(run.returned);
    EXPECT_FALSE(run.refused);
    EXPECT_FALSE(run.aborted);
    EXPECT_GT(run.instructions, 1000u);
    expect_passed();
}

TEST_F(HelloExeTest, RunsToCompletionInsideARunWindow) {
    load();
    // The window spans the program's text; main's return lands on the stop pc.
    const PsxExeHeaderFields h = exe_header_fields(image.header);
    const u32 stop = h.t_addr + ((static_cast<u32>(image.payload.size()) + 3u) & ~3u);
    cpu.ctx.gpr[31] = stop;
    ASSERT_EQ(cpu_run_guest_call(&cpu.ctx, h.pc0, stop, kBudget), 1);
    expect_passed();
}

TEST_F(HelloExeTest, SameEndStateTwice) {
    load();
    interp_exe_run(&cpu.ctx, kBudget);
    const CpuContext first = cpu.ctx;
    const u64 first_cycles = clock_now();
    restart();
    load();
    interp_exe_run(&cpu.ctx, kBudget);
    EXPECT_EQ(std::memcmp(first.gpr, cpu.ctx.gpr, sizeof first.gpr), 0);
    EXPECT_EQ(first.hi, cpu.ctx.hi);
    EXPECT_EQ(first.lo, cpu.ctx.lo);
    EXPECT_EQ(first_cycles, clock_now()) << "guest cycles are deterministic";
}

// The same instructions run either way, so the guest clock must agree.
TEST_F(HelloExeTest, WindowAndFallbackChainSpendTheSameCycles) {
    load();
    interp_exe_run(&cpu.ctx, kBudget);
    const u64 chain_cycles = clock_now();
    const HelloResults chain = results();
    restart();
    load();
    const PsxExeHeaderFields h = exe_header_fields(image.header);
    const u32 stop = h.t_addr + ((static_cast<u32>(image.payload.size()) + 3u) & ~3u);
    cpu.ctx.gpr[31] = stop;
    ASSERT_EQ(cpu_run_guest_call(&cpu.ctx, h.pc0, stop, kBudget), 1);
    EXPECT_EQ(clock_now(), chain_cycles);
    EXPECT_EQ(std::memcmp(&chain, &results(), sizeof chain), 0);
}

#else
FIXTURE_MISSING(HelloExeTest, "the hello sample program (KELVANE_HELLO_EXE)")
#endif

}  // namespace
}  // namespace hello_exe_test
