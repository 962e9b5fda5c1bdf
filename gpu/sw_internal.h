// State and per-pixel rules shared by the software rasterizer's files.
// Nothing outside gpu/sw_* includes this.
#pragma once

#include "gpu/vram_dirty.h"
#include "kelvane/types.h"

#include <cstddef>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Whether the spans' AVX2 loops are built (GCC on x86-64); they run only
// where the CPU has AVX2.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SW_AVX2 1
#else
#define SW_AVX2 0
#endif

struct SoftRasterState {
    u16* vram = nullptr;
    s32 draw_left = 0, draw_top = 0, draw_right = 1023, draw_bottom = 511;
    s32 semi_enabled = 0, semi_mode = 0;
    s32 mask_set = 0, mask_check = 0;
    u8 tw_mask_x = 0, tw_mask_y = 0, tw_offset_x = 0, tw_offset_y = 0;
    u8 mod_r = 16, mod_g = 16, mod_b = 16;
    s32 raw_texture = 0;
    s32 filter_requested = 0, filter_on = 0;
    s32 exact_mode = 0;
    s32 subpixel_on = 0;
    s32 subpixel_x[3] = {}, subpixel_y[3] = {};
    s32 vertex_w_on = 0;
    float vertex_w[3] = {};
    u32 vertex_w_accepted = 0;
    s32 scale = 1;
    s32 scaled_width = 1024, scaled_height = 512;
    u16* scaled_vram = nullptr;
    s32 uv_min_u = 0, uv_max_u = 255, uv_min_v = 0, uv_max_v = 255;
    // Native-wide buffers.
    s32 wide_width = 0, wide_side_extra = 0;
    s32 wide_window_on = 0, wide_window_x_offset = 0;
    s32 wide_window_clip_left = 0, wide_window_clip_right_margin = 0;
    u16* wide_buffers[4] = {};
    s32 wide_keys[4] = {-1, -1, -1, -1};
    u16* wide_current = nullptr;
    s32 wide_current_key = 0;
    // Backdrop stretch of the wide target.
    s32 stretch_on = 1, stretch_percent = 0;
    // Whether the spans take their AVX2 loops: -1 until the CPU is asked.
    s32 avx2 = -1;
};
extern SoftRasterState sw;

// Whether this CPU runs AVX2 code (asked once).
bool sw_cpu_avx2();
// Whether the spans take their AVX2 loops, deciding on first use.
inline bool sw_avx2_on() {
    if (sw.avx2 < 0) sw.avx2 = sw_cpu_avx2() ? 1 : 0;
    return sw.avx2 != 0;
}

// The bit every written pixel carries: 0x8000 while mask setting is on.
inline u16 sw_mask_bit() { return sw.mask_set ? 0x8000 : 0; }

// One drawing surface. The clip rectangle is already limited to the surface.
struct RasterTarget {
    u16* pixels;
    s32 stride;
    s32 rows;
    s32 scale;
    s32 clip_left, clip_top, clip_right, clip_bottom;
    bool marks_dirty;  // the attached VRAM while dirty-row tracking is on
};

// Targets built from the state for one draw operation.
RasterTarget sw_native_target();
bool sw_scaled_target(RasterTarget* out);
bool sw_wide_target(RasterTarget* out);
// x offset o of the wide target.
int sw_wide_offset();
// Whether the wide target's horizontal stretch applies to the current primitive.
bool sw_stretch_applies();
int sw_stretch_x(int x);
// A 16.16 precise position times s, rounded half away from zero.
int sw_round_precise(s32 v, int s);
// Frees every wide buffer and forgets the current one (widebuf file).
void sw_forget_wide_buffers();

// 5-bit channels of a 15-bit colour.
constexpr int ch_r(u32 c) { return static_cast<int>(c & 31); }
constexpr int ch_g(u32 c) { return static_cast<int>((c >> 5) & 31); }
constexpr int ch_b(u32 c) { return static_cast<int>((c >> 10) & 31); }
constexpr u16 rgb15(int r, int g, int b) { return static_cast<u16>(r | g << 5 | b << 10); }

