// Widescreen settings and geometry: aspect and mode, the extra columns of the
// native-wide surface, the local (split-screen) viewport geometry, the
// widening margin and the 2D-scene decision.
#include "config/env_switch.h"
#include "core/memory/bus.h"
#include "core/pgxp/pgxp.h"
#include "core/gte/gte_geom.h"
#include "gpu/display.h"
#include "gpu/gpu_internal.h"
#include "gpu/mdec.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "gpu/ws_internal.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <numeric>

// Keeps the widescreen configuration in ws and the per-frame evidence in ws_frame, and derives
// widths and margins from them on demand. Setters store the new value first and then call the
// retarget, tracking or nclip update that depends on it. Sizes flow from the aspect through
// gpu_ws_wide_geometry for split-screen halves, or from the full display width otherwise, into the
// surface width and the cull margin. Marks such as those left by gpu_ws_note_gameplay_frame age
// against the frame counter, and gpu_ws_is_2d_scene weighs them together with hooks, a watched
// memory word and a hold timer.
WsCore ws;
WsFrameState ws_frame;

namespace {

WsDecision& dec() { return ws_frame.decision; }

bool values_match(u32 word, const u32* values, int n) {
    for (int i = 0; i < n; ++i)
        if (values[i] == word) return true;
    return false;
}

bool display_15bit_enabled(const DisplayArea& a) { return !a.depth24 && !a.disabled; }

// PSX_WS_FORCE_2D is read once: on when its first character is '1'.
bool force_2d_env() {
    static const bool on = [] {
        const auto raw = env_raw("PSX_WS_FORCE_2D");
        return raw && !raw->empty() && (*raw)[0] == '1';
    }();
    return on;
}

}  // namespace

// Ages are unsigned differences, now minus mark, so they survive a counter wrap, and a mark lying
// ahead of now reads as very old.
u32 ws_now() { return gpu_frame_number(); }

// Cross-multiplied to stay in integers: 16:9 gives 36 < 48, true, while 4:3 gives 12 < 12, false.
bool ws_wider_than_43() { return ws.aspect.den * 4 < ws.aspect.num * 3; }

bool ws_squash_active() {
    return ws.aspect.squash_num != ws.aspect.squash_den && !gpu_ws_is_2d_scene();
}

int ws_display_width() {
    DisplayArea a;
    gpu_get_display_area(&a);
    // The fallback keeps the width nonzero; gpu_ws_rescale_x_centered divides by it.
    return a.width != 0 ? a.width : 320;
}

int ws_display_height() {
    DisplayArea a;
    gpu_get_display_area(&a);
    return a.height != 0 ? a.height : 240;
}

// Both halves must have an age of 8 or less, so one half reaching 9 ends the split-screen state.
bool ws_ages_split() { return gpu_core.left_age <= 8 && gpu_core.right_age <= 8; }

bool ws_lv_probe_ok() {
    const WsLocalViewport& lv = ws.lv;
    // With no address or no values configured the probe passes, leaving the ages alone to decide.
    if (lv.state_addr == 0 || lv.state_count == 0) return true;
    return values_match(mem_read32(lv.state_addr), lv.state_values, lv.state_count);
}

// --- setters ----------------------------------------------------------------

void gpu_ws_set_full_2d(bool on) { ws.set.full_2d = on; }
void gpu_ws_set_auto_ui_anchor(bool in_place) { ws.set.auto_ui_anchor_in_place = in_place; }
void gpu_ws_set_auto_ui_size(bool proportional) { ws.set.auto_ui_size_proportional = proportional; }
void gpu_ws_set_clear_reveal(bool on) { ws.set.clear_reveal = on; }
void gpu_ws_set_gte_game_mode(bool on) { ws.set.gte_game_mode = on; }

void gpu_ws_set_auto_ui_squash(bool on) {
    ws.set.auto_ui_squash = on;
    ws_ui_reset_items();
}

