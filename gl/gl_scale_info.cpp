/*
 * Answers diagnostic queries from the renderer's live state. The scale and mirror records are
 * copied from settings and rectangles already held, while the peek and the comparison read the GL
 * surface itself and then add the area they read to the readback rectangle.
 */
#include "gl/gl_scale_info.h"

#include "gl/gl_internal.h"
#include "gl/gl_peek.h"
#include "gl/present/present_stage.h"
#include "gl/thread/render_thread.h"

#include <algorithm>
#include <new>
#include <vector>

// A known limit decides alone and the budget is ignored: 8192 gives 16. Otherwise levels are tried
// downwards; with 2 GiB, level 23 needs 2116 MiB and 22 needs 1936, so 22 is returned. Level 1 is
// the floor even when the budget is smaller than its 4 MiB.
s32 scale_info_max_scale(s32 limit, u64 budget) {
    if (limit > 0) return limit >= 1024 ? std::min(limit / 512, 32) : 1;
    constexpr u64 kMiB = 1024ull * 1024ull;
    if (budget == 0 || budget >= 4096 * kMiB) return 32;
    for (s32 l = 32; l > 1; --l)
        if (static_cast<u64>(l) * l * 4 * kMiB <= budget) return l;
    return 1;
}

int scale_info(ScaleInfo* out) {
    if (!out || !gl_r.gl_ready) return 0;
    *out = ScaleInfo{};
    out->alloc_scale = gl_r.target_scale;
    out->max_dim = gl_r.gl_max_dim;
    out->max_scale = scale_info_max_scale(gl_r.gl_max_dim, gl_r.gl_vram_budget);
    out->clamp_reason = gl_r.gl_clamp_reason;
    out->alloc_retries = gl_r.gl_alloc_retries;
    out->budget_mib = static_cast<s32>(gl_r.gl_vram_budget >> 20);
    out->fbo_w = 1024 * gl_r.target_scale;
    out->fbo_h = 512 * gl_r.target_scale;
    out->windowed = gl_r.gl_hires_window ? 1 : 0;
    return 1;
}

void diag(GlMirrorDiag* out) {
    if (!out) return;
    *out = GlMirrorDiag{};
    out->gpu_dirty = gl_r.readback_needed ? 1 : 0;
    // Valid entries are folded into one bounding box. With none, the box keeps its initial bounds,
    // so pending_count tells whether the corners mean anything.
    GlGrowRect pending;
    for (int i = 0; i < vram_dirty_list.count; ++i) {
        const VramDirtyRect& r = vram_dirty_list.rects[i];
        if (!r.valid) continue;
        ++out->pending_count;
        pending.grow(r.x0, r.y0, r.x1, r.y1);
    }
    out->pending_x0 = pending.x0;
    out->pending_y0 = pending.y0;
    out->pending_x1 = pending.x1;
    out->pending_y1 = pending.y1;
    const GlGrowRect& pack = gl_r.readback_rect;
    out->pack_valid = pack.empty() ? 0 : 1;
    out->pack_x0 = pack.x0;
    out->pack_y0 = pack.y0;
    out->pack_x1 = pack.x1;
    out->pack_y1 = pack.y1;
}

int fbo_peek(int x, int y, int w, int h, u16* out) {
    // The caller reads the pixels on return: the context comes here first.
    render_sync_point("fbo_peek");
    if (!out || !gl_r.gl_ready || !gl_renderer_active || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > 1024 ||
        y + h > 512)
        return 0;
    if (!gl_fbo_read_logged(x, y, w, h, out, COH_PEEK)) return 0;
    // The readback rectangle has inclusive corners, hence the minus 1: x 0 with w 16 adds columns
    // 0..15. A failed read leaves it alone.
    gl_r.readback_rect.grow(x, y, x + w - 1, y + h - 1);
    gl_r.readback_needed = true;
    return 1;
}

int vram_diff(VramDiffResult* out) {
    if (!out || !gl_r.gl_ready || !gl_renderer_active || !gl_state.vram_cpu) return 0;
    std::vector<u16> surface;
    try {
        surface.resize(1024 * 512);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!gl_fbo_read_logged(0, 0, 1024, 512, surface.data(), COH_DIFF)) return 0;
    *out = VramDiffResult{};
    // The bounds start inside out, so the first mismatch sets all four.
    out->min_x = 1024;
    out->min_y = 512;
    out->max_x = out->max_y = -1;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 1024; ++x) {
            const u16 g = surface[static_cast<size_t>(y) * 1024 + x];
            const u16 c = gl_state.vram_cpu[static_cast<size_t>(y) * 1024 + x];
            if (g == c) continue;
            // Tested before the count goes up, so mismatches 0, 977, 1954 and so on are sampled
            // until eight are held, the last being number 6839.
            if (out->mismatches % 977 == 0 && out->samples < 8) {
                out->sample_x[out->samples] = x;
                out->sample_y[out->samples] = y;
                out->sample_gl[out->samples] = g;
                out->sample_cpu[out->samples] = c;
                ++out->samples;
            }
            ++out->mismatches;
            out->min_x = std::min(out->min_x, x);
            out->min_y = std::min(out->min_y, y);
            out->max_x = std::max(out->max_x, x);
            out->max_y = std::max(out->max_y, y);
        }
    gl_r.readback_rect.grow(0, 0, 1023, 511);
    gl_r.readback_needed = true;
    return 1;
}

int read_display_hires(int x, int y, int w, int h, u32* out, int capacity, int* out_w, int* out_h) {
    const int s = gl_hires_read_scale();
    // The row pitch is passed in bytes, four per pixel: 320 columns at scale 4 give 5120.
    return gl_read_hires_rect(x, y, w, h, out, w * s * 4, capacity, out_w, out_h);
}
