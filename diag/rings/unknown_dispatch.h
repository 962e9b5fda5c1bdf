// Dispatch targets that have no code: a ring of the newest arrivals and a
// table of the distinct targets with their counts.
#pragma once

#include "kelvane/types.h"

constexpr u32 UNKNOWN_DISPATCH_RING_SIZE = 65536;
constexpr u32 UNKNOWN_DISPATCH_BUCKETS = 1024;

struct UnknownDispatchRecord {
    u64 seq;
    u32 frame;
    u32 target, key, ra, a0, a1;
};

struct UnknownDispatchTarget {
    u32 target;  // 0: free
    u32 key;
    u64 count;
};

void dbg_unknown_dispatch_record(u32 target, u32 key, u32 ra, u32 a0, u32 a1);
// Records ever written; ring record s lives in slot s mod 65536.
u64 dbg_unknown_dispatch_total();
const UnknownDispatchRecord& dbg_unknown_dispatch_at(u64 seq);
// Distinct targets counted (a full table counts no new ones; target 0 is
// recorded in the ring but never counted).
u32 dbg_unknown_dispatch_distinct();
const UnknownDispatchTarget& dbg_unknown_dispatch_bucket(u32 index);
void dbg_unknown_dispatch_reset();
// Clears the distinct-target table and counts again the records the ring
// still holds, oldest first.
void dbg_unknown_dispatch_rebuild();
