// The GL rasterizer: primitives gathered into the flat batch (untextured
// triangles, lines drawn as quads) and the textured batch, each drawn with
// one upload and a short run of passes when the next primitive cannot join
// it or something must see its pixels. Blending, the mask bit (stencil bit
// 0, colour alpha) and the texture reads follow the GPU's rules.
#include "gl/raster/gl_raster.h"

#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_options.h"
#include "gl/raster/gl_pgxp.h"
#include "gl/raster/gl_route.h"
#include "gl/raster/gl_wide.h"
#include "gl/hd_textures.h"
#include "gl/present/present_stage.h"
#include "gl/thread/render_thread.h"
#include "gl/postfx/postfx.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMaxVertices = 8190;
// Floats a vertex of each batch spans in the queued copies.
constexpr int kFlatVertexFloats = sizeof(GlFlatVertex) / sizeof(float);
constexpr int kTexVertexFloats = sizeof(GlTexVertex) / sizeof(float);

struct FlatBatch {
    GlFlatVertex v[kMaxVertices];
    int count = 0;
    int kind = 0;  // 0 triangles
    int blend = -2;
    int mask_set = 0;
    int three_d = 0;  // the triangles carry precise (PGXP) positions
    int depth_mode = 0;  // 0 none, 1 depth-tested colour, 2 depth only (the clear quad)
    int wide_class = 0;  // the stretch on a native-wide surface (gl_wide_class)
};

struct TexBatch {
    GlTexVertex v[kMaxVertices];
    int count = 0;
    int blend = -2;
    int mask_set = 0;
    u32 window = 0;
    u32 hd_texture = 0;  // the replacement image, 0 for none
    u32 bank = 0;        // the bank sampled in place of VRAM, 0 for none
    int live_clut = 0;
    int three_d = 0;
    int depth_test = 0;
    int filter = 0;
    int wide_class = 0;
};

FlatBatch* g_flat = nullptr;
TexBatch* g_tex = nullptr;
GlRasterStats g_stats;
bool g_in_sprite = false;  // the triangles being queued are a textured rectangle's

// Flush requests by site, one table per batch (0 textured, 1 flat): open
// addressing from site mod 128, a full table drops the count.
struct FlushSite {
    s32 site = 0;
    u64 count = 0;
};
FlushSite g_sites[2][128];
// Why the textured batch was drawn before a triangle could join it.
u64 g_break_reasons[8];

// Uniform locations of the drawing programs the rasterizer sets per draw.
struct RasterUniforms {
    GLint flat_zbias = -1, tex_zbias = -1, tex_semimode = -1;
};
RasterUniforms g_uni;
// The per-draw uniforms of the two textured programs (0 nearest, 1 filtered).
struct TexturedUniforms {
    GLint semipass = -1, maskset = -1, zbias = -1, semimode = -1;
};
TexturedUniforms g_tex_uni[2];

// Puts the textured program of a batch in use (the filters' one when it
// filters) and points the per-draw uniform locations at it.
GLuint use_textured_program(bool filtered) {
    const GLuint program = filtered ? gl_r.textured_filter_program : gl_r.textured_program;
    const TexturedUniforms& u = g_tex_uni[filtered ? 1 : 0];
    gl_r.tex_semipass = u.semipass;
    gl_r.tex_maskset = u.maskset;
    g_uni.tex_zbias = u.zbias;
    g_uni.tex_semimode = u.semimode;
    gl.UseProgram(program);
    return program;
}

}  // namespace

// Depth state around a batch's draw: mode 2 writes the clear quad's far
// depth; mode 1 tests the colour passes against the depth (biased by the
// tolerance, so a surface drawn again at nearly its depth passes) and then
// writes the unbiased depth in a pass of its own.
void gl_depth_setup(int depth_mode, int textured) {
    if (depth_mode == 2) {
        gl.Enable(GL_DEPTH_TEST);
        gl.DepthMask(GL_TRUE);
        gl.DepthFunc(GL_ALWAYS);
        gl.Disable(GL_STENCIL_TEST);
        gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    } else if (depth_mode == 1) {
        gl.Enable(GL_DEPTH_TEST);
        gl.DepthMask(GL_FALSE);
        gl.DepthFunc(GL_LEQUAL);
        gl.Uniform1f(textured ? g_uni.tex_zbias : g_uni.flat_zbias, gl_pgxp_depth_tolerance());
    }
}

// After the colour passes (vertices and program still bound).
void gl_depth_finish(int depth_mode, int textured, int count) {
    if (depth_mode == 2) {
        gl.DepthMask(GL_TRUE);
        gl.Disable(GL_DEPTH_TEST);
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    } else if (depth_mode == 1) {
        gl.Uniform1f(textured ? g_uni.tex_zbias : g_uni.flat_zbias, 0.0f);
        const bool stencil_on = gl.IsEnabled(GL_STENCIL_TEST), blend_on = gl.IsEnabled(GL_BLEND);
        gl.Disable(GL_STENCIL_TEST);
        gl.Disable(GL_BLEND);
        gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        gl.DepthMask(GL_TRUE);
        if (textured) gl.Uniform1i(gl_r.tex_semipass, 0);
        gl.DrawArrays(GL_TRIANGLES, 0, count);
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        if (stencil_on) gl.Enable(GL_STENCIL_TEST);
        if (blend_on) gl.Enable(GL_BLEND);
        gl.DepthMask(GL_TRUE);
        gl.Disable(GL_DEPTH_TEST);
    }
}

