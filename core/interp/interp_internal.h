// Pieces the interpreter's files share: instruction fields, register writes,
// the abort record and the guest exceptions the interpreter raises itself.
#pragma once

#include "core/interp/interp.h"
#include "kelvane/abi.h"
#include "kelvane/types.h"

namespace interp_detail {

constexpr u32 op_of(u32 w) { return w >> 26; }
constexpr u32 rs_of(u32 w) { return (w >> 21) & 31u; }
constexpr u32 rt_of(u32 w) { return (w >> 16) & 31u; }
constexpr u32 rd_of(u32 w) { return (w >> 11) & 31u; }
constexpr u32 sa_of(u32 w) { return (w >> 6) & 31u; }
constexpr u32 funct_of(u32 w) { return w & 63u; }
constexpr u32 simm_of(u32 w) { return static_cast<u32>(static_cast<s32>(static_cast<s16>(w & 0xFFFFu))); }
constexpr u32 imm_of(u32 w) { return w & 0xFFFFu; }
constexpr u32 bit(u32 r) { return 1u << r; }

enum Opcode : u32 {
    OP_SPECIAL = 0x00, OP_REGIMM = 0x01, OP_J = 0x02, OP_JAL = 0x03, OP_BEQ = 0x04, OP_BNE = 0x05,
    OP_BLEZ = 0x06, OP_BGTZ = 0x07, OP_ADDI = 0x08, OP_ADDIU = 0x09, OP_SLTI = 0x0A, OP_SLTIU = 0x0B,
    OP_ORI = 0x0D, OP_LUI = 0x0F, OP_COP0 = 0x10, OP_COP2 = 0x12,
    OP_LB = 0x20, OP_LH = 0x21, OP_LWL = 0x22, OP_LW = 0x23, OP_LBU = 0x24, OP_LHU = 0x25, OP_LWR = 0x26,
    OP_SB = 0x28, OP_SH = 0x29, OP_SWL = 0x2A, OP_SW = 0x2B, OP_SWR = 0x2E, OP_LWC2 = 0x32, OP_SWC2 = 0x3A,
};

enum Funct : u32 { F_JR = 0x08, F_JALR = 0x09, F_SYSCALL = 0x0C, F_BREAK = 0x0D };

// Exception codes the interpreter delivers itself.
constexpr u32 EXC_ADDRESS_LOAD = 4;
constexpr u32 EXC_ADDRESS_STORE = 5;

inline void set_reg(CpuContext* ctx, u32 r, u32 v) {
    ctx->gpr[r] = v;
    ctx->gpr[0] = 0;
}

// The word is a branch or jump (the forms a delay slot may not hold).
constexpr bool is_control_transfer(u32 w) {
    const u32 op = op_of(w);
    if (op >= OP_REGIMM && op <= OP_BGTZ) return true;
    return op == OP_SPECIAL && (funct_of(w) == F_JR || funct_of(w) == F_JALR);
}

// Fills the abort record; the step returns 1 with the pc unchanged.
int raise_abort(u32 pc, u32 word, const char* message);
// The address-error exception: BadVaddr, CAUSE, SR, EPC, pc = the vector.
int address_error(CpuContext* ctx, u32 pc, u32 address, u32 code);

// Branches, jumps and calls (primary opcodes 1 to 7, JR and JALR).
int exec_transfer(CpuContext* ctx, u32 pc, u32 word, u32* next);
// A conditional branch's plain decision (registers before its delay slot),
// and the branch completed with a decision.
bool branch_taken(const CpuContext* ctx, u32 word);
int exec_branch(CpuContext* ctx, u32 pc, u32 word, bool taken);
// Forgets the cached mixed-run settings.
void reset_mixed_settings();

}  // namespace interp_detail
