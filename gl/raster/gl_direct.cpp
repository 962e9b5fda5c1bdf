// The direct "opengl" backend: its operations do their GL work on the
// calling thread, which owns the GL context. The software backend runs
// beside it as the model of the CPU copy of VRAM: every state operation
// passes its values on, so the CPU copy can be drawn exactly and VRAM reads
// are answered from it after a read-back.
//
// Primitives, fills and copies are drawn on the GL side; pokes and uploads
// write the CPU copy and reach the VRAM target with the next dirty upload.
#include "gl/gl_backend.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_pgxp.h"
#include "gl/raster/gl_raster.h"
#include "gl/raster/gl_route.h"
#include "gl/raster/gl_wide.h"
#include "gl/hd_textures.h"
#include "gl/pass/render_pass_gl.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"

#include <algorithm>

// Keeps the drawing state in gl_state and turns each backend call into GL work, software work or
// both. State calls store their values for later draws and pass them to the software side; those
// that would alter primitives already batched flush first. Draws and VRAM writes ask ready():
// without it the software side works alone, with it GL draws and cpu_raster_wanted() decides
// whether the CPU copy is drawn as well. Writes go through the pass journal first, which may
// refuse them. The table at the end exposes all this to the caller.
GlDrawState gl_state;

namespace {

// Needs both the GL objects and the VRAM pointer from gl_init; until then calls fall back to the
// software rasterizer alone.
bool ready() { return gl_r.gl_ready && gl_state.vram_cpu; }

// Whether the software rasterizer also draws into the CPU copy: while a
// 24-bit display shows it, and in HD texture mode and CPU-authoritative dual
// raster, where the CPU copy is the authority. A render pass and a generated
// frame draw pictures that never happened in the emulation: they stay out.
bool cpu_raster_wanted() {
    if (!ready()) return false;
    if (gl_display24()) return true;
    return (gl_hd_cpu_authoritative() || gl_cpu_authoritative()) && !pass_gl_active() && !gl_r.generated_frame_active;
}
// The software rasterizer's exact mode for one call, on in HD texture mode
// (the upload tracker and the dumper hash the CPU copy's texels).
struct ExactMode {
    // The member initializer reads the old mode before the constructor body changes it, so the
    // destructor restores what the caller had. A mode that was already on stays on.
    int saved = sw_get_exact_mode();
    ExactMode() { sw_set_exact_mode(saved || gl_hd_cpu_authoritative()); }
    ~ExactMode() { sw_set_exact_mode(saved); }
};

// Precise positions, weights and depths belong to a single triangle. Each triangle call ends with
// this; otherwise the next one would be drawn with the coordinates of the last.
void clear_one_primitive() {
    gl_state.precise_vertices_on = 0;
    gl_state.weights_on = 0;
    gl_state.precise_depth_on = 0;
    gl_state.projected_in_progress = 0;
}

// Empties the flat batch, then the textured one. The numbers only label the flush in the site
// counts, so callers pass their own.
void flush_both(int site_flat, int site_textured) {
    gl_count_flush_site(1, site_flat);
    gl_flush_flat_batch();
    gl_count_flush_site(0, site_textured);
    gl_flush_textured_batch();
}

}  // namespace

// ---- state operations ----

void gl_init(u16* vram) {
    // Both sides share this memory: the pointer is kept here and not copied, so the buffer must
    // outlive the backend's use of it.
    gl_state.vram_cpu = vram;
    sw_init(vram);
}

int gl_set_scale(int s) {
    // The raw request is kept for the scale report, while the working request is held to 1..32: 0
    // becomes 1 and 40 becomes 32. The software side stays at scale 1, since the CPU copy has
    // VRAM's native size.
    gl_r.configured_scale = s;
    gl_state.requested_scale = s < 2 ? 1 : std::min(s, 32);
    sw_set_scale(1);
    return gl_state.requested_scale;
}

// Answers the scale in effect, which is stored apart from the request and can differ from it.
int gl_get_scale() { return gl_state.scale; }

