// Render passes on the OpenGL renderer: whether a pass can run, its begin
// (rectangle checks, backups of the pass rectangle on the GPU and the CPU,
// the generation it fills) and its end (the pass image stored, VRAM and the
// renderer's coherence state put back, optionally verified), local views and
// the diagnostics getters.
#include "config/env_switch.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_wide.h"
#include "gl/hd_textures.h"
#include "gl/pass/pass_internal.h"
#include "gl/present/present_blend.h"
#include "framegen/stereo.h"
#include "gl/thread/render_thread.h"
#include "gpu/display.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Shared by the pass code: the running pass with its rectangle, the diagnostics being filled and
// the creation counter.
PassState pass_state;

namespace {

// What drawing changes of the renderer's VRAM coherence state.
struct CoherenceSnapshot {
    // A field added here must also go into coherence_save and coherence_restore, or drawing in a
    // pass would leave it changed afterwards.
    GlGrowRect resolve_rect, readback_rect;
    bool readback_needed = false;
    u64 present_dirty_tiles[32] = {};
    u64 fill_count = 0, copy_count = 0;
    VramDirtyList dirty{};
};

// What a pass overwrites, with the key that tells where it came from. valid means the contents
// were put back and still stand for VRAM, so the next begin may reuse them; it is false while
// fresh backups are in use and after a kept view.
struct Backups {
    PassSurface colour, raw, wide;
    u16* cpu = nullptr;
    // The capacity of cpu in pixels, which grows when a larger rectangle comes and does not
    // shrink.
    u64 cpu_pixels = 0;
    PassRect key;
    s32 key_scale = 0;
    GLuint key_wide = 0;
    bool valid = false;
    CoherenceSnapshot state;
};

// Index 0 holds the readback from before the pass and index 1 the one from after the put-back.
// result is 1 until a comparison finds a difference.
struct Verify {
    u8* colour[2] = {};
    u64 colour_size[2] = {};
    u16* raw[2] = {};
    u64 raw_size[2] = {};
    u64 cpu_hash = 0;
    s32 result = 1;
};

// The switches at -1 are read from the environment on first use and then kept, so a later change
// of the variable has no effect until pass_gl_reset.
struct PassGl {
    int refuse = -1;  // -1 unread
    bool refuse_printed = false;
    int verify = -1;  // -1 unread
    int flip_shown = 0;
    u32 fbo_at_begin = 0;
    u64 reused = 0, local_views = 0;
    std::string dump_path;
    int dump_count = 0;
    PassBeginDiag last;  // the last begin's record
};
PassGl pg;
Backups bk;
Verify vf;

int refuse_switch() {
    if (pg.refuse < 0) {
        pg.refuse = env_rule_apply(EnvRule::OnUnlessEmptyOrLeadingZero, env_raw("PSX_RENDER_PASS_REFUSE")) ? 1 : 0;
        if (pg.refuse && !pg.refuse_printed) {
            std::fputs("kelvane: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n", stderr);
            pg.refuse_printed = true;
        }
    }
    return pg.refuse;
}

bool verify_on() {
    if (pg.verify < 0)
        pg.verify = env_rule_apply(EnvRule::OnUnlessEmptyOrLeadingZero, env_raw("PSX_RENDER_PASS_VERIFY")) ? 1 : 0;
    return pg.verify != 0;
}

// 0 when a plain pass can run, otherwise a code; the first group that applies wins.
int unavailable_now() {
    // Read ahead of the checks so the switch is settled, and its notice printed, even when the
    // first check already returns.
    const int refuse = refuse_switch();
    // Written as a negated comparison so that a NaN rate is refused as well as zero and negative
    // ones.
    if (!gl_r.context || !gl_r.gl_ready || !gl_blend.on || gl_blend.held || gl_blend.flip_source != 1 ||
        !(gl_blend.guest_hz > 0.0))
        return 1;
    if (gl_hd_cpu_authoritative() || (gl_r.dual_raster && !render_pass_override()) || refuse || gl_r.gl_hires_window)
        return 2;
    // No frame captured since the blending settings last changed.
    if (gl_blend_history.count == 0) return 6;
    return 0;
}

// Sends out both draw batches and then uploads dirty VRAM. The begin calls it before the backups
// and the ends before the put-back, so queued drawing falls on its own side of the pass. The site
// numbers only feed the flush counters.
void flush_and_upload(int site_flat, int site_textured) {
    gl_count_flush_site(1, site_flat);
    gl_flush_flat_batch();
    gl_count_flush_site(0, site_textured);
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
}

CoherenceSnapshot coherence_save() {
    CoherenceSnapshot c;
    c.resolve_rect = gl_r.resolve_rect;
    c.readback_rect = gl_r.readback_rect;
    c.readback_needed = gl_r.readback_needed;
    std::memcpy(c.present_dirty_tiles, gl_r.present_dirty_tiles, sizeof c.present_dirty_tiles);
    c.fill_count = gl_r.fill_count;
    c.copy_count = gl_r.copy_count;
    c.dirty = vram_dirty_list;
    return c;
}

void coherence_restore(const CoherenceSnapshot& c) {
    gl_r.resolve_rect = c.resolve_rect;
    gl_r.readback_rect = c.readback_rect;
    gl_r.readback_needed = c.readback_needed;
    std::memcpy(gl_r.present_dirty_tiles, c.present_dirty_tiles, sizeof c.present_dirty_tiles);
    gl_r.fill_count = c.fill_count;
    gl_r.copy_count = c.copy_count;
    vram_dirty_list = c.dirty;
}

// The whole CPU VRAM as 131,072 64-bit words.
u64 vram_hash() {
    // Without a CPU copy both hashes of a verification are 0 and compare equal.
    if (!gl_state.vram_cpu) return 0;
    u64 h = 0x14650fb0739d0383ull;
    const u8* bytes = reinterpret_cast<const u8*>(gl_state.vram_cpu);
    // 131,072 words of 8 bytes are 1,048,576 bytes, which is 1024 by 512 pixels of 16 bits.
    for (int i = 0; i < 131072; ++i) {
        u64 word;
        std::memcpy(&word, bytes + i * 8, 8);
        // Multiplying after each XOR makes the result depend on the order of the words, so swapped
        // pixels are noticed too.
        h = (h ^ word) * 0x100000001b3ull;
    }
    return h;
}

// Publishes the record of a refused begin for pass_begin_diag and returns the 0 that the begin
// hands on.
int refuse_begin(const char* reason) {
    pass_state.diag.reason = reason;
    pg.last = pass_state.diag;
    return 0;
}

// Copies the rectangle from the scaled target, the native framebuffer, the wide surface if there
// is one, and CPU VRAM. d.resource is set ahead of the steps that can fail, so on false it names
// the one that did.
bool take_backups(int x, int y, int w, int h) {
    const int s = gl_r.target_scale;
    PassBeginDiag& d = pass_state.diag;
    // Cleared first, because a failure half way leaves old and new contents mixed.
    bk.valid = false;
    d.resource = "backup_hr";
    if (!pass_framebuffer(bk.colour, true, w * s, h * s, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE)) return false;
    d.resource = "backup_raw";
    if (!pass_framebuffer(bk.raw, false, w, h, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT)) return false;
    pass_blit(gl_r.target_fb, bk.colour.framebuffer, x * s, y * s, 0, 0, w * s, h * s,
              GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    pass_blit(gl_r.native_fb, bk.raw.framebuffer, x, y, 0, 0, w, h, GL_COLOR_BUFFER_BIT);
    // The native-wide surface shown at x: its rows of the rectangle, over
    // the whole width.
    bk.key_wide = pass_wide_framebuffer(x);
    if (bk.key_wide) {
        // A surface 426 wide at scale 2 with 240 rows needs a backup of 852 by 480.
        const int width = gl_wide_surface_width() * s;
        d.resource = "backup_wide";
        if (!pass_framebuffer(bk.wide, true, width, h * s, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE)) return false;
        pass_blit(bk.key_wide, bk.wide.framebuffer, 0, y * s, 0, 0, width, h * s,
                  GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    const u64 pixels = static_cast<u64>(w) * h;
    if (bk.cpu_pixels < pixels) {
        // Freed and allocated anew rather than resized, as the old pixels are not needed. A failed
        // allocation sets the capacity to 0, so the next begin tries again.
        std::free(bk.cpu);
        bk.cpu = static_cast<u16*>(std::malloc(pixels * sizeof(u16)));
        bk.cpu_pixels = bk.cpu ? pixels : 0;
        if (!bk.cpu) {
            d.resource = "backup_cpu";
            return false;
        }
    }
    // CPU VRAM has 1024 pixels a row while the backup is packed at w: the rectangle at x 320, y 2
    // starts at pixel 2368 of VRAM and at 0 of the backup.
    if (gl_state.vram_cpu)
        for (int r = 0; r < h; ++r)
            std::memcpy(bk.cpu + static_cast<u64>(r) * w, gl_state.vram_cpu + (y + r) * 1024 + x, w * sizeof(u16));
    bk.state = coherence_save();
    bk.key = {x, y, w, h};
    bk.key_scale = s;
    d.resource = nullptr;
    return true;
}

// Compares place, scale and wide surface, not pixels; that VRAM has not changed since is for the
// caller's reuse flag to assure.
bool backups_match(int x, int y, int w, int h) {
    return bk.valid && bk.key.x == x && bk.key.y == y && bk.key.w == w && bk.key.h == h &&
           bk.key_scale == gl_r.target_scale && bk.key_wide == pass_wide_framebuffer(x);
}

}  // namespace

// ---- availability ----

int pass_refuse_switch() { return refuse_switch(); }

int pass_unavailable() {
    render_sync_point("pass_unavailable");
    return unavailable_now();
}

int pass_ready() {
    render_sync_point("pass_ready");
    return !unavailable_now();
}

// Local views need dual raster on, where plain passes refuse it without the override, and they do
// not depend on the blending state.
int local_view_unavailable() {
    const int refuse = refuse_switch();
    if (!gl_r.context || !gl_r.gl_ready || !gl_r.target_fb || gpu_display_is_24bit()) return 1;
    if (refuse || !gl_r.dual_raster || gl_r.gl_hires_window) return 2;
    return 0;
}

int pass_force_refuse(int on) {
    render_sync_point("pass_force_refuse");
    pg.refuse = on ? 1 : 0;
    return pg.refuse;
}

// Copied into a generation when it opens, so those already open keep their value.
int pass_set_flip_shown(int on) {
    render_sync_point("pass_set_flip_shown");
    pg.flip_shown = on ? 1 : 0;
    return pg.flip_shown;
}

// ---- begin ----

int pass_gl_begin(int x, int y, int w, int h, int open_generation, int frames, int reuse, int kind) {
    PassBeginDiag& d = pass_state.diag;
    // Filled in before the checks so that a refusal also leaves a full record of what the begin
    // saw.
    d = PassBeginDiag{};
    d.status = kind == PASS_KIND_LOCAL_VIEW ? local_view_unavailable()
               : kind == PASS_KIND_STEREO   ? stereo_unavailable()
                                            : unavailable_now();
    d.active = pass_state.active;
    d.open_gen = open_generation != 0;
    d.hr_scale = gl_r.target_scale;
    d.out_scale = gl_state.requested_scale;
    d.source_path = gl_blend_history.native_wide ? 1 : 0;
    d.capture_w = gl_blend_history.source_w;
    d.capture_h = gl_blend_history.source_h;
    int g = pass_generation_filling();
    // A plain pass that opens a generation picks a new slot, leaving out the shown one; other
    // passes look at the slot being filled.
    if (kind == PASS_KIND_PLAIN && open_generation) {
        u32 mask = 0;
        u64 ids[PASS_GENERATIONS];
        for (int i = 0; i < PASS_GENERATIONS; ++i) {
            mask |= pass_generation(i)->valid ? 1u << i : 0u;
            ids[i] = pass_generation(i)->id;
        }
        g = pass_pick_generation_slot(pass_generation_shown(), mask, ids);
    }
    d.generation = g;
    if (const PassGeneration* rec = pass_generation(g)) {
        d.valid = rec->valid;
        d.promoted = rec->promoted;
        d.generation_rect[0] = rec->capture_x;
        d.generation_rect[1] = rec->capture_y;
        d.generation_rect[2] = rec->capture_w;
        d.generation_rect[3] = rec->capture_h;
    }
    // Up to the rectangle check a refusal has flushed nothing and changed no generation or backup.
    if (d.status != 0) return refuse_begin("gl_status");
    if (pass_state.active) return refuse_begin("gl_active");
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > 1024 || y + h > 512) return refuse_begin("rect_range");

    // pass_fbo_creations() minus this value tells how many objects were made since the last begin
    // that passed the first checks.
    pg.fbo_at_begin = pass_state.fbo_creations;
    flush_and_upload(8429, 8430);
    const int s = gl_r.target_scale;
    const int wide = gl_blend_history.native_wide && pass_wide_framebuffer(x) != 0;
    // The renderer keeps no present crop: the capture is the pass rectangle.
    const PassRect rect{x, y, w, h};
    const PassRect capture = rect;
    d.wide = wide;
    d.requested_w = s * (wide ? gl_wide_surface_width() : capture.w);
    d.requested_h = s * capture.h;

    if (kind == PASS_KIND_STEREO) {
        stereo_stage_rect(x, y, w, h);
    } else if (kind == PASS_KIND_PLAIN && open_generation) {
        // The images must have the size of the last frame in the blend history. A 320x240
        // rectangle at scale 4 without a wide surface asks for 1280x960.
        if (d.requested_w != d.capture_w || d.requested_h != d.capture_h) return refuse_begin("capture_size");
        if (!pass_generation_open(g, capture, rect, d.requested_w, d.requested_h, wide, frames, pg.flip_shown))
            return refuse_begin("generation_reserve");
        // Making textures leaves a resource name behind even on success, and with reused backups
        // nothing later would clear it.
        d.resource = nullptr;
    } else if (kind == PASS_KIND_PLAIN) {
        const PassGeneration* rec = pass_generation(g);
        // A further pass must draw the very rectangle its generation was opened with, and before
        // that generation is promoted.
        if (!rec || !rec->valid || rec->promoted || rec->pass_x != x || rec->pass_y != y || rec->pass_w != w ||
            rec->pass_h != h)
            return refuse_begin("generation_state");
    }

    // Skips the copies altogether; the coherence state of the earlier begin is kept along with the
    // pixels.
    if (reuse && backups_match(x, y, w, h)) {
        ++pg.reused;
    } else if (!take_backups(x, y, w, h)) {
        const char* resource = d.resource;
        return refuse_begin(resource);
    }

    pass_state.rect = rect;
    if (verify_on()) {
        pass_readback_buffer(&vf.colour[0], &vf.colour_size[0], &vf.raw[0], &vf.raw_size[0]);
        vf.cpu_hash = vram_hash();
    }
    pass_journal_begin();
    // Set after the last step that can refuse, so an active pass has its rectangle, backups and
    // journal.
    pass_state.active = 1;
    pass_state.local_view = kind == PASS_KIND_LOCAL_VIEW;
    pg.last = d;
    return 1;
}

int pass_begin(int x, int y, int w, int h, int open_generation, int frames, int reuse) {
    render_sync_point("pass_begin");
    return pass_gl_begin(x, y, w, h, open_generation, frames, reuse, PASS_KIND_PLAIN);
}

int local_view_begin(int x, int y, int w, int h) {
    render_sync_point("local_view_begin");
    return pass_gl_begin(x, y, w, h, 0, 0, 0, PASS_KIND_LOCAL_VIEW);
}

int stereo_begin(int x, int y, int w, int h, int reuse) {
    render_sync_point("stereo_begin");
    return pass_gl_begin(x, y, w, h, 0, 0, reuse, PASS_KIND_STEREO);
}

// ---- end ----

int pass_gl_end(int keep) {
    // With no pass running, a plain end counts as done, but there is nothing to keep.
    if (!pass_state.active) return !keep;
    const PassRect r = pass_state.rect;
    const int s = gl_r.target_scale;
    // Runs ahead of the blits so that, inside the pass rectangle, the backups are written last.
    pass_journal_put_back();
    // keep leaves the drawn colour in the scaled target and wide surface; stencil, native
    // framebuffer and CPU VRAM go back in either case.
    pass_blit(bk.colour.framebuffer, gl_r.target_fb, 0, 0, r.x * s, r.y * s, r.w * s, r.h * s,
              keep ? GL_STENCIL_BUFFER_BIT : GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    pass_blit(bk.raw.framebuffer, gl_r.native_fb, 0, 0, r.x, r.y, r.w, r.h, GL_COLOR_BUFFER_BIT);
    // The native-wide rows, while the surface backed up is still the one at
    // x (a width change remakes the surfaces).
    const int width = gl_wide_surface_width();
    if (bk.key_wide && pass_wide_framebuffer(r.x) == bk.key_wide && bk.wide.w == width * s && bk.wide.h == r.h * s) {
        pass_blit(bk.wide.framebuffer, bk.key_wide, 0, 0, 0, r.y * s, width * s, r.h * s,
                  keep ? GL_STENCIL_BUFFER_BIT : GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        gl_wide_dirty_union(gl_wide_slot_of(bk.key_wide), 0, std::max(r.y, 0), width, std::min(r.y + r.h, 512));
    }
    if (gl_state.vram_cpu)
        for (int row = 0; row < r.h; ++row)
            std::memcpy(gl_state.vram_cpu + (r.y + row) * 1024 + r.x, bk.cpu + static_cast<u64>(row) * r.w,
                        r.w * sizeof(u16));
    // Overwrites what drawing and the put-back marked, so the tiles of a kept view have to be
    // marked after it.
    coherence_restore(bk.state);
    pass_state.active = 0;
    pass_state.local_view = 0;
    // After a full put-back VRAM equals the backups again; after a kept view it does not, and the
    // next begin must copy afresh.
    bk.valid = !keep;
    if (keep) {
        // The bounds are inclusive: x 0 with width 320 ends at 319.
        gl_mark_present_tiles(r.x, r.y, r.x + r.w - 1, r.y + r.h - 1);
        vf.result = 1;
        return 1;
    }
    if (verify_on()) {
        pass_readback_buffer(&vf.colour[1], &vf.colour_size[1], &vf.raw[1], &vf.raw_size[1]);
        // For 320x240 at scale 2 that is 1,228,800 bytes of colour and 153,600 of raw pixels. A
        // missing readback buffer counts as a difference.
        const u64 colour_bytes = u64(r.w) * r.h * s * s * 4, raw_bytes = u64(r.w) * r.h * 2;
        if (!vf.colour[0] || !vf.colour[1] || !vf.raw[0] || !vf.raw[1] ||
            std::memcmp(vf.colour[0], vf.colour[1], colour_bytes) != 0 ||
            std::memcmp(vf.raw[0], vf.raw[1], raw_bytes) != 0)
            vf.result = 0;
        else
            vf.result = vram_hash() == vf.cpu_hash;
    }
    return 1;
}

void pass_end(u32 alpha_q16, int ok) {
    render_sync_point("pass_end");
    if (!pass_state.active) return;
    // Draws still queued would miss the image stored next and land on VRAM after it was put back.
    // Phase 0 is not stored, since image 0 of the generation already holds it.
    flush_and_upload(8648, 8648);
    // An image that cannot be stored is dropped; the pass still counts.
    if (ok && alpha_q16 != 0 && !pass_state.local_view) pass_generation_store(alpha_q16);
    // Follows the store, because it overwrites the pass's pixels.
    pass_gl_end(0);
}

int local_view_end(int ok) {
    render_sync_point("local_view_end");
    // A plain or stereo pass is not ended here and stays active.
    if (!pass_state.active || !pass_state.local_view) return 0;
    flush_and_upload(8628, 8628);
    // ok is passed as keep: a good view stays on the scaled target, a failed one is undone.
    pass_gl_end(ok);
    if (ok) ++pg.local_views;
    return 1;
}

int pass_gl_active() { return pass_state.active; }
int pass_gl_local_view() { return pass_state.local_view; }
void pass_gl_rect(int* x, int* y, int* w, int* h) {
    if (x) *x = pass_state.rect.x;
    if (y) *y = pass_state.rect.y;
    if (w) *w = pass_state.rect.w;
    if (h) *h = pass_state.rect.h;
}

// ---- getters ----

void pass_begin_diag(PassBeginDiag* out) {
    render_sync_point("pass_begin_diag");
    if (out) *out = pg.last;
}

int pass_verify_vram() {
    render_sync_point("pass_verify_vram");
    return vf.result;
}

u64 pass_backups_reused() {
    render_sync_point("pass_backups_reused");
    return pg.reused;
}

u32 pass_fbo_creations() { return pass_state.fbo_creations; }
u32 pass_fbo_creations_at_begin() { return pg.fbo_at_begin; }

// Arms the dump for the next count promoted generations, with the path cut to 399 characters. A
// count of zero or less, or a null or empty path, disarms it.
int pass_dump_arm(const char* path, int count) {
    render_sync_point("pass_dump_arm");
    if (count > 0 && path && *path) {
        pg.dump_path.assign(path, std::min<size_t>(std::strlen(path), 399));
        pg.dump_count = count;
    } else {
        pg.dump_count = 0;
    }
    return pg.dump_count;
}
int pass_dump_armed() { return pg.dump_count; }
// The pointer holds until the path is next assigned or the state is reset.
const char* pass_dump_path() { return pg.dump_path.c_str(); }
void pass_dump_used() {
    if (pg.dump_count > 0) --pg.dump_count;
}

// ---- life ----

void pass_gl_release() {
    pass_journal_release_surfaces();
    pass_surface_delete(bk.colour);
    pass_surface_delete(bk.raw);
    pass_surface_delete(bk.wide);
    // The surfaces are gone, so a begin with reuse must not match them. The CPU buffer stays
    // allocated until pass_gl_reset.
    bk.valid = false;
    pass_generations_release();
    stereo_gl_release();
    pass_state.active = 0;
    pass_state.local_view = 0;
}

void pass_gl_reset() {
    // Must come first: the assignments below would lose the surface names and pointers before they
    // were deleted or freed.
    pass_gl_release();
    pass_journal_free();
    pass_journal_reset_counters();
    std::free(bk.cpu);
    bk = Backups{};
    for (int i = 0; i < 2; ++i) {
        std::free(vf.colour[i]);
        std::free(vf.raw[i]);
    }
    vf = Verify{};
    // Puts the switches back to unread, so the environment is consulted again and a forced refusal
    // ends.
    pg = PassGl{};
    pass_state = PassState{};
    pass_test_refuse_framebuffers(0);
}
