// Least form of texture replacement as the GPU sees it: no session, no
// dumping.
#include "textures/hd_track.h"

int hd_upload_tracking_wanted() { return 0; }
int hd_dump_enabled() { return 0; }
void hd_reset_for_vram(u16*) {}
void hd_track_rect(int, int, int, int) {}
void hd_track_upload_begin(int, int, int, int) {}
void hd_track_upload(int, int, int, int, const u16*) {}
void hd_track_copy(int, int, int, int, int, int) {}
void hd_track_copy_end() {}
void hd_note_texpage_use(u16, u16, u16, const s32*, u32, int) {}
int select_texture_bank(u32 bank) { return (bank & 0xFFFF) == 0 ? 1 : 0; }
