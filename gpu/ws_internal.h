// State shared by the widescreen layer's files (ws_*.cpp). Nothing outside
// gpu/ includes this.
#pragma once

#include "kelvane/types.h"

inline constexpr u32 WS_ADDR_MASK = 0x1FFFFFFFu;
inline constexpr u64 WS_HASH_START = 0x14650fb0739d0383ull;
inline constexpr u64 WS_HASH_PRIME = 0x100000001b3ull;

// Aspect and mode.
struct WsAspect {
    s32 mode = 0;
    s32 num = 4, den = 3;
    s32 squash_num = 1, squash_den = 1;
    s32 sprite_anchor = 0;
    s32 hud_sprite_squash = 0;
};

struct WsMargins {
    s32 override_px = -1;
    s32 guard_pixels = 0;
    s32 activation_guard_pixels = 0;
    bool own_view = false;
    bool local_view_pass = false;
    u32 viewport_split[4] = {};
};

struct WsLocalViewport {
    bool split_policy = false;
    bool split_right = false;
    bool native_wide = false;
    u32 state_addr = 0;
    u32 state_values[16] = {};
    int state_count = 0;
};

// Settings handed over once by main (and the plug-in controlled hooks).
struct WsSettings {
    bool full_2d = false;
    bool gte_game_mode = false;
    bool auto_ui_squash = false;
    bool auto_ui_anchor_in_place = false;
    bool auto_ui_size_proportional = false;
    bool clear_reveal = false;
    bool precise_nclip = false;
    u32 gameplay_state_addr = 0;
    u32 gameplay_state_values[16] = {};
    int gameplay_state_count = 0;
    int (*keep_wide_hook)() = nullptr;
    int (*scene_hook)() = nullptr;
    int (*force_2d_hook)() = nullptr;
    // Native-wide drawing.
    bool nw_phase_backdrop = false;
    bool nw_textured_edges = false;
    int nw_textured_edge_scale = 0;
    bool nw_hud_corners = false;
    u32 nw_left_hud_lo = 0, nw_left_hud_hi = 0;
    bool nw_backdrop = false;
    bool nw_flat_backdrop = false;
    bool hud_tag_rects = false;
};

// 16 bytes each, as the checkpoint copies them.
struct WsHoldTimer {
    u32 active = 0, start = 0, last_seen = 0, seen = 0;
};
struct WsSceneLatch {
    u32 valid = 0, value = 1, hold = 0, held_key = 0;
};

// The 2D-scene decision's per-frame values.
struct WsDecision {
    u32 noted_frame = 0xFFFFFFFFu;
    u32 gte_frame_vertices = 0, gte_prev_frame_vertices = 0;
    u32 last_gte_frame = static_cast<u32>(-1000);
    u32 last_busy_frame = static_cast<u32>(-1000);
    u32 last_world3d_frame = static_cast<u32>(-1000);
    u32 last_tag_frame = static_cast<u32>(-1000);
    WsHoldTimer hold;
    WsSceneLatch latch;
    u32 blank_cache_frame = 0xFFFFFFFFu;
    u32 blank_frame = 0;
};

// Backdrop coverage census: the frame being marked and the result record.
struct WsCoverage {
    u8 active = 0, pending = 0;
    u32 frame = 0;
    s32 width = 0, height = 0, extra = 0;
    s32 grid_x0 = 0, grid_cols = 0, row_height = 1, grid_rows = 0;
    u32 marks = 0;
    s32 mark_min_x = 2147483647, mark_max_x = -2147483647 - 1;
    u32 masks[1024] = {};
    // The record.
    u32 eval_frame = 0, rects = 0;
    s32 min_x = 0, max_x = 0;
    u32 rec_extra = 0, full = 0, short_ = 0;
    u32 canon_pct = 0, left_pct = 0, right_pct = 0;
    u32 short_seen = 0, reveal = 0, last_short = 0, reveal_frame = 0;
    u64 evaluations = 0, short_frames = 0;
};

