// Least form of the presentation pacing: no readout text and no smoothing
// history exist yet. The pacing work replaces this file.
#include "shell/pacing.h"

void pacing_reset_run_state() {}
