// Callees that came back with another sp or ra than their call had
// (dispatch_record_segment_miss, core/cpu/resume.h): a table of the distinct
// key pairs with their counts and the first sighting, for the watchdog.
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
