// Arithmetic of the GTE commands other than the perspective transforms and
// NCLIP, following the documented hardware: 44-bit accumulation one addition
// at a time, saturation into IR and the colour FIFO, and the FLAG bits.
#include "core/gte/gte_geom.h"
#include "core/gte/gte_neighbours.h"
#include "core/gte/gte_ops.h"
#include "core/gte/pgxp_gte.h"

namespace {

using Vec3 = s64[3];

// T*0x1000 + M row n * (x, y, z), accumulated with the 44-bit checks after
// each addition, into MAC/IR n+1.
void mat_row(GteWorkRegs* r, int n, s64 t, const s16* row, const s64* vec, int shift, bool lm) {
    // Matrix entries have 12 fraction bits, so the translation is raised to the same scale. With t
    // = 10, a first entry of 0x1000, x = 5 and the rest zero, the sum is 40960 + 20480 = 61440,
    // and a shift of 12 gives 15.
    s64 s = gte_check44(r, n + 1, (t << 12) + row[0] * vec[0]);
    s = gte_check44(r, n + 1, s + row[1] * vec[1]);
    gte_set_mac(r, n + 1, s + row[2] * vec[2], shift, lm);
}

void mat_vec(GteWorkRegs* r, const GteMatrix& m, const s32* t, const s64* vec, int shift, bool lm) {
    // A null translation counts as zero, which the light stage relies on.
    for (int n = 0; n < 3; ++n) mat_row(r, n, t ? t[n] : 0, m.m[n], vec, shift, lm);
}

void ir_vec(const GteWorkRegs* r, s64* out) {
    for (int i = 0; i < 3; ++i) out[i] = r->ir[i + 1];
}

u8 colour_byte(GteWorkRegs* r, int n, s32 mac) {
    // MAC holds the colour times 16: 4080 gives 255, while 4096 gives 256 and saturates with the
    // flag. The arithmetic shift keeps -1 negative, so it ends as 0 with the flag.
    const s32 v = mac >> 4;
    if (v < 0) {
        r->flag |= gte_flag::kColourSat[n];
        return 0;
    }
    if (v > 255) {
        r->flag |= gte_flag::kColourSat[n];
        return 255;
    }
    return static_cast<u8>(v);
}

// The oldest colour drops out, and the new one takes its top byte from RGBC, whichever colour was
// the source.
void push_colour(GteWorkRegs* r) {
    r->rgb[0] = r->rgb[1];
    r->rgb[1] = r->rgb[2];
    const u32 red = colour_byte(r, 0, r->mac[1]);
    const u32 green = colour_byte(r, 1, r->mac[2]);
    const u32 blue = colour_byte(r, 2, r->mac[3]);
    r->rgb[2] = red | (green << 8) | (blue << 16) | (r->rgbc & 0xFF000000u);
}

u32 byte_of(u32 word, int n) { return (word >> (8 * n)) & 0xFFu; }

// Light stage: MAC = L * V, IR clamped.
void light(GteWorkRegs* r, const GteVector& v, const GteCommandBits& c) {
    const s64 vec[3] = {v.x, v.y, v.z};
    mat_vec(r, r->llm, nullptr, vec, c.shift, c.lm);
}

// Colour stage: MAC = BK * 0x1000 + LCM * IR.
void colour(GteWorkRegs* r, const GteCommandBits& c) {
    s64 vec[3];
    // IR is copied first because each matrix row writes its result into IR; without the copy the
    // second row would read the first row's output.
    ir_vec(r, vec);
    mat_vec(r, r->lcm, r->bk, vec, c.shift, c.lm);
}

// The products (R*IR1, G*IR2, B*IR3) << 4 of the colour multiply, unshifted.
void colour_products(const GteWorkRegs* r, s64* out) {
    // A colour byte of 128 with IR = 0x1000 gives 524288 << 4 = 8388608. Shifted by 12 that is
    // 2048, and push_colour turns it back into 128.
    for (int n = 0; n < 3; ++n) out[n] = (static_cast<s64>(byte_of(r->rgbc, n)) * r->ir[n + 1]) << 4;
}

// Colour multiply without interpolation: shifted and clamped into IR.
void colour_multiply(GteWorkRegs* r, const GteCommandBits& c) {
    s64 p[3];
    colour_products(r, p);
    for (int n = 0; n < 3; ++n) gte_set_mac(r, n + 1, p[n], c.shift, c.lm);
}

// MAC = a + (FC*0x1000 - a) * IR0, both halves shifted.
void interpolate(GteWorkRegs* r, const s64* a, const GteCommandBits& c) {
    for (int n = 0; n < 3; ++n) {
        // The difference passes through IR with the signed limit whatever lm says, because a far
        // colour below the input needs a negative step. With FC = 0x800, a = 0 and a shift of 12
        // it is 2048.
        const s64 d = gte_check44(r, n + 1, (static_cast<s64>(r->fc[n]) << 12) - a[n]) >> c.shift;
        r->ir[n + 1] = gte_clamp_ir(r, n + 1, static_cast<s32>(d), false);
    }
    for (int n = 0; n < 3; ++n) {
        // IR still holds the difference here and is replaced on the next line. Continuing the
        // example, IR0 = 0x800 gives 2048 * 2048 >> 12 = 1024, halfway to the far colour.
        r->mac[n + 1] = static_cast<s32>((a[n] + static_cast<s64>(r->ir[n + 1]) * r->ir[0]) >> c.shift);
        r->ir[n + 1] = gte_clamp_ir(r, n + 1, r->mac[n + 1], c.lm);
    }
}

void ncd(GteWorkRegs* r, const GteVector& v, const GteCommandBits& c) {
    light(r, v, c);
    colour(r, c);
    s64 p[3];
    // The products must be taken between the two stages: they need the IR that the colour stage
    // left, and interpolate overwrites it.
    colour_products(r, p);
    interpolate(r, p, c);
    push_colour(r);
}

void ncc(GteWorkRegs* r, const GteVector& v, const GteCommandBits& c) {
    light(r, v, c);
    colour(r, c);
    colour_multiply(r, c);
    push_colour(r);
}

void nc(GteWorkRegs* r, const GteVector& v, const GteCommandBits& c) {
    light(r, v, c);
    colour(r, c);
    push_colour(r);
}

void dpc_from(GteWorkRegs* r, u32 rgb, const GteCommandBits& c) {
    s64 a[3];
    // Sixteen bits match the scale of colour_products at IR = 0x1000. With sf set and IR0 = 0, a
    // byte of 128 goes through 2048 and comes out as 128.
    for (int n = 0; n < 3; ++n) a[n] = static_cast<s64>(byte_of(rgb, n)) << 16;
    interpolate(r, a, c);
    push_colour(r);
}

void note_mvmva(const GteWorkRegs* r, const GteCommandBits& c, const GteMatrix& m, const s64* vec,
                const s64* t) {
    if (pgxp_paused()) return;
    PgxpMvmvaInput in{};
    in.matrix_sel = c.mx;
    in.vector_sel = c.v;
    in.translation_sel = c.cv;
    in.shift = static_cast<u32>(c.shift);
    // The matrix is flattened row by row, so index 5 is row 1, column 2.
    for (int i = 0; i < 9; ++i) in.matrix[i] = m.m[i / 3][i % 3];
    for (int i = 0; i < 3; ++i) {
        in.vector[i] = static_cast<s16>(vec[i]);
        // The translation is passed at the scale of the matrix products, as in mat_row.
        in.translation[i] = t[i] * 0x1000;
        in.mac[i] = r->mac[i + 1];
        in.ir[i] = r->ir[i + 1];
    }
    in.flag = r->flag;
    pgxp_gte_mvmva(&in);
}

}  // namespace

