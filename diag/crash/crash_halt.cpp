// The fatal halt: the one place the emulation stops for good. It writes the
// run report and a freeze dump once, then ends the process, or, while the
// debug server listens, keeps serving it so a client can still read every
// ring; a quit signal then ends the run with status 0.
#include "diag/crash/crash.h"
#include "diag/crash/crash_internal.h"

#include "diag/crash/crash_watchdog.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/shell_diag.h"
#include "platform/process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
std::atomic<bool> g_halted{false};
// Set on the thread that is halting: a fatal error raised while it reports
// (inside the report writer, say) goes straight on to the end.
thread_local bool t_halting = false;
}  // namespace

void crash_fatal_halt(const char* message) {
    const timespec pause{0, 1000000};
    // The first caller writes the report and the dump and then ends the run
    // or serves; a later caller on another thread waits here for the end, so
    // it can neither end the process nor answer a quit signal while the first
    // is still writing. A second halt on the halting thread writes nothing
    // more and ends the run under the first reason.
    if (g_halted.exchange(true)) {
        if (!t_halting)
            for (;;) nanosleep(&pause, nullptr);
    } else {
        t_halting = true;
        // A compile child would otherwise outlive a run that no longer reads
        // its output.
        process_kill_bound_groups();
        crash_note_fatal_reason(message ? message : "(fatal)");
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
    t_halting = false;
    crash_handlers_reset_for_tests();
    crash_watchdog_reset_for_tests();
}
