// The mod package manager: the one object through which the program knows
// about mod packages. It owns the mods root, the catalog of every package
// version found on disk, the player's selection (one ModSelection a package
// id) and the shared-source bindings. It is a plain value: copying it gives a
// scratch manager whose edits leave the original alone (the catalog's
// packages are shared, read-only, between the copies).
//
// No operation raises: file-system errors are taken as error codes and end
// as a false result with its text, or as an empty answer for the queries.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mods/package.h"

namespace KelvaneV4 {

struct ModPlan;

// The choices for one feature of a feature-style package.
struct ModFeatureSelection {
    bool enabled = false;
    bool is_explicit = false;  // enabled was chosen; while false the feature's default applies
    std::map<std::string, std::string> values;     // option id -> value text
    std::map<std::string, std::string> resources;  // resource id -> path as UTF-8 text
    bool operator==(const ModFeatureSelection&) const = default;
};

// The player's choices for one package id.
struct ModSelection {
    bool enabled = false;  // the switch of a package that has only the legacy feature
    std::string version;   // empty: the newest version in the catalog
    std::map<std::string, std::string> values;  // legacy feature's option values
    std::map<std::string, ModFeatureSelection> features;
    bool operator==(const ModSelection&) const = default;
};

using ModSelectionMap = std::map<std::string, ModSelection>;
// Version text -> package, ordered byte-wise.
using ModVersionMap = std::map<std::string, std::shared_ptr<const ModPackage>>;
using ModCatalog = std::map<std::string, ModVersionMap>;

// One feature switched on because an enabled feature requires it.
struct ModRequirementActivation {
    std::string package;
    std::string feature;
    std::string required_by_package;
    std::string required_by_feature;
};

// One requirement that cannot be met.
struct ModRequirementIssue {
    std::string message;
    std::string key;  // "requirement:<required package>/<required feature>"
    std::string package;
    std::string feature;
    std::string required_package;
    std::string required_feature;
};

class ModPackageManager {
public:
    std::string root;
    bool include_developer_features = true;
    std::vector<std::string> warnings;  // of the last refresh, in the order found
    ModCatalog catalog;
    ModSelectionMap selections;
    std::map<std::string, std::filesystem::path> sources;  // shared source id -> path

    ModPackageManager() = default;
    explicit ModPackageManager(std::string root_text) : root(std::move(root_text)) {}

    // Replaces the root and empties the catalog, selections and sources.
    void set_root(std::string root_text);

    // Reads one package's manifest.toml into out (first assigned a default
    // record; a file that does not parse leaves it untouched). On failure the
    // result is false and *error, when given, is "<path>: <message>" with the
    // first rule the manifest breaks or the TOML library's own message.
    static bool read_manifest(const std::filesystem::path& manifest_path, ModPackage& out, std::string* error);

    // Rebuilds the catalog: migrates the legacy "packages" folder, then files
    // "bundled" (origin 0) and "installed" (origin 1). False only when a
    // package folder could not be walked ("cannot scan packages: <reason>").
    bool refresh(std::string* error);
    void migrate_legacy_catalog();
    bool scan_packages(const std::filesystem::path& folder, u32 origin, std::string* error);

    // The selection state file "state.toml" in the root.
    bool load_state(std::string* error);
    bool save_state(std::string* error) const;

    // Queries over the player's selection; unknown things give empty answers.
    const ModPackage* find_package(const std::string& package_id) const;
    const ModFeature* find_feature(const std::string& package_id, const std::string& feature_id) const;
    bool feature_enabled(const std::string& package_id, const std::string& feature_id) const;
    std::string option_value(const std::string& package_id, const std::string& feature_id,
                             const std::string& option_id) const;
    std::filesystem::path feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                const std::string& resource_id) const;
    std::vector<std::string> inactive_selections() const;

    // The player's selection plus every feature that an enabled feature
    // requires. The outputs (each may be null) are appended to.
    ModSelectionMap effective_selection(std::vector<ModRequirementActivation>* activations,
                                        std::vector<ModRequirementIssue>* details,
                                        std::vector<std::string>* issues) const;
    bool feature_enabled_by_requirement(const std::string& package_id, const std::string& feature_id) const;

