// Gamepad mapping: the rows, the source syntax, input.ini and the port
// setting overrides.
#include "input/input_mapping.h"

#include "input/gamepad_slots.h"
#include "input/keybinds.h"
#include "input/text_util.h"
#include "platform/fs.h"
#include "platform/host_input.h"
#include "shell/launcher/port_settings.h"
#include "shell/startup/startup_utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

// Turns names such as `leftx-` into button and axis sources and keeps them in rows, one per pad
// button or stick direction. One default mapping and a table of per-GUID mappings share a single
// state; a GUID mapping starts as a copy of the defaults and is changed separately from then on.
// Loading sets the built-in sources first, then lets the file replace rows, or tries to create the
// file when there is none. Port setting overrides must be applied after loading, because loading
// clears the GUID table. Lookups by GUID fall back to the defaults when that GUID has no mapping.
struct RowSpec {
    const char* name;
    u16 mask;
    // Set in the four `ls_` rows alone, with the bit of the matching d-pad row: `ls_up` carries
    // 0x0010, as `up` does.
    u16 dpad_alias;
    const char* default_sources;
};

// Rows in their fixed order; the left stick doubles as the d-pad while the
// pad reads digital.
constexpr RowSpec ROWS[INPUT_MAPPING_ROWS] = {
    {"up", 0x0010, 0, "dpup"},
    {"down", 0x0040, 0, "dpdown"},
    {"left", 0x0080, 0, "dpleft"},
    {"right", 0x0020, 0, "dpright"},
    {"cross", 0x4000, 0, "a"},
    {"circle", 0x2000, 0, "b"},
    {"square", 0x8000, 0, "x"},
    {"triangle", 0x1000, 0, "y"},
    {"l1", 0x0400, 0, "leftshoulder"},
    {"r1", 0x0800, 0, "rightshoulder"},
    {"l2", 0x0100, 0, "lefttrigger"},
    {"r2", 0x0200, 0, "righttrigger"},
    {"l3", 0x0002, 0, "leftstick"},
    {"r3", 0x0004, 0, "rightstick"},
    {"start", 0x0008, 0, "start"},
    {"select", 0x0001, 0, "back"},
    {"ls_up", 0, 0x0010, "lefty-"},
    {"ls_down", 0, 0x0040, "lefty+"},
    {"ls_left", 0, 0x0080, "leftx-"},
    {"ls_right", 0, 0x0020, "leftx+"},
    {"rs_up", 0, 0, "righty-"},
    {"rs_down", 0, 0, "righty+"},
    {"rs_left", 0, 0, "rightx-"},
    {"rs_right", 0, 0, "rightx+"},
};

constexpr const char* FILE_HEADER =
    "; Kelvane input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
    "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n"
    "[mapping]\n";

// How a source name resolves.
enum class Rule : u8 {
    Button,     // the button; a sign changes nothing
    Trigger,    // the axis, negative only with a minus sign
    StickAxis,  // the axis in the given direction; no source without one
    Positive,   // the axis, positive; a sign changes nothing
    Negative,   // the axis, negative
};

