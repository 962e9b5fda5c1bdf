// The render-pass VRAM write journal: while a pass runs, every fill, copy,
// poke and upload outside the pass rectangle first saves the VRAM it will
// change (the scaled picture with its stencil, the raw 16-bit mirror and the
// CPU rows), so that pass end can put every byte back. Writes wrap at the
// VRAM edges like the operations they guard, so an area is saved piece by
// piece. A write that can be neither allowed nor saved is refused.
#include "gl/gl_internal.h"
#include "gl/pass/pass_internal.h"
#include "gl/thread/render_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One entry's GL copies, kept across passes: the scaled picture with its
// depth-stencil (w*s by h*s) and the raw 16-bit mirror (w by h).
struct PassJournalSurface {
    PassSurface colour, raw;
};

struct Journal {
    PassWriteJournal j;
    PassJournalSurface surfaces[PASS_JOURNAL_ENTRIES];
    u32 refusals = 0;  // never reset while the program runs
    u64 journaled = 0;
    int bypass = 0;    // test seam: writes pass unsaved
};
Journal jr;

bool contains(int ax, int ay, int aw, int ah, int x, int y, int w, int h) {
    return x >= ax && y >= ay && x + w <= ax + aw && y + h <= ay + ah;
}

int refuse(const char* label, int x, int y, int w, int h) {
    const PassRect& r = pass_state.rect;
    if (jr.refusals < 8)
        std::fprintf(stderr, "kelvane: render pass refused %s %d,%d %dx%d outside %d,%d %dx%d\n", label, x, y, w, h,
                     r.x, r.y, r.w, r.h);
    ++jr.refusals;
    return 1;
}

// Saves one clipped area as entry n (GL copies and CPU rows); false refuses.
bool save(int x, int y, int w, int h) {
    const int n = jr.j.count;
    if (n > PASS_JOURNAL_ENTRIES - 1) return false;
    const int s = gl_r.target_scale;
    PassJournalSurface& surface = jr.surfaces[n];
    if (!pass_framebuffer(surface.colour, true, w * s, h * s, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE)) return false;
    if (!pass_framebuffer(surface.raw, false, w, h, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT)) return false;
    // Bring the GL VRAM up to date first.
    gl_count_flush_site(1, 8367);
    gl_flush_flat_batch();
    gl_count_flush_site(0, 8368);
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    if (pass_journal_append(jr.j, gl_state.vram_cpu, 1024, x, y, w, h) != n) return false;
    pass_blit(gl_r.target_fb, surface.colour.framebuffer, x * s, y * s, 0, 0, w * s, h * s,
              GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    pass_blit(gl_r.native_fb, surface.raw.framebuffer, x, y, 0, 0, w, h, GL_COLOR_BUFFER_BIT);
    ++jr.journaled;
    return true;
}

// The pieces of an area that wraps at the VRAM edges, in the order the fill
// writes them: (x, y), (0, y), (x, 0), (0, 0).
int wrap_pieces(int x, int y, int w, int h, PassRect out[4]) {
    x &= 1023;
    y &= 511;
    w = w < 1024 ? w : 1024;
    h = h < 512 ? h : 512;
    const int w1 = w < 1024 - x ? w : 1024 - x, w2 = w - w1;
    const int h1 = h < 512 - y ? h : 512 - y, h2 = h - h1;
    const PassRect all[4] = {{x, y, w1, h1}, {0, y, w2, h1}, {x, 0, w1, h2}, {0, 0, w2, h2}};
    int n = 0;
    for (const PassRect& p : all)
        if (p.w > 0 && p.h > 0) out[n++] = p;
    return n;
}

}  // namespace

int pass_journal_clip(const PassWriteJournal& j, int px, int py, int pw, int ph, int vram_w, int vram_h,
                      int journaling, int* x, int* y, int* w, int* h) {
    if (*w <= 0 || *h <= 0) return 0;
    if (*x < 0) {
        *w += *x;
        *x = 0;
    }
    if (*y < 0) {
        *h += *y;
        *y = 0;
    }
    if (*x + *w > vram_w) *w = vram_w - *x;
    if (*y + *h > vram_h) *h = vram_h - *y;
    if (*w <= 0 || *h <= 0) return 0;
    if (contains(px, py, pw, ph, *x, *y, *w, *h)) return 0;
    if (!journaling) return 2;
    for (int i = 0; i < j.count; ++i)
        if (contains(j.x[i], j.y[i], j.w[i], j.h[i], *x, *y, *w, *h)) return 0;
    if (j.count >= PASS_JOURNAL_ENTRIES) return 2;
    if (j.count == PASS_JOURNAL_ENTRIES - 1) {
        *x = 0;
        *y = 0;
        *w = vram_w;
        *h = vram_h;
    }
    return 1;
}

