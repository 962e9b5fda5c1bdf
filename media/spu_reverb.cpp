// The SPU reverb unit: a ring buffer in sound RAM with reflections, comb taps
// and two all-pass stages, stepped at half the output rate.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "media/spu_internal.h"

namespace spu_detail {

namespace {

// Reverb configuration registers (halfword index from 0x1F801C00).
enum ReverbReg : u32 {
    dAPF1 = 0x1C0 >> 1, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
    mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME, mLDIFF, mRDIFF,
    mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF, mLAPF1, mRAPF1, mLAPF2, mRAPF2,
    vLIN, vRIN,
};
static_assert(vRIN == (0x1FE >> 1));

inline s32 clamp16(s32 v) { return std::clamp(v, -0x8000, 0x7FFF); }

// Product of a sample and a volume, shifted on its own.
inline s32 mul(s32 a, s32 b) { return static_cast<s32>((static_cast<s64>(a) * b) >> 15); }

inline s32 vol(u32 reg) { return static_cast<s16>(g_spu.p.regs[reg]); }
inline s32 off(u32 reg) { return static_cast<s32>(g_spu.p.regs[reg]) * 8; }

// The taps of one step in the order it visits them, as byte offsets from the
// position (reads and writes alike; all-pass taps read their delayed sample
// twice, around the write).
enum Tap : u32 {
    T_LSAME_D, T_LSAME_OLD, T_LSAME_W,
    T_RSAME_D, T_RSAME_OLD, T_RSAME_W,
    T_LDIFF_D, T_LDIFF_OLD, T_LDIFF_W,
    T_RDIFF_D, T_RDIFF_OLD, T_RDIFF_W,
    T_LCOMB1, T_LCOMB2, T_LCOMB3, T_LCOMB4,
    T_RCOMB1, T_RCOMB2, T_RCOMB3, T_RCOMB4,
    T_LAPF1_D, T_LAPF1_W, T_RAPF1_D, T_RAPF1_W,
    T_LAPF2_D, T_LAPF2_W, T_RAPF2_D, T_RAPF2_W,
    TAP_COUNT,
};
static_assert(TAP_COUNT == std::size(ReverbPlan{}.tap));

// One step's view of the work area, held in locals so that the sample writes
// into sound RAM cannot force it to be reloaded. Wraps = false is the common
// case of a step whose taps all fall inside the work area without wrapping
// (checked per step against the plan's extreme offsets): a tap is then the
// position plus its offset. Armed = false when the sound-RAM IRQ cannot fire.
template <bool Wraps, bool Armed>
struct Step {
    u8* ram;
    u32 base;
    u32 size;
    u32 position;
    u16 irq_addr;
    bool armed;
    bool write;

