// The capture store's switches and path, the table of code images loaded into
// RAM, snapshots of RAM and the evidence maps, and the two writer threads:
// the periodic writer (one full-RAM snapshot at a time, for the autocapture
// trigger) and the preserve writer (a queue of snapshots of interpreted code
// taken just before a DMA overwrote it).
#include "modules/overlay/overlay_capture.h"

#include "core/hash/hash.h"
#include "core/interp/exec_maps.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "modules/overlay_runtime.h"
#include "platform/time.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps what an overlay capture needs, the load images, RAM and the evidence maps, and gets it to
// disk without holding up the caller where it can. DMA hooks feed it: a load is recorded in the
// table, and a write about to cover interpreted code first has RAM and the maps copied into a
// snapshot. Preserve snapshots pass through a bounded queue to one thread that retries failures,
// while a periodic snapshot has its own short-lived thread and a three-value state. A snapshot has
// one owner at a time, and a thread must be joined before its snapshot is taken back or freed.
constexpr int kNiceness = 10;
constexpr u32 kMapBytes = OVERLAY_CAPTURE_MAP_WORDS * 4;
// snapshot_take copies this many bytes in one go starting at miss_entry, so the four maps must lie
// one after another in interp_exec_maps.
constexpr u32 kDispatchBytes = 4 * kMapBytes;  // entries and the three planes

// One image per physical start address; a later load at the same address replaces the bytes
// instead of adding an entry.
struct LoadImage {
    u32 address;
    std::vector<u8> bytes;
};

// The lock guards the list, its length and both flags. The thread handle is joined without the
// lock, because the writer needs the lock to finish.
struct PreserveQueue {
    std::mutex lock;
    std::condition_variable wake;
    OverlayCaptureSnapshot* head = nullptr;
    OverlayCaptureSnapshot* tail = nullptr;
    u32 length = 0;
    bool stop = false;
    bool running = false;
    pthread_t thread{};
};

struct Store {
    bool enabled = false;
    // Latches on at the first load noted after the game's entry is reached, and stays on until the
    // store is reset.
    bool armed = false;
    std::string path;
    std::vector<LoadImage> loads;
};

Store g;
// Shared by periodic, preserve and synchronous captures, so their numbers form one series that
// starts at 1.
std::atomic<u32> g_sequence{0};
PreserveQueue g_queue;
std::atomic<void (*)(u32)> g_sleep{nullptr};

// The periodic writer.
std::atomic<int> g_periodic_state{0};
// Set from the start of a periodic capture until periodic_take hands it over. The store owns it
// during that time, also while the thread reads it.
OverlayCaptureSnapshot* g_pending = nullptr;
pthread_t g_periodic_thread{};
// True while a created thread has not been joined, which keeps periodic_join from joining the same
// handle twice.
bool g_periodic_joinable = false;

// One bit per page, rounded up to whole words: with 4 KiB pages, 2 MiB of RAM is 512 pages and
// needs 16 words.
u32 page_words() { return (mem_ram_size() / OVERLAY_CAPTURE_PAGE + 31) / 32; }
u64 next_sequence() { return g_sequence.fetch_add(1) + 1; }

// Runs on the thread it affects. On Linux, setpriority with a thread id changes that thread alone,
// so the emulation thread keeps its priority. A thread name may hold 15 characters, which
// "ovl-preserve-wr" uses in full.
void lower_priority(const char* name) {
    pthread_setname_np(pthread_self(), name);
    setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNiceness);
}

void writer_sleep(u32 ms) {
    if (void (*hook)(u32) = g_sleep.load()) {
        hook(ms);
        return;
    }
    psx_sleep_ms(ms);
}

// A view of pointers without a copy, so the snapshot must outlive the use of the result.
OverlayCaptureInput input_of(const OverlayCaptureSnapshot& s) {
    return OverlayCaptureInput{s.page_words, s.pages, s.dispatch, s.executed, s.ram};
}

// --- the preserve writer -----------------------------------------------------------

// Puts a snapshot at the queue's tail (the queue lock held).
void push_tail(PreserveQueue& q, OverlayCaptureSnapshot* s) {
    s->next = nullptr;
    if (q.tail)
        q.tail->next = s;
    else
        q.head = s;
    q.tail = s;
    ++q.length;
}

