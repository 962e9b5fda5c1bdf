// Register moves of the GTE and the conversion between the architectural
// words and the working record.
#include "core/gte/gte.h"
#include "core/gte/gte_neighbours.h"
#include "core/gte/gte_regs.h"
#include "core/gte/pgxp_gte.h"
#include "modules/datashard/datashard.h"

#include <initializer_list>

namespace {

// Register numbers with special handling.
enum : u32 {
    kSxy0 = 12, kSxy1 = 13, kSxy2 = 14, kSxyp = 15,
    kIrgb = 28, kOrgb = 29, kLzcs = 30, kLzcr = 31,
    kCtrlFlag = 31,
};

u32 sext16(u32 v) { return static_cast<u32>(static_cast<s32>(static_cast<s16>(v))); }
u32 zext16(u32 v) { return v & 0xFFFFu; }

// Data registers held sign- or zero-extended from 16 bits.
constexpr bool data_is_s16(u32 i) { return i == 1 || i == 3 || i == 5 || (i >= 8 && i <= 11); }
constexpr bool data_is_u16(u32 i) { return i == 7 || (i >= 16 && i <= 19); }
// Control registers held sign-extended from 16 bits (RT33, L33, LB3, H, DQA,
// ZSF3, ZSF4).
constexpr bool ctrl_is_s16(u32 i) {
    return i == 4 || i == 12 || i == 20 || i == 26 || i == 27 || i == 29 || i == 30;
}

u32 orgb_of(const CpuContext* ctx) {
    return gte_pack_orgb(static_cast<s16>(ctx->gte_data[9]), static_cast<s16>(ctx->gte_data[10]),
                         static_cast<s16>(ctx->gte_data[11]));
}

void set_colour_words(CpuContext* ctx) {
    const u32 packed = orgb_of(ctx);
    ctx->gte_data[kIrgb] = packed;
    ctx->gte_data[kOrgb] = packed;
}

// The moves to the words that are stored as they are or as 16-bit halves,
// with no other word depending on them: VXY0..IR0, SZ0..SZ3, RGB0..RGB2,
// RES1 and MAC0..MAC3.
constexpr u32 kStoredMask = 0x0FFF01FFu;
constexpr u32 mask_of(bool (*pred)(u32)) {
    u32 m = 0;
    for (u32 i = 0; i < 32; ++i)
        if (pred(i)) m |= 1u << i;
    return m;
}
constexpr u32 kS16Mask = mask_of(data_is_s16);
constexpr u32 kU16Mask = mask_of(data_is_u16);
static_assert((kS16Mask & kU16Mask) == 0 && (kU16Mask & ~kStoredMask) == 0);

void note_sxy_write(u32 index, u32 value) {
    if (!pgxp_paused()) pgxp_gte_data_written(index, value);
}

}  // namespace

u32 gte_read_data(CpuContext* ctx, u32 index) {
    if (__builtin_expect(datashard_recording != 0, 0)) datashard_poison_mmio();
    if (index > 31) return 0;
    const u32 w = ctx->gte_data[index];
    if (data_is_s16(index)) return sext16(w);
    if (data_is_u16(index)) return zext16(w);
    switch (index) {
    case kSxyp: return ctx->gte_data[kSxy2];
    case kIrgb:
    case kOrgb: return orgb_of(ctx);
    case kLzcr: return gte_leading_count(ctx->gte_data[kLzcs]);
    default: return w;
    }
}

u32 gte_read_ctrl(CpuContext* ctx, u32 index) {
    if (__builtin_expect(datashard_recording != 0, 0)) datashard_poison_mmio();
    if (index > 31) return 0;
    const u32 w = ctx->gte_ctrl[index];
    return ctrl_is_s16(index) ? sext16(w) : w;
}