namespace {

void apply_blend(int mode) {
    if (mode < 0) {
        gl.Disable(GL_BLEND);
        return;
    }
    gl.Enable(GL_BLEND);
    gl.BlendEquationSeparate(mode == 2 ? GL_FUNC_REVERSE_SUBTRACT : GL_FUNC_ADD, GL_FUNC_ADD);
    // Accurate blending takes the halves and quarters in the 8-bit basis
    // the VRAM colours are stored in (128/255 and 64/255).
    const bool accurate = get_accurate_blending() != 0;
    switch (mode) {
    case 0: {
        const float half = accurate ? 128.0f / 255.0f : 0.5f;
        gl.BlendColor(half, half, half, half);
        gl.BlendFuncSeparate(GL_CONSTANT_COLOR, GL_CONSTANT_COLOR, GL_ONE, GL_ZERO);
        break;
    }
    case 3: {
        const float quarter = accurate ? 64.0f / 255.0f : 0.25f;
        gl.BlendColor(quarter, quarter, quarter, quarter);
        gl.BlendFuncSeparate(GL_CONSTANT_COLOR, GL_ONE, GL_ONE, GL_ZERO);
        break;
    }
    default:
        gl.BlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
        break;
    }
}

// Stencil of one pass: texels (or flat pixels) whose mask bit is clear
// (pass 1) or set (pass 2); bit 0 of the stencil is the VRAM mask bit.
void apply_mask(int pass, int mask_set, int mask_check) {
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilMask(1);
    if (mask_check) {
        gl.StencilFunc(GL_EQUAL, 0, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, pass == 2 || mask_set ? GL_INVERT : GL_KEEP);
    } else {
        gl.StencilFunc(GL_ALWAYS, pass == 2 || mask_set ? 1 : 0, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

}  // namespace

void gl_restore_draw_state(int mode, int mask_set, int mask_check) {
    apply_blend(mode);
    apply_mask(1, mask_set, mask_check);
}

namespace {

void bind_vram_target() {
    const int s = gl_r.target_scale;
    gl.BindFramebuffer(GL_FRAMEBUFFER, gl_r.target_fb);
    gl.Viewport(0, 0, 1024 * s, 512 * s);
    gl.Enable(GL_SCISSOR_TEST);
    const int l = std::max(gl_state.draw_left, 0), t = std::max(gl_state.draw_top, 0);
    const int r = std::min(gl_state.draw_right, 1023), b = std::min(gl_state.draw_bottom, 511);
    gl.Scissor(l * s, t * s, std::max(0, r - l + 1) * s, std::max(0, b - t + 1) * s);
}


// The glow mask of post-processing (stencil bit 1) after a batch's colour
// passes, while the mask is wanted: an opaque draw that is not 3D clears it
// under itself, a 3D or semi-transparent draw marks it. `draw` repeats the
// batch's draw call with its program bound.
template <typename Draw>
void bloom_source_passes(int blend, int three_d, Draw draw) {
    if (!postfx_mask_needed() || gl_r.generated_frame_active) return;
    const bool opaque = blend < 0;
    gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    gl.Disable(GL_BLEND);
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilMask(2);
    gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    if (opaque && three_d != 1) {
        gl.StencilFunc(GL_ALWAYS, 0, 0xFF);
        draw();
    }
    if (!(opaque && three_d == 0)) {
        gl.StencilFunc(GL_ALWAYS, 2, 0xFF);
        draw();
    }
    gl.StencilMask(0xFF);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

bool batches() {
    if (!g_flat) g_flat = new FlatBatch;
    if (!g_tex) g_tex = new TexBatch;
    return true;
}

// The pack union (drawn, not yet in the 16-bit texture), the stale union
// (drawn, not yet in the CPU copy) and the present tiles.
void note_bounds(float x0f, float y0f, float x1f, float y1f) {
    ++g_stats.primitives_noted;
    int x0 = static_cast<int>(std::floor(x0f)), y0 = static_cast<int>(std::floor(y0f));
    int x1 = static_cast<int>(std::ceil(x1f)), y1 = static_cast<int>(std::ceil(y1f));
    x0 = std::max(x0, gl_state.draw_left);
    y0 = std::max(y0, gl_state.draw_top);
    x1 = std::min(x1, gl_state.draw_right);
    y1 = std::min(y1, gl_state.draw_bottom);
    coh_append(COH_DRAW, x0, y0, x1, y1);
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, 1023);
    y1 = std::min(y1, 511);
    if (x1 < x0 || y1 < y0) return;
    gl_r.resolve_rect.grow(x0, y0, x1, y1);
    if (!gl_hd_cpu_authoritative() && !gl_cpu_authoritative() && !gl_display24()) {
        gl_r.readback_rect.grow(x0, y0, x1, y1);
        gl_r.readback_needed = true;
    }
    gl_mark_present_tiles(x0, y0, x1, y1);
}

bool overlaps_pack_union(int x, int y, int w, int h) {
    const GlGrowRect& u = gl_r.resolve_rect;
    if (u.empty()) return false;
    // The pieces of the area once it wraps at the VRAM edges.
    for (int py = 0; py < 2; ++py)
        for (int px = 0; px < 2; ++px) {
            const int x0 = px ? 0 : (x & 1023), y0 = py ? 0 : (y & 511);
            const int w1 = std::min(w, 1024 - (x & 1023)), h1 = std::min(h, 512 - (y & 511));
            const int pw = px ? w - w1 : w1, ph = py ? h - h1 : h1;
            if (pw <= 0 || ph <= 0) continue;
            if (x0 <= u.x1 && x0 + pw - 1 >= u.x0 && y0 <= u.y1 && y0 + ph - 1 >= u.y0) return true;
        }
    return false;
}

}  // namespace

const GlRasterStats& gl_raster_stats() { return g_stats; }

void gl_note_primitive_bounds(const float* xs, const float* ys, int n) {
    float x0 = xs[0], x1 = xs[0], y0 = ys[0], y1 = ys[0];
    for (int i = 1; i < n; ++i) {
        x0 = std::min(x0, xs[i]), x1 = std::max(x1, xs[i]);
        y0 = std::min(y0, ys[i]), y1 = std::max(y1, ys[i]);
    }
    note_bounds(x0, y0, x1, y1);
}

void gl_flush_dirty_union() {
    if (!gl_r.gl_ready || gl_r.resolve_rect.empty()) return;
    // Queued draws sample the 16-bit texture as it was when they were made.
    gl_flush_wide_queue();
    const GlGrowRect u = gl_r.resolve_rect;
    gl_r.resolve_rect.clear();
    coh_append(COH_PACK, u.x0, u.y0, u.x1, u.y1);
    if (gl_hd_cpu_authoritative()) {
        // The CPU copy is the authority (the software rasterizer drew it
        // exactly): its pixels become the texture primitives sample.
        gl_upload_cpu_rect_r16(u.x0, u.y0, u.x1, u.y1);
        ++g_stats.packs;
        return;
    }
    gl_pack_rect(u.x0, u.y0, u.x1 - u.x0 + 1, u.y1 - u.y0 + 1);
    ++g_stats.packs;
    gl_raster_reset_state();
}

void gl_texture_read_check(int page_x, int page_y, int depth, int clut_x, int clut_y) {
    gl_texture_read_check_texels(page_x, page_y, depth, 0, 0, 255, 255, clut_x, clut_y);
}

void gl_texture_read_check_texels(int page_x, int page_y, int depth, int u0, int v0, int u1, int v1, int clut_x,
                                  int clut_y) {
    if (gl_r.resolve_rect.empty()) return;
    bool hit = false;
    if (page_x >= 0) {
        // Texel u of a 4-, 8- or 15-bit page lies in column u / 4, u / 2 or u.
        const int shift = depth == 0 ? 2 : depth == 1 ? 1 : 0;
        hit = overlaps_pack_union(page_x + (u0 >> shift), page_y + v0, ((u1 >> shift) - (u0 >> shift)) + 1,
                                  v1 - v0 + 1);
    }
    if (!hit && depth < 2) hit = overlaps_pack_union(clut_x, clut_y, depth == 0 ? 16 : 256, 1);
    if (!hit) return;
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_flush_dirty_union();
}

namespace {

// A blend code or mode as the wide queue keeps it: bit 7 for opaque.
u8 queued_blend(int blend) { return blend < 0 ? 0x80 : static_cast<u8>(blend & 0x7F); }

}  // namespace

// One queued batch into the surface bound for it, with the passes its
// direct flush made.
void gl_wide_queue_replay_entry(const WideQueueEntry& e, const float* v) {
    const int blend = e.blend & 0x80 ? -1 : e.blend;
    const int count = e.count;
    if (e.kind == 2) {
        gl.UseProgram(gl_r.flat_program);
        gl.BindVertexArray(gl_r.flat_vao);
        gl.BindBuffer(GL_ARRAY_BUFFER, gl_r.flat_vbo);
        gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(GlFlatVertex)), v, GL_STREAM_DRAW);
        const auto draw = [&] { gl.DrawArrays(GL_TRIANGLES, 0, count); };
        apply_blend(blend);
        apply_mask(1, e.mask_set, e.mask_check);
        gl_depth_setup(e.depth_mode, 0);
        draw();
        if (e.depth_mode != 2 && postfx_mask_needed()) {
            bloom_source_passes(blend, e.three_d, draw);
            gl_restore_draw_state(blend, e.mask_set, e.mask_check);
        }
        gl_depth_finish(e.depth_mode, 0, count);
        return;
    }
    // The per-draw uniform locations follow the program selected here.
    use_textured_program(e.filtered != 0);
    gl.ActiveTexture(GL_TEXTURE2);
    gl.BindTexture(GL_TEXTURE_2D, e.textures[2]);
    gl.ActiveTexture(GL_TEXTURE1);
    gl.BindTexture(GL_TEXTURE_2D, e.textures[1]);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, e.textures[0]);
    gl.BindVertexArray(gl_r.tex_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, gl_r.tex_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(GlTexVertex)), v, GL_STREAM_DRAW);
    gl.Uniform1i(gl_r.tex_maskset, e.mask_set);
    gl_depth_setup(e.depth_mode, 1);
    gl_textured_passes(count, blend, e.mask_set, e.mask_check, 0, e.three_d);
    gl_depth_finish(e.depth_mode, 1, count);
}

