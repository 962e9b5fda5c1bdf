// PGXP switches, the start-up configuration, the mod policy, the vertex
// resolution the GPU asks for per vertex, the word lookup of the geometry
// cache path and the guest-address tags.
#include "config/env_switch.h"
#include "core/gte/gte_geom.h"
#include "core/pgxp/pgxp_internal.h"
#include "gpu/gpu_diag.h"

#include <cmath>

namespace pgxp {
// Decides, vertex by vertex, whether a sub-pixel position may replace the GPU's integer one, and
// holds the settings that steer this. pgxp_configure merges settings, environment and mod policy
// into sw and switches the GTE and GPU sides; the setters change the same struct later. For a
// vertex, pgxp_resolve_vertex_ex takes a candidate from the memory shadow or the position cache,
// moves it onto the GPU's wrapped coordinate and lets pgxp_check_vertex judge it; a refusal yields
// the integer position. A mod policy must be set before pgxp_configure runs, since that call
// consumes it.
Switches sw;
}  // namespace pgxp

using namespace pgxp;

namespace {

constexpr u32 kNoAddress = 0xFFFFFFFFu;

struct ModPolicy {
    bool forced = false, cpu = false, culling = false;
};

struct Tags {
    u32 last = 0, code = 0, glow = 0, box = 0, last2 = 0;
};

ModPolicy policy;
Tags tags;

// The configuration's own reading of an environment switch: -1 unset; 1 when
// the value's first character is neither missing nor '0'; else 0. Read at
// every call, past the switch cache.
s32 env_tristate(const char* name) {
    const std::optional<std::string> v = env_read_uncached(name);
    if (!v) return -1;
    return !v->empty() && (*v)[0] != '0' ? 1 : 0;
}

s32 sext11(u32 v) { return static_cast<s32>(v << 21) >> 21; }

// Whether the coordinate lies where the GPU's integer says (loose window,
// projection window or exact integer part), and its deviation.
bool axis_fits(s32 v, int gpu, u32 word_sign_bits, bool loose, float* deviation) {
    const s64 d = static_cast<s64>(v) - static_cast<s64>(gpu) * 65536;
    bool ok;
    // Both windows are open intervals in whole pixels: loose takes a difference above -1 and below
    // 2, the projection window above -4 and below 5. The latter also needs bits 11 and 12 of the
    // halfword to agree with the sign of gpu, so 2048, which the GPU wraps to 0, goes to the exact
    // test.
    if (loose)
        ok = d >= -65535 && d <= 0x1FFFF;
    else if (sw.preserve && gpu >= -1023 && gpu <= 1022 && word_sign_bits == (gpu < 0 ? 3u : 0u))
        ok = d >= -0x3FFFF && d <= 0x4FFFF;
    else
        ok = (v >> 16) == gpu;
    const float units = static_cast<float>(d) / 65536.0f;
    // An exact coordinate is charged its distance from the integer, so 5.5 against 5 costs 0.5. A
    // loose one is charged only for what lies outside 0 to 1: 1.5 costs 0.5 and 0.4 nothing.
    if (!loose)
        *deviation = std::fabs(units);
    else
        *deviation = units < 0.0f ? -units : units > 1.0f ? units - 1.0f : 0.0f;
    return ok;
}

// Moves a precise coordinate onto the GPU's 11-bit wrapped coordinate when
// the word's halfword carries bits the GPU drops.
s32 rebase(s32 v, int gpu, u32 half) {
    const s32 h16 = static_cast<s16>(half);
    const u32 top = (half >> 11) & 0x1Fu;
    // Moves only when gpu is the halfword cut to 11 bits and bits 11 to 15 are mixed. Halfword
    // 0x0805 is 2053 but gpu is 5, so a precise 2053.5 drops by 2048 to 5.5.
    if (gpu == sext11(half) && gpu != h16 && top != 0 && top != 0x1F)
        return static_cast<s32>(static_cast<u32>(v) + (static_cast<u32>(gpu - h16) << 16));
    return v;
}

// Clears bits 2 to 14 but keeps bits 0 and 1, so a misaligned address such as 0x800F0002 never
// equals the window's base.
u32 tag_base(u32 address) { return address & ~0x7FFCu; }

u32 tag_note_in(u32* cell, u32 address) {
    const u32 base = tag_base(address);
    if (base == 0x800F0000u) *cell = address;
    return base;
}

}  // namespace