    // Edits of the selection; false with the reason on a refusal.
    bool select_version(const std::string& package_id, const std::string& version, std::string* error);
    bool set_package_enabled(const std::string& package_id, bool enabled, std::string* error);
    bool set_package_option(const std::string& package_id, const std::string& option_id, const std::string& value,
                            std::string* error);
    bool set_feature_enabled(const std::string& package_id, const std::string& feature_id, bool enabled,
                             std::string* error);
    bool set_feature_option(const std::string& package_id, const std::string& feature_id,
                            const std::string& option_id, const std::string& value, std::string* error);
    bool set_feature_resource(const std::string& package_id, const std::string& feature_id,
                              const std::string& resource_id, const std::filesystem::path& path, std::string* error);

    // Resolves the selection into a plan for one game, executable image and
    // disc (its SHA-256 text, or empty). Failures are carried by the plan.
    ModPlan resolve(const std::string& game_id, const std::string& image_identity, const std::string& source_disc,
                    bool skip_preparer_resources) const;
    // An option's value under a plan's effective selection.
    std::string feature_option_value(const ModPlan& plan, const std::string& package_id,
                                     const std::string& feature_id, const std::string& option_id) const;

    // Runs the media preparer of every package in use for the game, once per
    // enabled feature, and records the files produced as the chosen paths of
    // the feature's verified outputs. On the first failure the selections
    // stay as they were and *error says why.
    bool run_media_preparers(const std::string& game_id, const std::filesystem::path& disc_path,
                             const std::filesystem::path& imports_dir, std::string* error, bool alternate);

    // Installs one package version from a ZIP archive into
    // "installed"/<id>/<version>, unpacked first into a staging folder below
    // ".staging", and files it in the catalog (origin installed). A failure
    // removes every folder the install made, the staging folder included.
    // The selection and state.toml are left alone. The outputs may be null;
    // id and version are set on success only.
    bool install_archive(const std::filesystem::path& archive_path, std::string* installed_id,
                         std::string* installed_version, std::string* error);
    // Deletes one installed version's folder (and the package's folder when
    // that leaves it empty) and drops it from the catalog, unless it is in
    // use, another package in use depends on it, or it ships with the game.
    // The selection and state.toml are left alone.
    bool remove_package_version(const std::string& package_id, const std::string& version, std::string* error);

private:
    const ModSelection& selection_of(const std::string& package_id) const;
    bool store_if_constraints_hold(const std::string& package_id, const ModPackage& package,
                                   const std::string& feature_id, ModSelection& working, std::string* error);
};

// Removes the developer-channel features and everything they own; true when
// the package still has a feature.
bool strip_developer_features(ModPackage& package);
// The package version a selection designates: its version exactly, or the
// newest by compare_versions when it names none. Null when there is none.
const ModPackage* find_selected_version(const ModCatalog& catalog, const std::string& package_id,
                                        const ModSelection& selection);

// A TOML basic string: quote, backslash and control characters escaped.
std::string toml_quote(const std::string& text);

// Rules over one package and one selection.
const ModResource* find_resource(const ModPackage& package, const std::string& feature_id,
                                 const std::string& resource_id);
// A "folder" or "directory" resource names a folder; any other a file.
bool resource_wants_directory(const ModResource& resource);
const ModFeatureSelection* find_feature_selection(const ModPackage& package, const ModSelection& selection,
                                                  const std::string& feature_id);
bool feature_effectively_enabled(const ModPackage& package, const ModSelection& selection, const ModFeature& feature);
std::string selected_option_value(const ModPackage& package, const ModSelection& selection,
                                  const std::string& feature_id, const std::string& option_id);
bool conditions_hold(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                     const ModConditionMap& conditions);
std::filesystem::path selected_resource_path(const ModPackage& package, const ModSelection& selection,
                                             const std::string& feature_id, const std::string& resource_id);

// Switches on, inside one package, every feature the feature requires
// through requires_feature constraints (with the required option values).
bool enable_required_features(const ModPackage& package, ModSelection& working, const std::string& feature_id,
                              std::set<std::string>& visiting, std::string* error);

// Constraints against a live selection.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* error);
bool constraints_satisfied(const ModPackage& package, const ModSelection& selection, std::string* failing_feature,
                           std::string* message);
void disable_unsatisfied_features(const ModPackage& package, ModSelection& selection);

}  // namespace KelvaneV4