void gpu_ws_update_precise_tracking() {
    int need;
    if (gpu_vstats.texture_correction_on || gte_geom_enabled() || ws.set.precise_nclip)
        need = 1;
    else
        need = gpu_vstats.projection_correction_on;
    pgxp_alloc_shadow(need);
}

void gpu_ws_set_precise_nclip(bool on) {
    ws.set.precise_nclip = on;
    // The update reads ws.set.precise_nclip, so the flag has to be stored before this call.
    gpu_ws_update_precise_tracking();
    ws_nclip_records_update();
}

void gpu_ws_set_gameplay_state(int addr, const u32* values, int count) {
    ws.set.gameplay_state_addr = static_cast<u32>(addr);
    // A null list or a negative count gives 0 values, and the copy stops at 16. With 0 values
    // gpu_ws_gameplay_state_check skips the memory test even if the address is set.
    const int n = values ? std::min(std::max(count, 0), 16) : 0;
    for (int i = 0; i < n; ++i) ws.set.gameplay_state_values[i] = values[i];
    ws.set.gameplay_state_count = n;
}

void gpu_ws_set_keep_wide_hook(int (*fn)()) { ws.set.keep_wide_hook = fn; }
void gpu_ws_set_force_2d_hook(int (*fn)()) { ws.set.force_2d_hook = fn; }

void gpu_ws_set_scene_hook(int (*fn)()) {
    ws.set.scene_hook = fn;
    // Drops the answer latched under the previous hook, which gpu_ws_is_2d_scene could otherwise
    // go on returning.
    dec().latch = WsSceneLatch{};
}

void gpu_ws_set_local_viewport_native_wide(bool on) { ws.lv.native_wide = on; }

void gpu_ws_set_local_viewport_state(int addr, const u32* values, int count) {
    WsLocalViewport& lv = ws.lv;
    const int n = values ? std::min(std::max(count, 0), 16) : 0;
    // An empty list also clears the address, which makes ws_lv_probe_ok pass unconditionally.
    lv.state_addr = n > 0 ? static_cast<u32>(addr) : 0;
    for (int i = 0; i < n; ++i) lv.state_values[i] = values[i];
    lv.state_count = n;
}

void gpu_ws_set_native_wide_policy(bool split_policy, int side) {
    ws.lv.split_policy = split_policy;
    ws.lv.split_right = side == 1;
    gpu_ws_retarget();
}

void gpu_ws_set_display_aspect(int num, int den, int sprite_anchor, int hud_sprite_squash,
                               int mode) {
    WsAspect& a = ws.aspect;
    a.num = num <= 0 ? 4 : num;
    a.den = den <= 0 ? 3 : den;
    a.mode = mode;
    if (mode == 1) {
        // The squash ratio is the aspect divided by 4:3 in lowest terms. For 16:9, 48 and 36 share
        // 12, giving 4/3. Other modes store 1/1, which the rest of the code reads as no squash.
        const s32 n = a.num * 3, d = a.den * 4;
        const s32 g = std::gcd(d, n);
        a.squash_num = n / g;
        a.squash_den = d / g;
    } else {
        a.squash_num = a.squash_den = 1;
    }
    a.sprite_anchor = sprite_anchor;
    a.hud_sprite_squash = hud_sprite_squash;
    gpu_ws_retarget();
    ws_nclip_records_update();
}

void gpu_ws_set_cull_margin_override(int px) {
    // Negative input turns the override off (-1). Zero is a real override and forces a margin of
    // 0.
    ws.margins.override_px = px < 0 ? -1 : px;
    ws_nclip_records_update();
}
void gpu_ws_set_cull_guard_pixels(int px) { ws.margins.guard_pixels = std::clamp(px, 0, 256); }
void gpu_ws_set_cull_activation_guard_pixels(int px) {
    ws.margins.activation_guard_pixels = std::clamp(px, 0, 256);
}
void gpu_ws_set_own_view(bool on) { ws.margins.own_view = on; }
void gpu_ws_set_local_view_pass(bool on) { ws.margins.local_view_pass = on; }