namespace {

// Draws the flat batch into the VRAM target and its routes, or into `only`.
void flush_flat(const GlRouteTarget* only) {
    if (!g_flat || !g_flat->count || !gl_r.gl_ready) return;
    gl_wide_stencil_restage();
    FlatBatch& b = *g_flat;
    if (only)
        gl_route_bind(*only, gl_r.flat_program);
    else
        bind_vram_target();
    gl.UseProgram(gl_r.flat_program);
    gl.BindVertexArray(gl_r.flat_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, gl_r.flat_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(b.count * sizeof(GlFlatVertex)), b.v, GL_STREAM_DRAW);
    const auto draw = [&] { gl.DrawArrays(GL_TRIANGLES, 0, b.count); };
    const auto passes = [&] {
        apply_blend(b.blend);
        apply_mask(1, b.mask_set, gl_state.mask_check);
        gl_depth_setup(b.depth_mode, 0);
        draw();
        if (b.depth_mode != 2 && postfx_mask_needed()) {
            bloom_source_passes(b.blend, b.three_d, draw);
            gl_restore_draw_state(b.blend, b.mask_set, gl_state.mask_check);
        }
        gl_depth_finish(b.depth_mode, 0, b.count);
    };
    passes();
    if (only)
        gl_route_end();
    else
        gl_route_batch(gl_r.flat_program, passes, 2, &b.v[0].x, b.count, kFlatVertexFloats, b.wide_class,
                       [&](WideQueueEntry& e) {
            e.blend = queued_blend(b.blend);
            e.mask_set = static_cast<u8>(b.mask_set);
            e.depth_mode = static_cast<u8>(b.depth_mode);
            e.three_d = static_cast<s8>(b.three_d);
        });
    ++g_stats.flat_flushes;
    b.count = 0;
    gl_raster_reset_state();
}

}  // namespace

void gl_flush_flat_batch() { flush_flat(nullptr); }
void gl_flush_flat_batch_into(const GlRouteTarget& target) { flush_flat(&target); }

