// Read-only rules over the player's selection: the version in use, a
// feature's effective on/off state, option values, resource paths (with the
// shared sources) and the selections whose package is gone. Unknown things
// give empty answers; nothing here raises.
#include <system_error>

#include "mods/package_manager.h"
#include "mods/package_rules.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

// A static object, so the reference given out for packages without a selection outlives the call.
const ModSelection& empty_selection() {
    static const ModSelection empty;
    return empty;
}

// A package default: of the resource's kind and, links resolved, strictly
// inside the package's folder.
bool default_path_usable(const fs::path& root, const fs::path& candidate, const ModResource& resource) {
    // The error code forms keep a missing or unreadable path from throwing. Any such failure makes
    // the default unusable.
    std::error_code ec;
    const fs::file_status st = fs::status(candidate, ec);
    if (ec) return false;
    if (resource_wants_directory(resource) ? !fs::is_directory(st) : !fs::is_regular_file(st)) return false;
    // Both sides are resolved before comparing, so a link inside the folder that leads outside is
    // seen at its real place.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return false;
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec) return false;
    // With root /m/p, the candidate /m/p/a/b gives a/b and is accepted, /m/q gives ../q, and the
    // root itself gives ".", both refused. An empty result means no relative path exists between
    // the two, as between different drives.
    const fs::path relative = canonical.lexically_relative(canonical_root);
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
    const std::string text = relative.string();
    if (text.starts_with("//") || text.starts_with("\\\\")) return false;
    return *relative.begin() != ".." && text != ".";
}

}  // namespace

// Any other format text, an unknown one included, means a regular file.
bool resource_wants_directory(const ModResource& resource) {
    return resource.format == "folder" || resource.format == "directory";
}

// Both ids must match, since two features may use the same resource id. The result points into the
// package and lasts no longer than its resource list.
const ModResource* find_resource(const ModPackage& package, const std::string& feature_id,
                                 const std::string& resource_id) {
    for (const ModResource& r : package.resources)
        if (r.feature == feature_id && r.id == resource_id) return &r;
    return nullptr;
}

// Null covers three cases: unknown feature, legacy feature, whose state sits in the selection
// itself, and a feature the player has no entry for. Callers then fall back to defaults.
const ModFeatureSelection* find_feature_selection(const ModPackage& package, const ModSelection& selection,
                                                  const std::string& feature_id) {
    const ModFeature* feature = find_feature(package, feature_id);
    if (!feature || feature->legacy) return nullptr;
    const auto it = selection.features.find(feature_id);
    return it == selection.features.end() ? nullptr : &it->second;
}

// An entry can exist just to hold an option value or a path. Unless it is marked explicit its
// enabled flag is ignored and the package default decides.
bool feature_effectively_enabled(const ModPackage&, const ModSelection& selection, const ModFeature& feature) {
    if (feature.legacy) return selection.enabled;
    const auto it = selection.features.find(feature.id);
    if (it != selection.features.end() && it->second.is_explicit) return it->second.enabled;
    return feature.default_enabled;
}

// Looks in the player's values first, then at the option's default, and gives an empty string for
// an unknown option. A stored value is returned as it is, without testing it against the option.
std::string selected_option_value(const ModPackage& package, const ModSelection& selection,
                                  const std::string& feature_id, const std::string& option_id) {
    const ModFeature* feature = find_feature(package, feature_id);
    const std::map<std::string, std::string>* values = nullptr;
    if (feature && feature->legacy)
        values = &selection.values;
    else if (const ModFeatureSelection* f = find_feature_selection(package, selection, feature_id))
        values = &f->values;
    if (values) {
        const auto it = values->find(option_id);
        if (it != values->end()) return it->second;
    }
    const ModOption* option = find_option(package, feature_id, option_id);
    return option ? option->default_value : std::string();
}

// All conditions must match as exact text. An empty map holds.
bool conditions_hold(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                     const ModConditionMap& conditions) {
    for (const auto& [option_id, value] : conditions)
        if (selected_option_value(package, selection, feature_id, option_id) != value) return false;
    return true;
}

