// Composed replacement images: one RGBA image for exactly a draw's texel
// rectangle, made of the draw's own VRAM texels (through its CLUT) with the
// candidates' images drawn over the parts they cover, at the largest scale any
// image has. Compositions are cached in the session under a signature of
// everything the result depends on: at most 256 of them and 64 MiB.
#include "textures/hd_session_state.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr size_t kMaxCompositions = 256;
// Both limits on size are needed: an 8192 x 8192 image passes the side limit but takes 256 MiB,
// four times this budget.
constexpr u64 kMaxCompositionBytes = 0x4000000;
constexpr u64 kMaxCompositionSide = 8192;
// Set in the identity of each composition, so counter value 5 cannot equal a named image's entry
// 5.
constexpr u64 kIdentityMark = u64{1} << 63;

HdTextureSession* live() { return hd_module().session; }

// The colour of a 15-bit VRAM value, with the alpha class of the console's
// texel: 0 for the transparent 0, 128 with the mask bit, else 255.
void put_texel(u8* p, u16 colour) {
    p[0] = hd_expand5(colour & 31);
    p[1] = hd_expand5((colour >> 5) & 31);
    p[2] = hd_expand5((colour >> 10) & 31);
    p[3] = colour == 0 ? 0 : (colour & 0x8000) ? 128 : 255;
}

// The draw's texels scaled up by nearest sampling.
void base_layer(Composition& c, const HdTextureUse& use, const u16* clut) {
    // Shift from a texel column to its 16-bit VRAM word: modes 0, 1 and 2 pack 4, 2 and 1 texels
    // into a word, so the shift is 2, 1 and 0.
    const u32 s = 2u - use.mode;
    const u64 l = u32{use.u_max} - use.u_min + 1, o = u32{use.v_max} - use.v_min + 1;
    const u64 W = c.width, H = c.height;
    u8* out = c.pixels.data();
    for (u64 y = 0; y < H; ++y) {
        // Integer form of floor((y + 0.5) * o / H), the texel row under the pixel's centre. With o
        // = 4 and H = 8, y = 3 gives 28 / 16 = row 1. The result stays below o because 2y + 1 is
        // less than 2H.
        const u64 r = ((2 * y + 1) * o) / (2 * H);
        // Nothing wraps here; hd_composition_build has already refused rectangles that pass the
        // VRAM edge.
        const u16* row = use.vram + (use.page_y + use.v_min + r) * 1024 + use.page_x;
        for (u64 x = 0; x < W; ++x, out += 4) {
            const u32 u = static_cast<u32>(((2 * x + 1) * l) / (2 * W)) + use.u_min;
            const u16 word = row[u >> s];
            u16 colour = word;
            // The leftmost texel sits in the lowest bits: in mode 0, u = 6 reads word 1 and shifts
            // it by 8 to get its third nibble.
            if (use.mode == 0) colour = clut[(word >> ((u & 3) * 4)) & 0xF];
            else if (use.mode == 1) colour = clut[(word >> ((u & 1) * 8)) & 0xFF];
            put_texel(out, colour);
        }
    }
}

// The alpha class of a replacement pixel: 255 opaque, 128 semi-transparent,
// 0 transparent.
u8 alpha_class(const u8* p, bool st) {
    if (!st) return p[3] >= 128 ? 255 : 0;
    // In the semi-transparent case a high alpha means solid, and solid black stands for
    // transparent, as a 0 texel does in VRAM.
    if (p[3] < 243) return 128;
    return (p[0] | p[1] | p[2]) ? 255 : 0;
}

