// The texture dumper: how draws sampled the captured sources (palette
// records), and the dump images made from them at checkpoints, on eviction
// and at the end, queued for the pack's worker under back-pressure.
#include "textures/hd_named_state.h"

#include "textures/hd_upload_tracker.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace {

// Turns texture draws into PNG dump jobs. A draw's texel range becomes a rectangle of VRAM words,
// recorded together with its palette on the captured sources it overlaps, or on a page source when
// whole pages are dumped. Flushing a source decodes its records to RGBA, names them by hash and
// queues them for the worker thread. A bounded name history stops repeats, so checkpoints can
// flush the same records again. The queue and the worker's error are used under the worker's lock,
// but records, history and dump_error are not, so calls for one pack must not overlap.
constexpr u32 kPageWidth[3] = {64, 128, 256};

// Compares the cheap fields first and the whole palette last, so two palettes whose hashes collide
// are still kept apart. The CLUT position counts too: equal colours at two positions give two
// records.
bool same_palette(const PaletteRecord& a, const PaletteRecord& b) {
    return a.mode == b.mode && a.palette_hash == b.palette_hash && a.clut_x == b.clut_x && a.clut_y == b.clut_y &&
           std::memcmp(a.palette, b.palette, sizeof a.palette) == 0;
}

// In VRAM words across and rows down, relative to the source's own pixels. Texel widths come from
// shifting left by 2 - mode.
struct DumpRect {
    u32 x, y, width, height;
};

// The palette index of texel (c, r) of the rectangle, or the colour for 15 bits.
u16 texel(const Source& s, const DumpRect& d, u8 mode, u32 c, u32 r) {
    // A word holds 4, 2 or 1 texels for modes 0, 1 and 2, lowest bits first. In mode 0, column 6
    // reads word 6 >> 2 = 1 and shifts by (6 & 3) * 4 = 8, which picks bits 8 to 11.
    const u16 word = s.pixels[size_t{d.y + r} * s.width + d.x + (c >> (2 - mode))];
    if (mode == 0) return (word >> ((c & 3) * 4)) & 15;
    if (mode == 1) return (word >> ((c & 1) * 8)) & 255;
    return word;
}

// Decodes the rectangle to tightly packed RGBA, four bytes a texel. tw is the width in texels,
// while d.width is in words, so the caller has to derive one from the other with the record's
// mode.
std::shared_ptr<Image> build_image(const Source& s, const PaletteRecord& rec, const DumpRect& d, u32 tw, bool st,
                                   bool force_alpha) {
    auto image = std::make_shared<Image>();
    image->width = tw;
    image->height = d.height;
    image->pixels.resize(size_t{tw} * d.height * 4);
    u8* out = image->pixels.data();
    for (u32 r = 0; r < d.height; ++r) {
        for (u32 c = 0; c < tw; ++c, out += 4) {
            const u16 v = texel(s, d, rec.mode, c, r);
            const u16 colour = rec.mode == 2 ? v : rec.palette[v];
            out[0] = hd_expand5(colour & 31);
            out[1] = hd_expand5((colour >> 5) & 31);
            out[2] = hd_expand5((colour >> 10) & 31);
            // Only the full value 0 becomes transparent. Black with bit 15 set (0x8000) stays
            // visible, with alpha 0x8F when st is set and 255 otherwise.
            out[3] = force_alpha ? 255 : colour == 0 ? 0 : (colour & 0x8000) && st ? 0x8F : 255;
        }
    }
    return image;
}

// Keeps the set and the queue in step and drops the oldest name once the history is full, after
// which that image may be queued again. The name must not be in the set yet: a second queue entry
// would later erase it too early.
void remember_name(DumpHistory* history, const std::string& name) {
    if (history->order.size() >= kHdHistoryNames) {
        history->names.erase(history->order.front());
        history->order.pop_front();
    }
    history->names.insert(name);
    history->order.push_back(name);
}

