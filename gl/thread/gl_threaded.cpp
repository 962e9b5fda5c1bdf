// The threaded "opengl" backend table. A record slot asks the queue decision
// first: when the call must be queued its arguments go into a ring record,
// one 32-bit word each in call order; otherwise the direct operation runs at
// once. A refused reservation never loses the call: it takes the context at
// a sync point under the slot's name and runs the direct operation. Slots
// that read VRAM or change renderer settings always take the context.
#include "gl/thread/gl_threaded.h"
#include "gl/raster/gl_wide.h"

#include "gl/gl_backend.h"
#include "gl/gl_internal.h"
#include "gl/hd_textures.h"
#include "gl/pass/render_pass_gl.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace {

// The emulation side's shadows.
struct ThreadedShadows {
    // Left, top, right and bottom; the start values span the whole 1024 x 512 VRAM.
    s32 draw_area[4] = {0, 0, 1023, 511};
    s32 scale = 1;
    s32 wide_width = 0;
    s32 wide_side = 0;
    // Keys of the wide surfaces expected to exist on the GL side; -1 marks a free entry.
    s32 wide_keys[4] = {-1, -1, -1, -1};
    // 1 when the last selected key had an entry or got one.
    s32 wide_selected = 0;
    s32 wide_classification = 1;
    s32 hud_tag_mode = 1;
};
ThreadedShadows sh;

const RendererBackendOps& direct() { return *gl_direct_ops(); }

// The emulation thread is the side that answers from the shadows: the
// render thread runs and the context is not borrowed.
bool shadow_side() { return render_worker_running() && !render_thread_is_current() && !render_context_held(); }

// Copies the bits instead of converting, so the exact value survives the trip through an integer
// word: 1.0f travels as 0x3F800000.
s32 float_word(float f) {
    s32 w;
    std::memcpy(&w, &f, 4);
    return w;
}

// Queues one record; false when the call must run directly. A refused
// reservation takes the context under `label` first.
bool queue_words(s16 op, s16 tag, std::initializer_list<s32> words, const char* label) {
    if (!render_should_queue()) return false;
    // Four bytes a word, so a flat triangle with its seven words reserves 28 bytes.
    void* p = render_ring_reserve(op, tag, static_cast<u32>(words.size() * 4));
    if (!p) {
        render_sync_point(label);
        return false;
    }
    // The payload has to be complete before the commit, which hands the record over.
    std::memcpy(p, words.begin(), words.size() * 4);
    render_ring_commit();
    return true;
}

// Evaluated when the draw is issued, not when it is replayed: the tag depends on the GPU packet
// being processed at this moment, which will have changed by the time the record runs.
s16 tag_now() { return gl_primitive_tag_now(sh.wide_width); }

// A wide buffer key the emulation side knows of, or registers when a free
// entry exists and the GPU can hold the surface.
bool wide_key_known_or_registered(int key) {
    if (sh.wide_width <= 0) return false;
    for (s32 k : sh.wide_keys)
        if (k == key) return true;
    // Works out from the limit alone whether the surface could exist, without asking the render
    // thread. With a width of 428 and a limit of 4096, scale 8 passes (3424 by 4096) and scale 9
    // fails on the height (4608).
    const int s = std::max(sh.scale, 1);
    if (gl_r.gl_max_dim > 0 && (gl_r.gl_max_dim < sh.wide_width * s || gl_r.gl_max_dim < 512 * s)) return false;
    // Takes the first free entry. Entries are not freed one by one, so a fifth key is refused
    // until gl_threaded_set_wide_surface clears the list.
    for (s32& k : sh.wide_keys)
        if (k == -1) {
            k = key;
            return true;
        }
    return false;
}

// ---- sync slots ----

