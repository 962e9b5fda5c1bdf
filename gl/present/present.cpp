// The present compositor: the five present paths (the VRAM surface, the
// native-wide surface, a CPU image, black, the held image), the aspect fit,
// the present program with its sampling modes, chroma smoothing, scanlines
// and gamma, the bezel and the overlay images, the unchanged-frame skip with
// its tile map, the queued present record and the generated-frame present.
#include "gl/present/present.h"

#include "diag/rings/dbg_hooks.h"
#include "diag/shell_diag.h"
#include "framegen/frame_gen_types.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_pgxp.h"
#include "gl/raster/gl_route.h"
#include "gl/raster/gl_wide.h"
#include "gl/raster/hires_windows.h"
#include "gl/postfx/postfx.h"
#include "gl/present/present_blend.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_probe.h"
#include "gl/present/present_queue.h"
#include "gl/present/present_stage.h"
#include "gl/present/present_thread.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/ws.h"
#include "platform/host_window.h"
#include "shell/frame/pacing.h"
#include "shell/launcher/port_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kPresentVertex = R"(#version 330
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
    vec2 p = vec2(float((gl_VertexID * 2) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));
}
)";

// The finishing every present program shares: the scanline overlay (by the
// vertical texture coordinate) and the output gamma. The beam is sampled at
// the leading edge of the output row, half a row (1 / u_scanline_scale
// source lines a row) before its centre: sampled at the centre, the two rows
// of a source line at 2x sit symmetrically about the beam's peak and get the
// same weight, so nothing would alternate. At the edge every source line
// starts with a dark row at each integer scale.
const char* const kPresentFinishGlsl = R"(
uniform float u_gamma;
uniform int u_scanline;
uniform float u_scanline_strength;
uniform float u_scanline_lines;
uniform float u_scanline_scale;
vec3 present_finish(vec3 rgb, float v) {
    if (u_scanline != 0) {
        float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);
        if (gate > 0.0) {
            float beam = sin(3.14159265358979 * fract(v * u_scanline_lines - 0.5 / u_scanline_scale));
            rgb *= 1.0 - u_scanline_strength * gate * (1.0 - beam);
        }
    }
    if (u_gamma > 0.0 && u_gamma != 1.0) rgb = pow(max(rgb, vec3(0.0)), vec3(1.0 / u_gamma));
    return rgb;
}
)";

// Compiled once for each sampling mode (MODE 0..3) with and without chroma
// smoothing (CHROMA): a software GPU driver runs every branch a program
// holds, so each variant carries only its own.
const char* const kPresentFragment = R"(
in vec2 v_uv;
uniform sampler2D u_tex;
uniform vec4 u_uv_rect;
uniform vec2 u_tex_size;
uniform vec2 u_sharp_scale;
uniform int u_sharp;
uniform int u_chroma;
out vec4 frag;

vec2 in_box(vec2 uv) { return clamp(uv, min(u_uv_rect.xy, u_uv_rect.zw), max(u_uv_rect.xy, u_uv_rect.zw)); }

vec4 sharp_bilinear(vec2 uv) {
    vec2 scale = max(u_sharp_scale, vec2(1.0));
    vec2 t = uv * u_tex_size;
    vec2 f0 = floor(t);
    vec2 d = t - f0 - 0.5;
    vec2 band = 0.5 - 0.5 / scale;
    vec2 p = f0 + (d - clamp(d, -band, band)) * scale + 0.5;
    return texture(u_tex, in_box(p / u_tex_size));
}

vec4 bicubic(vec2 uv) {
    vec2 t = uv * u_tex_size;
    vec2 t1 = floor(t - 0.5) + 0.5;
    vec2 f = t - t1;
    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    vec2 w3 = f * f * (-0.5 + 0.5 * f);
    vec2 w12 = w1 + w2;
    vec2 p[3] = vec2[3]((t1 - 1.0) / u_tex_size, (t1 + w2 / w12) / u_tex_size, (t1 + 2.0) / u_tex_size);
    vec2 w[3] = vec2[3](w0, w12, w3);
    vec4 sum = vec4(0.0);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) sum += texture(u_tex, vec2(p[i].x, p[j].y)) * w[i].x * w[j].y;
    return sum;
}

vec4 area_resolve(vec2 uv) {
    vec2 fp = 1.0 / max(u_sharp_scale, vec2(1e-6));
    ivec2 n = clamp(ivec2(ceil(fp / 2.0)), ivec2(1), ivec2(8));
    vec2 st = fp / vec2(n);
    vec2 t = uv * u_tex_size;
    vec4 sum = vec4(0.0);
    for (int j = 0; j < 8; ++j) {
        if (j >= n.y) break;
        for (int i = 0; i < 8; ++i) {
            if (i >= n.x) break;
            vec2 q = t - fp * 0.5 + st * 0.5 + vec2(float(i), float(j)) * st;
            sum += texture(u_tex, in_box(q / u_tex_size));
        }
    }
    return sum / float(n.x * n.y);
}

vec3 chroma_smooth(vec2 uv, vec3 rgb) {
    vec2 c = floor(uv * u_tex_size) + 0.5;
    float cb = 0.0, cr = 0.0;
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            float w = float((2 - abs(i)) * (2 - abs(j)));
            vec3 s = texture(u_tex, in_box((c + vec2(float(i), float(j))) / u_tex_size)).rgb;
            cb += w * dot(vec3(-0.168736, -0.331264, 0.5), s);
            cr += w * dot(vec3(0.5, -0.418688, -0.081312), s);
        }
    cb /= 16.0;
    cr /= 16.0;
    float y = dot(vec3(0.299, 0.587, 0.114), rgb);
    return clamp(vec3(y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb), 0.0, 1.0);
}

void main() {
    vec4 c;
#if MODE == 1
    c = sharp_bilinear(v_uv);
#elif MODE == 2
    c = bicubic(v_uv);
#elif MODE == 3
    c = area_resolve(v_uv);
#else
    c = texture(u_tex, v_uv);
#endif
#if CHROMA
    if (u_chroma != 0) c.rgb = chroma_smooth(v_uv, c.rgb);
#endif
    c.rgb = present_finish(c.rgb, v_uv.y);
    frag = c;
}
)";

// Uniform locations of one variant. OpenGL reports -1 for a uniform the linked program does not
// use, which is normal here since each variant compiles in just its own sampling code; the setters
// below skip those.
struct Uniforms {
    GLint tex = -1, uv_rect = -1, tex_size = -1, sharp_scale = -1, sharp = -1, gamma = -1, chroma = -1;
    GLint scanline = -1, scanline_strength = -1, scanline_lines = -1, scanline_scale = -1;
};

// Program 0 means not built yet or failed to build; use_variant tests it for both cases.
struct Variant {
    GLuint program = 0;
    Uniforms u;
};

