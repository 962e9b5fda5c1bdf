// The working record a GTE command computes on, and the helpers that move
// it to and from the context's architectural words.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

struct GteVector {
    s16 x, y, z;
};

// One 3x3 matrix of 16-bit elements, row-major (row 1 gives the first result).
struct GteMatrix {
    s16 m[3][3];
};

// FLAG bits.
namespace gte_flag {
constexpr u32 kMacPos[4] = {1u << 16, 1u << 30, 1u << 29, 1u << 28};
constexpr u32 kMacNeg[4] = {1u << 15, 1u << 27, 1u << 26, 1u << 25};
constexpr u32 kIrSat[4] = {1u << 12, 1u << 24, 1u << 23, 1u << 22};
constexpr u32 kColourSat[3] = {1u << 21, 1u << 20, 1u << 19};
constexpr u32 kSzOtz = 1u << 18;
constexpr u32 kDivide = 1u << 17;
constexpr u32 kSx2 = 1u << 14;
constexpr u32 kSy2 = 1u << 13;
constexpr u32 kErrorMask = 0x7F87E000u;  // the bits that raise bit 31
constexpr u32 kError = 1u << 31;
constexpr u32 kWritable = 0x7FFFF000u;
}  // namespace gte_flag

// The working record of one command. Only the results a command can change
// go back to the architectural words: the input vectors, RGBC, RES1, LZCS and
// the control words other than FLAG stay as they are.
struct GteWorkRegs {
    GteVector v[3];   // VXY0/VZ0 .. VXY2/VZ2
    u32 sxy[4];       // SXY0, SXY1, SXY2, SXYP
    u16 sz[4];        // SZ0..SZ3
    u32 rgbc;
    u32 rgb[3];       // colour FIFO RGB0..RGB2
    GteMatrix rt;
    s32 tr[3];
    GteMatrix llm;    // light matrix L
    s32 bk[3];        // RBK, GBK, BBK
    GteMatrix lcm;    // light colour matrix
    s32 fc[3];        // RFC, GFC, BFC
    s32 ofx, ofy;
    u16 h;
    s16 dqa;
    s32 dqb;
    s16 zsf3, zsf4;
    s16 ir[4];        // IR0..IR3
    s32 mac[4];       // MAC0..MAC3
    u16 otz;
    u32 flag;
};

// Leading-bit count of LZCS: 32 for 0 and -1, else the run of bits equal
// to bit 31.
inline u32 gte_leading_count(u32 v) {
    const u32 x = (v & 0x80000000u) ? ~v : v;
    return x == 0 ? 32u : static_cast<u32>(__builtin_clz(x));
}

// Every writer keeps the words in canonical form, except that a context fresh
// from reset holds LZCR as 0 where LZCS = 0 reads back 32. A move or a command
// brings it up to date, which is all a full sync would change. A canonical
// LZCR is never 0 (the count is at least 1), so only that state needs it.
inline void gte_refresh_lzcr(u32* d) {
    if (__builtin_expect(d[31] == 0, 0)) d[31] = gte_leading_count(d[30]);
}

// IR1..IR3 packed 5-5-5 (IRGB/ORGB).
inline u32 gte_pack_orgb(s32 ir1, s32 ir2, s32 ir3) {
    auto field = [](s32 ir) -> u32 {
        if (ir <= 0) return 0;
        const s32 f = ir >> 7;
        return static_cast<u32>(f > 31 ? 31 : f);
    };
    return field(ir1) | (field(ir2) << 5) | (field(ir3) << 10);
}

