// The operation hooks: loads, stores, ALU operations, multiply and divide,
// and COP2 moves carry the precise values along; CPU mode adds the scalar
// track.
#include "pgxp_fixture.h"

#include <cmath>

namespace pgxp_test {
namespace {

using Hooks = PgxpTest;

// CPU mode goes on after the base set-up, so these tests begin where those of Hooks begin and
// differ by that one switch.
class CpuHooks : public PgxpTest {
protected:
    void SetUp() override {
        PgxpTest::SetUp();
        pgxp_set_cpu_mode(true);
    }
};

// Word-aligned main RAM, so kWord addresses the low half, whose precise value is x, and kWord + 2
// the high half, whose precise value is y.
constexpr u32 kWord = 0x80000100u;

// The low half 0x0064 is 100 and goes with x 100.25; the high half 0xFFF6 is -10 and goes with y
// -10.5. A halfword load moves the addressed half into the register's x, and the register's y
// becomes the extension bits, which are known exactly.
TEST_F(Hooks, HalfwordLoadsTakeTheirHalfsPreciseValue) {
    word(kWord, 0xFFF60064, fx(100.25), fx(-10.5), PGXP_X_VALID | PGXP_Y_VALID | PGXP_Y_LOOSE);
    load(LH, 8, kWord + 2, 0xFFFFFFF6);
    View r = gpr(8);
    EXPECT_TRUE(r.current);
    EXPECT_EQ(r.x, fx(-10.5)) << "the high half's y";
    // The sign bits 0xFFFF are -1. Precise values hold the integer in their upper 16 bits, so an
    // exact -1 reads 0xFFFF0000.
    EXPECT_EQ(static_cast<u32>(r.y), 0xFFFF0000u) << "the exact sign extension";
    // Looseness travels with its half: Y_LOOSE in memory turns into X_LOOSE once y has become x.
    EXPECT_EQ(r.flags, PGXP_X_VALID | PGXP_Y_VALID | PGXP_X_LOOSE);

    load(LHU, 9, kWord, 0x64);
    r = gpr(9);
    EXPECT_EQ(r.x, fx(100.25));
    EXPECT_EQ(r.y, 0);
    // 3 is X_VALID and Y_VALID together. Zero extension makes the high half an exact 0, and the
    // word's x was not loose.
    EXPECT_EQ(r.flags, 3);

    load(LH, 10, kWord + 4, 0x64);
    EXPECT_EQ(gpr(10).flags, PGXP_Y_VALID) << "no record for that word: only the exact high half";
    // A byte is less than a half, so nothing precise is taken, even though this word has both
    // halves recorded.
    load(LB, 11, kWord, 0x64);
    EXPECT_EQ(gpr(11).flags, 0);
    load(LW, 0, kWord, 0xFFF60064);
    EXPECT_FALSE(gpr(0).current) << "register 0 keeps no record";
}

// The byte 0x11 replaces 0x10 in the low half, so the word reads 0x00200011. The flags go from
// 0x0F to 0x02: x is lost, and z and the perspective with it, because they hold for the whole
// vertex; y 32.5 belongs to the untouched half 0x0020.
TEST_F(Hooks, WordAfterAByteStoreKeepsOnlyTheOtherHalf) {
    word(kWord, 0x00200010, fx(16.5), fx(32.5), 0x0F, 70);
    store(SB, 0, kWord, 0x11);
    load(LW, 8, kWord, 0x00200011);
    const View r = gpr(8);
    EXPECT_EQ(r.flags, PGXP_Y_VALID);
    EXPECT_EQ(r.y, fx(32.5));
    EXPECT_EQ(r.value, 0x00200011u);
    EXPECT_EQ(r.z, 0);
}

TEST_F(Hooks, WordCopiesKeepDepthWhileTheValueHolds) {
    PgxpShadowRecord& src = word(kWord, 0x00200010, fx(16.5), fx(32.5), 0x0F, 70);
    // Copied by value, since src refers to the shadow's own record and the hooks run before the
    // comparison.
    const PgxpPerspective persp = src.persp;
    load(LW, 8, kWord, 0x00200010);
    store(SW, 8, kWord + 0x40, 0x00200010);
    const PgxpShadowRecord* copy = pgxp_shadow_lookup(kWord + 0x40);
    EXPECT_EQ(copy->flags, 0x0F);
    EXPECT_EQ(copy->z, 70);
    EXPECT_EQ(copy->persp.w, persp.w);

    // The hook is handed 0x00200011 while r8's record stands for 0x00200010. The high halves agree
    // at 0x0020, so y may stay; the low halves 0x0011 and 0x0010 do not, so x goes.
    store(SW, 8, kWord + 0x44, 0x00200011);  // the register changed under the hook's eyes
    const View changed = word_at(kWord + 0x44);
    EXPECT_EQ(changed.flags, PGXP_Y_VALID) << "z and the perspective go with the low half";

    store(SW, 0, kWord + 0x48, 0);
    const View zero = word_at(kWord + 0x48);
    EXPECT_TRUE(zero.current);
    EXPECT_EQ(zero.value, 0u);
    EXPECT_EQ(zero.flags, 0) << "SW from r0 leaves a plain record";

    // The address is one byte into the word at kWord + 0x40, which the first SW gave a full
    // record. The partial store has to find that word from an unaligned address.
    store(0x2A /* SWL */, 8, kWord + 0x41, 0);
    EXPECT_FALSE(word_at(kWord + 0x40).current) << "a partial store drops the record";
}

// The halves come from two records: x 100.75 from r8 for the stored 0x0064, y 200.0 from the word
// for the kept 0x00C8. The merged value 0x00C80064 is what a later load of the word is compared
// with.
TEST_F(Hooks, HalfwordStoreMergesIntoItsWord) {
    reg_from_word(8, 0x00000064, fx(100.75), 0);
    word(kWord, 0x00C80000, 0, fx(200.0), PGXP_Y_VALID);
    store(SH, 8, kWord, 0x64);
    View m = word_at(kWord);
    EXPECT_EQ(m.value, 0x00C80064u);
    EXPECT_EQ(m.flags, 3);
    EXPECT_EQ(m.x, fx(100.75));
    EXPECT_EQ(m.y, fx(200.0));

    // The register's x lands in y because the address picks the high half. The low half counts as
    // 0 in the value but gets no valid flag, as nothing is known about it.
    store(SH, 8, kWord + 0x10 + 2, 0x64);  // onto a word without a record
    m = word_at(kWord + 0x10);
    EXPECT_EQ(m.value, 0x00640000u);
    EXPECT_EQ(m.flags, PGXP_Y_VALID);
    EXPECT_EQ(m.y, fx(100.75));
}

// Outside CPU mode the ALU hook carries records through plain moves and through exact immediates;
// other arithmetic leaves a record without valid halves. After the instruction, alu takes the
// result and then the two operands.
TEST_F(Hooks, MovesAndImmediates) {
    reg_from_word(8, 0x00200010, fx(16.5), fx(32.5), 0x07, 50);
    alu(itype(ADDIU, 8, 9, 0), 0x00200010, 0x00200010, 0);
    View r = gpr(9);
    EXPECT_EQ(r.x, fx(16.5)) << "ADDIU 0 moves the record in any mode";
    EXPECT_EQ(r.z, 50);
    // The same addition in CPU mode, in AdditionOfPositionsWithoutCarry, gives x 21.5.
    alu(itype(ADDIU, 8, 10, 5), 0x00200015, 0x00200010, 5);
    EXPECT_EQ(gpr(10).flags, 0) << "ADDIU 5 outside CPU mode: plain";
    alu(rtype(OR, 0, 8, 11), 0x00200010, 0, 0x00200010);
    EXPECT_EQ(gpr(11).y, fx(32.5)) << "OR with r0 moves";
    alu(rtype(ADDU, 8, 9, 12), 0x00400020, 0x00200010, 0x00200010);
    EXPECT_EQ(gpr(12).flags, 0) << "adding two positions needs CPU mode";

    // LUI needs no source record: both halves are known from the instruction, 0x1234 above and 0
    // below, so both are valid.
    alu(itype(LUI, 0, 13, 0x1234), 0x12340000, 0, 0);
    r = gpr(13);
    EXPECT_EQ(r.flags, 3);
    EXPECT_EQ(static_cast<u32>(r.y), 0x12340000u);
    EXPECT_EQ(r.x, 0);

    // The low half of r13 is an exact 0, so ORI 0x50 puts an exact 80 there, and the high half
    // passes through from the LUI.
    alu(itype(ORI, 13, 14, 0x0050), 0x12340050, 0x12340000, 0x50);
    r = gpr(14);
    EXPECT_EQ(r.flags, 3);
    EXPECT_EQ(r.x, fx(80.0)) << "ORI onto an empty low half";
    EXPECT_EQ(static_cast<u32>(r.y), 0x12340000u);
}

// ANDI keeps a precise low half when the bits below bit 11 survive, moving
// it by the integer difference; it drops it when they do not.
TEST_F(Hooks, BitwiseMergeRebasesOrDrops) {
    // value and x make up r8, imm is the mask, and want_x is compared when kept is true; in the
    // other rows its 0 is a filler.
    struct Case {
        const char* what;
        u32 value;
        s32 x;
        u32 imm;
        bool kept;
        s32 want_x;
    } cases[] = {
        {"0x7FF of -1948 + bits 11-15", 0xF864, fx(-1947.75), 0x7FF, true, fx(100.25)},
        {"0x3FF with bit 10 set", 0x0464, fx(1124.25), 0x3FF, false, 0},
        {"0x7FF of a plain 11-bit x", 0x0064, fx(100.5), 0x7FF, true, fx(100.5)},
        {"0x7FF of a wrong integer part", 0x0064, fx(101.5), 0x7FF, false, 0},
    };
    // First row: 0xF864 is -1948 and masks to 0x064, which is 100. The integer moved by 2048, so
    // -1947.75 becomes 100.25. Second row: 0x0464 loses bit 10, so the fraction can no longer be
    // placed. Last row: the integer part 101 does not match the value 100, so x is not believed.
    for (const auto& k : cases) {
        reg_from_word(8, k.value, k.x, 0);
        const u32 b = k.value & k.imm;
        alu(itype(ANDI, 8, 9, k.imm), b, k.value, k.imm);
        const View r = gpr(9);
        EXPECT_EQ((r.flags & PGXP_X_VALID) != 0, k.kept) << k.what;
        if (k.kept) EXPECT_EQ(r.x, k.want_x) << k.what;
        // An ANDI immediate has 16 bits, so the result's high half is 0 whatever happens to x.
        EXPECT_TRUE(r.flags & PGXP_Y_VALID) << k.what << ": a result below 0x10000 has an exact high half";
    }
}

// Both halves are added separately: 16.5 + 2.25 = 18.75 and 32.25 + 1.0 = 33.25, matching the
// integer sum 0x00210012. This holds as long as the low halves produce no carry.
TEST_F(CpuHooks, AdditionOfPositionsWithoutCarry) {
    reg_from_word(8, 0x00200010, fx(16.5), fx(32.25), 0x07, 50);
    reg_from_word(9, 0x00010002, fx(2.25), fx(1.0));
    alu(rtype(ADDU, 8, 9, 10), 0x00210012, 0x00200010, 0x00010002);
    View r = gpr(10);
    EXPECT_EQ(r.flags, PGXP_X_VALID | PGXP_Y_VALID | PGXP_Z_VALID);
    EXPECT_EQ(r.x, fx(18.75));
    EXPECT_EQ(r.y, fx(33.25));
    EXPECT_EQ(r.z, 50) << "from the only operand with a depth";

    // 0x0010 + 0xFFF0 = 0x10000, so the high half becomes 0x22, while y would add up to 33.25,
    // which belongs to 0x21. The result therefore keeps neither half.
    reg_from_word(9, 0x0001FFF0, fx(-15.5), fx(1.0));
    alu(rtype(ADDU, 8, 9, 11), 0x00220000, 0x00200010, 0x0001FFF0);
    EXPECT_EQ(gpr(11).flags, 0) << "the low halves carry into the high half";

    alu(itype(ADDIU, 8, 12, 5), 0x00200015, 0x00200010, 5);
    r = gpr(12);
    EXPECT_EQ(r.x, fx(21.5));
    EXPECT_EQ(r.y, fx(32.25));
    EXPECT_EQ(r.z, 50);
}

TEST_F(CpuHooks, ShiftsBySixteenMoveAHalf) {
    // The high half is loose and the low half is not, so the flags show which half each shift
    // moved.
    reg_from_word(8, 0xFFF60064, fx(100.5), fx(-10.25), 0x03 | PGXP_Y_LOOSE);
    alu(rtype(SRA, 0, 8, 9, 16), 0xFFFFFFF6, 0xFFF60064, 16);
    View r = gpr(9);
    EXPECT_EQ(r.x, fx(-10.25));
    EXPECT_EQ(static_cast<u32>(r.y), 0xFFFF0000u);
    EXPECT_EQ(r.flags, 19) << "the loose high half stays loose";

    // The old high half is shifted out and takes its looseness along; x 100.5 moves to y, and the
    // emptied low half is an exact 0.
    alu(rtype(SLL, 0, 8, 10, 16), 0x00640000, 0xFFF60064, 16);
    r = gpr(10);
    EXPECT_EQ(r.y, fx(100.5));
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.flags, 3);