    u32 address(s32 bytes) const {
        if constexpr (!Wraps) return position + static_cast<u32>(bytes);
        s64 rel = static_cast<s64>(position) - base + bytes;
        if (static_cast<u64>(rel) >= size) {  // a tap past either end of the work area
            if (rel >= size && rel < 2 * static_cast<s64>(size)) {
                rel -= size;
            } else if (rel < 0 && rel >= -static_cast<s64>(size)) {
                rel += size;
            } else {  // rare: more than one lap (a small work area) takes the division
                rel %= static_cast<s64>(size);
                if (rel < 0) rel += size;
            }
        }
        return (base + static_cast<u32>(rel)) & ~1u;
    }
    void watch(u32 a) {
        if constexpr (Armed) {
            if (armed && ((a >> 3) & 0xFFFF) == irq_addr) {
                irq_hit(a >> 3);
                armed = false;
            }
        }
    }
    s32 read(s32 bytes) {
        const u32 a = address(bytes);
        watch(a);
        s16 v;
        std::memcpy(&v, &ram[a], 2);  // little-endian host; a is even
        return v;
    }
    void store(s32 bytes, s32 value) {
        const u32 a = address(bytes);
        watch(a);
        if (!write) return;
        const u16 v = static_cast<u16>(clamp16(value));
        std::memcpy(&ram[a], &v, 2);
    }
};

// One reflection: write [m] = (in + [d] * vWALL - [m - 2]) * vIIR + [m - 2].
template <typename S>
inline void reflect(S& st, const s32* tap, s32 in, s32 wall, s32 iir) {
    const s32 w = mul(st.read(tap[0]), wall);
    const s32 old = st.read(tap[1]);
    st.store(tap[2], mul(in + w - old, iir) + old);
}

template <typename S>
inline s32 comb(S& st, const s32* tap, const s32* v) {
    const s32 a = mul(v[0], st.read(tap[0]));
    const s32 b = mul(v[1], st.read(tap[1]));
    const s32 c = mul(v[2], st.read(tap[2]));
    return a + b + c + mul(v[3], st.read(tap[3]));
}

template <typename S>
inline s32 all_pass(S& st, s32 x, const s32* tap, s32 v, bool clamp_out) {
    x = clamp16(x - mul(v, st.read(tap[0])));
    st.store(tap[1], x);
    const s32 y = st.read(tap[0]) + mul(x, v);
    return clamp_out ? clamp16(y) : y;
}

// Out of line, so that a skipped step does not pay for this one's registers.
template <bool Wraps, bool Armed>
[[gnu::noinline]] void step_taps(const ReverbPlan& plan, u32 position, s32 in_l, s32 in_r, s32* out_l, s32* out_r) {
    const SpuPersist& p = g_spu.p;
    Step<Wraps, Armed> st{g_spu.ram, plan.base, plan.size, position, p.regs[R_IRQ_ADDR], Armed, plan.write};
    s32 tap[TAP_COUNT];
    std::copy_n(plan.tap, TAP_COUNT, tap);
    const s32 wall = plan.wall, iir = plan.iir;
    const s32 combs[4] = {plan.comb[0], plan.comb[1], plan.comb[2], plan.comb[3]};
    const s32 apf1 = plan.apf1, apf2 = plan.apf2;

    const s32 l = mul(plan.in_l, in_l);
    const s32 r = mul(plan.in_r, in_r);
    reflect(st, &tap[T_LSAME_D], l, wall, iir);
    reflect(st, &tap[T_RSAME_D], r, wall, iir);
    reflect(st, &tap[T_LDIFF_D], l, wall, iir);
    reflect(st, &tap[T_RDIFF_D], r, wall, iir);

    s32 lo = comb(st, &tap[T_LCOMB1], combs);
    s32 ro = comb(st, &tap[T_RCOMB1], combs);
    lo = all_pass(st, lo, &tap[T_LAPF1_D], apf1, false);
    ro = all_pass(st, ro, &tap[T_RAPF1_D], apf1, false);
    lo = all_pass(st, lo, &tap[T_LAPF2_D], apf2, true);
    ro = all_pass(st, ro, &tap[T_RAPF2_D], apf2, true);

    *out_l = mul(lo, plan.out_l);
    *out_r = mul(ro, plan.out_r);
}

}  // namespace

void reverb_plan(ReverbPlan& plan) {
    const SpuPersist& p = g_spu.p;
    plan.base = static_cast<u32>(p.regs[R_REVERB_BASE]) * 8;
    plan.size = SPU_RAM_SIZE - plan.base;
    plan.write = spucnt::reverb_write(p.regs[R_SPUCNT]);
    plan.in_l = vol(vLIN);
    plan.in_r = vol(vRIN);
    plan.wall = vol(vWALL);
    plan.iir = vol(vIIR);
    plan.comb[0] = vol(vCOMB1);
    plan.comb[1] = vol(vCOMB2);
    plan.comb[2] = vol(vCOMB3);
    plan.comb[3] = vol(vCOMB4);
    plan.apf1 = vol(vAPF1);
    plan.apf2 = vol(vAPF2);
    plan.out_l = vol(R_REVERB_VOL_L);
    plan.out_r = vol(R_REVERB_VOL_R);
    plan.off = !plan.write && plan.out_l == 0 && plan.out_r == 0;
}

void reverb_plan_taps(ReverbPlan& plan) {
    s32* t = plan.tap;
    const auto reflection = [t](u32 first, u32 m_reg, u32 d_reg) {
        t[first] = off(d_reg);
        t[first + 1] = off(m_reg) - 2;
        t[first + 2] = off(m_reg);
    };
    reflection(T_LSAME_D, mLSAME, dLSAME);
    reflection(T_RSAME_D, mRSAME, dRSAME);
    reflection(T_LDIFF_D, mLDIFF, dRDIFF);
    reflection(T_RDIFF_D, mRDIFF, dLDIFF);
    const u32 combs[8] = {mLCOMB1, mLCOMB2, mLCOMB3, mLCOMB4, mRCOMB1, mRCOMB2, mRCOMB3, mRCOMB4};
    for (u32 i = 0; i < 8; ++i) t[T_LCOMB1 + i] = off(combs[i]);
    const auto all_pass_taps = [t](u32 first, u32 m_reg, u32 d_reg) {
        t[first] = off(m_reg) - off(d_reg);
        t[first + 1] = off(m_reg);
    };
    all_pass_taps(T_LAPF1_D, mLAPF1, dAPF1);
    all_pass_taps(T_RAPF1_D, mRAPF1, dAPF1);
    all_pass_taps(T_LAPF2_D, mLAPF2, dAPF2);
    all_pass_taps(T_RAPF2_D, mRAPF2, dAPF2);
    const auto [lowest, highest] = std::minmax_element(t, t + TAP_COUNT);
    plan.min_tap = *lowest;
    plan.max_tap = *highest;
}

void reverb_step(const ReverbPlan& plan, s32 in_l, s32 in_r, s32* out_l, s32* out_r) {
    SpuPersist& p = g_spu.p;
    const u32 position = p.reverb_pos;
    const bool armed = irq_armed();
    const s64 rel = static_cast<s64>(position) - plan.base;
    const bool inside = !(position & 1) && rel + plan.min_tap >= 0 && rel + plan.max_tap < plan.size;
    if (plan.off && !armed) {
        *out_l = *out_r = 0;
    } else if (inside && !armed)
        step_taps<false, false>(plan, position, in_l, in_r, out_l, out_r);
    else if (inside)
        step_taps<false, true>(plan, position, in_l, in_r, out_l, out_r);
    else if (!armed)
        step_taps<true, false>(plan, position, in_l, in_r, out_l, out_r);
    else
        step_taps<true, true>(plan, position, in_l, in_r, out_l, out_r);
    reverb_advance(plan);
}

}  // namespace spu_detail
