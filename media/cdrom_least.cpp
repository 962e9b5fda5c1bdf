// Least form of the CD-ROM controller: no drive. The controller's own
// implementation replaces this file.
#include "media/cdrom.h"

u32 cdrom_read_register(u32) { return 0; }
void cdrom_write_register(u32, u32) {}
u32 cdrom_cycles_to_event(u32) { return 0xFFFFFFFFu; }
void cdrom_advance(u32) {}
int cdrom_dma_ready() { return 0; }
u32 cdrom_dma_read_word() { return 0; }
u32 cdrom_dma_word_count() { return 0; }
s32 cdrom_data_lba() { return -1; }
int cdrom_load_active() { return 0; }
u32 cdrom_latch_speed_divisor() { return 1; }
