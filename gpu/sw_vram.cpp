// Software rasterizer: fill, copy, single pixels, uploads and read-backs.
// They wrap at the VRAM edges and keep the scaled copy in step; none of them
// writes a wide buffer.
#include "gpu/sw_internal.h"
#include "gpu/sw_raster.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if SW_AVX2
#include <immintrin.h>
#endif

namespace {

// Both sizes are powers of two, so masking with W - 1 or H - 1 wraps a coordinate, negative ones
// included: x = -1 becomes 1023 and y = 513 becomes 1. The scaled sizes depend on the scale and
// are wrapped with % instead.
constexpr int W = 1024, H = 512;

inline u16* vram_row(int y) { return sw.vram + static_cast<std::size_t>(y & (H - 1)) * W; }

// Unlike the mask in vram_row, % leaves a negative y negative, so callers build y from a VRAM row
// that is already masked.
inline u16* scaled_row(int y) {
    return sw.scaled_vram + static_cast<std::size_t>(y % sw.scaled_height) * sw.scaled_width;
}

#if SW_AVX2
#pragma GCC push_options
#pragma GCC target("avx2")
// sw_fill_run with 32-byte stores: a store of a line that is not in the
// nearest cache waits for it, and half as many stores keep twice as many
// lines on their way.
[[gnu::always_inline]] inline void fill_run32(u16* p, int n, u16 value) {
    // Below 16 pixels even one 32-byte store would run past the end, and the closing store at n -
    // 16 would start before p.
    if (n < 16) {
        sw_fill_run(p, n, value);
        return;
    }
    const __m256i v = _mm256_set1_epi16(static_cast<short>(value));
    auto at = [p](int i) { return reinterpret_cast<__m256i*>(p + i); };
    int i = 0;
    for (; i + 64 <= n; i += 64) {
        _mm256_storeu_si256(at(i), v);
        _mm256_storeu_si256(at(i + 16), v);
        _mm256_storeu_si256(at(i + 32), v);
        _mm256_storeu_si256(at(i + 48), v);
    }
    for (; i + 16 <= n; i += 16) _mm256_storeu_si256(at(i), v);
    // The tail is one store that ends exactly at n and overlaps pixels already written, harmless
    // because the value is the same. With n = 70 the loops stop at i = 64 and this store covers 54
    // to 69.
    if (i < n) _mm256_storeu_si256(at(n - 16), v);
}

// Expects w and h already clamped to the surface and x inside it, as fill_wrapped does. It holds
// AVX2 code, so it may be called only after sw_avx2_on() has said yes.
[[gnu::noinline]] void fill_wrapped_avx2(u16* pixels, int width, int height, int x, int y, int w,
                                         int h, u16 value) {
    for (int i = 0; i < h; ++i) {
        u16* row = pixels + static_cast<std::size_t>((y + i) % height) * width;
        const int first = std::min(w, width - x);
        fill_run32(row + x, first, value);
        if (first < w) fill_run32(row, w - first, value);
    }
}
#pragma GCC pop_options
#endif

// Fills a w x h rectangle of a surface, wrapping at its edges.
void fill_wrapped(u16* pixels, int width, int height, int x, int y, int w, int h, u16 value) {
    // With w no larger than the surface, a row splits into at most two runs; with h clamped, no
    // row is filled twice.
    w = std::min(w, width);
    h = std::min(h, height);
#if SW_AVX2
    if (sw_avx2_on()) {
        fill_wrapped_avx2(pixels, width, height, x, y, w, h, value);
        return;
    }
#endif
    for (int i = 0; i < h; ++i) {
        u16* row = pixels + static_cast<std::size_t>((y + i) % height) * width;
        // Pixels up to the right edge; the rest continue at column 0 of the same row. For width
        // 1024, x = 1000 and w = 100 that is 24 pixels, then 76.
        const int first = std::min(w, width - x);
        sw_fill_run(row + x, first, value);
        if (first < w) sw_fill_run(row, w - first, value);
    }
}

// The s x s block of the scaled copy under VRAM pixel (x, y).
inline void scaled_block(int x, int y, u16 value) {
    // x and y must already be wrapped, since the column is not wrapped here. At scale 2, pixel (3,
    // 5) covers columns 6 and 7 of rows 10 and 11.
    const int s = sw.scale;
    for (int by = 0; by < s; ++by) sw_fill_run(scaled_row(y * s + by) + x * s, s, value);
}

}  // namespace

// The value is stored as given: neither the mask check nor the mask bit that sw_copy honours
// applies to a fill.
void sw_fill(int x, int y, int w, int h, u16 value) {
    if (!sw.vram || w <= 0 || h <= 0) return;
    fill_wrapped(sw.vram, W, H, x & (W - 1), y & (H - 1), w, h, value);
    gpu_vram_dirty_mark_rect(x, y, w, h);
    if (sw.scaled_vram) {
        const int s = sw.scale;
        // The size is clamped to VRAM before it is multiplied, so a huge w or h cannot overflow
        // the product.
        fill_wrapped(sw.scaled_vram, sw.scaled_width, sw.scaled_height, (x & (W - 1)) * s,
                     (y & (H - 1)) * s, std::min(w, W) * s, std::min(h, H) * s, value);
    }
}

