// Module images loaded ahead of need: the warm-load thread maps the small
// modules of the first region shortly after start, and publication lets the
// autocompiler's publisher thread check and map a module it has just built,
// which the emulation thread then commits to the loader. Neither thread runs
// module code; only the emulation thread (or start-up) registers modules.
#include "modules/overlay/overlay_state.h"

#include "config/env_switch.h"
#include "platform/crash.h"
#include "platform/dynlib.h"
#include "platform/time.h"
#include "shell/netplay/netplay.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace overlay_detail;

// Two flows share this code. Warm loading copies the chosen cache entries into a job list, which a
// detached thread walks after a delay, opening each image and leaving its handle in a table by
// cache index; a compare-and-exchange on the state at that index decides whether the load or a
// withdrawal wins. Publication runs as prepare, then commit or discard: prepare resolves the path,
// requires it to lie under the cache root and opens the image, and commit checks the path again
// before registering it. The resolved root is cached under a mutex.
struct OverlayWarmJob {
    int index;
    char path[OVERLAY_PATH_MAX + 1];
};

namespace {

constexpr u64 kStartDelayMs = 5000;
constexpr int kMaxJobs = OVERLAY_CACHE_IDX_CAP;
constexpr int kNiceness = 10;  // below normal

// A state goes from IDLE to QUEUED, then to LOADED or FAILED; a withdrawal turns QUEUED into
// WITHDRAWN. The handle is stored before the state becomes LOADED, so whoever sees LOADED can take
// it.
struct Warm {
    std::atomic<int> state[OVERLAY_CACHE_IDX_CAP];
    std::atomic<DynlibHandle*> handle[OVERLAY_CACHE_IDX_CAP];
    std::atomic<u64> loaded{0};
    std::atomic<s64> pending{0};
    std::atomic<u64> start_ms{0};
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
};

// Allocated once and not destroyed at exit, so the detached thread can still use it while the
// process shuts down.
Warm& warm() {
    static Warm* w = [] {
        Warm* n = new Warm;
        for (int i = 0; i < OVERLAY_CACHE_IDX_CAP; ++i) {
            n->state[i].store(OVERLAY_WARM_IDLE, std::memory_order_relaxed);
            n->handle[i].store(nullptr, std::memory_order_relaxed);
        }
        return n;
    }();
    return *w;
}

void* warm_thread_entry(void* list) {
    crash_platform_thread_enter();
    overlay_warm_thread(static_cast<std::vector<OverlayWarmJob>*>(list));
    return nullptr;
}

// The canonical cache root, computed by the first successful check.
std::mutex root_lock;
std::string canonical_root;

bool separator(char c) { return c == '/'; }

// path lies inside root (without its trailing separators), followed by a
// separator. Paths compare byte for byte: file names are case-sensitive here.
bool inside_root(const std::string& root, const char* path) {
    // With root "/a/cache/" n drops to 8: "/a/cache/x" passes, but "/a/cache2/x" fails because its
    // character 8 is '2'. A path shorter than n already differs in the comparison, so path[n] is
    // not read beyond its end.
    size_t n = root.size();
    while (n > 1 && separator(root[n - 1])) --n;
    return std::strncmp(path, root.data(), n) == 0 && separator(path[n]);
}

// The answer need not be terminated; a length of 1023 needs a capacity of 1024.
bool final_path_ok(const char* answer, ssize_t n, char* out, size_t capacity) {
    if (n < 1 || n > 1023 || static_cast<size_t>(n) + 1 > capacity) return false;
    std::memcpy(out, answer, static_cast<size_t>(n));
    out[n] = '\0';
    return true;
}

struct PreparedRecord {
    DynlibHandle* handle;
    char path[OVERLAY_PATH_MAX + 1];
};

}  // namespace

// Owns its image handle until discard closes it or commit passes it on.
struct OverlayPrepared : PreparedRecord {};

// --- the warm-load thread ---------------------------------------------------------------