void th_init(u16* vram) {
    render_sync_point("init");
    direct().init(vram);
}
int th_set_scale(int scale) {
    render_sync_point("set_scale");
    const int s = direct().set_scale(scale);
    // The shadow takes the scale actually in effect, which need not be the one asked for.
    sh.scale = gl_state.scale;
    return s;
}
// Answering from the shadow spares the emulation thread a sync point for a plain query.
int gl_threaded_get_scale() { return shadow_side() ? sh.scale : direct().get_scale(); }
int th_texture_filter(int mode) {
    render_sync_point("texture_filter");
    return direct().texture_filter(mode);
}
// Reads the setting without a sync point; the setter above takes the context before it changes
// anything.
int gl_threaded_get_texture_filter() { return direct().get_texture_filter(); }
int th_render_display(u32* out, int pitch, int x, int y, int w, int h) {
    render_sync_point("render_display");
    return direct().render_display(out, pitch, x, y, w, h);
}
int th_render_display_hires(u32* out, int pitch, int x, int y, int w, int h) {
    render_sync_point("render_display_hires");
    return direct().render_display_hires(out, pitch, x, y, w, h);
}
// Queued draws may still change the pixel, so each single read costs a full sync point.
u16 th_vram_read(int x, int y) {
    render_sync_point("vram_read");
    return direct().vram_read(x, y);
}
void th_vram_transfer_out(int x, int y, int w, int h, u16* out) {
    render_sync_point("vram_transfer_out");
    direct().vram_transfer_out(x, y, w, h, out);
}
int th_render_wide_display(u32* out, int pitch, int key, int y, int h) {
    render_sync_point("render_wide_display");
    return direct().render_wide_display(out, pitch, key, y, h);
}
int th_wide_dump_full(u32* out, int capacity, int* width, int* height, int key) {
    render_sync_point("wide_dump_full");
    return direct().wide_dump_full(out, capacity, width, height, key);
}
void th_hd_upload(int phase) {
    direct().hd_upload(phase);
    if (phase == 1 && gl_hd_cpu_authoritative() && gl_renderer_active) render_sync_point("hd_upload");
}

// ---- record slots ----

void gl_threaded_set_semi_transparency(int enable, int mode) {
    // State changes share the ring with the draws, so a draw is replayed under the state that was
    // set before it. They carry tag 0, as the tag is for primitives.
    if (!queue_words(RENDER_CMD_SET_SEMI_TRANSPARENCY, 0, {enable, mode}, "set_semi_transparency"))
        direct().set_semi_transparency(enable, mode);
}
void gl_threaded_set_mask_bits(int set, int check) {
    if (!queue_words(RENDER_CMD_SET_MASK_BITS, 0, {set, check}, "set_mask_bits")) direct().set_mask_bits(set, check);
}
void gl_threaded_set_texture_window(u32 value) {
    if (!queue_words(RENDER_CMD_SET_TEXTURE_WINDOW, 0, {static_cast<s32>(value)}, "set_texture_window"))
        direct().set_texture_window(value);
}
void gl_threaded_set_texture_modulation(u8 r, u8 g, u8 b, int raw) {
    if (!queue_words(RENDER_CMD_SET_TEXTURE_MODULATION, 0, {r, g, b, raw}, "set_texture_modulation"))
        direct().set_texture_modulation(r, g, b, raw);
}
// Coordinates are already integers and go in unchanged, unlike the weights and depths, which need
// float_word.
void gl_threaded_set_precise_vertices(int on, s32 x0, s32 y0, s32 x1, s32 y1, s32 x2, s32 y2) {
    if (!queue_words(RENDER_CMD_SET_PRECISE_VERTICES, 0, {on, x0, y0, x1, y1, x2, y2}, "set_precise_vertices"))
        direct().set_subpixel_vertices(on, x0, y0, x1, y1, x2, y2);
}
void gl_threaded_set_perspective_weights(int on, float w0, float w1, float w2) {
    if (!queue_words(RENDER_CMD_SET_PERSPECTIVE_WEIGHTS, 0, {on, float_word(w0), float_word(w1), float_word(w2)},
                     "set_perspective_weights"))
        direct().set_vertex_w(on, w0, w1, w2);
}
// Only the queued word is reduced to 0 or 1; the direct operation gets the caller's value.
void gl_threaded_set_dither(int on) {
    if (!queue_words(RENDER_CMD_SET_DITHER, 0, {on != 0 ? 1 : 0}, "dithering")) direct().set_dither(on);
}
void gl_threaded_fill(int x, int y, int w, int h, u16 colour) {
    if (!queue_words(RENDER_CMD_FILL, 0, {x, y, w, h, colour}, "fill")) direct().fill(x, y, w, h, colour);
}
void gl_threaded_copy(int sx, int sy, int dx, int dy, int w, int h) {
    if (!queue_words(RENDER_CMD_COPY, 0, {sx, sy, dx, dy, w, h}, "copy")) direct().copy(sx, sy, dx, dy, w, h);
}
void gl_threaded_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour) {
    if (!queue_words(RENDER_CMD_DRAW_FLAT_TRIANGLE, tag_now(), {x0, y0, x1, y1, x2, y2, colour},
                     "draw_flat_triangle"))
        direct().draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
}
void gl_threaded_draw_shaded_triangle(int x0, int y0, int c0, int x1, int y1, int c1, int x2, int y2, int c2) {
    if (!queue_words(RENDER_CMD_DRAW_SHADED_TRIANGLE, tag_now(), {x0, y0, c0, x1, y1, c1, x2, y2, c2},
                     "draw_shaded_triangle"))
        direct().draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}
