// The VBlank period and the SPU sample event as the scheduler drives them.
// clock_set_video_standard is declared in core/clock/clock.h.
#pragma once

#include "kelvane/types.h"

constexpr u32 VBLANK_CYCLES_NTSC = 564480;
constexpr u32 VBLANK_CYCLES_PAL = 677376;
constexpr u32 HBLANK_CYCLES_NTSC = 2146;
constexpr u32 HBLANK_CYCLES_PAL = 2157;
constexpr u32 LINES_NTSC = 263;
constexpr u32 LINES_PAL = 314;

u32 clock_cycles_to_vblank();
void clock_advance_vblank(u32 cycles);
// Raises VBlank and runs the frame work for every elapsed VBlank period.
void clock_vblank_check();
u32 clock_cycles_to_spu_sample();
void clock_spu_sample_event();

u32 clock_is_pal();
u32 clock_video_standard_changes();
u32 clock_vblank_cycles();
u32 clock_hblank_cycles();
u32 clock_lines_per_frame();
u64 clock_vblank_raises();
u32 clock_vblank_progress();
void clock_set_vblank_progress(u32 acc);
void clock_set_audio_callback(void (*callback)());
u64 vblank_state_hash(u64 seed);
void vblank_state_peek(u32* acc, u32* in_exception);

// The accumulator and raise count to 0, SIO tracking re-based (irq_reset).
void vblank_reset();
// SIO tracking re-based on the port's count now (after a snapshot load).
void vblank_rebase_sio();
// Power-on standard (NTSC), no audio callback, everything cleared (tests).
void vblank_power_on();
