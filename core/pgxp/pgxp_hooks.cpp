// The five operation hooks: after each guest load, store, ALU operation,
// multiply or divide and COP2 move they carry the precise values along with
// the data the instruction moved. The position track follows packed screen
// words; in CPU mode a scalar track follows single coordinates through
// arithmetic. The hooks never change guest state.
#include "compiled/service_trace.h"
#include "core/pgxp/pgxp_internal.h"

#include <cmath>

using namespace pgxp;

namespace {

using Rec = PgxpShadowRecord;

// MIPS instruction fields: opcode in the top six bits, then three 5-bit register numbers, the
// shift amount and the function code. For 0x00851021 (ADDU), rs is 4, rt is 5, rd is 2 and the
// function is 0x21.
u32 op_of(u32 i) { return i >> 26; }
u32 rs_of(u32 i) { return (i >> 21) & 31u; }
u32 rt_of(u32 i) { return (i >> 16) & 31u; }
u32 rd_of(u32 i) { return (i >> 11) & 31u; }
u32 shamt_of(u32 i) { return (i >> 6) & 31u; }
u32 funct_of(u32 i) { return i & 63u; }
u32 lo16(u32 v) { return v & 0xFFFFu; }
u32 hi16(u32 v) { return v >> 16; }

enum : u32 {
    OP_SPECIAL = 0x00, OP_ADDI = 0x08, OP_ADDIU = 0x09, OP_ANDI = 0x0C, OP_ORI = 0x0D, OP_XORI = 0x0E,
    OP_LUI = 0x0F, OP_COP2 = 0x12, OP_LB = 0x20, OP_LH = 0x21, OP_LWL = 0x22, OP_LW = 0x23,
    OP_LBU = 0x24, OP_LHU = 0x25, OP_LWR = 0x26, OP_SB = 0x28, OP_SH = 0x29, OP_SWL = 0x2A,
    OP_SW = 0x2B, OP_SWR = 0x2E, OP_LWC2 = 0x32, OP_SWC2 = 0x3A,
};
enum : u32 {
    F_SLL = 0x00, F_SRL = 0x02, F_SRA = 0x03, F_SLLV = 0x04, F_SRLV = 0x06, F_SRAV = 0x07,
    F_MFHI = 0x10, F_MTHI = 0x11, F_MFLO = 0x12, F_MTLO = 0x13, F_MULT = 0x18, F_MULTU = 0x19,
    F_DIV = 0x1A, F_DIVU = 0x1B, F_ADD = 0x20, F_ADDU = 0x21, F_SUB = 0x22, F_SUBU = 0x23,
    F_AND = 0x24, F_OR = 0x25, F_XOR = 0x26, F_NOR = 0x27,
};

Registers& R() { return core.regs; }

// True when the access moves all four bytes of the aligned word. On this little-endian machine LWL
// and SWL do so at byte 3, LWR and SWR at byte 0, so those cases can carry a complete record.
bool whole_word(u32 op, u32 a) {
    return op == OP_LW || op == OP_SW || ((op == OP_LWL || op == OP_SWL) && (a & 3) == 3) ||
           ((op == OP_LWR || op == OP_SWR) && (a & 3) == 0);
}

// The register scalar of general register r for value v.
bool pgxp_reg_precise(u32 r, u32 v, double* out) {
    if (r == 0) return false;
    const PgxpPrecise& p = R().gpr_p[r];
    // The integer stored beside the scalar must still equal the register's value; a register that
    // changed without its scalar being updated fails here.
    if (current(p) && p.integer == v) {
        *out = p.value;
        return true;
    }
    // Without a scalar, a packed record can serve if its low half holds the whole number, meaning
    // v fits 16 bits and y is exactly v's upper half with no fraction.
    const Rec& s = R().gpr[r];
    // x is a signed 16.16 number, so a zero-extended value needs 65536 added back: v = 0x9000 has
    // x near -28672.0 and yields about 36864.0. A sign-extended 0xFFFF9000 stays negative.
    if (current(s) && s.value == v && (s.flags & 3) == 3 && is_16bit(v) &&
        static_cast<u32>(s.y) == (v & 0xFFFF0000u)) {
        *out = s.x / 65536.0 + (v >= 0x8000u && v <= 0xFFFFu ? 65536.0 : 0.0);
        return true;
    }
    return false;
}

// An operand of ADD, SUB, MULT and DIV: register 0 counts as 0, anything
// without a scalar as its integer. Returns whether the operand was precise.
bool operand(u32 r, u32 v, double integer, double* out) {
    // Reporting zero as not precise keeps an operation on register 0 and a plain integer from
    // producing a scalar out of nothing.
    if (r == 0) {
        *out = 0.0;
        return false;
    }
    if (pgxp_reg_precise(r, v, out)) return true;
    *out = integer;
    return false;
}

// Stores the scalar with the integer it stands for and the current generation. Readers test both,
// so either one going out of step retires the scalar.
void set_scalar(PgxpPrecise& p, double value, u32 integer) {
    p.value = value;
    p.integer = integer;
    p.generation = core.generation;
}

// ---- load and store ------------------------------------------------------------

void on_load(u32 i, u32 a, u32 v) {
    const u32 t = rt_of(i);
    // Register 0 discards the load, and its record has to stay stale because other code relies on
    // that.
    if (t == 0) return;
    // Memory records hold no scalar, so the old one is dropped. A later read can still derive one
    // from the packed record through pgxp_reg_precise.
    R().gpr_p[t].generation = 0;
    Rec& rt = R().gpr[t];
    const u32 op = op_of(i);
    if (whole_word(op, a)) {
        // The logging accessor is used even for a load, because copy_rebind also rebinds the
        // memory record when its value differs from v.
        if (Rec* m = pgxp_shadow_slot(a))
            copy_rebind(*m, rt, v);
        else
            make_plain(rt, v);
        return;
    }
    // Byte loads and partial LWL or LWR loads end up plain; the halfword loads below may add
    // precision again.
    make_plain(rt, v);
    if (op != OP_LH && op != OP_LHU) return;
    // The upper half is the sign or zero extension of the loaded halfword, so it is exact: 0.0, or
    // -1.0 when v is negative.
    rt.y = static_cast<s32>(v & 0xFFFF0000u);
    rt.flags = PGXP_Y_VALID;
    const Rec* m = pgxp_shadow_lookup(a);
    if (!m || !current(*m)) return;
    const bool high = (a & 2) != 0;
    const u16 valid = high ? PGXP_Y_VALID : PGXP_X_VALID;
    const u32 half = high ? hi16(m->value) : lo16(m->value);
    // The remembered half counts only if its integer bits equal the halfword the guest really
    // loaded.
    if (!(m->flags & valid) || half != lo16(v)) return;
    // Either memory half lands in x, since the loaded number occupies the register's low half. For
    // the same reason a loose Y becomes a loose X below.
    rt.x = high ? m->y : m->x;
    rt.flags = PGXP_X_VALID | PGXP_Y_VALID;
    if (m->flags & (high ? PGXP_Y_LOOSE : PGXP_X_LOOSE)) rt.flags |= PGXP_X_LOOSE;
}

// Replaces one half of a word record and leaves the other half's precision alone. The new half
// comes from the register's scalar in CPU mode, else from the x of its packed record, else it
// stays without a valid flag.
void store_halfword(Rec& m, u32 a, u32 r, u32 v) {
    const bool high = (a & 2) != 0;
    const u32 s = lo16(v);
    // The neighbouring halfword is not known here, so it is recorded as 0 without a valid flag. A
    // later rebind to the real word corrects the value and keeps the half written now.
    if (!current(m)) make_plain(m, high ? s << 16 : s);
    m.value = high ? (m.value & 0xFFFFu) | (s << 16) : (m.value & 0xFFFF0000u) | s;
    // Each mask clears the valid and loose bits of the half being written and the depth that
    // belonged to the old word; the other half's bits survive.
    m.flags &= high ? 0xFFD1u : 0xFFE2u;
    m.z = 0;
    if (r == 0) return;
    const u16 valid = high ? PGXP_Y_VALID : PGXP_X_VALID;
    const u16 loose = high ? PGXP_Y_LOOSE : PGXP_X_LOOSE;
    s32& half = high ? m.y : m.x;
    const PgxpPrecise& p = R().gpr_p[r];
    const double signed_s = static_cast<s16>(s);
    // The scalar must lie above s - 1 and below s + 2. For a stored 10, 10.75 is taken as exact,
    // 11.3 and 9.2 are taken as loose, and 12.0 is refused.
    if (sw.cpu_mode && current(p) && lo16(p.integer) == s && p.value - signed_s > -1.0 &&
        p.value - signed_s < 2.0) {
        const double f = std::floor(p.value);
        // Converts to 16.16 fixed point: 10.75 becomes 704512.
        half = static_cast<s32>(std::floor(p.value * 65536.0));
        m.flags |= valid;
        // Loose means that the integer part of the precise half is one off the guest's halfword;
        // later checks then allow a wider distance.
        if (f != signed_s) m.flags |= loose;
        return;
    }
    const Rec& src = R().gpr[r];
    if (usable_lo(src, v)) {
        half = src.x;
        m.flags |= valid;
        if (src.flags & PGXP_X_LOOSE) m.flags |= loose;
    }
}

// Carries a register's precision into the word it is stored to. Whole words copy the packed record
// and may then be overridden by the scalar, halfwords replace one half, and byte or partial stores
// can only lose precision.
void on_store(u32 i, u32 a, u32 v) {
    Rec* m = pgxp_shadow_slot(a);
    if (!m) return;
    const u32 r = rt_of(i);
    const u32 op = op_of(i);
    Rec& src = R().gpr[r];
    if (whole_word(op, a)) {
        if (r != 0 && current(src)) {
            // Rebinding the register's own record first drops halves that disagree with v, so the
            // register and the memory word end up with the same record.
            pgxp_rebind(&src, v);
            *m = src;
        } else {
            make_plain(*m, v);
        }
        const PgxpPrecise& p = R().gpr_p[r];
        const s32 sv = static_cast<s32>(v);
        // When the word is a sign-extended 16-bit number with a scalar near it, the scalar
        // replaces the packed copy. With v = -5 and a scalar of -4.5, x becomes -294912 and y
        // becomes 0xFFFF0000.
        if (sw.cpu_mode && r != 0 && current(p) && static_cast<u32>(sext16(v)) == v && p.integer == v &&
            p.value - sv > -1.0 && p.value - sv < 2.0) {
            m->x = static_cast<s32>(std::floor(p.value * 65536.0));
            m->y = static_cast<s32>(v & 0xFFFF0000u);
            m->z = 0;
            // 3 marks both halves valid; 19 adds the loose bit for X, as for v = 7 with a scalar
            // of 8.2.
            m->flags = std::floor(p.value) == sv ? 3 : 19;
            m->value = v;
            m->generation = core.generation;
        }
        // Whole-word SWL and SWR stores are logged under 43 as well, the opcode of SW.
        store_ring_append(43, a, v, r, src, *m);
        return;
    }
    switch (op) {
        case OP_SH:
            store_halfword(*m, a, r, v);
            store_ring_append(41, a, v, r, src, *m);
            return;
        case OP_SB: {
            // A stale record has nothing to preserve, so it is left stale.
            if (!current(*m)) return;
            const u32 shift = 8 * (a & 3);
            // Patching the byte into the value keeps the untouched half matching memory, so that
            // half stays usable. The half containing the byte loses its precision.
            m->value = (m->value & ~(0xFFu << shift)) | ((v & 0xFFu) << shift);
            m->flags &= (a & 2) ? 0xFFD1u : 0xFFE2u;
            m->z = 0;
            return;
        }
        // A partial SWL or SWR can touch both halves, so the whole record is retired.
        default: m->generation = 0; return;
    }
}

// ---- ALU ------------------------------------------------------------------------

bool can_depth(const Rec& r) { return current(r) && (r.flags & PGXP_Z_VALID) && r.z != 0; }

// A loose bit is passed on only if its half is usable for v. Where the caller falls back to the
// integer bits, that half is exact and must not be marked.
u16 pgxp_loose_flags(const Rec& r, u32 v) {
    u16 f = 0;
    if ((r.flags & PGXP_X_LOOSE) && usable_lo(r, v)) f |= PGXP_X_LOOSE;
    if ((r.flags & PGXP_Y_LOOSE) && usable_hi(r, v)) f |= PGXP_Y_LOOSE;
    return f;
}

// T.z from S when T has both halves, S has a depth and O has none.
void pgxp_take_z(Rec& t, const Rec& s, const Rec& o) {
    // If both operands carry a depth there is no single one to keep, and t stays without.
    if ((t.flags & 3) == 3 && can_depth(s) && !can_depth(o)) {
        t.z = s.z;
        t.flags |= PGXP_Z_VALID;
    }
}

// Holds the record by value, so a result can be written to a register that is also one of its
// operands.
struct Operand {
    Rec rec;
    u32 value;
};

// One half of a bitwise result from one operand: the operand's precise half,
// re-based on the result's halfword, when the integer bits below bit 11 agree.
bool pgxp_take_half(Rec& t, const Operand& op, bool high, u32 b) {
    const Rec& s = op.rec;
    const u32 v = op.value;
    if (!(high ? usable_hi(s, v) : usable_lo(s, v))) return false;
    const u32 hv = high ? hi16(v) : lo16(v);
    const u32 hb = high ? hi16(b) : lo16(b);
    // The operation may change bits 11 to 15 of the half, as masking to an 11-bit coordinate does,
    // but a change in the low eleven bits makes it a different number.
    if ((hv ^ hb) & 0x7FFu) return false;
    const s32 p = high ? s.y : s.x;
    // Distance of the precise half from its own integer half, in 16.16 units, so 65536 is one
    // whole step.
    const s64 d = static_cast<s64>(p) - static_cast<s64>(static_cast<s16>(hv)) * 65536;
    const u16 loose = high ? PGXP_Y_LOOSE : PGXP_X_LOOSE;
    // Sign-extends the low eleven bits, so 0x7FF becomes -1; the next line's two bits must repeat
    // that sign for the wide window to apply.
    const s32 h11 = static_cast<s32>(static_cast<u32>(hv) << 21) >> 21;
    const u32 sign_bits = (hv >> 11) & 3u;
    bool ok;
    // How far the precise half may sit from its integer: between -1 and 2 if loose, between -4 and
    // 5 in preserve mode for a properly sign-extended 11-bit number, and otherwise the integer
    // parts must be equal.
    if (s.flags & loose)
        ok = d > -65536 && d < 2 * 65536;
    else if (sw.preserve && h11 >= -1023 && h11 <= 1022 && sign_bits == (h11 < 0 ? 3u : 0u))
        ok = d > -4 * 65536 && d < 5 * 65536;
    else
        ok = (p >> 16) == static_cast<s16>(hv);
    if (!ok) return false;
    // Adds the integer change and keeps the fraction. Masking 0xF805 to 0x0005 turns 0xF8058000
    // into 0x00058000, which is 5.5. Unsigned arithmetic lets the subtraction wrap.
    const s32 moved = static_cast<s32>(static_cast<u32>(p) + ((hb - hv) << 16));
    (high ? t.y : t.x) = moved;
    t.flags |= (high ? PGXP_Y_VALID : PGXP_X_VALID) | (s.flags & loose);
    return true;
}

// Builds the result of a bitwise operation one half at a time, trying P and then Q for each. A
// null q_in means an immediate form. The operands are copies, so clearing t at the start does not
// disturb them.
void pgxp_merge_bitwise(Rec& t, Operand p, const Operand* q_in, u32 b) {
    Operand q = q_in ? *q_in : Operand{Rec{}, 0};
    const bool has_q = q_in != nullptr;
    make_plain(t, b);
    // If Q alone has a depth it is tried first, which gives both halves the chance to come from
    // the operand whose depth can be kept.
    if (has_q && !can_depth(p.rec) && can_depth(q.rec)) std::swap(p, q);
    int lo_from = 0, hi_from = 0;  // 1 = P, 2 = Q
    if (pgxp_take_half(t, p, false, b))
        lo_from = 1;
    else if (has_q && pgxp_take_half(t, q, false, b))
        lo_from = 2;
    else if (lo16(b) == 0) {
        t.x = 0;
        t.flags |= PGXP_X_VALID;
    }
    // A result half that is zero in the integer needs no operand and counts as an exact 0. ANDI
    // with 0xFFFF thus keeps x from P and gets a valid y of 0.
    if (pgxp_take_half(t, p, true, b))
        hi_from = 1;
    else if (has_q && pgxp_take_half(t, q, true, b))
        hi_from = 2;
    else if (b <= 0xFFFFu) {
        t.y = 0;
        t.flags |= PGXP_Y_VALID;
    }
    // Halves from different operands, such as an X and a shifted Y joined by OR, do not describe
    // one earlier point, so no depth is taken.
    if (lo_from == 0 || lo_from != hi_from) return;
    const Rec& from = lo_from == 1 ? p.rec : q.rec;
    const bool other_depth = has_q && can_depth(lo_from == 1 ? q.rec : p.rec);
    if ((t.flags & 3) == 3 && can_depth(from) && !other_depth) {
        t.z = from.z;
        t.flags |= PGXP_Z_VALID;
    }
}

bool is_right_shift(u32 f) { return f == F_SRL || f == F_SRA || f == F_SRLV || f == F_SRAV; }
// Function codes 1 and 5 lie within the range but are not shift instructions.
bool is_shift(u32 f) { return f <= F_SRAV && f != 1 && f != 5; }

// The scalar track (CPU mode): the destination's scalar after the operation.
void scalar_track(u32 i, u32 b, u32 a_val, u32 b_val) {
    const u32 op = op_of(i), rs = rs_of(i), rt = rt_of(i), rd = rd_of(i), f = funct_of(i);
    u32 k;
    bool precise = false;
    double j = 0.0, sa = 0.0, sb = 0.0;
    if (op == OP_ADDI || op == OP_ADDIU) {
        k = rt;
        const s64 imm = static_cast<s32>(b_val);
        // The sum is formed in 64 bits, so a guest result that wrapped fails the comparison:
        // 0x7FFFFFFF + 1 does not equal the negative b.
        if (rs != 0 && pgxp_reg_precise(rs, a_val, &sa) &&
            static_cast<s64>(static_cast<s32>(a_val)) + imm == static_cast<s32>(b)) {
            precise = true;
            j = sa + static_cast<double>(imm);
        }
    } else if (op != OP_SPECIAL) {
        // The other immediate forms leave precise false, so the scalar of rt is dropped at the
        // end.
        k = rt;
    } else if (is_shift(f)) {
        k = rd;
        // For a shift, a_val is the value of rt and b_val the shift count, in both the immediate
        // and the variable forms.
        const u32 n = b_val & 31u;
        if (rt != 0 && pgxp_reg_precise(rt, a_val, &sa)) {
            const double scale = std::ldexp(1.0, static_cast<int>(n));
            if (f == F_SLL || f == F_SLLV) {
                // Requires that no significant bit was shifted out; otherwise multiplying the
                // scalar would not match the guest's result.
                if ((static_cast<s64>(static_cast<s32>(a_val)) << n) == static_cast<s32>(b)) {
                    precise = true;
                    j = sa * scale;
                }
            } else if ((f != F_SRL && f != F_SRLV) || static_cast<s32>(a_val) >= 0) {
                // Dividing keeps the fraction the guest shift drops: a scalar of 7.0 shifted right
                // by 1 becomes 3.5 beside the integer 3. A logical shift of a negative word is
                // excluded because it is not a division.
                precise = true;
                j = sa / scale;
            }
        }
    } else if (f == F_MFHI || f == F_MFLO) {
        k = rd;
        const PgxpPrecise& p = R().gpr_p[f == F_MFHI ? kHi : kLo];
        if (current(p) && p.integer == b) {
            precise = true;
            j = p.value;
        }
    } else if (f == F_MTHI || f == F_MTLO) {
        k = f == F_MTHI ? kHi : kLo;
        precise = rs != 0 && pgxp_reg_precise(rs, b, &j);
    } else if (f >= F_ADD && f <= F_SUBU) {
        k = rd;
        const bool add = f == F_ADD || f == F_ADDU;
        const bool pa = operand(rs, a_val, static_cast<s32>(a_val), &sa);
        const bool pb = operand(rt, b_val, static_cast<s32>(b_val), &sb);
        const s64 x = static_cast<s32>(a_val), y = static_cast<s32>(b_val);
        // One precise operand is enough, as 10.25 plus the plain integer 3 gives 13.25. The 64-bit
        // comparison again refuses a sum or difference that wrapped.
        if ((pa || pb) && (add ? x + y : x - y) == static_cast<s32>(b)) {
            precise = true;
            j = add ? sa + sb : sa - sb;
        }
    } else if (f == F_OR && (rs == 0 || rt == 0)) {
        k = rd;
        // OR with register 0 is a plain register move, so the scalar passes through unchanged.
        precise = pgxp_reg_precise(rs == 0 ? rt : rs, b, &j);
    } else {
        k = rd;
    }
    // Destination 0 is discarded; 32 and 33 are HI and LO.
    if (k < 1 || k > 33) return;
    // The old scalar has to be retired when no new one exists, because its integer might happen to
    // equal b and would then be believed.
    if (precise)
        set_scalar(R().gpr_p[k], j, b);
    else
        R().gpr_p[k].generation = 0;
}

// A shift by 16 moves one half onto the other: y comes down to x on a right shift, x goes up to y
// on a left shift. t is already plain for b, and s is a copy taken before that.
void shift_by_16(Rec& t, const Rec& s, u32 f, u32 a_val, u32 b) {
    if (is_right_shift(f)) {
        if (usable_hi(s, a_val)) {
            t.x = s.y;
            // The loose bit moves with the half: 19 is both halves valid with X loose, and 35
            // below is both valid with Y loose.
            t.flags = (s.flags & PGXP_Y_LOOSE) ? 19 : 3;
        } else {
            t.flags = PGXP_Y_VALID;
        }
        // After a right shift the upper half is just the sign or zero extension, so its integer
        // bits are exact.
        t.y = static_cast<s32>(b & 0xFFFF0000u);
    } else {
        if (usable_lo(s, a_val)) {
            t.y = s.x;
            t.flags = (s.flags & PGXP_X_LOOSE) ? 35 : 3;
        } else {
            t.flags = PGXP_X_VALID;
        }
        t.x = 0;
    }
}

// ADD and SUB of two packed words in CPU mode: the halves combine when no
// carry crosses between them.
void add_sub(Rec& t, const Rec& s, const Rec& o, u32 f, u32 a_val, u32 b_val, u32 b) {
    const bool add = f == F_ADD || f == F_ADDU;
    // A carry gives 0x10000 or more, and a borrow wraps to a huge unsigned number, so the one test
    // below catches both. 0x0005FFFF + 2 has a low sum of 0x10001 and turns plain.
    const u32 low = add ? lo16(a_val) + lo16(b_val) : lo16(a_val) - lo16(b_val);
    const bool any = usable_lo(s, a_val) || usable_hi(s, a_val) || usable_lo(o, b_val) || usable_hi(o, b_val);
    if (low >= 0x10000u || b != (add ? a_val + b_val : a_val - b_val) || !any) {
        make_plain(t, b);
        return;
    }
    // A half without precision takes part as its integer with a zero fraction; shifting the low
    // halfword up by 16 puts it in 16.16 form.
    const u32 xa = usable_lo(s, a_val) ? static_cast<u32>(s.x) : a_val << 16;
    const u32 xb = usable_lo(o, b_val) ? static_cast<u32>(o.x) : b_val << 16;
    const u32 ya = usable_hi(s, a_val) ? static_cast<u32>(s.y) : a_val & 0xFFFF0000u;
    const u32 yb = usable_hi(o, b_val) ? static_cast<u32>(o.y) : b_val & 0xFFFF0000u;
    make_plain(t, b);
    t.x = static_cast<s32>(add ? xa + xb : xa - xb);
    t.y = static_cast<s32>(add ? ya + yb : ya - yb);
    t.flags = static_cast<u16>(3 | pgxp_loose_flags(s, a_val) | pgxp_loose_flags(o, b_val));
    // Depth is taken only from an operand whose record matches its whole word with both halves
    // valid. For a subtraction only the first operand qualifies.
    auto exact = [](const Rec& r, u32 v) { return current(r) && (r.flags & 3) == 3 && r.value == v; };
    if (exact(s, a_val))
        pgxp_take_z(t, s, o);
    else if (add && exact(o, b_val))
        pgxp_take_z(t, o, s);
}

void register_form(u32 i, u32 b, u32 a_val, u32 b_val) {
    const u32 rs = rs_of(i), rt = rt_of(i), rd = rd_of(i), f = funct_of(i);
    Registers& g = R();
    // Handled before the rd test, because these two name their target by function code and not by
    // rd.
    if (f == F_MTHI || f == F_MTLO) {
        Rec& t = g.gpr[f == F_MTHI ? kHi : kLo];
        if (sw.cpu_mode && rs != 0)
            copy_rebind(g.gpr[rs], t, b);
        else
            make_plain(t, b);
        return;
    }
    if (rd == 0) return;
    Rec& t = g.gpr[rd];
    if (is_shift(f)) {
        // The copy is needed because rd may be the same register as rt, and make_plain clears it.
        const Rec s = g.gpr[rt];  // register 0's record is never current
        make_plain(t, b);
        // The three immediate shifts carry the count in the instruction; the variable ones use the
        // low five bits of the register.
        const u32 n = f <= F_SRA ? shamt_of(i) : (b_val & 31u);
        if (sw.cpu_mode && n == 16 && current(s)) shift_by_16(t, s, f, a_val, b);
        return;
    }
    switch (f) {
        case F_MFHI:
        case F_MFLO:
            if (sw.cpu_mode)
                copy_rebind(g.gpr[f == F_MFHI ? kHi : kLo], t, b);
            else
                make_plain(t, b);
            return;
        case F_ADD:
        case F_ADDU:
        case F_SUB:
        case F_SUBU: {
            const bool add = f == F_ADD || f == F_ADDU;
            // Adding or subtracting register 0 is a move and keeps the record in either mode. Zero
            // minus a register is a negation, so the next case accepts additions alone.
            if (rt == 0) {
                copy_rebind(g.gpr[rs], t, b);
            } else if (rs == 0 && add) {
                copy_rebind(g.gpr[rt], t, b);
            } else if (!sw.cpu_mode) {
                make_plain(t, b);
            } else {
                const Rec s = g.gpr[rs], o = g.gpr[rt];
                add_sub(t, s, o, f, a_val, b_val, b);
            }
            return;
        }
        case F_OR:
            if (rs == 0 || rt == 0) {
                copy_rebind(g.gpr[rs == 0 ? rt : rs], t, b);
                return;
            }
            [[fallthrough]];
        case F_AND:
        case F_XOR:
        case F_NOR: {
            // Both operands are copied before the merge clears t, so rd may equal rs or rt.
            const Operand q{g.gpr[rt], b_val};
            pgxp_merge_bitwise(t, Operand{g.gpr[rs], a_val}, &q, b);
            return;
        }
        default: make_plain(t, b); return;
    }
}

void add_immediate(Rec& t, const Rec& s, u32 a_val, s32 m, u32 b) {
    // The immediate may change the low half only. From 0x00640030, adding 8 is accepted, while
    // adding -0x40 gives -16, a borrow from the upper half, and the result turns plain.
    const s32 low = static_cast<s32>(lo16(a_val)) + m;
    const bool lo_ok = usable_lo(s, a_val), hi_ok = usable_hi(s, a_val);
    if (!sw.cpu_mode || low < 0 || low > 0xFFFF || b != a_val + static_cast<u32>(m) || !(lo_ok || hi_ok)) {
        make_plain(t, b);
        return;
    }
    make_plain(t, b);
    t.x = static_cast<s32>((lo_ok ? static_cast<u32>(s.x) : a_val << 16) + (static_cast<u32>(m) << 16));
    t.y = hi_ok ? s.y : static_cast<s32>(a_val & 0xFFFF0000u);
    t.flags = static_cast<u16>(3 | pgxp_loose_flags(s, a_val));
    // The point keeps its depth when the source record was complete and matched the operand's
    // whole value.
    if ((s.flags & 7) == 7 && s.value == a_val && s.z != 0) {
        t.z = s.z;
        t.flags |= PGXP_Z_VALID;
    }
}

void immediate_form(u32 i, u32 b, u32 a_val, u32 b_val) {
    const u32 op = op_of(i), rs = rs_of(i), rt = rt_of(i);
    if (rt == 0) return;
    Registers& g = R();
    Rec& t = g.gpr[rt];
    const Rec s = g.gpr[rs];  // register 0's record is never current
    switch (op) {
        case OP_ANDI:
        case OP_ORI:
        case OP_XORI:
            pgxp_merge_bitwise(t, Operand{s, a_val}, nullptr, b);
            // Covers LUI followed by ORI: the low half was zero, so the immediate becomes an exact
            // x. LUI 0x0064 then ORI 0x0032 gives y = 100.0 and x = 50.0.
            if (op == OP_ORI && lo16(a_val) == 0 && !(t.flags & PGXP_X_VALID)) {
                t.x = static_cast<s32>(b_val << 16);
                t.flags |= PGXP_X_VALID;
            }
            return;
        case OP_LUI:
            make_plain(t, b);
            t.y = static_cast<s32>(b & 0xFFFF0000u);
            t.flags = 3;
            return;
        case OP_ADDI:
        case OP_ADDIU:
            // Adding zero is a move. It uses the register's own record instead of the copy, since
            // copy_rebind may rebind its source.
            if (b_val == 0)
                copy_rebind(g.gpr[rs], t, b);
            else
                add_immediate(t, s, a_val, static_cast<s32>(b_val), b);
            return;
        default: make_plain(t, b); return;
    }
}

void on_alu(u32 i, u32 b, u32 a_val, u32 b_val) {
    // The scalar track must run first: pgxp_reg_precise can read the operands' packed records, and
    // the packed update may overwrite one of them when the destination is also a source.
    if (sw.cpu_mode) scalar_track(i, b, a_val, b_val);
    if (op_of(i) == OP_SPECIAL)
        register_form(i, b, a_val, b_val);
    else
        immediate_form(i, b, a_val, b_val);
}

// ---- multiply and divide ---------------------------------------------------------

void on_muldiv(u32 i, u32 hi, u32 lo, u32 a_val, u32 b_val) {
    Registers& g = R();
    make_plain(g.gpr[kHi], hi);
    make_plain(g.gpr[kLo], lo);
    // Both scalars are retired before the early returns below, so an operation that yields no
    // scalar cannot leave an old one behind.
    g.gpr_p[kHi].generation = 0;
    g.gpr_p[kLo].generation = 0;
    if (!sw.cpu_mode) return;
    const u32 f = funct_of(i);
    const bool unsigned_form = f == F_MULTU || f == F_DIVU;
    const s32 a = static_cast<s32>(a_val), b = static_cast<s32>(b_val);
    // The arithmetic here is signed, so unsigned forms are followed only when both operands read
    // the same either way.
    if (unsigned_form && (a < 0 || b < 0)) return;
    double sa, sb;
    const bool pa = operand(rs_of(i), a_val, a, &sa);
    const bool pb = operand(rt_of(i), b_val, b, &sb);
    if (!pa && !pb) return;
    double result;
    if (f == F_MULT || f == F_MULTU) {
        // The full product must fit LO as a signed word; otherwise HI holds part of it and the
        // scalar would not describe LO.
        if (static_cast<s64>(a) * b != static_cast<s32>(lo)) return;
        result = sa * sb;
    } else if (f == F_DIV || f == F_DIVU) {
        // Excludes a zero divisor and the one signed quotient that overflows, 0x80000000 / -1.
        if (b == 0 || sb == 0.0 || (a_val == 0x80000000u && b == -1)) return;
        // Unlike the guest's quotient this keeps the fraction: 7.0 / 2 gives 3.5 beside an LO of
        // 3.
        result = sa / sb;
    } else {
        return;
    }
    set_scalar(g.gpr_p[kLo], result, lo);
}

// ---- COP2 moves -----------------------------------------------------------------------

// SXYP mirrors SXY2 after a write to either.
void sxy_mirror(u32 g) {
    Registers& r = R();
    if (g == 15)
        r.data[14] = r.data[15];
    else if (g == 14)
        r.data[15] = r.data[14];
}

// Hands a scalar from one register file to the other only when it belongs to the value moved;
// otherwise the target's old scalar is retired.
void take_scalar(PgxpPrecise& to, const PgxpPrecise& from, u32 v) {
    if (current(from) && from.integer == v)
        to = from;
    else
        to.generation = 0;
}

void on_cop2(u32 i, u32 v, u32 a) {
    Registers& g = R();
    const u32 op = op_of(i);
    if (op == OP_LWC2) {
        const u32 d = rt_of(i);
        if (Rec* m = pgxp_shadow_slot(a))
            copy_rebind(*m, g.data[d], v);
        else
            make_plain(g.data[d], v);
        g.data_p[d].generation = 0;
        sxy_mirror(d);
        return;
    }
    if (op == OP_SWC2) {
        Rec* m = pgxp_shadow_slot(a);
        if (!m) return;
        Rec& src = g.data[rt_of(i)];
        // Also rebinds the GTE register's record, dropping any half that differs from the word
        // actually stored.
        copy_rebind(src, *m, v);
        store_ring_append(58, a, v, rt_of(i), src, *m);
        return;
    }
    if (op != OP_COP2) return;
    const u32 r = rt_of(i), d = rd_of(i);
    switch (rs_of(i)) {
        case 0:  // MFC2
            if (r == 0) return;
            // The packed record moves in either mode, while the scalar moves only in CPU mode.
            copy_rebind(g.data[d], g.gpr[r], v);
            if (sw.cpu_mode)
                take_scalar(g.gpr_p[r], g.data_p[d], v);
            else
                g.gpr_p[r].generation = 0;
            return;
        case 2:  // CFC2
            if (r == 0) return;
            // Control registers are tracked in CPU mode only; outside it both directions leave a
            // plain record.
            if (sw.cpu_mode) {
                copy_rebind(g.ctrl[d], g.gpr[r], v);
                take_scalar(g.gpr_p[r], g.ctrl_p[d], v);
            } else {
                make_plain(g.gpr[r], v);
                g.gpr_p[r].generation = 0;
            }
            return;
        case 4: {  // MTC2
            if (r != 0)
                copy_rebind(g.gpr[r], g.data[d], v);
            else
                make_plain(g.data[d], v);
            g.data_p[d].generation = 0;
            const PgxpPrecise& p = g.gpr_p[r];
            // Data registers 8 to 11 are IR0 to IR3, which hold 16-bit values, so the scalar is
            // kept only when v is already a sign-extended halfword.
            if (r != 0 && d >= 8 && d <= 11 && sw.cpu_mode && current(p) && static_cast<u32>(sext16(v)) == v &&
                p.integer == v)
                set_scalar(g.data_p[d], p.value, v);
            sxy_mirror(d);
            return;
        }
        case 6:  // CTC2
            if (sw.cpu_mode && r != 0) {
                copy_rebind(g.gpr[r], g.ctrl[d], v);
                take_scalar(g.ctrl_p[d], g.gpr_p[r], v);
            } else {
                make_plain(g.ctrl[d], v);
                g.ctrl_p[d].generation = 0;
            }
            return;
        default: return;
    }
}

}  // namespace