// The argument order here is the record layout: four words for each vertex, then the CLUT position
// and texture page, 15 words in all. Reordering them means changing the reader of the record as
// well.
void gl_threaded_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                        int u2, int v2, u16 clut_x, u16 clut_y, u16 texpage) {
    if (!queue_words(RENDER_CMD_DRAW_TEXTURED_TRIANGLE, tag_now(),
                     {x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage},
                     "draw_textured_triangle"))
        direct().draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
}
// Five words a vertex, colour last, then four shared ones: 19 words or 76 bytes.
void gl_threaded_draw_textured_shaded_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1, int v1,
                                               int c1, int x2, int y2, int u2, int v2, int c2, u16 clut_x, u16 clut_y,
                                               u16 texpage, int raw) {
    if (!queue_words(RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE, tag_now(),
                     {x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y, texpage, raw},
                     "draw_textured_shaded_triangle"))
        direct().draw_textured_shaded_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x,
                                               clut_y, texpage, raw);
}
void gl_threaded_draw_rect(int x, int y, int w, int h, u16 colour) {
    if (!queue_words(RENDER_CMD_DRAW_RECT, tag_now(), {x, y, w, h, colour}, "draw_rect"))
        direct().draw_flat_rect(x, y, w, h, colour);
}
void gl_threaded_draw_sprite(int x, int y, int w, int h, int u, int v, u16 clut_x, u16 clut_y, u16 texpage) {
    if (!queue_words(RENDER_CMD_DRAW_SPRITE, tag_now(), {x, y, w, h, u, v, clut_x, clut_y, texpage}, "draw_sprite"))
        direct().draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
}
// Differs from the plain sprite in carrying both texture corners, so the texture span need not
// equal the size on screen.
void gl_threaded_draw_sprite_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, u16 clut_x,
                                    u16 clut_y, u16 texpage) {
    if (!queue_words(RENDER_CMD_DRAW_SPRITE_SCALED, tag_now(), {x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage},
                     "draw_sprite_scaled"))
        direct().draw_textured_rect_span(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
}
void gl_threaded_draw_line(int x0, int y0, int x1, int y1, u16 colour) {
    if (!queue_words(RENDER_CMD_DRAW_LINE, tag_now(), {x0, y0, x1, y1, colour}, "draw_line"))
        direct().draw_flat_line(x0, y0, x1, y1, colour);
}
void gl_threaded_draw_shaded_line(int x0, int y0, int c0, int x1, int y1, int c1) {
    if (!queue_words(RENDER_CMD_DRAW_SHADED_LINE, tag_now(), {x0, y0, c0, x1, y1, c1}, "draw_shaded_line"))
        direct().draw_shaded_line(x0, y0, c0, x1, y1, c1);
}
void th_poke(int x, int y, u16 value) {
    // A write the journal accepts ends here and is neither queued nor run. The journal gets
    // wrapped coordinates, so x = 1030 becomes 6, while the record and the direct call get the
    // original ones.
    if (pass_journal_write("poke", x & 1023, y & 511, 1, 1)) return;
    if (!queue_words(RENDER_CMD_POKE, 0, {x, y, value}, "poke")) direct().poke(x, y, value);
}
// The pixels are copied into the record itself, so the caller may reuse its buffer as soon as this
// returns. The layout is four words of position and size, then the 16-bit pixels.
void th_oversize_upload(int x, int y, int w, int h, const u16* pixels) {
    if (render_should_queue()) {
        // Multiplied in 64 bits so that large sizes cannot wrap; an empty or negative size counts
        // as no pixels and queues just the header.
        const u64 n = w > 0 && h > 0 ? static_cast<u64>(w) * static_cast<u64>(h) : 0;
        // The reservation size is a 32-bit value. A full 1024 x 512 upload needs 16 + 2 * 524288 =
        // 1048592 bytes, while anything beyond 2147483639 pixels goes the direct way.
        if (16 + 2 * n <= 0xFFFFFFFFull) {
            if (u8* p = static_cast<u8*>(render_ring_reserve(RENDER_CMD_OVERSIZE_UPLOAD, 0, static_cast<u32>(16 + 2 * n)))) {
                const s32 head[4] = {x, y, w, h};
                std::memcpy(p, head, 16);
                // With no pixels the source pointer is not touched, so it may be null.
                if (n) std::memcpy(p + 16, pixels, 2 * n);
                render_ring_commit();
                return;
            }
        }
        // Reached both when the upload is too large for a record and when the ring refused it.
        render_sync_point("oversize_upload");
    }
    direct().oversize_upload(x, y, w, h, pixels);
}
void gl_threaded_set_draw_area(int left, int top, int right, int bottom) {
    // The shadow is set whether or not the call is queued, so gl_threaded_get_draw_area returns
    // the new area even while the record is still waiting.
    sh.draw_area[0] = left;
    sh.draw_area[1] = top;
    sh.draw_area[2] = right;
    sh.draw_area[3] = bottom;
    if (!queue_words(RENDER_CMD_SET_DRAW_AREA, 0, {left, top, right, bottom}, "set_draw_area"))
        direct().set_draw_area(left, top, right, bottom);
}
// On the emulation side the real state may lag behind the queue, so the shadow answers; with the
// context held, or on the render thread, the backend's own state does.
void gl_threaded_get_draw_area(int* left, int* top, int* right, int* bottom) {
    if (!shadow_side()) {
        direct().get_draw_area(left, top, right, bottom);
        return;
    }
    *left = sh.draw_area[0];
    *top = sh.draw_area[1];
    *right = sh.draw_area[2];
    *bottom = sh.draw_area[3];
}
void gl_threaded_set_draw_offset(int x, int y) {
    if (!queue_words(RENDER_CMD_SET_DRAW_OFFSET, 0, {x, y}, "set_draw_offset")) direct().set_draw_offset(x, y);
}
void gl_threaded_set_wide_surface(int width, int side_extra) {
    if (gl_renderer_active) {
        // Surfaces depend on the width, so a new width or switching off forgets all keys and the
        // selection. Repeating the same width keeps them.
        if (width < 1 || width != sh.wide_width) {
            std::fill(std::begin(sh.wide_keys), std::end(sh.wide_keys), -1);
            sh.wide_selected = 0;
        }
        // A negative width is stored as 0, and the side columns are 0 whenever the width is, so
        // later checks need only compare with zero.
        sh.wide_width = std::max(width, 0);
        sh.wide_side = width > 0 ? side_extra : 0;
    }
    if (!queue_words(RENDER_CMD_SET_WIDE_SURFACE, 0, {width, side_extra}, "set_wide_surface"))
        direct().set_wide_surface(width, side_extra);
}
void gl_threaded_set_wide_window(int on, int x_offset, int clip_left, int clip_right_margin) {
    if (!queue_words(RENDER_CMD_SET_WIDE_WINDOW, 0, {on, x_offset, clip_left, clip_right_margin}, "set_wide_window"))
        direct().set_wide_window(on, x_offset, clip_left, clip_right_margin);
}
u16* gl_threaded_select_wide_surface(int key) {
    // Predicts the outcome of the selection, since the render thread has not run it yet;
    // gl_threaded_wide_current reports this prediction.
    if (gl_renderer_active) sh.wide_selected = wide_key_known_or_registered(key) ? 1 : 0;
    // A null result here means only that the call was queued, not that the selection failed.
    if (queue_words(RENDER_CMD_SELECT_WIDE_SURFACE, 0, {key}, "select_wide_surface")) return nullptr;
    return direct().begin_wide_buffer(key);
}
void gl_threaded_release_wide_surface() {
    // The operation has no arguments; the single zero is a filler word.
    if (queue_words(RENDER_CMD_RELEASE_WIDE_SURFACE, 0, {0}, "release_wide_surface")) {
        sh.wide_selected = 0;
        return;
    }
    direct().end_wide_buffer();
}
u16* gl_threaded_wide_fill_rows(int key, int y, int h, u16 value) {
    // Only the registration counts and the result is dropped: a key first seen in a fill takes its
    // entry now, so a later select finds it.
    if (gl_renderer_active) wide_key_known_or_registered(key);
    if (queue_words(RENDER_CMD_WIDE_FILL_ROWS, 0, {key, y, h, value}, "wide_fill_rows")) return nullptr;
    return direct().wide_fill_rows(key, y, h, value);
}
u16* gl_threaded_wide_fill_margins(int key, int y, int h, u16 value, int flags) {
    // Without side columns there are no margins to fill, so the key takes up no entry.
    if (gl_renderer_active && sh.wide_side > 0) wide_key_known_or_registered(key);
    if (queue_words(RENDER_CMD_WIDE_FILL_MARGINS, 0, {key, y, h, value, flags}, "wide_fill_margins")) return nullptr;
    return direct().wide_fill_sides(key, y, h, value, flags);
}
void gl_threaded_set_precise_depth(int on, float z0, float z1, float z2) {
    if (!queue_words(RENDER_CMD_SET_PRECISE_DEPTH, 0, {on, float_word(z0), float_word(z1), float_word(z2)},
                     "set_precise_depth"))
        direct().set_vertex_depth(on, z0, z1, z2);
}
void gl_threaded_hd_track(int kind, int a, int b, int c, int d, int e, int f) {
    if (!queue_words(RENDER_CMD_HD_TRACK, 0, {kind, a, b, c, d, e, f}, "hd_track"))
        direct().hd_track(kind, a, b, c, d, e, f);
}

}  // namespace