// Takes snapshots from the head and puts failed ones back at the tail, so one that keeps failing
// does not block the others. The pause after a failure is 100, 200 and 300 ms, then 1000 ms.
void* preserve_writer(void*) {
    lower_priority("ovl-preserve-wr");
    PreserveQueue& q = g_queue;
    for (;;) {
        std::unique_lock<std::mutex> lock(q.lock);
        q.wake.wait(lock, [&] { return q.head || q.stop; });
        // Reached with an empty queue only when stop is set, so a stop without drop still works
        // off what is waiting before the thread ends.
        if (!q.head) break;
        OverlayCaptureSnapshot* s = q.head;
        q.head = s->next;
        if (!q.head) q.tail = nullptr;
        s->next = nullptr;
        --q.length;
        // The file is written without the lock, so a caller adding a snapshot does not wait for
        // the disk.
        lock.unlock();

        s->write_result = overlay_capture_write_file(input_of(*s), "preserve-outgoing", s->sequence);
        // A nonzero result means the file was written, and zero asks for a retry.
        if (s->write_result != 0) {
            overlay_capture_snapshot_free(s);
            continue;
        }
        ++s->attempts;
        lock.lock();
        // Once told to stop, each snapshot gets at most four more attempts.
        if (q.stop && ++s->attempts_after_stop > 4) {
            lock.unlock();
            std::fprintf(stderr,
                         "kelvane: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
            overlay_capture_snapshot_free(s);
            continue;
        }
        // The limit in queue_append is not applied to a retry. If a new snapshot took the freed
        // place meanwhile, the length is one above the limit for a while.
        push_tail(q, s);
        lock.unlock();
        writer_sleep(s->attempts < 4 ? s->attempts * 100 : 1000);
    }
    return nullptr;
}

// On true the queue owns the snapshot; on false the caller still does and must free it or find
// another way to write it.
bool queue_append(OverlayCaptureSnapshot* s) {
    PreserveQueue& q = g_queue;
    {
        std::lock_guard<std::mutex> lock(q.lock);
        if (q.length >= OVERLAY_CAPTURE_QUEUE_MAX) return false;
        push_tail(q, s);
    }
    q.wake.notify_one();
    return true;
}

// Asked before a snapshot is taken, to spare a copy of all RAM that would be refused. queue_append
// tests the limit again under its own lock.
bool queue_full() {
    std::lock_guard<std::mutex> lock(g_queue.lock);
    return g_queue.length >= OVERLAY_CAPTURE_QUEUE_MAX;
}

// Stops the preserve writer; with drop, the waiting snapshots go first.
void stop_preserve_writer(bool drop) {
    PreserveQueue& q = g_queue;
    {
        std::lock_guard<std::mutex> lock(q.lock);
        // Without a running thread the handle is not valid to join.
        if (!q.running) return;
        q.stop = true;
        while (drop && q.head) {
            OverlayCaptureSnapshot* s = q.head;
            q.head = s->next;
            overlay_capture_snapshot_free(s);
        }
        if (drop) {
            q.tail = nullptr;
            q.length = 0;
        }
    }
    q.wake.notify_one();
    // Joined with the lock released: the writer must take the lock to see stop, so holding it here
    // would block both threads for good.
    pthread_join(q.thread, nullptr);
    std::lock_guard<std::mutex> lock(q.lock);
    q.running = false;
}

// --- the periodic writer -------------------------------------------------------------

void* periodic_writer(void* arg) {
    lower_priority("ovl-capture-wr");
    auto* s = static_cast<OverlayCaptureSnapshot*>(arg);
    s->write_result = overlay_capture_write_file(input_of(*s), "autocap", s->sequence);
    // Stored after write_result, so whoever reads state 2 also sees the result. State 0 is idle, 1
    // is writing and 2 is finished but not yet joined.
    g_periodic_state.store(2);
    return nullptr;
}

bool start_periodic_thread() {
    g_pending->write_result = 0;
    // Set before the thread exists; set afterwards, it could overwrite the 2 of a thread that had
    // already finished.
    g_periodic_state.store(1);
    if (pthread_create(&g_periodic_thread, nullptr, periodic_writer, g_pending) != 0) {
        g_periodic_state.store(0);
        return false;
    }
    g_periodic_joinable = true;
    return true;
}

// Both ends are inclusive.
void clear_evidence_range(u32 first_page, u32 last_page) {
    for (u32 page = first_page; page <= last_page; ++page) interp_exec_maps_clear_page(page);
}

}  // namespace

