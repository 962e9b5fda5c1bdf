// The fatal halt: the one place the emulation stops for good. It writes the
// run report and a freeze dump once, then ends the process, or, while the
// debug server listens, keeps serving it so a client can still read every
// ring; a quit signal then ends the run with status 0.
#include "diag/crash.h"
#include "diag/crash_internal.h"

#include "diag/crash_watchdog.h"
#include "diag/dbg_hooks.h"
#include "diag/dbg_server.h"
#include "diag/shell_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
std::atomic<bool> g_halted{false};
std::atomic<bool> g_serving{false};
}  // namespace

void crash_fatal_halt(const char* message) {
    if (!g_halted.exchange(true)) {
        const char* reason = message ? message : "(fatal)";
        crash_note_fatal_reason(reason);
        crash_write_report(crash_fatal_reason());
        crash_freeze_dump_now(crash_fatal_reason());
    }
    const char* reason = crash_fatal_reason() ? crash_fatal_reason() : "(fatal)";
    int listening = 0, port = 0;
    dbg_server_status(&listening, &port, nullptr);
    if (!listening) {
        std::fprintf(stderr, "FATAL: %s\n", reason);
        std::fflush(stderr);
        std::exit(1);
    }
    std::fprintf(stderr,
                 "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server "
                 "stays live on port %d for post-mortem ring "
                 "queries.\n",
                 reason, port);
    std::fflush(stderr);
    const timespec pause{0, 1000000};
    // One thread serves; a second fatal thread waits here for the end.
    if (g_serving.exchange(true))
        for (;;) nanosleep(&pause, nullptr);
    for (;;) {
        if (const char* origin = crash_quit_origin()) {
            crash_set_exit_origin(origin);
            dbg_server_shutdown();
            std::exit(0);
        }
        dbg_server_pump();
        nanosleep(&pause, nullptr);
    }
}

void crash_reset_for_tests() {
    g_halted.store(false);
    g_serving.store(false);
    crash_handlers_reset_for_tests();
    crash_watchdog_reset_for_tests();
}
