// The SPU reverb unit: a ring buffer in sound RAM with reflections, comb taps
// and two all-pass stages, stepped at half the output rate.
#include <algorithm>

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

struct ReverbCtx {
    u32 base;
    u32 size;
    u32 position;
    bool write;
};

inline s32 clamp16(s32 v) { return std::clamp(v, -0x8000, 0x7FFF); }

// Product of a sample and a volume, shifted on its own.
inline s32 mul(s32 a, s32 b) { return static_cast<s32>((static_cast<s64>(a) * b) >> 15); }

inline s32 vol(u32 reg) { return static_cast<s16>(g_spu.p.regs[reg]); }
inline s32 off(u32 reg) { return static_cast<s32>(g_spu.p.regs[reg]) * 8; }

inline u32 tap_address(const ReverbCtx& c, s32 bytes) {
    s64 rel = static_cast<s64>(c.position) - c.base + bytes;
    if (static_cast<u64>(rel) >= c.size) {  // rare: only taps that wrap take the division
        rel %= static_cast<s64>(c.size);
        if (rel < 0) rel += c.size;
    }
    return (c.base + static_cast<u32>(rel)) & ~1u;
}

inline s32 tap_read(const ReverbCtx& c, s32 bytes) {
    const u32 a = tap_address(c, bytes);
    irq_check_unit(a >> 3);
    return static_cast<s16>(g_spu.ram[a] | g_spu.ram[a + 1] << 8);
}

inline void tap_write(const ReverbCtx& c, s32 bytes, s32 value) {
    const u32 a = tap_address(c, bytes);
    irq_check_unit(a >> 3);
    if (!c.write) return;
    const u16 v = static_cast<u16>(clamp16(value));
    g_spu.ram[a] = static_cast<u8>(v);
    g_spu.ram[a + 1] = static_cast<u8>(v >> 8);
}

// One reflection: write [m] = (in + [d] * vWALL - [m - 2]) * vIIR + [m - 2].
inline void reflect(const ReverbCtx& c, s32 in, u32 m_reg, u32 d_reg) {
    const s32 wall = mul(tap_read(c, off(d_reg)), vol(vWALL));
    const s32 old = tap_read(c, off(m_reg) - 2);
    tap_write(c, off(m_reg), mul(in + wall - old, vol(vIIR)) + old);
}

inline s32 comb(const ReverbCtx& c, u32 m1, u32 m2, u32 m3, u32 m4) {
    return mul(vol(vCOMB1), tap_read(c, off(m1))) + mul(vol(vCOMB2), tap_read(c, off(m2))) +
           mul(vol(vCOMB3), tap_read(c, off(m3))) + mul(vol(vCOMB4), tap_read(c, off(m4)));
}

inline s32 all_pass(const ReverbCtx& c, s32 x, u32 m_reg, u32 d_reg, u32 v_reg, bool clamp_out) {
    const s32 delayed = off(m_reg) - off(d_reg);
    x = clamp16(x - mul(vol(v_reg), tap_read(c, delayed)));
    tap_write(c, off(m_reg), x);
    const s32 y = tap_read(c, delayed) + mul(x, vol(v_reg));
    return clamp_out ? clamp16(y) : y;
}

}  // namespace

void reverb_step(s32 in_l, s32 in_r, s32* out_l, s32* out_r) {
    SpuPersist& p = g_spu.p;
    ReverbCtx c;
    c.base = static_cast<u32>(p.regs[R_REVERB_BASE]) * 8;
    c.size = SPU_RAM_SIZE - c.base;
    c.position = p.reverb_pos;
    c.write = spucnt::reverb_write(p.regs[R_SPUCNT]);

    const s32 l = mul(vol(vLIN), in_l);
    const s32 r = mul(vol(vRIN), in_r);
    reflect(c, l, mLSAME, dLSAME);
    reflect(c, r, mRSAME, dRSAME);
    reflect(c, l, mLDIFF, dRDIFF);
    reflect(c, r, mRDIFF, dLDIFF);

    s32 lo = comb(c, mLCOMB1, mLCOMB2, mLCOMB3, mLCOMB4);
    s32 ro = comb(c, mRCOMB1, mRCOMB2, mRCOMB3, mRCOMB4);
    lo = all_pass(c, lo, mLAPF1, dAPF1, vAPF1, false);
    ro = all_pass(c, ro, mRAPF1, dAPF1, vAPF1, false);
    lo = all_pass(c, lo, mLAPF2, dAPF2, vAPF2, true);
    ro = all_pass(c, ro, mRAPF2, dAPF2, vAPF2, true);

    *out_l = mul(lo, vol(R_REVERB_VOL_L));
    *out_r = mul(ro, vol(R_REVERB_VOL_R));

    u32 next = (p.reverb_pos + 2) & 0x7FFFE;
    if (next <= c.base) next = c.base;
    p.reverb_pos = next;
}

}  // namespace spu_detail
