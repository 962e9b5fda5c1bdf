// The widescreen layer: settings and geometry, code sites and cull rules for
// the interpreter and compiled overlays, native-wide drawing and packet tags,
// the UI squash with its ordering-table pre-scan, the backdrop census and the
// diagnostics records. With the mode off every adjustment leaves the
// primitive as it is and every site computes its plain result.
#pragma once

#include "kelvane/types.h"

struct CpuContext;

// --- settings (pushed once by main after game.toml is read) -----------------
void gpu_ws_set_full_2d(bool on);
void gpu_ws_set_auto_ui_squash(bool on);
void gpu_ws_set_auto_ui_anchor(bool in_place);
void gpu_ws_set_auto_ui_size(bool proportional);
void gpu_ws_set_clear_reveal(bool on);
void gpu_ws_set_gte_game_mode(bool on);
void gpu_ws_set_precise_nclip(bool on);
void gpu_ws_update_precise_tracking();
void gpu_ws_set_gameplay_state(int addr, const u32* values, int count);
void gpu_ws_set_keep_wide_hook(int (*fn)());
void gpu_ws_set_force_2d_hook(int (*fn)());
void gpu_ws_set_scene_hook(int (*fn)());
void gpu_ws_set_local_viewport_native_wide(bool on);
void gpu_ws_set_local_viewport_state(int addr, const u32* values, int count);
void gpu_ws_set_native_wide_policy(bool split_policy, int side);
void gpu_ws_set_display_aspect(int num, int den, int sprite_anchor, int hud_sprite_squash,
                               int mode);
void gpu_ws_set_cull_margin_override(int px);
void gpu_ws_set_cull_guard_pixels(int px);
void gpu_ws_set_cull_activation_guard_pixels(int px);
void gpu_ws_set_own_view(bool on);
void gpu_ws_set_local_view_pass(bool on);
void gpu_ws_set_viewport_split(int a, int b, int c, int d);
void gpu_ws_set_nw_phase_backdrop(bool on);
void gpu_ws_set_nw_textured_edges(bool on, int scale);
// The textured-edge stretch percentage (below 1: automatic).
int gpu_ws_nw_textured_edge_percent();
void gpu_ws_set_nw_hud_corners(bool on);
void gpu_ws_set_nw_left_hud_packet(u32 lo, u32 hi);
void gpu_ws_set_nw_backdrop(bool on);
void gpu_ws_set_nw_flat_backdrop(bool on);
int gpu_ws_nw_flat_backdrop();
int gpu_ws_set_hud_tag_rects(int on);
void gpu_ws_set_bg2d(u32 layer_base, u32 ring_base, u32 map_size_addr, u32 layer_stride_addr,
                     u32 ring_cols, u32 layer_count, u32 layer_struct_stride, u32 packet_cap);
// Background layers: the refresh fix-up switch and its count, the ring check
// (cells checked; mismatches in the out value), the per-frame refresh and
// band clear, the layer anchor and the parent-scroll switch.
bool gpu_ws_set_freshfix(bool on);
int gpu_ws_freshfix_value();
int gpu_ws_freshfix_count();
int gpu_ws_freshfix_validate(int* mismatches);
void gpu_ws_bg2d_refresh();
void gpu_ws_bg2d_clear_reveal();
void gpu_ws_set_bg2d_anchor(u32 address, int count);
bool gpu_ws_set_bg2d_parent_scroll(bool on);
void gpu_ws_bg2d_reset();
// Layer routines of compiled code. `gpu_ws_bg2d_begin` runs the per-frame
// refresh and takes the layout of the layer record at `layer_addr` (computed
// once a frame per layer); the others read that layout: the left extension in
// 16-pixel columns, a column index and a pixel x shifted left by it, the right
// extension rounded up to 16, and the packet limit test.
void gpu_ws_bg2d_begin(u32 layer_addr);
int gpu_ws_bg2d_left_cols();
int gpu_ws_bg2d_shift_col(int col, u32 mask);
int gpu_ws_bg2d_shift_x(int x);
int gpu_ws_bg2d_right_ext();
bool gpu_ws_bg2d_over_limit(int count);
// Clamps a layout {left, right, shift, padding 0, padding 1} with per-side
// extra e to the map span of pages p0..p1 at scroll x s.
void gpu_ws_bg2d_clamp_layout(s32 layout[5], int base_width, int e, int s, int p0, int p1,
                              bool anchored);

