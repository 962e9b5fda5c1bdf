// Least form of the frame telemetry: no report, no readout, no samples. The
// telemetry work replaces this file.
#include "shell/telemetry.h"

void telemetry_frame() {}
bool telemetry_perf_diag() { return false; }