// The first word matters to computed_margin: when it is nonzero the extra columns count double.
void gpu_ws_set_viewport_split(int a, int b, int c, int d) {
    const u32 v[4] = {static_cast<u32>(a), static_cast<u32>(b), static_cast<u32>(c),
                      static_cast<u32>(d)};
    std::memcpy(ws.margins.viewport_split, v, sizeof v);
    gpu_ws_view_layout_clear();
    backend_set_wide_window(0, 0, 0, 0);
}

void gpu_ws_note_gameplay_frame(u32 vertices) {
    WsDecision& d = dec();
    const u32 now = ws_now();
    if (d.noted_frame != now) {
        // The finished count is kept as the previous frame's only when the two frames are
        // adjacent; after a gap the previous frame counts as 0 vertices.
        d.gte_prev_frame_vertices = d.noted_frame + 1 == now ? d.gte_frame_vertices : 0;
        d.gte_frame_vertices = 0;
        d.noted_frame = now;
    }
    // Detects the one call per frame that crosses 48 vertices. Calls of 30 and 20 cross on the
    // second, at 50. If the frame just before was busy too, this frame is also marked as world3d,
    // so a single busy frame is not enough.
    const bool was_busy = d.gte_frame_vertices >= 48;
    d.gte_frame_vertices += vertices;
    if (ws.set.gte_game_mode && d.gte_frame_vertices > 2) d.last_gte_frame = now;
    if (!was_busy && d.gte_frame_vertices >= 48 && d.last_busy_frame != now) {
        if (d.last_busy_frame + 1 == now) d.last_world3d_frame = now;
        d.last_busy_frame = now;
    }
}

// --- getters ----------------------------------------------------------------

int gpu_ws_mode() { return ws.aspect.mode; }
int gpu_ws_clear_reveal() { return ws.set.clear_reveal ? 1 : 0; }
int gpu_ws_split_policy() { return ws.lv.split_policy ? 1 : 0; }
int gpu_ws_precise_nclip() { return ws.set.precise_nclip ? 1 : 0; }
int gpu_ws_auto_ui_size() { return ws.set.auto_ui_size_proportional ? 1 : 0; }
int gpu_ws_hud_sprite_squash() { return ws.aspect.hud_sprite_squash; }
int gpu_ws_own_view() { return ws.margins.own_view ? 1 : 0; }
void gpu_ws_squash_ratio(int* num, int* den) {
    if (num) *num = ws.aspect.squash_num;
    if (den) *den = ws.aspect.squash_den;
}

int gpu_ws_native_wide_on() { return ws.aspect.mode == 2 && !gpu_ws_is_2d_scene(); }

// Describes one split-screen half widened to the full aspect. Early exits return 0 and leave the
// outputs untouched, but the last line can return 0 after writing them, so callers must test the
// result before using any output.
int gpu_ws_wide_geometry(int* origin_x, int* half_width, int* span, int* extra) {
    const WsLocalViewport& lv = ws.lv;
    if (!lv.split_policy || ws.aspect.mode != 2 || !ws_wider_than_43() || !ws_ages_split() ||
        !ws_lv_probe_ok())
        return 0;
    DisplayArea a;
    gpu_get_display_area(&a);
    if (!display_15bit_enabled(a) || a.height == 0 || (a.width & 1) || a.width < 2) return 0;
    const u64 w = static_cast<u64>(a.width), h = w / 2;
    // Rounded width of the full display at the chosen aspect. For 320 at 16:9 this is 15378 / 36 =
    // 427; minus the half of 160 leaves 267, so extra is 133 on each side and span is 426. The odd
    // column is dropped to keep both sides equal.
    u64 e = (w * static_cast<u64>(ws.aspect.num) * 3 + static_cast<u64>(ws.aspect.den) * 2) /
            (static_cast<u64>(ws.aspect.den) * 4);
    e = std::max(e, h) - h;
    if (origin_x) *origin_x = a.display_x + (lv.split_right ? static_cast<int>(h) : 0);
    if (half_width) *half_width = static_cast<int>(h);
    if (span) *span = static_cast<int>(h + (e / 2) * 2);
    if (extra) *extra = static_cast<int>(e / 2);
    return e > 1 ? 1 : 0;
}

