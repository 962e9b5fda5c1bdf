// Generations of pass images: one game frame's set of pictures, each drawn at
// a phase of the frame interval and kept in a texture. Image 0 is the frame
// on screen when the generation opened; passes add images in phase order.
// The present path promotes a finished generation and shows it.
#include "gl/gl_internal.h"
#include "gl/gl_options.h"
#include "gl/raster/gl_route.h"
#include "gl/raster/gl_wide.h"
#include "gl/pass/pass_internal.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "core/clock/clock.h"
#include "core/cpu/vblank.h"
#include "framegen/pass_plan.h"
#include "gl/png_writer.h"
#include "gl/present/present_blend.h"
#include "gpu/ws.h"

#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

namespace {

// A fixed set of slots, each a record in rec with its GL textures beside it in the same row. A
// slot's textures outlive its record: reopening clears the record but leaves the textures for the
// next images, so tex_count (textures allocated) can exceed the record's count (images stored).
// tex_w and tex_h hold the one size shared by a slot's textures.
struct Generations {
    PassGeneration rec[PASS_GENERATIONS];
    GLuint textures[PASS_GENERATIONS][PASS_GENERATION_IMAGES] = {};
    u32 tex_count[PASS_GENERATIONS] = {}, tex_w[PASS_GENERATIONS] = {}, tex_h[PASS_GENERATIONS] = {};
    // Slot indices, -1 for none. The setters store -1 for an index out of range, so these can be
    // used as array indices once they are found not negative.
    int shown = -1, pending = -1, filling = -1;
    u64 counter = 0;  // ids handed out
    u64 promotions = 0, unmatched_flips = 0;
    u64 dump_sequence = 0;
};
Generations gen;

bool in_range(int g) { return g >= 0 && g < PASS_GENERATIONS; }

// Leaves tex_w and tex_h as they are; the callers set them afterwards.
void delete_textures(int g) {
    for (GLuint& t : gen.textures[g]) {
        if (t && gl.DeleteTextures) gl.DeleteTextures(1, &t);
        t = 0;
    }
    gen.tex_count[g] = 0;
}

}  // namespace

PassGeneration* pass_generation(int g) { return in_range(g) ? &gen.rec[g] : nullptr; }

// The bound is the number of textures allocated, not of images stored, so an index past the
// record's count can still yield a texture. 0 stands for no image.
GLuint pass_generation_image(int g, int image) {
    if (!in_range(g) || image < 0 || image >= static_cast<int>(gen.tex_count[g])) return 0;
    return gen.textures[g][image];
}

int pass_generation_shown() { return gen.shown; }
void pass_generation_set_shown(int g) { gen.shown = in_range(g) ? g : -1; }
int pass_generation_pending() { return gen.pending; }
void pass_generation_set_pending(int g) { gen.pending = in_range(g) ? g : -1; }
int pass_generation_filling() { return gen.filling; }
void pass_generation_set_filling(int g) { gen.filling = in_range(g) ? g : -1; }

// Takes the first slot whose valid bit is clear, otherwise the valid one with the lowest id, which
// is the one opened longest ago. Of two valid slots with ids 7 and 5, the one with 5 is reused.
// The slot in exclude is passed over in both loops, so the generation on screen is not
// overwritten; -1 comes back when no other slot exists.
int pass_pick_generation_slot(int exclude, u32 valid_mask, const u64 ids[PASS_GENERATIONS]) {
    for (int g = 0; g < PASS_GENERATIONS; ++g)
        if (g != exclude && !(valid_mask >> g & 1)) return g;
    int best = -1;
    for (int g = 0; g < PASS_GENERATIONS; ++g)
        if (g != exclude && (best < 0 || ids[g] < ids[best])) best = g;
    return best;
}

// Images one slot may hold within a budget of 2^28 bytes at 12 bytes a pixel. 1920x1080 needs
// 24,883,200 bytes an image, so the budget gives 10; 8192x8192 gives 0, and no generation can be
// opened at that size. A size of zero or less gets the full limit here and is turned down by
// pass_generation_texture.
int pass_generation_slot_cap(int w, int h) {
    const s64 bytes = s64{w} * s64{h} * 12;
    if (bytes <= 0) return PASS_GENERATION_IMAGES;
    const s64 cap = (s64{1} << 28) / bytes;
    return cap < PASS_GENERATION_IMAGES ? static_cast<int>(cap) : PASS_GENERATION_IMAGES;
}