namespace pgxp {

void config_reset() {
    sw = Switches{};
    policy = ModPolicy{};
    tags = Tags{};
}

}  // namespace pgxp

// ---- switches --------------------------------------------------------------------

bool pgxp_set_cpu_mode(bool on) { return sw.cpu_mode = on; }
bool pgxp_cpu_mode() { return sw.cpu_mode; }

int pgxp_set_depth_enabled(int on) {
    const bool v = on != 0;
    if (v == sw.depth) return v;
    sw.depth = v;
    // Records made under the old setting lapse, because perspective data is attached only while
    // the switch is on.
    advance_generation();
    return v;
}
bool pgxp_depth_enabled() { return sw.depth; }

void pgxp_set_tolerance(float tolerance) { sw.tolerance = tolerance; }
float pgxp_tolerance() { return sw.tolerance; }
bool pgxp_set_position_fallback(bool on) { return sw.fallback = on; }
bool pgxp_position_fallback() { return sw.fallback; }
bool pgxp_set_preserve_projection(bool on) { return sw.preserve = on; }
bool pgxp_preserve_projection() { return sw.preserve; }
bool pgxp_set_culling(bool on) { return sw.culling = on; }
bool pgxp_culling() { return sw.culling; }

bool pgxp_set_mod_policy(bool forced, bool cpu, bool culling) {
    // The two details are kept only with forced, so an unforced call returns false whatever
    // culling says.
    policy = ModPolicy{forced, forced && cpu, forced && culling};
    return policy.culling;
}

bool pgxp_mod_policy(bool* cpu, bool* culling) {
    if (cpu) *cpu = policy.cpu;
    if (culling) *culling = policy.culling;
    return policy.forced;
}

bool pgxp_mod_policy_for_config(bool* cpu, bool* culling) {
    const bool forced = pgxp_mod_policy(cpu, culling);
    // Cleared after the copy, so the policy serves one configuration; the next sees it unforced
    // unless it is set again.
    policy = ModPolicy{};
    return forced;
}

void pgxp_clear_mod_policy() { policy = ModPolicy{}; }

// ---- start-up configuration ---------------------------------------------------------

PgxpConfigResult* pgxp_configure(PgxpConfigResult* out, const PgxpConfigInput* in, PgxpConfigReport* report) {
    const PgxpConfigInput input = in ? *in : PgxpConfigInput{};
    bool fc = false, fu = false;
    const bool f = pgxp_mod_policy_for_config(&fc, &fu);
    const s32 g = env_tristate("PSX_GEOMETRY_CORRECTION");
    const s32 p = env_tristate("PSX_PERSPECTIVE_TEXTURING");
    const s32 c = env_tristate("PSX_PGXP_CPU_MODE");
    const s32 u = env_tristate("PSX_PGXP_CULLING");
    const bool mod_only = input.mod_only != 0;

    PgxpConfigResult r{};
    // A set environment switch wins, even when it is 0. Otherwise a forced policy turns the
    // feature on, and the user's setting counts only without mod_only.
    r.geometry = g >= 0 ? static_cast<u32>(g) : (f || (input.geometry && !mod_only));
    if (p >= 0)
        r.perspective = static_cast<u32>(p);
    else if (mod_only)
        r.perspective = f;
    else
        r.perspective = input.perspective || f;
    r.cpu = c >= 0 ? static_cast<u32>(c) : ((f && fc) || (input.cpu && !mod_only));
    // Netplay or missing geometry correction beats even the environment switch here; there is no
    // user setting for culling.
    if (input.netplay || !r.geometry)
        r.culling = 0;
    else
        r.culling = u >= 0 ? static_cast<u32>(u) : (f && fu);

    sw.tolerance = input.tolerance_present ? input.tolerance : -1.0f;
    sw.fallback = input.fallback_present && input.fallback;
    sw.preserve = input.preserve != 0;
    sw.culling = r.culling != 0;

    gte_geom_set_enabled(r.geometry != 0);
    gpu_set_texture_correction(r.perspective != 0);
    sw.cpu_mode = r.cpu != 0;

    if (out) *out = r;
    if (report) {
        *report = PgxpConfigReport{input.geometry ? -1 : 0, input.perspective ? -1 : 0, input.cpu ? 1 : 0,
                                   g, p, c, u, f, fc, fu, mod_only ? -1 : 0, input.netplay ? -1 : 0};
    }
    return out;
}