int gpu_ws_wide_geometry(int* origin_x, int* base_width) {
    return gpu_ws_wide_geometry(origin_x, base_width, nullptr, nullptr);
}

// Columns added on each side. The 2D decision is not consulted here; gpu_ws_extra_width and
// gpu_ws_surface_width apply it themselves.
int gpu_ws_extra_columns() {
    if (ws.aspect.mode != 2 || !ws_wider_than_43()) return 0;
    int e = 0;
    if (gpu_ws_wide_geometry(nullptr, nullptr, nullptr, &e)) return e;
    const s64 w = ws_display_width();
    const s64 n3 = static_cast<s64>(ws.aspect.num) * 3, d4 = static_cast<s64>(ws.aspect.den) * 4;
    // Adding d4, half the divisor, rounds to nearest: 320 at 16:9 gives (12 * 320 + 36) / 72 = 53.
    return static_cast<int>(((n3 - d4) * w + d4) / (static_cast<s64>(ws.aspect.den) * 8));
}

int gpu_ws_extra_columns_alt() { return gpu_ws_extra_columns(); }

int gpu_ws_extra_width() { return gpu_ws_native_wide_on() ? 2 * gpu_ws_extra_columns() : 0; }

int gpu_ws_draw_base_width() {
    int hw = 0;
    if (gpu_ws_wide_geometry(nullptr, &hw, nullptr, nullptr)) return hw;
    return ws_display_width();
}

int gpu_ws_base_width() { return gpu_ws_draw_base_width(); }

// The split-screen span is returned without asking for the 2D decision; the full-screen case falls
// back to the plain display width in a 2D scene.
int gpu_ws_surface_width() {
    int span = 0;
    if (gpu_ws_wide_geometry(nullptr, nullptr, &span, nullptr)) return span;
    const int b = ws_display_width();
    return gpu_ws_native_wide_on() ? b + 2 * gpu_ws_extra_columns() : b;
}

int gpu_ws_wide_origin_x() {
    int o = 0;
    return gpu_ws_wide_geometry(&o, nullptr, nullptr, nullptr) ? o : 0;
}
int gpu_ws_wide_origin_x_exec() { return gpu_ws_wide_origin_x(); }

int gpu_ws_wide_span() {
    int s = 0;
    return gpu_ws_wide_geometry(nullptr, nullptr, &s, nullptr) ? s : 0;
}

// Margin before the own-view rule; `own_view_zero` tells whether that rule zeroes it.
static int computed_margin() {
    const WsAspect& a = ws.aspect;
    const WsMargins& m = ws.margins;
    if (m.override_px >= 0) return m.override_px;
    // Mode 2 keeps its margin in a 2D scene as well, unlike the squash case below.
    if (a.mode == 2 && ws_wider_than_43())
        return (gpu_ws_extra_columns() << (m.viewport_split[0] != 0 ? 1 : 0)) + m.guard_pixels;
    if (a.squash_num == a.squash_den || gpu_ws_is_2d_scene()) return 0;
    // 160 is half of a 320-wide screen. A 4/3 squash gives (160 + 1) / 3 = 53 before the guard. An
    // aspect narrower than 4:3 can make the result negative (3/4 gives -39), so users of the
    // margin must handle values below zero.
    return ((a.squash_num - a.squash_den) * 160 + a.squash_den / 2) / a.squash_den + m.guard_pixels;
}

static bool own_view_zeroes() { return ws.margins.own_view && !ws.margins.local_view_pass; }

// Answers from the settings alone, without the scene or own-view tests, so it can be true while
// the current margin is 0.
bool ws_cull_margin_possible() {
    const WsAspect& a = ws.aspect;
    if (ws.margins.override_px >= 0) return ws.margins.override_px > 0;
    return (a.mode == 2 && ws_wider_than_43()) || a.squash_num != a.squash_den;
}

