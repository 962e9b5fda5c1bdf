// The OpenGL renderer's side of HD textures and texture banks: HD texture
// mode (the CPU copy of VRAM kept exact while a pack is open), the cache of
// GL textures made from replacement images, the per-draw replacement the
// rasterizer binds, and the 16-bit bank textures mods draw from.
//
// Without a render thread every caller already owns the GL context, so the
// sync points of these operations have nothing to do.
#include "gl/hd_textures.h"
#include "gl/raster/gl_route.h"

#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_raster.h"
#include "gl/thread/render_thread.h"
#include "mods/texture_bank.h"
#include "shell/netplay/netplay_profile.h"
#include "framegen/frame_gen_record.h"
#include "textures/hd_track.h"

#include <algorithm>
#include <memory>

namespace {

constexpr int kCacheEntries = 256;
constexpr u64 kCacheBytes = 0x8000000;  // 128 MiB of replacement textures

struct CacheEntry {
    u64 generation = 0;
    u64 identity = 0;
    u64 stamp = 0;  // 0: free
    GLuint texture = 0;
    u64 bytes = 0;
    u32 width = 0, height = 0;
};

struct HdGlState {
    int cpu_authoritative = 0;  // HD texture mode
    bool deferred_request = false;
    bool transfer_open = false;
    CacheEntry cache[kCacheEntries];
    u64 cache_total = 0;
    u64 clock = 0;
    std::unique_ptr<GLuint[]> banks;  // one texture per bank id, 0 when not created
    GLuint active_bank = 0;
    bool bank_live_clut = false;
};
HdGlState st;

void flush_batches(int site_flat, int site_textured) {
    gl_count_flush_site(1, site_flat);
    gl_flush_flat_batch();
    gl_count_flush_site(0, site_textured);
    gl_flush_textured_batch();
    gl_flush_wide_queue();  // queued draws may sample the textures about to go
}

CacheEntry* find_entry(u64 identity, u64 generation) {
    for (CacheEntry& e : st.cache)
        if (e.texture && e.identity == identity && e.generation == generation) return &e;
    return nullptr;
}

// Drops errors left by earlier calls (a bounded number: a lost context keeps
// answering one), so the next check sees only its own.
void clear_gl_errors() {
    for (int i = 0; i < 16 && gl.GetError() != GL_NO_ERROR; ++i) {
    }
}

// A texture (nearest, clamped) holding tightly packed rows of pixels, made on
// the active texture unit; the unpack state is left as it was.
GLuint upload_texture(GLenum internal_format, u32 width, u32 height, GLenum format, GLenum type, const void* pixels,
                      int alignment) {
    GLint saved_alignment = 4, saved_row_length = 0;
    gl.GetIntegerv(GL_UNPACK_ALIGNMENT, &saved_alignment);
    gl.GetIntegerv(GL_UNPACK_ROW_LENGTH, &saved_row_length);
    const GLuint texture = gl_alloc_texture(internal_format, static_cast<int>(width), static_cast<int>(height), format,
                                            type);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), format, type,
                     pixels);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, saved_alignment);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, saved_row_length);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

void evict(CacheEntry& e) {
    gl.DeleteTextures(1, &e.texture);
    st.cache_total -= e.bytes;
    e = CacheEntry{};
    hd_count_gl_texture(1);
}

// A texture of the replacement's image, made room for by evicting the least
// recently used entries; null when the image cannot be a texture here.
CacheEntry* create_entry(const HdDrawReplacement& r) {
    const u64 bytes = u64{r.height} * r.row_bytes;
    const u32 limit = gl_r.gl_max_dim > 0 ? static_cast<u32>(gl_r.gl_max_dim) : 0xFFFFFFFFu;
    if (!r.pixels || !r.width || !r.height || r.width > limit || r.height > limit || r.row_bytes != r.width * 4 ||
        !r.u_extent || !r.v_extent || bytes > kCacheBytes)
        return nullptr;
    for (;;) {
        CacheEntry* free_slot = nullptr;
        CacheEntry* oldest = nullptr;
        for (CacheEntry& e : st.cache) {
            if (!e.texture) {
                if (!free_slot) free_slot = &e;
            } else if (!oldest || e.stamp < oldest->stamp) {
                oldest = &e;
            }
        }
        if (free_slot && st.cache_total + bytes <= kCacheBytes) {
            clear_gl_errors();
            gl.ActiveTexture(GL_TEXTURE2);
            GLuint texture = upload_texture(GL_RGBA8, r.width, r.height, GL_RGBA, GL_UNSIGNED_BYTE, r.pixels, 4);
            gl.ActiveTexture(GL_TEXTURE0);
            if (gl.GetError() != GL_NO_ERROR) {
                gl.DeleteTextures(1, &texture);
                return nullptr;
            }
            *free_slot = CacheEntry{r.generation, r.image_identity, ++st.clock, texture, bytes, r.width, r.height};
            st.cache_total += bytes;
            hd_count_gl_texture(0);
            return free_slot;
        }
        if (!oldest) return nullptr;
        // No queued primitive may still sample the texture deleted here.
        flush_batches(3548, 3548);
        evict(*oldest);
    }
}

}  // namespace

int gl_hd_cpu_authoritative() { return st.cpu_authoritative; }

