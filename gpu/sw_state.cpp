// Software rasterizer: state, setters, scale and scaled copy, exact mode, the
// drawing targets and the backend's operations table.
#include "gpu/renderer.h"
#include "gpu/sw_internal.h"
#include "gpu/sw_raster.h"
#include "gpu/ws.h"
#include "gpu/ws_backdrop.h"
#include "platform/host_cpu.h"

#include <algorithm>
#include <cstdlib>

// The widescreen layer's wide-path decision for the current primitive.
int gpu_ws_prim_takes_wide_path();

// One shared state: the setters write it and the target builders below read it when called, so a
// target built earlier doesn't follow later changes. The filter, subpixel and vertex weight flags
// are stored as effective values, already combined with exact mode, which is why the order of
// setter calls matters.
SoftRasterState sw;

namespace {

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Limits a target's clip rectangle to its surface.
RasterTarget make_target(u16* pixels, int stride, int rows, int scale, int left, int top,
                         int right, int bottom, bool marks_dirty) {
    // Right and bottom are inclusive, hence the minus one. A rectangle wholly off the surface
    // comes out with left > right or top > bottom, which stands for an empty clip.
    return RasterTarget{pixels,
                        stride,
                        rows,
                        scale,
                        std::max(left, 0),
                        std::max(top, 0),
                        std::min(right, stride - 1),
                        std::min(bottom, rows - 1),
                        marks_dirty};
}

}  // namespace

// ---- setters ----

void sw_init(u16* vram) {
    // Resets drawing state only. Scale, the scaled surface, exact mode and the wide-surface fields
    // keep their values.
    sw.vram = vram;
    sw.draw_left = sw.draw_top = 0;
    sw.draw_right = 1023;
    sw.draw_bottom = 511;
    sw.semi_enabled = sw.semi_mode = 0;
    sw.mask_set = sw.mask_check = 0;
    sw.tw_mask_x = sw.tw_mask_y = sw.tw_offset_x = sw.tw_offset_y = 0;
    // 16 is the neutral factor: a channel becomes (c * 16) >> 4 = c.
    sw.mod_r = sw.mod_g = sw.mod_b = 16;
    sw.raw_texture = 0;
    sw.filter_requested = sw.filter_on = 0;
    sw.avx2 = sw_cpu_avx2() ? 1 : 0;
}

bool sw_cpu_avx2() {
#if SW_AVX2
    return host_has_avx2();
#else
    return false;
#endif
}

// Returns the setting in effect, which stays 0 on a host or build without AVX2 even if on was
// asked for.
int sw_set_avx2(int on) {
    sw.avx2 = on && sw_cpu_avx2() ? 1 : 0;
    return sw.avx2;
}

// Swaps the pointer alone, leaving the clip, modes and scaled surface as they were, unlike
// sw_init.
void sw_attach_vram(u16* vram) { sw.vram = vram; }

int sw_set_scale(int n) {
    // The old surface goes even if the scale is unchanged, so each call loses its pixels and a new
    // one starts zeroed. Pointers obtained from sw_scaled_vram are stale afterwards.
    std::free(sw.scaled_vram);
    sw.scaled_vram = nullptr;
    sw_forget_wide_buffers();
    sw.scale = clamp_int(n, 1, 4);
    bool allocated = false;
    // Testing the unclamped n is equivalent, since n >= 2 always clamps to 2..4. For example n = 9
    // gives scale 4 and a surface of 4096 by 2048 pixels, 16 MiB.
    if (n >= 2) {
        sw.scaled_width = 1024 * sw.scale;
        sw.scaled_height = 512 * sw.scale;
        sw.scaled_vram = static_cast<u16*>(std::calloc(
            static_cast<size_t>(sw.scaled_width) * static_cast<size_t>(sw.scaled_height),
            sizeof(u16)));
        allocated = sw.scaled_vram != nullptr;
        // A failed allocation falls back to native size, so callers must go by the returned scale
        // and not by the one they asked for.
        if (!allocated) sw.scale = 1;
    }
    if (!allocated) {
        sw.scaled_width = 1024;
        sw.scaled_height = 512;
    }
    return sw.scale;
}

int sw_get_scale() { return sw.scale; }
const u16* sw_scaled_vram() { return sw.scaled_vram; }

int sw_texture_filter(int mode) {
    sw.filter_requested = mode != 0;
    // The request outlives exact mode, which only suppresses it. The return value is the request;
    // sw_get_texture_filter reports the effective state.
    sw.filter_on = sw.filter_requested && !sw.exact_mode;
    return sw.filter_requested;
}

int sw_get_texture_filter() { return sw.filter_on; }

void sw_set_semi_transparency(int enable, int mode) {
    sw.semi_enabled = enable;
    sw.semi_mode = mode & 3;
}

void sw_set_mask_bits(int set, int check) {
    sw.mask_set = set;
    sw.mask_check = check;
}

