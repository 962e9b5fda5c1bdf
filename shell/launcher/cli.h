// The command line and the launcher lines: the three switches that answer at
// once (build information, settings information, the mod plug-in audit), the
// parse of the options with the collector that re-joins paths split at
// blanks, and the first machine-readable lines on standard output.
#pragma once

#include "shell/launcher/cli_flags.h"

#include <cstdio>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

struct KeyValueFile;
struct NetplayLaunchConfig;

// The arguments and the values collected from them. Collected values live in
// `owned` as long as the context; the parse keeps pointers to them.
struct ShellCliContext {
    int argc = 0;
    char** argv = nullptr;
    std::list<std::string> owned;
};

inline constexpr int SHELL_RENDERER_NONE = -1;
inline constexpr int SHELL_RENDERER_SOFTWARE = 0;
inline constexpr int SHELL_RENDERER_OPENGL = 1;
inline constexpr int SHELL_RENDERER_VULKAN = 2;

// What the parse produces (the headless flags are the process-wide ones of
// cli_flags.h; the netplay values go to the launch record).
struct ShellCommandLine {
    const char* bios_path = "bios/OpenBIOS.BIN";  // consulted only when bios_given
    bool bios_given = false;
    const char* game_path = nullptr;
    const char* disc_path = nullptr;
    const char* memcard_dir = nullptr;
    int renderer = SHELL_RENDERER_NONE;
    const char* window_title = nullptr;
};

// Whether any argument after the program's name equals `name`.
bool shell_cli_has_switch(int argc, char** argv, const char* name);

// The value of the option at *index (at least one argument follows it): the
// longest run of the following arguments, joined with blanks, that names an
// existing file-system entry, else the next argument alone. *index becomes
// the last argument used. The value is stored in the context's list.
const char* shell_cli_store_option(int* index, ShellCliContext* context);

// Parses the arguments into `out` and `netplay` (filled beforehand with its
// defaults and environment, which the command line overrides) and sets the
// headless flags; then PSX_HEADLESS can set headless too. Unknown options
// are ignored; a second positional argument is reported on standard error.
void shell_cli_parse(ShellCliContext* context, ShellCommandLine* out, NetplayLaunchConfig* netplay);

// Launcher lines.
// "PS1_BRASKEL_BUILD:<build identity>".
void shell_write_build_line(std::FILE* out);
// The port-file entries as "key=value" in byte-wise key order, then
// "effective_fill=<fill>" ("(null)" for an unset fill).
void shell_write_settings_info(std::FILE* out, const KeyValueFile& port, const std::optional<std::string>& fill);

// The mod plug-in audit over the roots after "--audit-mod-plugins" (up to
// the first argument beginning with "--"): counts, errors and undeclared ids
// on `out`, then the verdict. Returns the exit status: 0 PASS, 1 FAIL.
int shell_mod_plugin_audit(int argc, char** argv, std::FILE* out);
// The audit's report over the given roots, printed as above; the exit status.
int shell_mod_plugin_audit_report(const std::vector<std::filesystem::path>& roots, std::FILE* out);
