// The state the PGXP files share: the generation, the register shadows and
// the switches, with the record helpers every hook uses. Only core/pgxp/
// includes this header.
#pragma once

#include "core/pgxp/pgxp.h"
#include "core/pgxp/pgxp_hooks.h"

namespace pgxp {

constexpr u32 kMainRecords = 0x440000;  // RAM 0x200000, extension arena, high arena
constexpr u32 kExtBase = 0x200000;
constexpr u32 kHighBase = 0x400000;
constexpr u32 kScratchRecords = 256;
constexpr u32 kHi = 32;
constexpr u32 kLo = 33;
constexpr u32 kGprRecords = 34;

// The register shadows: general registers (32 HI, 33 LO) and GTE data and
// control registers, with their precise scalars. A transaction copies all of
// it at its checkpoint.
struct Registers {
    PgxpShadowRecord gpr[kGprRecords];
    PgxpShadowRecord data[32];
    PgxpShadowRecord ctrl[32];
    PgxpPrecise gpr_p[kGprRecords];
    PgxpPrecise data_p[32];
    PgxpPrecise ctrl_p[32];
};

struct Core {
    u32 generation = 1;
    bool enabled = false;
    s32 suspend = 0;
    bool pending_clear = false;
    PgxpShadowRecord* main = nullptr;  // kMainRecords, allocated at the first enable
    PgxpShadowRecord scratch[kScratchRecords] = {};
    Registers regs = {};
    PgxpStats stats = {};
};
extern Core core;

struct Switches {
    bool cpu_mode = false;
    bool depth = false;
    float tolerance = 0.5f;
    bool fallback = true;
    bool preserve = false;
    bool culling = false;
};
extern Switches sw;

inline bool current(const PgxpShadowRecord& r) { return r.generation == core.generation; }
inline bool current(const PgxpPrecise& p) { return p.generation == core.generation; }

// x = y = z = flags = 0 for value v, current; persp stays.
inline void make_plain(PgxpShadowRecord& r, u32 v) {
    r.x = 0;
    r.y = 0;
    r.z = 0;
    r.flags = 0;
    r.value = v;
    r.generation = core.generation;
}

inline bool usable_lo(const PgxpShadowRecord& r, u32 v) {
    return current(r) && (r.flags & PGXP_X_VALID) && ((r.value ^ v) & 0xFFFFu) == 0;
}
inline bool usable_hi(const PgxpShadowRecord& r, u32 v) {
    return current(r) && (r.flags & PGXP_Y_VALID) && ((r.value ^ v) & 0xFFFF0000u) == 0;
}

// Copy with rebind: a current source is rebound to v and copied whole, a
// stale one leaves the target plain for v.
inline void copy_rebind(PgxpShadowRecord& src, PgxpShadowRecord& dst, u32 v) {
    if (current(src)) {
        pgxp_rebind(&src, v);
        dst = src;
    } else {
        make_plain(dst, v);
    }
}

inline void set_live() { pgxp_live = core.enabled && core.suspend == 0; }

inline s32 sext16(u32 v) { return static_cast<s16>(v & 0xFFFFu); }
// v is a 16-bit number: its own low halfword sign-extended, or at most 0xFFFF.
inline bool is_16bit(u32 v) { return static_cast<u32>(sext16(v)) == v || v <= 0xFFFFu; }

// The switches, the mod policy and the tags back to start.
void config_reset();

// Advances the generation, or defers it while suspended.
void advance_generation();

// Store ring entry for a store of `value` from general register `reg` (its
// record as it was before the store) into `word`.
void store_ring_append(u8 opcode, u32 address, u32 value, u32 reg, const PgxpShadowRecord& source,
                       const PgxpShadowRecord& word);
void miss_ring_append(u32 address, u32 word, u32 record_value, u16 flags, bool current, u8 reason);

}  // namespace pgxp
