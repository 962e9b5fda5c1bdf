/*
 * Tests how a CPU context starts out, reaches memory, is saved and loaded, and shows pending
 * interrupts in its COP0 Cause word. The snapshot tests fill one context, save it to a byte
 * vector, check bytes at fixed offsets and load the vector into a second context, so both the
 * layout and the round trip are pinned down. The timing section also depends on the global clock,
 * and the Cause test on the global interrupt registers, so the machine is reset before and after
 * each test.
 */
#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/cpu/irq.h"
#include "core/memory/bus.h"
#include "core/memory/io.h"
#include "core/test_machine.h"
#include "kelvane/abi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override { reset_machine(); }
    void TearDown() override { reset_machine(); }
};

TEST_F(ContextTest, AFreshContextIsZeroWithNoPendingLoad) {
    CpuContext ctx;
    // The garbage fill makes a field that the init forgets show up as nonzero; stack memory that
    // happened to be zero would hide it.
    std::memset(&ctx, 0xA5, sizeof ctx);
    cpu_context_init(&ctx);
    for (u32 r : ctx.gpr) EXPECT_EQ(r, 0u);
    for (u8 a : ctx.load_absorb) EXPECT_EQ(a, 0);
    // "None" needs its own value because 0 is itself a register number.
    EXPECT_EQ(ctx.load_pending_reg, CPU_NO_REG);
    EXPECT_EQ(ctx.load_absorb_index, 0);
    EXPECT_EQ(ctx.load_fudge, 0);
    EXPECT_EQ(ctx.mem.read32, &mem_read32);
    EXPECT_EQ(ctx.mem.write8, &mem_write8);
    cpu_context_set_reset_vector(&ctx);
    // The MIPS reset vector lies in ROM, and SR starts with only bit 22 (BEV) set, which keeps the
    // exception vectors in ROM as well.
    EXPECT_EQ(ctx.pc, 0xBFC00000u);
    EXPECT_EQ(ctx.cop0[CPU_COP0_SR], 0x00400000u);
}

TEST_F(ContextTest, MemorySlotsReachTheBus) {
    TestCpu cpu;
    cpu.ctx.mem.write32(0x80000040u, 0x01020304u);
    // RAM is little-endian: the word is stored as 04 03 02 01, so the halfword at offset 2 is
    // 0x0102 and the byte write at offset 0 replaces the 04.
    EXPECT_EQ(cpu.ctx.mem.read16(0x80000042u), 0x0102u);
    cpu.ctx.mem.write8(0x80000040u, 0xFF);
    EXPECT_EQ(cpu.ctx.mem.read32(0x80000040u), 0x010203FFu);
}

// Each bank gets its own base value and each register its own number, so a swapped bank or shifted
// index changes the saved bytes. Even gpr 0 is nonzero here.
void fill_registers(CpuContext& ctx) {
    for (u32 i = 0; i < 32; ++i) {
        ctx.gpr[i] = 0x1000 + i;
        ctx.cop0[i] = 0x2000 + i;
        ctx.gte_data[i] = 0x3000 + i;
        ctx.gte_ctrl[i] = 0x4000 + i;
    }
    ctx.pc = 0x80010000u;
    ctx.hi = 0xAAAA;
    ctx.lo = 0xBBBB;
}

TEST_F(ContextTest, CpuSectionIs524BytesInFieldOrder) {
    TestCpu a;
    fill_registers(a.ctx);
    // LZCR is written as the GTE derives it from LZCS; keep the pair consistent.
    a.ctx.gte_data[31] = cpu_lzcr_of(a.ctx.gte_data[30]);
    std::vector<u8> section(CPU_SECTION_SIZE);
    cpu_save_state(&a.ctx, section.data());
    // 32 gprs take 128 bytes, pc, hi and lo 12, then cop0 starts at 140, the GTE data registers at
    // 268 and the control registers at 396, which ends at 396 + 128 = 524.
    EXPECT_EQ(CPU_SECTION_SIZE, 524u);
    EXPECT_EQ(section[0], 0x00);  // gpr 0 = 0x1000, little-endian
    EXPECT_EQ(section[1], 0x10);
    EXPECT_EQ(section[128], 0x00);  // pc
    EXPECT_EQ(section[131], 0x80);
    EXPECT_EQ(section[140], 0x00);  // cop0 0 = 0x2000
    EXPECT_EQ(section[141], 0x20);
    EXPECT_EQ(section[396 + 4 * 31], 0x1F);  // gte_ctrl 31 = 0x401F
    EXPECT_EQ(section[396 + 4 * 31 + 1], 0x40);

    TestCpu b;
    // The size must match exactly: one byte fewer and one byte more are both refused.
    EXPECT_FALSE(cpu_load_state(&b.ctx, section.data(), 523));
    std::vector<u8> longer = section;
    longer.push_back(0);
    EXPECT_FALSE(cpu_load_state(&b.ctx, longer.data(), 525));
    EXPECT_EQ(b.ctx.pc, 0u) << "a refused section applies nothing";
    ASSERT_TRUE(cpu_load_state(&b.ctx, section.data(), 524));
    EXPECT_EQ(std::memcmp(&a.ctx, &b.ctx, CPU_SNAPSHOT_BLOCK_SIZE), 0);
    EXPECT_EQ(b.ctx.mem.read32, &mem_read32) << "the callbacks are never part of a snapshot";
}

