/*
 * Logs each noted dispatch twice: in a ring that overwrites its oldest record, and in a hash table
 * that counts repeats per pc. The ring answers what happened last, the table which pcs occur most,
 * and the table's figures outlive the ring's records. Both live in one static state that
 * dispatch_segment_miss_clear zeroes.
 */
#include "core/interp/segment_miss.h"

#include "compiled/service_trace.h"
#include "core/interp/dispatch_diag.h"

#include <algorithm>
#include <vector>

namespace {

struct TableEntry {
    u32 pc;  // 0: free
    u32 home;
    u32 kind;
    u64 count;
};

struct SegmentMissState {
    DispatchMissRecord ring[SEGMENT_MISS_RING_SIZE];
    u64 total;
    TableEntry table[SEGMENT_MISS_TABLE_SIZE];
    u32 distinct;
};

SegmentMissState s{};

// Linear probing from pc >> 2 over the whole table; a full table records nothing.
void count_in_table(u32 pc, u32 home, u32 kind) {
    // Entries are not removed one by one, so a free slot proves that the pc is absent. 0x80010000
    // and 0x80011000 both start at slot 0; the second to arrive takes slot 1. A repeat keeps the
    // home and kind of the first note.
    const u32 h = pc >> 2;
    for (u32 i = 0; i < SEGMENT_MISS_TABLE_SIZE; ++i) {
        TableEntry& e = s.table[(h + i) % SEGMENT_MISS_TABLE_SIZE];
        if (e.pc == pc) {
            ++e.count;
            return;
        }
        if (e.pc == 0) {
            e = {pc, home, kind, 1};
            ++s.distinct;
            return;
        }
    }
}

}  // namespace

extern "C" void dispatch_note_segment_miss(u32 pc, u32 canonical, u32 ra, u32 sp, u32 frame, u32 kind) {
    SERVICE_NOTE("dispatch_note_segment_miss", 5, pc, canonical, ra, sp, kind);
    s.ring[s.total % SEGMENT_MISS_RING_SIZE] = {s.total, pc, canonical, ra, sp, frame, kind};
    ++s.total;
    // A pc of 0 marks a free slot, so it goes into the ring alone.
    if (pc != 0) count_in_table(pc, canonical, kind);
}

u64 dispatch_miss_total() { return s.total; }
// An index older than the newest 4096 returns the newer record in its slot; seq tells them apart.
DispatchMissRecord dispatch_miss_entry(u64 index) { return s.ring[index % SEGMENT_MISS_RING_SIZE]; }
u32 dispatch_segment_miss_total() { return s.distinct; }
const char* dispatch_segment_name(u32 kind) { return kind == 1 ? "bios" : "game"; }

u32 dispatch_top_segment_misses(u32* pcs, u32* homes, u64* counts, u32* kinds, u32 max) {
    std::vector<const TableEntry*> used;
    used.reserve(s.distinct);
    for (const TableEntry& e : s.table)
        if (e.pc != 0) used.push_back(&e);
    const u32 n = std::min<u32>(max, static_cast<u32>(used.size()));
    std::partial_sort(used.begin(), used.begin() + n, used.end(), [](const TableEntry* a, const TableEntry* b) {
        return a->count != b->count ? a->count > b->count : a->pc < b->pc;
    });
    for (u32 i = 0; i < n; ++i) {
        if (pcs) pcs[i] = used[i]->pc;
        if (homes) homes[i] = used[i]->home;
        if (counts) counts[i] = used[i]->count;
        if (kinds) kinds[i] = used[i]->kind;
    }
    return n;
}

void dispatch_segment_miss_clear() { s = SegmentMissState{}; }
