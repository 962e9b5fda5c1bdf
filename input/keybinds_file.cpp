// keybinds.ini: where it lives, how it is read and written, and the names of
// binding codes.
#include "diag/log.h"
#include "input/keybinds.h"
#include "input/keybinds_internal.h"
#include "input/text_util.h"
#include "platform/fs.h"
#include "platform/host_input.h"
#include "shell/startup/startup_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the binding tables into the text of keybinds.ini and back, and manages the file itself.
// keybinds_load records the path, then either parses the file line by line into the shared
// KeybindsState or, when it is missing, creates it from the current tables. keybinds_write renders
// the tables again and replaces the file at the recorded path, so that path must be set first;
// keybinds_save sees to this. Reading and writing meet in keybinds_parse_key and
// keybinds_code_text, which convert between names and codes.
constexpr const char* PREFIX = "[Keybinds] ";

// Every line starts with '#', so read_bindings skips it. The whole file is regenerated on each
// write, so comments a user adds do not survive one.
constexpr const char* HEADER[] = {
    "# Kelvane Keyboard Keybinds (keyboard -> DualShock).",
    "# Edit values and restart, or rebind live in the launcher's Controls page.",
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,",
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,",
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.",
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),",
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.",
    "# Each input accepts an optional SECOND binding after a comma - both",
    "# assert the input:  cross = X, Mouse1",
    "#",
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,",
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right",
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).",
    "#",
    "# Every player slot defaults to the same keyboard map. Rebind per slot",
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").",
};

// Names the platform does not know, lower case.
constexpr struct {
    // Must be lower case, because keybinds_parse_key lowers the input before comparing.
    const char* name;
    s32 code;
} ALIASES[] = {
    {"enter", 40},        {"return", 40},       {"tab", 43},          {"space", 44},        {"lshift", 225},
    {"rshift", 229},      {"lctrl", 224},       {"rctrl", 228},       {"lalt", 226},        {"ralt", 230},
    {"backslash", 49},    {"esc", 41},          {"escape", 41},       {"backspace", 42},    {"none", 0},
    {"mouse1", 513},      {"mouse2", 514},      {"mouse3", 515},      {"mouse4", 516},      {"mouse5", 517},
    {"lmb", 513},         {"mouse left", 513},  {"mmb", 514},         {"mouse middle", 514}, {"rmb", 515},
    {"mouse right", 515}, {"mouse x1", 516},    {"mouse x2", 517},
};

s32& binding(KeyboardBinds& b, int row) { return b.*KEYBIND_INPUTS[row].field; }

// An exact match, so the caller lowers the key first; -1 makes the reader skip the line.
int find_row(const std::string& key) {
    for (int row = 0; row < KEYBIND_ROWS; ++row)
        if (key == KEYBIND_INPUTS[row].key_name) return row;
    return -1;
}

// The player a section line selects (1..5), or 0 for none. The name is the
// text after '[' up to the first ']'.
int section_player(const std::string& line) {
    const size_t close = line.find(']');
    const std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (name.compare(0, 6, "player") != 0) return 0;
    // Parsing stops at the first non-digit and gives 0 when there is none. "[player3]" yields
    // "player3" and then 3, while "[player12]" yields 12 and is refused. The prefix is
    // case-sensitive.
    const long n = std::strtol(name.c_str() + 6, nullptr, 10);
    return n >= 1 && n <= KEYBIND_PLAYERS ? static_cast<int>(n) : 0;
}

void read_bindings(std::FILE* file) {
    KeybindsState& s = keybinds_state();
    // 0 until a valid section is seen. An unknown section sets it back to 0, so its lines are
    // ignored instead of going to the previous player.
    int player = 0;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, file)) {
        const std::string line = string_trim(buffer);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            player = section_player(line);
            continue;
        }
        const size_t eq = line.find('=');
        if (player == 0 || eq == std::string::npos) continue;
        const int row = find_row(ascii_lower(string_trim(line.substr(0, eq))));
        if (row < 0) continue;
        const std::string value = string_trim(line.substr(eq + 1));
        const size_t comma = value.find(',');
        // Both records are set, so a line without a comma also clears the alternate. Rows the file
        // does not name keep their current codes, and a repeated row takes its last line. Unlike
        // the setters, this lets several rows share a code, as the default arrows do.
        binding(s.primary[player - 1], row) = keybinds_parse_key(string_trim(value.substr(0, comma)).c_str());
        binding(s.alternate[player - 1], row) =
            comma == std::string::npos ? 0 : keybinds_parse_key(string_trim(value.substr(comma + 1)).c_str());
    }
}

