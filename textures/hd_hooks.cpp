// Upload tracking hooks and the per-draw replacement lookup.
#include "textures/hd_track.h"

#include "gl/hd_textures.h"
#include "textures/hd_session_state.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <new>

// Keeps alive the memory that a replacement's pixels point into. Kind 1 uses upload, kinds 2 and 3
// use named, and kind 4 uses composition; the rest stay empty.
struct HdDrawHold {
    HdUploadImageRef upload;
    HdImageRef named;
    std::shared_ptr<Composition> composition;
};

namespace {

constexpr size_t kRecentMax = 256;
// 1024 x 512, the area of the whole VRAM.
constexpr u64 kRecentAreaMax = 0x80000;

HdTextureSession* live() { return hd_module().session; }

// The smallest and largest value of c..d after the texture window.
void window_bounds(u32 lo, u32 hi, u32 mask, u32 offset, u8* out_lo, u8* out_hi) {
    u32 mn = 255, mx = 0;
    // Mask and offset count in steps of 8 texels. With both at 0x10, bit 7 is forced on and c = 5
    // becomes 133.
    const u32 keep = ~(mask * 8), add = (offset & mask) * 8;
    // Each value is tried because the window can fold a range: 120 to 135 with mask 0x10 and
    // offset 0 becomes 120 to 127 and 0 to 7, so the bounds are 0 and 127, which the end points
    // alone would not show.
    for (u32 c = lo; c <= hi; ++c) {
        const u32 w = ((c & keep) | add) & 0xFF;
        mn = std::min(mn, w);
        mx = std::max(mx, w);
    }
    *out_lo = static_cast<u8>(mn);
    *out_hi = static_cast<u8>(mx);
}

// Turns raw draw state into a HdTextureUse. The bounds b are left, top, right, bottom, all
// inclusive and within 0 to 255; an empty or outlying rectangle is refused, as is mode 3, for
// which the shift 2 - mode used elsewhere has no meaning.
bool build_use(s32 texpage, s32 clut_x, s32 clut_y, const s32* b, u32 window, HdTextureUse* use) {
    const u16* vram = hd_module().vram;
    const u32 mode = (static_cast<u32>(texpage) >> 7) & 3;
    if (!vram || !b || mode == 3) return false;
    if (b[0] < 0 || b[0] > b[2] || b[2] > 255 || b[1] < 0 || b[1] > b[3] || b[3] > 255) return false;
    // The low four bits count pages of 64 words: texpage 0x1F gives page_x 960 and page_y 256.
    use->page_x = static_cast<u16>((texpage & 0xF) * 64);
    use->page_y = (texpage & 0x10) ? 256 : 0;
    use->mode = static_cast<u8>(mode);
    // The window packs four 5-bit fields, from the lowest bits up: u mask, v mask, u offset, v
    // offset.
    window_bounds(static_cast<u32>(b[0]), static_cast<u32>(b[2]), window & 0x1F, (window >> 10) & 0x1F,
                  &use->u_min, &use->u_max);
    window_bounds(static_cast<u32>(b[1]), static_cast<u32>(b[3]), (window >> 5) & 0x1F, (window >> 15) & 0x1F,
                  &use->v_min, &use->v_max);
    use->clut_x = static_cast<u16>(clut_x);
    use->clut_y = static_cast<u16>(clut_y);
    use->vram = vram;
    use->vram_words = kHdVramWords;
    return true;
}

// A failure latches dump_failed, which both callers test first, so one error stops further notes
// instead of repeating on every draw.
void note_use(HdTextureSession* s, const HdTextureUse& use, s32 semi) {
    char message[256] = {};
    if (hd_dump_note_use(s->named, &use, semi, message, sizeof message) < 0) {
        s->dump_failed = 1;
        s->last_error = message;
    }
}

// The w x h texels at (x, y), wrapping at the VRAM edges.
bool copy_rect(const u16* vram, u32 x, u32 y, u32 w, u32 h, std::unique_ptr<u16[]>* out) {
    // The copy is packed, without gaps between rows. A failed allocation is reported by the
    // result, not by an exception.
    out->reset(new (std::nothrow) u16[size_t{w} * h]);
    if (!*out) return false;
    u16* dst = out->get();
    for (u32 j = 0; j < h; ++j) {
        const u16* row = vram + ((y + j) & 0x1FF) * 1024;
        for (u32 i = 0; i < w; ++i) *dst++ = row[(x + i) & 0x3FF];
    }
    return true;
}

// Keeps the rectangles that hd_after_vram_restore will try again. A repeated rectangle keeps its
// earlier place in the list.
void remember_upload(HdTextureSession* s, const HdRecentUpload& r) {
    std::vector<HdRecentUpload>& list = s->recent;
    if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
    u64 area = 0;
    for (const HdRecentUpload& e : list) area += u64{e.w} * e.h;
    size_t drop = 0;
    // Drops from the front until both limits hold, but leaves at least one entry. Three uploads of
    // 512 x 512 add up to 786432 texels, over the 524288 allowed, so the first goes.
    while (list.size() - drop >= 2 && (list.size() - drop > kRecentMax || area > kRecentAreaMax)) {
        area -= u64{list[drop].w} * list[drop].h;
        ++drop;
    }
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
}

// One named image that covers the whole draw.
bool fill_single(HdTextureSession* s, const HdCandidate& c, bool shortcut, HdDrawHold* hold, HdDrawReplacement* out) {
    u32 w = 0, h = 0;
    // When GL already has this entry's texture for the current generation, only its size is filled
    // in: no pixels are set and nothing is held, so the caller has to draw with that texture.
    if (shortcut && gl_find_hd_texture(c.entry, hd_module().generation.load(std::memory_order_relaxed), &w, &h)) {
        out->width = w;
        out->height = h;
        out->row_bytes = w * 4;
    } else {
        hd_image_request(s->named, c.entry);
        // Without an image the draw goes unreplaced; a later draw makes the request again.
        if (hd_image_acquire(s->named, c.entry, &hold->named) != 1) return false;
        out->pixels = hold->named.pixels;
        out->width = hold->named.width;
        out->height = hold->named.height;
        out->row_bytes = hold->named.row_bytes;
    }
    // Origin and extent are in texels and describe the whole image, while width and height are its
    // own pixels, so the scale follows from their ratio.
    out->u_origin = static_cast<s32>(c.u_offset);
    out->v_origin = static_cast<s32>(c.v_offset);
    out->u_extent = c.width;
    out->v_extent = c.height;
    out->image_identity = c.entry;
    out->kind = c.key.st ? 3 : 2;
    return true;
}

// Several images, or one covering part of the draw: a composition.
bool fill_composition(HdTextureSession* s, const HdTextureUse& use, const HdCandidate* c, size_t count,
                      HdDrawHold* hold, HdDrawReplacement* out) {
    std::vector<u64> signature;
    u16 clut[256];
    hd_composition_signature(&signature, &use, c, count, clut);
    // Three candidates give 7. A count of 64 is handled apart because shifting a 64-bit value by
    // 64 is undefined.
    const u64 all = count >= 64 ? ~u64{0} : (u64{1} << count) - 1;
    // A complete composition found here saves acquiring the images at all.
    hold->composition = hd_composition_find(signature, all);
    if (!hold->composition) {
        HdImageRef images[64];
        bool any = false;
        for (size_t i = 0; i < count; ++i) {
            hd_image_request(s->named, c[i].entry);
            // The |= does not short-circuit, so every image is requested and acquired even after
            // one has succeeded.
            any |= hd_image_acquire(s->named, c[i].entry, &images[i]) == 1;
        }
        try {
            // One image is enough to build. The result then carries a smaller mask, so the next
            // draw misses the full lookup above and tries again for the remaining images.
            if (any) hold->composition = hd_composition_build(&use, c, images, count, std::move(signature), clut);
        } catch (...) {
            // The references in images are not released by themselves, so they are given back
            // before the exception goes on to hd_lookup_draw_core.
            for (size_t i = 0; i < count; ++i) hd_image_release(&images[i]);
            throw;
        }
        // The composition has its own copy of the pixels, so the source images are no longer
        // needed.
        for (size_t i = 0; i < count; ++i) hd_image_release(&images[i]);
    }
    if (!hold->composition) return false;
    const Composition& comp = *hold->composition;
    // Stays valid after the cache evicts the composition, because hold shares ownership of it.
    out->pixels = comp.pixels.data();
    out->width = comp.width;
    out->height = comp.height;
    out->row_bytes = comp.width * 4;
    out->u_origin = use.u_min;
    out->v_origin = use.v_min;
    out->u_extent = u32{use.u_max} - use.u_min + 1;
    out->v_extent = u32{use.v_max} - use.v_min + 1;
    out->image_identity = comp.identity;
    out->kind = 4;
    return true;
}

// Works for every kind of replacement, as it releases both image references whether used or not;
// delete then drops the share in the composition.
void release_hold(HdDrawHold* hold) {
    if (!hold) return;
    hd_upload_image_release(&hold->upload);
    hd_image_release(&hold->named);
    delete hold;
}

// Finds a replacement for one draw. With an upload tracker only uploads are matched, with no
// fallback to named images; otherwise the named pack is searched. On success the caller owns
// out->hold and must pass out to hd_release_draw_replacement.
bool hd_lookup_draw_core(s32 texpage, s32 clut_x, s32 clut_y, const s32 bounds[4], u32 window, s32 semi, bool shortcut,
            HdDrawReplacement* out) {
    if (!out) return false;
    *out = HdDrawReplacement{};
    HdTextureSession* s = live();
    if (!s) return false;
    ++s->draw_queries;
    HdTextureUse use;
    if (!build_use(texpage, clut_x, clut_y, bounds, window, &use)) return false;
    // Comes before the replacements test, so dumping also works with replacement switched off.
    if (s->dumping && !s->dump_failed && !hd_module().replay) note_use(s, use, semi);
    if (!s->replacements) return false;
    // With release_hold as the deleter, each early return below gives back whatever has been
    // acquired.
    std::unique_ptr<HdDrawHold, void (*)(HdDrawHold*)> hold(new (std::nothrow) HdDrawHold(), release_hold);
    if (!hold) return false;
    if (s->tracker) {
        HdUploadMatch match;
        if (hd_upload_tracker_match(s->tracker, &use, &match) != 1) return false;
        ++s->matched_draws;
        hd_upload_decode_request(s->tracker, match.upload_crc, match.clut_crc);
        if (hd_upload_decode_fetch(s->tracker, match.upload_crc, match.clut_crc, &hold->upload) != 1) return false;
        const HdUploadImageRef& image = hold->upload;
        // Texels per VRAM word: 4, 2 or 1. The tracker's horizontal values are in words and are
        // multiplied by this.
        const s32 t = 4 >> use.mode;
        out->pixels = image.pixels;
        out->width = image.width;
        out->height = image.height;
        out->row_bytes = image.row_bytes;
        out->u_extent = static_cast<u32>(match.upload_width * t);
        out->v_extent = match.upload_height;
        // Finds the texel column of the image's left edge. In mode 0 with u_min = 6 and origin_x =
        // 3, u_min rounds down to the word start 4, and 4 - 12 gives -8. Rows are not packed, so v
        // needs no rounding.
        out->u_origin = (use.u_min & -t) - match.origin_x * t;
        out->v_origin = use.v_min - match.origin_y;
        // Both checksums take part, so the same texels with another palette count as another
        // image.
        out->image_identity = (u64{match.upload_crc} << 32) | match.clut_crc;
        out->kind = 1;
    } else {
        HdCandidate candidates[64];
        size_t count = 0;
        if (hd_pack_collect_candidates(s->named, &use, semi, candidates, 64, &count) != 1 || count == 0)
            return false;
        ++s->matched_draws;
        try {
            const HdCandidate& c = candidates[0];
            // The maxima are inclusive and the candidate's end is exclusive: a start of 0 and size
            // of 64 covers u_max 63 but not 64.
            const bool covers = count == 1 && c.u_start <= use.u_min && c.v_start <= use.v_min &&
                                use.u_max < c.u_start + c.u_size && use.v_max < c.v_start + c.v_size;
            if (!(covers ? fill_single(s, c, shortcut, hold.get(), out)
                         : fill_composition(s, use, candidates, count, hold.get(), out))) {
                *out = HdDrawReplacement{};
                return false;
            }
        } catch (const std::exception&) {
            *out = HdDrawReplacement{};
            return false;
        }
    }
    out->generation = hd_module().generation.load(std::memory_order_relaxed);
    // Ownership passes to the caller here, after the last point that can fail.
    out->hold = hold.release();
    // Matched draws are counted before their image is fetched, so matched_draws exceeds this count
    // by the draws whose image could not be supplied.
    ++s->ready_draws;
    return true;
}

}  // namespace

