// Least form of the presentation pacing: no readout text, no smoothing
// history and no presenter yet; the period is the NTSC frame. The pacing
// work replaces this file.
#include "shell/pacing.h"

namespace {
bool g_netplay_presentation = false;
}

void pacing_reset_run_state() {}

double pacing_period_ms() { return 1000.0 / 59.94; }

void present_apply_swap_interval() {}

bool pacing_netplay_presentation() { return g_netplay_presentation; }
void pacing_set_netplay_presentation(bool on) { g_netplay_presentation = on; }
