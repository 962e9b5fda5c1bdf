// Per-game options: game_options.toml, the option table with its restore,
// lookup and save, the options file, and the diagnostics report.
#include "config/game_options.h"

#include "config/config_read.h"
#include "config/toml_read.h"
#include "core/memory/bus.h"
#include "diag/json_writer.h"
#include "platform/fs.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Lines of the options file are read in pieces of at most this many bytes.
constexpr int OPTIONS_LINE_BUFFER = 256;
constexpr const char* OPTIONS_HEADER = "# Persistent game options (issue #5). Written by the runtime on exit.";
// The views of one physical address (KUSEG, KSEG0, KSEG1) share their low 29 bits.
constexpr u32 PHYSICAL_ADDRESS_MASK = 0x1FFFFFFF;

// One option of the table. value means something only while loaded is 1. lo and hi are inclusive
// and are applied to values read from the file, not to what the game holds in memory.
struct GameOptionEntry {
    u32 addr;
    u8 size;  // 1 or 2
    char name[GAME_OPTIONS_NAME_MAX + 1];
    s32 lo;
    s32 hi;
    u8 loaded;
    u32 value;
};

// count is the master switch: while it is 0, lookup gives its fallback and save does nothing,
// whatever the other members still hold.
struct GameOptionTable {
    char path[GAME_OPTIONS_PATH_MAX + 1];
    int count;
    GameOptionEntry entries[GAME_OPTIONS_MAX];
    // Counters of the last restore.
    u8 restored;  // at least one value accepted, file read to its end
    u8 file_opened;
    int matched;
    int rejected;
    u8 version_rejected;
};

GameOptionTable g_table{};

void copy_cut(char* out, size_t capacity, const char* text) {
    std::snprintf(out, capacity, "%s", text ? text : "");
}

// Reads byte by byte, low byte first: 0x34 at addr and 0x12 at addr + 1 give 0x1234. The result is
// at most 0xFFFF, so once saved it fits the signed parse in option_value.
u32 current_value(const GameOptionEntry& e) {
    u32 value = mem_read8(e.addr) & 0xFF;
    if (e.size == 2) value |= (mem_read8(e.addr + 1) & 0xFF) << 8;
    return value;
}

// The value as a 32-bit strtol reads it: base 0, saturating at the signed
// 32-bit limits.
s32 option_value(const char* text) {
    // Parsing stops at the first character that cannot belong to the number, such as the newline
    // fgets keeps. Base 0 reads 0x10 as 16 and 010 as 8; text without a number gives 0, and
    // 3000000000 becomes 2147483647.
    const long long value = std::strtoll(text, nullptr, 0);
    if (value < INT32_MIN) return INT32_MIN;
    if (value > INT32_MAX) return INT32_MAX;
    return static_cast<s32>(value);
}

// The match is exact, so a space before the equals sign makes a key unknown. With equal names the
// first entry wins. Names cut by the restore still match, because the save writes the same cut
// form.
GameOptionEntry* find_by_name(std::string_view name) {
    for (int i = 0; i < g_table.count; ++i)
        if (name == g_table.entries[i].name) return &g_table.entries[i];
    return nullptr;
}

// Reads the options file into the table; false when a newer format stopped it.
bool read_options_file(std::FILE* file) {
    char line[OPTIONS_LINE_BUFFER];
    while (std::fgets(line, sizeof line, file)) {
        if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
        const char* equals = std::strchr(line, '=');
        if (!equals) continue;
        const std::string_view key(line, static_cast<size_t>(equals - line));
        const s32 value = option_value(equals + 1);
        if (key == "format_version") {
            // The version acts only from where its line stands: options above it have already been
            // stored, so the caller clears matched after false. A file without the line, or with 0
            // or 1, is read to its end.
            if (value >= 2) {
                g_table.version_rejected = 1;
                return false;
            }
            continue;
        }
        GameOptionEntry* entry = find_by_name(key);
        if (!entry) continue;
        // With bounds 0 to 3, a value of 5 adds one to rejected and leaves the entry as it was.
        // Both counters count lines, so an accepted key given twice adds two to matched and the
        // later value stays.
        if (value < entry->lo || value > entry->hi) {
            ++g_table.rejected;
            continue;
        }
        entry->value = static_cast<u32>(value);
        entry->loaded = 1;
        ++g_table.matched;
    }
    return true;
}

GameOptionSpec read_option(const toml::value& element) {
    element.as_table();  // an element that is not a table raises the library's type error
    GameOptionSpec option;
    option.name = config_get_string(element, "name");
    option.addr = config_get_hex(element, "addr", fmt::format("game_options [[option]] '{}' addr", option.name).c_str());
    const s64 size = config_get_int(element, "size");
    if (size != 1 && size != 2) config_fail("game_options [[option]] '{}' size must be 1 or 2: {}", option.name, size);
    option.size = static_cast<s32>(size);
    if (element.contains("init_store_pc"))
        option.init_store_pc = config_get_hex(element, "init_store_pc",
                                              fmt::format("game_options '{}' init_store_pc", option.name).c_str());
    // min counts only beside max: max = 3 alone gives 0 to 3, while min alone is not read and
    // leaves has_range false.
    if (element.contains("max")) {
        option.has_range = true;
        option.max = config_get_int(element, "max");
        if (element.contains("min")) option.min = config_get_int(element, "min");
        if (option.max < option.min)
            config_fail("game_options '{}' max ({}) < min ({})", option.name, option.max, option.min);
    }
    return option;
}

}  // namespace