void gte_op_op(GteWorkRegs* r, const GteCommandBits& c) {
    // The diagonal of the rotation matrix serves as the other vector of a cross product. IR is
    // read into locals because each gte_set_mac call replaces one component that later lines still
    // need. With D1 = 0x1000, IR2 = 5, the others zero and a shift of 12, MAC3 becomes 5.
    const s64 d1 = r->rt.m[0][0], d2 = r->rt.m[1][1], d3 = r->rt.m[2][2];
    const s64 i1 = r->ir[1], i2 = r->ir[2], i3 = r->ir[3];
    gte_set_mac(r, 1, i3 * d2 - i2 * d3, c.shift, c.lm);
    gte_set_mac(r, 2, i1 * d3 - i3 * d1, c.shift, c.lm);
    gte_set_mac(r, 3, i2 * d1 - i1 * d2, c.shift, c.lm);
}

void gte_op_dpcs(GteWorkRegs* r, const GteCommandBits& c) { dpc_from(r, r->rgbc, c); }

void gte_op_dpct(GteWorkRegs* r, const GteCommandBits& c) {
    // Each pass takes the front of the FIFO and pushes its result at the back, so three passes
    // handle the three original colours in order and leave only results.
    for (int i = 0; i < 3; ++i) dpc_from(r, r->rgb[0], c);
}