// `index` is a button or an axis number depending on `rule`. Several names may share one, as
// `lefttrigger`, `lt` and `l2` do. This table is searched before the host layer's own names, so
// its entries win.
constexpr struct {
    const char* name;
    Rule rule;
    u32 index;
} SOURCE_NAMES[] = {
    {"a", Rule::Button, 0},           {"b", Rule::Button, 1},          {"x", Rule::Button, 2},
    {"y", Rule::Button, 3},           {"back", Rule::Button, 4},       {"view", Rule::Button, 4},
    {"select", Rule::Button, 4},      {"guide", Rule::Button, 5},      {"start", Rule::Button, 6},
    {"menu", Rule::Button, 6},        {"leftstick", Rule::Button, 7},  {"rightstick", Rule::Button, 8},
    {"leftshoulder", Rule::Button, 9}, {"lb", Rule::Button, 9},        {"l1", Rule::Button, 9},
    {"rightshoulder", Rule::Button, 10}, {"rb", Rule::Button, 10},     {"r1", Rule::Button, 10},
    {"dpup", Rule::Button, 11},       {"dpadup", Rule::Button, 11},    {"dpdown", Rule::Button, 12},
    {"dpaddown", Rule::Button, 12},   {"dpleft", Rule::Button, 13},    {"dpadleft", Rule::Button, 13},
    {"dpright", Rule::Button, 14},    {"dpadright", Rule::Button, 14}, {"lefttrigger", Rule::Trigger, 4},
    {"lt", Rule::Trigger, 4},         {"l2", Rule::Trigger, 4},        {"righttrigger", Rule::Trigger, 5},
    {"rt", Rule::Trigger, 5},         {"r2", Rule::Trigger, 5},        {"leftx", Rule::StickAxis, 0},
    {"lefty", Rule::StickAxis, 1},    {"rightx", Rule::StickAxis, 2},  {"righty", Rule::StickAxis, 3},
    {"lsright", Rule::Positive, 0},   {"lsleft", Rule::Negative, 0},   {"lsdown", Rule::Positive, 1},
    {"lsup", Rule::Negative, 1},      {"rsright", Rule::Positive, 2},  {"rsleft", Rule::Negative, 2},
    {"rsdown", Rule::Positive, 3},    {"rsup", Rule::Negative, 3},
};

// Together with std::equal_to<>, `is_transparent` lets find take a string_view without building a
// std::string for each lookup.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct MappingState {
    InputMapping defaults;
    std::unordered_map<std::string, InputMapping, StringHash, std::equal_to<>> by_guid;
};

// Gives rows with names and masks but no sources, so nothing is mapped until
// input_mapping_load_defaults fills them.
InputMapping empty_default_mapping() {
    InputMapping m;
    for (int i = 0; i < INPUT_MAPPING_ROWS; ++i) m.rows[i] = {ROWS[i].mask, ROWS[i].name, {}, ROWS[i].dpad_alias};
    return m;
}

MappingState& state() {
    static MappingState s{empty_default_mapping(), {}};
    return s;
}

