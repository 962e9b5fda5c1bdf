// Presentation pacing: what the rest of the shell asks of it.
#pragma once

// Clears the frame-rate readout text and the 60 FPS smoothing history.
void pacing_reset_run_state();

// The period handed to the present pacer, in ms (0 or less: unpaced).
double pacing_period_ms();
// Re-derives the pacing period when the guest switched between NTSC and PAL.
void pacing_set_video_standard();
// Whether the frame step waits in the pacer (no vsync doing it).
bool pacing_enabled();
// The host display's refresh and the highest its modes reach (Hz; 0 unknown).
double pacing_host_refresh_hz();
double pacing_max_host_refresh_hz();
// The vsync mode (0 off, 1 on, 2 variable refresh).
int pacing_vsync_mode();
// Pacer time so far (ms), and the readout counters cleared after a load.
void pacing_add_pacer_ms(double ms);
void pacing_reset_readout();

// Pushes the swap interval that applies now to every presenter.
void present_apply_swap_interval();

// Whether a netplay session changed the presentation at launch.
bool pacing_netplay_presentation();
void pacing_set_netplay_presentation(bool on);