    alu(rtype(SRA, 0, 8, 11, 15), 0xFFFFFFEC, 0xFFF60064, 15);
    EXPECT_EQ(gpr(11).flags, 0) << "only a shift by 16 moves halves";
}

// After the instruction, pgxp_on_muldiv takes HI, LO and the two operands. r9 has no record, so
// the divisor counts as the integer 3, and MFLO then carries LO's scalar into a register, where
// scalar_of can read it.
TEST_F(CpuHooks, DivisionKeepsTheExactFraction) {
    reg_from_word(8, 7, fx(7.25), 0);
    pgxp_on_muldiv(nullptr, rtype(DIV, 8, 9, 0), 7 % 3, 7 / 3, 7, 3);
    alu(rtype(MFLO, 0, 0, 10), 2, 2, 0);
    // 7.25 / 3 is rounded down to a multiple of 1/65536, here 158378/65536, while the integer
    // quotient is 2.
    EXPECT_EQ(scalar_of(10, 2), std::floor(7.25 / 3.0 * 65536.0) / 65536.0);

    pgxp_on_muldiv(nullptr, rtype(DIV, 8, 0, 0), 7, 0xFFFFFFFF, 7, 0);
    alu(rtype(MFLO, 0, 0, 11), 0xFFFFFFFF, 0xFFFFFFFF, 0);
    EXPECT_TRUE(std::isnan(scalar_of(11, 0xFFFFFFFF))) << "DIV by 0: no scalar";
}

// 7.5 * 2 = 15.0 although the integer product is 14, so a scalar may differ from its register by
// more than a fraction.
TEST_F(CpuHooks, UnsignedMultiplyOfANegativeOperandGetsNoScalar) {
    reg_from_word(8, 7, fx(7.5), 0);
    pgxp_on_muldiv(nullptr, rtype(MULTU, 8, 9, 0), 0, 14, 7, 2);
    alu(rtype(MFLO, 0, 0, 10), 14, 14, 0);
    EXPECT_EQ(scalar_of(10, 14), 15.0);

    const u32 big = 0x80000000u;
    // 0x80000000 is positive for MULTU but negative when read as signed, so no scalar is kept. The
    // integers still have to agree: 7 * 0x80000000 gives HI 3 and LO 0x80000000.
    pgxp_on_muldiv(nullptr, rtype(MULTU, 8, 9, 0), 3, 0x80000000u, 7, big);
    alu(rtype(MFLO, 0, 0, 10), 0x80000000u, 0x80000000u, 0);
    EXPECT_TRUE(std::isnan(scalar_of(10, 0x80000000u)));
    pgxp_on_muldiv(nullptr, rtype(MULT, 8, 9, 0), 0xFFFFFFFF, 0xFFFFFFF9u, 7, 0xFFFFFFFF);
    alu(rtype(MFLO, 0, 0, 10), 0xFFFFFFF9u, 0xFFFFFFF9u, 0);
    EXPECT_EQ(scalar_of(10, 0xFFFFFFF9u), -7.5) << "MULT takes signed operands";
}

// Each step works on the result of an earlier one: 12.25 - 1 = 11.25, times 4 = 45.0, over 8 =
// 5.625, minus 11.25 = -5.625. The integers beside them run 11, 44, 5 and -6, and scalar_of is
// given the integer to match.
TEST_F(CpuHooks, ScalarsFollowAdditionsAndShifts) {
    reg_from_word(8, 12, fx(12.25), 0);
    alu(itype(ADDIU, 8, 9, 0xFFFF), 11, 12, 0xFFFFFFFF);
    EXPECT_EQ(scalar_of(9, 11), 11.25);
    alu(rtype(SLL, 0, 9, 10, 2), 44, 11, 2);
    EXPECT_EQ(scalar_of(10, 44), 45.0);
    alu(rtype(SRA, 0, 10, 11, 3), 5, 44, 3);
    EXPECT_EQ(scalar_of(11, 5), 5.625);
    alu(rtype(SUBU, 11, 9, 12), static_cast<u32>(5 - 11), 5, 11);
    EXPECT_EQ(scalar_of(12, static_cast<u32>(-6)), -5.625);
}

// IR1's scalar is seen through an MVMVA of the IR vector by the identity:
// MAC1's scalar, moved to a register, is the one IR1 carried. (Its 16-bit
// condition cannot be seen: a scalar whose integer is not a 16-bit number
// never matches an IR value.)
TEST_F(CpuHooks, MoveToIrCarriesA16BitScalar) {
    // 0x1000 with a shift of 12 is 1.0, so the matrix is the identity, and selector 3 takes the IR
    // vector and no translation. MAC1 then equals IR1, and the MFC2 from data register 25 brings
    // its scalar to r10.
    auto mac1_scalar_after_mvmva = [](s16 ir1) {
        PgxpMvmvaInput in{};
        in.vector_sel = 3;
        in.translation_sel = 3;
        in.shift = 12;
        in.matrix[0] = in.matrix[4] = in.matrix[8] = 0x1000;
        in.vector[0] = ir1;
        in.mac[0] = in.ir[0] = ir1;
        pgxp_gte_mvmva(&in);
        pgxp_on_cop2(nullptr, cop2_move(MFC2, 10, 25), static_cast<u32>(ir1), 0);
        return scalar_of(10, static_cast<u32>(ir1));
    };
    reg_from_word(8, 12, fx(12.75), 0);
    alu(itype(ADDIU, 8, 13, 0), 12, 12, 0);  // the record's value becomes r13's scalar
    // Data register 9 is IR1, the one the helper's product reads.
    pgxp_on_cop2(nullptr, cop2_move(MTC2, 13, 9), 12, 0);
    EXPECT_EQ(mac1_scalar_after_mvmva(12), 12.75);

    // Without a scalar, IR1's record from an exact ORI is used as it is.
    alu(itype(ORI, 0, 14, 12), 12, 0, 12);
    pgxp_on_cop2(nullptr, cop2_move(MTC2, 14, 9), 12, 0);
    EXPECT_EQ(mac1_scalar_after_mvmva(12), 12.0) << "an exact record counts as precise";
}

TEST_F(Hooks, Cop2MovesCarryRecords) {
    reg_from_word(8, 0x00200010, fx(16.5), fx(32.5), 0x07, 60);
    // Data register 15 is SXYP: a write pushes the value into the screen coordinate queue, so the
    // record must be found in 14 as well as in 15.
    pgxp_on_cop2(nullptr, cop2_move(MTC2, 8, 15), 0x00200010, 0);
    EXPECT_EQ(gte_data(15).x, fx(16.5));
    EXPECT_EQ(gte_data(14).x, fx(16.5)) << "SXYP's record goes to SXY2";
    pgxp_on_cop2(nullptr, cop2_move(MFC2, 9, 14), 0x00200010, 0);
    EXPECT_EQ(gpr(9).z, 60);

    // For the memory forms the last argument is the address. The record goes from data register 14
    // to the word and from there to 13, passing through no CPU register.
    pgxp_on_cop2(nullptr, itype(SWC2, 0, 14, 0), 0x00200010, kWord);
    EXPECT_EQ(word_at(kWord).y, fx(32.5));
    pgxp_on_cop2(nullptr, itype(LWC2, 0, 13, 0), 0x00200010, kWord);
    EXPECT_EQ(gte_data(13).x, fx(16.5));
    // Data register 13 holds x 16.5 from the load before. The new value 5 has to replace that
    // record, or the old position would stay attached to it.
    pgxp_on_cop2(nullptr, itype(LWC2, 0, 13, 0), 5, 0x1F801000);
    EXPECT_EQ(gte_data(13).flags, 0) << "an untracked address loads a plain record";
}

// Each entry is checked by its field name, which shows up two entries that changed places.
TEST_F(Hooks, TheHookTableHoldsTheFiveHooksInOrder) {
    EXPECT_EQ(pgxp_hook_table.on_load, &pgxp_on_load);
    EXPECT_EQ(pgxp_hook_table.on_store, &pgxp_on_store);
    EXPECT_EQ(pgxp_hook_table.on_alu, &pgxp_on_alu);
    EXPECT_EQ(pgxp_hook_table.on_muldiv, &pgxp_on_muldiv);
    EXPECT_EQ(pgxp_hook_table.on_cop2, &pgxp_on_cop2);
}

// The same load is run twice: r8 gets no record during the suspension and gets one after the
// resume, so the suspension alone made the difference.
TEST_F(Hooks, NothingHappensWhileTheShadowIsNotLive) {
    word(kWord, 0x00200010, fx(16.5), fx(32.5));
    pgxp_suspend();
    load(LW, 8, kWord, 0x00200010);
    EXPECT_FALSE(gpr(8).current);
    pgxp_resume();
    load(LW, 8, kWord, 0x00200010);
    EXPECT_TRUE(gpr(8).current);
}

}  // namespace
}  // namespace pgxp_test
