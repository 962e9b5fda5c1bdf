// High-resolution windows (see hires_windows.h). Windows are 64-column
// aligned so small moves of the display reuse them, and placement first
// tries one window over everything asked for, so a display that moves
// within VRAM converges on one window.
#include "gl/raster/hires_windows.h"
#include "gl/raster/gl_route.h"

#include "gl/gl_internal.h"
#include "gl/present/present_stage.h"
#include "gl/thread/render_thread.h"

#include <algorithm>
#include <cstdio>

namespace {

struct Windows {
    // The first `count` entries are live and packed; entries past them are ignored, even when they
    // still hold old values.
    HighResWindow list[HIRES_WINDOWS_MAX] = {};
    int count = 0;
    bool warned = false;  // the placement and allocation messages, once a run
    u64 allocations = 0;
};

Windows w;

// Floors the scale at 1, so sizes computed from it cannot collapse to zero.
int scale() { return std::max(gl_state.scale, 1); }

// The entry is zeroed after its objects go, so a second delete of the same entry does nothing.
void delete_window(HighResWindow& win) {
    if (win.framebuffer) gl.DeleteFramebuffers(1, &win.framebuffer);
    if (win.renderbuffer) gl.DeleteRenderbuffers(1, &win.renderbuffer);
    if (win.texture) gl.DeleteTextures(1, &win.texture);
    win = HighResWindow{};
}

}  // namespace

u64 hires_window_bytes(int columns, int s) {
    s = std::max(s, 1);
    // 4096 is 512 rows times 8 bytes a pixel, 4 for colour and 4 for depth-stencil. The product is
    // taken in 64 bits: 640 columns at scale 4 give 4096 * 640 * 16 = 41943040 bytes, or 40 MiB.
    return 4096ull * static_cast<u64>(std::max(columns, 0)) * static_cast<u64>(s) * static_cast<u64>(s);
}

bool hires_window_fits(int columns, int s, int limit, u64 budget, int kept, u64 kept_bytes) {
    // At most three windows may stay, since the new one needs the fourth entry.
    if (kept > HIRES_WINDOWS_MAX - 1) return false;
    // Both dimensions must fit the limit. With a limit of 16384, 1024 columns pass at scale 16
    // (16384) but fail at 17 (17408).
    if (limit > 0 && (limit < columns * s || limit < 512 * s)) return false;
    return budget == 0 || budget >= hires_window_bytes(columns, s) + kept_bytes;
}

HighResWindow* present_hires_window_alloc(int x0, int x1, u32 replace) {
    const int s = scale();
    int kept = 0;
    u64 kept_bytes = 0;
    // Windows marked in `replace` do not count against the budget or the entry limit, as they are
    // gone by the end of the call.
    for (int i = 0; i < w.count; ++i)
        if (!(replace >> i & 1)) ++kept, kept_bytes += hires_window_bytes(w.list[i].x1 - w.list[i].x0, s);
    if (!hires_window_fits(x1 - x0, s, gl_r.gl_max_dim, gl_r.gl_vram_budget, kept, kept_bytes)) return nullptr;
    gl_flush_wide_queue();  // the windows being replaced take their queued draws first

    const int pw = (x1 - x0) * s, ph = 512 * s;
    HighResWindow win{x0, x1, 0, 0, 0};
    // The new surface is made while the replaced windows still exist, because the seeding below
    // reads from them. A failure returns with the list unchanged.
    if (!gl_alloc_surface(pw, ph, 0, &win.texture, &win.renderbuffer, &win.framebuffer)) {
        if (!w.warned)
            std::printf("kelvane: GL high-resolution window %dx%d failed to allocate; that display presents at 1x\n",
                        pw, ph);
        w.warned = true;
        return nullptr;
    }

    // Seed from the VRAM surface, then from the windows it overlaps.
    const int v = std::max(gl_r.target_scale, 1);
    // Blits obey the scissor test, so a leftover scissor rectangle would cut the seeded picture.
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.target_fb);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, win.framebuffer);
    // The source is at the VRAM surface's scale v and the target at s, so at v = 1 and s = 4 each
    // pixel becomes a 4x4 block.
    gl.BlitFramebuffer(x0 * v, 0, x1 * v, 512 * v, 0, 0, pw, ph, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // Runs after the VRAM seed so that the sharper window pixels overwrite the enlarged ones.
    for (int i = 0; i < w.count; ++i) {
        const HighResWindow& old = w.list[i];
        // For a new window [0,448) and an old one [320,640) the shared columns are [320,448): they
        // are read from the old window's columns 0 to 128 and written at 320 to 448, all times s.
        const int a = std::max(x0, old.x0), b = std::min(x1, old.x1);
        if (a >= b) continue;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, old.framebuffer);
        gl.BlitFramebuffer((a - old.x0) * s, 0, (b - old.x0) * s, ph, (a - x0) * s, 0, (b - x0) * s, ph,
                           GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);

    int n = 0;
    // Packs the kept windows in place. n never passes i, so no entry is overwritten before it is
    // read, and the bits of `replace` still match the original indices.
    for (int i = 0; i < w.count; ++i) {
        if (replace >> i & 1)
            delete_window(w.list[i]);
        else
            w.list[n++] = w.list[i];
    }
    w.list[n] = win;
    w.count = n + 1;
    ++w.allocations;
    // The blits carried colour only, so the new window's stencil has to be built separately.
    gl_rebuild_mask_stencil_full(win.framebuffer, pw, ph);
    std::printf("kelvane: GL high-resolution window x=[%d,%d) at %dx: %dx%d (%llu MiB; %d tile%s)\n", x0, x1, s, pw,
                ph, static_cast<unsigned long long>(hires_window_bytes(x1 - x0, s) >> 20), w.count,
                w.count == 1 ? "" : "s");
    // Points into the shared list; a later placement can move or delete the entry, so the pointer
    // should not be kept across one.
    return &w.list[w.count - 1];
}

