// Upload-hash tracker: recorded uploads, their intact pieces, the cell grid
// and the per-draw match.
#include "textures/hd_upload_tracker.h"

#include "core/hash/hash.h"

#include <algorithm>
#include <bit>

static_assert(std::endian::native == std::endian::little,
              "the upload CRC is taken over the halfwords' little-endian bytes as they lie in memory");

namespace {

constexpr u32 kVramW = 1024, kVramH = 512;

// Widens box to take in r. Zero width or height means empty: an empty r changes nothing, and an
// empty box becomes r instead of stretching from (0, 0).
void grow(HdRect* box, const HdRect& r) {
    if (r.w == 0 || r.h == 0) return;
    if (box->w == 0 || box->h == 0) {
        *box = r;
        return;
    }
    // Taken before x and y move, because both sums need the old corner. Box (10,10,4,4) with r
    // (20,8,2,2) has right 22 and bottom 14, and becomes (10,8,12,6).
    const u32 right = std::max(box->x + box->w, r.x + r.w), bottom = std::max(box->y + box->h, r.y + r.h);
    box->x = std::min(box->x, r.x);
    box->y = std::min(box->y, r.y);
    box->w = right - box->x;
    box->h = bottom - box->y;
}

bool overlaps(const HdUploadPiece& a, const HdRect& b) {
    return hd_rects_overlap(a.x, a.y, a.w, a.h, b.x, b.y, b.w, b.h);
}

// Lists the upload in each 32 x 32 cell its bounds touch. Bounds can span gaps between pieces, so
// a cell hit is a hint and callers test the pieces themselves. It appends, so old entries must be
// gone first, through unindexing or a cleared grid.
void hd_tracker_index_upload(HdUploadTracker* t, size_t position) {
    HdTrackedUpload& u = t->uploads[position];
    if (u.pieces.empty() || u.bounds.w == 0 || u.bounds.h == 0) return;
    t->seq_index[u.seq] = position;
    // The -1 makes the last column inclusive: x = 0, w = 32 ends at 31 / 32 = 0 and stays in one
    // cell.
    const u32 c0 = u.bounds.x / 32, c1 = std::min<u32>((u.bounds.x + u.bounds.w - 1) / 32, kHdGridColumns - 1);
    const u32 r0 = u.bounds.y / 32, r1 = std::min<u32>((u.bounds.y + u.bounds.h - 1) / 32, kHdGridRows - 1);
    for (u32 r = r0; r <= r1; ++r)
        for (u32 c = c0; c <= c1; ++c) {
            const int cell = hd_tracker_cell_index(static_cast<int>(c), static_cast<int>(r));
            t->cells[cell].push_back(u.seq);
            u.cells.push_back(static_cast<u16>(cell));
        }
}

// Walks the cell list stored in the upload, not its bounds, so it removes exactly what indexing
// added.
void hd_tracker_unindex_upload(HdUploadTracker* t, HdTrackedUpload& u) {
    for (u16 cell : u.cells) {
        std::vector<u64>& list = t->cells[cell];
        list.erase(std::remove(list.begin(), list.end(), u.seq), list.end());
    }
    u.cells.clear();
    t->seq_index.erase(u.seq);
}

// Returns a copy of the seqs found in the touched cells, in ascending order. As it is a copy, a
// caller may change the grid while walking the result.
std::vector<u64> hd_tracker_collect_candidates(const HdUploadTracker* t, const std::vector<HdRect>& rects) {
    std::vector<u64> seqs;
    for (const HdRect& r : rects) {
        // An empty rectangle would make the -1 below wrap at x = 0.
        if (r.w == 0 || r.h == 0) continue;
        const u32 c0 = r.x / 32, c1 = std::min<u32>((r.x + r.w - 1) / 32, kHdGridColumns - 1);
        const u32 r0 = r.y / 32, r1 = std::min<u32>((r.y + r.h - 1) / 32, kHdGridRows - 1);
        for (u32 row = r0; row <= r1; ++row)
            for (u32 c = c0; c <= c1; ++c) {
                const std::vector<u64>& list =
                    t->cells[hd_tracker_cell_index(static_cast<int>(c), static_cast<int>(row))];
                seqs.insert(seqs.end(), list.begin(), list.end());
            }
    }
    // An upload that spans several cells is found several times; sorting brings the repeats
    // together for unique.
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    return seqs;
}

// True when the pieces cover the whole rectangle.
bool covered(const HdRect& rect, const std::vector<HdUploadPiece>& pieces) {
    // Starts with the whole rectangle as uncovered and cuts every piece out of what remains;
    // nothing left over means covered. Two halves of a rectangle cover it together although
    // neither does alone. The source offsets are unused here, hence 0.
    std::vector<HdUploadPiece> left{{rect.x, rect.y, rect.w, rect.h, 0, 0}}, next;
    for (const HdUploadPiece& p : pieces) {
        if (left.empty()) break;
        next.clear();
        const HdRect cut{p.x, p.y, p.w, p.h};
        for (const HdUploadPiece& r : left) hd_upload_piece_subtract(r, cut, &next);
        left.swap(next);
    }
    return left.empty();
}

// A palette that runs off the right edge continues at column 0 of the same row: with clut_x =
// 1020, entry 4 comes from column 0.
void read_clut(const u16* vram, u32 clut_x, u32 clut_y, u32 entries, u16* out) {
    const u32 row = (clut_y % kVramH) * kVramW;
    for (u32 i = 0; i < entries; ++i) out[i] = vram[row + (clut_x + i) % kVramW];
}

}  // namespace