// Forgets what was known about a changed rectangle. An empty one is ignored, and one larger than
// VRAM resets all tracking.
void hd_track_rect(u32 x, u32 y, s32 w, s32 h) {
    HdTextureSession* s = live();
    if (!s || w <= 0 || h <= 0) return;
    if (static_cast<u32>(w) > 1024 || static_cast<u32>(h) > 512) {
        hd_full_tracking_reset();
        return;
    }
    hd_upload_tracker_invalidate(s->tracker, x & 0x3FF, y & 0x1FF, static_cast<u32>(w), static_cast<u32>(h));
    hd_dump_invalidate_rect(s->named, x & 0x3FF, y & 0x1FF, static_cast<u32>(w), static_cast<u32>(h));
}

void hd_track_upload_begin(u32 x, u32 y, s32 w, s32 h) { hd_track_rect(x, y, w, h); }

// Reads the texels back from VRAM, so it must run after the upload has been written there.
void hd_track_upload(u32 x, u32 y, u32 w, u32 h) {
    HdTextureSession* s = live();
    const u16* vram = hd_module().vram;
    if (h < 1 || h > 512 || w < 1 || w > 1024 || !s || !vram) return;
    if (w == 1024 && h == 512) {
        hd_full_tracking_reset();
        return;
    }
    std::unique_ptr<u16[]> texels;
    // Without a copy the new contents cannot be identified, so all tracking is dropped rather than
    // left describing old texels.
    if (!copy_rect(vram, x, y, w, h, &texels)) {
        hd_full_tracking_reset();
        return;
    }
    x &= 0x3FF;
    y &= 0x1FF;
    u32 crc = 0;
    hd_upload_tracker_record(s->tracker, x, y, w, h, texels.get(), size_t{w} * h, &crc);
    hd_dump_capture_upload(s->named, x, y, w, h, vram, kHdVramWords);
    // Only uploads whose checksum the tracker knows are worth trying again after a restore.
    if (s->tracker && hd_upload_tracker_has_crc(s->tracker, crc))
        remember_upload(s, {static_cast<u16>(x), static_cast<u16>(y), static_cast<u16>(w), static_cast<u16>(h)});
}