void sw_set_texture_window(u32 value) {
    // Four 5-bit fields from the low end up; higher bits are ignored. For example 0x8C21 gives
    // masks 1 and 1, offsets 3 and 1.
    sw.tw_mask_x = static_cast<u8>(value & 31);
    sw.tw_mask_y = static_cast<u8>((value >> 5) & 31);
    sw.tw_offset_x = static_cast<u8>((value >> 10) & 31);
    sw.tw_offset_y = static_cast<u8>((value >> 15) & 31);
}

void sw_set_texture_modulation(u8 r, u8 g, u8 b, int raw) {
    // Reduces 8 bits to the 0..31 range the modulation takes: 128 becomes the neutral 16, and 255
    // becomes 31, nearly doubling a channel before the clamp.
    sw.mod_r = static_cast<u8>(r >> 3);
    sw.mod_g = static_cast<u8>(g >> 3);
    sw.mod_b = static_cast<u8>(b >> 3);
    sw.raw_texture = raw;
}

void sw_set_subpixel_vertices(int on, s32 x0, s32 y0, s32 x1, s32 y1, s32 x2, s32 y2) {
    sw.subpixel_x[0] = x0;
    sw.subpixel_y[0] = y0;
    sw.subpixel_x[1] = x1;
    sw.subpixel_y[1] = y1;
    sw.subpixel_x[2] = x2;
    sw.subpixel_y[2] = y2;
    sw.subpixel_on = on && !sw.exact_mode;
}

void sw_set_vertex_w(int on, float w0, float w1, float w2) {
    sw.vertex_w[0] = w0;
    sw.vertex_w[1] = w1;
    sw.vertex_w[2] = w2;
    // A NaN weight fails the comparison and is not accepted.
    const bool accepted = on != 0 && w0 > 0.0f && w1 > 0.0f && w2 > 0.0f;
    // Counts accepted triples even while exact mode keeps them from being used.
    if (accepted) sw.vertex_w_accepted += 1;
    sw.vertex_w_on = accepted && !sw.exact_mode;
}

int sw_vertex_w_count() { return static_cast<int>(sw.vertex_w_accepted); }

void sw_set_draw_area(int left, int top, int right, int bottom) {
    // Each edge is clamped on its own and all are inclusive. Left may still exceed right, which
    // leaves an empty area.
    sw.draw_left = clamp_int(left, 0, 1023);
    sw.draw_top = clamp_int(top, 0, 511);
    sw.draw_right = clamp_int(right, 0, 1023);
    sw.draw_bottom = clamp_int(bottom, 0, 511);
}

void sw_get_draw_area(int* left, int* top, int* right, int* bottom) {
    *left = sw.draw_left;
    *top = sw.draw_top;
    *right = sw.draw_right;
    *bottom = sw.draw_bottom;
}

void sw_set_draw_offset(int, int) {}

int sw_set_exact_mode(int on) {
    sw.exact_mode = on != 0;
    sw.filter_on = on ? 0 : sw.filter_requested;
    // Leaving exact mode restores the filter from its request, but these two stay off until their
    // setters are called again.
    if (on) sw.subpixel_on = sw.vertex_w_on = 0;
    return sw.filter_on;
}

int sw_get_exact_mode() { return sw.exact_mode; }

void sw_set_backdrop_stretch(int on, int percent) {
    sw.stretch_on = on != 0;
    sw.stretch_percent = percent;
}
int sw_backdrop_stretch_on() { return sw.stretch_on; }
int sw_backdrop_stretch_percent() { return sw.stretch_percent; }

// ---- targets ----

RasterTarget sw_native_target() {
    return make_target(sw.vram, 1024, 512, 1, sw.draw_left, sw.draw_top, sw.draw_right,
                       sw.draw_bottom, gpu_vram_dirty_tracking() != 0);
}

bool sw_scaled_target(RasterTarget* out) {
    if (!sw.scaled_vram) return false;
    // Native column x covers scaled columns s * x to s * x + s - 1, so an inclusive right edge of
    // 319 at scale 2 becomes 639.
    const int s = sw.scale;
    *out = make_target(sw.scaled_vram, sw.scaled_width, sw.scaled_height, s, s * sw.draw_left,
                       s * sw.draw_top, s * sw.draw_right + s - 1, s * sw.draw_bottom + s - 1,
                       false);
    return true;
}

bool sw_wide_target(RasterTarget* out) {
    if (!sw.wide_current || sw.wide_width <= 0) return false;
    // The width and both clip margins are in native columns and are scaled here. The horizontal
    // clip comes from the wide window, the vertical one from the draw area.
    const int s = sw.scale, w = sw.wide_width;
    *out = make_target(sw.wide_current, w * s, 512 * s, s, s * sw.wide_window_clip_left,
                       s * sw.draw_top, s * (w - sw.wide_window_clip_right_margin) - 1,
                       s * sw.draw_bottom + s - 1, false);
    return true;
}

