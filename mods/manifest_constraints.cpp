// Manifest stage three: constraints, requirements, and the conditions that
// requirements, patches, overlays, plug-ins and derived discs share.
#include <algorithm>

#include "mods/manifest_stages.h"
#include "mods/package_rules.h"

namespace KelvaneV4::manifest {

namespace {

// Ties the constraint's feature to another feature of the same package and, if the option pair is
// given, to one value of an option there. With both strings empty the feature alone is required.
void read_requires_feature(const toml::value& t, const ModPackage& p, ModConstraint& c) {
    if (p.format_version < 4) fail("requires_feature constraints require format_version 4");
    c.kind = ModConstraintKind::RequiresFeature;
    c.requires_feature = required_string(t, "requires_feature");
    if (!find_feature(p, c.requires_feature)) fail("requires_feature references unknown feature");
    c.requires_option = tolerant_string(t, "requires_option");
    c.requires_value = tolerant_string(t, "requires_value");
    if (c.requires_option.empty() != c.requires_value.empty())
        fail("requires_feature option constraint requires both requires_option and requires_value");
    if (c.requires_option.empty()) return;
    // The option is looked up under the required feature, not under the feature that owns the
    // constraint.
    const ModOption* option = find_option(p, c.requires_feature, c.requires_option);
    if (!option) fail("requires_feature references unknown option");
    if (!option_value_valid(*option, c.requires_value)) fail("requires_feature references invalid option value");
}

// The caller must have set c.feature, because the listed options are looked up in that feature.
void read_ordered_integer(const toml::value& t, const ModPackage& p, ModConstraint& c) {
    c.kind = ModConstraintKind::OrderedInteger;
    const std::string direction = required_string(t, "direction");
    c.options = toml::find<std::vector<std::string>>(t, "options");
    if (direction == "nondecreasing") c.direction = ModOrderDirection::Nondecreasing;
    else if (direction == "nonincreasing") c.direction = ModOrderDirection::Nonincreasing;
    else fail("ordered_integer direction must be nondecreasing or nonincreasing");
    if (c.options.size() < 2) fail("ordered_integer requires at least two options");
    for (size_t i = 0; i < c.options.size(); ++i) {
        if (!find_integer_option(p, c.feature, c.options[i]))
            fail("ordered_integer must reference same-feature integer options");
        // The search covers only the entries before i, and a result of begin() + i means none of
        // them matches. For a, b, a the third entry finds index 0 and the manifest fails.
        if (std::find(c.options.begin(), c.options.begin() + i, c.options[i]) != c.options.begin() + i)
            fail("ordered_integer contains a duplicate option");
    }
    // The loop above has already matched each id to an option of this feature, which is why the
    // result of find_option is dereferenced without a null check. The two must stay in this order.
    const auto default_of = [&](const std::string& id) { return find_option(p, c.feature, id)->default_value; };
    std::string why;
    // Defaults that break the package's own ordering are refused at load, so a player who changes
    // nothing starts from values that satisfy the constraint.
    if (!ordered_integer_satisfied(p, c, default_of, &why)) fail("constraint defaults are invalid: " + why);
}

}  // namespace

// Merges the when_option/when_value pair and the when table into one map from option id to
// required value, then checks the merged map against the options of feature. An entry with neither
// form leaves out as it was; entry serves only as the start of the error messages.
void read_conditions(const toml::value& t, const ModPackage& p, const std::string& feature, ModConditionMap& out,
                     const std::string& entry) {
    const std::string when_option = optional_string(t, "when_option");
    const std::string when_value = optional_string(t, "when_value");
    if (when_option.empty() != when_value.empty()) fail(entry + " condition requires both when_option and when_value");
    if (!when_option.empty()) out[when_option] = when_value;
    if (t.contains("when")) {
        const ModConditionMap when = toml::find<ModConditionMap>(t, "when");
        for (const auto& [key, value] : when) {
            // emplace keeps the value already present, so a key given in both forms passes only if
            // they agree: mode = fast twice is accepted, fast and then slow is a conflict.
            const auto [it, added] = out.emplace(key, value);
            if (!added && it->second != value) fail(entry + " has conflicting conditions for " + key);
        }
    }
    for (const auto& [key, value] : out) {
        const ModOption* option = find_option(p, feature, key);
        if (!option) fail(entry + " references unknown option");
        if (!option_value_valid(*option, value)) fail(entry + " condition has invalid option value");
    }
}

void read_constraints(const toml::value& root, ModPackage& p) {
    if (!root.contains("constraint")) return;
    if (p.format_version < 3) fail("constraints require format_version 3");
    for (const toml::value* t : table_array(root, "constraint")) {
        ModConstraint c;
        c.feature = required_string(*t, "feature");
        const std::string kind = required_string(*t, "kind");
        // This check comes before the kind is dispatched because read_ordered_integer uses
        // c.feature for its lookups.
        if (!find_feature(p, c.feature)) fail("constraint references unknown feature");
        if (kind == "requires_feature") read_requires_feature(*t, p, c);
        else if (kind == "ordered_integer") read_ordered_integer(*t, p, c);
        else fail("unknown constraint kind");
        p.constraints.push_back(std::move(c));
    }
}

void read_requirements(const toml::value& root, ModPackage& p, bool feature_style) {
    if (!root.contains("requirement")) return;
    if (!feature_style) fail("requirements require explicit [[feature]] ownership");
    if (p.format_version < 7) fail("requirements require format_version 7");
    for (const toml::value* t : table_array(root, "requirement")) {
        // Checking the keys up front keeps a misspelt condition key from turning a conditional
        // requirement into an unconditional one.
        check_allowed_keys(*t, {"feature", "package", "version", "requires_feature", "when", "when_option", "when_value"},
                           "requirement");
        ModRequirement r;
        r.feature = required_string(*t, "feature");
        if (!find_feature(p, r.feature)) fail("requirement references unknown feature");
        r.package = required_string(*t, "package");
        r.requires_feature = required_string(*t, "requires_feature");
        // With * as the default, the emptiness test below is aimed at a version written out as an
        // empty string.
        r.version = tolerant_string(*t, "version", "*");
        // Only the form of these ids is checked, since they belong to another package and this
        // stage sees just the one being read.
        if (!valid_mod_id(r.package) || !valid_mod_id(r.requires_feature)) fail("requirement references an invalid id");
        if (r.package == p.id) fail("requirement names its own package; use a requires_feature [[constraint]] instead");
        if (r.version.empty()) fail("requirement version is empty");
        read_conditions(*t, p, r.feature, r.conditions, "requirement");
        p.requirements.push_back(std::move(r));
    }
}

}  // namespace KelvaneV4::manifest