int gl_texture_filter(int mode) {
    // The unsigned cast turns a negative mode into a huge number, so one comparison rejects both
    // ends.
    gl_state.texture_filter = static_cast<unsigned>(mode) < 4 ? mode : 0;
    sw_texture_filter(mode != 0);
    return gl_state.texture_filter;
}

int gl_get_texture_filter() { return gl_state.texture_filter; }

int gl_set_semi_transparency_op(int enabled, unsigned mode) {
    gl_state.semi_enabled = enabled;
    // Only the low two bits count, so mode 5 is stored as 1. No flush is needed for this, as every
    // draw passes its own blend mode along.
    gl_state.semi_mode = static_cast<int>(mode & 3);
    sw_set_semi_transparency(enabled, static_cast<int>(mode));
    return static_cast<int>(mode & 3);
}
// The table wants a function without a result; the op form beside it serves callers that need the
// stored value. The other wrappers of this kind do the same.
static void gl_set_semi_transparency(int enabled, int mode) {
    gl_set_semi_transparency_op(enabled, static_cast<unsigned>(mode));
}

int gl_set_mask_bits_op(int set, int check) {
    const int c = check != 0;
    if (c != gl_state.mask_check) {
        // Batched primitives were issued under the old check, so they must be drawn before
        // mask_check changes. Calls that leave the check as it was cost no flush.
        flush_both(5247, 5248);
        if (c && !gl_state.mask_check && ready()) {
            // When checking is switched on, pixels still waiting in the CPU copy go to the VRAM
            // target before the stencil is rebuilt; in the other order the stencil would miss
            // their mask bits.
            gl_upload_dirty_vram();
            gl_r.stencil_rebuilt = false;
            gl_rebuild_stencil_all();
        }
    }
    gl_state.mask_set = set != 0;
    gl_state.mask_check = c;
    sw_set_mask_bits(set, check);
    return gl_state.mask_set;
}
static void gl_set_mask_bits(int set, int check) { gl_set_mask_bits_op(set, check); }

void gl_set_texture_window(u32 value) {
    // Four fields of five bits, lowest first: 0x20C41 gives masks 1 and 2 and offsets 3 and 4. The
    // software side unpacks the same word for itself.
    gl_state.tw_mask_x = value & 31;
    gl_state.tw_mask_y = (value >> 5) & 31;
    gl_state.tw_offset_x = (value >> 10) & 31;
    gl_state.tw_offset_y = (value >> 15) & 31;
    sw_set_texture_window(value);
}

void gl_set_texture_modulation(u8 r, u8 g, u8 b, int raw) {
    // Read when a textured primitive is drawn, so this has to be called before the draw it belongs
    // to.
    gl_state.modulation_r = r;
    gl_state.modulation_g = g;
    gl_state.modulation_b = b;
    gl_state.raw_texture = raw;
    sw_set_texture_modulation(r, g, b, raw);
}

void gl_set_precise_vertices(int on, s32 x0, s32 y0, s32 x1, s32 y1, s32 x2, s32 y2) {
    gl_state.precise_vertices_on = on != 0;
    if (on) {
        const s32 xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        for (int i = 0; i < 3; ++i) {
            // The input is 16.16 fixed point: 0x18000 becomes 1.5. With the switch off the old
            // floats stay in place, and textured() goes back to the integer positions.
            gl_state.precise_x[i] = static_cast<float>(xs[i]) * (1.0f / 65536.0f);
            gl_state.precise_y[i] = static_cast<float>(ys[i]) * (1.0f / 65536.0f);
        }
    }
    sw_set_subpixel_vertices(on, x0, y0, x1, y1, x2, y2);
}

void gl_set_perspective_weights(int on, float w0, float w1, float w2) {
    // Weights are divisors in perspective work, so one that is zero, negative or NaN switches them
    // off for the whole triangle. The values are stored regardless; the flag decides whether they
    // count.
    gl_state.weights_on = on && w0 > 0 && w1 > 0 && w2 > 0;
    gl_state.weights[0] = w0;
    gl_state.weights[1] = w1;
    gl_state.weights[2] = w2;
    sw_set_vertex_w(on, w0, w1, w2);
}

