// PGXP storage: the memory and register shadows, generations, enabling and
// suspension, transactions with their undo log, word captures, and the
// diagnostics rings and counters.
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "core/pgxp/pgxp_internal.h"
#include "core/pgxp/undo_log.h"
#include "platform/memory.h"
#include "platform/vmem.h"

#include <cstdlib>
#include <cstring>

extern "C" {
// Derived from core.enabled and core.suspend. Code that changes either must call set_live, or the
// hooks keep acting on the old state.
int pgxp_live = 0;
}

namespace pgxp {
// The generation starts at 1, so zero-filled records, whose generation is 0, are stale from the
// start.
Core core;
}  // namespace pgxp

using namespace pgxp;

// The key "lookups" occurs at index 0 and again at 21, so an entry is identified by its position,
// not by its name.
const char* const pgxp_stat_keys[PGXP_STAT_COUNT] = {
    "lookups",        "dataflow_hit",   "fallback_hit",  "native",         "value_mismatch",
    "trunc_reject",   "tolerance_reject", "depth_only",  "w_valid",        "produced",
    "swc2_stores",    "ppp_produced",   "ppp_window_fallback", "tri_precise", "tri_mixed",
    "tri_native",     "rect_bypass",    "rect_partial",  "nclip_precise",  "nclip_disagree",
    "nclip_corrected", "lookups",       "hit",           "untracked",      "mismatch",
    "partial",        "no_z"};

