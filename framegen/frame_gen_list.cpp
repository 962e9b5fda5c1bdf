// Growable storage of frame generation: every array grows by reallocation,
// doubling from a first size, and keeps the old storage when that fails.
#include "framegen/frame_gen_list.h"

#include "core/hash/hash.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Grows arrays for the rest of frame generation and hashes key words. Appending goes through the
// one growth routine, which commits the pointer and capacity after the reallocation has succeeded,
// so a failure leaves the list usable. The limit here lets a test bring that failure about.
std::atomic<u64> alloc_limit{0};

}  // namespace

bool frame_gen_grow(void** items, u64* capacity, u64 need, u64 first, u64 elem) {
    if (need <= *capacity && *items) return true;
    // With capacity 0, first 1024 and need 3000 this ends at 4096. The first size must be above
    // zero, since doubling zero never reaches the need.
    u64 cap = *capacity ? *capacity : first;
    while (cap < need) {
        // Above half the range the doubling would wrap.
        if (cap > (~0ull >> 1)) return false;
        cap *= 2;
    }
    if (elem && cap > ~0ull / elem) return false;
    const u64 bytes = cap * elem;
    const u64 limit = alloc_limit.load(std::memory_order_relaxed);
    if (limit && bytes > limit) return false;
    void* grown = std::realloc(*items, static_cast<size_t>(bytes));
    if (!grown) return false;
    *items = grown;
    *capacity = cap;
    return true;
}

void frame_gen_set_alloc_limit_for_tests(u64 bytes) { alloc_limit.store(bytes, std::memory_order_relaxed); }

void frame_gen_list_reset(FrameGenProjectionList* list) { list->count = 0; }

void frame_gen_list_free(FrameGenProjectionList* list) {
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

int frame_gen_projection_append(FrameGenProjectionList* list, const FrameGenProjection* p) {
    if (list->count >= list->capacity) {
        void* items = list->items;
        u64 capacity = list->capacity;
        // Doubling from 1024 stays within the u32 capacity below 2^31 entries.
        if (list->count >= 0x80000000u || !frame_gen_grow(&items, &capacity, u64{list->count} + 1, 1024, sizeof *p))
            return 0;
        // Stored at once, as the reallocation may have moved the items and freed the old block.
        list->items = static_cast<FrameGenProjection*>(items);
        list->capacity = static_cast<u32>(capacity);
    }
    list->items[list->count++] = *p;
    return 1;
}

u32 frame_gen_hash_words(u32 seed, const u32* words, int n) {
    u32 h = seed;
    for (int i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) h = fnv1a32_step(h, (words[i] >> (8 * b)) & 0xFFu);
    return h;
}
