// The mod session's disc layer as the disc access functions see it: sectors
// and audio tracks appended by plug-ins, a replacement track layout, and the
// read hook that applies the active plan's disc overlays.
#pragma once

#include <cstddef>
#include <string>

#include "kelvane/types.h"

u32 mod_disc_added_end_lba();
u32 mod_disc_extend_lead_out(u32 lba);
int mod_disc_read_added_sector(u32 lba, int raw, u8* dest, size_t dest_size);
void mod_disc_read_hook(u32 lba, int raw, u8* sector, size_t bytes);
u32 mod_disc_track_count();
u32 mod_disc_track_start(u32 number);
int mod_disc_read_added_audio(u32 lba, u8* dest, size_t dest_size, u32* redirect_lba);

// The session's private disc image, mounted in place of the chosen disc;
// empty when no mod supplies its own disc.
std::string mod_session_mod_disc_path();