extern "C" {

// The trace note is issued before the live test, so it does not depend on tracking being on.
void pgxp_on_load(CpuContext*, u32 insn, u32 address, u32 value) {
    SERVICE_NOTE("pgxp_on_load", 3, insn, address, value, 0, 0);
    if (pgxp_live) on_load(insn, address, value);
}
void pgxp_on_store(CpuContext*, u32 insn, u32 address, u32 value) {
    SERVICE_NOTE("pgxp_on_store", 3, insn, address, value, 0, 0);
    if (pgxp_live) on_store(insn, address, value);
}
void pgxp_on_alu(CpuContext*, u32 insn, u32 result, u32 a, u32 b) {
    SERVICE_NOTE("pgxp_on_alu", 4, insn, result, a, b, 0);
    if (pgxp_live) on_alu(insn, result, a, b);
}
void pgxp_on_muldiv(CpuContext*, u32 insn, u32 hi, u32 lo, u32 rs, u32 rt) {
    SERVICE_NOTE("pgxp_on_muldiv", 5, insn, hi, lo, rs, rt);
    if (pgxp_live) on_muldiv(insn, hi, lo, rs, rt);
}
// The value comes before the address here, the reverse of the load and store hooks.
void pgxp_on_cop2(CpuContext*, u32 insn, u32 value, u32 address) {
    SERVICE_NOTE("pgxp_on_cop2", 3, insn, value, address, 0, 0);
    if (pgxp_live) on_cop2(insn, value, address);
}

// Filled by position, so the order must match the fields of PgxpHookTable.
const PgxpHookTable pgxp_hook_table = {pgxp_on_load, pgxp_on_store, pgxp_on_alu, pgxp_on_muldiv,
                                       pgxp_on_cop2};

}  // extern "C"
