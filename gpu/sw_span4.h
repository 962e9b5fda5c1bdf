// Four-pixel steps of the software rasterizer's textured spans: texel
// addressing, modulation and writes of four neighbouring pixels at a time,
// each giving exactly the per-pixel rule's result. Nothing outside gpu/sw_*
// includes this.
#pragma once

#include "gpu/sw_internal.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline int sw_clamp31(int v) { return v < 0 ? 0 : v > 31 ? 31 : v; }

// Modulation and blending of one textured primitive.
struct TexturedPixels {
    int mr, mg, mb, raw;
    bool semi;
};

#if defined(__SSE2__)
// The operands of the four-pixel steps of one primitive, broadcast once for a
// whole span: the texture window and page of its texel source (each lane's
// u and v masked to 0..255 first), its CLUT's first entry, its flat
// modulation (green and blue in the scales sw_modulate4v takes) and the mask
// bit.
struct Span4Operands {
    __m128i u_and, u_or, v_and, v_or, page_row, column;
    __m128i mr, mg, mb, mask;
    const u16* clut;
    Span4Operands(const TexelSource& src, const TexturedPixels& p, u16 mask_bit)
        : u_and(_mm_set1_epi32(src.u_and & 255)),
          u_or(_mm_set1_epi32(src.u_or)),
          v_and(_mm_set1_epi32(src.v_and & 255)),
          v_or(_mm_set1_epi32(src.v_or)),
          page_row(_mm_set1_epi32(src.page_row)),
          column(_mm_set1_epi32(src.column)),
          mr(_mm_set1_epi16(static_cast<short>(p.mr))),
          mg(_mm_set1_epi16(static_cast<short>(p.mg << 7))),
          mb(_mm_set1_epi16(static_cast<short>(p.mb << 2))),
          mask(_mm_set1_epi16(static_cast<short>(mask_bit))),
          clut(src.clut + (src.clut_x & 1023)) {}
};
#else
struct Span4Operands {
    Span4Operands(const TexelSource&, const TexturedPixels&, u16) {}
};
#endif

// Whether the CLUT of a 4- or 8-bit source lies in one row without wrapping
// past column 1023, as the four-pixel steps need.
template <int Depth>
inline bool sw_clut_contiguous(const TexelSource& src) {
    return Depth == 2 || (src.clut_x & 1023) + (Depth == 1 ? 256 : 16) <= 1024;
}

#if defined(__SSE2__)
// The VRAM words at four lanes of word offsets from base (unsigned lanes
// index without sign extension), in the low four 16-bit lanes.
[[gnu::always_inline]] inline __m128i sw_gather4v(const u16* base, __m128i at) {
    auto lane = [](__m128i x) { return static_cast<u32>(_mm_cvtsi128_si32(x)); };
    __m128i words = _mm_cvtsi32_si128(base[lane(at)]);
    words = _mm_insert_epi16(words, base[lane(_mm_shuffle_epi32(at, 1))], 1);
    words = _mm_insert_epi16(words, base[lane(_mm_shuffle_epi32(at, 2))], 2);
    return _mm_insert_epi16(words, base[lane(_mm_shuffle_epi32(at, 3))], 3);
}

// The texels of four 4- or 8-bit words fetched for the lanes' u (only the
// low bits of u count): each word's index through the contiguous CLUT.
template <int Depth>
[[gnu::always_inline]] inline __m128i sw_clut4v(__m128i words, __m128i u, const u16* clut) {
    // The index at bit s = bits * (u & (texels - 1)) of each word: times
    // 2^(16 - bits - s) it moves to the top bits. 2^n is built in the
    // exponent field of a float.
    constexpr int step = Depth == 1 ? 1 : 2;  // texels per word: 1 << step
    constexpr int bits = 16 >> step;
    const __m128i sub = _mm_and_si128(u, _mm_set1_epi32((1 << step) - 1));
    const __m128i n = _mm_sub_epi32(_mm_set1_epi32(127 + 16 - bits), _mm_slli_epi32(sub, 4 - step));
    const __m128i scale = _mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(n, 23)));
    const __m128i index =
        _mm_srli_epi16(_mm_mullo_epi16(words, _mm_packs_epi32(scale, scale)), 16 - bits);
    auto entry = [&](int j) { return clut[static_cast<u32>(_mm_extract_epi16(index, j))]; };
    __m128i t = _mm_cvtsi32_si128(entry(0));
    t = _mm_insert_epi16(t, entry(1), 1);
    t = _mm_insert_epi16(t, entry(2), 2);
    return _mm_insert_epi16(t, entry(3), 3);
}

