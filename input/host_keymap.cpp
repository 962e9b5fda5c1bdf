// Host hot keys: config.ini's [KeyMap], the defaults and the three questions
// the shell asks.
#include "input/host_keymap.h"

#include "diag/log.h"
#include "platform/host_input.h"
#include "shell/startup/startup_utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <strings.h>

namespace {

// Keeps one table of key bindings, indexed by action number, and answers questions about key
// events and held keys from it. Loading clears the table, fills it from the [KeyMap] lines of a
// text file and then gives built-in keys to the actions the file left alone, so the defaults must
// come after the read. Matching compares modifiers by group and needs the groups to be equal. The
// names below stand in HostAction order, since their index is the action number.
constexpr const char* ACTION_KEYS[HOST_ACTION_COUNT] = {
    "Fullscreen", "Turbo",         "VolumeUp",  "VolumeDown",   "DisplayPerf",
    "Rewind",     "SaveStateMenu", "Scanlines", "TurboToggle",  "CaptureMark",
};

// One action's built-in keys, of which `count` are copied. The table below is indexed by action
// number, so its rows must keep the HostAction order.
struct Defaults {
    int count;
    HostKeyBinding bindings[2];
};

// F alone is DisplayPerf and Ctrl+F Fullscreen: groups must match exactly.
constexpr Defaults DEFAULTS[HOST_ACTION_COUNT] = {
    {2, {{0x0D, 40, HOST_KMOD_ALT}, {0x66, 9, HOST_KMOD_CTRL}}},  // Alt+Return, Ctrl+F
    {1, {{0x09, 43, 0}}},                                          // Tab
    {1, {{0x40000057, 87, 0}}},                                    // Keypad +
    {1, {{0x40000056, 86, 0}}},                                    // Keypad -
    {1, {{0x66, 9, 0}}},                                           // F
    {0, {}},                                                       // Rewind: none
    {1, {{0x40000040, 64, 0}}},                                    // F7
    {1, {{0x4000003F, 63, 0}}},                                    // F6
    {1, {{0x40000042, 66, 0}}},                                    // F9
    {1, {{0x6D, 16, HOST_KMOD_CTRL}}},                             // Ctrl+M
};

constexpr struct {
    const char* prefix;
    u32 group;
} MODIFIER_PREFIXES[] = {{"shift+", HOST_KMOD_SHIFT}, {"ctrl+", HOST_KMOD_CTRL}, {"alt+", HOST_KMOD_ALT}};

HostKeymapEntry g_map[HOST_ACTION_COUNT];

bool valid_action(int action) { return action >= 0 && action < HOST_ACTION_COUNT; }

// Widens any bit of a group to the group's whole mask and drops the other bits, so left and right
// Ctrl compare equal.
u32 groups(u32 mod) {
    return (mod & HOST_KMOD_CTRL ? HOST_KMOD_CTRL : 0) | (mod & HOST_KMOD_ALT ? HOST_KMOD_ALT : 0) |
           (mod & HOST_KMOD_SHIFT ? HOST_KMOD_SHIFT : 0);
}

bool same_groups(u32 a, u32 b) { return groups(a) == groups(b); }

std::string_view trim(std::string_view s) {
    constexpr const char* BLANKS = " \t\r\n";
    const size_t begin = s.find_first_not_of(BLANKS);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(BLANKS) - begin + 1);
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int action_of(std::string_view key) {
    for (int a = 0; a < HOST_ACTION_COUNT; ++a)
        if (iequals(key, ACTION_KEYS[a])) return a;
    return -1;
}

void add_item(HostKeymapEntry& entry, std::string_view item) {
    item = trim(item);
    if (item.empty() || iequals(item, "(unbound)") || iequals(item, "None")) return;
    u32 mod = 0;
    // Prefixes may come in any order, so the table is scanned until a pass strips nothing:
    // `ctrl+shift+m` loses `ctrl+` in the first pass and `shift+` in the second, leaving `m` with
    // both groups set.
    for (bool consumed = true; consumed;) {
        consumed = false;
        for (const auto& m : MODIFIER_PREFIXES) {
            if (!starts_with_nocase(item, m.prefix)) continue;
            mod |= m.group;
            item.remove_prefix(std::strlen(m.prefix));
            consumed = true;
        }
    }
    const std::string name(trim(item));
    if (name.empty()) return;
    const s32 key = host_get_key_from_name(name.c_str());
    if (key == 0) {
        log_printf(LogStream::Err, nullptr, "host_keymap: unknown key '%s'", name.c_str());
        return;
    }
    if (entry.count >= HOST_KEYMAP_MAX_BINDINGS) return;
    entry.bindings[entry.count++] = {key, host_get_scancode_from_name(name.c_str()), mod};
}

void read_action_line(std::string_view line) {
    // Splitting at the first `=` leaves later ones in the value, so `VolumeUp = =` yields the key
    // name `=`.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const int action = action_of(trim(line.substr(0, eq)));
    if (action < 0) return;
    std::string_view value = trim(line.substr(eq + 1));
    value = value.substr(0, 255);
    HostKeymapEntry& entry = g_map[action];
    // Starting from zero makes a repeated line for the same action replace the earlier one instead
    // of adding to it.
    entry.count = 0;
    entry.explicitly_unbound = 0;
    size_t start = 0;
    while (true) {
        const size_t comma = value.find(',', start);
        add_item(entry, value.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // An empty value, `None` or a list of unknown names all end here, and the flag then keeps
    // host_keymap_defaults from giving the action its built-in keys.
    if (entry.count == 0) entry.explicitly_unbound = 1;
}

void read_keymap_file(std::FILE* file) {
    bool in_keymap = false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, file)) {
        std::string_view line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // `[KeyMap]` has its closing bracket at 7, so six characters from 1 are taken; without
            // a closing bracket the rest of the line is the name.
            const std::string_view name = line.substr(1, line.find(']') - 1);
            in_keymap = iequals(name, "KeyMap");
            continue;
        }
        if (in_keymap) read_action_line(line);
    }
}

