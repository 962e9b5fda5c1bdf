// The dumper's model of VRAM: which rectangles still hold what the game
// uploaded (sources and their tracked regions), cut down by later writes,
// re-captured after copies, evicted oldest first within a byte budget, and
// carried over when the same pack is reopened.
#include "textures/hd_named_state.h"

#include "textures/hd_upload_tracker.h"

#include <algorithm>
#include <new>
#include <unordered_map>

namespace {

constexpr size_t kRegionCutRoom = 8188;  // a cut may append up to four remainders

struct Rect {
    u32 x = 0, y = 0, w = 0, h = 0;
};

bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// a lies wholly inside b.
bool inside(const Rect& a, const Rect& b) {
    return a.x >= b.x && a.y >= b.y && a.x + a.w <= b.x + b.w && a.y + a.h <= b.y + b.h;
}

Rect region_rect(const TrackedRegion& r) { return {r.x, r.y, r.width, r.height}; }
Rect source_rect(const Source& s) { return {s.x, s.y, s.width, s.height}; }

bool vram_ok(const u16* vram, size_t words) { return vram && words >= kHdVramWords; }

// The regions left after a write over piece.
std::vector<TrackedRegion> cut_regions(const HdNamedPack* pack, const Rect& piece) {
    // Built aside and swapped in by invalidate_piece, so a failed allocation leaves pack->regions
    // as it was. Order is kept, because hd_dump_capture_upload takes the last region for the
    // latest upload.
    std::vector<TrackedRegion> rebuilt;
    rebuilt.reserve(pack->regions.size() + 4);
    const u32 limit = pack->config.max_vram_write_splits;
    for (const TrackedRegion& r : pack->regions) {
        const Rect rr = region_rect(r);
        if (!overlaps(rr, piece)) {
            if (rebuilt.size() < kHdMaxRegions) rebuilt.push_back(r);
            continue;
        }
        // A touched region is dropped whole when its split count has reached the limit, when
        // nothing of it is left, or when the list lacks room for four remainders: a cut begun at
        // 8188 can still reach 8192, the region limit.
        if (r.splits >= limit || inside(rr, piece) || rebuilt.size() > kRegionCutRoom) continue;
        const u32 ox = std::max(rr.x, piece.x), oy = std::max(rr.y, piece.y);
        const u32 ox2 = std::min(rr.x + rr.w, piece.x + piece.w), oy2 = std::min(rr.y + rr.h, piece.y + piece.h);
        auto add = [&](u32 x, u32 y, u32 w, u32 h) {
            if (w && h) rebuilt.push_back(TrackedRegion{r.source, x, y, w, h, r.splits + 1});
        };
        // Top and bottom strips take the full width, left and right ones just the rows of the
        // overlap, so the remainders do not overlap. Region (0,0,64,64) written at (16,16,16,16)
        // leaves (0,0,64,16), (0,32,64,32), (0,16,16,16) and (32,16,32,16), each with one more
        // split.
        if (rr.y < oy) add(rr.x, rr.y, rr.w, oy - rr.y);
        if (rr.y + rr.h > oy2) add(rr.x, oy2, rr.w, rr.y + rr.h - oy2);
        if (rr.x < ox) add(rr.x, oy, ox - rr.x, oy2 - oy);
        if (rr.x + rr.w > ox2) add(ox2, oy, rr.x + rr.w - ox2, oy2 - oy);
    }
    return rebuilt;
}

// A page entry goes when its page or one of its palettes was written.
bool page_touched(const PageSourceEntry& page, const Rect& piece) {
    if (overlaps(source_rect(*page.source), piece)) return true;
    for (const PaletteRecord& r : page.source->records) {
        // A palette is one row of count halfwords at the clut position; records of mode 2 and up,
        // or with a zero count, are not tested.
        if (r.mode > 1 || r.count == 0) continue;
        if (overlaps(Rect{r.clut_x, r.clut_y, r.count, 1}, piece)) return true;
    }
    return false;
}

void invalidate_piece(HdNamedPack* pack, const Rect& piece) {
    std::vector<TrackedRegion> rebuilt = cut_regions(pack, piece);
    pack->regions.swap(rebuilt);
    std::erase_if(pack->pages, [&](const PageSourceEntry& p) { return page_touched(p, piece); });
    hd_lookup_forget_rect(pack, piece.x, piece.y, piece.w, piece.h);
}

void invalidate(HdNamedPack* pack, u32 x, u32 y, u32 w, u32 h) {
    // The parts inside VRAM and those that wrap past its right and bottom edges.
    const u32 w0 = std::min(w, 1024 - x), h0 = std::min(h, 512 - y);
    // Needs x below 1024, y below 512 and a size of at most 1024 by 512, so a write wraps at most
    // once each way. x 1000 with w 50 gives w0 24 and a second piece of 26 columns at 0; pieces of
    // zero size are skipped below.
    const Rect pieces[4] = {{x, y, w0, h0}, {0, y, w - w0, h0}, {x, 0, w0, h - h0}, {0, 0, w - w0, h - h0}};
    ++pack->generation;
    for (const Rect& piece : pieces)
        if (piece.w && piece.h) invalidate_piece(pack, piece);
    // Runs after all pieces, when the regions and pages that kept a source alive may be gone; an
    // orphan is flushed for dumping before it is released.
    hd_dump_retire_orphans(pack);
}

// Only the live list refers to the source any more.
bool orphaned(const SourceRef& source) { return source.use_count() == 1; }

}  // namespace