void gl_textured_passes(int count, int code, int mask_set, int mask_check, int primary, int flag_3d) {
    const auto draw = [&] {
        gl.DrawArrays(GL_TRIANGLES, 0, count);
        if (primary) ++g_stats.textured_draw_calls;
    };
    gl.Uniform1i(g_uni.tex_semimode, std::max(code, 0));
    if (code == -1) {
        gl.Disable(GL_BLEND);
        apply_mask(1, mask_set, mask_check);
        gl.Uniform1i(gl_r.tex_semipass, 0);
        draw();
        if (mask_check) {
            // Texels with bit 15 set mark the mask bit where they drew.
            gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            gl.StencilFunc(GL_EQUAL, 0, 1);
            gl.StencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
            gl.Uniform1i(gl_r.tex_semipass, 2);
            draw();
            gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
    } else if (code == 4) {
        // One pass: the program scales semi-transparent texels and gives
        // the destination's factor as its second output.
        gl.Enable(GL_BLEND);
        gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        gl.BlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
        if (mask_set) {
            gl.Enable(GL_STENCIL_TEST);
            gl.StencilMask(1);
            gl.StencilFunc(GL_ALWAYS, 1, 1);
            gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        } else {
            gl.Disable(GL_STENCIL_TEST);
        }
        gl.Uniform1i(gl_r.tex_semipass, 0);
        draw();
    } else {
        // Texels with bit 15 clear are drawn opaque, those with it set blend
        // and set the mask bit.
        for (int pass = 1; pass <= 2; ++pass) {
            apply_blend(pass == 2 ? code : -1);
            apply_mask(pass, mask_set, mask_check);
            gl.Uniform1i(gl_r.tex_semipass, pass);
            draw();
        }
    }
    // Every drawn texel (transparent texels are discarded) for the glow mask.
    gl.Uniform1i(gl_r.tex_semipass, 0);
    gl.Uniform1i(g_uni.tex_semimode, 0);
    bloom_source_passes(code, flag_3d, [&] { gl.DrawArrays(GL_TRIANGLES, 0, count); });
}

void gl_flush_textured_batch() {
    if (!g_tex || !g_tex->count || !gl_r.gl_ready) return;
    gl_wide_stencil_restage();
    TexBatch& b = *g_tex;
    bind_vram_target();
    const GLuint program = use_textured_program(b.filter != 0);
    if (b.filter) ++g_stats.filtered_flushes;
    gl.ActiveTexture(GL_TEXTURE2);
    gl.BindTexture(GL_TEXTURE_2D, b.hd_texture ? b.hd_texture : gl_r.vram_rgba);
    gl.ActiveTexture(GL_TEXTURE1);
    gl.BindTexture(GL_TEXTURE_2D, b.bank && !b.live_clut ? b.bank : gl_r.vram_r16);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, b.bank ? b.bank : gl_r.vram_r16);
    gl.BindVertexArray(gl_r.tex_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, gl_r.tex_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(b.count * sizeof(GlTexVertex)), b.v, GL_STREAM_DRAW);
    gl.Uniform1i(gl_r.tex_maskset, b.mask_set);
    const int count = b.count;
    bool primary = true;
    const auto passes = [&] {
        gl_depth_setup(b.depth_test, 1);
        gl_textured_passes(count, b.blend, b.mask_set, gl_state.mask_check, primary ? 1 : 0, b.three_d);
        gl_depth_finish(b.depth_test, 1, count);
        primary = false;
    };
    passes();
    gl_route_batch(program, passes, 1, &b.v[0].x, count, kTexVertexFloats, b.wide_class, [&](WideQueueEntry& e) {
        e.blend = queued_blend(b.blend);
        e.mask_set = static_cast<u8>(b.mask_set);
        e.textures[0] = b.bank ? b.bank : gl_r.vram_r16;
        e.textures[1] = b.bank && !b.live_clut ? b.bank : gl_r.vram_r16;
        e.textures[2] = b.hd_texture ? b.hd_texture : gl_r.vram_rgba;
        e.depth_mode = static_cast<u8>(b.depth_test);
        e.three_d = static_cast<s8>(b.three_d);
        e.filtered = b.filter != 0 ? 1 : 0;
    });
    ++g_stats.textured_flushes;
    b.count = 0;
    gl_raster_reset_state();
}

void gl_count_flush_site(int table, int site) {
    const bool textured = table == 0;
    if (site <= 0 || !(textured ? g_tex && g_tex->count : g_flat && g_flat->count)) return;
    FlushSite* slots = g_sites[textured ? 0 : 1];
    for (int i = 0; i < 128; ++i) {
        FlushSite& slot = slots[(site + i) % 128];
        if (slot.site == site) {
            ++slot.count;
            return;
        }
        if (slot.site == 0) {
            slot.site = site;
            slot.count = 1;
            return;
        }
    }
}

void batch_diag(u64 out[9]) {
    render_sync_point("batch_diag");
    out[0] = g_stats.textured_flushes;
    for (int i = 0; i < 8; ++i) out[i + 1] = g_break_reasons[i];
}

int batch_sites(int flat, u32* ids, u64* counts, int max) {
    render_sync_point("batch_sites");
    int n = 0;
    for (const FlushSite& slot : g_sites[flat ? 1 : 0]) {
        if (n >= max) break;
        if (!slot.site) continue;
        ids[n] = static_cast<u32>(slot.site);
        counts[n] = slot.count;
        ++n;
    }
    return n;
}

void gl_discard_batches() {
    if (g_flat) g_flat->count = 0;
    if (g_tex) g_tex->count = 0;
}

