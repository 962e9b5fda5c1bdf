// Software rasterizer: triangles. One edge walk (32.32 slopes, top-left
// rounding, bottom row excluded) serves the flat and shaded fills and the
// filtered textured ones; affine textured fills step the same 32.32 sums
// from row to row (AffineRows::walk). Colours and texture coordinates interpolate in single precision and are
// truncated toward zero where the rules say so.
#include "gpu/sw_internal.h"
#include "gpu/sw_raster.h"
#include "gpu/sw_span4.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if SW_AVX2
#include <immintrin.h>
#endif


namespace {

// ---- edge walk ----

struct Edge {
    s64 slope;
    s64 base;
    int y_start;
};

Edge make_edge(int x_start, int y_start, int x_end, int y_end) {
    const int h = y_end - y_start, dx = x_end - x_start;
    Edge e{0, static_cast<s64>(x_start) * 4294967296LL + 0xFFFFF800LL, y_start};
    if (h > 0) {
        const s64 a = dx > 0 ? h - 1 : dx < 0 ? -(h - 1) : 0;
        e.slope = (static_cast<s64>(dx) * 4294967296LL + a) / h;
    }
    return e;
}

inline int edge_x(const Edge& e, int y) {
    return static_cast<int>((e.slope * (y - e.y_start) + e.base) >> 32);
}

// Vertices sorted by y: top, middle, bottom (indices into the caller's arrays).
struct Tri {
    int t, m, b;
    int yt, ym, yb;
};

Tri sort_vertices(const int* ys) {
    int top, other;
    if (ys[1] < ys[0]) {
        top = 1;
        other = 0;
    } else {
        top = 0;
        other = 1;
    }
    int a = other, b = 2;
    if (ys[2] < ys[top]) {
        b = top;
        top = 2;
    }
    Tri tri{};
    tri.t = top;
    if (ys[b] >= ys[a]) {  // a tie keeps the first comparison's vertex in the middle
        tri.m = a;
        tri.b = b;
    } else {
        tri.m = b;
        tri.b = a;
    }
    tri.yt = ys[tri.t];
    tri.ym = ys[tri.m];
    tri.yb = ys[tri.b];
    return tri;
}

// One row of a triangle: the long-edge x (xa), the short-edge x (xb), and
// whether the row lies in the upper half.
template <class RowFn>
void walk_sorted(const RasterTarget& t, const int* xs, const Tri& tri, RowFn&& row) {
    if (tri.yb - tri.yt <= 0) return;
    const Edge lng = make_edge(xs[tri.t], tri.yt, xs[tri.b], tri.yb);
    const Edge up = make_edge(xs[tri.t], tri.yt, xs[tri.m], tri.ym);
    const Edge lo = make_edge(xs[tri.m], tri.ym, xs[tri.b], tri.yb);
    const int y_first = std::max(tri.yt, t.clip_top);
    const int y_last = std::min(tri.yb - 1, t.clip_bottom);
    for (int y = y_first; y <= y_last; ++y) {
        const bool upper = y < tri.ym;
        row(tri, y, edge_x(lng, y), edge_x(upper ? up : lo, y), upper);
    }
}

template <class RowFn>
void walk_triangle(const RasterTarget& t, const int* xs, const int* ys, RowFn&& row) {
    walk_sorted(t, xs, sort_vertices(ys), row);
}

// Fractions of a row along the long edge (P) and along its short edge (N).
struct RowFractions {
    float p, n;
    int s, e;  // short edge's start and end vertex
};

inline RowFractions row_fractions(const Tri& tri, int y, bool upper) {
    RowFractions f;
    f.p = static_cast<float>(y - tri.yt) / static_cast<float>(tri.yb - tri.yt);
    f.s = upper ? tri.t : tri.m;
    f.e = upper ? tri.m : tri.b;
    int h = upper ? tri.ym - tri.yt : tri.yb - tri.ym;
    if (h == 0) h = 1;
    f.n = static_cast<float>(y - (upper ? tri.yt : tri.ym)) / static_cast<float>(h);
    return f;
}

// Span [start, end) of a row clipped to the target; false when empty.
inline bool clip_span(const RasterTarget& t, int lx, int rx, int* start, int* end) {
    *start = std::max(lx, t.clip_left);
    *end = std::min(rx, t.clip_right + 1);
    return *start < *end;
}

inline int clamp31(int v) { return sw_clamp31(v); }

// Truncation toward zero of an interpolated texture coordinate.
inline int trunc_coord(float f) {
    return f > -2147483648.0f && f < 2147483648.0f ? static_cast<int>(f) : 0;
}

// ---- rasterizers ----

void sw_raster_flat_triangle(const RasterTarget& t, const int* xs, const int* ys, u16 colour) {
    const bool blend = sw.semi_enabled != 0;
    walk_triangle(t, xs, ys, [&](const Tri&, int y, int xa, int xb, bool) {
        int start, end;
        if (!clip_span(t, std::min(xa, xb), std::max(xa, xb), &start, &end)) return;
        RowWriter w(t, y);
        w.fill(start, end, colour, blend);
        w.finish();
    });
}

// Colours of the four pixels of a Gouraud span from x on: per channel the
// left end's value plus the truncated k * d, k = (x - lx) / width, clamped;
// the per-pixel rule's single-precision operations, four lanes at a time.
inline void shaded_lanes(int x, int lx, float width, const int* lc, const float* d, u16* out) {
#if defined(__SSE2__)
    const __m128i offset = _mm_add_epi32(_mm_set1_epi32(x - lx), _mm_setr_epi32(0, 1, 2, 3));
    const __m128 k = _mm_div_ps(_mm_cvtepi32_ps(offset), _mm_set1_ps(width));
    auto channel = [&](int i) {
        const __m128i step = _mm_cvttps_epi32(_mm_mul_ps(k, _mm_set1_ps(d[i])));
        const __m128i v = _mm_add_epi32(_mm_set1_epi32(lc[i]), step);
        return _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128()),
                             _mm_set1_epi16(31));
    };
    const __m128i c = _mm_or_si128(channel(0), _mm_or_si128(_mm_slli_epi16(channel(1), 5),
                                                            _mm_slli_epi16(channel(2), 10)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), c);
#else
    for (int j = 0; j < 4; ++j) {
        const float k = static_cast<float>(x - lx + j) / width;
        out[j] = rgb15(clamp31(lc[0] + static_cast<int>(k * d[0])),
                       clamp31(lc[1] + static_cast<int>(k * d[1])),
                       clamp31(lc[2] + static_cast<int>(k * d[2])));
    }
#endif
}

void sw_raster_shaded_triangle(const RasterTarget& t, const int* xs, const int* ys, const u16* cs) {
    const bool blend = sw.semi_enabled != 0;
    int c[3][3];
    for (int k = 0; k < 3; ++k) {
        c[k][0] = ch_r(cs[k]);
        c[k][1] = ch_g(cs[k]);
        c[k][2] = ch_b(cs[k]);
    }
    walk_triangle(t, xs, ys, [&](const Tri& tri, int y, int xa, int xb, bool upper) {
        const RowFractions f = row_fractions(tri, y, upper);
        int ca[3], cb[3];
        for (int i = 0; i < 3; ++i) {
            ca[i] = c[tri.t][i] + static_cast<int>(f.p * static_cast<float>(c[tri.b][i] - c[tri.t][i]));
            cb[i] = c[f.s][i] + static_cast<int>(f.n * static_cast<float>(c[f.e][i] - c[f.s][i]));
        }
        const bool long_left = xa <= xb;
        const int lx = long_left ? xa : xb, rx = long_left ? xb : xa;
        const int* lc = long_left ? ca : cb;
        const int* rc = long_left ? cb : ca;
        int start, end;
        if (!clip_span(t, lx, rx, &start, &end)) return;
        const float width = static_cast<float>(rx - lx);
        const float d[3] = {static_cast<float>(rc[0] - lc[0]), static_cast<float>(rc[1] - lc[1]),
                            static_cast<float>(rc[2] - lc[2])};
        RowWriter w(t, y);
        alignas(16) u16 colour[4];
        for (int x = start; x < end; x += 4) {
            shaded_lanes(x, lx, width, lc, d, colour);
            const int n = std::min(4, end - x);
            if (n == 4 && !blend && !w.check) {
                for (int j = 0; j < 4; ++j) w.row[x + j] = static_cast<u16>(colour[j] | w.mask);
                w.any = true;
            } else {
                for (int j = 0; j < n; ++j) w.put(x + j, colour[j], blend);
            }
        }
        w.finish();
    });
}

