// What the render-pass files of the GL renderer share: the pass state the
// journal and the primitive operations read, the write journal's record, and
// the surface helpers (framebuffers, blits, read-backs).
#pragma once

#include "gl/pass/render_pass_gl.h"

constexpr int PASS_JOURNAL_ENTRIES = 64;

// The pass as the journal sees it.
struct PassRect {
    s32 x = 0, y = 0, w = 0, h = 0;
};
struct PassState {
    u8 active = 0;
    u8 local_view = 0;
    PassRect rect;
    u32 fbo_creations = 0;  // every texture or framebuffer (re)creation by the pass helpers
    PassBeginDiag diag;     // the begin under way (resources, framebuffer status, GL errors)
};
extern PassState pass_state;

// One GL surface: a colour texture, an optional depth-stencil renderbuffer
// and their framebuffer; the size it was made with (0 after a failure).
struct PassSurface {
    GLuint texture = 0, renderbuffer = 0, framebuffer = 0;
    s32 w = 0, h = 0;
};

struct PassWriteJournal {
    s32 count = 0;
    s32 x[PASS_JOURNAL_ENTRIES] = {}, y[PASS_JOURNAL_ENTRIES] = {}, w[PASS_JOURNAL_ENTRIES] = {},
        h[PASS_JOURNAL_ENTRIES] = {};
    u16* rows[PASS_JOURNAL_ENTRIES] = {};
    u64 capacity[PASS_JOURNAL_ENTRIES] = {};
};

// The journal's steps (the VRAM is 1024 pixels a row).
// Clips the area in place and classifies it: 0 nothing to do, 1 save it,
// 2 refuse.
int pass_journal_clip(const PassWriteJournal& j, int px, int py, int pw, int ph, int vram_w, int vram_h,
                      int journaling, int* x, int* y, int* w, int* h);
// Copies the CPU rows of the area into the next entry: its index, or -1.
int pass_journal_append(PassWriteJournal& j, const u16* vram, int stride, int x, int y, int w, int h);
// Writes every entry's rows back, newest first, and empties the journal.
void pass_journal_restore(PassWriteJournal& j, u16* vram, int stride);
void pass_journal_free(PassWriteJournal& j);
// The pass's journal: emptied at begin; at end the GL copies go back newest
// first, then the CPU rows.
void pass_journal_begin();
void pass_journal_put_back();
// The journal's GL surfaces deleted (renderer shutdown).
void pass_journal_release_surfaces();
// Back to the start (tests only: the refusal count is never reset in a run).
void pass_journal_reset_counters();
// The journal's entries as (x, y, w, h) lists; answers the count.
int pass_journal_entries(int* x, int* y, int* w, int* h, int capacity);

// Makes a surface of w x h: returns 1 at once when it exists with this
// size; otherwise remakes it (nearest, clamp to edge; with a depth24-stencil8
// renderbuffer when asked) and answers whether the framebuffer is complete.
int pass_framebuffer(PassSurface& s, bool depth_stencil, int w, int h, GLenum internal_format, GLenum format,
                     GLenum type);
void pass_surface_delete(PassSurface& s);
// Blits (sx, sy)-(sx + w, sy + h) of one framebuffer to (dx, dy) of the
// other, nearest, scissor off.
void pass_blit(GLuint read_fb, GLuint draw_fb, int sx, int sy, int dx, int dy, int w, int h, GLbitfield mask);
// Reads the pass rectangle from the scaled VRAM (RGBA bytes) and the raw
// VRAM (16-bit) into buffers grown as needed.
void pass_readback_buffer(u8** colour, u64* colour_size, u16** raw, u64* raw_size);
// The refuse switch (PSX_RENDER_PASS_REFUSE, read once, with its one-time
// message) or the value pass_force_refuse set.
int pass_refuse_switch();
// Records the first pending GL error (0 when none) and clears the rest.
u32 pass_take_gl_error();

// The generations' GL textures deleted and their records cleared.
void pass_generations_release();
void pass_generations_reset();
// Opens generation g for a pass (texture 0 = the display); 0 with the reason
// stored in the diag record.
int pass_generation_open(int g, const PassRect& capture, const PassRect& rect, int requested_w, int requested_h,
                         int wide, int frames, int flip_shown);
void pass_generation_set_filling(int g);
// Stores the display as the image at phase alpha into the filling generation.
void pass_generation_store(u32 alpha);