// Makes sure slot g owns at least n textures of w by h and returns 1 if so. Existing ones are kept
// when the size is unchanged; a new size deletes them first, since a slot has one size. If an
// allocation fails, the textures made before it stay in the slot and are counted, so a later call
// goes on from there.
int pass_generation_texture(int g, int n, int w, int h) {
    if (!in_range(g)) return 0;
    PassBeginDiag& d = pass_state.diag;
    if (n > PASS_GENERATION_IMAGES || n > pass_generation_slot_cap(w, h)) {
        d.resource = "generation_slot_cap";
        return 0;
    }
    if (gen.tex_w[g] != static_cast<u32>(w) || gen.tex_h[g] != static_cast<u32>(h)) {
        delete_textures(g);
        gen.tex_w[g] = static_cast<u32>(w);
        gen.tex_h[g] = static_cast<u32>(h);
    }
    while (static_cast<int>(gen.tex_count[g]) < n) {
        d.resource = "generation_texture";
        // Taken before the allocation so the record can tell an error left from earlier GL calls
        // from one the allocation raised.
        d.gl_error_before = pass_take_gl_error();
        // A size GL could not take is not tried at all and is recorded as GL_INVALID_VALUE. A
        // gl_max_dim of 0 turns the upper check off.
        const bool beyond = w <= 0 || h <= 0 || (gl_r.gl_max_dim > 0 && (w > gl_r.gl_max_dim || h > gl_r.gl_max_dim));
        const GLuint t = beyond ? 0 : gl_alloc_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
        if (t) gl.BindTexture(GL_TEXTURE_2D, 0);
        d.gl_error = beyond ? GL_INVALID_VALUE : pass_take_gl_error();
        // An error counts as failure even when a texture name came back; the name is deleted here
        // because no slot holds it yet.
        if (!t || d.gl_error != GL_NO_ERROR) {
            if (t) gl.DeleteTextures(1, &t);
            return 0;
        }
        gen.textures[g][gen.tex_count[g]++] = t;
        // Image textures go into this counter too, so pass_fbo_creations() also rises when a slot
        // grows.
        ++pass_state.fbo_creations;
    }
    return 1;
}

void pass_capture_display(GLuint texture, const PassGeneration& g) {
    if (!texture || !gl.CopyTexSubImage2D) return;
    const int s = gl_r.target_scale;
    gl_flush_wide_queue();
    if (g.wide) {
        // Native-wide captures copy the wide surface's rows; without such a
        // surface nothing is copied.
        const GLuint wide = pass_wide_framebuffer(g.capture_x);
        if (!wide) return;
        // Native pixels, scaled by s where they are used. A width of 426 with a margin of 53
        // leaves an inner width of 320.
        const int width = gl_wide_surface_width(), margin = gl_wide_side_extension(), inner = width - 2 * margin;
        const bool threaded = render_thread_is_current();
        const int span = threaded ? render_wide_state().wide_span : gpu_ws_wide_span();
        const int tags = threaded ? render_wide_state().hud_tags_active : gpu_ws_hud_tags_active();
        // The centre is refreshed from VRAM just under these conditions; otherwise the wide
        // surface is copied as it stands.
        if (get_wide_fast() && span <= 0 && !tags && !gl_wide_window_on() && inner > 0) {
            // The centre of the surface is the 4:3 display: taken from VRAM.
            const int y0 = g.capture_y, y1 = g.capture_y + g.capture_h;
            gl_wide_dirty_union(gl_wide_slot_of(wide), std::max(0, margin), std::max(0, y0),
                                std::min(margin + inner, width), std::min(y1, 512));
            // glBlitFramebuffer is clipped by the scissor box, which would cut the centre short.
            gl.Disable(GL_SCISSOR_TEST);
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.target_fb);
            gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, wide);
            // Source and destination have the same size, so pixels move one to one. With scale 2,
            // margin 53, inner 320 and capture_x 0, columns 0 to 640 land on 106 to 746.
            gl.BlitFramebuffer(g.capture_x * s, y0 * s, (g.capture_x + inner) * s, y1 * s, margin * s, y0 * s,
                               (margin + inner) * s, y1 * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        }
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, wide);
        gl.BindTexture(GL_TEXTURE_2D, texture);
        // The texture was made for the width at the opening.
        gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, g.capture_y * s, std::min(width * s, g.requested_w),
                             g.capture_h * s);
    } else {
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.target_fb);
        gl.BindTexture(GL_TEXTURE_2D, texture);
        gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, g.capture_x * s, g.capture_y * s, g.capture_w * s,
                             g.capture_h * s);
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

