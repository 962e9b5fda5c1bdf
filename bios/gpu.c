/* The GPU helpers of the A table: waits for the GPU (each bounded), command
   words by CPU, image uploads by CPU or DMA2, the linked-list DMA. */
#include "internal.h"

#define GP0 REG32(0x1F801810)
#define GP1 REG32(0x1F801814)
#define GPUSTAT REG32(0x1F801814)
#define DPCR REG32(0x1F8010F0)
#define DICR REG32(0x1F8010F4)
#define D2_MADR REG32(0x1F8010A0)
#define D2_BCR REG32(0x1F8010A4)
#define D2_CHCR REG32(0x1F8010A8)
#define SYNC_LIMIT 0x100000u

u32 k_gpu_sync(void) {
    if ((GPUSTAT & 0x60000000u) == 0) {
        for (u32 i = 0; i < SYNC_LIMIT; ++i)
            if (GPUSTAT & 0x10000000u) return 0;
        return (u32)-1;
    }
    u32 i = 0;
    while (i < SYNC_LIMIT && (D2_CHCR & 0x01000000u)) ++i;
    if (i == SYNC_LIMIT) return (u32)-1;
    for (i = 0; i < SYNC_LIMIT && !(GPUSTAT & 0x10000000u); ++i) {}
    GP1 = 0x04000000u;
    return 0;
}

u32 k_gpu_cw(u32 word) {
    u32 r = k_gpu_sync();
    GP0 = word;
    return r;
}

u32 k_gpu_cwp(const u32 *src, u32 count) {
    k_gpu_sync();
    while (count--) GP0 = *src++;
    return 0;
}

void k_gpu_gp1(u32 word) { GP1 = word; }

u32 k_gpu_status(void) { return GPUSTAT; }

void k_gpu_linked_list(u32 src) {
    k_gpu_sync();
    GP1 = 0x04000002u;
    DICR = 0;
    DPCR |= 0x800;
    D2_MADR = src;
    D2_BCR = 0;
    D2_CHCR = 0x01000401u;
}

u32 k_gpu_abort_dma(void) {
    D2_CHCR = 0x401;
    GP1 = 0x04000000u;
    GP1 = 0x02000000u;
    GP1 = 0x01000000u;
    return 0x1F801814u;
}

/* A(47h) gpu_send_dma: an image upload to VRAM, the command, position and
   size words by CPU and the pixels by DMA2 in 16-word blocks (w * h a
   multiple of 32). It does not wait for the transfer. */
u32 k_gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32 *src) {
    k_gpu_sync();
    GP0 = 0xA0000000u;
    GP0 = (y << 16) | (x & 0xFFFF);
    GP0 = (h << 16) | (w & 0xFFFF);
    GP1 = 0x04000002u;
    DPCR |= 0x800;
    D2_MADR = (u32)src;
    D2_BCR = ((w * h / 32) << 16) | 0x10;
    D2_CHCR = 0x01000201u;
    return 0x1F801810u;
}

/* A(46h) GPU_dw, behind its entry in reset.S: args = x, y, w, h, src in the
   caller's frame. The image goes to VRAM by CPU writes; the source address
   left in the frame is the word after the last one sent. */
void k_gpu_dw_args(u32 *args) {
    const u32 x = args[0], y = args[1], w = args[2], h = args[3];
    const u32 *src = (const u32 *)args[4];
    for (u32 i = 0; i < SYNC_LIMIT && !(GPUSTAT & 0x04000000u); ++i) {}
    GP0 = 0xA0000000u;
    GP0 = (y << 16) | (x & 0xFFFF);
    GP0 = (h << 16) | (w & 0xFFFF);
    for (u32 n = w * h / 2; n; --n) GP0 = *src++;
    args[4] = (u32)src;
}