// State of the compositor that outlives a single present: the GL objects it owns, the facts the
// unchanged-frame skip compares against, the probe counters and the held image. Assigning a fresh
// Compositor forgets the GL names without deleting them.
struct Compositor {
    GLuint program = 0;        // the plain variant (mode 0, no chroma), built at start
    Variant variants[8] = {};  // sampling mode x 2 + chroma
    // The path and rectangle of the last carried-out present, compared by skipped_unchanged.
    // Setting the path to -1 is enough to stop the next present from being skipped, so last_rect
    // need not be cleared with it.
    s32 last_path = -1;
    PresentRect last_rect{};
    // Number of coming presents that must be carried out even if nothing changed; each one carried
    // out takes it down by one, never below zero.
    s32 forced = 0;
    u64 presented = 0, skipped = 0, dirty_marks = 0;
    GLuint bezel = 0;
    GLuint cpu_tex = 0;
    // Size of the storage behind cpu_tex. A frame of equal size is written into the existing
    // storage, another size allocates it anew.
    int cpu_w = 0, cpu_h = 0;
    GLuint overlay_tex = 0;
    int overlay_w = 0, overlay_h = 0;
    GLuint present_tex = 0, present_fb = 0;
    int present_w = 0, present_h = 0;
    // What present_tex holds: 0 nothing that may be shown again, 1 a copy of the finished window
    // with its bars and effects, 2 a bare display picture that still needs the aspect fit,
    // scanlines and gamma. present_hold_last chooses its drawing by this.
    int capture_state = 0;
    bool capture_fixed = false, capture_linear = false;
    bool overlay_shown = false;  // the last carried-out VRAM present drew an overlay
};
Compositor c;

// The render ring's stand-in: no render thread runs, so a present is never
// queued on the way; the record is still built into this one-record buffer.

void set1i(GLint at, int v) {
    if (at >= 0) gl.Uniform1i(at, v);
}
void set1f(GLint at, float v) {
    if (at >= 0) gl.Uniform1f(at, v);
}
void set2f(GLint at, float a, float b) {
    if (at >= 0) gl.Uniform2f(at, a, b);
}
void set4f(GLint at, float a, float b, float x, float y) {
    if (at >= 0) gl.Uniform4f(at, a, b, x, y);
}

// Assembles one fragment program from a generated header, the shared finishing code and the
// sampling code. The header must come first because #version has to open a GLSL source, and
// neither of the other two strings holds one.
Variant build_variant(int mode, bool chroma) {
    Variant v;
    char head[64];
    std::snprintf(head, sizeof head, "#version 330\n#define MODE %d\n#define CHROMA %d\n", mode, chroma ? 1 : 0);
    const std::string source = std::string(head) + kPresentFinishGlsl + kPresentFragment;
    v.program = gl_build_program(kPresentVertex, source.c_str(), 0);
    if (!v.program) return v;
    auto at = [&](const char* name) { return gl.GetUniformLocation(v.program, name); };
    // Filled by position, so this order must match the field order in Uniforms; a field added in
    // the middle there needs its name at the same place here.
    v.u = {at("u_tex"), at("u_uv_rect"), at("u_tex_size"), at("u_sharp_scale"), at("u_sharp"), at("u_gamma"),
           at("u_chroma"), at("u_scanline"), at("u_scanline_strength"), at("u_scanline_lines"),
           at("u_scanline_scale")};
    return v;
}

// The present program for a sampling mode, with or without chroma
// smoothing, in use with sampler 0 and those two set; built on first use
// (the plain variant when a build fails).
const Uniforms& use_variant(int mode, bool chroma) {
    // Slot is mode x 2 + chroma: mode 3 with chroma gives 7, the last of the eight. The clamp
    // keeps an out-of-range mode inside the array.
    Variant* v = &c.variants[std::clamp(mode, 0, 3) * 2 + (chroma ? 1 : 0)];
    // A failed build leaves program 0, so the build is tried again at the next use while this call
    // falls back to slot 0, which present_stage_init must have filled.
    if (!v->program) *v = build_variant(std::clamp(mode, 0, 3), chroma);
    if (!v->program) v = &c.variants[0];
    gl.UseProgram(v->program);
    set1i(v->u.tex, 0);
    set1i(v->u.sharp, mode);
    set1i(v->u.chroma, chroma ? 1 : 0);
    return v->u;
}

// The program with every effect off: one sample, gamma 1, no scanlines.
void use_plain_program(float x0, float y0, float x1, float y1) {
    // Uniform values stay in a program between uses, and present_draw_texture and the CPU path
    // share this variant. Scanlines and gamma are therefore switched off explicitly, or the bezel
    // and overlays would inherit the last picture's settings.
    const Uniforms& u = use_variant(0, false);
    set1i(u.scanline, 0);
    set1f(u.gamma, 1.0f);
    set4f(u.uv_rect, x0, y0, x1, y1);
}

