// Presentation pacing: the period frames are presented at, driver vsync when
// the host panel matches the guest's rate, and the 60 FPS smoothing of the
// CPU picture. Main thread only.
#pragma once

#include "kelvane/types.h"

// Clears the frame-rate readout text and the 60 FPS smoothing history.
void pacing_reset_run_state();

// The period handed to the present pacer, in ms (0 or less: unpaced).
double pacing_period_ms();
// Re-derives the periods when the guest switched between NTSC and PAL (the
// frame hook calls it first every frame).
void pacing_set_video_standard();
// Re-reads the host panel's refresh (at most once a second per display
// unless `force`) and matches the pacing period to it.
void pacing_match_host_refresh(bool force_log, bool force);
// Whether the frame step waits in the pacer (no blending presenter doing it).
bool pacing_enabled();
// The host display's refresh and the highest its modes reach (Hz; 0 unknown).
double pacing_host_refresh_hz();
double pacing_max_host_refresh_hz();
// The vsync mode (0 off, 1 on, 2 variable refresh, others: the interval).
int pacing_vsync_mode();
// Pacer time so far (ms), and the readout counters cleared after a load.
void pacing_add_pacer_ms(double ms);
void pacing_reset_readout();

// The swap interval that applies now (the vsync mode, or 0).
int present_vsync_interval();
// Pushes that interval to every presenter.
void present_apply_swap_interval();
// Prints which cadence applies.
void present_set_cadence();
// Whether driver vsync may pace presentation to the guest's rate.
bool present_vsync_matches_guest();
// Slow presents turned driver vsync off for the rest of the run.
bool present_vsync_disabled();
void present_disable_vsync();

// 60 FPS smoothing: rewrites the ARGB picture in place (see pacing.cpp).
void pacing_smooth_60fps(u32* pixels, int width, int height, bool enabled);

// Whether a netplay session changed the presentation at launch.
bool pacing_netplay_presentation();
void pacing_set_netplay_presentation(bool on);

// Tests: every pacing value back to its start.
void pacing_reset_for_tests();
