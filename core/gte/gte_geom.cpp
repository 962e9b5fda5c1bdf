// The screen-position precision cache: a grid indexed by integer screen
// position that keeps the precise position projected there in the current
// generation, the depth records for frame generation, the suspension and
// pause gates of precision recording, and the render-pass transactions.
#include "core/gte/gte_geom.h"

#include "core/gte/gte_nclip.h"
#include "core/gte/gte_neighbours.h"
#include "core/gte/gte_regs.h"
#include "core/gte/gte_view.h"
#include "core/gte/pgxp_gte.h"
#include "core/hash/hash.h"
#include "core/pgxp/pgxp.h"
#include "core/pgxp/pgxp_hooks.h"
#include "core/pgxp/undo_log.h"
#include "gpu/ws.h"
#include "platform/vmem.h"
#include "shell/frame/frame.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr u32 kSide = 2048;
constexpr u32 kCells = kSide * kSide;

// A cell counts only while its generation equals the current one; older contents are simply
// ignored. conflict marks a pixel that received two different precise positions within one
// generation.
struct GeomCell {
    s32 x16;
    s32 y16;
    u32 generation;
    u32 conflict;
};
static_assert(sizeof(GeomCell) == 16);

// Holds up to two distinct vertices for one pixel and frame, as sequence numbers into the depth
// ring.
struct DepthCell {
    u32 first;   // record sequence, 0 = none
    u32 second;
    u32 stamp;   // frame tag << 1 | ambiguous
};
static_assert(sizeof(DepthCell) == 12);

// gte_depth_cache_lookup copies raw bytes starting at hash, so the order of the fields from there
// on is part of its output.
struct DepthRecord {
    u32 sequence;
    u32 hash;
    u32 site;
    s32 view_x, view_y, view_z;
    u32 h;
};
static_assert(sizeof(DepthRecord) == 28);

// Must stay a power of two, because record_of masks the sequence with kDepthRing - 1.
constexpr u32 kDepthRing = 131072;
constexpr size_t kGridBytes = sizeof(GeomCell) * kCells;
constexpr size_t kDepthGridBytes = sizeof(DepthCell) * kCells;
constexpr size_t kDepthRingBytes = sizeof(DepthRecord) * kDepthRing;
constexpr size_t kUndoBitmapBytes = kCells / 8;
constexpr u32 kFirstLogCapacity = 16384;

struct UndoEntry {
    GeomCell* cell;
    GeomCell before;
};

struct Transaction {
    u32 depth = 0;
    u8* bitmap = nullptr;  // allocated at the first outermost checkpoint with a grid, kept
    UndoEntry* log = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    bool overflow = false;
    u32 generation = 0;
    const GeomCell* grid = nullptr;
    u32 suspension = 0;
    bool reset_pending = false;
};

struct Geom {
    bool enabled = false;
    GeomCell* grid = nullptr;  // allocated at the first enable, kept
    // Starts at 1 so that zero-filled cells are never current.
    u32 generation = 1;
    u32 lookups = 0, geometry_vertex_hits = 0, miss_unrecorded = 0, miss_ambiguous = 0;
    u32 suspension = 0;
    bool reset_pending = false;
    u8 paused = 0;
    DepthCell* depth_grid = nullptr;
    DepthRecord* depth_ring = nullptr;
    u32 sequence = 0;
    Transaction tx;
};

Geom g;

// x is the low half of the key and y the high half, both signed: 0xFFFF0005 is x = 5, y = -1.
s32 key_x(u32 key) { return static_cast<s16>(key & 0xFFFFu); }
s32 key_y(u32 key) { return static_cast<s16>(key >> 16); }

// Cell index of a screen key, or -1 outside the grid.
s64 cell_index(u32 key) {
    const s32 x = key_x(key), y = key_y(key);
    // The grid covers -1024 to 1023 on both axes. For x = 5, y = -1 the index is 1023 * 2048 +
    // 1029 = 2096133.
    if (x < -1024 || x > 1023 || y < -1024 || y > 1023) return -1;
    return static_cast<s64>(y + 1024) * kSide + (x + 1024);
}

// Drops every cached position at once by moving to a new generation. With defer set, a suspended
// cache only notes the request, and the last gte_geom_resume carries it out.
void bump(bool defer) {
    if (defer && g.suspension != 0) {
        g.reset_pending = true;
        return;
    }
    gte_nclip_invalidate();
    // After a wrap, old stamps could equal a new generation again, so the grid is cleared and 0 is
    // skipped.
    if (++g.generation == 0) {
        if (g.grid) vmem_zero(g.grid, kGridBytes);
        g.generation = 1;
    }
}

