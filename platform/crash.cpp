// Signal plumbing, alternate stacks, stack bounds and the module map for the
// crash reports (Linux).
#include "platform/crash.h"

#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The signals whose handlers block each other while one runs.
constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// The actions in place before ours, for the tests' restore.
struct SavedAction {
    // Slots fill from index 0 without gaps, so the first unused one ends a search. An unused
    // slot's other fields mean nothing.
    bool used;
    int signal_number;
    struct sigaction action;
};
constexpr int kSaved = 16;
SavedAction g_saved[kSaved];

// The alternate stack: large enough for the report's formatting and the
// sanitizers' own use of the stack.
constexpr size_t kAltStackBytes = 256u << 10;

// stack_high stays 0 until the bounds are known, which lets crash_platform_stack_bounds tell an
// entered thread whose query failed from one with real bounds.
struct ThreadCrashState {
    bool entered = false;
    uintptr_t stack_low = 0;
    uintptr_t stack_high = 0;
};
thread_local ThreadCrashState t_state;

// Two tables: a refresh fills the one not in use and then publishes it, so a
// handler reading the map never sees a half-built table.
constexpr int kMaxModules = 192;
constexpr size_t kNamePool = 48u << 10;
// modules, span_lo and span_hi are parallel arrays, valid below count. Each module's name points
// into this table's own pool, so a CrashModule copied out of the published table keeps a good name
// through the next refresh, but the one after that refills the pool.
struct ModuleTable {
    int count = 0;
    CrashModule modules[kMaxModules];
    // Every module's loaded span, for the lookup by address.
    uintptr_t span_lo[kMaxModules];
    uintptr_t span_hi[kMaxModules];
    char names[kNamePool];
    int executable = -1;
};
ModuleTable g_tables[2];
// Index of the published table, or -1 before the first refresh, when the lookups all answer false.
std::atomic<int> g_current{-1};
std::mutex g_refresh_lock;

struct Filling {
    ModuleTable* table;
    size_t pool_used;
    const char* exe_path;
};

// Callback for dl_iterate_phdr, run once per loaded object. Returning 0 goes on to the next
// object; a nonzero value ends the walk, so a full table or name pool keeps the modules gathered
// so far.
int add_module(dl_phdr_info* info, size_t, void* data) {
    Filling& f = *static_cast<Filling*>(data);
    ModuleTable& t = *f.table;
    if (t.count >= kMaxModules) return 1;
    uintptr_t lo = UINTPTR_MAX, hi = 0, text_lo = UINTPTR_MAX, text_hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        // Segment addresses in the file are relative to the load bias: with dlpi_addr
        // 0x7f0000000000, p_vaddr 0x1000 and p_memsz 0x500 the segment covers 0x7f0000001000 up
        // to, not including, 0x7f0000001500.
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        const uintptr_t end = start + ph.p_memsz;
        if (start < lo) lo = start;
        if (end > hi) hi = end;
        // Several executable segments merge into one range, from the lowest start to the highest
        // end.
        if (ph.p_flags & PF_X) {
            if (start < text_lo) text_lo = start;
            if (end > text_hi) text_hi = end;
        }
    }
    // hi is still 0 when the object has no PT_LOAD segment; it is skipped without ending the walk.
    if (hi == 0) return 0;
    // The loader reports the main program with an empty name, so the path read from /proc/self/exe
    // stands in for it.
    const bool is_exe = !info->dlpi_name || !info->dlpi_name[0];
    const char* name = is_exe ? f.exe_path : info->dlpi_name;
    const size_t length = std::strlen(name);
    if (f.pool_used + length + 1 > kNamePool) return 1;
    char* stored = t.names + f.pool_used;
    // The name is copied with its terminator because the loader's string may vanish at a dlclose.
    std::memcpy(stored, name, length + 1);
    f.pool_used += length + 1;
    CrashModule& m = t.modules[t.count];
    m.base = lo;
    // Without an executable segment text_lo would still be UINTPTR_MAX; both ends become 0
    // instead, an empty range that matches no address.
    m.text_lo = text_hi ? text_lo : 0;
    m.text_hi = text_hi;
    m.name = stored;
    t.span_lo[t.count] = lo;
    t.span_hi[t.count] = hi;
    if (is_exe && t.executable < 0) t.executable = t.count;
    ++t.count;
    return 0;
}

// The acquire load pairs with the release store in crash_platform_refresh_modules: whoever sees
// the new index also sees the filled table.
const ModuleTable* current_table() {
    const int i = g_current.load(std::memory_order_acquire);
    return i < 0 ? nullptr : &g_tables[i];
}

}  // namespace

// Looks for the signal's slot or the first free one, then installs the action. Only the first
// installation for a signal is saved, so installing twice still restores what was there before
// both. With all slots held by other signals the action is installed but not saved.
bool crash_platform_handle(int signal_number, CrashSignalAction action, bool on_alt_stack) {
    int slot = 0;
    while (slot < kSaved && g_saved[slot].used && g_saved[slot].signal_number != signal_number) ++slot;
    struct sigaction sa {};
    sa.sa_sigaction = action;
    sa.sa_flags = SA_SIGINFO | (on_alt_stack ? SA_ONSTACK : 0);
    sigemptyset(&sa.sa_mask);
    // The signal itself is left out because the kernel blocks it during its own handler anyway, as
    // SA_NODEFER is not set.
    for (int s : kHandled)
        if (s != signal_number) sigaddset(&sa.sa_mask, s);
    if (slot == kSaved) return sigaction(signal_number, &sa, nullptr) == 0;
    const bool first = !g_saved[slot].used;
    struct sigaction old {};
    if (sigaction(signal_number, &sa, &old) != 0) return false;
    // Written only after sigaction succeeded, so a refused signal leaves no slot to restore.
    if (first) g_saved[slot] = {true, signal_number, old};
    return true;
}

