// The present stage's state shared by its files (settings, compositor,
// finishing steps). Touched only by the thread that owns the GL context.
#pragma once

#include "gl/gl_api.h"
#include "kelvane/types.h"

#include <vector>

struct PresentSettings {
    s32 d24 = 0;
    u32 fmv_filter = 0;
    s32 aspect_num = 4, aspect_den = 3;
    s32 scanlines = 0;
    float scanline_strength = 0.5f;
    float gamma = 1.0f;
    u64 chroma_frames = 0;
};
extern PresentSettings gl_present_settings;

// Every tile dirty, the last path forgotten, `presents` presents carried out
// in full, and the present texture marked empty.
void present_force_full(int presents);
void present_logs_reset();
// The aspect narrowing for a GPU size limit and scale (see gl_hires_window_aspect).
int gl_hires_window_aspect_for(s32 limit, s32 scale, int width, int* num, int* den);

// Builds the present program (renderer start); 0 when it cannot be built.
int present_stage_init();
// The finishing steps' GL objects (the held frame) deleted; all their state
// back to the start (the environment switches read again).
void present_finish_release();
void present_finish_reset();
// A present skipped because nothing changed: the window shows the last
// composed picture again, and the ring gets it again for this frame.
void present_ring_image_again();
// The present image ring's read-back objects deleted; a picture still being
// read is dropped.
void present_ring_image_release();
// The present texture's framebuffer (0 before the first capture) and its
// texture; marking it as holding a display image (capture state 2) with the
// image's fixed-aspect and filter flags.
GLuint present_texture_framebuffer();
GLuint present_texture_framebuffer_texture();
void present_texture_mark_display(int fixed_aspect, int linear);
// The vertex stage every present program shares (full-screen triangle with
// u_uv_rect).
const char* present_vertex_source();
// The GLSL of the finishing they share: vec3 present_finish(vec3 rgb, float
// v) with the gamma and scanline uniforms.
const char* present_finish_glsl();
