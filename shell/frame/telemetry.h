// Frame telemetry as the frame step drives it: the frame report, the
// runtime performance diagnostics, the cadence line, the frames-per-second
// readout and the stack-depth sample, once per frame on the main thread.
// Every switch is read once; with all of them off a frame costs the stack
// sample and a few flag tests.
#pragma once

#include "kelvane/types.h"

void telemetry_frame();
// Whether the runtime performance diagnostics (PSX_RUNTIME_PERF_DIAG) run.
bool telemetry_perf_diag();
// Time the frame step spent waiting in the present pacer.
void telemetry_add_pacer_ms(double ms);

// The frame-rate readout: PSX_FPS_TELEMETRY until the DisplayPerf key
// toggles it. Turning it off gives the window its saved title back and
// clears the on-screen text; the answer is the new state.
bool telemetry_fps_readout_on();
bool telemetry_fps_readout_toggle();

// The switches as they are read (tests): PSX_FRAME_REPORT_MS (0 = off),
// PSX_RUNTIME_PERF_DIAG_MS with its bounds and the benchmark window (0:0 when
// none); the invalid-value lines go to standard error.
u32 telemetry_frame_report_ms(const char* value);
u32 telemetry_perf_interval_ms(const char* value);
bool telemetry_bench_window(const char* value, u64* start, u64* end);
// Back to the state before the first frame (tests).
void telemetry_reset_for_tests();
