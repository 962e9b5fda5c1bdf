// Gamepad slots and reading: where each of the two players' input comes from
// (nothing, the keyboard or a gamepad, optionally a particular one by GUID
// text), the opening and re-opening of gamepads as controllers come and go,
// steering wheels as JogCons, gamepad buttons and sticks read through a
// mapping, developer input, and the hold that keeps input from the game for
// a moment after a menu. Main thread only.
#pragma once

#include "kelvane/types.h"

struct HostGamepad;
struct InputMapping;

enum InputSlotKind : s32 {
    INPUT_SLOT_NONE = 0,
    INPUT_SLOT_KEYBOARD = 1,
    INPUT_SLOT_GAMEPAD = 2,
};

inline constexpr int INPUT_GUID_SIZE = 40;

struct InputPlayerSlot {
    s32 kind;                    // InputSlotKind
    char guid[INPUT_GUID_SIZE];  // wanted controller's GUID text; empty: any
    s32 mode;                    // pad mode: 1 analog, 2 digital
    s32 deadzone;                // 0..32767; 0 or less: the global deadzone
    HostGamepad* gamepad;        // open gamepad or null
    s32 instance_id;             // its joystick instance id, -1 when none is open
    s32 preferred_instance;      // the one this slot opened last, kept across closes
    u8 rumble_small;
    u8 rumble_large;
    u8 rumble_sent;
    u8 rumble_error_logged;
    u8 wheel;  // the open gamepad is a steering wheel
};

// The two slots: player 0 (player 1) and player 1; null above 1. The slots
// never hand out a gamepad the host layer has since invalidated (its backend
// shut down or replaced, host_input_generation): they forget it first.
InputPlayerSlot* input_player_slot(u32 player);

s32 input_global_deadzone();
void input_set_global_deadzone(s32 deadzone);
s32 input_anti_deadzone();
void input_set_anti_deadzone(s32 anti_deadzone);
// Gamepad buttons the shell reserves this frame for its own shortcuts;
// ignored in player 1's pad.
u32 input_reserved_buttons();
void input_set_reserved_buttons(u32 mask);
// Arms the hold after a menu: input is held until `earliest_ms` and then
// while a menu key is still down, at most until `deadline_ms` (host ticks).
void input_set_release_wait(u32 earliest_ms, u32 deadline_ms);

int input_assign_controllers();
int input_refresh_controllers();
void input_close_controllers();
int input_wait_release();

u16 input_gamepad_buttons(const InputMapping* mapping, HostGamepad* gamepad, bool analog, s32 deadzone,
                          u32 reserved);
void input_slot_read_sticks(const InputPlayerSlot* slot, s32 player_number, u8 out[4]);
void input_radial_stick(s16 x, s16 y, s32 deadzone, s32 anti_deadzone, u8* out_x, u8* out_y);
bool input_mapping_stick_is_plain(const InputMapping* mapping, const char* up, const char* down, const char* left,
                                  const char* right, int x_axis, int y_axis);
void input_mapping_digital_stick(const InputMapping* mapping, const InputPlayerSlot* slot, const char* up,
                                 const char* down, const char* left, const char* right, u8* out_x, u8* out_y);

// The deadzone the slot reads its sticks with: its own, or the global one
// when its own is 0 or less.
s32 input_slot_deadzone(const InputPlayerSlot* slot);
// Every connected gamepad in the platform's enumeration order, opened where
// it was not open yet (and then left open for the run); stores up to
// `capacity` handles and returns their count.
int input_connected_gamepads(HostGamepad** out, int capacity);
// The mapping a gamepad reads through, chosen by its own GUID text.
const InputMapping* input_gamepad_mapping(HostGamepad* gamepad);

bool input_dev_enabled();
void input_dev_merge_sticks(u8 sticks[4]);
int input_dev_read_sticks(u32 player, u8 out[4]);

int input_is_steering_wheel(const char* name);

// Back to program start: empty slots, global values at their start values
// (tests). Open gamepads are forgotten, not closed.
void input_slots_reset();
