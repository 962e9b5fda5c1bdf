// The present stage of the OpenGL renderer: its settings, the VRAM coherence
// log and the present log, the scale report, and the compositor's own steps
// (aspect fit, texture draw, bezel, overlay images, the finishing steps and
// the swap, the queued present record, the generated-frame present).
#pragma once

#include "gl/gl_api.h"
#include "gl/gl_logs.h"
#include "gl/gl_options.h"
#include "kelvane/types.h"

#include <cstddef>

// ---- Settings ----------------------------------------------------------------

// Post anti-aliasing and the FMV chroma switch are the option cells of
// gl/gl_options.h.
int get_scanlines(float* strength);
void set_post_gamma(float gamma);
float get_post_gamma();
u32 get_fmv_filter();
int present_d24_mark();
void present_display_aspect(int* num, int* den);

// ---- Logs ----------------------------------------------------------------------

enum VramCoherenceKind : u8 {
    COH_FLUSH = 1,
    COH_FILL = 2,
    COH_COPY_SRC = 3,
    COH_COPY = 4,
    COH_DRAW = 5,
    COH_PACK = 6,
    COH_ENSURE = 7,
    COH_PRESENT = 8,
    COH_UPLOAD = 9,
    COH_PEEK = 10,
    COH_DIFF = 11,
};
enum PresentPath : s32 {
    PRESENT_PATH_VRAM = 0,
    PRESENT_PATH_WIDE = 1,
    PRESENT_PATH_CPU = 2,
    PRESENT_PATH_BLANK = 3,
    PRESENT_PATH_INTERP = 4,
    PRESENT_PATH_STEREO = 5,
};
constexpr u64 kCoherenceLogSize = 65536;
constexpr u64 kPresentLogSize = 4096;

// The two logs' records and readers are gl/gl_logs.h's (CohRecord,
// PresentLogEntry, coh_get, pres_get); an entry's seq is its index.
void coh_append(u8 kind, int x0, int y0, int x1, int y1);
void pres_append(const PresentLogEntry& entry);

// ---- Compositor ----------------------------------------------------------------

struct PresentRect {
    s32 x = 0, y = 0, w = 0, h = 0;
    bool operator==(const PresentRect&) const = default;
};
// The fit rectangle of the drawable for num:den with the output-aspect and
// fill overrides (origin bottom-left).
PresentRect present_fit(int drawable_w, int drawable_h, int num, int den);
void present_output_aspect(int drawable_w, int drawable_h, int num, int den, s32* x, s32* y, s32* w, s32* h);
void present_fit_rect(int src_w, int src_h, int fixed_aspect, int* out_w, int* out_h);
void present_draw_texture(GLuint texture, float tex_w, float tex_h, int src_x, int src_y, int src_w, int src_h,
                          int smooth, int dst_x, int dst_y, int dst_w, int dst_h, int vram_rows, int apply_gamma,
                          int scale);
void present_draw_bezel(int drawable_w, int drawable_h, int x, int y, int w, int h);
int present_draw_overlay_image(const u32* pixels, int width, int height, int target_w, int target_h, int target_x,
                               int target_y, int drawable_w, int drawable_h);
void present_frame_stats_latch();
// Copies the 4:3 centre of a native-wide surface from VRAM when the
// widescreen layer does not draw it there itself; 1 when it did.
int present_wide_surface_update(GLuint wide_framebuffer, int display_x);
void present_probe_take(u64* skipped, u64* presented, u64* dirty_marks, s32* forced);
// Counts one present-tile marking (the rasterizer and the VRAM mirror).
void present_count_dirty_mark();

// The present commands (gl/present/present_queue.h queues them).
constexpr u32 kRenderCmdPresentOversize = 31;
constexpr u32 kRenderCmdPresentWide = 32;
constexpr size_t kPresentRecordHead = 80;

// One generated frame shown as its recorded frame was (framegen/frame_gen_types.h):
// its native-wide flag, displayed area and native-wide width are read.
struct FrameGenRecordedFrame;
void present_generated_composite(const FrameGenRecordedFrame& frame, GLuint wide_framebuffer, GLuint wide_texture,
                                 int linear, int fixed_aspect);

// Where an overlay image of w x h goes in a dw x dh drawable (top-left
// origin, before clipping), and the clip to the drawable.
enum class PresentOverlayLayer { Text, Corner, Bar, Menu };
PresentRect present_overlay_place(PresentOverlayLayer layer, int w, int h, int dw, int dh, float slide);
PresentRect present_overlay_clip(const PresentRect& target, int dw, int dh);

// Temporal blending as the compositor calls it: 1 when blending took the
// frame into its history (and shows it itself); the capture of the same
// frame into the present texture; the present loop (gl/present/present_blend.h); the
// history cleared.
int present_blend_frame(GLuint framebuffer, int x, int y, int w, int h, int linear, int fixed_aspect,
                        int native_wide, int display_x, int display_y, int drawn);
void present_blend_capture(GLuint framebuffer, int x, int y, int w, int h, int fixed_aspect, int linear);
void present_blend_run();
void present_blend_reset();
// The post-processing chain over the image rectangle (bloom, preset file,
// FXAA); gl/postfx/postfx.h has the rest.
void postfx_run(int rebuild_mask, int real_frame, int x, int y, int w, int h);
// The high-resolution window covering columns x..x+w-1, found or placed: 1
// with its texture, framebuffer, left column and width.
int present_hires_window_place(int x, int w, GLuint* texture, GLuint* framebuffer, int* window_x, int* window_w);
// Hands a finished window on: to the present thread when it runs, else the
// buffer swap.
void present_thread_queue_frame();
// Test seam: called with the finished window bound, before each frame is
// handed on (null: none).
void present_set_frame_hook_for_tests(void (*hook)(void* ctx), void* ctx);

// Finishing steps.
void present_finish(int path, int src_x, int src_y, int src_w, int src_h, int img_x, int img_y, int img_w, int img_h);
void present_capture_texture();
void present_swap();
// The frame-generation executor's request to hold the next frame back, and
// whether a held frame is ready.
void present_defer_next_frame(int on);
// The burst length of the present screenshots (PSX_PRESENT_SHOT_BURST, read
// once): 0 for single shots.
int present_shot_burst();
int present_deferred_ready();
GLuint present_deferred_texture();

// The present texture's capture state: 0 empty, 1 window copy, 2 display image.
int present_capture_state();
// The drawable size of the GL window (0 x 0 without one).
void present_drawable_size(int* w, int* h);
// Whether the compositor can draw (GL window and the present program).
bool present_gl_window();

// Everything back to its start values (renderer start and tests).
void present_stage_reset();
void present_stage_release();
