// Software rasterizer: flat, textured and span-textured rectangles, flat and
// shaded lines, each drawn on the native, scaled and wide targets.
#include "gpu/sw_internal.h"
#include "gpu/sw_raster.h"
#include "gpu/sw_span4.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if SW_AVX2
#include <immintrin.h>
#endif

namespace {

// Row and column ranges of a w x h rectangle at (x, y) inside a target's clip.
struct RectClip {
    int i0, i1, j0, j1;  // inclusive offsets into the rectangle
};

inline bool clip_rect(const RasterTarget& t, int x, int y, int w, int h, RectClip* c) {
    c->i0 = std::max(0, t.clip_top - y);
    c->i1 = std::min(h - 1, t.clip_bottom - y);
    c->j0 = std::max(0, t.clip_left - x);
    c->j1 = std::min(w - 1, t.clip_right - x);
    return c->i0 <= c->i1 && c->j0 <= c->j1;
}

// Filter bounds of one rectangle coordinate from a to b (width b - a).
void rect_coord_bounds(int a, int b, int* lo, int* hi) {
    const int width = b - a;
    *hi = std::max(a, b) - (width > 0 ? 1 : 0);
    *lo = std::min(a, b);
    if (*lo < *hi && width < 0) *lo += 1;
}

void rect_filter_bounds(int u0, int v0, int u1, int v1) {
    int ul, uh, vl, vh;
    rect_coord_bounds(u0, u1, &ul, &uh);
    rect_coord_bounds(v0, v1, &vl, &vh);
    sw_set_uv_bounds(ul, uh, vl, vh);
}

void sw_raster_flat_rect(const RasterTarget& t, int x, int y, int w, int h, u16 colour) {
    RectClip c;
    if (w <= 0 || h <= 0 || !clip_rect(t, x, y, w, h, &c)) return;
    const bool blend = sw.semi_enabled != 0;
    for (int i = c.i0; i <= c.i1; ++i) {
        RowWriter w(t, y + i);
        w.fill(x + c.j0, x + c.j1 + 1, colour, blend);
        w.finish();
    }
}

#if defined(__SSE2__)
// Writes n texels that lie side by side from x0 on, without blending or the
// mask check: eight pixels to a load, modulation and store, the last up to
// seven pixel by pixel.
[[gnu::always_inline]] inline void store_texel_run(RowWriter& wr, const TexturedPixels& p,
                                                   const Span4Operands& k, const u16* texels,
                                                   int x0, int n) {
    __m128i transparent = _mm_set1_epi16(-1);  // an AND of the blocks' transparent lanes
    int j = 0;
    auto blocks = [&](auto raw) __attribute__((always_inline)) {
        for (; j + 8 <= n; j += 8) {
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + j));
            const __m128i c = decltype(raw)::value ? _mm_and_si128(t, _mm_set1_epi16(0x7FFF))
                                                   : sw_modulate4v(t, k.mr, k.mg, k.mb);
            transparent = _mm_and_si128(transparent, sw_store8v(wr, k, x0 + j, t, c));
        }
    };
    if (p.raw)
        blocks(std::true_type{});
    else
        blocks(std::false_type{});
    if (sw_stored_any8v(transparent)) wr.any = true;
    for (; j < n; ++j) wr.put_textured(x0 + j, texels[j], p.mr, p.mg, p.mb, p.raw, false);
}

// Whether the rows of n texels from u on lie side by side in one VRAM row
// and are written without blending or the mask check, as rect_row_run
// draws them: no horizontal texture window, neither u nor the page's columns
// wrapping.
template <int Depth>
bool rect_rows_run(const RowWriter& wr, const TexelSource& src, const TexturedPixels& p, int n,
                   int u) {
    constexpr int step = Depth == 2 ? 0 : Depth == 1 ? 1 : 2;  // texels per word: 1 << step
    const int first = u & 255;
    return !p.semi && !wr.check && src.u_and == -1 && first + n <= 256 &&
           src.column + ((first + n - 1) >> step) < 1024;
}

