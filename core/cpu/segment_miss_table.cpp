#include "core/cpu/segment_miss_table.h"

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
    const u32 home = ((k1 * 433u) ^ (k2 * 567u)) & (SEGMENT_MISS_SLOTS - 1);
    for (u32 i = 0; i < SEGMENT_MISS_PROBES; ++i) {
        SegmentMissRecord& r = s.slots[(home + i) & (SEGMENT_MISS_SLOTS - 1)];
        if (r.used && r.k1 == k1 && r.k2 == k2) {
            ++r.count;
            return;
        }
        if (!r.used) {
            r = {k1, k2, e1, e2, 1, frame, 1};
            ++s.distinct;
            return;
        }
    }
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
