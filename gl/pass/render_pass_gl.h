// Render passes on the OpenGL renderer: whether the GL side can run a pass
// now, opening a pass (rectangle checks, backups of the pass rectangle on
// the GPU and the CPU, a generation of pass images), closing it (the pass
// image stored, VRAM put back, optionally verified), local views, the VRAM
// write journal that saves what a pass writes outside its rectangle, and
// the three generations of pass images the present path shows.
//
// Everything runs on the thread that holds the GL context; the entry points
// other subsystems call open with the render-thread sync point under their
// own name.
#pragma once

#include "gl/gl_api.h"
#include "kelvane/types.h"

// ---- generations of pass images ----

constexpr int PASS_GENERATIONS = 3;
constexpr int PASS_GENERATION_IMAGES = 17;  // image 0 is the frame on screen

// One game frame's set of pass images, each drawn at a phase (16.16
// fraction of the frame interval) and kept in a texture.
struct PassGeneration {
    s32 valid = 0;
    s32 promoted = 0;  // set by the present path when it shows the generation
    u64 id = 0;        // from the generation counter, 1 for the first
    u64 guest_cycle = 0;
    s32 capture_x = 0, capture_y = 0, capture_w = 0, capture_h = 0;
    s32 pass_x = 0, pass_y = 0, pass_w = 0, pass_h = 0;
    s32 requested_w = 0, requested_h = 0;  // the capture size in scaled pixels
    s32 wide = 0;                          // captured from a native-wide surface
    s32 count = 0;                         // images 1..17
    u32 alphas[PASS_GENERATION_IMAGES] = {};  // ascending; image 0 at phase 0
    s32 frames = 0;                           // the planned frame span, at least 1
    s32 flip_shown = 0;
    double base_time = 0.0, frame_interval = 0.0;  // performance-counter ticks, set at promotion
};

// Generation g (0..2); null outside that range.
PassGeneration* pass_generation(int g);
// The texture of image `image` of generation g; 0 when it has none.
GLuint pass_generation_image(int g, int image);
// The shown (published) generation, the one a present-path selection made
// pending, and the one passes fill; -1 for none.
int pass_generation_shown();
void pass_generation_set_shown(int g);
int pass_generation_pending();
void pass_generation_set_pending(int g);
int pass_generation_filling();
// The record to fill next: the first that is neither valid nor `exclude`;
// when all others are valid, the one with the smallest id other than
// `exclude`.
int pass_pick_generation_slot(int exclude, u32 valid_mask, const u64 ids[PASS_GENERATIONS]);
// Images a generation may hold at w x h: min(17, floor(2^28 / (w h 12))),
// so the three generations stay below 256 MiB.
int pass_generation_slot_cap(int w, int h);
// Makes generation g hold at least n textures of w x h (RGBA8); 0 when the
// slot cap or GL refuses them.
int pass_generation_texture(int g, int n, int w, int h);
// Copies the display as generation `gen` captures it (its capture rectangle
// at scale, or the native-wide surface's rows) into `texture` at (0, 0).
void pass_capture_display(GLuint texture, const PassGeneration& gen);
// The present path's two steps. Selection, at each new guest frame its
// cadence capture takes: generations grown too old (the guest clock past
// their opening by more than frames x 4 vblank periods) are dropped, and the oldest one that matches the display
// (position x, y, native-wide flag, capture size w x h in scaled pixels)
// becomes pending; when none matches, the shown one is dropped (1 when it
// was valid: an unmatched flip). Promotion, at the start of the present
// loop while one is pending: it becomes the shown generation, timed from
// the schedule's frame start over frames x the frame length (ticks), its
// image 0 taken again unless the flip was shown, and armed image dumps
// written; 1 when one was promoted.
int pass_generations_select(int x, int y, int wide, int w, int h);
int pass_generations_promote(double frame_start, double frame_end);
void pass_generation_counts(u64* promotions, u64* unmatched_flips);
// Generation textures of all three generations; their total size (4 bytes a
// pixel) in *bytes.
u32 pass_image_textures(u64* bytes);

// ---- availability ----

