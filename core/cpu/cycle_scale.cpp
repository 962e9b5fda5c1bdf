// The guest cycle scale: the configured scale, the gate and the RAM
// predicates, and the ratio they leave in effect.
#include "core/cpu/cycle_scale.h"

#include "core/clock/timing_calls.h"

#include "core/memory/bus.h"
#include "mods/mod_view.h"

#include <algorithm>
#include <cstring>

namespace {

// The clock ratio is a fixed-point fraction with 16 fractional bits, so this value charges each
// cycle in full.
constexpr u32 RATIO_ONE = 0x10000;
constexpr u32 PHYS_MASK = 0x1FFFFFFFu;
// Bits 23 to 28 of a physical address; any of them set puts the address at or above 0x00800000,
// past the 8 MB window.
constexpr u32 OUTSIDE_RAM_BITS = 0x1F800000u;

struct SpeedWatch {
    u32 address, size, mask, value;
};

// Only the first predicate_count entries of watches are live; that count sits in the clock record,
// and clearing it leaves old entries in place.
struct ScaleState {
    ClockWatchReader reader = nullptr;
    bool blocked = false;  // load acceleration blocked: the scale stays 1
    SpeedWatch watches[CLOCK_SPEED_WATCHES] = {};
};

ScaleState s;
GuestClock& c = guest_clock;

// Size 4 takes its own branch because shifting a 32-bit value by 32 is undefined.
constexpr u32 size_mask(u32 size) { return size < 4 ? (1u << (8 * size)) - 1 : 0xFFFFFFFFu; }

// Rounds to nearest: scale 6 gives (65536 + 3) / 6 = 10923, where plain division would give 10922.
// Scales 0 and 1 skip the division.
constexpr u32 ratio_of(u32 scale) { return scale <= 1 ? RATIO_ONE : (RATIO_ONE + scale / 2) / scale; }

void set_active(u32 scale) {
    c.scale_active = scale;
    clock_ratio = ratio_of(scale);
    clock_direct_refresh();
    c.frac = 0;
}

// The speed section's layout: three little-endian words.
constexpr u32 GuestClock::*kSpeedFields[3] = {&GuestClock::frac, &GuestClock::gate_open, &GuestClock::predicates_hold};
static_assert(sizeof kSpeedFields / sizeof kSpeedFields[0] * 4 == CLOCK_SPEED_SECTION_SIZE);

// The top byte is widened to unsigned first, since shifting it by 24 as an int could reach the
// sign bit.
u32 get_le(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
void put_le(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

u32 clock_effective_speed_factor() {
    if (s.blocked) return 1;
    if (c.scale_gated && !c.gate_open) return 1;
    if (c.predicate_count > 0 && !c.predicates_hold) return 1;
    return std::min(c.scale_configured, CLOCK_SCALE_MAX);
}

// Setters may call this freely: an unchanged scale leaves the ratio and the remainder alone.
void clock_apply_speed_rule() {
    const u32 scale = clock_effective_speed_factor();
    if (scale != c.scale_active) set_active(scale);
}

// Out-of-range requests are clamped, so 0 becomes 1 and 100 becomes 64.
void clock_set_speed_factor(u32 scale) {
    c.scale_configured = std::clamp<u32>(scale, 1, CLOCK_SCALE_MAX);
    clock_apply_speed_rule();
}

void clock_set_speed_gated(int flag) {
    c.scale_gated = flag != 0;
    clock_apply_speed_rule();
}

int clock_set_speed_gate_open(int flag) {
    if (const int refused = mod_own_view_only()) return refused;
    clock_set_speed_gate_open_raw(flag);
    return 0;
}

void clock_set_speed_gate_open_raw(int flag) {
    c.gate_open = flag != 0;
    clock_apply_speed_rule();
}

int clock_set_speed_blocked(int flag) {
    if (const int refused = mod_own_view_only()) return refused;
    s.blocked = flag != 0;
    clock_apply_speed_rule();
    return 0;
}

int clock_speed_blocked() { return s.blocked ? 1 : 0; }

void clock_set_watch_reader(ClockWatchReader reader) { s.reader = reader; }

u32 clock_ram_watch_reader(u32 address, u32 size) {
    const u8* ram = mem_ram_base();
    u32 v = 0;
    for (u32 i = 0; i < size && i < 4; ++i) v |= static_cast<u32>(ram[((address & PHYS_MASK) + i) & mem_ram_mask]) << (8 * i);
    return v;
}

int clock_add_speed_watch(u32 address, u32 size, u32 mask, u32 value) {
    const u32 phys = address & PHYS_MASK;
    if (c.predicate_count >= CLOCK_SPEED_WATCHES) return 0;
    if (size != 1 && size != 2 && size != 4) return 0;
    // Since size is a power of two, size - 1 covers the alignment bits: a 4-byte watch at
    // 0x80010002 leaves 2 and is refused.
    if (phys & ((size - 1) | OUTSIDE_RAM_BITS)) return 0;
    // The value is cut by the same mask as the read, so stray bits outside it cannot make the
    // comparison impossible.
    const u32 m = mask & size_mask(size);
    s.watches[c.predicate_count++] = SpeedWatch{phys, size, m, value & m};
    c.predicates_hold = 0;
    set_active(1);  // until the next evaluation finds them holding
    return 1;
}

// With no predicates left, they no longer hold the scale down, so it may rise at once.
void clock_clear_speed_watches() {
    c.predicate_count = 0;
    c.predicates_hold = 0;
    clock_apply_speed_rule();
}

void clock_check_speed_watches() {
    // Without a reader the flag keeps its last value, so a newly added watch holds the scale at 1.
    if (c.predicate_count == 0 || !s.reader) return;
    u32 hold = 1;
    // All predicates must match; the loop stops at the first that fails.
    for (u32 i = 0; i < c.predicate_count && hold; ++i) {
        const SpeedWatch& w = s.watches[i];
        hold = (s.reader(w.address, w.size) & w.mask) == w.value;
    }
    if (hold == c.predicates_hold) return;
    c.predicates_hold = hold;
    clock_apply_speed_rule();
}

u32 clock_speed_factor() { return c.scale_configured; }
u32 clock_active_speed_factor() { return c.scale_active; }

bool clock_speed_section_wanted() { return c.scale_configured != 1; }

void clock_save_speed_state(u8* out) {
    for (u32 i = 0; i < 3; ++i) put_le(out + 4 * i, c.*kSpeedFields[i]);
}

bool clock_load_speed_state(const u8* in, u32 size) {
    if (!in || size != CLOCK_SPEED_SECTION_SIZE) return false;
    u32 w[3];
    for (u32 i = 0; i < 3; ++i) w[i] = get_le(in + 4 * i);
    // The flags load as booleans; the remainder only means something under a
    // ratio, and only its low 16 bits.
    c.gate_open = w[1] != 0;
    c.predicates_hold = w[2] != 0;
    clock_apply_speed_rule();
    // Restored after the rule is applied, because a scale change there zeroes the remainder.
    c.frac = clock_ratio != RATIO_ONE ? (w[0] & 0xFFFF) : 0;
    return true;
}

void clock_speed_reset() {
    s = ScaleState{};
    c.scale_configured = 1;
    c.scale_gated = 0;
    c.gate_open = 0;
    c.predicate_count = 0;
    c.predicates_hold = 0;
    // Called directly, not through the rule, so the remainder is cleared even if the scale was
    // already 1.
    set_active(1);
}
