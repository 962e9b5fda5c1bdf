// Least form of the frame hook: it counts frames and ends the run when a quit
// signal arrived (the exit origin recorded, the orderly shutdown, status 0,
// so the exit savers run). The frame-hook work replaces this file.
#include "shell/frame_hook.h"

#include "diag/crash.h"
#include "diag/shell_diag.h"
#include "shell/frame.h"
#include "shell/shutdown.h"

#include <csignal>
#include <cstdlib>

void shell_frame_hook() {
    ++frame_counter;
    if (const int quit = crash_quit_signal()) {
        crash_set_exit_origin(quit == SIGINT ? "signal_sigint" : "signal_sigterm");
        shell_shutdown();
        std::exit(0);
    }
}
