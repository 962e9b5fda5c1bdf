// Stack samples of the main (emulation) thread for the freeze dumps. The
// sampler sends the main thread a real-time signal; its handler walks its own
// stack with libunwind's local unwinding into a static buffer and posts a
// semaphore. Names are looked up afterwards, with the thread running again:
// from the ELF symbol tables through libunwind, demangled, and module and rva
// from dladdr.
#define UNW_LOCAL_ONLY
#include "diag/crash/crash_stack.h"

#include "diag/crash/dump_writer.h"
#include "platform/time.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <libunwind.h>
#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

// The empty hook called between the walk and the handler's return.
extern "C" __attribute__((noinline)) void psx_noop(void) { __asm__ volatile(""); }

namespace {

constexpr int kMaxFrames = 128;
constexpr long kWaitNs = 100 * 1000000L;

enum SlotState : int { kIdle = 0, kRequested = 1, kWalking = 2, kDone = 3 };

struct SampleSlot {
    std::atomic<int> state{kIdle};
    int count = 0;
    unw_word_t ips[kMaxFrames];
    u64 pause_ns = 0;
};
SampleSlot g_slot;
sem_t g_done;
std::atomic<bool> g_main_known{false};
pthread_t g_main;
std::once_flag g_setup_once;
bool g_setup_ok = false;
// One sampler at a time (the watchdog thread and a fatal path).
std::mutex g_sampler_lock;

int sample_signal() { return SIGRTMIN + 3; }

// A fault while the handler walks (a frame without good unwind data) ends
// the walk instead of the process: the fault handler jumps back here.
sigjmp_buf g_walk_jump;
volatile sig_atomic_t g_walk_active = 0;

void on_sample_signal(int, siginfo_t*, void*) {
    const int saved_errno = errno;
    int expected = kRequested;
    if (g_slot.state.compare_exchange_strong(expected, kWalking, std::memory_order_acq_rel)) {
        const u64 start = psx_monotonic_ns();
        static unw_context_t context;
        static unw_cursor_t cursor;
        static volatile int n;
        n = 0;
        if (sigsetjmp(g_walk_jump, 1) != 0) {
            n = 0;  // the walk faulted
        } else if (g_walk_active = 1, unw_getcontext(&context) == 0 && unw_init_local(&cursor, &context) == 0) {
            // Skip this handler's own frame and the signal trampoline: the
            // list starts where the thread was interrupted.
            bool in_handler = true;
            do {
                unw_word_t ip = 0;
                if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
                if (in_handler) {
                    if (unw_is_signal_frame(&cursor) > 0) in_handler = false;
                    continue;
                }
                g_slot.ips[n] = ip;
                n = n + 1;
            } while (n < kMaxFrames && unw_step(&cursor) > 0);
            if (in_handler) n = 0;
        }
        g_walk_active = 0;
        g_slot.count = n;
        psx_noop();
        g_slot.pause_ns = psx_monotonic_ns() - start;
        g_slot.state.store(kDone, std::memory_order_release);
        sem_post(&g_done);
    }
    errno = saved_errno;
}

void setup() {
    if (sem_init(&g_done, 0, 0) != 0) return;
    struct sigaction sa {};
    sa.sa_sigaction = on_sample_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    g_setup_ok = sigaction(sample_signal(), &sa, nullptr) == 0;
}

bool wait_done() {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += kWaitNs;
    if (deadline.tv_nsec >= 1000000000L) deadline.tv_sec += 1, deadline.tv_nsec -= 1000000000L;
    while (sem_timedwait(&g_done, &deadline) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Walks the main thread's stack into g_slot; false when no walk came.
bool take_sample() {
    while (sem_trywait(&g_done) == 0) {
    }
    int idle = kIdle;
    if (!g_slot.state.compare_exchange_strong(idle, kRequested)) {
        // A late walk from an earlier request finished meanwhile: take it back.
        int done = kDone;
        if (!g_slot.state.compare_exchange_strong(done, kRequested)) return false;
    }
    if (pthread_kill(g_main, sample_signal()) != 0) {
        g_slot.state.store(kIdle);
        return false;
    }
    if (!wait_done()) {
        int requested = kRequested;
        // Not yet started: withdraw the request. A walk in progress stays and
        // is reclaimed by the next sample.
        if (g_slot.state.compare_exchange_strong(requested, kIdle)) return false;
        if (!wait_done()) return false;
    }
    return g_slot.state.exchange(kIdle, std::memory_order_acq_rel) == kDone;
}

void write_frames(DumpWriter& out) {
    static char name[512];
    static char clean[512];
    unw_accessors_t* accessors = unw_get_accessors(unw_local_addr_space);
    out.putc('[');
    for (int i = 0; i < g_slot.count; ++i) {
        const unw_word_t ip = g_slot.ips[i];
        out.printf("%s{\"depth\":%u,\"addr\":\"0x%016llX\"", i ? "," : "", static_cast<unsigned>(i),
                   static_cast<unsigned long long>(ip));
        unw_word_t offset = 0;
        // A return address names the call's own function: look up ip - 1
        // for every frame but the interrupted one.
        const unw_word_t lookup = i ? ip - 1 : ip;
        if (accessors && accessors->get_proc_name &&
            accessors->get_proc_name(unw_local_addr_space, lookup, name, sizeof name, &offset, nullptr) == 0) {
            int status = -1;
            char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
            crash_stack_clean_symbol(status == 0 && demangled ? demangled : name, clean, sizeof clean);
            std::free(demangled);
            out.printf(",\"symbol\":\"%s\",\"displacement\":%llu", clean,
                       static_cast<unsigned long long>(offset + (lookup != ip ? 1 : 0)));
        }
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(lookup), &info) != 0 && info.dli_fname && info.dli_fname[0]) {
            crash_stack_clean_symbol(info.dli_fname, clean, sizeof clean);
            out.printf(",\"module\":\"%s\",\"rva\":\"0x%llX\"", clean,
                       static_cast<unsigned long long>(ip - reinterpret_cast<uintptr_t>(info.dli_fbase)));
        }
        out.putc('}');
    }
    out.putc(']');
}

}  // namespace

void crash_stack_recover_fault() {
    if (g_walk_active && g_main_known.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), g_main)) {
        g_walk_active = 0;
        siglongjmp(g_walk_jump, 1);
    }
}

void crash_stack_set_main_thread() {
    g_main = pthread_self();
    g_main_known.store(true, std::memory_order_release);
}

void crash_stack_forget_main_thread() { g_main_known.store(false, std::memory_order_release); }

void crash_stack_clean_symbol(const char* in, char* out, size_t out_size) {
    size_t n = 0;
    for (; in && *in && n + 1 < out_size && n < 510; ++in) {
        const unsigned char c = static_cast<unsigned char>(*in);
        out[n++] = (c == '\\' || c == '"' || c < 0x20) ? '_' : static_cast<char>(c);
    }
    out[n] = '\0';
}

void crash_sample_main_stack(DumpWriter& out) {
    if (!g_main_known.load(std::memory_order_acquire) || pthread_equal(pthread_self(), g_main)) {
        out.put("[]");
        return;
    }
    std::call_once(g_setup_once, setup);
    std::lock_guard<std::mutex> lock(g_sampler_lock);
    if (!g_setup_ok || !take_sample()) {
        out.put("[]");
        return;
    }
    write_frames(out);
}

u64 crash_stack_last_pause_ns() { return g_slot.pause_ns; }
