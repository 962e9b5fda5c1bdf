// Threaded mode: entering and leaving it, the VRAM shadow that keeps the two
// threads apart, the per-call queue decision, the named sync points through
// which the emulation thread borrows the context, and the per-frame
// eligibility check.
//
// The emulation side's CPU model of VRAM (`vram_main`) and the render
// thread's (`vram_shadow`) are never used by both threads at once: the
// render thread draws its model in the shadow while it owns the context, and
// every hand-over copies between the two on the thread that takes over,
// while the other one is idle.
#include "gl/thread/render_thread.h"

#include "framegen/frame_gen_render.h"
#include "framegen/framegen.h"
#include "framegen/render_pass.h"
#include "gl/gl_backend.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/thread/gl_threaded.h"
#include "gl/hd_textures.h"
#include "gl/present/present.h"
#include "gl/present/present_thread.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_internal.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_sync.h"
#include "gpu/display.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "gpu/ws.h"
#include "platform/host_window.h"
#include "shell/netplay/netplay.h"
#include "textures/hd_session.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kVramBytes = 1024 * 512 * sizeof(u16);
constexpr u64 kRingBytes = 0x2000000;  // 32 MiB

struct ThreadedMode {
    u8 threaded = 0;
    u16* vram_main = nullptr;
    u16* vram_shadow = nullptr;
    s32 wide_state_sent[3] = {-1, -1, -1};
    std::atomic<int> guest_late{0};
    u64 wide_triangle_recovery_count = 0;
};
ThreadedMode threaded_mode;

// The buffer the GL backend's CPU model, the software rasterizer's views and
// the HD texture tracking use.
void point_views(u16* vram) {
    gl_state.vram_cpu = vram;
    sw_attach_vram(vram);
    hd_bind_vram(vram);
}

// A frame can be threaded: GL is up, the display is 15-bit, and nothing
// that needs the context on the emulation thread is active.
bool frame_eligible() {
    return gl_r.gl_ready && gl_r.context && !(gl_hd_cpu_authoritative() && gl_hd_upload_open()) &&
           !gpu_display_is_24bit() && !present_blend_allowed() && !render_pass_running() &&
           !netplay_session_active() && render_backend_kind() == RENDERER_OPENGL;
}

}  // namespace

int render_thread_start(int depth) {
    if (threaded_mode.threaded) return 1;
    if (!gl_r.context || !gl_r.gl_ready || !gl_state.vram_cpu || !frame_eligible()) return 0;
    u16* shadow = static_cast<u16*>(std::malloc(kVramBytes));
    if (!shadow) return 0;
    gl_count_flush_site(1, 0);
    gl_flush_flat_batch();
    gl_count_flush_site(0, 0);
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    std::memcpy(shadow, gl_state.vram_cpu, kVramBytes);
    threaded_mode.vram_main = gl_state.vram_cpu;
    threaded_mode.vram_shadow = shadow;
    std::fill(std::begin(threaded_mode.wide_state_sent), std::end(threaded_mode.wide_state_sent), -1);
    gl_threaded_refresh_shadows();
    point_views(shadow);
    threaded_mode.threaded = 1;
    render_execute_reset();

    RenderWorkerConfig config{};
    config.ring_bytes = kRingBytes;
    config.max_frames = std::clamp(depth, 1, 8);
    config.execute = render_execute_command;
    config.make_current = render_make_current;
    config.ctx = nullptr;
    config.tick = frame_gen_tick;
    frame_gen_recording_reset();
    present_thread_gl_start();
    if (render_worker_start(&config)) {
        render_refresh_backend();
        return 1;
    }
    present_thread_shutdown();
    threaded_mode.threaded = 0;
    point_views(threaded_mode.vram_main);
    std::free(threaded_mode.vram_shadow);
    threaded_mode.vram_shadow = nullptr;
    return 0;
}

void render_thread_stop() {
    if (!threaded_mode.threaded) return;
    const bool held = render_context_held() != 0;
    render_worker_stop();
    present_thread_shutdown();
    if (!held && gl_hd_cpu_authoritative()) std::memcpy(threaded_mode.vram_main, threaded_mode.vram_shadow, kVramBytes);
    threaded_mode.threaded = 0;
    point_views(threaded_mode.vram_main);
    std::free(threaded_mode.vram_shadow);
    threaded_mode.vram_shadow = nullptr;
    render_refresh_backend();
}

