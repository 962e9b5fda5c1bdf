// What the stages of the manifest reader share: the rule failure that ends
// reading, the key kinds (required, optional, tolerant), and one entry per
// stage. Required and optional keys of another TOML type raise the library's
// own error; a tolerant key of another type takes its default.
#pragma once

#include <toml.hpp>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "mods/package.h"

namespace KelvaneV4::manifest {

// A broken rule of the format; its text is the message behind "<path>: ".
struct RuleError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& message);

std::string required_string(const toml::value& table, const char* key);
s64 required_int(const toml::value& table, const char* key);
bool required_bool(const toml::value& table, const char* key);
std::string optional_string(const toml::value& table, const char* key, const std::string& fallback = {});
std::string tolerant_string(const toml::value& table, const char* key, const std::string& fallback = {});
s64 tolerant_int(const toml::value& table, const char* key, s64 fallback);
bool tolerant_bool(const toml::value& table, const char* key, bool fallback);
// An optional array of tables: empty when the key is missing.
std::vector<const toml::value*> table_array(const toml::value& table, const char* key);
// The table under the key, which must be a table.
const toml::value& sub_table(const toml::value& table, const char* key);
// Fails with "<what> has unknown field: <key>" for the byte-wise first key
// outside the allowed ones.
void check_allowed_keys(const toml::value& table, std::initializer_list<const char*> allowed, const char* what);

// Hex text: blanks and '_' skipped, then pairs of hex digits. An empty text
// gives no bytes.
bool parse_hex_bytes(const std::string& text, std::vector<u8>& out);

// The integer option (feature, id), or null.
const ModOption* find_integer_option(const ModPackage& package, const std::string& feature, const std::string& id);

// Reads when_option/when_value and the "when" table of an entry into out,
// each condition checked against the options of the feature. Messages begin
// with the entry's name.
void read_conditions(const toml::value& table, const ModPackage& package, const std::string& feature,
                     ModConditionMap& out, const std::string& entry);

// The stages after the header, in reading order. feature_style: the
// manifest has a "feature" key.
void read_features(const toml::value& root, ModPackage& package, bool feature_style);
void read_options(const toml::value& root, ModPackage& package, bool feature_style);
void read_resources(const toml::value& root, ModPackage& package, bool feature_style);
void read_constraints(const toml::value& root, ModPackage& package);
void read_requirements(const toml::value& root, ModPackage& package, bool feature_style);
void read_patches(const toml::value& root, ModPackage& package, bool feature_style);
void read_overlays(const toml::value& root, ModPackage& package, bool feature_style);
void read_plugins(const toml::value& root, ModPackage& package, bool feature_style);
void read_derived_discs(const toml::value& root, ModPackage& package, bool feature_style);

}  // namespace KelvaneV4::manifest
