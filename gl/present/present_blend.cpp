// Temporal blending's GL side: each guest frame the compositor shows is
// copied into a three-texture history; the present loop then shows, at the
// host's rate, mixes of the previous and the latest capture weighted by
// where each present falls between the two guest frames.
#include "gl/present/present_blend.h"

#include "diag/shell_diag.h"
#include "framegen/pass_plan.h"
#include "framegen/vr_bridge.h"
#include "gl/dynres/dynres.h"
#include "gl/gl_internal.h"
#include "gl/present/present_inbetween.h"
#include "gl/pass/pass_internal.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_stage.h"
#include "gl/pass/render_pass_gl.h"
#include "platform/host_window.h"
#include "platform/time.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Mixes the two captures; the ADAPTIVE variant (mode 1) pulls the weight
// to the nearer frame where the pictures differ strongly. The FINISH
// variant adds scanlines and gamma as the present does (compiled after its
// finishing GLSL). A software GPU driver runs every branch a program holds,
// so each variant carries only its own: a blended present is made at the
// host's rate, and the finishing's sine and power cost as much as the mix.
const char* const kBlendFragment = R"(
in vec2 v_uv;
uniform sampler2D u_prev;
uniform sampler2D u_curr;
uniform float u_alpha;
out vec4 frag;
void main() {
    vec4 p = texture(u_prev, v_uv);
    vec4 q = texture(u_curr, v_uv);
    float a = u_alpha;
#if ADAPTIVE
    vec3 d = abs(p.rgb - q.rgb);
    float change = max(d.r, max(d.g, d.b));
    float safe = 1.0 - smoothstep(0.08, 0.20, change);
    a = mix(step(0.5, a), a, safe);
#endif
    vec4 c = mix(p, q, a);
#if FINISH
    c.rgb = present_finish(c.rgb, v_uv.y);
#endif
    frag = c;
}
)";

// One built variant. A location stays -1 when the linked program has no such uniform, and GL
// ignores a glUniform call on -1, so the draw can set u_gamma without asking which variant it
// holds.
struct Program {
    GLuint id = 0;
    GLint prev = -1, curr = -1, alpha = -1, gamma = -1, uv_rect = -1;
    GLint scanline = -1, strength = -1, lines = -1, scale = -1;
    // Remembers a failed build, so the compile is not tried again at each present;
    // present_blend_release clears it.
    bool failed = false;
};
// Indexed by adaptive + 2 * finish.
Program g_programs[4];

void (*g_sleep_us)(u32) = psx_sleep_us;

// The variant's program, built at its first use; null when it does not build.
const Program* use_program(bool adaptive, bool finish) {
    // Adaptive with finishing is 1 + 2 = slot 3; neither is slot 0.
    Program& p = g_programs[(adaptive ? 1 : 0) + (finish ? 2 : 0)];
    if (!p.id && !p.failed) {
        // GLSL wants #version ahead of everything but comments and blanks, and the two defines
        // must precede the #if lines that test them. The finishing source comes before the main
        // function that calls it.
        const std::string fragment = std::string("#version 330\n#define ADAPTIVE ") + (adaptive ? "1" : "0") +
                                     "\n#define FINISH " + (finish ? "1" : "0") + "\n" + present_finish_glsl() +
                                     kBlendFragment;
        p.id = gl_build_program(present_vertex_source(), fragment.c_str(), 0);
        p.failed = p.id == 0;
        if (p.id) {
            auto at = [&p](const char* n) { return gl.GetUniformLocation(p.id, n); };
            p.prev = at("u_prev");
            p.curr = at("u_curr");
            p.alpha = at("u_alpha");
            p.gamma = at("u_gamma");
            p.uv_rect = at("u_uv_rect");
            p.scanline = at("u_scanline");
            p.strength = at("u_scanline_strength");
            p.lines = at("u_scanline_lines");
            p.scale = at("u_scanline_scale");
        }
    }
    // On success the program is left bound for the caller's uniforms; on failure the current
    // binding is not touched.
    if (!p.id) return nullptr;
    gl.UseProgram(p.id);
    return &p;
}