TEST_F(ContextTest, TimingSectionKeepsReadyCyclesRelative) {
    TestCpu a;
    // The clock stands at 1000, so the section should hold 1300 - 1000 = 300 cycles for the GTE
    // and 0, not -100, for the multiplier.
    clock_add_batched(1000);
    a.ctx.gte_ready_cycle = 1300;    // a GTE command still running
    a.ctx.muldiv_ready_cycle = 900;  // already in the past
    a.ctx.load_absorb[9] = 4;
    a.ctx.load_absorb_index = 9;
    a.ctx.load_fudge = 32;
    a.ctx.load_pending_reg = 8;
    a.ctx.load_pending_absorb = 0x105;
    std::vector<u8> section(CPU_TIMING_SECTION_SIZE);
    cpu_timing_save(&a.ctx, section.data());
    // 300 is 0x012C, stored as 0x2C (44) and then 1.
    EXPECT_EQ(section[0], 44);  // 300 little-endian
    EXPECT_EQ(section[1], 1);
    EXPECT_EQ(section[4], 0);   // past: 0
    EXPECT_EQ(section[8 + 9], 4);
    EXPECT_EQ(section[41], 9);
    EXPECT_EQ(section[42], 32);
    EXPECT_EQ(section[43], 8);
    EXPECT_EQ(section[44], 5);
    EXPECT_EQ(section[45], 1);

    // Loading at a different clock time tells relative from absolute storage: the GTE becomes
    // ready at 50000 + 300, and the finished multiplier at the current cycle.
    clock_reset();
    clock_add_batched(50000);
    TestCpu b;
    ASSERT_TRUE(cpu_timing_load(&b.ctx, section.data(), CPU_TIMING_SECTION_SIZE));
    EXPECT_EQ(b.ctx.gte_ready_cycle, 50300u) << "again 300 cycles from done";
    EXPECT_EQ(b.ctx.muldiv_ready_cycle, 50000u);
    EXPECT_EQ(b.ctx.load_absorb[9], 4);
    EXPECT_EQ(b.ctx.load_pending_reg, 8);
    EXPECT_EQ(b.ctx.load_pending_absorb, 0x105u);
    EXPECT_TRUE(cpu_timing_take_applied_flag());
    // Taking the flag clears it, so one load is reported once.
    EXPECT_FALSE(cpu_timing_take_applied_flag());
}

TEST_F(ContextTest, TimingSectionOfAnotherSizeIsSkipped) {
    TestCpu a;
    // The section is all zero, so this 7 would be lost if a refused section were applied even in
    // part.
    a.ctx.load_absorb[3] = 7;
    std::vector<u8> section(CPU_TIMING_SECTION_SIZE + 4, 0);
    EXPECT_FALSE(cpu_timing_load(&a.ctx, section.data(), CPU_TIMING_SECTION_SIZE + 4));
    EXPECT_FALSE(cpu_timing_load(&a.ctx, section.data(), CPU_TIMING_SECTION_SIZE - 1));
    EXPECT_EQ(a.ctx.load_absorb[3], 7) << "the fields stay as they were";
    EXPECT_FALSE(cpu_timing_take_applied_flag());
}

TEST_F(ContextTest, TimingSectionWithAnOutOfRangeRegisterIsSkipped) {
    TestCpu a;
    std::vector<u8> section(CPU_TIMING_SECTION_SIZE);
    cpu_timing_save(&a.ctx, section.data());
    // The rest of the section is as saved, so only the range check on this byte can cause the
    // refusal.
    section[43] = 33;  // load_pending_reg past "none"
    EXPECT_FALSE(cpu_timing_load(&a.ctx, section.data(), CPU_TIMING_SECTION_SIZE));
    EXPECT_EQ(a.ctx.load_pending_reg, CPU_NO_REG);
}

TEST_F(ContextTest, CauseBit10MirrorsPendingInterrupts) {
    TestCpu cpu;
    cpu.ctx.cop0[CPU_COP0_CAUSE] = 0x300;  // software bits stay as they are
    struct Step {
        const char* name;
        void (*apply)();
        bool pending;
    };
    // The steps build on each other, so their order matters. After the VBlank acknowledge, which
    // clears the bits written as 0, only the CD-ROM request is left; mask 1 hides it and mask 5
    // (bits 0 and 2) lets it through.
    const Step steps[] = {
        {"raise_masked", [] { irq_raise(IRQ_VBLANK, 0); }, false},
        {"unmask", [] { mem_write32(0x1F801074, 1); }, true},
        {"raise_other_masked", [] { irq_raise(IRQ_CDROM, 0); }, true},
        {"ack_vblank", [] { mem_write32(0x1F801070, ~1u); }, false},
        {"unmask_cdrom", [] { mem_write16(0x1F801074, 0x5); }, true},
        {"mask_all", [] { mem_write8(0x1F801074, 0); }, false},
        {"bit_11_never_counts", [] { irq_set_mask(0x800); irq_set_stat(0x800); irq_update_cause(); }, false},
        {"reset", [] { irq_set_mask(1); irq_set_stat(1); irq_reset(); }, false},
    };
    for (const Step& s : steps) {
        s.apply();
        EXPECT_EQ((cpu.ctx.cop0[CPU_COP0_CAUSE] >> 10) & 1u, s.pending ? 1u : 0u) << s.name;
        EXPECT_EQ(cpu.ctx.cop0[CPU_COP0_CAUSE] & 0x300u, 0x300u) << s.name;
    }
    irq_set_stat(1);
    irq_set_mask(1);
    // Cause is cleared by hand, so the 0x400 below can only come from the call that publishes the
    // pointer.
    cpu.ctx.cop0[CPU_COP0_CAUSE] = 0;
    irq_set_cause_pointer(&cpu.ctx.cop0[CPU_COP0_CAUSE]);
    EXPECT_EQ(cpu.ctx.cop0[CPU_COP0_CAUSE], 0x400u) << "publishing recomputes at once";
}

}  // namespace
