#include "shell_mode.h"

#include "core/cpu/run_loop.h"
#include "diag/crash/crash.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "shell/frame/frame.h"
#include "shell/shell_service.h"
#include "shell/startup/startup.h"

#include <string>
#include <vector>

namespace {

u32 g_frames = 0;  // the frame the run stops after

// A frame callback of the program's frame step: the tool's own pump point
// and the run's end, at the frame count or on the `quit` request.
void shell_mode_frame() {
    dbg_server_pump();
    if (host_frame_counter() >= g_frames || dbg_server_quit_requested()) sched_request_quit();
}

}  // namespace

int runner_shell_run(const RunnerOptions& options, const char* argv0) {
    g_frames = options.config.frames;
    shell_register_frame_callback(shell_mode_frame);
    // The program never starts the server itself; this run does, before the
    // start-up, so the start-up's own crash handlers and shutdown serve it.
    if (options.config.debug_port >= 0) {
        crash_install_handlers();
        dbg_server_start(options.config.debug_port);
    }
    std::vector<std::string> args{argv0 ? argv0 : "kelvane-run"};
    args.insert(args.end(), options.shell_args.begin(), options.shell_args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return shell_main(static_cast<int>(args.size()), argv.data());
}
