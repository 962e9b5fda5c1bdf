// Texture replacement's view of VRAM writes, texture-page use and banks.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

// Whether the renderer front must report VRAM writes.
int hd_upload_tracking_wanted();
int hd_dump_enabled();
void hd_reset_for_vram(u16* vram);
void hd_track_rect(int x, int y, int w, int h);
void hd_track_upload_begin(int x, int y, int w, int h);
void hd_track_upload(int x, int y, int w, int h, const u16* pixels);
void hd_track_copy(int sx, int sy, int dx, int dy, int w, int h);
void hd_track_copy_end();
// bounds: {u_min, v_min, u_max, v_max}
void hd_note_texpage_use(u16 texpage, u16 clut_x, u16 clut_y, const s32 bounds[4],
                         u32 texture_window, int semi_enable);
// Bank 0 deselects; 1 when the bank is bound for the following draws.
int select_texture_bank(u32 bank);

// The HD upload-tracking record of a save state: a new heap blob (std::free)
// and its size, false when there is none.
bool hd_tracking_save(u8** blob, size_t* size);
// Restores a record when it matches the current VRAM and pack; false when not.
bool hd_tracking_restore(const u8* blob, size_t size);
