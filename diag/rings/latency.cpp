/*
 * Measures how long a frame takes from input to the end of its buffer swap. Beginning a frame
 * claims the next ring record and stamps its input time; later stamps fill in the same record
 * until another frame begins. The summary turns the records into distributions of four intervals,
 * and the frame list prints them on a common time line. Both check each record's frame number and
 * treat a stamp of 0 as not reached.
 */
#include "diag/rings/latency.h"

#include "diag/shell_diag.h"
#include "platform/time.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Stamps may come from the render thread while a report reads them on the
// emulation thread; each field is read and written whole.
struct LatencyRecord {
    // No real frame has the all-ones number, so an unused record is not mistaken for frame 0.
    std::atomic<u64> input{0}, paced{0}, swap_begin{0}, swap_end{0}, seq{~u64{0}};
};

struct LatencyState {
    LatencyRecord ring[DBG_LATENCY_CAPACITY];
    std::atomic<u64> counter{0};
    char backend[16] = {};
    int present_mode = 0;
    u64 (*now_ns)() = psx_monotonic_ns;
};
LatencyState g;

constexpr auto R = std::memory_order_relaxed;

double us(u64 ns) { return static_cast<double>(ns) / 1000.0; }

// The newest frame is counter - 1. With a counter of 0 this would wrap to the ring's last record,
// so callers check for that first.
LatencyRecord& current() { return g.ring[(g.counter.load(R) - 1) & (DBG_LATENCY_CAPACITY - 1)]; }

// Appends into the room left and counts the full length, as snprintf does.
struct Piecewise {
    char* buf;
    int size;
    int total = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Text resumes on the previous terminator. With size 10 and total 25, used is 9: just the
        // terminator is written, while total keeps growing.
        const int used = std::min(total, size > 0 ? size - 1 : 0);
        va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(size > 0 ? buf + used : nullptr, size > 0 ? static_cast<size_t>(size - used) : 0,
                                     fmt, args);
        va_end(args);
        if (n > 0) total += n;
    }
    int room() const { return size - std::min(total, size); }
};

}  // namespace

void dbg_latency_set_backend(const char* name) {
    if (!name) return;
    std::snprintf(g.backend, sizeof g.backend, "%s", name);
}

void dbg_latency_set_present_mode(int mode) { g.present_mode = mode; }

void dbg_latency_frame_begin() {
    const u64 n = g.counter.load(R);
    LatencyRecord& r = g.ring[n & (DBG_LATENCY_CAPACITY - 1)];
    // The record still holds the stamps of an earlier frame. They are cleared before it takes its
    // new number, or a point this frame does not reach would show an old time.
    r.paced.store(0, R);
    r.swap_begin.store(0, R);
    r.swap_end.store(0, R);
    r.seq.store(n, R);
    r.input.store(g.now_ns(), R);
    // Published last with release order, which pairs with the acquire load in the reports: a
    // reader that sees the new count also sees the record's number and cleared stamps.
    g.counter.store(n + 1, std::memory_order_release);
}

void dbg_latency_stamp(int point) {
    // The range check matters because the last choice below takes whatever is neither paced nor
    // swap begin.
    if (g.counter.load(R) == 0 || point < 1 || point > 3) return;
    LatencyRecord& r = current();
    std::atomic<u64>& field = point == LATENCY_PACED ? r.paced : point == LATENCY_SWAP_BEGIN ? r.swap_begin : r.swap_end;
    field.store(g.now_ns(), R);
}

void dbg_latency_stamp_input() {
    if (g.counter.load(R) == 0) return;
    // Replaces the time that dbg_latency_frame_begin stored, for input that is sampled later in
    // the frame.
    current().input.store(g.now_ns(), R);
}