void gte_op_intpl(GteWorkRegs* r, const GteCommandBits& c) {
    s64 a[3];
    // Raising IR by 12 bits puts it on the scale of FC in interpolate. With sf set and IR0 = 0,
    // MAC therefore equals the old IR.
    for (int n = 0; n < 3; ++n) a[n] = static_cast<s64>(r->ir[n + 1]) << 12;
    interpolate(r, a, c);
    push_colour(r);
}

void gte_op_mvmva(GteWorkRegs* r, const GteCommandBits& c) {
    GteMatrix m;
    switch (c.mx) {
    case 0: m = r->rt; break;
    case 1: m = r->llm; break;
    case 2: m = r->lcm; break;
    default: {
        // Selection 3 names no real matrix, so one is assembled from other registers: the red byte
        // times 16, negated and plain, then IR0, with two rows that each repeat one rotation
        // entry. The largest red, 255, gives 4080 and fits s16.
        const s16 red = static_cast<s16>(byte_of(r->rgbc, 0) << 4);
        m.m[0][0] = static_cast<s16>(-red);
        m.m[0][1] = red;
        m.m[0][2] = r->ir[0];
        for (int i = 0; i < 3; ++i) m.m[1][i] = r->rt.m[0][2];
        for (int i = 0; i < 3; ++i) m.m[2][i] = r->rt.m[1][1];
        break;
    }
    }
    s64 vec[3];
    if (c.v == 3) {
        ir_vec(r, vec);
    } else {
        const GteVector& v = r->v[c.v];
        vec[0] = v.x;
        vec[1] = v.y;
        vec[2] = v.z;
    }
    s64 t[3] = {0, 0, 0};
    // Selection 3 has no source vector and leaves the translation at zero.
    const s32* src = c.cv == 0 ? r->tr : c.cv == 1 ? r->bk : c.cv == 2 ? r->fc : nullptr;
    if (src)
        for (int i = 0; i < 3; ++i) t[i] = src[i];

    if (c.cv == 2) {
        // The far-colour selection loses its first column: that partial sum
        // only raises flags, and the row keeps the other two products.
        for (int n = 0; n < 3; ++n) {
            // The translation enters only this discarded sum, so the far colour can affect FLAG
            // but not MAC or IR. The clamp is called for its flag alone, and its result is
            // dropped.
            const s64 first = gte_check44(r, n + 1, (t[n] << 12) + m.m[n][0] * vec[0]) >> c.shift;
            gte_clamp_ir(r, n + 1, static_cast<s32>(first), false);
            gte_set_mac(r, n + 1, m.m[n][1] * vec[1] + m.m[n][2] * vec[2], c.shift, c.lm);
        }
    } else {
        for (int n = 0; n < 3; ++n) mat_row(r, n, t[n], m.m[n], vec, c.shift, c.lm);
    }
    // The note comes last because it reports the finished MAC, IR and FLAG along with the inputs.
    note_mvmva(r, c, m, vec, t);
}

void gte_op_ncds(GteWorkRegs* r, const GteCommandBits& c) { ncd(r, r->v[0], c); }

void gte_op_ncdt(GteWorkRegs* r, const GteCommandBits& c) {
    // The light stage rewrites IR for each vertex, so no pass depends on the previous one's IR.
    // The colour of vertex 0 ends at the front of the FIFO, that of vertex 2 at the back.
    for (int i = 0; i < 3; ++i) ncd(r, r->v[i], c);
}