#if SW_AVX2
#pragma GCC push_options
#pragma GCC target("avx2")
// The sixteen entries of a 4-bit CLUT as two byte tables: their low bytes
// and their high bytes.
struct Clut4Bytes {
    __m128i lo, hi;
    [[gnu::always_inline]] explicit Clut4Bytes(const u16* clut) {
        const __m128i split =
            _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
        auto entries = [&](int i) __attribute__((always_inline)) {
            return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(clut + i)),
                                    split);
        };
        const __m128i a = entries(0), b = entries(8);
        lo = _mm_unpacklo_epi64(a, b);
        hi = _mm_unpackhi_epi64(a, b);
    }
};

// The texels of the low eight bytes of 4-bit words, each an index through
// the CLUT: the first eight and the next eight. Byte j holds texels 2j (low
// nibble) and 2j + 1; one byte shuffle of the entries' low bytes and one of
// their high bytes look up all sixteen.
struct Clut4Texels {
    __m128i first, next;
};
[[gnu::always_inline]] inline Clut4Texels clut4_lookup(__m128i bytes, const Clut4Bytes& c) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i index = _mm_unpacklo_epi8(_mm_and_si128(bytes, nibble),
                                            _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
    const __m128i tl = _mm_shuffle_epi8(c.lo, index), th = _mm_shuffle_epi8(c.hi, index);
    return {_mm_unpacklo_epi8(tl, th), _mm_unpackhi_epi8(tl, th)};
}

// The texels of the 4-bit words [0, n) into out, four to a word, each the
// word's index through the CLUT.
[[gnu::always_inline]] inline void decode_4bit(const u16* words, int n, const Clut4Bytes& c,
                                               const u16* clut, u16* out) {
    int i = 0;
    for (; i + 4 <= n; i += 4, out += 16) {
        u64 bytes;
        std::memcpy(&bytes, words + i, 8);
        const Clut4Texels texels =
            clut4_lookup(_mm_cvtsi64_si128(static_cast<long long>(bytes)), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), texels.first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), texels.next);
    }
    if (i + 2 <= n) {
        u32 bytes;
        std::memcpy(&bytes, words + i, 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         clut4_lookup(_mm_cvtsi32_si128(static_cast<int>(bytes)), c).first);
        i += 2;
        out += 8;
    }
    if (i < n) {
        const u32 word = words[i];
        out[0] = clut[word & 0xF];
        out[1] = clut[(word >> 4) & 0xF];
        out[2] = clut[(word >> 8) & 0xF];
        out[3] = clut[word >> 12];
    }
}

// The rows i0..i1 of a 4-bit rectangle that rect_rows_run takes, none of
// them meeting its page or CLUT, through rect_rows's writer wr (see
// rect_rows).
[[gnu::noinline]] void rect_rows_4bit_avx2(RowWriter wr, const RasterTarget& t,
                                           const TexelSource& src, const TexturedPixels& p,
                                           const Span4Operands& k, int x0, int x1, int y, int i0,
                                           int i1, int u, int v0) {
    const int n = x1 - x0, first = u & 255;
    const int w0 = first >> 2, words = ((first + n - 1) >> 2) - w0 + 1;
    const Clut4Bytes c(k.clut);
    const u16* page = src.vram + src.column + w0;
    alignas(16) u16 texels[256];
    auto row_words = [&](int i) __attribute__((always_inline)) {
        const int row = (src.page_row + (((v0 + i) & 255 & src.v_and) | src.v_or)) & 511;
        return page + static_cast<std::size_t>(row) * 1024;
    };
    if ((first & 3) == 0 && n <= 8 && x0 + 8 <= wr.width) {
        // Rows of up to eight texels from a word's first (a font's glyphs):
        // two words give them all, and one store of eight writes them, its
        // lanes past the row's end transparent: they store what was there.
        const __m128i keep = sw_first_lanes8v(n);
        for (int i = i0; i <= i1; ++i) {
            wr.move_to(t, y + i);
            const u16* at = row_words(i);
            u32 bytes = at[0];
            if (words == 2) std::memcpy(&bytes, at, 4);
            const __m128i texel = _mm_and_si128(
                clut4_lookup(_mm_cvtsi32_si128(static_cast<int>(bytes)), c).first, keep);
            const __m128i colour = p.raw ? _mm_and_si128(texel, _mm_set1_epi16(0x7FFF))
                                         : sw_modulate4v(texel, k.mr, k.mg, k.mb);
            if (sw_stored_any8v(sw_store8v(wr, k, x0, texel, colour))) wr.any = true;
            wr.finish();
        }
        return;
    }
    for (int i = i0; i <= i1; ++i) {
        wr.move_to(t, y + i);
        decode_4bit(row_words(i), words, c, k.clut, texels);
        store_texel_run(wr, p, k, texels + (first & 3), x0, n);
        wr.finish();
    }
}
#pragma GCC pop_options
#endif

