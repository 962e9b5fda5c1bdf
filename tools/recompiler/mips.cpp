/*
 * Classifies single MIPS instruction words for the rest of the recompiler. Decoding picks an
 * operation from the primary opcode in bits 31..26, and four opcodes pass the word on to a helper
 * that reads a second field. The resulting Insn keeps the raw word beside the operation, and the
 * text and dependency functions take their operands from it. The predicates look only at the
 * operation. No state is kept between calls, so words can be decoded in any order; the address
 * matters only when a branch or jump target is printed.
 */
#include "mips.h"

#include <cstdio>

namespace recomp {

namespace {

// Selects by the function field in bits 5..0. The other fields are not checked, so a word with
// stray bits in an unused field still decodes to the same operation.
Op decode_special(u32 w) {
    switch (w & 0x3F) {
    case 0x00: return Op::Sll;
    case 0x02: return Op::Srl;
    case 0x03: return Op::Sra;
    case 0x04: return Op::Sllv;
    case 0x06: return Op::Srlv;
    case 0x07: return Op::Srav;
    case 0x08: return Op::Jr;
    case 0x09: return Op::Jalr;
    case 0x0C: return Op::Syscall;
    case 0x0D: return Op::Break;
    case 0x10: return Op::Mfhi;
    case 0x11: return Op::Mthi;
    case 0x12: return Op::Mflo;
    case 0x13: return Op::Mtlo;
    case 0x18: return Op::Mult;
    case 0x19: return Op::Multu;
    case 0x1A: return Op::Div;
    case 0x1B: return Op::Divu;
    case 0x20: return Op::Add;
    case 0x21: return Op::Addu;
    case 0x22: return Op::Sub;
    case 0x23: return Op::Subu;
    case 0x24: return Op::And;
    case 0x25: return Op::Or;
    case 0x26: return Op::Xor;
    case 0x27: return Op::Nor;
    case 0x2A: return Op::Slt;
    case 0x2B: return Op::Sltu;
    default: return Op::Invalid;
    }
}

Op decode_regimm(u32 w) {
    // The R3000A decodes bit 16 as "greater or equal" and bits 20..17 = 8 as
    // "and link"; other rt values act as plain BLTZ/BGEZ.
    const u32 rt = (w >> 16) & 31;
    // For example, rt = 0x11 gives ge = 1 and link = true, hence Bgezal, while rt = 0x12 fails the
    // link test and, being even, decodes as plain Bltz.
    const bool ge = rt & 1;
    const bool link = (rt & 0x1E) == 0x10;
    if (link) return ge ? Op::Bgezal : Op::Bltzal;
    return ge ? Op::Bgez : Op::Bltz;
}

Op decode_cop0(u32 w) {
    switch ((w >> 21) & 31) {
    case 0x00: return Op::Mfc0;
    case 0x04: return Op::Mtc0;
    // Rfe needs both the exact value 0x10 in bits 25..21 and 0x10 in the low six bits; bits 20..6
    // are ignored.
    case 0x10: return (w & 0x3F) == 0x10 ? Op::Rfe : Op::Invalid;
    default: return Op::Invalid;
    }
}

Op decode_cop2(u32 w) {
    // Bit 25 marks a coprocessor command and must be tested first: it is also the top bit of the
    // field switched on below, where values 16 to 31 would all end up as Invalid.
    if (w & (1u << 25)) return Op::Cop2;
    switch ((w >> 21) & 31) {
    case 0x00: return Op::Mfc2;
    case 0x02: return Op::Cfc2;
    case 0x04: return Op::Mtc2;
    case 0x06: return Op::Ctc2;
    default: return Op::Invalid;
    }
}

}  // namespace

// Never fails: an unknown encoding yields Op::Invalid with the word still stored, so the caller
// decides what to do with it. For example, 0x8FBF0010 has primary opcode 0x23 and becomes Lw,
// printed as "lw r31, 0x10(r29)".
Insn decode(u32 w) {
    Insn in;
    in.word = w;
    switch (w >> 26) {
    case 0x00: in.op = decode_special(w); break;
    case 0x01: in.op = decode_regimm(w); break;
    case 0x02: in.op = Op::J; break;
    case 0x03: in.op = Op::Jal; break;
    case 0x04: in.op = Op::Beq; break;
    case 0x05: in.op = Op::Bne; break;
    case 0x06: in.op = Op::Blez; break;
    case 0x07: in.op = Op::Bgtz; break;
    case 0x08: in.op = Op::Addi; break;
    case 0x09: in.op = Op::Addiu; break;
    case 0x0A: in.op = Op::Slti; break;
    case 0x0B: in.op = Op::Sltiu; break;
    case 0x0C: in.op = Op::Andi; break;
    case 0x0D: in.op = Op::Ori; break;
    case 0x0E: in.op = Op::Xori; break;
    case 0x0F: in.op = Op::Lui; break;
    case 0x10: in.op = decode_cop0(w); break;
    case 0x12: in.op = decode_cop2(w); break;
    case 0x20: in.op = Op::Lb; break;
    case 0x21: in.op = Op::Lh; break;
    case 0x22: in.op = Op::Lwl; break;
    case 0x23: in.op = Op::Lw; break;
    case 0x24: in.op = Op::Lbu; break;
    case 0x25: in.op = Op::Lhu; break;
    case 0x26: in.op = Op::Lwr; break;
    case 0x28: in.op = Op::Sb; break;
    case 0x29: in.op = Op::Sh; break;
    case 0x2A: in.op = Op::Swl; break;
    case 0x2B: in.op = Op::Sw; break;
    case 0x2E: in.op = Op::Swr; break;
    case 0x32: in.op = Op::Lwc2; break;
    case 0x3A: in.op = Op::Swc2; break;
    default: in.op = Op::Invalid; break;
    }
    return in;
}

const char* mnemonic(Op op) {
    // Indexed by the numeric value of Op, so the names must stay in the order of the enumerators.
    static const char* const names[] = {
        "invalid", "sll", "srl", "sra", "sllv", "srlv", "srav", "add", "addu", "sub", "subu", "and", "or",
        "xor", "nor", "slt", "sltu", "mfhi", "mthi", "mflo", "mtlo", "mult", "multu", "div", "divu",
        "syscall", "break", "addi", "addiu", "slti", "sltiu", "andi", "ori", "xori", "lui", "lb", "lh",
        "lwl", "lw", "lbu", "lhu", "lwr", "sb", "sh", "swl", "sw", "swr", "mfc0", "mtc0", "rfe", "mfc2",
        "cfc2", "mtc2", "ctc2", "cop2", "lwc2", "swc2", "beq", "bne", "blez", "bgtz", "bltz", "bgez",
        "bltzal", "bgezal", "j", "jal", "jr", "jalr"};
    // Catches a missing or extra name as long as Jalr remains the last enumerator; two swapped
    // names would still pass.
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(Op::Jalr) + 1);
    return names[static_cast<size_t>(op)];
}

