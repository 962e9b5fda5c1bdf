// kelvane-mods: mod packages from the command line, for players and tests.
//
//   kelvane-mods check MANIFEST   reads one manifest.toml: "ok: ID VERSION",
//                                 or the reader's message and status 1
//   kelvane-mods audit ROOT...    the plug-in audit of the program's
//                                 --audit-mod-plugins: status 0 PASS, 1 FAIL
//
// The player's selection in a mods folder (--root DIR; default "mods" beside
// the program). Each command reads the catalog and state.toml, applies its
// change and writes state.toml back; a refused change prints its reason,
// exits 1 and leaves state.toml as it was.
//
//   kelvane-mods [--root DIR] list
//   kelvane-mods [--root DIR] version ID VERSION
//   kelvane-mods [--root DIR] enable ID [FEATURE] on|off
//   kelvane-mods [--root DIR] set ID [FEATURE] OPTION VALUE
//   kelvane-mods [--root DIR] resource ID FEATURE RESOURCE PATH
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/package_manager.h"
#include "platform/fs.h"
#include "shell/cli.h"

namespace {

using KelvaneV4::ModPackageManager;
using Args = std::vector<std::string>;

int usage() {
    std::fprintf(stderr,
                 "usage: kelvane-mods check MANIFEST\n"
                 "       kelvane-mods audit [ROOT...]\n"
                 "       kelvane-mods [--root DIR] list\n"
                 "       kelvane-mods [--root DIR] version ID VERSION\n"
                 "       kelvane-mods [--root DIR] enable ID [FEATURE] on|off\n"
                 "       kelvane-mods [--root DIR] set ID [FEATURE] OPTION VALUE\n"
                 "       kelvane-mods [--root DIR] resource ID FEATURE RESOURCE PATH\n");
    return 2;
}

int check(const char* manifest) {
    KelvaneV4::ModPackage package;
    std::string error;
    if (!ModPackageManager::read_manifest(manifest, package, &error)) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::printf("ok: %s %s\n", package.id.c_str(), package.version.c_str());
    return 0;
}

const char* origin_name(u32 origin) {
    return origin == KelvaneV4::MOD_ORIGIN_BUNDLED ? "bundled" : "installed";
}

void list(const ModPackageManager& manager) {
    std::vector<KelvaneV4::ModRequirementActivation> activations;
    std::vector<std::string> issues;
    const KelvaneV4::ModSelectionMap effective = manager.effective_selection(&activations, nullptr, &issues);
    const KelvaneV4::ModSelection none;
    for (const auto& [id, versions] : manager.catalog) {
        const KelvaneV4::ModPackage* in_use = manager.find_package(id);
        std::printf("%s\n", id.c_str());
        for (const auto& [version, package] : versions)
            std::printf("  version %s (%s)%s\n", version.c_str(), origin_name(package->origin),
                        package.get() == in_use ? " in use" : "");
        if (!in_use) continue;
        const auto chosen = effective.find(id);
        const KelvaneV4::ModSelection& selection = chosen == effective.end() ? none : chosen->second;
        for (const KelvaneV4::ModFeature& feature : in_use->features) {
            std::string by;
            for (const auto& a : activations)
                if (a.package == id && a.feature == feature.id)
                    by = " (required by " + a.required_by_package + "/" + a.required_by_feature + ")";
            const bool on = KelvaneV4::feature_effectively_enabled(*in_use, selection, feature);
            std::printf("  feature %s: %s%s\n", feature.id.c_str(), on ? "on" : "off", by.c_str());
        }
    }
    for (const std::string& issue : issues) std::printf("issue: %s\n", issue.c_str());
    for (const std::string& warning : manager.warnings) std::printf("warning: %s\n", warning.c_str());
    for (const std::string& id : manager.inactive_selections()) std::printf("inactive: %s\n", id.c_str());
}

bool known_form(const Args& a) {
    const std::string& c = a[0];
    const bool switch_last = a.back() == "on" || a.back() == "off";
    return (c == "list" && a.size() == 1) || (c == "version" && a.size() == 3) ||
           (c == "enable" && (a.size() == 3 || a.size() == 4) && switch_last) ||
           (c == "set" && (a.size() == 4 || a.size() == 5)) || (c == "resource" && a.size() == 5);
}

// Applies one edit of a known form; false with the reason when refused.
bool edit(ModPackageManager& m, const Args& a, std::string& error) {
    const std::string& c = a[0];
    const bool on = a.back() == "on";
    if (c == "version") return m.select_version(a[1], a[2], &error);
    if (c == "enable") return a.size() == 3 ? m.set_package_enabled(a[1], on, &error)
                                            : m.set_feature_enabled(a[1], a[2], on, &error);
    if (c == "set") return a.size() == 4 ? m.set_package_option(a[1], a[2], a[3], &error)
                                         : m.set_feature_option(a[1], a[2], a[3], a[4], &error);
    return m.set_feature_resource(a[1], a[2], a[3], a[4], &error);
}

int fail(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

int selection_command(const std::string& root, const Args& args) {
    if (!known_form(args)) return usage();
    ModPackageManager manager(root);
    std::string error;
    if (!manager.refresh(&error) || !manager.load_state(&error)) return fail(error);
    if (args[0] == "list") {
        list(manager);
        return 0;
    }
    if (!edit(manager, args, error) || !manager.save_state(&error)) return fail(error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (!std::strcmp(argv[1], "check") && argc == 3) return check(argv[2]);
    if (!std::strcmp(argv[1], "audit")) {
        const std::vector<std::filesystem::path> roots(argv + 2, argv + argc);
        return shell_mod_plugin_audit_report(roots, stdout);
    }
    Args args(argv + 1, argv + argc);
    std::string root = (fs_executable_dir() / "mods").string();
    if (args.size() >= 2 && args[0] == "--root") {
        root = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    return selection_command(root, args);
}
