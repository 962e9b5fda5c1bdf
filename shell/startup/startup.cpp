// The start-up procedure (see startup.h). Its steps run in this order:
//   1-6. the information switches, the launcher lines and the start log;
//   7-9. the crash handlers, the netplay launch record and the command line;
//   10-14. the game description, the settings, the writable-state folder and
//          the game options;
//   15-22. the mod session, the disc, the BIOS and its activation;
//   23-32. the renderer choice, the video configuration and the devices;
//   33-34. the host bring-up and the frame hook;
//   35-41. the CPU context, the BIOS boot policy, the host keys and slots,
//          the publication of the context, the traces and the guest.
// The run then ends as exit_trace.h describes.
#include "shell/startup/startup.h"

#include "diag/crash/crash.h"
#include "shell/launcher/build_info.h"
#include "shell/launcher/cli.h"
#include "shell/netplay/netplay.h"
#include "shell/launcher/port_settings.h"
#include "shell/startup/startup_run.h"
#include "shell/startup/startup_utils.h"

#include <cstdio>

namespace {

// Standard output and error are line-buffered from the start log on.
char g_stdout_buffer[512];
char g_stderr_buffer[512];

void line_buffer_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::setvbuf(stdout, g_stdout_buffer, _IOLBF, sizeof g_stdout_buffer);
    std::setvbuf(stderr, g_stderr_buffer, _IOLBF, sizeof g_stderr_buffer);
}

}  // namespace

int shell_main(int argc, char** argv) {
    if (shell_cli_has_switch(argc, argv, "--braskel-runtime-info")) {
        shell_write_build_line(stdout);
        std::fflush(stdout);
        return 0;
    }

    shell_write_build_line(stdout);
    std::fputs("PS1_PGXP_HOOKS:1\n", stdout);
    std::fflush(stdout);

    const char* argv0 = argc > 0 ? argv[0] : nullptr;
    shell_load_kv_file(port_settings, shell_exe_dir(argv0) / PORT_FILE_NAME);
    shell_port_ini_to_env();
    std::fputs("PS1_NATIVE_SETTINGS:1\n", stdout);
    std::fflush(stdout);

    if (shell_cli_has_switch(argc, argv, "--braskel-settings-info")) {
        shell_write_settings_info(stdout, port_settings, shell_present_env_snapshot().fill_screen);
        std::fflush(stdout);
        return 0;
    }

    line_buffer_streams();
    std::fputs("kelvane: main() entered\n", stderr);
    std::fprintf(stderr, "kelvane: execution=%s identity=%s\n", SHELL_EXECUTION_MODE, shell_execution_identity());
    std::fflush(stderr);

    if (shell_cli_has_switch(argc, argv, "--audit-mod-plugins")) return shell_mod_plugin_audit(argc, argv, stdout);

    crash_install_handlers();

    NetplayLaunchConfig netplay;
    netplay_launch_defaults(&netplay);
    netplay_launch_from_env(&netplay);

    ShellCliContext context;
    context.argc = argc;
    context.argv = argv;
    ShellCommandLine command_line;
    shell_cli_parse(&context, &command_line, &netplay);

    return shell_run(argv0, command_line, netplay);
}
