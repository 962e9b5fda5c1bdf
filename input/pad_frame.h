// One player's pad for one frame, as the input layer hands it to the SIO pad
// state, and the local read the netplay admission step uses.
#pragma once

#include "kelvane/types.h"

struct PadFrame {
    u16 buttons;  // active-low PS1 button word; 0xFFFF = nothing held
    u8 axis[4];   // analog bytes, 0x80 = centre
    u8 type;      // 0 digital, 1 analog, 2 JogCon, 3 NeGcon
    u8 valid;     // 1 once a producer has filled the frame
};
static_assert(sizeof(PadFrame) == 8);

// Button bits of the word.
inline constexpr u16 PAD_BUTTON_START = 0x0008;

// A neutral frame: nothing held, sticks centred, digital, not yet valid.
constexpr PadFrame pad_frame_neutral() { return PadFrame{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0}; }

// Player 0 or 1's pad read from its local source; 0, with a neutral frame,
// when the player has none.
int input_read_player_pad_raw(int player, PadFrame* out);
