/* GPU set-up, VRAM transfers, drawing environment and the submission of
   ordering tables by linked-list DMA (channel 2). */
#ifndef KELVANE_GUEST_LIB_GPU_H
#define KELVANE_GUEST_LIB_GPU_H

#include <stddef.h>
#include <stdint.h>

#define SCREEN_W 320
#define SCREEN_H 240

/* Resets the GPU and shows a 320x240 15-bit picture; pal selects 50 Hz timing. */
void gpu_init(int pal);
/* Waits until the GPU takes a command word (GPUSTAT bit 26). */
void gpu_wait_idle(void);
/* Copies w*h halfwords to VRAM by CPU writes (GP0 A0h). */
void gpu_upload(int x, int y, int w, int h, const uint16_t *pixels);
/* Fills a rectangle (GP0 02h); x and w are rounded as the GPU does. */
void gpu_fill(int x, int y, int w, int h, uint32_t rgb);
/* Drawing area and offset at (x, y), size w x h. */
void gpu_draw_env(int x, int y, int w, int h);
/* Shows VRAM from (x, y). */
void gpu_display_at(int x, int y);
void gpu_display_enable(int on);
/* Sends an ordering table: the DMA starts at its last entry. Waits until the
   transfer and the drawing are done. */
void gpu_draw_ot(const uint32_t *ot, size_t length);

/* VBlank through the kernel's "root counter 3" event; gpu_vsync_init opens
   it inside a critical section and enables the VBlank interrupt. */
void gpu_vsync_init(void);
void gpu_vsync(void);

#endif