// A row of texels u, u + 1, ... that rect_rows_run takes, written by
// store_texel_run; 4- and 8-bit texels are first looked up word by word in
// the contiguous CLUT.
template <int Depth>
void rect_row_run(RowWriter& wr, const TexelSource& src, const TexturedPixels& p,
                  const Span4Operands& k, int x0, int x1, int u, int v) {
    constexpr int step = Depth == 2 ? 0 : Depth == 1 ? 1 : 2;  // texels per word: 1 << step
    const int n = x1 - x0, first = u & 255;
    const int row = (src.page_row + ((v & src.v_and) | src.v_or)) & 511;
    const u16* words = src.vram + static_cast<std::size_t>(row) * 1024 + src.column;
    if constexpr (Depth == 2) {
        store_texel_run(wr, p, k, words + first, x0, n);
    } else {
        // The texels of the row's words, from the first word's first texel.
        alignas(16) u16 texels[256];
        u16* out = texels;
        for (int w = first >> step, last = (first + n - 1) >> step; w <= last; ++w) {
            const u32 word = words[w];
            if constexpr (Depth == 1) {
                out[0] = k.clut[word & 0xFF];
                out[1] = k.clut[word >> 8];
                out += 2;
            } else {
                out[0] = k.clut[word & 0xF];
                out[1] = k.clut[(word >> 4) & 0xF];
                out[2] = k.clut[(word >> 8) & 0xF];
                out[3] = k.clut[word >> 12];
                out += 4;
            }
        }
        store_texel_run(wr, p, k, texels + (first & ((1 << step) - 1)), x0, n);
    }
}
#endif

// The unscaled rows i0..i1 of a textured rectangle at row y: columns
// [x0, x1) with texture coordinates u, u + 1, ... on texture row v0 + i,
// four pixels at a time (eight for the rows rect_row_run takes) unless the
// row may overwrite its own texels.
template <int Depth>
void rect_rows(const RasterTarget& t, const TexelSource& src, const TexturedPixels& p, int x0,
               int x1, int y, int i0, int i1, int u, int v0) {
    const bool contiguous = sw_clut_contiguous<Depth>(src);
    // Rows may meet their page or CLUT only on the texture's own VRAM, and
    // only where the rectangle's rows do.
    const bool may_order = !contiguous || (t.pixels == src.vram &&
                                           sw_reads_vram_span<Depth>(src, y + i0, y + i1, x0, x1));
    RowWriter wr(t, y + i0);
    const Span4Operands k(src, p, wr.mask);
#if defined(__SSE2__)
    const bool runs = rect_rows_run<Depth>(wr, src, p, x1 - x0, u);
#endif
#if SW_AVX2
    if constexpr (Depth == 0) {
        if (runs && !may_order && sw_avx2_on()) {
            rect_rows_4bit_avx2(wr, t, src, p, k, x0, x1, y, i0, i1, u, v0);
            return;
        }
    }
#endif
#if defined(__SSE2__)
    const bool plain = sw_page_plain<Depth>(src);
    const u16* page = sw_page_base(src);
#endif
    for (int i = i0; i <= i1; ++i) {
        wr.move_to(t, y + i);
        const int v = (v0 + i) & 255;
        if (may_order && (!contiguous || sw_reads_vram_span<Depth>(src, wr.y, wr.y, x0, x1))) {
            for (int x = x0; x < x1; ++x)
                wr.put_textured(x, src.fetch_as<Depth>((u + x - x0) & 255, v), p.mr, p.mg, p.mb,
                                p.raw, p.semi);
            wr.finish();
            continue;
        }
#if defined(__SSE2__)
        if (runs) {
            rect_row_run<Depth>(wr, src, p, k, x0, x1, u, v);
            wr.finish();
            continue;
        }
        // Four lanes of u from u on, v in every lane.
        __m128i us = _mm_add_epi32(_mm_set1_epi32(u), _mm_setr_epi32(0, 1, 2, 3));
        const __m128i vs = _mm_set1_epi32(v);
        auto blocks = [&](auto fetch) {
            for (int x = x0; x < x1; x += 4) {
                const __m128i texel = fetch(us);
                const __m128i colour = p.raw ? _mm_and_si128(texel, _mm_set1_epi16(0x7FFF))
                                             : sw_modulate4v(texel, k.mr, k.mg, k.mb);
                sw_put4v(wr, p, k, x, std::min(4, x1 - x), texel, colour);
                us = _mm_add_epi32(us, _mm_set1_epi32(4));
            }
        };
        if (plain)
            blocks([&](__m128i lanes) { return sw_fetch4p<Depth>(page, k.clut, lanes, vs); });
        else
            blocks([&](__m128i lanes) { return sw_fetch4v<Depth>(src, k, lanes, vs); });
#else
        alignas(16) s32 us[4], vs[4] = {v, v, v, v};
        alignas(16) u16 texel[4], colour[4];
        for (int x = x0; x < x1; x += 4) {
            for (int j = 0; j < 4; ++j) us[j] = u + x - x0 + j;
            sw_fetch4<Depth>(src, k, us, vs, texel);
            sw_modulate4(texel, p, k, colour);
            sw_put4(wr, p, k, x, std::min(4, x1 - x), texel, colour);
        }
#endif
        wr.finish();
    }
}

