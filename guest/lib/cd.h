/* CD-ROM: whole files through the kernel's "cdrom:" device, and CD-DA
   playback, which the kernel does not offer, by commands to the controller. */
#ifndef KELVANE_GUEST_LIB_CD_H
#define KELVANE_GUEST_LIB_CD_H

#include <stddef.h>
#include <stdint.h>

#define CD_SECTOR 2048

/* Reads a whole file such as "cdrom:\\INTRO.IMG;1" into dst, which must hold
   its size rounded up to whole sectors (`capacity` bytes). Returns the file's
   size, or -1 when it is missing or does not fit. */
int cd_read_file(const char *path, void *dst, size_t capacity);
/* Size in bytes of a file on the disc, from its directory entry, or -1. */
int cd_file_size(const char *path);
/* Starts CD-DA playback of `track` (1..99) with the volume at normal
   stereo. Returns 1 when the drive acknowledged Play. */
int cd_play_track(int track);
/* Stops playback (Pause). */
void cd_pause(void);
/* Acknowledges a response the drive sent on its own (the end of the track,
   INT4) so its interrupt does not stay raised; returns 1 when playback has
   reached the end of the track. Call once per frame while music plays. */
int cd_play_ended(void);

#endif
