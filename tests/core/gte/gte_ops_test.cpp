// The arithmetic commands: results, 44-bit accumulation, saturation and the
// FLAG bits, one table row or small scenario per behaviour.
#include "gte_fixture.h"

#include <cstdio>
#include <string>

namespace gte_test {
namespace {

using GteOps = GteTest;

// Loads registers, runs one command and compares MAC, IR, the colour FIFO and FLAG with values
// worked out by hand. In the matrix and colour commands a sum goes to MAC, shifted right by 12
// when kSf is set, and from there clamped to IR; colour commands also push MAC / 16 as bytes into
// RGB2. Most tests run several commands on one context, so later steps use registers left by
// earlier ones. One test instead compares whole commands with the sequence of their stages, and a
// parameterised one checks that old FLAG bits are dropped.
constexpr u32 kRgbc = 0x30FF4080;  // R 0x80, G 0x40, B 0xFF, CODE 0x30

TEST_F(GteOps, SquareShiftsAndSaturates) {
    struct Case {
        u32 bits;
        s32 in[3];
        s32 mac[3];
        s32 ir[3];
        u32 flag;
    } cases[] = {
        {0, {3, -4, 0x7FFF}, {9, 16, 0x3FFF0001}, {9, 16, 0x7FFF}, 0x00400000},
        {kSf, {3, -4, 0x1000}, {0, 0, 0x1000}, {0, 0, 0x1000}, 0},
        {0, {0x7FFF, 0x100, -0x8000}, {0x3FFF0001, 0x10000, 0x40000000}, {0x7FFF, 0x7FFF, 0x7FFF}, 0x81C00000},
    };
    // IR holds at most 0x7FFF, so 0x7FFF squared stays whole in MAC but is clamped in IR. Clamping
    // IR1 or IR2 raises the summary bit 31 and clamping IR3 alone does not, hence 0x00400000 in
    // the first row and 0x81C00000 in the last.
    for (const auto& k : cases) {
        irs(k.in[0], k.in[1], k.in[2]);
        run(cmd(0x28, k.bits));
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(mac(n + 1), k.mac[n]) << "MAC" << n + 1;
            EXPECT_EQ(ir(n + 1), k.ir[n]) << "IR" << n + 1;
        }
        EXPECT_EQ(flag(), k.flag);
    }
}

TEST_F(GteOps, OuterProductUsesTheRotationDiagonal) {
    // The 99s are decoys that would show up if an off-diagonal element were read. With diagonal 2,
    // 3, 4 and IR 5, 6, 7, MAC1 is 7 * 3 - 6 * 4 = -3 and MAC2 is 5 * 4 - 7 * 2 = 6.
    matrix(0, {2, 99, 99, 99, 3, 99, 99, 99, 4});
    irs(5, 6, 7);
    run(cmd(0x0C, kLm));
    EXPECT_EQ(mac(1), -3);
    EXPECT_EQ(mac(2), 6);
    EXPECT_EQ(mac(3), -3);
    EXPECT_EQ(ir(1), 0);
    EXPECT_EQ(ir(2), 6);
    EXPECT_EQ(ir(3), 0);
    EXPECT_EQ(flag(), 0x81400000u) << "IR1 and IR3 clamped at the lm limit";
}

TEST_F(GteOps, MvmvaSelectionsAndTranslation) {
    identity(0);
    c(TRX, 1);
    c(TRY, 2);
    c(TRZ, 3);
    vec(0, 10, -20, 30);
    // The translation is scaled by 0x1000 before the products are added, so after the shift it
    // counts in whole units: 1 + 10 = 11 and 2 - 20 = -18.
    run(mvmva(0, 0, 0, kSf));
    EXPECT_EQ(mac(1), 11);
    EXPECT_EQ(mac(2), -18);
    EXPECT_EQ(mac(3), 33);
    EXPECT_EQ(ir(2), -18);
    EXPECT_EQ(flag(), 0u);

    // Light matrix times the IR vector, background colour, no shift.
    matrix(8, {1, 2, 3, 0, 1, 0, -1, 0, 0});
    c(RBK, 100);
    c(GBK, 0);
    c(BBK, -1);
    irs(10, 20, 30);
    // Without the shift the background colour stays multiplied by 0x1000. MAC1 is therefore 409600
    // + 10 + 40 + 90, far above the IR limit, while MAC3, -4106, still fits.
    run(mvmva(1, 3, 1, 0));
    EXPECT_EQ(mac(1), 100 * 0x1000 + 10 + 40 + 90);
    EXPECT_EQ(mac(2), 20);
    EXPECT_EQ(mac(3), -0x1000 - 10);
    EXPECT_EQ(ir(1), 0x7FFF);
    EXPECT_EQ(ir(3), -0x100A);
    EXPECT_EQ(flag(), 0x81000000u);

    // No translation (cv 3), light colour matrix, V1.
    matrix(16, {0x1000, 0x1000, 0, 0, 0, 0x2000, 0, 0, 0});
    vec(1, 5, 6, 7);
    run(mvmva(2, 1, 3, kSf | kLm));
    EXPECT_EQ(mac(1), 11);
    EXPECT_EQ(mac(2), 14);
    EXPECT_EQ(mac(3), 0);
}

TEST_F(GteOps, MvmvaGarbageMatrix) {
    // Row 1 = (-R << 4, R << 4, IR0), row 2 = RT13 three times, row 3 = RT22.
    matrix(0, {0, 0, 7, 0, -2, 0, 0, 0, 0});
    // R is 0x10, so R << 4 is 0x100. With V0 (1, 2, 3) and IR0 5 the first row gives -0x100 +
    // 0x200 + 15, the second 7 * (1 + 2 + 3) and the third -2 * 6.
    d(RGBC, 0x00000010);
    d(IR0, 5);
    vec(0, 1, 2, 3);
    run(mvmva(3, 0, 3, 0));
    EXPECT_EQ(mac(1), -0x100 + 0x200 + 15);
    EXPECT_EQ(mac(2), 42);
    EXPECT_EQ(mac(3), -12);
    EXPECT_EQ(ir(3), -12);
}

TEST_F(GteOps, MvmvaFarColourDropsTheFirstColumnButKeepsItsFlags) {
    matrix(0, {0x1000, 0x1000, 0x2000, 0, 0, 0, 0, 0, 0});
    vec(0, 1, 1, 2);
    c(RFC, 100);
    // The sum is 0x1000 * 1 + 0x2000 * 2 = 0x5000, or 5 after the shift. Neither the far colour of
    // 100 nor the first product appears in it.
    run(mvmva(0, 0, 2, kSf));
    EXPECT_EQ(mac(1), 5) << "only the second and third columns";
    EXPECT_EQ(ir(1), 5);
    EXPECT_EQ(mac(2), 0);
    EXPECT_EQ(flag(), 0u);

    // The dropped sum FC*0x1000 + M11*VX overflows 44 bits and wraps
    // negative: the MAC1 overflow and IR1 saturation flags remain.
    vec(0, 0x7FFF, 1, 2);
    c(RFC, 0x7FFFFFFF);
    run(mvmva(0, 0, 2, kSf | kLm));
    EXPECT_EQ(mac(1), 5);
    EXPECT_EQ(ir(1), 5);
    EXPECT_EQ(flag(), 0xC1000000u);
}

TEST_F(GteOps, AccumulationWrapsTo44BitsAfterEachAddition) {
    matrix(0, {0x7FFF, -0x8000, 0, 0, 0, 0, 0, 0, 0});
    c(TRX, 0x7FFFFFFF);
    vec(0, 0x7FFF, 0x7FFF, 0);
    // The two wraps cancel, so the result is that of exact arithmetic: 2^43 - 0x1000 - 0x7FFF,
    // shifted right by 12. The flags stay set although the final value fits.
    run(mvmva(0, 0, 0, kSf));
    // TR*0x1000 + M11*VX passes 2^43 (flag 30) and wraps negative; adding
    // M12*VY then passes -2^43 (flag 27) and wraps back.
    EXPECT_EQ(mac(1), 0x7FFFFFF7);
    EXPECT_EQ(ir(1), 0x7FFF);
    EXPECT_EQ(flag(), 0xC9000000u);
}

TEST_F(GteOps, AverageZ) {
    struct Case {
        u32 op;
        s32 zsf;
        u32 sz[4];
        s32 mac0;
        u32 otz, flag;
    } cases[] = {
        {0x2D, 1365, {9999, 100, 200, 300}, 819000, 199, 0},
        {0x2E, 0x100, {0x1000, 0x1000, 0x1000, 0x1000}, 0x400000, 0x400, 0},
        {0x2D, 0x7FFF, {0, 0xFFFF, 0xFFFF, 0xFFFF}, 2147188739, 0xFFFF, 0x80050000},
        {0x2D, -1, {0, 1, 0, 0}, -1, 0, 0x80040000},
        {0x2E, -0x8000, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 0x20000, 0x20, 0x80008000},  // low 32 bits
    };
    // The first row shows that AVSZ3 ignores SZ0: 1365 * 600 = 819000, and divided by 4096 that is
    // 199. OTZ comes from the low 32 bits of the sum. In the last row these are 0x20000, so OTZ is
    // 0x20 and raises no clamp flag although the true sum is negative.
    for (const auto& k : cases) {
        c(k.op == 0x2D ? ZSF3 : ZSF4, static_cast<u32>(k.zsf));
        for (int i = 0; i < 4; ++i) d(SZ0 + i, k.sz[i]);
        run(cmd(k.op));
        EXPECT_EQ(mac(0), k.mac0) << "zsf " << k.zsf;
        EXPECT_EQ(rd(OTZ), k.otz) << "zsf " << k.zsf;
        EXPECT_EQ(flag(), k.flag) << "zsf " << k.zsf;
    }
}

TEST_F(GteOps, GeneralPurposeInterpolation) {
    d(RGBC, 0xAB000000);
    d(RGB0, 0x11);
    d(RGB1, 0x22);
    d(RGB2, 0x33);
    d(IR0, 0x1000);
    irs(0x100, 0x200, -0x100);
    // IR0 is 1.0 here, so MAC equals IR. A push moves the FIFO down by one, takes the code byte
    // 0xAB from RGBC and divides MAC by 16: 0x10, 0x20 and -0x10, the last clamped to 0.
    run(cmd(0x3D, kSf));
    EXPECT_EQ(mac(1), 0x100);
    EXPECT_EQ(mac(3), -0x100);
    EXPECT_EQ(ir(3), -0x100);
    EXPECT_EQ(rd(RGB0), 0x22u);
    EXPECT_EQ(rd(RGB1), 0x33u);
    EXPECT_EQ(rd(RGB2), 0xAB002010u) << "blue saturates to 0";
    EXPECT_EQ(flag(), 0x00080000u) << "colour saturation does not raise bit 31";

    d(MAC1, 100);
    d(MAC2, 0);
    d(MAC3, 0);
    d(IR0, 3);
    irs(2, 0, 0);
    // Without kSf the old MAC1 is added unscaled: 100 + 3 * 2.
    run(cmd(0x3E));
    EXPECT_EQ(mac(1), 106) << "GPL adds to the MAC";
}

TEST_F(GteOps, GplHasNo44BitOverflowTest) {
    d(MAC1, 0x7FFFFFFF);
    d(MAC2, 0);
    d(MAC3, 0);
    d(IR0, 0x1000);
    irs(0x10, 0, 0);
    // The sum is 0x7FFFFFFF + 0x10 = 0x8000000F. As a signed 32-bit value it is negative, so IR1
    // goes to its lower limit and red to 0, and both clamps are flagged.
    run(cmd(0x3E, kSf));
    EXPECT_EQ(rd(MAC1), 0x8000000Fu) << "the low 32 bits of the shifted sum";
    EXPECT_EQ(ir(1), -0x8000);
    EXPECT_EQ(flag() & 0x7E000000u, 0u) << "no MAC overflow flag";
    EXPECT_EQ(flag(), 0x81200000u);
}

TEST_F(GteOps, NormalColourLightsColoursAndPushes) {
    identity(8);   // light matrix
    identity(16);  // light colour matrix
    c(RBK, 0x10);
    c(GBK, 0x20);
    c(BBK, 0x30);
    d(RGBC, kRgbc);
    vec(0, 0x800, 0x400, 0x200);
    vec(1, 0, 0, 0);
    vec(2, 0x1000, 0x1000, 0x1000);

    // Both matrices are identity, so the vector passes through and the background colour is added:
    // 0x800 + 0x10 = 0x810, pushed as 0x81.
    run(cmd(0x1E, kSf));  // NCS
    EXPECT_EQ(ir(1), 0x810);
    EXPECT_EQ(ir(3), 0x230);
    EXPECT_EQ(rd(RGB2), 0x30234281u);
    EXPECT_EQ(flag(), 0u);

    // V1 is zero and shows the background colour alone, 01 02 03. V2 gives 0x101 and more for each
    // byte, so all three are clamped to 0xFF.
    run(cmd(0x20, kSf));  // NCT
    EXPECT_EQ(rd(RGB0), 0x30234281u);
    EXPECT_EQ(rd(RGB1), 0x30030201u);
    EXPECT_EQ(rd(RGB2), 0x30FFFFFFu);
    EXPECT_EQ(flag(), 0x00380000u) << "all three colour bytes of V2 saturate";

    // The colour byte is used as R << 4, so red is 0x800 * 0x810 >> 12 = 0x408.
    run(cmd(0x1B, kSf));  // NCCS: times the RGBC colour
    EXPECT_EQ(mac(1), 0x408);
    EXPECT_EQ(mac(2), 0x108);
    EXPECT_EQ(mac(3), 0x22D);
    EXPECT_EQ(rd(RGB2), 0x30221040u);

    // The light matrix is identity, so V0 and the IR it leads to are the same. Loading V0's values
    // into IR lets CC start after the light stage and reach the NCCS result.
    irs(0x800, 0x400, 0x200);
    run(cmd(0x1C, kSf));  // CC: colour stage and multiply on IR
    EXPECT_EQ(mac(1), 0x408);
    EXPECT_EQ(mac(3), 0x22D);
    EXPECT_EQ(rd(RGB2), 0x30221040u);

    irs(0x1000, 0x800, -0x100);
    run(cmd(0x29, kSf));  // DCPL with IR0 0: the colour times IR
    EXPECT_EQ(mac(1), 0x800);
    EXPECT_EQ(mac(2), 0x200);
    EXPECT_EQ(mac(3), -0xFF);
    EXPECT_EQ(rd(RGB2), 0x30002080u);
    EXPECT_EQ(flag(), 0x00080000u);

    d(IR0, 0x1000);
    c(RFC, 0x900);
    c(GFC, 0x100);
    c(BFC, 0x7000);
    // At IR0 1.0 the result should be the far colour, but the difference is rounded down to whole
    // units before it is added back. Blue starts at 557.8125, the difference 28114.1875 becomes
    // 28114, and the sum 28671.8125 is cut to 0x6FFF.
    run(cmd(0x13, kSf));  // NCDS: then all the way to the far colour
    EXPECT_EQ(mac(1), 0x900);
    EXPECT_EQ(mac(2), 0x100);
    EXPECT_EQ(mac(3), 0x6FFF);
    EXPECT_EQ(rd(RGB2), 0x30FF1090u);
    EXPECT_EQ(flag(), 0x00080000u);
}

// The triple and register-input forms equal their single-vector stages.
TEST_F(GteOps, CompositeCommandsMatchTheirStages) {
    matrix(8, {0x800, -0x300, 0x100, 0x200, 0x900, -0x400, -0x100, 0x50, 0xC00});
    matrix(16, {0x1000, 0x200, 0, 0x100, 0xE00, 0x300, 0, 0x400, 0x900});
    c(RBK, 0x123);
    c(GBK, -0x40);
    c(BBK, 0x800);
    c(RFC, 0x500);
    c(GFC, 0xF00);
    c(BFC, 0x80);
    d(RGBC, kRgbc);
    d(IR0, 0x600);
    vec(0, 0x700, -0x200, 0x300);
    vec(1, -0x900, 0x100, 0xC00);
    vec(2, 0x050, 0x7FF, -0x7FF);
    // Each variant restarts from this copy, so the colour FIFO, IR0 and FLAG left by one run
    // cannot affect the comparison with the next.
    const CpuContext start = ctx;

    struct Triple {
        u32 triple, single;
    } triples[] = {{0x16, 0x13}, {0x20, 0x1E}, {0x3F, 0x1B}};
    for (const auto& t : triples) {
        for (u32 bits : {kSf, kSf | kLm}) {
            ctx = start;
            run(cmd(t.triple, bits));
            const CpuContext tripled = ctx;
            ctx = start;
            u32 flags = 0;
            for (int i = 0; i < 3; ++i) {
                // The single command reads V0 only, so each vector is moved there in turn, taken
                // from the untouched start context because V0 itself is overwritten. The casts
                // split the packed word back into signed halves.
                vec(0, static_cast<s16>(start.gte_data[2 * i]), static_cast<s16>(start.gte_data[2 * i] >> 16),
                    static_cast<s32>(start.gte_data[2 * i + 1]));
                run(cmd(t.single, bits));
                // Every command clears FLAG first, so the flags of the three runs are gathered
                // here to match the one FLAG of the triple form.
                flags |= flag();
            }
            for (u32 r : {RGB0, RGB1, RGB2, MAC1, MAC2, MAC3, IR1, IR2, IR3})
                EXPECT_EQ(tripled.gte_data[r], ctx.gte_data[r]) << std::hex << t.triple << " register " << r;
            EXPECT_EQ(tripled.gte_ctrl[FLAG], flags) << std::hex << t.triple;
        }
    }

    // CDP continues NCDS after its light stage, CC continues NCCS, and DCPL
    // continues CDP after its colour stage.
    struct Tail {
        u32 whole, head, tail;
    } tails[] = {{0x13, 0x12 | (1u << 17) | (0u << 15) | (3u << 13), 0x14},
                 {0x1B, 0x12 | (1u << 17) | (0u << 15) | (3u << 13), 0x1C},
                 {0x14, 0x12 | (2u << 17) | (3u << 15) | (1u << 13), 0x29}};
    for (const auto& t : tails) {
        ctx = start;
        run(cmd(t.whole, kSf));
        const CpuContext whole = ctx;
        ctx = start;
        run(cmd(t.head, kSf));  // the stage as an MVMVA
        run(cmd(t.tail, kSf));
        // FLAG is not compared, because the tail command clears what the head raised. Of the FIFO
        // only RGB2 is checked, since the MVMVA pushes no colour.
        for (u32 r : {RGB2, MAC1, MAC2, MAC3, IR1, IR2, IR3})
            EXPECT_EQ(whole.gte_data[r], ctx.gte_data[r]) << std::hex << t.whole << " register " << r;
    }
}

TEST_F(GteOps, DepthCueing) {
    d(RGBC, 0x5A302010);
    c(RFC, 0x800);
    c(GFC, 0);
    c(BFC, 0xFFF0);
    d(IR0, 0x1000);
    // IR0 is 1.0, so red and green reach the far colour. For blue, the difference 0xFFF0 - 0x300
    // exceeds the IR range and is clamped to 0x7FFF, so MAC3 is 0x7FFF + 0x300 = 0x82FF and falls
    // short of it.
    run(cmd(0x10, kSf));  // DPCS
    EXPECT_EQ(mac(1), 0x800);
    EXPECT_EQ(mac(2), 0);
    EXPECT_EQ(mac(3), 0x82FF);
    EXPECT_EQ(ir(3), 0x7FFF);
    EXPECT_EQ(rd(RGB2), 0x5AFF0080u);
    EXPECT_EQ(flag(), 0x00480000u);

    // With the far colour equal to the colour, any IR0 gives the colour.
    c(RFC, 0x100);
    c(GFC, 0x200);
    c(BFC, 0x300);
    d(IR0, 0x0C00);
    run(cmd(0x10, kSf));
    EXPECT_EQ(rd(RGB2), 0x5A302010u);

    // DPCT processes RGB0, RGB1, RGB2 in turn as the FIFO shifts.
    c(RFC, 0);
    c(GFC, 0);
    c(BFC, 0);
    d(IR0, 0);
    d(RGBC, 0xEE000000);
    d(RGB0, 0x01102030);
    d(RGB1, 0x02405060);
    d(RGB2, 0x03708090);
    // IR0 is 0, so the colours come through unchanged. The code byte of each entry is replaced by
    // that of RGBC, 0xEE.
    run(cmd(0x2A, kSf));
    EXPECT_EQ(rd(RGB0), 0xEE102030u);
    EXPECT_EQ(rd(RGB1), 0xEE405060u);
    EXPECT_EQ(rd(RGB2), 0xEE708090u);

    // INTPL: half way from IR to the far colour.
    irs(0x100, 0x200, 0x300);
    d(IR0, 0x800);
    c(RFC, 0x300);
    c(GFC, 0x200);
    c(BFC, 0x100);
    run(cmd(0x11, kSf));
    EXPECT_EQ(mac(1), 0x200);
    EXPECT_EQ(mac(2), 0x200);
    EXPECT_EQ(mac(3), 0x200);
    EXPECT_EQ(rd(RGB2), 0xEE202020u);
}

// Inputs that raise no flag in any command; FLAG is set beforehand.
class GteOpsClearFlag : public GteTest, public ::testing::WithParamInterface<u32> {};

TEST_P(GteOpsClearFlag, EveryCommandStartsWithAClearFlag) {
    // A small H against a depth of 0x100 keeps the perspective division of RTPS and RTPT from
    // overflowing, which would set FLAG for a genuine reason.
    c(H, 1);
    d(VZ0, 0x100);
    d(VZ1, 0x100);
    d(VZ2, 0x100);
    identity(0);
    c(FLAG, 0xFFFFF000);
    run(cmd(GetParam(), kSf));
    EXPECT_EQ(flag(), 0u);
}

// Each command becomes a test of its own. A command added to this list must raise no flag for the
// inputs above, or the test fails for a reason unrelated to clearing.
INSTANTIATE_TEST_SUITE_P(Commands, GteOpsClearFlag,
                         ::testing::Values(0x01u, 0x06u, 0x0Cu, 0x10u, 0x11u, 0x12u, 0x13u, 0x14u, 0x16u, 0x1Bu,
                                           0x1Cu, 0x1Eu, 0x20u, 0x28u, 0x29u, 0x2Au, 0x2Du, 0x2Eu, 0x30u, 0x3Du,
                                           0x3Eu, 0x3Fu),
                         [](const auto& info) {
                             char name[8];
                             // GoogleTest needs names that are unique and made of letters and
                             // digits, so the opcode is printed as two hex digits: 0x0C becomes
                             // Op0C, which fits the buffer with its terminator.
                             std::snprintf(name, sizeof name, "Op%02X", info.param);
                             return std::string(name);
                         });

}  // namespace
}  // namespace gte_test
