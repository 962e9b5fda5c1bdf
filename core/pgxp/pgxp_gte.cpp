// The shadow side of the GTE: the precise records of the screen FIFO, the
// precise recomputation of a projection, the perspective records, the precise
// NCLIP area, the precise MVMVA results in CPU mode and the bookkeeping of
// GTE register writes and SWC2 stores.
#include "core/gte/pgxp_gte.h"

#include "core/pgxp/pgxp_internal.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>

using namespace pgxp;

namespace {

using Rec = PgxpShadowRecord;

// Keeps precise twins of the GTE registers beside their integers. A projection pushes its screen
// position into the FIFO records, perspective data is attached to the newest entry, and an SWC2
// store copies the record to the guest word's shadow, where vertex resolution later finds it.
// NCLIP and, in CPU mode, MVMVA recompute with precise inputs, but only where a record still
// matches the integer in use. The shared state is core.regs, whose entries count only while their
// generation is current. The push must come before the perspective data of the same vertex.
constexpr u32 kSxy0 = 12, kSxy2 = 14, kSxyp = 15;

Registers& R() { return core.regs; }

bool live() { return pgxp_live != 0; }

void fifo_shift() {
    // Entry 13 must move to 12 before 14 overwrites it. The caller then fills 14 and mirrors it
    // into 15.
    Registers& g = R();
    g.data[kSxy0] = g.data[kSxy0 + 1];
    g.data[kSxy0 + 1] = g.data[kSxy2];
}

// One coordinate against its integer: the projection window when preserve
// projection applies to it, else the exact integer part.
bool projection_fits(s32 v, s32 s, u32 sign_bits) {
    if (sw.preserve && s >= -1023 && s <= 1022 && sign_bits == (s < 0 ? 3u : 0u)) {
        const s64 d = static_cast<s64>(v) - static_cast<s64>(s) * 65536;
        return d >= -0x3FFFF && d <= 0x4FFFF;
    }
    return (v >> 16) == s;
}

// ---- MVMVA ---------------------------------------------------------------------

// A 16-bit element from one half of a record: its precise value when the
// record holds one for exactly this element.
bool precise_half(const Rec& r, bool high, s16 element, double* out) {
    const u16 valid = high ? PGXP_Y_VALID : PGXP_X_VALID;
    const u16 loose = high ? PGXP_Y_LOOSE : PGXP_X_LOOSE;
    if (!current(r) || !(r.flags & valid)) return false;
    if (static_cast<s16>(high ? r.value >> 16 : r.value) != element) return false;
    const s32 half = high ? r.y : r.x;
    const double p = half / 65536.0;
    if (r.flags & loose) {
        if (!(p - element > -1.0 && p - element < 2.0)) return false;
    } else if ((half >> 16) != element) {
        return false;
    }
    *out = p;
    return true;
}

double matrix_element(u32 sel, int e, s16 element, bool* any) {
    // Elements lie two to a control register, even ones in the low half: element 4 of matrix 1 is
    // the low half of register 10.
    const u32 base = sel * 8;
    const Rec& r = R().ctrl[base + static_cast<u32>(e / 2)];
    double p;
    if (precise_half(r, (e & 1) != 0, element, &p)) {
        *any = true;
        return p;
    }
    return element;
}

double vector_element(u32 sel, int k, s16 element, bool* any) {
    const Registers& g = R();
    double p;
    if (sel <= 2) {
        const Rec& r = g.data[2 * sel + (k == 2 ? 1 : 0)];
        if (precise_half(r, k == 1, element, &p)) {
            *any = true;
            return p;
        }
        return element;
    }
    const u32 ir = 9 + static_cast<u32>(k);
    const u32 v = static_cast<u32>(static_cast<s32>(element));
    const PgxpPrecise& s = g.data_p[ir];
    if (current(s) && s.integer == v) {
        *any = true;
        return s.value;
    }
    const Rec& r = g.data[ir];
    // The record serves only when its high half is still the plain integer one, so that x alone
    // carries the whole value.
    if (current(r) && (r.flags & 3) == 3 && r.value == v && static_cast<u32>(r.y) == (v & 0xFFFF0000u)) {
        *any = true;
        return r.x / 65536.0;
    }
    return element;
}

// A translation term (already x 4096) with its precise value when the
// control register holds one.
double translation_term(u32 sel, int k, s64 given, bool* any) {
    if (sel > 1) return static_cast<double>(given);
    const u32 reg = (sel == 0 ? 5u : 13u) + static_cast<u32>(k);
    const u32 t = static_cast<u32>(given / 4096);
    const PgxpPrecise& s = R().ctrl_p[reg];
    if (current(s) && s.integer == t) {
        *any = true;
        return s.value * 4096.0;
    }
    const Rec& r = R().ctrl[reg];
    if (current(r) && (r.flags & 3) == 3 && r.value == t && is_16bit(t) &&
        static_cast<u32>(r.y) == (t & 0xFFFF0000u)) {
        *any = true;
        // x is a signed low half, so a register of 0x8000 to 0xFFFF reads 65536 too low: 0x9000
        // comes out as -28672 and the correction restores 36864.
        return (r.x / 65536.0 + (t >= 0x8000u && t <= 0xFFFFu ? 65536.0 : 0.0)) * 4096.0;
    }
    return static_cast<double>(given);
}

void set_scalar(PgxpPrecise& p, double value, u32 integer) {
    p.value = value;
    p.integer = integer;
    p.generation = core.generation;
}

}  // namespace

