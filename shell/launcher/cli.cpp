// The command line and the launcher lines (see cli.h).
#include "shell/launcher/cli.h"

#include "config/env_switch.h"
#include "mods/plugin_audit.h"
#include "mods/plugin_registry.h"
#include "shell/launcher/build_info.h"
#include "shell/netplay/netplay.h"
#include "shell/launcher/port_settings.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

bool shell_headless = false;
bool shell_hidden_gl_context = false;
bool shell_hidden_window = false;

namespace {

// Compares only as many characters as the prefix has; a shorter text differs at its terminator and
// fails.
bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Any file-system entry, of any type (a dangling link counts).
bool entry_exists(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, which is why a dangling link counts. An error gives
    // a status that exists() treats as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

bool shell_cli_has_switch(int argc, char** argv, const char* name) {
    // Starts at 1 to skip the program name. It compares each argument, including one that is
    // another option's value.
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], name) == 0) return true;
    return false;
}

// Rebuilds a path that the shell split at its spaces. The caller must have checked that an
// argument follows *index; on return *index is the last argument used, so the parse loop goes on
// after it. For "--bios My Bios File.bin --headless" it tries "My Bios", then "My Bios File.bin",
// and stops at "--headless".
const char* shell_cli_store_option(int* index, ShellCliContext* context) {
    const int first = *index + 1;
    char** argv = context->argv;
    // The longest existing join wins; without one, the next argument alone.
    std::string candidate = argv[first];
    std::string result = candidate;
    int last = first;
    for (int j = first + 1; j < context->argc && !starts_with(argv[j], "--"); ++j) {
        candidate += ' ';
        candidate += argv[j];
        // A join that does not exist does not end the search, because a longer one may: "My Bios"
        // can be missing while "My Bios File.bin" is there.
        if (entry_exists(candidate)) {
            result = candidate;
            last = j;
        }
    }
    *index = last;
    // The returned pointer refers to text owned by the context, so the context must outlive the
    // parsed command line.
    context->owned.push_back(std::move(result));
    return context->owned.back().c_str();
}

// Walks the arguments once, left to right, so a repeated option overrides its earlier value.
// Options that take a value advance i past it. The flags for headless and hidden runs go to the
// globals above, not to the command-line record.
void shell_cli_parse(ShellCliContext* context, ShellCommandLine* out, NetplayLaunchConfig* netplay) {
    char** argv = context->argv;
    const int argc = context->argc;
    const auto enable_netplay = [&] { netplay->enabled = 1; };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // An option in last place has no value, fails its own test and ends up in the branch that
        // ignores unknown options.
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(arg, "--bios") && has_value) {
            out->bios_path = shell_cli_store_option(&i, context);
            out->bios_given = true;
        } else if (!std::strcmp(arg, "--game") && has_value) {
            out->game_path = shell_cli_store_option(&i, context);
        } else if (!std::strcmp(arg, "--disc") && has_value) {
            out->disc_path = shell_cli_store_option(&i, context);
        } else if (!std::strcmp(arg, "--memcard-dir") && has_value) {
            out->memcard_dir = shell_cli_store_option(&i, context);
        } else if ((!std::strcmp(arg, "--debug-port") || !std::strcmp(arg, "--netplay-query")) && has_value) {
            // The value still has to be skipped, or it would be taken for the positional BIOS
            // path.
            ++i;  // start-up starts no diagnostics server and asks no lobby
        } else if (!std::strcmp(arg, "--renderer") && has_value) {
            const char* name = argv[++i];
            // An unknown name is consumed but leaves the renderer unchanged.
            if (!std::strcmp(name, "software")) out->renderer = SHELL_RENDERER_SOFTWARE;
            else if (!std::strcmp(name, "opengl")) out->renderer = SHELL_RENDERER_OPENGL;
            else if (!std::strcmp(name, "vulkan")) out->renderer = SHELL_RENDERER_VULKAN;
        } else if (!std::strcmp(arg, "--window-title") && has_value) {
            out->window_title = argv[++i];
        } else if (!std::strcmp(arg, "--launcher") || !std::strcmp(arg, "--no-launcher")) {
            // accepted; no effect
        } else if (!std::strcmp(arg, "--headless-opengl")) {
            // Sets both flags: shell_choose_renderer picks OpenGL for the hidden context even
            // though the run is headless.
            shell_headless = true;
            shell_hidden_gl_context = true;
        } else if (!std::strcmp(arg, "--headless")) {
            shell_headless = true;
        } else if (!std::strcmp(arg, "--hidden-window")) {
            shell_hidden_window = true;
        } else if (!std::strcmp(arg, "--netplay")) {
            enable_netplay();
        } else if (!std::strcmp(arg, "--net-slot") && has_value) {
            // Any option that configures netplay also enables it, so --netplay is not needed
            // beside it. Text that is not a number reads as slot 0.
            netplay->slot = std::atoi(argv[++i]);
            enable_netplay();
        } else if (!std::strcmp(arg, "--net-input-player") && has_value) {
            netplay->input_player = std::atoi(argv[++i]);
            enable_netplay();
        } else if (!std::strcmp(arg, "--net-bind") && has_value) {
            netplay_copy_address(netplay->bind_address, argv[++i]);
            enable_netplay();
        } else if (!std::strcmp(arg, "--net-peer") && has_value) {
            netplay_copy_address(netplay->peer_address, argv[++i]);
            enable_netplay();
        } else if (!std::strcmp(arg, "--net-delay") && has_value) {
            netplay->input_delay = std::atoi(argv[++i]);
            enable_netplay();
        } else if (!std::strcmp(arg, "--net-session-id") && has_value) {
            netplay->session_id = static_cast<u32>(std::strtoul(argv[++i], nullptr, 10));
            enable_netplay();
        } else if (arg[0] == '-') {
            // an unknown option, or an option without its value
        } else if (!out->bios_given) {
            // Only the first positional argument is taken, and only when no BIOS was given before
            // it. A later --bios still replaces it. The pointer refers to argv itself, and the
            // words are not joined.
            out->bios_path = arg;
            out->bios_given = true;
        } else {
            std::fprintf(stderr, "kelvane: ignoring unexpected positional argument after BIOS selection: %s\n", arg);
        }
    }
    // Can only turn headless on: PSX_HEADLESS=0 does not undo --headless.
    if (env_rule_apply(EnvRule::OnUnlessEmptyOrLeadingZero, env_raw("PSX_HEADLESS"))) shell_headless = true;
}

