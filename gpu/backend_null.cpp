// A backend that draws nothing. It keeps the VRAM array attached so that
// reads, pokes and uploads see the GPU's own pixels.
#include "gpu/gpu.h"
#include "gpu/renderer.h"

namespace {

// Supplies a renderer operations table whose drawing and state handlers discard their arguments,
// while pokes, reads, uploads and transfers work directly on the attached array. Init must run
// first for pixels to be stored: until then writes are dropped and reads give 0. The drawing area
// is the other state kept, so a set can be read back. The table is built at compile time and
// handed out by pointer.
u16* attached = nullptr;

// The masks wrap coordinates instead of clamping them, which relies on both VRAM sizes being
// powers of two: with 1024 by 512, (1025, -1) lands on column 1, row 511. The pointer is not
// tested here, so callers must do it.
inline u16& at(int x, int y) {
    return attached[(y & (VRAM_HEIGHT - 1)) * VRAM_WIDTH + (x & (VRAM_WIDTH - 1))];
}

void n_init(u16* vram) { attached = vram; }
int n_set_scale(int) { return 1; }
int n_get_scale() { return 1; }
int n_texture_filter(int) { return 0; }
int n_get_texture_filter() { return 0; }
void n_semi(int, int) {}
void n_mask(int, int) {}
void n_window(u32) {}
void n_modulation(u8, u8, u8, int) {}
void n_fill(int, int, int, int, u16) {}
void n_copy(int, int, int, int, int, int) {}
void n_flat_tri(int, int, int, int, int, int, u16) {}
void n_shaded_tri(int, int, int, int, int, int, int, int, int) {}
void n_tex_tri(int, int, int, int, int, int, int, int, int, int, int, int, u16, u16, u16) {}
void n_tex_shaded_tri(int, int, int, int, int, int, int, int, int, int, int, int, int, int, int,
                      u16, u16, u16, int) {}
void n_flat_rect(int, int, int, int, u16) {}
void n_tex_rect(int, int, int, int, int, int, u16, u16, u16) {}
void n_tex_rect_span(int, int, int, int, int, int, int, int, u16, u16, u16) {}
void n_flat_line(int, int, int, int, u16) {}
void n_shaded_line(int, int, int, int, int, int) {}
// Serves both display slots; the output buffer is left untouched and the result is 0.
int n_render(u32*, int, int, int, int, int) { return 0; }
void n_poke(int x, int y, u16 p) {
    if (attached) at(x, y) = p;
}
u16 n_read(int x, int y) { return attached ? at(x, y) : 0; }
void n_upload(int x, int y, int w, int h, const u16* px) {
    if (!attached) return;
    // The source is packed at w pixels per row. Wrapping applies to each pixel, so a two-pixel row
    // at x 1023 puts its second pixel in column 0 of the same row.
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) at(x + i, y + j) = px[j * w + i];
}
void n_transfer_out(int x, int y, int w, int h, u16* out) {
    // Without VRAM the output is still filled, with zeros, so the caller never reads unset pixels.
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) out[j * w + i] = attached ? at(x + i, y + j) : 0;
}
int area[4];
void n_set_area(int l, int t, int r, int b) {
    area[0] = l;
    area[1] = t;
    area[2] = r;
    area[3] = b;
}
void n_get_area(int* l, int* t, int* r, int* b) {
    *l = area[0];
    *t = area[1];
    *r = area[2];
    *b = area[3];
}
void n_offset(int, int) {}

constexpr RendererBackendOps make_table(const char* name) {
    // Value initialisation leaves every slot not assigned below null.
    RendererBackendOps t{};
    t.name = name;
    t.init = n_init;
    t.set_scale = n_set_scale;
    t.get_scale = n_get_scale;
    t.texture_filter = n_texture_filter;
    t.get_texture_filter = n_get_texture_filter;
    t.set_semi_transparency = n_semi;
    t.set_mask_bits = n_mask;
    t.set_texture_window = n_window;
    t.set_texture_modulation = n_modulation;
    t.fill = n_fill;
    t.copy = n_copy;
    t.draw_flat_triangle = n_flat_tri;
    t.draw_shaded_triangle = n_shaded_tri;
    t.draw_textured_triangle = n_tex_tri;
    t.draw_textured_shaded_triangle = n_tex_shaded_tri;
    t.draw_flat_rect = n_flat_rect;
    t.draw_textured_rect = n_tex_rect;
    t.draw_textured_rect_span = n_tex_rect_span;
    t.draw_flat_line = n_flat_line;
    t.draw_shaded_line = n_shaded_line;
    t.render_display = n_render;
    t.render_display_hires = n_render;
    t.poke = n_poke;
    t.vram_read = n_read;
    t.oversize_upload = n_upload;
    t.vram_transfer_out = n_transfer_out;
    t.set_draw_area = n_set_area;
    t.get_draw_area = n_get_area;
    t.set_draw_offset = n_offset;
    return t;
}

constexpr RendererBackendOps null_table = make_table("null");

}  // namespace

const RendererBackendOps* render_null_backend_ops() { return &null_table; }
