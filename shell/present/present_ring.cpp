// The present ring: the last 4096 presents, read by the diagnostics.
#include "shell/present/present.h"

#include <atomic>

namespace {
// Appending assumes one writer: the slot is filled first, then the raised count publishes it, and
// readers use that count to tell which sequences exist.
PresentRecord g_ring[PRESENT_RING];
std::atomic<u64> g_count{0};
}  // namespace

void present_ring_append(const PresentRecord& record) {
    const u64 seq = g_count.load(std::memory_order_relaxed);
    g_ring[seq % PRESENT_RING] = record;
    g_count.store(seq + 1, std::memory_order_release);
}

u64 present_ring_count() { return g_count.load(std::memory_order_acquire); }

bool present_ring_entry(u64 seq, PresentRecord* out) {
    const u64 total = present_ring_count();
    // After 5000 appends, sequences 904 to 4999 pass (5000 - 904 = 4096), while 903 has been
    // overwritten.
    if (!out || seq >= total || total - seq > PRESENT_RING) return false;
    *out = g_ring[seq % PRESENT_RING];
    return true;
}

void present_ring_replace_last(const PresentRecord& record) {
    const u64 seq = g_count.load(std::memory_order_relaxed);
    if (seq) g_ring[(seq - 1) % PRESENT_RING] = record;
}
