// Least form of the crash handlers: only the quit half. SIGINT and SIGTERM
// record the signal; the frame hook then ends the run with status 0 so the
// exit savers run. The diagnostics work replaces this file.
#include "diag/crash.h"
#include "diag/shell_diag.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<int> g_quit_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_quit_signal(int signal_number) { g_quit_signal.store(signal_number, std::memory_order_relaxed); }

}  // namespace

void crash_install_handlers() {
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int crash_quit_signal() { return g_quit_signal.load(std::memory_order_relaxed); }
