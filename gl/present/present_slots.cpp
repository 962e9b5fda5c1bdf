// The GL side of the present thread: its shared context, the redirect of
// framebuffer 0 into the current slot's framebuffer, the slot surfaces on
// the render context, the hand-off at the end of a frame, and the three
// callbacks the present thread runs on its own context. The two contexts
// share only the slot textures and the fences; each side keeps its own
// framebuffers, and fences alone order the GPU work between them.
#include "framegen/frame_gen_stats.h"
#include "gl/dynres/dynres.h"
#include "gl/gl_api.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/present/present_stage.h"
#include "gl/present/present_thread.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "platform/host_window.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

// Sizes the per-slot arrays, so it must not be less than the upper bound of the clamp in
// present_thread_configure.
constexpr int kMaxSlots = 4;

struct PresentSlotSurface {
    GLuint framebuffer = 0, colour = 0, depth_stencil = 0;
    s32 width = 0, height = 0;
    // Goes up each time the surface is rebuilt. The present side compares it with read_generation
    // to learn that its attachment is out of date.
    u32 generation = 0;
};

struct PresentSlots {
    s32 enabled = 0;
    s32 slots = 3;
    u8 in_use = 0;
    // While set, binding framebuffer 0 means the current slot's framebuffer rather than the
    // window's.
    std::atomic<u8> redirect{0};
    HostGLContext shared = nullptr;
    GLenum colour_format = GL_RGBA8;
    PresentSlotSurface surface[kMaxSlots];
    // On the present context.
    GLuint read_fb[kMaxSlots] = {};
    u32 read_generation[kMaxSlots] = {};
    u32 interval_changes_seen = 0;
    bool interval_known = false;
    double present_cost_s = 0.0;
    bool present_cost_seen = false;
    u64 present_cost_total_ns = 0;
};
PresentSlots ps;

void window_pixels(int* w, int* h) {
    int ww = 0, hh = 0;
    // Without a window, or with a zero-sized drawable, the result is 1 x 1, so a slot texture
    // never gets a zero dimension.
    if (gl_r.window) host_gl_get_drawable_size(gl_r.window, &ww, &hh);
    *w = std::max(ww, 1);
    *h = std::max(hh, 1);
}

void delete_surface(PresentSlotSurface& s) {
    if (s.framebuffer) gl.DeleteFramebuffers(1, &s.framebuffer);
    if (s.depth_stencil) gl.DeleteRenderbuffers(1, &s.depth_stencil);
    if (s.colour) gl.DeleteTextures(1, &s.colour);
    s.framebuffer = s.depth_stencil = s.colour = 0;
    s.width = s.height = 0;
}

// Fences cross between the threads as plain integers; these two casts are exact inverses, and 0
// stands for no fence.
GLsync as_sync(PresentFence f) { return reinterpret_cast<GLsync>(static_cast<uintptr_t>(f)); }
PresentFence as_fence(GLsync s) { return static_cast<PresentFence>(reinterpret_cast<uintptr_t>(s)); }

// The slot colour format: RGBA8 when the window has alpha (or the query
// fails), else RGB8.
GLenum choose_colour_format() {
    gl_real_bind_framebuffer(GL_FRAMEBUFFER, 0);
    // Errors left by earlier calls are drained first, so the check after the query sees only the
    // query's own.
    while (gl.GetError() != GL_NO_ERROR) {
    }
    auto query = reinterpret_cast<PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC>(
        host_gl_get_proc_address("glGetFramebufferAttachmentParameteriv"));
    if (!query) return GL_RGBA8;
    GLint alpha = 8;
    query(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE, &alpha);
    if (gl.GetError() != GL_NO_ERROR || alpha > 0) return GL_RGBA8;
    return GL_RGB8;
}

}  // namespace

void present_thread_configure(bool requested, int slots) {
    // Only recorded here: present_thread_gl_start reads both values, so a change to enabled has no
    // effect on a thread already running.
    ps.enabled = requested ? 1 : 0;
    ps.slots = std::clamp(slots, 2, 4);
}

int present_thread_active() { return ps.in_use; }
int present_thread_configured_slots() { return ps.slots; }