// The game description's widescreen tables as plain values; main (or a test)
// fills it and `gpu_ws_apply_config` calls the setters in start-up order.
struct WidescreenSiteTable {
    const u32* addresses = nullptr;
    const u32* expected = nullptr;
    int count = 0;
};
struct WidescreenConfig {
    // [netplay]
    const s32* local_viewport_width_sites = nullptr;
    int local_viewport_width_count = 0;
    bool local_viewport_native_wide = false;
    u32 local_viewport_state_addr = 0;
    const u32* local_viewport_state_values = nullptr;
    int local_viewport_state_count = 0;
    // [widescreen]
    bool auto_ui_squash = false, auto_ui_in_place = false, auto_ui_proportional = false;
    bool full_2d = false, gte_game_mode = false, precise_nclip = false, clear_reveal = false;
    u32 gameplay_state_addr = 0;
    const u32* gameplay_state_values = nullptr;
    int gameplay_state_count = 0;
    bool nw_hud_corners = false, nw_backdrop = false, nw_flat_backdrop = false;
    bool nw_phase_backdrop = false, nw_textured_edges = false;
    int nw_textured_edge_scale = 0;
    u32 nw_left_hud_packet_lo = 0, nw_left_hud_packet_hi = 0;
    const s32* signed_x_bound_addresses = nullptr;
    const u32* signed_x_bound_expected = nullptr;
    int signed_x_bound_count = 0;
    const s32 *bias_sites = nullptr, *slti_sites = nullptr, *range_sites = nullptr;
    int bias_count = 0, slti_count = 0, range_count = 0;
    const s32 *slti_lower_sites = nullptr, *negsub_sites = nullptr, *vxrange_sites = nullptr;
    int slti_lower_count = 0, negsub_count = 0, vxrange_count = 0;
    const s32 *depth_sites = nullptr, *plane_nx_sites = nullptr, *xclip_load_sites = nullptr;
    int depth_count = 0, plane_nx_count = 0, xclip_load_count = 0;
    const s32 *bltz_sites = nullptr, *bgez_sites = nullptr, *branch_keep_sites = nullptr;
    int bltz_count = 0, bgez_count = 0, branch_keep_count = 0;
    const s32* bias_lower_sites = nullptr;
    int bias_lower_count = 0;
    const s32* clip_edge_x_load_sites = nullptr;
    int clip_edge_x_load_count = 0;
    bool auto_screen_x = false, auto_backdrop = false;
    const u32 *screen_w_imms = nullptr, *screen_h_imms = nullptr;
    int screen_w_count = 0, screen_h_count = 0;
    const s32* backdrop_x_sites = nullptr;
    int backdrop_x_count = 0;
    // [widescreen.cull]
    int guard_pixels = 0, activation_guard_pixels = 0, clip_edge_width = 0;
    WidescreenSiteTable keep;
    const int* keep_results = nullptr;
    WidescreenSiteTable masked_reject;
    const u32* masked_reject_masks = nullptr;
    WidescreenSiteTable scale;
    const int* scale_operand_rt = nullptr;
    const int* scale_half_extents = nullptr;
    WidescreenSiteTable angle;
    // [widescreen.bg2d]: zero keeps the built-in value.
    u32 bg2d[8] = {};
};
struct AspectConeParams;
void gpu_ws_apply_config(const WidescreenConfig& c, const AspectConeParams* cone,
                         const struct AspectConeSiteConfig* cone_sites, int cone_count);

// --- mode, geometry, margins, 2D decision ------------------------------------
int gpu_ws_mode();                 // 0 off, 1 projection, 2 native-wide
int gpu_ws_clear_reveal();
int gpu_ws_split_policy();         // a vertical-split local viewport is in effect
int gpu_ws_precise_nclip();
int gpu_ws_auto_ui_size();
int gpu_ws_hud_sprite_squash();
int gpu_ws_own_view();
void gpu_ws_squash_ratio(int* num, int* den);
int gpu_ws_native_wide_on();
int gpu_ws_is_2d_scene();
int gpu_ws_gameplay_state_check();
void gpu_ws_note_gameplay_frame(u32 vertices);
// Vertices the GTE has noted in the current frame.
u32 gpu_ws_frame_gte_vertices();
int gpu_ws_extra_columns();
int gpu_ws_extra_columns_alt();
int gpu_ws_extra_width();
int gpu_ws_surface_width();
int gpu_ws_draw_base_width();
int gpu_ws_base_width();
int gpu_ws_wide_origin_x();
int gpu_ws_wide_origin_x_exec();
int gpu_ws_wide_span();
// The local-viewport geometry: 1 when it applies (outputs written in any case
// once the preconditions hold; any pointer may be null).
int gpu_ws_wide_geometry(int* origin_x, int* half_width, int* span, int* extra);
int gpu_ws_wide_geometry(int* origin_x, int* base_width);
int gpu_ws_cull_x_margin();
int gpu_ws_bias_amount();
int gpu_ws_cull_margin_active();
int gpu_ws_local_viewport_state_ok();
int gpu_ws_local_viewport_state_match();
int gpu_ws_local_viewport_probe(int* active, int* left_age, int* right_age);

