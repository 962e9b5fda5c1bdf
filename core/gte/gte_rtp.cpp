// The perspective transforms RTPS and RTPT: camera space, the UNR division,
// the screen FIFO and depth cue, with the system's field-of-view, widescreen,
// dome and view-state adjustments (all neutral by default).
#include "core/gte/gte_geom.h"
#include "core/gte/gte_neighbours.h"
#include "core/gte/gte_ops.h"
#include "core/gte/gte_screen.h"
#include "core/gte/gte_view.h"
#include "core/gte/pgxp_gte.h"
#include "core/pgxp/pgxp_hooks.h"  // pgxp_live

#include <array>

namespace {

// The documented division table, built at compile time.
constexpr std::array<u8, 257> kUnr = [] {
    std::array<u8, 257> t{};
    for (u32 i = 0; i < 257; ++i) {
        const s32 v = static_cast<s32>((0x40000u / (i + 0x100u) + 1u) / 2u) - 0x101;
        t[i] = static_cast<u8>(v > 0 ? v : 0);
    }
    return t;
}();
static_assert(kUnr[0] == 0xFF && kUnr[0xFF] == 0 && kUnr[0x100] == 0);

// The unsigned Newton-Raphson division of H' by SZ3, saturated to 0x1FFFF.
[[gnu::always_inline]] inline u32 divide(u32& flag, u32 h, u32 sz3) {
    if (h >= 2 * sz3) {
        flag |= gte_flag::kDivide;
        return 0x1FFFF;
    }
    const int z = __builtin_clz(sz3) - 16;
    const u64 n = static_cast<u64>(h) << z;
    u64 d = static_cast<u64>(sz3) << z;
    const u64 u = kUnr[(d - 0x7FC0) >> 7] + 0x101u;
    d = (0x2000080 - d * u) >> 8;
    d = (0x80 + d * u) >> 8;
    const u64 q = (n * d + 0x8000) >> 16;
    return q > 0x1FFFF ? 0x1FFFFu : static_cast<u32>(q);
}

s64 mul_div(s64 v, s64 num, s64 den) { return static_cast<s64>(static_cast<__int128>(v) * num / den); }

[[gnu::always_inline]] inline s16 saturate_screen(u32& flag, s64 v16, u32 bit) {
    const s64 v = v16 >> 16;
    if (v < -0x400) {
        flag |= bit;
        return -0x400;
    }
    if (v > 0x3FF) {
        flag |= bit;
        return 0x3FF;
    }
    return static_cast<s16>(v);
}

s32 clamp_precise(s64 v) {
    if (v < -0x10000000) return -0x10000000;
    if (v > 0x0FFFFFFF) return 0x0FFFFFFF;
    return static_cast<s32>(v);
}

bool dome_site_matches(const GteViewSettings& s, u32 site) {
    const u32 key = (site - 8u) & 0x1FFFFFFFu;
    for (int i = 0; i < s.dome_site_count; ++i)
        if (s.dome_sites[i] == key) return true;
    return false;
}

bool dome_stretch_on(const GteViewSettings& s) {
    return s.dome_on && s.dome_num != s.dome_den && !gpu_ws_is_2d_scene();
}

// With every translation in [-2^30, 2^30), TR * 0x1000 stays within +-2^42 and
// each of a row's three products within +-2^30, so no partial sum can leave
// 44 bits: the rows need neither the overflow checks nor the wrap.
bool translation_cannot_overflow(const s64* t) {
    constexpr u64 kHalf = u64{1} << 30;
    return ((static_cast<u64>(t[0]) + kHalf) | (static_cast<u64>(t[1]) + kHalf) | (static_cast<u64>(t[2]) + kHalf)) <
           2 * kHalf;
}

// Camera space one addition at a time, each partial sum checked against 44
// bits and wrapped, then turned by the view matrix of a re-rendered view.
void camera_space_checked(GteWorkRegs* r, const GteViewSettings& vs, const s64* t, const s64* v, s64* s) {
    for (int n = 0; n < 3; ++n) {
        s64 a = gte_check44(r, n + 1, t[n] * 0x1000 + r->rt.m[n][0] * v[0]);
        a = gte_check44(r, n + 1, a + r->rt.m[n][1] * v[1]);
        s[n] = a + r->rt.m[n][2] * v[2];
    }
    if (vs.view_matrix_active) {
        const s32* m = vs.view.matrix;
        s64 w[3];
        for (int n = 0; n < 3; ++n) {
            const u64 dot = static_cast<u64>(m[3 * n]) * static_cast<u64>(s[0]) +
                            static_cast<u64>(m[3 * n + 1]) * static_cast<u64>(s[1]) +
                            static_cast<u64>(m[3 * n + 2]) * static_cast<u64>(s[2]);
            w[n] = static_cast<s64>((static_cast<s64>(dot) >> 12) +
                                    static_cast<s64>(static_cast<u64>(vs.view_offset[n]) * 0x1000u));
        }
        for (int n = 0; n < 3; ++n) s[n] = w[n];
    }
    for (int n = 0; n < 3; ++n) s[n] = gte_check44(r, n + 1, s[n]);
}

// One vertex of RTPS or RTPT with the projection distance H' of the
// command, inlined into each so that RTPT's three vertices run without calls.
// Neutral: the view settings are neutral (GteViewSettings::neutral), so the
// vertex skips their adjustments. Returns the vertex's precise screen x
// (16.16, before the screen saturation) for the screen records.
template <bool Neutral>
[[gnu::always_inline]] inline s32 rtps_vertex(GteWorkRegs* r, const GteVector* vector, bool last, u32 command,
                                               u32 h) {
    const GteCommandBits c = gte_decode(command);
    const GteViewSettings& vs = gte_view_settings();
    const bool paused = pgxp_paused();
    const s64 v[3] = {vector->x, vector->y, vector->z};

    // 1-3: camera space, with the view matrix or offset of a re-rendered view.
    s64 s[3];
    s64 t[3];
    for (int n = 0; n < 3; ++n)
        t[n] = static_cast<s64>(r->tr[n]) + (Neutral || vs.view_matrix_active ? 0 : vs.view_offset[n]);
    if ((Neutral || !vs.view_matrix_active) && translation_cannot_overflow(t)) {
        for (int n = 0; n < 3; ++n)
            s[n] = t[n] * 0x1000 + r->rt.m[n][0] * v[0] + r->rt.m[n][1] * v[1] + r->rt.m[n][2] * v[2];
    } else {
        camera_space_checked(r, vs, t, v, s);
    }

    // 4: MAC and IR; IR3's flag follows the unshifted depth.
    for (int n = 1; n <= 3; ++n) r->mac[n] = static_cast<s32>(s[n - 1] >> c.shift);
    r->ir[1] = gte_clamp_ir(r, 1, r->mac[1], c.lm);
    r->ir[2] = gte_clamp_ir(r, 2, r->mac[2], c.lm);
    {
        const s64 lo = c.lm ? 0 : -0x8000;
        const s64 m3 = r->mac[3];
        r->ir[3] = static_cast<s16>(m3 < lo ? lo : m3 > 0x7FFF ? 0x7FFF : m3);
        const s64 z = s[2] >> 12;
        if (z < -0x8000 || z > 0x7FFF) r->flag |= gte_flag::kIrSat[3];
    }

    // 5: depth FIFO.
    const s64 z = s[2] >> 12;
    r->sz[0] = r->sz[1];
    r->sz[1] = r->sz[2];
    r->sz[2] = r->sz[3];
    if (z < 0 || z > 0xFFFF) r->flag |= gte_flag::kSzOtz;
    r->sz[3] = static_cast<u16>(z < 0 ? 0 : z > 0xFFFF ? 0xFFFF : z);
    const u32 sz3 = r->sz[3];

    // 6-8: projection distance, division, projected offsets.
    const u32 q = divide(r->flag, h, sz3);
    s64 x = static_cast<s64>(r->ir[1]) * q;
    const s64 y = static_cast<s64>(r->ir[2]) * q;

    // 9: horizontal adjustment. The transform's call site is not known; 0.
    const u32 site = 0;
    const bool ratios_set = !Neutral && (vs.wide_num != vs.wide_den || vs.dome_on);
    s64 xr_num = 1, xr_den = 1;
    bool squeezed = false;
    if (ratios_set) {
        const bool wide = vs.wide_num != vs.wide_den && !gpu_ws_is_2d_scene();
        bool dome_branch = true;
        if (!dome_site_matches(vs, site) && wide) {
            bool squeeze = true;
            if (vs.far_split) {
                if (!paused) ws_far_stats_note(static_cast<s32>(sz3), false);
                if (static_cast<s32>(sz3) >= vs.far_threshold) {
                    squeeze = false;
                    if (!paused) ws_far_stats_count_far();
                }
            }
            if (squeeze) {
                x = mul_div(x, vs.wide_num, vs.wide_den);
                xr_num = vs.wide_num;
                xr_den = vs.wide_den;
                squeezed = true;
                dome_branch = false;
            }
        }
        if (dome_branch && dome_stretch_on(vs)) {
            const bool far = static_cast<s32>(sz3) >= vs.far_threshold;
            if (!paused) ws_far_stats_note(static_cast<s32>(sz3), far);
            if (far) {
                x = mul_div(x, vs.dome_num, vs.dome_den);
                xr_num = vs.dome_num;
                xr_den = vs.dome_den;
            }
        }
    }

    // 10: dome probe.
    if (!Neutral && !paused && vs.probe_armed && static_cast<s32>(sz3) >= vs.probe_min_depth)
        ws_dome_probe_note(site, static_cast<s32>(sz3));

    // 11-13: screen position and the screen FIFO.
    const bool override = !Neutral && vs.view.proj_override != 0 && sz3 != 0;
    s64 x16, y16;
    if (override) {
        s64 px = static_cast<s64>(r->ir[1]) * vs.view.focal_x / static_cast<s64>(sz3);
        s64 py = static_cast<s64>(r->ir[2]) * vs.view.focal_y / static_cast<s64>(sz3);
        if (vs.view.ref_h != 0) {
            px = px * h / static_cast<s64>(vs.view.ref_h);
            py = py * h / static_cast<s64>(vs.view.ref_h);
        }
        x16 = static_cast<s64>(r->ofx) + vs.view.centre_x + px;
        y16 = static_cast<s64>(r->ofy) + vs.view.centre_y + py;
    } else {
        x16 = x + r->ofx;
        y16 = y + r->ofy;
    }
    gte_check_mac0(r, x16);
    gte_check_mac0(r, y16);
    const s16 sx2 = saturate_screen(r->flag, x16, gte_flag::kSx2);
    const s16 sy2 = saturate_screen(r->flag, y16, gte_flag::kSy2);
    r->sxy[0] = r->sxy[1];
    r->sxy[1] = r->sxy[2];
    r->sxy[2] = r->sxy[3] = static_cast<u16>(sx2) | (static_cast<u32>(static_cast<u16>(sy2)) << 16);

    // 14: precise positions for the precision-geometry shadow. Each of its
    // calls records only while the shadow is live (which a pause ends).
    if (pgxp_live) {
        s32 px = clamp_precise(x16), py = clamp_precise(y16);
        if (override) {
            pgxp_push_sxy(px, py, static_cast<u16>(sz3), r->sxy[2]);
        } else {
            if (pgxp_preserve_projection()) {
                s32 ox = 0, oy = 0;
                if (pgxp_precise_projection(s[0], s[1], s[2], c.shift, r->ir[1], r->ir[2], static_cast<s32>(sz3), h,
                                            r->ofx, r->ofy, xr_num, xr_den, &ox, &oy) &&
                    pgxp_check_projection(ox, oy, r->sxy[2])) {
                    px = ox;
                    py = oy;
                }
            }
            pgxp_push_sxy(px, py, static_cast<u16>(sz3), r->sxy[2]);
            if (c.shift && !c.lm && pgxp_depth_enabled()) {
                double ratio = 1.0;
                if (squeezed) ratio = static_cast<double>(vs.wide_num) / vs.wide_den;
                else if (!Neutral && dome_stretch_on(vs) && static_cast<s32>(sz3) >= vs.far_threshold)
                    ratio = static_cast<double>(vs.dome_num) / vs.dome_den;
                const double zd = static_cast<double>(s[2] >> 12);
                PgxpPerspective p;
                p.x = static_cast<float>(static_cast<double>(r->mac[1]) * h * ratio + zd * r->ofx / 65536.0);
                p.y = static_cast<float>(static_cast<double>(r->mac[2]) * h + zd * r->ofy / 65536.0);
                p.z = static_cast<float>(zd);
                p.w = static_cast<float>(h / 2.0);
                pgxp_set_sxy_persp(&p);
            }
        }
    }
    // 15: the screen-position cache.
    if (!paused && gte_geom_enabled() && !gte_geom_suspended() && pgxp_position_fallback() && sx2 >= -1023 &&
        sx2 <= 1022 && sy2 >= -1023 && sy2 <= 1022)
        gte_geom_store(r->sxy[2], static_cast<s32>(x16), static_cast<s32>(y16));

    // 16: depth cue.
    if (last) {
        const s64 mac0 = static_cast<s64>(q) * r->dqa + r->dqb;
        gte_check_mac0(r, mac0);
        r->mac[0] = static_cast<s32>(mac0);
        const s32 ir0 = r->mac[0] >> 12;
        if (ir0 < 0 || ir0 > 0x1000) r->flag |= gte_flag::kIrSat[0];
        r->ir[0] = static_cast<s16>(ir0 < 0 ? 0 : ir0 > 0x1000 ? 0x1000 : ir0);
    }
    return clamp_precise(x16);
}

// IR1..IR3 and SZ3 of one vertex of the direct RTPT, with the flags they
// raise. Small enough to come back in registers from the out-of-line sides.
struct DirectIr {
    s16 ir1, ir2, ir3;
    u16 sz3;
    u32 flag;
};

// The out-of-range sides of one vertex, away from the common path: IR1..IR3
// saturated, the depth outside IR3's or SZ3's range.
template <bool Lm>
[[gnu::noinline, gnu::cold]] DirectIr direct_saturate(s32 mac1, s32 mac2, s32 mac3, s64 z) {
    constexpr s32 lo = Lm ? 0 : -0x8000;
    auto clamp = [](s32 v) { return static_cast<s16>(v < lo ? lo : v > 0x7FFF ? 0x7FFF : v); };
    DirectIr ir{clamp(mac1), clamp(mac2), clamp(mac3), static_cast<u16>(z < 0 ? 0 : z > 0xFFFF ? 0xFFFF : z), 0};
    if (ir.ir1 != mac1) ir.flag |= gte_flag::kIrSat[1];
    if (ir.ir2 != mac2) ir.flag |= gte_flag::kIrSat[2];
    if (z < -0x8000 || z > 0x7FFF) ir.flag |= gte_flag::kIrSat[3];
    if (z < 0 || z > 0xFFFF) ir.flag |= gte_flag::kSzOtz;
    return ir;
}

// A screen position outside the screen's range: SXY2 in the low word, and in
// the high word the flags of the MAC0 overflow of each sum and of the
// saturation of each coordinate.
[[gnu::noinline, gnu::cold]] u64 direct_screen_saturate(s64 x16, s64 y16) {
    u32 flag = gte_mac0_flag(x16) | gte_mac0_flag(y16);
    s64 sx2 = x16 >> 16, sy2 = y16 >> 16;
    if (sx2 < -0x400 || sx2 > 0x3FF) flag |= gte_flag::kSx2;
    if (sy2 < -0x400 || sy2 > 0x3FF) flag |= gte_flag::kSy2;
    sx2 = sx2 < -0x400 ? -0x400 : sx2 > 0x3FF ? 0x3FF : sx2;
    sy2 = sy2 < -0x400 ? -0x400 : sy2 > 0x3FF ? 0x3FF : sy2;
    return ((static_cast<u32>(sx2) & 0xFFFFu) | (static_cast<u32>(sy2) << 16)) | static_cast<u64>(flag) << 32;
}

// The direct RTPT for one sf/lm choice (Shift 12 with sf).
template <int Shift, bool Lm>
[[gnu::always_inline]] inline void rtpt_direct_run(CpuContext* ctx, const s64* t) {
    u32* d = ctx->gte_data;
    u32* cr = ctx->gte_ctrl;
    auto lo16 = [](u32 w) -> s64 { return static_cast<s16>(w); };
    auto hi16 = [](u32 w) -> s64 { return static_cast<s16>(w >> 16); };
    const s64 m00 = lo16(cr[0]), m01 = hi16(cr[0]), m02 = lo16(cr[1]);
    const s64 m10 = hi16(cr[1]), m11 = lo16(cr[2]), m12 = hi16(cr[2]);
    const s64 m20 = lo16(cr[3]), m21 = hi16(cr[3]), m22 = lo16(cr[4]);
    const s64 t0 = t[0] * 0x1000, t1 = t[1] * 0x1000, t2 = t[2] * 0x1000;
    const u32 h = gte_effective_h(static_cast<u16>(cr[26]));
    const s64 ofx = static_cast<s32>(cr[24]), ofy = static_cast<s32>(cr[25]);

    u32 flag = 0;
    u32 sxy[3], sz[3];
    s32 mac1 = 0, mac2 = 0, mac3 = 0;
    DirectIr ir{};
    u32 q = 0;
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        const u32 xy = d[2 * i];
        const s64 vx = lo16(xy), vy = hi16(xy), vz = lo16(d[2 * i + 1]);
        const s64 s0 = t0 + m00 * vx + m01 * vy + m02 * vz;
        const s64 s1 = t1 + m10 * vx + m11 * vy + m12 * vz;
        const s64 s2 = t2 + m20 * vx + m21 * vy + m22 * vz;
        mac1 = static_cast<s32>(s0 >> Shift);
        mac2 = static_cast<s32>(s1 >> Shift);
        mac3 = static_cast<s32>(s2 >> Shift);
        const s64 z = s2 >> 12;
        // The common range: IR1..IR3 unsaturated, the depth in 0..0x7FFF (so
        // IR3 and SZ3 need no flag). IR3 follows the unshifted depth; with
        // sf, MAC3 is that depth.
        constexpr u32 bias = Lm ? 0 : 0x8000;
        u32 wide = (static_cast<u32>(mac1) + bias) | (static_cast<u32>(mac2) + bias);
        if (Shift != 12) wide |= static_cast<u32>(mac3) + bias;
        const bool common = ((wide >> (Lm ? 15 : 16)) | (static_cast<u64>(z) >> 15)) == 0;
        if (__builtin_expect(common, 1)) {
            ir = {static_cast<s16>(mac1), static_cast<s16>(mac2), static_cast<s16>(mac3), static_cast<u16>(z), 0};
        } else {
            ir = direct_saturate<Lm>(mac1, mac2, mac3, z);
            flag |= ir.flag;
        }
        sz[i] = ir.sz3;

        q = divide(flag, h, ir.sz3);
        const s64 x16 = static_cast<s64>(ir.ir1) * q + ofx;
        const s64 y16 = static_cast<s64>(ir.ir2) * q + ofy;
        const s64 sx2 = x16 >> 16, sy2 = y16 >> 16;
        // Inside the screen range both sums lie well inside 32 bits.
        if (__builtin_expect((static_cast<u64>(sx2 + 0x400) | static_cast<u64>(sy2 + 0x400)) <= 0x7FF, 1))
            sxy[i] = (static_cast<u32>(sx2) & 0xFFFFu) | (static_cast<u32>(sy2) << 16);
        else {
            const u64 saturated = direct_screen_saturate(x16, y16);
            sxy[i] = static_cast<u32>(saturated);
            flag |= static_cast<u32>(saturated >> 32);
        }
    }