// Expects pc to be the address of the instruction itself. Immediates are printed as hex bit
// patterns, so a negative displacement appears without a minus sign.
std::string disassemble(const Insn& in, u32 pc) {
    char buf[96];
    const char* m = mnemonic(in.op);
    switch (in.op) {
    case Op::Sll: case Op::Srl: case Op::Sra:
        // The all-zero word is sll r0, r0, 0, the standard MIPS no-op.
        if (in.word == 0) return "nop";
        std::snprintf(buf, sizeof buf, "%s r%u, r%u, %u", m, in.rd(), in.rt(), in.shamt());
        break;
    case Op::Addi: case Op::Addiu: case Op::Slti: case Op::Sltiu: case Op::Andi: case Op::Ori: case Op::Xori:
        std::snprintf(buf, sizeof buf, "%s r%u, r%u, 0x%X", m, in.rt(), in.rs(), in.imm());
        break;
    case Op::Lui:
        std::snprintf(buf, sizeof buf, "lui r%u, 0x%X", in.rt(), in.imm());
        break;
    case Op::Lb: case Op::Lh: case Op::Lwl: case Op::Lw: case Op::Lbu: case Op::Lhu: case Op::Lwr:
    case Op::Sb: case Op::Sh: case Op::Swl: case Op::Sw: case Op::Swr: case Op::Lwc2: case Op::Swc2:
        std::snprintf(buf, sizeof buf, "%s r%u, 0x%X(r%u)", m, in.rt(), in.imm(), in.rs());
        break;
    case Op::Beq: case Op::Bne:
        std::snprintf(buf, sizeof buf, "%s r%u, r%u, 0x%08X", m, in.rs(), in.rt(), branch_target(in, pc));
        break;
    case Op::Blez: case Op::Bgtz: case Op::Bltz: case Op::Bgez: case Op::Bltzal: case Op::Bgezal:
        std::snprintf(buf, sizeof buf, "%s r%u, 0x%08X", m, in.rs(), branch_target(in, pc));
        break;
    case Op::J: case Op::Jal:
        std::snprintf(buf, sizeof buf, "%s 0x%08X", m, jump_target(in, pc));
        break;
    case Op::Jr:
        std::snprintf(buf, sizeof buf, "jr r%u", in.rs());
        break;
    case Op::Jalr:
        std::snprintf(buf, sizeof buf, "jalr r%u, r%u", in.rd(), in.rs());
        break;
    case Op::Mfc0: case Op::Mtc0: case Op::Mfc2: case Op::Cfc2: case Op::Mtc2: case Op::Ctc2:
        std::snprintf(buf, sizeof buf, "%s r%u, %u", m, in.rt(), in.rd());
        break;
    case Op::Syscall: case Op::Break: case Op::Rfe: case Op::Invalid:
        return m;
    case Op::Cop2:
        // Keeps the 25 command bits and drops the primary opcode and bit 25, which are the same
        // for every Cop2 word.
        std::snprintf(buf, sizeof buf, "cop2 0x%07X", in.word & 0x1FFFFFF);
        break;
    case Op::Mfhi: case Op::Mflo:
        std::snprintf(buf, sizeof buf, "%s r%u", m, in.rd());
        break;
    case Op::Mthi: case Op::Mtlo:
        std::snprintf(buf, sizeof buf, "%s r%u", m, in.rs());
        break;
    case Op::Mult: case Op::Multu: case Op::Div: case Op::Divu:
        std::snprintf(buf, sizeof buf, "%s r%u, r%u", m, in.rs(), in.rt());
        break;
    default:
        // Three-register ALU operations and the variable shifts land here. For the shifts, the
        // amount register rs is printed before the shifted register rt.
        std::snprintf(buf, sizeof buf, "%s r%u, r%u, r%u", m, in.rd(), in.rs(), in.rt());
        break;
    }
    return buf;
}