void present_thread_gl_start() {
    // Every early exit and failure below leaves in_use at 0, and present_thread_queue_frame then
    // swaps the window itself.
    if (!ps.enabled || ps.in_use || !gl_r.window || !gl_r.context) return;
    if (!gl.FenceSync || !gl.WaitSync || !gl.DeleteSync) {
        std::printf("kelvane: present thread: no sync objects; swaps stay on the render thread\n");
        return;
    }
    ps.colour_format = choose_colour_format();
    ps.shared = host_gl_create_shared_context(gl_r.window);
    if (!ps.shared) {
        std::printf("kelvane: present thread: shared context failed (%s); swaps stay on the render thread\n",
                    host_get_error());
        host_gl_make_current(gl_r.window, gl_r.context);
        return;
    }
    // A context can be current on only one thread at a time. Releasing and then taking the render
    // context ensures the shared one is not held here when the present thread takes it.
    host_gl_make_current(nullptr, nullptr);
    host_gl_make_current(gl_r.window, gl_r.context);
    // Slots start without GL objects; present_slot_framebuffer creates each one when it is first
    // needed.
    for (int i = 0; i < kMaxSlots; ++i) ps.surface[i] = PresentSlotSurface{};
    for (int i = 0; i < kMaxSlots; ++i) ps.read_fb[i] = ps.read_generation[i] = 0;
    PresentThreadConfig config{};
    config.slot_count = ps.slots;
    config.make_current = present_slot_context;
    config.present_slot = present_slot_draw;
    config.delete_fence = present_slot_delete_fence;
    if (present_thread_start(&config)) {
        ps.in_use = 1;
        // The redirect goes on only once the thread has started. Set earlier, a failed start would
        // leave framebuffer 0 pointing away from the window.
        ps.redirect = 1;
        std::printf("kelvane: present thread on (%d slots)\n", ps.slots);
    } else {
        std::printf("kelvane: present thread: start failed; swaps stay on the render thread\n");
        host_gl_destroy_context(ps.shared);
        ps.shared = nullptr;
        host_gl_make_current(gl_r.window, gl_r.context);
    }
    std::fflush(stdout);
}

void present_thread_shutdown() {
    if (!ps.in_use) return;
    gl.Flush();
    // The thread must stop before anything is deleted, since it blits from the slot textures and
    // uses the shared context. Its release call also drops the read framebuffers.
    present_thread_stop();
    ps.in_use = 0;
    ps.redirect = 0;
    for (PresentSlotSurface& s : ps.surface)
        if (s.framebuffer) delete_surface(s);
    if (ps.shared) host_gl_destroy_context(ps.shared);
    ps.shared = nullptr;
    host_gl_make_current(gl_r.window, gl_r.context);
    // With the redirect off and the slots gone, the real window framebuffer is bound, so later
    // drawing does not refer to a deleted one.
    gl_real_bind_framebuffer(GL_FRAMEBUFFER, 0);
}

void APIENTRY present_bind_framebuffer(GLenum target, GLuint framebuffer) {
    // Only name 0 is replaced. When no slot is current, present_slot_framebuffer returns 0 and the
    // bind reaches the window after all.
    if (framebuffer == 0 && ps.redirect.load(std::memory_order_relaxed)) framebuffer = present_slot_framebuffer();
    gl_real_bind_framebuffer(target, framebuffer);
}

unsigned present_slot_framebuffer() {
    const int slot = present_thread_current_slot();
    if (slot < 0) return 0;
    int w = 0, h = 0;
    window_pixels(&w, &h);
    PresentSlotSurface& s = ps.surface[slot];
    // The size is checked on every call, so a window resize rebuilds each slot the next time it
    // becomes current, not all slots at once.
    if (s.framebuffer && s.width == w && s.height == h) return s.framebuffer;
    // The caller's bindings come back afterwards: a read framebuffer bound
    // for a blit into the window must still be the source of that blit.
    GLint texture = 0, renderbuffer = 0, read = 0, draw = 0;
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    gl.GetIntegerv(GL_RENDERBUFFER_BINDING, &renderbuffer);
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
    const u32 generation = s.generation;
    const GLuint old = s.framebuffer;
    delete_surface(s);
    gl.GenTextures(1, &s.colour);
    gl.BindTexture(GL_TEXTURE_2D, s.colour);
    gl.TexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(ps.colour_format), w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                  nullptr);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.GenRenderbuffers(1, &s.depth_stencil);
    gl.BindRenderbuffer(GL_RENDERBUFFER, s.depth_stencil);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    gl.GenFramebuffers(1, &s.framebuffer);
    // The real bind is used because the redirecting one could come back into this function before
    // the surface is complete.
    gl_real_bind_framebuffer(GL_FRAMEBUFFER, s.framebuffer);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.colour, 0);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s.depth_stencil);
    if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        std::printf("kelvane: present thread: slot FBO incomplete\n");
    gl.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    gl.BindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(renderbuffer));
    // A binding of the surface just replaced goes to its successor.
    const auto restored = [&](GLint was) {
        // If the caller had framebuffer 7 bound and 7 was this slot's old surface, the new name is
        // bound instead; any other name returns unchanged.
        return old != 0 && static_cast<GLuint>(was) == old ? s.framebuffer : static_cast<GLuint>(was);
    };
    gl_real_bind_framebuffer(GL_READ_FRAMEBUFFER, restored(read));
    gl_real_bind_framebuffer(GL_DRAW_FRAMEBUFFER, restored(draw));
    s.width = w;
    s.height = h;
    // Even a first build moves the generation from 0 to 1, so it differs from the present side's
    // starting value.
    s.generation = generation + 1;
    return s.framebuffer;
}

