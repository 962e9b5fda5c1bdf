// Presentation pacing: what the rest of the shell asks of it.
#pragma once

// Clears the frame-rate readout text and the 60 FPS smoothing history.
void pacing_reset_run_state();
