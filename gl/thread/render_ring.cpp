// The render command ring and its worker thread. One producer (the
// emulation thread) writes records in place and publishes its running write
// index; the render thread runs them in order and publishes its read index.
// The lock and the two condition variables only carry the sleep and wake
// hand-shakes and the loan of the GL context.
//
// The two indices live on cache lines of their own, and each side keeps the
// last value it read of the other's: the producer looks at the read index
// only when its copy says the ring is full (and at each wake-up), the render
// thread at the write index only when it has run every record it knew of.
// Publishing an index is a plain release store. In the sleep hand-shakes the
// sleeper raises its flag by an exchange and then looks again at what it
// waits for; the other side looks at the flag by a read-modify-write after
// publishing, so one of the two always sees the other's store.
#include "gl/thread/render_ring.h"

#include "platform/host_window.h"
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <immintrin.h>

namespace {

constexpr u64 kWakeBytes = 0x20000;  // 128 KiB
constexpr u64 kWakeRecords = 256;
constexpr int kSpinPolls = 4096;
constexpr int kAcquireLogSize = 64;
// The render thread looks for a waiting producer after this many records,
// after every frame marker and whenever it has caught up.
constexpr u32 kProducerCheckRecords = 64;

struct RenderRing {
    // Set before the render thread starts.
    u8* buffer = nullptr;
    u64 ring_bytes = 0;
    u64 mask = 0;
    s32 max_frames = 1;
    RenderExecuteFn execute = nullptr;
    RenderMakeCurrentFn make_current = nullptr;
    void* ctx = nullptr;
    RenderTickFn tick = nullptr;
    std::atomic<s32> running{0};
    alignas(64) std::atomic<u64> write_index{0};
    alignas(64) std::atomic<u64> read_index{0};
    alignas(64) std::atomic<u64> frames_consumed{0};
    u64 tick_deadline_ns = 0;  // render thread only
    alignas(64) std::atomic<u64> frames_produced{0};
    std::atomic<s32> consumer_sleeping{0};
    std::atomic<s32> producer_waiting{0};
    std::atomic<s32> acquire_requested{0};
    std::atomic<s32> stop_requested{0};
    std::atomic<s32> context_released{0};
    // Producer side.
    alignas(64) u64 read_seen = 0;  // the read index as last loaded
    u64 pending_start = 0;
    u64 pending_size = 0;
    s32 reservation_open = 0;
    u64 bytes_since_wake = 0;
    u64 records_since_wake = 0;
    u32 next_seq = 0;
    std::atomic<s32> context_held{0};
    // Statistics (producer side unless noted).
    u64 records = 0, bytes = 0, acquires = 0, releases = 0, oversize = 0;
    u64 backpressure_waits = 0, ring_full_waits = 0, backpressure_ns = 0, ring_full_ns = 0, acquire_ns = 0;
    u64 ring_high_water = 0, producer_stalls = 0;
    alignas(64) std::atomic<u64> render_busy_ns{0};  // render thread
    std::atomic<u64> render_idle_ns{0};  // render thread
    RenderAcquireRecord acquire_log[kAcquireLogSize] = {};
    u64 acquire_log_count = 0;
    std::thread thread;
    int refuse_for_tests = 0;
};

RenderRing& ring = *new RenderRing;  // holds the thread; never destroyed either
// Never destroyed: a process that exits while the render thread waits on
// them must not block in their destructors.
std::mutex& ring_lock = *new std::mutex;
std::condition_variable& consumer_cv = *new std::condition_variable;
std::condition_variable& producer_cv = *new std::condition_variable;
thread_local int is_render_thread = 0;

// Everything from max_frames on back to its start values; the buffer stays.
void ring_reset_control() {
    ring.max_frames = 1;
    ring.execute = nullptr;
    ring.make_current = nullptr;
    ring.ctx = nullptr;
    ring.tick = nullptr;
    ring.tick_deadline_ns = 0;
    ring.write_index = 0;
    ring.read_index = 0;
    ring.read_seen = 0;
    ring.frames_produced = 0;
    ring.frames_consumed = 0;
    ring.consumer_sleeping = 0;
    ring.producer_waiting = 0;
    ring.running = 0;
    ring.acquire_requested = 0;
    ring.stop_requested = 0;
    ring.context_released = 0;
    ring.pending_start = ring.pending_size = 0;
    ring.reservation_open = 0;
    ring.bytes_since_wake = ring.records_since_wake = 0;
    ring.next_seq = 0;
    ring.context_held = 0;
    ring.records = ring.bytes = ring.acquires = ring.releases = ring.oversize = 0;
    ring.backpressure_waits = ring.ring_full_waits = ring.backpressure_ns = ring.ring_full_ns = 0;
    ring.acquire_ns = ring.ring_high_water = ring.producer_stalls = 0;
    ring.render_busy_ns = 0;
    ring.render_idle_ns = 0;
    std::memset(ring.acquire_log, 0, sizeof ring.acquire_log);
    ring.acquire_log_count = 0;
}

RenderCommandHeader* header_at(u64 index) {
    return reinterpret_cast<RenderCommandHeader*>(ring.buffer + (index & ring.mask));
}

void write_header(u64 index, u32 size, s16 op, s16 tag, u32 payload_bytes, u32 seq) {
    RenderCommandHeader* h = header_at(index);
    h->size = size;
    h->op = op;
    h->tag = tag;
    h->payload_bytes = payload_bytes;
    h->seq = seq;
}

// The producer's fresh look at the read index; the sampled queue depth
// feeds the high-water mark.
u64 refresh_read_seen() {
    const u64 r = ring.read_index.load(std::memory_order_acquire);
    ring.read_seen = r;
    const u64 queued = ring.write_index.load(std::memory_order_relaxed) - r;
    if (queued > ring.ring_high_water) ring.ring_high_water = queued;
    return r;
}

// Wakes a sleeping render thread and restarts the wake counters.
void wake_render_thread() {
    ring.bytes_since_wake = 0;
    ring.records_since_wake = 0;
    if (ring.consumer_sleeping.fetch_add(0)) {
        std::lock_guard<std::mutex> hold(ring_lock);
        consumer_cv.notify_all();
    }
}

// Waits on producer_cv until `ready` holds (the render thread looks at
// producer_waiting after every frame marker, every kProducerCheckRecords
// records and whenever it has run every record it knew of).
template <typename Ready>
void producer_wait(Ready ready) {
    wake_render_thread();
    std::unique_lock<std::mutex> hold(ring_lock);
    ring.producer_waiting.exchange(1);
    producer_cv.wait(hold, ready);
    ring.producer_waiting = 0;
}

void wake_producers_if_waiting() {
    if (ring.producer_waiting.fetch_add(0)) {
        std::lock_guard<std::mutex> hold(ring_lock);
        producer_cv.notify_all();
    }
}

void render_worker_main() {
    is_render_thread = 1;
    thread_set_name("kv-render");
    ring.make_current(ring.ctx, 1);
    bool has_context = true;
    u64 r = ring.read_index.load();
    u64 w = r;  // the write index as last loaded
    for (;;) {
        if (ring.tick && ring.tick_deadline_ns != 0) {
            const u64 now = render_clock_ns();
            if (ring.tick_deadline_ns <= now) {
                ring.tick_deadline_ns = 0;
                const u64 d = ring.tick(ring.ctx, now);
                if (d != 0 && ring.tick_deadline_ns - 1 >= d) ring.tick_deadline_ns = d;
                ring.render_busy_ns.fetch_add(render_clock_ns() - now);
            }
        }
        if (w == r) w = ring.write_index.load(std::memory_order_acquire);
        if (w != r) {
            // Every record known of, or one at a time while a tick is due.
            const u64 start = render_clock_ns();
            u32 unchecked = 0;
            do {
                const RenderCommandHeader* h = header_at(r);
                if (h->op != 0) {
                    ring.execute(ring.ctx, h, reinterpret_cast<const u8*>(h) + sizeof(RenderCommandHeader));
                } else if (static_cast<u16>(h->tag) & RENDER_TAG_FRAME_END) {
                    ring.frames_consumed.fetch_add(1, std::memory_order_release);
                    unchecked = kProducerCheckRecords;
                }
                r += h->size;
                ring.read_index.store(r, std::memory_order_release);
                if (++unchecked >= kProducerCheckRecords) {
                    unchecked = 0;
                    wake_producers_if_waiting();
                }
            } while (r != w && !(ring.tick && ring.tick_deadline_ns != 0));
            ring.render_busy_ns.fetch_add(render_clock_ns() - start, std::memory_order_relaxed);
            wake_producers_if_waiting();
            continue;
        }
        bool arrived = false;
        for (int i = 0; i < kSpinPolls && !arrived; ++i) {
            _mm_pause();
            w = ring.write_index.load(std::memory_order_acquire);
            arrived = w != r;
        }
        if (arrived) continue;

        const u64 idle_start = render_clock_ns();
        std::unique_lock<std::mutex> hold(ring_lock);
        ring.consumer_sleeping.exchange(1);
        const auto idle = [&] {
            return ring.write_index.load() == r && !ring.stop_requested.load() && !ring.acquire_requested.load();
        };
        while (idle()) {
            if (ring.tick && ring.tick_deadline_ns != 0) {
                const u64 now = render_clock_ns();
                if (ring.tick_deadline_ns <= now) break;
                const u64 ms = (ring.tick_deadline_ns - now + 999999) / 1000000;
                consumer_cv.wait_for(hold, std::chrono::milliseconds(ms < 1 ? 1 : ms));
                const u64 after = render_clock_ns();
                if (ring.tick_deadline_ns <= after) break;
            } else {
                consumer_cv.wait(hold);
            }
        }
        ring.consumer_sleeping = 0;
        if (ring.acquire_requested.load() && ring.write_index.load() == r) {
            hold.unlock();
            ring.make_current(ring.ctx, 0);
            hold.lock();
            ring.context_released = 1;
            producer_cv.notify_all();
            consumer_cv.wait(hold, [] { return !ring.acquire_requested.load() || ring.stop_requested.load(); });
            ring.context_released = 0;
            if (!ring.stop_requested.load()) {
                hold.unlock();
                ring.make_current(ring.ctx, 1);
                hold.lock();
            } else {
                has_context = false;
            }
        }
        w = ring.write_index.load();
        const bool leave = ring.stop_requested.load() && w == r;
        hold.unlock();
        ring.render_idle_ns.fetch_add(render_clock_ns() - idle_start);
        if (leave) break;
    }
    if (has_context) ring.make_current(ring.ctx, 0);
    is_render_thread = 0;
}

}  // namespace