int gl_set_precise_depth_op(int on, float z0, float z1, float z2) {
    // The same rule as for the weights: all three depths must be positive. These are kept for the
    // GL side only; the software rasterizer is not told.
    gl_state.precise_depth_on = on && z0 > 0 && z1 > 0 && z2 > 0;
    gl_state.depths[0] = z0;
    gl_state.depths[1] = z1;
    gl_state.depths[2] = z2;
    return gl_state.precise_depth_on;
}
static void gl_set_precise_depth(int on, float z0, float z1, float z2) { gl_set_precise_depth_op(on, z0, z1, z2); }

int gl_set_dither_op(int on) {
    gl_state.dither = on != 0;
    return gl_state.dither;
}
static void gl_set_dither(int on) { gl_set_dither_op(on); }

void gl_set_draw_area(int left, int top, int right, int bottom) {
    // Queued primitives must be clipped by the area they were issued under, so the flush comes
    // before the new bounds are stored. It happens even when the area is unchanged, whereas the
    // depth clear is armed only by a real change.
    flush_both(5295, 5295);
    if (left != gl_state.draw_left || top != gl_state.draw_top || right != gl_state.draw_right ||
        bottom != gl_state.draw_bottom)
        gl_pgxp_arm_depth_clear(PGXP_CLEAR_DRAW_AREA);
    gl_state.draw_left = left;
    gl_state.draw_top = top;
    gl_state.draw_right = right;
    gl_state.draw_bottom = bottom;
    sw_set_draw_area(left, top, right, bottom);
}

// Answered by the software side, which receives every area set above.
void gl_get_draw_area(int* left, int* top, int* right, int* bottom) { sw_get_draw_area(left, top, right, bottom); }

void gl_set_draw_offset(int x, int y) {
    // What is queued was issued under the old offset, so it is drawn before the offset moves.
    flush_both(5297, 5297);
    gl_state.draw_offset_x = x;
    gl_state.draw_offset_y = y;
    sw_set_draw_offset(x, y);
}

// ---- reads: the CPU copy after a read-back ----

int gl_render_display(u32* out, int pitch, int x, int y, int w, int h) {
    // All four reads keep this order: settle the display depth, bring GL's drawing back into the
    // CPU copy, then let the software side answer. Without the read-back the answer would lack
    // whatever only GL has drawn.
    gl_sync_display_depth();
    gl_readback_vram();
    return sw_render_display(out, pitch, x, y, w, h);
}

int gl_render_display_hires(u32* out, int pitch, int x, int y, int w, int h) {
    gl_sync_display_depth();
    gl_readback_vram();
    return sw_render_display_hires(out, pitch, x, y, w, h);
}

// A single pixel also goes through the full read-back step, so reading a block is better done with
// one transfer.
u16 gl_vram_read(int x, int y) {
    gl_sync_display_depth();
    gl_readback_vram();
    return sw_vram_read(x, y);
}

void gl_vram_transfer_out(int x, int y, int w, int h, u16* out) {
    gl_sync_display_depth();
    gl_readback_vram();
    sw_vram_transfer_out(x, y, w, h, out);
}

// ---- VRAM writes ----

int gl_fill_op(int x, int y, int w, int h, u16 colour) {
    // A nonzero answer from the journal is handed to the caller before either side has been
    // touched, so a refused write leaves no trace.
    if (const int refused = pass_journal_write("fill", x, y, w, h)) return refused;
    gl_sync_display_depth();
    if (!ready()) {
        sw_fill(x, y, w, h, colour);
        return 0;
    }
    // The CPU copy is filled only when it must stay exact; otherwise the next read-back brings the
    // result over from GL. An empty size still reaches the software side but is stopped before GL.
    if (cpu_raster_wanted()) {
        const ExactMode exact;
        sw_fill(x, y, w, h, colour);
    }
    if (w <= 0 || h <= 0) return 0;
    gl_vram_fill(x, y, w, h, colour);
    gl_pgxp_arm_depth_clear(PGXP_CLEAR_FILL);
    return 0;
}
// Drops the refusal code, so a caller going through the table cannot tell a refused fill from a
// finished one.
static void gl_fill(int x, int y, int w, int h, u16 colour) { gl_fill_op(x, y, w, h, colour); }