// Counts allocated textures, including those no stored image uses, at 4 bytes a texel for
// GL_RGBA8. Three textures of 640x480 give 3,686,400 bytes. bytes may be null.
u32 pass_image_textures(u64* bytes) {
    render_sync_point("pass_image_textures");
    u32 textures = 0;
    u64 total = 0;
    for (int g = 0; g < PASS_GENERATIONS; ++g) {
        textures += gen.tex_count[g];
        total += u64{gen.tex_count[g]} * gen.tex_w[g] * gen.tex_h[g] * 4;
    }
    if (bytes) *bytes = total;
    return textures;
}

int pass_generation_open(int g, const PassRect& capture, const PassRect& rect, int requested_w, int requested_h,
                         int wide, int frames, int flip_shown) {
    if (!pass_generation_texture(g, 1, requested_w, requested_h)) return 0;
    PassGeneration& r = gen.rec[g];
    // Clears the old record while the slot's textures stay, ready for the passes that follow.
    r = PassGeneration{};
    // Ids start at 1 and grow with each opening, so a lower id means an older generation.
    r.id = ++gen.counter;
    r.guest_cycle = clock_now();
    r.capture_x = capture.x;
    r.capture_y = capture.y;
    r.capture_w = capture.w;
    r.capture_h = capture.h;
    r.pass_x = rect.x;
    r.pass_y = rect.y;
    r.pass_w = rect.w;
    r.pass_h = rect.h;
    r.requested_w = requested_w;
    r.requested_h = requested_h;
    r.wide = wide;
    // At least 1, because the count scales both the expiry age and the frame interval.
    r.frames = frames < 1 ? 1 : frames;
    r.flip_shown = flip_shown;
    // Reads the capture rectangle, wide and requested_w from the record, so those must be filled
    // in first.
    pass_capture_display(gen.textures[g][0], r);
    r.count = 1;
    r.alphas[0] = 0;
    r.valid = 1;
    gen.filling = g;
    return 1;
}

// Captures the display into the next free texture of the filling generation, then moves that
// texture to its place by phase. Nothing is stored once the generation is invalid, promoted or
// full.
void pass_generation_store(u32 alpha) {
    const int g = gen.filling;
    if (!in_range(g)) return;
    PassGeneration& r = gen.rec[g];
    const int n = r.count;
    if (!r.valid || r.promoted || n > 16 || n >= pass_generation_slot_cap(r.requested_w, r.requested_h)) return;
    if (!pass_generation_texture(g, n + 1, r.requested_w, r.requested_h)) return;
    pass_capture_display(gen.textures[g][n], r);
    // After every image at or below this phase; image 0 stays first.
    int p = 1;
    // With phases 0, 20, 40 and a new 30, the scan passes 40, stops at 20 and gives p = 2; 40
    // moves to index 3. An equal phase goes after the images already there.
    for (int i = n - 1; i >= 1; --i)
        if (r.alphas[i] <= alpha) {
            p = i + 1;
            break;
        }
    // Texture names are shifted, not pixels, so the insertion costs no GL copy.
    const GLuint texture = gen.textures[g][n];
    for (int i = n; i > p; --i) {
        gen.textures[g][i] = gen.textures[g][i - 1];
        r.alphas[i] = r.alphas[i - 1];
    }
    gen.textures[g][p] = texture;
    r.alphas[p] = alpha;
    r.count = n + 1;
}

// Chooses the oldest unpromoted generation that matches the display about to be presented and
// makes it pending. Returns 1 when none matches and a still valid shown generation is retired for
// it, 0 otherwise.
int pass_generations_select(int x, int y, int wide, int w, int h) {
    bool any = false;
    for (const PassGeneration& r : gen.rec) any = any || r.valid;
    // Nothing was opened: the guest clock is not read (the present path may
    // run on the render thread).
    if (!any) {
        gen.pending = -1;
        return 0;
    }
    const u64 now = clock_now(), vblank_cycles = clock_vblank_cycles();
    u32 mask = 0;
    u64 ids[PASS_GENERATIONS];
    for (int g = 0; g < PASS_GENERATIONS; ++g) {
        PassGeneration& r = gen.rec[g];
        ids[g] = r.id;
        if (!r.valid || r.promoted) continue;
        // Drops a generation the guest clock has gone back behind, tested first because the
        // unsigned difference would wrap, or one older than four vblank periods per frame: 8
        // periods for 2 frames.
        if (now < r.guest_cycle || now - r.guest_cycle > u64(r.frames) * 4 * vblank_cycles) {
            r.valid = 0;
            continue;
        }
        if (present_same_display(r.flip_shown, r.capture_x, r.capture_y, r.wide, r.requested_w, r.requested_h, x, y,
                                 wide, w, h))
            mask |= 1u << g;
    }
    gen.pending = present_pick_oldest(mask, ids, PASS_GENERATIONS);
    if (gen.pending >= 0 || gen.shown < 0) return 0;
    PassGeneration& shown = gen.rec[gen.shown];
    const bool was_valid = shown.valid != 0;
    // gen.shown keeps its index, but with valid cleared the next call returns 0, so one retirement
    // is counted once.
    shown.valid = shown.promoted = 0;
    if (!was_valid) return 0;
    ++gen.unmatched_flips;
    return 1;
}