void overlay_warm_start() {
    Loader& l = loader();
    Warm& w = warm();
    const auto v = env_raw("PSX_OVERLAY_IMAGE_WARM");
    // On by default: unset or empty keeps it on, and a first character of 0, n or N turns it off.
    l.set.warm = !(v && !v->empty() && ((*v)[0] == '0' || (*v)[0] == 'n' || (*v)[0] == 'N'));
    w.start_ms.store(psx_host_ms() + kStartDelayMs, std::memory_order_relaxed);
    std::vector<int> picked;
    for (int i = 0; i < l.cache_count; ++i) {
        const OverlayCacheEntry& e = l.cache[i];
        if (e.region_base == 0x10000u && !e.suppressed && e.manifest_functions >= 1 && e.manifest_functions <= 8)
            picked.push_back(i);
    }
    if (picked.empty() || !l.set.warm || l.warm_withdrawn_globally || overlay_candidate_count() > 32767) return;
    auto* jobs = new std::vector<OverlayWarmJob>;
    for (int i : picked) {
        if (i < 0 || i >= kMaxJobs || l.cache[i].suppressed) continue;
        // Claiming the slot from IDLE keeps a second start from queueing an entry that is queued,
        // loaded or failed already.
        int idle = OVERLAY_WARM_IDLE;
        if (!w.state[i].compare_exchange_strong(idle, OVERLAY_WARM_QUEUED)) continue;
        OverlayWarmJob job{i, {}};
        // The thread works from this copy and does not read the loader's cache table.
        std::snprintf(job.path, sizeof job.path, "%s", l.cache[i].path);
        jobs->push_back(job);
        w.pending.fetch_add(1);
    }
    if (jobs->empty()) {
        delete jobs;
        return;
    }
    pthread_t thread;
    // Set before the thread exists, so that warm_reset cannot see false while the thread is still
    // starting.
    w.running.store(true);
    if (pthread_create(&thread, nullptr, warm_thread_entry, jobs) != 0) {
        // No thread took the list, so the claims and the pending count are undone here; on success
        // the thread owns and deletes it.
        for (const OverlayWarmJob& j : *jobs) {
            w.pending.fetch_sub(1);
            w.state[j.index].store(OVERLAY_WARM_IDLE);
        }
        delete jobs;
        w.running.store(false);
        return;
    }
    pthread_detach(thread);
}

void overlay_warm_thread(std::vector<OverlayWarmJob>* jobs) {
    Warm& w = warm();
    pthread_setname_np(pthread_self(), "overlay-warm");
    // Linux applies this to a single thread when given its thread id, so the rest of the process
    // keeps its priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNiceness);
    // The start time may be brought forward (tests) while the thread waits.
    while (!w.stop.load() && psx_host_ms() < w.start_ms.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const OverlayWarmJob& j : *jobs) {
        std::atomic<int>& state = w.state[j.index];
        // After a stop the loop still walks the remaining jobs without opening them, which brings
        // the pending count back down.
        if (!w.stop.load() && state.load() == OVERLAY_WARM_QUEUED) {
            DynlibHandle* h = dynlib_open(j.path, nullptr);
            w.handle[j.index].store(h);
            int queued = OVERLAY_WARM_QUEUED;
            // The state may have changed during the open, so the earlier check is not enough; a
            // failed exchange means a withdrawal came first.
            if (state.compare_exchange_strong(queued, h ? OVERLAY_WARM_LOADED : OVERLAY_WARM_FAILED)) {
                if (h) w.loaded.fetch_add(1);
            } else {
                // Withdrawn while it loaded: let go of the image.
                w.handle[j.index].store(nullptr);
                if (h) dynlib_close(h);
                state.store(OVERLAY_WARM_IDLE);
            }
        }
        w.pending.fetch_sub(1);
    }
    delete jobs;
    // Must stay last: warm_reset takes false to mean that the thread no longer touches the tables.
    w.running.store(false);
}