// Tag tables. The entries have no member defaults: the tables live in zeroed
// static storage, and a cleared entry is a value-initialised one (T{}).
struct PacketTag {
    u32 key, frame;
    s32 anchor, b, c;
    u8 has_words;
    u8 word_count;
    u64 hash;
    s32 range_lo, range_hi, range_anchor, range_value;
};
struct PacketHashEntry {
    u8 used;
    s8 sign;
    u8 word_count;
    u32 key, frame;
    u64 hash;
};
struct PacketSpanEntry {
    u8 used;
    u8 word_count;
    u32 key, frame;
    s32 value;
    u64 hash;
};
struct PacketXEntry {
    u8 used;
    u8 flag1;
    u8 word_count;
    u32 key, frame;
    float x;
    u64 hash;
};
struct PacketFlagEntry {
    u32 key, frame;
    s8 sign;
    u8 flag;
};

inline constexpr int WS_TAGS = 4096;
inline constexpr int WS_SMALL_TAGS = 256;

struct WsTags {
    PacketTag packet[WS_TAGS];
    PacketHashEntry plugin[WS_TAGS];
    PacketHashEntry hud[WS_TAGS];
    PacketHashEntry sprite[WS_TAGS];
    PacketHashEntry flat_quad[WS_TAGS];
    PacketSpanEntry span[WS_SMALL_TAGS];
    PacketXEntry packet_x[WS_SMALL_TAGS];
    PacketFlagEntry flags[WS_TAGS];
    u8 hud_tag_seen = 0;
    u32 hud_tag_frame = 0;
};

// UI squash: the pre-scan's packets and interface items.
struct OtPacket {
    u32 addr;
    u32 header;
    u32 word_count;
    u64 hash;
};
struct UiItem {
    u32 key;
    s32 x, w, y, h;
    s32 anchor;
    s32 root;
    u32 src;
    u16 rank;
    s32 y0, h0;
    u8 op;
    u8 wide_area;
    u8 centred;
    u8 not_axis;
    s32 v_anchor;
    u32 word_count;
    u64 hash;
};
inline constexpr int WS_OT_PACKETS = 8192;
inline constexpr int WS_UI_ITEMS = 2048;

struct WsUiLists {
    u32 item_count = 0;
    UiItem items[WS_UI_ITEMS];
    u32 packet_count = 0;
    OtPacket packets[WS_OT_PACKETS];
    u32 generation = 0;
    u16 anchor_rank = 0xFFFF;
    u8 dense = 0;
};

// Everything the render-pass checkpoint copies, in one record.
struct WsFrameState {
    WsDecision decision;
    WsCoverage coverage;
    WsTags tags;
    WsUiLists ui;
};

struct WsCore {
    WsAspect aspect;
    WsMargins margins;
    WsLocalViewport lv;
    WsSettings set;
};

extern WsCore ws;
extern WsFrameState ws_frame;

// Shared helpers.
u32 ws_now();
bool ws_wider_than_43();
bool ws_squash_active();  // squash ratio not 1:1 and not a 2D scene
int ws_display_width();   // display width, 320 when 0
int ws_display_height();  // display height, 240 when 0
bool ws_ages_split();     // both half ages at most 8
bool ws_lv_probe_ok();    // no local-viewport probe, or the probed word matches
// The cull rules have sites (ws_cull.cpp); a site table changed, so the
// interpreter asks its site hooks again or stops asking (both files' setters).
bool ws_cull_sites_configured();
void ws_code_sites_changed();
// Whether the settings let the cull margin be positive at all: the margin with
// the 2D decision, the own view and the display width left open.
bool ws_cull_margin_possible();
// Tells the GTE whether the NCLIP rescue can read its screen records; the
// setters of what that depends on call it (ws_cull.cpp, ws_settings.cpp).
void ws_nclip_records_update();
u64 ws_hash_words(const u32* words, int n);
// Reads the packet whose first command word is at `addr`: words and count
// (1..16); 0 when it cannot be read.
int gpu_ws_read_packet(u32 addr, u32* words, int* count);
// Command words of the current GP0 command: count and hash.
int ws_cmd_words();
u64 ws_cmd_hash();
// The drawing area targets a wide image (key = its display x). Under a
// split-screen policy only the local view's image counts, unless
// `despite_split` (the cull widening has no such exclusion).
bool ws_draw_area_owns_wide(int* key, bool despite_split = false);
void ws_ui_reset_items();  // also clears the transform count
void ws_squash_reset_transforms();
void ws_ui_invalidate(u32 addr, int why);
void ws_ui_index_invalidate();
void ws_tags_reset_stats();