namespace {

constexpr u32 kBitmapBits = kMainRecords + kScratchRecords;  // 0x440100
constexpr size_t kBitmapBytes = kBitmapBits / 8;             // 0x88020
constexpr size_t kMainBytes = sizeof(PgxpShadowRecord) * kMainRecords;
constexpr size_t kStoreRingBytes = sizeof(PgxpStoreLogEntry) * PGXP_STORE_RING;
constexpr u32 kFirstLogCapacity = 0x10000;

// This pins the record at 36 bytes, with 0x440000 records taking about 153 MB.
static_assert(kMainBytes == 0x9900000);
static_assert(kBitmapBytes == 0x88020);

// State of one memory record before its first change in a transaction. The bit number is kept so
// that rollback can clear the bitmap without working out the index again.
struct UndoEntry {
    PgxpShadowRecord* record;
    u32 bit;
    u32 pad;
    PgxpShadowRecord before;
};
static_assert(sizeof(UndoEntry) == 56);

// Nested checkpoints share one log and only raise the depth. Broken means that the log cannot
// restore the shadow in full, and rollback then gives up the records by advancing the generation.
struct Transaction {
    u32 depth = 0;
    bool broken = false;
    u8* bitmap = nullptr;  // allocated at the first outermost checkpoint, kept
    UndoEntry* log = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    // Saved at the outermost checkpoint.
    const PgxpShadowRecord* base = nullptr;
    u32 generation = 0;
    s32 suspend = 0;
    bool pending_clear = false;
    Registers regs = {};
};

struct Rings {
    PgxpStoreLogEntry* store = nullptr;  // allocated with the shadow
    u64 store_total = 0;
    u64 miss_total = 0;
    u64 tri_total = 0;
    const u32* store_pc = nullptr;
    const u64* frame = nullptr;
};

Transaction tx;
Rings rings;
bool undo_growth_fails = false;
PgxpMissEntry miss_ring[PGXP_MISS_RING];
PgxpTriangleRecord (&tri_ring)[PGXP_TRI_RING] =
    psx_map_zeroed_object<PgxpTriangleRecord[PGXP_TRI_RING]>("the PGXP triangle ring");

// Leaves the generation counter alone; the zeroed records are stale because 0 is not used as a
// live generation.
void zero_everything() {
    if (core.main) vmem_zero(core.main, kMainBytes);
    std::memset(core.scratch, 0, sizeof core.scratch);
    core.regs = Registers{};
}

// Index of a guest address in the bitmap's numbering (main records, then the
// scratchpad), or -1 when the word is untracked.
s64 record_index(u32 address) {
    // Dropping the top three bits joins the cached and uncached views: 0x80010000 and 0xA0010000
    // both give word 0x4000.
    const u32 p = address & 0x1FFFFFFFu;
    // RAM mirrors fold together through the mask. The next two ranges fill words 0x200000 to
    // 0x3FFFFF and 0x400000 to 0x43FFFF, right up to the scratchpad's numbers.
    if (p < 0x800000u) return (p & mem_ram_mask) >> 2;
    if (p < 0x1000000u) return kExtBase + ((p - 0x800000u) >> 2);
    if (p >= 0x1F000000u && p < 0x1F100000u) return kHighBase + ((p - 0x1F000000u) >> 2);
    if ((address & 0x1FFFFC00u) == 0x1F800000u) return kMainRecords + ((address >> 2) & 0xFFu);
    return -1;
}

// The scratchpad records exist from the start, but main records are null until the shadow is first
// enabled.
PgxpShadowRecord* record_at(s64 index) {
    if (index < 0) return nullptr;
    if (index >= static_cast<s64>(kMainRecords)) return &core.scratch[index - kMainRecords];
    return core.main ? &core.main[index] : nullptr;
}

// The bitmap number of a record pointer, or -1 for a register record.
s64 index_of(const PgxpShadowRecord* r) {
    // Register records get no number and need none, since a checkpoint copies the registers whole.
    if (core.main && r >= core.main && r < core.main + kMainRecords) return r - core.main;
    if (r >= core.scratch && r < core.scratch + kScratchRecords) return kMainRecords + (r - core.scratch);
    return -1;
}

void log_record(PgxpShadowRecord* r, s64 bit) {
    if (tx.depth == 0 || bit < 0) return;
    // Logging is impossible if the bitmap could not be allocated, or if the main shadow changed
    // since the checkpoint, as when it is first enabled inside a transaction.
    if (!tx.bitmap || tx.broken || core.main != tx.base) {
        tx.broken = true;
        return;
    }
    u8& byte = tx.bitmap[bit >> 3];
    const u8 mask = static_cast<u8>(1u << (bit & 7));
    // Only the first change is logged, because that copy holds the state at the checkpoint; a
    // later copy would restore a half-finished state.
    if (byte & mask) return;
    const bool full = tx.count == tx.capacity || undo_growth_fails;
    if (full && !undo_log_grow(tx.log, tx.capacity, kFirstLogCapacity)) {
        tx.broken = true;
        return;
    }
    // The bit is set only once the entry has room, so the set bits match the log entries and
    // rollback can clear each one.
    byte |= mask;
    tx.log[tx.count++] = UndoEntry{r, static_cast<u32>(bit), 0, *r};
}

bool in_capture_range(u32 address) {
    if ((address & 3) || address > 0xBFFFFFFFu) return false;
    const u32 p = address & 0x1FFFFFFFu;
    if (p < 0x800000u || (p & 0x1FFFFC00u) == 0x1F800000u) return true;
    return mem_ext_arena_contains(address, 4) != 0;
}

// Physical form of a captured address: RAM reduced by the RAM mask.
u32 reduced(u32 address) {
    // Gives mirrors of one RAM word the same form: with a mask of 0x1FFFFF, 0x80200010 and
    // 0x00000010 both reduce to 0x10.
    const u32 p = address & 0x1FFFFFFFu;
    return p < 0x800000u ? (p & mem_ram_mask) : (p & 0x1FFFFFFCu);
}

}  // namespace

namespace pgxp {

// Raising the generation makes existing records stale at once, without touching memory. While
// suspended a single flag remembers the request, however often it is made.
void advance_generation() {
    if (core.suspend != 0) {
        core.pending_clear = true;
        return;
    }
    // On wrap-around old stamps could match again, so the records are cleared and counting
    // restarts at 1. The undo log does not cover that clearing, hence the broken transaction.
    if (++core.generation == 0) {
        if (tx.depth) tx.broken = true;
        zero_everything();
        core.generation = 1;
    }
}

void store_ring_append(u8 opcode, u32 address, u32 value, u32 reg, const PgxpShadowRecord& source,
                       const PgxpShadowRecord& word) {
    if (!rings.store) return;
    const u64 seq = rings.store_total++;
    // Masking the sequence number picks the slot, which needs a ring size that is a power of two.
    PgxpStoreLogEntry& e = rings.store[seq & (PGXP_STORE_RING - 1)];
    e.sequence = seq;
    e.frame = rings.frame ? static_cast<u32>(*rings.frame) : 0;
    e.pc = rings.store_pc ? *rings.store_pc : 0;
    e.address = address;
    e.value = value;
    e.opcode = opcode;
    e.source_reg = static_cast<u8>(reg);
    e.source_current = current(source);
    e.zero = 0;
    e.source_flags = source.flags;
    // A stale word reports flags of 0, though its x and y are still copied as they stand.
    const bool word_current = current(word);
    e.word_flags = word_current ? word.flags : 0;
    e.x = word.x;
    e.y = word.y;
}

void miss_ring_append(u32 address, u32 word, u32 record_value, u16 flags, bool is_current, u8 reason) {
    // Counts up before use, unlike the store ring: the first entry has sequence 1 and goes to slot
    // 1, so a zero sequence marks an unused slot.
    const u64 seq = ++rings.miss_total;
    PgxpMissEntry& e = miss_ring[seq & (PGXP_MISS_RING - 1)];
    e.sequence = seq;
    e.address = address;
    e.word = word;
    e.record_value = record_value;
    e.record_flags = static_cast<u8>(flags);
    e.record_current = is_current;
    e.reason = reason;
    e.spare = 0;
}

}  // namespace pgxp

