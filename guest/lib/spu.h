/* SPU: set-up, sample upload to SPU RAM (DMA channel 4 or manual FIFO
   writes), voices and key on, CD audio volume. */
#ifndef KELVANE_GUEST_LIB_SPU_H
#define KELVANE_GUEST_LIB_SPU_H

#include <stddef.h>
#include <stdint.h>

/* Sample data may start here; below lie the capture buffers. */
#define SPU_SAMPLE_BASE 0x1010u

/* Enables the SPU with every voice off, full main volume and CD audio mixed in. */
void spu_init(void);
/* Copies `bytes` (a multiple of 64 for DMA, rounded up otherwise) to SPU RAM
   at `addr` (a multiple of 8). */
void spu_upload_dma(uint32_t addr, const void *data, size_t bytes);
void spu_upload_manual(uint32_t addr, const void *data, size_t bytes);
/* Sets up voice n to play ADPCM data at `addr` with the given pitch (0x1000
   = 44100 Hz) and volume (0..0x3FFF), then keys it on. */
void spu_play(int voice, uint32_t addr, uint16_t pitch, uint16_t volume);
void spu_key_off(int voice);

#endif
