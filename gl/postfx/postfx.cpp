// The post-processing slots and their settings: the bloom strength and
// threshold (PSX_BLOOM), the preset file (PSX_POST_SHADER), loading a slot
// on first use, and the glow-mask need the rasterizer follows.
#include "gl/postfx/postfx.h"

#include "gl/gl_internal.h"
#include "gl/gl_options.h"
#include "gl/gl_renderer.h"
#include "gl/thread/render_sync.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps the shared effect state and the calls that change it. A slot's preset is loaded by
// postfx_load_slot on first use and then carries a loaded or failed mark, which the chain runner
// goes by before it draws. The setters pass a render sync point, change gl_postfx, then refresh
// and return the cached mask need. GL objects and presets are released separately, so programs can
// be rebuilt without loading a preset again.
PostFxState gl_postfx;

namespace {

const char* const kBuiltinNames[POSTFX_SLOT_COUNT] = {"bloom", nullptr, "fxaa", "fxaa_hq"};

int compute_mask_need() {
    const PostFxState& s = gl_postfx;
    // Bloom counts by its strength alone, even before its slot is loaded. The file and FXAA
    // presets count only once loaded, since uses_mask comes from the preset.
    if (s.bloom_strength > 0.0f) return 1;
    const PostFxSlot& file = s.slots[POSTFX_SLOT_FILE];
    if (file.loaded && s.path[0] && file.preset.uses_mask) return 1;
    const int aa = get_post_aa();
    const PostFxSlot* fxaa = aa == 1 ? &s.slots[POSTFX_SLOT_FXAA] : aa == 2 ? &s.slots[POSTFX_SLOT_FXAA_HQ] : nullptr;
    return fxaa && fxaa->loaded && fxaa->preset.uses_mask ? 1 : 0;
}

// The need recomputed; what the setters answer (no other vertex-depth
// user exists on this side, so the combined flag is the need itself).
int update_mask_need() {
    gl_postfx.mask_needed = compute_mask_need();
    return gl_postfx.mask_needed;
}

void delete_texture(GLuint* t) {
    if (*t && gl_r.gl_ready && gl.DeleteTextures) gl.DeleteTextures(1, t);
    *t = 0;
}
void delete_framebuffer(GLuint* f) {
    if (*f && gl_r.gl_ready && gl.DeleteFramebuffers) gl.DeleteFramebuffers(1, f);
    *f = 0;
}

}  // namespace

// Leaves the preset and both marks alone; run_slot finds program 0 and builds the pass again on
// its next draw.
void postfx_slot_release(PostFxSlot& slot) {
    for (PostFxPassGl& p : slot.passes) {
        if (p.program && gl_r.gl_ready && gl.DeleteProgram) gl.DeleteProgram(p.program);
        delete_texture(&p.texture);
        delete_framebuffer(&p.framebuffer);
        delete_texture(&p.down_texture);
        delete_framebuffer(&p.down_framebuffer);
        p = PostFxPassGl{};
    }
}

int postfx_load_slot(int slot) {
    if (slot < 0 || slot >= POSTFX_SLOT_COUNT) return 0;
    PostFxSlot& s = gl_postfx.slots[slot];
    // Tested before loaded because run_slot marks a loaded slot as failed when one of its passes
    // does not compile.
    if (s.failed) return 0;
    if (s.loaded) return 1;
    char msg[256] = "";
    if (slot == POSTFX_SLOT_FILE) {
        if (postfx_load_preset_file(gl_postfx.path, &s.preset, msg, sizeof msg)) {
            s.loaded = true;
            std::printf("kelvane: post shader '%s' (%d passes%s)\n", gl_postfx.path, s.preset.pass_count,
                        s.preset.uses_mask ? ", mask" : "");
            std::fflush(stdout);
            return 1;
        }
        std::printf("kelvane: post effect '%s' not loaded: %s\n", gl_postfx.path, msg);
        std::fflush(stdout);
        s.failed = true;
        return 0;
    }
    if (postfx_builtin_preset(kBuiltinNames[slot], &s.preset, msg, sizeof msg)) {
        s.loaded = true;
        return 1;
    }
    std::printf("kelvane: post effect '%s' not loaded: %s\n", "built-in", msg);
    std::fflush(stdout);
    s.failed = true;
    return 0;
}

int post_shader(const char* path) {
    render_sync_point_named("post_shader");
    PostFxState& s = gl_postfx;
    // Once PSX_POST_SHADER has been taken it holds for the whole run (an
    // empty value: no preset file at all).
    if (!s.env_taken) {
        if (const char* env = std::getenv("PSX_POST_SHADER")) {
            s.env_taken = true;
            path = env;
        }
        // Both marks are cleared along with the old preset, so naming the same path again reloads
        // the file and a failed one gets another try.
        PostFxSlot& file = s.slots[POSTFX_SLOT_FILE];
        postfx_slot_release(file);
        postfx_preset_free(&file.preset);
        file.preset = PostFxPreset{};
        file.loaded = file.failed = false;
        std::snprintf(s.path, sizeof s.path, "%s", path ? path : "");
    }
    if (s.path[0]) postfx_load_slot(POSTFX_SLOT_FILE);
    return update_mask_need();
}

int post_shader_active() {
    render_sync_point_named("post_shader");
    const PostFxSlot& file = gl_postfx.slots[POSTFX_SLOT_FILE];
    return file.loaded && !file.failed ? 1 : 0;
}

int set_bloom(float strength) {
    render_sync_point_named("set_bloom");
    // PSX_BLOOM overrides the argument on each call; text that atof cannot read gives 0, which
    // turns bloom off.
    if (const char* env = std::getenv("PSX_BLOOM"); env && *env) strength = static_cast<float>(std::atof(env));
    // Limits the strength to 0..2: 3.5 becomes 2, -1 becomes 0, and a NaN fails the first
    // comparison and becomes 0 too.
    gl_postfx.bloom_strength = strength > 0.0f ? (strength < 2.0f ? strength : 2.0f) : 0.0f;
    return update_mask_need();
}

float get_bloom() { return gl_postfx.bloom_strength; }

int postfx_mask_needed() { return gl_postfx.mask_needed; }

void bloom_debug(float strength, float threshold, int, BloomDebug* out) {
    render_sync_point_named("bloom_debug");
    // Out-of-range values change nothing, so strength -1 with threshold 0 only reads the figures.
    if (strength >= 0.0f && strength <= 2.0f) {
        gl_postfx.bloom_strength = strength;
        update_mask_need();
    }
    if (threshold > 0.0f) gl_postfx.bloom_threshold = threshold;
    if (out)
        *out = BloomDebug{gl_postfx.bloom_strength, gl_postfx.bloom_threshold, gl_postfx.bloom_runs, 0, 0.0, 0, 0.0,
                          gl_postfx.reused};
}

u64 post_aa_stats() { return gl_postfx.fxaa_runs; }

void postfx_reset() {
    // GL objects and presets go first, because the assignment below overwrites the records that
    // hold them. It also clears env_taken, so the next post_shader looks at PSX_POST_SHADER again.
    postfx_release();
    for (PostFxSlot& slot : gl_postfx.slots) postfx_preset_free(&slot.preset);
    gl_postfx = PostFxState{};
}
