// A machine with a CPU context, and a tiny MIPS assembler for instruction tables.
#pragma once

#include "compiled/runtime_cells.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/game_entry.h"
#include "core/interp/interp.h"
#include "core/memory/bus.h"
#include "core/test_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

namespace mips {

constexpr u32 r_type(u32 funct, u32 rs, u32 rt, u32 rd, u32 sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// Masking imm lets a negative branch offset pass through: -1 becomes 0xFFFF and leaves the rt
// field alone. The register fields are not masked, so they must stay below 32.
constexpr u32 i_type(u32 op, u32 rs, u32 rt, u32 imm) { return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFFu); }
// The field holds a word index, so the top four address bits are lost: 0x80123450 encodes as
// 0x48D14, and the jump takes those bits from its own region.
constexpr u32 j_type(u32 op, u32 target) { return (op << 26) | ((target >> 2) & 0x3FFFFFFu); }

constexpr u32 NOP = 0;
constexpr u32 addiu(u32 rt, u32 rs, u32 imm) { return i_type(0x09, rs, rt, imm); }
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return r_type(0x21, rs, rt, rd); }
constexpr u32 lw(u32 rt, u32 base, u32 off) { return i_type(0x23, base, rt, off); }
constexpr u32 sw(u32 rt, u32 base, u32 off) { return i_type(0x2B, base, rt, off); }
constexpr u32 lui(u32 rt, u32 imm) { return i_type(0x0F, 0, rt, imm); }
constexpr u32 ori(u32 rt, u32 rs, u32 imm) { return i_type(0x0D, rs, rt, imm); }
// The offset counts words from the delay slot, so 4 leads to the branch address + 20.
constexpr u32 beq(u32 rs, u32 rt, s32 words) { return i_type(0x04, rs, rt, static_cast<u32>(words)); }
constexpr u32 bne(u32 rs, u32 rt, s32 words) { return i_type(0x05, rs, rt, static_cast<u32>(words)); }
constexpr u32 j(u32 target) { return j_type(0x02, target); }
constexpr u32 jal(u32 target) { return j_type(0x03, target); }
constexpr u32 jr(u32 rs) { return r_type(0x08, rs, 0, 0); }
constexpr u32 jalr(u32 rd, u32 rs) { return r_type(0x09, rs, 0, rd); }
constexpr u32 mtc0(u32 rt, u32 rd) { return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
constexpr u32 mfc0(u32 rt, u32 rd) { return (0x10u << 26) | (rt << 16) | (rd << 11); }
constexpr u32 RFE = 0x42000010u;

}  // namespace mips

class InterpTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        interp_reset();
        dispatch_miss_reset();
        game_entry_reset();
        compiled_cells_reset();
    }

    // Writes words at a guest address (host writes: no code tracking).
    void put(u32 address, std::initializer_list<u32> words) {
        // Dropping the segment bits makes the cached, uncached and physical forms of an address
        // reach the same RAM bytes.
        u32 a = address & 0x1FFFFFFFu;
        for (u32 w : words) {
            std::memcpy(mem_ram_base() + (a & mem_ram_mask), &w, 4);
            a += 4;
        }
    }

    u32 word_at(u32 address) {
        u32 v;
        std::memcpy(&v, mem_ram_base() + ((address & 0x1FFFFFFFu) & mem_ram_mask), 4);
        return v;
    }

    // One step at pc; returns the pc that runs next.
    u32 step(u32 pc) {
        u32 next = 0;
        // A nonzero result means the next pc is in the context; otherwise it is in next. A refused
        // instruction also returns nonzero but leaves the context's pc as it was, so step then
        // returns that old value.
        const int r = interp_step(&cpu.ctx, pc, interp_fetch(pc), &next);
        last_result = r;
        return r ? cpu.ctx.pc : next;
    }

    // Steps n instructions from pc (delay slots run inside their branch).
    u32 run(u32 pc, int n) {
        // n counts steps, not instructions: a branch and its delay slot use up one step together.
        for (int i = 0; i < n; ++i) pc = step(pc);
        return pc;
    }

    u32& reg(u32 r) { return cpu.ctx.gpr[r]; }

    TestCpu cpu;
    int last_result = 0;
};
