// Keyboard bindings: the tables, the per-frame questions, the latches and the
// rebinding interface. The file keybinds.ini is keybinds_file.cpp.
#include "input/keybinds.h"

#include "input/keybinds_internal.h"
#include "platform/host_input.h"

#include <cstdint>
#include <cstring>

// Tells whether a player's keyboard or mouse bindings press a pad input, and lets callers change
// those bindings. The functions share one KeybindsState, which keeps a primary record, an
// alternate record and a row of latches per player. The pad word, stick and d-pad queries walk
// rows through keybinds_input_pressed, which finds the bound codes through this table, samples
// them and applies the latches. Queries therefore also change state: one that finds a latched key
// up clears its latch. The row constants and the stick table below rely on the row order here.
const KeybindInput KEYBIND_INPUTS[KEYBIND_ROWS] = {
    {"up", "Up", &KeyboardBinds::up, 0x0010},
    {"down", "Down", &KeyboardBinds::down, 0x0040},
    {"left", "Left", &KeyboardBinds::left, 0x0080},
    {"right", "Right", &KeyboardBinds::right, 0x0020},
    {"cross", "Cross (X)", &KeyboardBinds::cross, 0x4000},
    {"circle", "Circle (O)", &KeyboardBinds::circle, 0x2000},
    {"square", "Square", &KeyboardBinds::square, 0x8000},
    {"triangle", "Triangle", &KeyboardBinds::triangle, 0x1000},
    {"l1", "L1", &KeyboardBinds::l1, 0x0400},
    {"r1", "R1", &KeyboardBinds::r1, 0x0800},
    {"l2", "L2", &KeyboardBinds::l2, 0x0100},
    {"r2", "R2", &KeyboardBinds::r2, 0x0200},
    {"l3", "L3 (stick)", &KeyboardBinds::l3, 0x0002},
    {"r3", "R3 (stick)", &KeyboardBinds::r3, 0x0004},
    {"start", "Start", &KeyboardBinds::start, 0x0008},
    {"select", "Select", &KeyboardBinds::select, 0x0001},
    {"ls_up", "L-Stick Up", &KeyboardBinds::ls_up, 0},
    {"ls_down", "L-Stick Down", &KeyboardBinds::ls_down, 0},
    {"ls_left", "L-Stick Left", &KeyboardBinds::ls_left, 0},
    {"ls_right", "L-Stick Right", &KeyboardBinds::ls_right, 0},
    {"rs_up", "R-Stick Up", &KeyboardBinds::rs_up, 0},
    {"rs_down", "R-Stick Down", &KeyboardBinds::rs_down, 0},
    {"rs_left", "R-Stick Left", &KeyboardBinds::rs_left, 0},
    {"rs_right", "R-Stick Right", &KeyboardBinds::rs_right, 0},
};

// Arrows, X S Z A for the face buttons, Q W E R for the shoulders, T Y for
// the stick clicks, Return and Right Shift for Start and Select; the left
// stick shares the arrows, the right stick is unbound.
const KeyboardBinds KEYBIND_DEFAULTS = {
    82, 81, 80, 79,      //
    27, 22, 29, 4,       //
    20, 26, 8, 21, 23, 28,  //
    40, 229,             //
    82, 81, 80, 79,      //
    0, 0, 0, 0,
};