int gl_raster_init() {
    batches();
    g_flat->count = g_tex->count = 0;
    g_flat->blend = g_tex->blend = -2;
    g_stats = GlRasterStats{};
    g_uni.flat_zbias = gl.GetUniformLocation(gl_r.flat_program, "u_zbias");
    for (int i = 0; i < 2; ++i) {
        const GLuint program = i ? gl_r.textured_filter_program : gl_r.textured_program;
        g_tex_uni[i] = TexturedUniforms{gl.GetUniformLocation(program, "u_semipass"),
                                        gl.GetUniformLocation(program, "u_maskset"),
                                        gl.GetUniformLocation(program, "u_zbias"),
                                        gl.GetUniformLocation(program, "u_semimode")};
    }
    g_uni.tex_zbias = g_tex_uni[0].zbias;
    g_uni.tex_semimode = g_tex_uni[0].semimode;
    gl_raster_apply_settings();
    return 1;
}

void gl_raster_apply_settings() {
    if (!gl_r.flat_program || !gl_r.textured_program) return;
    gl_flush_wide_queue();
    GLint saved = 0;
    gl.GetIntegerv(GL_CURRENT_PROGRAM, &saved);
    for (GLuint program : {gl_r.flat_program, gl_r.textured_program, gl_r.textured_filter_program}) {
        gl.UseProgram(program);
        gl.Uniform1i(gl.GetUniformLocation(program, "u_dither"), gl_dithering_setting);
    }
    gl.UseProgram(gl_r.textured_filter_program);
    gl.Uniform1i(gl.GetUniformLocation(gl_r.textured_filter_program, "u_aniso"), get_texture_aniso());
    gl.UseProgram(static_cast<GLuint>(saved));
}

void gl_depth_clear_quad() {
    if (!gl_r.gl_ready) return;
    batches();
    gl_count_flush_site(1, 4421);
    gl_flush_flat_batch();
    FlatBatch& b = *g_flat;
    const float x0 = static_cast<float>(gl_state.draw_left - 1024), x1 = static_cast<float>(gl_state.draw_right + 1 + 1024);
    const float y0 = static_cast<float>(gl_state.draw_top), y1 = static_cast<float>(gl_state.draw_bottom + 1);
    const float xs[6] = {x0, x1, x0, x1, x1, x0}, ys[6] = {y0, y0, y1, y0, y1, y1};
    for (int i = 0; i < 6; ++i) b.v[i] = GlFlatVertex{xs[i], ys[i], 0.0f, 0.0f, 0.0f, -1.0f, {}, {}};
    b.count = 6;
    b.blend = -1;
    b.mask_set = gl_state.mask_set;
    b.three_d = 0;
    b.depth_mode = 2;
    b.wide_class = 0;
    gl_flush_flat_batch();
}

void gl_raster_release() {
    delete g_flat;
    delete g_tex;
    g_flat = nullptr;
    g_tex = nullptr;
}

int gl_dithering_setting = 1;

namespace {

// A triangle's PGXP depth: whether it is depth-tested (the clear check has
// run then), its vertex depths after any seam move (0 without depths) and
// the perspective-correct colour offset.
struct Depth3d {
    int tested = 0;
    float sz[3] = {};
    int cp = 0;
};

// Depth test, clear check and seam closing of a triangle about to be
// queued. Seams move the positions outward and re-evaluate at the moved
// corners the colours (0..255) and, for a textured triangle, u, v and the
// perspective weight q (uvq, three a vertex; q 0 when affine).
Depth3d depth_3d(int blend, float* x, float* y, float (*colours)[3], float (*uvq)[3] = nullptr) {
    Depth3d d;
    const bool precise = gl_state.precise_vertices_on != 0, depths = gl_state.precise_depth_on != 0;
    if (!precise || !depths) return d;
    std::copy(gl_state.depths, gl_state.depths + 3, d.sz);
    d.tested = gl_pgxp_depth_tested(blend < 0, precise, depths, d.sz) ? 1 : 0;
    if (d.tested) gl_pgxp_depth_clear(d.sz);
    const int cp = get_pgxp_color_perspective();
    if (d.tested && get_pgxp_seam()) {
        float coeffs[9];
        if (gl_seam_dilate(x, y, gl_pgxp_seam_distance(get_pgxp_seam(), gl_state.scale), coeffs)) {
            const float inverse[3] = {1.0f / d.sz[0], 1.0f / d.sz[1], 1.0f / d.sz[2]};
            gl_seam_reinterpolate(coeffs, &colours[0][0], 3, 3, cp ? inverse : nullptr);
            if (uvq) {
                const float q[3] = {uvq[0][2], uvq[1][2], uvq[2][2]};
                const bool perspective = q[0] > 0 && q[1] > 0 && q[2] > 0;
                gl_seam_reinterpolate(coeffs, &uvq[0][0], 3, 2, perspective ? q : nullptr);
                for (int i = 0; perspective && i < 3; ++i) {
                    const float* k = coeffs + 3 * i;
                    const float blended = k[0] * q[0] + k[1] * q[1] + k[2] * q[2];
                    if (blended > 1e-9f) uvq[i][2] = blended;
                }
            }
            gl_seam_depths(coeffs, d.sz);
        }
    }
    d.cp = cp ? 65536 : 0;
    return d;
}

// The programs' own colour stepping (gpos, gcol of the vertices): for a
// triangle whose vertices are whole pixels inside the packable range, sorted
// by y as the GPU walks it (a tie keeps the first comparison's vertex in the
// middle); false when the vertices do not allow it.
struct Stepping {
    float gpos[4] = {};
    float gcol[3] = {};
};

bool whole_pixel(float v) { return v >= -2048.0f && v < 2048.0f && v == std::floor(v); }

float pack_vertex(int x, int y) { return static_cast<float>((x + 2048) | (y + 2048) << 12); }

bool triangle_stepping(const float* xs, const float* ys, const u16* colours, Stepping* out) {
    for (int i = 0; i < 3; ++i)
        if (!whole_pixel(xs[i]) || !whole_pixel(ys[i])) return false;
    int top = ys[1] < ys[0] ? 1 : 0, a = 1 - top, b = 2;
    if (ys[2] < ys[top]) {
        b = top;
        top = 2;
    }
    const int mid = ys[b] >= ys[a] ? a : b, bottom = mid == a ? b : a;
    const int order[3] = {top, mid, bottom};
    for (int i = 0; i < 3; ++i) {
        const int k = order[i];
        out->gpos[i] = pack_vertex(static_cast<int>(xs[k]), static_cast<int>(ys[k]));
        out->gcol[i] = static_cast<float>(colours[k] & 0x7FFF);
    }
    out->gpos[3] = 1.0f;
    return true;
}

}  // namespace

