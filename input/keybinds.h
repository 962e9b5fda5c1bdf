// Keyboard bindings: five players' keyboard (and mouse-button) maps for the
// PS1 pad, the file keybinds.ini beside the executable, and the latches that
// hide a held key from the pads until it has been released.
//
// Binding codes: 0 unbound; 1..511 a scancode indexing a 512-byte keyboard
// state; 513..517 mouse buttons 1..5 (left, middle, right, X1, X2). 512 and
// codes above 517 never count as held. Players are numbered 1..5, rows 0..23
// in the order of KEYBIND_INPUTS. Main thread only.
#pragma once

#include "kelvane/types.h"

#include <string>

inline constexpr int KEYBIND_PLAYERS = 5;
inline constexpr int KEYBIND_ROWS = 24;
inline constexpr s32 KEYBIND_MOUSE1 = 513;
inline constexpr s32 KEYBIND_MOUSE5 = 517;
inline constexpr int KEYBIND_LATCH_CODES = 518;  // latch rows are indexed by code 0..517

// One player's bindings, one code per input row.
struct KeyboardBinds {
    s32 up, down, left, right;
    s32 cross, circle, square, triangle;
    s32 l1, r1, l2, r2, l3, r3;
    s32 start, select;
    s32 ls_up, ls_down, ls_left, ls_right;
    s32 rs_up, rs_down, rs_left, rs_right;
};

// An input row: its name in keybinds.ini, its display name, the field that
// holds its binding and the PS1 button bits it presses (0 for stick rows).
struct KeybindInput {
    const char* key_name;
    const char* display_name;
    s32 KeyboardBinds::*field;
    u32 mask;
};

extern const KeybindInput KEYBIND_INPUTS[KEYBIND_ROWS];
extern const KeyboardBinds KEYBIND_DEFAULTS;

// Records the path of keybinds.ini in the executable's folder and reads it
// into the tables; a missing file is created with the current bindings. An
// entry that exists but cannot be read is left alone and the bindings stay
// as they are.
void keybinds_load(const char* program_path);
// Replaces the recorded file with the current bindings.
void keybinds_write();
// keybinds_write, recording "keybinds.ini" first when nothing is recorded.
void keybinds_save();
// The text keybinds_write stores.
std::string keybinds_file_text();
// The recorded path; empty before keybinds_load or keybinds_save.
const std::string& keybinds_path();

s32 keybinds_parse_key(const char* name);
// The text of a code in the file: "None", "Mouse1".."Mouse5" or the scancode's name.
std::string keybinds_code_text(s32 code);

// Per-frame questions; `state` is a 512-byte keyboard state.
int keybinds_input_pressed(const u8* state, const KeyboardBinds* binds, int row);
u16 keybinds_pad_buttons(const u8* state, int player);
void keybinds_stick_axes(const u8* state, int player, u8 axes[4]);
int keybinds_dpad_pressed(const u8* state, int player);

void keybinds_latch_key(int player, s32 code);
void keybinds_unlatch_key(int player, s32 code);
int keybinds_key_latched(int player, s32 code);
// Copies a keyboard state with the keys latched for player 1 cleared; a null
// source gives all zeros.
void keybinds_mask_latched(const u8* source, u8* destination);

// The rebinding interface of a controls page.
s32 keybinds_get_primary(int player, int row);
s32 keybinds_get_alternate(int player, int row);
void keybinds_set_primary(int player, int row, s32 code);
void keybinds_set_alternate(int player, int row, s32 code);
void keybinds_reset_player(int player);
KeyboardBinds* keybinds_table();
int keybinds_input_count();
const char* keybinds_input_name(int row);
const char* keybinds_input_display_name(int row);

// Back to the state at program start: default primary bindings, no
// alternates, no latches, no recorded path (tests).
void keybinds_reset();