// The copy is taken once, at first mention, and later changes to the defaults do not reach it. A
// GUID section placed above `[mapping]` in the file therefore starts from the sources as they
// stood before `[mapping]` was read.
InputMapping& guid_mapping_or_copy(const std::string& guid) {
    MappingState& s = state();
    auto it = s.by_guid.find(guid);
    if (it == s.by_guid.end()) it = s.by_guid.emplace(guid, s.defaults).first;
    return it->second;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// One piece of a source list; false when it names no source.
bool parse_piece(std::string_view raw, InputSource* out) {
    std::string piece = ascii_lower(string_trim(raw));
    if (piece.empty() || piece == "none" || piece == "disabled") return false;
    int direction = 0;
    const size_t n = piece.size();
    // The sign is taken off only behind a letter, digit or underscore: `lefty-` gives -1 and
    // `lefty`, while a lone `-` stays as it is.
    if (n >= 2 && (piece[n - 1] == '-' || piece[n - 1] == '+') && is_word_char(piece[n - 2])) {
        direction = piece[n - 1] == '-' ? -1 : 1;
        piece.pop_back();
    }
    // No sign counts as positive here, so `lefttrigger` and `lefttrigger+` mean the same.
    const u32 along = direction < 0 ? INPUT_SOURCE_AXIS_NEGATIVE : INPUT_SOURCE_AXIS_POSITIVE;
    for (const auto& entry : SOURCE_NAMES) {
        if (piece != entry.name) continue;
        switch (entry.rule) {
            case Rule::Button: *out = {INPUT_SOURCE_BUTTON, entry.index}; return true;
            case Rule::Trigger: *out = {along, entry.index}; return true;
            case Rule::StickAxis:
                // A stick axis needs its direction: plain `leftx` ends here and is not passed on
                // to the host layer's names below.
                if (direction == 0) return false;
                *out = {along, entry.index};
                return true;
            case Rule::Positive: *out = {INPUT_SOURCE_AXIS_POSITIVE, entry.index}; return true;
            case Rule::Negative: *out = {INPUT_SOURCE_AXIS_NEGATIVE, entry.index}; return true;
        }
    }
    if (const int button = host_get_gamepad_button_from_string(piece.c_str()); button >= 0) {
        *out = {INPUT_SOURCE_BUTTON, static_cast<u32>(button)};
        return true;
    }
    if (const int axis = host_get_gamepad_axis_from_string(piece.c_str()); axis >= 0) {
        *out = {along, static_cast<u32>(axis)};
        return true;
    }
    return false;
}

// "deadzone" in [controller]: leading digits as the C library reads them,
// clamped; no number reads as 0.
s32 parse_deadzone(const std::string& value) {
    // `-5` becomes 0 and `40000` becomes 32767; a number too large for long is also cut to 32767.
    const long v = std::strtol(value.c_str(), nullptr, 10);
    return static_cast<s32>(std::clamp<long>(v, 0, 32767));
}

void apply_enabled(const std::string& value, bool* enabled) {
    const std::string word = ascii_lower(string_trim(value));
    if (word == "1" || word == "on" || word == "yes" || word == "true") *enabled = true;
    if (word == "0" || word == "no" || word == "off" || word == "false") *enabled = false;
}

void read_mapping_file(std::FILE* file) {
    MappingState& s = state();
    std::string section;
    InputMapping* device = nullptr;
    bool enabled = true;
    char* raw = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = ::getline(&raw, &capacity, file)) >= 0) {
        std::string_view text(raw, static_cast<size_t>(length));
        // A comment may begin anywhere on a line, so `cross = a ; jump` keeps `cross = a`, and
        // neither mark can be part of a value.
        text = text.substr(0, text.find_first_of("#;"));
        const std::string line = string_trim(text);
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            section = ascii_lower(string_trim(std::string_view(line).substr(1, line.size() - 2)));
            // The prefix has 8 characters, so a size above 8 demands a GUID behind it. The GUID is
            // stored in lower case, as the section name was lowered. Naming the section is enough
            // to create its mapping; `device` stays valid as the table grows because unordered_map
            // does not move its elements.
            device = section.size() > 8 && section.starts_with("mapping.") ? &guid_mapping_or_copy(section.substr(8))
                                                                            : nullptr;
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = ascii_lower(string_trim(std::string_view(line).substr(0, eq)));
        const std::string value = string_trim(std::string_view(line).substr(eq + 1));
        if (section == "mapping") {
            input_mapping_set_row(&s.defaults, key.c_str(), value.c_str());
        } else if (section == "controller") {
            if (key == "deadzone") input_set_global_deadzone(parse_deadzone(value));
            if (key == "enabled") apply_enabled(value, &enabled);
        } else if (device) {
            input_mapping_set_row(device, key.c_str(), value.c_str());
        }
    }
    std::free(raw);

    // Done after the whole file, since rows listed below `enabled = false` would otherwise get
    // sources again. The rows themselves stay, and a deadzone read from the file keeps its effect.
    if (!enabled) {
        for (InputMappingRow& row : s.defaults.rows) row.sources.clear();
        for (auto& [guid, mapping] : s.by_guid)
            for (InputMappingRow& row : mapping.rows) row.sources.clear();
    }
}

}  // namespace

InputMapping& input_default_mapping() { return state().defaults; }

// Looks up without creating and gives null for an unknown GUID. The comparison is exact, case
// included, and the pointer ends with the next load or reset, which clear the table.
InputMapping* input_guid_mapping(std::string_view guid) {
    auto& by_guid = state().by_guid;
    const auto it = by_guid.find(guid);
    return it == by_guid.end() ? nullptr : &it->second;
}

