// The handlers the program installs at start: quit signals only raise a flag
// that the frame hook (or the fatal halt's serving loop) acts on; an abort or
// a fault writes the run report and a freeze dump and then dies by the same
// signal; the exit hook writes the report of a plain exit.
#include "diag/crash/crash.h"
#include "diag/crash/crash_internal.h"
#include "diag/crash/crash_stack.h"
#include "diag/shell_diag.h"

#include "platform/crash.h"
#include "platform/process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

std::atomic<const char*> g_exit_origin{"unknown"};
std::atomic<const char*> g_fatal_reason{nullptr};
std::atomic<int> g_quit_signal{0};
std::atomic<long long> g_quit_signal_ns{0};  // when the pending quit signal came
// A repeat of the pending quit signal within this time is the same request.
constexpr long long kQuitRepeatGraceNs = 500'000'000;
std::atomic<int> g_in_fault{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free);

// "signal_%d" for the abort handler: it outlives the handler, since the fatal
// reason may point to it.
char g_abort_text[64];
bool g_registered = false;

const char* quit_origin_of(int signal_number) {
    switch (signal_number) {
    case SIGINT: return "signal_sigint";
    case SIGTERM: return "signal_sigterm";
    case SIGHUP: return "console_close";
    case SIGQUIT: return "console_ctrl_break";
    default: return "signal_soft";
    }
}

// Monotonic nanoseconds; clock_gettime may be called in a signal handler.
long long monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void crash_on_quit_signal(int signal_number, siginfo_t*, void*) {
    int expected = 0;
    if (g_quit_signal.compare_exchange_strong(expected, signal_number, std::memory_order_relaxed)) {
        g_quit_signal_ns.store(monotonic_ns(), std::memory_order_relaxed);
        return;
    }
    // A second quit signal while one is pending ends the process at once,
    // unless it is the same request delivered twice: `timeout` and a
    // terminal send to the program and to its process group, so one request
    // can arrive twice within microseconds, and ending the process then would
    // skip the exit savers.
    if (monotonic_ns() - g_quit_signal_ns.load(std::memory_order_relaxed) < kQuitRepeatGraceNs) return;
    crash_platform_reraise_default(signal_number);
}

void crash_on_abort_signal(int signal_number, siginfo_t*, void*) {
    process_kill_bound_groups();
    if (g_in_fault.exchange(1) == 0) {
        std::snprintf(g_abort_text, sizeof g_abort_text, "signal_%d", signal_number);
        crash_write_report(g_abort_text);
        crash_note_fatal_reason(g_abort_text);
        crash_freeze_dump_now(g_abort_text);
    }
    crash_platform_reraise_default(signal_number);
}

// The unhandled-exception path: a fault in the host process.
void crash_unhandled_exception_filter(int signal_number, siginfo_t* info, void* context) {
    crash_stack_recover_fault();
    process_kill_bound_groups();
    if (g_in_fault.exchange(1) == 0) {
        const CrashException exception{signal_number, info, context};
        crash_write_report("seh", &exception);
        crash_note_fatal_reason("seh");
        crash_freeze_dump_now("seh");
    }
    crash_platform_reraise_default(signal_number);
}

// Set by the installation; the tests' reset disarms the exit hook.
std::atomic<bool> g_armed{false};

void crash_atexit_hook() {
    if (g_armed.load() && !crash_fatal_reason()) crash_write_report("atexit");
}

}  // namespace

void crash_set_exit_origin(const char* name) {
    if (name) g_exit_origin.store(name, std::memory_order_relaxed);
}

const char* crash_exit_origin() { return g_exit_origin.load(std::memory_order_relaxed); }

const char* crash_fatal_reason() { return g_fatal_reason.load(std::memory_order_acquire); }

bool crash_note_fatal_reason(const char* reason) {
    const char* expected = nullptr;
    return g_fatal_reason.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
}

void crash_install_handlers() {
    crash_platform_thread_enter();
    crash_platform_refresh_modules();
    crash_platform_handle(SIGINT, crash_on_quit_signal, false);
    crash_platform_handle(SIGTERM, crash_on_quit_signal, false);
    crash_platform_handle(SIGHUP, crash_on_quit_signal, false);
    crash_platform_handle(SIGQUIT, crash_on_quit_signal, false);
    // The abort handler runs on the thread's own stack, which the report's
    // native stack scan walks.
    crash_platform_handle(SIGABRT, crash_on_abort_signal, false);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) crash_platform_handle(s, crash_unhandled_exception_filter, true);
    if (!g_registered) {
        g_registered = true;
        crash_report_prepare();
        std::atexit(crash_atexit_hook);
    }
    g_armed.store(true);
}

int crash_quit_signal() { return g_quit_signal.load(std::memory_order_relaxed); }

const char* crash_quit_origin() {
    const int s = crash_quit_signal();
    return s ? quit_origin_of(s) : nullptr;
}

void crash_handlers_reset_for_tests() {
    g_armed.store(false);
    crash_platform_restore_all();
    g_exit_origin.store("unknown");
    g_fatal_reason.store(nullptr);
    g_quit_signal.store(0);
    g_quit_signal_ns.store(0);
    g_in_fault.store(0);
}
