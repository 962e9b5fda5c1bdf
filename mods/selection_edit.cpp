// The effective selection (the player's choices plus every feature that an
// enabled feature requires) and the edits through which the player's
// selection changes.
#include <tuple>

#include "mods/package_manager.h"
#include "mods/package_rules.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

// Tells packages switched as a whole from those switched per feature. A package with no features
// is neither, and the size test keeps the index in range.
bool only_legacy_feature(const ModPackage& package) {
    return package.features.size() == 1 && package.features[0].legacy;
}

// Decodes the text sequence by sequence, taking the length from the lead byte and then checking
// the continuation bytes and the resulting code point. Empty text is valid.
bool valid_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        u32 code = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1, code = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, code = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, code = b & 0x07;
        } else {
            // Reached by a continuation byte with no lead before it, and by 0xF8 and above.
            return false;
        }
        // The last byte of the sequence sits at i + extra and must lie inside the text. For a
        // two-byte sequence at 0, size 2 passes and size 1 is refused.
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            code = (code << 6) | (c & 0x3F);
        }
        // Smallest code point that needs this length, which rules out overlong forms: C0 80
        // decodes to 0, below 0x80. E2 82 AC gives 0x20AC and passes, while ED A0 80 gives 0xD800,
        // a surrogate, and is refused.
        const u32 least = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

using RequirementTuple = std::tuple<std::string, std::string, std::string, std::string>;

}  // namespace

// Starts from a copy of the player's selection and makes passes over the catalog's requirements
// until a pass activates nothing. The stored selection stays as it was. A requirement that cannot
// be met is reported and skipped without stopping the rest. Any of the three outputs may be null.
ModSelectionMap ModPackageManager::effective_selection(std::vector<ModRequirementActivation>* activations,
                                                       std::vector<ModRequirementIssue>* details,
                                                       std::vector<std::string>* issues) const {
    ModSelectionMap effective = selections;
    std::set<RequirementTuple> processed;
    const ModSelection empty;
    // Reads the growing copy, not the stored selection, so activations made earlier in the run
    // count. An id without an entry gets the shared empty selection and is not inserted.
    const auto entry_of = [&](const std::string& id) -> const ModSelection& {
        const auto it = effective.find(id);
        return it == effective.end() ? empty : it->second;
    };
    bool changed = true;
    // An activated feature can bring requirements of its own into play. If the catalog visits a,
    // b, c, and c needs b while b needs a, the first pass turns b on at c, the second turns a on
    // at b, and the third finds nothing new.
    while (changed) {
        changed = false;
        for (const auto& [package_id, versions] : catalog) {
            const ModPackage* package = find_selected_version(catalog, package_id, entry_of(package_id));
            if (!package) continue;
            for (const ModRequirement& r : package->requirements) {
                // Looked up afresh for each requirement, since an activation in this same loop may
                // have replaced the package's entry.
                const ModSelection& s = entry_of(package_id);
                const ModFeature* requiring = KelvaneV4::find_feature(*package, r.feature);
                if (!requiring || !feature_effectively_enabled(*package, s, *requiring)) continue;
                if (!conditions_hold(*package, s, r.feature, r.conditions)) continue;
                // Marked after the enabled and condition tests, so a requirement that is dormant
                // now can still be taken up in a later pass. Once live it is handled a single
                // time, which keeps its message from repeating and bounds the number of passes.
                if (!processed.insert({package_id, r.feature, r.package, r.requires_feature}).second) continue;

                const auto report = [&](const std::string& reason) {
                    const std::string message = package_id + "/" + r.feature + " requires " + r.package + "/" +
                                                r.requires_feature + ", but " + reason;
                    if (issues) issues->push_back(message);
                    if (details)
                        details->push_back({message, "requirement:" + r.package + "/" + r.requires_feature, package_id,
                                            r.feature, r.package, r.requires_feature});
                };
                const auto known = catalog.find(r.package);
                if (known == catalog.end() || known->second.empty()) {
                    report("package " + r.package + " is not in this build's mod catalog");
                    continue;
                }
                const ModSelection& target = entry_of(r.package);
                const ModPackage* required = find_selected_version(catalog, r.package, target);
                if (!required) {
                    report("the selected version of " + r.package + " is not installed");
                    continue;
                }
                // The chosen version is tested as it stands. No other installed version is tried
                // in its place.
                if (!version_satisfies(required->version, r.version)) {
                    report(r.package + " " + required->version + " does not satisfy " + r.version);
                    continue;
                }
                const ModFeature* wanted = KelvaneV4::find_feature(*required, r.requires_feature);
                // A legacy feature stands for its whole package and cannot be the target of a
                // requirement.
                if (!wanted || wanted->legacy) {
                    report(r.package + " " + required->version + " has no feature " + r.requires_feature);
                    continue;
                }
                if (feature_effectively_enabled(*required, target, *wanted)) continue;
                // Work on a copy, so a failure further down the chain leaves the effective entry
                // without half-applied changes.
                ModSelection working = target;
                ModFeatureSelection& entry = working.features[wanted->id];
                // This overrides even an explicit off by the player, in the effective selection
                // but not in the stored one. The feature itself is set here because
                // enable_required_features sets just what it depends on.
                entry.enabled = true;
                entry.is_explicit = true;
                std::set<std::string> visiting;
                std::string reason;
                if (!enable_required_features(*required, working, wanted->id, visiting, &reason)) {
                    report(reason);
                    continue;
                }
                const std::string activated = wanted->id;
                effective[r.package] = std::move(working);
                changed = true;
                if (activations) activations->push_back({r.package, activated, package_id, r.feature});
            }
        }
    }
    return effective;
}

