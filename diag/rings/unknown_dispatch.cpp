#include "diag/rings/unknown_dispatch.h"

#include "platform/memory.h"
#include "shell/frame/frame.h"

namespace {

struct UnknownDispatchState {
    UnknownDispatchRecord ring[UNKNOWN_DISPATCH_RING_SIZE];
    u64 total;
    UnknownDispatchTarget buckets[UNKNOWN_DISPATCH_BUCKETS];
    u32 distinct;
};

UnknownDispatchState& s = psx_map_zeroed_object<UnknownDispatchState>("the unknown-dispatch record");

// Linear probing from the target's word index; a full table counts nothing.
// Target 0 marks a free slot, so it is never counted.
void count_target(u32 target, u32 key) {
    if (target == 0) return;
    const u32 home = target >> 2;
    for (u32 i = 0; i < UNKNOWN_DISPATCH_BUCKETS; ++i) {
        UnknownDispatchTarget& b = s.buckets[(home + i) % UNKNOWN_DISPATCH_BUCKETS];
        if (b.target == target) {
            ++b.count;
            return;
        }
        if (b.target == 0) {
            b = {target, key, 1};
            ++s.distinct;
            return;
        }
    }
}

}  // namespace

void dbg_unknown_dispatch_record(u32 target, u32 key, u32 ra, u32 a0, u32 a1) {
    s.ring[s.total % UNKNOWN_DISPATCH_RING_SIZE] = {s.total, static_cast<u32>(frame_counter), target, key, ra, a0, a1};
    ++s.total;
    count_target(target, key);
}

u64 dbg_unknown_dispatch_total() { return s.total; }
const UnknownDispatchRecord& dbg_unknown_dispatch_at(u64 seq) { return s.ring[seq % UNKNOWN_DISPATCH_RING_SIZE]; }
u32 dbg_unknown_dispatch_distinct() { return s.distinct; }
const UnknownDispatchTarget& dbg_unknown_dispatch_bucket(u32 index) {
    return s.buckets[index % UNKNOWN_DISPATCH_BUCKETS];
}
// The ring's slots past the total are never read, so only the counters and
// the table are cleared.
void dbg_unknown_dispatch_reset() {
    s.total = 0;
    s.distinct = 0;
    for (UnknownDispatchTarget& b : s.buckets) b = UnknownDispatchTarget{};
}

void dbg_unknown_dispatch_rebuild() {
    s.distinct = 0;
    for (UnknownDispatchTarget& b : s.buckets) b = UnknownDispatchTarget{};
    const u64 held = s.total < UNKNOWN_DISPATCH_RING_SIZE ? s.total : UNKNOWN_DISPATCH_RING_SIZE;
    for (u64 seq = s.total - held; seq < s.total; ++seq) {
        const UnknownDispatchRecord& r = s.ring[seq % UNKNOWN_DISPATCH_RING_SIZE];
        count_target(r.target, r.key);
    }
}