// Attribute slots of the textured rasterizers.
enum : int { A_U, A_V, A_R, A_G, A_B, A_W, A_UW, A_VW, A_COUNT };

struct TexturedTri {
    float attr[3][A_COUNT];
    bool shaded, perspective;
    u16 clut_x, clut_y, texpage;
    int raw;
};

#if defined(__SSE2__)
// One row of an affine triangle: its row y, its clipped span [start, end),
// its left end lx and width, and the attributes at the left end (l) and their change
// across the width (d), in lanes u, v, r, g (a) and b (b); unused lanes 0.
struct AffineRow {
    __m128 la, da, lb, db;
    int lx, start, end, y;
    float width;
};

// The rows of one affine triangle with everything that does not change from
// row to row resolved once: the vertices' order, each edge's attribute
// differences and the halves' heights. A row's values are then the same
// single-precision operations as the per-row rule's (start + f * (end -
// start), f the row's fraction of its edge), one vector per four attributes.
template <bool Shaded>
struct AffineRows {
    Tri tri;
    __m128 top_a, top_b, long_a, long_b;           // long edge: top vertex, bottom - top
    __m128 start_a[2], start_b[2], edge_a[2], edge_b[2];  // short edge, upper [0] and lower [1]
    float height, half[2];

    AffineRows(const TexturedTri& tt, const int* ys);

    // Calls fn(row) for each row of the triangle in the target whose clipped
    // span is not empty, top to bottom. The edges' x are the 32.32 sums of
    // edge_x, stepped from row to row, and the short edge's values are
    // picked once a half.
    template <class Fn>
    [[gnu::always_inline]] void walk(const RasterTarget& t, const int* xs, Fn&& fn) const {
        if (tri.yb - tri.yt <= 0) return;
        const Edge lng = make_edge(xs[tri.t], tri.yt, xs[tri.b], tri.yb);
        const Edge up = make_edge(xs[tri.t], tri.yt, xs[tri.m], tri.ym);
        const Edge lo = make_edge(xs[tri.m], tri.ym, xs[tri.b], tri.yb);
        const int y_first = std::max(tri.yt, t.clip_top);
        const int y_last = std::min(tri.yb - 1, t.clip_bottom);
        // Unsigned sums wrap as the signed products would not overflow.
        auto at = [](const Edge& e, int y) {
            return static_cast<u64>(e.slope) * static_cast<u64>(static_cast<s64>(y - e.y_start)) +
                   static_cast<u64>(e.base);
        };
        const int clip_left = t.clip_left, clip_end = t.clip_right + 1;
        u64 xl = at(lng, y_first);
        for (int h = 0; h < 2; ++h) {
            const Edge& e = h == 0 ? up : lo;
            const int y0 = h == 0 ? y_first : std::max(y_first, tri.ym);
            const int y1 = h == 0 ? std::min(y_last, tri.ym - 1) : y_last;
            const int y_half = h == 0 ? tri.yt : tri.ym;
            const __m128 sa = start_a[h], ea = edge_a[h], sb = start_b[h], eb = edge_b[h];
            // The row's fractions p = (y - yt) / height of the long edge and
            // n = (y - y_half) / half of the short one, in lanes 0 and 1 of
            // one division; the numerators are whole numbers far below
            // 2^24, so stepping them by 1.0 keeps them exact.
            const __m128 below = _mm_setr_ps(height, half[h], 1.0f, 1.0f);
            __m128 above = _mm_cvtepi32_ps(_mm_setr_epi32(y0 - tri.yt, y0 - y_half, 0, 0));
            const __m128 one_row = _mm_setr_ps(1.0f, 1.0f, 0.0f, 0.0f);
            u64 xe = at(e, y0);
            for (int y = y0; y <= y1; ++y, xl += static_cast<u64>(lng.slope),
                     xe += static_cast<u64>(e.slope), above = _mm_add_ps(above, one_row)) {
                const int xa = static_cast<int>(static_cast<s64>(xl) >> 32);
                const int xb = static_cast<int>(static_cast<s64>(xe) >> 32);
                const bool long_left = xa <= xb;
                const int lx = long_left ? xa : xb, rx = long_left ? xb : xa;
                AffineRow r;
                r.start = std::max(lx, clip_left);
                r.end = std::min(rx, clip_end);
                if (r.start >= r.end) continue;
                const __m128 f = _mm_div_ps(above, below);
                const __m128 p = _mm_shuffle_ps(f, f, 0x00);
                const __m128 n = _mm_shuffle_ps(f, f, 0x55);
                const __m128 va = _mm_add_ps(top_a, _mm_mul_ps(p, long_a));
                const __m128 vb = _mm_add_ps(sa, _mm_mul_ps(n, ea));
                r.la = long_left ? va : vb;
                r.da = _mm_sub_ps(long_left ? vb : va, r.la);
                if constexpr (Shaded) {
                    const __m128 wa = _mm_add_ps(top_b, _mm_mul_ps(p, long_b));
                    const __m128 wb = _mm_add_ps(sb, _mm_mul_ps(n, eb));
                    r.lb = long_left ? wa : wb;
                    r.db = _mm_sub_ps(long_left ? wb : wa, r.lb);
                } else {
                    r.lb = r.db = _mm_setzero_ps();
                }
                r.lx = lx;
                r.y = y;
                r.width = static_cast<float>(rx - lx);
                fn(r);
            }
            if (h == 0) xl = at(lng, std::max(y_first, tri.ym));
        }
    }
};

template <bool Shaded>
AffineRows<Shaded>::AffineRows(const TexturedTri& tt, const int* ys) : tri(sort_vertices(ys)) {
    // Lanes u, v, r, g and b, the colours 0 when unshaded.
    auto lanes_a = [&](int v) {
        const float* a = tt.attr[v];
        return Shaded ? _mm_setr_ps(a[A_U], a[A_V], a[A_R], a[A_G])
                      : _mm_setr_ps(a[A_U], a[A_V], 0.0f, 0.0f);
    };
    auto lanes_b = [&](int v) { return _mm_set_ss(Shaded ? tt.attr[v][A_B] : 0.0f); };
    top_a = lanes_a(tri.t);
    top_b = lanes_b(tri.t);
    long_a = _mm_sub_ps(lanes_a(tri.b), top_a);
    long_b = _mm_sub_ps(lanes_b(tri.b), top_b);
    const int from[2] = {tri.t, tri.m}, to[2] = {tri.m, tri.b};
    for (int h = 0; h < 2; ++h) {
        start_a[h] = lanes_a(from[h]);
        start_b[h] = lanes_b(from[h]);
        edge_a[h] = _mm_sub_ps(lanes_a(to[h]), start_a[h]);
        edge_b[h] = _mm_sub_ps(lanes_b(to[h]), start_b[h]);
    }
    height = static_cast<float>(tri.yb - tri.yt);
    half[0] = static_cast<float>(std::max(tri.ym - tri.yt, 1));
    half[1] = static_cast<float>(std::max(tri.yb - tri.ym, 1));
}

