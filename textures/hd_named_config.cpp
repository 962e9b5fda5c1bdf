// A hash-named pack's config.yaml: flat "Key: value" lines and one block of
// aliases. Not general YAML; whatever the reader does not accept becomes a
// note on the pack and the setting keeps its default.
#include "textures/hd_named_state.h"

#include "textures/hd_path.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr u64 kMaxConfigBytes = 0x100000;
constexpr size_t kMaxLineLength = 4096;
constexpr u64 kMiB = 0x100000;
constexpr u64 kMaxCacheBytes = 64 * kMiB;

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Takes a copy of the text to fold ASCII capitals. *out is untouched when the word is not
// recognised, so the caller keeps its default.
bool parse_bool(std::string text, bool* out) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (text == "1" || text == "true" || text == "yes" || text == "on") {
        *out = true;
        return true;
    }
    if (text == "0" || text == "false" || text == "no" || text == "off") {
        *out = false;
        return true;
    }
    return false;
}

// Ties a key to a member of HdPackConfig, so a new 16-bit setting needs only a table row.
struct IntKey {
    const char* name;
    u16 HdPackConfig::*field;
};
constexpr IntKey kIntKeys[] = {
    {"MaxVRAMWriteSplits", &HdPackConfig::max_vram_write_splits},
    {"MaxVRAMWriteCoalesceWidth", &HdPackConfig::max_vram_write_coalesce_width},
    {"MaxVRAMWriteCoalesceHeight", &HdPackConfig::max_vram_write_coalesce_height},
    {"DumpTextureWidthThreshold", &HdPackConfig::dump_texture_width_threshold},
    {"DumpTextureHeightThreshold", &HdPackConfig::dump_texture_height_threshold},
    {"DumpVRAMWriteWidthThreshold", &HdPackConfig::dump_vram_write_width_threshold},
    {"DumpVRAMWriteHeightThreshold", &HdPackConfig::dump_vram_write_height_threshold},
};

struct BoolKey {
    const char* name;
    bool HdPackConfig::*field;
};
constexpr BoolKey kBoolKeys[] = {
    {"DumpTexturePages", &HdPackConfig::dump_texture_pages},
    {"DumpFullTexturePages", &HdPackConfig::dump_full_texture_pages},
    {"DumpTextureForceAlphaChannel", &HdPackConfig::dump_texture_force_alpha_channel},
    {"DumpVRAMWriteForceAlphaChannel", &HdPackConfig::dump_vram_write_force_alpha_channel},
    {"DumpC16Textures", &HdPackConfig::dump_c16_textures},
    {"ReducePaletteRange", &HdPackConfig::reduce_palette_range},
    {"ConvertCopiesToWrites", &HdPackConfig::convert_copies_to_writes},
    {"ReplacementScaleLinearFilter", &HdPackConfig::replacement_scale_linear_filter},
};

// Sets a top-level key; false when the key is not one of the settings.
bool apply_setting(HdNamedPack* pack, const std::string& key, const std::string& value) {
    HdPackConfig& config = pack->config;
    for (const IntKey& k : kIntKeys) {
        if (key != k.name) continue;
        u64 v = 0;
        if (hd_parse_decimal(value, 0xFFFF, &v))
            config.*k.field = static_cast<u16>(v);
        else
            hd_pack_note(pack, "invalid config.yaml integer: " + key);
        return true;
    }
    for (const BoolKey& k : kBoolKeys) {
        if (key != k.name) continue;
        bool v = false;
        if (parse_bool(value, &v))
            config.*k.field = v;
        else
            hd_pack_note(pack, "invalid config.yaml boolean: " + key);
        return true;
    }
    // The first key is a number of entries, the other two are sizes in MiB; the pointer also tells
    // below which conversion applies.
    u64* cache = key == "MaxHashCacheEntries"            ? &config.max_hash_cache_entries
                 : key == "MaxHashCacheVRAMUsageMB"      ? &config.max_hash_cache_bytes
                 : key == "MaxReplacementCacheVRAMUsage" ? &config.max_replacement_cache_bytes
                                                         : nullptr;
    if (!cache) return false;
    u64 v = 0;
    // With 0xFFFFFFFF as the limit, v * kMiB stays below 2^52 and cannot wrap in 64 bits. Large
    // values are clamped without a note: 32 becomes 33554432 bytes, 128 becomes the 64 MiB
    // maximum.
    if (!hd_parse_decimal(value, 0xFFFFFFFF, &v))
        hd_pack_note(pack, "invalid config.yaml cache limit: " + key);
    else if (cache == &config.max_hash_cache_entries)
        *cache = std::min<u64>(v, 4096);
    else
        *cache = std::min(v * kMiB, kMaxCacheBytes);
    return true;
}

