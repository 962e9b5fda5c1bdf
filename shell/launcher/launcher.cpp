// Remembered paths, the open-file dialog and the disc selection (see
// launcher.h).
#include "shell/launcher/launcher.h"

#include "config/user_settings.h"
#include "media/disc_probe.h"
#include "mods/mod_disc.h"
#include "platform/host_window.h"
#include "shell/launcher/cli_flags.h"
#include "shell/startup/startup_discs.h"
#include "shell/startup/startup_utils.h"

#include <cstdio>
#include <fstream>
#include <unordered_map>

namespace stdfs = std::filesystem;

namespace {

// The dialog's result buffer: a longer answer does not fit and counts as
// cancelled.
constexpr size_t kDialogResultBytes = 4096;

// Being empty or not changes what this table means: with no entries each disc is expected to carry
// the title's serial; with entries, a disc that is not listed is not checked for a serial.
std::unordered_map<std::string, std::string> g_disc_serials;  // file key -> serial

// symlink_status does not follow links, so a link whose target is gone still counts as an entry. A
// failed lookup counts as missing.
bool entry_exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && stdfs::exists(stdfs::symlink_status(path, ec));
}

std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The mount choice for a candidate, when it exists and passes the check.
bool take_if_accepted(const std::string& candidate, const std::string& title_serial, std::string* disc,
                      std::string* problem) {
    const std::string mount = shell_disc_mount_choice(candidate);
    // The existence test comes first so that a stale configured or remembered path is passed over
    // silently; the header check would open a "Disc Image Not Found" box for it. *problem then
    // stays as it was.
    if (!entry_exists(mount) || !launcher_check_disc_header(mount, title_serial, problem)) return false;
    *disc = mount;
    return true;
}

}  // namespace

stdfs::path launcher_cfg_path(const char* argv0, const char* name) { return shell_exe_dir(argv0) / name; }

stdfs::path launcher_read_cfg(const char* argv0, const char* name) {
    std::ifstream in(launcher_cfg_path(argv0, name), std::ios::binary);
    if (!in) return {};
    std::string line;
    // getline drops the line feed but keeps a carriage return before it, so "game.cue\r" needs the
    // loop below to become "game.cue".
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) return {};
    return shell_join_to_exe_dir(argv0, line);
}

void launcher_write_cfg(const char* argv0, const char* name, const stdfs::path& path) {
    std::ofstream out(launcher_cfg_path(argv0, name), std::ios::binary | std::ios::trunc);
    if (!out) return;
    // A path inside the executable's folder is stored relative and joined to that folder again by
    // launcher_read_cfg, so it stays valid when the whole folder is moved.
    out << settings_relative_path(path, shell_exe_dir(argv0)).string() << '\n';
}

bool launcher_open_file_dialog(const std::string& title, const LauncherFilter& filter, std::string* out,
                               const char* option_name) {
    // Answering false also ends the retry loops of the disc and BIOS prompts, which could
    // otherwise never finish without a visible dialog.
    if (shell_headless || shell_hidden_window) {
        std::fprintf(stderr,
                     "kelvane: headless \u2014 cannot prompt for '%s'.\n  Supply it on the command line:  %s <path>   "
                     "(or set it in game.toml).\n",
                     title.c_str(), option_name);
        std::fflush(stderr);
        return false;
    }
    std::vector<HostFileFilter> filters;
    filters.reserve(filter.size());
    for (const auto& [name, pattern] : filter) filters.push_back({name.c_str(), pattern.c_str()});
    std::string chosen;
    if (host_show_open_file_dialog(title.c_str(), filters.data(), static_cast<int>(filters.size()), &chosen) !=
        HostDialogResult::Chosen)
        return false;
    std::error_code ec;
    // A path of 4095 bytes still passes, one of 4096 does not. Folders are refused too, and the
    // error-code overload makes an unreadable path a plain refusal instead of an exception.
    if (chosen.empty() || chosen.size() >= kDialogResultBytes || !stdfs::is_regular_file(chosen, ec)) return false;
    *out = chosen;
    return true;
}

void shell_set_disc_serials(const std::vector<std::string>& discs, const std::vector<std::string>& serials) {
    g_disc_serials.clear();
    // Lists of unequal length are paired up to the shorter one, and of two discs with the same key
    // the later wins. With serials {"A", ""} the second disc goes unchecked; with {"", ""} the
    // table stays empty and the title's serial applies to both.
    for (size_t i = 0; i < discs.size() && i < serials.size(); ++i)
        if (!serials[i].empty()) g_disc_serials[shell_disc_file_key(discs[i])] = serials[i];
}