// Bit 0 marks a classified primitive. In HUD tag mode bits 2 and 3 hold the path, so paths 0 to 3
// give 1, 5, 9 and 13; otherwise bit 1 tells whether a packet tag was found, giving 3 or 1. With
// the width or the classification off the tag is 0.
s16 gl_primitive_tag(int wide_width, int classification, int hud_tag_mode, int wide_path, int tag_found) {
    if (wide_width <= 0 || !classification) return 0;
    if (hud_tag_mode) return static_cast<s16>(1 + 4 * (wide_path & 3));
    return static_cast<s16>(tag_found ? 3 : 1);
}

s16 gl_primitive_tag_now(int wide_width) {
    if (wide_width <= 0 || !sh.wide_classification) return 0;
    // Only the source the current mode needs is asked; the other is passed as 0, which
    // gl_primitive_tag ignores in that mode.
    const int path = sh.hud_tag_mode ? gpu_ws_prim_takes_wide_path() : 0;
    const int found = sh.hud_tag_mode ? 0 : gpu_ws_packet_tag_lookup(gpu_st.gp0_cmd_source_addr);
    return gl_primitive_tag(wide_width, sh.wide_classification, sh.hud_tag_mode, path, found);
}

void gl_set_wide_classification(int on, int hud_tag_mode) {
    sh.wide_classification = on != 0;
    sh.hud_tag_mode = hud_tag_mode != 0;
}