// The groups of words a command reads (unpacked into the working record) or
// can change (packed back). A command moves only its own groups; the words of
// the others stay as they are, which is what a write-back of their unchanged
// values would leave, since every writer keeps the words canonical.
namespace gte_part {
constexpr u32 kVectors = 1u << 0;     // in: V0..V2
constexpr u32 kColour = 1u << 1;      // in: RGBC
constexpr u32 kOtz = 1u << 2;         // OTZ
constexpr u32 kIr = 1u << 3;          // IR0..IR3 (out: with IRGB/ORGB)
constexpr u32 kScreen = 1u << 4;      // SXY0..SXYP
constexpr u32 kDepth = 1u << 5;       // SZ0..SZ3
constexpr u32 kColourFifo = 1u << 6;  // RGB0..RGB2
constexpr u32 kMac = 1u << 7;         // MAC0..MAC3
constexpr u32 kMac0 = 1u << 8;        // out: MAC0 alone
constexpr u32 kRotation = 1u << 9;    // in: RT, TR
constexpr u32 kProjection = 1u << 10; // in: OFX, OFY, H, DQA, DQB
constexpr u32 kAverage = 1u << 11;    // in: ZSF3, ZSF4
constexpr u32 kLight = 1u << 12;      // in: L, BK, LCM, FC
// Everything but the lighting words.
constexpr u32 kAllIn = kVectors | kColour | kOtz | kIr | kScreen | kDepth | kColourFifo | kMac | kRotation |
                       kProjection | kAverage;
constexpr u32 kAllOut = kOtz | kIr | kScreen | kDepth | kColourFifo | kMac;
}  // namespace gte_part

// The groups `parts` of the words into the record, and FLAG (its writable
// bits). Inline, so that a constant set of groups leaves only its own moves.
[[gnu::always_inline]] inline void gte_unpack(const CpuContext* ctx, GteWorkRegs* r, u32 parts) {
    using namespace gte_part;
    const u32* d = ctx->gte_data;
    const u32* c = ctx->gte_ctrl;
    // VXYn then the low half of VZn, as for a matrix (the halfwords of a
    // matrix's five words are its elements in row-major order on a
    // little-endian host; the fifth word's high half is not one).
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    static_assert(sizeof(GteMatrix) == 18 && sizeof(GteVector) == 6);
    if (parts & kVectors)
        for (int i = 0; i < 3; ++i) __builtin_memcpy(&r->v[i], &d[2 * i], sizeof r->v[i]);
    if (parts & kColour) r->rgbc = d[6];
    if (parts & kOtz) r->otz = static_cast<u16>(d[7]);
    if (parts & kIr)
        for (int i = 0; i < 4; ++i) r->ir[i] = static_cast<s16>(d[8 + i]);
    if (parts & kScreen) {
        r->sxy[0] = d[12];
        r->sxy[1] = d[13];
        r->sxy[2] = d[14];
        r->sxy[3] = d[14];
    }
    if (parts & kDepth)
        for (int i = 0; i < 4; ++i) r->sz[i] = static_cast<u16>(d[16 + i]);
    if (parts & kColourFifo)
        for (int i = 0; i < 3; ++i) r->rgb[i] = d[20 + i];
    if (parts & kMac)
        for (int i = 0; i < 4; ++i) r->mac[i] = static_cast<s32>(d[24 + i]);
    if (parts & kRotation) {
        __builtin_memcpy(&r->rt, &c[0], sizeof r->rt);
        for (int i = 0; i < 3; ++i) r->tr[i] = static_cast<s32>(c[5 + i]);
    }
    if (parts & kProjection) {
        r->ofx = static_cast<s32>(c[24]);
        r->ofy = static_cast<s32>(c[25]);
        r->h = static_cast<u16>(c[26]);
        r->dqa = static_cast<s16>(c[27]);
        r->dqb = static_cast<s32>(c[28]);
    }
    if (parts & kAverage) {
        r->zsf3 = static_cast<s16>(c[29]);
        r->zsf4 = static_cast<s16>(c[30]);
    }
    if (parts & kLight) {
        __builtin_memcpy(&r->llm, &c[8], sizeof r->llm);
        for (int i = 0; i < 3; ++i) r->bk[i] = static_cast<s32>(c[13 + i]);
        __builtin_memcpy(&r->lcm, &c[16], sizeof r->lcm);
        for (int i = 0; i < 3; ++i) r->fc[i] = static_cast<s32>(c[21 + i]);
    }
    r->flag = c[31] & gte_flag::kWritable;
}