int gl_copy_op(int sx, int sy, int dx, int dy, int w, int h) {
    // Only the destination is journalled, because a copy leaves its source as it is.
    if (const int refused = pass_journal_write("copy", dx, dy, w, h)) return refused;
    gl_sync_display_depth();
    if (!ready()) {
        sw_copy(sx, sy, dx, dy, w, h);
        return 0;
    }
    if (cpu_raster_wanted()) {
        const ExactMode exact;
        sw_copy(sx, sy, dx, dy, w, h);
    }
    if (w < 1 || h < 1) return 0;
    gl_vram_copy(sx, sy, dx, dy, w, h);
    return 0;
}
static void gl_copy(int sx, int sy, int dx, int dy, int w, int h) { gl_copy_op(sx, sy, dx, dy, w, h); }

int gl_poke_op(unsigned x, unsigned y, int value) {
    // Coordinates wrap at the VRAM size of 1024 x 512: x 1030 becomes 6 and y 513 becomes 1. The
    // journal and the dirty mark use the wrapped pair, while the software side gets the raw one.
    const int px = static_cast<int>(x & 1023), py = static_cast<int>(y & 511);
    if (const int refused = pass_journal_write("poke", px, py, 1, 1)) return refused;
    gl_sync_display_depth();
    sw_poke(static_cast<int>(x), static_cast<int>(y), static_cast<u16>(value));
    // The rectangle has inclusive corners, so equal corners mark one pixel. GL sees the value at
    // the next dirty upload.
    if (ready()) gl_mark_dirty_rect(px, py, px, py);
    return 0;
}
static void gl_poke(int x, int y, u16 value) { gl_poke_op(static_cast<unsigned>(x), static_cast<unsigned>(y), value); }

int gl_oversize_upload_op(int x, int y, unsigned w, unsigned h, const u16* pixels) {
    if (const int refused = pass_journal_write("upload", x, y, static_cast<int>(w), static_cast<int>(h)))
        return refused;
    gl_sync_display_depth();
    // The pixels are written to the CPU copy in every case, because that is where the dirty upload
    // takes them from. An empty upload ends on the next line without marking anything.
    sw_oversize_upload(x, y, static_cast<int>(w), static_cast<int>(h), pixels);
    if (!ready() || w == 0 || h == 0) return 0;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    // A movie frame shown in 24 bits stays in the CPU copy; the region
    // check remembers where it went. A whole-VRAM upload is staged anyway.
    if (!gl_display24() || !gl_upload_is_video_frame(x, y, iw, ih) || (iw > 1023 && ih > 511))
        gl_mark_dirty_wrapped(x, y, iw, ih);
    // Runs whether or not the upload was marked dirty, since a movie frame left in the CPU copy
    // has to be tracked as well.
    gl_upload_region_check();
    return 0;
}
static void gl_oversize_upload(int x, int y, int w, int h, const u16* pixels) {
    // Must come before the casts: a width of -1 would turn into a huge unsigned number.
    if (w <= 0 || h <= 0) return;
    gl_oversize_upload_op(x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), pixels);
}

// ---- primitives ----
// GL draws; the software rasterizer draws the CPU copy too while the GL
// renderer is not up or cpu_raster_wanted says so, otherwise the CPU copy
// catches up through the read-back.