// --- code sites (interpreter predicates and apply rules) ----------------------
int gpu_ws_load_site_list(u32* list, const s32* values, int count, const char* name);
void gpu_ws_set_bias_slti_range_sites(const s32* bias, int nb, const s32* slti, int ns,
                                      const s32* range, int nr);
void gpu_ws_set_slti_lower_sites(const s32* v, int n);
void gpu_ws_set_negsub_sites(const s32* v, int n);
void gpu_ws_set_vxrange_sites(const s32* v, int n);
void gpu_ws_set_depth_sites(const s32* v, int n);
void gpu_ws_set_plane_nx_sites(const s32* v, int n);
void gpu_ws_set_xclip_load_sites(const s32* v, int n);
void gpu_ws_set_branch_sites(const s32* bltz, int n1, const s32* bgez, int n2, const s32* keep,
                             int n3);
int gpu_ws_set_clip_edge_x_load_sites(const s32* v, int n, int width);
void gpu_ws_set_bias_lower_sites(const s32* v, int n);
void gpu_ws_set_local_viewport_width_sites(const s32* v, int n);
void gpu_ws_set_backdrop_x_sites(const s32* v, int n);
void gpu_ws_set_signed_x_bounds(const s32* addrs, const u32* expected, int n);
void gpu_ws_set_screen_imms(const u32* w, int nw, const u32* h, int nh);
void gpu_ws_set_auto_screen(bool auto_screen_x, bool auto_backdrop);
void gpu_ws_set_clip_edge_mode(bool on);

bool gpu_ws_is_bias_site(u32 pc);
bool gpu_ws_is_bias_lower_site(u32 pc);
bool gpu_ws_is_slti_site(u32 pc);
bool gpu_ws_is_slti_lower_site(u32 pc);
bool gpu_ws_is_negsub_site(u32 pc);
bool gpu_ws_is_vxrange_site(u32 pc);
bool gpu_ws_is_depth_site(u32 pc);
bool gpu_ws_is_range_site(u32 pc);
bool gpu_ws_is_plane_nx_site(u32 pc);
bool gpu_ws_is_xclip_load_site(u32 pc);
bool gpu_ws_is_bltz_site(u32 pc);
bool gpu_ws_is_bgez_site(u32 pc);
bool gpu_ws_is_branch_keep_site(u32 pc);
bool gpu_ws_is_clip_edge_x_load_site(u32 pc);
bool gpu_ws_is_local_viewport_width_site(u32 pc);
bool gpu_ws_is_backdrop_x_site(u32 pc);
bool gpu_ws_is_signed_x_bound(u32 pc, u32 word);
bool gpu_ws_is_screen_w_imm(u32 value);
bool gpu_ws_auto_screen_x();
bool gpu_ws_auto_backdrop_on();
int gpu_ws_clip_edge_width();
// Any code-site table (or an automatic detection) is set: the interpreter
// then asks its site hooks at every instruction.
bool gpu_ws_code_sites_configured();

bool gpu_ws_apply_slti(s32 rs, s32 imm);
bool gpu_ws_apply_slti_lower(s32 rs, u32 word);
bool gpu_ws_apply_bltz(s32 rs);
bool gpu_ws_apply_bgez_site(s32 rs);
bool gpu_ws_apply_vxrange(s32 rs, u32 word);
bool gpu_ws_apply_screen_sltiu(s32 rs, s32 imm);
s32 gpu_ws_apply_clip_edge_x_load(s32 value, s32 width);
s32 gpu_ws_apply_local_viewport_width(s32 value);
s32 gpu_ws_scale_by_aspect(s32 value);
s32 gpu_ws_scale_by_view(s32 value);
s32 gpu_ws_unclamp(s32 value);
s32 gpu_ws_scale_x_from_320(s32 value);
s32 gpu_ws_extend_signed(s32 value);
s32 gpu_ws_extend_signed_hi(s32 x);
bool gpu_ws_below_margin_hi(s32 v);
s32 gpu_ws_rescale_x_centered(s32 x);
s32 gpu_ws_adjust_clip_x(s32 value, int side, s32 width_term);
// The same with the backdrop-ring entry suppressed (log false): the
// interpreter logs its own richer entry.
s32 gpu_ws_adjust_clip_x_ex(s32 value, int side, s32 width_term, bool log);
bool gpu_ws_scan_screen_compares(const u32* words, int count);
bool gpu_ws_scan_screen_branch(const u32* words, int count, int index);