// The block loop of an unordered span: eight pixels at a time where it
// neither blends nor checks the mask (one modulation and store for eight),
// else four; fetch(u, v) gives the texels of four lanes of coordinates.
template <bool Shaded, bool Raw, class Fetch>
[[gnu::always_inline]] inline void affine_blocks(RowWriter& wr, const TexturedPixels& p,
                                                 const Span4Operands& k, const AffineRow& r,
                                                 Fetch&& fetch) {
    // The scalar rule's k = (x - lx) / width and l + k * d, four lanes at a
    // time. A value outside int's range truncates to INT_MIN here and to 0
    // in trunc_coord; the & 255 of a coordinate and the clamp of a colour
    // turn either into 0.
    const int start = r.start, end = r.end;
    const __m128 w = _mm_set1_ps(r.width);
    constexpr int N = Shaded ? A_B + 1 : A_V + 1;
    __m128 vl[N], vd[N];
    vl[A_U] = _mm_shuffle_ps(r.la, r.la, 0x00);
    vd[A_U] = _mm_shuffle_ps(r.da, r.da, 0x00);
    vl[A_V] = _mm_shuffle_ps(r.la, r.la, 0x55);
    vd[A_V] = _mm_shuffle_ps(r.da, r.da, 0x55);
    if constexpr (Shaded) {
        vl[A_R] = _mm_shuffle_ps(r.la, r.la, 0xAA);
        vd[A_R] = _mm_shuffle_ps(r.da, r.da, 0xAA);
        vl[A_G] = _mm_shuffle_ps(r.la, r.la, 0xFF);
        vd[A_G] = _mm_shuffle_ps(r.da, r.da, 0xFF);
        vl[A_B] = _mm_shuffle_ps(r.lb, r.lb, 0x00);
        vd[A_B] = _mm_shuffle_ps(r.db, r.db, 0x00);
    }
    // The lanes' x - lx as floats, stepped by whole pixels. Positions are at
    // most 16-bit values times the scale, so every offset is an integer far
    // below 2^24: each sum is exact and equals the conversion of the offset.
    __m128 offset = _mm_cvtepi32_ps(
        _mm_add_epi32(_mm_set1_epi32(start - r.lx), _mm_setr_epi32(0, 1, 2, 3)));
    auto lane = [&](__m128 kk, int i) __attribute__((always_inline)) {
        return _mm_cvttps_epi32(_mm_add_ps(vl[i], _mm_mul_ps(kk, vd[i])));
    };
    // Texels and colours of the next four pixels.
    auto block = [&](__m128i* colour) __attribute__((always_inline)) {
        const __m128 kk = _mm_div_ps(offset, w);
        offset = _mm_add_ps(offset, _mm_set1_ps(4.0f));
        const __m128i texel = fetch(lane(kk, A_U), lane(kk, A_V));
        if constexpr (Raw)
            *colour = _mm_and_si128(texel, _mm_set1_epi16(0x7FFF));
        else if constexpr (Shaded)
            *colour = sw_modulate4v(texel, sw_channel4v(lane(kk, A_R)),
                                    _mm_slli_epi16(sw_channel4v(lane(kk, A_G)), 7),
                                    _mm_slli_epi16(sw_channel4v(lane(kk, A_B)), 2));
        else
            *colour = sw_modulate4v(texel, k.mr, k.mg, k.mb);
        return texel;
    };
    // The same for the next eight: two lanes of coordinates and fetches,
    // then one modulation of all eight.
    auto block8 = [&](__m128i* colour) __attribute__((always_inline)) {
        const __m128 k0 = _mm_div_ps(offset, w);
        const __m128 k1 = _mm_div_ps(_mm_add_ps(offset, _mm_set1_ps(4.0f)), w);
        offset = _mm_add_ps(offset, _mm_set1_ps(8.0f));
        const __m128i texel = _mm_unpacklo_epi64(fetch(lane(k0, A_U), lane(k0, A_V)),
                                                 fetch(lane(k1, A_U), lane(k1, A_V)));
        if constexpr (Raw)
            *colour = _mm_and_si128(texel, _mm_set1_epi16(0x7FFF));
        else if constexpr (Shaded)
            *colour = sw_modulate4v(
                texel, sw_channel8v(lane(k0, A_R), lane(k1, A_R)),
                _mm_slli_epi16(sw_channel8v(lane(k0, A_G), lane(k1, A_G)), 7),
                _mm_slli_epi16(sw_channel8v(lane(k0, A_B), lane(k1, A_B)), 2));
        else
            *colour = sw_modulate4v(texel, k.mr, k.mg, k.mb);
        return texel;
    };
    int x = start;
    __m128i colour;
    if (!p.semi && !wr.check) {
        // Lanes transparent in every block: blocks of transparent texels
        // store what was there, and count as no write.
        __m128i transparent = _mm_set1_epi32(-1);
        for (; x + 8 <= end; x += 8) {
            const __m128i texel = block8(&colour);
            sw_store8v_run(wr, k, x, texel, colour, &transparent);
        }
        // The last five to seven pixels inside the row are one store of
        // eight, its lanes past the span's end transparent: they store what
        // was there. Four or fewer (or a row's last pixels) take blocks of
        // four.
        if (end - x > 4 && x + 8 <= wr.width) {
            const __m128i texel = _mm_and_si128(block8(&colour), sw_first_lanes8v(end - x));
            transparent = _mm_and_si128(transparent, sw_store8v(wr, k, x, texel, colour));
            x = end;
        }
        for (; x + 4 <= end; x += 4) {
            const __m128i texel = block(&colour);
            transparent = _mm_and_si128(transparent, sw_store4v(wr, k, x, texel, colour));
        }
        // A last block inside the row is one store too, its lanes past the
        // span's end transparent: they store what was there.
        if (x < end && x + 4 <= wr.width) {
            static constexpr u16 keep[7] = {0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 0};
            const __m128i lanes =
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(keep + 3 - (end - x)));
            const __m128i texel = _mm_and_si128(block(&colour), lanes);
            transparent = _mm_and_si128(transparent, sw_store4v(wr, k, x, texel, colour));
            x = end;
        }
        if (sw_stored_any8v(transparent)) wr.any = true;
    }
    for (; x < end; x += 4) {
        const __m128i texel = block(&colour);
        sw_put4v(wr, p, k, x, std::min(4, end - x), texel, colour);
    }
}
// The rows of an affine triangle whose texels fetch(u, v) gives four lanes at
// a time and that no row can write; a function of its own, so that the
// compiler arranges each loop for itself.
template <bool Shaded, bool Raw, class Fetch>
[[gnu::noinline]] void affine_rows_sse2(const RasterTarget& t, const int* xs,
                                        const AffineRows<Shaded>& ar, const TexturedPixels& pixels,
                                        const Span4Operands& k, Fetch fetch) {
    RowWriter wr(t, 0);
    ar.walk(t, xs, [&](const AffineRow& r) {
        wr.move_to(t, r.y);
        affine_blocks<Shaded, Raw>(wr, pixels, k, r, fetch);
        wr.finish();
    });
}
#endif

// ---- AVX2 spans ----
// Loops for CPUs with AVX2, taken where sw_avx2_on(): eight lanes of 32 bits
// compute eight pixels' coordinates at once, and the texels of a plain
// 15-bit page or a texel copy come in eight loads. Each lane does the same
// single-precision operations as the four-lane loops, so the pixels are the
// same. Everything between the options below is built for AVX2 and runs
// only on such CPUs.
#if SW_AVX2
#pragma GCC push_options
#pragma GCC target("avx2")

// Constants of the AVX2 loops, read through a pointer the compiler cannot
// see through (avx2_constants_opaque): each use is then one operand read
// rather than a constant rebuilt in registers for every row. Constant-
// initialised, so no AVX2 code runs to set them up.
struct alignas(32) Avx2Constants {
    u32 c255[8];
    s32 iota[8];
    float eight[8];
    float sixteen[8];
    u16 c31[16], g_mask[16], b_mask[16], low15[16];
};
Avx2Constants avx2_constants = {
    {255, 255, 255, 255, 255, 255, 255, 255},
    {0, 1, 2, 3, 4, 5, 6, 7},
    {8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f},
    {16.0f, 16.0f, 16.0f, 16.0f, 16.0f, 16.0f, 16.0f, 16.0f},
    {31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31},
    {31 << 5, 31 << 5, 31 << 5, 31 << 5, 31 << 5, 31 << 5, 31 << 5, 31 << 5,
     31 << 5, 31 << 5, 31 << 5, 31 << 5, 31 << 5, 31 << 5, 31 << 5, 31 << 5},
    {31 << 10, 31 << 10, 31 << 10, 31 << 10, 31 << 10, 31 << 10, 31 << 10, 31 << 10,
     31 << 10, 31 << 10, 31 << 10, 31 << 10, 31 << 10, 31 << 10, 31 << 10, 31 << 10},
    {0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF,
     0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF},
};
inline const Avx2Constants& avx2_constants_opaque() {
    const Avx2Constants* c = &avx2_constants;
    asm("" : "+r"(c));
    return *c;
}
[[gnu::always_inline]] inline __m256i avx2_load8(const void* p) {
    return _mm256_load_si256(static_cast<const __m256i*>(p));
}
[[gnu::always_inline]] inline __m128i avx2_load4(const void* p) {
    return _mm_load_si128(static_cast<const __m128i*>(p));
}