// ---- geometry ----

bool hd_rects_overlap(u32 ax, u32 ay, u32 aw, u32 ah, u32 bx, u32 by, u32 bw, u32 bh) {
    // Edges are half-open, so x 0..31 and a neighbour starting at 32 do not overlap. Wrapping is
    // not considered here; rectangles are split at the VRAM edge beforehand.
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// Cuts a rectangle at the VRAM edges into one to four pieces that do not wrap, or none if a side
// is zero or larger than VRAM. At x = 1000, w = 50 the first piece is 24 wide and the second
// starts at x = 0 with width 26 and src_x 24.
std::vector<HdUploadPiece> hd_upload_split_wrapped(u32 x, u32 y, u32 w, u32 h) {
    std::vector<HdUploadPiece> out;
    if (h < 1 || h > kVramH || w < 1 || w > kVramW) return out;
    const u32 x0 = x % kVramW, y0 = y % kVramH;
    const u32 h1 = std::min(kVramH - y0, h), h2 = h - h1, w1 = std::min(kVramW - x0, w), w2 = w - w1;
    out.push_back({x0, y0, w1, h1, 0, 0});
    if (w2 > 0) out.push_back({0, y0, w2, h1, w1, 0});
    if (h2 > 0) out.push_back({x0, 0, w1, h2, 0, h1});
    if (w2 > 0 && h2 > 0) out.push_back({0, 0, w2, h2, w1, h1});
    return out;
}

std::vector<HdRect> hd_tracker_split_rect(u32 x, u32 y, u32 w, u32 h) {
    std::vector<HdRect> out;
    for (const HdUploadPiece& p : hd_upload_split_wrapped(x, y, w, h)) out.push_back({p.x, p.y, p.w, p.h});
    return out;
}

// Appends what remains of a once b is cut out: full-width bands above and below, then strips left
// and right of the overlap. These are disjoint, and their source offsets move with their corners.
// Cutting (4,4,2,2) from (0,0,10,10) leaves 40 + 40 + 8 + 8 = 96 halfwords. a must not live inside
// *out, which may reallocate.
void hd_upload_piece_subtract(const HdUploadPiece& a, const HdRect& b, std::vector<HdUploadPiece>* out) {
    if (!overlaps(a, b)) {
        out->push_back(a);
        return;
    }
    const u32 top = std::max(a.y, b.y), bottom = std::min(a.y + a.h, b.y + b.h);
    const u32 right = std::min(a.x + a.w, b.x + b.w);
    if (b.y > a.y) out->push_back({a.x, a.y, a.w, b.y - a.y, a.src_x, a.src_y});
    if (a.y + a.h > bottom) out->push_back({a.x, bottom, a.w, a.y + a.h - bottom, a.src_x, a.src_y + bottom - a.y});
    if (b.x > a.x) out->push_back({a.x, top, b.x - a.x, bottom - top, a.src_x, a.src_y + top - a.y});
    if (right < a.x + a.w)
        out->push_back({right, top, a.x + a.w - right, bottom - top, a.src_x + right - a.x, a.src_y + top - a.y});
}

// No pieces give an empty box.
HdRect hd_pieces_bounds(const std::vector<HdUploadPiece>& pieces) {
    HdRect box;
    for (const HdUploadPiece& p : pieces) grow(&box, {p.x, p.y, p.w, p.h});
    return box;
}

// ---- index ----

void hd_tracker_rebuild_index(HdUploadTracker* t) {
    // Builds the grid, seq_index and dirty anew from the uploads. It trusts the stored bounds, so
    // these must be up to date. Needed whenever positions in uploads shift, since seq_index holds
    // positions.
    for (std::vector<u64>& cell : t->cells) cell.clear();
    t->seq_index.clear();
    t->dirty = HdRect{};
    for (size_t i = 0; i < t->uploads.size(); ++i) {
        t->uploads[i].cells.clear();
        hd_tracker_index_upload(t, i);
        grow(&t->dirty, t->uploads[i].bounds);
    }
}

// Leaves the uploads and dirty in place. Until a rebuild the grid yields no candidates, so matches
// find nothing.
void hd_tracker_clear_index(HdUploadTracker* t) {
    if (!t) return;
    for (std::vector<u64>& cell : t->cells) cell.clear();
    t->seq_index.clear();
    for (HdTrackedUpload& u : t->uploads) u.cells.clear();
}

// ---- lifetime ----

HdUploadTracker* hd_upload_tracker_create() { return new HdUploadTracker(); }

void hd_upload_tracker_free(HdUploadTracker* t) {
    if (!t) return;
    // Has to come before the delete: that destroys the worker member, and destroying a std::thread
    // that is still joinable ends the program.
    hd_upload_tracker_teardown(t);
    delete t;
}

// ---- CRCs ----

u32 hd_texel_crc32(const u16* texels, size_t count) {
    if (!texels) return 0;
    // The count is in halfwords, the CRC length in bytes.
    return crc32(texels, u64{count} * 2);
}

// CRC of the 16 palette entries of mode 0 or the 256 of mode 1. Mode 2 has no palette and gives 0,
// so its replacements are looked up with a CLUT CRC of 0, as in "1234ABCD-0.png".
u32 hd_clut_crc32(const u16* vram, u64 vram_words, u32 clut_x, u32 clut_y, u32 mode) {
    if (mode > 1 || !vram || vram_words < kHdVramWords) return 0;
    u16 clut[256];
    const u32 entries = mode == 0 ? 16 : 256;
    read_clut(vram, clut_x, clut_y, entries, clut);
    return hd_texel_crc32(clut, entries);
}

// ---- recording and invalidation ----

int hd_upload_tracker_record(HdUploadTracker* t, u32 x, u32 y, u32 width, u32 height, const u16* texels,
                             size_t count, u32* out_crc) {
    // Returns 1 if the upload was recorded, else 0 with *out_crc at 0. texels may hold more than
    // width * height halfwords; the surplus is not hashed.
    if (out_crc) *out_crc = 0;
    if (!t || !texels || width < 1 || width > kVramW || height < 1 || height > kVramH ||
        count < size_t{width} * height)
        return 0;
    const u32 crc = hd_texel_crc32(texels, size_t{width} * height);
    // Must run before the new upload is added, or it would cut the new pieces as well. It takes
    // the overwritten area away from older uploads.
    hd_upload_tracker_invalidate(t, x, y, width, height);
    HdTrackedUpload u;
    u.seq = t->next_seq++;
    u.crc = crc;
    u.width = static_cast<u16>(width);
    u.height = static_cast<u16>(height);
    u.pieces = hd_upload_split_wrapped(x, y, width, height);
    u.bounds = hd_pieces_bounds(u.pieces);
    grow(&t->dirty, u.bounds);
    t->uploads.push_back(std::move(u));
    // Enters the new upload in the grid and in seq_index.
    hd_tracker_rebuild_index(t);
    if (out_crc) *out_crc = crc;
    return 1;
}

// Removes an overwritten rectangle from the tracked uploads. They keep what is still intact, and
// those with nothing left are dropped.
void hd_upload_tracker_invalidate(HdUploadTracker* t, u32 x, u32 y, u32 w, u32 h) {
    if (!t || w == 0 || w > kVramW || h == 0 || h > kVramH || t->dirty.w == 0 || t->dirty.h == 0) return;
    const HdRect& d = t->dirty;
    // Quick way out for a write clear of dirty, which encloses the tracked pieces. The test holds
    // just for a rectangle that does not wrap; a wrapping one goes on to the split.
    if (x + w <= kVramW && y + h <= kVramH &&
        (d.x >= x + w || x >= d.x + d.w || d.y >= y + h || y >= d.y + d.h))
        return;
    const std::vector<HdRect> parts = hd_tracker_split_rect(x, y, w, h);
    bool emptied = false;
    std::vector<HdUploadPiece> next;
    // Uploads are not erased inside this loop, so the positions in seq_index stay valid
    // throughout.
    for (u64 seq : hd_tracker_collect_candidates(t, parts)) {
        const auto found = t->seq_index.find(seq);
        if (found == t->seq_index.end()) continue;
        const size_t position = found->second;
        HdTrackedUpload& u = t->uploads[position];
        for (const HdRect& part : parts) {
            // An earlier part of a wrapped rectangle may already have emptied this upload.
            if (u.pieces.empty() ||
                !hd_rects_overlap(part.x, part.y, part.w, part.h, u.bounds.x, u.bounds.y, u.bounds.w, u.bounds.h))
                continue;
            next.clear();
            for (const HdUploadPiece& p : u.pieces) {
                if (overlaps(p, part))
                    hd_upload_piece_subtract(p, part, &next);
                else
                    next.push_back(p);
            }
            u.pieces.swap(next);
            // Taken out of the grid and put back, because smaller bounds can touch fewer cells.
            hd_tracker_unindex_upload(t, u);
            if (u.pieces.empty()) {
                u.bounds = HdRect{};
                emptied = true;
            } else {
                u.bounds = hd_pieces_bounds(u.pieces);
                hd_tracker_index_upload(t, position);
            }
        }
    }
    // Without an emptied upload dirty is left as it was. It may then be larger than needed, which
    // costs some speed in the quick test but misses nothing.
    if (!emptied) return;
    // Erasing shifts the later uploads, so their stored positions are wrong until the rebuild.
    std::erase_if(t->uploads, [](const HdTrackedUpload& u) { return u.pieces.empty(); });
    hd_tracker_rebuild_index(t);
}

// Forgets the uploads but keeps next_seq, so old numbers are not handed out again. The replacement
// table also stays.
void hd_upload_tracker_reset(HdUploadTracker* t) {
    if (!t) return;
    t->uploads.clear();
    for (std::vector<u64>& cell : t->cells) cell.clear();
    t->seq_index.clear();
    t->dirty = HdRect{};
}

size_t hd_upload_tracker_count(const HdUploadTracker* t) { return t ? t->uploads.size() : 0; }

// ---- queries ----

int hd_upload_tracker_has_crc(const HdUploadTracker* t, u32 upload_crc) {
    // Looks at the upload CRC alone, so 1 means that some palette has an entry for it, possibly an
    // ambiguous one.
    return t && t->replaced_crcs.count(upload_crc) ? 1 : 0;
}

u32 hd_upload_tracker_identity(const HdUploadTracker* t) { return t ? t->identity : 0; }

void hd_upload_tracker_stats(const HdUploadTracker* t, HdUploadTrackerStats* out) {
    if (!out) return;
    *out = HdUploadTrackerStats{};
    if (!t) return;
    out->root = t->root;
    out->replacement_dir = t->replacement_dir;
    out->files_accepted = t->files_accepted;
    // Each ambiguous key is counted once and is still in the table, so the difference is the
    // number of keys that can be matched.
    out->usable_replacements = t->replacements.size() - t->ambiguous_count;
    out->ambiguous_count = t->ambiguous_count;
    out->hashes_ini_entries = t->hashes_ini_entries;
}

// Returns -1 without a tracker, 0 for no entry, 1 for a match and 2 for an ambiguous entry; out is
// written for 1 alone.
int hd_upload_tracker_find(const HdUploadTracker* t, u32 upload_crc, u32 clut_crc, HdUploadMatch* out) {
    if (!t) return -1;
    const auto it = t->replacements.find((u64{upload_crc} << 32) | clut_crc);
    if (it == t->replacements.end()) return 0;
    if (it->second.ambiguous) return 2;
    if (out) {
        *out = HdUploadMatch{};
        out->upload_crc = upload_crc;
        out->clut_crc = clut_crc;
        // Points into the table's own strings, so it is good for as long as the entry exists.
        out->path = it->second.path.c_str();
        out->label = it->second.label.c_str();
    }
    return 1;
}

// Finds the one upload that still holds everything the draw samples and has a replacement for the
// current palette. Returns -1 for unusable input, 0 for no match, 1 for a match and 2 when the
// choice is ambiguous. out is cleared first and filled for 1 alone.
int hd_upload_tracker_match(const HdUploadTracker* t, const HdTextureUse* use, HdUploadMatch* out) {
    if (out) *out = HdUploadMatch{};
    if (!t || !use || use->mode > 2 || !use->vram || use->vram_words < kHdVramWords) return -1;
    const u32 clut_crc = hd_clut_crc32(use->vram, use->vram_words, use->clut_x, use->clut_y, use->mode);
    // A halfword holds 4 texels in mode 0, 2 in mode 1 and 1 in mode 2, so u is shifted by 2, 1 or
    // 0 to give halfwords.
    const u32 shift = 2 - use->mode;
    struct Span {
        u32 lo, hi;
    };
    Span us[2], vs[2];
    int nu = 0, nv = 0;
    // A maximum below the minimum means the range wraps at 256: 240 to 15 becomes 240..255 and
    // 0..15. v is treated alike, giving up to four rectangles.
    if (use->u_max >= use->u_min) us[nu++] = {use->u_min, use->u_max};
    else us[nu++] = {use->u_min, 255}, us[nu++] = {0, use->u_max};
    if (use->v_max >= use->v_min) vs[nv++] = {use->v_min, use->v_max};
    else vs[nv++] = {use->v_min, 255}, vs[nv++] = {0, use->v_max};
    std::vector<HdRect> samples;
    for (int j = 0; j < nv; ++j)
        for (int i = 0; i < nu; ++i) {
            const u32 x = (us[i].lo >> shift) + use->page_x, y = vs[j].lo + use->page_y;
            // Both ends are shifted before subtracting. In mode 0, u 3..4 touches halfwords 0 and
            // 1, so the width is 2; shifting the difference would give 1.
            const u32 w = (us[i].hi >> shift) - (us[i].lo >> shift) + 1, h = vs[j].hi - vs[j].lo + 1;
            // A page near the edge can run past it: page_x 960 with 128 halfwords becomes
            // 960..1023 and 0..63.
            for (const HdRect& r : hd_tracker_split_rect(x, y, w, h)) samples.push_back(r);
        }
    const HdTrackedUpload* match = nullptr;
    const HdUploadReplacement* entry = nullptr;
    for (u64 seq : hd_tracker_collect_candidates(t, samples)) {
        const auto found = t->seq_index.find(seq);
        if (found == t->seq_index.end()) continue;
        const HdTrackedUpload& u = t->uploads[found->second];
        // The table lookup is cheaper than the coverage test, so uploads without a replacement are
        // dropped here.
        const auto it = t->replacements.find((u64{u.crc} << 32) | clut_crc);
        if (it == t->replacements.end()) continue;
        bool all = true;
        // One upload must cover all the samples; two uploads that cover them jointly do not match.
        for (const HdRect& r : samples)
            if (!covered(r, u.pieces)) {
                all = false;
                break;
            }
        if (!all) continue;
        // A second upload that also fits is as ambiguous as a key shared by several files.
        if (it->second.ambiguous || match) return 2;
        match = &u;
        entry = &it->second;
    }
    if (!match) return 0;
    if (out) {
        out->upload_crc = entry->upload_crc;
        out->clut_crc = entry->clut_crc;
        out->path = entry->path.c_str();
        out->label = entry->label.c_str();
        out->upload_seq = match->seq;
        out->upload_width = match->width;
        out->upload_height = match->height;
        // The halfword of the texel at u_min, v_min, wrapped the same way as the samples.
        const u32 px = ((u32{use->u_min} >> shift) + use->page_x) % kVramW;
        const u32 py = (u32{use->v_min} + use->page_y) % kVramH;
        // Turns that VRAM position into one inside the upload. For an upload wrapped from x =
        // 1000, the piece at x = 0 has src_x 24, so px = 8 gives origin_x 32.
        for (const HdUploadPiece& p : match->pieces)
            if (px >= p.x && px < p.x + p.w && py >= p.y && py < p.y + p.h) {
                out->origin_x = static_cast<u16>(px - p.x + p.src_x);
                out->origin_y = static_cast<u16>(py - p.y + p.src_y);
                break;
            }
    }
    return 1;
}

int hd_upload_tracker_match_texpage(const HdUploadTracker* t, u32 texpage, u32 clut_x, u32 clut_y, u32 u_min,
                                    u32 u_max, u32 v_min, u32 v_max, const u16* vram, u64 vram_words,
                                    HdUploadMatch* out) {
    // Unpacks the word: bits 0 to 3 are the page column in steps of 64, bit 4 selects y = 256, and
    // bits 7 and 8 are the mode. 0x95 gives page_x 320, page_y 256 and mode 1.
    const u32 mode = (texpage >> 7) & 3;
    // Answers as hd_upload_tracker_match does for a mode above 2: out cleared and -1.
    if (mode == 3) {
        if (out) *out = HdUploadMatch{};
        return -1;
    }
    HdTextureUse use;
    use.page_x = static_cast<u16>((texpage & 0xF) * 64);
    use.page_y = (texpage & 0x10) ? 256 : 0;
    use.mode = static_cast<u8>(mode);
    // The casts keep the low 8 bits, so a coordinate of 256 becomes 0.
    use.u_min = static_cast<u8>(u_min);
    use.u_max = static_cast<u8>(u_max);
    use.v_min = static_cast<u8>(v_min);
    use.v_max = static_cast<u8>(v_max);
    use.clut_x = static_cast<u16>(clut_x);
    use.clut_y = static_cast<u16>(clut_y);
    use.vram = vram;
    use.vram_words = vram_words;
    return hd_upload_tracker_match(t, &use, out);
}
