// A root-counter interrupt that becomes due in the middle of a long compiled
// block: with precise slices the interrupt is taken at the exact instruction
// (the slice interprets the block), without them at the block's closing
// transfer, where compiled code checks for interrupts.
#include "game_machine_support.h"

#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "core/cpu/safe_point.h"
#include "core/interp/precise_slice.h"
#include "core/memory/bus.h"

#include <cstring>
#include <vector>

namespace precise_slice_compiled_test {
namespace {

constexpr u32 kRegA0 = 4, kRegSp = 29, kRegRa = 31;
constexpr u32 kReturn = 0x80012340u;
constexpr u32 kIrqTimer0 = 1u << 4;
constexpr u32 kBlockWords = 62;

std::vector<u32> taken;  // the pc each delivery resumed at

void note_delivery(CpuContext*, u32 next_pc) {
    if (!(irq_stat() & irq_mask())) return;
    taken.push_back(next_pc);
    irq_set_stat(0);
}

class SliceInCompiledCode : public GameMachine {
protected:
    void SetUp() override {
        GameMachine::SetUp();
        if (IsSkipped()) return;
        load(true);
        // dt_straight: addiu v0, a0, 1, then 59 times addiu v0, v0, 1.
        const u32 base = exe_header_fields(image.header).t_addr;
        for (u32 off = 0; off + 12 <= text.size(); off += 4) {
            u32 w[3];
            std::memcpy(w, text.data() + off, 12);
            if (w[0] == 0x24820001u && w[1] == 0x24420001u && w[2] == 0x24420001u) block = 0x80000000u | (base + off);
        }
        ASSERT_NE(block, 0u);
        ASSERT_TRUE(game_module_has_entry(block));
        taken.clear();
        cpu_safe_point_set_test_hook(note_delivery);
    }
    void TearDown() override {
        cpu_safe_point_set_test_hook(nullptr);
        GameMachine::TearDown();
    }
    // Timer 0 raises its interrupt about 40 cycles after the call starts.
    void call_with_timer() {
        ctx.gpr[kRegA0] = 0;
        ctx.gpr[kRegRa] = kReturn;
        ctx.gpr[kRegSp] = 0x80100000u;
        ctx.cop0[CPU_COP0_SR] = 0x401u;
        irq_set_mask(kIrqTimer0);
        irq_set_stat(0);
        mem_write32(0x1F801108u, 40);
        mem_write32(0x1F801104u, 0x0010);
        game_module_dispatch(&ctx, block);
    }
    u32 block = 0;
};

TEST_F(SliceInCompiledCode, WithSlicesTheInterruptIsTakenInsideTheBlock) {
    precise_slice_armed = 1;
    call_with_timer();
    const PreciseSliceRecord& s = precise_slice_record();
    ASSERT_EQ(taken.size(), 1u) << "slices " << s.slices << " reason " << s.reason << " iterations " << s.iterations
                                << std::hex << " exit " << s.exit_pc << " block " << block;
    EXPECT_GT(taken[0], block);
    EXPECT_LT(taken[0], block + 4 * (kBlockWords - 2)) << "before the closing jump";
    const PreciseSliceRecord& r = precise_slice_record();
    EXPECT_EQ(r.delivery_pc, taken[0]);
    EXPECT_EQ(r.start_pc, block);
    EXPECT_EQ(r.deliveries, 1u);
}

TEST_F(SliceInCompiledCode, WithoutSlicesTheInterruptWaitsForTheClosingTransfer) {
    precise_slice_armed = 0;
    call_with_timer();
    // The compiled block ran to its closing jump, and the interrupt, raised
    // in its middle, was taken once, at the first check after it: at the
    // return target.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], kReturn) << std::hex << taken[0] << " block " << block;
    EXPECT_EQ(ctx.pc, kReturn);
    EXPECT_EQ(precise_slice_record().slices, 0u);
}

}  // namespace
}  // namespace precise_slice_compiled_test
