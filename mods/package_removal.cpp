// Removing an installed package version: refused while the version is in
// use, while another package in use depends on it, and for versions that ship
// with the game; otherwise its folder goes (and the package's folder with its
// last version) and the catalog forgets it.
#include <system_error>

#include "mods/package_files.h"
#include "mods/package_manager.h"
#include "mods/package_rules.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

// The version in use of a package under the effective selection, when at
// least one of its features is on; null otherwise.
const ModPackage* version_in_use_with_a_feature_on(const ModCatalog& catalog, const ModSelectionMap& effective,
                                                   const std::string& package_id) {
    static const ModSelection none;
    const auto entry = effective.find(package_id);
    const ModSelection& selection = entry == effective.end() ? none : entry->second;
    const ModPackage* package = find_selected_version(catalog, package_id, selection);
    if (!package) return nullptr;
    for (const ModFeature& feature : package->features)
        if (feature_effectively_enabled(*package, selection, feature)) return package;
    return nullptr;
}

}  // namespace

bool ModPackageManager::remove_package_version(const std::string& package_id, const std::string& version,
                                               std::string* error) {
    std::vector<ModRequirementActivation> activations;
    const ModSelectionMap effective = effective_selection(&activations, nullptr, nullptr);

    const ModPackage* in_use = version_in_use_with_a_feature_on(catalog, effective, package_id);
    if (in_use && in_use->version == version) {
        for (const ModRequirementActivation& a : activations)
            if (a.package == package_id)
                return refuse(error, "cannot remove a version required by " + a.required_by_package + "/" +
                                         a.required_by_feature);
        return refuse(error, "cannot remove an active package version");
    }
    for (const auto& [other, versions] : catalog) {
        if (other == package_id) continue;
        const ModPackage* depender = version_in_use_with_a_feature_on(catalog, effective, other);
        if (!depender) continue;
        for (const ModDependency& dependency : depender->dependencies)
            if (dependency.id == package_id && version_satisfies(version, dependency.version))
                return refuse(error, "cannot remove a version required by " + other);
    }

    const auto entry = catalog.find(package_id);
    const auto found = entry == catalog.end() ? ModVersionMap::iterator{} : entry->second.find(version);
    if (entry == catalog.end() || found == entry->second.end())
        return refuse(error, "package version is not installed");
    if (found->second->origin == MOD_ORIGIN_BUNDLED)
        return refuse(error, "cannot remove a bundled package; it ships with the game");
    // Everything below the root goes: a root that a symbolic link leads out
    // of the installed folder is not followed there.
    const fs::path folder = found->second->root;
    if (!package_path_inside(fs::path(root) / "installed", folder))
        return refuse(error, "cannot remove package version: outside the installed folder");
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return refuse(error, "cannot remove package version: " + ec.message());
    // The package's own folder in installed/ goes with its last version; a
    // folder that still holds anything stays.
    if (const fs::path package_folder = folder.parent_path();
        package_folder.parent_path().lexically_normal() == (fs::path(root) / "installed").lexically_normal()) {
        std::error_code ignored;
        if (fs::is_directory(fs::symlink_status(package_folder, ignored))) fs::remove(package_folder, ignored);
    }

    entry->second.erase(found);
    if (entry->second.empty()) catalog.erase(entry);
    return true;
}

}  // namespace KelvaneV4