void hd_track_copy(u32 sx, u32 sy, u32 dx, u32 dy, u32 w, u32 h) {
    HdTextureSession* s = live();
    const u16* vram = hd_module().vram;
    if (!s || !vram) return;
    // Clears a mark left by an earlier copy, so the early return below cannot leave it for
    // hd_track_copy_end to act on.
    s->copy_pending = 0;
    if (w < 1 || w > 1024 || h < 1 || h > 512) {
        hd_full_tracking_reset();
        return;
    }
    hd_upload_tracker_invalidate(s->tracker, dx & 0x3FF, dy & 0x1FF, w, h);
    // A positive result hands the destination over to hd_track_copy_end; otherwise it is
    // invalidated at once.
    if (hd_dump_copy_begin(s->named, sx & 0x3FF, sy & 0x1FF, dx & 0x3FF, dy & 0x1FF, w, h, vram, kHdVramWords) > 0)
        s->copy_pending = 1;
    else
        hd_dump_invalidate_rect(s->named, dx & 0x3FF, dy & 0x1FF, w, h);
}

void hd_track_copy_end() {
    HdTextureSession* s = live();
    if (!s || !s->copy_pending) return;
    // Cleared first, so a second call does nothing.
    s->copy_pending = 0;
    hd_dump_copy_end(s->named, hd_module().vram, kHdVramWords);
}