// The player's path comes first and is returned without looking at the disk, so callers may get
// one that no longer exists. An empty stored path counts as unset. The package default is returned
// only after default_path_usable accepts it.
fs::path selected_resource_path(const ModPackage& package, const ModSelection& selection,
                                const std::string& feature_id, const std::string& resource_id) {
    const ModFeature* feature = find_feature(package, feature_id);
    if (!feature || feature->legacy) return {};
    if (const ModFeatureSelection* f = find_feature_selection(package, selection, feature_id)) {
        const auto it = f->resources.find(resource_id);
        if (it != f->resources.end() && !it->second.empty()) return fs::path(it->second);
    }
    const ModResource* resource = find_resource(package, feature_id, resource_id);
    if (!resource || resource->default_path.empty() || package.root.empty()) return {};
    // Joining with an absolute default path drops the root, so the containment check below is what
    // keeps such a default inside the package folder.
    const fs::path candidate = package.root / fs::path(resource->default_path);
    return default_path_usable(package.root, candidate, *resource) ? candidate : fs::path();
}

const ModSelection& ModPackageManager::selection_of(const std::string& package_id) const {
    const auto it = selections.find(package_id);
    return it == selections.end() ? empty_selection() : it->second;
}

// Follows the version in the player's selection, so the same id can give another package after
// select_version. Null means no package was found for that selection.
const ModPackage* ModPackageManager::find_package(const std::string& package_id) const {
    return find_selected_version(catalog, package_id, selection_of(package_id));
}

const ModFeature* ModPackageManager::find_feature(const std::string& package_id,
                                                  const std::string& feature_id) const {
    const ModPackage* package = find_package(package_id);
    return package ? KelvaneV4::find_feature(*package, feature_id) : nullptr;
}

// Answers from the player's own selection. Features switched on by another package's requirement
// show up in effective_selection, not here.
bool ModPackageManager::feature_enabled(const std::string& package_id, const std::string& feature_id) const {
    const ModPackage* package = find_package(package_id);
    const ModFeature* feature = package ? KelvaneV4::find_feature(*package, feature_id) : nullptr;
    return feature && feature_effectively_enabled(*package, selection_of(package_id), *feature);
}

std::string ModPackageManager::option_value(const std::string& package_id, const std::string& feature_id,
                                            const std::string& option_id) const {
    const ModPackage* package = find_package(package_id);
    return package ? selected_option_value(*package, selection_of(package_id), feature_id, option_id) : std::string();
}

// A resource without a shared source is answered from its own package. A shared one takes the path
// bound to the source, or failing that the first path found among the selected packages' resources
// that name the same source.
fs::path ModPackageManager::feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                  const std::string& resource_id) const {
    const ModPackage* package = find_package(package_id);
    if (!package) return {};
    const ModResource* resource = find_resource(*package, feature_id, resource_id);
    if (!resource || resource->shared_source.empty())
        return selected_resource_path(*package, selection_of(package_id), feature_id, resource_id);

    const std::string& source = resource->shared_source;
    const auto bound = sources.find(source);
    if (bound != sources.end()) return bound->second;
    for (const auto& [other_id, versions] : catalog) {
        const auto chosen = selections.find(other_id);
        // Packages the player has no selection for are passed over, so their default paths are not
        // offered as a shared source.
        if (chosen == selections.end()) continue;
        const ModPackage* other = find_selected_version(catalog, other_id, chosen->second);
        if (!other) continue;
        for (const ModResource& r : other->resources) {
            if (r.shared_source != source) continue;
            fs::path path = selected_resource_path(*other, chosen->second, r.feature, r.id);
            if (!path.empty()) return path;
        }
    }
    return {};
}

// Lists selections for which the catalog yields no package. They are reported and left in place.
std::vector<std::string> ModPackageManager::inactive_selections() const {
    std::vector<std::string> ids;
    for (const auto& [id, selection] : selections)
        if (!find_selected_version(catalog, id, selection)) ids.push_back(id);
    return ids;
}

}  // namespace KelvaneV4
