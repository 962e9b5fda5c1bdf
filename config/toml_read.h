// Reading TOML files through toml11: the one place that opens and parses a
// configuration file, the opening steps of description files, and the typed
// key look-ups the readers share. Look-ups raise the library's own errors (key
// not found, wrong type); the readers' own checks raise std::runtime_error.
#pragma once

#include <toml.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/types.h"

// Bounds that keep a hostile file from exhausting memory or the stack: the
// library parses arrays and inline tables recursively.
inline constexpr size_t CONFIG_TOML_MAX_BYTES = size_t{1} << 20;
inline constexpr int CONFIG_TOML_MAX_NESTING = 64;

// Reads the file and parses it under the path's name. A path that is not a
// regular file, or that cannot be read, raises std::runtime_error
// "toml::parse: file open error -> <path>". A file above max_bytes, or nesting
// arrays and inline tables deeper than CONFIG_TOML_MAX_NESTING, raises
// toml::syntax_error ("file is too large", "nesting is too deep", or "line
// L, column C: invalid UTF-8 (byte 0xNN)" for text that is not UTF-8), as a
// malformed file does.
toml::value config_toml_parse_file(const std::filesystem::path& path,
                                   size_t max_bytes = CONFIG_TOML_MAX_BYTES);

// Parses TOML text under a source name with the same bounds.
toml::value config_toml_parse_text(std::string text, const std::string& name);

// A description file (the game description, a BIOS profile) after its
// opening steps.
struct ConfigDescriptionFile {
    std::filesystem::path path;          // the given path made absolute
    std::filesystem::path project_root;  // config_find_project_root(path)
    toml::value root;
};

// Makes the path absolute; raises not_found_format (one "{}" for the path)
// when nothing exists there; finds the project root; parses the file and turns
// a syntax error into "TOML syntax error in <path>: <library text>". Other
// errors pass through unchanged.
ConfigDescriptionFile config_open_description(const std::filesystem::path& path,
                                              const char* not_found_format);

// Raises std::runtime_error with a formatted message.
template <typename... Args>
[[noreturn]] void config_fail(fmt::format_string<Args...> format, Args&&... args) {
    throw std::runtime_error(fmt::format(format, std::forward<Args>(args)...));
}

// Typed look-ups of a key of a table.
inline s64 config_get_int(const toml::value& table, const char* key) {
    return toml::find<toml::integer>(table, key);
}
inline bool config_get_bool(const toml::value& table, const char* key) {
    return toml::find<toml::boolean>(table, key);
}
inline std::string config_get_string(const toml::value& table, const char* key) {
    return toml::find<std::string>(table, key);
}
inline std::vector<std::string> config_get_string_list(const toml::value& table, const char* key) {
    return toml::find<std::vector<std::string>>(table, key);
}
// The key's integer when it lies in lo..hi; otherwise raises the message, whose
// "{}", when it has one, shows the value in decimal.
s64 config_get_int_in(const toml::value& table, const char* key, s64 lo, s64 hi,
                      const char* message);

// A string key that must be one of the words (exact case): returns the word's
// code, else raises the message, whose "{}", when it has one, shows the text.
struct ConfigChoice {
    const char* word;
    s32 code;
};
s32 config_get_choice(const toml::value& table, const char* key,
                      std::span<const ConfigChoice> choices, const char* message);

// A hex string, parsed with config_parse_hex_field under the label.
u32 config_get_hex(const toml::value& table, const char* key, const char* label);
// A list of hex strings, each parsed under the same label, appended in order.
void config_append_hex_list(const toml::value& table, const char* key, const char* label,
                            std::vector<u32>& out);
