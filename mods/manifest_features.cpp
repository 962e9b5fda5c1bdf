// Manifest stage two: features, options and resources.
#include <algorithm>

#include "mods/manifest_stages.h"
#include "mods/package_files.h"
#include "mods/package_rules.h"

namespace KelvaneV4::manifest {

namespace {

// Equal to MOD_DONOR_SIZE_LIMIT, which verify_donor_media enforces. If this were larger, a
// manifest could declare media that would be refused whatever the player supplied.
constexpr u64 VERIFIED_MEDIA_MAX_SIZE = 0x20000000;

// The owning feature of an entry: its "feature" key in a feature-style
// manifest, else the legacy feature.
std::string owning_feature(const toml::value& table, bool feature_style) {
    return feature_style ? required_string(table, "feature") : std::string("legacy");
}

bool declared(const ModPackage& p, const std::string& feature) { return find_feature(p, feature) != nullptr; }

// min <= default <= max, max >= min, step >= 1, default on the step grid; in
// 128 bits, so extreme bounds cannot overflow.
bool integer_option_consistent(const ModOption& o, s64 value) {
    // step >= 1 is tested before the remainder, so the division never sees zero. The grid starts
    // at min, not at 0: min 5 with step 10 admits 5, 15 and 25, while 20 leaves 15 % 10 = 5 and
    // fails.
    return o.max >= o.min && o.step >= 1 && value >= o.min && value <= o.max &&
           (static_cast<__int128>(value) - o.min) % o.step == 0;
}

// Fills the fields that depend on the type. The default is kept as text for all three types, so an
// integer is checked as a number first and then converted.
void read_option_value(const toml::value& t, const std::string& type, ModOption& o) {
    if (type == "choice") {
        o.type = ModOptionType::Choice;
        o.default_value = required_string(t, "default");
        for (const toml::value& c : toml::find<toml::array>(t, "choice"))
            o.choices.push_back(ModOptionChoice{required_string(c, "value"), required_string(c, "label")});
        // With no choices any_of is false, so an empty choice list is refused here too.
        const bool declared_value = std::any_of(o.choices.begin(), o.choices.end(),
                                                [&](const ModOptionChoice& c) { return c.value == o.default_value; });
        if (!declared_value) fail("choice default is not declared");
    } else if (type == "boolean") {
        o.type = ModOptionType::Boolean;
        // A boolean may leave its default out, unlike the other two types, and then starts as
        // false.
        o.default_value = tolerant_string(t, "default", "false");
        if (o.default_value != "true" && o.default_value != "false") fail("boolean default must be true or false");
    } else if (type == "integer") {
        o.type = ModOptionType::Integer;
        o.min = required_int(t, "min");
        o.max = required_int(t, "max");
        o.step = tolerant_int(t, "step", 1);
        const s64 value = required_int(t, "default");
        if (!integer_option_consistent(o, value)) fail("invalid integer bounds/default");
        o.default_value = std::to_string(value);
    } else {
        fail("unknown option type");
    }
}

}  // namespace

void read_features(const toml::value& root, ModPackage& p, bool feature_style) {
    // A manifest without feature entries gets one made from the package's own fields. Its id must
    // stay equal to the string owning_feature returns, or options and resources would name an
    // unknown feature.
    if (!feature_style) {
        ModFeature legacy;
        legacy.id = "legacy";
        legacy.name = p.name;
        legacy.author = p.author;
        legacy.description = p.description;
        legacy.channel = p.channel;
        legacy.legacy = true;
        p.features.push_back(std::move(legacy));
        return;
    }
    for (const toml::value* t : table_array(root, "feature")) {
        ModFeature f;
        f.id = required_string(*t, "id");
        f.name = required_string(*t, "name");
        f.author = optional_string(*t, "author");
        f.description = optional_string(*t, "description");
        f.group = optional_string(*t, "group", "General");
        f.default_enabled = tolerant_bool(*t, "default_enabled", false);
        f.hidden = tolerant_bool(*t, "hidden", false);
        // The package's channel is inherited, and the feature's own channel key replaces it when
        // present.
        f.channel = p.channel;
        if (t->contains("channel")) {
            if (p.format_version < 6) fail("per-feature channel requires format_version 6");
            const std::optional<ModChannel> channel = mod_channel_from_name(required_string(*t, "channel"));
            if (!channel) fail("channel must be stable, experimental or developer");
            f.channel = *channel;
        }
        // declared sees only the features accepted so far, so of two equal ids the second is the
        // one refused.
        if (!valid_mod_id(f.id) || declared(p, f.id)) fail("invalid or duplicate feature id");
        if (f.name.empty()) fail("feature name is empty");
        p.features.push_back(std::move(f));
    }
    if (p.features.empty()) fail("package has no [[feature]] entries");
}

// Needs the features in place first, as each option is checked against them. An option id has to
// be unique only within its feature.
void read_options(const toml::value& root, ModPackage& p, bool feature_style) {
    for (const toml::value* t : table_array(root, "option")) {
        ModOption o;
        o.feature = owning_feature(*t, feature_style);
        o.id = required_string(*t, "id");
        o.label = required_string(*t, "label");
        o.description = optional_string(*t, "description");
        o.group = optional_string(*t, "group", "General");
        o.disabled_by = optional_string(*t, "disabled_by");
        const std::string type = required_string(*t, "type");
        if (!declared(p, o.feature)) fail("option references unknown feature");
        if (!valid_mod_id(o.id) || find_option(p, o.feature, o.id)) fail("invalid or duplicate option id");
        read_option_value(*t, type, o);
        p.options.push_back(std::move(o));
    }
    // disabled_by is resolved in a second pass because an option may name one that comes later in
    // the manifest.
    for (const ModOption& o : p.options) {
        if (o.disabled_by.empty()) continue;
        if (o.disabled_by == o.id) fail("option disabled_by references itself");
        const ModOption* by = find_option(p, o.feature, o.disabled_by);
        if (!by || by->type != ModOptionType::Boolean)
            fail("option disabled_by must name a boolean option in the same feature");
    }
}

// Besides the features, p.prepare must already be set, because input-only resources are refused
// when it is empty.
void read_resources(const toml::value& root, ModPackage& p, bool feature_style) {
    if (!root.contains("resource")) return;
    if (p.format_version < 5) fail("resources require format_version 5");
    for (const toml::value* t : table_array(root, "resource")) {
        ModResource r;
        r.feature = owning_feature(*t, feature_style);
        r.id = required_string(*t, "id");
        r.label = required_string(*t, "label");
        r.description = tolerant_string(*t, "description");
        r.file_patterns = tolerant_string(*t, "file_patterns");
        r.file_description = tolerant_string(*t, "file_description");
        r.format = tolerant_string(*t, "format", "file");
        r.required = tolerant_bool(*t, "required", false);
        // Either key alone, or one of the two media formats, marks the resource as verified, and
        // then both size and sha256 are required. A plain file with only a sha256 is therefore
        // refused for its missing size.
        const bool verified =
            t->contains("size") || t->contains("sha256") || r.format == "psx-disc" || r.format == "n64-rom";
        if (verified) {
            if (p.format_version < 8) fail("verified media requires format_version 8");
            const s64 size = required_int(*t, "size");
            r.sha256 = required_string(*t, "sha256");
            // The lower bound is tested before the cast, so a size of -1 fails there and is not
            // converted to a large unsigned number.
            const bool size_ok = size >= 1 && static_cast<u64>(size) <= VERIFIED_MEDIA_MAX_SIZE;
            // A folder is a valid format only without an identity: given a size or sha256 it fails
            // here.
            const bool format_ok = r.format == "psx-disc" || r.format == "n64-rom" || r.format == "file";
            if (!size_ok || !is_lowercase_sha256(r.sha256) || !format_ok) fail("invalid verified media identity or format");
            r.size = static_cast<u64>(size);
        }
        r.shared_source = tolerant_string(*t, "shared_source");
        r.input_only = tolerant_bool(*t, "input_only", false);
        r.hidden = tolerant_bool(*t, "hidden", false);
        r.default_path = tolerant_string(*t, "default");
        const bool folder = r.format == "folder" || r.format == "directory";
        // A default is for plain content shipped in the package, so it excludes a digest, an
        // input-only resource and a shared source. A folder resource may default to textures/base,
        // but a file that also declares a sha256 may not have a default.
        if (!r.default_path.empty() &&
            (!is_safe_relative_path(r.default_path) || !r.sha256.empty() || r.input_only ||
             !r.shared_source.empty() || !(r.format == "file" || folder)))
            fail("resource default must be a safe package-relative file or folder");
        // hidden alone is enough to need format_version 9, even with no input or shared source.
        const bool source_binding = r.input_only || r.hidden || !r.shared_source.empty();
        if (source_binding && p.format_version < 9) fail("source bindings require format_version 9");
        // shared_source requires input_only, and the next check makes input_only require a
        // preparer, so a shared source needs a preparer too.
        if (!r.shared_source.empty() && (!valid_mod_id(r.shared_source) || !r.input_only))
            fail("shared_source requires an input resource and valid id");
        if (r.input_only && p.prepare.empty()) fail("source inputs require a trusted preparer");
        if (!declared(p, r.feature)) fail("resource references unknown feature");
        // Uniqueness is per feature: two features may each have a resource with the id disc.
        const bool taken = std::any_of(p.resources.begin(), p.resources.end(), [&](const ModResource& other) {
            return other.feature == r.feature && other.id == r.id;
        });
        if (!valid_mod_id(r.id) || taken) fail("invalid or duplicate resource id");
        if (r.label.empty()) fail("resource label is empty");
        // Verified resources were already held to three formats above; this test catches an
        // unknown format on the others, where a folder is also allowed.
        if (!(r.format == "file" || folder || r.format == "n64-rom" || r.format == "psx-disc"))
            fail("unsupported resource format");
        p.resources.push_back(std::move(r));
    }
}

}  // namespace KelvaneV4::manifest