int pgxp_alloc_shadow(int on) {
    bool enable = on != 0;
    bool allocated = false;
    if (enable) {
        // A failed ring allocation does not stop enabling; store_ring_append then does nothing.
        if (!rings.store) rings.store = static_cast<PgxpStoreLogEntry*>(vmem_alloc_zeroed(kStoreRingBytes));
        if (!core.main) {
            core.main = static_cast<PgxpShadowRecord*>(vmem_alloc_zeroed(kMainBytes));
            if (core.main)
                allocated = true;
            else
                enable = false;
        }
    }
    // Nothing changes, so this returns whether the shadow memory exists. After a real change the
    // result is the live flag instead, which is 0 while suspended even if enabling worked.
    if (!allocated && core.enabled == enable) return core.main != nullptr;
    core.enabled = enable;
    // Records from before the switch must not count afterwards, because the hooks did not follow
    // guest writes while the shadow was off.
    advance_generation();
    set_live();
    return pgxp_live;
}

void pgxp_reset_shadow() { advance_generation(); }
bool pgxp_shadow_enabled() { return core.enabled; }
bool pgxp_shadow_live() { return pgxp_live != 0; }
bool pgxp_live_flag() { return pgxp_live != 0; }
s32 pgxp_suspend_depth() { return core.suspend; }
u32 pgxp_generation() { return core.generation; }
// Clears nothing: records already stamped with this number become current again.
void pgxp_set_generation(u32 generation) { core.generation = generation; }

bool pgxp_suspend() {
    ++core.suspend;
    set_live();
    return pgxp_live;
}

u32 pgxp_resume() {
    if (core.suspend == 0) return 0;
    // The flag is cleared and the count is already 0 when advance_generation runs, so the
    // postponed advance takes effect now instead of being deferred again.
    if (--core.suspend == 0 && core.pending_clear) {
        core.pending_clear = false;
        advance_generation();
    }
    set_live();
    return 1;
}

// For reading: nothing is logged, so a change through this pointer would be lost to rollback.
PgxpShadowRecord* pgxp_shadow_lookup(u32 address) { return record_at(record_index(address)); }

// For writing: the record's old state is logged before the pointer is handed out, so the caller
// may change it within a transaction.
PgxpShadowRecord* pgxp_shadow_slot(u32 address) {
    const s64 index = record_index(address);
    PgxpShadowRecord* r = record_at(index);
    if (r) log_record(r, index);
    return r;
}

void pgxp_log_undo(PgxpShadowRecord* record) {
    if (record) log_record(record, index_of(record));
}

void pgxp_rebind(PgxpShadowRecord* r, u32 v) {
    if (!current(*r)) return;
    if (v != r->value) r->flags &= static_cast<u16>(~PGXP_PERSP_VALID);
    // 0x15 covers X valid, depth and X loose; 0x26 does the same for Y. Rebinding 0x00640032 to
    // 0x00640033 drops x and the depth but keeps y.
    if (((r->value ^ v) & 0xFFFFu) && (r->flags & PGXP_X_VALID)) r->flags &= static_cast<u16>(~0x15u);
    if (((r->value ^ v) & 0xFFFF0000u) && (r->flags & PGXP_Y_VALID)) r->flags &= static_cast<u16>(~0x26u);
    r->value = v;
}

