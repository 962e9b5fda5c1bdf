// The OpenGL renderer's shared state: the context, the scale, the GL objects
// of the VRAM target and its mirror, and the direct backend's drawing state.
// Everything here is touched only by the thread that owns the GL context.
#pragma once

#include "gl/gl_api.h"
#include "kelvane/types.h"

struct HostWindow;

// The drawing state the direct backend's setters keep.
struct GlDrawState {
    s32 semi_enabled = 0;
    s32 semi_mode = 0;
    s32 mask_set = 0;
    s32 mask_check = 0;
    s32 tw_mask_x = 0, tw_mask_y = 0, tw_offset_x = 0, tw_offset_y = 0;
    s32 modulation_r = 128, modulation_g = 128, modulation_b = 128;
    s32 raw_texture = 0;
    s32 precise_vertices_on = 0;
    float precise_x[3] = {}, precise_y[3] = {};
    s32 weights_on = 0;
    float weights[3] = {};
    s32 precise_depth_on = 0;
    float depths[3] = {};
    u8 projected_in_progress = 0;
    s32 dither = 0;
    s32 texture_filter = 0;
    s32 draw_left = 0, draw_top = 0, draw_right = 1023, draw_bottom = 511;
    s32 draw_offset_x = 0, draw_offset_y = 0;
    s32 requested_scale = 1;
    s32 scale = 1;
    s32 surface_scale = 1;
    u16* vram_cpu = nullptr;
};
extern GlDrawState gl_state;

// One pending upload area of the CPU VRAM copy (inclusive bounds).
struct VramDirtyRect {
    s32 x0, y0, x1, y1;
    s32 valid;
};
struct VramDirtyList {
    VramDirtyRect rects[16];
    s32 count;
};
extern VramDirtyList vram_dirty_list;

// Inclusive VRAM rectangle that grows; empty while x0 > x1.
struct GlGrowRect {
    s32 x0 = 1024, y0 = 512, x1 = -1, y1 = -1;
    bool empty() const { return x0 > x1 || y0 > y1; }
    void grow(int ax0, int ay0, int ax1, int ay1);
    void clear() { *this = GlGrowRect{}; }
};
// The union rule of every VRAM union: the rectangle is clamped to the VRAM
// (starts at 0 or more, ends at 1023 and 511 at most) and left out when
// nothing of it remains; the union takes the smaller starts and larger ends.
void gl_dirty_rect_union(GlGrowRect* record, int x0, int y0, int x1, int y1);

struct GlRenderer {
    s32 configured_scale = 1;  // the scale as configured, before any clamp
    HostWindow* window = nullptr;
    void* context = nullptr;
    u8 gl_ready = 0;
    s32 swap_interval = 1;
    u32 swap_interval_changes = 0;

    // Scale.
    s32 target_scale = 1;  // s_t: the VRAM target's multiplier
    u8 gl_hires_window = 0;
    s32 gl_max_dim = 0;
    u64 gl_vram_budget = 0;
    s32 gl_clamp_reason = 0;
    s32 gl_alloc_retries = 0;

    // Programs and their uniforms.
    GLuint upload_program = 0, window_upload_program = 0, pack_program = 0, stencil_program = 0;
    GLuint flat_program = 0, textured_program = 0;
    // The textured program with the texture filters, for batches that filter.
    GLuint textured_filter_program = 0;
    GLint tex_semipass = -1, tex_maskset = -1;
    GLuint flat_vao = 0, flat_vbo = 0, tex_vao = 0, tex_vbo = 0;
    bool shaded_in_progress = false;
    float sample_x = 1.0f / 64.0f, sample_y = 1.0f / 64.0f;  // where a native pixel is sampled, past its corner
    GLint up_src = -1, up_stp_pass = -1, up_maskset = -1, up_src_div = -1, up_src_off = -1, up_shift = -1;
    GLint pack_hr = -1, pack_scale = -1;
    GLint st_src = -1, st_off = -1;

    // Textures, surfaces, vertex arrays.
    GLuint vram_rgba = 0;   // 1024 x 512 RGBA8: CPU pixels on their way up
    GLuint vram_r16 = 0;    // 1024 x 512 R16UI: the packed picture on its way down
    GLuint target_tex = 0, target_depth = 0, target_fb = 0;
    GLuint scratch_tex = 0, scratch_fb = 0;
    GLuint native_fb = 0;
    GLuint window_tex = 0, window_fb = 0;
    GLuint upload_vao = 0, upload_vbo = 0, empty_vao = 0;
    // The pixel-unpack buffer of PSX_GL_PBO_UPLOAD, made on first use; once
    // refused, uploads stay direct.
    GLuint unpack_buffer = 0;
    bool unpack_buffer_refused = false;
    u32* staging = nullptr;  // 2 MiB: 1024 x 512 RGBA8 pixels

    // The copy scratch (grown on demand).
    GLuint copy_tex = 0, copy_fb = 0;
    s32 copy_w = 0, copy_h = 0;
    bool copy_refusal_printed = false;

    // Mirror bookkeeping.
    GlGrowRect resolve_rect;
    GlGrowRect readback_rect;
    bool readback_needed = false;
    bool stencil_rebuilt = true;
    u64 present_dirty_tiles[32] = {};  // one bit a 16 x 16 tile: 32 rows of 64
    u64 fill_count = 0, copy_count = 0;
    // CPU-authoritative dual raster: the software rasterizer draws the CPU
    // copy beside GL, so nothing drawn is read back (set_cpu_auth_dual).
    u8 dual_raster = 0;
    // A generated frame is being drawn (frame generation's redraw): nothing
    // of it reaches the CPU copy or the glow mask.
    u8 generated_frame_active = 0;
};
extern GlRenderer gl_r;