// Each source row is read whole before its destination row is written, so sideways overlap does
// not feed copied pixels back in. Rows go top to bottom, though: copying rows 0 to 2 onto 1 to 3
// reads row 1 after it was overwritten and, with no mask check, repeats row 0.
void sw_copy(int sx, int sy, int dx, int dy, int w, int h) {
    if (!sw.vram || w <= 0 || h <= 0) return;
    // line holds W pixels, so this clamp also keeps the row read below inside the buffer.
    w = std::min(w, W);
    h = std::min(h, H);
    const int s = sw.scale;
    const int bw = w * s;  // block buffer width
    u16* block = nullptr;
    // Room for one VRAM row of the copy at scale: w = 16 at scale 2 takes 32 x 2 pixels.
    if (sw.scaled_vram)
        block = static_cast<u16*>(std::malloc(static_cast<std::size_t>(bw) * s * sizeof(u16)));
    const u16 mask = sw_mask_bit();
    const bool tracking = gpu_vram_dirty_tracking() != 0;
    u16 line[W];
    for (int i = 0; i < h; ++i) {
        const u16* src = vram_row(sy + i);
        for (int j = 0; j < w; ++j) line[j] = src[(sx + j) & (W - 1)];
        if (block) {
            // The scaled pixels themselves are copied, not rebuilt from line, so detail finer than
            // a VRAM pixel survives the copy.
            const int x0 = (sx & (W - 1)) * s, y0 = ((sy + i) & (H - 1)) * s;
            for (int by = 0; by < s; ++by) {
                const u16* row = scaled_row(y0 + by);
                for (int bx = 0; bx < bw; ++bx)
                    block[by * bw + bx] = row[(x0 + bx) % sw.scaled_width];
            }
        }
        const int drow = (dy + i) & (H - 1);
        u16* dst = vram_row(drow);
        for (int j = 0; j < w; ++j) {
            const int dcol = (dx + j) & (W - 1);
            // Bit 15 of the VRAM pixel decides for its whole scaled block too; a protected pixel
            // leaves both surfaces untouched.
            if (sw.mask_check && (dst[dcol] & 0x8000)) continue;
            dst[dcol] = static_cast<u16>(line[j] | mask);
            if (!block) continue;
            for (int by = 0; by < s; ++by) {
                u16* row = scaled_row(drow * s + by) + dcol * s;
                for (int bx = 0; bx < s; ++bx)
                    row[bx] = static_cast<u16>(block[by * bw + j * s + bx] | mask);
            }
        }
        if (tracking) gpu_vram_dirty_mark_row(drow);
    }
    std::free(block);
}

void sw_poke(int x, int y, u16 value) {
    if (!sw.vram) return;
    vram_row(y)[x & (W - 1)] = value;
    if (gpu_vram_dirty_tracking()) gpu_vram_dirty_mark_row(y & (H - 1));
    if (sw.scaled_vram) scaled_block(x & (W - 1), y & (H - 1), value);
}

u16 sw_vram_read(int x, int y) { return sw.vram ? vram_row(y)[x & (W - 1)] : 0; }

// pixels holds w * h values with no gap between rows. The size is not clamped: with w = 1030,
// source column 1024 lands on the same VRAM column as source column 0 and replaces it.
void sw_oversize_upload(int x, int y, int w, int h, const u16* pixels) {
    if (w <= 0 || h <= 0 || !pixels || !sw.vram) return;
    const bool scaled = sw.scaled_vram != nullptr;
    if (x == 0 && y == 0 && w == W && h == H) {
        std::memcpy(sw.vram, pixels, sizeof(u16) * W * H);
        gpu_vram_dirty_mark_all();
        if (!scaled) return;
        const int s = sw.scale, sw_w = sw.scaled_width;
        // One expanded row is built per VRAM row and copied s times. This relies on scaled_width
        // being W * s, or the copy would include pixels never filled.
        u16* row = static_cast<u16*>(std::malloc(sizeof(u16) * sw_w));
        for (int vy = 0; vy < H; ++vy) {
            const u16* src = sw.vram + static_cast<std::size_t>(vy) * W;
            // Without the row buffer the same picture is written block by block.
            if (!row) {
                for (int vx = 0; vx < W; ++vx) scaled_block(vx, vy, src[vx]);
                continue;
            }
            for (int vx = 0; vx < W; ++vx) sw_fill_run(row + vx * s, s, src[vx]);
            for (int by = 0; by < s; ++by)
                std::memcpy(scaled_row(vy * s + by), row, sizeof(u16) * sw_w);
        }
        std::free(row);
        return;
    }
    const int x0 = x & (W - 1), y0 = y & (H - 1);
    // Whole rows can be copied only if nothing wraps and no scaled copy needs updating: at x0 =
    // 1000, w = 24 still fits and w = 25 does not.
    if (y0 + h <= H && x0 + w <= W && !scaled) {
        for (int j = 0; j < h; ++j)
            std::memcpy(vram_row(y0 + j) + x0, pixels + static_cast<std::size_t>(j) * w,
                        sizeof(u16) * w);
        gpu_vram_dirty_mark_rect(x, y, w, h);
        return;
    }
    const bool tracking = gpu_vram_dirty_tracking() != 0;
    for (int j = 0; j < h; ++j) {
        const int vy = (y + j) & (H - 1);
        u16* row = vram_row(vy);
        const u16* src = pixels + static_cast<std::size_t>(j) * w;
        for (int k = 0; k < w; ++k) {
            const int vx = (x + k) & (W - 1);
            row[vx] = src[k];
            if (scaled) scaled_block(vx, vy, src[k]);
        }
        if (tracking) gpu_vram_dirty_mark_row(vy);
    }
}