// ---- vertex resolution -------------------------------------------------------------------

int pgxp_check_vertex(s32 x, s32 y, int gpu_x, int gpu_y, u32 word, u16 flags) {
    float dx = 0.0f, dy = 0.0f;
    if (!axis_fits(x, gpu_x, (word >> 11) & 3u, (flags & PGXP_X_LOOSE) != 0, &dx)) return 1;
    if (!axis_fits(y, gpu_y, (word >> 27) & 3u, (flags & PGXP_Y_LOOSE) != 0, &dy)) return 1;
    const float t = sw.tolerance;
    // Reached only when both axes fit their integers, so 2 means a plausible position that is too
    // far off: with tolerance 0.25, an exact 5.5 against 5 is refused. A negative tolerance turns
    // the test off.
    if (t >= 0.0f && (t < dx || t < dy)) return 2;
    return 0;
}

int pgxp_resolve_vertex_ex(u32 address, u32 word, int gx, int gy, s32* sx, s32* sy, u16* z, bool probe) {
    PgxpStats& st = core.stats;
    const bool count = !probe;
    if (count) ++st.lookups;
    s32 x = 0, y = 0;
    u16 depth = 0, flags = 0;
    int source = 0;
    bool give_up = false;
    const PgxpShadowRecord* r =
        address != kNoAddress && core.enabled ? pgxp_shadow_lookup(address) : nullptr;
    // A record without either coordinate is passed over silently; one that has a coordinate but
    // another value, or just one half, counts as a value mismatch.
    if (r && current(*r) && (r->flags & 3)) {
        if ((r->flags & 3) == 3 && r->value == word) {
            x = r->x;
            y = r->y;
            depth = (r->flags & PGXP_Z_VALID) ? r->z : 0;
            flags = r->flags;
            source = 2;
        } else if (count) {
            ++st.value_mismatch;
        }
    }
    // The position cache is asked only when the shadow gave no candidate. A shadow candidate
    // refused by the check below goes straight to the integer position.
    if (source == 0) {
        if (!sw.fallback) {
            give_up = true;
        } else if (probe ? gte_geom_peek(word, &x, &y) : gte_geom_find(word, &x, &y)) {
            source = 1;
        } else {
            give_up = true;
        }
    }
    if (!give_up) {
        // Rebasing must precede the check, which compares against the GPU's wrapped integers.
        // Cache positions carry no flags and so get no loose window.
        x = rebase(x, gx, word & 0xFFFFu);
        y = rebase(y, gy, word >> 16);
        const int verdict = pgxp_check_vertex(x, y, gx, gy, word, source == 2 ? flags : 0);
        if (verdict == 0) {
            if (count) {
                ++(source == 2 ? st.dataflow_hit : st.fallback_hit);
                if (depth) ++st.w_valid;
            }
            if (sx) *sx = x;
            if (sy) *sy = y;
            if (z) *z = depth;
            return source;
        }
        // An integer mismatch discards the depth with the position. Beyond the tolerance only the
        // position is dropped, so the caller gets 0 back but still receives the depth.
        if (verdict == 1) {
            if (count) ++st.trunc_reject;
            depth = 0;
        } else if (count) {
            ++st.tolerance_reject;
            if (depth) ++st.depth_only;
        }
    } else {
        depth = 0;
    }
    if (count) ++st.native;
    if (sx) *sx = static_cast<s32>(static_cast<u32>(gx) << 16);
    if (sy) *sy = static_cast<s32>(static_cast<u32>(gy) << 16);
    if (z) *z = depth;
    return 0;
}