// Texels of a plain 15-bit page: the word at (v & 255) * 1024 + (u & 255)
// from the page's first word.
struct Plain15Source {
    const u16* page;
    [[gnu::always_inline]] static __m256i offsets(__m256i u, __m256i v, __m256i c255) {
        return _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(v, c255), 10),
                               _mm256_and_si256(u, c255));
    }
    [[gnu::always_inline]] u16 texel(u32 at) const { return page[at]; }
};

// Texels of a triangle's texel copy (see TexelCopy): the texel or CLUT
// index at (v & 255) * 256 + (u & 255), an index through the CLUT.
template <int Depth>
struct CopySource {
    const void* copy;
    const u16* clut;
    [[gnu::always_inline]] static __m256i offsets(__m256i u, __m256i v, __m256i c255) {
        return _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(v, c255), 8),
                               _mm256_and_si256(u, c255));
    }
    [[gnu::always_inline]] u16 texel(u32 at) const {
        if constexpr (Depth == 2)
            return static_cast<const u16*>(copy)[at];
        else
            return clut[static_cast<const u8*>(copy)[at]];
    }
};

// Texels of eight lanes of coordinates from a source, in eight 16-bit
// lanes: the offsets as vectors, then a load each. (A gather reading 32
// bits a lane ran slower than these loads on the CPUs timed.) lo4 gives the
// first four lanes' texels, the rest 0.
template <class Source>
struct EightLoads {
    Source src;
    const Avx2Constants& c;

    // Four texels from the four 32-bit offsets of at.
    [[gnu::always_inline]] __m128i four(__m128i at) const {
        const u64 a = static_cast<u64>(_mm_cvtsi128_si64(at));
        const u64 b = static_cast<u64>(_mm_extract_epi64(at, 1));
        __m128i r = _mm_cvtsi32_si128(src.texel(static_cast<u32>(a)));
        r = _mm_insert_epi16(r, src.texel(static_cast<u32>(a >> 32)), 1);
        r = _mm_insert_epi16(r, src.texel(static_cast<u32>(b)), 2);
        return _mm_insert_epi16(r, src.texel(static_cast<u32>(b >> 32)), 3);
    }
    [[gnu::always_inline]] __m128i operator()(__m256i u, __m256i v) const {
        const __m256i at = Source::offsets(u, v, avx2_load8(c.c255));
        // Two chains of four inserts wait less for the texels than one of eight.
        return _mm_unpacklo_epi64(four(_mm256_castsi256_si128(at)),
                                  four(_mm256_extracti128_si256(at, 1)));
    }
    [[gnu::always_inline]] __m128i lo4(__m256i u, __m256i v) const {
        return _mm_move_epi64(
            four(_mm256_castsi256_si128(Source::offsets(u, v, avx2_load8(c.c255)))));
    }
};

// sw_modulate4v for sixteen texels: the same operations, 256 bits at a time.
[[gnu::always_inline]] inline __m256i modulate16(__m256i t, __m256i r, __m256i g7, __m256i b2,
                                                 const Avx2Constants& c) {
    const __m256i c31 = avx2_load8(c.c31);
    const __m256i mr = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(t, c31), r), 4);
    const __m256i mg = _mm256_mulhi_epu16(_mm256_and_si256(t, avx2_load8(c.g_mask)), g7);
    const __m256i mb = _mm256_mulhi_epu16(_mm256_and_si256(t, avx2_load8(c.b_mask)), b2);
    return _mm256_or_si256(_mm256_min_epi16(mr, c31),
                           _mm256_or_si256(_mm256_slli_epi16(_mm256_min_epi16(mg, c31), 5),
                                           _mm256_slli_epi16(_mm256_min_epi16(mb, c31), 10)));
}

// The first n (0..16) of sixteen 16-bit lanes all ones, the rest 0.
[[gnu::always_inline]] inline __m256i first_lanes16(int n) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sw_first_lanes + 16 - n));
}

// l + k * d of eight lanes, truncated toward zero.
[[gnu::always_inline]] inline __m256i lane8(__m256 k, __m256 l, __m256 d) {
    return _mm256_cvttps_epi32(_mm256_add_ps(l, _mm256_mul_ps(k, d)));
}