// Texels of four lanes of coordinates, as TexelSource::fetch_as: the window,
// page and word addressing as vectors, then four loads (and four loads from
// the contiguous CLUT) into the low four 16-bit lanes. A lane's coordinate
// may be any int; only its low 8 bits count. Lanes past a span's end fetch
// in-range texels that are never written.
template <int Depth>
[[gnu::always_inline]] inline __m128i sw_fetch4v(const TexelSource& src, const Span4Operands& k,
                                                 __m128i u, __m128i v) {
    // (u & 255 & u_and) | u_or is the window's (u & 255 & ~mask) | offset;
    // v stays below 256 and the page row is 0 or 256, so rows never wrap.
    u = _mm_or_si128(_mm_and_si128(u, k.u_and), k.u_or);
    v = _mm_or_si128(_mm_and_si128(v, k.v_and), k.v_or);
    const __m128i row = _mm_slli_epi32(_mm_add_epi32(v, k.page_row), 10);
    constexpr int step = Depth == 2 ? 0 : Depth == 1 ? 1 : 2;  // texels per word: 1 << step
    const __m128i word = _mm_srli_epi32(u, step);
    const __m128i column = _mm_and_si128(_mm_add_epi32(word, k.column), _mm_set1_epi32(1023));
    const __m128i words = sw_gather4v(src.vram, _mm_add_epi32(row, column));
    if constexpr (Depth == 2)
        return words;
    else
        return sw_clut4v<Depth>(words, u, k.clut);
}

// Whether a source's texels are its page's plain rows, as sw_fetch4p reads
// them: no texture window, and a page that does not wrap past column 1023.
template <int Depth>
inline bool sw_page_plain(const TexelSource& src) {
    constexpr int page_columns = Depth == 2 ? 256 : Depth == 1 ? 128 : 64;
    return src.u_and == -1 && src.v_and == -1 && src.column + page_columns <= 1024;
}

// The page's first word for sw_fetch4p.
inline const u16* sw_page_base(const TexelSource& src) {
    return src.vram + static_cast<std::size_t>(src.page_row) * 1024 + src.column;
}

// sw_fetch4v for a source whose page is plain (sw_page_plain): the word of
// (u, v) is (v & 255) * 1024 + (u & 255) / texels-per-word from the page's
// first word.
template <int Depth>
[[gnu::always_inline]] inline __m128i sw_fetch4p(const u16* page, const u16* clut, __m128i u,
                                                 __m128i v) {
    constexpr int step = Depth == 2 ? 0 : Depth == 1 ? 1 : 2;
    const __m128i c255 = _mm_set1_epi32(255);
    const __m128i row = _mm_slli_epi32(_mm_and_si128(v, c255), 10);
    const __m128i uu = _mm_and_si128(u, c255);
    const __m128i words = sw_gather4v(page, _mm_or_si128(row, _mm_srli_epi32(uu, step)));
    if constexpr (Depth == 2)
        return words;
    else
        return sw_clut4v<Depth>(words, u, clut);
}

// Texels of four lanes of coordinates from a triangle's texel copy (see
// TexelCopy): the byte or texel at (v & 255) * 256 + (u & 255), a byte
// through the CLUT. Only the low 16 bits of each 32-bit lane's address
// count, so the shift of v's low half and the AND of u give it whole.
template <int Depth>
[[gnu::always_inline]] inline __m128i sw_fetch4c(const void* copy, const u16* clut, __m128i u,
                                                 __m128i v) {
    const __m128i at = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_and_si128(u, _mm_set1_epi32(255)));
    auto lane = [&](int j) { return static_cast<u32>(_mm_extract_epi16(at, 2 * j)); };
    if constexpr (Depth == 2) {
        const u16* t = static_cast<const u16*>(copy);
        __m128i r = _mm_cvtsi32_si128(t[lane(0)]);
        r = _mm_insert_epi16(r, t[lane(1)], 1);
        r = _mm_insert_epi16(r, t[lane(2)], 2);
        return _mm_insert_epi16(r, t[lane(3)], 3);
    } else {
        const u8* b = static_cast<const u8*>(copy);
        __m128i r = _mm_cvtsi32_si128(clut[b[lane(0)]]);
        r = _mm_insert_epi16(r, clut[b[lane(1)]], 1);
        r = _mm_insert_epi16(r, clut[b[lane(2)]], 2);
        return _mm_insert_epi16(r, clut[b[lane(3)]], 3);
    }
}