// The vertex shader reads no attributes, but a core profile still refuses to draw without a vertex
// array bound, hence the empty one.
void draw_triangle() {
    gl.BindVertexArray(gl_r.empty_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindVertexArray(0);
}

// Binds the window and drops state the rasterizer may have left on. Scissor and colour mask matter
// even without a draw: both restrict glClear, and scissor also restricts blits into the window.
void default_target() {
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_DEPTH_TEST);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// glClear ignores the viewport and obeys the scissor, so default_target has to run first for the
// whole window to turn black. The viewport is left at full size.
void clear_black(int w, int h) {
    gl.Viewport(0, 0, w, h);
    gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    gl.Clear(GL_COLOR_BUFFER_BIT);
}

// True when the picture leaves no bars. The callers then save the clear, since the draw overwrites
// the whole window anyway.
bool covers(const PresentRect& r, int w, int h) { return r.x <= 0 && r.y <= 0 && r.w >= w && r.h >= h; }

// The tiles under a rectangle clipped to VRAM: the column mask and the
// rows of tiles; false when nothing of it is in VRAM.
struct TileSpan {
    // VRAM is 1024 x 512 and a tile 16 x 16, so a row has 64 tiles, one per bit of the mask, and
    // there are 32 rows. Rows are inclusive; the defaults 0 and -1 describe an empty span.
    u64 mask = 0;
    int row0 = 0, row1 = -1;
};
// Example: x = 20, w = 30 covers columns 20 to 49, which are tiles 1 to 3, so mask is 0xE. The - 1
// on the far edges keeps a rectangle ending exactly on a tile border from claiming the next tile.
// On false the span is left as it was.
bool tile_span(int x, int y, int w, int h, TileSpan* span) {
    const int x0 = std::max(x, 0), x1 = std::min(x + w, 1024), y0 = std::max(y, 0), y1 = std::min(y + h, 512);
    if (x0 >= x1 || y0 >= y1) return false;
    span->mask = 0;
    for (int t = x0 / 16; t <= (x1 - 1) / 16; ++t) span->mask |= 1ull << t;
    span->row0 = y0 / 16;
    span->row1 = (y1 - 1) / 16;
    return true;
}

// Works on whole tiles, so a change beside the rectangle but in a shared tile is forgotten too.
// The skip tolerates that because it also demands the same rectangle as last time, and a different
// one is drawn regardless of its tiles.
void clear_tiles(int x, int y, int w, int h) {
    TileSpan s;
    if (!tile_span(x, y, w, h, &s)) return;
    for (int t = s.row0; t <= s.row1; ++t) gl_r.present_dirty_tiles[t] &= ~s.mask;
}

// Just the first character of the setting is looked at: unset, empty or anything not starting with
// '1' means off.
bool fill_screen_on() {
    const PresentEnvSnapshot env = shell_present_env_snapshot();
    return env.fill_screen && !env.fill_screen->empty() && (*env.fill_screen)[0] == '1';
}

// For presents that swap in this file. The blended paths do not come through here and lower
// c.forced themselves.
void count_present() {
    ++c.presented;
    if (c.forced > 0) --c.forced;
}

// Latency point 2, the swap, latency point 3.
void stamped_swap() {
    dbg_latency_stamp(2);
    present_swap();
    dbg_latency_stamp(3);
}

// Leaves the texture bound on the active unit, and several callers upload straight afterwards
// relying on that binding.
void set_filter(GLuint texture, bool linear) {
    gl.BindTexture(GL_TEXTURE_2D, texture);
    const GLint f = linear ? GL_LINEAR : GL_NEAREST;
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

// Returns the texture still bound, with no storage and no filter chosen. GL's default minification
// filter expects mipmaps, which are not made here, so set_filter has to follow before the texture
// can be sampled properly.
GLuint new_texture() {
    GLuint t = 0;
    gl.ActiveTexture(GL_TEXTURE0);  // units 1 and 2 hold the rasterizer's palettes and replacements
    gl.GenTextures(1, &t);
    gl.BindTexture(GL_TEXTURE_2D, t);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return t;
}

// The VRAM present's source: the VRAM target, or in high-resolution window
// mode the window covering the display's columns.
struct VramSource {
    // Position and width are in unscaled VRAM pixels; scale says how many texels the texture has
    // per pixel. present_draw_texture expects the same units.
    GLuint texture = 0, framebuffer = 0;
    int x = 0;  // the display's left column within the source
    float width = 1024.0f;
    int scale = 1;
};

VramSource vram_source(int x, int w) {
    // The default is the full VRAM target, where the display's column is also the column in the
    // source. A target scale of 0 counts as 1, so later divisions by the scale hold.
    VramSource s{gl_r.target_tex, gl_r.target_fb, x, 1024.0f, std::max(gl_r.target_scale, 1)};
    if (!gl_r.gl_hires_window) return s;
    GLuint texture = 0, framebuffer = 0;
    int window_x = 0, window_w = 0;
    if (present_hires_window_place(x, w, &texture, &framebuffer, &window_x, &window_w) && texture) {
        // Columns become relative to the window: a display at x = 320 in a window starting at 256
        // is read from column 64. The width shrinks to the window's as well, since texture
        // coordinates are divided by it.
        s = {texture, framebuffer, x - window_x, static_cast<float>(window_w), std::max(gl_state.scale, 1)};
    } else {
        // No window covers the columns: drawing falls back to the VRAM texture, while the blend
        // and mask calls that take this source receive framebuffer 0.
        s.framebuffer = 0;
    }
    return s;
}

}  // namespace

// ---- Set-up -------------------------------------------------------------------

int present_stage_init() {
    // Starts from empty state, so anything created earlier must have gone through
    // present_stage_release first or its GL names are lost. Just the plain variant is required; if
    // it fails, c.program stays 0 and present_gl_window answers false from then on.
    c = Compositor{};
    c.variants[0] = build_variant(0, false);
    c.program = c.variants[0].program;
    return c.program ? 1 : 0;
}

// The GL entry points are function pointers and are tested before use, so this can run when they
// were never loaded. The state is cleared last because it holds the names being deleted.
void present_stage_release() {
    for (GLuint* t : {&c.bezel, &c.cpu_tex, &c.overlay_tex, &c.present_tex})
        if (*t && gl.DeleteTextures) gl.DeleteTextures(1, t);
    if (c.present_fb && gl.DeleteFramebuffers) gl.DeleteFramebuffers(1, &c.present_fb);
    for (Variant& v : c.variants)
        if (v.program && gl.DeleteProgram) gl.DeleteProgram(v.program);
    present_finish_release();
    present_ring_image_release();
    postfx_release();
    present_blend_release();
    c = Compositor{};
}

// Returns counters, skip state and settings to their start values but keeps textures, bezel and
// programs. With capture_state 0 the old picture can no longer be shown by present_hold_last,
// although its texture still exists.
void present_stage_reset() {
    c.last_path = -1;
    c.last_rect = {};
    c.forced = 0;
    c.presented = c.skipped = c.dirty_marks = 0;
    c.capture_state = 0;
    gl_present_settings = PresentSettings{};
    present_finish_reset();
}

bool present_gl_window() { return gl_r.gl_ready && gl_r.window && c.program; }

// A missing window or a failed query reports 0 x 0, never a stale size. Either pointer may be
// null.
void present_drawable_size(int* w, int* h) {
    int dw = 0, dh = 0;
    if (!gl_r.window || !host_gl_get_drawable_size(gl_r.window, &dw, &dh)) dw = dh = 0;
    if (w) *w = dw;
    if (h) *h = dh;
}

GLuint present_texture_framebuffer() { return c.present_fb; }
GLuint present_texture_framebuffer_texture() { return c.present_tex; }

// For a caller that has drawn a display picture into the present texture itself. The aspect and
// filter choice are kept because present_hold_last applies them later, when it draws the picture
// into the window.
void present_texture_mark_display(int fixed_aspect, int linear) {
    c.capture_state = 2;
    c.capture_fixed = fixed_aspect != 0;
    c.capture_linear = linear != 0;
}

const char* present_vertex_source() { return kPresentVertex; }
const char* present_finish_glsl() { return kPresentFinishGlsl; }

// Without a texture the state is reported as 0, even if present_texture_mark_display was called
// before one existed.
int present_capture_state() { return c.present_tex ? c.capture_state : 0; }

// Makes the texture and framebuffer on first use and gives them storage of the wanted size. Sizes
// below 1 are raised to 1. When the size is unchanged the contents survive; otherwise they become
// undefined and the caller has to fill them.
void present_texture_alloc(int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (!c.present_tex) c.present_tex = new_texture();
    if (!c.present_fb) gl.GenFramebuffers(1, &c.present_fb);
    if (width == c.present_w && height == c.present_h) return;
    // Needed for its binding as much as for the filter: TexImage2D on the next line acts on
    // whatever texture is bound.
    set_filter(c.present_tex, false);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.BindFramebuffer(GL_FRAMEBUFFER, c.present_fb);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, c.present_tex, 0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    c.present_w = width;
    c.present_h = height;
}

// Clearing the size along with the names is essential: present_texture_alloc returns early on an
// equal size and would otherwise leave a newly made texture without storage.
void present_texture_release() {
    if (c.present_fb && gl.DeleteFramebuffers) gl.DeleteFramebuffers(1, &c.present_fb);
    if (c.present_tex && gl.DeleteTextures) gl.DeleteTextures(1, &c.present_tex);
    c.present_fb = c.present_tex = 0;
    c.present_w = c.present_h = 0;
    c.capture_state = 0;
}

// Keeps a copy of the finished window for present_hold_last. Callers run it after their last
// drawing and before the swap, because the back buffer's contents are undefined once swapped.
// Blits obey the scissor test, which default_target has turned off by then.
void present_capture_texture() {
    int w = 0, h = 0;
    if (!present_gl_window()) return;
    present_drawable_size(&w, &h);
    if (w <= 0 || h <= 0) return;
    present_texture_alloc(w, h);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, c.present_fb);
    gl.BlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    c.capture_state = 1;
    c.capture_fixed = c.capture_linear = false;
}