// The groups `parts` of the results back, with LZCR and FLAG.
[[gnu::always_inline]] inline void gte_pack(const GteWorkRegs* r, CpuContext* ctx, u32 parts) {
    using namespace gte_part;
    u32* d = ctx->gte_data;
    auto sext16 = [](s16 v) { return static_cast<u32>(static_cast<s32>(v)); };
    if (parts & kOtz) d[7] = r->otz;
    if (parts & kIr) {
        for (int i = 0; i < 4; ++i) d[8 + i] = sext16(r->ir[i]);
        d[28] = d[29] = gte_pack_orgb(r->ir[1], r->ir[2], r->ir[3]);
    }
    if (parts & kScreen) {
        d[12] = r->sxy[0];
        d[13] = r->sxy[1];
        d[14] = r->sxy[2];
        d[15] = r->sxy[2];
    }
    if (parts & kDepth)
        for (int i = 0; i < 4; ++i) d[16 + i] = r->sz[i];
    if (parts & kColourFifo)
        for (int i = 0; i < 3; ++i) d[20 + i] = r->rgb[i];
    if (parts & kMac)
        for (int i = 0; i < 4; ++i) d[24 + i] = static_cast<u32>(r->mac[i]);
    else if (parts & kMac0)
        d[24] = static_cast<u32>(r->mac[0]);
    // LZCS is no command's result; LZCR of a context fresh from reset.
    gte_refresh_lzcr(d);
    ctx->gte_ctrl[31] = r->flag;
}

// Shared arithmetic stages (gte_ops.cpp), also used by the transforms.
// Sets the 44-bit overflow flags of MACn for a sum and wraps it to 44 bits.
// A value is in range when adding 2^43 leaves it in 0 .. 2^44 - 1.
inline s64 gte_check44(GteWorkRegs* r, int n, s64 value) {
    if (__builtin_expect(((static_cast<u64>(value) + (u64{1} << 43)) >> 44) != 0, 0))
        r->flag |= value > 0 ? gte_flag::kMacPos[n] : gte_flag::kMacNeg[n];
    return static_cast<s64>(static_cast<u64>(value) << 20) >> 20;
}

// Clamps into IRn (n = 1..3) to lo..0x7FFF with its saturation flag.
inline s16 gte_clamp_ir(GteWorkRegs* r, int n, s64 value, bool lm) {
    const s64 lo = lm ? 0 : -0x8000;
    if (value < lo) {
        r->flag |= gte_flag::kIrSat[n];
        return static_cast<s16>(lo);
    }
    if (value > 0x7FFF) {
        r->flag |= gte_flag::kIrSat[n];
        return 0x7FFF;
    }
    return static_cast<s16>(value);
}

// MACn := (44-bit checked value) >> shift; IRn := clamp(MACn) (n = 1..3).
inline void gte_set_mac(GteWorkRegs* r, int n, s64 value, int shift, bool lm) {
    const s64 m = gte_check44(r, n, value) >> shift;
    r->mac[n] = static_cast<s32>(m);
    r->ir[n] = gte_clamp_ir(r, n, r->mac[n], lm);
}

// The MAC0 overflow flag (bit 16 or 15) of a 64-bit value, or 0.
inline u32 gte_mac0_flag(s64 value) {
    if (value > 0x7FFFFFFFLL) return gte_flag::kMacPos[0];
    if (value < -0x80000000LL) return gte_flag::kMacNeg[0];
    return 0;
}

// MAC0 overflow flags (bits 16 and 15) for a 64-bit value.
inline void gte_check_mac0(GteWorkRegs* r, s64 value) {
    if (const u32 flag = gte_mac0_flag(value)) r->flag |= flag;
}

inline void gte_finish_flag(GteWorkRegs* r) {
    if (r->flag & gte_flag::kErrorMask) r->flag |= gte_flag::kError;
}
