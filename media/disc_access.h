// The flat disc functions the CD-ROM controller uses. Each asks the mod
// session's disc layer first, falls back to the image, and passes what was
// read through the layer's read hook. Reads answer 1 or 0.
#pragma once

#include <cstddef>

#include "media/disc_image.h"

DiscImage* disc_open(const char* path);
void disc_close(DiscImage* disc);

int disc_read_sector(DiscImage* disc, u32 lba, u8* dest, size_t dest_size);
int disc_read_raw(DiscImage* disc, u32 lba, u8* dest, size_t dest_size);
int disc_read_subq(DiscImage* disc, u32 lba, u8* dest, size_t dest_size, int* valid);

u32 disc_leadout(DiscImage* disc);
u32 disc_track_count(DiscImage* disc);
u32 disc_track_start(DiscImage* disc, u32 number);
u32 disc_track_index0(DiscImage* disc, u32 number);
int disc_track_is_audio(DiscImage* disc, u32 number);

// The table of contents the controller reports: the mod layout when one is
// active, else the plain family above.
u32 disc_toc_track_count(DiscImage* disc);
u32 disc_toc_track_start(DiscImage* disc, u32 number);
u32 disc_toc_track_index0(DiscImage* disc, u32 number);
int disc_toc_track_is_audio(DiscImage* disc, u32 number);
u32 disc_toc_leadout(DiscImage* disc);
int disc_toc_read_raw(DiscImage* disc, u32 lba, u8* dest, size_t dest_size);
