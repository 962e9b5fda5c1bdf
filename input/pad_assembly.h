// Player pad assembly: once per emulated frame the frame step asks the input
// layer, through a ControllerBackend table, for each player's PadFrame and
// hands it to the SIO pad state. One player's frame is built in this order:
// the hold after menus, a mod controller source, the local pad (gamepad or
// keyboard), a mod pad transform, and the local mouse policy. Main thread
// only; nothing here keeps state between frames.
#pragma once

#include "input/pad_frame.h"

#include "kelvane/types.h"

struct ModControllerSourceState;
struct ModPadTransformInput;
struct ModPadTransformFrame;

// Button bits of the PS1 word (active-low: a bit is 0 while held).
inline constexpr u16 PAD_BUTTON_SELECT = 0x0001;
inline constexpr u16 PAD_BUTTON_UP = 0x0010;
inline constexpr u16 PAD_BUTTON_RIGHT = 0x0020;
inline constexpr u16 PAD_BUTTON_DOWN = 0x0040;
inline constexpr u16 PAD_BUTTON_LEFT = 0x0080;
inline constexpr u16 PAD_DPAD_BITS = 0x00F0;

// The callbacks through which the frame step asks for one player's frame.
// Every slot may be empty; user_data is the first argument of every call;
// players count from 0.
struct ControllerBackend {
    void* user_data;
    int (*hold_input)(void* user);
    int (*read_pad)(void* user, u32 player, PadFrame* out, int hold);
    int (*poll_mod_source)(void* user, u32 player, ModControllerSourceState* state, int* neutral);
    void (*prepare_port)(void* user, u32 player, PadFrame* out);
    void (*apply_mod_source)(void* user, u32 player, const ModControllerSourceState* state, int hold,
                             PadFrame* out);
    void (*release_mouse)(void* user);
    void (*feed_mouse)(void* user, u8 valid, u8 type, u16 buttons, u8* rx, u8* ry);
    void (*read_triggers)(void* user, u32 player, u32* trigger_flags, u32* l2, u32* r2);
    int (*transform_pad)(void* user, u32 player, const ModPadTransformInput* input,
                         const ModPadTransformFrame* frame, ModPadTransformFrame* out);
    int (*read_local_pad)(void* user, u32 player, u16* buttons, u8 axis[4]);
};

// The frame step's reasons to hold guest input back this frame, in its own
// order; input is live when all are 0.
struct InputHoldReasons {
    u32 reason[10];
};

// The table the frame step installs: user_data null, the ten input_backend_*
// callbacks below.
ControllerBackend input_controller_backend();

// Assembles one player's frame: 1 when `out` holds a frame to apply, 0 when
// the player has no input source this frame.
int mod_input_run_backend(const ControllerBackend* backend, u32 player, PadFrame* out);

// The local read of player 0 or 1 from its gamepad or keyboard (and, for
// player 0 with developer input, every gamepad); 0, with a neutral `out`,
// when the player has no source. `hold` gives a released pad of the player's
// type; `force_sticks` reads the sticks whatever the pad mode.
int input_read_player_pad(int player, PadFrame* out, bool hold, bool force_sticks);

// Hands a frame to the SIO pad state of port 0 or 1.
void netplay_apply_pad_frame(u32 port, const PadFrame* frame);
// Cleans a frame received from a peer: valid type, centred dead band.
void netplay_sanitize_pad_frame(PadFrame* frame);
// Applies a synthetic button word to port 0 (self-check input).
void input_apply_button_word(u16 buttons);
// After the frame's pads are assembled: the debug server's injected input
// replaces them (the host layer first, then each port's button word, port 1's
// axes, triggers and pad type). One read of each override getter per frame.
void input_apply_debug_overrides();
// One Start sample for the Start diagnostics trace; 0 while it is off.
int input_start_sample(const PadFrame* const* frame, u32 player);
// 1 when `reasons` is given and all ten are 0.
int input_hold_reasons_clear(const InputHoldReasons* reasons);

// The installed callbacks.
int input_backend_hold_input(void* user);
int input_backend_read_pad(void* user, u32 player, PadFrame* out, int hold);
int input_backend_poll_mod_source(void* user, u32 player, ModControllerSourceState* state, int* neutral);
void input_backend_prepare_port(void* user, u32 player, PadFrame* out);
void input_backend_apply_mod_source(void* user, u32 player, const ModControllerSourceState* state, int hold,
                                    PadFrame* out);
void input_backend_release_mouse(void* user);
void input_backend_feed_mouse(void* user, u8 valid, u8 type, u16 buttons, u8* rx, u8* ry);
void input_backend_read_triggers(void* user, u32 player, u32* trigger_flags, u32* l2, u32* r2);
int input_backend_transform_pad(void* user, u32 player, const ModPadTransformInput* input,
                                const ModPadTransformFrame* frame, ModPadTransformFrame* out);
int input_backend_read_local_pad(void* user, u32 player, u16* buttons, u8 axis[4]);
