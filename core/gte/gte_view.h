// Settings that change the projected picture: field of view, the widescreen
// squeeze, the far-backdrop ("dome") stretch and the view state of
// re-rendered views; with the far statistics and the dome probe that help
// tune them. All start neutral, reproducing the hardware projection.
#pragma once

#include "kelvane/types.h"

// Saved and restored whole by render passes (76 bytes).
struct GteViewState {
    s32 enabled;        // nonzero asks for the view matrix
    s32 matrix[9];      // 3x3 rotation, 4.12, row-major (row 1 gives x)
    s32 offset[3];      // camera-space translation in GTE translation units
    s32 proj_override;  // nonzero replaces the H/SZ projection
    u32 ref_h;          // nonzero: focal lengths scale by H' / ref_h
    s32 focal_x, focal_y;    // 16.16 screen units per unit of IR/SZ3
    s32 centre_x, centre_y;  // 16.16 offsets added to OFX, OFY
};
static_assert(sizeof(GteViewState) == 76);

struct DomeProbeSlot {
    u32 ra;
    u32 n;
    s32 max_sz;
};
static_assert(sizeof(DomeProbeSlot) == 12);

constexpr int GTE_DOME_SITES_MAX = 32;
constexpr int GTE_DOME_PROBE_SLOTS = 48;

void gte_set_fov_ratio(s32 num, s32 den);
void gte_set_wide_aspect(s32 width, s32 height);
void gte_set_rtps_flag(int on);  // the far split

void ws_set_far_threshold(s32 value);
s32 ws_far_threshold_value();
// Reports and resets the far statistics; each pointer may be null.
void ws_far_threshold_stats(s32* sz_min, s32* sz_max, u32* sz_n, u32* sz_far);

void ws_set_dome(int on, s32 width, s32 height);
void ws_set_dome_call_sites(const u32* sites, int count);
void ws_dome_probe_arm(int on, s32 min_depth);
int ws_dome_probe_samples(u32* ra, u32* n, s32* max_sz, int capacity);

void gte_save_view_state(GteViewState* out);
void gte_restore_view_state(const GteViewState* in);
void gte_view_offset(s32* x, s32* y, s32* z);
void gte_set_view_offset(s32 x, s32 y, s32 z);

// Diagnostics stubs: no executed-command count, no entries.
int gte_debug_state_stub();
int gte_ring_dump_stub();
int gte_latch_dump_stub();
int gte_intpl_dump_stub();
int gte_ring_dump_json_stub(char* buffer, u32 capacity);
int gte_latch_dump_json_stub(char* buffer, u32 capacity);
int gte_intpl_dump_json_stub(char* buffer, u32 capacity);
int gte_frame_stats_json_stub(char* buffer, u32 capacity);

// --- for the perspective transform and NCLIP --------------------------------
struct GteViewSettings {
    s32 fov_num = 1, fov_den = 1;
    s32 wide_num = 1, wide_den = 1;
    s32 far_threshold = 900;
    int far_split = 0;
    int dome_on = 0;
    s32 dome_num = 1, dome_den = 1;
    u32 dome_sites[GTE_DOME_SITES_MAX] = {};
    int dome_site_count = 0;
    int probe_armed = 0;
    s32 probe_min_depth = 4000;
    GteViewState view{};
    bool view_matrix_active = false;
    s32 view_offset[3] = {0, 0, 0};
    // The transform is the hardware's own: no view matrix or offset, no
    // squeeze or stretch, no probe, the projection not replaced. Every
    // setter of those keeps it.
    bool neutral = true;
};
const GteViewSettings& gte_view_settings();
// H' for the programmed H: the fov ratio applied (netplay keeps H).
u32 gte_effective_h(u16 h);
// One far test of a vertex depth; `far` counts it as far as well.
void ws_far_stats_note(s32 sz, bool far);
void ws_far_stats_count_far();
void ws_dome_probe_note(u32 site, s32 sz);
// All settings back to their start values.
void gte_view_reset();
