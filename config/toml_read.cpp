#include "config/toml_read.h"

#include "config/config_read.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

namespace fs = std::filesystem;

namespace {

constexpr const char* OPEN_ERROR = "toml::parse: file open error -> ";
constexpr const char* TOO_LARGE = "file is too large";
constexpr const char* TOO_DEEP = "nesting is too deep";

[[noreturn]] void fail_open(const fs::path& path) {
    throw std::runtime_error(OPEN_ERROR + path.string());
}

[[noreturn]] void fail_parse(const char* text) {
    throw toml::syntax_error(text, toml::source_location());
}

// Index just past the closing quote of a string that starts at i (one quote
// or three), or text.size() when it is not closed. Basic strings ("...")
// honour backslash escapes; literal strings ('...') do not. A one-line string
// also ends at the line's end: the parser refuses it there and stops.
size_t skip_string(std::string_view text, size_t i) {
    const char quote = text[i];
    const bool escapes = quote == '"';
    const bool multi = text.compare(i, 3, std::string(3, quote)) == 0;
    i += multi ? 3 : 1;
    while (i < text.size()) {
        const char c = text[i];
        if (escapes && c == '\\') {
            i += 2;
            continue;
        }
        if (!multi && c == '\n') return i;
        if (c == quote) {
            if (!multi) return i + 1;
            if (text.compare(i, 3, std::string(3, quote)) == 0) {
                i += 3;
                // Up to two more quotes belong to the content before the closing three.
                for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
                return i;
            }
        }
        ++i;
    }
    return text.size();
}

// Nesting deeper than the limit, outside strings and comments: arrays and
// inline tables, and dotted keys (a.b.c), whose every part opens a table. A
// value holds at most one dot (a float, a time), so a run of more dots between
// two separators is a key. Table headers open and close a bracket or two on
// their own line.
bool nesting_too_deep(std::string_view text, int limit) {
    int depth = 0;
    int dots = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#') {
            const size_t eol = text.find('\n', i);
            i = eol == std::string_view::npos ? text.size() : eol;
            continue;
        }
        if (c == '"' || c == '\'') {
            i = skip_string(text, i);
            continue;
        }
        if (c == '.') {
            if (++dots > limit) return true;
        } else if (c == '=' || c == ',' || c == '\n' || c == '[' || c == ']' || c == '{' || c == '}') {
            dots = 0;
        }
        if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        ++i;
    }
    return false;
}

// The first byte that does not begin or continue a well-formed UTF-8
// sequence (no overlong forms, surrogates or code points above U+10FFFF), or
// text.size(). TOML text is UTF-8, and the library reads past the end of its
// buffer on some malformed sequences, so they never reach it.
size_t first_invalid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b < 0x80) n = 1;
        else if (b >= 0xC2 && b <= 0xDF) n = 2;
        else if (b == 0xE0) n = 3, lo = 0xA0;
        else if (b == 0xED) n = 3, hi = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF) n = 3;
        else if (b == 0xF0) n = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) n = 4;
        else if (b == 0xF4) n = 4, hi = 0x8F;
        else return i;
        if (n > text.size() - i) return i;
        for (size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return i;
        }
        i += n;
    }
    return text.size();
}

// "line L, column C: invalid UTF-8 (byte 0xNN)" for the byte at `at`, the
// column counted in bytes.
[[noreturn]] void fail_utf8(std::string_view text, size_t at) {
    const size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t column = at - (line_start == std::string_view::npos || at == 0 ? 0 : line_start + 1) + 1;
    const size_t line = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) + 1;
    char message[96];
    std::snprintf(message, sizeof message, "line %zu, column %zu: invalid UTF-8 (byte 0x%02X)", line, column,
                  static_cast<unsigned>(static_cast<unsigned char>(text[at])));
    fail_parse(message);
}

}  // namespace

toml::value config_toml_parse_text(std::string text, const std::string& name) {
    if (const size_t bad = first_invalid_utf8(text); bad < text.size()) fail_utf8(text, bad);
    if (nesting_too_deep(text, CONFIG_TOML_MAX_NESTING)) fail_parse(TOO_DEEP);
    std::istringstream stream(std::move(text));
    return toml::parse(stream, name);
}

toml::value config_toml_parse_file(const fs::path& path, size_t max_bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) fail_open(path);
    std::ifstream file(path, std::ios::binary);
    if (!file.good()) fail_open(path);
    // One byte more than the bound tells a file that is too large.
    std::string text(max_bytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) fail_open(path);
    const auto got = static_cast<size_t>(file.gcount());
    if (got > max_bytes) fail_parse(TOO_LARGE);
    text.resize(got);
    return config_toml_parse_text(std::move(text), path.string());
}

ConfigDescriptionFile config_open_description(const fs::path& path, const char* not_found_format) {
    ConfigDescriptionFile file;
    file.path = path.is_absolute() ? path : fs::absolute(path);
    if (!fs::exists(file.path)) config_fail(fmt::runtime(not_found_format), file.path.string());
    file.project_root = config_find_project_root(file.path);
    try {
        file.root = config_toml_parse_file(file.path);
    } catch (const toml::syntax_error& e) {
        config_fail("TOML syntax error in {}: {}", file.path.string(), e.what());
    }
    return file;
}

u32 config_get_hex(const toml::value& table, const char* key, const char* label) {
    return config_parse_hex_field(config_get_string(table, key), label);
}

void config_append_hex_list(const toml::value& table, const char* key, const char* label,
                            std::vector<u32>& out) {
    for (const std::string& text : config_get_string_list(table, key))
        out.push_back(config_parse_hex_field(text, label));
}

s64 config_get_int_in(const toml::value& table, const char* key, s64 lo, s64 hi,
                      const char* message) {
    const s64 value = config_get_int(table, key);
    if (value < lo || value > hi) config_fail(fmt::runtime(message), value);
    return value;
}

s32 config_get_choice(const toml::value& table, const char* key,
                      std::span<const ConfigChoice> choices, const char* message) {
    const std::string text = config_get_string(table, key);
    for (const ConfigChoice& choice : choices)
        if (text == choice.word) return choice.code;
    config_fail(fmt::runtime(message), text);
}