void pgxp_gte_command_start(u32 op) {
    if (!core.enabled) return;  // enabling starts a new generation: no scalar survives
    Registers& g = R();
    g.data_p[24].generation = 0;
    // NCLIP, MVMVA, AVSZ3 and AVSZ4 stop here: MVMVA may take IR1 to IR3 as its vector and needs
    // their scalars, and the other three leave the IR registers and MAC1 to MAC3 alone.
    if (op == 0x06 || op == 0x12 || op == 0x2D || op == 0x2E) return;
    for (u32 r : {8u, 9u, 10u, 11u, 25u, 26u, 27u}) g.data_p[r].generation = 0;
}

void pgxp_gte_data_written(u32 index, u32 value) {
    if (index > 31 || core.suspend != 0) return;
    Registers& g = R();
    // A write to SXYP pushes the FIFO, while a write to entry 14 replaces it in place; both leave
    // 15 equal to 14.
    if (index == kSxyp) {
        fifo_shift();
        make_plain(g.data[kSxy2], value);
        g.data[kSxyp] = g.data[kSxy2];
        return;
    }
    make_plain(g.data[index], value);
    if (index == kSxy2) g.data[kSxyp] = g.data[kSxy2];
}

void pgxp_push_sxy(s32 x, s32 y, u16 depth, u32 sxy) {
    if (!live()) return;
    ++core.stats.produced;
    fifo_shift();
    Rec& s = R().data[kSxy2];
    s.x = x;
    s.y = y;
    s.z = depth;
    // Assigning the flags drops the perspective bit of the entry before, so pgxp_set_sxy_persp has
    // to follow the push.
    s.flags = depth ? 7 : 3;
    s.value = sxy;
    s.generation = core.generation;
    R().data[kSxyp] = s;
}

void pgxp_set_sxy_persp(const PgxpPerspective* p) {
    if (!live() || !sw.depth || !p) return;
    Rec& s = R().data[kSxy2];
    s.persp = *p;
    s.flags |= PGXP_PERSP_VALID;
    R().data[kSxyp] = s;
}

bool pgxp_precise_projection(s64 x_sum, s64 y_sum, s64 z_sum, s32 shift, s32 ir1, s32 ir2, s32 sz, u32 h,
                             s32 ofx, s32 ofy, s64 aspect_num, s64 aspect_den, s32* out_x, s32* out_y) {
    if (aspect_den <= 0 || shift != 12) return false;
    // Saturated inputs are refused, because the sums must reduce to the very integers the GTE
    // used.
    if ((x_sum >> 12) != ir1 || (y_sum >> 12) != ir2 || (z_sum >> 12) != sz) return false;
    // Keeps SZ within 1 to 0xFFFF and refuses the case where the GTE's division overflows, h at or
    // above twice SZ.
    if (z_sum < 4096 || z_sum > 0xFFFFFFF || !(static_cast<s64>(h) < 2 * static_cast<s64>(sz))) return false;
    // Both sums carry 12 fraction bits, which cancel, and 65536 makes the result 16.16. With h
    // 256, an x of 10 and a z of 512, t is 8 and 40960 * 8 is 327680, or 5 pixels, before the
    // aspect and ofx.
    const double t = static_cast<double>(h) * 65536.0 / static_cast<double>(z_sum);
    const double x = static_cast<double>(x_sum) * t * static_cast<double>(aspect_num) /
                         static_cast<double>(aspect_den) +
                     ofx;
    const double y = static_cast<double>(y_sum) * t + ofy;
    auto fix = [](double v) -> s32 {
        // The clamp to 4096 pixels either way keeps the cast in range. Floor agrees with the
        // arithmetic shift of the integer checks, so a value just below 0 belongs to pixel -1, not
        // 0.
        if (v < -268435456.0) return -268435456;
        if (v > 268435455.0) return 0xFFFFFFF;
        return static_cast<s32>(std::floor(v));
    };
    *out_x = fix(x);
    *out_y = fix(y);
    return true;
}