// out needs room for w * h pixels, packed row after row. Only VRAM is read, never the scaled copy.
void sw_vram_transfer_out(int x, int y, int w, int h, u16* out) {
    if (w <= 0 || h <= 0 || !out || !sw.vram) return;
    if (x == 0 && y == 0 && w == W && h == H) {
        std::memcpy(out, sw.vram, sizeof(u16) * W * H);
        return;
    }
    const int x0 = x & (W - 1), y0 = y & (H - 1);
    if (y0 + h <= H && x0 + w <= W) {
        for (int j = 0; j < h; ++j)
            std::memcpy(out + static_cast<std::size_t>(j) * w, vram_row(y0 + j) + x0, sizeof(u16) * w);
        return;
    }
    // A rectangle that crosses an edge is read pixel by pixel, and one larger than VRAM repeats
    // its contents.
    for (int j = 0; j < h; ++j)
        for (int k = 0; k < w; ++k)
            out[static_cast<std::size_t>(j) * w + k] = vram_row(y + j)[(x + k) & (W - 1)];
}

namespace {

// sw_blend_run for one mode: each channel's sum, difference or clamp in its
// own 16-bit lanes.
template <int Mode>
void blend_run_as(u16* p, int n, u16 front, u16 mask) {
    int i = 0;
#if defined(__SSE2__)
    const int q = Mode == 3 ? 2 : 0;  // mode 3 adds a quarter of the front
    const __m128i c31 = _mm_set1_epi16(31), zero = _mm_setzero_si128();
    const __m128i fr = _mm_set1_epi16(static_cast<short>(ch_r(front) >> q));
    const __m128i fg = _mm_set1_epi16(static_cast<short>(ch_g(front) >> q));
    const __m128i fb = _mm_set1_epi16(static_cast<short>(ch_b(front) >> q));
    const __m128i m = _mm_set1_epi16(static_cast<short>(mask));
    // A 16-bit lane has room for a sum above 31 or a negative difference, so clamping can come
    // afterwards. For b = 20 and a front channel of 15, mode 0 gives 17, mode 1 clamps 35 to 31,
    // mode 2 gives 5, and mode 3 adds 15 >> 2 = 3 for 23.
    auto channel = [&](__m128i b, __m128i f) {
        if constexpr (Mode == 0) return _mm_srli_epi16(_mm_add_epi16(b, f), 1);
        else if constexpr (Mode == 2) return _mm_max_epi16(_mm_sub_epi16(b, f), zero);
        else return _mm_min_epi16(_mm_add_epi16(b, f), c31);
    };
    for (; i + 8 <= n; i += 8) {
        __m128i* at = reinterpret_cast<__m128i*>(p + i);
        const __m128i d = _mm_loadu_si128(at);
        // Masking with 31 drops bit 15 of the old pixel, so in the stored result that bit comes
        // from mask alone.
        const __m128i r = channel(_mm_and_si128(d, c31), fr);
        const __m128i g = channel(_mm_and_si128(_mm_srli_epi16(d, 5), c31), fg);
        const __m128i b = channel(_mm_and_si128(_mm_srli_epi16(d, 10), c31), fb);
        _mm_storeu_si128(at, _mm_or_si128(_mm_or_si128(r, _mm_slli_epi16(g, 5)),
                                          _mm_or_si128(_mm_slli_epi16(b, 10), m)));
    }
#endif
    // Takes the last n % 8 pixels, or the whole run without SSE2. sw_blend has to agree with the
    // lanes above, or the end of a run would differ in colour.
    for (; i < n; ++i) p[i] = static_cast<u16>(sw_blend(p[i], front, Mode) | mask);
}

}  // namespace

// The mode is chosen once per run, so the loops carry no mode test per pixel. Only its low two
// bits count: 5 blends as mode 1.
void sw_blend_run(u16* p, int n, u16 front, u16 mask, int mode) {
    switch (mode & 3) {
    case 0: blend_run_as<0>(p, n, front, mask); break;
    case 1: blend_run_as<1>(p, n, front, mask); break;
    case 2: blend_run_as<2>(p, n, front, mask); break;
    default: blend_run_as<3>(p, n, front, mask); break;
    }
}