// A capture: RGBA8, clamped, sampled linearly when drawn to the window.
GLuint make_capture_texture(int w, int h) {
    gl.ActiveTexture(GL_TEXTURE0);
    // Sides are raised to at least 1, so a fit that rounds down to 0 still gives a texture with
    // storage.
    const GLuint t = gl_alloc_texture(GL_RGBA8, std::max(w, 1), std::max(h, 1), GL_RGBA, GL_UNSIGNED_BYTE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    return t;
}

// The delete entry point is tested as well as the name, so this also works while the GL functions
// are not loaded. The names are zeroed in either case, which makes a second call harmless.
void delete_captures() {
    BlendHistory& h = gl_blend_history;
    for (GLuint& t : h.textures)
        if (t && gl.DeleteTextures) gl.DeleteTextures(1, &t);
    for (GLuint& t : h.textures) t = 0;
}

// Copies the source framebuffer's rectangle (pixels) into a texture of
// w x h, scaled with the filter when the sizes differ.
void copy_into(GLuint source_fb, int x, int y, int sw, int sh, GLuint texture, int w, int h, bool linear) {
    BlendHistory& hist = gl_blend_history;
    // One framebuffer, made at first use, serves each copy: the target texture is attached anew
    // every time. The source is in framebuffer pixels, so callers multiply by the render scale
    // first.
    if (!hist.draw_fb) gl.GenFramebuffers(1, &hist.draw_fb);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, hist.draw_fb);
    gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, source_fb);
    // The scissor box clips blits too; left on, it could cut the copied picture.
    gl.Disable(GL_SCISSOR_TEST);
    // Equal sizes copy texel for texel, so the filter choice matters just when the picture is
    // resized.
    gl.BlitFramebuffer(x, y, x + sw, y + sh, 0, 0, w, h, GL_COLOR_BUFFER_BIT,
                       sw == w && sh == h ? GL_NEAREST : (linear ? GL_LINEAR : GL_NEAREST));
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Never below 1, since it both multiplies the guest rectangle and divides the source height in
// present_blend_draw.
int effective_scale() { return std::max(gl_r.target_scale, 1); }

}  // namespace

// Null puts the platform's sleep back.
void present_blend_set_sleep(void (*sleep_us)(u32)) { g_sleep_us = sleep_us ? sleep_us : psx_sleep_us; }

// Directory "out", sequence 7, image 1 and weight 500 give "out/g007_01_a00500.png". A null
// directory becomes an empty one, and a name beyond the buffer is cut by snprintf.
std::string present_blend_dump_name(const char* dir, u64 sequence, unsigned image, unsigned weight) {
    char name[1200];
    std::snprintf(name, sizeof name, "%s/g%03llu_%02u_a%05u.png", dir ? dir : "",
                  static_cast<unsigned long long>(sequence), image, weight);
    return name;
}

namespace {

// While a VR session shows the frames, blending stands aside; a change of
// the session starts it afresh: schedule, cadence, captures, phase and
// weight, and the render-pass images waiting to be shown.
bool vr_session_now() {
    BlendHistory& hist = gl_blend_history;
    const int active = vr_session_active() ? 1 : 0;
    if (active != hist.vr_active) {
        present_blend_reset();
        pass_generations_reset();
        // Stored after the resets, so the new state stands whatever they do to the history, and
        // the next call sees no change.
        hist.vr_active = active;
    }
    return active != 0;
}

}  // namespace