bool pgxp_check_projection(s32 x, s32 y, u32 sxy) {
    const bool ok = projection_fits(x, static_cast<s16>(sxy & 0xFFFFu), (sxy >> 11) & 3u) &&
                    projection_fits(y, static_cast<s16>(sxy >> 16), (sxy >> 27) & 3u);
    ++(ok ? core.stats.ppp_produced : core.stats.ppp_window_fallback);
    return ok;
}

bool pgxp_sxy_xy(u32 slot, s32* out_x, s32* out_y) {
    if (slot > 3) return false;
    const Rec& r = R().data[kSxy0 + slot];
    if (!current(r) || (r.flags & 3) != 3) return false;
    if (out_x) *out_x = r.x;
    if (out_y) *out_y = r.y;
    return true;
}

bool pgxp_sxy_xy_checked(u32 slot, u32 value, bool check, s32* out_x, s32* out_y) {
    if (slot > 3) return false;
    if (check && R().data[kSxy0 + slot].value != value) return false;
    return pgxp_sxy_xy(slot, out_x, out_y);
}

bool pgxp_sxy_persp(u32 slot, u32 value, PgxpPerspective* out) {
    if (slot > 3 || !core.enabled || !sw.depth) return false;
    const Rec& r = R().data[kSxy0 + slot];
    if (!current(r) || r.value != value || (r.flags & 0xB) != 0xB) return false;
    if (out) *out = r.persp;
    return true;
}

bool pgxp_precise_nclip(u32 w0, u32 w1, u32 w2, s64* out_area) {
    if (!live()) return false;
    const u32 w[3] = {w0, w1, w2};
    s64 x[3], y[3];
    for (int k = 0; k < 3; ++k) {
        const Rec& r = R().data[kSxy0 + static_cast<u32>(k)];
        // One unusable vertex refuses the whole triangle; the three words must be the ones the
        // records were made for.
        if (!current(r) || (r.flags & 3) != 3 || r.value != w[k]) return false;
        if (pgxp_check_vertex(r.x, r.y, static_cast<s16>(w[k] & 0xFFFFu), static_cast<s16>(w[k] >> 16), w[k],
                              r.flags) != 0)
            return false;
        x[k] = r.x;
        y[k] = r.y;
    }
    // The products of 16.16 values carry 32 fraction bits: the corners (0,0), (1,0), (0,1) give 1
    // << 32.
    if (out_area) *out_area = (y[2] - y[0]) * (x[1] - x[0]) + (x[0] - x[2]) * (y[1] - y[0]);
    ++core.stats.nclip_precise;
    return true;
}

void pgxp_store_sxy(u32 address, u32 gte_register) {
    if (!live()) return;
    Rec* m = pgxp_shadow_slot(address);
    if (!m) return;
    const Rec& r = R().data[gte_register & 31u];
    if (!current(r)) return;
    ++core.stats.swc2_stores;
    *m = r;
}

bool pgxp_store_sxy_moved(u32 address, u32 gte_register, u32 slot_value, u32 stored_value) {
    if (!live() || gte_register < 12 || gte_register > 15 || (address & 3)) return false;
    // Only bits 11 to 15 of each half may differ, the ones the GPU drops.
    if (((slot_value ^ stored_value) & 0x07FF07FFu) != 0) return false;
    const Rec& r = R().data[gte_register];
    if (!current(r) || r.value != slot_value || r.z == 0 || (r.flags & 7) != 7) return false;
    // Applies the whole-pixel distance between the two words: slot 0x0005 stored as 0x0805 turns
    // 5.5 into 2053.5. The sum is 64-bit so that the range test below can refuse an overflow
    // before the word's record is touched.
    const s64 x = r.x + (static_cast<s64>(static_cast<s16>(stored_value & 0xFFFFu)) -
                         static_cast<s16>(slot_value & 0xFFFFu)) *
                            65536;
    const s64 y = r.y + (static_cast<s64>(static_cast<s16>(stored_value >> 16)) -
                         static_cast<s16>(slot_value >> 16)) *
                            65536;
    if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return false;
    Rec* m = pgxp_shadow_slot(address);
    if (!m) return false;
    *m = r;
    m->value = stored_value;
    m->x = static_cast<s32>(x);
    m->y = static_cast<s32>(y);
    return true;
}