// Each operation below first takes the GL context from a running render
// thread (a no-op on the render thread, while the context is held, or
// without the render thread): they touch GL objects and the VRAM copy the
// render thread would otherwise be using.
void set_hd_texture_mode(s32 mode) {
    render_sync_point("set_hd_texture_mode");
    st.deferred_request = false;
    const int on = mode != 0;
    if (!st.cpu_authoritative && gl_renderer_active && st.transfer_open && on) {
        // The open upload is written and tracked against one VRAM copy; the
        // switch waits for its end.
        st.deferred_request = true;
        return;
    }
    if (st.cpu_authoritative == on) return;
    if (gl_renderer_active) {
        flush_batches(6778, 6778);
        gl_upload_dirty_vram();
        if (on) {
            // From now on the CPU copy is the authority: bring it up to date.
            gl_readback_vram();
        } else {
            // The GL copy was not kept as the authority meanwhile.
            st.cpu_authoritative = 0;
            restage_vram_after_savestate();
        }
    }
    st.cpu_authoritative = on;
    // Recorded frames drawn in the other mode must not be mixed with the
    // next ones: the next present drops them.
    frame_gen_flip_flags()->invalidate_request = 1;
    gl_r.readback_needed = false;
    gl_r.readback_rect.clear();
    if (on) st.active_bank = 0;
}

void clear_hd_texture_cache() {
    render_sync_point("clear_hd_texture_cache");
    if (gl_r.gl_ready) flush_batches(3508, 3508);
    for (CacheEntry& e : st.cache)
        if (e.texture && gl_r.gl_ready) gl.DeleteTextures(1, &e.texture);
    for (CacheEntry& e : st.cache) e = CacheEntry{};
    st.cache_total = 0;
}

bool gl_find_hd_texture(u64 image_identity, u64 generation, u32* width, u32* height) {
    const CacheEntry* e = find_entry(image_identity, generation);
    if (!e) return false;
    if (width) *width = e->width;
    if (height) *height = e->height;
    return true;
}

bool select_texture_bank(u32 index) {
    render_sync_point("select_texture_bank");
    st.bank_live_clut = false;
    const u32 id = index & 0xFFFF;
    if (!id) {
        st.active_bank = 0;
        return true;
    }
    // Under dual raster the CPU copy is drawn from VRAM, so a bank changes
    // the picture only where the title's netplay profile allows it.
    if (!gl_renderer_active || st.cpu_authoritative) return false;
    if (gl_r.dual_raster && !(netplay_profile_active() && netplay_profile_allows_enhancements())) return false;
    if (!st.banks) st.banks = std::make_unique<GLuint[]>(0x10000);
    GLuint& texture = st.banks[id];
    if (!texture) {
        u32 width = 0, height = 0;
        const u16* pixels = texture_bank_lookup(id, &width, &height);
        if (!pixels || !width || !height) return false;
        clear_gl_errors();
        gl.ActiveTexture(GL_TEXTURE0);
        texture = upload_texture(GL_R16UI, width, height, GL_RED_INTEGER, GL_UNSIGNED_SHORT, pixels, 1);
        if (gl.GetError() != GL_NO_ERROR) {
            gl.DeleteTextures(1, &texture);
            texture = 0;
            return false;
        }
    }
    st.active_bank = texture;
    return true;
}

bool select_texture_bank_live_clut(s32 index) {
    render_sync_point("select_texture_bank_live_clut");
    if (!select_texture_bank(static_cast<u32>(index))) return false;
    st.bank_live_clut = (index & 0xFFFF) != 0;
    return true;
}

u32 gl_active_bank_texture() { return st.active_bank; }
int gl_active_bank_live_clut() { return st.bank_live_clut ? 1 : 0; }

void gl_hd_draw_lookup(u16 texpage, int clut_x, int clut_y, const s32 limits[4], u32 window, int semi,
                       GlHdDraw* out) {
    *out = GlHdDraw{};
    if (!st.cpu_authoritative || st.active_bank) return;
    HdDrawReplacement r;
    if (!hd_lookup_draw(texpage, clut_x, clut_y, limits, window, semi, &r)) return;
    CacheEntry* e = find_entry(r.image_identity, r.generation);
    if (e) {
        e->stamp = ++st.clock;
        hd_count_applied_draw();
    } else if ((e = create_entry(r))) {
        hd_count_applied_draw();
    }
    if (e) {
        out->texture = e->texture;
        out->source[0] = static_cast<float>(r.u_origin);
        out->source[1] = static_cast<float>(r.v_origin);
        out->source[2] = static_cast<float>(r.u_extent);
        out->source[3] = static_cast<float>(r.v_extent);
        out->mode = static_cast<float>(r.kind);
    }
    // The texture holds the image now; the decoded copy may go.
    hd_release_draw_replacement(&r);
}

void gl_hd_track(int kind, int a, int b, int c, int d, int e, int f) {
    switch (kind) {
    case 1: hd_track_upload(a, b, c, d); break;
    case 2: hd_track_upload_begin(a, b, c, d); break;
    case 3: hd_track_copy(e, f, a, b, c, d); break;
    case 4: hd_track_copy_end(); break;
    default: hd_track_rect(a, b, c, d); break;
    }
}

void gl_hd_upload(int phase) {
    st.transfer_open = phase != 0;
    if (!st.transfer_open && st.deferred_request) set_hd_texture_mode(1);
}

int gl_hd_upload_open() { return st.transfer_open ? 1 : 0; }

void gl_hd_textures_release() {
    clear_hd_texture_cache();
    if (st.banks) {
        gl_wide_queue_discard();
        for (int i = 0; i < 0x10000; ++i)
            if (st.banks[i] && gl_r.gl_ready) gl.DeleteTextures(1, &st.banks[i]);
        st.banks.reset();
    }
    st.active_bank = 0;
    st.bank_live_clut = false;
    st.transfer_open = false;
    st.deferred_request = false;
}