bool is_alias_path(const fs::path& path) {
    // The path is later joined to replacements_dir with operator/, which discards the left side
    // when the right one is absolute.
    if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory() ||
        hd_path_is_absolute(path))
        return false;
    // Whole components are compared, so a/../b.png is refused while a..b.png is accepted.
    for (const fs::path& part : path)
        if (part == "..") return false;
    return hd_is_image_extension(path);
}

void apply_alias(HdNamedPack* pack, const std::string& key, const std::string& value) {
    HdReplacementKey parsed;
    // The key has to parse as a pack file name without its extension, since the alias enters the
    // index under that key.
    if (!hd_parse_pack_file_name(key.c_str(), &parsed)) {
        hd_pack_note(pack, "invalid alias key");
        return;
    }
    const fs::path relative(value);
    if (!is_alias_path(relative)) {
        hd_pack_note(pack, "unsupported alias path");
        return;
    }
    const fs::path target = pack->replacements_dir / relative;
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) {
        hd_pack_note(pack, "alias target missing");
        return;
    }
    // A name already indexed keeps its entry and the alias is passed over without a note. The
    // lookup uses the name formatted afresh, so the case of the hex digits in the file makes no
    // difference.
    if (pack->name_index.count(hd_replacement_name_string(&parsed)) == 0) hd_pack_add_entry(pack, &parsed, target);
}

// A final newline adds no empty line, but blank lines inside the text are kept, so i + 1 in the
// caller really is the next line. Carriage returns stay and are trimmed later.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Spaces and tabs that begin the line.
size_t indentation(const std::string& line) {
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

}  // namespace

std::string hd_trim_space(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string hd_yaml_scalar(const std::string& text) {
    const std::string t = hd_trim_space(text);
    // Quotes are handled before comments, so a " #" inside a fully quoted value survives. The size
    // test keeps a lone quote from counting as both ends. Escapes are not interpreted.
    if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0]) return t.substr(1, t.size() - 2);
    // A # starts a comment only after a space: a#b.png stays whole, a.png #old becomes a.png.
    if (const size_t comment = t.find(" #"); comment != std::string::npos) return hd_trim_space(t.substr(0, comment));
    return t;
}

void hd_pack_read_config(HdNamedPack* pack) {
    const fs::path path = fs::path(pack->root) / "config.yaml";
    std::error_code ec;
    // A pack without a config.yaml is normal: it keeps the defaults and gets no note.
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec || size > kMaxConfigBytes) {
        hd_pack_note(pack, "config.yaml exceeds 1 MiB");
        return;
    }
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return;
        text.resize(static_cast<size_t>(size));
        in.read(text.data(), static_cast<std::streamsize>(size));
        // The file may have shrunk since its size was taken; cutting to the bytes really read
        // keeps the zero padding out of the parser.
        text.resize(static_cast<size_t>(in.gcount()));
    }
    const std::vector<std::string> lines = split_lines(text);
    // True while the lines belong to the Aliases block. It carries over from line to line, so
    // blank lines and comments do not end the block.
    bool aliases = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& raw = lines[i];
        const std::string line = hd_trim_space(raw);
        if (line.empty() || line[0] == '#') continue;
        // Tested after the skip above, so a long comment line gives no note.
        if (raw.size() > kMaxLineLength) {
            hd_pack_note(pack, "oversized config.yaml line");
            continue;
        }
        // Only the first colon separates, so a value may contain more of them.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            hd_pack_note(pack, "unsupported config.yaml syntax");
            continue;
        }
        const std::string key = hd_yaml_scalar(line.substr(0, colon));
        std::string value = hd_yaml_scalar(line.substr(colon + 1));
        if (indentation(raw) > 0) {
            if (!aliases) {
                hd_pack_note(pack, "unsupported nested config.yaml option: " + key);
                continue;
            }
            // A key followed by | with dir/a.png indented by four on the next line gives the value
            // dir/a.png. That line is only trimmed, so quotes and # in it are kept as part of the
            // path.
            if (value == "|" || value == "|-" || value == ">" || value == ">-") {
                // The value is the next line, indented by at least four.
                const bool has_next = i + 1 < lines.size();
                const std::string next = has_next ? hd_trim_space(lines[i + 1]) : std::string();
                // When the next line is refused it is not consumed, and the loop reads it as a
                // line of its own. An empty line is taken as an empty value, which apply_alias
                // then rejects with a note.
                if (!has_next || (!next.empty() && indentation(lines[i + 1]) < 4)) {
                    hd_pack_note(pack, "unsupported alias block");
                    continue;
                }
                // Consumes the value line so that the loop does not parse it as another key.
                ++i;
                value = next;
            }
            apply_alias(pack, key, value);
            continue;
        }
        // Each unindented key sets this anew, so the next top-level key ends the alias block. A
        // value on the Aliases line itself is ignored.
        aliases = key == "Aliases";
        if (!aliases && !apply_setting(pack, key, value))
            hd_pack_note(pack, "unsupported config.yaml option: " + key);
    }
}