// Takes one guest frame into the history without showing it; present_blend_run does the showing.
// Returns 1 when the frame was taken, a repeat included, and 0 when blending stands aside. The
// rectangle is in guest pixels.
int present_blend_frame(GLuint framebuffer, int x, int y, int w, int h, int linear, int fixed_aspect,
                        int native_wide, int display_x, int display_y, int drawn) {
    if (!gl_blend.on) return 0;
    // Asked before the rectangle and hold tests, so a session that starts or ends during an empty
    // or held frame still resets the history.
    const bool vr = vr_session_now();
    if (w <= 0 || h <= 0 || framebuffer == 0 || vr || gl_blend.held) return 0;
    BlendHistory& hist = gl_blend_history;
    const int scale = effective_scale();
    const int sw = w * scale, sh = h * scale;
    int cw = sw, ch = sh;
    present_fit_rect(sw, sh, fixed_aspect, &cw, &ch);
    // Any difference here makes the stored captures unfit to mix with the new frame, so they are
    // rebuilt below.
    const bool changed = cw != hist.capture_w || ch != hist.capture_h || sw != hist.source_w ||
                         sh != hist.source_h || native_wide != hist.native_wide || fixed_aspect != hist.fixed_aspect;
    // When following flips, a call may bring the same guest picture again. The cadence step turns
    // new or repeated into the stretch of the mix this frame covers, kept as phase (start) and
    // weight (end) for the schedule.
    if (gl_blend.flip_source) {
        const int is_new = present_rect_changed(changed ? 1 : 0, hist.count == 0 ? 1 : 0, drawn, display_x,
                                                display_y, hist.display_x, hist.display_y);
        hist.display_x = display_x;
        hist.display_y = display_y;
        double start = 0.0, end = 1.0;
        present_cadence_step(&hist.cadence, is_new, &start, &end);
        hist.phase = start;
        hist.weight = end;
        // A repeat keeps both captures but has already moved phase and weight on, so the mix
        // carries on between the same two pictures.
        if (!is_new) {
            ++gl_blend_counters.repeats;
            return 1;
        }
        // A new guest frame: the generation of pass images to show next.
        pass_generations_select(display_x, display_y, native_wide, sw, sh);
    } else {
        // Without flip tracking each call counts as a new picture, and its mix runs the whole way
        // from 0 to 1.
        hist.weight = 1.0;
        hist.phase = 0.0;
    }
    if (changed || !hist.textures[0]) {
        // A count of 0 sends the next copy to texture 0 and stops the draw from mixing with a
        // picture of the old shape.
        hist.count = 0;
        hist.latest = hist.previous = 0;
        hist.capture_w = cw;
        hist.capture_h = ch;
        hist.source_w = sw;
        hist.source_h = sh;
        hist.native_wide = native_wide;
        hist.fixed_aspect = fixed_aspect;
        delete_captures();
        for (GLuint& t : hist.textures) t = make_capture_texture(cw, ch);
    }
    // The first capture goes to texture 0 and the second to 1. With two held, the older is
    // overwritten: latest 1 and previous 0 write texture 0, which then becomes the latest.
    const int target = hist.count == 0 ? 0 : hist.count == 1 ? (hist.latest == 0 ? 1 : 0) : hist.previous;
    copy_into(framebuffer, x * scale, y * scale, sw, sh, hist.textures[target], cw, ch, linear != 0);
    // Must run before latest changes, or both indices would name the new picture. After the first
    // capture there is no previous, and present_blend_run uses the latest on both sides.
    if (hist.count > 0) hist.previous = hist.latest;
    hist.latest = target;
    hist.count = std::min(hist.count + 1, 2);
    hist.linear = linear;
    ++gl_blend_counters.captures;
    return 1;
}

// Copies a frame into the shared present texture instead of the history, so count, phase and
// weight stay as they are.
void present_blend_capture(GLuint framebuffer, int x, int y, int w, int h, int fixed_aspect, int linear) {
    if (!framebuffer || w <= 0 || h <= 0) return;
    const int scale = effective_scale();
    int cw = w * scale, ch = h * scale;
    present_fit_rect(w * scale, h * scale, fixed_aspect, &cw, &ch);
    // The size is settled before the copy, which attaches this texture as its target.
    present_texture_alloc(cw, ch);
    copy_into(framebuffer, x * scale, y * scale, w * scale, h * scale, present_texture_framebuffer_texture(), cw, ch,
              linear != 0);
    present_texture_mark_display(fixed_aspect, linear);
}