// One-character key names shown as a short word.
const char* short_word(char c) {
    // Without these words, characters above 0x5A such as `[` or `_` would be shown as `?` by
    // host_keymap_binding_name.
    switch (c) {
        case '"': case '\'': return "APOS";
        case '+': return "PLUS";
        case ',': case '<': return "COMMA";
        case '-': case '_': return "MINUS";
        case '.': case '>': return "DOT";
        case '/': case '?': return "SLASH";
        case ':': case ';': return "SEMI";
        case '=': return "EQUAL";
        case '[': case '{': return "LBRK";
        case '\\': case '|': return "BSLH";
        case ']': case '}': return "RBRK";
        case '`': case '~': return "GRAVE";
        default: return nullptr;
    }
}

}  // namespace

std::string host_keymap_find_config(const char* program_path) {
    std::error_code ec;
    const std::filesystem::path beside = shell_exe_dir(program_path) / "config.ini";
    if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
    if (std::filesystem::is_regular_file("config.ini", ec)) return "config.ini";
    return {};
}

void host_keymap(const char* path) {
    // The reset lets a second load start afresh; without it, actions bound by the previous file
    // would keep their keys.
    host_keymap_reset();
    if (path && *path) {
        if (std::FILE* file = std::fopen(path, "rb")) {
            read_keymap_file(file);
            std::fclose(file);
        }
    }
    host_keymap_defaults();
}

void host_keymap_defaults() {
    for (int a = 0; a < HOST_ACTION_COUNT; ++a) {
        HostKeymapEntry& entry = g_map[a];
        if (entry.count != 0 || entry.explicitly_unbound) continue;
        entry.count = DEFAULTS[a].count;
        for (int i = 0; i < DEFAULTS[a].count; ++i) entry.bindings[i] = DEFAULTS[a].bindings[i];
    }
}

