// Callees that came back with another sp or ra than their call had: the bail
// table. The interpreter's return check (dispatch_record_segment_miss,
// core/cpu/resume.h) and the compiled BIOS dispatcher's bail path
// (dispatch_note_bail, compiled/runtime_cells.h) record each bail under its
// call site's return address and the wild pc it went to, with the site's and
// the guest's sp of the first event of that key: a table of the distinct key
// pairs with their counts and the first sighting, for the watchdog.
#pragma once

#include "kelvane/types.h"

constexpr u32 SEGMENT_MISS_SLOTS = 1024;
constexpr u32 SEGMENT_MISS_PROBES = 16;

struct SegmentMissRecord {
    u32 k1, k2;  // the key words
    u32 e1, e2;  // the extra words of the first event of this key
    u64 count;
    u32 frame;  // low 32 bits of frame_counter at first sighting
    u8 used;
};

struct SegmentMissFirst {
    u32 k1, e1, k2, e2;
    u32 frame;
    u8 in_exception;
    u8 seen;
};

struct SegmentMissTop {
    u32 k1, k2, e1, e2;
    u64 count;     // 0 when the table is empty
    u32 distinct;  // distinct keys in the table
};

// The most frequent record (the first slot on ties) and the distinct keys.
SegmentMissTop dispatch_segment_miss_top();
SegmentMissFirst dispatch_segment_miss_first();
const SegmentMissRecord& dispatch_segment_miss_slot(u32 slot);
void dispatch_segment_miss_reset();

// The watchdog's view of the table: site ra, wild pc, site sp, guest sp and
// count of the most frequent entry (all 0 when empty), and the distinct keys.
// Each pointer may be null.
void dispatch_bail_top(u32* site_ra, u32* wild_pc, u32* site_sp, u32* guest_sp, u64* count, u32* unique);

// The compiled-code bail counters with the first bail's site ra, wild pc,
// frame and in-exception flag, read as they stand.
struct BailCounters {
    u64 first, resolved, flattened, anomaly;
    u32 first_site_ra, first_wild_pc, first_frame, first_in_exception;
};
BailCounters dispatch_bail_counters();