void shell_write_build_line(std::FILE* out) { std::fprintf(out, "PS1_BRASKEL_BUILD:%s\n", shell_build_identity()); }

void shell_write_settings_info(std::FILE* out, const KeyValueFile& port, const std::optional<std::string>& fill) {
    for (const auto& [key, value] : port.entries) std::fprintf(out, "%s=%s\n", key.c_str(), value.c_str());
    std::fprintf(out, "effective_fill=%s\n", fill ? fill->c_str() : "(null)");
}

int shell_mod_plugin_audit_report(const std::vector<std::filesystem::path>& roots, std::FILE* out) {
    const KelvaneV4::ModAuditReport report = KelvaneV4::mod_plugin_audit_scan(roots);
    const std::vector<std::string> registered = KelvaneV4::mod_plugin_registered_ids();
    std::fprintf(out, "mod plugin audit: %zu manifest(s), %zu declared id(s), %zu registered id(s)\n",
                 static_cast<size_t>(report.manifests), report.declared_ids.size(), registered.size());
    for (const std::string& e : report.errors) std::fprintf(out, "  manifest error: %s\n", e.c_str());
    for (const std::string& id : report.undeclared_ids)
        std::fprintf(out, "  UNDECLARED (can never run): %s\n", id.c_str());
    // An audit without roots fails, so a forgotten folder argument cannot pass as an empty
    // success.
    const bool pass = !roots.empty() && report.errors.empty() && report.undeclared_ids.empty();
    std::fprintf(out, "mod plugin audit: %s\n", pass ? "PASS" : "FAIL");
    std::fflush(out);
    return pass ? 0 : 1;
}

int shell_mod_plugin_audit(int argc, char** argv, std::FILE* out) {
    std::vector<std::filesystem::path> roots;
    int i = 1;
    while (i < argc && std::strcmp(argv[i], "--audit-mod-plugins") != 0) ++i;
    // The increment steps over the switch to the first root, and the list ends at the next "--"
    // option. Without the switch, i is already argc, no roots are collected and the report fails.
    for (++i; i < argc && !starts_with(argv[i], "--"); ++i) roots.emplace_back(argv[i]);
    return shell_mod_plugin_audit_report(roots, out);
}