namespace {

// Each image of the shown generation as "g<sequence>_<image>_a<phase>.png".
void dump_images(int g) {
    const PassGeneration& r = gen.rec[g];
    const int w = r.requested_w, h = r.requested_h;
    if (w <= 0 || h <= 0) return;
    GLuint fb = 0;
    gl.GenFramebuffers(1, &fb);
    std::vector<u8> rgb(size_t(w) * h * 3), flipped(rgb.size());
    const u64 sequence = gen.dump_sequence++;
    for (int i = 0; i < r.count; ++i) {
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
        gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gen.textures[g][i], 0);
        // Rows are packed at w * 3 bytes. With the default alignment of 4, a width of 321 would
        // take 964 bytes a row instead of 963 and overrun the buffer.
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        for (int row = 0; row < h; ++row)  // top row first
            std::copy_n(rgb.data() + size_t(h - 1 - row) * w * 3, size_t(w) * 3, flipped.data() + size_t(row) * w * 3);
        const std::string name = present_blend_dump_name(pass_dump_path(), sequence, static_cast<unsigned>(i),
                                                         static_cast<unsigned>(r.alphas[i]));
        if (std::FILE* f = std::fopen(name.c_str(), "wb")) {
            if (!png_write_rgb(f, flipped.data(), static_cast<u32>(w), static_cast<u32>(h)))
                std::printf("kelvane: pass image dump %s failed\n", name.c_str());
            std::fclose(f);
        } else {
            std::printf("kelvane: pass image dump %s could not be opened\n", name.c_str());
        }
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &fb);
    // One armed dump is used up per generation, not per image, whether or not the files could be
    // written.
    pass_dump_used();
}

}  // namespace

// Makes the pending generation the shown one, so pass_generations_select must have run before;
// returns 0 when nothing is pending.
int pass_generations_promote(double frame_start, double frame_end) {
    if (gen.pending < 0) return 0;
    if (gen.shown >= 0) gen.rec[gen.shown].valid = gen.rec[gen.shown].promoted = 0;
    const int g = gen.pending;
    gen.shown = g;
    gen.pending = -1;
    PassGeneration& r = gen.rec[g];
    // Ends the filling: pass_generation_store and the selection both skip a promoted generation,
    // while valid stays set for as long as it is shown.
    r.promoted = 1;
    r.base_time = frame_start;
    // Spans the guest frames the generation covers: 2 frames between times 5.0 and 5.5 give 1.0.
    r.frame_interval = r.frames * (frame_end - frame_start);
    // Phase 0 shows the frame as it is now.
    if (!r.flip_shown) pass_capture_display(gen.textures[g][0], r);
    ++gen.promotions;
    // Comes after the recapture of image 0, so the files show the images as they will be
    // presented.
    if (pass_dump_armed() > 0) dump_images(g);
    return 1;
}

void pass_generation_counts(u64* promotions, u64* unmatched_flips) {
    if (promotions) *promotions = gen.promotions;
    if (unmatched_flips) *unmatched_flips = gen.unmatched_flips;
}

void pass_generations_release() {
    for (int g = 0; g < PASS_GENERATIONS; ++g) {
        delete_textures(g);
        gen.tex_w[g] = gen.tex_h[g] = 0;
    }
    pass_generations_reset();
}

// Forgets the records but leaves the GL textures and their sizes in place;
// pass_generations_release deletes those first. Ids begin again at 1.
void pass_generations_reset() {
    for (int g = 0; g < PASS_GENERATIONS; ++g) gen.rec[g] = PassGeneration{};
    gen.shown = gen.pending = gen.filling = -1;
    gen.counter = 0;
    gen.promotions = gen.unmatched_flips = gen.dump_sequence = 0;
}