// Semi-transparent combination of back B and front F, per 5-bit channel.
inline u16 sw_blend(u16 back, u16 front, int mode) {
    int r, g, b;
    const int br = ch_r(back), bg = ch_g(back), bb = ch_b(back);
    const int fr = ch_r(front), fg = ch_g(front), fb = ch_b(front);
    switch (mode & 3) {
    case 0: r = (br + fr) >> 1; g = (bg + fg) >> 1; b = (bb + fb) >> 1; break;
    case 1:
        r = br + fr; g = bg + fg; b = bb + fb;
        r = r > 31 ? 31 : r; g = g > 31 ? 31 : g; b = b > 31 ? 31 : b;
        break;
    case 2:
        r = br - fr; g = bg - fg; b = bb - fb;
        r = r < 0 ? 0 : r; g = g < 0 ? 0 : g; b = b < 0 ? 0 : b;
        break;
    default:
        r = br + (fr >> 2); g = bg + (fg >> 2); b = bb + (fb >> 2);
        r = r > 31 ? 31 : r; g = g > 31 ? 31 : g; b = b > 31 ? 31 : b;
        break;
    }
    return rgb15(r, g, b);
}

// The write rule: clip, mask check, blend, mask set, dirty row.
inline void sw_write_pixel(const RasterTarget& t, int x, int y, u16 colour, bool blend) {
    if (x < t.clip_left || x > t.clip_right || y < t.clip_top || y > t.clip_bottom) return;
    u16& d = t.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(t.stride) + x];
    if (sw.mask_check && (d & 0x8000)) return;
    const u16 c = blend ? sw_blend(d, colour, sw.semi_mode) : static_cast<u16>(colour & 0x7FFF);
    d = static_cast<u16>(c | sw_mask_bit());
    if (t.marks_dirty) gpu_vram_dirty_mark_row(y);
}

// Texel addressing of one primitive: the texture window folded into an AND
// and an OR per coordinate, the page and the CLUT row resolved once.
struct TexelSource {
    const u16* vram;
    const u16* clut;
    int u_and, u_or, v_and, v_or;
    int column, page_row;
    int depth;  // 0 4-bit, 1 8-bit, 2 15-bit
    u16 clut_x;

    TexelSource(u16 texpage, u16 clut_x_, u16 clut_y) {
        vram = sw.vram;
        clut = vram + (clut_y & 511) * 1024;
        clut_x = clut_x_;
        // With both masks 0 the window leaves the coordinates as they are.
        u_and = ~(sw.tw_mask_x * 8);
        u_or = (sw.tw_offset_x & sw.tw_mask_x) * 8;
        v_and = ~(sw.tw_mask_y * 8);
        v_or = (sw.tw_offset_y & sw.tw_mask_y) * 8;
        column = (texpage * 64) & 1023;
        page_row = (texpage & 0x10) * 16;
        depth = (texpage & 0x100) ? 2 : ((texpage >> 7) & 3) == 1 ? 1 : 0;
    }
    // u and v are 0..255, so the halving and quartering shifts are divisions.
    template <int Depth>
    u16 fetch_as(int u, int v) const {
        u = (u & u_and) | u_or;
        v = (v & v_and) | v_or;
        const u16* row = vram + ((page_row + v) & 511) * 1024;
        if constexpr (Depth == 2) {
            return row[(column + u) & 1023];
        } else {
            int index;
            if constexpr (Depth == 1)
                index = (row[(column + (u >> 1)) & 1023] >> ((u & 1) * 8)) & 0xFF;
            else
                index = (row[(column + (u >> 2)) & 1023] >> ((u & 3) * 4)) & 0xF;
            return clut[(clut_x + index) & 1023];
        }
    }
    u16 fetch(int u, int v) const {
        return depth == 2 ? fetch_as<2>(u, v) : depth == 1 ? fetch_as<1>(u, v) : fetch_as<0>(u, v);
    }
};

// Calls f(std::integral_constant<int, depth>) with the source's depth as a
// compile-time constant, so a span loop is specialised once per primitive.
template <class F>
inline void sw_with_depth(const TexelSource& src, F&& f) {
    switch (src.depth) {
    case 2: f(std::integral_constant<int, 2>{}); break;
    case 1: f(std::integral_constant<int, 1>{}); break;
    default: f(std::integral_constant<int, 0>{}); break;
    }
}

inline u16 sw_fetch_texel(int u, int v, u16 texpage, u16 clut_x, u16 clut_y) {
    return TexelSource(texpage, clut_x, clut_y).fetch(u, v);
}

// Bilinear texel at (u, v) (the sample offset already added); 0 = transparent.
u16 sw_fetch_texel_filtered(float u, float v, u16 texpage, u16 clut_x, u16 clut_y);
// Sample offset of the filter for a target scale.
inline float sw_filter_offset(int scale) {
    return 0.5f / static_cast<float>(scale) - 0.015625f;
}