// 0 ready, 1 not set up, 2 refused, 6 not yet (no frame presented since the
// blending settings changed).
int pass_unavailable();
int pass_ready();
// 0 ready, 1 not set up, 2 refused (no sync point).
int local_view_unavailable();
// Sets the refuse switch; answers it.
int pass_force_refuse(int on);
// The flip-shown flag new generations take; answers it.
int pass_set_flip_shown(int on);

// ---- begin and end ----

struct PassBeginDiag {
    const char* reason = nullptr;    // null: no refusal
    const char* resource = nullptr;  // the object being made when creation failed
    s32 status = 0;                  // the unavailable code at begin
    u32 fbo_status = 0;
    u32 gl_error_before = 0, gl_error = 0;
    s32 active = 0, open_gen = 0, generation = -1, valid = 0, promoted = 0;
    s32 hr_scale = 0, out_scale = 0, source_path = 0, wide = 0;
    s32 requested_w = 0, requested_h = 0, capture_w = 0, capture_h = 0;
    s32 generation_rect[4] = {};
};

enum PassKind { PASS_KIND_PLAIN = 0, PASS_KIND_STEREO = 1, PASS_KIND_LOCAL_VIEW = 2 };

// The common begin: 1 when the pass is open (VRAM of the rectangle backed
// up, the pass-active flag set), 0 with the reason in PassBeginDiag.
int pass_gl_begin(int x, int y, int w, int h, int open_generation, int frames, int reuse, int kind);
int pass_begin(int x, int y, int w, int h, int open_generation, int frames, int reuse);
int local_view_begin(int x, int y, int w, int h);
int stereo_begin(int x, int y, int w, int h, int reuse);
// Stores the pass image at phase alpha_q16 when ok and alpha is not 0, then
// puts VRAM back.
void pass_end(u32 alpha_q16, int ok);
// 0 unless a local view is open; keeps its picture in GL VRAM when ok.
int local_view_end(int ok);
// Puts the journal's areas and the backups back (the colour only with the
// stencil when keep) and closes the pass; without a pass answers !keep.
int pass_gl_end(int keep);

// The open pass: active flag, local-view flag and rectangle.
int pass_gl_active();
int pass_gl_local_view();
void pass_gl_rect(int* x, int* y, int* w, int* h);

// ---- getters ----

void pass_begin_diag(PassBeginDiag* out);
u32 pass_leaks();       // writes the journal refused (never reset)
u64 pass_journaled();   // writes the journal saved
int pass_verify_vram(); // 1 when the last restore read back equal
u64 pass_backups_reused();
// Arms dumps of the next `count` pass images under `path`; a count of 0 or
// less or an empty path disarms. Answers the count.
int pass_dump_arm(const char* path, int count);
int pass_dump_armed();
const char* pass_dump_path();
// One armed dump used.
void pass_dump_used();

// ---- the VRAM write journal ----

// Called by the fill, copy, poke and upload operations before they write
// (x, y, w, h): 0 the write may proceed (saved first when a pass needs it),
// 1 refused.
int pass_journal_write(const char* label, int x, int y, int w, int h);
// GL shutdown: the journal's row buffers and GL surfaces go.
void pass_journal_free();

// ---- what the GL side asks of stereo capture and the pass engine ----

// Stereo capture: 0 ready, 1 not set up, 2 refused; the pass rectangle of
// the pair being staged.
int stereo_unavailable();
void stereo_stage_rect(int x, int y, int w, int h);
// The engine's override of the dual-raster refusal.
int render_pass_override();

// ---- surfaces ----

// The framebuffer of the native-wide surface keyed by display x; 0 when
// there is none.
GLuint pass_wide_framebuffer(int display_x);

// The FBO creation counter (every texture or framebuffer the pass helpers
// made) and its value at the last pass begin: a pass that made objects is
// left out of the cost estimate.
u32 pass_fbo_creations();
u32 pass_fbo_creations_at_begin();

// GL shutdown: every pass surface and generation texture goes.
void pass_gl_release();
// Back to the start state: GL objects deleted while a context is current,
// row buffers freed, counters cleared (tests).
void pass_gl_reset();
// Test seams: framebuffer creation by the pass helpers fails while set; the
// journal lets writes pass without saving them while set.
void pass_test_refuse_framebuffers(int on);
void pass_test_bypass_journal(int on);