GameOptionList game_options_load(const fs::path& path) {
    GameOptionList options;
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return options;
    const toml::value root = config_toml_parse_file(path);
    if (!root.contains("option")) return options;
    for (const toml::value& element : toml::find<toml::array>(root, "option")) options.push_back(read_option(element));
    return options;
}

void game_options_restore(const char* path, const u32* addrs, const u8* sizes, const char* const* names,
                          const s32* mins, const s32* maxs, s32 count) {
    // Cleared first so that the early return below leaves an empty table, which also keeps a later
    // save from writing to a previous path.
    g_table.count = 0;
    if (!path || count <= 0) return;
    const int n = count < GAME_OPTIONS_MAX ? count : GAME_OPTIONS_MAX;
    copy_cut(g_table.path, sizeof g_table.path, path);
    for (int i = 0; i < n; ++i) {
        GameOptionEntry& e = g_table.entries[i];
        e.addr = addrs[i];
        e.size = sizes[i] == 2 ? 2 : 1;
        copy_cut(e.name, sizeof e.name, names[i]);
        e.lo = mins ? mins[i] : INT32_MIN;
        e.hi = maxs ? maxs[i] : INT32_MAX;
        e.loaded = 0;
        e.value = 0;
    }
    g_table.count = n;
    g_table.restored = 0;
    g_table.file_opened = 0;
    g_table.matched = 0;
    g_table.rejected = 0;
    g_table.version_rejected = 0;

    std::FILE* file = std::fopen(g_table.path, "r");
    if (!file) return;
    g_table.file_opened = 1;
    const bool complete = read_options_file(file);
    std::fclose(file);
    if (!complete) {
        // Values accepted before the version line stay in the table but
        // count for nothing.
        g_table.matched = 0;
        return;
    }
    g_table.restored = g_table.matched > 0;
}

u32 game_options_lookup(u32 address, u32 fallback) {
    if (!g_table.restored) return fallback;
    for (int i = 0; i < g_table.count; ++i) {
        const GameOptionEntry& e = g_table.entries[i];
        // The XOR leaves a bit set wherever the addresses differ, and the mask drops the segment
        // bits: 0x80012345 finds an option declared at 0x00012345. The first match decides, even
        // when the file gave it no value.
        if (((e.addr ^ address) & PHYSICAL_ADDRESS_MASK) != 0) continue;
        return e.loaded ? e.value : fallback;
    }
    return fallback;
}

void game_options_save() {
    // A file of a newer format is never overwritten in this one.
    if (g_table.count == 0 || g_table.version_rejected) return;
    u32 values[GAME_OPTIONS_MAX];
    bool any_set = false;
    for (int i = 0; i < g_table.count; ++i) {
        values[i] = current_value(g_table.entries[i]);
        any_set = any_set || values[i] != 0;
    }
    // After a restore, zeros count as real settings and replace the old values.
    if (!any_set && !g_table.restored) return;
    // The text is rebuilt from the table alone, so unknown keys and comments added by hand do not
    // carry over. Bounds are not applied here; a value outside them is written and then rejected
    // by the next restore.
    std::string text = fmt::format("{}\nformat_version={}\n", OPTIONS_HEADER, GAME_OPTIONS_FORMAT_VERSION);
    for (int i = 0; i < g_table.count; ++i) text += fmt::format("{}={}\n", g_table.entries[i].name, values[i]);
    fs_replace_file(g_table.path, text.data(), text.size(), nullptr);
}

size_t game_options_json(char* buffer, size_t capacity) {
    std::string path = g_table.count > 0 ? g_table.path : "";
    for (char& c : path)
        if (c == '\\') c = '/';
    JsonWriter w;
    // have_file carries restored, so it can be 0 although the file was opened. In each field,
    // loaded is the remembered value and valid the flag that it was loaded; cur is read from guest
    // memory while the report is built.
    w.begin_object()
        .key("count").value(g_table.count)
        .key("have_file").value(static_cast<int>(g_table.restored))
        .key("fopen").value(static_cast<int>(g_table.file_opened))
        .key("matched").value(g_table.matched)
        .key("rejected").value(g_table.rejected)
        .key("version_rejected").value(static_cast<int>(g_table.version_rejected))
        .key("format_version").value(GAME_OPTIONS_FORMAT_VERSION)
        .key("path").value(std::string_view(path))
        .key("fields").begin_array();
    for (int i = 0; i < g_table.count; ++i) {
        const GameOptionEntry& e = g_table.entries[i];
        w.begin_object()
            .key("name").value(std::string_view(e.name))
            .key("addr").value(fmt::format("0x{:08X}", e.addr))
            .key("size").value(static_cast<int>(e.size))
            .key("min").value(e.lo)
            .key("max").value(e.hi)
            .key("loaded").value(e.value)
            .key("valid").value(static_cast<int>(e.loaded))
            .key("cur").value(current_value(e))
            .end_object();
    }
    w.end_array().end_object();
    const std::string& report = w.str();
    // With capacity 0 the buffer is not touched. With capacity 10 and a report of 25 characters, 9
    // are copied, buffer[9] becomes the NUL and 25 is returned, so a result not below the capacity
    // means the text was cut.
    if (capacity > 0) {
        const size_t n = report.size() < capacity ? report.size() : capacity - 1;
        std::memcpy(buffer, report.data(), n);
        buffer[n] = '\0';
    }
    return report.size();
}

void game_options_reset() { g_table = GameOptionTable{}; }