// Brings the scale and draw area back in line with the renderer after changes made outside the
// slots. It reads gl_state directly, so the render thread must not be changing it meanwhile. The
// wide shadows are left alone.
void gl_threaded_refresh_shadows() {
    sh.scale = gl_state.scale;
    sh.draw_area[0] = gl_state.draw_left;
    sh.draw_area[1] = gl_state.draw_top;
    sh.draw_area[2] = gl_state.draw_right;
    sh.draw_area[3] = gl_state.draw_bottom;
}

// On false nothing has been drawn and the caller has to draw the triangle itself, unlike the slots
// above, which fall back to the direct operation. After a refused reservation the context has
// already been taken for that.
bool gl_threaded_queue_projected_oversize(const double records[3][8], u16 texpage, u16 clut_x, u16 clut_y, int raw,
                                          int semi, int texture_correction) {
    if (!render_should_queue()) return false;
    void* p = render_ring_reserve(RENDER_CMD_PROJECTED_OVERSIZE, tag_now(), sizeof(RenderProjectedPayload));
    if (!p) {
        render_sync_point("projected_oversize");
        return false;
    }
    // Filled in as a local and copied as bytes, so the ring memory need not be aligned for
    // doubles.
    RenderProjectedPayload payload;
    std::memcpy(payload.records, records, sizeof payload.records);
    payload.texpage = texpage;
    payload.clut_x = clut_x;
    payload.clut_y = clut_y;
    payload.raw = raw;
    payload.semi = semi;
    payload.texture_correction = texture_correction;
    std::memcpy(p, &payload, sizeof payload);
    render_ring_commit();
    return true;
}