// Modulated colours of four texels (low 15 bits) by the channel lanes r,
// g << 7 and b << 2 (r, g and b each 0..31): each channel is (c * m) >> 4
// clamped to 31. Green and blue stay in place, where the high half of the
// 32-bit product (c << 5) * (g << 7) or (c << 10) * (b << 2) is (c * m) >> 4.
// The channel masks are the caller's lanes of 31, 31 << 5 and 31 << 10.
[[gnu::always_inline]] inline __m128i sw_modulate4v(__m128i t, __m128i r, __m128i g7, __m128i b2,
                                                    __m128i c31, __m128i g_mask,
                                                    __m128i b_mask) {
    const __m128i mr = _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(t, c31), r), 4);
    const __m128i mg = _mm_mulhi_epu16(_mm_and_si128(t, g_mask), g7);
    const __m128i mb = _mm_mulhi_epu16(_mm_and_si128(t, b_mask), b2);
    return _mm_or_si128(_mm_min_epi16(mr, c31),
                        _mm_or_si128(_mm_slli_epi16(_mm_min_epi16(mg, c31), 5),
                                     _mm_slli_epi16(_mm_min_epi16(mb, c31), 10)));
}
[[gnu::always_inline]] inline __m128i sw_modulate4v(__m128i t, __m128i r, __m128i g7,
                                                    __m128i b2) {
    return sw_modulate4v(t, r, g7, b2, _mm_set1_epi16(31), _mm_set1_epi16(31 << 5),
                         _mm_set1_epi16(31 << 10));
}

// A colour channel's eight 32-bit lanes (lo, then hi) as 16-bit lanes
// clamped to 0..31; the saturating pack keeps INT_MIN and other
// out-of-range values at the clamp's ends.
[[gnu::always_inline]] inline __m128i sw_channel8v(__m128i lo, __m128i hi) {
    return _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(lo, hi), _mm_setzero_si128()),
                         _mm_set1_epi16(31));
}
// The same for four lanes, in the low four 16-bit lanes.
[[gnu::always_inline]] inline __m128i sw_channel4v(__m128i v) { return sw_channel8v(v, v); }

// Writes four modulated pixels from x on, all in the span, without blending
// or the mask check: one masked store (k.mask holds the writer's mask bit),
// transparent texels keeping what was there. Returns the transparent lanes
// (all ones in the upper four), for the caller to tell whether the run of
// blocks wrote a pixel.
[[gnu::always_inline]] inline __m128i sw_store4v(RowWriter& wr, const Span4Operands& k, int x,
                                                 __m128i texel, __m128i colour) {
    const __m128i transparent = _mm_cmpeq_epi16(texel, _mm_setzero_si128());
    u16* d = wr.row + x;
    const __m128i back = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d));
    const __m128i front = _mm_or_si128(colour, k.mask);
    const __m128i v =
        _mm_or_si128(_mm_and_si128(transparent, back), _mm_andnot_si128(transparent, front));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
    return transparent;
}

// sw_store4v for eight pixels: all eight lanes are the span's or keep
// what was there. Returns the transparent lanes.
[[gnu::always_inline]] inline __m128i sw_store8v(RowWriter& wr, const Span4Operands& k, int x,
                                                 __m128i texel, __m128i colour) {
    const __m128i transparent = _mm_cmpeq_epi16(texel, _mm_setzero_si128());
    __m128i* d = reinterpret_cast<__m128i*>(wr.row + x);
    const __m128i front = _mm_or_si128(colour, k.mask);
    _mm_storeu_si128(d, _mm_or_si128(_mm_and_si128(transparent, _mm_loadu_si128(d)),
                                     _mm_andnot_si128(transparent, front)));
    return transparent;
}

// Whether none of eight texels is transparent.
[[gnu::always_inline]] inline bool sw_opaque8v(__m128i texel) {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(texel, _mm_setzero_si128())) == 0;
}

// One block of eight of a run of blocks (see sw_store8v): eight opaque
// texels are one plain store, and the run has then written a pixel. ANDs
// the block's transparent lanes into *transparent.
[[gnu::always_inline]] inline void sw_store8v_run(RowWriter& wr, const Span4Operands& k, int x,
                                                  __m128i texel, __m128i colour,
                                                  __m128i* transparent) {
    if (sw_opaque8v(texel)) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wr.row + x), _mm_or_si128(colour, k.mask));
        *transparent = _mm_setzero_si128();
    } else {
        *transparent = _mm_and_si128(*transparent, sw_store8v(wr, k, x, texel, colour));
    }
}