// Defeats each reason to skip: tiles all dirty, no last path, and a count of presents to carry
// out. The held image is dropped as well, so present_hold_last returns 0 until a new capture or
// mark.
void present_force_full(int presents) {
    std::fill(std::begin(gl_r.present_dirty_tiles), std::end(gl_r.present_dirty_tiles), ~0ull);
    c.last_path = -1;
    c.forced = presents;
    c.capture_state = 0;
}

// The sync point comes before any state is touched. The blend history is dropped too, so a
// following frame is not mixed with pictures from before the invalidation.
void invalidate_present() {
    render_sync_point("invalidate_present");
    present_force_full(8);
    present_blend_reset();
}

// ---- The tile map and the probe ---------------------------------------------------

void present_count_dirty_mark() { ++c.dirty_marks; }

// Works by whole tiles, so it may answer 1 for a change just outside the rectangle. The error is
// on the side of drawing again. An inactive renderer or a rectangle outside VRAM counts as
// unchanged.
int present_rect_dirty(s32 x, s32 y, s32 w, s32 h) {
    TileSpan s;
    if (!gl_renderer_active || !tile_span(x, y, w, h, &s)) return 0;
    for (int t = s.row0; t <= s.row1; ++t)
        if (gl_r.present_dirty_tiles[t] & s.mask) return 1;
    return 0;
}

void present_probe_reset() { c.presented = c.skipped = c.dirty_marks = 0; }

// Reads the three counters and sets them to zero, so a call reports what happened since the last
// reset. The forced count is only read, as it still governs coming presents. Null pointers are
// skipped, but the counters are reset all the same.
void present_probe_take(u64* skipped, u64* presented, u64* dirty_marks, s32* forced) {
    if (skipped) *skipped = c.skipped;
    if (presented) *presented = c.presented;
    if (dirty_marks) *dirty_marks = c.dirty_marks;
    if (forced) *forced = c.forced;
    present_probe_reset();
}

PresentProbeCounts present_probe_take() {
    PresentProbeCounts counts;
    present_probe_take(&counts.skipped, &counts.swapped, &counts.dirty_marks, &counts.force);
    return counts;
}

// ---- The aspect fit -----------------------------------------------------------------

PresentRect present_fit(int dw, int dh, int num, int den) {
    // Centres the largest num:den rectangle that fits the drawable. A recognised output aspect
    // setting replaces the caller's ratio; another string leaves it alone. Fill-screen or a ratio
    // with a non-positive part gives the whole window.
    const PresentEnvSnapshot env = shell_present_env_snapshot();
    if (env.output_aspect) {
        if (*env.output_aspect == "16:9") num = 16, den = 9;
        else if (*env.output_aspect == "21:9") num = 21, den = 9;
    }
    if (fill_screen_on() || num <= 0 || den <= 0) return {0, 0, dw, dh};
    // Tries full width first. For 1920 x 1080 at 4:3 the height would be 1440, more than 1080, so
    // height becomes 1080, width 1440 and x 240. The products are taken in 64 bits so they cannot
    // overflow.
    s64 h = static_cast<s64>(dw) * den / num, w = dw;
    if (dh < h) {
        h = dh;
        w = static_cast<s64>(dh) * num / den;
    }
    return {static_cast<s32>((dw - w) / 2), static_cast<s32>((dh - h) / 2), static_cast<s32>(w),
            static_cast<s32>(h)};
}

// The same fit for callers that want separate values; a null pointer skips that one.
void present_output_aspect(int dw, int dh, int num, int den, s32* x, s32* y, s32* w, s32* h) {
    const PresentRect r = present_fit(dw, dh, num, den);
    if (x) *x = r.x;
    if (y) *y = r.y;
    if (w) *w = r.w;
    if (h) *h = r.h;
}

namespace {
// Fixed means 4:3; otherwise present_display_aspect may replace the 4:3 it is handed. The output
// aspect and fill-screen settings in present_fit still override both.
PresentRect fit_for(int dw, int dh, bool fixed_aspect) {
    int num = 4, den = 3;
    if (!fixed_aspect) present_display_aspect(&num, &den);
    return present_fit(dw, dh, num, den);
}
}  // namespace

void present_fit_rect(int src_w, int src_h, int, int* out_w, int* out_h) {
    // High-resolution windows never run here (the window placement answers
    // none), so the capture keeps the source size.
    if (out_w) *out_w = src_w;
    if (out_h) *out_h = src_h;
}

// ---- Drawing ---------------------------------------------------------------------------

