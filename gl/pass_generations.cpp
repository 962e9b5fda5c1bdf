// Generations of pass images: one game frame's set of pictures, each drawn at
// a phase of the frame interval and kept in a texture. Image 0 is the frame
// on screen when the generation opened; passes add images in phase order.
// The present path promotes a finished generation and shows it.
#include "gl/gl_internal.h"
#include "gl/pass_internal.h"
#include "gl/render_thread.h"
#include "core/clock/clock.h"

#include <cstdio>

namespace {

// Textures and their sizes sit beside the records, not in them, so clearing a record leaves its
// textures for the next use. The three indices hold -1 for none.
struct Generations {
    PassGeneration rec[PASS_GENERATIONS];
    GLuint textures[PASS_GENERATIONS][PASS_GENERATION_IMAGES] = {};
    u32 tex_count[PASS_GENERATIONS] = {}, tex_w[PASS_GENERATIONS] = {}, tex_h[PASS_GENERATIONS] = {};
    int shown = -1, pending = -1, filling = -1;
    u64 counter = 0;  // ids handed out
};
Generations gen;

bool in_range(int g) { return g >= 0 && g < PASS_GENERATIONS; }

void delete_textures(int g) {
    for (GLuint& t : gen.textures[g]) {
        if (t && gl.DeleteTextures) gl.DeleteTextures(1, &t);
        t = 0;
    }
    gen.tex_count[g] = 0;
}

}  // namespace

PassGeneration* pass_generation(int g) { return in_range(g) ? &gen.rec[g] : nullptr; }

// The test is against the textures held, which can be more than the record's image count after a
// slot is reused.
GLuint pass_generation_image(int g, int image) {
    if (!in_range(g) || image < 0 || image >= static_cast<int>(gen.tex_count[g])) return 0;
    return gen.textures[g][image];
}

int pass_generation_shown() { return gen.shown; }
// An index outside 0..2 is stored as -1, so the getter answers a usable index or none.
void pass_generation_set_shown(int g) { gen.shown = in_range(g) ? g : -1; }
int pass_generation_pending() { return gen.pending; }
void pass_generation_set_pending(int g) { gen.pending = in_range(g) ? g : -1; }
int pass_generation_filling() { return gen.filling; }
void pass_generation_set_filling(int g) { gen.filling = in_range(g) ? g : -1; }

// An exclude of -1 rules nothing out. With exclude 1, mask 7 and ids 7, 5, 6, no slot is free, so
// the answer is 2: id 6 is the oldest besides the excluded one.
int pass_pick_generation_slot(int exclude, u32 valid_mask, const u64 ids[PASS_GENERATIONS]) {
    for (int g = 0; g < PASS_GENERATIONS; ++g)
        if (g != exclude && !(valid_mask >> g & 1)) return g;
    int best = -1;
    for (int g = 0; g < PASS_GENERATIONS; ++g)
        if (g != exclude && (best < 0 || ids[g] < ids[best])) best = g;
    return best;
}

// The 12 is 4 bytes a pixel times three generations. At 2048x1024 an image costs 25165824 bytes,
// so the cap is 10. A size without area gets the full 17 here and is refused when the texture is
// made.
int pass_generation_slot_cap(int w, int h) {
    const s64 bytes = s64{w} * s64{h} * 12;
    if (bytes <= 0) return PASS_GENERATION_IMAGES;
    const s64 cap = (s64{1} << 28) / bytes;
    return cap < PASS_GENERATION_IMAGES ? static_cast<int>(cap) : PASS_GENERATION_IMAGES;
}

int pass_generation_texture(int g, int n, int w, int h) {
    if (!in_range(g)) return 0;
    PassBeginDiag& d = pass_state.diag;
    // This refusal comes before any deletion, so the generation keeps the textures it had.
    if (n > PASS_GENERATION_IMAGES || n > pass_generation_slot_cap(w, h)) {
        d.resource = "generation_slot_cap";
        return 0;
    }
    // All textures of a generation share one size, so a new size drops the whole set.
    if (gen.tex_w[g] != static_cast<u32>(w) || gen.tex_h[g] != static_cast<u32>(h)) {
        delete_textures(g);
        gen.tex_w[g] = static_cast<u32>(w);
        gen.tex_h[g] = static_cast<u32>(h);
    }
    // Only the missing textures are made. If one fails, those made before it stay and a later call
    // goes on from there.
    while (static_cast<int>(gen.tex_count[g]) < n) {
        d.resource = "generation_texture";
        d.gl_error_before = pass_take_gl_error();
        const bool beyond = w <= 0 || h <= 0 || (gl_r.gl_max_dim > 0 && (w > gl_r.gl_max_dim || h > gl_r.gl_max_dim));
        const GLuint t = beyond ? 0 : gl_alloc_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
        if (t) gl.BindTexture(GL_TEXTURE_2D, 0);
        d.gl_error = beyond ? GL_INVALID_VALUE : pass_take_gl_error();
        // GL can hand out a name and still fail to allocate its storage, so the error is checked
        // as well as the name.
        if (!t || d.gl_error != GL_NO_ERROR) {
            if (t) gl.DeleteTextures(1, &t);
            return 0;
        }
        gen.textures[g][gen.tex_count[g]++] = t;
        ++pass_state.fbo_creations;
    }
    return 1;
}