int pass_journal_append(PassWriteJournal& j, const u16* vram, int stride, int x, int y, int w, int h) {
    const int n = j.count;
    if (w <= 0 || h <= 0 || n >= PASS_JOURNAL_ENTRIES || !vram) return -1;
    const u64 pixels = static_cast<u64>(w) * static_cast<u64>(h);
    if (j.capacity[n] < pixels) {
        void* grown = std::realloc(j.rows[n], pixels * sizeof(u16));
        if (!grown) return -1;
        j.rows[n] = static_cast<u16*>(grown);
        j.capacity[n] = pixels;
    }
    for (int r = 0; r < h; ++r)
        std::memcpy(j.rows[n] + static_cast<u64>(r) * w, vram + static_cast<u64>(y + r) * stride + x, w * sizeof(u16));
    j.x[n] = x;
    j.y[n] = y;
    j.w[n] = w;
    j.h[n] = h;
    j.count = n + 1;
    return n;
}

void pass_journal_restore(PassWriteJournal& j, u16* vram, int stride) {
    for (int n = j.count - 1; n >= 0; --n) {
        if (!vram) break;
        for (int r = 0; r < j.h[n]; ++r)
            std::memcpy(vram + static_cast<u64>(j.y[n] + r) * stride + j.x[n], j.rows[n] + static_cast<u64>(r) * j.w[n],
                        j.w[n] * sizeof(u16));
    }
    j.count = 0;
}

void pass_journal_free(PassWriteJournal& j) {
    for (int n = 0; n < PASS_JOURNAL_ENTRIES; ++n) {
        std::free(j.rows[n]);
        j.rows[n] = nullptr;
        j.capacity[n] = 0;
    }
    j.count = 0;
}

int pass_journal_write(const char* label, int x, int y, int w, int h) {
    if (!pass_state.active) return 0;
    // Inside the pass rectangle: the one test on the hot path.
    const PassRect& r = pass_state.rect;
    if (w > 0 && h > 0 && x >= r.x && y >= r.y && x + w <= r.x + r.w && y + h <= r.y + r.h) return 0;
    if (jr.bypass) return 0;
    if (w <= 0 || h <= 0) return 0;
    PassRect pieces[4];
    const int n = wrap_pieces(x, y, w, h, pieces);
    int result = 0;
    for (int i = 0; i < n && !result; ++i) {
        PassRect p = pieces[i];
        const int kind = pass_journal_clip(jr.j, r.x, r.y, r.w, r.h, 1024, 512, 1, &p.x, &p.y, &p.w, &p.h);
        // An entry saved for an earlier piece stays: putting it back writes
        // unchanged bytes.
        if (kind == 2 || (kind == 1 && !save(p.x, p.y, p.w, p.h))) result = refuse(label, p.x, p.y, p.w, p.h);
    }
    return result;
}

void pass_journal_free() { pass_journal_free(jr.j); }

u32 pass_leaks() {
    render_sync_point("pass_leaks");
    return jr.refusals;
}

u64 pass_journaled() {
    render_sync_point("pass_journaled");
    return jr.journaled;
}

void pass_journal_begin() { jr.j.count = 0; }

void pass_journal_put_back() {
    const int s = gl_r.target_scale;
    for (int n = jr.j.count - 1; n >= 0; --n) {
        const int x = jr.j.x[n], y = jr.j.y[n], w = jr.j.w[n], h = jr.j.h[n];
        pass_blit(jr.surfaces[n].colour.framebuffer, gl_r.target_fb, 0, 0, x * s, y * s, w * s, h * s,
                  GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        pass_blit(jr.surfaces[n].raw.framebuffer, gl_r.native_fb, 0, 0, x, y, w, h, GL_COLOR_BUFFER_BIT);
    }
    pass_journal_restore(jr.j, gl_state.vram_cpu, 1024);
}

void pass_journal_release_surfaces() {
    for (int n = 0; n < PASS_JOURNAL_ENTRIES; ++n) {
        pass_surface_delete(jr.surfaces[n].colour);
        pass_surface_delete(jr.surfaces[n].raw);
    }
    jr.j.count = 0;
}

void pass_journal_reset_counters() {
    jr.j.count = 0;
    jr.journaled = 0;
    jr.refusals = 0;
    jr.bypass = 0;
}

void pass_test_bypass_journal(int on) { jr.bypass = on != 0; }

// Test reach into the journal's entries.
int pass_journal_entries(int* x, int* y, int* w, int* h, int capacity) {
    for (int n = 0; n < jr.j.count && n < capacity; ++n) {
        x[n] = jr.j.x[n];
        y[n] = jr.j.y[n];
        w[n] = jr.j.w[n];
        h[n] = jr.j.h[n];
    }
    return jr.j.count;
}