void pgxp_invalidate_word(u32 address) {
    if (!pgxp_live) return;
    if (PgxpShadowRecord* r = pgxp_shadow_slot(address)) r->generation = 0;
}

void pgxp_checkpoint() {
    if (tx.depth++ != 0) return;
    if (!tx.bitmap) {
        tx.bitmap = static_cast<u8*>(std::calloc(kBitmapBytes, 1));
        if (!tx.bitmap) tx.broken = true;
    }
    // Remembered so that a shadow allocated later in the transaction is noticed by log_record and
    // by rollback.
    tx.base = core.main;
    tx.count = 0;
    tx.regs = core.regs;
    tx.generation = core.generation;
    tx.suspend = core.suspend;
    tx.pending_clear = core.pending_clear;
}

void pgxp_rollback() {
    // An inner rollback only lowers the depth; nothing is undone until the outermost one.
    if (tx.depth == 0 || --tx.depth != 0) return;
    for (u32 i = tx.count; i-- > 0;) {
        const UndoEntry& e = tx.log[i];
        *e.record = e.before;
        // Clearing bit by bit leaves the bitmap empty for the next checkpoint without wiping
        // 0x88020 bytes.
        tx.bitmap[e.bit >> 3] &= static_cast<u8>(~(1u << (e.bit & 7)));
    }
    tx.count = 0;
    core.regs = tx.regs;
    core.generation = tx.generation;
    core.suspend = tx.suspend;
    core.pending_clear = tx.pending_clear;
    set_live();
    // With a complete log the restored state stands. Otherwise some records may hold later data,
    // so the generation moves on and records stamped with the checkpoint's number stop being
    // current.
    if (!tx.broken && core.main == tx.base) return;
    tx.broken = false;
    advance_generation();
}

bool pgxp_capture_word(u32 address, u32 value, PgxpWordCapture* out) {
    if (!out || !in_capture_range(address)) return false;
    *out = PgxpWordCapture{};
    out->address = reduced(address);
    out->value = value;
    out->generation = core.generation;
    // Tests enabled rather than live, so a word can be captured while tracking is suspended.
    // Without a matching record the capture still succeeds, with valid left at 0.
    const PgxpShadowRecord* r = core.enabled ? pgxp_shadow_lookup(address) : nullptr;
    if (r && current(*r) && r->value == value) {
        out->valid = 1;
        out->x = r->x;
        out->y = r->y;
        out->z = r->z;
        out->flags = r->flags;
        out->persp = r->persp;
    }
    return true;
}

bool pgxp_restore_word_ex(u32 address, u32 value, const PgxpWordCapture* c, bool allow_moved) {
    if (!c || tx.depth == 0 || tx.broken || !in_capture_range(address)) return false;
    const u32 own = c->address;
    // The capture's address must already be in reduced form, exactly as pgxp_capture_word writes
    // it.
    if (own > 0x1FFFFFFFu || !in_capture_range(own) || reduced(own) != own) return false;
    if (!allow_moved && own != reduced(address)) return false;
    // The capture has to belong to the generation in force at the outermost checkpoint and
    // describe the same guest value.
    if (value != c->value || c->valid > 1 || c->generation != tx.generation) return false;
    if (c->valid && !core.enabled) return false;
    const s64 index = record_index(address);
    PgxpShadowRecord* r = record_at(index);
    // An untracked word can hold no precision, so only an empty capture counts as restored.
    if (!r) return c->valid == 0;
    log_record(r, index);
    // log_record may have just failed; writing now would make a change that rollback cannot undo.
    if (tx.broken) return false;
    if (c->valid) {
        r->x = c->x;
        r->y = c->y;
        r->z = c->z;
        r->flags = c->flags;
        r->persp = c->persp;
        r->value = value;
        // Stamped with the generation of now, not the capture's, so the word is current even if
        // the generation advanced since the checkpoint.
        r->generation = core.generation;
    } else {
        std::memset(r, 0, sizeof *r);
    }
    return true;
}

bool pgxp_restore_word(u32 address, u32 value, const PgxpWordCapture* c) {
    return pgxp_restore_word_ex(address, value, c, false);
}
bool pgxp_restore_word_moved(u32 address, u32 value, const PgxpWordCapture* c) {
    return pgxp_restore_word_ex(address, value, c, true);
}