int gpu_ws_cull_x_margin() { return own_view_zeroes() ? 0 : computed_margin(); }

int gpu_ws_bias_amount() {
    if (own_view_zeroes()) return 0;
    const int m = computed_margin();
    // The activation guard widens an existing margin but never creates one.
    if (m <= 0) return 0;
    if (ws.margins.override_px >= 0) return ws.margins.override_px + ws.margins.activation_guard_pixels;
    return m + ws.margins.activation_guard_pixels;
}

u32 gpu_ws_frame_gte_vertices() {
    const WsDecision& d = dec();
    // A count left from an earlier frame is reported as 0, since the counter is cleared only by
    // the next note call.
    return d.noted_frame == ws_now() ? d.gte_frame_vertices : 0;
}

int gpu_ws_cull_margin_active() {
    return ws.set.precise_nclip && !own_view_zeroes() && computed_margin() > 0;
}

// --- the 2D decision --------------------------------------------------------

static bool local_viewport_gameplay() {
    const WsLocalViewport& lv = ws.lv;
    return lv.split_policy && lv.native_wide && ws_ages_split() && ws_lv_probe_ok();
}

// Rules run in priority order and the first that applies decides. A configured state word is final
// in both directions: a mismatch returns 0 without trying the rules after it.
int gpu_ws_gameplay_state_check() {
    const WsSettings& s = ws.set;
    if (ws.aspect.mode == 2 && s.keep_wide_hook && s.keep_wide_hook()) return 1;
    if (local_viewport_gameplay()) return 1;
    if (s.gameplay_state_addr != 0 && s.gameplay_state_count > 0)
        return values_match(mem_read32(s.gameplay_state_addr), s.gameplay_state_values,
                            s.gameplay_state_count)
                   ? 1
                   : 0;
    // Both switches count as gameplay here, which makes raw_2d_decision answer 0, not 2D.
    if (force_2d_env() || s.full_2d) return 1;
    const u32 now = ws_now();
    if (s.gte_game_mode && now - dec().last_gte_frame < 46) return 1;
    return now - dec().last_tag_frame < 3 ? 1 : 0;
}

// Returns 1 for 2D and updates the hold timer as it goes. The timer keeps the wide answer alive
// across short gaps in the evidence.
static int raw_2d_decision() {
    WsDecision& d = dec();
    WsHoldTimer& t = d.hold;
    const WsSettings& s = ws.set;
    if (!gpu_ws_gameplay_state_check()) {
        t.active = 0;
        return 1;
    }
    if ((ws.aspect.mode == 2 && s.keep_wide_hook && s.keep_wide_hook()) ||
        local_viewport_gameplay() || force_2d_env() || s.full_2d || s.gte_game_mode)
        return 0;
    const u32 now = ws_now();
    const WsCoverage& c = ws_frame.coverage;
    if (c.reveal && c.last_short == c.reveal_frame &&
        now - c.reveal_frame < 7) {
        t.active = 0;
        return 1;
    }
    // A negative signed difference means the frame counter moved backwards, so a hold started on
    // the old timeline is dropped.
    if (t.seen && static_cast<s32>(now - t.last_seen) < 0) t.active = 0;
    t.last_seen = now;
    t.seen = 1;
    // If the last such frame is 100, the hold restarts up to frame 106. Without busy frames, 107
    // to 112 still return 0 and 113 returns 1.
    if (now - gpu_exec.last_ovh_frame <= 6) {
        t.active = 1;
        t.start = now;
        return 0;
    }
    if (!t.active) return 1;
    if (now - d.last_busy_frame < 3) {
        t.start = now;
        return 0;
    }
    if (now - t.start < 7) return 0;
    t.active = 0;
    return 1;
}