// Leaves the entry in live to the caller, who must remove it: the bytes are already given back
// here, and subtracting them again could wrap the unsigned total.
void hd_dump_forget_source(HdNamedPack* pack, const Source& source) {
    std::erase_if(pack->regions, [&](const TrackedRegion& r) { return r.source.get() == &source; });
    std::erase_if(pack->pages, [&](const PageSourceEntry& p) { return p.source.get() == &source; });
    pack->source_bytes -= u64{source.width} * source.height * 2;
}

SourceRef hd_source_create(HdNamedPack* pack, u32 x, u32 y, u32 w, u32 h, const u16* vram, size_t vram_words,
                           u8 kind) {
    if (!pack || !vram_ok(vram, vram_words) || w == 0 || h == 0 || x + w > 1024 || y + h > 512) return nullptr;
    const u64 bytes = u64{w} * h * 2;
    const u64 budget = pack->config.max_hash_cache_bytes;
    // No eviction could make room for this one, so it is refused before any older source is given
    // up.
    if (budget < bytes) {
        pack->dump_error = "upload snapshot exceeds bounded authoring budget";
        return nullptr;
    }
    for (;;) {
        // The region count is tested too, because callers append a region for the new source. Each
        // pass either returns or removes one live source, so the loop ends.
        if (pack->source_bytes + bytes <= budget && pack->regions.size() < kHdMaxRegions &&
            pack->live.size() < kHdMaxSources) {
            auto source = std::make_shared<Source>();
            source->x = x;
            source->y = y;
            source->width = w;
            source->height = h;
            source->pixels.resize(size_t{w} * h);
            for (u32 row = 0; row < h; ++row)
                std::copy_n(vram + size_t{y + row} * 1024 + x, w, source->pixels.data() + size_t{row} * w);
            source->hash = hd_hash_texels(source->pixels.data(), source->pixels.size());
            source->kind = kind;
            source->owner = pack;
            pack->live.push_back(source);
            pack->source_bytes += bytes;
            return source;
        }
        if (pack->live.empty()) return nullptr;
        // Evict the oldest source; its dumps are queued first.
        const SourceRef oldest = pack->live.front();
        if (!hd_dump_flush_source(pack, oldest.get(), false)) return nullptr;
        hd_dump_forget_source(pack, *oldest);
        pack->live.pop_front();
        hd_lookup_forget_answers(pack);
    }
}

void hd_dump_retire_orphans(HdNamedPack* pack) {
    if (!pack) return;
    for (auto it = pack->live.begin(); it != pack->live.end();) {
        if (!orphaned(*it)) {
            ++it;
            continue;
        }
        // A failed flush keeps this orphan and the ones after it in live, still counted in
        // source_bytes, so the next call tries them again. An earlier dump_error is not
        // overwritten.
        if (!hd_dump_flush_source(pack, it->get(), false)) {
            if (pack->dump_error.empty()) pack->dump_error = "texture dump could not be finalized";
            return;
        }
        pack->source_bytes -= u64{(*it)->width} * (*it)->height * 2;
        it = pack->live.erase(it);
    }
}

