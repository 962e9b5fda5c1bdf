// Stereo eye capture and publishing on the GL renderer: each eye of a stereo
// pair is drawn in a render pass whose picture is copied into a texture when
// the pass ends; a pair with both eyes captured is published for the present
// path and the VR bridge to show, optionally dumped as PNG files. Two pair
// records: one published (shown), the other staged (being captured).
//
// stereo_unavailable, stereo_begin and the pass rectangle of the staged pair
// are declared with the GL side of render passes (gl/pass/render_pass_gl.h); the
// diagnostics' getters and dump arming with them (render_pass_diag.h).
//
// Every operation except render_pass_capture_fresh opens with the
// render-thread sync point under its own name.
#pragma once

#include "gl/gl_api.h"
#include "kelvane/types.h"

// Closes the eye's pass: captures the pass rectangle into the staged record
// when ok (eye 0 or 1, at most 16,777,216 scaled pixels), then puts VRAM
// back. 1 when the eye was captured or ok was 0; 0 when the capture failed
// or no pass was open.
int stereo_end(int eye, int ok);
// The staged record's captured eyes forgotten.
void stereo_stage_reset();
// Publishes the staged pair when both eyes are captured at the same size
// (writing armed dumps); 1 when published.
int stereo_publish(u64 pair_id, u64 guest_cycle, const s32 view_offsets[2][3]);
// Start-up: nothing published or staged, presentation mode 0, dumps
// disarmed, capture records and the present count cleared. The published
// index is kept.
void stereo_reset();
// 0 or 1 (stored, answers 1); above 1 answers 0.
int stereo_set_presentation(int mode);
// 1 while a pair captured at captured_cycle is at most 24 frames old at now.
int render_pass_capture_fresh(u64 captured_cycle, u64 now, u64 frame_cycles);

// The published (shown) pair: 1 when one is valid, with its id, guest cycle
// and, for eye 0 or 1, the eye's texture, framebuffer and size.
struct StereoShownEye {
    GLuint texture, framebuffer;
    s32 width, height;
};
int stereo_shown_pair(u64* pair_id, u64* guest_cycle);
int stereo_shown_eye(int eye, StereoShownEye* out);
// The index (0 or 1) of the published record.
int stereo_published_index();

// GL shutdown: the pair textures go (the records keep their state).
void stereo_gl_release();
// Back to the start state, GL objects deleted while a context is current
// (tests).
void stereo_test_reset();