// Sixteen 16-bit lanes all ones, then sixteen 0: read from entry 16 - n,
// n lanes all ones and then zeros (n = 0..16).
alignas(32) inline constexpr u16 sw_first_lanes[32] = {
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

// The first n (0..8) of eight 16-bit lanes all ones, the rest 0.
[[gnu::always_inline]] inline __m128i sw_first_lanes8v(int n) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(sw_first_lanes + 16 - n));
}

// Whether the AND of sw_store4v's results says a pixel was written.
[[gnu::always_inline]] inline bool sw_stored_any4v(__m128i transparent) {
    return (_mm_movemask_epi8(transparent) & 0xFF) != 0xFF;
}

// The same for an AND of sw_store8v's and sw_store4v's results (whose upper
// four lanes are all ones).
[[gnu::always_inline]] inline bool sw_stored_any8v(__m128i transparent) {
    return _mm_movemask_epi8(transparent) != 0xFFFF;
}

// Writes modulated pixels from x on, of which the first n (up to 8) lie in
// the span; a full block of four without blending or the mask check is one
// masked store.
[[gnu::always_inline]] inline void sw_put4v(RowWriter& wr, const TexturedPixels& p,
                                            const Span4Operands& k, int x, int n, __m128i texel,
                                            __m128i colour) {
    if (n == 4 && !p.semi && !wr.check) {
        if (sw_stored_any4v(sw_store4v(wr, k, x, texel, colour))) wr.any = true;
        return;
    }
    alignas(16) u16 t[8], c[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), texel);
    _mm_store_si128(reinterpret_cast<__m128i*>(c), colour);
    for (int j = 0; j < n; ++j)
        if (t[j] != 0) wr.put(x + j, c[j], p.semi && (t[j] & 0x8000));
}
#endif

// Texels of four lanes of coordinates us and vs (0..255) into out, the CLUT
// contiguous.
template <int Depth>
inline void sw_fetch4(const TexelSource& src, const Span4Operands& k, const s32* us, const s32* vs,
                      u16* out) {
#if defined(__SSE2__)
    const __m128i u = _mm_load_si128(reinterpret_cast<const __m128i*>(us));
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(vs));
    const __m128i t = sw_fetch4v<Depth>(src, k, u, v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), t);
#else
    (void)k;
    for (int j = 0; j < 4; ++j) out[j] = src.fetch_as<Depth>(us[j] & 255, vs[j] & 255);
#endif
}

// Modulated colours of four texels (low 15 bits; raw texels pass through),
// flat by the primitive's colour.
inline void sw_modulate4(const u16* texel, const TexturedPixels& p, const Span4Operands& k, u16* out) {
#if defined(__SSE2__)
    const __m128i t = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(texel));
    const __m128i c = p.raw ? _mm_and_si128(t, _mm_set1_epi16(0x7FFF)) : sw_modulate4v(t, k.mr, k.mg, k.mb);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), c);
#else
    (void)k;
    for (int j = 0; j < 4; ++j) out[j] = RowWriter::modulate(texel[j], p.mr, p.mg, p.mb, p.raw);
#endif
}

// Writes four modulated pixels from x on, of which the first n lie in the span.
inline void sw_put4(RowWriter& wr, const TexturedPixels& p, const Span4Operands& k, int x, int n,
                    const u16* texel, const u16* colour) {
#if defined(__SSE2__)
    sw_put4v(wr, p, k, x, n, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(texel)),
             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(colour)));
#else
    (void)k;
    for (int j = 0; j < n; ++j)
        if (texel[j] != 0) wr.put(x + j, colour[j], p.semi && (texel[j] & 0x8000));
#endif
}

// Whether the columns [a, a + n) and [b, b + m) meet, modulo 1024.
inline bool sw_columns_meet(int a, int n, int b, int m) {
    return ((a - b) & 1023) < m || ((b - a) & 1023) < n;
}

// Whether a texel fetch of the primitive may read VRAM in rows y0..y1
// (inclusive) between columns x0 and x1 (exclusive): its texture page or its
// CLUT.
template <int Depth>
bool sw_reads_vram_span(const TexelSource& src, int y0, int y1, int x0, int x1) {
    constexpr int page_columns = Depth == 2 ? 256 : Depth == 1 ? 128 : 64;
    if (y1 >= src.page_row && y0 < src.page_row + 256 &&
        sw_columns_meet(x0, x1 - x0, src.column, page_columns))
        return true;
    if constexpr (Depth == 2) return false;
    constexpr int clut_columns = Depth == 1 ? 256 : 16;
    const std::ptrdiff_t clut_row = (src.clut - src.vram) / 1024;
    return clut_row >= y0 && clut_row <= y1 &&
           sw_columns_meet(x0, x1 - x0, src.clut_x, clut_columns);
}