u64 render_clock_ns() {
    const u64 frequency = host_get_performance_frequency();
    if (frequency == 0) return 0;
    return static_cast<u64>(static_cast<double>(host_get_performance_counter()) * 1e9 /
                            static_cast<double>(frequency));
}

int render_worker_start(const RenderWorkerConfig* config) {
    if (!config || ring.running.load() || !config->execute || !config->make_current) return 0;
    const u64 bytes = config->ring_bytes;
    if (bytes < RENDER_RING_MIN_BYTES || (bytes & (bytes - 1)) != 0) return 0;
    u8* buffer = static_cast<u8*>(std::aligned_alloc(64, bytes));
    if (!buffer) return 0;
    if (ring.thread.joinable()) ring.thread.join();
    ring_reset_control();
    ring.buffer = buffer;
    ring.ring_bytes = bytes;
    ring.mask = bytes - 1;
    ring.max_frames = config->max_frames >= 2 ? config->max_frames : 1;
    ring.execute = config->execute;
    ring.make_current = config->make_current;
    ring.ctx = config->ctx;
    ring.tick = config->tick;
    ring.make_current(ring.ctx, 0);
    ring.running = 1;
    try {
        ring.thread = std::thread(render_worker_main);
    } catch (const std::system_error&) {
        ring.running = 0;
        ring.make_current(ring.ctx, 1);
        std::free(ring.buffer);
        ring.buffer = nullptr;
        return 0;
    }
    return 1;
}

