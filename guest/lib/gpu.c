/* GPU set-up, transfers and ordering-table submission (see gpu.h). */
#include "gpu.h"

#include "hw.h"
#include "kernel.h"

/* Commands go to the GPU by direct port writes, which first wait until it can take them, while a
   frame's primitives go by linked-list DMA. gpu_init sets up the display, the drawing state and
   the DMA channel that gpu_draw_ot relies on. gpu_vsync waits on the event that gpu_vsync_init
   opens, so that call must come first. */
#define GPUSTAT_READY_CMD (1u << 26)
#define GPUSTAT_READY_DMA (1u << 28)

static unsigned vsync_event;

static void gp1(uint32_t word) { GPU_GP1 = word; }

void gpu_wait_idle(void) {
    while (!(GPU_STAT & GPUSTAT_READY_CMD)) {}
}

void gpu_init(int pal) {
    gp1(0x00000000);              /* reset */
    /* The horizontal range counts video clocks, 8 to a pixel at this width: 608 to 3168 for 320
       pixels. */
    gp1(0x06000000 | (0x260 + 320 * 8) << 12 | 0x260);
    /* Both ranges span 240 lines: 43 to 283 for PAL, 16 to 256 otherwise. */
    if (pal)
        gp1(0x07000000 | (0xA3 + 120) << 10 | (0xA3 - 120));
    else
        gp1(0x07000000 | (0x88 + 120) << 10 | (0x88 - 120));
    gp1(0x08000001 | (pal ? 8 : 0)); /* 320 wide, 15-bit, not interlaced */
    gpu_display_at(0, 0);
    gpu_draw_env(0, 0, SCREEN_W, SCREEN_H);
    gpu_wait_idle();
    GPU_GP0 = 0xE1000000u | 0x200;   /* dither on */
    GPU_GP0 = 0xE2000000u;           /* no texture window */
    GPU_GP0 = 0xE6000000u;           /* no mask */
    dma_enable(DMA_GPU);
}

void gpu_upload(int x, int y, int w, int h, const uint16_t *pixels) {
    /* Two pixels travel in a word, so an odd count rounds up: 3 by 3 pixels take 5 words, the last
       padded with zero. */
    const uint32_t count = ((uint32_t)w * (uint32_t)h + 1) / 2;
    gpu_wait_idle();
    GPU_GP0 = 0x01000000u; /* the texture cache may hold the old texels */
    GPU_GP0 = 0xA0000000u;
    GPU_GP0 = ((uint32_t)y << 16) | ((uint32_t)x & 0xFFFF);
    GPU_GP0 = ((uint32_t)h << 16) | ((uint32_t)w & 0xFFFF);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t lo = pixels[2 * i];
        const uint32_t hi = 2 * i + 1 < (uint32_t)w * (uint32_t)h ? pixels[2 * i + 1] : 0;
        GPU_GP0 = lo | hi << 16;
    }
    gpu_wait_idle();
}

void gpu_fill(int x, int y, int w, int h, uint32_t rgb) {
    gpu_wait_idle();
    GPU_GP0 = 0x02000000u | (rgb & 0xFFFFFF);
    GPU_GP0 = ((uint32_t)y << 16) | ((uint32_t)x & 0xFFFF);
    GPU_GP0 = ((uint32_t)h << 16) | ((uint32_t)w & 0xFFFF);
}

void gpu_draw_env(int x, int y, int w, int h) {
    gpu_wait_idle();
    GPU_GP0 = 0xE3000000u | (uint32_t)y << 10 | (uint32_t)x;
    GPU_GP0 = 0xE4000000u | (uint32_t)(y + h - 1) << 10 | (uint32_t)(x + w - 1);
    /* With this offset packets use screen coordinates whichever buffer is drawn. */
    GPU_GP0 = 0xE5000000u | ((uint32_t)y & 0x7FF) << 11 | ((uint32_t)x & 0x7FF);
}

void gpu_display_at(int x, int y) { gp1(0x05000000u | (uint32_t)y << 10 | (uint32_t)x); }

void gpu_display_enable(int on) { gp1(on ? 0x03000000u : 0x03000001u); }

void gpu_draw_ot(const uint32_t *ot, size_t length) {
    /* With no entries, length - 1 would wrap round. */
    if (length == 0) return;
    gpu_wait_idle();
    gp1(0x04000002); /* DMA: CPU to GP0 */
    while (!(GPU_STAT & GPUSTAT_READY_DMA)) {}
    /* The chain is entered at the last entry, so the farthest depths are drawn first. */
    DMA_MADR(DMA_GPU) = (uint32_t)(uintptr_t)&ot[length - 1] & 0x00FFFFFFu;
    DMA_BCR(DMA_GPU) = 0;
    DMA_CHCR(DMA_GPU) = 0x01000401u;
    dma_wait(DMA_GPU);
    /* The end of the DMA only means the packets were handed over; drawing may still be going on. */
    gpu_wait_idle();
}

void gpu_vsync_init(void) {
    k_EnterCriticalSection();
    vsync_event = k_OpenEvent(K_EV_RCNT3, K_EVSP_INT, K_EVMD_NOINTR, 0);
    k_EnableEvent(vsync_event);
    k_StartRCnt(3);
    /* Interrupts are on after this, whatever their state on entry. */
    k_ExitCriticalSection();
}

void gpu_vsync(void) { k_WaitEvent(vsync_event); }
