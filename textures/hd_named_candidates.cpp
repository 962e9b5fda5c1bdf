// Which replacement files of a hash-named pack could stand for the texels a
// draw samples: "texupload" entries through the hashes of the tracked uploads
// under the draw, "texpage" entries by hashing the page regions the pack has
// replacements for. Palettes are checked against VRAM as it is now. The work
// per draw is bounded; region hashes and whole answers are cached until VRAM
// changes under them.
#include "textures/hd_named_state.h"

#include <algorithm>
#include <exception>
#include <new>

namespace {

// Per-lookup budgets: they bound every textured draw, also on a hostile pack.
constexpr u32 kMaxVisits = 4096;
constexpr u32 kMaxPageRegions = 4096;
// 4 MiB of halfwords is 32 full 15-bit pages of 256 x 256 x 2 = 131072 bytes.
constexpr u64 kMaxHashedBytes = 0x400000;
// The raw limit applies while collecting, before duplicates are merged; kMaxCandidates applies to
// what remains. Composition::image_mask has one bit for each of those 64.
constexpr size_t kMaxRawCandidates = 256;
constexpr size_t kMaxCandidates = 64;
constexpr size_t kMemoEntries = 256;
// The width in VRAM words of a 256-texel page, indexed by mode: 4, 2 or 1 texels to the word.
constexpr u32 kPageWords[3] = {64, 128, 256};

struct VramRect {
    s32 x = 0, y = 0, w = 0, h = 0;
};

// Both rectangles are half-open, so ones that only touch along an edge do not overlap. The
// arithmetic is signed because VramRect holds signed coordinates.
bool overlaps(const VramRect& a, const HdUseRect& r) {
    const s32 rx = static_cast<s32>(r.x), ry = static_cast<s32>(r.y);
    return a.x < rx + static_cast<s32>(r.width) && rx < a.x + a.w && a.y < ry + static_cast<s32>(r.height) &&
           ry < a.y + a.h;
}

bool overlaps(u32 ax, u32 ay, u32 aw, u32 ah, u32 bx, u32 by, u32 bw, u32 bh) {
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// This is the memo's key. It compares the VRAM pointer and not the contents, so a stored answer
// holds only until hd_lookup_forget_rect is told of a write under it.
bool same_use(const HdTextureUse& a, const HdTextureUse& b) {
    return a.vram == b.vram && a.page_x == b.page_x && a.page_y == b.page_y && a.mode == b.mode &&
           a.clut_x == b.clut_x && a.clut_y == b.clut_y && a.u_min == b.u_min && a.u_max == b.u_max &&
           a.v_min == b.v_min && a.v_max == b.v_max;
}

// Duplicates: the same replacement over the same texels (the entry index,
// source size, region origin and ST do not count).
bool same_candidate(const HdCandidate& a, const HdCandidate& b) {
    const HdReplacementKey &x = a.key, &y = b.key;
    return x.kind == y.kind && x.mode == y.mode && x.texture_hash == y.texture_hash &&
           x.palette_hash == y.palette_hash && x.palette_first == y.palette_first &&
           x.palette_last == y.palette_last && a.u_offset == b.u_offset && a.v_offset == b.v_offset &&
           a.width == b.width && a.height == b.height && a.u_start == b.u_start && a.v_start == b.v_start &&
           a.u_size == b.u_size && a.v_size == b.v_size;
}

// The palette the entry was dumped with is in VRAM at the draw's CLUT now.
bool palette_matches(const HdReplacementKey& key, const HdTextureUse& use) {
    // 15-bit texels have no palette, so only entries named without a palette hash can match.
    if (use.mode == 2) return key.palette_hash == 0;
    const u32 full = use.mode == 0 ? 16 : 256;
    if (key.palette_first > key.palette_last || key.palette_last >= full) return false;
    if (use.clut_x > 1023 || use.clut_x % 16 != 0 || use.clut_y > 511) return false;
    u32 count;
    if (key.palette_first == 0 && key.palette_last == full - 1) {
        // A full 256-entry palette that starts near the right edge is cut at the end of the VRAM
        // row: clut_x 1008 leaves 16 entries to hash.
        count = std::min<u32>(full, 1024u - use.clut_x);
    } else {
        count = u32{key.palette_last} - key.palette_first + 1;
        // A reduced range is refused rather than cut when its last entry would lie beyond the row.
        if (u32{use.clut_x} + key.palette_last > 1023) return false;
    }
    // From the CLUT's entry 0 also for a reduced range, as the dumper names them.
    return hd_hash_texels(use.vram + size_t{use.clut_y} * 1024 + use.clut_x, count) == key.palette_hash;
}

struct Collection {
    HdNamedPack* pack;
    const HdTextureUse& use;
    s32 t;  // texels per halfword
    std::vector<HdCandidate> list;
    u32 visits = 0;
    bool exceeded = false;

    // Counts one index visit; false once the budget is spent.
    bool visit() {
        // The 4096th visit still passes; the next one sets exceeded, which makes collect give up
        // the whole lookup.
        if (++visits > kMaxVisits) exceeded = true;
        return !exceeded;
    }
};

// Tests entry e against VRAM rectangle g; false when the raw list is full.
bool hd_candidate_add(Collection& c, u64 e, s32 bu, s32 bv, const VramRect& g) {
    if (c.list.size() >= kMaxRawCandidates) {
        c.exceeded = true;
        return false;
    }
    const HdPackEntry& entry = c.pack->entries[e];
    const HdReplacementKey& key = entry.key;
    const HdTextureUse& use = c.use;
    if (!palette_matches(key, use)) return true;
    const s32 px = use.page_x, py = use.page_y, t = c.t;
    // The covered part is the intersection of g, the image and the draw's texel box. With t 4,
    // page_x 640, g.x 650, g.w 20, bu 48, key.w 32 and u 0 to 63, the start is max(40, 48, 0) = 48
    // and the end min(120, 80, 64) = 64, so 16 texels.
    const s32 u0 = std::max({(g.x - px) * t, bu, s32{use.u_min}});
    const s32 u1 = std::min({(g.x + g.w - px) * t, bu + s32{key.w}, s32{use.u_max} + 1});
    const s32 v0 = std::max({g.y - py, bv, s32{use.v_min}});
    const s32 v1 = std::min({g.y + g.h - py, bv + s32{key.h}, s32{use.v_max} + 1});
    if (u1 <= u0 || v1 <= v0) return true;
    HdCandidate out;
    out.key = key;
    // Entry numbers are 1-based outside the index; collect subtracts the one again.
    out.entry = e + 1;
    out.path = entry.path.c_str();
    out.u_offset = bu;
    out.v_offset = bv;
    out.width = key.w;
    out.height = key.h;
    out.u_start = u0;
    out.v_start = v0;
    out.u_size = static_cast<u16>(u1 - u0);
    out.v_size = static_cast<u16>(v1 - v0);
    c.list.push_back(out);
    return true;
}

// Placement comes from the source's origin, while coverage is clipped to the tracked region. One
// source met through several regions can therefore give several candidates for the same entry,
// each with its own covered part.
void upload_matches(Collection& c, const HdUseRect& r) {
    HdNamedPack* pack = c.pack;
    const auto& index = pack->texupload_index[c.use.mode];
    const s32 t = c.t;
    for (const TrackedRegion& region : pack->regions) {
        if (!overlaps(region.x, region.y, region.width, region.height, r.x, r.y, r.width, r.height)) continue;
        Source& source = *region.source;
        // Set before the index lookup, so sources without a replacement are marked too. An answer
        // from the memo does not pass through here.
        source.used = 1;
        const auto found = index.find(source.hash);
        if (found == index.end()) continue;
        const VramRect g{static_cast<s32>(region.x), static_cast<s32>(region.y), static_cast<s32>(region.width),
                         static_cast<s32>(region.height)};
        for (const u64 e : found->second) {
            if (!c.visit()) return;
            const HdReplacementKey& key = pack->entries[e].key;
            // The index is keyed by the texel hash alone, so the source's shape has to be compared
            // separately.
            if (key.source_width != source.width || key.source_height != source.height) continue;
            const VramRect placed{static_cast<s32>(source.x) + key.x / t, static_cast<s32>(source.y) + key.y,
                                  key.w / t, key.h};
            if (!overlaps(placed, r)) continue;
            // Texels inside the source become page texels: key.x 8 in a 4-bit source at x 672,
            // seen from a page at 640, gives 8 + 4 * 32 = 136. The result is negative when the
            // image starts left of the page.
            const s32 bu = key.x + t * (static_cast<s32>(source.x) - c.use.page_x);
            const s32 bv = static_cast<s32>(source.y) + key.y - c.use.page_y;
            if (!hd_candidate_add(c, e, bu, bv, g)) return;
        }
    }
}

// A separate flag reports a hit because 0 is also what hd_hash_vram_rect returns for refused
// arguments.
u64 cached_region_hash(HdNamedPack* pack, const HdTextureUse& use, const VramRect& g, bool* found) {
    for (const HashCacheEntry& h : pack->hash_cache) {
        if (h.vram == use.vram && h.x == static_cast<u32>(g.x) && h.y == static_cast<u32>(g.y) &&
            h.width == static_cast<u32>(g.w) && h.height == static_cast<u32>(g.h)) {
            *found = true;
            return h.hash;
        }
    }
    *found = false;
    return 0;
}

void page_matches(Collection& c, const HdUseRect& r) {
    HdNamedPack* pack = c.pack;
    const HdTextureUse& use = c.use;
    const s32 t = c.t;
    u32 regions = 0;
    u64 bytes = 0;
    // The index groups entries by page region, so a region is hashed once however many
    // replacements share it.
    for (const auto& [packed, region] : pack->texpage_index[use.mode]) {
        const VramRect g{use.page_x + static_cast<s32>(region.x) / t, use.page_y + static_cast<s32>(region.y),
                         static_cast<s32>(region.w) / t, static_cast<s32>(region.h)};
        if (!overlaps(g, r)) continue;
        bool cached = false;
        u64 hash = cached_region_hash(pack, use, g, &cached);
        // Bytes are charged before hashing, so the budget stops the work instead of noticing it
        // afterwards. Cached regions cost no bytes but still count towards the region limit.
        if (!cached) bytes += u64(g.w) * g.h * 2;
        if (++regions > kMaxPageRegions || bytes > kMaxHashedBytes) {
            c.exceeded = true;
            return;
        }
        if (!cached) {
            // A page near the right or bottom edge can place a region outside the 1024 x 512 words
            // of VRAM; such a region is skipped.
            if (g.x + g.w > 1024 || g.y + g.h > 512) continue;
            hash = hd_hash_vram_rect(use.vram, use.vram_words, static_cast<u16>(g.x), static_cast<u16>(g.y),
                                     static_cast<u16>(g.w), static_cast<u16>(g.h));
            // A limit of 0 turns the cache off. Otherwise the oldest hashes leave first, whatever
            // their last use.
            const u64 limit = pack->config.max_hash_cache_entries;
            if (limit != 0) {
                while (pack->hash_cache.size() >= limit) pack->hash_cache.pop_front();
                pack->hash_cache.push_back(HashCacheEntry{static_cast<u32>(g.x), static_cast<u32>(g.y),
                                                          static_cast<u32>(g.w), static_cast<u32>(g.h), hash,
                                                          use.vram});
            }
        }
        const auto found = region.by_hash.find(hash);
        if (found == region.by_hash.end()) continue;
        for (const u64 e : found->second) {
            if (!c.visit()) return;
            if (!hd_candidate_add(c, e, static_cast<s32>(region.x), static_cast<s32>(region.y), g)) return;
        }
    }
}

// Keeps the first of equal candidates, unless a later one has the requested
// ST mark and the first has not.
void deduplicate(std::vector<HdCandidate>* list, u32 prefer) {
    std::vector<HdCandidate> kept;
    kept.reserve(list->size());
    for (const HdCandidate& c : *list) {
        auto same = std::find_if(kept.begin(), kept.end(), [&](const HdCandidate& k) { return same_candidate(k, c); });
        if (same == kept.end())
            kept.push_back(c);
        else if (c.key.st == prefer && same->key.st != prefer)
            *same = c;
    }
    list->swap(kept);
}

int copy_out(const std::vector<HdCandidate>& list, int result, HdCandidate* out, size_t capacity, size_t* count) {
    // Too little room gives -1 and leaves *count at the 0 set by hd_pack_collect_candidates.
    // Results other than 1 come with an empty list, so they pass through even with capacity 0.
    if (capacity < list.size()) return -1;
    std::copy(list.begin(), list.end(), out);
    *count = list.size();
    return result;
}

int collect(HdNamedPack* pack, const HdTextureUse* use, u32 prefer, HdCandidate* out, size_t capacity,
            size_t* count) {
    HdUseRect r;
    if (!hd_use_rect(use, &r)) return 0;
    // Answers of 0, 2 and -1 are stored as well, so a draw that exhausts the budget does not spend
    // it again on every repeat. The stored list does not depend on the caller's capacity.
    for (const LookupMemo& m : pack->memo)
        if (m.prefer == prefer && same_use(m.use, *use)) return copy_out(m.list, m.result, out, capacity, count);

    Collection c{pack, *use, 4 >> use->mode, {}};
    c.list.reserve(16);
    upload_matches(c, r);
    if (!c.exceeded) page_matches(c, r);
    // The flag keeps the note from being repeated for every draw that runs over.
    if (c.exceeded && !pack->budget_noted) {
        hd_pack_note(pack, "page candidate geometry/hash budget exceeded");
        pack->budget_noted = 1;
    }
    // Merging comes before the limit of 64, so duplicates do not push a draw over it.
    deduplicate(&c.list, prefer);
    int result;
    // A list cut short by the budget is dropped whole, because the candidates still unvisited
    // might have changed the outcome.
    if (c.exceeded) {
        result = -1;
        c.list.clear();
    } else if (c.list.empty()) {
        result = 0;
    } else if (c.list.size() > kMaxCandidates) {
        result = -1;
        c.list.clear();
    } else if (std::any_of(c.list.begin(), c.list.end(),
                           [&](const HdCandidate& k) { return pack->entries[k.entry - 1].ambiguous; })) {
        // One ambiguous entry spoils the answer for the whole draw, even if other candidates are
        // unique.
        result = 2;
        c.list.clear();
    } else {
        result = 1;
    }
    std::sort(c.list.begin(), c.list.end(), hd_candidate_less);
    if (pack->memo.size() >= kMemoEntries) pack->memo.pop_front();
    pack->memo.push_back(LookupMemo{*use, prefer, result, c.list});
    return copy_out(pack->memo.back().list, result, out, capacity, count);
}

}  // namespace

// The later comparisons settle ties, so the order does not depend on how the list was collected.
// The same entry can occur at several places, which the start coordinates tell apart. The area of
// two u16 sides fits in u32.
bool hd_candidate_less(const HdCandidate& a, const HdCandidate& b) {
    if (a.key.kind != b.key.kind) return a.key.kind == 1;
    const u32 area_a = u32{a.width} * a.height, area_b = u32{b.width} * b.height;
    if (area_a != area_b) return area_a > area_b;
    if (a.entry != b.entry) return a.entry < b.entry;
    if (a.v_start != b.v_start) return a.v_start < b.v_start;
    return a.u_start < b.u_start;
}

int hd_pack_collect_candidates(HdNamedPack* pack, const HdTextureUse* use, int prefer_semi, HdCandidate* out,
                               size_t capacity, size_t* count) {
    if (count) *count = 0;
    if (!pack || !use || !count || (!out && capacity)) return -1;
    try {
        return collect(pack, use, prefer_semi ? 1 : 0, out, capacity, count);
    } catch (const std::bad_alloc&) {
        *count = 0;
        return -1;
    }
}

int hd_pack_find_candidate_st(HdNamedPack* pack, const HdTextureUse* use, int prefer_semi, HdCandidate* out) {
    if (!out) return -1;
    // collect returns at most kMaxCandidates, so this array cannot be too small.
    HdCandidate list[kMaxCandidates];
    size_t count = 0;
    const int result = hd_pack_collect_candidates(pack, use, prefer_semi, list, kMaxCandidates, &count);
    if (result != 1) return result;
    int covering = 0;
    for (size_t i = 0; i < count; ++i) {
        const HdCandidate& c = list[i];
        // u_max and v_max are inclusive while the candidate's end is exclusive: start 48 with size
        // 16 covers up to 63.
        if (use->u_min >= c.u_start && use->v_min >= c.v_start && use->u_max < c.u_start + c.u_size &&
            use->v_max < c.v_start + c.v_size) {
            // Holds the first covering candidate in sorted order, and is written even when a
            // second one turns the result into 2.
            if (++covering == 1) *out = c;
        }
    }
    return covering == 0 ? 0 : covering == 1 ? 1 : 2;
}

int hd_pack_find_candidate(HdNamedPack* pack, const HdTextureUse* use, HdCandidate* out) {
    return hd_pack_find_candidate_st(pack, use, 0, out);
}

// Region hashes depend on VRAM alone and are kept; the stored answers also depend on the tracked
// uploads and the pack's entries.
void hd_lookup_forget_answers(HdNamedPack* pack) {
    if (pack) pack->memo.clear();
}

void hd_lookup_reset(HdNamedPack* pack) {
    if (!pack) return;
    pack->memo.clear();
    pack->hash_cache.clear();
}

// Has to be called for each change to VRAM, since neither cache compares contents. Only what the
// rectangle touches is dropped.
void hd_lookup_forget_rect(HdNamedPack* pack, u32 x, u32 y, u32 w, u32 h) {
    if (!pack) return;
    std::erase_if(pack->hash_cache,
                  [&](const HashCacheEntry& e) { return overlaps(e.x, e.y, e.width, e.height, x, y, w, h); });
    std::erase_if(pack->memo, [&](const LookupMemo& m) {
        const HdTextureUse& u = m.use;
        const u32 mode = std::min<u32>(u.mode, 2);
        // The whole page is tested, not just the sampled box, so an answer may be dropped without
        // need but is not kept across a write to its page.
        if (overlaps(u.page_x, u.page_y, kPageWords[mode], 256, x, y, w, h)) return true;
        if (mode == 2) return false;
        // The palette is cut at the row's end as in palette_matches: a 256-entry CLUT at x 1008
        // depends on 16 words. A clut_x beyond the row gives 0 and no palette test.
        const u32 entries = std::min<u32>(mode == 0 ? 16 : 256, u.clut_x < 1024 ? 1024 - u.clut_x : 0);
        return entries != 0 && overlaps(u.clut_x, u.clut_y, entries, 1, x, y, w, h);
    });
}