void present_slot_size(int slot, int* w, int* h) {
    const bool known = slot >= 0 && slot < kMaxSlots;
    *w = known ? ps.surface[slot].width : 0;
    *h = known ? ps.surface[slot].height : 0;
}

namespace {
void (*frame_hook)(void*) = nullptr;
void* frame_hook_ctx = nullptr;
}  // namespace

void present_set_frame_hook_for_tests(void (*hook)(void* ctx), void* ctx) {
    frame_hook = hook;
    frame_hook_ctx = ctx;
}

void present_thread_queue_frame() {
    if (frame_hook) frame_hook(frame_hook_ctx);
    frame_gen_stats().swaps.fetch_add(1, std::memory_order_relaxed);
    const bool render_thread = render_thread_is_current() != 0;
    // Time is measured only on the render thread; a frame queued from elsewhere leaves the present
    // cost untouched.
    const u64 start = render_thread ? render_clock_ns() : 0;
    if (!ps.in_use || !present_thread_running()) {
        // The swap's wait is presentation cost, not emulation load, for
        // dynamic resolution.
        if (gl_r.window) {
            const u64 swap_start = host_get_performance_counter();
            host_gl_swap_window(gl_r.window);
            dynres_cost_add(3, host_get_performance_counter() - swap_start);
            dynres_cost_add(5, 1);
        }
    } else {
        // Brings the slot to the current window size even if nothing bound framebuffer 0 this
        // frame, so the thread is not handed a slot without a texture.
        present_slot_framebuffer();
        GLsync fence = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        // A fence that another context waits on must be flushed by the context that made it;
        // otherwise the present side's wait might never end.
        gl.Flush();
        PresentFence old = 0;
        present_thread_submit(as_fence(fence), &old, nullptr);
        if (old) {
            // The GPU does this wait, not the calling thread, so new drawing is ordered after the
            // work behind the returned fence. The fence is then owned and deleted here.
            gl.WaitSync(as_sync(old), 0, GL_TIMEOUT_IGNORED);
            gl.DeleteSync(as_sync(old));
        }
        // The submit may have changed the current slot while the old slot's framebuffer is still
        // bound. Binding 0 through gl, not the real bind, lets the redirect choose the new slot,
        // so later drawing does not land in a surface already handed over.
        GLint draw = 0, read = 0;
        gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
        gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
        for (const PresentSlotSurface& s : ps.surface) {
            if (!s.framebuffer) continue;
            if (static_cast<GLuint>(draw) == s.framebuffer) gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
            if (static_cast<GLuint>(read) == s.framebuffer) gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        }
    }
    if (render_thread) {
        const u64 took = render_clock_ns() - start;
        render_add_present_wait(took);
        ps.present_cost_total_ns += took;
        const double seconds = static_cast<double>(took) / 1e9;
        // A running average giving the newest frame a tenth: after 4 ms, a 14 ms frame gives 5 ms.
        // The first sample is taken whole, so the average does not climb slowly from zero.
        ps.present_cost_s = ps.present_cost_seen ? 0.9 * ps.present_cost_s + 0.1 * seconds : seconds;
        ps.present_cost_seen = true;
    }
}

int present_slot_context(void*, int acquire) {
    if (acquire) {
        if (!host_gl_make_current(gl_r.window, ps.shared)) return 0;
        // Forces the next present_slot_draw to set the swap interval on the newly acquired
        // context.
        ps.interval_known = false;
        return 1;
    }
    // The read framebuffers belong to this context, so they must be deleted while it is still
    // current.
    for (int i = 0; i < kMaxSlots; ++i) {
        if (ps.read_fb[i]) gl.DeleteFramebuffers(1, &ps.read_fb[i]);
        ps.read_fb[i] = 0;
        ps.read_generation[i] = 0;
    }
    // Waits until the GPU has finished this context's work, so no blit is still reading a slot
    // when the render side deletes the surfaces.
    gl.Finish();
    host_gl_make_current(nullptr, nullptr);
    return 1;
}