void render_worker_stop() {
    if (!ring.running.load()) return;
    const bool held = ring.context_held.load() != 0;
    if (!held) render_ring_drain();
    {
        std::lock_guard<std::mutex> hold(ring_lock);
        ring.acquire_requested = 0;
        ring.stop_requested = 1;
        consumer_cv.notify_all();
    }
    if (ring.thread.joinable()) ring.thread.join();
    ring.running = 0;
    ring.context_held = 0;
    if (!held) ring.make_current(ring.ctx, 1);
    std::free(ring.buffer);
    ring.buffer = nullptr;
    ring.reservation_open = 0;
}

int render_worker_running() { return ring.running.load(); }
int render_thread_is_current() { return is_render_thread; }
int render_context_held() { return ring.context_held.load(); }

void* render_ring_reserve(s16 op, s16 tag, u32 payload_bytes) {
    if (op == 0 || !ring.running.load() || ring.reservation_open) return nullptr;
    const u64 size = (static_cast<u64>(payload_bytes) + 31) & ~u64{15};
    if (size > ring.ring_bytes / 2 || ring.refuse_for_tests > 0) {
        if (ring.refuse_for_tests > 0) --ring.refuse_for_tests;
        ++ring.oversize;
        return nullptr;
    }
    const u64 w = ring.write_index.load(std::memory_order_relaxed);
    const u64 offset = w & ring.mask;
    const u64 filler = offset + size > ring.ring_bytes ? ring.ring_bytes - offset : 0;
    const u64 end = w + filler + size;
    if (end - ring.read_seen > ring.ring_bytes && end - refresh_read_seen() > ring.ring_bytes) {
        const u64 start = render_clock_ns();
        ++ring.ring_full_waits;
        // The render thread is busy emptying the ring: spin a while before
        // sleeping; once asleep, wait for a share of the ring to come free
        // (or for all of it) rather than for this record's bytes alone.
        bool room = false;
        for (int i = 0; i < kSpinPolls && !room; ++i) {
            _mm_pause();
            room = end - ring.read_index.load(std::memory_order_acquire) <= ring.ring_bytes;
        }
        if (!room) {
            const u64 slack = ring.ring_bytes / 8;
            producer_wait([end, w, slack] {
                const u64 r = ring.read_index.load();
                return end + slack - r <= ring.ring_bytes || r == w;
            });
        }
        refresh_read_seen();
        ring.ring_full_ns += render_clock_ns() - start;
        ++ring.producer_stalls;
    }
    if (filler != 0) write_header(w, static_cast<u32>(filler), 0, 0, 0, 0);
    const u64 at = w + filler;
    write_header(at, static_cast<u32>(size), op, tag, payload_bytes, ring.next_seq++);
    ring.pending_start = at;
    ring.pending_size = size;
    ring.reservation_open = 1;
    return reinterpret_cast<u8*>(header_at(at)) + sizeof(RenderCommandHeader);
}