// --- cull rules ------------------------------------------------------------------
struct AspectConeCounters {
    u64 calls = 0, identity_43 = 0, vanilla_keep = 0, visible_keep = 0, guard_keep = 0,
        hysteresis_keep = 0, outside_reject = 0, queue_reject = 0;
};
struct AngleCounters {
    u64 calls = 0, identity_43 = 0;
    u32 max_vanilla = 0, max_widened = 0;
};
struct AspectConeParams {
    u32 forward_addr = 0;
    u32 object_type_offset = 0;
    s32 hysteresis_pixels = 0;
    s32 queue_reserve = 0;
    u32 queue_count_addrs[3] = {};
    s32 queue_capacities[3] = {};
    u32 queue_type_masks[3] = {};
};
struct AspectConeSiteConfig {
    u32 address, expected;
    s32 cosine_threshold;
    u8 object_reg, x_reg, z_reg, y_reg;
    bool queue_guard;
};
void gpu_ws_set_masked_reject_sites(const u32* addrs, const u32* expected, const u32* masks, int n);
void gpu_ws_set_cull_keep_sites(const u32* addrs, const u32* expected, const int* results, int n);
void gpu_ws_set_cull_scale_sites(const u32* addrs, const u32* expected, const int* operand_rt,
                                 const int* half_extents, int n);
void gpu_ws_set_cull_angle_sites(const u32* addrs, const u32* expected, int n);
void gpu_ws_set_aspect_cone(const u32* addrs, const u32* expected, const s32* thresholds,
                            const u8* object_regs, const u8* x_regs, const u8* z_regs,
                            const u8* y_regs, const u8* queue_guard, int n,
                            const AspectConeParams& params);
void gpu_ws_set_nclip_rescue_sites(const u32* addrs, const u32* words, int n);
void gpu_ws_mark_nclip_rescue_rtpt(u32 pc, u32 word);

bool gpu_ws_apply_masked_reject(u32 pc, u32 word, u32 rs, bool taken);
bool gpu_ws_apply_cull_keep(u32 pc, u32 word, int vanilla, int* out);
bool gpu_ws_apply_cull_scale(u32 pc, u32 word, u32 rs, u32 rt, int* out);
bool gpu_ws_apply_cull_angle(u32 pc, u32 word, s32* out);
bool gpu_ws_apply_aspect_cone(const u32* regs, u32 pc, u32 word, int vanilla, int* out);
bool gpu_ws_nclip_rescue_rule(u32 pc, u32 word, s32 value, bool taken);
int gpu_ws_branch_override(int value, int flag);
int gpu_ws_aspect_cone_decide(u32 pc, int vanilla, u32 object_ptr, s32 c0, s32 c1, s32 c2);
s32 gpu_ws_widen_range(s32 angle);
bool gpu_ws_branch_mask(u32 value, u32 mask);
// Keeps (taken) or flips a sign-test branch at a configured site.
s32 gpu_ws_branch_keep_rule(u32 pc, u32 insn, s32 value, s32 taken);
s32 gpu_ws_scale_ratio(s32 value, s32 half_extent);
bool gpu_ws_aspect_cone_site_stats(u32 pc, u64* out);  // out: 9 values
u64 gpu_ws_nclip_rescue_count();
void gpu_ws_cull_counters(AspectConeCounters* cone, u32 highwater[3], AngleCounters* angle);

