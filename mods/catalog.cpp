// The catalog of package versions on disk: the legacy folder's migration, the
// scan of the bundled and installed folders, developer-content removal and
// the version a selection designates.
#include <algorithm>
#include <system_error>

#include "mods/package_manager.h"
#include "mods/package_rules.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

// The directories directly inside folder, in listing order. False (with ec
// set) when the folder cannot be listed or an entry's type cannot be told.
bool list_directories(const fs::path& folder, std::vector<fs::path>& out, std::error_code& ec) {
    out.clear();
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    // A failed increment sets ec and leaves the iterator at the end, so a listing cut short leaves
    // the loop normally; the return below is what tells it from a complete one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const bool dir = it->is_directory(ec);
        if (ec) return false;
        if (dir) out.push_back(it->path());
    }
    return !ec;
}

// Exists as anything; ec set when the file system cannot tell.
bool exists_quietly(const fs::path& path, std::error_code& ec) {
    const fs::file_status st = fs::status(path, ec);
    // A missing path is an ordinary answer, yet status may set ec for it as well. Clearing it lets
    // callers treat a set ec as a real failure.
    if (ec && st.type() == fs::file_type::not_found) ec.clear();
    return !ec && fs::exists(st);
}

// Removes the folder and every folder below it that is left empty; anything
// else stays where it is.
void remove_empty_folders(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> children;
    // Children go first, so a folder that held nothing but empty folders is itself empty when its
    // own remove runs.
    if (list_directories(folder, children, ec))
        for (const fs::path& child : children) remove_empty_folders(child);
    fs::remove(folder, ec);  // fails, harmlessly, when something is still inside
}

template <typename T>
void erase_owned(std::vector<T>& list, const std::set<std::string>& features) {
    std::erase_if(list, [&](const T& element) { return features.count(element.feature) != 0; });
}

}  // namespace

void ModPackageManager::set_root(std::string root_text) {
    root = std::move(root_text);
    catalog.clear();
    selections.clear();
    sources.clear();
}

bool ModPackageManager::refresh(std::string* error) {
    catalog.clear();
    warnings.clear();
    // Migration precedes the scans so that versions it moves into installed are found by this same
    // refresh. Trouble there adds a warning and does not make refresh return false.
    migrate_legacy_catalog();
    const fs::path base(root);
    // Bundled goes first: an installed package with the same id and version then replaces the
    // bundled entry, and the has_bundled_version test finds the bundled entries already in the
    // catalog.
    if (!scan_packages(base / "bundled", MOD_ORIGIN_BUNDLED, error)) return false;
    return scan_packages(base / "installed", MOD_ORIGIN_INSTALLED, error);
}

// Moves version folders, two levels below packages, to the same relative place under installed:
// packages/foo/1.2 becomes installed/foo/1.2.
void ModPackageManager::migrate_legacy_catalog() {
    const fs::path base(root);
    const fs::path legacy = base / "packages";
    const fs::path installed = base / "installed";
    const fs::path bundled = base / "bundled";
    std::error_code ec;
    const fs::file_status st = fs::status(legacy, ec);
    if (ec || !fs::exists(st)) return;

    // A version that cannot be moved is counted and passed over, while a folder that cannot be
    // listed or probed ends the walk. A walk error alone can therefore give a warning that reports
    // 0 versions.
    unsigned failures = 0;
    bool walk_error = false;
    std::vector<fs::path> ids;
    std::vector<fs::path> versions;
    if (!list_directories(legacy, ids, ec)) walk_error = true;
    for (const fs::path& id_dir : ids) {
        if (walk_error) break;
        if (!list_directories(id_dir, versions, ec)) {
            walk_error = true;
            break;
        }
        for (const fs::path& version_dir : versions) {
            const fs::path tail = id_dir.filename() / version_dir.filename();
            std::error_code ignored;
            const bool in_bundled = exists_quietly(bundled / tail, ec);
            // The second probe runs only if the first neither failed nor found the version, so an
            // error from the first is still in ec for the test below.
            const bool in_installed = !ec && !in_bundled && exists_quietly(installed / tail, ec);
            if (ec) {
                walk_error = true;
                break;
            }
            if (in_bundled || in_installed) {
                fs::remove_all(version_dir, ignored);
                continue;
            }
            const fs::path target = installed / tail;
            // rename does not create missing parents, so the id folder has to exist first.
            fs::create_directories(target.parent_path(), ec);
            if (ec) {
                ++failures;
                ec.clear();
                continue;
            }
            fs::rename(version_dir, target, ec);
            if (!ec) continue;
            ec.clear();
            fs::copy(version_dir, target, fs::copy_options::recursive, ec);
            if (ec) {
                ++failures;
                ec.clear();
                continue;
            }
            fs::remove_all(version_dir, ignored);
        }
    }
    if (failures > 0 || walk_error) {
        warnings.push_back(legacy.string() + ": could not migrate " + std::to_string(failures) +
                           " package version(s) to " + installed.string() + "; the old catalog was left in place");
        return;
    }
    // Only the folders the migration emptied go: files the player kept in
    // the legacy folder stay where they are.
    remove_empty_folders(legacy);
}

