// Media preparation: the registered media preparer of every package in use
// runs once per enabled feature and the files it produced become the chosen
// paths of the feature's verified output resources. Everything is recorded
// on a copy of the selections, which replaces them only when every preparer
// succeeded.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>
#include <system_error>

#include "mods/builtin_registries.h"
#include "mods/media_preparation.h"
#include "shell/frame/launch_phase.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A package takes part when one of its targets names this game or is "*", and a package with no
// targets matches no game. The executable and disc hashes of a target are not compared here.
bool targets_game(const ModPackage& package, const std::string& game_id) {
    for (const ModTarget& t : package.targets)
        if (t.game_id == "*" || t.game_id == game_id) return true;
    return false;
}

// Gives the folder that holds the root: "/data/mods" gives "/data", "/" stays "/", and a bare
// "mods" gives an empty path.
fs::path parent_of_root(const std::string& root) {
    const fs::path path(root);
    if (path.empty()) return {};
    if (path == path.root_path()) return path;
    return path.parent_path();
}

// Writes only into the caller's working copy, so throwing halfway through the outputs leaves the
// manager's selections as they were.
void record_outputs(const ModPackage& package, const std::string& feature,
                    const std::map<std::string, fs::path>& outputs, ModSelectionMap& working) {
    for (const auto& [resource_id, path] : outputs) {
        const ModResource* r = find_resource(package, feature, resource_id);
        // An output is accepted only if the manifest declares it for this same feature, as
        // something other than an input, and with a SHA-256. The file itself is not hashed at this
        // point.
        if (!r || r->input_only || r->sha256.empty()) fail("preparer returned an undeclared or unverified output");
        std::string text;
        try {
            const std::u8string utf8 = path.u8string();
            text.assign(utf8.begin(), utf8.end());
        } catch (const std::exception&) {
            fail("locale not supported");
        }
        working[package.id].features[feature].resources[resource_id] = text;
    }
}

}  // namespace

// A variable that is set but empty counts as unset, so an empty XDG_DATA_HOME still falls through
// to HOME.
fs::path mod_local_data_dir() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return fs::path(data);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share";
    return {};
}

fs::path mod_default_imports_dir(std::string* error) {
    if (const fs::path data = mod_local_data_dir(); !data.empty()) return data / "kelvane" / "imports";
    // The temporary folder is shared: the imports go below a folder of this
    // user's own, mode 0700, that no link or other user can stand in for.
    std::error_code ec;
    const fs::path own = fs::temp_directory_path(ec) / ("kelvane-" + std::to_string(::geteuid()));
    // An existing folder is the normal case from the second call on, so EEXIST goes on to the
    // checks below, which decide whether the folder may be used.
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create imports folder " + own.string() + ": " + std::strerror(errno);
        return {};
    }
    struct stat st {};
    // lstat does not follow a link, so a link fails the folder test even when it points to a good
    // folder. Mode 0755 leaves 055 under the mask and is refused; 0700 leaves 0.
    if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        if (error) *error = "unsafe imports folder " + own.string() + ": not a private folder of this user";
        return {};
    }
    return own / "kelvane" / "imports";
}

bool ModPackageManager::run_media_preparers(const std::string& game_id, const fs::path& disc_path,
                                            const fs::path& imports_dir, std::string* error, bool alternate) {
    try {
        // Taken once before the loop, so paths recorded in the working copy do not change which
        // later features count as enabled.
        const ModSelectionMap effective = effective_selection(nullptr, nullptr, nullptr);
        ModSelectionMap working = selections;
        static const ModSelection empty;
        for (const auto& [id, versions] : catalog) {
            const ModPackage* package = find_package(id);
            if (!package || package->prepare.empty() || !targets_game(*package, game_id)) continue;
            const auto entry = effective.find(id);
            const ModSelection& s = entry == effective.end() ? empty : entry->second;
            for (const ModFeature& feature : package->features) {
                if (!feature_effectively_enabled(*package, s, feature)) continue;
                // Looked up only for an enabled feature, so a package whose features are all off
                // does not fail over a preparer that is not installed.
                const ModMediaPreparer* preparer = mod_media_preparer_find(package->prepare);
                if (!preparer) fail(package->name + ": media preparer is not installed");

                ModMediaRequest request{*package, feature.id, disc_path, imports_dir, parent_of_root(root), {}};
                for (const ModResource& r : package->resources) {
                    if (r.feature != feature.id || !r.input_only) continue;
                    // An optional input with no file chosen is still passed on, as an empty path
                    // under its id, so a preparer must expect empty paths.
                    fs::path path = feature_resource_path(id, feature.id, r.id);
                    if (path.empty() && r.required) fail(package->name + ": select " + r.label);
                    request.inputs[r.id] = std::move(path);
                }

                std::map<std::string, fs::path> outputs;
                std::string why;
                {
                    LaunchPhaseScope phase(LAUNCH_PHASE_MEDIA_PROVIDER, id, feature.id);
                    const ModMediaPrepareFn& fn = alternate ? preparer->prepare_alternate : preparer->prepare;
                    // A preparer that lacks the chosen function counts as failed. The phase gets
                    // its result and is ended before fail throws, so a failed run is recorded too.
                    const bool ok = fn && fn(request, outputs, why);
                    phase.set_ok(ok);
                    launch_phase_scope_end(phase);
                    if (!ok) fail(package->name + ": " + why);
                }
                record_outputs(*package, feature.id, outputs, working);
                // Outputs left out are an error only when required; one missing optional output
                // keeps whatever path the selections already held.
                for (const ModResource& r : package->resources)
                    if (r.feature == feature.id && !r.input_only && r.required && !outputs.count(r.id))
                        fail(package->name + ": preparer omitted " + r.label);
            }
        }
        // Reached only when no preparer failed; any throw above skips it and drops the working
        // copy with all paths recorded so far.
        selections = std::move(working);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace KelvaneV4