    // The depth cue of the last vertex.
    const s64 mac0 = static_cast<s64>(q) * static_cast<s16>(cr[27]) + static_cast<s32>(cr[28]);
    flag |= gte_mac0_flag(mac0);
    const s32 ir0 = static_cast<s32>(mac0) >> 12;
    flag |= static_cast<u32>(ir0) > 0x1000 ? gte_flag::kIrSat[0] : 0u;

    d[16] = d[19];
    for (int i = 0; i < 3; ++i) {
        d[12 + i] = sxy[i];
        d[17 + i] = sz[i];
    }
    d[15] = sxy[2];
    d[8] = static_cast<u32>(ir0 < 0 ? 0 : ir0 > 0x1000 ? 0x1000 : ir0);
    d[9] = static_cast<u32>(ir.ir1);
    d[10] = static_cast<u32>(ir.ir2);
    d[11] = static_cast<u32>(ir.ir3);
    d[28] = d[29] = gte_pack_orgb(ir.ir1, ir.ir2, ir.ir3);
    d[24] = static_cast<u32>(static_cast<s32>(mac0));
    d[25] = static_cast<u32>(mac1);
    d[26] = static_cast<u32>(mac2);
    d[27] = static_cast<u32>(mac3);
    gte_refresh_lzcr(d);
    cr[31] = flag | ((flag & gte_flag::kErrorMask) ? gte_flag::kError : 0u);
}

}  // namespace