// --- switches and path -----------------------------------------------------------------

bool overlay_capture_set_path(const char* path) {
    // Null or empty selects the default file name in the working directory. A path that is too
    // long is refused and the previous one stays in force.
    const std::string p = path && *path ? path : "overlay_captures.json";
    if (p.size() >= OVERLAY_CAPTURE_PATH_MAX) {
        std::fprintf(stderr, "kelvane: overlay capture path is too long (%zu bytes)\n", p.size());
        return false;
    }
    g.path = p;
    overlay_capture_ensure_preserve_writer();
    return true;
}

bool overlay_capture_set_dir(const char* dir) {
    return overlay_capture_set_path((std::string(dir ? dir : ".") + "/overlay_captures.json").c_str());
}

// The pointer holds until the path is next set or the store is reset.
const char* overlay_capture_path() { return g.path.c_str(); }
void overlay_capture_set_enabled(bool enabled) { g.enabled = enabled; }
bool overlay_capture_armed() { return g.armed; }
u32 overlay_capture_count() { return static_cast<u32>(g.loads.size()); }

// --- the DMA hooks ---------------------------------------------------------------------

void overlay_capture_note_load(u32 address, u32 length, const u8* bytes) {
    if (length == 0 || !g.enabled) return;
    if (!g.armed) {
        // Loads made before the game's entry is reached are not recorded.
        if (!game_entry_reached()) return;
        g.armed = true;
    }
    const u32 physical = address & 0x1FFFFFFFu;
    for (LoadImage& e : g.loads) {
        if (e.address != physical) continue;
        if (e.bytes.size() == length && std::memcmp(e.bytes.data(), bytes, length) == 0) return;
        try {
            e.bytes.assign(bytes, bytes + length);
        } catch (const std::bad_alloc&) {
        }
        return;
    }
    if (g.loads.size() >= OVERLAY_CAPTURE_LOADS_MAX) return;
    try {
        g.loads.push_back(LoadImage{physical, std::vector<u8>(bytes, bytes + length)});
    } catch (const std::bad_alloc&) {
    }
}

