// Software rasterizer: the "software" renderer backend. It draws into the
// attached 1024 x 512 VRAM, into a scaled copy of VRAM at internal scales 2..4
// and into the current native-wide buffer. The same functions serve the
// OpenGL backend as its CPU model of VRAM, so everything works on whatever
// buffer `sw_attach_vram` last attached.
#pragma once

#include "kelvane/types.h"

struct RendererBackendOps;
const RendererBackendOps* sw_backend_ops();

// State and setters (table slots 0-11, 29-31).
void sw_init(u16* vram);
int sw_set_scale(int scale);
int sw_get_scale();
int sw_texture_filter(int mode);
int sw_get_texture_filter();
void sw_set_semi_transparency(int enable, int mode);
void sw_set_mask_bits(int set, int check);
void sw_set_texture_window(u32 value);
void sw_set_texture_modulation(u8 r, u8 g, u8 b, int raw);
void sw_set_subpixel_vertices(int on, s32 x0, s32 y0, s32 x1, s32 y1, s32 x2, s32 y2);
void sw_set_vertex_w(int on, float w0, float w1, float w2);
void sw_set_draw_area(int left, int top, int right, int bottom);
void sw_get_draw_area(int* left, int* top, int* right, int* bottom);
void sw_set_draw_offset(int x, int y);

// Outside the table.
void sw_attach_vram(u16* vram);
int sw_set_exact_mode(int on);
int sw_get_exact_mode();
int sw_vertex_w_count();  // weight sets accepted since start
// The backdrop stretch of the wide target (diagnostics "ws_backdrop_stretch").
void sw_set_backdrop_stretch(int on, int percent);
int sw_backdrop_stretch_on();
int sw_backdrop_stretch_percent();
const u16* sw_scaled_vram();  // the scaled copy, or null
// Whether the spans may take their AVX2 loops (on by default where the CPU
// has AVX2; sw_init restores that). Returns whether they now do; tests turn
// it off to check the baseline loops on the same machine.
int sw_set_avx2(int on);

// Triangles.
void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour);
void sw_draw_shaded_triangle(int x0, int y0, int c0, int x1, int y1, int c1, int x2, int y2,
                             int c2);
void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, u16 clut_x, u16 clut_y,
                               u16 texpage);
void sw_draw_textured_shaded_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1,
                                      int u1, int v1, int c1, int x2, int y2, int u2, int v2,
                                      int c2, u16 clut_x, u16 clut_y, u16 texpage, int raw);

// Rectangles and lines.
void sw_draw_flat_rect(int x, int y, int w, int h, u16 colour);
void sw_draw_textured_rect(int x, int y, int w, int h, int u0, int v0, u16 clut_x, u16 clut_y,
                           u16 texpage);
void sw_draw_textured_rect_span(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                u16 clut_x, u16 clut_y, u16 texpage);
void sw_draw_flat_line(int x0, int y0, int x1, int y1, u16 colour);
void sw_draw_shaded_line(int x0, int y0, int c0, int x1, int y1, int c1);

// VRAM access.
void sw_fill(int x, int y, int w, int h, u16 value);
void sw_copy(int sx, int sy, int dx, int dy, int w, int h);
void sw_poke(int x, int y, u16 value);
u16 sw_vram_read(int x, int y);
void sw_oversize_upload(int x, int y, int w, int h, const u16* pixels);
void sw_vram_transfer_out(int x, int y, int w, int h, u16* out);

// Read-out and wide buffers.
int sw_render_display(u32* out, int pitch, int x, int y, int w, int h);
int sw_render_display_hires(u32* out, int pitch, int x, int y, int w, int h);
void sw_set_wide_surface(int width, int side_extra);
void sw_set_wide_window(int on, int x_offset, int clip_left, int clip_right_margin);
u16* sw_begin_wide_buffer(int key);
void sw_end_wide_buffer();
u16* sw_wide_fill_rows(int key, int y, int h, u16 value);
u16* sw_wide_fill_sides(int key, int y, int h, u16 value, int flags);
int sw_render_wide_display(u32* out, int pitch, int key, int y, int h);
int sw_wide_dump_full(u32* out, int capacity, int* width, int* height, int key);
u16* sw_wide_buffer_for(int key);
int sw_wide_surface_width();
void sw_wide_draw_tile(int top, int x, int y, int u, int v, u16 clut_x, u16 clut_y, u16 texpage,
                       u32 colour, int semi_enable, int semi_mode, int raw);

// 32-bit output pixel 0xFFRRGGBB of a VRAM pixel (bit 15 ignored).
constexpr u32 sw_vram_to_argb(u16 p) {
    const u32 r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
    return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}
