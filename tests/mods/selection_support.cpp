/*
 * Builders that turn a few arguments into the plain records a mod package is made of, so a test
 * states just the values it cares about. They check nothing, and fields they do not set keep the
 * record's own defaults. Features, options and constraints refer to one another by id strings, so
 * a test has to keep those strings equal by hand. Once file() has put a package in a manager's
 * catalog it is held as const, so it must be complete before that call.
 */
#include "selection_support.h"

#include <memory>

namespace modtest {

ModFeature feature(const std::string& id, const std::string& name, bool default_enabled) {
    ModFeature f;
    f.id = id;
    f.name = name;
    f.default_enabled = default_enabled;
    return f;
}

// The options go in as given: their feature field is not rewritten here, so the caller has to name
// "legacy" in them to tie them to the feature made below.
ModPackage legacy_package(const std::string& id, const std::string& version, std::vector<ModOption> options) {
    ModPackage p;
    p.format_version = 1;
    p.id = id;
    p.version = version;
    p.name = id;
    ModFeature legacy = feature("legacy", id);
    legacy.legacy = true;
    p.features.push_back(legacy);
    p.options = std::move(options);
    return p;
}

ModPackage feature_package(const std::string& id, const std::string& version, std::vector<ModFeature> features) {
    ModPackage p;
    p.format_version = 9;
    p.id = id;
    p.version = version;
    p.name = id;
    p.features = std::move(features);
    return p;
}

ModOption int_option(const std::string& feature, const std::string& id, const std::string& label,
                     const std::string& default_value, s64 min, s64 max, s64 step) {
    ModOption o;
    o.feature = feature;
    o.id = id;
    o.label = label;
    o.type = ModOptionType::Integer;
    o.default_value = default_value;
    o.min = min;
    o.max = max;
    o.step = step;
    return o;
}

ModOption bool_option(const std::string& feature, const std::string& id, const std::string& default_value) {
    ModOption o;
    o.feature = feature;
    o.id = id;
    o.label = id;
    o.type = ModOptionType::Boolean;
    o.default_value = default_value;
    return o;
}

ModConstraint requires_feature(const std::string& feature, const std::string& required, const std::string& option,
                               const std::string& value) {
    ModConstraint c;
    c.feature = feature;
    c.kind = ModConstraintKind::RequiresFeature;
    c.requires_feature = required;
    c.requires_option = option;
    c.requires_value = value;
    return c;
}

ModConstraint ordered(const std::string& feature, std::vector<std::string> options, ModOrderDirection direction) {
    ModConstraint c;
    c.feature = feature;
    c.kind = ModConstraintKind::OrderedInteger;
    c.direction = direction;
    c.options = std::move(options);
    return c;
}

ModRequirement requirement(const std::string& feature, const std::string& package, const std::string& required,
                           const std::string& version) {
    ModRequirement r;
    r.feature = feature;
    r.package = package;
    r.requires_feature = required;
    r.version = version;
    return r;
}

ModResource resource(const std::string& feature, const std::string& id, const std::string& format,
                     const std::string& default_path, const std::string& shared_source) {
    ModResource r;
    r.feature = feature;
    r.id = id;
    r.label = id;
    r.format = format;
    r.default_path = default_path;
    r.shared_source = shared_source;
    return r;
}

void file(ModPackageManager& manager, ModPackage package) {
    // Both keys are copied before the package is moved from. In an assignment the right side is
    // evaluated first, so reading package.id inside the subscript would see a moved-from string.
    const std::string id = package.id;
    const std::string version = package.version;
    // Filing the same id and version again replaces the earlier record.
    manager.catalog[id][version] = std::make_shared<const ModPackage>(std::move(package));
}

// chosen(false) is still an explicit choice, which differs from a selection that was left alone.
ModFeatureSelection chosen(bool enabled) {
    ModFeatureSelection f;
    f.enabled = enabled;
    f.is_explicit = true;
    return f;
}

}  // namespace modtest