int gl_threaded_wide_width() { return sh.wide_width; }
// Yields 0 or 1 on both sides: the predicted selection on the emulation thread, otherwise whether
// a wide framebuffer is really selected.
int gl_threaded_wide_current() {
    return shadow_side() ? sh.wide_selected : gl_selected_wide_framebuffer() != 0 ? 1 : 0;
}

// Slots the direct table leaves empty stay empty here, so the front treats
// both tables alike.
const RendererBackendOps* gl_threaded_ops() {
    // Built once, on the first call, so the direct table's optional slots must be final by then;
    // one filled in later would stay empty here.
    static const RendererBackendOps table = [] {
        const RendererBackendOps& d = direct();
        RendererBackendOps t{};
        t.name = "opengl";
        t.init = th_init;
        t.set_scale = th_set_scale;
        t.get_scale = gl_threaded_get_scale;
        t.texture_filter = th_texture_filter;
        t.get_texture_filter = gl_threaded_get_texture_filter;
        t.set_semi_transparency = gl_threaded_set_semi_transparency;
        t.set_mask_bits = gl_threaded_set_mask_bits;
        t.set_texture_window = gl_threaded_set_texture_window;
        t.set_texture_modulation = gl_threaded_set_texture_modulation;
        // The record functions call the direct slot without a null check, so an optional slot is
        // filled only when its direct counterpart exists. Slots assigned without such a test must
        // be present in the direct table.
        t.set_subpixel_vertices = d.set_subpixel_vertices ? gl_threaded_set_precise_vertices : nullptr;
        t.set_vertex_w = d.set_vertex_w ? gl_threaded_set_perspective_weights : nullptr;
        t.set_dither = d.set_dither ? gl_threaded_set_dither : nullptr;
        t.fill = gl_threaded_fill;
        t.copy = gl_threaded_copy;
        t.draw_flat_triangle = gl_threaded_draw_flat_triangle;
        t.draw_shaded_triangle = gl_threaded_draw_shaded_triangle;
        t.draw_textured_triangle = gl_threaded_draw_textured_triangle;
        t.draw_textured_shaded_triangle = gl_threaded_draw_textured_shaded_triangle;
        t.draw_flat_rect = gl_threaded_draw_rect;
        t.draw_textured_rect = gl_threaded_draw_sprite;
        t.draw_textured_rect_span = gl_threaded_draw_sprite_scaled;
        t.draw_flat_line = gl_threaded_draw_line;
        t.draw_shaded_line = gl_threaded_draw_shaded_line;
        t.render_display = th_render_display;
        t.render_display_hires = th_render_display_hires;
        t.poke = th_poke;
        t.vram_read = th_vram_read;
        t.oversize_upload = th_oversize_upload;
        t.vram_transfer_out = th_vram_transfer_out;
        t.set_draw_area = gl_threaded_set_draw_area;
        t.get_draw_area = gl_threaded_get_draw_area;
        t.set_draw_offset = gl_threaded_set_draw_offset;
        t.set_wide_surface = d.set_wide_surface ? gl_threaded_set_wide_surface : nullptr;
        t.set_wide_window = d.set_wide_window ? gl_threaded_set_wide_window : nullptr;
        t.begin_wide_buffer = d.begin_wide_buffer ? gl_threaded_select_wide_surface : nullptr;
        t.end_wide_buffer = d.end_wide_buffer ? gl_threaded_release_wide_surface : nullptr;
        t.wide_fill_rows = d.wide_fill_rows ? gl_threaded_wide_fill_rows : nullptr;
        t.wide_fill_sides = d.wide_fill_sides ? gl_threaded_wide_fill_margins : nullptr;
        t.render_wide_display = d.render_wide_display ? th_render_wide_display : nullptr;
        t.wide_dump_full = d.wide_dump_full ? th_wide_dump_full : nullptr;
        t.set_vertex_depth = d.set_vertex_depth ? gl_threaded_set_precise_depth : nullptr;
        t.hd_track = d.hd_track ? gl_threaded_hd_track : nullptr;
        t.hd_upload = d.hd_upload ? th_hd_upload : nullptr;
        return t;
    }();
    return &table;
}