// Covers the conditional branches only; code looking for every control transfer with a delay slot
// must also ask is_jump.
bool is_branch(Op op) {
    switch (op) {
    case Op::Beq: case Op::Bne: case Op::Blez: case Op::Bgtz: case Op::Bltz: case Op::Bgez:
    case Op::Bltzal: case Op::Bgezal:
        return true;
    default:
        return false;
    }
}

bool is_jump(Op op) { return op == Op::J || op == Op::Jal || op == Op::Jr || op == Op::Jalr; }

// Lwc2 is left out because its result goes to a coprocessor 2 register, not a general one. Swc2
// does count as a store, since it writes memory.
bool is_load(Op op) {
    switch (op) {
    case Op::Lb: case Op::Lh: case Op::Lwl: case Op::Lw: case Op::Lbu: case Op::Lhu: case Op::Lwr:
        return true;
    default:
        return false;
    }
}

bool is_store(Op op) {
    switch (op) {
    case Op::Sb: case Op::Sh: case Op::Swl: case Op::Sw: case Op::Swr: case Op::Swc2:
        return true;
    default:
        return false;
    }
}

// On the R3000A these results reach the general register one instruction late, so the instruction
// that follows still sees the old value.
bool makes_pending(Op op) { return is_load(op) || op == Op::Mfc0 || op == Op::Mfc2 || op == Op::Cfc2; }

// Returns a mask in which bit n stands for general register n. It is wider than a read set, as
// many cases include the destination: addiu r2, r4, 8 gives 0x14, bits 4 and 2. Loads report only
// their base register, so rt has to be taken from the instruction separately. Register 0 is not
// filtered out.
u32 dependency_mask(const Insn& in) {
    const u32 s = 1u << in.rs(), t = 1u << in.rt(), d = 1u << in.rd();
    switch (in.op) {
    case Op::Mult: case Op::Multu: case Op::Div: case Op::Divu: return s | t;
    case Op::Mfhi: case Op::Mflo: return d;
    case Op::Mthi: case Op::Mtlo: return s;
    // All three fields count as encoded, so jr r31 with zero rt and rd gives 0x80000001.
    case Op::Jr: return s | t | d;
    case Op::Jalr: return s | d;
    // The link register is implied rather than encoded; the field bits of a Jal word belong to its
    // target.
    case Op::Jal: return 1u << 31;
    case Op::J: return 0;
    case Op::Beq: case Op::Bne: return s | t;
    case Op::Blez: case Op::Bgtz: case Op::Bltz: case Op::Bgez: case Op::Bltzal: case Op::Bgezal: return s;
    case Op::Mfc0: case Op::Mtc0: case Op::Rfe: case Op::Mfc2: case Op::Cfc2: case Op::Mtc2: case Op::Ctc2:
    case Op::Lwc2: case Op::Swc2: case Op::Cop2: case Op::Syscall: case Op::Break: case Op::Invalid:
        return 0;
    case Op::Lb: case Op::Lh: case Op::Lwl: case Op::Lw: case Op::Lbu: case Op::Lhu: case Op::Lwr:
        return s;
    case Op::Sb: case Op::Sh: case Op::Swl: case Op::Sw: case Op::Swr: return s | t;
    case Op::Addi: case Op::Addiu: case Op::Slti: case Op::Sltiu: case Op::Andi: case Op::Ori: case Op::Xori:
    case Op::Lui:
        return s | t;
    // Immediate shifts also contribute their unused rs field: sll r2, r3, 4 gives 0xD, with bit 0
    // coming from rs = 0.
    default: return s | t | d;  // R-type ALU and shifts, as encoded
    }
}

}  // namespace recomp