namespace {

// The moves with side effects: IR1..IR3 with the colour words, the screen
// FIFO, IRGB, ORGB and LZCS (LZCR is read-only, and up to date).
[[gnu::noinline]] void write_data_with_effects(CpuContext* ctx, u32 index, u32 value) {
    u32* d = ctx->gte_data;
    switch (index) {
    case 9:
    case 10:
    case 11:
        d[index] = sext16(value);
        set_colour_words(ctx);
        break;
    case kSxy0:
    case kSxy1:
        d[index] = value;
        note_sxy_write(index, value);
        break;
    case kSxy2:
        d[kSxy2] = d[kSxyp] = value;
        note_sxy_write(index, value);
        break;
    case kSxyp:
        d[kSxy0] = d[kSxy1];
        d[kSxy1] = d[kSxy2];
        d[kSxy2] = d[kSxyp] = value;
        note_sxy_write(index, value);
        break;
    case kIrgb:
        d[9] = (value & 0x1Fu) << 7;
        d[10] = ((value >> 5) & 0x1Fu) << 7;
        d[11] = ((value >> 10) & 0x1Fu) << 7;
        d[kIrgb] = d[kOrgb] = value & 0x7FFFu;
        break;
    case kOrgb: set_colour_words(ctx); break;
    case kLzcs:
        d[kLzcs] = value;
        d[kLzcr] = gte_leading_count(value);
        break;
    default: break;
    }
}

// The move itself; index is at most 31.
[[gnu::always_inline]] inline void write_data_unchecked(CpuContext* ctx, u32 index, u32 value) {
    u32* d = ctx->gte_data;
    gte_refresh_lzcr(d);
    if (!((kStoredMask >> index) & 1)) return write_data_with_effects(ctx, index, value);
    const u32 half = (kS16Mask >> index) & 1 ? sext16(value) : zext16(value);
    d[index] = ((kS16Mask | kU16Mask) >> index) & 1 ? half : value;
}

// A move while a data shard records: it is told of the access first.
[[gnu::noinline, gnu::cold]] void write_data_recorded(CpuContext* ctx, u32 index, u32 value) {
    datashard_poison_mmio();
    if (index <= 31) write_data_unchecked(ctx, index, value);
}

}  // namespace

// The common moves (the vectors above all) make no call, so this stays a
// leaf that needs no frame.
void gte_write_data(CpuContext* ctx, u32 index, u32 value) {
    if (__builtin_expect(datashard_recording != 0, 0)) return write_data_recorded(ctx, index, value);
    if (index > 31) return;
    write_data_unchecked(ctx, index, value);
}

void gte_write_ctrl(CpuContext* ctx, u32 index, u32 value) {
    if (__builtin_expect(datashard_recording != 0, 0)) datashard_poison_mmio();
    if (index > 31) return;
    gte_refresh_lzcr(ctx->gte_data);
    if (ctrl_is_s16(index)) {
        ctx->gte_ctrl[index] = sext16(value);
    } else if (index == kCtrlFlag) {
        u32 f = value & gte_flag::kWritable;
        if (f & gte_flag::kErrorMask) f |= gte_flag::kError;
        ctx->gte_ctrl[index] = f;
    } else {
        ctx->gte_ctrl[index] = value;
    }
}

void gte_sync_derived(CpuContext* ctx) {
    u32* d = ctx->gte_data;
    u32* c = ctx->gte_ctrl;
    for (u32 i : {1u, 3u, 5u, 8u, 9u, 10u, 11u}) d[i] = sext16(d[i]);
    for (u32 i : {7u, 16u, 17u, 18u, 19u}) d[i] = zext16(d[i]);
    for (u32 i : {4u, 12u, 20u, 26u, 27u, 29u, 30u}) c[i] = sext16(c[i]);
    d[kSxyp] = d[kSxy2];
    set_colour_words(ctx);
    d[kLzcr] = gte_leading_count(d[kLzcs]);
}

void gte_load_state(CpuContext* ctx) {
    gte_sync_derived(ctx);
    pgxp_reset_shadow();
    gte_geom_bump_generation();
}