// Queues one record's image; false when the worker has failed.
bool dump_record(HdNamedPack* pack, Source* source, const PaletteRecord& rec) {
    const HdPackConfig& config = pack->config;
    DumpRect d{rec.x, rec.y, rec.width, rec.height};
    // With full pages the rectangle no longer depends on which part was drawn, so a record that
    // grows later yields the same name and is not queued again.
    if (source->kind == 1 && config.dump_full_texture_pages) d = DumpRect{0, 0, source->width, source->height};
    // Records left out by the configuration return true, because false makes the flush stop and
    // report an error.
    if (rec.mode == 2 && !config.dump_c16_textures) return true;
    // Thresholds compare texels, not words: a 4-bit rectangle 16 words wide counts as 16 << 2 =
    // 64.
    const u32 tw = d.width << (2 - rec.mode), th = d.height;
    if (tw < config.dump_texture_width_threshold || th < config.dump_texture_height_threshold) return true;
    const bool st = rec.semi && !config.dump_texture_force_alpha_channel;

    HdReplacementKey key;
    // An upload is identified by the hash of the whole source, with the rectangle only in the
    // name. A page source is hashed over just the dumped rectangle, so changes elsewhere on the
    // page do not alter its name.
    if (source->kind == 0) {
        key.texture_hash = source->hash;
    } else {
        key.texture_hash =
            hd_hash_rows(source->pixels.data() + size_t{d.y} * source->width + d.x, source->width, d.width, d.height);
    }
    key.palette_hash = rec.palette_hash;
    key.source_width = static_cast<u16>(source->width);
    key.source_height = static_cast<u16>(source->height);
    // The key mixes units: the source size stays in words, while x and w are in texels. A 4-bit
    // rectangle at word 3 gets x = 12.
    key.x = static_cast<u16>(d.x << (2 - rec.mode));
    key.y = static_cast<u16>(d.y);
    key.w = static_cast<u16>(tw);
    key.h = static_cast<u16>(th);
    key.kind = source->kind;
    key.mode = rec.mode;
    key.st = st;
    if (rec.mode < 2) {
        const u32 full = rec.mode == 0 ? 15 : 255;
        key.palette_last = static_cast<u8>(full);
        // Narrows the range in the name to the indices the texels use, so palettes are told apart
        // by fewer entries. This scans the whole rectangle, and runs before the history lookup
        // because the name depends on it.
        if (config.reduce_palette_range && rec.count > 0) {
            u32 lo = 255, hi = 0;
            for (u32 r = 0; r < th; ++r)
                for (u32 c = 0; c < tw; ++c) {
                    const u32 index = texel(*source, d, rec.mode, c, r);
                    lo = std::min(lo, index);
                    hi = std::max(hi, index);
                }
            // Indices may exceed the entries that were read when the palette ran into the right
            // edge of VRAM, so both ends are limited to the last one. With 16 entries, indices 3
            // to 200 give 3 to 15.
            lo = std::min<u32>(lo, rec.count - 1u);
            hi = std::min<u32>(hi, rec.count - 1u);
            key.palette_first = static_cast<u8>(lo);
            key.palette_last = static_cast<u8>(hi);
            key.palette_hash = hd_hash_texels(rec.palette, hi - lo + 1);
        }
    }
    const std::string name = hd_replacement_name_string(&key);
    // An empty name means the key failed validation; such a record is skipped without an error.
    if (name.empty() || pack->history->names.count(name)) return true;
    // Decoded before the lock is taken, so the worker is not held up by the conversion.
    std::shared_ptr<const Image> image = build_image(*source, rec, d, tw, st, config.dump_texture_force_alpha_channel);
    const u64 bytes = image->pixels.size();

    HdPackWorker& w = pack->worker;
    std::unique_lock<std::mutex> hold(w.lock);
    // The worker has to be running before the wait below, since nothing else drains the queue.
    hd_pack_worker_start_locked(pack);
    // The drawing thread blocks here while too many jobs or bytes are pending. A worker error also
    // ends the wait, as room may then never appear.
    w.wake.wait(hold, [&] {
        return !w.error.empty() || (w.job_count <= kHdMaxQueuedJobs && w.queued_bytes + bytes <= kHdMaxQueuedBytes);
    });
    if (!w.error.empty()) {
        pack->dump_error = w.error;
        return false;
    }
    // Remembered only once the job is sure to be queued; a name stored before the error check
    // would suppress a later attempt.
    remember_name(pack->history.get(), name);
    w.queued_bytes += bytes;
    w.jobs.push_back(DumpJob{pack->dumps_dir / (name + ".png"), std::move(image)});
    ++w.job_count;
    ++pack->dumps_queued;
    hold.unlock();
    w.wake.notify_one();
    return true;
}

}  // namespace

