// The disc choices of the start-up (see startup_discs.h).
#include "shell/startup/startup_discs.h"

#include "diag/log.h"

#include <unordered_map>

namespace {

// Answers which disc file to mount, where a disc stands in a game's list and what netplay demands
// of it. Discs are matched by shell_disc_file_key, so equal file names in different folders count
// as the same disc. g_discs is the shared state: shell_set_disc_requirements fills it and
// launcher_disc_requirements reads it, so the fill has to come before the lookup.
struct DiscTables {
    DiscRequirements defaults;
    std::unordered_map<std::string, std::string> fingerprints;  // file key -> fingerprint
};
DiscTables g_discs;

}  // namespace

std::string shell_disc_file_key(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only a to z change, whatever the locale: "/g/Disc1.cue" ends as "DISC1.CUE".
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

MountResult shell_resolve_disc_mount(const std::filesystem::path& chosen) {
    MountResult m = disc_resolve_mount(chosen);
    if (!m.message.empty()) KV_LOG(LOG_PREFIX_MAIN, "%s", m.message.c_str());
    return m;
}

std::string shell_disc_mount_choice(const std::string& disc_path) {
    return shell_resolve_disc_mount(disc_path).mount_path.string();
}

std::string shell_disc_for_number(const std::vector<std::string>& discs, int number, const std::string& current) {
    if (discs.size() < 2 || number < 1 || static_cast<size_t>(number) > discs.size()) return current;
    const std::string& entry = discs[static_cast<size_t>(number) - 1];
    if (current.empty()) return entry;
    // A match returns current rather than the list's entry, so a copy chosen from another folder
    // stays chosen.
    return shell_disc_file_key(current) == shell_disc_file_key(entry) ? current : entry;
}

int shell_disc_index(const std::vector<std::string>& discs, const std::string& disc_path) {
    if (disc_path.empty()) return -1;
    const std::string key = shell_disc_file_key(disc_path);
    for (size_t i = 0; i < discs.size(); ++i)
        if (shell_disc_file_key(discs[i]) == key) return static_cast<int>(i);
    return -1;
}

void shell_set_disc_requirements(const DiscRequirements& defaults, const std::vector<std::string>& discs,
                                 const std::vector<std::string>& disc_fps) {
    g_discs.defaults = defaults;
    // Without this, fingerprints of an earlier list would still match.
    g_discs.fingerprints.clear();
    g_discs.fingerprints.max_load_factor(1.0f);
    // Stops at the shorter list. When two entries share a file name, the later non-empty
    // fingerprint wins.
    for (size_t i = 0; i < discs.size() && i < disc_fps.size(); ++i)
        if (!disc_fps[i].empty()) g_discs.fingerprints[shell_disc_file_key(discs[i])] = disc_fps[i];
}

DiscRequirements launcher_disc_requirements(const std::string& disc_path) {
    DiscRequirements r = g_discs.defaults;
    const auto it = g_discs.fingerprints.find(shell_disc_file_key(disc_path));
    if (it != g_discs.fingerprints.end()) r.required_disc_fp = it->second;
    return r;
}
