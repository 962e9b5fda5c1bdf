// Least form of the session disc layer's plug-in side: nothing was appended
// and no mod supplies its own track layout.
#include "mods/mod_disc.h"

u32 mod_disc_added_end_lba() { return 0; }
u32 mod_disc_extend_lead_out(u32 lba) { return lba; }
int mod_disc_read_added_sector(u32, int, u8*, size_t) { return 0; }
u32 mod_disc_track_count() { return 0; }
u32 mod_disc_track_start(u32) { return 0; }
int mod_disc_read_added_audio(u32, u8*, size_t, u32*) { return 0; }