int sw_wide_offset() {
    // In native columns: with window offset 0, side extra 54 and key 320 the result is -266, which
    // takes column 320 to 54.
    return sw.wide_window_x_offset + sw.wide_side_extra - sw.wide_current_key;
}

bool sw_stretch_applies() {
    const int native = sw.wide_width - 2 * sw.wide_side_extra;
    // The native > 0 test also protects sw_stretch_x, which divides by that width. The outcome is
    // reported on every call, refusals included.
    const bool applies = sw.stretch_on && sw.wide_width > 0 && native > 0 && gpu_ws_prim_takes_wide_path() != 0;
    gpu_ws_note_stretch_prim(applies, sw.wide_current_key, sw.wide_width, native, sw_wide_offset());
    return applies;
}

int sw_stretch_x(int x) {
    // Call only after sw_stretch_applies has returned true. Scales x about the centre of the
    // native window, by the set percentage or, without one, by wide over native width. With width
    // 428, side extra 54 and key 0, the factor is 1.3375 about 160, so 0 maps to -54 and 320 to
    // 374.
    const int n = sw.wide_width - 2 * sw.wide_side_extra;
    const float factor = sw.stretch_percent > 0
                             ? static_cast<float>(sw.stretch_percent) / 100.0f
                             : static_cast<float>(sw.wide_width) / static_cast<float>(n);
    const float c = static_cast<float>(sw.wide_current_key) + static_cast<float>(n) * 0.5f;
    const float v = (static_cast<float>(x) - c) * factor + c;
    // The cast truncates towards zero, so the half takes the sign of v to round negative values to
    // the nearest integer too.
    return static_cast<int>(v + (v >= 0.0f ? 0.5f : -0.5f));
}

int sw_round_precise(s32 v, int s) {
    // v has 16 fraction bits; the 64-bit product can't overflow. Halves round away from zero, by
    // shifting a non-negative number in both branches: at s = 1, 0x18000 (1.5) gives 2 and its
    // negative gives -2.
    const s64 p = static_cast<s64>(v) * s;
    return p >= 0 ? static_cast<int>((p + 0x8000) >> 16) : -static_cast<int>((0x8000 - p) >> 16);
}

// ---- table ----

namespace {

constexpr RendererBackendOps make_table() {
    // Value initialisation leaves any entry not assigned below null.
    RendererBackendOps t{};
    t.name = "software";
    t.init = sw_init;
    t.set_scale = sw_set_scale;
    t.get_scale = sw_get_scale;
    t.texture_filter = sw_texture_filter;
    t.get_texture_filter = sw_get_texture_filter;
    t.set_semi_transparency = sw_set_semi_transparency;
    t.set_mask_bits = sw_set_mask_bits;
    t.set_texture_window = sw_set_texture_window;
    t.set_texture_modulation = sw_set_texture_modulation;
    t.set_subpixel_vertices = sw_set_subpixel_vertices;
    t.set_vertex_w = sw_set_vertex_w;
    t.set_dither = nullptr;  // the backend never dithers
    t.fill = sw_fill;
    t.copy = sw_copy;
    t.draw_flat_triangle = sw_draw_flat_triangle;
    t.draw_shaded_triangle = sw_draw_shaded_triangle;
    t.draw_textured_triangle = sw_draw_textured_triangle;
    t.draw_textured_shaded_triangle = sw_draw_textured_shaded_triangle;
    t.draw_flat_rect = sw_draw_flat_rect;
    t.draw_textured_rect = sw_draw_textured_rect;
    t.draw_textured_rect_span = sw_draw_textured_rect_span;
    t.draw_flat_line = sw_draw_flat_line;
    t.draw_shaded_line = sw_draw_shaded_line;
    t.render_display = sw_render_display;
    t.render_display_hires = sw_render_display_hires;
    t.poke = sw_poke;
    t.vram_read = sw_vram_read;
    t.oversize_upload = sw_oversize_upload;
    t.vram_transfer_out = sw_vram_transfer_out;
    t.set_draw_area = sw_set_draw_area;
    t.get_draw_area = sw_get_draw_area;
    t.set_draw_offset = sw_set_draw_offset;
    t.set_wide_surface = sw_set_wide_surface;
    t.set_wide_window = sw_set_wide_window;
    t.begin_wide_buffer = sw_begin_wide_buffer;
    t.end_wide_buffer = sw_end_wide_buffer;
    t.wide_fill_rows = sw_wide_fill_rows;
    t.wide_fill_sides = sw_wide_fill_sides;
    t.render_wide_display = sw_render_wide_display;
    t.wide_dump_full = sw_wide_dump_full;
    t.set_vertex_depth = nullptr;  // precise depths are not used here
    t.hd_track = nullptr;          // the front tracks uploads itself
    t.hd_upload = nullptr;
    return t;
}

constexpr RendererBackendOps software_table = make_table();

}  // namespace

const RendererBackendOps* sw_backend_ops() { return &software_table; }
