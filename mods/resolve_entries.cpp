// Resolution, second stage, second half: derived discs, disc overlays (their
// payloads read again and proved unchanged), plug-ins and resources (donor
// media verified) of each active package.
#include <algorithm>

#include "mods/donor_media.h"
#include "mods/package_files.h"
#include "mods/plugin_registry.h"
#include "mods/resolve_stages.h"

namespace KelvaneV4 {

namespace {

// Adds to the plan what a package brings besides its guarded writes: derived discs, overlays,
// plug-ins and resources. Overlays and plug-ins whose feature and conditions hold are gathered,
// sorted and then appended, so the plan follows package order first and entry order second.
// Overlay payloads are read again and compared with their recorded size and digest; an entry that
// fails becomes an issue and the loop goes on to the next. The active packages and the effective
// selection must be complete beforehand, because an overlay can depend on a feature of another
// package.
template <typename Entry>
void sort_by_order(std::vector<const Entry*>& entries) {
    // Stable, so entries with equal order stay as the package lists them.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
}

// The state of a feature of another package named by an overlay: off unless
// that package is active and has the feature.
bool when_feature_state(const ModResolveRun& run, const ModDiscOverlay& x) {
    const auto it = run.active.find(x.when_feature_package);
    if (it == run.active.end()) return false;
    return resolve_feature_on(*it->second, run.selection(it->first), x.when_feature_feature);
}

void resolve_overlays(ModResolveRun& run, const ModPackage& v, const ModSelection& s) {
    std::vector<const ModDiscOverlay*> selected;
    for (const ModDiscOverlay& x : v.overlays) {
        if (!resolve_feature_on(v, s, x.feature) || !conditions_hold(v, s, x.feature, x.conditions)) continue;
        // An overlay can also ask for the other feature to be off: with when_feature_enabled false
        // it is chosen even when that package is not active at all.
        if (x.has_when_feature && when_feature_state(run, x) != x.when_feature_enabled) continue;
        selected.push_back(&x);
    }
    sort_by_order(selected);
    for (const ModDiscOverlay* x : selected) {
        const std::string owner = v.id + "/" + x->feature + ": ";
        // The payload may have been replaced by a link out of the package
        // since installation: such a file is not opened.
        if (!package_path_inside(v.root, x->file)) {
            run.issue(owner + "overlay file path is unsafe");
            continue;
        }
        std::vector<u8> payload;
        std::string why;
        if (!read_file_bytes(x->file, payload, &why)) {
            run.issue(owner + why);
            continue;
        }
        std::string digest = sha256_hex(payload);
        // The recorded size and digest must both fit before the bytes enter the plan; the digest
        // computed here is then moved along with them.
        if (payload.size() != x->size || digest != x->sha256) {
            run.issue(owner + "overlay payload changed after installation");
            continue;
        }
        run.plan.overlays.push_back(
            {x->target, x->offset, std::move(payload), std::move(digest), x->expected_sha256, v.id, x->feature});
    }
}

void resolve_plugins(ModResolveRun& run, const ModPackage& v, const ModSelection& s) {
    std::vector<const ModPlugin*> selected;
    for (const ModPlugin& g : v.plugins)
        if (resolve_feature_on(v, s, g.feature) && conditions_hold(v, s, g.feature, g.conditions))
            selected.push_back(&g);
    sort_by_order(selected);
    for (const ModPlugin* g : selected) {
        // A plug-in without registered handlers is reported rather than left out quietly, so the
        // plan cannot be finished without it.
        if (mod_plugin_has_handlers(g->id))
            run.plan.plugins.push_back(
                {g->id, v.id, g->feature, g->netplay_local_view, g->netplay_input, g->netplay_host_output});
        else
            run.issue(v.id + "/" + g->feature + ": trusted plugin is unavailable: " + g->id);
    }
}

void resolve_resources(ModResolveRun& run, const ModPackage& v, const ModSelection& s) {
    // With the flag set, a package that has prepare entries skips all its resources, so even a
    // required one that is not selected raises no issue.
    if (run.skip_preparer_resources && !v.prepare.empty()) return;
    for (const ModResource& z : v.resources) {
        // Input-only resources do not enter the plan, and a missing selection for them is not
        // reported here.
        if (z.input_only || !resolve_feature_on(v, s, z.feature)) continue;
        const std::filesystem::path path = selected_resource_path(v, s, z.feature, z.id);
        // An empty path means nothing is selected; an optional resource is then simply left out.
        if (path.empty()) {
            if (z.required) run.issue(v.id + "/" + z.feature + ": required resource not selected: " + z.id);
            continue;
        }
        ModDonorBytes donor;
        // Without a recorded digest no verification takes place, and the entry carries the donor
        // as it was default-constructed.
        if (!z.sha256.empty()) {
            std::string why;
            if (!verify_donor_media(path, z.format, z.size, z.sha256, donor, &why)) {
                run.issue(v.id + "/" + z.feature + ": " + z.id + ": " + why);
                continue;
            }
        }
        run.plan.resources.push_back({v.id, z.feature, z.id, path, z.format, z.sha256, std::move(donor)});
    }
}

}  // namespace

void resolve_derived_discs(ModResolveRun& run, const ModPackage& v) {
    // Derived discs count only for declarative packages whose first feature is the legacy one; the
    // front() call relies on the empty test before it.
    if (v.resolver != "declarative" || v.features.empty() || !v.features.front().legacy) return;
    const ModSelection& s = run.selection(v.id);
    if (!s.enabled) return;
    for (const ModDerivedDisc& d : v.derived_discs)
        if (conditions_hold(v, s, "legacy", d.conditions))
            run.plan.derived_discs.push_back(
                {d.kind, d.patch, d.patch_sha256, d.output_size, d.output_sha256, v.id});
}

// The three lists are independent: an issue in one does not keep the others from being resolved
// and reported.
void resolve_package_entries(ModResolveRun& run, const ModPackage& v) {
    const ModSelection& s = run.selection(v.id);
    resolve_overlays(run, v, s);
    resolve_plugins(run, v, s);
    resolve_resources(run, v, s);
}

}  // namespace KelvaneV4