// Plain division rounds towards zero, which is wrong for a candidate starting left of or above the
// draw: -7 / 2 is -3, but the floor is -4.
s64 floor_div(s64 a, s64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
s64 ceil_div(s64 a, s64 b) { return -floor_div(-a, b); }

// Draws one candidate's image over the composition, replacing pixels rather than blending with
// them. Width and height of the candidate must not be zero, as both are divisors;
// hd_composition_build leaves such candidates out of the mask.
void overlay(Composition& c, const HdTextureUse& use, const HdCandidate& cand, const HdImageRef& image,
             bool linear) {
    const s64 l = u32{use.u_max} - use.u_min + 1, o = u32{use.v_max} - use.v_min + 1;
    const s64 W = c.width, H = c.height;
    const s64 L = cand.u_start, T = cand.v_start, Wc = cand.u_size, Hc = cand.v_size;
    // The pixel range is rounded outwards and the exact test is made per pixel centre below. With
    // l = 2, W = 3 and a candidate covering only the first texel, x1 is 2, yet pixel 1 has its
    // centre at texel 1.0 and is skipped.
    const s64 x0 = std::clamp<s64>(floor_div((L - use.u_min) * W, l), 0, W);
    const s64 x1 = std::clamp<s64>(ceil_div((L - use.u_min + Wc) * W, l), 0, W);
    const s64 y0 = std::clamp<s64>(floor_div((T - use.v_min) * H, o), 0, H);
    const s64 y1 = std::clamp<s64>(ceil_div((T - use.v_min + Hc) * H, o), 0, H);
    const s64 iw = image.width, ih = image.height;
    const bool st = cand.key.st != 0;
    // Coordinates outside the image are clamped to its edge, so filter taps at the border repeat
    // the edge pixels.
    auto pixel = [&](s64 x, s64 y) {
        return image.pixels + static_cast<size_t>(std::clamp<s64>(y, 0, ih - 1)) * image.row_bytes +
               static_cast<size_t>(std::clamp<s64>(x, 0, iw - 1)) * 4;
    };
    for (s64 y = y0; y < y1; ++y) {
        const double lv = use.v_min + (y + 0.5) * static_cast<double>(o) / static_cast<double>(H);
        if (!(T <= lv && lv < T + Hc)) continue;
        // From texel to image row: v_offset is where the whole image starts, while v_start and
        // v_size only limit the part drawn. An image 256 high standing for 64 texels advances four
        // rows per texel.
        const double py = static_cast<double>(ih) * (lv - cand.v_offset) / cand.height;
        u8* out = c.pixels.data() + (static_cast<size_t>(y) * c.width + static_cast<size_t>(x0)) * 4;
        for (s64 x = x0; x < x1; ++x, out += 4) {
            const double k = (x + 0.5) * static_cast<double>(l) / static_cast<double>(W) + use.u_min;
            if (!(L <= k && k < L + Wc)) continue;
            const double px = static_cast<double>(iw) * (k - cand.u_offset) / cand.width;
            // The nearest pixel alone decides the alpha class, even with linear filtering, so
            // filtering never softens the outline.
            const u8* near = pixel(static_cast<s64>(std::floor(px)), static_cast<s64>(std::floor(py)));
            const bool zero = (near[0] | near[1] | near[2]) == 0;
            u8 cls;
            if (st) {
                if (zero && (near[3] == 0 || near[3] >= 243)) {
                    // Transparent parts of the image erase the VRAM texel below instead of letting
                    // it show through.
                    out[0] = out[1] = out[2] = out[3] = 0;
                    continue;
                }
                cls = near[3] >= 243 ? 255 : 128;
            } else {
                if (near[3] < 128) {
                    out[0] = out[1] = out[2] = out[3] = 0;
                    continue;
                }
                cls = 255;
            }
            out[3] = cls;
            if (!linear) {
                out[0] = near[0], out[1] = near[1], out[2] = near[2];
                continue;
            }
            // Pixel centres lie at half positions, hence the 0.5: px = 2.25 gives sx = 1.75, a mix
            // of 0.25 of column 1 and 0.75 of column 2.
            const double sx = px - 0.5, sy = py - 0.5;
            const double fx = std::floor(sx), fy = std::floor(sy);
            const double tx = sx - fx, ty = sy - fy;
            const s64 ix = static_cast<s64>(fx), iy = static_cast<s64>(fy);
            const u8* taps[4] = {pixel(ix, iy), pixel(ix + 1, iy), pixel(ix, iy + 1), pixel(ix + 1, iy + 1)};
            const double weights[4] = {(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
            double sum[3] = {0, 0, 0}, total = 0;
            for (int i = 0; i < 4; ++i) {
                const u8* p = taps[i];
                // alpha_class would put an all-zero pixel in the 128 class, so it is dropped here
                // before its black can darken semi-transparent edges.
                if (st && (p[0] | p[1] | p[2] | p[3]) == 0) continue;
                if (alpha_class(p, st) != cls) continue;
                total += weights[i];
                for (int ch = 0; ch < 3; ++ch) sum[ch] += weights[i] * p[ch];
            }
            // Dividing by the weight actually used makes up for dropped taps: two taps of weight
            // 0.25 with values 200 and 100 sum to 75, and 75 / 0.5 is 150.
            for (int ch = 0; ch < 3; ++ch)
                out[ch] = total > 0 ? static_cast<u8>(std::clamp(sum[ch] / total + 0.5, 0.0, 255.0)) : near[ch];
        }
    }
}

std::shared_ptr<Composition> find(HdTextureSession* s, const std::vector<u64>& signature, u64 mask) {
    for (const std::shared_ptr<Composition>& c : s->compositions) {
        // The mask is part of the key, so a composition made while some images were absent is not
        // returned for the full set.
        if (c->image_mask != mask || c->signature != signature) continue;
        ++s->composition_hits;
        c->stamp = ++s->lru_clock;
        return c;
    }
    return nullptr;
}

// Evicts the least recently used compositions until one of bytes fits.
void make_room(HdTextureSession* s, u64 bytes) {
    auto& cache = s->compositions;
    // Stops at 255 entries, leaving one slot for the caller. The caller has checked that bytes
    // alone is within the budget, so an empty cache has room.
    while (!cache.empty() &&
           (cache.size() > kMaxCompositions - 1 || s->composition_bytes + bytes > kMaxCompositionBytes)) {
        const auto oldest = std::min_element(cache.begin(), cache.end(),
                                             [](const auto& a, const auto& b) { return a->stamp < b->stamp; });
        // Must precede the erase, which invalidates the iterator. A draw still holding the evicted
        // composition keeps its pixels through its own shared pointer.
        s->composition_bytes -= (*oldest)->pixels.size();
        cache.erase(oldest);
    }
}

}  // namespace

// Also fills clut with the palette that hd_composition_build needs, so call this first for the
// same draw. Mode must be at most 2; in mode 2 clut is left untouched and is not read later.
void hd_composition_signature(std::vector<u64>* out, const HdTextureUse* use, const HdCandidate* candidates,
                              size_t count, u16 clut[256]) {
    if (!out || !use || !use->vram) return;
    out->clear();
    const u32 s = 2u - use->mode;
    out->push_back(u64{use->mode} << 32 | use->page_x | u64{use->page_y} << 16);
    out->push_back(u64{use->u_min} | u64{use->v_min} << 8 | u64{use->u_max} << 16 | u64{use->v_max} << 24);
    // Hashes whole words: in mode 0, columns 3 to 4 touch words 0 and 1, so the width is 2.
    out->push_back(hd_hash_vram_rect(use->vram, use->vram_words, static_cast<u16>(use->page_x + (use->u_min >> s)),
                                     static_cast<u16>(use->page_y + use->v_min),
                                     static_cast<u16>((use->u_max >> s) - (use->u_min >> s) + 1),
                                     static_cast<u16>(use->v_max - use->v_min + 1)));
    const size_t entries = use->mode == 0 ? 16 : use->mode == 1 ? 256 : 0;
    const u16* row = use->vram + size_t{use->clut_y & 0x1FFu} * 1024;
    for (size_t i = 0; i < entries; ++i) clut[i] = row[(use->clut_x + i) & 0x3FF];
    // The palette counts by content, not position, so equal colours elsewhere in VRAM can share a
    // composition.
    out->push_back(hd_hash_texels(clut, entries));
    const HdTextureSession* session = live();
    out->push_back(session && hd_pack_linear_filter(session->named) ? 1 : 0);
    for (size_t k = 0; k < count; ++k) {
        const HdCandidate& c = candidates[k];
        // Candidates are added in drawing order, since a later image covers an earlier one.
        const s64 values[10] = {static_cast<s64>(c.entry), c.u_offset, c.v_offset, c.width, c.height,
                                c.u_start,                 c.v_start,  c.u_size,   c.v_size, c.key.st};
        for (const s64 v : values) out->push_back(static_cast<u64>(v));
    }
}

std::shared_ptr<Composition> hd_composition_find(const std::vector<u64>& signature, u64 image_mask) {
    HdTextureSession* s = live();
    return s ? find(s, signature, image_mask) : nullptr;
}

std::shared_ptr<Composition> hd_composition_build(const HdTextureUse* use, const HdCandidate* candidates,
                                                  const HdImageRef* images, size_t count,
                                                  std::vector<u64> signature, const u16 clut[256]) {
    HdTextureSession* s = live();
    // Each candidate has one bit in a 64-bit mask, hence the limit of 64.
    if (!s || !use || !use->vram || use->mode > 2 || count > 64 || (count && (!candidates || !images)))
        return nullptr;
    const u32 shift = 2u - use->mode;
    if (u32{use->page_x} + (u32{use->u_max} >> shift) > 1023u || u32{use->page_y} + use->v_max > 511u) return nullptr;
    const u64 l = u32{use->u_max} - use->u_min + 1, o = u32{use->v_max} - use->v_min + 1;
    u64 mask = 0;
    double scale_u = 1.0, scale_v = 1.0;
    for (size_t k = 0; k < count; ++k) {
        if (!images[k].pixels || !candidates[k].width || !candidates[k].height) continue;
        mask |= u64{1} << k;
        // Each axis takes its own largest scale, and never less than 1: an image 256 wide for 64
        // texels gives 4.
        scale_u = std::max(scale_u, static_cast<double>(images[k].width) / candidates[k].width);
        scale_v = std::max(scale_v, static_cast<double>(images[k].height) / candidates[k].height);
    }
    // Callers look up the full mask first; this second search uses the images really present and
    // may find a partial composition built earlier.
    if (std::shared_ptr<Composition> hit = find(s, signature, mask)) return hit;
    const double wd = std::ceil(scale_u * static_cast<double>(l)), hd = std::ceil(scale_v * static_cast<double>(o));
    // Compared as doubles, before the conversion to integers, so a huge scale cannot overflow.
    if (wd > kMaxCompositionSide || hd > kMaxCompositionSide) return nullptr;
    const u64 W = static_cast<u64>(wd), H = static_cast<u64>(hd);
    if (W * H * 4 > kMaxCompositionBytes) return nullptr;
    make_room(s, W * H * 4);

    auto c = std::make_shared<Composition>();
    c->signature = std::move(signature);
    c->width = static_cast<u32>(W);
    c->height = static_cast<u32>(H);
    c->image_mask = mask;
    ++s->composition_builds;
    s->composition_pixels += W * H;
    c->pixels.assign(W * H * 4, 0);
    base_layer(*c, *use, clut);
    const bool linear = hd_pack_linear_filter(s->named);
    for (size_t k = 0; k < count; ++k)
        if (mask >> k & 1) overlay(*c, *use, candidates[k], images[k], linear);
    c->stamp = ++s->lru_clock;
    c->identity = ++hd_module().composition_identity | kIdentityMark;
    // Added only when complete, so an exception during allocation or drawing leaves the list and
    // its byte count in step.
    s->compositions.push_back(c);
    s->composition_bytes += W * H * 4;
    return c;
}