HighResWindow* present_hires_window_place(int x0, int x1) {
    if (!gl_r.gl_hires_window || !gl_renderer_active) return nullptr;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, 1024);
    if (x1 <= x0) return nullptr;
    // A window that already covers the range is returned without any GL work.
    for (int i = 0; i < w.count; ++i)
        if (w.list[i].x0 <= x0 && w.list[i].x1 >= x1) return &w.list[i];

    // Rounds outwards to multiples of 64: [330,650) becomes [320,704).
    const int a = x0 & ~63, b = std::min((x1 + 63) & ~63, 1024);
    int u0 = a, u1 = b, v0 = a, v1 = b;
    u32 all = 0, overlap = 0;
    for (int i = 0; i < w.count; ++i) {
        const HighResWindow& win = w.list[i];
        all |= 1u << i;
        // The union also spans gaps: windows [0,320) and [640,960) with a request for [320,384)
        // give [0,960).
        u0 = std::min(u0, win.x0), u1 = std::max(u1, win.x1);
        // Strict comparisons: a window that merely touches the range is not an overlap.
        if (win.x1 > a && win.x0 < b) {
            overlap |= 1u << i;
            v0 = std::min(v0, win.x0), v1 = std::max(v1, win.x1);
        }
    }
    if (HighResWindow* win = present_hires_window_alloc(u0, u1, all)) return win;
    // Falls back to merging just the overlapping windows. When all of them overlap, this would
    // repeat the request that just failed.
    if (overlap && overlap != all)
        if (HighResWindow* win = present_hires_window_alloc(v0, v1, overlap)) return win;
    // Last resort: a separate window beside all the others. With an empty list the first attempt
    // already asked for exactly this.
    if (w.count)
        if (HighResWindow* win = present_hires_window_alloc(a, b, 0)) return win;
    if (!w.warned)
        std::printf("kelvane: GL high-resolution window [%d,%d) at %dx does not fit beside %d tile%s (GPU limit %d, "
                    "%llu MiB budget); that display presents at 1x\n",
                    a, b, scale(), w.count, w.count == 1 ? "" : "s", gl_r.gl_max_dim,
                    static_cast<unsigned long long>(gl_r.gl_vram_budget >> 20));
    w.warned = true;
    return nullptr;
}

int present_hires_window_place(int x, int width, GLuint* texture, GLuint* framebuffer, int* window_x,
                               int* window_w) {
    // The outputs are written only on success; on 0 they keep the caller's values.
    const HighResWindow* win = present_hires_window_place(x, x + width);
    if (!win) return 0;
    *texture = win->texture;
    *framebuffer = win->framebuffer;
    *window_x = win->x0;
    *window_w = win->x1 - win->x0;
    return 1;
}

int present_hires_window_place_display(int x, int width) {
    // The context is taken first, then pending draws and uploads are pushed out, because a new
    // window is seeded from the VRAM surface.
    render_sync_point("present_oversize");
    if (!gl_r.gl_hires_window || !gl_renderer_active) return 0;
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    return present_hires_window_place(x, x + width) ? 1 : 0;
}

int present_hires_window_count() { return w.count; }

const HighResWindow* present_hires_window(int index) {
    return index >= 0 && index < w.count ? &w.list[index] : nullptr;
}

void present_hires_windows_release() {
    gl_wide_queue_discard();
    // Without the loaded GL entry points only the records are cleared, with no GL call.
    if (gl.DeleteTextures)
        for (int i = 0; i < w.count; ++i) delete_window(w.list[i]);
    // Also clears `warned`, so the failure messages can appear again afterwards.
    w = Windows{};
}
