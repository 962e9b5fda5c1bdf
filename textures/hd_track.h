// Texture replacement's view of VRAM writes and textured draws: the tracking
// hooks the renderer front reports to, the per-draw replacement lookup of the
// GL rasterizer, and the tracking record kept beside save states.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

// Whether the renderer front must report VRAM writes.
int hd_upload_tracking_wanted();
int hd_dump_enabled();
// Binds VRAM and, with a session, forgets all tracking (backend init).
void hd_reset_for_vram(u16* vram);

// Written rectangles (draws, fills, pokes) and announced uploads.
void hd_track_rect(u32 x, u32 y, s32 w, s32 h);
void hd_track_upload_begin(u32 x, u32 y, s32 w, s32 h);
// A finished CPU-to-VRAM upload whose texels are already in the bound VRAM.
void hd_track_upload(u32 x, u32 y, u32 w, u32 h);
// A VRAM-to-VRAM copy, reported before it is performed; its end after.
void hd_track_copy(u32 sx, u32 sy, u32 dx, u32 dy, u32 w, u32 h);
void hd_track_copy_end();
// bounds: {u_min, v_min, u_max, v_max}, inclusive.
void hd_note_texpage_use(s32 texpage, s32 clut_x, s32 clut_y, const s32 bounds[4], u32 texture_window,
                         s32 semi_enable);

struct HdDrawHold;
// A replacement image for one textured draw. The image covers the page texels
// from origin to origin + extent - 1 on each axis.
struct HdDrawReplacement {
    const u8* pixels;  // null when the GL renderer already holds the texture
    u32 width, height, row_bytes;
    u64 image_identity;
    u64 generation;
    s32 u_origin, v_origin;
    u32 u_extent, v_extent;
    u32 kind;  // 1 upload-hash, 2 named image, 3 named image with the ST mark, 4 composition
    HdDrawHold* hold;
};
bool hd_lookup_draw(s32 texpage, s32 clut_x, s32 clut_y, const s32 bounds[4], u32 texture_window, s32 semi,
                    HdDrawReplacement* out);
bool hd_lookup_draw_plain(s32 texpage, s32 clut_x, s32 clut_y, const s32 bounds[4], u32 texture_window, s32 semi,
                          HdDrawReplacement* out);
void hd_release_draw_replacement(HdDrawReplacement* r);
void hd_count_applied_draw();
void hd_count_gl_texture(s32 eviction);
void hd_set_replay_mode(s32 on);
// Start of a whole-VRAM re-upload (save-state load, HD mode off): resets the
// tracking and re-records the recent replacement uploads still in VRAM.
void hd_after_vram_restore();

// The HD upload-tracking record of a save state: a new heap blob (std::free)
// and its size, false when there is none.
bool hd_tracking_save(u8** blob, size_t* size);
// Restores a record when it matches the current VRAM and pack; false when not.
bool hd_tracking_restore(const u8* blob, size_t size);
