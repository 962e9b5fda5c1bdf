// The manifest reader as a whole and its first stage: the key kinds, the
// header (identity, links, targets, dependencies, conflicts) and the order in
// which the later stages run.
#include <algorithm>

#include "config/toml_read.h"
#include "mods/manifest_stages.h"
#include "mods/package_manager.h"
#include "mods/package_rules.h"

namespace KelvaneV4 {

namespace manifest {

// Never returns. Callers rely on this: they use an optional or pointer right after a failed test
// without an else branch.
void fail(const std::string& message) { throw RuleError(message); }

// toml::find throws when the key is missing or has another type, so these three need no checks of
// their own; read_manifest turns the exception into its error text.
std::string required_string(const toml::value& table, const char* key) { return toml::find<std::string>(table, key); }
s64 required_int(const toml::value& table, const char* key) { return toml::find<toml::integer>(table, key); }
bool required_bool(const toml::value& table, const char* key) { return toml::find<toml::boolean>(table, key); }

// Only absence is forgiven: a key that is present with the wrong type still throws, unlike in the
// tolerant readers below.
std::string optional_string(const toml::value& table, const char* key, const std::string& fallback) {
    return table.contains(key) ? required_string(table, key) : fallback;
}

// The tolerant readers treat a value of the wrong type like a missing key. For tolerant_int, order
// = "3" or order = 3.0 gives the fallback instead of an error.
std::string tolerant_string(const toml::value& table, const char* key, const std::string& fallback) {
    if (!table.contains(key)) return fallback;
    const toml::value& v = table.at(key);
    return v.is_string() ? v.as_string().str : fallback;
}

s64 tolerant_int(const toml::value& table, const char* key, s64 fallback) {
    if (!table.contains(key)) return fallback;
    const toml::value& v = table.at(key);
    return v.is_integer() ? v.as_integer() : fallback;
}

bool tolerant_bool(const toml::value& table, const char* key, bool fallback) {
    if (!table.contains(key)) return fallback;
    const toml::value& v = table.at(key);
    return v.is_boolean() ? v.as_boolean() : fallback;
}

// Returns pointers into the parsed tree, so they are valid only while that tree lives;
// read_manifest keeps root alive through all stages. A missing key gives an empty list, which lets
// callers loop without testing for it.
std::vector<const toml::value*> table_array(const toml::value& table, const char* key) {
    std::vector<const toml::value*> tables;
    if (!table.contains(key)) return tables;
    for (const toml::value& element : toml::find<toml::array>(table, key)) {
        element.as_table();  // raises the library's type error for anything else
        tables.push_back(&element);
    }
    return tables;
}

// Returns a reference into the caller's tree. The as_table call is there for its type error; its
// result is not needed.
const toml::value& sub_table(const toml::value& table, const char* key) {
    const toml::value& v = toml::find(table, key);
    v.as_table();
    return v;
}

void check_allowed_keys(const toml::value& table, std::initializer_list<const char*> allowed, const char* what) {
    // Keeps the alphabetically first unknown key, so the message does not depend on the table's
    // iteration order. With unknown keys b and a, it names a.
    const std::string* unknown = nullptr;
    for (const auto& [key, value] : table.as_table()) {
        const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; });
        if (!known && (!unknown || key < *unknown)) unknown = &key;
    }
    if (unknown) fail(std::string(what) + " has unknown field: " + *unknown);
}

// Returns false for a foreign character or an odd number of digits; out may then hold the bytes
// read so far. Empty text succeeds with no bytes, so callers that need data must test for that.
bool parse_hex_bytes(const std::string& text, std::vector<u8>& out) {
    out.clear();
    // Holds the first digit of a byte until its partner arrives; -1 means none is waiting. For 3C
    // the 3 is kept, then 3 << 4 | 12 gives 0x3C. Separators leave it alone, so they may even
    // split a byte.
    int high = -1;
    for (const char c : text) {
        if (c == '_' || c == ' ' || (c >= '\t' && c <= '\r')) continue;
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<u8>(high << 4 | digit));
            high = -1;
        }
    }
    return high < 0;
}

// A missing option and one of another type both give nullptr, so callers report them with one
// message.
const ModOption* find_integer_option(const ModPackage& package, const std::string& feature, const std::string& id) {
    const ModOption* option = find_option(package, feature, id);
    return option && option->type == ModOptionType::Integer ? option : nullptr;
}

