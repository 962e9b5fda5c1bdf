// The last RTPS and RTPT screen records. A record belongs to the screen-position
// cache's generation it was made in, so a generation bump (a state load, a
// render-pass rollback, a switch of geometry correction) retires it.
#include "core/gte/gte_screen.h"

#include "core/gte/gte_neighbours.h"

namespace {

struct ScreenRecord {
    u32 count = 0;  // vertices held: 0, 1 (RTPS) or 3 (RTPT)
    u32 generation = 0;
    u32 sxy[3] = {};
    s32 x16[3] = {};
    s32 centre16 = 0;
};

struct ScreenModule {
    ScreenRecord rtps, rtpt;
};
ScreenModule g;

bool recording_blocked() { return !gte_screen_records_wanted || pgxp_paused() || gte_geom_suspended(); }

// The widened view's position of a precise x: moved outward by the cull
// margin, so the widened left edge reads as 0.
s64 widened(s32 x16, s32 centre16) {
    const s64 m = gpu_ws_cull_margin_active() ? static_cast<s64>(gpu_ws_cull_x_margin()) * 65536 : 0;
    return x16 < centre16 ? s64{x16} + m : s64{x16} - m;
}

// Whether a tested value holds the screen position of an SXY word: the word
// itself, its x sign-extended (as LH or SLL/SRA leave it), or its x moved to
// the top half (SLL 16), so that a sign test reads x.
bool holds(u32 value, u32 sxy) {
    return value == sxy || value == static_cast<u32>(static_cast<s32>(static_cast<s16>(sxy & 0xFFFF))) ||
           value == sxy << 16;
}

// The newest vertex of the record holding that position wins (RTPT's third
// vertex is the one left in SXY2).
bool find(const ScreenRecord& r, u32 value, int* out) {
    if (r.count == 0 || r.generation != gte_geom_generation()) return false;
    for (int k = static_cast<int>(r.count) - 1; k >= 0; --k) {
        if (!holds(value, r.sxy[k])) continue;
        if (out) *out = static_cast<int>(widened(r.x16[k], r.centre16));
        return true;
    }
    return false;
}

}  // namespace

bool gte_screen_records_wanted = false;

void gte_note_rtps_screen(u32 sxy, s32 x16, s32 centre16) {
    if (recording_blocked()) return;
    g.rtps.count = 1;
    g.rtps.centre16 = centre16;
    g.rtps.generation = gte_geom_generation();
    g.rtps.sxy[0] = sxy;
    g.rtps.x16[0] = x16;
}

void gte_note_rtpt_screen(const u32 sxy[3], const s32 x16[3], s32 centre16) {
    if (recording_blocked()) return;
    g.rtpt.count = 3;
    g.rtpt.centre16 = centre16;
    g.rtpt.generation = gte_geom_generation();
    for (int k = 0; k < 3; ++k) {
        g.rtpt.sxy[k] = sxy[k];
        g.rtpt.x16[k] = x16[k];
    }
}

bool gte_last_rtps_screen(u32 sxy, int* out) { return find(g.rtps, sxy, out); }
bool gte_last_rtpt_screen(u32 sxy, int* out) { return find(g.rtpt, sxy, out); }

void gte_screen_want_records(bool on) {
    if (on == gte_screen_records_wanted) return;
    gte_screen_records_wanted = on;
    g = ScreenModule{};
}

void gte_screen_reset() { g = ScreenModule{}; }