// affine_blocks with eight lanes: fetch(u, v) gives the texels of eight
// lanes of coordinates. Without blending or the mask check a block is one
// store of eight, the last one's lanes past the span's end transparent
// (they store what was there) unless the row ends first.
template <bool Shaded, bool Raw, class Fetch>
[[gnu::always_inline]] inline void affine_blocks8(RowWriter& wr, const TexturedPixels& p,
                                                  const Span4Operands& k, const AffineRow& r,
                                                  const Avx2Constants& c, const Fetch& fetch) {
    const int start = r.start, end = r.end;
    const __m256 w = _mm256_set1_ps(r.width);
    const __m256 lu = _mm256_broadcastss_ps(r.la), du = _mm256_broadcastss_ps(r.da);
    const __m256 lv = _mm256_broadcastss_ps(_mm_movehdup_ps(r.la));
    const __m256 dv = _mm256_broadcastss_ps(_mm_movehdup_ps(r.da));
    __m256 lr, dr, lg, dg, lb, db;
    if constexpr (Shaded) {
        lr = _mm256_broadcastss_ps(_mm_movehl_ps(r.la, r.la));
        dr = _mm256_broadcastss_ps(_mm_movehl_ps(r.da, r.da));
        lg = _mm256_broadcastss_ps(_mm_shuffle_ps(r.la, r.la, 0xFF));
        dg = _mm256_broadcastss_ps(_mm_shuffle_ps(r.da, r.da, 0xFF));
        lb = _mm256_broadcastss_ps(r.lb);
        db = _mm256_broadcastss_ps(r.db);
    }
    // As in affine_blocks, the offsets are whole numbers far below 2^24.
    __m256 offset = _mm256_cvtepi32_ps(
        _mm256_add_epi32(_mm256_set1_epi32(start - r.lx), avx2_load8(c.iota)));
    auto modulate = [&](__m128i texel, __m128i mr, __m128i mg, __m128i mb)
                        __attribute__((always_inline)) {
        return sw_modulate4v(texel, mr, mg, mb, avx2_load4(c.c31), avx2_load4(c.g_mask),
                             avx2_load4(c.b_mask));
    };
    auto channel = [&](__m256 kk, __m256 l, __m256 d) __attribute__((always_inline)) {
        const __m256i c = lane8(kk, l, d);
        return sw_channel8v(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
    };
    // Texels and colours of the next eight pixels; only the first four
    // texels where low4 (the rest 0, transparent).
    auto block = [&](auto low4, __m128i* colour) __attribute__((always_inline)) {
        // Four lanes divide at twice the rate of eight on some CPUs; the
        // upper four are then 0.
        const __m256 kk =
            decltype(low4)::value
                ? _mm256_zextps128_ps256(_mm_div_ps(_mm256_castps256_ps128(offset),
                                                    _mm256_castps256_ps128(w)))
                : _mm256_div_ps(offset, w);
        offset = _mm256_add_ps(offset, _mm256_load_ps(c.eight));
        const __m256i u = lane8(kk, lu, du), v = lane8(kk, lv, dv);
        __m128i texel;
        if constexpr (decltype(low4)::value)
            texel = fetch.lo4(u, v);
        else
            texel = fetch(u, v);
        if constexpr (Raw)
            *colour = _mm_and_si128(texel, avx2_load4(c.low15));
        else if constexpr (Shaded)
            *colour = modulate(texel, channel(kk, lr, dr), _mm_slli_epi16(channel(kk, lg, dg), 7),
                               _mm_slli_epi16(channel(kk, lb, db), 2));
        else
            *colour = modulate(texel, k.mr, k.mg, k.mb);
        return texel;
    };
    int x = start;
    __m128i colour;
    if (!p.semi && !wr.check) {
        __m128i transparent = _mm_set1_epi32(-1);
        if constexpr (!Shaded) {
            // Flat or raw: sixteen pixels a step, one modulation and store
            // for the sixteen. The second eight lanes' offsets are the
            // first's plus 8, exactly. Modulated, the last nine to fifteen
            // pixels inside the row are one more step, its lanes past the
            // span's end transparent: they store what was there. (Raw
            // texels cost less as eight and a last block.)
            const __m256i mask16 = _mm256_broadcastsi128_si256(k.mask);
            auto block16 = [&](__m256i keep) __attribute__((always_inline)) {
                const __m256 k0 = _mm256_div_ps(offset, w);
                const __m256 k1 = _mm256_div_ps(_mm256_add_ps(offset, _mm256_load_ps(c.eight)), w);
                offset = _mm256_add_ps(offset, _mm256_load_ps(c.sixteen));
                const __m128i t0 = fetch(lane8(k0, lu, du), lane8(k0, lv, dv));
                const __m128i t1 = fetch(lane8(k1, lu, du), lane8(k1, lv, dv));
                const __m256i texel = _mm256_and_si256(
                    _mm256_inserti128_si256(_mm256_castsi128_si256(t0), t1, 1), keep);
                __m256i colour16;
                if constexpr (Raw)
                    colour16 = _mm256_and_si256(texel, avx2_load8(c.low15));
                else
                    colour16 = modulate16(texel, _mm256_broadcastsi128_si256(k.mr),
                                          _mm256_broadcastsi128_si256(k.mg),
                                          _mm256_broadcastsi128_si256(k.mb), c);
                colour16 = _mm256_or_si256(colour16, mask16);
                __m256i* d = reinterpret_cast<__m256i*>(wr.row + x);
                const __m256i clear = _mm256_cmpeq_epi16(texel, _mm256_setzero_si256());
                if (_mm256_testz_si256(clear, clear)) {
                    _mm256_storeu_si256(d, colour16);
                    transparent = _mm_setzero_si128();
                } else {
                    _mm256_storeu_si256(d, _mm256_blendv_epi8(colour16, _mm256_loadu_si256(d),
                                                              clear));
                    transparent = _mm_and_si128(
                        transparent, _mm_and_si128(_mm256_castsi256_si128(clear),
                                                   _mm256_extracti128_si256(clear, 1)));
                }
            };
            for (; x + 16 <= end; x += 16) block16(_mm256_set1_epi32(-1));
            if (!Raw && end - x > 8 && x + 16 <= wr.width) {
                block16(first_lanes16(end - x));
                x = end;
            }
        }
        for (; x + 8 <= end; x += 8) {
            const __m128i texel = block(std::false_type{}, &colour);
            sw_store8v_run(wr, k, x, texel, colour, &transparent);
        }
        if (x < end && x + 8 <= wr.width) {
            const __m128i texel =
                _mm_and_si128(end - x <= 4 ? block(std::true_type{}, &colour)
                                           : block(std::false_type{}, &colour),
                              sw_first_lanes8v(end - x));
            transparent = _mm_and_si128(transparent, sw_store8v(wr, k, x, texel, colour));
            x = end;
        }
        if (sw_stored_any8v(transparent)) wr.any = true;
    }
    // Blended, mask-checked or at the row's end: pixel by pixel.
    for (; x < end; x += 8) {
        const __m128i texel = block(std::false_type{}, &colour);
        sw_put4v(wr, p, k, x, std::min(8, end - x), texel, colour);
    }
}

// The rows of an affine triangle whose texels come from source (a plain
// 15-bit page or a texel copy) and that no row can write.
template <bool Shaded, bool Raw, class Source>
[[gnu::noinline]] void affine_rows_avx2(const RasterTarget& t, const int* xs,
                                        const AffineRows<Shaded>& ar, const TexturedPixels& pixels,
                                        const Span4Operands& k, Source source) {
    const Avx2Constants& c = avx2_constants_opaque();
    const EightLoads<Source> fetch{source, c};
    RowWriter wr(t, 0);
    // Not always_inline: the walk is built for the baseline, so this can only
    // be inlined once the walk is inlined here.
    ar.walk(t, xs, [&](const AffineRow& r) {
        wr.move_to(t, r.y);
        affine_blocks8<Shaded, Raw>(wr, pixels, k, r, c, fetch);
        wr.finish();
    });
}

#pragma GCC pop_options
#endif

// An affine, unfiltered span [start, end) of a row whose left end lx has the
// attributes l and whose width adds d, four pixels at a time; one loop per
// shading, depth and raw-or-modulated texels. An ordered span, one that may
// overwrite its own texels, fetches and writes pixel by pixel, in order.
template <bool Shaded, int Depth, bool Raw>
void affine_span(RowWriter& wr, const TexelSource& src, const TexturedPixels& p, int start,
                 int end, int lx, float width, const float* l, const float* d) {
    for (int x = start; x < end; ++x) {
        const float kk = static_cast<float>(x - lx) / width;
        const u16 t = src.fetch_as<Depth>(trunc_coord(l[A_U] + kk * d[A_U]) & 255,
                                          trunc_coord(l[A_V] + kk * d[A_V]) & 255);
        if constexpr (Shaded)
            wr.put_textured(x, t, clamp31(trunc_coord(l[A_R] + kk * d[A_R])),
                            clamp31(trunc_coord(l[A_G] + kk * d[A_G])),
                            clamp31(trunc_coord(l[A_B] + kk * d[A_B])), Raw, p.semi);
        else
            wr.put_textured(x, t, p.mr, p.mg, p.mb, Raw, p.semi);
    }
}

// Any span, pixel by pixel: perspective weights and the bilinear filter.
template <bool Shaded, bool Perspective>
void general_span(RowWriter& wr, const TexelSource& src, const TexturedPixels& p,
                  const TexturedTri& tt, float offset, int start, int end, int lx, float width,
                  const float* l, const float* d) {
    const bool filter = sw.filter_on != 0;
    for (int x = start; x < end; ++x) {
        const float k = static_cast<float>(x - lx) / width;
        float u = l[A_U] + k * d[A_U];
        float v = l[A_V] + k * d[A_V];
        if constexpr (Perspective) {
            const float w = l[A_W] + k * d[A_W];
            if (w > 1e-12) {
                u = (l[A_UW] + k * d[A_UW]) / w;
                v = (l[A_VW] + k * d[A_VW]) / w;
            }
        }
        const u16 texel =
            filter ? sw_fetch_texel_filtered(u + offset, v + offset, tt.texpage, tt.clut_x,
                                             tt.clut_y)
                   : src.fetch(trunc_coord(u) & 255, trunc_coord(v) & 255);
        if (texel == 0) continue;
        if constexpr (Shaded) {
            const int cr = clamp31(trunc_coord(l[A_R] + k * d[A_R]));
            const int cg = clamp31(trunc_coord(l[A_G] + k * d[A_G]));
            const int cb = clamp31(trunc_coord(l[A_B] + k * d[A_B]));
            wr.put_textured(x, texel, cr, cg, cb, p.raw, p.semi);
        } else {
            wr.put_textured(x, texel, p.mr, p.mg, p.mb, p.raw, p.semi);
        }
    }
}

// Attributes of a row's left end (l) and their change across its width (d),
// from the long edge's and the short edge's values; false when the clipped
// span [start, end) is empty.
struct TexturedRow {
    float l[A_COUNT] = {}, d[A_COUNT] = {};  // unused slots stay 0
    int lx, start, end;
    float width;
};

template <int Count, bool Shaded>
inline bool textured_row(const RasterTarget& t, const TexturedTri& tt, const Tri& tri, int y,
                         int xa, int xb, bool upper, TexturedRow* row) {
    const bool long_left = xa <= xb;
    const int lx = long_left ? xa : xb, rx = long_left ? xb : xa;
    if (!clip_span(t, lx, rx, &row->start, &row->end)) return false;
    const RowFractions f = row_fractions(tri, y, upper);
    for (int i = 0; i < Count; ++i) {
        if (!Shaded && i >= A_R && i <= A_B) continue;
        const float top = tt.attr[tri.t][i];
        const float va = top + f.p * (tt.attr[tri.b][i] - top);
        const float s = tt.attr[f.s][i];
        const float vb = s + f.n * (tt.attr[f.e][i] - s);
        row->l[i] = long_left ? va : vb;
        row->d[i] = (long_left ? vb : va) - row->l[i];
    }
    row->lx = lx;
    row->width = static_cast<float>(rx - lx);
    return true;
}

#if defined(__SSE2__)
// The texels one triangle samples, copied out of VRAM once so that its spans
// address them as (v & 255) * 256 + (u & 255): 4- and 8-bit CLUT indices as
// bytes, 15-bit texels as they are. Only the rectangle of coordinates the
// triangle can reach is filled; a triangle may use its copy only while no
// row of it can write its page or CLUT, and only without a texture window.
// A lane past a span's end may read a byte another triangle left, never
// written to a pixel: each depth has its own array, so a 4-bit lane's index
// stays below 16 and inside its CLUT.
struct TexelCopy {
    alignas(16) u8 index4[256 * 256];
    alignas(16) u8 index8[256 * 256];
    alignas(16) u16 texel15[256 * 256];
    alignas(16) u16 modulated_clut[256];
};
TexelCopy texel_copy;

// The CLUT under the triangle's flat modulation for spans that neither blend
// nor check the mask: an entry is its modulated colour with bit 15 set, or 0
// where the entry is transparent, so the raw spans' transparency test and
// colour give the modulated pixel.
template <int Depth>
const u16* modulate_clut(const Span4Operands& k) {
    constexpr int entries = Depth == 1 ? 256 : 16;
    u16* out = texel_copy.modulated_clut;
    for (int i = 0; i < entries; i += 8) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.clut + i));
        const __m128i opaque =
            _mm_andnot_si128(_mm_cmpeq_epi16(t, _mm_setzero_si128()), _mm_set1_epi16(-0x8000));
        _mm_store_si128(reinterpret_cast<__m128i*>(out + i),
                        _mm_or_si128(sw_modulate4v(t, k.mr, k.mg, k.mb), opaque));
    }
    return out;
}