namespace overlay_detail {

void warm_withdraw(int index) {
    if (index < 0 || index >= OVERLAY_CACHE_IDX_CAP) return;
    Warm& w = warm();
    int queued = OVERLAY_WARM_QUEUED;
    if (w.state[index].compare_exchange_strong(queued, OVERLAY_WARM_WITHDRAWN)) return;
    // The failed exchange left the state it found in queued, so this tests the current state.
    if (queued != OVERLAY_WARM_LOADED) return;
    // The exchange gives the handle to one taker, so it is closed once.
    DynlibHandle* h = w.handle[index].exchange(nullptr);
    w.state[index].store(OVERLAY_WARM_IDLE);
    if (h) dynlib_close(h);
}

void warm_reset() {
    Warm& w = warm();
    // Stop ends the start delay, and waiting for running to drop comes before the handles are
    // closed, since the thread could otherwise store another one.
    w.stop.store(true);
    while (w.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w.stop.store(false);
    for (int i = 0; i < OVERLAY_CACHE_IDX_CAP; ++i) {
        if (DynlibHandle* h = w.handle[i].exchange(nullptr)) dynlib_close(h);
        w.state[i].store(OVERLAY_WARM_IDLE);
    }
    w.loaded.store(0);
    w.pending.store(0);
    const std::lock_guard<std::mutex> hold(root_lock);
    // The next path check resolves the root again, so a changed cache root takes effect.
    canonical_root.clear();
}

}  // namespace overlay_detail

int overlay_warm_state(int cache_index) {
    if (cache_index < 0 || cache_index >= OVERLAY_CACHE_IDX_CAP) return OVERLAY_WARM_IDLE;
    return warm().state[cache_index].load();
}

void overlay_warm_counters(u64* loaded, s64* pending) {
    if (loaded) *loaded = warm().loaded.load();
    if (pending) *pending = warm().pending.load();
}

bool overlay_warm_running() { return warm().running.load(); }

// Call it after overlay_warm_start, which stores its own start time over this one.
void overlay_warm_set_start_for_tests(u64 start_ms) { warm().start_ms.store(start_ms); }

// --- final paths ----------------------------------------------------------------------

bool overlay_final_path(const char* path, char* out, size_t capacity) {
    if (!path || !*path || !out) return false;
    // Links are resolved, and a path that does not exist fails.
    char resolved[PATH_MAX];
    if (!::realpath(path, resolved)) return false;
    return final_path_ok(resolved, static_cast<ssize_t>(std::strlen(resolved)), out, capacity);
}

bool overlay_final_path_of_handle(int fd, char* out, size_t capacity) {
    if (fd < 0 || !out) return false;
    char link[64], resolved[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator and cuts long results silently, so a result that fills the whole
    // space is refused as possibly truncated.
    const ssize_t n = ::readlink(link, resolved, sizeof resolved - 1);
    return n > 0 && static_cast<size_t>(n) < sizeof resolved - 1 && final_path_ok(resolved, n, out, capacity);
}

// --- publication -------------------------------------------------------------------------

bool overlay_publish_path_ok(const char* path, char* canonical, size_t capacity) {
    if (!path || !*path || !overlay_initialised()) return false;
    std::string root;
    {
        const std::lock_guard<std::mutex> hold(root_lock);
        // A failed resolution leaves the cached root empty, so the next call tries again.
        if (canonical_root.empty()) {
            char buffer[1024];
            const char* given = loader().set.root;
            if (!overlay_final_path(given, buffer, sizeof buffer)) {
                overlay_log("publication rejected: cache root %s does not canonicalize", given);
                return false;
            }
            canonical_root = buffer;
        }
        // Copied under the lock so that the file can be resolved and compared without holding it.
        root = canonical_root;
    }
    char resolved[1024];
    if (!overlay_final_path(path, resolved, sizeof resolved) || !inside_root(root, resolved)) return false;
    const char* slash = std::strrchr(resolved, '/');
    u32 region = 0, name = 0;
    // Only the form of the file name matters here; the parsed numbers are not used.
    if (!overlay_dll_name_parse(slash ? slash + 1 : resolved, &region, &name)) return false;
    if (std::strlen(resolved) + 1 > capacity) return false;
    std::memcpy(canonical, resolved, std::strlen(resolved) + 1);
    return true;
}

OverlayPrepared* overlay_publish_prepare(const char* path) {
    char canonical[OVERLAY_PATH_MAX + 1];
    if (!overlay_publish_path_ok(path, canonical, sizeof canonical)) return nullptr;
    // The braces zero the record, so a null handle below means that the check or the open failed.
    auto* p = new OverlayPrepared{};
    // O_CLOEXEC keeps the descriptor out of programs the process starts meanwhile.
    const int fd = ::open(canonical, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        delete p;
        return nullptr;
    }
    std::string root;
    {
        const std::lock_guard<std::mutex> hold(root_lock);
        root = canonical_root;
    }
    // The file opened is the file checked: its own final path must still lie
    // inside the root, and the image is mapped from the open file.
    if (overlay_final_path_of_handle(fd, p->path, sizeof p->path) && inside_root(root, p->path)) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        // Must come before the close, because the /proc path names the file only while the
        // descriptor is open.
        p->handle = dynlib_open(self, nullptr);
    }
    ::close(fd);
    if (!p->handle) {
        delete p;
        return nullptr;
    }
    return p;
}

void overlay_publish_discard(OverlayPrepared* prepared) {
    if (!prepared) return;
    if (prepared->handle) dynlib_close(prepared->handle);
    delete prepared;
}

// Takes ownership of prepared on every path, so the caller must not use or discard it afterwards.
// A null record returns 0 and is not benign.
int overlay_publish_commit(OverlayPrepared* prepared, bool* benign) {
    if (benign) *benign = false;
    if (!prepared) return 0;
    char canonical[OVERLAY_PATH_MAX + 1];
    // While loading is frozen or netplay resimulates, the image is dropped and reported as benign,
    // without checking the path.
    const bool frozen = overlay_get_load_freeze() || netplay_resimulating();
    const bool path_ok = !frozen && overlay_publish_path_ok(prepared->path, canonical, sizeof canonical);
    const bool loaded = path_ok && path_loaded(canonical);
    if (!path_ok || loaded) {
        overlay_publish_discard(prepared);
        if (benign) *benign = frozen || loaded;
        return 0;
    }
    // The handle goes to the loader here, so only the record is deleted and discard must not be
    // used.
    const int result = overlay_module_load(canonical, prepared->handle);
    delete prepared;
    // For example, -1 returns 0 with benign true, 0 returns 0 with benign false, and 2 returns 2.
    if (benign) *benign = result == -1;  // the pair is registered already
    return result > 0 ? result : 0;
}