// Stores value at p[0, n): from eight pixels on, 16-byte stores, four to a
// step, the last one ending at p + n (over pixels already stored).
inline void sw_fill_run(u16* p, int n, u16 value) {
#if defined(__SSE2__)
    if (n >= 8) {
        const __m128i v = _mm_set1_epi16(static_cast<short>(value));
        auto at = [p](int i) { return reinterpret_cast<__m128i*>(p + i); };
        int i = 0;
        for (; i + 32 <= n; i += 32) {
            _mm_storeu_si128(at(i), v);
            _mm_storeu_si128(at(i + 8), v);
            _mm_storeu_si128(at(i + 16), v);
            _mm_storeu_si128(at(i + 24), v);
        }
        for (; i + 8 <= n; i += 8) _mm_storeu_si128(at(i), v);
        if (i < n) _mm_storeu_si128(at(n - 8), v);
        return;
    }
#endif
    for (int i = 0; i < n; ++i) p[i] = value;
}

// p[i] = sw_blend(p[i], front, mode) | mask over [0, n), eight pixels at a
// time (vram file).
void sw_blend_run(u16* p, int n, u16 front, u16 mask, int mode);

// Writes to one row of a target at columns the caller has clipped; marks the
// row dirty once, in finish(), when a pixel was written.
struct RowWriter {
    u16* row;
    int y, width;  // width: the row's pixels, clipped or not
    bool check, marks_dirty, any = false;
    u16 mask;
    int mode;

    RowWriter(const RasterTarget& t, int y_)
        : row(t.pixels + static_cast<std::size_t>(y_) * static_cast<std::size_t>(t.stride)),
          y(y_),
          width(t.stride),
          check(sw.mask_check != 0),
          marks_dirty(t.marks_dirty),
          mask(sw_mask_bit()),
          mode(sw.semi_mode) {}
    // The same writer on row y_ of t, nothing written yet.
    void move_to(const RasterTarget& t, int y_) {
        row = t.pixels + static_cast<std::size_t>(y_) * static_cast<std::size_t>(t.stride);
        y = y_;
        any = false;
    }
    // Call once the row is done.
    void finish() const {
        if (marks_dirty && any) gpu_vram_dirty_mark_row(y);
    }
    // Inlined into every span loop: a call per pixel costs as much as the pixel.
    [[gnu::always_inline]] void put(int x, u16 colour, bool blend) {
        u16& d = row[x];
        if (check && (d & 0x8000)) return;
        d = static_cast<u16>((blend ? sw_blend(d, colour, mode) : (colour & 0x7FFF)) | mask);
        any = true;
    }
    // Modulated (or raw) texel; blends only when the texel's bit 15 is set.
    [[gnu::always_inline]] void put_textured(int x, u16 texel, int r, int g, int b, int raw,
                                             bool semi) {
        if (texel == 0) return;
        put(x, modulate(texel, r, g, b, raw), semi && (texel & 0x8000));
    }
    [[gnu::always_inline]] static u16 modulate(u16 texel, int r, int g, int b, int raw) {
        if (raw) return static_cast<u16>(texel & 0x7FFF);
        const int mr = (ch_r(texel) * r) >> 4, mg = (ch_g(texel) * g) >> 4,
                  mb = (ch_b(texel) * b) >> 4;
        return rgb15(mr > 31 ? 31 : mr, mg > 31 ? 31 : mg, mb > 31 ? 31 : mb);
    }
    // A run of one colour over [x0, x1).
    void fill(int x0, int x1, u16 colour, bool blend) {
        if (x0 >= x1) return;
        if (!check && !blend) {
            sw_fill_run(row + x0, x1 - x0, static_cast<u16>((colour & 0x7FFF) | mask));
            any = true;
            return;
        }
        if (!check) {
            sw_blend_run(row + x0, x1 - x0, colour, mask, mode);
            any = true;
            return;
        }
        for (int x = x0; x < x1; ++x) put(x, colour, blend);
    }
};

// Modulated (or raw) texel; blends only when the texel's bit 15 is set.
inline void sw_plot_textured_pixel(const RasterTarget& t, int x, int y, u16 texel, int r, int g,
                                   int b, int raw) {
    if (texel == 0) return;
    sw_write_pixel(t, x, y, RowWriter::modulate(texel, r, g, b, raw),
                   sw.semi_enabled && (texel & 0x8000));
}

// Filter bounds from one coordinate's range (shared by triangles and rectangles).
void sw_set_uv_bounds(int min_u, int max_u, int min_v, int max_v);
void sw_filter_uv_bounds(const int* xs, const int* ys, const int* us, const int* vs);
