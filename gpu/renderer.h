// Renderer front: one current backend table and one `backend_*` wrapper per
// operation. The wrappers add what every backend needs alike: the texture
// replacement's upload tracking and texture-page notes, the drawn-area
// reports and the bracket around CPU-to-VRAM uploads.
#pragma once

#include "kelvane/types.h"

// Coordinates are absolute VRAM pixels (drawing offset applied). Colours of
// fill, flat and shaded draws are 15-bit VRAM colours; the textured shaded
// triangle takes 24-bit 0xBBGGRR vertex colours.
struct RendererBackendOps {
    // Printed by render_select_backend in the line that reports which renderer was chosen.
    const char* name;
    // Slots not marked optional are called by the wrappers without a null test, so a table has to
    // fill them or the first such call goes through a null pointer.
    void (*init)(u16* vram);                                                  // 0
    int (*set_scale)(int scale);                                              // 1
    int (*get_scale)();                                                       // 2
    int (*texture_filter)(int mode);                                          // 3
    int (*get_texture_filter)();                                              // 4
    void (*set_semi_transparency)(int enable, int mode);                      // 5
    void (*set_mask_bits)(int set, int check);                                // 6
    void (*set_texture_window)(u32 value);                                    // 7
    void (*set_texture_modulation)(u8 r, u8 g, u8 b, int raw);                // 8
    // For slots marked optional the wrapper tests the pointer first. A table may leave them null;
    // the call then does nothing, or yields null or 0 where a result is expected.
    void (*set_subpixel_vertices)(int on, s32 x0, s32 y0, s32 x1, s32 y1,     // 9 (optional)
                                  s32 x2, s32 y2);
    // The front derives its own perspective flag from these same arguments, even when this slot is
    // null, because the texel bounds in the texture-page notes depend on it.
    void (*set_vertex_w)(int on, float w0, float w1, float w2);               // 10 (optional)
    void (*set_dither)(int on);                                               // 11 (optional)
    void (*fill)(int x, int y, int w, int h, u16 colour);                     // 12
    // When upload tracking is on, the front makes a tracking call before and after this one, so
    // the slot itself need not report the move.
    void (*copy)(int sx, int sy, int dx, int dy, int w, int h);               // 13
    void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour);  // 14
    void (*draw_shaded_triangle)(int x0, int y0, int c0, int x1, int y1, int c1,  // 15
                                 int x2, int y2, int c2);
    void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1,  // 16
                                   int v1, int x2, int y2, int u2, int v2, u16 clut_x,
                                   u16 clut_y, u16 texpage);
    void (*draw_textured_shaded_triangle)(int x0, int y0, int u0, int v0, int c0, int x1,  // 17
                                          int y1, int u1, int v1, int c1, int x2, int y2,
                                          int u2, int v2, int c2, u16 clut_x, u16 clut_y,
                                          u16 texpage, int raw);
    void (*draw_flat_rect)(int x, int y, int w, int h, u16 colour);           // 18
    void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, u16 clut_x,  // 19
                               u16 clut_y, u16 texpage);
    void (*draw_textured_rect_span)(int x, int y, int w, int h, int u0, int v0, int u1,  // 20
                                    int v1, u16 clut_x, u16 clut_y, u16 texpage);
    void (*draw_flat_line)(int x0, int y0, int x1, int y1, u16 colour);       // 21
    void (*draw_shaded_line)(int x0, int y0, int c0, int x1, int y1, int c1);  // 22
    // The software version takes pitch in bytes, not pixels, and returns the number of pixels
    // written, with 0 meaning that nothing was drawn.
    int (*render_display)(u32* out, int pitch, int x, int y, int w, int h);   // 23
    // The rectangle is given in VRAM pixels but the output is larger by the scale: in
    // sw_render_display_hires, 320 x 240 at scale 2 writes 640 x 480 pixels and returns 307200.
    // The caller's buffer must be sized for that.
    int (*render_display_hires)(u32* out, int pitch, int x, int y, int w, int h);  // 24
    void (*poke)(int x, int y, u16 pixel);                                    // 25
    u16 (*vram_read)(int x, int y);                                           // 26
    // In spite of the name, the front sends uploads of every size through this slot, both normal
    // and restoring ones.
    void (*oversize_upload)(int x, int y, int w, int h, const u16* pixels);   // 27
    void (*vram_transfer_out)(int x, int y, int w, int h, u16* out);          // 28
    void (*set_draw_area)(int left, int top, int right, int bottom);          // 29
    // The bounds are inclusive. While upload tracking is wanted, the front queries them after a
    // draw to clip the area it reports, so they must describe the area that draw used.
    void (*get_draw_area)(int* left, int* top, int* right, int* bottom);      // 30
    void (*set_draw_offset)(int x, int y);                                    // 31
    // In the software version a width of 0 or less frees the wide buffers, and so does a change to
    // another width. Pointers obtained from the wide slots are dead after either.
    void (*set_wide_surface)(int width, int side_extra);                      // 32 (optional)
    // With on set to 0, sw_set_wide_window ignores the other arguments and stores zeros for them.
    void (*set_wide_window)(int on, int x_offset, int clip_left,              // 33 (optional)
                            int clip_right_margin);
    // Makes the buffer of this key current until end_wide_buffer. The result is null when no
    // buffer can be had, so callers must test it.
    u16* (*begin_wide_buffer)(int key);                                       // 34 (optional)
    void (*end_wide_buffer)();                                                // 35 (optional)
    u16* (*wide_fill_rows)(int key, int y, int h, u16 value);                 // 36 (optional)
    // In the software version bit 0 of flags fills the left band and bit 1 the right band, so 3
    // fills both.
    u16* (*wide_fill_sides)(int key, int y, int h, u16 value, int flags);     // 37 (optional)
    // Filling this slot is also what makes backend_has_wide_display answer 1.
    int (*render_wide_display)(u32* out, int pitch, int key, int y, int h);   // 38 (optional)
    // Capacity counts pixels rather than bytes. The software version writes nothing and returns 0
    // if the whole buffer does not fit.
    int (*wide_dump_full)(u32* out, int capacity, int* width, int* height, int key);  // 39 (optional)
    void (*set_vertex_depth)(int on, float z0, float z1, float z2);           // 40 (optional)
    // The meaning of a to f depends on op. Rectangles and uploads pass x, y, w, h and two zeros; a
    // copy passes the destination x, y, w, h first and then the source x, y.
    void (*hd_track)(int op, int a, int b, int c, int d, int e, int f);       // 41 (optional)
    // The front passes only 0 or 1: 1 from backend_begin_upload, 0 once backend_upload has
    // delivered the pixels.
    void (*hd_upload)(int phase);                                             // 42 (optional)
};