// Converts the draw's inclusive texel range into a rectangle in absolute VRAM words, or returns
// false. Requiring a full VRAM buffer here is what lets later code index it by 1024-word rows
// without checking its length again.
bool hd_use_rect(const HdTextureUse* use, HdUseRect* out) {
    if (!use || !use->vram || use->vram_words < kHdVramWords || use->mode > 2 || use->u_max < use->u_min ||
        use->v_max < use->v_min)
        return false;
    const u32 s = 2u - use->mode;
    if (use->page_x % 64 != 0 || (use->page_y != 0 && use->page_y != 256)) return false;
    // The whole page must fit, even if the draw touches only its left part: a 15-bit page is 256
    // words wide, so page_x may be at most 768.
    if (u32{use->page_x} + kPageWidth[use->mode] > 1024 || u32{use->page_x} + (use->u_max >> s) >= 1024) return false;
    const u32 y = u32{use->page_y} + use->v_min, h = u32{use->v_max} - use->v_min + 1;
    if (y + h > 512) return false;
    out->x = use->page_x + (use->u_min >> s);
    out->y = y;
    // Both ends are rounded down to words before subtracting, so partly used words are included.
    // In 4-bit mode u from 10 to 21 covers words 2 to 5, a width of 4, although 12 texels would
    // fit in 3 words.
    out->width = (use->u_max >> s) - (use->u_min >> s) + 1;
    out->height = h;
    return true;
}

// Returns 1 when the source gained something new to dump and 0 otherwise, which includes an
// unusable palette and a failed flush; the latter leaves its reason in dump_error. The rectangle
// must lie inside the source, as it is stored relative to the source's origin.
int hd_source_add_palette_record(HdNamedPack* pack, Source* source, const HdUseRect& rect, const HdTextureUse* use,
                                 int semi) {
    source->used = 1;
    PaletteRecord rec;
    rec.x = rect.x - source->x;
    rec.y = rect.y - source->y;
    rec.width = rect.width;
    rec.height = rect.height;
    rec.page_x = use->page_x;
    rec.page_y = use->page_y;
    rec.mode = use->mode;
    rec.clut_x = use->clut_x;
    rec.clut_y = use->clut_y;
    rec.semi = semi != 0;
    if (use->mode < 2) {
        if (use->clut_x % 16 != 0 || use->clut_x >= 1024 || use->clut_y > 511) return 0;
        // Stops at the right edge of VRAM instead of wrapping to the next row. An 8-bit palette at
        // clut_x 1008 has 1024 - 1008 = 16 entries; a 4-bit one always has its 16.
        rec.count = static_cast<u16>(std::min<u32>(use->mode == 0 ? 16 : 256, 1024u - use->clut_x));
        std::copy_n(use->vram + size_t{use->clut_y} * 1024 + use->clut_x, rec.count, rec.palette);
        rec.palette_hash = hd_hash_texels(rec.palette, rec.count);
    }
    for (PaletteRecord& old : source->records) {
        // A match is merged into the existing record as the bounding box of both rectangles,
        // including any gap between them. Words 0 to 3 and 8 to 11 on the same rows become one
        // record 12 words wide.
        if (!same_palette(old, rec)) continue;
        int grew = 0;
        if (old.width && old.height) {
            const u32 x2 = std::max(old.x + old.width, rec.x + rec.width);
            const u32 y2 = std::max(old.y + old.height, rec.y + rec.height);
            const u32 x = std::min(old.x, rec.x), y = std::min(old.y, rec.y);
            grew = x != old.x || y != old.y || x2 - x != old.width || y2 - y != old.height;
            rec.x = x;
            rec.y = y;
            rec.width = x2 - x;
            rec.height = y2 - y;
        }
        old.x = rec.x;
        old.y = rec.y;
        old.width = rec.width;
        old.height = rec.height;
        const int marked = rec.semi && !old.semi;
        old.semi |= rec.semi;
        const int result = grew || marked;
        // A repeated draw that adds no area and no semi-transparency leaves the flag alone, so the
        // next checkpoint does not decode the record again.
        source->dirty |= static_cast<u8>(result);
        return result;
    }
    if (pack->records_held >= kHdMaxRecords) {
        // At the record limit, sources are flushed and emptied in list order until one slot is
        // free. This may empty the very source being recorded, which is fine because the search
        // through its records is over and the new one is appended afterwards.
        for (const SourceRef& s : pack->live) {
            if (pack->records_held < kHdMaxRecords) break;
            if (s->owner != pack || s->records.empty()) continue;
            if (!hd_dump_flush_source(pack, s.get(), false)) return 0;
        }
        if (pack->records_held >= kHdMaxRecords) {
            pack->dump_error = "palette record budget exhausted";
            return 0;
        }
    }
    source->records.push_back(rec);
    ++pack->records_held;
    source->dirty = 1;
    return 1;
}