void hd_note_texpage_use(s32 texpage, s32 clut_x, s32 clut_y, const s32 bounds[4], u32 window, s32 semi) {
    HdTextureSession* s = live();
    if (!s || !s->dumping || s->dump_failed) return;
    HdTextureUse use;
    if (!build_use(texpage, clut_x, clut_y, bounds, window, &use)) return;
    // Counted in replay mode too, although nothing is noted then.
    ++s->draw_queries;
    if (!hd_module().replay) note_use(s, use, semi);
}

// Can succeed without pixels, when fill_single finds the texture already in GL.
bool hd_lookup_draw(s32 texpage, s32 clut_x, s32 clut_y, const s32 bounds[4], u32 window, s32 semi,
                    HdDrawReplacement* out) {
    return hd_lookup_draw_core(texpage, clut_x, clut_y, bounds, window, semi, true, out);
}

// Turns that shortcut off, so a named image is always acquired and its pixels supplied.
bool hd_lookup_draw_plain(s32 texpage, s32 clut_x, s32 clut_y, const s32 bounds[4], u32 window, s32 semi,
                          HdDrawReplacement* out) {
    return hd_lookup_draw_core(texpage, clut_x, clut_y, bounds, window, semi, false, out);
}

void hd_release_draw_replacement(HdDrawReplacement* r) {
    if (!r) return;
    // The pixels must not be used after this. Clearing the structure next keeps a repeated call
    // from releasing the hold twice.
    release_hold(r->hold);
    *r = HdDrawReplacement{};
}