// A bad manifest costs only its own package and a warning; false is kept for a folder or file
// status that cannot be read. In that case the packages stored before the failure stay in the
// catalog.
bool ModPackageManager::scan_packages(const fs::path& folder, u32 origin, std::string* error) {
    std::error_code ec;
    const fs::file_status st = fs::status(folder, ec);
    if (ec || !fs::exists(st)) return true;

    const auto listing_error = [&] {
        if (error) *error = "cannot scan packages: " + ec.message();
        return false;
    };
    std::vector<fs::path> ids;
    std::vector<fs::path> versions;
    if (!list_directories(folder, ids, ec)) return listing_error();
    for (const fs::path& id_dir : ids) {
        if (!list_directories(id_dir, versions, ec)) return listing_error();
        for (const fs::path& version_dir : versions) {
            const fs::path manifest = version_dir / "manifest.toml";
            if (!exists_quietly(manifest, ec)) {
                if (ec) return listing_error();
                continue;
            }
            ModPackage package;
            std::string reason;
            if (!read_manifest(manifest, package, &reason)) {
                warnings.push_back(manifest.string() + ": " + reason);
                continue;
            }
            // The catalog is keyed by the manifest's values, so the folder names must equal them
            // exactly; otherwise a package would be filed under a key that its location
            // contradicts.
            if (id_dir.filename().string() != package.id || version_dir.filename().string() != package.version) {
                warnings.push_back(manifest.string() + ": package path does not match manifest id/version");
                continue;
            }
            // The strip edits package in place, and a package left with no features is not listed
            // at all.
            if (!include_developer_features && !strip_developer_features(package)) continue;
            package.origin = origin;
            if (origin == MOD_ORIGIN_INSTALLED) {
                const auto known = catalog.find(package.id);
                package.has_bundled_version =
                    known != catalog.end() &&
                    std::any_of(known->second.begin(), known->second.end(),
                                [](const auto& entry) { return entry.second->origin == MOD_ORIGIN_BUNDLED; });
            }
            // The keys are copied first because the right side of an assignment is evaluated
            // before the left: package would already be moved from when the subscripts read its id
            // and version.
            const std::string id = package.id;
            const std::string version = package.version;
            catalog[id][version] = std::make_shared<const ModPackage>(std::move(package));
        }
    }
    return true;
}

// Removes developer-channel features together with the entries they own in the lists below. With a
// stable feature a and a developer feature b, b and its options and patches go and the result is
// true; with b alone nothing remains and the result is false.
bool strip_developer_features(ModPackage& package) {
    std::set<std::string> developer;
    for (const ModFeature& f : package.features)
        if (f.channel == ModChannel::Developer) developer.insert(f.id);
    if (!developer.empty()) {
        std::erase_if(package.features, [&](const ModFeature& f) { return developer.count(f.id) != 0; });
        erase_owned(package.options, developer);
        erase_owned(package.constraints, developer);
        erase_owned(package.requirements, developer);
        erase_owned(package.patches, developer);
        erase_owned(package.overlays, developer);
        erase_owned(package.plugins, developer);
        erase_owned(package.resources, developer);
    }
    return !package.features.empty();
}

// A selection that names a version gets exactly that one or null, with no fall back to another; an
// empty version picks the highest by compare_versions. The result is borrowed from the catalog's
// shared_ptr, so it must not outlive that entry unless something else holds the package.
const ModPackage* find_selected_version(const ModCatalog& catalog, const std::string& package_id,
                                        const ModSelection& selection) {
    const auto entry = catalog.find(package_id);
    if (entry == catalog.end() || entry->second.empty()) return nullptr;
    const ModVersionMap& versions = entry->second;
    if (!selection.version.empty()) {
        const auto exact = versions.find(selection.version);
        return exact == versions.end() ? nullptr : exact->second.get();
    }
    const ModPackage* best = nullptr;
    for (const auto& [text, package] : versions)
        if (!best || compare_versions(text, best->version) > 0) best = package.get();
    return best;
}

}  // namespace KelvaneV4