int dbg_latency_summary_json(char* buffer, int size, int window) {
    Piecewise out{buffer, size};
    const u64 counter = g.counter.load(std::memory_order_acquire);
    out.add("{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", g.backend, g.present_mode,
            static_cast<unsigned long long>(counter));
    if (window <= 0) window = 240;
    static const char* const names[4] = {"frame_period", "input_to_swap", "swap_block", "input_to_paced"};
    std::vector<double> values[4];
    const u64 first = counter > static_cast<u64>(window) ? counter - static_cast<u64>(window) : 0;
    for (u64 f = first; f < counter; ++f) {
        const LatencyRecord& r = g.ring[f & (DBG_LATENCY_CAPACITY - 1)];
        // Skips records already reused by a newer frame, so a window larger than the ring adds no
        // false samples.
        if (r.seq.load(R) != f) continue;
        const u64 input = r.input.load(R), paced = r.paced.load(R);
        const u64 sb = r.swap_begin.load(R), se = r.swap_end.load(R);
        if (f != 0 && values[0].size() < DBG_LATENCY_CAPACITY) {
            const LatencyRecord& p = g.ring[(f - 1) & (DBG_LATENCY_CAPACITY - 1)];
            const u64 prev = p.input.load(R);
            // The period needs the previous frame's record to be still held; frame 0 has none.
            if (p.seq.load(R) == f - 1 && prev != 0 && input != 0 && input >= prev) values[0].push_back(us(input - prev));
        }
        // The order test keeps the unsigned difference from wrapping into an enormous interval.
        if (input && sb && sb >= input && values[1].size() < DBG_LATENCY_CAPACITY) values[1].push_back(us(sb - input));
        if (sb && se && se >= sb && values[2].size() < DBG_LATENCY_CAPACITY) values[2].push_back(us(se - sb));
        if (input && paced && paced >= input && values[3].size() < DBG_LATENCY_CAPACITY)
            values[3].push_back(us(paced - input));
    }
    for (int m = 0; m < 4; ++m) {
        std::vector<double>& v = values[m];
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        double sum = 0;
        for (double x : v) sum += x;
        const double mean = n ? sum / static_cast<double>(n) : 0;
        // Picks a sorted element without interpolating: of 10 values, p50 is v[5] and p95 is v[9],
        // since 9.5 is cut to 9. An empty list reports 0.
        const double p50 = n ? v[n / 2] : 0;
        const double p95 = n ? v[static_cast<size_t>(0.95 * static_cast<double>(n))] : 0;
        out.add("%s\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}",
                m ? "," : "", names[m], mean, n ? v.front() : 0, n ? v.back() : 0, p50, p95, static_cast<int>(n));
    }
    out.add("}");
    return out.total;
}

int dbg_latency_frames_json(char* buffer, int size, int count) {
    Piecewise out{buffer, size};
    out.add("[");
    const u64 counter = g.counter.load(std::memory_order_acquire);
    if (counter == 0) {
        out.add("]");
        return out.total;
    }
    if (count <= 0) count = 120;
    const u64 n = std::min<u64>(counter, static_cast<u64>(count));
    bool first = true;
    u64 base = 0;
    for (u64 f = counter - n; f < counter; ++f) {
        const LatencyRecord& r = g.ring[f & (DBG_LATENCY_CAPACITY - 1)];
        if (r.seq.load(R) != f) continue;
        const u64 stamps[4] = {r.input.load(R), r.paced.load(R), r.swap_begin.load(R), r.swap_end.load(R)};
        // The first frame listed sets the zero point in nanoseconds. With a base of 5000000, a
        // stamp of 5250000 prints as 250.0 microseconds, and a missing stamp as -1.0.
        if (first) base = stamps[0];
        double t[4];
        for (int i = 0; i < 4; ++i)
            t[i] = stamps[i] == 0 ? -1.0 : (static_cast<double>(stamps[i]) - static_cast<double>(base)) / 1000.0;
        out.add("%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}", first ? "" : ",",
                static_cast<unsigned long long>(f), t[0], t[1], t[2], t[3]);
        first = false;
        // Ends the list early when the buffer is nearly full, which leaves out the newest frames.
        // With size 0 it stops after one frame, so the returned length does not measure the whole
        // list.
        if (out.room() < 128) break;
    }
    out.add("]");
    return out.total;
}

// Leaves the clock function as it is, so a test's clock survives the reset.
void dbg_latency_reset() {
    for (LatencyRecord& r : g.ring) {
        r.input.store(0, R);
        r.paced.store(0, R);
        r.swap_begin.store(0, R);
        r.swap_end.store(0, R);
        r.seq.store(~u64{0}, R);
    }
    g.counter.store(0, R);
    g.backend[0] = '\0';
    g.present_mode = 0;
}

// Null brings back the host's monotonic clock.
void dbg_latency_set_clock(u64 (*now_ns)()) { g.now_ns = now_ns ? now_ns : psx_monotonic_ns; }
