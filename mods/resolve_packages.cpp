// Resolution, first stage: the effective selection, the packages active for
// this game and disc, the checks of each against the others, and the order in
// which dependencies come first. Then the later stages run in turn.
#include <algorithm>

#include "mods/builtin_registries.h"
#include "mods/package_rules.h"
#include "mods/resolve_stages.h"

namespace KelvaneV4 {

namespace {

// Decides which packages take part in a resolution and in what order, then runs the later stages
// over them. One version per package id is picked, and those with a feature on and a fitting
// target become active. Each is then checked against the full active set, since dependencies and
// conflicts can point either way, and placed after its dependencies. Issues found by then end the
// resolution early; otherwise the packages add their entries in turn and the collision stage
// finishes or empties the plan.
bool target_matches(const ModTarget& t, const std::string& game_id, const std::string& image_identity,
                    const std::string& source_disc) {
    // A game id of "*" fits every game and an empty digest fits every image or disc, but all three
    // parts must fit together.
    return (t.game_id == "*" || t.game_id == game_id) && (t.exe_sha256.empty() || t.exe_sha256 == image_identity) &&
           (t.disc_sha256.empty() || t.disc_sha256 == source_disc);
}

bool any_feature_on(const ModPackage& package, const ModSelection& selection) {
    return std::any_of(package.features.begin(), package.features.end(),
                       [&](const ModFeature& f) { return feature_effectively_enabled(package, selection, f); });
}

void check_options(ModResolveRun& run, const std::string& id, const ModPackage& v, const ModSelection& s) {
    for (const ModOption& o : v.options) {
        const ModFeature* f = find_feature(v, o.feature);
        // Options of features that are off are passed over, so a bad value left in one does not
        // block the plan.
        if (!f || !feature_effectively_enabled(v, s, *f)) continue;
        const std::map<std::string, std::string>* values = nullptr;
        // A legacy feature keeps its values directly in the selection, the others in an entry of
        // their own, which may be absent.
        if (f->legacy) {
            values = &s.values;
        } else {
            const auto it = s.features.find(f->id);
            if (it != s.features.end()) values = &it->second.values;
        }
        if (!values) continue;
        const auto stored = values->find(o.id);
        // An option without a stored value is no issue; only a value that is present can be
        // invalid.
        if (stored != values->end() && !option_value_valid(o, stored->second))
            run.issue(id + "/" + f->id + ": invalid value for " + o.id);
    }
}

void check_package(ModResolveRun& run, const std::string& id, const ModPackage& v) {
    const ModSelection& s = run.selection(id);
    for (const ModDependency& d : v.dependencies) {
        // The lookup is in the active set, so a dependency that is installed but switched off, or
        // made for another game, counts as missing.
        const auto dep = run.active.find(d.id);
        if (dep == run.active.end())
            run.issue(id + " requires enabled package " + d.id);
        else if (!version_satisfies(dep->second->version, d.version))
            run.issue(id + " requires " + d.id + " " + d.version);
    }
    // It is enough that one side names the other, because this check runs for each active package.
    for (const std::string& c : v.conflicts)
        if (run.active.count(c)) run.issue(id + " conflicts with " + c);
    std::string failing_feature, reason;
    if (!constraints_satisfied(v, s, &failing_feature, &reason)) run.issue(id + "/" + failing_feature + ": " + reason);
    if (run.effective.count(id)) check_options(run, id, v, s);
    if (v.resolver.starts_with("builtin:")) {
        // Cuts off the 8 characters of "builtin:" and leaves the name the registry is asked for.
        const std::string resolver = v.resolver.substr(8);
        if (!mod_builtin_resolver_find(resolver)) run.issue(id + ": built-in resolver is unavailable: " + resolver);
    }
}

// Depth first over the active dependencies, smaller ids first; a package is
// placed after everything it depends on.
void order_package(ModResolveRun& run, const ModCatalog& catalog, const std::string& id,
                   std::map<std::string, int>& state) {
    // 0 is not visited, 1 is on the current path, 2 is placed. A new id starts at 0 through the
    // map's default.
    int& mine = state[id];
    if (mine == 2) return;
    // Meeting a 1 again closes a cycle: if a needs b and b needs a, the walk goes a, b, a and
    // reports a. Returning here also ends the recursion.
    if (mine == 1) {
        run.issue("dependency cycle includes " + id);
        return;
    }
    mine = 1;
    const ModPackage& v = *run.active.at(id);
    std::vector<std::string> deps;
    for (const ModDependency& d : v.dependencies)
        if (run.active.count(d.id)) deps.push_back(d.id);
    // Sorting makes the plan order independent of the order in which a package lists its
    // dependencies.
    std::sort(deps.begin(), deps.end());
    for (const std::string& d : deps) order_package(run, catalog, d, state);
    state[id] = 2;
    // The active map holds plain pointers while the plan takes the catalog's own records, so the
    // record of the version in use is found by comparing addresses.
    for (const auto& [version, record] : catalog.at(id))
        if (record.get() == &v) run.plan.packages.push_back(record);
}

}  // namespace

const ModSelection& ModResolveRun::selection(const std::string& package_id) const {
    // A shared empty object lets the function return a reference that stays valid when the package
    // has no entry.
    static const ModSelection empty;
    const auto it = effective.find(package_id);
    return it == effective.end() ? empty : it->second;
}

bool resolve_feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature_id) {
    const ModFeature* f = find_feature(package, feature_id);
    // A feature id the package does not have counts as off, not as an error.
    return f && feature_effectively_enabled(package, selection, *f);
}

