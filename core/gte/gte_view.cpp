// View and widescreen settings of the perspective transform.
#include "core/gte/gte_view.h"

#include "core/gte/gte_neighbours.h"
#include "diag/log.h"
#include "shell/netplay/netplay.h"

#include <cstring>
#include <numeric>

namespace {

// Holds the view, widescreen and dome settings of the perspective transform in one file-wide
// object, which other code reads through a const reference. Setters turn unusable ratios into 1:1,
// and those that can change the neutral flag recompute it before they return. The fov ratio stays
// outside that flag and is applied to H by gte_effective_h. Far statistics gather until they are
// read, dome probe slots until the probe is armed again, and gte_view_reset clears everything at
// once.
struct FarStats {
    s32 sz_min = 0x7FFFFFFF;
    s32 sz_max = 0;
    u32 sz_n = 0;
    u32 sz_far = 0;
};

struct ViewModule {
    GteViewSettings s;
    FarStats far;
    DomeProbeSlot probe[GTE_DOME_PROBE_SLOTS] = {};
    bool netplay_noted = false;
};
ViewModule g;

// Indices 0, 4 and 8 are the diagonal of the 3x3 matrix, where 1.0 in 4.12 is 0x1000.
bool is_identity(const s32* m) {
    for (int i = 0; i < 9; ++i)
        if (m[i] != (i % 4 == 0 ? 0x1000 : 0)) return false;
    return true;
}

// Must run after a change to any field tested here, or the flag goes stale. The far split and the
// fov ratio are not part of it.
void note_neutral() {
    GteViewSettings& s = g.s;
    s.neutral = !s.view_matrix_active && s.view_offset[0] == 0 && s.view_offset[1] == 0 && s.view_offset[2] == 0 &&
                s.wide_num == s.wide_den && !s.dome_on && !s.probe_armed && s.view.proj_override == 0;
}

// Writes the terminator only where there is room for it; the length returned is 0 either way.
int write_empty(char* buffer, u32 capacity) {
    if (buffer && capacity) buffer[0] = 0;
    return 0;
}

}  // namespace

const GteViewSettings& gte_view_settings() { return g.s; }

void gte_view_reset() { g = ViewModule{}; }

void gte_set_fov_ratio(s32 num, s32 den) {
    // Keeps the denominator positive, since gte_effective_h divides by it.
    if (num <= 0 || den <= 0) num = den = 1;
    g.s.fov_num = num;
    g.s.fov_den = den;
}

u32 gte_effective_h(u16 h) {
    if (g.s.fov_num == g.s.fov_den) return h;
    if (h == 0) return 0;
    if (netplay_session_active()) {
        // One message is enough for a setting read this often; gte_view_reset allows it again.
        if (!g.netplay_noted) {
            g.netplay_noted = true;
            log_printf(LogStream::Err, LOG_PREFIX_MAIN, "fov_scale ignored while netplay is active\n");
        }
        return h;
    }
    // A 16-bit H times a 31-bit numerator needs 64 bits. H 300 at 3/4 gives 225.
    const u64 scaled = static_cast<u64>(h) * static_cast<u64>(g.s.fov_num);
    // A nonzero H never scales down to 0: H 1 at 1/2 stays 1. The upper end is held at 0xFFFF.
    if (scaled < static_cast<u64>(g.s.fov_den)) return 1;
    const u64 q = scaled / static_cast<u64>(g.s.fov_den);
    return q > 0xFFFF ? 0xFFFFu : static_cast<u32>(q);
}

void gte_set_wide_aspect(s32 width, s32 height) {
    g.s.wide_num = g.s.wide_den = 1;
    if (width > 0 && height > 0) {
        // The squeeze is 4:3 divided by the display's aspect: 1280x720 gives 2880/3840, reduced by
        // 960 to 3/4. A 4:3 size reduces to 1/1, which note_neutral takes as no squeeze.
        const s64 num = 4 * static_cast<s64>(height);
        const s64 den = 3 * static_cast<s64>(width);
        const s64 d = std::gcd(num, den);
        // A reduced ratio too large for s32 leaves the 1:1 set above.
        if (num / d <= 0x7FFFFFFF && den / d <= 0x7FFFFFFF) {
            g.s.wide_num = static_cast<s32>(num / d);
            g.s.wide_den = static_cast<s32>(den / d);
        }
    }
    note_neutral();
}

void gte_set_rtps_flag(int on) { g.s.far_split = on ? 1 : 0; }

void ws_set_far_threshold(s32 value) { g.s.far_threshold = value; }
s32 ws_far_threshold_value() { return g.s.far_threshold; }

void ws_far_threshold_stats(s32* sz_min, s32* sz_max, u32* sz_n, u32* sz_far) {
    // Without samples the minimum still holds its start value, so 0 is reported instead.
    if (sz_min) *sz_min = g.far.sz_n == 0 ? 0 : g.far.sz_min;
    if (sz_max) *sz_max = g.far.sz_max;
    if (sz_n) *sz_n = g.far.sz_n;
    if (sz_far) *sz_far = g.far.sz_far;
    g.far = FarStats{};
}