bool blocked() { return g.suspension != 0; }

// The cell of a key in the current generation, or null (counting nothing).
const GeomCell* visible(u32 key) {
    // The generation is not compared here; gte_geom_peek and gte_geom_find do that themselves.
    if (blocked() || !g.enabled || !g.grid) return nullptr;
    const s64 i = cell_index(key);
    return i < 0 ? nullptr : &g.grid[i];
}

// Saves a cell's contents before its first write in the transaction. The bitmap has one bit per
// cell (index 2096133 is byte 262016, bit 5), so later writes add no entry. If saving is
// impossible, overflow makes the rollback discard the whole generation instead.
void log_cell(GeomCell& c, s64 index) {
    Transaction& t = g.tx;
    if (g.grid != t.grid || !t.bitmap) {
        t.overflow = true;
        return;
    }
    u8& byte = t.bitmap[index >> 3];
    const u8 mask = static_cast<u8>(1u << (index & 7));
    if (byte & mask) return;
    const bool full = t.count == t.capacity || pgxp_undo_growth_fails();
    if (full && !undo_log_grow(t.log, t.capacity, kFirstLogCapacity)) {
        t.overflow = true;
        return;
    }
    t.log[t.count++] = UndoEntry{&c, c};
    byte |= mask;
}

void free_depth() {
    vmem_free(g.depth_grid, kDepthGridBytes);
    vmem_free(g.depth_ring, kDepthRingBytes);
    g.depth_grid = nullptr;
    g.depth_ring = nullptr;
}

s32 view_axis(const GteWorkRegs* r, int n, const GteVector* v) {
    // The translation is scaled by 4096 to match the matrix terms, and 64 bits hold the sum. With
    // tr = 100, a first coefficient of 4096, x = 50 and the rest 0, the result is 614400 >> 12 =
    // 150.
    const s64 sum = static_cast<s64>(r->tr[n]) * 0x1000 + static_cast<s64>(r->rt.m[n][0]) * v->x +
                    static_cast<s64>(r->rt.m[n][1]) * v->y + static_cast<s64>(r->rt.m[n][2]) * v->z;
    return static_cast<s32>(sum >> 12);
}

bool same_vertex(const DepthRecord& a, const DepthRecord& b) {
    // A difference of 2 still matches and 3 does not; widening to 64 bits keeps the subtraction
    // from overflowing.
    auto within2 = [](s32 p, s32 q) { return static_cast<s64>(p) - q <= 2 && static_cast<s64>(q) - p <= 2; };
    return within2(a.view_x, b.view_x) && within2(a.view_y, b.view_y) && within2(a.view_z, b.view_z);
}

DepthRecord* record_of(u32 sequence) {
    DepthRecord& e = g.depth_ring[sequence & (kDepthRing - 1)];
    // The slot may have been reused: sequence 131073 lands on the slot of sequence 1, which is
    // then reported as gone.
    return e.sequence == sequence ? &e : nullptr;
}

}  // namespace

// ---- geometry cache ------------------------------------------------------------

void gte_geom_set_enabled(bool on) {
    g.enabled = on;
    g.lookups = g.geometry_vertex_hits = g.miss_unrecorded = g.miss_ambiguous = 0;
    if (on && !g.grid) {
        g.grid = static_cast<GeomCell*>(vmem_alloc_zeroed(kGridBytes));
        if (!g.grid) g.enabled = false;
    }
    // Positions stored before the switch must not be found after it; this takes effect even during
    // a suspension.
    bump(false);
    gpu_ws_update_precise_tracking();
}

bool gte_geom_enabled() { return g.enabled; }

void gte_geom_stats(u32* lookups, u32* hits, u32* unrecorded, u32* ambiguous) {
    if (lookups) *lookups = g.lookups;
    if (hits) *hits = g.geometry_vertex_hits;
    if (unrecorded) *unrecorded = g.miss_unrecorded;
    if (ambiguous) *ambiguous = g.miss_ambiguous;
}

bool gte_geom_peek(u32 key, s32* x16, s32* y16) {
    const GeomCell* c = visible(key);
    if (!c || c->generation != g.generation || c->conflict) return false;
    if (x16) *x16 = c->x16;
    if (y16) *y16 = c->y16;
    return true;
}