// Coordinates [first, first + count) mod 256 that interpolation between the
// three (whole) vertex values can reach: while the values are small, single
// precision stays well within a texel of them, so truncation toward zero
// lands at most one below a positive smallest value or one above a negative
// largest one.
struct CoordRange {
    int first, count;
};

inline CoordRange coord_range(float a, float b, float c) {
    const float lo = std::min({a, b, c}), hi = std::max({a, b, c});
    if (!(lo > -65536.0f && hi < 65536.0f) || hi - lo > 250.0f) return {0, 256};
    const int first = static_cast<int>(lo) - (lo >= 1.0f ? 1 : 0);
    const int last = static_cast<int>(hi) + (hi < 0.0f ? 1 : 0);
    return {first & 255, last - first + 1};
}

// Copies n bytes, 16 at a time, the last 16 overlapping the ones before.
inline void copy_bytes(u8* dst, const u8* src, int n) {
    auto move16 = [&](int i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    };
    if (n >= 16) {
        int i = 0;
        for (; i + 32 < n; i += 32) {
            move16(i);
            move16(i + 16);
        }
        if (i + 16 < n) move16(i);
        move16(n - 16);
        return;
    }
    for (int i = 0; i < n; ++i) dst[i] = src[i];
}

// Column runs of a texel copy's rows: bytes [dst, dst + n) of a copy row
// come from bytes [src, src + n) of the page's VRAM row (4-bit: copy bytes
// 2 src ... from the nibbles of bytes src ...).
struct CopyRuns {
    struct Run {
        int dst, src, n;
    } run[4];
    int count = 0;
};

template <int Depth>
CopyRuns copy_runs(const TexelSource& src, CoordRange us) {
    CopyRuns runs;
    const int split = std::min(us.count, 256 - us.first);
    const int c0[2] = {us.first, 0}, n[2] = {split, us.count - split};
    for (int i = 0; i < 2 && n[i] > 0; ++i) {
        if constexpr (Depth == 0) {
            // Texels 2j and 2j + 1 are the low and high nibble of byte j; a
            // 4-bit page's 128 bytes never wrap.
            const int first = c0[i] >> 1, last = (c0[i] + n[i] - 1) >> 1;
            runs.run[runs.count++] = {2 * first, src.column * 2 + first, last - first + 1};
        } else {
            // An 8-bit texel c is byte c of the page, a 15-bit one bytes 2c and
            // 2c + 1; the page may wrap past column 1023.
            constexpr int size = Depth == 2 ? 2 : 1;
            const int at = (src.column * 2 + c0[i] * size) & 2047, bytes = n[i] * size;
            const int first = std::min(bytes, 2048 - at);
            runs.run[runs.count++] = {c0[i] * size, at, first};
            if (first < bytes) runs.run[runs.count++] = {c0[i] * size + first, 0, bytes - first};
        }
    }
    return runs;
}

// Decodes n bytes of 4-bit texels into 2n bytes, 16 at a time where they
// stay inside the page's 128 bytes (from offset `at` of it).
inline void decode_nibbles(u8* dst, const u8* src, int n, int at) {
    const __m128i low = _mm_set1_epi8(0x0F);
    int i = 0;
    for (; i < n && at + i + 16 <= 128; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i lo = _mm_and_si128(b, low);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_unpacklo_epi8(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i + 16), _mm_unpackhi_epi8(lo, hi));
    }
    for (; i < n; ++i) {
        dst[2 * i] = static_cast<u8>(src[i] & 15);
        dst[2 * i + 1] = static_cast<u8>(src[i] >> 4);
    }
}

// Fills the copy of the depth's texels over the ranges us and vs; returns it.
template <int Depth>
const void* fill_texel_copy(const TexelSource& src, CoordRange us, CoordRange vs) {
    u8* base = Depth == 2 ? reinterpret_cast<u8*>(texel_copy.texel15)
               : Depth == 1 ? texel_copy.index8
                            : texel_copy.index4;
    constexpr int stride = Depth == 2 ? 512 : 256;
    const CopyRuns runs = copy_runs<Depth>(src, us);
    const u8* page = reinterpret_cast<const u8*>(src.vram) +
                     static_cast<std::size_t>(src.page_row) * 2048;
    const int column_bytes = src.column * 2;
    for (int i = 0; i < vs.count; ++i) {
        const int r = (vs.first + i) & 255;
        u8* out = base + static_cast<std::size_t>(r) * stride;
        const u8* in = page + static_cast<std::size_t>(r) * 2048;
        for (int j = 0; j < runs.count; ++j) {
            const CopyRuns::Run& run = runs.run[j];
            if constexpr (Depth == 0)
                decode_nibbles(out + run.dst, in + run.src, run.n, run.src - column_bytes);
            else
                copy_bytes(out + run.dst, in + run.src, run.n);
        }
    }
    return base;
}

// About the pixels a triangle covers in the target: its area, at most its
// clipped box.
inline s64 triangle_pixels(const int* xs, const int* ys, const RasterTarget& t) {
    const s64 area2 = std::abs(static_cast<s64>(xs[1] - xs[0]) * (ys[2] - ys[0]) -
                               static_cast<s64>(xs[2] - xs[0]) * (ys[1] - ys[0]));
    const s64 w = std::min(std::max({xs[0], xs[1], xs[2]}), t.clip_right + 1) -
                  std::max(std::min({xs[0], xs[1], xs[2]}), t.clip_left);
    const s64 h = std::min(std::max({ys[0], ys[1], ys[2]}), t.clip_bottom + 1) -
                  std::max(std::min({ys[0], ys[1], ys[2]}), t.clip_top);
    return w <= 0 || h <= 0 ? 0 : std::min(area2 / 2, w * h);
}

// Whether copying the texels pays against the pixels it serves.
template <int Depth>
bool texel_copy_pays(CoordRange us, CoordRange vs, s64 pixels) {
    // Sixteenths of an instruction, as measured on the depth benchmarks: a
    // row of the copy costs about 32 plus 0.6 a texel (0.3 for 8-bit), and a
    // pixel saves about 7 (3 for 15-bit) against the general four-pixel
    // fetch.
    constexpr int per_texel = Depth == 1 ? 5 : 10;
    constexpr int saved_per_pixel = Depth == 2 ? 48 : 112;
    const s64 cost = static_cast<s64>(vs.count) * (512 + us.count * per_texel);
    return cost < pixels * saved_per_pixel;
}
#endif

