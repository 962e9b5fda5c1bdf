// The frame step's state that other parts of the shell read.
#pragma once

#include "kelvane/types.h"

// The shell's frame counter: frame steps begun; its low 32 bits date records.
extern u64 frame_counter;

// The audio cadence mode the frame step chose for this frame: 0 normal,
// 1 muted, 2 accelerated.
inline constexpr int FRAME_AUDIO_NORMAL = 0;
inline constexpr int FRAME_AUDIO_MUTED = 1;
inline constexpr int FRAME_AUDIO_ACCELERATED = 2;
int frame_audio_mode();
void frame_set_audio_mode(int mode);

// The player's rewind setting (settings "rewind"), read by the frame step
// and the gamepad hot keys.
bool frame_rewind_on();
void frame_set_rewind_on(bool on);

// Clears the frame step's per-run flags, counters and pending texts and the
// audio fade-in, before a BIOS is activated.
void frame_reset_run_state();
