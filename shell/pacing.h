// Presentation pacing: what the rest of the shell asks of it.
#pragma once

// Clears the frame-rate readout text and the 60 FPS smoothing history.
void pacing_reset_run_state();

// The period handed to the present pacer, in ms (0 or less: unpaced).
double pacing_period_ms();

// Pushes the swap interval that applies now to every presenter.
void present_apply_swap_interval();

// Whether a netplay session changed the presentation at launch.
bool pacing_netplay_presentation();
void pacing_set_netplay_presentation(bool on);