ModPlan ModPackageManager::resolve(const std::string& game_id, const std::string& image_identity,
                                   const std::string& source_disc, bool skip_preparer_resources) const {
    ModPlan plan;
    // The run refers to the plan declared above, so each issue it adds lands directly in the plan
    // that is returned.
    ModResolveRun run{plan, {}, {}, skip_preparer_resources};
    run.effective = effective_selection(&plan.activations, &plan.conflicts, &plan.issues);

    for (const auto& [id, versions] : catalog) {
        const ModSelection& s = run.selection(id);
        const ModPackage* v = find_selected_version(catalog, id, s);
        if (!v) {
            // A package without an installed version to use matters only if the effective
            // selection has an entry for it; otherwise it is passed over.
            if (run.effective.count(id)) run.issue("selected package/version is not installed: " + id);
            continue;
        }
        // A package with all features off is skipped without an issue, even when its target does
        // not fit.
        if (!any_feature_on(*v, s)) continue;
        const bool matches = std::any_of(v->targets.begin(), v->targets.end(), [&](const ModTarget& t) {
            return target_matches(t, game_id, image_identity, source_disc);
        });
        if (matches)
            run.active[id] = v;
        else
            run.issue("package does not target this game/image: " + id);
    }
    for (const auto& [id, v] : run.active) check_package(run, id, *v);
    std::map<std::string, int> state;
    for (const auto& [id, v] : run.active) order_package(run, catalog, id, state);
    // The later stages rely on a consistent active set. Only the package list has been filled by
    // now, so clearing it is enough.
    if (!plan.issues.empty()) {
        plan.packages.clear();
        return plan;
    }

    // All entries of a package are added before the next one's. The collision stage keeps the
    // earlier of two disagreeing entries, so what a dependency brings stands over what its
    // dependents bring.
    for (const auto& package : plan.packages) {
        resolve_derived_discs(run, *package);
        resolve_package_writes(run, *package);
        resolve_package_entries(run, *package);
    }
    resolve_collisions_and_finish(run, source_disc);
    return plan;
}

std::string ModPackageManager::feature_option_value(const ModPlan& plan, const std::string& package_id,
                                                    const std::string& feature_id, const std::string& option_id) const {
    const ModPackage* package = find_package(package_id);
    if (!package) return {};
    static const ModSelection empty;
    // Reads the selections stored in the plan, not the manager's present ones; a package without
    // an entry there is read with an empty selection.
    const auto it = plan.selections.find(package_id);
    return selected_option_value(*package, it == plan.selections.end() ? empty : it->second, feature_id, option_id);
}

}  // namespace KelvaneV4
