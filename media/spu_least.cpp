// Least form of the SPU: silent. The SPU's own implementation replaces this file.
#include "media/spu.h"

u32 spu_read_register(u32) { return 0; }
void spu_write_register(u32, u32) {}
u16 spu_control() { return 0; }
void spu_dma_write(u32) {}
u32 spu_dma_read() { return 0; }
void audio_event_record(u32, u32, u32) {}
