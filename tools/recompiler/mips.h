// MIPS R3000A instruction decoding for the code generator: fields, the kind
// of each instruction, and the facts discovery and emission need about it.
#pragma once

#include "kelvane/types.h"

#include <string>

namespace recomp {

enum class Op : u8 {
    Invalid,
    // ALU, register forms
    Sll, Srl, Sra, Sllv, Srlv, Srav,
    Add, Addu, Sub, Subu, And, Or, Xor, Nor, Slt, Sltu,
    Mfhi, Mthi, Mflo, Mtlo, Mult, Multu, Div, Divu,
    Syscall, Break,
    // ALU, immediate forms
    Addi, Addiu, Slti, Sltiu, Andi, Ori, Xori, Lui,
    // loads and stores
    Lb, Lh, Lwl, Lw, Lbu, Lhu, Lwr, Sb, Sh, Swl, Sw, Swr,
    // coprocessors
    Mfc0, Mtc0, Rfe, Mfc2, Cfc2, Mtc2, Ctc2, Cop2, Lwc2, Swc2,
    // control transfers
    Beq, Bne, Blez, Bgtz, Bltz, Bgez, Bltzal, Bgezal, J, Jal, Jr, Jalr,
};

struct Insn {
    u32 word = 0;
    Op op = Op::Invalid;
    u32 rs() const { return (word >> 21) & 31; }
    u32 rt() const { return (word >> 16) & 31; }
    u32 rd() const { return (word >> 11) & 31; }
    u32 shamt() const { return (word >> 6) & 31; }
    u32 imm() const { return word & 0xFFFF; }
    u32 simm() const { return static_cast<u32>(static_cast<s32>(static_cast<s16>(word & 0xFFFF))); }
};

Insn decode(u32 word);

const char* mnemonic(Op op);
// One-line disassembly for comments in the generated code.
std::string disassemble(const Insn& in, u32 pc);

bool is_branch(Op op);         // conditional branches (with a delay slot)
bool is_jump(Op op);           // J, JAL, JR, JALR
inline bool has_delay_slot(Op op) { return is_branch(op) || is_jump(op); }
bool is_load(Op op);           // loads into a general register
bool is_store(Op op);
// The instruction leaves a register pending for the next commit (loads,
// MFC0, MFC2, CFC2).
bool makes_pending(Op op);

// Branch target of a conditional branch at pc.
inline u32 branch_target(const Insn& in, u32 pc) { return pc + 4 + (in.simm() << 2); }
// Target of J or JAL at pc.
inline u32 jump_target(const Insn& in, u32 pc) { return ((pc + 4) & 0xF0000000u) | ((in.word & 0x03FFFFFFu) << 2); }

// The registers the instruction names as CPU operands (bit n = register n),
// as the per-instruction dependency clear uses them.
u32 dependency_mask(const Insn& in);

}  // namespace recomp
