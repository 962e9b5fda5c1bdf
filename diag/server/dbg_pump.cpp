/*
 * Queues pointers to requests that live on the callers' stacks, so dbg_pump_call may return only
 * once its request is done or out of the queue. g_mutex guards the queue and both flags; the
 * counter lets an idle dbg_pump_serve return without locking.
 */
#include "diag/server/dbg_pump.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

struct Request {
    const std::function<void()>* fn;
    bool started = false;
    bool done = false;
};

std::mutex g_mutex;
std::condition_variable g_done;
std::deque<Request*> g_queue;
}  // namespace

std::atomic<int> dbg_pump_pending{0};

bool dbg_pump_call(const std::function<void()>& fn, int timeout_ms) {
    Request request{&fn};
    std::unique_lock lock(g_mutex);
    g_queue.push_back(&request);
    dbg_pump_pending.fetch_add(1, std::memory_order_release);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (g_done.wait_until(lock, deadline, [&] { return request.done; })) return true;
    if (!request.started) {
        for (auto it = g_queue.begin(); it != g_queue.end(); ++it) {
            if (*it != &request) continue;
            g_queue.erase(it);
            dbg_pump_pending.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
    }
    // Already taken: the serving thread still uses the request and fn, so this wait has no time
    // limit.
    g_done.wait(lock, [&] { return request.done; });
    return true;
}

void dbg_pump_serve() {
    if (dbg_pump_pending.load(std::memory_order_acquire) == 0) return;
    std::unique_lock lock(g_mutex);
    while (!g_queue.empty()) {
        Request* request = g_queue.front();
        g_queue.pop_front();
        dbg_pump_pending.fetch_sub(1, std::memory_order_relaxed);
        request->started = true;
        // Unlocked while fn runs, so other threads can post meanwhile; the loop then picks those
        // up too.
        lock.unlock();
        (*request->fn)();
        lock.lock();
        request->done = true;
        g_done.notify_all();
    }
}
