// SPU ports as the memory bus, the clock and DMA channel 4 see them.
#pragma once

#include "kelvane/types.h"

u32 spu_read_register(u32 address);              // 16-bit value, zero-extended
void spu_write_register(u32 address, u32 value); // low 16 bits used
u16 spu_control();                               // SPUCNT as last written
void spu_dma_write(u32 word);
u32 spu_dma_read();
void audio_event_record(u32 kind, u32 words, u32 address);
