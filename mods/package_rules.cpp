/*
 * Judges the texts and ids of a mod package by value: the code keeps no state of its own, and a
 * bad input comes back as false, null, nullopt or an invalid record. Version checks form a chain,
 * where parse_semver splits a text, compare_versions orders two of them and version_satisfies
 * applies a requirement on top. Option checks rest on parse_canonical_int, which both the
 * single-value test and the ordering test use to read integers. The remaining functions are
 * separate lookups and filters.
 */
#include "mods/package_rules.h"

#include <charconv>
#include <string>

namespace KelvaneV4 {

// The result points into the package, so it must not outlive the package or a change to its
// feature list.
const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id) {
    for (const ModFeature& f : package.features)
        if (f.id == feature_id) return &f;
    return nullptr;
}

// Both ids must match, because two features may each own an option with the same id.
const ModOption* find_option(const ModPackage& package, const std::string& feature_id,
                             const std::string& option_id) {
    for (const ModOption& o : package.options)
        if (o.feature == feature_id && o.id == option_id) return &o;
    return nullptr;
}

bool valid_mod_id(std::string_view id) {
    // The empty test comes first because front() and back() need at least one character. Dots
    // inside are not restricted, so "a..b" passes while ".." fails.
    if (id.empty() || id.size() > 96 || id.front() == '.' || id.back() == '.') return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool url_is_http(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

namespace {

// One or more ASCII digits, at most 2^63 - 1.
bool read_version_number(std::string_view digits, s64& out) {
    if (digits.empty()) return false;
    // from_chars would accept a leading '-' for a signed type, so this loop is what keeps negative
    // numbers out.
    for (const char c : digits)
        if (c < '0' || c > '9') return false;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
}

int sign_of(int v) { return (v > 0) - (v < 0); }

int compare_bytes(std::string_view a, std::string_view b) { return sign_of(a.compare(b)); }

}  // namespace

SemanticVersion parse_semver(std::string_view text) {
    SemanticVersion v;
    // The pre-release is cut off before any dot is sought, so the dots in "1.2.3-rc.1" after the
    // dash do not count as version parts.
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        v.prerelease = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    const size_t dot1 = text.find('.');
    // An early return leaves valid false but may leave earlier fields filled, so callers must test
    // valid before using the numbers.
    if (dot1 == std::string_view::npos || !read_version_number(text.substr(0, dot1), v.major)) return v;
    const size_t dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || !read_version_number(text.substr(dot1 + 1, dot2 - dot1 - 1), v.minor))
        return v;
    const std::string_view rest = text.substr(dot2 + 1);
    const size_t dot3 = rest.find('.');
    if (!read_version_number(rest.substr(0, dot3), v.patch)) return v;
    v.valid = dot3 == std::string_view::npos || dot3 + 1 == rest.size();
    return v;
}

int compare_versions(std::string_view a, std::string_view b) {
    const SemanticVersion va = parse_semver(a), vb = parse_semver(b);
    // One malformed side is enough to make the whole comparison byte-wise.
    if (!va.valid || !vb.valid) return compare_bytes(a, b);
    if (va.major != vb.major) return va.major < vb.major ? -1 : 1;
    if (va.minor != vb.minor) return va.minor < vb.minor ? -1 : 1;
    if (va.patch != vb.patch) return va.patch < vb.patch ? -1 : 1;
    if (va.prerelease.empty() != vb.prerelease.empty()) return va.prerelease.empty() ? 1 : -1;
    return compare_bytes(va.prerelease, vb.prerelease);
}

bool version_satisfies(std::string_view version, std::string_view requirement) {
    if (requirement.empty()) return true;
    // The two-character operators must be tested before ">" and "<", or ">=1.0.0" would be read as
    // ">" with the operand "=1.0.0".
    if (requirement.starts_with(">=")) return compare_versions(version, requirement.substr(2)) >= 0;
    if (requirement.starts_with("<=")) return compare_versions(version, requirement.substr(2)) <= 0;
    if (requirement == "*") return true;
    if (requirement.starts_with(">")) return compare_versions(version, requirement.substr(1)) > 0;
    if (requirement.starts_with("<")) return compare_versions(version, requirement.substr(1)) < 0;
    if (requirement.starts_with("^")) {
        const std::string_view rest = requirement.substr(1);
        const SemanticVersion have = parse_semver(version), want = parse_semver(rest);
        // "^1.2.0" accepts 1.9.3 but refuses 2.0.0 (other major) and 1.1.9 (lower). Unlike the
        // other operators, it has no byte-wise fallback for malformed versions.
        return have.valid && want.valid && have.major == want.major && compare_versions(version, rest) >= 0;
    }
    return version == requirement;
}

bool is_safe_relative_path(std::string_view text) {
    if (text.empty() || text.size() > 512) return false;
    if (text[0] == '/' || text[0] == '\\') return false;
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // Tested by hand because a POSIX path treats "C:" as an ordinary name.
    if (text.size() >= 2 && is_letter(text[0]) && text[1] == ':') return false;
    std::string generic(text);
    // On POSIX a backslash is not a separator, so without this "..\x" would be one
    // harmless-looking element.
    for (char& c : generic)
        if (c == '\\') c = '/';
    // A trailing separator iterates as an empty last element.
    for (const std::filesystem::path& element : std::filesystem::path(generic).lexically_normal()) {
        const std::string& e = element.native();
        // Normalising has already folded inner steps: "a/../b" is judged as "b" and passes, "a/.."
        // becomes "." and fails, and "../a" keeps its ".." and fails.
        if (e.empty() || e == "." || e == "..") return false;
    }
    return true;
}

std::optional<s64> parse_canonical_int(std::string_view text) {
    s64 value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars alone would take "007" or "-0"; rendering the number back gives "7" and "0",
    // which differ from the text and are refused.
    if (ec != std::errc() || end != text.data() + text.size() || std::to_string(value) != text) return std::nullopt;
    return value;
}

namespace {

// (value - min) is a whole number of steps. Computed in 128 bits: manifest
// values span the whole signed 64-bit range.
bool on_step_grid(s64 value, s64 min, s64 step) {
    // Also keeps a zero step away from the remainder below.
    if (step < 1) return false;
    // The cast must precede the subtraction: the lowest min with the highest value is 2^64 - 1
    // apart, which overflows s64.
    const __int128 distance = static_cast<__int128>(value) - min;
    return distance % step == 0;
}

}  // namespace

bool option_value_valid(const ModOption& option, std::string_view value) {
    switch (option.type) {
    case ModOptionType::Boolean: return value == "true" || value == "false";
    case ModOptionType::Choice:
        for (const ModOptionChoice& c : option.choices)
            if (c.value == value) return true;
        return false;
    case ModOptionType::Integer: {
        const std::optional<s64> v = parse_canonical_int(value);
        // The grid starts at min, not at zero: with min 5, max 30 and step 10 the values 5, 15 and
        // 25 pass, while 30 is in range but off the grid.
        return v && *v >= option.min && *v <= option.max && on_step_grid(*v, option.min, option.step);
    }
    }
    return false;
}

// Comparing neighbours is enough because the order is transitive; fewer than two options hold
// trivially. A constraint of another kind gives false without touching *error.
bool ordered_integer_satisfied(const ModPackage& package, const ModConstraint& constraint,
                               const ModOptionValueGetter& value_of, std::string* error) {
    if (constraint.kind != ModConstraintKind::OrderedInteger) return false;
    // Messages show the option's label, or its id when the package has no such option.
    const auto name_of = [&](const std::string& id) {
        const ModOption* option = find_option(package, constraint.feature, id);
        return option ? option->label : id;
    };
    const bool nondecreasing = constraint.direction == ModOrderDirection::Nondecreasing;
    for (size_t i = 1; i < constraint.options.size(); ++i) {
        const std::string& previous = constraint.options[i - 1];
        const std::string& next = constraint.options[i];
        const std::optional<s64> a = parse_canonical_int(value_of(previous));
        const std::optional<s64> b = a ? parse_canonical_int(value_of(next)) : std::nullopt;
        if (!a || !b) {
            if (error) *error = "constraint references a non-integer value";
            return false;
        }
        // Equal neighbours pass in both directions. For nondecreasing values 10, 20, 15 the first
        // pair passes and the second fails, so the message names the last two options.
        if (nondecreasing ? *a <= *b : *a >= *b) continue;
        if (error)
            *error = name_of(previous) +
                     (nondecreasing ? " must be less than or equal to " : " must be greater than or equal to ") +
                     name_of(next);
        return false;
    }
    return true;
}

const char* mod_channel_name(s32 code) {
    switch (code) {
    case 1: return "experimental";
    case 2: return "developer";
    default: return "stable";
    }
}

// Matching is exact and case-sensitive. An unknown name gives nullopt rather than the "stable"
// fallback that mod_channel_name uses for codes.
std::optional<ModChannel> mod_channel_from_name(std::string_view name) {
    if (name == "stable") return ModChannel::Stable;
    if (name == "experimental") return ModChannel::Experimental;
    if (name == "developer") return ModChannel::Developer;
    return std::nullopt;
}

}  // namespace KelvaneV4
