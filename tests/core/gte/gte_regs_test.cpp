// Register moves: canonical forms, the FIFO and colour conversions, LZCR,
// FLAG writes and the resync after direct writes.
#include "gte_fixture.h"

namespace gte_test {
namespace {

using GteRegs = GteTest;

// The low half decides the result: VZ0 given 0x12348000 keeps 0x8000 and sign-extends it to
// 0xFFFF8000, while OTZ and the SZ registers zero-extend, so 0xFFFF8000 becomes 0x8000. The packed
// and 32-bit registers keep the whole word.
TEST_F(GteRegs, DataWritesStoreCanonicalForms) {
    struct Case {
        u32 index, written, read;
    } cases[] = {
        {VZ0, 0x12348000, 0xFFFF8000},  {VZ2, 0x00017FFF, 0x00007FFF}, {IR0, 0x0000FFFF, 0xFFFFFFFF},
        {OTZ, 0xFFFF8000, 0x00008000},  {SZ1, 0x1234FFFF, 0x0000FFFF}, {SZ3, 0x80000001, 0x00000001},
        {VXY1, 0x80017FFF, 0x80017FFF}, {RGB0, 0xDEADBEEF, 0xDEADBEEF}, {RES1, 0xCAFEF00D, 0xCAFEF00D},
        {MAC2, 0x80000000, 0x80000000},
    };
    for (const auto& k : cases) {
        d(k.index, k.written);
        EXPECT_EQ(rd(k.index), k.read) << "data register " << k.index;
        // The array itself must hold the canonical word, so the conversion has to happen on the
        // write and not only in the read.
        EXPECT_EQ(ctx.gte_data[k.index], k.read) << "stored word of " << k.index;
    }
    EXPECT_EQ(rd(32), 0u);
    // Comparing the whole context byte by byte also catches an out-of-range write that lands in a
    // field next to the register arrays.
    const CpuContext before = ctx;
    d(32, 0xFFFFFFFF);
    c(40, 0xFFFFFFFF);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << "indices above 31 are ignored";
}

TEST_F(GteRegs, ControlWritesSignExtendTheHalfWordRegisters) {
    // The written word has bit 15 and bit 16 set. A half-word register drops bit 16 and extends
    // bit 15, giving 0xFFFF8000; the 32-bit registers in the second loop keep both.
    for (u32 i : {RT33, L33, LB3, H, DQA, ZSF3, ZSF4}) {
        c(i, 0x00018000);
        EXPECT_EQ(rc(i), 0xFFFF8000u) << "control register " << i;
    }
    for (u32 i : {RT11_12, TRX, RBK, OFX, DQB}) {
        c(i, 0x00018000);
        EXPECT_EQ(rc(i), 0x00018000u) << "control register " << i;
    }
    EXPECT_EQ(rc(33), 0u);
}

TEST_F(GteRegs, FlagWritesKeepBits12To30AndDeriveBit31) {
    struct Case {
        u32 written, stored;
    } cases[] = {
        {0x00400000, 0x00400000},  // bit 22 alone does not raise bit 31
        {0x00080000, 0x00080000},  // nor do the colour bits 19-21
        {0x00002000, 0x80002000},  // bit 13 does
        {0x00000FFF, 0x00000000},  // the low 12 bits never survive
        {0x80000000, 0x00000000},  // bit 31 itself is derived
        {0xFFFFFFFF, 0xFFFFF000},
    };
    for (const auto& k : cases) {
        c(FLAG, k.written);
        EXPECT_EQ(rc(FLAG), k.stored) << std::hex << k.written;
    }
}

TEST_F(GteRegs, IrgbExpandsAndOrgbPacks) {
    // Each 5-bit field is multiplied by 0x80 on its way into IR1-IR3, so 31 becomes 0xF80. Bits
    // above 14 are dropped, which is why the read gives 0x7FFF.
    d(IRGB, 0xFFFF7FFF);
    EXPECT_EQ(ir(1), 0x0F80);
    EXPECT_EQ(ir(2), 0x0F80);
    EXPECT_EQ(ir(3), 0x0F80);
    EXPECT_EQ(rd(IRGB), 0x7FFFu);
    EXPECT_EQ(rd(ORGB), 0x7FFFu);

    // Three different fields prove the order: bits 0-4 go to IR1, 5-9 to IR2 and 10-14 to IR3.
    d(IRGB, 0x1 | (0x2 << 5) | (0x3 << 10));
    EXPECT_EQ(ir(1), 0x80);
    EXPECT_EQ(ir(2), 0x100);
    EXPECT_EQ(ir(3), 0x180);

    struct Case {
        s32 ir1;
        u32 field;
    } cases[] = {{-1, 0}, {0, 0}, {0x7F, 0}, {0x80, 1}, {0x0FFF, 31}, {0x7FFF, 31}, {-0x8000, 0}};
    // Packing divides by 0x80 and clamps to 0-31: 0x7F gives 0, 0x80 gives 1, 0x7FFF would give
    // 255 and stops at 31, and negative values give 0. IRGB reads the same packed value, so it
    // follows later IR writes too.
    for (const auto& k : cases) {
        d(IR1, static_cast<u32>(k.ir1));
        EXPECT_EQ(rd(ORGB) & 0x1F, k.field) << "IR1 " << k.ir1;
        EXPECT_EQ(rd(IRGB), rd(ORGB));
    }
    d(IR1, 0x0FFF);
    d(IR2, 0x200);
    d(IR3, 0x7FFF);
    const u32 packed = rd(ORGB);
    d(ORGB, 0x12345678);
    EXPECT_EQ(rd(ORGB), packed) << "a write to ORGB is discarded";
    EXPECT_EQ(packed, 31u | (4u << 5) | (31u << 10));
}

TEST_F(GteRegs, ScreenFifoPushesThroughSxyp) {
    // Each write to SXYP moves the older entries down by one, so after three pushes the first
    // value sits in SXY0 and nothing from before the test is left.
    d(SXYP, 1);
    d(SXYP, 2);
    d(SXYP, 3);
    EXPECT_EQ(rd(SXY0), 1u);
    EXPECT_EQ(rd(SXY1), 2u);
    EXPECT_EQ(rd(SXY2), 3u);
    EXPECT_EQ(rd(SXYP), 3u);
    d(SXY2, 9);
    EXPECT_EQ(rd(SXYP), 9u) << "SXYP mirrors SXY2";
    EXPECT_EQ(rd(SXY1), 2u) << "a write to SXY2 does not push";
    // Each SXY write leaves the register's shadow record plain for its value.
    auto noted = [](u32 r) {
        u32 value = 0;
        bool current = false;
        pgxp_shadow_peek(2, r, &current, &value, nullptr, nullptr, nullptr, nullptr);
        // 0xDEAD marks a record that is not current. No coordinate written here equals it, so such
        // a record fails the comparisons below.
        return current ? value : 0xDEADu;
    };
    EXPECT_EQ(noted(SXY0), 1u);
    EXPECT_EQ(noted(SXY1), 2u);
    EXPECT_EQ(noted(SXY2), 9u);
    EXPECT_EQ(noted(SXYP), 9u);
    // The register itself still takes the 5, but its shadow record keeps the earlier 1.
    pgxp_pause();
    d(SXY0, 5);
    EXPECT_EQ(noted(SXY0), 1u) << "not while the recording is paused";
}

TEST_F(GteRegs, LeadingBitCount) {
    struct Case {
        u32 lzcs, lzcr;
    } cases[] = {{0, 32},          {0xFFFFFFFF, 32}, {1, 31},          {0x80000000, 1},
                 {0x40000000, 1},  {0xC0000000, 2},  {0x7FFFFFFF, 1},  {0xFFFF0000, 16},
                 {0x0000FFFF, 16}, {0xFFFFFFFE, 31}};
    // LZCR counts the leading bits equal to bit 31, that bit included: 0xC0000000 gives 2,
    // 0x7FFFFFFF gives 1, and a word of equal bits gives 32.
    for (const auto& k : cases) {
        d(LZCS, k.lzcs);
        EXPECT_EQ(rd(LZCR), k.lzcr) << std::hex << k.lzcs;
        EXPECT_EQ(rd(LZCS), k.lzcs);
    }
    // The expected 31 comes from the last case, LZCS 0xFFFFFFFE, so that case must stay last or
    // this value must change with it.
    d(LZCR, 0);
    EXPECT_EQ(rd(LZCR), 31u) << "a write to LZCR is discarded";
}

TEST_F(GteRegs, SyncAndLoadStateRestoreCanonicalForms) {
    // Storing straight into the arrays bypasses the conversions of d and c, leaving words and
    // mirrors that disagree until gte_load_state rebuilds them.
    ctx.gte_data[VZ1] = 0x0001FFFF;
    ctx.gte_data[SZ2] = 0xFFFF0005;
    ctx.gte_data[IR1] = 0x00000FFF;
    ctx.gte_data[SXY2] = 0x00050006;
    ctx.gte_data[SXYP] = 0;
    ctx.gte_data[LZCS] = 1;
    ctx.gte_data[IRGB] = ctx.gte_data[ORGB] = 0;
    ctx.gte_ctrl[H] = 0x12348000;
    // Both counters are sampled before the load, because the checks at the end compare against
    // them.
    const u32 generation = gte_geom_generation();
    const u32 shadow_generation = pgxp_generation();
    gte_load_state(&ctx);
    EXPECT_EQ(ctx.gte_data[VZ1], 0xFFFFFFFFu);
    EXPECT_EQ(ctx.gte_data[SZ2], 5u);
    EXPECT_EQ(ctx.gte_data[SXYP], 0x00050006u);
    EXPECT_EQ(ctx.gte_data[LZCR], 31u);
    // IR1 0xFFF packs to 31 in the lowest field, replacing the zeros stored above.
    EXPECT_EQ(ctx.gte_data[IRGB], 31u);
    EXPECT_EQ(ctx.gte_data[ORGB], 31u);
    EXPECT_EQ(ctx.gte_ctrl[H], 0xFFFF8000u);
    EXPECT_EQ(pgxp_generation(), shadow_generation + 1) << "the shadow starts over";
    EXPECT_NE(gte_geom_generation(), generation) << "the screen-position cache starts over";
}

}  // namespace
}  // namespace gte_test