void sw_raster_textured_rect(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0,
                             u16 clut_x, u16 clut_y, u16 texpage) {
    RectClip c;
    if (w <= 0 || h <= 0 || !clip_rect(t, x, y, w, h, &c)) return;
    const int s = t.scale;
    const float d = sw_filter_offset(s), fs = static_cast<float>(s);
    const TexelSource src(texpage, clut_x, clut_y);
    const int mr = sw.mod_r, mg = sw.mod_g, mb = sw.mod_b, raw = sw.raw_texture;
    const bool semi = sw.semi_enabled != 0;
    // A modulation of 16 (128 in the command) leaves every channel as it is.
    const bool neutral = mr == 16 && mg == 16 && mb == 16;
    const TexturedPixels pixels{mr, mg, mb, raw || neutral, semi};
    if (!sw.filter_on && s == 1) {
        sw_with_depth(src, [&](auto depth) {
            rect_rows<decltype(depth)::value>(t, src, pixels, x + c.j0, x + c.j1 + 1, y, c.i0,
                                              c.i1, u0 + c.j0, v0);
        });
        return;
    }
    for (int i = c.i0; i <= c.i1; ++i) {
        RowWriter wr(t, y + i);
        const int v = (v0 + i / s) & 255;
        if (sw.filter_on) {
            const float fv = static_cast<float>(i) / fs + static_cast<float>(v0) + d;
            for (int j = c.j0; j <= c.j1; ++j) {
                const float fu = static_cast<float>(j) / fs + static_cast<float>(u0) + d;
                wr.put_textured(x + j, sw_fetch_texel_filtered(fu, fv, texpage, clut_x, clut_y),
                                mr, mg, mb, raw, semi);
            }
        } else {
            for (int j = c.j0; j <= c.j1; ++j)
                wr.put_textured(x + j, src.fetch((u0 + j / s) & 255, v), mr, mg, mb, raw, semi);
        }
        wr.finish();
    }
}