// The affine, unfiltered triangles: everything but the rows is resolved once
// per triangle, and a row is ordered only when the triangle's box meets the
// texture page or the CLUT on the texture's own VRAM.
template <bool Shaded, int Depth, bool Raw>
void raster_affine(const RasterTarget& t, const int* xs, const int* ys, const TexturedTri& tt,
                   const TexelSource& src, const TexturedPixels& pixels) {
#if defined(__SSE2__)
    const Span4Operands k(src, pixels, sw_mask_bit());
    const AffineRows<Shaded> ar(tt, ys);
#else
    constexpr int count = Shaded ? A_B + 1 : A_V + 1;
#endif
    // A CLUT wrapping past column 1023 takes the pixel-by-pixel rows.
    const bool all_ordered = !sw_clut_contiguous<Depth>(src);
    bool may_order = t.pixels == src.vram;  // the target is the texture's own VRAM
    if (may_order && !all_ordered) {
        // One column of margin either side of the edges' rounding.
        const int x0 = std::max(std::min({xs[0], xs[1], xs[2]}) - 1, t.clip_left);
        const int x1 = std::min(std::max({xs[0], xs[1], xs[2]}) + 2, t.clip_right + 1);
        const int y0 = std::max(std::min({ys[0], ys[1], ys[2]}), t.clip_top);
        const int y1 = std::min(std::max({ys[0], ys[1], ys[2]}), t.clip_bottom);
        may_order = x0 < x1 && y0 <= y1 && sw_reads_vram_span<Depth>(src, y0, y1, x0, x1);
    }
#if defined(__SSE2__)
    // A plain page's 15-bit texels cost no less from a copy.
    const bool plain = sw_page_plain<Depth>(src);
    // Unordered rows without a texture window read their texels from a copy
    // where it pays.
    if (!may_order && !all_ordered && !sw.tw_mask_x && !sw.tw_mask_y && !(Depth == 2 && plain)) {
        const CoordRange us = coord_range(tt.attr[0][A_U], tt.attr[1][A_U], tt.attr[2][A_U]);
        const CoordRange vs = coord_range(tt.attr[0][A_V], tt.attr[1][A_V], tt.attr[2][A_V]);
        const s64 covered = triangle_pixels(xs, ys, t);
        if (texel_copy_pays<Depth>(us, vs, covered)) {
            const void* copy = fill_texel_copy<Depth>(src, us, vs);
            auto rows = [&](auto raw, const u16* clut) {
#if SW_AVX2
                if (sw_avx2_on()) {
                    affine_rows_avx2<Shaded, decltype(raw)::value>(
                        t, xs, ar, pixels, k, CopySource<Depth>{copy, clut});
                    return;
                }
#endif
                auto fetch = [copy, clut](__m128i u, __m128i v) __attribute__((always_inline)) {
                    return sw_fetch4c<Depth>(copy, clut, u, v);
                };
                affine_rows_sse2<Shaded, decltype(raw)::value>(t, xs, ar, pixels, k, fetch);
            };
            // Flat modulation of an opaque CLUT is the raw spans over a
            // modulated CLUT where it pays (8-bit: 256 entries).
            if constexpr (!Shaded && !Raw && Depth != 2) {
                if (!pixels.semi && (Depth == 0 || covered >= 256)) {
                    rows(std::true_type{}, modulate_clut<Depth>(k));
                    return;
                }
            }
            rows(std::integral_constant<bool, Raw>{}, k.clut);
            return;
        }
    }
    // Without ordered rows and with the page's plain rows, the texels come
    // straight from the page.
    if (!may_order && !all_ordered && plain) {
#if SW_AVX2
        if constexpr (Depth == 2) {
            if (sw_avx2_on()) {
                affine_rows_avx2<Shaded, Raw>(t, xs, ar, pixels, k,
                                              Plain15Source{sw_page_base(src)});
                return;
            }
        }
#endif
        const u16* page = sw_page_base(src);
        const u16* clut = k.clut;
        auto fetch = [page, clut](__m128i u, __m128i v) __attribute__((always_inline)) {
            return sw_fetch4p<Depth>(page, clut, u, v);
        };
        affine_rows_sse2<Shaded, Raw>(t, xs, ar, pixels, k, fetch);
        return;
    }
    RowWriter wr(t, 0);
    ar.walk(t, xs, [&](const AffineRow& r) {
        const int y = r.y;
        wr.move_to(t, y);
        if (all_ordered || (may_order && sw_reads_vram_span<Depth>(src, y, y, r.start, r.end))) {
            // Slots u, v, r, g, b as the per-pixel rule indexes them.
            alignas(16) float l[8], d[8];
            _mm_store_ps(l, r.la);
            _mm_store_ps(l + 4, r.lb);
            _mm_store_ps(d, r.da);
            _mm_store_ps(d + 4, r.db);
            affine_span<Shaded, Depth, Raw>(wr, src, pixels, r.start, r.end, r.lx, r.width, l, d);
        } else {
            affine_blocks<Shaded, Raw>(
                wr, pixels, k, r, [&](__m128i u, __m128i v) __attribute__((always_inline)) {
                    return sw_fetch4v<Depth>(src, k, u, v);
                });
        }
        wr.finish();
    });
#else
    walk_triangle(t, xs, ys, [&](const Tri& tri, int y, int xa, int xb, bool upper) {
        TexturedRow r;
        if (!textured_row<count, Shaded>(t, tt, tri, y, xa, xb, upper, &r)) return;
        RowWriter wr(t, y);
        affine_span<Shaded, Depth, Raw>(wr, src, pixels, r.start, r.end, r.lx, r.width, r.l, r.d);
        wr.finish();
    });
#endif
}

template <bool Shaded, bool Perspective>
void raster_textured(const RasterTarget& t, const int* xs, const int* ys, const TexturedTri& tt) {
    constexpr int count = Perspective ? A_COUNT : (Shaded ? A_B + 1 : A_V + 1);
    const TexelSource src(tt.texpage, tt.clut_x, tt.clut_y);
    // A modulation of 16 (128 in the command) leaves every channel as it is.
    const bool neutral = !Shaded && sw.mod_r == 16 && sw.mod_g == 16 && sw.mod_b == 16;
    const TexturedPixels pixels{sw.mod_r, sw.mod_g, sw.mod_b, tt.raw || neutral,
                                sw.semi_enabled != 0};
    if (!Perspective && !sw.filter_on) {
        sw_with_depth(src, [&](auto depth) {
            constexpr int D = decltype(depth)::value;
            if (pixels.raw)
                raster_affine<Shaded, D, true>(t, xs, ys, tt, src, pixels);
            else
                raster_affine<Shaded, D, false>(t, xs, ys, tt, src, pixels);
        });
        return;
    }
    const float offset = sw_filter_offset(t.scale);
    walk_triangle(t, xs, ys, [&](const Tri& tri, int y, int xa, int xb, bool upper) {
        TexturedRow r;
        if (!textured_row<count, Shaded>(t, tt, tri, y, xa, xb, upper, &r)) return;
        RowWriter wr(t, y);
        general_span<Shaded, Perspective>(wr, src, pixels, tt, offset, r.start, r.end, r.lx,
                                          r.width, r.l, r.d);
        wr.finish();
    });
}

void sw_raster_textured_triangle(const RasterTarget& t, const int* xs, const int* ys,
                                 const TexturedTri& tt) {
    if (tt.perspective)
        raster_textured<false, true>(t, xs, ys, tt);
    else
        raster_textured<false, false>(t, xs, ys, tt);
}

void sw_raster_textured_shaded_triangle(const RasterTarget& t, const int* xs, const int* ys,
                                        const TexturedTri& tt) {
    if (tt.perspective)
        raster_textured<true, true>(t, xs, ys, tt);
    else
        raster_textured<true, false>(t, xs, ys, tt);
}

// ---- targets ----