int pgxp_resolve_vertex(u32 address, u32 word, int x, int y, s32* sx, s32* sy, u16* z) {
    return pgxp_resolve_vertex_ex(address, word, x, y, sx, sy, z, false);
}

int pgxp_probe_vertex(u32 address, u32 word, int x, int y) {
    return pgxp_resolve_vertex_ex(address, word, x, y, nullptr, nullptr, nullptr, true);
}

int pgxp_vertex_at(u32 address, u32 word, float out[4]) {
    if (!core.enabled || !sw.depth) return 0;
    const PgxpShadowRecord* r = pgxp_shadow_lookup(address);
    constexpr u16 kNeed = PGXP_X_VALID | PGXP_Y_VALID | PGXP_PERSP_VALID;
    if (!r || !current(*r) || r->value != word || (r->flags & kNeed) != kNeed) return 0;
    if (out) {
        out[0] = r->persp.x;
        out[1] = r->persp.y;
        out[2] = r->persp.z;
        out[3] = r->persp.w;
    }
    return 1;
}

bool pgxp_lookup_word_vertex(u32 address, u32 word, s32* x, s32* y, u16* z) {
    if (!core.enabled) return false;
    PgxpStats& st = core.stats;
    ++st.word_lookups;
    const PgxpShadowRecord* r = pgxp_shadow_lookup(address);
    if (!r) {
        ++st.word_untracked;
        miss_ring_append(address, word, 0, 0, false, 1);
        return false;
    }
    if (!current(*r)) {
        ++st.word_untracked;
        miss_ring_append(address, word, r->value, r->flags, false, 1);
        return false;
    }
    if (r->value != word) {
        ++st.word_mismatch;
        miss_ring_append(address, word, r->value, r->flags, true, 2);
        return false;
    }
    if ((r->flags & 3) != 3) {
        ++st.word_partial;
        miss_ring_append(address, word, word, r->flags, true, 3);
        return false;
    }
    // The outputs are written before the depth decides the result, so a word without depth returns
    // false with x and y filled in; the earlier failures leave them alone.
    const bool has_z = (r->flags & PGXP_Z_VALID) != 0;
    if (x) *x = r->x;
    if (y) *y = r->y;
    if (z) *z = has_z ? r->z : 0;
    if (has_z && r->z != 0) {
        ++st.word_hit;
        return true;
    }
    ++st.word_no_z;
    miss_ring_append(address, word, r->value, r->flags, true, 4);
    return false;
}

// ---- guest-address tags ---------------------------------------------------------------------

u32 pgxp_tag_note(u32 address) { return tag_note_in(&tags.last, address); }

u32 pgxp_tag_note_kind(u32 address, u32 tag) {
    // The general cell is updated before the tag is looked at. An address like 0x800F1234 with an
    // unknown tag therefore returns 0x800F0000, with a known one the address itself.
    const u32 base = tag_note_in(&tags.last, address);
    if (base != 0x800F0000u) return base;
    u32* cell = tag == 0x45444F43u   ? &tags.code   // "CODE"
                : tag == 0x574F4C47u ? &tags.glow   // "GLOW"
                : tag == 0x5F584F42u ? &tags.box    // "BOX_"
                                     : nullptr;
    if (!cell) return base;
    *cell = address;
    return *cell;
}

u32 pgxp_tag_last() {
    // A fixed priority, not the newest note: once a code address is stored it hides the others
    // until config_reset.
    if (tags.code) return tags.code;
    if (tags.glow) return tags.glow;
    if (tags.box) return tags.box;
    return tags.last;
}

u32 pgxp_tag_note2(u32 address) { return tag_note_in(&tags.last2, address); }
u32 pgxp_tag_last2() { return tags.last2; }