bool pgxp_shadow_peek(int kind, u32 where, bool* is_current, u32* value, u16* flags, s32* x, s32* y,
                      u16* z) {
    // Kind 0 is a guest address, 1 a general register including HI and LO, 2 a GTE data register.
    // Stale records are returned too, so callers should look at is_current.
    const PgxpShadowRecord* r = nullptr;
    if (kind == 0)
        r = pgxp_shadow_lookup(where);
    else if (kind == 1 && where < kGprRecords)
        r = &core.regs.gpr[where];
    else if (kind == 2 && where < 32)
        r = &core.regs.data[where];
    if (!r) return false;
    if (is_current) *is_current = current(*r);
    if (value) *value = r->value;
    if (flags) *flags = r->flags;
    if (x) *x = r->x;
    if (y) *y = r->y;
    if (z) *z = r->z;
    return true;
}

void pgxp_stats_copy(PgxpStats* out) {
    if (out) *out = core.stats;
}

void pgxp_count_precise_draw(int all_four) { ++(all_four ? core.stats.rect_bypass : core.stats.rect_partial); }

void pgxp_count_vertex_hits(int n) {
    if (n >= 3)
        ++core.stats.tri_precise;
    else if (n <= 0)
        ++core.stats.tri_native;
    else
        ++core.stats.tri_mixed;
}

void pgxp_count_rtpt(bool disagree, bool corrected) {
    core.stats.nclip_disagree += disagree;
    core.stats.nclip_corrected += corrected;
}

void pgxp_log_triangle(const PgxpTriangleRecord* record) {
    if (!record) return;
    const u64 seq = rings.tri_total++;
    PgxpTriangleRecord& e = tri_ring[seq & (PGXP_TRI_RING - 1)];
    e = *record;
    // The caller's sequence and tracking fields are overwritten here.
    e.seq = seq;
    e.tracking = tx.depth != 0;
}

// Returns the number ever logged, not the number held. Once it exceeds the capacity, the oldest
// entries have been overwritten.
u64 pgxp_tri_ring_view(const PgxpTriangleRecord** base, u32* capacity) {
    if (base) *base = tri_ring;
    if (capacity) *capacity = PGXP_TRI_RING;
    return rings.tri_total;
}

u64 pgxp_store_ring_view(const PgxpStoreLogEntry** base, u32* capacity) {
    if (base) *base = rings.store;
    if (capacity) *capacity = rings.store ? PGXP_STORE_RING : 0;
    return rings.store ? rings.store_total : 0;
}

u64 pgxp_miss_ring_view(const PgxpMissEntry** base, u32* capacity) {
    if (base) *base = miss_ring;
    if (capacity) *capacity = PGXP_MISS_RING;
    return rings.miss_total;
}

// The pointers are kept and read at each logged store, so their targets must outlive that use.
// Null makes the field 0, and a module reset drops both.
void pgxp_set_debug_pointers(const u32* last_store_pc, const u64* frame_counter) {
    rings.store_pc = last_store_pc;
    rings.frame = frame_counter;
}

void pgxp_fail_undo_growth(bool fail) { undo_growth_fails = fail; }
bool pgxp_undo_growth_fails() { return undo_growth_fails; }

void pgxp_module_reset() {
    PgxpShadowRecord* main = core.main;
    // The zeroing is required because the generation returns to 1 below, and old records stamped 1
    // would otherwise become current.
    if (main) vmem_zero(main, kMainBytes);
    core = Core{};
    core.main = main;
    pgxp_live = 0;
    // The rings are cleared only if something was logged, which avoids touching their memory
    // needlessly.
    if (rings.store && rings.store_total) vmem_zero(rings.store, kStoreRingBytes);
    if (rings.miss_total) std::memset(miss_ring, 0, sizeof miss_ring);
    if (rings.tri_total) vmem_zero(tri_ring, sizeof tri_ring);
    PgxpStoreLogEntry* store = rings.store;
    rings = Rings{};
    rings.store = store;
    // A reset may end an open transaction whose bits are still set. The bitmap is wiped and kept,
    // while the log is freed and allocated again on demand.
    if (tx.bitmap) std::memset(tx.bitmap, 0, kBitmapBytes);
    u8* bitmap = tx.bitmap;
    std::free(tx.log);
    tx = Transaction{};
    tx.bitmap = bitmap;
    undo_growth_fails = false;
    config_reset();
}