void present_draw_texture(GLuint texture, float tex_w, float tex_h, int src_x, int src_y, int src_w, int src_h,
                          int smooth, int dst_x, int dst_y, int dst_w, int dst_h, int vram_rows, int apply_gamma,
                          int scale) {
    // Draws a source rectangle, in unscaled pixels, into a window rectangle. tex_w and tex_h are
    // the full texture size in the same units and are divisors below, hence the check. Blending,
    // scissor and masks are not set here, so callers run default_target before.
    if (!c.program || tex_w <= 0.0f || tex_h <= 0.0f) return;
    // Chooses the averaging shader when an upscaled source is shrunk by more than a quarter on
    // either axis. A 320-pixel picture at scale 4 has 1280 texels; into 960 output pixels that is
    // 1.33 texels each and counts, into 1280 it is 1.0 and does not.
    const bool down = scale >= 2 && src_w >= 1 && src_h >= 1 && dst_w >= 1 && dst_h >= 1 &&
                      (static_cast<float>(scale * src_w) / static_cast<float>(dst_w) > 1.25f ||
                       static_cast<float>(scale * src_h) / static_cast<float>(dst_h) > 1.25f);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    gl.Viewport(dst_x, dst_y, dst_w, dst_h);
    gl.ActiveTexture(GL_TEXTURE0);
    // Shrinking needs linear filtering even when smooth is off: area_resolve takes ceil(footprint
    // / 2) samples per axis, up to 8, and relies on the filter to average the texels between them.
    set_filter(texture, smooth || down);
    const Uniforms& u = use_variant(down ? 3 : 0, false);
    set1f(u.gamma, apply_gamma ? gl_present_settings.gamma : 1.0f);
    if (down) {
        // The shader counts in real texels, so the size is multiplied by the scale. sharp_scale is
        // output pixels per texel, such as 960 / 1280 = 0.75, and area_resolve inverts it to get
        // the footprint of 1.33 texels.
        set2f(u.tex_size, tex_w * static_cast<float>(scale), tex_h * static_cast<float>(scale));
        set2f(u.sharp_scale, static_cast<float>(dst_w) / static_cast<float>(scale * src_w),
              static_cast<float>(dst_h) / static_cast<float>(scale * src_h));
    }
    const bool lines = vram_rows && gl_present_settings.scanlines && tex_h > 0.0f && dst_h > 0 && src_h > 0;
    set1i(u.scanline, lines ? 1 : 0);
    if (lines) {
        set1f(u.scanline_strength, gl_present_settings.scanline_strength);
        // The full texture height, not the height of the visible part: v runs over the whole
        // texture, so v * tex_h gives the source line whatever src_y is. The scale below does use
        // the visible height, for instance 960 / 240 = 4 output rows per line.
        set1f(u.scanline_lines, tex_h);
        set1f(u.scanline_scale, static_cast<float>(dst_h) / static_cast<float>(src_h));
    }
    // The half-texel inset keeps linear samples off the neighbouring
    // texels; nearest sampling takes none, or the first and last columns
    // would be drawn at half width and another at one and a half.
    const bool linear = smooth || down;
    // The inset is half a real texel expressed in unscaled pixels: 0.5 at scale 1, 0.125 at scale
    // 4.
    const float e = !linear ? 0.0f : scale < 2 ? 0.5f : 0.5f / static_cast<float>(scale);
    const float u0 = (static_cast<float>(src_x) + e) / tex_w, u1 = (static_cast<float>(src_x + src_w) - e) / tex_w;
    const float vt = (static_cast<float>(src_y) + e) / tex_h, vb = (static_cast<float>(src_y + src_h) - e) / tex_h;
    // VRAM rows are stored top first, so the smaller v goes to the top of the viewport. A copy of
    // the window is stored bottom first, as GL reads it, and needs the two ends swapped.
    if (vram_rows)
        set4f(u.uv_rect, u0, vt, u1, vb);
    else
        set4f(u.uv_rect, u0, vb, u1, vt);
    draw_triangle();
    gl.UseProgram(0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
}

int present_has_bezel() { return c.bezel != 0; }

// Replaces the bezel. The old one is deleted before anything can fail, so a failure leaves no
// bezel at all. A null image or an empty size is the way to remove it and counts as success.
int set_bezel(const u8* rgba, int width, int height) {
    render_sync_point("set_bezel");
    if (c.bezel && gl.DeleteTextures) gl.DeleteTextures(1, &c.bezel);
    c.bezel = 0;
    if (!rgba || width <= 0 || height <= 0) return 1;
    if (!present_gl_window()) return 0;
    // Empties the queue of earlier GL errors, so that the check after the upload reports this
    // upload and nothing older.
    while (gl.GetError() != GL_NO_ERROR) {
    }
    c.bezel = new_texture();
    set_filter(c.bezel, true);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    if (gl.GetError() != GL_NO_ERROR) {
        gl.DeleteTextures(1, &c.bezel);
        c.bezel = 0;
        return 0;
    }
    return 1;
}

// Covers the whole window, so it must be drawn before the picture, which then overwrites its
// middle. A picture filling the window would hide it completely and the draw is saved. It leaves
// the viewport at full size.
void present_draw_bezel(int dw, int dh, int x, int y, int w, int h) {
    if (dw <= 0 || dh <= 0 || !c.bezel || !c.program) return;
    if (x <= 0 && y <= 0 && w >= dw && h >= dh) return;
    default_target();
    gl.Viewport(0, 0, dw, dh);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, c.bezel);
    use_plain_program(0.0f, 0.0f, 1.0f, 1.0f);
    draw_triangle();
    gl.UseProgram(0);
}

