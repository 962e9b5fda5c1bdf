// Dispatches whose compiled entry was found under another segment's address
// (dispatch_note_segment_miss in core/interp/dispatch_diag.h records them): a
// ring of the newest notes and a table of the distinct pcs with their counts.
#pragma once

#include "kelvane/types.h"

constexpr u32 SEGMENT_MISS_RING_SIZE = 4096;
constexpr u32 SEGMENT_MISS_TABLE_SIZE = 1024;

struct DispatchMissRecord {
    u64 seq;
    u32 pc;
    u32 home;  // the same code's address in the segment where an entry exists
    u32 ra, sp, frame;
    u32 kind;  // 1 BIOS module dispatch, 0 game
};
static_assert(sizeof(DispatchMissRecord) == 32);

// Records ever written to the ring.
u64 dispatch_miss_total();
// A copy of ring record index mod 4096.
DispatchMissRecord dispatch_miss_entry(u64 index);
// Distinct pcs in the table.
u32 dispatch_segment_miss_total();
// "bios" for kind 1, else "game".
const char* dispatch_segment_name(u32 kind);
// The at most `max` distinct records with the highest counts, ties by the
// lower pc; any out array may be null. Returns how many were filled.
u32 dispatch_top_segment_misses(u32* pcs, u32* homes, u64* counts, u32* kinds, u32 max);
// Empties the ring, the table and both counters.
void dispatch_segment_miss_clear();