int gl_polygon_core(int primitive, const int* xs, const int* ys, const u16* colours, int count, int blend) {
    return gl_draw_polygon_rgb(primitive, xs, ys, nullptr, colours, count, blend);
}

int gl_draw_polygon_rgb(int primitive, const int* xs, const int* ys, const u32* rgb, const u16* colours, int count,
                        int blend) {
    batches();
    if (g_tex->count) gl_flush_textured_batch();
    gl_upload_dirty_vram();
    float px[6], py[6];
    u32 col[6];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (rgb) {
            col[i] = rgb[i];
        } else {
            const u32 c = colours[i];
            col[i] = ((c << 3) & 0xF8) | (((c >> 2) & 0xF8) << 8) | (((c >> 7) & 0xF8) << 16);
        }
    }
    const bool dither = gl_state.dither && gl_dithering_setting && gl_r.shaded_in_progress;
    const float code = static_cast<float>((gl_state.mask_set ? 1 : 0) + (dither ? 262144 : 0));
    float vcol[6][3];
    Stepping stepping;
    auto rgb_of = [&](int i, float* out) {
        for (int c = 0; c < 3; ++c) out[c] = static_cast<float>((col[i] >> (8 * c)) & 0xFF);
    };
    if (count == 2) {
        // Lines become a quad one pixel wide that covers both end pixels,
        // centred on the line through the two vertices. The quad moves with
        // the pixel samples (past whole VRAM coordinates), and a hair further
        // along the minor axis so that a line passing exactly between two
        // pixels takes the lower or right one, as the GPU's line stepping does.
        constexpr float kTie = 1.0f / 128.0f;  // two steps of an 8-bit sub-pixel grid
        const bool x_major = std::abs(xs[1] - xs[0]) >= std::abs(ys[1] - ys[0]);
        const float bias_x = gl_r.sample_x + (x_major ? 0.0f : kTie), bias_y = gl_r.sample_y + (x_major ? kTie : 0.0f);
        const float x0 = static_cast<float>(xs[0]) + bias_x, y0 = static_cast<float>(ys[0]) + bias_y;
        const float x1 = static_cast<float>(xs[1]) + bias_x, y1 = static_cast<float>(ys[1]) + bias_y;
        const float dx = x1 - x0, dy = y1 - y0;
        float sx, sy, tx, ty;
        if (x_major) {
            sx = dx < 0 ? -0.5f : 0.5f;
            sy = dx != 0 ? dy * sx / dx : 0.0f;
            tx = 0.0f, ty = 0.5f;
        } else {
            sy = dy < 0 ? -0.5f : 0.5f;
            sx = dx * sy / dy;
            tx = 0.5f, ty = 0.0f;
        }
        const float ax = x0 - sx, ay = y0 - sy, bx = x1 + sx, by = y1 + sy;
        const float qx[6] = {ax - tx, bx - tx, ax + tx, bx - tx, ax + tx, bx + tx};
        const float qy[6] = {ay - ty, by - ty, ay + ty, by - ty, ay + ty, by + ty};
        const int end[6] = {0, 1, 0, 1, 0, 1};
        // The quad's ends lie half a pixel beyond the vertices: their colours
        // continue the gradient, so each end pixel gets its vertex's colour.
        float c0[3], c1[3], ends[2][3];
        rgb_of(0, c0);
        rgb_of(1, c1);
        const float len = static_cast<float>(std::max(std::abs(xs[1] - xs[0]), std::abs(ys[1] - ys[0])));
        const float k = len > 0 ? 0.5f / len : 0.0f;
        for (int c = 0; c < 3; ++c) {
            ends[0][c] = c0[c] + (c0[c] - c1[c]) * k;
            ends[1][c] = c1[c] + (c1[c] - c0[c]) * k;
        }
        for (int i = 0; i < 6; ++i) {
            px[i] = qx[i], py[i] = qy[i];
            for (int c = 0; c < 3; ++c) vcol[i][c] = ends[end[i]][c];
        }
        n = 6;
        if (!dither && col[0] != col[1]) {
            stepping.gpos[0] = pack_vertex(xs[0], ys[0]);
            stepping.gpos[1] = std::max(len, 1.0f);
            stepping.gpos[2] = x_major ? 1.0f : 0.0f;
            stepping.gpos[3] = 2.0f;
            stepping.gcol[0] = bgr555(col[0]);
            stepping.gcol[1] = bgr555(col[1]);
        }
        const float bxs[2] = {static_cast<float>(xs[0]), static_cast<float>(xs[1])};
        const float bys[2] = {static_cast<float>(ys[0]), static_cast<float>(ys[1])};
        gl_note_primitive_bounds(bxs, bys, 2);
    } else {
        for (int i = 0; i < 3; ++i) {
            const bool precise = gl_state.precise_vertices_on != 0;
            px[i] = precise ? gl_state.precise_x[i] : static_cast<float>(xs[i]);
            py[i] = precise ? gl_state.precise_y[i] : static_cast<float>(ys[i]);
            rgb_of(i, vcol[i]);
        }
        n = 3;
        gl_note_primitive_bounds(px, py, 3);
    }
    (void)primitive;
    const Depth3d d = n == 3 ? depth_3d(blend, px, py, vcol) : Depth3d{};
    FlatBatch& b = *g_flat;
    const int three_d = n == 3 && gl_state.precise_vertices_on ? 1 : 0;
    if (n == 3 && !dither && !three_d && d.sz[0] <= 0 && d.sz[1] <= 0 && d.sz[2] <= 0 &&
        (col[0] != col[1] || col[0] != col[2])) {
        const u16 c15[3] = {bgr555(col[0]), bgr555(col[1]), bgr555(col[2])};
        if (!triangle_stepping(px, py, c15, &stepping)) stepping = Stepping{};
    }
    const int wide_class = gl_wide_class(px, n, 0);
    if (b.count && (b.blend != blend || b.mask_set != gl_state.mask_set || b.count + n > kMaxVertices ||
                    b.depth_mode != d.tested || (b.three_d != three_d && postfx_mask_needed()) ||
                    b.wide_class != wide_class))
        gl_flush_flat_batch();
    b.wide_class = wide_class;
    b.blend = blend;
    b.mask_set = gl_state.mask_set;
    b.three_d = three_d;
    b.depth_mode = d.tested;
    for (int i = 0; i < n; ++i) {
        GlFlatVertex& v = b.v[b.count++];
        v.x = px[i];
        v.y = py[i];
        v.r = vcol[i][0] / 255.0f;
        v.g = vcol[i][1] / 255.0f;
        v.b = vcol[i][2] / 255.0f;
        // The code gains 2 x (SZ + 65536 cp) for a vertex with a depth.
        v.a = code + (n == 3 && d.sz[i] > 0 ? 2.0f * static_cast<float>(std::lround(d.sz[i]) + d.cp) : 0.0f);
        std::copy(stepping.gpos, stepping.gpos + 4, v.gpos);
        std::copy(stepping.gcol, stepping.gcol + 3, v.gcol);
    }
    if (n == 3) gl_pgxp_log_triangle('G', d.tested, blend, gl_state.precise_depth_on, px, py, gl_state.depths);
    return b.count;
}

