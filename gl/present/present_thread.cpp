// The present thread's slot queue. Slot states cycle 1 (drawing) -> 2
// (queued) -> 3 (presenting) -> 0 (free) -> 1; exactly one slot is drawing
// while the thread runs. One lock and one condition variable guard every
// field; every change a waiter checks is followed by a wake-all.
#include "gl/present/present_thread.h"

#include "gl/thread/render_ring.h"
#include "platform/thread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Passes drawn slots to a second thread for presentation and gets them back with a fence. A submit
// puts the current slot into a ring, then blocks until some slot is free to draw next, so slow
// presentation holds the drawing side back. The present loop takes the oldest slot first and calls
// its callback without the lock. Submits are refused until a start has succeeded, and a stop lets
// the ring run empty before the join.
constexpr int kMaxSlots = 4;
enum SlotState : s32 { SLOT_FREE = 0, SLOT_DRAWING = 1, SLOT_QUEUED = 2, SLOT_PRESENTING = 3 };

struct PresentThread {
    PresentThreadConfig config{};
    std::thread thread;
    s32 running = 0;  // written and read on the starting thread
    s32 stop_requested = 0;
    // started says that the context attempt is over, start_result how it ended; a failure has to
    // wake the starter too.
    s32 started = 0, start_result = 0;
    s32 slot_state[kMaxSlots] = {};
    PresentFence fence_in[kMaxSlots] = {};
    PresentFence fence_out[kMaxSlots] = {};
    // Ring of slot numbers, the oldest at queue_head. Only the drawing slot is ever queued, so a
    // slot is in it at most once and four entries cannot overflow.
    s32 queue[kMaxSlots] = {};
    s32 queue_head = 0, queue_count = 0;
    s32 current_slot = 0;
    PresentThreadStats stats{};
};

PresentThread& pt = *new PresentThread;  // never destroyed either
// Never destroyed (see the render ring's lock).
std::mutex& pt_lock = *new std::mutex;
std::condition_variable& pt_cv = *new std::condition_variable;

void present_thread_main() {
    thread_set_name("kv-present");
    thread_set_above_normal_priority();
    const int ok = pt.config.make_current(pt.config.ctx, 1);
    std::unique_lock<std::mutex> hold(pt_lock);
    pt.started = 1;
    pt.start_result = ok;
    pt_cv.notify_all();
    if (!ok) return;
    for (;;) {
        pt_cv.wait(hold, [] { return pt.queue_count > 0 || pt.stop_requested; });
        // A stop request alone does not end the loop: slots still queued are presented first, and
        // only an empty ring breaks out.
        if (pt.queue_count == 0) break;
        const int slot = pt.queue[pt.queue_head];
        pt.queue_head = (pt.queue_head + 1) % kMaxSlots;
        --pt.queue_count;
        pt.slot_state[slot] = SLOT_PRESENTING;
        const PresentFence fence = pt.fence_in[slot];
        pt.fence_in[slot] = 0;
        // The callback may block for a whole swap, so it runs without the lock and submits can go
        // on. SLOT_PRESENTING keeps the slot from being picked meanwhile.
        hold.unlock();
        const u64 start = render_clock_ns();
        const PresentFence done = pt.config.present_slot(pt.config.ctx, slot, fence);
        const u64 took = render_clock_ns() - start;
        hold.lock();
        ++pt.stats.presents;
        pt.stats.swap_ns_total += took;
        if (took > pt.stats.swap_ns_max) pt.stats.swap_ns_max = took;
        pt.fence_out[slot] = done;
        pt.slot_state[slot] = SLOT_FREE;
        pt_cv.notify_all();
    }
    // Fences that no submit collected are deleted while the present context is still current; its
    // release has to come after this.
    for (int i = 0; i < pt.config.slot_count; ++i)
        if (pt.fence_out[i] && pt.config.delete_fence) pt.config.delete_fence(pt.config.ctx, pt.fence_out[i]);
    for (PresentFence& f : pt.fence_out) f = 0;
    hold.unlock();
    pt.config.make_current(pt.config.ctx, 0);
}

}  // namespace