// Entry point for each draw: returns 1 when a record was added or changed, 0 when there was
// nothing to record, and -1 with a message on failure.
int hd_dump_note_use(HdNamedPack* pack, const HdTextureUse* use, int semi, char* message, size_t size) {
    if (!pack) return 0;
    HdUseRect rect;
    if (!hd_use_rect(use, &rect)) return 0;
    {
        // A worker failure happens on another thread, possibly long after the job was queued, so
        // it surfaces here at a later draw.
        std::lock_guard<std::mutex> hold(pack->worker.lock);
        if (!pack->worker.error.empty()) {
            hd_copy_error(message, size, pack->worker.error);
            return -1;
        }
    }
    const HdPackConfig& config = pack->config;
    int result = 0;
    try {
        // Runs before the 15-bit filter, so a source counts as used even when the draw that
        // sampled it is not dumped.
        for (const TrackedRegion& region : pack->regions)
            if (region.x < rect.x + rect.width && rect.x < region.x + region.width && region.y < rect.y + rect.height &&
                rect.y < region.y + region.height)
                region.source->used = 1;
        if (use->mode == 2 && !config.dump_c16_textures) return 0;
        if (config.dump_texture_pages) {
            Source* page = nullptr;
            for (const PageSourceEntry& p : pack->pages) {
                const Source& s = *p.source;
                // Paletted pages are kept separately for each CLUT position, while 15-bit pages
                // ignore it because they have no palette.
                if (p.mode == use->mode && s.x == use->page_x && s.y == use->page_y &&
                    (use->mode == 2 || (p.clut_x == use->clut_x && p.clut_y == use->clut_y))) {
                    page = p.source.get();
                    break;
                }
            }
            if (!page) {
                SourceRef made = hd_source_create(pack, use->page_x, use->page_y, kPageWidth[use->mode], 256,
                                                  use->vram, use->vram_words, 1);
                if (made) {
                    page = made.get();
                    pack->pages.push_back(PageSourceEntry{std::move(made), use->mode, use->clut_x, use->clut_y});
                }
            }
            if (page) result = hd_source_add_palette_record(pack, page, rect, use, semi);
        } else {
            // Regions are copied out: recording may flush, never cut them.
            for (size_t i = 0; i < pack->regions.size(); ++i) {
                // The copy also shares ownership of the source, which keeps it alive through the
                // recording.
                const TrackedRegion region = pack->regions[i];
                const u32 x = std::max(region.x, rect.x), y = std::max(region.y, rect.y);
                const u32 x2 = std::min(region.x + region.width, rect.x + rect.width);
                const u32 y2 = std::min(region.y + region.height, rect.y + rect.height);
                if (x >= x2 || y >= y2) continue;
                if (hd_source_add_palette_record(pack, region.source.get(), HdUseRect{x, y, x2 - x, y2 - y}, use,
                                                 semi) == 1)
                    result = 1;
            }
        }
        // Recording signals a failed flush only through dump_error. The error persists, so later
        // draws that get this far fail too until hd_dump_reset_history clears it.
        if (!pack->dump_error.empty()) {
            hd_copy_error(message, size, pack->dump_error);
            return -1;
        }
        // The clock is read on every 256th counted draw only, and a checkpoint runs at most once a
        // second. After a failed one the due time is not moved, so the next clock check tries
        // again.
        if (++pack->use_counter % 256 == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= pack->next_checkpoint) {
                if (hd_dump_checkpoint(pack, message, size) < 0) return -1;
                pack->next_checkpoint = now + std::chrono::seconds(1);
            }
        }
    } catch (const std::bad_alloc&) {
        hd_copy_error(message, size, "texture dump allocation failed");
        return -1;
    } catch (const std::exception& e) {
        hd_copy_error(message, size, e.what());
        return -1;
    }
    return result;
}