// --- native-wide drawing and tags -------------------------------------------------
void gpu_ws_retarget();
int gpu_ws_prim_takes_wide_path();
int gpu_ws_packet_tag_lookup(u32 packet_address);
int gpu_ws_packet_flag_lookup();
u32 gpu_ws_note_opcode(u8 opcode);
void gpu_ws_vertex_hook(CpuContext* ctx);
int gpu_ws_mod_tag_packet(u32 a, int sign);
void gpu_ws_mod_tag_flat_quad(u32 a);
void gpu_ws_mod_tag_packet_x(u32 a, float x);
u32 gpu_ws_mod_note_packet(u32 a, int sign);
u32 gpu_ws_mod_set_packet_flag(u32 a, bool flag);
void gpu_ws_tag_hud_packet(u32 a);
int gpu_ws_hud_tag_fresh();
int gpu_ws_hud_tags_active();
void gpu_ws_tag_sprite_packet(u32 a);
void gpu_ws_tag_sprite_span(u32 a, int value);
int gpu_ws_tag_packet(u32 a, int anchor, int b, int c);  // slot, or -1
void gpu_ws_tag_packet_anchor(u32 a, int anchor);
void gpu_ws_tag_packet_range(u32 a, int lo, int hi, int anchor, int value);
int gpu_ws_tag_packet_checked(u32 a, int anchor, int b, int c);
struct TagStats {
    u64 tag_calls = 0, tag_rejected = 0, hit = 0, stale = 0, guard_mismatch = 0;
    u32 last_tag_frame = 0, last_hit_frame = 0;
};
void gpu_ws_tag_stats(TagStats* plug_in_tags, TagStats* hud);
u32 gpu_ws_take_frame_counters();
// The diagnostic selection of "ws_dbg_stretch".
void gpu_ws_set_dbg_selection(int mode, u32 lo, u32 hi, u32 clut);
// The selection and the last frame's matched and tagged packet counts.
void gpu_ws_dbg_selection(int* mode, u32* lo, u32* hi, u32* clut, u32* matched, u32* matched_tagged);
void gpu_ws_frame_source_range(u32* lo, u32* hi);
// The 64-bit word hash of packets (also the hash of no words).
u64 gpu_ws_packet_hash(const u32* words, int n);

// Per-primitive adjustments, applied before the drawing offset.
int gpu_ws_tag_value(int* value);
int gpu_ws_hud_shift(int x, int w);
void gpu_ws_shift_polygon(int* xs, int n);
int gpu_ws_wide_draw_extra();
void gpu_ws_cull_bounds(int* left, int* right);
void gpu_ws_widen_fullscreen_rect(int* x, int y, int* w, int h);
void gpu_ws_stretch_edge_quad(int* xs, int* ys);
int gpu_ws_scale_quad(int* xs, int* ys);
// Native-wide steps of primitive decoding; 1 when the primitive was drawn
// (divider) or is handled.
int gpu_ws_centre_divider_rect(int x, int y, int w, int h, u32 colour_word, u32 size_word);
int gpu_ws_centre_divider_line(const int* xs, const int* ys, u32 colour_word);
int gpu_ws_centre_divider_quad(const int* xs, const int* ys, u32 colour_word);
int gpu_ws_flat_quad_tagged();
void gpu_ws_flat_quad_bands(const int* xs, const int* ys, u32 colour_word);
void gpu_ws_sprite_band_clear(int y, int h);
void gpu_ws_backdrop_tile_repeat(int x, int y, int w, int h, int u, int v, u16 clut_x,
                                 u16 clut_y, u16 tp);

// UI squash (projection mode).
int gpu_ws_tag_anchor(int* anchor);
int gpu_ws_anchor_x(int* anchor);
void gpu_ws_squash_polygon(int* xs, int* ys, int n);
void gpu_ws_squash_quad(int* xs, int* ys);
void gpu_ws_squash_textured_quad(int* xs, int* ys);
void gpu_ws_remap_quad(int* xs);
int gpu_ws_squash_rect(int* x, int* y, int* w, int* h);
int gpu_ws_squash_flat_rect(int* x, int* y, int* w, int* h);
int gpu_ws_squash_textured_rect(int* x, int* y, int* w, int* h, int* u);
// Anchored tiling of a variable textured rectangle: pending tells whether the
// rectangle has a tile layout (the caller then sets its texture modulation and
// semi-transparency); tiling returns 1 when it drew the rectangle.
int gpu_ws_tiling_pending(int w, int h);
int gpu_ws_anchored_tiling(int* x, int y, int w, int h, int* u, int v, u16 clut_x, u16 clut_y,
                           u16 tp);
int gpu_ws_squash_sprite(int* x, int* y, int size, int* h);
// The current command belongs to an interface item (gpu_ws_ui_group_lookup:
// its words and hash unchanged since the pre-scan) that is centred on a
// vertical split.
int gpu_ws_split_centred_item();
int gpu_ws_pass_offset();
u64 gpu_ws_ui_transforms();

