// Rules about the texts of a mod package that the manifest reader, the
// selection logic and the installer share: ids, URLs, semantic versions and
// version requirements, package-relative paths, option values, the order of
// ordered-integer options, and channel names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mods/package.h"

namespace KelvaneV4 {

// Stores the reason in *error when the caller asked for it and answers false,
// so that a check reads `return refuse(error, "...");`.
inline bool refuse(std::string* error, std::string reason) {
    if (error) *error = std::move(reason);
    return false;
}

// Package, feature, option, resource, plug-in and provider ids: 1 to 96 bytes
// of a-z, 0-9, '-', '.', '_', neither starting nor ending with '.'.
bool valid_mod_id(std::string_view id);
// The text starts with "https://" or "http://" (nothing else is checked).
bool url_is_http(std::string_view url);

struct SemanticVersion {
    s64 major = 0;
    s64 minor = 0;
    s64 patch = 0;
    std::string prerelease;  // everything after the first '-'
    bool valid = false;
};

// MAJOR.MINOR.PATCH of decimal digits (leading zeros allowed, each at most
// 2^63 - 1), an optional single trailing '.', then optionally '-' and any
// pre-release text.
SemanticVersion parse_semver(std::string_view text);
// Negative, zero or positive. Semantic versions compare numerically, a
// release above its pre-releases; any other pair compares byte-wise.
int compare_versions(std::string_view a, std::string_view b);
// Requirement forms: "" and "*" (any), ">=", "<=", ">", "<", "^" (same major,
// not lower), otherwise the exact text.
bool version_satisfies(std::string_view version, std::string_view requirement);

// 1 to 512 bytes, relative, no drive, and no "..", "." or empty element once
// lexically normalised ('/' and '\' both separate).
bool is_safe_relative_path(std::string_view path);

// The whole text as a signed 64-bit decimal number whose decimal rendering is
// the text itself (no '+', no leading zeros, no blanks).
std::optional<s64> parse_canonical_int(std::string_view text);
// Whether the option can take the value text.
bool option_value_valid(const ModOption& option, std::string_view value);

// The values of an ordered-integer constraint's options, in order, through
// the getter (option id -> value text). False on the first pair out of order
// (with "<label> must be less than or equal to <label>" or "... greater ...")
// or that is not an integer ("constraint references a non-integer value").
using ModOptionValueGetter = std::function<std::string(const std::string& option_id)>;
bool ordered_integer_satisfied(const ModPackage& package, const ModConstraint& constraint,
                               const ModOptionValueGetter& value_of, std::string* error);

// "experimental" for 1, "developer" for 2, "stable" for every other code.
const char* mod_channel_name(s32 code);
std::optional<ModChannel> mod_channel_from_name(std::string_view name);

}  // namespace KelvaneV4