// Does not return null: an empty GUID or one without a mapping of its own gets the defaults.
InputMapping* input_mapping_for_guid(std::string_view guid) {
    InputMapping* own = guid.empty() ? nullptr : input_guid_mapping(guid);
    return own ? own : &state().defaults;
}

InputMapping* input_slot_mapping(const InputPlayerSlot* slot) {
    return input_mapping_for_guid(slot ? std::string_view(slot->guid) : std::string_view());
}

// Built at the first call and kept in a static, so the returned view stays valid. The first row
// reads `up = dpup`.
std::string_view input_default_mapping_file() {
    static const std::string text = [] {
        std::string t = FILE_HEADER;
        for (const RowSpec& row : ROWS) t += std::string(row.name) + " = " + row.default_sources + "\n";
        return t;
    }();
    return text;
}

const InputMappingRow* input_mapping_find_row(const InputMapping* mapping, const char* name) {
    if (!mapping || !name) return nullptr;
    for (const InputMappingRow& row : mapping->rows)
        if (std::strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

InputMappingRow* input_mapping_find_row(InputMapping* mapping, const char* name) {
    return const_cast<InputMappingRow*>(input_mapping_find_row(static_cast<const InputMapping*>(mapping), name));
}

// Replaces the row's sources rather than adding to them, so text without a usable source empties
// the row. An unknown row name changes nothing.
void input_mapping_set_row(InputMapping* mapping, const char* name, const char* text) {
    if (InputMappingRow* row = input_mapping_find_row(mapping, name))
        row->sources = input_parse_sources(text ? text : "");
}

// Order and duplicates are kept and unusable pieces left out: `a, none, lefty-` gives button 0 and
// axis 1 negative.
std::vector<InputSource> input_parse_sources(std::string_view text) {
    std::vector<InputSource> sources;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        InputSource source;
        if (parse_piece(text.substr(start, comma - start), &source)) sources.push_back(source);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return sources;
}

void input_mapping_load_defaults() {
    MappingState& s = state();
    for (int i = 0; i < INPUT_MAPPING_ROWS; ++i) s.defaults.rows[i].sources.clear();
    for (const RowSpec& row : ROWS) input_mapping_set_row(&s.defaults, row.name, row.default_sources);
    s.by_guid.clear();
}

void input_load_mapping(const char* program_path) {
    // Comes first so that rows the file does not mention keep their built-in sources.
    input_mapping_load_defaults();

    const std::filesystem::path path = shell_exe_dir(program_path) / "input.ini";
    int error_number = 0;
    // Creation is tried just for ENOENT; after another error, such as missing permission, the
    // defaults simply stay in force.
    if (std::FILE* file = fs_open_for_reading(path, &error_number)) {
        read_mapping_file(file);
        std::fclose(file);
    } else if (error_number == ENOENT) {
        // The built-in defaults already equal the new file's contents. A
        // file that appeared meanwhile is left alone; failing to create one
        // changes nothing.
        const std::string_view text = input_default_mapping_file();
        fs_create_exclusive(path, text.data(), text.size(), nullptr);
    }
    keybinds_load(program_path);
}

void input_apply_port_mapping_overrides() {
    for (const auto& [key, value] : port_settings.entries) {
        if (!key.starts_with("map.")) continue;
        // The key is `map.`, a GUID, a dot and a row name: in `map.0300.cross` the search from 4
        // finds the dot at 8, giving GUID `0300` and row `cross`. Letter case is kept as given.
        const size_t dot = key.find('.', 4);
        if (dot == std::string::npos) continue;
        InputMapping& mapping = guid_mapping_or_copy(key.substr(4, dot - 4));
        input_mapping_set_row(&mapping, key.c_str() + dot + 1, value.c_str());
    }
}

void input_mapping_reset() {
    // Leaves the rows without sources, unlike input_mapping_load_defaults, and does not touch the
    // global deadzone.
    state().defaults = empty_default_mapping();
    state().by_guid.clear();
}