// Uploads the image as BGRA, drawing it without blending at a target given from the window's top
// left. Returns 1 only when something was drawn; a target clipped away entirely returns 0,
// although the texture has been updated by then.
int present_draw_overlay_image(const u32* pixels, int width, int height, int tw, int th, int tx, int ty, int dw,
                               int dh) {
    if (!pixels || width <= 0 || height <= 0 || tw <= 0 || th <= 0 || dw <= 0 || dh <= 0 || !c.program) return 0;
    gl.ActiveTexture(GL_TEXTURE0);
    if (!c.overlay_tex) c.overlay_tex = new_texture();
    set_filter(c.overlay_tex, false);
    if (width == c.overlay_w && height == c.overlay_h) {
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    } else {
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        c.overlay_w = width;
        c.overlay_h = height;
    }
    const PresentRect r = present_overlay_clip({tx, ty, tw, th}, dw, dh);
    if (r.w <= 0 || r.h <= 0) return 0;
    default_target();
    if (gl.BlendEquationSeparate) gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // GL counts window rows from the bottom, so the rectangle is turned over: in a window 1080
    // high, a target at y = 40 with height 200 starts at row 840.
    gl.Viewport(r.x, dh - (r.y + r.h), r.w, r.h);
    // Image rows are top first: the top of the viewport samples v = 0.
    use_plain_program(0.0f, 0.0f, 1.0f, 1.0f);
    draw_triangle();
    gl.UseProgram(0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    return 1;
}

void present_frame_stats_latch() {
    // No depth clears exist to reset; the widescreen layer's per-frame
    // counters are the emulation thread's (the queued present took them).
    if (!render_thread_is_current()) gpu_ws_take_frame_counters();
}

// Copies the middle of the picture from VRAM into the wide surface between its two side strips,
// and returns 1 if it did. The return value tells present_oversize_wide whether the glow mask
// needs VRAM's stencil as well. Framebuffer bindings are changed, so callers bind their own target
// afterwards.
int present_wide_surface_update(GLuint wide_framebuffer, int display_x) {
    gl_flush_wide_queue();
    // The 4:3 centre of a wide surface comes from VRAM unless the widescreen
    // layer draws it into the wide buffer itself.
    const int width = gl_wide_surface_width(), side = gl_wide_side_extension();
    // For a surface 426 wide with side strips of 53, the centre is 320 columns.
    const int centre = width - 2 * side;
    const bool threaded = render_thread_is_current();
    // On the render thread these values come from render_wide_state() and not from the widescreen
    // layer's own getters, which are used on the other thread.
    const int span = threaded ? render_wide_state().wide_span : gpu_ws_wide_span();
    const int tags = threaded ? render_wide_state().hud_tags_active : gpu_ws_hud_tags_active();
    if (!wide_framebuffer || !gpu_ws_native_wide_on() || span > 0 || tags || width <= 0 || centre <= 0) return 0;
    const int slot = gl_wide_slot_of(wide_framebuffer);
    // Records the centre columns as changed in the wide surface before the blit writes them; the
    // blit is a raw GL copy and does no bookkeeping of its own.
    if (slot >= 0) gl_wide_dirty_union(slot, std::max(side, 0), 0, std::min(side + centre, width), 512);
    const int s = std::max(gl_state.scale, 1), x = display_x;
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, wide_framebuffer);
    // Copies VRAM columns a to b over the full 512 rows. src_x0 is the VRAM column where the
    // source begins, and the destination is shifted by the side strip: with x = 0, side = 53 and s
    // = 2, column 0 lands at texel 106. Source and wide surface may have different scales, so each
    // side uses its own.
    const auto copy = [&](GLuint source, int src_scale, int src_x0, int a, int b) {
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, source);
        gl.BlitFramebuffer((a - src_x0) * src_scale, 0, (b - src_x0) * src_scale, 512 * src_scale,
                           (a - x + side) * s, 0, (b - x + side) * s, 512 * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    };
    if (!gl_r.gl_hires_window) {
        copy(gl_r.target_fb, std::max(gl_r.target_scale, 1), 0, x, x + centre);
    } else {
        // With a window covering the whole centre, that window alone is copied. Otherwise the VRAM
        // target is laid down first and each window overlapping the centre goes on top, so the
        // order must stay target, then windows.
        const HighResWindow* win = present_hires_window_place(x, x + centre);
        if (!win) copy(gl_r.target_fb, std::max(gl_r.target_scale, 1), 0, x, x + centre);
        for (int i = 0; i < present_hires_window_count(); ++i) {
            const HighResWindow* w = present_hires_window(i);
            if (win && w != win) continue;
            // Cuts the window to the centre's columns; a window wholly outside gives a >= b and is
            // passed over.
            const int a = std::max(x, w->x0), b = std::min(x + centre, w->x1);
            if (a < b) copy(w->framebuffer, s, w->x0, a, b);
        }
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    return 1;
}

// ---- The present paths -------------------------------------------------------------------

namespace {

// A VRAM or native-wide present of the same rectangle with nothing changed
// under it is skipped (the window keeps its picture); either way the frame's
// statistics are latched. `timeline` is the skip record's argument.
bool skipped_unchanged(int path, const PresentRect& rect, int dirty, u32 timeline, u32 where) {
    // Each condition is a reason the window could need new contents or a swap: presents still
    // forced, another path or rectangle, dirty tiles, an overlay now or in the last frame, a swap
    // rhythm tied to the guest, or blending that makes frames between. A skipped present neither
    // swaps nor lowers c.forced.
    if (c.forced <= 0 && c.last_path == path && rect == c.last_rect && !dirty && !present_overlay_visible() &&
        !c.overlay_shown && !present_vsync_matches_guest() && !present_blend_allowed()) {
        ++c.skipped;
        dbg_gpu_timeline_record(7, timeline, where);
        present_frame_stats_latch();
        present_ring_image_again();
        return true;
    }
    present_frame_stats_latch();
    // An overlay closed since the last present is still in the window: the
    // next frame is carried out even when nothing else changed.
    c.overlay_shown = present_overlay_visible();
    return false;
}

// The opening of a picture in the window: no blending carried over, the
// default framebuffer bound and cleared to black; false without a GL window.
bool open_window_frame(int* dw, int* dh) {
    // On false the sizes are not written, so callers must return without using them.
    if (!present_gl_window()) return false;
    present_blend_reset();
    present_drawable_size(dw, dh);
    default_target();
    clear_black(*dw, *dh);
    return true;
}

}  // namespace

// Shows an image from memory, such as a video frame. It never takes the unchanged skip, and
// storing its own path at the end makes the next VRAM or wide present a full one.
void present(const u32* pixels, int width, int height, int smooth, int fixed_aspect) {
    render_sync_point("present");
    int dw = 0, dh = 0;
    if (!open_window_frame(&dw, &dh)) return;
    PresentRect r = fit_for(dw, dh, fixed_aspect != 0);
    // A picture of fewer than 192 lines keeps its share of a 240-line screen and is centred, not
    // stretched: 160 lines in a fit 1080 high get 720 rows and start 180 further in.
    if (!fill_screen_on() && height >= 1 && height <= 191) {
        const int full = r.h;
        r.h = std::max(1, height * full / 240);
        r.y += (full - r.h) / 2;
    }
    gl.ActiveTexture(GL_TEXTURE0);
    if (!c.cpu_tex) c.cpu_tex = new_texture();
    gl.BindTexture(GL_TEXTURE_2D, c.cpu_tex);
    // Without pixels the texture is left alone, and what it already holds is drawn again.
    if (pixels && width > 0 && height > 0) {
        if (width != c.cpu_w || height != c.cpu_h) {
            gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
            c.cpu_w = width;
            c.cpu_h = height;
        } else {
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        }
    }
    const PresentSettings& s = gl_present_settings;
    // The filter setting is shifted by one: 0 gives -1 for nearest, 1 gives 0 for plain linear,
    // and 2 and 3 give the sharp bilinear and bicubic shaders. With smooth off it is nearest
    // whatever the setting.
    const int mode = smooth ? static_cast<int>(s.fmv_filter) - 1 : -1;
    set_filter(c.cpu_tex, mode >= 0);
    const bool has_source = width >= 1 && height >= 1;
    // Both are required: the option and a 24-bit display.
    const bool chroma = get_fmv_chroma() && s.d24;
    const Uniforms& u = use_variant(has_source && mode >= 1 ? mode : 0, chroma);
    if (has_source && mode >= 1) {
        set2f(u.tex_size, static_cast<float>(width), static_cast<float>(height));
        set2f(u.sharp_scale, static_cast<float>(r.w) / static_cast<float>(width),
              static_cast<float>(r.h) / static_cast<float>(height));
    }
    set1f(u.gamma, s.gamma);
    const bool lines = s.scanlines && r.h > 0 && height >= 1;
    set1i(u.scanline, lines ? 1 : 0);
    if (lines) {
        set1f(u.scanline_strength, s.scanline_strength);
        set1f(u.scanline_lines, static_cast<float>(height));
        set1f(u.scanline_scale, static_cast<float>(r.h) / static_cast<float>(height));
    }
    // With linear filtering the edges move in by half a texel, so the outermost samples sit on
    // texel centres. Rows are top first, so v rises from the top of the viewport downwards.
    if (has_source && mode >= 0)
        set4f(u.uv_rect, 0.5f / static_cast<float>(width), 0.5f / static_cast<float>(height),
              1.0f - 0.5f / static_cast<float>(width), 1.0f - 0.5f / static_cast<float>(height));
    else
        set4f(u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
    // chroma_smooth finds its neighbours through u_tex_size, which the sampling modes below 1 have
    // not set, so it is set here for them.
    if (chroma) {
        set2f(u.tex_size, static_cast<float>(width), static_cast<float>(height));
        ++gl_present_settings.chroma_frames;
    }
    gl.Viewport(r.x, r.y, r.w, r.h);
    draw_triangle();
    gl.UseProgram(0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    // The order matters: present_finish runs on the drawn picture, the capture then copies the
    // result, and the swap comes last.
    present_finish(PRESENT_PATH_CPU, 0, 0, width, height, r.x, r.y, r.w, r.h);
    present_capture_texture();
    stamped_swap();
    count_present();
    c.last_path = PRESENT_PATH_CPU;
}

// Presents a display rectangle straight from VRAM. Returns 1 when it was queued, skipped or shown,
// and 0 when there is no GL window or active renderer.
int present_oversize(int x, int y, int w, int h, int smooth, int fixed_aspect) {
    // When a queue is wanted but the record is not accepted, the sync point is taken and the
    // present runs here in the ordinary way, so the frame is not lost.
    if (render_should_queue()) {
        const s32 args[6] = {x, y, w, h, smooth, fixed_aspect};
        if (present_queue_with_images(kRenderCmdPresentOversize, 6, args)) return 1;
        render_sync_point("present_oversize");
    }
    if (!present_gl_window() || !gl_renderer_active) return 0;
    // Pending draws and uploads must reach VRAM before its surface is shown; without this the
    // window would get a picture lacking the latest primitives. It also has to precede the test
    // for unchanged tiles.
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_pgxp_arm_depth_clear(PGXP_CLEAR_PRESENT);
    gl_upload_dirty_vram();
    gl_flush_wide_queue();
    dynres_run_pending();

    const PresentRect rect{x, y, w, h};
    // Position packed for the timeline: x in the low 16 bits, y above. x = 320, y = 16 gives
    // 0x00100140.
    const u32 where = static_cast<u32>(x & 0xFFFF) | static_cast<u32>(y) << 16;
    if (skipped_unchanged(PRESENT_PATH_VRAM, rect, present_rect_dirty(x, y, w, h), 2, where)) return 1;
    int dw = 0, dh = 0;
    present_drawable_size(&dw, &dh);
    const PresentRect r = fit_for(dw, dh, fixed_aspect != 0);
    const VramSource src = vram_source(x, w);
    default_target();
    gl.Viewport(0, 0, dw, dh);
    if (!covers(r, dw, dh)) clear_black(dw, dh);
    const int dirty = present_rect_dirty(x, y, w, h);
    // When blending takes the frame, present_blend_run replaces the draw, capture and swap below.
    // The bookkeeping that lets a later frame be skipped is therefore repeated here, without
    // counting a present.
    if (present_blend_frame(src.framebuffer, src.x, y, w, h, smooth, fixed_aspect, 0, x, y, dirty)) {
        present_blend_capture(src.framebuffer, src.x, y, w, h, fixed_aspect, smooth);
        present_blend_run();
        clear_tiles(x, y, w, h);
        if (c.forced > 0) --c.forced;
        c.last_path = PRESENT_PATH_VRAM;
        c.last_rect = rect;
        return 1;
    }
    present_draw_bezel(dw, dh, r.x, r.y, r.w, r.h);
    present_draw_texture(src.texture, src.width, 512.0f, src.x, y, w, h, smooth, r.x, r.y, r.w, r.h, 1, 1, src.scale);
    postfx_mask_source(src.framebuffer, src.texture, src.width, 512.0f, src.x, y, w, h);
    present_finish(PRESENT_PATH_VRAM, x, y, w, h, r.x, r.y, r.w, r.h);
    dbg_gpu_timeline_record(6, 2, where);
    present_capture_texture();
    stamped_swap();
    count_present();
    // Tiles are marked clean only after the picture has been shown, and only those under this
    // rectangle; changes elsewhere stay recorded.
    clear_tiles(x, y, w, h);
    c.last_path = PRESENT_PATH_VRAM;
    c.last_rect = rect;
    // The last two values are inclusive corners, hence the - 1.
    coh_append(COH_PRESENT, x, y, x + w - 1, y + h - 1);
    return 1;
}

// Presents a whole native-wide surface. The tag finds the surface and also serves as the VRAM
// column of its centre. Returns 0 if no surface exists for the tag, before any batch is flushed.
int present_oversize_wide(int tag, int y, int h, int smooth) {
    if (render_should_queue()) {
        const s32 args[4] = {tag, y, h, smooth};
        if (present_queue_with_images(kRenderCmdPresentWide, 4, args)) return 1;
        render_sync_point("present_oversize");
    }
    const int width = gl_wide_surface_width();
    if (!present_gl_window() || !gl_renderer_active || width <= 0) return 0;
    const GLuint framebuffer = gl_wide_framebuffer_for_key(tag), texture = gl_wide_texture_for_key(tag);
    if (!framebuffer) return 0;
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    gl_flush_wide_queue();
    dynres_run_pending();

    // The wide surface holds every column of rows y..y+h-1: a change anywhere
    // in those tile rows counts.
    const PresentRect rect{tag, y, width, h};
    const u32 where = static_cast<u32>(tag & 0xFFFF) | static_cast<u32>(y) << 16;
    // The tiles of VRAM stand for the wide surface too, so the full 1024 columns are tested and
    // later cleared.
    const int dirty = present_rect_dirty(0, y, 1024, h);
    if (skipped_unchanged(PRESENT_PATH_WIDE, rect, dirty, 1, where)) return 1;
    int dw = 0, dh = 0;
    present_drawable_size(&dw, &dh);
    const PresentRect r = fit_for(dw, dh, false);
    // Must come after the flushes, so the centre holds current VRAM, and before default_target,
    // because it leaves framebuffer 0 bound and touches other state.
    const bool centre_from_vram = present_wide_surface_update(framebuffer, tag) != 0;
    default_target();
    gl.Viewport(0, 0, dw, dh);
    if (!covers(r, dw, dh)) clear_black(dw, dh);
    if (present_blend_frame(framebuffer, 0, y, width, h, smooth, 0, 1, tag, y, dirty)) {
        present_blend_capture(framebuffer, 0, y, width, h, 0, smooth);
        present_blend_run();
        clear_tiles(0, y, 1024, h);
        if (c.forced > 0) --c.forced;
        c.last_path = PRESENT_PATH_WIDE;
        c.last_rect = rect;
        return 1;
    }
    present_draw_texture(texture, static_cast<float>(width), 512.0f, 0, y, width, h, smooth, r.x, r.y, r.w, r.h, 1, 1,
                         std::max(gl_state.scale, 1));
    // The glow mask: the wide buffer's stencil, and where its centre was
    // copied from VRAM, the stencil of the surface it came from.
    postfx_mask_source(framebuffer, texture, static_cast<float>(width), 512.0f, 0, y, width, h);
    if (centre_from_vram) {
        const int side = gl_wide_side_extension(), centre = width - 2 * side;
        const VramSource src = vram_source(tag, centre);
        postfx_mask_source_wide(src.framebuffer, src.texture, src.width, 512.0f, src.x, y, centre, h, side, width);
    }
    present_finish(PRESENT_PATH_WIDE, tag, y, width, h, r.x, r.y, r.w, r.h);
    dbg_gpu_timeline_record(6, 1, where);
    present_capture_texture();
    stamped_swap();
    count_present();
    clear_tiles(0, y, 1024, h);
    c.last_path = PRESENT_PATH_WIDE;
    c.last_rect = rect;
    coh_append(COH_PRESENT, 0, y, width - 1, y + h - 1);
    return 1;
}

// The black window is captured like any picture, so present_hold_last afterwards repeats the black
// and not the frame before it.
void present_blank() {
    render_sync_point("present_blank");
    int dw = 0, dh = 0;
    if (!open_window_frame(&dw, &dh)) return;
    present_finish(PRESENT_PATH_BLANK, 0, 0, 0, 0, 0, 0, dw, dh);
    present_capture_texture();
    stamped_swap();
    count_present();
    c.last_path = PRESENT_PATH_BLANK;
}

// Shows the kept picture again without reading VRAM. Returns 0 when nothing is held or the window
// has no size, leaving the caller to present something else.
int present_hold_last() {
    render_sync_point("present_hold_last");
    if (!present_gl_window() || !c.present_tex || c.capture_state == 0) return 0;
    int dw = 0, dh = 0;
    present_drawable_size(&dw, &dh);
    if (dw <= 0 || dh <= 0) return 0;
    default_target();
    clear_black(dw, dh);
    const int tw = c.present_w, th = c.present_h;
    if (c.capture_state == 1) {
        // A window copy already holds its bars, so it is fitted whole by its own proportions,
        // which matters after a resize. Cross products compare the ratios without division: 1280 x
        // 720 into 1000 x 1000 gives a = 1280000 and b = 720000, so height becomes 562 and y 219.
        PresentRect r{0, 0, dw, dh};
        const s64 a = static_cast<s64>(tw) * dh, b = static_cast<s64>(th) * dw;
        if (a < b) {
            r.w = std::max<s32>(1, static_cast<s32>(a / th));
            r.x = (dw - r.w) / 2;
        } else if (a > b) {
            r.h = std::max<s32>(1, static_cast<s32>(b / tw));
            r.y = (dh - r.h) / 2;
        }
        // Bottom-first rows, no scanlines and gamma 1, since the copy already carries its
        // finishing and would otherwise get it twice. It is not captured again either, so repeated
        // holds keep drawing from the first copy and do not soften it step by step.
        present_draw_texture(c.present_tex, static_cast<float>(tw), static_cast<float>(th), 0, 0, tw, th, 0, r.x,
                             r.y, r.w, r.h, 0, 0, 1);
    } else {
        // A bare display picture gets the full treatment here. The capture afterwards replaces it
        // in the same texture with the finished window and sets the state to 1, so the next hold
        // takes the branch above.
        const PresentRect r = fit_for(dw, dh, c.capture_fixed);
        present_draw_texture(c.present_tex, static_cast<float>(tw), static_cast<float>(th), 0, 0, tw, th,
                             c.capture_linear, r.x, r.y, r.w, r.h, 1, 1, 1);
        present_capture_texture();
    }
    dbg_gpu_timeline_record(6, 4, 0);
    stamped_swap();
    count_present();
    return 1;
}

// ---- Generated frames -----------------------------------------------------------------------

void present_generated_composite(const FrameGenRecordedFrame& frame, GLuint wide_framebuffer, GLuint wide_texture,
                                 int linear, int fixed_aspect) {
    // Draws a generated frame into the window and stops there: no swap, no count, no capture and
    // no change to tiles or the last rectangle. The skip logic thus keeps referring to the last
    // real frame.
    if (!present_gl_window()) return;
    int dw = 0, dh = 0;
    present_drawable_size(&dw, &dh);
    const s32 display_x = frame.display[0], display_y = frame.display[1];
    const s32 width = frame.display[2], height = frame.display[3];
    PresentRect r;
    if (frame.wide_present) {
        int num = 4, den = 3;
        present_display_aspect(&num, &den);
        r = present_fit(dw, dh, num, den);
        // Done before default_target for the same reason as in present_oversize_wide: the copy
        // rebinds framebuffers.
        present_wide_surface_update(wide_framebuffer, display_x);
    } else {
        r = fit_for(dw, dh, fixed_aspect != 0);
    }
    default_target();
    gl.Viewport(0, 0, dw, dh);
    if (!covers(r, dw, dh)) clear_black(dw, dh);
    if (frame.wide_present) {
        // The whole native-wide surface, columns 0 to its width.
        present_draw_texture(wide_texture, static_cast<float>(frame.wide_width), 512.0f, 0, display_y,
                             frame.wide_width, height, linear, r.x, r.y, r.w, r.h, 1, 1,
                             std::max(gl_r.target_scale, 1));
    } else {
        // The bezel goes under the picture, as in present_oversize; the wide branch draws none,
        // matching present_oversize_wide.
        present_draw_bezel(dw, dh, r.x, r.y, r.w, r.h);
        present_draw_texture(gl_r.target_tex, 1024.0f, 512.0f, display_x, display_y, width, height, linear, r.x, r.y,
                             r.w, r.h, 1, 1, std::max(gl_r.target_scale, 1));
    }
    // A generated frame: the effects that run on every frame, reusing the
    // real frame's mask and reusable passes.
    if (gl_postfx.bloom_strength > 0.0f || gl_postfx.path[0]) postfx_run(0, 0, r.x, r.y, r.w, r.h);
}