void gte_op_rtps(GteWorkRegs* r, const GteCommandBits& c) {
    r->flag = 0;
    const u32 h = gte_effective_h(r->h);
    const s32 x16 = gte_view_settings().neutral ? rtps_vertex<true>(r, &r->v[0], true, c.word, h)
                                                : rtps_vertex<false>(r, &r->v[0], true, c.word, h);
    gte_note_rtps_screen(r->sxy[2], x16, r->ofx);
    gte_finish_flag(r);
}

void gte_op_rtpt(GteWorkRegs* r, const GteCommandBits& c) {
    r->flag = 0;
    const u32 h = gte_effective_h(r->h);
    s32 x16[3];
    if (gte_view_settings().neutral) {
        x16[0] = rtps_vertex<true>(r, &r->v[0], false, c.word, h);
        x16[1] = rtps_vertex<true>(r, &r->v[1], false, c.word, h);
        x16[2] = rtps_vertex<true>(r, &r->v[2], true, c.word, h);
    } else {
        x16[0] = rtps_vertex<false>(r, &r->v[0], false, c.word, h);
        x16[1] = rtps_vertex<false>(r, &r->v[1], false, c.word, h);
        x16[2] = rtps_vertex<false>(r, &r->v[2], true, c.word, h);
    }
    gte_note_rtpt_screen(&r->sxy[0], x16, r->ofx);
    gte_finish_flag(r);
}

// RTPT of the hardware projection straight on the context's words, for the
// common state: no pre-command hook, neutral view settings, no precision
// shadow, no screen-position or depth cache to feed and no screen records
// wanted (the caller checks those). It takes the three vertices through the
// translation-bounded camera space of rtps_vertex and returns false, changing
// nothing, when a translation leaves that bound.
bool gte_rtpt_direct(CpuContext* ctx, u32 command) {
    const u32* cr = ctx->gte_ctrl;
    const s64 t[3] = {static_cast<s32>(cr[5]), static_cast<s32>(cr[6]), static_cast<s32>(cr[7])};
    if (!translation_cannot_overflow(t)) return false;
    const GteCommandBits bits = gte_decode(command);
    if (bits.shift == 12) {
        if (bits.lm) rtpt_direct_run<12, true>(ctx, t);
        else rtpt_direct_run<12, false>(ctx, t);
    } else {
        if (bits.lm) rtpt_direct_run<0, true>(ctx, t);
        else rtpt_direct_run<0, false>(ctx, t);
    }
    return true;
}
