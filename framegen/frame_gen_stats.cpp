// Frame generation's counters, the generation-cost totals under their
// sequence counter, and the one rewritten reason text.
#include "framegen/frame_gen_stats.h"

#include <new>

namespace {

FrameGenStats stats;

}  // namespace

FrameGenStats& frame_gen_stats() { return stats; }

void frame_gen_stats_reset() {
    stats.~FrameGenStats();
    new (&stats) FrameGenStats();
}

void frame_gen_counts(unsigned long long* generated, unsigned long long* real) {
    if (generated) *generated = stats.generated.load(std::memory_order_relaxed);
    if (real) *real = stats.real.load(std::memory_order_relaxed);
}

// The writer makes the counter odd, updates, and makes it even again; a
// reader retries until it sees one even value on both sides of its reads.
// The odd mark is a read-modify-write with acquire, so no update moves
// ahead of it; the updates are releases and the reads acquires, so a reader
// that sees any of an update also sees the odd mark before it.
void frame_gen_timing_add(u64 sample_ns) {
    stats.timing_seq.fetch_add(1, std::memory_order_acq_rel);
    stats.timing_samples.store(stats.timing_samples.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    stats.timing_total_ns.store(stats.timing_total_ns.load(std::memory_order_relaxed) + sample_ns,
                                std::memory_order_release);
    stats.timing_seq.fetch_add(1, std::memory_order_release);
}

u64 frame_gen_timing(u64* generated, u64* samples, u64* total_ns) {
    u64 n, total;
    for (;;) {
        const u32 before = stats.timing_seq.load(std::memory_order_acquire);
        n = stats.timing_samples.load(std::memory_order_acquire);
        total = stats.timing_total_ns.load(std::memory_order_acquire);
        if (!(before & 1) && stats.timing_seq.load(std::memory_order_relaxed) == before) break;
    }
    if (generated) *generated = stats.generated.load(std::memory_order_relaxed);
    if (samples) *samples = n;
    if (total_ns) *total_ns = total;
    return total;
}

void frame_gen_set_noplan_why(const char* text) {
    FrameGenText& t = stats.noplan_why;
    t.seq.fetch_add(1, std::memory_order_acq_rel);
    int i = 0;
    for (; text && text[i] && i < FrameGenText::SIZE - 1; ++i) t.chars[i].store(text[i], std::memory_order_release);
    t.chars[i].store('\0', std::memory_order_release);
    t.seq.fetch_add(1, std::memory_order_release);
}

void frame_gen_noplan_why(char out[FrameGenText::SIZE]) {
    const FrameGenText& t = stats.noplan_why;
    for (;;) {
        const u32 before = t.seq.load(std::memory_order_acquire);
        for (int i = 0; i < FrameGenText::SIZE; ++i) out[i] = t.chars[i].load(std::memory_order_acquire);
        if (!(before & 1) && t.seq.load(std::memory_order_relaxed) == before) break;
    }
    out[FrameGenText::SIZE - 1] = '\0';
}