// Operations for slot 41. UPLOAD_BEGIN precedes the pixels and UPLOAD follows them; COPY precedes
// the move and COPY_END follows it with all arguments zero. RECT stands alone and is sent after
// the write it describes.
enum HdTrackOp : int {
    HD_TRACK_RECT = 0,
    HD_TRACK_UPLOAD = 1,
    HD_TRACK_UPLOAD_BEGIN = 2,
    HD_TRACK_COPY = 3,
    HD_TRACK_COPY_END = 4,
};

enum RendererKind : int { RENDERER_SOFTWARE = 0, RENDERER_OPENGL = 1, RENDERER_VULKAN = 2 };

// Selection.
void render_select_backend(int kind);
// Gives the kind that was really installed: after a failed request for OpenGL or Vulkan it reads
// RENDERER_SOFTWARE. A table set through render_use_backend does not show here.
int render_backend_kind();
// Fetches the OpenGL table again while OpenGL is the selected kind and does nothing for the other
// kinds.
void render_refresh_backend();
// Installs the software table first if none is current, so it can be called before any selection.
const RendererBackendOps* render_current_backend();
// Installs a table directly (tests, tools, benchmarks); kind is left as is.
void render_use_backend(const RendererBackendOps* ops);

// The software rasterizer's table, and a table that draws nothing.
const RendererBackendOps* sw_backend_ops();
const RendererBackendOps* render_null_backend_ops();

// Front operations, one per slot.
void backend_init(u16* vram);
int backend_set_scale(int scale);
int backend_get_scale();
int backend_texture_filter(int mode);
int backend_get_texture_filter();
void backend_set_semi_transparency(int enable, int mode);
void backend_set_mask_bits(int set, int check);
void backend_set_texture_window(u32 value);
void backend_set_texture_modulation(u8 r, u8 g, u8 b, int raw);
void backend_set_subpixel_vertices(int on, s32 x0, s32 y0, s32 x1, s32 y1, s32 x2, s32 y2);
// Holds for one triangle as far as the notes go: each triangle wrapper, textured or not, clears
// the front's perspective flag. Call it again before every triangle that needs perspective.
void backend_set_vertex_w(int on, float w0, float w1, float w2);
void backend_set_dither(int on);
void backend_fill(int x, int y, int w, int h, u16 colour);
void backend_copy(int sx, int sy, int dx, int dy, int w, int h);
void backend_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour);
void backend_draw_shaded_triangle(int x0, int y0, int c0, int x1, int y1, int c1, int x2,
                                  int y2, int c2);