bool ModPackageManager::feature_enabled_by_requirement(const std::string& package_id,
                                                       const std::string& feature_id) const {
    // A feature the player's own selection already has on does not count as enabled by a
    // requirement. Past this test the whole effective selection is worked out again, so a call
    // costs a full run.
    if (feature_enabled(package_id, feature_id)) return false;
    std::vector<ModRequirementActivation> activations;
    effective_selection(&activations, nullptr, nullptr);
    for (const ModRequirementActivation& a : activations)
        if (a.package == package_id && a.feature == feature_id) return true;
    return false;
}

// Changes the version alone. Features, values and resources stored for the package stay, and
// constraints are not checked here.
bool ModPackageManager::select_version(const std::string& package_id, const std::string& version,
                                       std::string* error) {
    const auto known = catalog.find(package_id);
    if (known == catalog.end() || known->second.count(version) == 0)
        return refuse(error, "package version is not installed");
    selections[package_id].version = version;
    return true;
}

// Serves packages whose lone feature is a legacy one. The first refusal means the id is unknown to
// the catalog, the second that the id is known but no package was found for the selected version.
bool ModPackageManager::set_package_enabled(const std::string& package_id, bool enabled, std::string* error) {
    if (catalog.count(package_id) == 0) return refuse(error, "package is not installed");
    const ModPackage* package = find_package(package_id);
    if (!package) return refuse(error, "package/version is not installed");
    if (!only_legacy_feature(*package)) return refuse(error, "feature-style packages must be enabled per feature");
    selections[package_id].enabled = enabled;
    return true;
}

bool ModPackageManager::set_package_option(const std::string& package_id, const std::string& option_id,
                                           const std::string& value, std::string* error) {
    const ModPackage* package = find_package(package_id);
    if (!package) return refuse(error, "package/version is not installed");
    if (!only_legacy_feature(*package)) return refuse(error, "feature-style package options must name a feature");
    // Options of such a package are filed under the feature id "legacy", while the player's values
    // go into the selection itself, where selected_option_value reads them for a legacy feature.
    const ModOption* option = find_option(*package, "legacy", option_id);
    if (!option) return refuse(error, "unknown package option");
    if (!option_value_valid(*option, value)) return refuse(error, "invalid option value");
    selections[package_id].values[option_id] = value;
    return true;
}

// The commit step shared by the feature edits: working replaces the stored selection once every
// constraint of the package holds, and is moved from. On refusal the stored content stays as it
// was. The message names the feature whose constraint failed, which may not be the one being
// edited.
bool ModPackageManager::store_if_constraints_hold(const std::string& package_id, const ModPackage& package,
                                                  const std::string& feature_id, ModSelection& working,
                                                  std::string* error) {
    std::string failing;
    std::string reason;
    if (!constraints_satisfied(package, working, &failing, &reason))
        return refuse(error, package_id + "/" + (failing.empty() ? feature_id : failing) + ": " + reason);
    selections[package_id] = std::move(working);
    return true;
}