// Runs a triangle rasterizer on the native, scaled and wide targets, then
// consumes the one-shot precise vertices and weights.
template <class Draw>
void each_target(const int* xs, const int* ys, Draw&& draw) {
    if (!sw.vram) return;  // nothing attached: nothing to draw or to sample
    draw(sw_native_target(), xs, ys);
    RasterTarget t;
    const int s = sw.scale;
    const bool precise = sw.subpixel_on != 0;
    if (sw_scaled_target(&t)) {
        int tx[3], ty[3];
        for (int k = 0; k < 3; ++k) {
            tx[k] = precise ? sw_round_precise(sw.subpixel_x[k], s) : xs[k] * s;
            ty[k] = precise ? sw_round_precise(sw.subpixel_y[k], s) : ys[k] * s;
        }
        draw(t, tx, ty);
    }
    if (sw_wide_target(&t)) {
        const int o = sw_wide_offset();
        const bool stretch = !precise && sw_stretch_applies();
        int tx[3], ty[3];
        for (int k = 0; k < 3; ++k) {
            if (precise) {
                tx[k] = sw_round_precise(sw.subpixel_x[k], s) + o * s;
                ty[k] = sw_round_precise(sw.subpixel_y[k], s);
            } else {
                tx[k] = ((stretch ? sw_stretch_x(xs[k]) : xs[k]) + o) * s;
                ty[k] = ys[k] * s;
            }
        }
        draw(t, tx, ty);
    }
}

void consume_one_shot() { sw.subpixel_on = sw.vertex_w_on = 0; }

bool collinear(const int* xs, const int* ys) {
    return static_cast<s64>(xs[1] - xs[0]) * (ys[2] - ys[0]) ==
           static_cast<s64>(xs[2] - xs[0]) * (ys[1] - ys[0]);
}

void draw_textured(const int* xs, const int* ys, const int* us, const int* vs, const int* rgb,
                   u16 clut_x, u16 clut_y, u16 texpage, int raw) {
    if (collinear(xs, ys)) {
        consume_one_shot();
        return;
    }
    if (sw.filter_on) sw_filter_uv_bounds(xs, ys, us, vs);
    TexturedTri tt{};
    tt.shaded = rgb != nullptr;
    tt.perspective = sw.vertex_w_on != 0;
    tt.clut_x = clut_x;
    tt.clut_y = clut_y;
    tt.texpage = texpage;
    tt.raw = raw;
    for (int k = 0; k < 3; ++k) {
        float* a = tt.attr[k];
        a[A_U] = static_cast<float>(us[k]);
        a[A_V] = static_cast<float>(vs[k]);
        if (rgb) {
            a[A_R] = static_cast<float>((rgb[k] >> 3) & 0x1F);
            a[A_G] = static_cast<float>((rgb[k] >> 11) & 0x1F);
            a[A_B] = static_cast<float>((rgb[k] >> 19) & 0x1F);
        }
        if (tt.perspective) {
            const float w = sw.vertex_w[k];
            a[A_W] = w;
            a[A_UW] = a[A_U] * w;
            a[A_VW] = a[A_V] * w;
        }
    }
    each_target(xs, ys, [&](const RasterTarget& t, const int* tx, const int* ty) {
        if (tt.shaded)
            sw_raster_textured_shaded_triangle(t, tx, ty, tt);
        else
            sw_raster_textured_triangle(t, tx, ty, tt);
    });
    consume_one_shot();
}

}  // namespace

// ---- filter ----

void sw_set_uv_bounds(int min_u, int max_u, int min_v, int max_v) {
    if ((min_u ^ max_u) >= 256) {
        sw.uv_min_u = 0;
        sw.uv_max_u = 255;
    } else {
        sw.uv_min_u = min_u & 255;
        sw.uv_max_u = max_u & 255;
    }
    if ((min_v ^ max_v) >= 256) {
        sw.uv_min_v = 0;
        sw.uv_max_v = 255;
    } else {
        sw.uv_min_v = min_v & 255;
        sw.uv_max_v = max_v & 255;
    }
}

void sw_filter_uv_bounds(const int* xs, const int* ys, const int* us, const int* vs) {
    const s64 area = static_cast<s64>(xs[1] - xs[0]) * (ys[2] - ys[0]) -
                     static_cast<s64>(xs[2] - xs[0]) * (ys[1] - ys[0]);
    int lo[2], hi[2];
    const int* coords[2] = {us, vs};
    for (int i = 0; i < 2; ++i) {
        const int* c = coords[i];
        lo[i] = std::min({c[0], c[1], c[2]});
        hi[i] = std::max({c[0], c[1], c[2]});
        if (sw.vertex_w_on) continue;
        const s64 nx = static_cast<s64>(c[0]) * (ys[1] - ys[2]) +
                       static_cast<s64>(c[1]) * (ys[2] - ys[0]) +
                       static_cast<s64>(c[2]) * (ys[0] - ys[1]);
        const s64 ny = static_cast<s64>(c[0]) * (xs[2] - xs[1]) +
                       static_cast<s64>(c[1]) * (xs[0] - xs[2]) +
                       static_cast<s64>(c[2]) * (xs[1] - xs[0]);
        s64 d = nx == 0 ? ny : (ny != 0 ? 0 : nx);
        if (area < 0) d = -d;
        if (d > 0 && hi[i] > lo[i]) hi[i] -= 1;
        if (d < 0 && hi[i] > lo[i]) lo[i] += 1;
    }
    sw_set_uv_bounds(lo[0], hi[0], lo[1], hi[1]);
}

u16 sw_fetch_texel_filtered(float su, float sv, u16 texpage, u16 clut_x, u16 clut_y) {
    const float fl_u = std::floor(su), fl_v = std::floor(sv);
    const int fu = trunc_coord((su - fl_u) * 256.0f), fv = trunc_coord((sv - fl_v) * 256.0f);
    int u0 = trunc_coord(fl_u) & 255, v0 = trunc_coord(fl_v) & 255;
    int u1 = (fu < 128 ? u0 - 1 : u0 + 1) & 255, v1 = (fv < 128 ? v0 - 1 : v0 + 1) & 255;
    if (!sw.tw_mask_x && !sw.tw_mask_y) {
        auto bound = [](int c, int lo, int hi) { return c < lo ? lo : std::min(c, hi); };
        u0 = bound(u0, sw.uv_min_u, sw.uv_max_u);
        u1 = bound(u1, sw.uv_min_u, sw.uv_max_u);
        v0 = bound(v0, sw.uv_min_v, sw.uv_max_v);
        v1 = bound(v1, sw.uv_min_v, sw.uv_max_v);
    }
    const TexelSource src(texpage, clut_x, clut_y);
    const u16 base = src.fetch(u0, v0);
    if (base == 0) return 0;
    const u16 texels[4] = {base, src.fetch(u1, v0), src.fetch(u0, v1), src.fetch(u1, v1)};
    const int du = std::min(std::abs(fu - 128), 128), dv = std::min(std::abs(fv - 128), 128);
    const int weights[4] = {(256 - du) * (256 - dv), du * (256 - dv), (256 - du) * dv, du * dv};
    int total = 0, masked = 0, r = 0, g = 0, b = 0;
    for (int i = 0; i < 4; ++i) {
        const int w = i == 0 || texels[i] != 0 ? weights[i] : 0;
        total += w;
        if (texels[i] & 0x8000) masked += w;
        r += ch_r(texels[i]) * w;
        g += ch_g(texels[i]) * w;
        b += ch_b(texels[i]) * w;
    }
    return static_cast<u16>(rgb15(r / total, g / total, b / total) |
                            (2 * masked >= total ? 0x8000 : 0));
}

// ---- slots ----

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    each_target(xs, ys, [&](const RasterTarget& t, const int* tx, const int* ty) {
        sw_raster_flat_triangle(t, tx, ty, colour);
    });
    consume_one_shot();
}

void sw_draw_shaded_triangle(int x0, int y0, int c0, int x1, int y1, int c1, int x2, int y2,
                             int c2) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const u16 cs[3] = {static_cast<u16>(c0), static_cast<u16>(c1), static_cast<u16>(c2)};
    each_target(xs, ys, [&](const RasterTarget& t, const int* tx, const int* ty) {
        sw_raster_shaded_triangle(t, tx, ty, cs);
    });
    consume_one_shot();
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, u16 clut_x, u16 clut_y,
                               u16 texpage) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2},
              vs[3] = {v0, v1, v2};
    draw_textured(xs, ys, us, vs, nullptr, clut_x, clut_y, texpage, sw.raw_texture);
}

void sw_draw_textured_shaded_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1,
                                      int u1, int v1, int c1, int x2, int y2, int u2, int v2,
                                      int c2, u16 clut_x, u16 clut_y, u16 texpage, int raw) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2},
              vs[3] = {v0, v1, v2}, cs[3] = {c0, c1, c2};
    draw_textured(xs, ys, us, vs, cs, clut_x, clut_y, texpage, raw);
}