namespace {

// -1 means opaque; 0 to 3 is the stored semi-transparency mode.
int blend_mode() { return gl_state.semi_enabled ? gl_state.semi_mode : -1; }

void rect_triangles(int x, int y, int w, int h, u16 colour) {
    const u16 cs[3] = {colour, colour, colour};
    // Two triangles that share the diagonal from top right to bottom left. For x 10, y 20, w 4, h
    // 2 they are (10,20) (14,20) (10,22) and (14,20) (10,22) (14,22).
    const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
    const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
    gl_polygon_core(4, xa, ya, cs, 3, blend_mode());
    gl_polygon_core(4, xb, yb, cs, 3, blend_mode());
}

// Whether a flat rectangle covers the whole 4:3 display of the selected
// native-wide surface.
bool covers_wide_display(int x, int w) {
    if (!gl_selected_wide_framebuffer()) return false;
    // The surface without its two side extensions. With a width of 426 and 53 on each side, inner
    // is 320; at key 0 a rectangle from x 0 must be at least 320 wide to count.
    const int inner = gl_wide_surface_width() - 2 * gl_wide_side_extension();
    const int key = gl_selected_wide_key();
    return inner > 0 && x <= key && x + w - key >= inner;
}

// Marks the primitives queued during its scope as shaded. The destructor clears the flag instead
// of restoring it, so scopes of this type must not be nested.
struct Shaded {
    Shaded() { gl_r.shaded_in_progress = true; }
    ~Shaded() { gl_r.shaded_in_progress = false; }
};

// 0xBBGGRR vertex colours of a textured triangle: the modulation colour for
// every vertex, or each vertex's own.
void textured(const int* x, const int* y, const int* u_in, const int* v_in, const u32* colours, u16 clut_x,
              u16 clut_y, u16 texpage, int raw) {
    s32 limits[4];
    // Working copies: the limits call is given these, and the texture coordinates are read from
    // them afterwards, so the caller's arrays stay untouched.
    int u[3] = {u_in[0], u_in[1], u_in[2]}, v[3] = {v_in[0], v_in[1], v_in[2]};
    gl_pgxp_texture_limits(x, y, u, v, gl_state.weights_on != 0, limits);
    float fx[3], fy[3], fu[3], fv[3];
    for (int i = 0; i < 3; ++i) {
        // Precise positions replace the integer ones only for the vertices sent to GL; the texture
        // limits above were taken from the integer positions.
        const bool precise = gl_state.precise_vertices_on != 0;
        fx[i] = precise ? gl_state.precise_x[i] : static_cast<float>(x[i]);
        fy[i] = precise ? gl_state.precise_y[i] : static_cast<float>(y[i]);
        fu[i] = static_cast<float>(u[i]);
        fv[i] = static_cast<float>(v[i]);
    }
    gl_queue_textured_triangle(fx, fy, fu, fv, colours, texpage, clut_x, clut_y, raw, blend_mode(), limits);
}

// A textured primitive's two sides. Beside the GL side in HD texture mode,
// the software rasterizer runs after GL has looked the texture up in the
// unchanged CPU copy, in exact mode; in every other case it runs first.
template <typename GlSide, typename SwSide>
void textured_sides(GlSide gl_side, SwSide sw_side) {
    // Asked once, before either side runs, so both decisions below rest on the same answer.
    const bool wanted = cpu_raster_wanted();
    if (wanted && !gl_hd_cpu_authoritative()) {
        sw_side();
        gl_side();
        return;
    }
    gl_side();
    if (wanted) {
        const ExactMode exact;
        sw_side();
    }
}

u32 modulation_rgb() {
    // Red lies in the low byte: r 0x80, g 0x40, b 0x20 give 0x204080.
    return static_cast<u32>(gl_state.modulation_r | gl_state.modulation_g << 8 | gl_state.modulation_b << 16);
}

u32 rgb15_to_24(int c) {
    // Moves each five-bit channel to the top of its byte and leaves the low three bits zero.
    // 0x7FFF becomes 0xF8F8F8, and pure green 0x03E0 becomes 0x00F800.
    return static_cast<u32>(((c << 3) & 0xF8) | (((c >> 2) & 0xF8) << 8) | (((c >> 7) & 0xF8) << 16));
}

}  // namespace

void gl_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour) {
    if (!ready()) {
        sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
    } else {
        if (cpu_raster_wanted()) {
            const ExactMode exact;
            sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
        }
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const u16 cs[3] = {colour, colour, colour};
        gl_polygon_core(4, xs, ys, cs, 3, blend_mode());
    }
    // Reached on both paths, so a triangle drawn in software alone also uses up its precise
    // values.
    clear_one_primitive();
}

void gl_draw_shaded_triangle(int x0, int y0, int c0, int x1, int y1, int c1, int x2, int y2, int c2) {
    if (!ready()) {
        sw_draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    } else {
        if (cpu_raster_wanted()) {
            const ExactMode exact;
            sw_draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
        }
        // Has to exist before the polygon call and lives until the end of this branch, so the flag
        // is down again when the next primitive arrives.
        const Shaded shaded;
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const u32 cs[3] = {rgb15_to_24(c0), rgb15_to_24(c1), rgb15_to_24(c2)};
        gl_draw_polygon_rgb(4, xs, ys, cs, nullptr, 3, blend_mode());
    }
    clear_one_primitive();
}

