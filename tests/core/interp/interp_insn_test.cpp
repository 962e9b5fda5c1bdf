// The interpreter's instruction set: ALU, multiply and divide, loads and
// stores, COP0 moves and RFE, and the instructions it refuses.
#include "core/clock/clock.h"
#include "core/cpu/resume.h"
#include "core/interp/exec_maps.h"
#include "interp_fixture.h"
#include "mips_edge_cases.h"

#include <iterator>
#include <vector>

using namespace mips;

namespace interp_insn_test {
namespace {

constexpr u32 kCode = 0x80100000u;  // game RAM: loads write their register at once
constexpr u32 kData = 0x80120000u;
constexpr u32 T0 = 8, T1 = 9, T2 = 10;

struct AluCase {
    const char* name;
    u32 word;
    u32 a, b;      // t0, t1 before
    u32 expected;  // t2 after
};

// Operands sit at the edges where a wrong extension or shift count would show. SLTIU turns 0xFFFF
// into 0xFFFFFFFF, so 5 compares below it and gives 1; SRAV by 63 shifts by 63 & 31 = 31 and fills
// the word with the sign bit.
const AluCase kAluCases[] = {
    {"ADD wraps without an exception", r_type(0x20, T0, T1, T2), 0x7FFFFFFFu, 1, 0x80000000u},
    {"ADDU", r_type(0x21, T0, T1, T2), 0xFFFFFFFFu, 2, 1},
    {"SUB wraps", r_type(0x22, T0, T1, T2), 0x80000000u, 1, 0x7FFFFFFFu},
    {"SUBU", r_type(0x23, T0, T1, T2), 1, 2, 0xFFFFFFFFu},
    {"AND", r_type(0x24, T0, T1, T2), 0xF0F0FF00u, 0xFF00F0F0u, 0xF000F000u},
    {"OR", r_type(0x25, T0, T1, T2), 0xF0F00000u, 0x0000F0F0u, 0xF0F0F0F0u},
    {"XOR", r_type(0x26, T0, T1, T2), 0xFFFF0000u, 0xFF00FF00u, 0x00FFFF00u},
    {"NOR", r_type(0x27, T0, T1, T2), 0xF0000000u, 0x0000000Fu, 0x0FFFFFF0u},
    {"SLT signed", r_type(0x2A, T0, T1, T2), 0xFFFFFFFFu, 1, 1},
    {"SLTU unsigned", r_type(0x2B, T0, T1, T2), 0xFFFFFFFFu, 1, 0},
    {"SLL", r_type(0x00, 0, T1, T2, 4), 0, 0x8000000Fu, 0xF0u},
    {"SRL", r_type(0x02, 0, T1, T2, 4), 0, 0x800000F0u, 0x0800000Fu},
    {"SRA", r_type(0x03, 0, T1, T2, 4), 0, 0x800000F0u, 0xF800000Fu},
    {"SLLV counts modulo 32", r_type(0x04, T0, T1, T2), 33, 1, 2},
    {"SRLV counts modulo 32", r_type(0x06, T0, T1, T2), 36, 0x80000000u, 0x08000000u},
    {"SRAV counts modulo 32", r_type(0x07, T0, T1, T2), 63, 0x80000000u, 0xFFFFFFFFu},
    {"ADDI sign-extends and wraps", i_type(0x08, T0, T2, 0xFFFF), 0x80000000u, 0, 0x7FFFFFFFu},
    {"ADDIU", i_type(0x09, T0, T2, 0x8000), 0x10000u, 0, 0x8000u},
    {"SLTI signed immediate", i_type(0x0A, T0, T2, 0xFFFF), 0xFFFFFFFEu, 0, 1},
    {"SLTIU compares the sign-extended immediate unsigned", i_type(0x0B, T0, T2, 0xFFFF), 5, 0, 1},
    {"ANDI zero-extends", i_type(0x0C, T0, T2, 0x8001), 0xFFFFFFFFu, 0, 0x8001u},
    {"ORI zero-extends", i_type(0x0D, T0, T2, 0x8000), 0x00010000u, 0, 0x00018000u},
    {"XORI zero-extends", i_type(0x0E, T0, T2, 0xFFFF), 0xFFFFFFFFu, 0, 0xFFFF0000u},
    {"LUI", i_type(0x0F, 0, T2, 0x1234), 0, 0, 0x12340000u},
};

TEST_F(InterpTest, AluInstructions) {
    for (const AluCase& c : kAluCases) {
        SCOPED_TRACE(c.name);
        put(kCode, {c.word});
        reg(T0) = c.a;
        reg(T1) = c.b;
        // No row expects this value, so an instruction that fails to write t2 cannot pass on what
        // an earlier case left there.
        reg(T2) = 0xDEADBEEFu;
        EXPECT_EQ(step(kCode), kCode + 4);
        EXPECT_EQ(last_result, 0);
        EXPECT_EQ(reg(T2), c.expected);
    }
}

TEST_F(InterpTest, WritesToRegisterZeroAreDropped) {
    // The ADDU reads register zero after two attempts to write it. As t0 starts at 9, its final 0
    // shows that the reads see zero too, not just the register array.
    put(kCode, {addiu(0, 0, 5), lui(0, 0x1234), addu(T0, 0, 0)});
    reg(T0) = 9;
    run(kCode, 3);
    EXPECT_EQ(reg(0), 0u);
    EXPECT_EQ(reg(T0), 0u);
}

struct MulDivCase {
    const char* name;
    u32 funct;
    u32 a, b;
    u32 hi, lo;
};

// MULT computes -2 * 3 = -6, whose high word is all ones. MULTU squares 2^32 - 1, giving 2^64 -
// 2^33 + 1: 0xFFFFFFFE in HI and 1 in LO.
const MulDivCase kMulDivCases[] = {
    {"MULT signed", 0x18, 0xFFFFFFFEu, 3, 0xFFFFFFFFu, 0xFFFFFFFAu},
    {"MULTU unsigned", 0x19, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu, 1},
};

TEST_F(InterpTest, MultiplyAndDivideThroughHiAndLo) {
    std::vector<MulDivCase> cases(std::begin(kMulDivCases), std::end(kMulDivCases));
    // Divide cases come from the shared edge table; is_signed picks function 0x1A (DIV) or 0x1B
    // (DIVU), so both kinds run through the same loop as the multiplies.
    for (const mips_edges::DivideCase& d : mips_edges::kDivideCases)
        cases.push_back({d.name, d.is_signed ? 0x1Au : 0x1Bu, d.dividend, d.divisor, d.hi, d.lo});
    for (const MulDivCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is seen through guest code: MFHI copies HI to t2 and MFLO copies LO to
        // register 11.
        put(kCode, {r_type(c.funct, T0, T1, 0), r_type(0x10, 0, 0, T2), r_type(0x12, 0, 0, 11)});
        reg(T0) = c.a;
        reg(T1) = c.b;
        run(kCode, 3);
        EXPECT_EQ(reg(T2), c.hi);
        EXPECT_EQ(reg(11), c.lo);
    }
}

TEST_F(InterpTest, MfloWaitsForTheDivider) {
    put(kCode, {r_type(0x1A, T0, T1, 0), r_type(0x12, 0, 0, T2)});
    reg(T0) = 100;
    reg(T1) = 7;
    run(kCode, 1);
    // The clock is read between the two instructions, so the difference is the cost of MFLO alone,
    // including its wait for the quotient 100 / 7 = 14.
    const u64 before = clock_now();
    run(kCode + 4, 1);
    EXPECT_GE(clock_now() - before, 30u) << "MFLO right after DIV stalls for most of the 37 cycles";
    EXPECT_EQ(reg(T2), 14u);
}

// A compiler's divide-by-zero guard in game code: BREAK runs on, as the
// compiled game form does, and the division's zero-divisor result stands.
TEST_F(InterpTest, GameCodeBreakIsNoOperation) {
    put(kCode, {r_type(0x1B, T0, T1, 0), 0x0007000Du, r_type(0x12, 0, 0, T2)});
    reg(T0) = 100;
    reg(T1) = 0;
    // Stepping one instruction at a time shows that BREAK moves on by 4 with result 0, instead of
    // entering an exception vector. The MFLO after it then reads the quotient that DIVU left for a
    // zero divisor.
    EXPECT_EQ(step(kCode + 0), kCode + 4);
    EXPECT_EQ(step(kCode + 4), kCode + 8);
    EXPECT_EQ(last_result, 0);
    EXPECT_EQ(step(kCode + 8), kCode + 12);
    EXPECT_EQ(reg(T2), 0xFFFFFFFFu);
}

TEST_F(InterpTest, MthiMtloSetTheRegisters) {
    put(kCode, {r_type(0x11, T0, 0, 0), r_type(0x13, T1, 0, 0)});
    reg(T0) = 0x11;
    reg(T1) = 0x22;
    run(kCode, 2);
    EXPECT_EQ(cpu.ctx.hi, 0x11u);
    EXPECT_EQ(cpu.ctx.lo, 0x22u);
}

// op is the primary opcode and offset is added to kData; expected is the whole of t2 after the
// load, including any bytes a partial load keeps.
struct LoadCase {
    const char* name;
    u32 op;
    u32 offset;
    u32 expected;
};

// Memory at kData: 44 33 22 11 | 88 87 66 55 (little-endian 0x11223344, 0x55668788).
const LoadCase kLoadCases[] = {
    {"LB sign-extends", 0x20, 7, 0x00000055u},
    {"LB negative", 0x20, 4, 0xFFFFFF88u},
    {"LBU", 0x24, 4, 0x88u},
    {"LH sign-extends", 0x21, 4, 0xFFFF8788u},
    {"LHU", 0x25, 4, 0x8788u},
    {"LH positive", 0x21, 6, 0x5566u},
    {"LW", 0x23, 0, 0x11223344u},
};

// The plain loads, then the partial-word loads of the shared edge table.
std::vector<LoadCase> load_cases() {
    std::vector<LoadCase> cases(std::begin(kLoadCases), std::end(kLoadCases));
    // The shared table mixes loads and stores, so LWL and LWR are picked out here and store_cases
    // takes SWL and SWR. The byte position serves directly as the offset because kData is
    // word-aligned.
    for (const mips_edges::PartialWordCase& p : mips_edges::kPartialWordCases)
        if (p.op == mips_edges::kOpLwl || p.op == mips_edges::kOpLwr) cases.push_back({p.name, p.op, p.byte, p.expected});
    return cases;
}

TEST_F(InterpTest, LoadInstructions) {
    // The shared table's expected values hold for this memory word and this register value. The
    // literals below repeat them, so a change to the table's constants stops the build instead of
    // producing puzzling failures.
    static_assert(mips_edges::kPartialMemory == 0x11223344u && mips_edges::kPartialRegister == 0xAABBCCDDu);
    put(kData, {0x11223344u, 0x55668788u});
    for (const LoadCase& c : load_cases()) {
        SCOPED_TRACE(c.name);
        put(kCode, {i_type(c.op, T0, T2, c.offset)});
        reg(T0) = kData;
        // Reloaded for every case because LWL and LWR keep part of the old register, which makes
        // its previous contents part of the expected result.
        reg(T2) = 0xAABBCCDDu;
        EXPECT_EQ(step(kCode), kCode + 4);
        EXPECT_EQ(reg(T2), c.expected);
    }
}

struct StoreCase {
    const char* name;
    u32 op;
    u32 offset;
    u32 expected;  // the word at kData after storing 0xAABBCCDD into 0x11223344
};

// Byte 0 is the lowest byte of the word. SB at offset 1 puts 0xDD over 0x33, giving 0x1122DD44; SH
// at offset 2 replaces the upper half with 0xCCDD.
const StoreCase kStoreCases[] = {
    {"SB", 0x28, 1, 0x1122DD44u},
    {"SH", 0x29, 2, 0xCCDD3344u},
    {"SW", 0x2B, 0, 0xAABBCCDDu},
};

// The plain stores, then the partial-word stores of the shared edge table.
std::vector<StoreCase> store_cases() {
    std::vector<StoreCase> cases(std::begin(kStoreCases), std::end(kStoreCases));
    for (const mips_edges::PartialWordCase& p : mips_edges::kPartialWordCases)
        if (p.op == mips_edges::kOpSwl || p.op == mips_edges::kOpSwr) cases.push_back({p.name, p.op, p.byte, p.expected});
    return cases;
}

TEST_F(InterpTest, StoreInstructionsRecordTheStorePc) {
    for (const StoreCase& c : store_cases()) {
        SCOPED_TRACE(c.name);
        // The previous case changed this word, and the partial stores keep some of its bytes, so
        // it has to be written afresh.
        put(kData, {0x11223344u});
        put(kCode, {i_type(c.op, T0, T2, c.offset)});
        reg(T0) = kData;
        reg(T2) = 0xAABBCCDDu;
        // All cases run at kCode, so without this clear the pc recorded by the previous store
        // would satisfy the check below.
        last_store_pc = 0;
        EXPECT_EQ(step(kCode), kCode + 4);
        EXPECT_EQ(word_at(kData), c.expected);
        EXPECT_EQ(last_store_pc, kCode);
    }
}

// code is the exception code expected in Cause: 4 for a load or an instruction fetch, 5 for a
// store. bad_address is the faulting data address or, for the jumps, the target.
struct AddressErrorCase {
    const char* name;
    u32 word;
    u32 base;
    u32 bad_address;
    u32 code;
};

// For JR and JALR the fault is raised at the jump itself, so EPC is the jump's address and not the
// target, and the delay slot is skipped.
const AddressErrorCase kAddressErrors[] = {
    {"LW misaligned", lw(T2, T0, 2), kData, kData + 2, 4},
    {"LH odd", i_type(0x21, T0, T2, 1), kData, kData + 1, 4},
    {"LHU odd", i_type(0x25, T0, T2, 3), kData, kData + 3, 4},
    {"SW misaligned", sw(T2, T0, 1), kData, kData + 1, 5},
    {"SH odd", i_type(0x29, T0, T2, 1), kData, kData + 1, 5},
    {"JR to a target with bit 1 set", jr(T0), kData + 2, kData + 2, 4},
    {"JALR to a misaligned target", jalr(31, T0), kData + 1, kData + 1, 4},
};

TEST_F(InterpTest, AddressErrorsAreDeliveredToTheGuest) {
    for (const AddressErrorCase& c : kAddressErrors) {
        SCOPED_TRACE(c.name);
        put(kData, {0x11223344u});
        // The second word is a marker: register 11 turns to 1 if the instruction after the
        // faulting one runs.
        put(kCode, {c.word, addiu(11, 0, 1)});
        reg(T0) = c.base;
        reg(T2) = 0x5A5A5A5Au;
        reg(11) = 0;
        reg(31) = 0x1234u;
        // Exception entry shifts the low mode and interrupt-enable bits left by two and clears the
        // current pair: 0x0D becomes 0x34, which leaves interrupts off in kernel mode.
        cpu.ctx.cop0[CPU_COP0_SR] = 0x0000000Du;  // KUp/IEp 0, KUc 1, IEc 1, plus bit 3
        // Entry must clear bit 31, since the fault is not in a delay slot, and keep software bits
        // 8-9. Code 4 goes in at bit 2, so Cause ends as 0x310; code 5 gives 0x314.
        cpu.ctx.cop0[CPU_COP0_CAUSE] = 0x80000300u;  // branch-delay bit and software bits
        EXPECT_EQ(step(kCode), 0x80000080u);
        EXPECT_EQ(last_result, 1);
        // Register 8 is BadVaddr.
        EXPECT_EQ(cpu.ctx.cop0[8], c.bad_address);
        EXPECT_EQ(cpu.ctx.cop0[CPU_COP0_EPC], kCode);
        EXPECT_EQ(cpu.ctx.cop0[CPU_COP0_CAUSE], 0x00000300u | (c.code << 2));
        EXPECT_EQ(cpu.ctx.cop0[CPU_COP0_SR], 0x34u);
        EXPECT_EQ(reg(11), 0u) << "the delay slot does not run";
        EXPECT_EQ(reg(31), 0x1234u) << "JALR writes no link register";
        EXPECT_EQ(word_at(kData), 0x11223344u);
        EXPECT_EQ(reg(T2), 0x5A5A5A5Au);
    }
}

TEST_F(InterpTest, AddressErrorUsesTheBootVectorWhileBevIsSet) {
    put(kCode, {lw(T2, T0, 1)});
    reg(T0) = kData;
    // Bit 22 of SR is BEV. With it set, the general exception vector is 0xBFC00180 in ROM instead
    // of 0x80000080 in RAM.
    cpu.ctx.cop0[CPU_COP0_SR] = 1u << 22;
    EXPECT_EQ(step(kCode), 0xBFC00180u);
}

TEST_F(InterpTest, Cop0MovesAndCauseWriteMask) {
    put(kCode, {mtc0(T0, CPU_COP0_CAUSE), mtc0(T1, CPU_COP0_EPC), mfc0(T2, CPU_COP0_EPC)});
    reg(T0) = 0xFFFFFFFFu;
    reg(T1) = 0x80012340u;
    // Bit 10 is a hardware interrupt line that software cannot change. Writing all ones must keep
    // it and add bits 8-9: 0x400 | 0x300 = 0x700.
    cpu.ctx.cop0[CPU_COP0_CAUSE] = 0x00000400u;
    run(kCode, 3);
    EXPECT_EQ(cpu.ctx.cop0[CPU_COP0_CAUSE], 0x00000700u) << "only bits 8-9 are written";
    EXPECT_EQ(reg(T2), 0x80012340u);
    EXPECT_EQ(cpu.ctx.load_pending_reg, T2) << "MFC0 counts as a load in the timing model";
}

TEST_F(InterpTest, SoftwareInterruptBecomesDeliverableAtTheNextInstruction) {
    put(kCode, {mtc0(T0, CPU_COP0_SR)});
    reg(T0) = 0x00000101u;  // IEc and IM0
    // Software interrupt 0 is already pending while SR still blocks it, so the MTC0 that sets IEc
    // and IM0 is what makes it deliverable.
    cpu.ctx.cop0[CPU_COP0_CAUSE] = 0x00000100u;
    // Start from an empty latch, so the zero checked at the end describes this step and not an
    // earlier test.
    cpu_set_resume_latch(0, 0);
    EXPECT_EQ(step(kCode), kCode + 4);
    EXPECT_EQ(last_result, 0) << "the safe point left the guest at the return point";
    EXPECT_EQ(cpu_resume_latch(), 0u);
}

struct RfeCase {
    u32 before, after;
};

TEST_F(InterpTest, RfePopsTheInterruptStack) {
    // RFE copies bits 2-5 down to bits 0-3 and leaves bits 4-5 as they are: 0x3C gives 0x30 | 0x0F
    // = 0x3F, and 0x30 gives 0x30 | 0x0C = 0x3C. The last case shows that bits above the stack
    // survive.
    for (const RfeCase c : {RfeCase{0x3C, 0x3F}, RfeCase{0x30, 0x3C}, RfeCase{0x40000004u, 0x40000001u}}) {
        put(kCode, {RFE});
        cpu.ctx.cop0[CPU_COP0_SR] = c.before;
        step(kCode);
        EXPECT_EQ(cpu.ctx.cop0[CPU_COP0_SR], c.after) << std::hex << c.before;
    }
}

struct RefusedCase {
    const char* name;
    u32 word;
    const char* message;
};

// The message names the decoding level that gave up. An unknown SPECIAL function reports "primary
// opcode" too, while REGIMM, COP0 and COP2 have messages of their own.
const RefusedCase kRefused[] = {
    {"reserved opcode 0x3F", 0xFC000000u, "primary opcode"},
    {"LWC0 (0x30)", 0xC0000000u, "primary opcode"},
    {"SWC0 (0x38)", 0xE0000000u, "primary opcode"},
    {"reserved SPECIAL function 0x01", r_type(0x01, 0, 0, 0), "primary opcode"},
    {"REGIMM rt 2", i_type(0x01, T0, 2, 4), "REGIMM rt"},
    {"COP0 TLB operation", 0x42000001u, "COP0 op"},
    {"COP2 form rs 8", (0x12u << 26) | (8u << 21), "COP2 op"},
};

TEST_F(InterpTest, UnsupportedInstructionsAbortWithoutExecuting) {
    for (const RefusedCase& c : kRefused) {
        SCOPED_TRACE(c.name);
        interp_clear_abort();
        put(kCode, {c.word});
        // A marker for the context's pc: a refused instruction returns 1 like a taken jump but
        // must not store a new pc, so callers have to look at the abort state to tell the two
        // apart.
        cpu.ctx.pc = 0x4444u;
        // Sampled after the clear, so the check asks for one more abort and does not depend on
        // whether clearing resets the count.
        const u64 count = interp_abort().count;
        step(kCode);
        EXPECT_EQ(last_result, 1);
        EXPECT_EQ(cpu.ctx.pc, 0x4444u);
        ASSERT_TRUE(interp_abort().raised);
        EXPECT_EQ(interp_abort().pc, kCode);
        EXPECT_EQ(interp_abort().word, c.word);
        EXPECT_STREQ(interp_abort().message, c.message);
        EXPECT_EQ(interp_abort().count, count + 1);
    }
}

// Valid here means a defined encoding, which is wider than what the interpreter executes: LWC0
// passes this check, yet running it aborts.
TEST_F(InterpTest, ValidInstructionSet) {
    EXPECT_TRUE(interp_valid_instruction(0));
    EXPECT_TRUE(interp_valid_instruction(0xC0000000u)) << "LWC0 is code even if not executed";
    EXPECT_TRUE(interp_valid_instruction(lw(1, 2, 3)));
    EXPECT_FALSE(interp_valid_instruction(0xFFFFFFFFu));
    EXPECT_FALSE(interp_valid_instruction(0xFC000000u));
    EXPECT_FALSE(interp_valid_instruction(r_type(0x05, 0, 0, 0)));
    EXPECT_FALSE(interp_valid_instruction(i_type(0x01, 0, 3, 0)));
    EXPECT_FALSE(interp_valid_instruction(0xB0000000u)) << "opcode 0x2C";
}

TEST_F(InterpTest, Cop2MovesReachTheGteRegisters) {
    // In the COP2 move form, rs 4 writes a GTE register and rs 0 reads one; rd, here 9, selects
    // the data register.
    const u32 mtc2 = (0x12u << 26) | (4u << 21) | (T0 << 16) | (9u << 11);
    const u32 mfc2 = (0x12u << 26) | (0u << 21) | (T2 << 16) | (9u << 11);
    // For LWC2 and SWC2 the rt field names the GTE register, here 0, while t1 is an ordinary base
    // address.
    const u32 lwc2 = i_type(0x32, T1, 0, 0);
    const u32 swc2 = i_type(0x3A, T1, 0, 4);
    put(kData, {0xCAFEF00Du, 0});
    put(kCode, {mtc2, mfc2, lwc2, swc2});
    reg(T0) = 0x1234u;
    reg(T1) = kData;
    run(kCode, 4);
    EXPECT_EQ(reg(T2), 0x1234u);
    EXPECT_EQ(word_at(kData + 4), 0xCAFEF00Du) << "LWC2 then SWC2 of the same GTE register";
}

TEST_F(InterpTest, CoverageMarksEachInterpretedWordOnce) {
    put(kCode, {NOP, NOP});
    run(kCode, 2);
    const u32 p = kCode & 0x1FFFFFFFu;
    // One coverage entry spans 128 bytes, a bit for each of 32 instruction words. kCode starts
    // such a span, so its first two words are bits 0 and 1, which make 3. Page marks use 4 KB
    // units instead.
    EXPECT_EQ(interp_exec_maps.coverage[p >> 7], 3u);
    EXPECT_TRUE(interp_page_marked(p >> 12));
}

}  // namespace
}  // namespace interp_insn_test