void render_ring_commit() {
    if (!ring.reservation_open) return;
    ring.reservation_open = 0;
    const u64 before = ring.write_index.load(std::memory_order_relaxed);
    const u64 w = ring.pending_start + ring.pending_size;
    ring.write_index.store(w, std::memory_order_release);
    ++ring.records;
    ring.bytes += w - before;  // the record and its filler
    ring.bytes_since_wake += ring.pending_size;
    ++ring.records_since_wake;
    if (ring.bytes_since_wake >= kWakeBytes || ring.records_since_wake >= kWakeRecords) {
        refresh_read_seen();
        wake_render_thread();
    }
}

void render_ring_end_frame() {
    if (!ring.running.load()) return;
    ring.frames_produced.fetch_add(1);
    if (ring.context_held.load()) {
        ring.frames_consumed.fetch_add(1);
        return;
    }
    const u64 w = ring.write_index.load(std::memory_order_relaxed);
    const auto room = [w] { return w + 16 - ring.read_index.load() <= ring.ring_bytes; };
    if (!room() && !room()) {
        wake_render_thread();
        std::unique_lock<std::mutex> hold(ring_lock);
        ring.producer_waiting.exchange(1);
        producer_cv.wait(hold, room);
        ring.producer_waiting = 0;
    }
    write_header(w, 16, 0, static_cast<s16>(RENDER_TAG_FRAME_END), 0, ring.next_seq++);
    ring.write_index.exchange(w + 16);
    wake_render_thread();

    const auto behind = [] { return ring.frames_produced.load() - ring.frames_consumed.load(); };
    const u64 limit = static_cast<u64>(ring.max_frames);
    if (behind() > limit) {
        const u64 start = render_clock_ns();
        ++ring.backpressure_waits;
        producer_wait([&] { return behind() <= limit; });
        ring.backpressure_ns += render_clock_ns() - start;
        ++ring.producer_stalls;
    }
}