void sw_raster_textured_rect_span(const RasterTarget& t, int x, int y, int w, int h, int u0,
                                  int v0, int u1, int v1, u16 clut_x, u16 clut_y, u16 texpage) {
    RectClip c;
    if (w <= 0 || h <= 0 || !clip_rect(t, x, y, w, h, &c)) return;
    const float d = sw_filter_offset(t.scale);
    const TexelSource src(texpage, clut_x, clut_y);
    const int mr = sw.mod_r, mg = sw.mod_g, mb = sw.mod_b, raw = sw.raw_texture;
    const bool semi = sw.semi_enabled != 0;
    for (int i = c.i0; i <= c.i1; ++i) {
        RowWriter wr(t, y + i);
        const int v = v0 + ((v1 - v0) * i) / h;
        const float fv = static_cast<float>(i * (v1 - v0)) / static_cast<float>(h) +
                         static_cast<float>(v0) + d;
        for (int j = c.j0; j <= c.j1; ++j) {
            u16 texel;
            if (sw.filter_on) {
                const float fu = static_cast<float>(j * (u1 - u0)) / static_cast<float>(w) +
                                 static_cast<float>(u0) + d;
                texel = sw_fetch_texel_filtered(fu, fv, texpage, clut_x, clut_y);
            } else {
                texel = src.fetch((u0 + (j * (u1 - u0)) / w) & 255, v & 255);
            }
            wr.put_textured(x + j, texel, mr, mg, mb, raw, semi);
        }
        wr.finish();
    }
}

// Whether a flat rectangle covers the whole native display of the wide buffer.
bool covers_native_display(int x, int w) {
    const int n = sw.wide_width - 2 * sw.wide_side_extra;
    const int key = sw.wide_current_key;
    return n > 0 && x + w - key >= n && key >= x;
}

// ---- lines ----

// An s x s block at a target position; pixels outside the clip are skipped.
void plot_block(const RasterTarget& t, int x, int y, u16 colour, bool blend) {
    for (int by = 0; by < t.scale; ++by)
        for (int bx = 0; bx < t.scale; ++bx) sw_write_pixel(t, x + bx, y + by, colour, blend);
}

struct LineTargets {
    RasterTarget native, scaled, wide;
    bool has_scaled, has_wide;
    int o;
    bool blend;
};

LineTargets line_targets() {
    LineTargets l;
    l.native = sw_native_target();
    l.has_scaled = sw_scaled_target(&l.scaled);
    l.has_wide = sw_wide_target(&l.wide);
    l.o = l.has_wide ? sw_wide_offset() : 0;
    l.blend = sw.semi_enabled != 0;
    return l;
}

void sw_line_plot_scaled(const LineTargets& l, int x, int y, u16 colour) {
    const int s = l.scaled.scale;
    plot_block(l.scaled, x * s, y * s, colour, l.blend);
}

void sw_line_plot_wide(const LineTargets& l, int x, int y, u16 colour) {
    const int s = l.wide.scale;
    plot_block(l.wide, (x + l.o) * s, y * s, colour, l.blend);
}

// Walks the line; colour_at(k) gives the colour of step k.
template <class ColourAt>
void draw_line(int x0, int y0, int x1, int y1, ColourAt&& colour_at) {
    const LineTargets l = line_targets();
    if (!l.native.pixels) return;
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
    int err = dx - dy;
    int x = x0, y = y0;
    for (int k = 0;; ++k) {
        const u16 colour = colour_at(k);
        // The native target's clip is the drawing area inside VRAM.
        sw_write_pixel(l.native, x, y, colour, l.blend);
        if (l.has_scaled) sw_line_plot_scaled(l, x, y, colour);
        if (l.has_wide) sw_line_plot_wide(l, x, y, colour);
        if (x == x1 && y == y1) break;
        const int e2 = 2 * err;
        if (e2 >= -dy) {
            x += sx;
            err -= dy;
        }
        if (e2 <= dx) {
            y += sy;
            err += dx;
        }
    }
}

}  // namespace

// ---- slots ----

void sw_draw_flat_rect(int x, int y, int w, int h, u16 colour) {
    if (!sw.vram) return;
    sw_raster_flat_rect(sw_native_target(), x, y, w, h, colour);
    RasterTarget t;
    const int s = sw.scale;
    if (sw_scaled_target(&t)) sw_raster_flat_rect(t, x * s, y * s, w * s, h * s, colour);
    if (sw_wide_target(&t)) {
        if (covers_native_display(x, w)) {
            sw_raster_flat_rect(t, 0, y * s, sw.wide_width * s, h * s, colour);
        } else if (sw_stretch_applies()) {
            const int a = sw_stretch_x(x), b = sw_stretch_x(x + w);
            sw_raster_flat_rect(t, s * (sw_wide_offset() + a), y * s, s * (b - a), h * s, colour);
        } else {
            sw_raster_flat_rect(t, s * (x + sw_wide_offset()), y * s, s * w, h * s, colour);
        }
    }
}

