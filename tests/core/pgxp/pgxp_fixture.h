// A live precision shadow on a reset machine, with instruction encoders and
// readers of records for the PGXP tests.
#pragma once

#include "core/gte/gte.h"
#include "core/gte/gte_geom.h"
#include "core/gte/gte_neighbours.h"
#include "core/gte/pgxp_gte.h"
#include "core/pgxp/pgxp.h"
#include "core/pgxp/pgxp_hooks.h"
#include "core/test_machine.h"
#include "gpu/ws.h"

#include <gtest/gtest.h>

namespace pgxp_test {

// Instruction words.
constexpr u32 itype(u32 op, u32 rs, u32 rt, u32 imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFFu); }
constexpr u32 rtype(u32 funct, u32 rs, u32 rt, u32 rd, u32 shamt = 0) {
    return rs << 21 | rt << 16 | rd << 11 | shamt << 6 | funct;
}
constexpr u32 cop2_move(u32 kind, u32 rt, u32 rd) { return 0x12u << 26 | kind << 21 | rt << 16 | rd << 11; }

enum : u32 { LB = 0x20, LH = 0x21, LW = 0x23, LBU = 0x24, LHU = 0x25, SB = 0x28, SH = 0x29, SW = 0x2B,
             LWC2 = 0x32, SWC2 = 0x3A, ADDIU = 0x09, ANDI = 0x0C, ORI = 0x0D, LUI = 0x0F };
enum : u32 { SLL = 0x00, SRL = 0x02, SRA = 0x03, MFHI = 0x10, MTHI = 0x11, MFLO = 0x12, MULT = 0x18,
             MULTU = 0x19, DIV = 0x1A, DIVU = 0x1B, ADDU = 0x21, SUBU = 0x23, AND = 0x24, OR = 0x25 };
enum : u32 { MFC2 = 0, CFC2 = 2, MTC2 = 4, CTC2 = 6 };

constexpr s32 fx(double v) { return static_cast<s32>(v * 65536.0); }

// What pgxp_shadow_peek answers.
struct View {
    bool found = false;
    bool current = false;
    u32 value = 0;
    u16 flags = 0;
    s32 x = 0, y = 0;
    u16 z = 0;
};

inline View peek(int kind, u32 where) {
    View v;
    v.found = pgxp_shadow_peek(kind, where, &v.current, &v.value, &v.flags, &v.x, &v.y, &v.z);
    return v;
}
inline View word_at(u32 address) { return peek(0, address); }
inline View gpr(u32 r) { return peek(1, r); }
inline View gte_data(u32 r) { return peek(2, r); }

class PgxpTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_all();
        ASSERT_TRUE(pgxp_alloc_shadow(1));
    }
    void TearDown() override { reset_all(); }
    static void reset_all() {
        reset_machine();
        gte_reset();
        pgxp_module_reset();
        gpu_ws_module_reset();
    }

    // A current record for the word at `address`.
    static PgxpShadowRecord& word(u32 address, u32 value, s32 x, s32 y, u16 flags = 3, u16 z = 0) {
        PgxpShadowRecord* r = pgxp_shadow_slot(address);
        EXPECT_NE(r, nullptr) << std::hex << address;
        *r = PgxpShadowRecord{x, y, z, flags, value, pgxp_generation(), {1, 2, 3, 4}};
        return *r;
    }

    // The hooks, as the CPU calls them after the instruction.
    static void load(u32 op, u32 rt, u32 address, u32 value) {
        pgxp_on_load(nullptr, itype(op, 0, rt, address), address, value);
    }
    static void store(u32 op, u32 rt, u32 address, u32 value) {
        pgxp_on_store(nullptr, itype(op, 0, rt, address), address, value);
    }
    static void alu(u32 insn, u32 result, u32 a, u32 b) { pgxp_on_alu(nullptr, insn, result, a, b); }

    // A general register holding `value` with the record of a word that has
    // it: loaded with LW from a scratch address.
    static void reg_from_word(u32 r, u32 value, s32 x, s32 y, u16 flags = 3, u16 z = 0) {
        word(kScratchWord, value, x, y, flags, z);
        load(LW, r, kScratchWord, value);
    }

    // A register's precise scalar in CPU mode, read back the way the shadow
    // itself turns it into a position: SH to a probe word. NaN when the store
    // produced no precise half.
    static double scalar_of(u32 r, u32 value) {
        store(SH, r, kProbeWord, value);
        const View v = word_at(kProbeWord);
        return (v.flags & PGXP_X_VALID) ? v.x / 65536.0 : __builtin_nan("");
    }

    static constexpr u32 kScratchWord = 0x80100000u;
    static constexpr u32 kProbeWord = 0x80100010u;
};

}  // namespace pgxp_test