int present_thread_start(const PresentThreadConfig* config) {
    if (!config || pt.running || !config->make_current || !config->present_slot) return 0;
    if (config->slot_count < 2 || config->slot_count > kMaxSlots) return 0;
    {
        std::lock_guard<std::mutex> hold(pt_lock);
        pt.config = *config;
        pt.queue_head = pt.queue_count = 0;
        pt.current_slot = 0;
        pt.stop_requested = 0;
        pt.started = pt.start_result = 0;
        for (int i = 0; i < kMaxSlots; ++i) {
            pt.slot_state[i] = SLOT_FREE;
            pt.fence_in[i] = pt.fence_out[i] = 0;
        }
        pt.slot_state[0] = SLOT_DRAWING;
        pt.stats = PresentThreadStats{};
        pt.stats.slots = config->slot_count;
    }
    try {
        pt.thread = std::thread(present_thread_main);
    } catch (const std::system_error&) {
        return 0;
    }
    bool ok;
    {
        std::unique_lock<std::mutex> hold(pt_lock);
        pt_cv.wait(hold, [] { return pt.started != 0; });
        ok = pt.start_result != 0;
    }
    if (ok) {
        pt.running = 1;
        return 1;
    }
    // The thread has already left its function, but a std::thread must be joined before it can be
    // assigned again at the next start.
    pt.thread.join();
    return 0;
}

void present_thread_stop() {
    if (!pt.running) return;
    {
        std::lock_guard<std::mutex> hold(pt_lock);
        pt.stop_requested = 1;
        pt_cv.notify_all();
    }
    pt.thread.join();
    pt.running = 0;
}

int present_thread_running() { return pt.running; }

int present_thread_current_slot() {
    if (!pt.running) return -1;
    std::lock_guard<std::mutex> hold(pt_lock);
    return pt.current_slot;
}

int present_thread_submit(PresentFence fence, PresentFence* out_old_fence, u64* out_wait_ns) {
    if (out_old_fence) *out_old_fence = 0;
    if (out_wait_ns) *out_wait_ns = 0;
    if (!pt.running) return -1;
    std::unique_lock<std::mutex> hold(pt_lock);
    const int s = pt.current_slot;
    pt.fence_in[s] = fence;
    pt.slot_state[s] = SLOT_QUEUED;
    pt.queue[(pt.queue_head + pt.queue_count) % kMaxSlots] = s;
    const int old_count = pt.queue_count++;
    ++pt.stats.submits;
    if (old_count >= pt.stats.queued_high) pt.stats.queued_high = pt.queue_count;
    pt_cv.notify_all();

    const int n = pt.config.slot_count;
    int next = -1;
    bool waited = false;
    u64 wait_start = 0;
    for (;;) {
        for (int i = 0; i < n && next < 0; ++i) {
            // The search begins after the submitted slot and ends with it: with 3 slots and s = 2
            // the order is 0, 1, 2. The same slot comes back only when it has been presented and
            // no other is free.
            const int candidate = (s + 1 + i) % n;
            if (pt.slot_state[candidate] == SLOT_FREE) next = candidate;
        }
        if (next >= 0) break;
        // One submit counts as one wait and is timed from its first failed search, however often
        // it is woken.
        if (!waited) {
            waited = true;
            wait_start = render_clock_ns();
            ++pt.stats.waits;
        }
        pt_cv.wait(hold);
    }
    if (waited) {
        const u64 w = render_clock_ns() - wait_start;
        pt.stats.wait_ns += w;
        if (out_wait_ns) *out_wait_ns = w;
    }
    pt.slot_state[next] = SLOT_DRAWING;
    pt.current_slot = next;
    // The slot forgets its fence before the fence is passed on or deleted, so the thread's final
    // cleanup cannot delete it again.
    const PresentFence old = pt.fence_out[next];
    pt.fence_out[next] = 0;
    if (out_old_fence)
        *out_old_fence = old;
    else if (old && pt.config.delete_fence)
        pt.config.delete_fence(pt.config.ctx, old);
    return next;
}

void present_thread_wait_idle() {
    if (!pt.running) return;
    std::unique_lock<std::mutex> hold(pt_lock);
    pt_cv.wait(hold, [] {
        // A slot leaves the ring and becomes SLOT_PRESENTING under one hold of the lock, so this
        // test cannot miss it in between.
        if (pt.queue_count > 0) return false;
        for (int i = 0; i < pt.config.slot_count; ++i)
            if (pt.slot_state[i] == SLOT_PRESENTING) return false;
        return true;
    });
}

void present_thread_stats(PresentThreadStats* out) {
    if (!out) return;
    std::lock_guard<std::mutex> hold(pt_lock);
    *out = pt.stats;
}