// The force hook wins before any timer is touched. Without a usable scene hook, the raw answer or
// a 24-bit or recent MDEC frame makes the scene 2D. With one, the hook decides whether the latched
// answer is kept or replaced by the raw one.
int gpu_ws_is_2d_scene() {
    if (ws.aspect.mode == 0) return 0;
    const WsSettings& s = ws.set;
    if (s.force_2d_hook && s.force_2d_hook()) return 1;
    const int raw = raw_2d_decision();
    const bool hookless = ws.aspect.mode != 2 || !s.scene_hook;
    if (raw && hookless) return 1;
    WsDecision& d = dec();
    const u32 now = ws_now();
    // Display and MDEC state are sampled once per frame, so repeated queries in a frame agree on
    // this part.
    if (d.blank_cache_frame != now) {
        DisplayArea a;
        gpu_get_display_area(&a);
        d.blank_frame = (a.depth24 || mdec_active_within(30)) ? 1 : 0;
        d.blank_cache_frame = now;
    }
    if (hookless) return static_cast<int>(d.blank_frame);
    const int r = s.scene_hook();
    WsSceneLatch& l = d.latch;
    if (d.blank_frame) {
        l.valid = 1;
        l.value = 1;
        l.hold = 0;
        return 1;
    }
    const u32 key = (gpu_st.display_area_y << 10) | gpu_st.display_area_x;
    bool use_latch;
    // A result of 1 keeps the latched answer and remembers the display start. A result of 2
    // extends that only while the start is unchanged; a moved start, or any other result, ends the
    // hold and takes the raw answer.
    if (r == 1) {
        l.held_key = key;
        l.hold = 1;
        use_latch = true;
    } else if (r == 2 && l.hold && key == l.held_key) {
        use_latch = true;
    } else {
        l.hold = 0;
        use_latch = false;
    }
    if (use_latch && l.valid) return static_cast<int>(l.value);
    l.valid = 1;
    l.value = static_cast<u32>(raw);
    return raw;
}

int gpu_ws_local_viewport_state_ok() { return ws_ages_split() && ws_lv_probe_ok() ? 1 : 0; }
int gpu_ws_local_viewport_state_match() { return gpu_ws_local_viewport_state_ok(); }

int gpu_ws_local_viewport_probe(int* active, int* left_age, int* right_age) {
    const int ok = gpu_ws_local_viewport_state_ok();
    if (active) *active = ok;
    if (left_age) *left_age = gpu_core.left_age;
    if (right_age) *right_age = gpu_core.right_age;
    return ok;
}

// --- lifecycle ----------------------------------------------------------------

void gpu_ws_make_frame_tracking_stale() {
    WsDecision& d = dec();
    // An age of 1000 is past every window used here (46, 7 and 3 frames), and the unsigned
    // subtraction gives that age even when the counter is below 1000.
    const u32 stale = ws_now() - 1000;
    d.last_tag_frame = d.last_gte_frame = d.last_busy_frame = d.last_world3d_frame = stale;
    d.noted_frame = 0xFFFFFFFFu;
    d.gte_frame_vertices = d.gte_prev_frame_vertices = 0;
    d.hold = WsHoldTimer{};
    // Both the reset and a state load zero the backdrop census.
    ws_frame.coverage = WsCoverage{};
}

void gpu_ws_reset_scene_decision(bool include_blank_cache) {
    WsDecision& d = dec();
    d.latch = WsSceneLatch{};
    if (include_blank_cache) {
        // No ordinary frame number matches this value, so the next query samples the display
        // again.
        d.blank_cache_frame = 0xFFFFFFFFu;
        d.blank_frame = 0;
    }
}

void gpu_ws_module_reset() {
    ws = WsCore{};
    ws_frame.decision = WsDecision{};
    ws_frame.coverage = WsCoverage{};
    gpu_ws_clear_tag_tables();
    std::fill(std::begin(ws_frame.tags.packet), std::end(ws_frame.tags.packet), PacketTag{});
    std::fill(std::begin(ws_frame.tags.flags), std::end(ws_frame.tags.flags), PacketFlagEntry{});
    ws_tags_reset_stats();
    ws_ui_reset_items();
    gpu_ws_sites_reset();
    gpu_ws_cull_reset();
    gpu_ws_diag_reset();
    gpu_ws_bg2d_reset();
}
