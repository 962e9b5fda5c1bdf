// The orderly shutdown and the netplay teardown (see shutdown.h).
#include "shell/startup/shutdown.h"

#include "core/cpu/run_loop.h"
#include "diag/crash/crash.h"
#include "diag/shell_diag.h"
#include "gl/gl_renderer.h"
#include "gl/thread/render_thread.h"
#include "gpu/renderer.h"
#include "input/gamepad_slots.h"
#include "input/memcard.h"
#include "input/mouse_policy.h"
#include "media/audio_output.h"
#include "modules/overlay_runtime.h"
#include "platform/host_window.h"
#include "shell/host/host_state.h"
#include "shell/netplay/netplay.h"
#include "shell/osd/osd.h"
#include "shell/startup/card_notice.h"
#include "shell/frame/pacing.h"

#include <cstdio>

namespace {

int g_status = 0;

// The OSD layers' textures go before the renderer they belong to.
void osd_shutdown() {
    rewind_shutdown();
    osd_release_layers();
}

// Steps 6 and 7: the device's queued audio dropped, the device closed, the
// resampler's buffers freed.
void close_audio() {
    ShellHost& host = shell_host();
    if (host.audio_started) {
        audio_output_shutdown();
        host.audio_started = false;
    }
    host.audio_device = 0;
}

}  // namespace

void shell_destroy_windows() {
    ShellHost& host = shell_host();
    if (host.texture) host_destroy_texture(host.texture);
    host.texture = nullptr;
    host.texture_w = host.texture_h = 0;
    if (host.renderer2d) host_destroy_renderer(host.renderer2d);
    host.renderer2d = nullptr;
    if (host.window) host_destroy_window(host.window);
    host.window = nullptr;
    if (host.hidden_window) host_destroy_window(host.hidden_window);
    host.hidden_window = nullptr;
}

void shell_shutdown() {
    // The GL context comes back to this thread before anything of the
    // renderer is released.
    render_thread_stop();
    input_mouse_reset();
    netplay_shutdown();
    osd_shutdown();
    memcard_flush();
    // A quit signal must not wait for the player to close a box.
    g_status = shell_card_notice_at_exit(crash_quit_origin() == nullptr) ? 1 : 0;
    overlay_autocompile_stop();
    overlay_capture_stop_writer();
    overlay_capture_shutdown_flush();
    overlay_capture_flush_manual();
    close_audio();
    input_close_controllers();
    dbg_server_shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
}

int shell_shutdown_status() { return g_status; }

int shell_teardown() {
    ShellHost& host = shell_host();
    if (host.vsync_forced_off) {
        host.vsync_forced_off = false;
        present_apply_swap_interval();
    }
    netplay_shutdown();
    osd_shutdown();
    memcard_flush();
    close_audio();
    input_close_controllers();
    host.vulkan_initialised = false;
    if (host.gl_initialised) {
        gl_renderer_shutdown();
        host.gl_initialised = false;
    }
    shell_destroy_windows();
    host.present_buffer = {};
    host.netplay_dual_raster = host.netplay_sw_authority = host.netplay_presentation = false;
    pacing_set_netplay_presentation(false);
    const int answer = netplay_teardown_query();
    netplay_teardown_notify();
    sched_clear_quit();
    return answer;
}
