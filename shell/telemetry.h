// Frame telemetry as the frame step drives it: the frame report, the
// runtime performance diagnostics, the cadence line, the frames-per-second
// readout and the stack-depth sample, once per frame.
#pragma once

void telemetry_frame();
// Whether the runtime performance diagnostics (PSX_RUNTIME_PERF_DIAG) run.
bool telemetry_perf_diag();