namespace {

// Positions in KEYBIND_INPUTS: rows 0..3 are the d-pad and rows 0..15 carry a button mask.
// Reordering that table means changing these too.
enum Row : int { ROW_UP = 0, ROW_RIGHT = 3, ROW_LAST_BUTTON = 15 };

KeybindsState initial_state() {
    // Value-initialisation leaves the alternates unbound and the latches clear, so only the
    // primaries need filling.
    KeybindsState s{};
    for (KeyboardBinds& b : s.primary) b = KEYBIND_DEFAULTS;
    return s;
}

bool valid_player(int player) { return player >= 1 && player <= KEYBIND_PLAYERS; }
bool valid_row(int row) { return row >= 0 && row < KEYBIND_ROWS; }
bool latchable(s32 code) { return code >= 1 && code <= KEYBIND_MOUSE5; }

s32& slot(KeyboardBinds& b, int row) { return b.*KEYBIND_INPUTS[row].field; }

bool code_held(const u8* state, s32 code) {
    // Mouse codes lie past the end of the keyboard state, so they are read from the button mask
    // instead: code 515 tests bit 515 - 513 = 2.
    if (code >= KEYBIND_MOUSE1 && code <= KEYBIND_MOUSE5)
        return (host_get_mouse_state(nullptr, nullptr) >> (code - KEYBIND_MOUSE1)) & 1u;
    return code >= 1 && code < HOST_NUM_SCANCODES && state[code] != 0;
}

// Index 0..4 of a primary record in the table; records outside it count as
// player 1's.
int player_index_of(const KeyboardBinds* binds) {
    // Compared as integers because the caller's record may lie outside the table, where ordering
    // raw pointers has no defined result.
    const auto first = reinterpret_cast<std::uintptr_t>(&keybinds_state().primary[0]);
    const auto at = reinterpret_cast<std::uintptr_t>(binds);
    if (at < first) return 0;
    const std::uintptr_t index = (at - first) / sizeof(KeyboardBinds);
    return index < KEYBIND_PLAYERS ? static_cast<int>(index) : 0;
}

// One binding of a row: held and not latched. A latched code whose key is
// up is unlatched, so its next press counts.
bool binding_counts(const u8* state, int player_index, s32 code) {
    const bool held = code_held(state, code);
    if (latchable(code)) {
        // The latch belongs to a player and a code, not to a row. With the defaults, up and ls_up
        // both use code 82, so one latch hides both, and a query of either row with the key up
        // frees both.
        u8& latch = keybinds_state().latch[player_index][code];
        if (latch) {
            if (!held) latch = 0;
            return false;
        }
    }
    return held;
}

}  // namespace

KeybindsState& keybinds_state() {
    // Built on first use and kept at one address, so record pointers handed out by keybinds_table
    // stay usable after a reset.
    static KeybindsState state = initial_state();
    return state;
}

int keybinds_input_pressed(const u8* state, const KeyboardBinds* binds, int row) {
    if (!state || !binds || !valid_row(row)) return 0;
    const int p = player_index_of(binds);
    // A pressed primary returns before the alternate is looked at, so the alternate's latch is not
    // updated by that call.
    if (binding_counts(state, p, binds->*KEYBIND_INPUTS[row].field)) return 1;
    return binding_counts(state, p, slot(keybinds_state().alternate[p], row)) ? 1 : 0;
}

u16 keybinds_pad_buttons(const u8* state, int player) {
    // Active-low: all ones means nothing pressed, which is also the answer for a null state or a
    // bad player. Up and cross together give 0xFFFF & ~0x0010 & ~0x4000 = 0xBFEF.
    u16 word = 0xFFFF;
    if (!state || !valid_player(player)) return word;
    const KeyboardBinds* binds = &keybinds_state().primary[player - 1];
    for (int row = 0; row <= ROW_LAST_BUTTON; ++row)
        if (keybinds_input_pressed(state, binds, row)) word &= static_cast<u16>(~KEYBIND_INPUTS[row].mask);
    return word;
}

void keybinds_stick_axes(const u8* state, int player, u8 axes[4]) {
    if (!state || !axes || !valid_player(player)) return;
    // Row, axis byte, value; later rows of an axis win (right, down).
    static constexpr struct {
        int row, axis;
        u8 value;
    } STEPS[] = {
        {18, 0, 0}, {19, 0, 255}, {16, 1, 0}, {17, 1, 255},  // left stick
        {22, 2, 0}, {23, 2, 255}, {20, 3, 0}, {21, 3, 255},  // right stick
    };
    // Axes with no key held keep the caller's values, so the caller must fill them first. With
    // left and right both held, axis 0 is set to 0 and then to 255.
    const KeyboardBinds* binds = &keybinds_state().primary[player - 1];
    for (const auto& s : STEPS)
        if (keybinds_input_pressed(state, binds, s.row)) axes[s.axis] = s.value;
}

