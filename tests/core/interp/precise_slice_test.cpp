// Precise slices: whether a block is sliced (the interrupt horizon against the
// block and the margin, the always switch, a deliverable interrupt), where a
// slice stops, and the delivery before the block's first instruction.
#include "config/env_switch.h"
#include "core/clock/timers.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/resume.h"
#include "core/cpu/safe_point.h"
#include "core/interp/precise_slice.h"
#include "interp_fixture.h"
#include "shell/startup/exit_trace.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace mips;

namespace precise_slice_test {
namespace {

constexpr u32 kBlock = 0x80030000u;  // game image, no compiled entries
constexpr u32 kOutside = 0x80100000u;  // outside the image: dispatchable
constexpr u32 T0 = 8;
constexpr u32 kTimer0 = 0x1F801100u;
constexpr u32 kIrqTimer0 = 1u << 4;

struct Delivery {
    u32 pc, reason, t0;
};
std::vector<Delivery> deliveries;

// The safe point stands in for the exception: it notes what it saw and
// acknowledges the interrupt.
void take_interrupt(CpuContext* ctx, u32) {
    deliveries.push_back({ctx->pc, cpu_resume_reason(), ctx->gpr[T0]});
    irq_set_stat(0);
}

class PreciseSlice : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        for (const char* name : {"PSX_PRECISE_SLICE", "PSX_PRECISE_ALWAYS", "PSX_PRECISE_MARGIN"}) unsetenv(name);
        env_cache_reset();
        precise_slice_reset();
        deliveries.clear();
        cpu_safe_point_set_test_hook(take_interrupt);
        // Twenty counting instructions, then a jump out of the image.
        std::vector<u32> words(20, addiu(T0, T0, 1));
        for (u32 i = 0; i < words.size(); ++i) put(kBlock + 4 * i, {words[i]});
        put(kBlock + 80, {j(kOutside), NOP});
    }
    void TearDown() override {
        cpu_safe_point_set_test_hook(nullptr);
        for (const char* name : {"PSX_PRECISE_SLICE", "PSX_PRECISE_ALWAYS", "PSX_PRECISE_MARGIN"}) unsetenv(name);
        env_cache_reset();
        precise_slice_reset();
    }
    static void switches(const char* slice, const char* always, const char* margin) {
        for (auto [name, value] : {std::pair{"PSX_PRECISE_SLICE", slice}, std::pair{"PSX_PRECISE_ALWAYS", always},
                                   std::pair{"PSX_PRECISE_MARGIN", margin}})
            if (value) setenv(name, value, 1);
        env_cache_reset();
        cpu_precise_slice_init();
    }
    // Root counter 0 raises its interrupt about `cycles` from now.
    static void timer_irq_in(u32 cycles) {
        mem_write32(0x1F801074u, kIrqTimer0);
        mem_write32(kTimer0 + 8, cycles);
        mem_write32(kTimer0 + 4, 0x0010);  // interrupt at the target, counter reset
    }
};

TEST_F(PreciseSlice, SwitchIsOnOnlyWhenItBeginsWithOne) {
    struct Case {
        const char* value;
        int armed;
    };
    for (const Case c : {Case{"1", 1}, Case{"1yes", 1}, Case{"0", 0}, Case{"", 0}, Case{"true", 0}, Case{" 1", 0}}) {
        setenv("PSX_PRECISE_SLICE", c.value, 1);
        env_cache_reset();
        cpu_precise_slice_init();
        EXPECT_EQ(precise_slice_armed, c.armed) << '"' << c.value << '"';
    }
    unsetenv("PSX_PRECISE_SLICE");
    env_cache_reset();
    cpu_precise_slice_init();
    EXPECT_EQ(precise_slice_armed, 0);
    EXPECT_EQ(cpu_precise_slice(&cpu.ctx, kBlock, 20, 1), 0) << "off: not even forced";
}

