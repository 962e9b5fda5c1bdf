// CD-ROM controller ports as the memory bus, the scheduler and DMA channel 3 see them.
#pragma once

#include "kelvane/types.h"

u32 cdrom_read_register(u32 address);              // 8-bit value
void cdrom_write_register(u32 address, u32 value); // low 8 bits used
u32 cdrom_cycles_to_event(u32 interrupt_mask);     // 0xFFFFFFFF: none
void cdrom_advance(u32 cycles);

int cdrom_dma_ready();
u32 cdrom_dma_read_word();
u32 cdrom_dma_word_count();
s32 cdrom_data_lba();
int cdrom_load_active();
u32 cdrom_latch_speed_divisor();