// Queues the source's records. When one fails, the records and the dirty flag stay, and a retry
// skips the images already queued because their names are in the history. A source owned by
// another pack, or by none, counts as done.
bool hd_dump_flush_source(HdNamedPack* pack, Source* source, bool keep_records) {
    if (!pack || !source) return false;
    if (source->owner != pack) return true;
    try {
        for (const PaletteRecord& rec : source->records)
            if (!dump_record(pack, source, rec)) return false;
    } catch (const std::exception&) {
        // Out of memory, or no thread for the worker.
        if (pack->dump_error.empty()) pack->dump_error = "texture dump allocation failed";
        return false;
    }
    source->dirty = 0;
    if (!keep_records) {
        pack->records_held -= source->records.size();
        source->records.clear();
    }
    return true;
}

// Queues what changed since the last flush and keeps the records, so they can go on growing. A
// grown rectangle has a new name and is dumped in addition to the smaller image.
int hd_dump_checkpoint(HdNamedPack* pack, char* message, size_t size) {
    if (!pack) return -1;
    bool ok = true;
    try {
        for (size_t i = 0; i < pack->live.size(); ++i) {
            const SourceRef source = pack->live[i];
            // One failing source does not stop the others; the failure is reported after the loop.
            if (source->dirty && !hd_dump_flush_source(pack, source.get(), true)) ok = false;
        }
    } catch (const std::exception& e) {
        hd_copy_error(message, size,
                      dynamic_cast<const std::bad_alloc*>(&e) ? "texture dump checkpoint allocation failed" : e.what());
        return -1;
    }
    if (ok) return 1;
    hd_copy_error(message, size, pack->dump_error);
    return -1;
}

int hd_dump_finalize(HdNamedPack* pack, char* message, size_t size) {
    if (!pack) {
        hd_copy_error(message, size, "no texture pack");
        return -1;
    }
    bool ok = true;
    try {
        // Covers sources that are not dirty as well, because their records must be released; names
        // already in the history are not queued twice.
        for (size_t i = 0; i < pack->live.size(); ++i) {
            const SourceRef source = pack->live[i];
            if (!hd_dump_flush_source(pack, source.get(), false)) ok = false;
        }
    } catch (const std::exception& e) {
        hd_copy_error(message, size,
                      dynamic_cast<const std::bad_alloc*>(&e) ? "texture dump finalization allocation failed"
                                                              : e.what());
        return -1;
    }
    HdPackWorker& w = pack->worker;
    std::unique_lock<std::mutex> hold(w.lock);
    // Waits for an empty queue and an idle worker before reading the error, so a failure on the
    // last image is still reported.
    w.wake.wait(hold, [&] { return w.job_count == 0 && !w.busy; });
    if (!w.error.empty()) {
        hd_copy_error(message, size, w.error);
        return -1;
    }
    if (!ok) {
        hd_copy_error(message, size, pack->dump_error);
        return -1;
    }
    return 1;
}

// Finalizing comes first because flushing still consults the old history. Its result is dropped,
// and both errors are cleared afterwards so that dumping can resume, with earlier names allowed
// again.
void hd_dump_reset_history(HdNamedPack* pack) {
    if (!pack) return;
    hd_dump_finalize(pack, nullptr, 0);
    pack->history = std::make_shared<DumpHistory>();
    pack->dump_error.clear();
    std::lock_guard<std::mutex> hold(pack->worker.lock);
    pack->worker.error.clear();
}