// The deadline is in performance counter ticks. One already past gives no wait, as the loop's test
// fails at once.
void present_blend_wait_until(u64 deadline) {
    const u64 frequency = host_get_performance_frequency();
    if (frequency == 0) return;
    const u64 start = host_get_performance_counter();
    for (u64 now = start; now < deadline; now = host_get_performance_counter()) {
        const u64 remaining_us = (deadline - now) * 1000000 / frequency;
        // With 5000 us left it sleeps 4800 and polls the last 200, because a sleep may wake late.
        // A single sleep is capped at one second, after which the clock is read again.
        if (remaining_us >= 301) g_sleep_us(static_cast<u32>(std::min<u64>(remaining_us - 200, 1000000)));
    }
    const u64 end = host_get_performance_counter();
    if (end > start) {
        // Reported as idle, so pacing can tell waiting from work.
        gl_blend_counters.wait_ticks += end - start;
        pass_pacing_add_idle(end - start);
    }
}

namespace {

// Adds the ticks from its making to its end to one of dynamic resolution's
// presentation-cost counters.
struct CostTicks {
    // Counting in the destructor covers each way out of the scope, early returns included.
    int which;
    u64 start = host_get_performance_counter();
    explicit CostTicks(int w) : which(w) {}
    ~CostTicks() { dynres_cost_add(which, host_get_performance_counter() - start); }
};

}  // namespace

void present_blend_run() {
    const CostTicks cost(0);
    BlendHistory& hist = gl_blend_history;
    const u64 frequency = host_get_performance_frequency();
    // Phase and weight from the last taken frame set which part of the mix this guest frame spans.
    // When the schedule declines, nothing is shown and no wait is made.
    if (!present_schedule_update_ex(&hist.schedule, host_get_performance_counter(), frequency, gl_blend.guest_hz,
                                    gl_blend.present_hz, hist.phase, hist.weight))
        return;
    // Done before the loop, so the pass images have this frame's start and end before the first
    // in-between is asked for.
    pass_generations_promote(hist.schedule.frame_start, hist.schedule.frame_end);
    u64 when = 0;
    float alpha = 1.0f;
    // The clock is read afresh each round, so the time the last wait and swap took counts when the
    // next present is placed.
    while (present_schedule_next(&hist.schedule, host_get_performance_counter(), &when, &alpha)) {
        present_blend_wait_until(when);
        dbg_latency_stamp(2);
        // An in-between frame from pass images when there is one.
        if (!pass_present_inbetween(when))
            present_blend_draw(hist.textures[hist.count > 1 ? hist.previous : hist.latest],
                               hist.textures[hist.latest], gl_blend.hold_mode ? 1.0f : alpha,
                               gl_blend.adaptive ? 1 : 0);
        dbg_latency_stamp(3);
        // A present due at tick 1000 with a host period of 100 is missed when it ends after tick
        // 1100.
        if (static_cast<double>(host_get_performance_counter()) > static_cast<double>(when) + hist.schedule.host_period)
            ++gl_blend_counters.missed;
    }
    // Holds the caller to the end of the guest frame even when the last present finished early or
    // none was placed.
    present_blend_wait_until(present_schedule_deadline(&hist.schedule));
    if (!gl_blend.diag || frequency == 0) return;
    BlendCounters& k = gl_blend_counters;
    const u64 now = host_get_performance_counter();
    // The first pass only sets the base; rates are differences from it. 150 captures in 5.0 s
    // print as 30.00.
    if (k.line_ticks == 0) {
        k.line_ticks = now;
        k.line_captures = k.captures;
        k.line_presents = k.presents;
        return;
    }
    const double seconds = static_cast<double>(now - k.line_ticks) / static_cast<double>(frequency);
    if (seconds < 5.0) return;
    std::printf("kelvane: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
                static_cast<double>(k.captures - k.line_captures) / seconds,
                static_cast<double>(k.presents - k.line_presents) / seconds);
    std::fflush(stdout);
    // The base moves to now, so the next line covers its own interval and not the whole run.
    k.line_ticks = now;
    k.line_captures = k.captures;
    k.line_presents = k.presents;
}