// Must run before the DMA changes RAM, since both the snapshot and the synchronous fallback read
// live memory.
void overlay_capture_preserve_range(u32 address, u32 length) {
    if (length == 0 || !g.enabled || !g.armed) return;
    const u32 ram = mem_ram_size();
    const u32 a = address & mem_ram_mask & 0x7FFFFFu;
    if (a >= ram) return;
    // Summed in 64 bits and cut at the end of RAM. With 2 MiB of RAM and 4 KiB pages, a = 0x1FFF00
    // and length 0x200 give end 0x200000, last 0x1FFFFF and page 511 alone.
    const u64 end = std::min<u64>(u64{a} + length, ram);
    const u32 last = static_cast<u32>(end) - 1;
    const u32 first_page = a / OVERLAY_CAPTURE_PAGE, last_page = last / OVERLAY_CAPTURE_PAGE;
    const u32 rs = first_page * OVERLAY_CAPTURE_PAGE, re = last_page * OVERLAY_CAPTURE_PAGE + OVERLAY_CAPTURE_PAGE;

    bool executed = false;
    // A coverage word stands for 128 bytes, hence the shift by 7. If nothing in the touched pages
    // was interpreted, there is nothing to keep or clear.
    for (u32 w = rs >> 7; w < re >> 7 && !executed; ++w) executed = interp_exec_maps.coverage[w] != 0;
    if (!executed) return;

    OverlayCaptureSnapshot* s = nullptr;
    if (overlay_capture_ensure_preserve_writer() && !queue_full()) s = overlay_capture_snapshot_take(rs, re);
    if (!s || !queue_append(s)) {
        overlay_capture_snapshot_free(s);
        // Without a writer, memory or queue space the capture is written on the calling thread,
        // which is slow but still comes before the overwrite.
        if (overlay_capture_write_snapshot("preserve-sync-fallback", rs, re, true) == 0)
            std::fprintf(stderr, "kelvane: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
    }
    // Done even when the write failed, so that evidence of the old code is not credited to the
    // code loaded over it. Neighbouring pages were captured too but keep their evidence.
    clear_evidence_range(first_page, last_page);
}

// --- snapshots ---------------------------------------------------------------------------

void overlay_capture_select_pages(u32* out, u32 words, const u32* executed, u32 start, u32 end, bool neighbours) {
    std::memset(out, 0, words * sizeof(u32));
    const u32 ram = mem_ram_size();
    end = std::min(end, ram);
    // Also keeps end - 1 below from wrapping when end is 0.
    if (start >= end) return;
    u32 first = start / OVERLAY_CAPTURE_PAGE;
    if (neighbours && start >= OVERLAY_CAPTURE_PAGE) --first;
    u32 last = (end - 1) / OVERLAY_CAPTURE_PAGE;
    if (neighbours && (last + 1) * OVERLAY_CAPTURE_PAGE < ram) ++last;
    for (u32 page = first; page <= last && page < words * 32; ++page) {
        bool any = false;
        for (u32 w = page * 32; w < page * 32 + 32 && !any; ++w) any = executed[w] != 0;
        if (any) out[page >> 5] |= 1u << (page & 31);
    }
}

// The caller owns the result, or gets null when memory is short. No lock is taken, so RAM and maps
// agree only if nothing changes them during the copies.
OverlayCaptureSnapshot* overlay_capture_snapshot_take(u32 start, u32 end) {
    // Zeroed, so that snapshot_free can be given a partly filled snapshot.
    auto* s = static_cast<OverlayCaptureSnapshot*>(std::calloc(1, sizeof(OverlayCaptureSnapshot)));
    if (!s) return nullptr;
    const u32 ram = mem_ram_size();
    s->page_words = page_words();
    s->ram = static_cast<u8*>(std::malloc(ram));
    s->dispatch = static_cast<u32*>(std::malloc(kDispatchBytes));
    s->executed = static_cast<u32*>(std::malloc(kMapBytes));
    s->pages = static_cast<u32*>(std::malloc(s->page_words * sizeof(u32)));
    if (!s->ram || !s->dispatch || !s->executed || !s->pages) {
        overlay_capture_snapshot_free(s);
        return nullptr;
    }
    std::memcpy(s->ram, mem_ram_base(), ram);
    std::memcpy(s->dispatch, interp_exec_maps.miss_entry, kDispatchBytes);
    std::memcpy(s->executed, interp_exec_maps.coverage, kMapBytes);
    overlay_capture_select_pages(s->pages, s->page_words, s->executed, start, end, true);
    s->sequence = next_sequence();
    return s;
}

void overlay_capture_snapshot_free(OverlayCaptureSnapshot* s) {
    if (!s) return;
    std::free(s->ram);
    std::free(s->dispatch);
    std::free(s->executed);
    std::free(s->pages);
    std::free(s);
}

// Writes from live memory on the calling thread. Zero means that the store is not armed or the
// write failed.
u64 overlay_capture_write_snapshot(const char* reason, u32 start, u32 end, bool neighbours) {
    if (!g.armed) return 0;
    const u32 words = page_words();
    std::vector<u32> pages(words);
    overlay_capture_select_pages(pages.data(), words, interp_exec_maps.coverage, start, end, neighbours);
    const OverlayCaptureInput in{words, pages.data(), interp_exec_maps.miss_entry, interp_exec_maps.coverage,
                                 mem_ram_base()};
    return overlay_capture_write_file(in, reason, next_sequence());
}

u64 overlay_capture_flush_manual() { return overlay_capture_write_snapshot("shutdown-or-manual", 0, mem_ram_size(), false); }

// Lays the recorded images over a zeroed buffer and hashes it, so bytes without an image count as
// zero. Start must be physical, like the table's addresses. For start 0x10000 and length 0x1000,
// an image of 0x1000 bytes at 0x10800 supplies its first 0x800. Where images overlap, the later
// table entry wins.
u32 overlay_capture_loaded_crc(u32 start, u32 length) {
    std::vector<u8> buffer;
    try {
        buffer.assign(length, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (const LoadImage& e : g.loads) {
        if (e.address < start || e.address - start >= length) continue;
        const u32 at = e.address - start;
        const size_t n = std::min<size_t>(e.bytes.size(), length - at);
        std::memcpy(buffer.data() + at, e.bytes.data(), n);
    }
    return crc32(buffer.data(), buffer.size());
}

// --- writers -----------------------------------------------------------------------------

bool overlay_capture_ensure_preserve_writer() {
    PreserveQueue& q = g_queue;
    std::lock_guard<std::mutex> lock(q.lock);
    if (q.running) return true;
    // Cleared before the thread starts, as a stop left over from an earlier shutdown would end it
    // at once.
    q.stop = false;
    if (pthread_create(&q.thread, nullptr, preserve_writer, nullptr) != 0) return false;
    q.running = true;
    return true;
}

// The previous periodic capture must have been joined and taken, because the pending pointer and
// thread handle are overwritten here.
bool overlay_capture_start_periodic() {
    OverlayCaptureSnapshot* s = overlay_capture_snapshot_take(0, mem_ram_size());
    if (!s) return false;
    g_pending = s;
    if (start_periodic_thread()) return true;
    g_pending = nullptr;
    overlay_capture_snapshot_free(s);
    return false;
}

int overlay_capture_periodic_state() { return g_periodic_state.load(); }
OverlayCaptureSnapshot* overlay_capture_periodic_pending() { return g_pending; }

// Blocks until the write is over. The state returns to 0, so write_result is what still tells how
// it went.
void overlay_capture_periodic_join() {
    if (g_periodic_joinable) pthread_join(g_periodic_thread, nullptr);
    g_periodic_joinable = false;
    g_periodic_state.store(0);
}

// Tries the same snapshot again under its old sequence number. If no thread can be created, the
// snapshot stays pending.
bool overlay_capture_periodic_restart() {
    if (!g_pending) return false;
    overlay_capture_periodic_join();
    return start_periodic_thread();
}

// Ownership passes to the caller. Join first, because the thread reads the snapshot while it
// writes.
OverlayCaptureSnapshot* overlay_capture_periodic_take() {
    OverlayCaptureSnapshot* s = g_pending;
    g_pending = nullptr;
    return s;
}

// Waits for the write in progress and then frees the snapshot whatever its result, unlike
// shutdown_flush, which passes a failed one on.
void overlay_capture_stop_writer() {
    if (g_periodic_state.load() == 0) return;
    overlay_capture_periodic_join();
    overlay_capture_snapshot_free(overlay_capture_periodic_take());
    g_periodic_state.store(0);
}

void overlay_capture_shutdown_flush() {
    if (g_pending) {
        overlay_capture_periodic_join();
        OverlayCaptureSnapshot* s = overlay_capture_periodic_take();
        g_periodic_state.store(0);
        if (s->write_result != 0) {
            overlay_capture_snapshot_free(s);
        } else if (!overlay_capture_ensure_preserve_writer() || !queue_append(s)) {
            std::fprintf(stderr, "kelvane: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
            overlay_capture_snapshot_free(s);
        }
    }
    stop_preserve_writer(false);
}

// Null brings back the real sleep.
void overlay_capture_set_sleep_for_tests(void (*sleep_ms)(u32 ms)) { g_sleep.store(sleep_ms); }

bool overlay_capture_preserve_stopping() {
    std::lock_guard<std::mutex> lock(g_queue.lock);
    return g_queue.running && g_queue.stop;
}

u32 overlay_capture_queue_length() {
    std::lock_guard<std::mutex> lock(g_queue.lock);
    return g_queue.length;
}

// Both threads are ended before the state they use is replaced. Preserve snapshots still waiting
// are dropped, not written.
void overlay_capture_store_reset() {
    overlay_capture_periodic_join();
    overlay_capture_snapshot_free(overlay_capture_periodic_take());
    g_periodic_state.store(0);
    stop_preserve_writer(true);
    g = Store{};
    g_sequence.store(0);
    overlay_capture_files_reset();
    overlay_autocapture_reset();
}