void gl_queue_textured_triangle(const float* xs, const float* ys, const float* us, const float* vs,
                                const u32* colours, u16 texpage, int clut_x, int clut_y, int raw, int blend,
                                const s32 limits[4]) {
    batches();
    gl_pgxp_count_triangle();
    gl_upload_dirty_vram();
    const int depth_field = (texpage >> 7) & 3;
    const int depth = depth_field == 0 ? 0 : depth_field == 1 ? 1 : 2;
    const int page_x = (texpage & 15) * 64, page_y = (texpage & 16) * 16;
    const u32 bank = gl_active_bank_texture();
    const int live_clut = bank ? gl_active_bank_live_clut() : 0;
    const u32 window = static_cast<u32>(gl_state.tw_mask_x | gl_state.tw_mask_y << 5 | gl_state.tw_offset_x << 10 |
                                        gl_state.tw_offset_y << 15);
    if (!bank) {
        // Without a texture window every texel sampled lies inside the limits.
        const bool limited = !window && limits[0] >= 0 && limits[0] <= limits[2] && limits[2] <= 255 &&
                             limits[1] >= 0 && limits[1] <= limits[3] && limits[3] <= 255;
        if (limited)
            gl_texture_read_check_texels(page_x, page_y, depth, limits[0], limits[1], limits[2], limits[3], clut_x,
                                         clut_y);
        else
            gl_texture_read_check(page_x, page_y, depth, clut_x, clut_y);
    } else if (live_clut && depth < 2) {
        gl_texture_read_check(-1, 0, depth, clut_x, clut_y);
    }
    // Sampling: the backend's filter (stable needs 3D data), LOD for 3D.
    const bool flat_2d = g_in_sprite || (!gl_state.precise_vertices_on && !gl_state.weights_on);
    int filter = 0;
    if (!bank) {
        filter = gl_state.texture_filter == 2 && flat_2d ? 0 : gl_state.texture_filter;
        if (get_texture_lod() && !flat_2d) filter += 16;
    }
    GlHdDraw hd;
    gl_hd_draw_lookup(texpage, clut_x, clut_y, limits, window, blend >= 0, &hd);
    float x[3], y[3], col[3][3], att[3][3];  // att: u, v, q
    for (int i = 0; i < 3; ++i) {
        x[i] = xs[i];
        y[i] = ys[i];
        for (int c = 0; c < 3; ++c) col[i][c] = static_cast<float>((colours[i] >> (8 * c)) & 0xFF);
        att[i][0] = us[i];
        att[i][1] = vs[i];
        att[i][2] = gl_state.weights_on ? gl_state.weights[i] : 0.0f;
    }
    gl_note_primitive_bounds(x, y, 3);
    gl_count_flush_site(1, 4835);
    gl_flush_flat_batch();
    const Depth3d d = depth_3d(blend, x, y, col, att);
    TexBatch& b = *g_tex;
    const int three_d = gl_state.precise_vertices_on ? 1 : 0;
    const bool window_splits = !get_texture_window_batching() || gl_state.mask_check;
    // Semi-transparent triangles batch only when they sample a texture bank
    // in a single pass.
    const bool bank_flag = bank && !gl_state.mask_check && (blend == 0 || blend == 1 || blend == 3);
    const GlBlendRoute route = gl_blend_route_textured(blend, gl_state.mask_check, bank_flag ? 1 : 0);
    const int wide_class = gl_wide_class(x, 3, 1);
    const int code = route.key;
    const bool alone = route.own_draw != 0;
    if (b.count) {
        int reason = -1;
        if (b.hd_texture != hd.texture || b.bank != bank || b.live_clut != live_clut || alone)
            reason = 0;
        else if (b.blend != code)
            reason = 1;
        else if (b.mask_set != gl_state.mask_set)
            reason = 2;
        else if (b.filter != filter && (gl_state.mask_check || (b.filter == 0) != (filter == 0)))
            reason = 3;  // also a change of program: nearest and filtered batches are drawn apart
        else if (b.window != window && window_splits)
            reason = 5;
        else if (b.wide_class != wide_class)
            reason = 4;
        else if (b.count > kMaxVertices - 3)
            reason = 6;
        else if (b.depth_test != d.tested || (b.three_d != three_d && postfx_mask_needed()))
            reason = 7;
        if (reason >= 0) {
            ++g_break_reasons[reason];
            gl_count_flush_site(0, reason == 6 ? 4870 : 4868);
            gl_flush_textured_batch();
        }
    }
    b.three_d = three_d;
    b.wide_class = wide_class;
    b.blend = code;
    b.mask_set = gl_state.mask_set;
    b.window = window;
    b.hd_texture = hd.texture;
    b.bank = bank;
    b.live_clut = live_clut;
    b.depth_test = d.tested;
    b.filter = filter;
    const bool dither = gl_state.dither && gl_dithering_setting && !raw && gl_r.shaded_in_progress && !g_in_sprite;
    Stepping stepping;
    if (!raw && !dither && !g_in_sprite && !three_d && !gl_state.weights_on && d.sz[0] <= 0 && d.sz[1] <= 0 &&
        d.sz[2] <= 0 && (colours[0] != colours[1] || colours[0] != colours[2])) {
        const u16 c15[3] = {bgr555(colours[0]), bgr555(colours[1]), bgr555(colours[2])};
        if (!triangle_stepping(x, y, c15, &stepping)) stepping = Stepping{};
    }
    for (int i = 0; i < 3; ++i) {
        GlTexVertex& v = b.v[b.count++];
        v = GlTexVertex{};
        v.x = x[i];
        v.y = y[i];
        v.u = att[i][0];
        v.v = att[i][1];
        v.r = col[i][0] / 255.0f;
        v.g = col[i][1] / 255.0f;
        v.b = col[i][2] / 255.0f;
        v.a = d.sz[i] > 0 && d.sz[i] + static_cast<float>(d.cp) > 0 ? -(d.sz[i] + static_cast<float>(d.cp)) : 1.0f;
        v.tpage_x = static_cast<float>(page_x);
        v.tpage_y = static_cast<float>(page_y);
        v.clut_x = static_cast<float>(clut_x);
        v.clut_y = static_cast<float>(clut_y);
        v.depth = static_cast<float>(depth);
        v.raw = raw ? 1.0f : 0.0f;
        for (int k = 0; k < 4; ++k) v.limits[k] = static_cast<float>(limits[k]);
        v.semi = static_cast<float>((blend < 0 ? 0 : blend + 1) + (dither ? 8 : 0));
        v.q = att[i][2];
        v.twin = static_cast<float>(window);
        if (hd.texture) {
            for (int k = 0; k < 4; ++k) v.hd_source[k] = hd.source[k];
            v.hd_mode = hd.mode;
        }
        v.filter = static_cast<float>(filter);
        std::copy(stepping.gpos, stepping.gpos + 4, v.gpos);
        std::copy(stepping.gcol, stepping.gcol + 3, v.gcol);
    }
    gl_pgxp_log_triangle('T', d.tested, blend, gl_state.precise_depth_on, x, y, gl_state.depths);
    ++g_stats.textured_triangles;
    if (alone) {
        gl_count_flush_site(0, 4929);
        gl_flush_textured_batch();
    }
}