void render_ring_drain() {
    if (!ring.running.load() || ring.context_held.load()) return;
    const u64 target = ring.write_index.load();
    if (ring.read_index.load() == target) return;
    producer_wait([target] { return ring.read_index.load() == target; });
}

void render_acquire_context(const char* label) {
    if (!ring.running.load() || ring.context_held.load()) return;
    const u64 start = render_clock_ns();
    render_ring_drain();
    {
        std::unique_lock<std::mutex> hold(ring_lock);
        ring.acquire_requested = 1;
        consumer_cv.notify_all();
        if (!ring.context_released.load()) {
            hold.unlock();
            producer_wait([] { return ring.context_released.load() != 0; });
        }
    }
    ring.make_current(ring.ctx, 1);
    ring.context_held = 1;
    const u64 waited = render_clock_ns() - start;
    ++ring.acquires;
    ring.acquire_ns += waited;
    RenderAcquireRecord& e = ring.acquire_log[ring.acquire_log_count & (kAcquireLogSize - 1)];
    e.frame = ring.frames_produced.load();
    e.wait_ns = waited;
    e.reason = label ? label : "?";
    ++ring.acquire_log_count;
}

void render_release_context() {
    if (!ring.running.load() || !ring.context_held.load()) return;
    ring.make_current(ring.ctx, 0);
    {
        std::lock_guard<std::mutex> hold(ring_lock);
        ring.acquire_requested = 0;
        consumer_cv.notify_all();
    }
    ring.context_held = 0;
    ++ring.releases;
}

void render_request_tick(u64 deadline_ns) {
    if (deadline_ns == 0 || !is_render_thread) return;
    if (ring.tick_deadline_ns - 1 >= deadline_ns) ring.tick_deadline_ns = deadline_ns;
}

s64 render_frames_in_flight() {
    const s64 n = static_cast<s64>(ring.frames_produced.load() - ring.frames_consumed.load()) - 1;
    return n < 0 ? 0 : n;
}

void render_worker_stats(RenderThreadStats* out) {
    if (!out) return;
    RenderThreadStats s{};
    s.records = ring.records;
    s.bytes = ring.bytes;
    s.frames_produced = ring.frames_produced.load();
    s.frames_consumed = ring.frames_consumed.load();
    s.acquires = ring.acquires;
    s.releases = ring.releases;
    s.oversize = ring.oversize;
    s.backpressure_waits = ring.backpressure_waits;
    s.ring_full_waits = ring.ring_full_waits;
    s.backpressure_ns = ring.backpressure_ns;
    s.ring_full_ns = ring.ring_full_ns;
    s.acquire_ns = ring.acquire_ns;
    s.render_busy_ns = ring.render_busy_ns.load();
    s.render_idle_ns = ring.render_idle_ns.load();
    s.ring_high_water = ring.ring_high_water;
    s.max_frames = ring.max_frames;
    s.running = ring.running.load();
    s.held = ring.context_held.load();
    *out = s;
}

int render_recent_acquires(RenderAcquireRecord* out, int max) {
    if (!out || max <= 0) return 0;
    int n = 0;
    for (u64 i = 0; i < static_cast<u64>(kAcquireLogSize) && i < ring.acquire_log_count && n < max; ++i)
        out[n++] = ring.acquire_log[(ring.acquire_log_count - 1 - i) & (kAcquireLogSize - 1)];
    return n;
}

u64 render_idle_ns() { return ring.render_idle_ns.load(); }
u64 render_producer_stalls() { return ring.producer_stalls; }

void render_ring_refuse_reservations_for_tests(int count) { ring.refuse_for_tests = count < 0 ? 0 : count; }
