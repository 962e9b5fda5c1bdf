// A package's own constraints against a live selection: checking them,
// switching on what a feature requires, and switching off what lost its
// requirement.
#include "mods/package_manager.h"
#include "mods/package_rules.h"

namespace KelvaneV4 {

namespace {

// Gives callers a one-line failing return. A null error drops the text, which
// disable_unsatisfied_features relies on when it needs just the verdict.
bool fail_with(std::string* error, std::string reason) {
    if (error) *error = std::move(reason);
    return false;
}

// Checks in two steps: the required feature must exist and be on, then, if the constraint names an
// option, that option must hold the given value. The comparison is on text, so "1" and "01"
// differ, and an option the player has not set counts with its default.
bool requires_feature_satisfied(const ModPackage& package, const ModSelection& selection, const ModConstraint& c,
                                std::string* error) {
    const ModFeature* required = find_feature(package, c.requires_feature);
    const std::string& display = required && !required->name.empty() ? required->name : c.requires_feature;
    if (!required || !feature_effectively_enabled(package, selection, *required))
        return fail_with(error, "requires " + display + " to be enabled");
    if (c.requires_option.empty()) return true;
    if (selected_option_value(package, selection, c.requires_feature, c.requires_option) == c.requires_value)
        return true;
    const ModOption* option = find_option(package, c.requires_feature, c.requires_option);
    const std::string& label = option && !option->label.empty() ? option->label : c.requires_option;
    return fail_with(error, "requires " + display + " " + label + " = " + c.requires_value);
}

}  // namespace

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* error) {
    const ModFeature* owner = find_feature(package, constraint.feature);
    // A constraint binds its owner while that feature is on. For an owner that is off or unknown
    // it holds without being looked at.
    if (!owner || !feature_effectively_enabled(package, selection, *owner)) return true;
    switch (constraint.kind) {
    case ModConstraintKind::RequiresFeature:
        return requires_feature_satisfied(package, selection, constraint, error);
    case ModConstraintKind::OrderedInteger: {
        // The ordering check reads its numbers through this callback, so it sees the player's
        // values first and the defaults where none is stored.
        const auto value_of = [&](const std::string& option_id) {
            return selected_option_value(package, selection, constraint.feature, option_id);
        };
        std::string reason;
        if (ordered_integer_satisfied(package, constraint, value_of, &reason)) return true;
        return fail_with(error, std::move(reason));
    }
    }
    // Both known kinds return above, so any other kind on an enabled feature fails instead of
    // passing unchecked.
    return fail_with(error, "unsupported constraint kind");
}

// Stops at the first failing constraint in the package's order and reports that one. On success
// neither output is written.
bool constraints_satisfied(const ModPackage& package, const ModSelection& selection, std::string* failing_feature,
                           std::string* message) {
    for (const ModConstraint& c : package.constraints) {
        std::string reason;
        if (runtime_constraint_satisfied(package, selection, c, &reason)) continue;
        if (failing_feature) *failing_feature = c.feature;
        if (message) *message = std::move(reason);
        return false;
    }
    return true;
}

// Repeats until a pass changes nothing, because switching one feature off can break another listed
// earlier. If A needs B, B needs C and C is off, the first pass drops B, the second drops A and
// the third ends the loop. Features are only switched off here, so it must end.
void disable_unsatisfied_features(const ModPackage& package, ModSelection& selection) {
    bool changed = true;
    while (changed) {
        changed = false;
        for (const ModConstraint& c : package.constraints) {
            if (c.kind != ModConstraintKind::RequiresFeature) continue;
            const ModFeature* owner = find_feature(package, c.feature);
            if (!owner || owner->legacy || !feature_effectively_enabled(package, selection, *owner)) continue;
            if (runtime_constraint_satisfied(package, selection, c, nullptr)) continue;
            ModFeatureSelection& entry = selection.features[c.feature];
            entry.enabled = false;
            // Without the explicit mark a feature that is on by default would still read as
            // enabled, and the loop would not end.
            entry.is_explicit = true;
            changed = true;
        }
    }
}

// Switches on what feature_id needs, depth first, but not feature_id itself, which the caller
// sets. It edits working in place and may stop halfway, so callers pass a copy.
bool enable_required_features(const ModPackage& package, ModSelection& working, const std::string& feature_id,
                              std::set<std::string>& visiting, std::string* error) {
    // The set holds the features on the current path. If A needs B and B needs A, the second visit
    // to A returns at once.
    if (!visiting.insert(feature_id).second) return true;
    for (const ModConstraint& c : package.constraints) {
        if (c.kind != ModConstraintKind::RequiresFeature || c.feature != feature_id) continue;
        const ModFeature* required = find_feature(package, c.requires_feature);
        if (!required || required->legacy) {
            visiting.erase(feature_id);
            return fail_with(error, feature_id + ": has an invalid feature requirement");
        }
        ModFeatureSelection& entry = working.features[c.requires_feature];
        entry.enabled = true;
        entry.is_explicit = true;
        // When two constraints want different values for one option the later one wins here, and a
        // following constraints_satisfied call reports the earlier one.
        if (!c.requires_option.empty()) entry.values[c.requires_option] = c.requires_value;
        if (!enable_required_features(package, working, c.requires_feature, visiting, error)) {
            visiting.erase(feature_id);
            return false;
        }
    }
    visiting.erase(feature_id);
    return true;
}

}  // namespace KelvaneV4