void gl_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, u16 clut_x, u16 clut_y, u16 texpage) {
    if (!ready()) {
        sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
    } else {
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
        // All three vertices take the modulation colour set beforehand; raw_texture goes along
        // with it for the GL side to use.
        const u32 m = modulation_rgb();
        const u32 cs[3] = {m, m, m};
        textured_sides([&] { textured(xs, ys, us, vs, cs, clut_x, clut_y, texpage, gl_state.raw_texture); },
                       [&] {
                           sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                                                     texpage);
                       });
    }
    clear_one_primitive();
}

void gl_draw_textured_shaded_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1, int v1, int c1,
                                      int x2, int y2, int u2, int v2, int c2, u16 clut_x, u16 clut_y, u16 texpage,
                                      int raw) {
    if (!ready()) {
        sw_draw_textured_shaded_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                         texpage, raw);
    } else {
        const Shaded shaded;
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
        // These colours are already 24 bits wide, unlike those of the plain shaded triangle, so
        // they are only stripped of their upper byte. The raw flag comes from the caller here and
        // not from the stored state.
        const u32 cs[3] = {static_cast<u32>(c0) & 0xFFFFFF, static_cast<u32>(c1) & 0xFFFFFF,
                           static_cast<u32>(c2) & 0xFFFFFF};
        textured_sides([&] { textured(xs, ys, us, vs, cs, clut_x, clut_y, texpage, raw); },
                       [&] {
                           sw_draw_textured_shaded_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2,
                                                            c2, clut_x, clut_y, texpage, raw);
                       });
    }
    clear_one_primitive();
}

void gl_draw_rect(int x, int y, int w, int h, u16 colour) {
    if (!ready()) {
        sw_draw_flat_rect(x, y, w, h, colour);
        return;
    }
    if (cpu_raster_wanted()) {
        const ExactMode exact;
        sw_draw_flat_rect(x, y, w, h, colour);
    }
    // Empty and negative sizes were still offered to the software side, but they add nothing to
    // the GL batch.
    if (w < 1 || h < 1) return;
    if (!covers_wide_display(x, w)) {
        rect_triangles(x, y, w, h, colour);
        return;
    }
    // A rectangle over the whole display fills the same rows of the whole
    // native-wide surface, side columns included.
    flush_both(4996, 4997);
    // The first pair is for the ordinary target only. Its flush happens while the suppression
    // holds; lifting it earlier would let the pair reach the wide surface as well.
    gl_route_suppress_wide(true);
    rect_triangles(x, y, w, h, colour);
    gl_flush_flat_batch();
    gl_route_suppress_wide(false);
    GlRouteTarget wide;
    if (!gl_route_wide_target(&wide)) return;
    // Earlier drawing queued for the wide surface has to land first, or it would cover this
    // rectangle.
    gl_flush_wide_queue();
    if (!gl_state.mask_check) gl_wide_dirty_union(-1, 0, y, gl_wide_surface_width(), y + h);
    // The same rows, but starting at the surface's own origin and spanning all its columns instead
    // of x and w. The flush that follows sends the pair to the wide target alone.
    rect_triangles(wide.origin, y, wide.columns, h, colour);
    gl_flush_flat_batch_into(wide);
}

void gl_draw_sprite(int x, int y, int w, int h, int u, int v, u16 clut_x, u16 clut_y, u16 texpage) {
    if (!ready()) {
        sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
        return;
    }
    // The end coordinates are start plus size, one texel per pixel: u 16 with w 8 ends at 24.
    textured_sides([&] { gl_split_sprite(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage, blend_mode()); },
                   [&] { sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage); });
}