void crash_platform_restore_all() {
    for (SavedAction& s : g_saved)
        if (s.used) {
            sigaction(s.signal_number, &s.action, nullptr);
            s.used = false;
        }
}

// The order matters. Inside a handler the signal is blocked, and raise would only leave it
// pending, so it is unblocked first; the default action goes in before that, because an instance
// already pending is delivered at the unblocking.
void crash_platform_reraise_default(int signal_number) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signal_number, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
}

void crash_platform_thread_enter() {
    if (t_state.entered) return;
    // Set before the work, so a repeated call never maps a second stack, even if a step below
    // failed. A failed mapping does not stop the bounds from being cached.
    t_state.entered = true;
    void* stack = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack != MAP_FAILED) {
        stack_t ss{};
        ss.ss_sp = stack;
        ss.ss_size = kAltStackBytes;
        // A thread the sanitizer already gave a stack keeps it.
        stack_t old{};
        // An existing stack is kept only when it is enabled and at least kAltStackBytes large; a
        // smaller one is replaced. The new mapping is released when it is not put to use.
        if (sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE) && old.ss_size >= kAltStackBytes)
            munmap(stack, kAltStackBytes);
        else if (sigaltstack(&ss, nullptr) != 0)
            munmap(stack, kAltStackBytes);
    }
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* base = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &base, &size) == 0) {
            t_state.stack_low = reinterpret_cast<uintptr_t>(base);
            // pthread_attr_getstack gives the lowest address, so the high end is base plus size.
            t_state.stack_high = t_state.stack_low + size;
        }
        pthread_attr_destroy(&attr);
    }
}

bool crash_platform_stack_bounds(uintptr_t* low, uintptr_t* high) {
    if (!t_state.entered || t_state.stack_high == 0) return false;
    *low = t_state.stack_low;
    *high = t_state.stack_high;
    return true;
}

void crash_platform_refresh_modules() {
    // Two refreshes at once would pick the same idle table, and they share exe_path. Readers do
    // not take this lock.
    std::lock_guard<std::mutex> lock(g_refresh_lock);
    static char exe_path[4096];
    const ssize_t n = readlink("/proc/self/exe", exe_path, sizeof exe_path - 1);
    // readlink adds no terminator, hence the byte held back above; a failure yields an empty name.
    exe_path[n > 0 ? n : 0] = '\0';
    // From -1 or 1 the next table is 0, from 0 it is 1. Relaxed order is enough because the index
    // is stored only under the lock.
    const int next = g_current.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    ModuleTable& t = g_tables[next];
    t.count = 0;
    t.executable = -1;
    Filling f{&t, 0, exe_path};
    dl_iterate_phdr(add_module, &f);
    g_current.store(next, std::memory_order_release);
}

bool crash_platform_module_of(uintptr_t address, CrashModule* out) {
    const ModuleTable* t = current_table();
    if (!t) return false;
    // Searches the whole loaded span, so addresses in a module's data are found too, not just
    // code.
    for (int i = 0; i < t->count; ++i)
        if (address >= t->span_lo[i] && address < t->span_hi[i]) {
            *out = t->modules[i];
            return true;
        }
    return false;
}

bool crash_platform_in_text(uintptr_t address) {
    const ModuleTable* t = current_table();
    if (!t) return false;
    for (int i = 0; i < t->count; ++i)
        if (address >= t->modules[i].text_lo && address < t->modules[i].text_hi) return true;
    return false;
}

bool crash_platform_executable(CrashModule* out) {
    const ModuleTable* t = current_table();
    if (!t || t->executable < 0) return false;
    *out = t->modules[t->executable];
    return true;
}

int crash_platform_open_temp(const char* final_name, char* temp_name, size_t temp_size) {
    // The pattern of platform/fs (fs_temp_name), made without allocating.
    static std::atomic<unsigned long long> sequence{0};
    const unsigned long long seq = sequence.fetch_add(1, std::memory_order_relaxed);
    const int n = std::snprintf(temp_name, temp_size, "%s.%ld.%llu.tmp", final_name, static_cast<long>(getpid()), seq);
    // snprintf returns the length it needed, so a result of temp_size or more means the name was
    // cut short, and it is refused before any file is touched.
    if (n <= 0 || static_cast<size_t>(n) >= temp_size) return -1;
    unlink(temp_name);
    return open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool crash_platform_write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    // write may take only part: of 100 bytes with 60 taken, p moves on by 60 and 40 remain. An
    // interrupted call is repeated with the same range.
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool crash_platform_commit(int fd, const char* temp_name, const char* final_name, bool sync) {
    bool ok = !sync || fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is closed even when fsync failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp_name, final_name) == 0) return true;
    unlink(temp_name);
    return false;
}

void crash_platform_discard(int fd, const char* temp_name) {
    if (fd >= 0) close(fd);
    unlink(temp_name);
}