void gte_op_cdp(GteWorkRegs* r, const GteCommandBits& c) {
    // There is no light stage here, so IR1 to IR3 must already hold the light result on entry.
    colour(r, c);
    s64 p[3];
    colour_products(r, p);
    interpolate(r, p, c);
    push_colour(r);
}

void gte_op_nccs(GteWorkRegs* r, const GteCommandBits& c) { ncc(r, r->v[0], c); }

void gte_op_ncct(GteWorkRegs* r, const GteCommandBits& c) {
    for (int i = 0; i < 3; ++i) ncc(r, r->v[i], c);
}

void gte_op_cc(GteWorkRegs* r, const GteCommandBits& c) {
    // As in gte_op_cdp, the light result is expected in IR, but the colour is multiplied without
    // blending towards FC.
    colour(r, c);
    colour_multiply(r, c);
    push_colour(r);
}

void gte_op_ncs(GteWorkRegs* r, const GteCommandBits& c) { nc(r, r->v[0], c); }

void gte_op_nct(GteWorkRegs* r, const GteCommandBits& c) {
    for (int i = 0; i < 3; ++i) nc(r, r->v[i], c);
}

void gte_op_sqr(GteWorkRegs* r, const GteCommandBits& c) {
    for (int n = 1; n <= 3; ++n) gte_set_mac(r, n, static_cast<s64>(r->ir[n]) * r->ir[n], c.shift, c.lm);
}

void gte_op_dcpl(GteWorkRegs* r, const GteCommandBits& c) {
    s64 p[3];
    // Takes IR as the finished light colour, skipping both matrix stages, and blends its product
    // with RGBC towards FC.
    colour_products(r, p);
    interpolate(r, p, c);
    push_colour(r);
}

namespace {
void average_z(GteWorkRegs* r, s64 zsf, s64 sum) {
    // With a factor of 1365 and three depths of 300, MAC0 is 1365 * 900 = 1228500, and the shift
    // by 12 gives 299 because the fraction is cut off.
    const s64 mac0 = zsf * sum;
    gte_check_mac0(r, mac0);
    r->mac[0] = static_cast<s32>(mac0);
    // The ordering value comes from MAC0 after its cut to 32 bits, so an overflowing product can
    // turn negative and end as 0.
    const s32 otz = r->mac[0] >> 12;
    if (otz < 0) {
        r->flag |= gte_flag::kSzOtz;
        r->otz = 0;
    } else if (otz > 0xFFFF) {
        r->flag |= gte_flag::kSzOtz;
        r->otz = 0xFFFF;
    } else {
        r->otz = static_cast<u16>(otz);
    }
}
}  // namespace

void gte_op_avsz3(GteWorkRegs* r, const GteCommandBits&) {
    // Three-point averaging leaves out sz[0], the oldest depth; gte_op_avsz4 takes all four.
    average_z(r, r->zsf3, s64{r->sz[1]} + r->sz[2] + r->sz[3]);
}

void gte_op_avsz4(GteWorkRegs* r, const GteCommandBits&) {
    average_z(r, r->zsf4, s64{r->sz[0]} + r->sz[1] + r->sz[2] + r->sz[3]);
}

void gte_op_gpf(GteWorkRegs* r, const GteCommandBits& c) {
    // IR0 is the common factor and stays intact, since the loop writes only components 1 to 3.
    for (int n = 1; n <= 3; ++n) gte_set_mac(r, n, static_cast<s64>(r->ir[n]) * r->ir[0], c.shift, c.lm);
    push_colour(r);
}

void gte_op_gpl(GteWorkRegs* r, const GteCommandBits& c) {
    // No 44-bit test here: MAC keeps the low 32 bits of the shifted sum.
    for (int n = 1; n <= 3; ++n) {
        // The old MAC is raised to the scale of the product, through u64 so that a negative value
        // shifts without undefined behaviour. With MAC = 100, IR = 2048, IR0 = 0x1000 and a shift
        // of 12, the result is 100 + 2048 = 2148.
        const s64 base = static_cast<s64>(static_cast<u64>(static_cast<s64>(r->mac[n])) << c.shift);
        r->mac[n] = static_cast<s32>((base + static_cast<s64>(r->ir[n]) * r->ir[0]) >> c.shift);
        r->ir[n] = gte_clamp_ir(r, n, r->mac[n], c.lm);
    }
    push_colour(r);
}