void gl_draw_sprite_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, u16 clut_x, u16 clut_y,
                           u16 texpage) {
    if (!ready()) {
        sw_draw_textured_rect_span(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
        return;
    }
    // Differs from the plain sprite in taking the texture end from the caller, so the span may be
    // longer or shorter than the rectangle.
    textured_sides([&] { gl_split_sprite(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage, blend_mode()); },
                   [&] { sw_draw_textured_rect_span(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage); });
}

void gl_draw_line(int x0, int y0, int x1, int y1, u16 colour) {
    if (!ready()) {
        sw_draw_flat_line(x0, y0, x1, y1, colour);
        return;
    }
    if (cpu_raster_wanted()) {
        const ExactMode exact;
        sw_draw_flat_line(x0, y0, x1, y1, colour);
    }
    // A line takes the flat triangle's path with two vertices instead of three, and so lands in
    // the same kind of batch.
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const u16 cs[2] = {colour, colour};
    gl_polygon_core(1, xs, ys, cs, 2, blend_mode());
}

void gl_draw_shaded_line(int x0, int y0, int c0, int x1, int y1, int c1) {
    if (!ready()) {
        sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
        return;
    }
    if (cpu_raster_wanted()) {
        const ExactMode exact;
        sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
    }
    // As with shaded triangles, the flag covers just this call, and the 15-bit end colours are
    // widened before GL sees them.
    const Shaded shaded;
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const u32 cs[2] = {rgb15_to_24(c0), rgb15_to_24(c1)};
    gl_draw_polygon_rgb(1, xs, ys, cs, nullptr, 2, blend_mode());
}

const char* gl_textured_batching_name() { return "LLE"; }


const RendererBackendOps* gl_direct_ops() {
    // Built once, at the first call, and kept for the life of the program, so callers may hold on
    // to the pointer. The table starts zeroed: an operation not assigned below stays null.
    static const RendererBackendOps table = [] {
        RendererBackendOps t{};
        t.name = "opengl";
        t.init = gl_init;
        t.set_scale = gl_set_scale;
        t.get_scale = gl_get_scale;
        t.texture_filter = gl_texture_filter;
        t.get_texture_filter = gl_get_texture_filter;
        t.set_semi_transparency = gl_set_semi_transparency;
        t.set_mask_bits = gl_set_mask_bits;
        t.set_texture_window = gl_set_texture_window;
        t.set_texture_modulation = gl_set_texture_modulation;
        t.set_subpixel_vertices = gl_set_precise_vertices;
        t.set_vertex_w = gl_set_perspective_weights;
        t.set_dither = gl_set_dither;
        t.fill = gl_fill;
        t.copy = gl_copy;
        t.draw_flat_triangle = gl_draw_flat_triangle;
        t.draw_shaded_triangle = gl_draw_shaded_triangle;
        t.draw_textured_triangle = gl_draw_textured_triangle;
        t.draw_textured_shaded_triangle = gl_draw_textured_shaded_triangle;
        t.draw_flat_rect = gl_draw_rect;
        t.draw_textured_rect = gl_draw_sprite;
        t.draw_textured_rect_span = gl_draw_sprite_scaled;
        t.draw_flat_line = gl_draw_line;
        t.draw_shaded_line = gl_draw_shaded_line;
        t.render_display = gl_render_display;
        t.render_display_hires = gl_render_display_hires;
        t.poke = gl_poke;
        t.vram_read = gl_vram_read;
        t.oversize_upload = gl_oversize_upload;
        t.vram_transfer_out = gl_vram_transfer_out;
        t.set_draw_area = gl_set_draw_area;
        t.get_draw_area = gl_get_draw_area;
        t.set_draw_offset = gl_set_draw_offset;
        t.set_wide_surface = gl_set_wide_surface;
        t.set_wide_window = gl_set_wide_window;
        t.begin_wide_buffer = gl_select_wide_surface;
        t.end_wide_buffer = gl_release_wide_surface;
        t.wide_fill_rows = gl_wide_fill_rows;
        t.wide_fill_sides = gl_wide_fill_margins;
        t.render_wide_display = gl_render_wide_display;
        t.wide_dump_full = gl_wide_dump_full;
        t.set_vertex_depth = gl_set_precise_depth;
        t.hd_track = gl_hd_track;
        t.hd_upload = gl_hd_upload;
        return t;
    }();
    return &table;
}