void hd_count_applied_draw() {
    if (HdTextureSession* s = live()) ++s->applied_draws;
}

void hd_count_gl_texture(s32 eviction) {
    if (HdTextureSession* s = live()) ++(eviction ? s->gl_evictions : s->gl_uploads);
}

// Replay only suppresses dump notes; replacements are still looked up.
void hd_set_replay_mode(s32 on) { hd_module().replay = on != 0; }

// Rebuilds upload tracking after VRAM was replaced as a whole: everything is forgotten, then the
// remembered rectangles are tested against the restored contents.
void hd_after_vram_restore() {
    HdTextureSession* s = live();
    if (!s) return;
    hd_full_tracking_reset();
    const u16* vram = hd_module().vram;
    if (!s->tracker || !vram) return;
    for (const HdRecentUpload& r : s->recent) {
        std::unique_ptr<u16[]> texels;
        if (!copy_rect(vram, r.x, r.y, r.w, r.h, &texels)) continue;
        const size_t count = size_t{r.w} * r.h;
        // The rectangle may now hold other texels, so it is recorded only if its present checksum
        // is one the tracker knows.
        if (hd_upload_tracker_has_crc(s->tracker, hd_texel_crc32(texels.get(), count)))
            hd_upload_tracker_record(s->tracker, r.x, r.y, r.w, r.h, texels.get(), count, nullptr);
    }
}