void sw_draw_textured_rect(int x, int y, int w, int h, int u0, int v0, u16 clut_x, u16 clut_y,
                           u16 texpage) {
    if (!sw.vram) return;
    if (sw.filter_on) rect_filter_bounds(u0, v0, u0 + w, v0 + h);
    sw_raster_textured_rect(sw_native_target(), x, y, w, h, u0, v0, clut_x, clut_y, texpage);
    RasterTarget t;
    const int s = sw.scale;
    if (sw_scaled_target(&t))
        sw_raster_textured_rect(t, x * s, y * s, w * s, h * s, u0, v0, clut_x, clut_y, texpage);
    if (sw_wide_target(&t)) {
        if (sw_stretch_applies()) {
            const int a = sw_stretch_x(x), b = sw_stretch_x(x + w);
            sw_raster_textured_rect_span(t, s * (sw_wide_offset() + a), y * s, s * (b - a), h * s,
                                         u0, v0, u0 + w, v0 + h, clut_x, clut_y, texpage);
        } else {
            sw_raster_textured_rect(t, s * (x + sw_wide_offset()), y * s, s * w, h * s, u0, v0,
                                    clut_x, clut_y, texpage);
        }
    }
}

void sw_draw_textured_rect_span(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                u16 clut_x, u16 clut_y, u16 texpage) {
    if (!sw.vram) return;
    if (sw.filter_on) rect_filter_bounds(u0, v0, u1, v1);
    sw_raster_textured_rect_span(sw_native_target(), x, y, w, h, u0, v0, u1, v1, clut_x, clut_y,
                                 texpage);
    RasterTarget t;
    const int s = sw.scale;
    if (sw_scaled_target(&t))
        sw_raster_textured_rect_span(t, x * s, y * s, w * s, h * s, u0, v0, u1, v1, clut_x, clut_y,
                                     texpage);
    if (sw_wide_target(&t)) {
        int a = x, b = x + w;
        if (sw_stretch_applies()) {
            a = sw_stretch_x(a);
            b = sw_stretch_x(b);
        }
        sw_raster_textured_rect_span(t, s * (sw_wide_offset() + a), y * s, s * (b - a), h * s, u0,
                                     v0, u1, v1, clut_x, clut_y, texpage);
    }
}

void sw_draw_flat_line(int x0, int y0, int x1, int y1, u16 colour) {
    draw_line(x0, y0, x1, y1, [colour](int) { return colour; });
}

void sw_draw_shaded_line(int x0, int y0, int c0, int x1, int y1, int c1) {
    int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    if (n == 0) n = 1;
    const int r0 = ch_r(static_cast<u32>(c0)), g0 = ch_g(static_cast<u32>(c0)),
              b0 = ch_b(static_cast<u32>(c0));
    const int dr = ch_r(static_cast<u32>(c1)) - r0, dg = ch_g(static_cast<u32>(c1)) - g0,
              db = ch_b(static_cast<u32>(c1)) - b0;
    draw_line(x0, y0, x1, y1, [&](int k) {
        return rgb15(r0 + (k * dr) / n, g0 + (k * dg) / n, b0 + (k * db) / n);
    });
}

void sw_wide_draw_tile(int top, int x, int y, int u, int v, u16 clut_x, u16 clut_y, u16 texpage,
                       u32 colour, int semi_enable, int semi_mode, int raw) {
    if (!sw.wide_current || sw.wide_width <= 0 || !sw.vram) return;
    sw_set_texture_modulation(static_cast<u8>(colour), static_cast<u8>(colour >> 8),
                              static_cast<u8>(colour >> 16), raw);
    sw.semi_enabled = semi_enable;
    sw.semi_mode = semi_mode & 3;
    const int s = sw.scale;
    RasterTarget t{sw.wide_current, sw.wide_width * s, 512 * s, s, 0, std::max(top * s, 0),
                   sw.wide_width * s - 1, std::min((top + 240) * s - 1, 512 * s - 1), false};
    sw_raster_textured_rect(
        t, (x + sw.wide_side_extra + sw.wide_window_x_offset - sw.wide_current_key) * s, y * s,
        16 * s, 16 * s, u, v, clut_x, clut_y, texpage);
}