int present_blend_draw(GLuint previous, GLuint latest, float weight, int mode) {
    const BlendHistory& hist = gl_blend_history;
    if (!present_gl_window() || !gl_blend.on || gl_blend.held) return 0;
    // The session check comes first in this test because it may reset the history that the count
    // is then read from.
    if (vr_session_now() || hist.count == 0 || !previous || !latest) return 0;
    int dw = 0, dh = 0;
    present_drawable_size(&dw, &dh);
    int num = 4, den = 3;
    if (!hist.fixed_aspect) present_display_aspect(&num, &den);
    const PresentRect r = present_fit(dw, dh, num, den);
    const PresentSettings& s = gl_present_settings;
    // Back in guest lines, so scanlines follow the guest's rows and not the render scale: 960 rows
    // at scale 4 are 240 lines.
    const float source_h = static_cast<float>(hist.source_h) / static_cast<float>(effective_scale());
    const bool lines = r.h > 0 && source_h > 0.0f && s.scanlines;
    // The finishing changes nothing without scanlines and with gamma 1 (or
    // none): the variant without it is then drawn.
    const bool finish = lines || (s.gamma > 0.0f && s.gamma != 1.0f);
    const bool adaptive = mode == 1;
    // Checked before any GL state or the window is touched, so a variant that does not build
    // returns 0 with the picture as it was.
    if (!use_program(adaptive, finish)) return 0;
    // Starts after the early returns, so refused presents cost nothing here. Counter 4 takes a 1
    // for each present, not ticks.
    const CostTicks cost(2);
    dynres_cost_add(4, 1);
    const u64 start = host_get_performance_counter();
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_DEPTH_TEST);
    gl.Viewport(0, 0, dw, dh);
    // After a swap the back buffer's contents are undefined, so the area around the picture has to
    // be cleared and redrawn each time.
    if (r.x > 0 || r.y > 0 || r.w < dw || r.h < dh) {
        gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        present_draw_bezel(dw, dh, r.x, r.y, r.w, r.h);
    }
    // Asked again because the bezel drawing may bind a program of its own. It cannot be null here:
    // the first call built it.
    const Program& p = *use_program(adaptive, finish);
    gl.Viewport(r.x, r.y, r.w, r.h);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, previous);
    gl.ActiveTexture(GL_TEXTURE1);
    gl.BindTexture(GL_TEXTURE_2D, latest);
    gl.Uniform1i(p.prev, 0);
    gl.Uniform1i(p.curr, 1);
    gl.Uniform1f(p.alpha, weight);
    gl.Uniform1f(p.gamma, s.gamma);
    gl.Uniform4f(p.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
    gl.Uniform1i(p.scanline, lines ? 1 : 0);
    // These are needed just for scanlines, and the lines test also rules out a zero divisor. A
    // picture 960 rows high with 240 lines gives a scale of 4 window rows per line.
    if (lines) {
        gl.Uniform1f(p.strength, s.scanline_strength);
        gl.Uniform1f(p.lines, source_h);
        gl.Uniform1f(p.scale, static_cast<float>(r.h) / source_h);
    }
    // A core context needs a vertex array bound even when a draw reads no vertex buffers.
    gl.BindVertexArray(gl_r.empty_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindVertexArray(0);
    // Unit 1 is emptied first, then unit 0, which leaves unit 0 active for the code that follows.
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.UseProgram(0);
    // Must come before the swap: it logs and may filter the composed picture, and present_swap
    // then draws the overlays on top.
    present_finish(PRESENT_PATH_INTERP, 0, 0, hist.source_w, hist.source_h, r.x, r.y, r.w, r.h);
    present_swap();
    const u64 end = host_get_performance_counter();
    pass_pacing_add_present(end > start ? end - start : 0);
    ++gl_blend_counters.presents;
    return 1;
}

void present_blend_release() {
    delete_captures();
    BlendHistory& h = gl_blend_history;
    if (h.draw_fb && gl.DeleteFramebuffers) gl.DeleteFramebuffers(1, &h.draw_fb);
    if (h.read_fb && gl.DeleteFramebuffers) gl.DeleteFramebuffers(1, &h.read_fb);
    h.draw_fb = h.read_fb = 0;
    // Putting the slot back to its start also forgets a failed build, so a new context tries
    // again.
    for (Program& p : g_programs) {
        if (p.id && gl.DeleteProgram) gl.DeleteProgram(p.id);
        p = Program{};
    }
    // Zero sizes match no real frame, so the next one taken rebuilds the capture textures.
    h.capture_w = h.capture_h = h.source_w = h.source_h = 0;
    h.count = 0;
}