int render_threaded_mode() { return threaded_mode.threaded; }

int render_should_queue() {
    if (!threaded_mode.threaded || render_thread_is_current() || render_context_held()) return 0;
    if (gpu_display_is_24bit()) {
        render_sync_point("depth24");
        return 0;
    }
    if (gl_threaded_wide_width() > 0) {
        const s32 now[3] = {gpu_ws_nw_flat_backdrop() ? 1 : 0, gpu_ws_wide_span(), gpu_ws_hud_tags_active() ? 1 : 0};
        if (!std::equal(std::begin(now), std::end(now), std::begin(threaded_mode.wide_state_sent))) {
            if (void* p = render_ring_reserve(RENDER_CMD_SET_WIDE_STATE, 0, sizeof now)) {
                std::memcpy(p, now, sizeof now);
                render_ring_commit();
                std::copy(std::begin(now), std::end(now), std::begin(threaded_mode.wide_state_sent));
            }
        }
    }
    return 1;
}

void render_sync_point(const char* label) {
    if (!threaded_mode.threaded || render_thread_is_current() || render_context_held()) return;
    render_acquire_context(label);
    if (gl_hd_cpu_authoritative()) std::memcpy(threaded_mode.vram_main, threaded_mode.vram_shadow, kVramBytes);
    point_views(threaded_mode.vram_main);
}

void render_sync_point_named(const char* label) { render_sync_point(label); }

void render_thread_frame_end() {
    if (!threaded_mode.threaded) return;
    if (frame_generation_enabled()) {
        const double rate = frame_gen_guest_rate();
        if (rate > 1.0) {
            const double now = static_cast<double>(render_clock_ns()) / 1e9;
            if (frame_gen_guest_late(now, 1.0 / rate, 2.0 / rate)) threaded_mode.guest_late.exchange(1);
        }
    }
    const bool eligible = frame_eligible();
    if (render_context_held() && eligible) {
        std::memcpy(threaded_mode.vram_shadow, threaded_mode.vram_main, kVramBytes);
        point_views(threaded_mode.vram_shadow);
        gl_threaded_refresh_shadows();
        render_release_context();
    } else if (!render_context_held() && !eligible) {
        render_sync_point("ineligible");
    }
    if (!render_context_held() && (render_timing_wanted() || frame_generation_enabled())) {
        if (void* p = render_ring_reserve(RENDER_CMD_FRAME_BOUNDARY, 0, 4)) {
            std::memset(p, 0, 4);
            render_ring_commit();
        }
    }
    render_ring_end_frame();
}

void render_make_current(void*, int acquire) {
    if (acquire) {
        host_gl_make_current(gl_r.window, gl_r.context);
        return;
    }
    if (render_thread_is_current()) {
        if (frame_generation_enabled()) {
            frame_gen_context_handover();
            frame_gen_recording_reset();
        }
        if (render_timing_frame_open()) render_timing_mark_overflow();
    }
    if (gl.Flush) gl.Flush();
    host_gl_make_current(nullptr, nullptr);
}

void render_note_wide_triangle(int flag) {
    if (render_should_queue()) {
        if (void* p = render_ring_reserve(RENDER_CMD_COUNT_WIDE_TRIANGLE, 0, 4)) {
            std::memcpy(p, &flag, 4);
            render_ring_commit();
            return;
        }
        render_sync_point("wide_triangle_recovery_count");
    }
    // Drawing goes to a native-wide surface where this runs: the selected one
    // on the render thread or in direct mode.
    if (flag && gl_r.gl_ready && gl_threaded_wide_current()) ++threaded_mode.wide_triangle_recovery_count;
}

u64 render_wide_triangle_recovery_count() { return threaded_mode.wide_triangle_recovery_count; }

int render_guest_late_take() { return threaded_mode.guest_late.exchange(0); }

void render_thread_attach_for_tests(u16* vram_main, u16* vram_shadow) {
    threaded_mode.vram_main = vram_main;
    threaded_mode.vram_shadow = vram_shadow;
    std::fill(std::begin(threaded_mode.wide_state_sent), std::end(threaded_mode.wide_state_sent), -1);
    threaded_mode.threaded = 1;
}

void render_thread_detach_for_tests() {
    threaded_mode.threaded = 0;
    threaded_mode.vram_main = threaded_mode.vram_shadow = nullptr;
    threaded_mode.guest_late = 0;
    threaded_mode.wide_triangle_recovery_count = 0;
}