// Looks at whatever record it is given; keybinds_load passes primaries only, so alternates do not
// count as keys there.
bool all_unbound(const KeyboardBinds& b) {
    for (int row = 0; row < KEYBIND_ROWS; ++row)
        if (b.*KEYBIND_INPUTS[row].field != 0) return false;
    return true;
}

}  // namespace

s32 keybinds_parse_key(const char* name) {
    if (!name || !*name) return 0;
    // The platform's names come first and 0 means it knows no such name, so an alias applies only
    // when that lookup fails. A name found in neither place gives 0, the same as "None".
    if (const int scancode = host_get_scancode_from_name(name)) return scancode;
    const std::string lowered = ascii_lower(name);
    for (const auto& alias : ALIASES)
        if (lowered == alias.name) return alias.code;
    return 0;
}

std::string keybinds_code_text(s32 code) {
    // Matches the mouse aliases so the text reads back to the same code: 514 gives 514 - 513 + 1 =
    // 2, "Mouse2", which parses to 514.
    if (code >= KEYBIND_MOUSE1 && code <= KEYBIND_MOUSE5) return "Mouse" + std::to_string(code - KEYBIND_MOUSE1 + 1);
    const char* name = code > 0 ? host_get_scancode_name(code) : "";
    return *name ? name : "None";
}

std::string keybinds_file_text() {
    const KeybindsState& s = keybinds_state();
    std::string text;
    for (const char* line : HEADER) {
        text += line;
        text += '\n';
    }
    text += '\n';
    char line[256];
    for (int p = 0; p < KEYBIND_PLAYERS; ++p) {
        text += "[player" + std::to_string(p + 1) + "]\n";
        for (int row = 0; row < KEYBIND_ROWS; ++row) {
            const KeybindInput& in = KEYBIND_INPUTS[row];
            const std::string primary = keybinds_code_text(s.primary[p].*in.field);
            const s32 alternate = s.alternate[p].*in.field;
            // Leaving out the comma reads back as alternate 0. Names are padded to 9 columns to
            // line up the equals signs.
            if (alternate == 0)
                std::snprintf(line, sizeof line, "%-9s = %s\n", in.key_name, primary.c_str());
            else
                std::snprintf(line, sizeof line, "%-9s = %s, %s\n", in.key_name, primary.c_str(),
                              keybinds_code_text(alternate).c_str());
            text += line;
        }
        text += '\n';
    }
    return text;
}

const std::string& keybinds_path() { return keybinds_state().path; }

void keybinds_load(const char* program_path) {
    KeybindsState& s = keybinds_state();
    // Recorded before the file is opened, so a later save goes to this folder even if the read
    // below fails.
    s.path = (shell_exe_dir(program_path) / "keybinds.ini").string();

    int error_number = 0;
    std::FILE* file = fs_open_for_reading(s.path, &error_number);
    if (!file) {
        // Only a missing file is created; with any other error something may stand there, and it
        // must not be overwritten.
        if (error_number == ENOENT) {
            // Only where nothing stands: a file that appeared meanwhile is kept.
            const std::string text = keybinds_file_text();
            if (fs_create_exclusive(s.path, text.data(), text.size(), nullptr))
                log_printf(LogStream::Out, PREFIX, "Wrote %s", s.path.c_str());
        } else {
            log_printf(LogStream::Err, PREFIX, "Cannot read %s: %s; the built-in bindings apply", s.path.c_str(),
                       std::strerror(error_number));
        }
        return;
    }
    read_bindings(file);
    std::fclose(file);

    // A player is never left without any key: all "None" means the defaults.
    for (KeyboardBinds& b : s.primary)
        if (all_unbound(b)) b = KEYBIND_DEFAULTS;
    log_printf(LogStream::Out, PREFIX, "Loaded %s", s.path.c_str());
}

void keybinds_write() {
    // The log line appears only when the replacement succeeds; the bindings in memory are the same
    // either way.
    const std::string& path = keybinds_state().path;
    const std::string text = keybinds_file_text();
    if (fs_replace_file(path, text.data(), text.size(), nullptr))
        log_printf(LogStream::Out, PREFIX, "Wrote %s", path.c_str());
}

void keybinds_save() {
    // A bare name resolves against the working directory. It stays recorded for later saves until
    // keybinds_load sets the executable's folder.
    if (keybinds_state().path.empty()) keybinds_state().path = "keybinds.ini";
    keybinds_write();
}