int keybinds_dpad_pressed(const u8* state, int player) {
    if (!state || !valid_player(player)) return 0;
    const KeyboardBinds* binds = &keybinds_state().primary[player - 1];
    for (int row = ROW_UP; row <= ROW_RIGHT; ++row)
        if (keybinds_input_pressed(state, binds, row)) return 1;
    return 0;
}

// Setting a latch does not check that the key is down; if it is up, the next query of a row bound
// to it clears the latch and later presses count.
void keybinds_latch_key(int player, s32 code) {
    if (valid_player(player) && latchable(code)) keybinds_state().latch[player - 1][code] = 1;
}

void keybinds_unlatch_key(int player, s32 code) {
    if (valid_player(player) && latchable(code)) keybinds_state().latch[player - 1][code] = 0;
}

int keybinds_key_latched(int player, s32 code) {
    return valid_player(player) && latchable(code) && keybinds_state().latch[player - 1][code] ? 1 : 0;
}

void keybinds_mask_latched(const u8* source, u8* destination) {
    if (!destination) return;
    if (!source) {
        std::memset(destination, 0, HOST_NUM_SCANCODES);
        return;
    }
    std::memcpy(destination, source, HOST_NUM_SCANCODES);
    // Only reads the latches and never clears them. Mouse latches have no place in the copy, which
    // ends at the last scancode.
    const u8* latch = keybinds_state().latch[0];
    for (int code = 1; code < HOST_NUM_SCANCODES; ++code)
        if (latch[code]) destination[code] = 0;
}

s32 keybinds_get_primary(int player, int row) {
    return valid_player(player) && valid_row(row) ? slot(keybinds_state().primary[player - 1], row) : 0;
}

s32 keybinds_get_alternate(int player, int row) {
    if (!valid_row(row)) return 0;
    // A player outside 1..5 reads player 1's alternates, the same record keybinds_set_alternate
    // writes for such a number.
    return slot(keybinds_state().alternate[valid_player(player) ? player - 1 : 0], row);
}

void keybinds_set_primary(int player, int row, s32 code) {
    if (!valid_player(player) || !valid_row(row)) return;
    KeyboardBinds& primary = keybinds_state().primary[player - 1];
    KeyboardBinds& alternate = keybinds_state().alternate[player - 1];
    // A new code is taken away from the player's other rows, and from this row's alternate, so it
    // ends up in one place. Giving cross code 82 under the defaults unbinds both up and ls_up.
    // Code 0 skips this, since it may stand in many rows.
    if (code != 0) {
        for (int r = 0; r < KEYBIND_ROWS; ++r) {
            if (r != row && slot(primary, r) == code) slot(primary, r) = 0;
            if (slot(alternate, r) == code) slot(alternate, r) = 0;
        }
    }
    slot(primary, row) = code;
}

void keybinds_set_alternate(int player, int row, s32 code) {
    if (!valid_row(row)) return;
    if (!valid_player(player)) {
        // This path stores the code without clearing duplicates from other rows.
        slot(keybinds_state().alternate[0], row) = code;
        return;
    }
    KeyboardBinds& primary = keybinds_state().primary[player - 1];
    KeyboardBinds& alternate = keybinds_state().alternate[player - 1];
    if (code != 0) {
        for (int r = 0; r < KEYBIND_ROWS; ++r) {
            if (slot(primary, r) == code) slot(primary, r) = 0;
            if (r != row && slot(alternate, r) == code) slot(alternate, r) = 0;
        }
    }
    slot(alternate, row) = code;
}

void keybinds_reset_player(int player) {
    if (!valid_player(player)) return;
    // Latches are kept, so a key hidden before the reset stays hidden until released. The file is
    // not rewritten here.
    keybinds_state().primary[player - 1] = KEYBIND_DEFAULTS;
    keybinds_state().alternate[player - 1] = KeyboardBinds{};
}

KeyboardBinds* keybinds_table() { return keybinds_state().primary; }
int keybinds_input_count() { return KEYBIND_ROWS; }
const char* keybinds_input_name(int row) { return valid_row(row) ? KEYBIND_INPUTS[row].key_name : "?"; }
const char* keybinds_input_display_name(int row) { return valid_row(row) ? KEYBIND_INPUTS[row].display_name : "?"; }

void keybinds_reset() { keybinds_state() = initial_state(); }