void hd_dump_invalidate_rect(HdNamedPack* pack, u32 x, u32 y, u32 w, u32 h) {
    if (!pack || w == 0 || h == 0) return;
    if (w > 1024 || h > 512) {
        hd_dump_reset(pack);
        return;
    }
    try {
        invalidate(pack, x & 0x3FF, y & 0x1FF, w, h);
    } catch (const std::bad_alloc&) {
        // The old region list stays whole; no cached hash or answer may outlive the write.
        hd_lookup_reset(pack);
    }
}

int hd_dump_capture_upload(HdNamedPack* pack, u32 x, u32 y, u32 w, u32 h, const u16* vram, size_t vram_words) {
    if (!pack) return 0;
    // Done before the checks, since the write has replaced old pixels even when this upload cannot
    // be captured, as with one that wraps round an edge.
    hd_dump_invalidate_rect(pack, x, y, w, h);
    // Answers of the candidate search are made afresh after every upload.
    hd_lookup_forget_answers(pack);
    if (!vram_ok(vram, vram_words) || w == 0 || h == 0 || x + w > 1024 || y + h > 512) return 0;
    try {
        if (!pack->regions.empty()) {
            const TrackedRegion& last = pack->regions.back();
            const Source& s = *last.source;
            const HdPackConfig& c = pack->config;
            const bool beside = w <= c.max_vram_write_coalesce_width && y == s.y && h == s.height && x == s.x + s.width;
            const bool below = h <= c.max_vram_write_coalesce_height && x == s.x && w == s.width && y == s.y + s.height;
            // Uploads that arrive in strips become one source, provided the last region is uncut
            // and its source not yet marked used. A last source (0,0,64,32) and an upload at
            // (0,32,64,32) join as (0,0,64,64), if 32 is within the coalesce height.
            if (last.splits == 0 && !s.used && (beside || below)) {
                Rect u{x, y, w, h};
                if (s.width && s.height) {
                    const u32 x2 = std::max(s.x + s.width, x + w), y2 = std::max(s.y + s.height, y + h);
                    u = Rect{std::min(s.x, x), std::min(s.y, y), 0, 0};
                    u.w = x2 - u.x;
                    u.h = y2 - u.y;
                }
                // The references last and s must not be used from here on, so u was computed
                // first. Dropping the region lets the old source be retired and its bytes given
                // back before the larger capture, which reads both strips from vram; vram must
                // already hold the new upload.
                pack->regions.pop_back();
                hd_dump_retire_orphans(pack);
                SourceRef joined = hd_source_create(pack, u.x, u.y, u.w, u.h, vram, vram_words, 0);
                if (!joined) return 0;
                pack->regions.push_back(TrackedRegion{std::move(joined), u.x, u.y, u.w, u.h, 0});
                return 1;
            }
        }
        SourceRef source = hd_source_create(pack, x, y, w, h, vram, vram_words, 0);
        if (!source) return 0;
        pack->regions.push_back(TrackedRegion{std::move(source), x, y, w, h, 0});
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int hd_dump_copy_begin(HdNamedPack* pack, u32 sx, u32 sy, u32 dx, u32 dy, u32 w, u32 h, const u16* vram,
                       size_t vram_words) {
    if (!pack) return 0;
    pack->pending_copies.clear();
    pack->copy_pending = 0;
    if (w == 0 || h == 0 || sx + w > 1024 || dx + w > 1024 || sy + h > 512 || dy + h > 512) {
        hd_dump_invalidate_rect(pack, dx, dy, w, h);
        return 0;
    }
    (void)vram;
    (void)vram_words;
    const Rect dest{dx, dy, w, h};
    try {
        // Regions wholly inside the destination are put down so that hd_dump_copy_end can capture
        // them again with the copied pixels. This has to come before the invalidation below, which
        // would drop them.
        if (pack->config.convert_copies_to_writes) {
            for (const TrackedRegion& r : pack->regions) {
                if (!overlaps(region_rect(r), dest)) continue;
                if (!hd_dump_flush_source(pack, r.source.get(), false)) {
                    pack->pending_copies.clear();
                    return 0;
                }
                if (inside(region_rect(r), dest)) {
                    const Source& s = *r.source;
                    pack->pending_copies.push_back(
                        PendingCopy{s.x, s.y, s.width, s.height, r.x, r.y, r.width, r.height, r.splits});
                }
            }
            std::erase_if(pack->regions, [&](const TrackedRegion& r) { return inside(region_rect(r), dest); });
        }
    } catch (const std::bad_alloc&) {
        pack->pending_copies.clear();
        return 0;
    }
    hd_dump_invalidate_rect(pack, dx, dy, w, h);
    pack->copy_x = dx;
    pack->copy_y = dy;
    pack->copy_w = w;
    pack->copy_h = h;
    // Set last, so hd_dump_copy_end does nothing after a begin that returned 0.
    pack->copy_pending = 1;
    return 1;
}

int hd_dump_copy_end(HdNamedPack* pack, const u16* vram, size_t vram_words) {
    if (!pack || !pack->copy_pending || !vram_ok(vram, vram_words)) return 0;
    pack->copy_pending = 0;
    try {
        for (const PendingCopy& p : pack->pending_copies) {
            SourceRef source = hd_source_create(pack, p.sx, p.sy, p.sw, p.sh, vram, vram_words, 0);
            if (!source) {
                pack->pending_copies.clear();
                return 0;
            }
            // The split count carries over, so a copy does not restart the limit on cuts.
            pack->regions.push_back(TrackedRegion{std::move(source), p.rx, p.ry, p.rw, p.rh, p.splits});
        }
    } catch (const std::bad_alloc&) {
        pack->pending_copies.clear();
        return 0;
    }
    pack->pending_copies.clear();
    hd_lookup_forget_answers(pack);
    // The second step for this copy: the begin call raised the generation when it invalidated the
    // destination, but the tracked sources have changed since.
    ++pack->generation;
    return 1;
}

void hd_dump_reset(HdNamedPack* pack) {
    if (!pack) return;
    const bool finalized = hd_dump_finalize(pack, nullptr, 0) > 0;
    pack->regions.clear();
    pack->pages.clear();
    pack->pending_copies.clear();
    pack->copy_pending = 0;
    hd_lookup_reset(pack);
    // Without a positive result the sources stay in live together with their byte and record
    // counts, which must match the list.
    if (finalized) {
        pack->live.clear();
        pack->source_bytes = 0;
        pack->records_held = 0;
    }
    ++pack->generation;
}

bool hd_dump_migrate(HdNamedPack* next, HdNamedPack* old) {
    if (next == old) return true;
    if (!next || !old) return false;
    const bool same_root = next->root == old->root;
    std::unordered_map<const Source*, SourceRef> clones;
    std::deque<SourceRef> live;
    u64 bytes = 0, records = 0;
    auto clone = [&](const SourceRef& from) {
        // Regions cut from one source, and pages using it, must share one copy again; the map
        // returns the copy already made.
        SourceRef& copy = clones[from.get()];
        if (copy) return copy;
        copy = std::make_shared<Source>(*from);
        copy->owner = next;
        // Under another root, records already dumped for the old one are marked dirty again; with
        // the same root the flag is copied as it stands.
        if (!same_root && !copy->records.empty()) copy->dirty = 1;
        live.push_back(copy);
        bytes += u64{copy->width} * copy->height * 2;
        records += copy->records.size();
        return copy;
    };
    // Works on copies, so a refusal below leaves old whole. Sources in old->live that no region or
    // page refers to are not carried over, and the new live order follows first use here, not age.
    std::vector<TrackedRegion> regions = old->regions;
    for (TrackedRegion& r : regions) r.source = clone(r.source);
    std::vector<PageSourceEntry> pages = old->pages;
    for (PageSourceEntry& p : pages) p.source = clone(p.source);
    if (next->config.max_hash_cache_bytes < bytes || hd_dump_finalize(next, nullptr, 0) < 0) return false;
    next->regions = std::move(regions);
    next->pages = std::move(pages);
    next->live = std::move(live);
    next->source_bytes = bytes;
    next->records_held = records;
    // Both packs then share one history object, so names already queued for this root are known to
    // the new pack.
    if (same_root) next->history = old->history;
    next->pending_copies.clear();
    next->copy_pending = 0;
    hd_lookup_reset(next);
    ++next->generation;
    return true;
}
