/*
 * Keeps a fixed-size hash table of bails with open addressing, and answers queries about it. An
 * event enters through dispatch_note_bail or dispatch_record_segment_miss, which also holds the
 * first event since the last reset apart from the table. The other calls read that same static
 * state, and records leave it only through dispatch_segment_miss_reset.
 */
#include "core/cpu/segment_miss_table.h"

#include "compiled/runtime_cells.h"
#include "core/cpu/exception.h"
#include "core/cpu/resume.h"
#include "shell/frame/frame.h"

namespace {

struct TableState {
    SegmentMissRecord slots[SEGMENT_MISS_SLOTS];
    u32 distinct;
    SegmentMissFirst first;
};

TableState s{};

}  // namespace

void dispatch_record_segment_miss(u32 k1, u32 e1, u32 k2, u32 e2) {
    const u32 frame = static_cast<u32>(frame_counter);
    if (!s.first.seen) s.first = {k1, e1, k2, e2, frame, static_cast<u8>(cpu_in_exception() ? 1 : 0), 1};
    // The mask replaces a modulo, so SEGMENT_MISS_SLOTS must be a power of two. Keys 1 and 2 give
    // 433 ^ 1134 = 1503, and 1503 & 1023 = slot 479.
    const u32 home = ((k1 * 433u) ^ (k2 * 567u)) & (SEGMENT_MISS_SLOTS - 1);
    for (u32 i = 0; i < SEGMENT_MISS_PROBES; ++i) {
        SegmentMissRecord& r = s.slots[(home + i) & (SEGMENT_MISS_SLOTS - 1)];
        if (r.used && r.k1 == k1 && r.k2 == k2) {
            ++r.count;
            return;
        }
        // Records are never removed singly, so a free slot proves that the key is not further
        // along.
        if (!r.used) {
            r = {k1, k2, e1, e2, 1, frame, 1};
            ++s.distinct;
            return;
        }
    }
    // The home record's count then includes events of other keys, and distinct does not grow.
    ++s.slots[home].count;  // every probe slot holds another key
}

SegmentMissTop dispatch_segment_miss_top() {
    SegmentMissTop top{};
    const SegmentMissRecord* best = nullptr;
    for (const SegmentMissRecord& r : s.slots)
        if (r.used && (!best || r.count > best->count)) best = &r;
    if (best) top = {best->k1, best->k2, best->e1, best->e2, best->count, 0};
    top.distinct = s.distinct;
    return top;
}

SegmentMissFirst dispatch_segment_miss_first() { return s.first; }
const SegmentMissRecord& dispatch_segment_miss_slot(u32 slot) { return s.slots[slot & (SEGMENT_MISS_SLOTS - 1)]; }
void dispatch_segment_miss_reset() { s = TableState{}; }

extern "C" void dispatch_note_bail(u32 site_ra, u32 site_sp, u32 wild_pc, u32 guest_sp) {
    dispatch_record_segment_miss(site_ra, site_sp, wild_pc, guest_sp);
}

void dispatch_bail_top(u32* site_ra, u32* wild_pc, u32* site_sp, u32* guest_sp, u64* count, u32* unique) {
    const SegmentMissTop t = dispatch_segment_miss_top();
    if (site_ra) *site_ra = t.k1;
    if (wild_pc) *wild_pc = t.k2;
    if (site_sp) *site_sp = t.e1;
    if (guest_sp) *guest_sp = t.e2;
    if (count) *count = t.count;
    if (unique) *unique = t.distinct;
}

BailCounters dispatch_bail_counters() {
    BailCounters c{bail_first, bail_resolved, bail_flattened, bail_anomaly, 0, 0, 0, 0};
    // A table reset zeroes these four fields but not the bail_ counters above.
    if (s.first.seen) {
        c.first_site_ra = s.first.k1;
        c.first_wild_pc = s.first.k2;
        c.first_frame = s.first.frame;
        c.first_in_exception = s.first.in_exception;
    }
    return c;
}