// The direct "opengl" backend table and the name of its batching mode.
const struct RendererBackendOps* gl_direct_ops();
const char* gl_textured_batching_name();

// Resources.
GLuint gl_alloc_texture(GLenum internal_format, int width, int height, GLenum format, GLenum type);
GLuint gl_build_program(const char* vertex_source, const char* fragment_source, int dual_source);
int gl_check_framebuffer(GLuint* framebuffer, GLuint colour_texture, GLuint depth_stencil);
extern GLenum gl_last_framebuffer_status;
// A surface's depth to 1 and stencil to 0 (colour to transparent black when
// asked), as a new one is made; true when GL reports no error.
bool gl_clear_surface(GLuint framebuffer, int clear_colour);
// A surface of width x height: RGBA8 colour, 24-bit depth and 8-bit stencil
// in one framebuffer, depth cleared to 1 and stencil to 0 (colour to
// transparent black when asked); 1 on success, nothing left behind on failure.
int gl_alloc_surface(int width, int height, int clear_colour, GLuint* texture, GLuint* renderbuffer,
                     GLuint* framebuffer);
extern int gl_renderer_active;
// The last GL start-up failed (no 3.3 core context, an entry point or a
// surface missing): the backend table is no longer offered.
extern int gl_start_failed;
void present_texture_alloc(int width, int height);
void gl_mark_dirty_rect(int x0, int y0, int x1, int y1);

// The VRAM mirror.
void gl_upload_dirty_vram();
void gl_readback_vram();
// Packs a native rectangle of the VRAM target into the 16-bit VRAM texture
// (the native framebuffer stays bound).
void gl_pack_rect(int x, int y, int w, int h);
// Writes the CPU copy's pixels of a native rectangle (inclusive corners)
// into the 16-bit VRAM texture: HD texture mode's pack. With
// PSX_GL_PBO_UPLOAD they go through the pixel-unpack buffer.
void gl_upload_cpu_rect_r16(int x0, int y0, int x1, int y1);
void gl_sync_display_depth();
inline void gl_reconcile_before_op() { gl_sync_display_depth(); }
// 1 while the display is 24-bit (the CPU copy is the authority then).
int gl_display24();
// Records the displayed area in the 24-bit region after a CPU upload.
void gl_upload_region_check();
// An upload that is a movie frame into the 24-bit displayed area.
bool gl_upload_is_video_frame(int x, int y, int w, int h);
int gl_ensure_scratch_texture(int width, int height);
// Grows a scratch texture (RGBA8, with its framebuffer) to at least
// need_w x need_h; a size over the GPU limit is refused with one line for
// `warned` and the old texture kept. 1 when the scratch is large enough.
int gl_grow_scratch(const char* label, int need_w, int need_h, GLuint* texture, GLuint* framebuffer, s32* width,
                    s32* height, bool* warned);
inline int gl_ensure_scratch(int width, int height) { return gl_ensure_scratch_texture(width, height); }
void gl_rebuild_stencil_all();
inline void gl_restage_all_stencil() { gl_rebuild_stencil_all(); }
void gl_rebuild_mask_stencil_full(GLuint framebuffer, int width, int height);
// Sets (set 1) or clears the present tiles of a rectangle, clamped to VRAM.
void gl_present_tiles(int x0, int y0, int x1, int y1, int set);
inline void gl_mark_present_tiles(int x0, int y0, int x1, int y1) { gl_present_tiles(x0, y0, x1, y1, 1); }

// Batches: primitives are drawn at once for now, so the flushes have nothing
// to draw; the direct operations call them where the drawing order needs them.
void gl_flush_flat_batch();
void gl_flush_textured_batch();
void gl_count_flush_site(int table, int site);

// Draws a native VRAM rectangle with the upload program from `texture`,
// whose texel for target pixel p is p / div + off; the mask bit goes to the
// stencil as the given state asks.
void gl_draw_vram_rect(GLuint texture, int x, int y, int w, int h, int div, int off_x, int off_y,
                       int mask_set, int mask_check);
// The same into another surface: `framebuffer` holds `columns` native columns
// from `origin` at scale `s` (a high-resolution window).
void gl_draw_vram_rect_on(GLuint framebuffer, int origin, int columns, int s, GLuint texture, int x, int y, int w,
                          int h, int div, int off_x, int off_y, int mask_set, int mask_check);

// GLSL sources.
extern const char* const kGlUploadVertex;
extern const char* const kGlUploadFragment;
extern const char* const kGlFullScreenVertex;
extern const char* const kGlPackFragment;
extern const char* const kGlStencilFragment;
void present_texture_release();

// The fill's clearing step (main surface bound, scissor test on).
int gl_clear_rect(int x, int y, int w, int h, float r, float g, float b);
// Fill and copy on the VRAM target; both wrap at the VRAM edges.
void gl_vram_fill(int x, int y, int w, int h, u16 colour);
void gl_vram_copy(int sx, int sy, int dx, int dy, int w, int h);
// Marks a rectangle that may wrap at the VRAM edges for upload.
void gl_stage_upload_rect(int x, int y, int w, int h);
inline void gl_mark_dirty_wrapped(int x, int y, int w, int h) { gl_stage_upload_rect(x, y, w, h); }
extern const char* const kGlFlatVertex;
extern const char* const kGlFlatFragment;
extern const char* const kGlTexturedVertex;
extern const char* const kGlTexturedFragment;
extern const char* const kGlTexturedFilterFragment;