namespace {

ModChannel read_channel(const toml::value& table) {
    const std::optional<ModChannel> channel = mod_channel_from_name(required_string(table, "channel"));
    if (!channel) fail("channel must be stable, experimental or developer");
    return *channel;
}

void read_header(const toml::value& root, ModPackage& p, const std::filesystem::path& manifest_path) {
    const s64 format_version = required_int(root, "format_version");
    // Versions outside 1 to 9 become 0 before the narrowing cast, since 4294967297 would otherwise
    // turn into 1. The refusal comes further down, after the basic fields have been read.
    p.format_version = format_version >= 1 && format_version <= 9 ? static_cast<u32>(format_version) : 0;
    p.id = required_string(root, "id");
    p.version = required_string(root, "version");
    p.name = required_string(root, "name");
    p.author = optional_string(root, "author");
    for (const toml::value* t : table_array(root, "author_link")) {
        ModAuthorLink link{required_string(*t, "name"), required_string(*t, "url")};
        // Compares with the links accepted so far, by exact name; the same URL may appear under
        // different names.
        const bool taken = std::any_of(p.author_links.begin(), p.author_links.end(),
                                       [&](const ModAuthorLink& l) { return l.name == link.name; });
        if (link.name.empty() || taken) fail("empty or duplicate author link name");
        if (!url_is_http(link.url)) fail("author link URL must use http or https");
        p.author_links.push_back(std::move(link));
    }
    p.description = optional_string(root, "description");
    p.license = optional_string(root, "license");
    p.source_name = optional_string(root, "source_name");
    p.source_url = optional_string(root, "source_url");
    if (!p.source_url.empty()) {
        if (!url_is_http(p.source_url)) fail("source URL must use http or https");
        // A link given without a name gets a default label, so a package with a source_url has a
        // source_name too.
        if (p.source_name.empty()) p.source_name = "Project page";
    }
    p.resolver = optional_string(root, "resolver", "declarative");
    p.save_compatibility = optional_string(root, "save_compatibility", "shared");
    if (root.contains("channel")) p.channel = read_channel(root);
    // The folder of the manifest is the base to which the overlay and derived-disc stages join
    // their file names.
    p.root = manifest_path.parent_path();

    if (p.format_version == 0) fail("unsupported format_version");
    if (!valid_mod_id(p.id)) fail("invalid package id");
    if (!parse_semver(p.version).valid) fail("invalid semantic version");
    if (p.name.empty()) fail("package name is empty");
    if (p.resolver != "declarative" && !p.resolver.starts_with("builtin:"))
        fail("resolver must be declarative or builtin:<id>");
    if (p.save_compatibility != "isolated" && p.save_compatibility != "shared")
        fail("save_compatibility must be shared or isolated");
    p.prepare = tolerant_string(root, "prepare");
    // An absent prepare is empty and skips both demands.
    if (!p.prepare.empty() && (p.format_version < 9 || !valid_mod_id(p.prepare)))
        fail("media preparation requires format_version 9 and a valid provider id");

    for (const toml::value* t : table_array(root, "target")) {
        // The hashes may be left out here and their form is not tested; read_overlays demands
        // disc_sha256 when the package has overlays.
        ModTarget target{required_string(*t, "game_id"), optional_string(*t, "exe_sha256"),
                         optional_string(*t, "disc_sha256")};
        if (target.game_id.empty()) fail("target game_id is empty");
        p.targets.push_back(std::move(target));
    }
    if (p.targets.empty()) fail("package has no [[target]] entries");

    for (const toml::value* t : table_array(root, "dependency")) {
        // A dependency without a version gets the star. The version text is stored without being
        // parsed here.
        ModDependency dependency{required_string(*t, "id"), optional_string(*t, "version", "*")};
        if (!valid_mod_id(dependency.id)) fail("invalid dependency id");
        p.dependencies.push_back(std::move(dependency));
    }
    if (root.contains("conflicts")) {
        // Throws when the value is not an array or an element is not a string, so the loop sees
        // plain strings.
        p.conflicts = toml::find<std::vector<std::string>>(root, "conflicts");
        for (const std::string& id : p.conflicts)
            if (!valid_mod_id(id)) fail("invalid conflict id");
    }
}

}  // namespace

}  // namespace manifest

// Returns true when all stages passed. On false, out may be partly filled and should not be used,
// and error, if given, holds the manifest path and the first failure.
bool ModPackageManager::read_manifest(const std::filesystem::path& manifest_path, ModPackage& out,
                                      std::string* error) {
    using namespace manifest;
    try {
        // Parsed before out is reset, so a file that does not parse leaves the caller's package
        // untouched.
        const toml::value root = config_toml_parse_file(manifest_path);
        out = ModPackage{};
        read_header(root, out, manifest_path);
        // The mere presence of the feature key decides the style for the whole manifest; the
        // stages that take the flag get this same value.
        const bool feature_style = root.contains("feature");
        // The order matters: patches, overlays and plugins look up features, and patches also look
        // up options, so both must be in out before them.
        read_features(root, out, feature_style);
        read_options(root, out, feature_style);
        read_resources(root, out, feature_style);
        read_constraints(root, out);
        read_requirements(root, out, feature_style);
        read_patches(root, out, feature_style);
        read_overlays(root, out, feature_style);
        read_plugins(root, out, feature_style);
        read_derived_discs(root, out, feature_style);
        return true;
    } catch (const std::exception& e) {
        // The caller may pass null for error when the yes or no is enough.
        if (error) *error = manifest_path.string() + ": " + e.what();
        return false;
    }
}

}  // namespace KelvaneV4
