// The stages of ModPackageManager::resolve, one file each: the package set
// (resolve_packages.cpp), the guarded writes (resolve_writes.cpp), overlays,
// derived discs, plug-ins and resources (resolve_entries.cpp), collisions
// and the finish (resolve_collisions.cpp).
#pragma once

#include <map>
#include <string>

#include "mods/plan.h"

namespace KelvaneV4 {

// One resolution's working state.
struct ModResolveRun {
    ModPlan& plan;
    ModSelectionMap effective;
    std::map<std::string, const ModPackage*> active;  // package id -> version in use
    bool skip_preparer_resources = false;

    // The effective entry of a package, or an empty selection; never adds one.
    const ModSelection& selection(const std::string& package_id) const;
    void issue(std::string text) { plan.issues.push_back(std::move(text)); }
};

// Enabled in the sense of the resolver: the package has the feature and it is
// effectively on under the selection.
bool resolve_feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature_id);

// Second stage, per package in plan order.
void resolve_derived_discs(ModResolveRun& run, const ModPackage& package);
void resolve_package_writes(ModResolveRun& run, const ModPackage& package);
void resolve_package_entries(ModResolveRun& run, const ModPackage& package);

// Third stage: settles the lists and either finishes the plan (canonical
// text, id, selections) or empties it.
void resolve_collisions_and_finish(ModResolveRun& run, const std::string& source_disc);

}  // namespace KelvaneV4