void ws_far_stats_note(s32 sz, bool far) {
    if (sz < g.far.sz_min) g.far.sz_min = sz;
    if (sz > g.far.sz_max) g.far.sz_max = sz;
    ++g.far.sz_n;
    if (far) ++g.far.sz_far;
}

// Raises the far count alone; sample count, minimum and maximum stay as they are.
void ws_far_stats_count_far() { ++g.far.sz_far; }

void ws_set_dome(int on, s32 width, s32 height) {
    g.s.dome_on = on != 0;
    const s64 num = 3 * static_cast<s64>(width);
    const s64 den = 4 * static_cast<s64>(height);
    // Only a display wider than 4:3 stretches: 16:9 gives 48/36, kept unreduced. As num exceeds
    // den, checking num against the s32 limit covers both.
    if (width > 0 && height > 0 && num > den && num <= 0x7FFFFFFF) {
        g.s.dome_num = static_cast<s32>(num);
        g.s.dome_den = static_cast<s32>(den);
    } else {
        g.s.dome_num = g.s.dome_den = 1;
    }
    note_neutral();
}

void ws_set_dome_call_sites(const u32* sites, int count) {
    if (count < 0 || !sites) count = 0;
    if (count > GTE_DOME_SITES_MAX) count = GTE_DOME_SITES_MAX;
    // Dropping the top three address bits makes the segment mirrors equal: 0x80012344 is kept as
    // 0x00012344.
    for (int i = 0; i < count; ++i) g.s.dome_sites[i] = sites[i] & 0x1FFFFFFFu;
    g.s.dome_site_count = count;
}

void ws_dome_probe_arm(int on, s32 min_depth) {
    g.s.probe_armed = on != 0;
    // Zero or a negative depth keeps the previous threshold.
    if (min_depth > 0) g.s.probe_min_depth = min_depth;
    // Only arming clears the slots, so samples stay readable after the probe is switched off.
    if (on) std::memset(g.probe, 0, sizeof g.probe);
    note_neutral();
}

void ws_dome_probe_note(u32 site, s32 sz) {
    DomeProbeSlot* slot = nullptr;
    for (auto& p : g.probe) {
        // A cleared slot has ra 0, so n must be tested too, or site 0 would match an unused slot.
        if (p.n != 0 && p.ra == site) {
            slot = &p;
            break;
        }
    }
    if (!slot) {
        for (auto& p : g.probe) {
            if (p.n == 0) {
                slot = &p;
                break;
            }
        }
    }
    // With all slots taken, new sites are dropped while known ones go on counting.
    if (!slot) return;
    slot->ra = site;
    ++slot->n;
    if (sz > slot->max_sz) slot->max_sz = sz;
}

int ws_dome_probe_samples(u32* ra, u32* n, s32* max_sz, int capacity) {
    int count = 0;
    for (const auto& p : g.probe) {
        if (count >= capacity) break;
        if (p.n == 0) continue;
        if (ra) ra[count] = p.ra;
        if (n) n[count] = p.n;
        if (max_sz) max_sz[count] = p.max_sz;
        ++count;
    }
    return count;
}

void gte_save_view_state(GteViewState* out) { *out = g.s.view; }

void gte_restore_view_state(const GteViewState* in) {
    g.s.view = *in;
    // An identity matrix counts as inactive, so it does not by itself end the neutral state. The
    // offset below applies whatever enabled says.
    g.s.view_matrix_active = in->enabled != 0 && !is_identity(in->matrix);
    for (int i = 0; i < 3; ++i) g.s.view_offset[i] = in->offset[i];
    note_neutral();
}

void gte_view_offset(s32* x, s32* y, s32* z) {
    if (x) *x = g.s.view_offset[0];
    if (y) *y = g.s.view_offset[1];
    if (z) *z = g.s.view_offset[2];
}

void gte_set_view_offset(s32 x, s32 y, s32 z) {
    const s32 o[3] = {x, y, z};
    // Both copies change together, so a later gte_save_view_state includes this offset.
    for (int i = 0; i < 3; ++i) g.s.view.offset[i] = g.s.view_offset[i] = o[i];
    note_neutral();
}

int gte_debug_state_stub() { return 0; }
int gte_ring_dump_stub() { return 0; }
int gte_latch_dump_stub() { return 0; }
int gte_intpl_dump_stub() { return 0; }
int gte_ring_dump_json_stub(char* buffer, u32 capacity) { return write_empty(buffer, capacity); }
int gte_latch_dump_json_stub(char* buffer, u32 capacity) { return write_empty(buffer, capacity); }
int gte_intpl_dump_json_stub(char* buffer, u32 capacity) { return write_empty(buffer, capacity); }
int gte_frame_stats_json_stub(char* buffer, u32 capacity) { return write_empty(buffer, capacity); }