void pass_capture_display(GLuint texture, const PassGeneration& g) {
    if (!texture || !gl.CopyTexSubImage2D) return;
    const int s = gl_r.target_scale;
    if (g.wide) {
        // Native-wide captures copy the wide surface's rows; without such a
        // surface nothing is copied.
        const GLuint wide = pass_wide_framebuffer(g.capture_x);
        if (!wide) return;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, wide);
        gl.BindTexture(GL_TEXTURE_2D, texture);
        // The wide surface was picked by display x, so the copy starts at column 0. requested_w is
        // already in scaled pixels, while the row and height still need the scale.
        gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, g.capture_y * s, g.requested_w, g.capture_h * s);
    } else {
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.target_fb);
        gl.BindTexture(GL_TEXTURE_2D, texture);
        gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, g.capture_x * s, g.capture_y * s, g.capture_w * s,
                             g.capture_h * s);
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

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
    // This also rejects a g out of range, before the record is indexed. On failure the old record
    // and the filling index stay as they were.
    if (!pass_generation_texture(g, 1, requested_w, requested_h)) return 0;
    PassGeneration& r = gen.rec[g];
    r = PassGeneration{};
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
    r.frames = frames < 1 ? 1 : frames;
    r.flip_shown = flip_shown;
    // The copy reads the capture fields from the record, so they must be filled in first.
    pass_capture_display(gen.textures[g][0], r);
    r.count = 1;
    r.alphas[0] = 0;
    r.valid = 1;
    gen.filling = g;
    return 1;
}

void pass_generation_store(u32 alpha) {
    const int g = gen.filling;
    if (!in_range(g)) return;
    PassGeneration& r = gen.rec[g];
    const int n = r.count;
    // A promoted generation takes no more images. The new image goes to index n, so n may be at
    // most 16.
    if (!r.valid || r.promoted || n > 16 || n >= pass_generation_slot_cap(r.requested_w, r.requested_h)) return;
    if (!pass_generation_texture(g, n + 1, r.requested_w, r.requested_h)) return;
    // The picture goes into the spare texture at the end; sorting then moves only names, not
    // pixels.
    pass_capture_display(gen.textures[g][n], r);
    // After every image at or below this phase; image 0 stays first.
    int p = 1;
    // With phases 0, 0x4000, 0xC000 and a new 0x8000, the search stops at index 1 and p is 2. An
    // equal phase goes after the ones already there.
    for (int i = n - 1; i >= 1; --i)
        if (r.alphas[i] <= alpha) {
            p = i + 1;
            break;
        }
    const GLuint texture = gen.textures[g][n];
    // Moving from the top down keeps each entry from being overwritten before it is copied.
    for (int i = n; i > p; --i) {
        gen.textures[g][i] = gen.textures[g][i - 1];
        r.alphas[i] = r.alphas[i - 1];
    }
    gen.textures[g][p] = texture;
    r.alphas[p] = alpha;
    r.count = n + 1;
}

void pass_generations_release() {
    for (int g = 0; g < PASS_GENERATIONS; ++g) {
        delete_textures(g);
        // With the sizes at 0, the next request with a real size counts as a size change.
        gen.tex_w[g] = gen.tex_h[g] = 0;
    }
    pass_generations_reset();
}

// Textures are left alone here, so pass_generations_release deletes them first. Ids start again at
// 1.
void pass_generations_reset() {
    for (int g = 0; g < PASS_GENERATIONS; ++g) gen.rec[g] = PassGeneration{};
    gen.shown = gen.pending = gen.filling = -1;
    gen.counter = 0;
}