bool gte_geom_find(u32 key, s32* x16, s32* y16) {
    const GeomCell* c = visible(key);
    if (!c) return false;
    // Each lookup counted here ends as exactly one of hit, unrecorded or ambiguous. Keys outside
    // the grid and lookups while blocked or disabled are not counted.
    ++g.lookups;
    if (c->generation != g.generation) {
        ++g.miss_unrecorded;
        return false;
    }
    if (c->conflict) {
        ++g.miss_ambiguous;
        return false;
    }
    if (x16) *x16 = c->x16;
    if (y16) *y16 = c->y16;
    ++g.geometry_vertex_hits;
    return true;
}

int gte_geom_lookup(u32 address, u32 word, s32* px, s32* py, u16* z) {
    if (blocked()) return 0;
    return pgxp_lookup_word_vertex(address, word, px, py, z) ? 1 : 0;
}

void gte_geom_store(u32 key, s32 x16, s32 y16) {
    if (!g.grid) return;
    const s64 i = cell_index(key);
    if (i < 0) return;
    GeomCell& c = g.grid[i];
    // The cell must be logged before it is changed, or the rollback would restore the new
    // contents.
    if (g.tx.depth) log_cell(c, i);
    if (c.generation == g.generation) {
        // The first position of a generation is kept and an identical repeat is harmless. Storing
        // (100, 200) and then (100, 201) for one key marks it ambiguous until the generation
        // changes.
        if (x16 != c.x16 || y16 != c.y16) c.conflict = 1;
        return;
    }
    c = GeomCell{x16, y16, g.generation, 0};
}

u32 gte_geom_generation() { return g.generation; }
void gte_geom_bump_generation() { bump(false); }

void gte_geom_reset() {
    pgxp_reset_shadow();
    bump(true);
}

// ---- gates ----------------------------------------------------------------------------

void gte_geom_suspend() {
    if (g.suspension == 0) g.reset_pending = false;
    ++g.suspension;
    pgxp_suspend();
}

void gte_geom_resume() {
    // An unmatched resume stops before pgxp_resume, which keeps the two suspension counts paired.
    if (g.suspension == 0) return;
    pgxp_resume();
    if (--g.suspension == 0 && g.reset_pending) {
        g.reset_pending = false;
        bump(false);
    }
}

bool gte_geom_suspended() { return g.suspension != 0; }

// Pauses do not nest: only the call that returns 1 made the pause, so only that caller should undo
// it.
int pgxp_pause() {
    if (g.paused) return 0;
    g.paused = 1;
    pgxp_suspend();
    return 1;
}

void pgxp_unpause() {
    if (g.paused != 1) return;
    pgxp_resume();
    g.paused = 0;
}

bool pgxp_paused() { return g.paused != 0; }

extern "C" void pgxp_note_sxy_store(u32 address, u32 gte_register) {
    // Registers 12 to 15 are the GTE's screen XY FIFO, SXY0 to SXY2 and SXYP.
    if (gte_register >= 12 && gte_register <= 15 && !g.paused) pgxp_store_sxy(address, gte_register);
}

// ---- depth records -----------------------------------------------------------------------

void gte_depth_cache_enable(int on) {
    if (!on) {
        free_depth();
        return;
    }
    if (g.depth_grid) return;
    g.depth_grid = static_cast<DepthCell*>(vmem_alloc_zeroed(kDepthGridBytes));
    g.depth_ring = static_cast<DepthRecord*>(vmem_alloc_zeroed(kDepthRingBytes));
    // Both blocks or neither: gte_depth_cache_active tests the grid alone.
    if (!g.depth_grid || !g.depth_ring) free_depth();
}

bool gte_depth_cache_active() { return g.depth_grid != nullptr; }