namespace {
void (*draw_hook)(void*, int) = nullptr;
void* draw_hook_ctx = nullptr;
}  // namespace

void present_slot_set_draw_hook_for_tests(void (*hook)(void* ctx, int phase), void* ctx) {
    draw_hook = hook;
    draw_hook_ctx = ctx;
}

PresentFence present_slot_draw(void*, int slot, PresentFence fence) {
    if (draw_hook) draw_hook(draw_hook_ctx, 0);
    if (!ps.interval_known || ps.interval_changes_seen != gl_r.swap_interval_changes) {
        ps.interval_changes_seen = gl_r.swap_interval_changes;
        ps.interval_known = true;
        // Drivers may refuse a negative interval, which asks for adaptive sync; plain sync with
        // interval 1 is used then. A refusal of any other value is ignored.
        if (!host_gl_set_swap_interval(gl_r.swap_interval) && gl_r.swap_interval < 0) host_gl_set_swap_interval(1);
    }
    if (fence) {
        // The blit is held on the GPU until the render context has finished drawing the slot. This
        // function takes ownership of the fence.
        gl.WaitSync(as_sync(fence), 0, GL_TIMEOUT_IGNORED);
        gl.DeleteSync(as_sync(fence));
    }
    const PresentSlotSurface& s = ps.surface[slot];
    // A rebuilt slot has a new texture, so the attachment is renewed when the generations differ;
    // otherwise the blit would read the old one.
    if (!ps.read_fb[slot] || ps.read_generation[slot] != s.generation) {
        if (!ps.read_fb[slot]) gl.GenFramebuffers(1, &ps.read_fb[slot]);
        gl_real_bind_framebuffer(GL_READ_FRAMEBUFFER, ps.read_fb[slot]);
        gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.colour, 0);
        ps.read_generation[slot] = s.generation;
    }
    int w = 0, h = 0;
    window_pixels(&w, &h);
    gl_real_bind_framebuffer(GL_READ_FRAMEBUFFER, ps.read_fb[slot]);
    gl_real_bind_framebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // Scissoring clips both clears and blits, so leaving it on could leave part of the window
    // stale.
    gl.Disable(GL_SCISSOR_TEST);
    // A slot drawn before a resize is stretched to the new window size with linear filtering;
    // equal sizes are copied pixel for pixel.
    if (s.width != w || s.height != h) {
        gl.Viewport(0, 0, w, h);
        gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.BlitFramebuffer(0, 0, s.width, s.height, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    } else {
        gl.BlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    if (draw_hook) draw_hook(draw_hook_ctx, 1);
    // Placed after the blit, this fence signals once the slot has been read. It is returned so
    // that the slot's next use can wait for it.
    GLsync done = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    host_gl_swap_window(gl_r.window);
    return as_fence(done);
}

void present_slot_delete_fence(void*, PresentFence fence) {
    if (fence) gl.DeleteSync(as_sync(fence));
}

// Writes a named member without enclosing braces, so the caller must place it inside a JSON
// object.
int present_thread_json(char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    PresentThreadStats s{};
    present_thread_stats(&s);
    using ull = unsigned long long;
    const double avg = s.presents ? static_cast<double>(s.swap_ns_total) / static_cast<double>(s.presents) / 1e6 : 0.0;
    const int n = std::snprintf(buf, size,
                                "\"present_thread\":{\"active\":%d,\"slots\":%d,\"submits\":%llu,\"presents\":%llu,"
                                "\"waits\":%llu,\"wait_ms\":%.3f,\"swap_ms_avg\":%.3f,\"swap_ms_max\":%.3f,"
                                "\"queued_high\":%d}",
                                ps.in_use, s.slots, ull(s.submits), ull(s.presents), ull(s.waits),
                                static_cast<double>(s.wait_ns) / 1e6, avg, static_cast<double>(s.swap_ns_max) / 1e6,
                                s.queued_high);
    if (n < 0) return 0;
    // snprintf reports the length it wanted: with a 100-byte buffer and 180 characters, the return
    // value is 99, the characters actually stored.
    return std::min(n, static_cast<int>(size) - 1);
}

// The running average from present_thread_queue_frame, 0 until the render thread has queued a
// frame.
double present_cost_seconds() { return ps.present_cost_s; }
u64 present_cost_total_ns() { return ps.present_cost_total_ns; }
