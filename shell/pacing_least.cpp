// Least form of the presentation pacing: no readout text, no smoothing
// history and no presenter yet; the period is the service's (the NTSC frame
// unless a mod fixed it). The pacing work replaces this file.
#include "shell/pacing.h"

#include "shell/shell_service.h"

namespace {
bool g_netplay_presentation = false;
}

void pacing_reset_run_state() {}

double pacing_period_ms() { return shell_pacing_values().pacing_period_ms; }
void pacing_set_video_standard() {}
// No temporal blending runs without the OpenGL backend, so the frame step
// paces whenever the period is positive.
bool pacing_enabled() { return shell_pacing_values().pacing_period_ms > 0; }
double pacing_host_refresh_hz() { return 60.0; }
double pacing_max_host_refresh_hz() { return 0.0; }
int pacing_vsync_mode() { return shell_pacing_values().vsync; }
void pacing_add_pacer_ms(double) {}
void pacing_reset_readout() {}

void present_apply_swap_interval() {}

bool pacing_netplay_presentation() { return g_netplay_presentation; }
void pacing_set_netplay_presentation(bool on) { g_netplay_presentation = on; }
