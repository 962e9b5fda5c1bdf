// The frame hook: the GPU calls it once per emulated VBlank, on the main
// thread, inside guest execution. It ends the run on a quit signal, adjusts
// pacing to the video standard, runs the frame step, reports a halted guest, starts and feeds the
// render thread and frame generation, runs the self-check's present point
// and feeds dynamic resolution.
#include "shell/frame/frame_hook.h"

#include "core/cpu/run_loop.h"
#include "diag/crash/crash.h"
#include "diag/shell_diag.h"
#include "framegen/frame_gen_control.h"
#include "gl/gl_frame.h"
#include "gl/present/present_pacer.h"
#include "gpu/display.h"
#include "gpu/renderer.h"
#include "shell/frame/dynres.h"
#include "shell/frame/frame.h"
#include "shell/frame/guest_halt.h"
#include "shell/host/host_state.h"
#include "shell/netplay/netplay.h"
#include "shell/frame/pacing.h"
#include "shell/savestate/selfcheck.h"
#include "shell/shell_service.h"
#include "shell/startup/card_notice.h"
#include "shell/startup/shutdown.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kBackendOpenGl = 1;
constexpr int kVsyncVariable = 2;

bool g_render_thread_started = false;

void start_render_thread(const FrameConfig& c) {
    present_thread_configure(c.present_thread, c.present_slots);
    const bool gl = shell_host().renderer == kBackendOpenGl && render_backend_kind() == kBackendOpenGl;
    if (gl && render_thread_start(c.frames_in_flight)) {
        std::printf("kelvane: render thread on (OpenGL, %d frame(s) in flight)\n", c.frames_in_flight);
        if (c.frame_generation) {
            frame_generation_method(c.frame_generation_method);
            frame_generation(1);
            std::printf("kelvane: Smooth motion (frame generation) on (render thread, from surplus only)\n");
        }
    } else {
        std::printf("kelvane: render thread requested but not started (needs the OpenGL backend without netplay, "
                    "frame interpolation or a 24-bit display)\n");
        if (c.frame_generation) std::printf("kelvane: Smooth motion (frame generation) needs the render thread; off\n");
    }
    std::fflush(stdout);
}

void feed_frame_generation() {
    double host = pacing_host_refresh_hz();
    if (pacing_vsync_mode() == kVsyncVariable && pacing_max_host_refresh_hz() > 0) host = pacing_max_host_refresh_hz();
    const double period = shell_pacing_values().guest_period_ms;
    frame_gen_set_rates(host, period > 0 ? 1000.0 / period : 0.0);
}

// Runs only with an active netplay session, which this build never has.
void netplay_tail(const FrameStepResult& result) {
    if (!sched_quit_requested()) netplay_admit_step(result.admit_argument);
    if (result.skipped || sched_quit_requested() || netplay_resimulating() || rb_catching_up()) return;
    if (gpu_display_is_24bit() || !netplay_has_frame_to_present()) {
        if (pacing_enabled()) present_pacer_wait(frame_present_pacer(), pacing_period_ms());
        dbg_latency_stamp(1);
    }
}

}  // namespace

void shell_frame_hook() {
    if (const char* origin = crash_quit_origin()) {
        crash_set_exit_origin(origin);
        shell_shutdown();
        std::exit(shell_shutdown_status());
    }

    pacing_set_video_standard();
    FrameStepResult result;
    shell_frame_step(&result);
    shell_guest_halt_check();
    shell_card_notice_check();

    const FrameConfig& config = frame_config();
    if (config.render_thread) {
        if (!g_render_thread_started) {
            g_render_thread_started = true;
            start_render_thread(config);
        }
        if (config.frame_generation) feed_frame_generation();
        render_thread_frame_end();
    }

    selfcheck_present_load();
    if (dynres_active() && shell_host().renderer == kBackendOpenGl) dynres_feed_frame();

    if (result.netplay_active) netplay_tail(result);
}

void shell_frame_hook_reset_for_tests() { g_render_thread_started = false; }