void gte_geom_record(const GteWorkRegs* r, u32 key, u32 site, const GteVector* v) {
    if (!g.depth_grid) return;
    const s64 i = cell_index(key);
    if (i < 0) return;
    u8 bytes[16];
    // The hash covers the call site and the untransformed vertex, serialised low byte first so
    // that it does not depend on host byte order.
    const u32 words[4] = {site, static_cast<u16>(v->x), static_cast<u16>(v->y), static_cast<u16>(v->z)};
    for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 4; ++b) bytes[4 * k + b] = static_cast<u8>(words[k] >> (8 * b));
    u32 hash = fnv1a32(bytes, sizeof bytes);
    if (hash == 0) hash = 1;
    if (++g.sequence == 0) g.sequence = 1;
    const u32 seq = g.sequence;
    DepthRecord& e = g.depth_ring[seq & (kDepthRing - 1)];
    e = DepthRecord{seq, hash, site, view_axis(r, 0, v), view_axis(r, 1, v), view_axis(r, 2, v),
                    gte_effective_h(r->h)};

    DepthCell& c = g.depth_grid[i];
    // The tag is the frame number plus one, kept to 31 bits to leave room for the ambiguous bit.
    const u32 cur = static_cast<u32>(frame_counter + 1) & 0x7FFFFFFFu;
    if ((c.stamp >> 1) != cur) {
        c = DepthCell{seq, 0, cur << 1};
        return;
    }
    if (const DepthRecord* first = record_of(c.first); first && same_vertex(*first, e)) {
        // Of two matching vertices the smaller hash wins, so the choice between them does not
        // depend on drawing order.
        if (hash < first->hash) c.first = seq;
        return;
    }
    if (c.second == 0) {
        c.second = seq;
        return;
    }
    if (const DepthRecord* second = record_of(c.second); second && same_vertex(*second, e)) {
        if (hash < second->hash) c.second = seq;
        return;
    }
    // A third distinct vertex at this pixel in one frame makes the lookup return nothing for it.
    c.stamp |= 1;
}

int gte_depth_cache_lookup(u32 key, GteDepthEntry out[2]) {
    if (!g.depth_grid) return 0;
    const s64 i = cell_index(key);
    if (i < 0) return 0;
    const DepthCell& c = g.depth_grid[i];
    if (c.first == 0 || (c.stamp & 1)) return 0;
    // The tag's extra one is cancelled here, leaving the age in frames. A cell stamped in frame 10
    // has tag 11: frame 14 gives 4 and is accepted, frame 15 gives 5 and is not.
    if (((static_cast<u32>(frame_counter) - (c.stamp >> 1) + 1) & 0x7FFFFFFFu) > 4) return 0;
    int n = 0;
    for (u32 seq : {c.first, c.second}) {
        // Zero must be skipped before record_of, since an unused slot 0 also holds sequence 0.
        if (seq == 0) continue;
        const DepthRecord* e = record_of(seq);
        if (!e) continue;
        std::memcpy(out[n].w, reinterpret_cast<const u8*>(e) + offsetof(DepthRecord, hash), sizeof out[n].w);
        ++n;
    }
    return n;
}

// ---- transactions -----------------------------------------------------------------------

void gte_geom_checkpoint() {
    pgxp_checkpoint();
    Transaction& t = g.tx;
    // Only the outermost checkpoint captures the grid state; inner ones just raise the depth.
    if (t.depth++ != 0) return;
    if (g.grid && !t.bitmap) t.bitmap = static_cast<u8*>(std::calloc(kUndoBitmapBytes, 1));
    t.count = 0;
    t.generation = g.generation;
    t.grid = g.grid;
    t.suspension = g.suspension;
    t.reset_pending = g.reset_pending;
}

void gte_geom_rollback() {
    Transaction& t = g.tx;
    // An inner rollback leaves the grid as it is; the outermost one undoes everything since the
    // first checkpoint. pgxp_rollback runs on either path to pair with pgxp_checkpoint.
    if (t.depth == 0 || --t.depth != 0) {
        pgxp_rollback();
        return;
    }
    for (u32 k = t.count; k-- > 0;) {
        const UndoEntry& e = t.log[k];
        *e.cell = e.before;
        const size_t index = static_cast<size_t>(e.cell - g.grid);
        // Clearing just the logged bits leaves the bitmap empty for the next transaction without
        // wiping all 512 KiB.
        t.bitmap[index >> 3] &= static_cast<u8>(~(1u << (index & 7)));
    }
    t.count = 0;
    g.suspension = t.suspension;
    g.reset_pending = t.reset_pending;
    // A smaller generation means the counter wrapped and the grid was cleared without logging, so
    // the old generation cannot be brought back and a new one is started.
    if (t.overflow || g.grid != t.grid || g.generation < t.generation) {
        t.overflow = false;
        bump(false);
    } else {
        g.generation = t.generation;
    }
    pgxp_rollback();
}

void gte_geom_module_reset() {
    GeomCell* grid = g.grid;
    // The generation returns to 1 below, so cells stamped 1 earlier would look current if they
    // were not cleared.
    if (grid) vmem_zero(grid, kGridBytes);
    free_depth();
    u8* bitmap = g.tx.bitmap;
    if (bitmap) std::memset(bitmap, 0, kUndoBitmapBytes);
    std::free(g.tx.log);
    g = Geom{};
    g.grid = grid;
    g.tx.bitmap = bitmap;
}