std::string launcher_expected_disc_serial(const std::string& disc_path, const std::string& title_serial) {
    if (g_disc_serials.empty()) return title_serial;
    const auto it = g_disc_serials.find(shell_disc_file_key(disc_path));
    return it == g_disc_serials.end() ? std::string() : it->second;
}

bool launcher_check_disc_header(const std::string& disc_path, const std::string& title_serial,
                                std::string* problem) {
    const std::string expected = launcher_expected_disc_serial(disc_path, title_serial);
    const DiscProbeResult probe = disc_probe(disc_path, expected, 0, 0, 0, nullptr);
    // An empty expected serial means there is nothing to compare, so it counts as a match whatever
    // the probe found.
    const bool matched = expected.empty() || probe.serial_confirmed;
    std::string reason = probe.error;
    // The probe's own error takes precedence; this text only fills in when the volume was read
    // without complaint but the serial is absent.
    if (probe.image_opened && probe.iso_found && !matched && reason.empty())
        reason = "The disc header is readable, but it does not contain the expected game ID " + upper_ascii(expected) +
                 " in the early disc metadata.";
    if (problem) *problem = probe.image_opened && probe.iso_found && matched ? std::string() : reason;
    if (!probe.image_opened) {
        shell_message_box(ShellMessageKind::Warning, "Disc Image Not Found", reason + "\n\nSelected path:\n" + disc_path);
        return false;
    }
    // A wrong or missing serial only warns. The function still answers true, so callers mount the
    // disc and can learn of the doubt only through *problem.
    if (!(probe.iso_found && matched))
        shell_message_box(ShellMessageKind::Warning, "Disc Image Warning",
                          reason + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it "
                                   "anyway.");
    return true;
}

bool launcher_select_disc(const LauncherDiscRequest& request, std::string* disc, std::string* problem) {
    disc->clear();
    std::string found;
    if (!problem) problem = &found;
    problem->clear();
    const bool option_given = request.disc_option.has_value();
    const std::string& serial = request.title_serial;
    // Nothing asks for a disc here, so the run goes on without one and no dialog appears.
    if (!request.description_in_use && !option_given && request.configured_disc.empty()) return true;

    // A path given by option is final: if it is refused, neither the configured disc nor the
    // dialog is tried. An option with an empty value takes the other branch, and so can reach the
    // dialog even when nothing is configured.
    if (option_given && !request.disc_option->empty()) {
        const std::string mount = shell_disc_mount_choice(*request.disc_option);
        if (launcher_check_disc_header(mount, serial, problem)) *disc = mount;
    } else {
        bool chosen = false;
        if (!request.configured_disc.empty()) {
            std::string configured = request.configured_disc;
            if (stdfs::path(configured).is_relative()) {
                const stdfs::path resolved = shell_resolve_config_path(configured, request.argv0);
                // When the lookup finds nothing the relative path is kept, and is then tried
                // against the working directory.
                if (!resolved.empty()) configured = resolved.string();
            }
            chosen = take_if_accepted(configured, serial, disc, problem);
        }
        if (!chosen) {
            const stdfs::path remembered = launcher_read_cfg(request.argv0, LAUNCHER_DISC_CFG);
            if (!remembered.empty()) chosen = take_if_accepted(remembered.string(), serial, disc, problem);
        }
        const std::string title = "Select " + request.title + " disc image (.cue / .bin / .img / .iso / .car / .chd)";
        const LauncherFilter filter = {{"PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)",
                                        "*.cue;*.bin;*.img;*.iso;*.car;*.chd"},
                                       {"All Files (*.*)", "*.*"}};
        while (!chosen) {
            std::string picked;
            // Cancelling leaves *problem with the reason for the last refused disc, which the
            // caller may still want to show.
            if (!launcher_open_file_dialog(title, filter, &picked, "--disc")) break;
            const std::string mount = shell_disc_mount_choice(picked);
            if (!launcher_check_disc_header(mount, serial, problem)) continue;
            // The mount choice is remembered rather than the file picked, and only after it
            // passed, so a refused image is never stored.
            launcher_write_cfg(request.argv0, LAUNCHER_DISC_CFG, mount);
            *disc = mount;
            chosen = true;
        }
    }
    // Without a game description an empty *disc is a valid result, and the function answers true.
    if (request.description_in_use && disc->empty()) {
        std::fputs("kelvane: no disc image selected; exiting.\n", stderr);
        std::fflush(stderr);
        return false;
    }
    return true;
}

std::string shell_mount_mod_cache_disc(const std::string& disc_path) {
    // An empty path means the mod session has no disc of its own.
    const std::string private_disc = mod_session_mod_disc_path();
    if (private_disc.empty()) return disc_path;
    std::printf("kelvane: stock disc remains %s; mounting private mod cache %s\n", disc_path.c_str(),
                private_disc.c_str());
    std::fflush(stdout);
    return private_disc;
}