void backend_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1,
                                    int v1, int x2, int y2, int u2, int v2, u16 clut_x,
                                    u16 clut_y, u16 texpage);
void backend_draw_textured_shaded_triangle(int x0, int y0, int u0, int v0, int c0, int x1,
                                           int y1, int u1, int v1, int c1, int x2, int y2,
                                           int u2, int v2, int c2, u16 clut_x, u16 clut_y,
                                           u16 texpage, int raw);
void backend_draw_flat_rect(int x, int y, int w, int h, u16 colour);
void backend_draw_textured_rect(int x, int y, int w, int h, int u, int v, u16 clut_x,
                                u16 clut_y, u16 texpage);
// For the notes, u1 and v1 are the ends just past the last texel, and they may lie below u0 and v0
// for a flipped sprite.
void backend_draw_textured_rect_span(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                     u16 clut_x, u16 clut_y, u16 texpage);
void backend_draw_flat_line(int x0, int y0, int x1, int y1, u16 colour);
void backend_draw_shaded_line(int x0, int y0, int c0, int x1, int y1, int c1);
int backend_render_display(u32* out, int pitch, int x, int y, int w, int h);
int backend_render_display_hires(u32* out, int pitch, int x, int y, int w, int h);
void backend_poke(int x, int y, u16 pixel);
u16 backend_vram_read(int x, int y);
void backend_vram_transfer_out(int x, int y, int w, int h, u16* out);
// Call before backend_upload for the same rectangle. It raises the upload phase and announces the
// area to the tracker; backend_upload then reports the finished area and lowers the phase.
void backend_begin_upload(int x, int y, int w, int h);
void backend_upload(int x, int y, int w, int h, const u16* pixels);
// Delivers and reports the pixels like backend_upload but sends no phase change, so it does not
// end a bracket opened by backend_begin_upload or backend_hd_upload.
void backend_upload_restore(int x, int y, int w, int h, const u16* pixels);
// Sets the upload phase by itself, without pixels or tracking. Any non-zero value is passed on as
// 1.
void backend_hd_upload(int phase);
void backend_set_draw_area(int left, int top, int right, int bottom);
void backend_get_draw_area(int* left, int* top, int* right, int* bottom);
void backend_set_draw_offset(int x, int y);
void backend_set_wide_surface(int width, int side_extra);
void backend_set_wide_window(int on, int x_offset, int clip_left, int clip_right_margin);
u16* backend_begin_wide_buffer(int key);
void backend_end_wide_buffer();
u16* backend_wide_fill_rows(int key, int y, int h, u16 value);
u16* backend_wide_fill_sides(int key, int y, int h, u16 value, int flags);
int backend_render_wide_display(u32* out, int pitch, int key, int y, int h);
int backend_wide_dump_full(u32* out, int capacity, int* width, int* height, int key);
void backend_set_vertex_depth(int on, float z0, float z1, float z2);
// Tests only whether the backend can present wide buffers; 1 does not mean that a buffer exists
// for some key.
int backend_has_wide_display();

// Texel bounds {u_min, v_min, u_max, v_max} that the texture-page notes
// record: the far edge's texel is never sampled, and a range crossing a
// 256-texel boundary covers the whole page.
void render_triangle_texel_bounds(const int x[3], const int y[3], const int u[3], const int v[3],
                                  bool perspective, s32 out[4]);
// Takes the start and the end past the last texel, in either direction: 0 to 16 gives 0..15, and
// the flipped 16 to 0 gives 1..16.
void render_rect_texel_bounds(int u0, int v0, int u1, int v1, s32 out[4]);

// The Vulkan backend is named by the configuration but not part of this
// system: its entry points exist and do nothing.
const RendererBackendOps* vk_backend_ops();
// The integer entry points return 0 here, which callers see as nothing started or presented.
int vk_init(void* ctx);
void vk_shutdown();
void vk_begin_frame();
void vk_finish();
void vk_restage_vram_after_savestate();
void vk_set_swap_interval(int interval);
void vk_set_display_aspect(int num, int den);
int vk_present_display(int a, int b, int c, int d);
int vk_present_wide(int a, int b, int c, int d);
void vk_present_image(const u32* pixels, int width, int height);
// Writes an empty JSON array and returns its length of 2 without the terminator, or returns 0 if
// buf is null or len is below 3.
int vk_perf_json(char* buf, int len);