void pgxp_set_sxy(u32 slot, u32 value, s32 x, s32 y, u16 depth, bool stamp) {
    if (slot > 3) return;
    Rec& r = R().data[kSxy0 + slot];
    r.x = x;
    r.y = y;
    r.z = depth;
    r.value = value;
    r.flags = depth ? 7 : 3;
    // Without stamp the generation is 0, so the entry is filled but never current. Entry 15 is not
    // mirrored here, unlike in a push.
    r.generation = stamp ? core.generation : 0;
}

bool pgxp_get_sxy(u32 slot, u32* value, s32* x, s32* y, u16* depth, bool* valid) {
    if (slot > 3) return false;
    const Rec& r = R().data[kSxy0 + slot];
    if (value) *value = r.value;
    if (x) *x = r.x;
    if (y) *y = r.y;
    if (depth) *depth = r.z;
    // One valid half is enough here, unlike in pgxp_sxy_xy, and the other outputs are filled even
    // from a stale record.
    if (valid) *valid = current(r) && (r.flags & 3) != 0;
    return true;
}

void pgxp_gte_mvmva(const PgxpMvmvaInput* d) {
    if (!live() || !d) return;
    Registers& g = R();
    // The precise inputs are read before the results replace IR1-IR3, which
    // may be the vector itself.
    const bool precise_form = sw.cpu_mode && d->matrix_sel <= 2 && d->translation_sel != 2;
    bool any = false;
    double m[9], v[3], t[3];
    if (precise_form) {
        for (int e = 0; e < 9; ++e) m[e] = matrix_element(d->matrix_sel, e, d->matrix[e], &any);
        for (int k = 0; k < 3; ++k) v[k] = vector_element(d->vector_sel, k, d->vector[k], &any);
        for (int k = 0; k < 3; ++k) t[k] = translation_term(d->translation_sel, k, d->translation[k], &any);
    }
    for (u32 k = 0; k < 3; ++k) {
        // Plain results go in first and old scalars are dropped, so a row skipped below is left
        // with its integers.
        make_plain(g.data[25 + k], static_cast<u32>(d->mac[k]));
        make_plain(g.data[9 + k], static_cast<u32>(d->ir[k]));
        g.data_p[25 + k].generation = 0;
        g.data_p[9 + k].generation = 0;
    }
    if (!precise_form || !any) return;
    static constexpr u32 kOverflow[3] = {(1u << 30) | (1u << 27), (1u << 29) | (1u << 26), (1u << 28) | (1u << 25)};
    static constexpr u32 kIrSat[3] = {1u << 24, 1u << 23, 1u << 22};
    const double divisor = d->shift == 12 ? 4096.0 : 1.0;
    for (int i = 0; i < 3; ++i) {
        // An overflowed row, or one whose integer sum does not reproduce MAC, is skipped alone;
        // the others go on.
        if (d->flag & kOverflow[i]) continue;
        const s16* row = &d->matrix[3 * i];
        const s64 sum = d->translation[i] + static_cast<s64>(row[0]) * d->vector[0] +
                        static_cast<s64>(row[1]) * d->vector[1] + static_cast<s64>(row[2]) * d->vector[2];
        if ((sum >> d->shift) != d->mac[i]) continue;
        // The same sum on precise inputs: with shift 12 and no translation, a matrix element of
        // 4096 and a vector element of 5.5 give 5.5 where MAC holds 5.
        const double l = (((t[i] + m[3 * i] * v[0]) + m[3 * i + 1] * v[1]) + m[3 * i + 2] * v[2]) / divisor;
        set_scalar(g.data_p[25 + static_cast<u32>(i)], l, static_cast<u32>(d->mac[i]));
        // A clamped IR differs from MAC and keeps its integer; the scalar would describe a value
        // the register does not hold.
        if (!(d->flag & kIrSat[i]) && d->ir[i] == d->mac[i])
            set_scalar(g.data_p[9 + static_cast<u32>(i)], l, static_cast<u32>(d->ir[i]));
    }
}