// Backdrop coverage census (GP0 execution's census step).
void gpu_ws_backdrop_census_step(u8 opcode);
void gpu_ws_backdrop_mark(int left, int top, int right, int bottom);
void gpu_ws_backdrop_evaluate();
struct BackdropCoverage {
    u32 eval_frame, rects;
    s32 min_x, max_x;
    u32 extra, full, short_, canon_pct, left_pct, right_pct, short_seen, reveal, last_short,
        reveal_frame;
    u64 evaluations, short_frames;
};
void gpu_ws_backdrop_coverage(BackdropCoverage* out);

// UI squash settings' state for reports.
struct UiSquashCounters {
    u32 rejected_opcode, rejected_not_axis, rejected_degenerate, rejected_too_big, rejected_cap,
        rejected_rank, stale;
    u32 stale_why[6];
    u32 stale_addr;
    u32 backing_panels, enclosed_parts;
};
void gpu_ws_ui_counters(UiSquashCounters* out);
int gpu_ws_ui_item_count();

// --- state the GPU reset, snapshot load and render-pass checkpoint manage --------
void gpu_ws_make_frame_tracking_stale();
void gpu_ws_clear_tag_tables();
// The 2D-scene decision: the scene latch, and with include_blank_cache also
// the blank-frame cache (a GPU reset clears both, a state load only the latch).
void gpu_ws_reset_scene_decision(bool include_blank_cache);
void gpu_ws_checkpoint_save();
void gpu_ws_checkpoint_restore();
void gpu_ws_checkpoint_restore_decision();
// Every widescreen record back to its start-of-run value (tests and tools).
void gpu_ws_module_reset();
void gpu_ws_sites_reset();
void gpu_ws_cull_reset();
void gpu_ws_diag_reset();

// --- diagnostics -------------------------------------------------------------------
// Census ring of drawing commands (on at start; the ring is allocated on the
// first drawing command that finds it missing).
struct GpuCensusEntry {
    u32 frame;
    u32 source_addr;
    s16 cam_x, cam_y;  // the title's camera halfwords
    s16 first_x, first_y;
    s16 min_x, max_x;
    s16 base_x;  // draw_area_left
    u8 opcode;
    u8 tagged;
};
bool gpu_ws_census_enable(bool on);
u64 gpu_ws_census_ring();
// The census rows ever logged.
u64 gpu_ws_census_seq();
// The entry with sequence number seq while the ring still holds it, else null.
const GpuCensusEntry* gpu_census_entry(u64 seq);
int gpu_ws_census_write_csv(u32 first_frame, u32 last_frame, const char* path);
void gpu_ws_log_backdrop(u32 pc, int k, int wc, s32 o, s32 fin, s32 ext, s32 cam, s32 cnt,
                         u32 base, u32 dl);
int gpu_ws_backdrop_ring_json(char* buf, int size);
int gpu_ws_ui_groups_json(char* buf, int size);
void gpu_ws_view_layout_clear();
// The split-viewport layout {left, right, shift, padding 0, padding 1} while
// at most one frame old, else {e, e, 0, 0, 0} with e the per-side extra.
void gpu_ws_view_layout(s32 out[5]);
bool gpu_ws_set_viewport_split_override(bool enable, int lo, int hi);

struct WidescreenState {
    s32 configured, active, game_mode, present_native_43;
    s32 x_margin, activation_margin;
    s32 squash[2];  // squash_den, squash_num
    s32 mode, nw_extra;
    s32 view_anchor, view_left, view_right, view_shift, view_padding[2];
    u64 cur_frame;
    s32 bg2d_generations;
    u32 last_tag_frame, last_3d_frame, gte_verts, last_world3d_frame;
    u32 ovh_prims, last_ovh_frame;
    struct {
        s32 configured, in_place, dense, ot_rank;
        u64 candidates, transforms;
    } auto_ui;
    struct {
        u64 calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep,
            outside_reject, queue_reject;
        u32 queue_highwater[3];
    } aspect_cone;
    struct {
        u64 calls, identity_43;
        u32 max_vanilla, max_widened;
    } angle;
    struct {
        u32 veto, eval_frame, rects, full, short_;
        s32 x[2];
        u32 reveal, canon_pct, left_pct, right_pct, last_short;
        u64 evaluations, short_frames;
    } backdrop;
};
void gpu_ws_get_state(WidescreenState* out);