TEST_F(PreciseSlice, BlockFarFromTheNextInterruptRunsCompiledUnlessTheMarginReachesIt) {
    switches("1", nullptr, nullptr);
    timer_irq_in(1000);
    const u32 horizon = clock_cycles_to_irq();
    ASSERT_GT(horizon, 900u);
    ASSERT_LE(horizon, 1020u);
    EXPECT_EQ(cpu_precise_slice(&cpu.ctx, kBlock, 20, 0), 0);
    EXPECT_EQ(reg(T0), 0u);
    EXPECT_EQ(precise_slice_record().slices, 0u);

    precise_slice_reset();
    switches("1", nullptr, "1000");
    EXPECT_EQ(cpu_precise_slice(&cpu.ctx, kBlock, 20, 0), 1);
    EXPECT_EQ(reg(T0), 20u);
    EXPECT_EQ(cpu.ctx.pc, kOutside);
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(PreciseSlice, MarginThatIsNotAPositiveNumberCountsAsZero) {
    for (const char* margin : {"-5", "", "x"}) {
        precise_slice_reset();
        switches("1", nullptr, margin);
        timer_irq_in(1000);
        EXPECT_EQ(cpu_precise_slice(&cpu.ctx, kBlock, 20, 0), 0) << '"' << margin << '"';
    }
}

TEST_F(PreciseSlice, AlwaysSlicesAndStopsAtTheFirstTransferToADispatchablePc) {
    switches("1", "1", nullptr);
    // A branch within the image does not stop the slice; the jump out does.
    put(kBlock + 8, {beq(0, 0, 2), NOP});  // to kBlock + 20
    EXPECT_EQ(cpu_precise_slice(&cpu.ctx, kBlock, 4, 0), 1);
    EXPECT_EQ(cpu.ctx.pc, kOutside);
    const PreciseSliceRecord& r = precise_slice_record();
    EXPECT_EQ(r.start_pc, kBlock);
    EXPECT_EQ(r.start_word, addiu(T0, T0, 1));
    EXPECT_EQ(r.reason, SLICE_STOP_DISPATCHABLE);
    EXPECT_EQ(r.exit_pc, kOutside);
    EXPECT_EQ(r.exit_in_game, 0);
    EXPECT_EQ(r.exit_dispatchable, 1);
    EXPECT_EQ(r.iterations, 2u + 1u + 15u + 1u) << "two adds, the branch, fifteen adds, the jump";
    EXPECT_EQ(reg(T0), 17u);
}

// The exit line's dirty instructions are the instructions the run's slices
// stepped, over every slice; its iteration count is the last slice's.
TEST_F(PreciseSlice, ExitLineCountsTheInstructionsOfEverySlice) {
    switches("1", "1", nullptr);
    EXPECT_EQ(cpu_precise_slice(&cpu.ctx, kBlock, 4, 0), 1);  // twenty adds, the jump and its delay slot
    put(kBlock + 8, {beq(0, 0, 2), NOP});                       // the second slice skips two adds
    EXPECT_EQ(cpu_precise_slice(&cpu.ctx, kBlock, 4, 0), 1);
    EXPECT_EQ(precise_slice_record().instructions, 21u + 19u);

    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    cpu.ctx.pc = kOutside;
    shell_write_completion_lines(out, &cpu.ctx);
    std::rewind(out);
    char text[512] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    EXPECT_NE(std::string(text, n).find("[slice diag] slice_fired=2 slice_irq_taken=0 dirty_insns=40 exit_pc=0x80100000 "
                                        "reason=1 iter=19 "),
              std::string::npos)
        << text;
}

TEST_F(PreciseSlice, DeliverableInterruptIsTakenBeforeTheFirstInstruction) {
    switches("1", nullptr, nullptr);
    irq_set_mask(kIrqTimer0);
    irq_set_stat(kIrqTimer0);
    cpu.ctx.cop0[CPU_COP0_SR] = 0x401u;  // IEc and IM2
    EXPECT_EQ(cpu_precise_slice(&cpu.ctx, kBlock, 20, 0), 1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].pc, kBlock);
    EXPECT_EQ(deliveries[0].reason, static_cast<u32>(RESUME_PRECISE_SLICE));
    EXPECT_EQ(deliveries[0].t0, 0u);
    const PreciseSliceRecord& r = precise_slice_record();
    EXPECT_EQ(r.deliverable_at_entry, 1);
    EXPECT_EQ(r.delivery_pc, kBlock);
    EXPECT_EQ(r.delivery_stat, kIrqTimer0);
    EXPECT_EQ(r.delivery_sr, 0x401u);
    EXPECT_EQ(r.deliveries, 1u);
    EXPECT_EQ(reg(T0), 20u);
    EXPECT_EQ(cpu.ctx.pc, kOutside);
}

TEST_F(PreciseSlice, InterruptMaskedBySrIsNotDelivered) {
    switches("1", nullptr, nullptr);
    irq_set_mask(kIrqTimer0);
    irq_set_stat(kIrqTimer0);
    for (u32 sr : {0x400u, 0x001u}) {  // IEc clear; IM2 clear
        cpu.ctx.cop0[CPU_COP0_SR] = sr;
        reg(T0) = 0;
        cpu_precise_slice(&cpu.ctx, kBlock, 20, 1);
        EXPECT_TRUE(deliveries.empty()) << std::hex << sr;
        EXPECT_EQ(reg(T0), 20u);
    }
}

}  // namespace
}  // namespace precise_slice_test