int host_keymap_match_event(int action, s32 key, s32 scancode, u32 mod) {
    if (!valid_action(action)) return 0;
    const HostKeymapEntry& entry = g_map[action];
    for (int i = 0; i < entry.count; ++i) {
        const HostKeyBinding& b = entry.bindings[i];
        // Either the key code or the scancode is enough. Scancode 0 is kept out so that an event
        // without one does not match a binding that has none either.
        const bool same_key = b.key == key || (scancode > 0 && b.scancode == scancode);
        // Groups must be equal, not just contained: with the built-in keys, Ctrl+F matches
        // Fullscreen but not DisplayPerf, whose binding has no modifier.
        if (same_key && same_groups(b.mod, mod)) return 1;
    }
    return 0;
}

int host_keymap_match_key(int action, s32 key, u32 mod) {
    if (!valid_action(action)) return 0;
    const HostKeymapEntry& entry = g_map[action];
    for (int i = 0; i < entry.count; ++i)
        if (entry.bindings[i].key == key && same_groups(entry.bindings[i].mod, mod)) return 1;
    return 0;
}

int host_keymap_held(int action, const u8* state, u32 mod) {
    if (!valid_action(action) || !state) return 0;
    const HostKeymapEntry& entry = g_map[action];
    for (int i = 0; i < entry.count; ++i) {
        const HostKeyBinding& b = entry.bindings[i];
        // The range test comes before the lookup because the scancode is the index into `state`,
        // which must hold HOST_NUM_SCANCODES bytes.
        if (b.scancode >= 1 && b.scancode < HOST_NUM_SCANCODES && state[b.scancode] && same_groups(b.mod, mod))
            return 1;
    }
    return 0;
}

const char* host_keymap_binding_name(int action, char* buffer, size_t size) {
    static const char EMPTY[] = "";
    if (!buffer || size == 0) return EMPTY;
    buffer[0] = '\0';
    if (!valid_action(action)) return buffer;
    const HostKeymapEntry& entry = g_map[action];
    size_t n = 0;
    // Stops one short of `size` and ends the text each time, so a small buffer gets a cut text:
    // with size 4, `Ctrl+` becomes `Ctr`.
    const auto append = [&](const char* text) {
        for (; *text && n + 1 < size; ++text) buffer[n++] = *text;
        buffer[n] = '\0';
    };
    if (entry.count == 0) {
        // Reached with the flag clear when no keys have been loaded yet; the save state menu then
        // still shows its built-in key.
        if (action == HOST_ACTION_SAVE_STATE_MENU && !entry.explicitly_unbound) append("F7");
        return buffer;
    }
    const HostKeyBinding& b = entry.bindings[0];
    if (b.mod & HOST_KMOD_CTRL) append("Ctrl+");
    if (b.mod & HOST_KMOD_ALT) append("Alt+");
    if (b.mod & HOST_KMOD_SHIFT) append("Shift+");
    const char* name = host_get_key_name(b.key);
    if (!*name) name = "?";
    if (name[1] == '\0')
        if (const char* word = short_word(name[0])) name = word;
    // Output stays within 0x20 to 0x5A: lower case is raised first, then anything outside,
    // including each byte of a non-ASCII character, becomes `?`.
    for (; *name && n + 2 <= size; ++name) {
        char c = *name;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 0x20 || c > 0x5A) c = '?';
        buffer[n++] = c;
    }
    buffer[n] = '\0';
    return buffer;
}

int host_keymap_iequals(const char* a, const char* b) {
    return a && b && strcasecmp(a, b) == 0 ? 1 : 0;
}

// Points into the shared table, so a later load or reset changes what the caller sees.
const HostKeymapEntry* host_keymap_entry(int action) { return valid_action(action) ? &g_map[action] : nullptr; }

void host_keymap_reset() {
    for (HostKeymapEntry& entry : g_map) entry = HostKeymapEntry{};
}