GlBlendRoute gl_blend_route(int mode, int mask_check, int batchable) {
    if (mode < 0) return {-1, 0};
    return {mask_check || mode == 2 ? mode : 4, batchable ? 0 : 1};
}

GlBlendRoute gl_blend_route_textured(int mode, int mask_check, int batchable) {
    return gl_blend_route(mode, mask_check, batchable);
}

GlBlendRoute gl_blend_route_default(int mode, int mask_check, int batchable) {
    if (mode != 2 && !mask_check) return {4, 0};
    return gl_blend_route(mode, mask_check, batchable);
}

void gl_split_sprite(int x, int y, int w, int h, int u0, int v0, int u1, int v1, u16 clut_x, u16 clut_y,
                     u16 texpage, int blend) {
    if (w <= 0 || h <= 0) return;
    s32 limits[4];
    int lo[2], hi[2];
    const int a0[2] = {u0, v0}, a1[2] = {u1, v1};
    bool whole = false;
    for (int c = 0; c < 2; ++c) {
        hi[c] = std::max(a0[c], a1[c]) - (a1[c] > a0[c] ? 1 : 0);
        lo[c] = std::min(a0[c], a1[c]);
        if (a1[c] < a0[c] && lo[c] < hi[c]) lo[c] += 1;
        if ((lo[c] & ~255) != (hi[c] & ~255)) whole = true;
    }
    for (int c = 0; c < 2; ++c) {
        limits[c] = whole ? 0 : lo[c] & 255;
        limits[c + 2] = whole ? 255 : hi[c] & 255;
    }
    const float a = static_cast<float>(u0 + (u1 < u0 ? 1 : 0)), bb = static_cast<float>(u1 + (u1 < u0 ? 1 : 0));
    const float c = static_cast<float>(v0 + (v1 < v0 ? 1 : 0)), d = static_cast<float>(v1 + (v1 < v0 ? 1 : 0));
    const float fx0 = static_cast<float>(x), fx1 = static_cast<float>(x + w);
    const float fy0 = static_cast<float>(y), fy1 = static_cast<float>(y + h);
    const u32 mod = static_cast<u32>(gl_state.modulation_r | gl_state.modulation_g << 8 | gl_state.modulation_b << 16);
    const u32 cols[3] = {mod, mod, mod};
    const float xa[3] = {fx0, fx1, fx0}, ya[3] = {fy0, fy0, fy1}, ua[3] = {a, bb, a}, va[3] = {c, c, d};
    const float xb[3] = {fx1, fx0, fx1}, yb[3] = {fy0, fy1, fy1}, ub[3] = {bb, a, bb}, vb[3] = {c, d, d};
    g_in_sprite = true;
    gl_queue_textured_triangle(xa, ya, ua, va, cols, texpage, clut_x, clut_y, gl_state.raw_texture, blend, limits);
    gl_queue_textured_triangle(xb, yb, ub, vb, cols, texpage, clut_x, clut_y, gl_state.raw_texture, blend, limits);
    g_in_sprite = false;
}

void gl_raster_reset_state() {
    gl.Disable(GL_BLEND);
    gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindVertexArray(0);
    gl.UseProgram(0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}