bool ModPackageManager::set_feature_enabled(const std::string& package_id, const std::string& feature_id,
                                            bool enabled, std::string* error) {
    const ModPackage* package = find_package(package_id);
    const ModFeature* feature = package ? KelvaneV4::find_feature(*package, feature_id) : nullptr;
    if (!feature || feature->legacy) return refuse(error, "unknown package feature");
    // Edited as a copy, so a refusal below leaves the player's stored choices unchanged.
    ModSelection working = selections[package_id];
    if (enabled) {
        std::set<std::string> visiting;
        // Turning a feature on also turns on what it needs within the package and sets the option
        // values those needs name.
        if (!enable_required_features(*package, working, feature_id, visiting, error)) return false;
    }
    ModFeatureSelection& entry = working.features[feature_id];
    entry.enabled = enabled;
    entry.is_explicit = true;
    // Turning a feature off takes its dependents along instead of being refused because of them.
    if (!enabled) disable_unsatisfied_features(*package, working);
    return store_if_constraints_hold(package_id, *package, feature_id, working, error);
}

// A new value can break another feature's requirement. If A needs B with mode = x, setting mode to
// y switches A off and the edit goes through. An ordered-integer constraint that no longer holds
// refuses the edit instead.
bool ModPackageManager::set_feature_option(const std::string& package_id, const std::string& feature_id,
                                           const std::string& option_id, const std::string& value,
                                           std::string* error) {
    const ModPackage* package = find_package(package_id);
    const ModFeature* feature = package ? KelvaneV4::find_feature(*package, feature_id) : nullptr;
    const ModOption* option = feature ? find_option(*package, feature_id, option_id) : nullptr;
    // A found option implies a found feature, so the feature pointer is valid on the right of the
    // test.
    if (!option || feature->legacy) return refuse(error, "unknown feature option");
    if (!option_value_valid(*option, value)) return refuse(error, "invalid feature option value");
    ModSelection working = selections[package_id];
    // Storing a value leaves the explicit mark alone, so a feature the player has not switched
    // still follows its default.
    working.features[feature_id].values[option_id] = value;
    disable_unsatisfied_features(*package, working);
    return store_if_constraints_hold(package_id, *package, feature_id, working, error);
}

// Checks the path against the resource's kind and stores it directly. Constraints look at on/off
// states and option values, so a new path needs no constraint check.
bool ModPackageManager::set_feature_resource(const std::string& package_id, const std::string& feature_id,
                                             const std::string& resource_id, const fs::path& path,
                                             std::string* error) {
    const ModPackage* package = find_package(package_id);
    const ModFeature* feature = package ? KelvaneV4::find_feature(*package, feature_id) : nullptr;
    const ModResource* resource = feature ? find_resource(*package, feature_id, resource_id) : nullptr;
    if (!resource || feature->legacy) return refuse(error, "unknown feature resource");
    if (path.empty()) return refuse(error, "resource path is empty");
    const bool want_directory = resource_wants_directory(*resource);
    std::error_code ec;
    // Follows links and does not throw. A path that is missing or cannot be read is neither
    // directory nor regular file, so one of the two tests below refuses it.
    const fs::file_status st = fs::status(path, ec);
    if (want_directory && !fs::is_directory(st)) return refuse(error, "selected resource path is not a directory");
    if (!want_directory && !fs::is_regular_file(st)) return refuse(error, "selected resource path is not a file");
    // The selection file holds paths as TOML text, which must be UTF-8.
    const std::string text = path.string();
    if (!valid_utf8(text)) return refuse(error, "locale not supported");
    // A resource with a shared source is stored under that source's name, outside the package's
    // selection, so other resources naming the same source find the same path.
    if (resource->shared_source.empty())
        selections[package_id].features[feature_id].resources[resource_id] = text;
    else
        sources[resource->shared_source] = path;
    return true;
}

}  // namespace KelvaneV4
