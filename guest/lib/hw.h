/* Hardware registers the library drives, as volatile lvalues. */
#ifndef KELVANE_GUEST_LIB_HW_H
#define KELVANE_GUEST_LIB_HW_H

#include <stdint.h>

/* Gives the driver code volatile access to I/O ports, so the compiler neither drops nor caches an
   access, and each has the width the macro names. The DMA macros step 0x10 bytes per channel:
   DMA_CHCR(2) is 0x1F8010A8. */
#define HW_U8(a) (*(volatile uint8_t *)(a))
#define HW_U16(a) (*(volatile uint16_t *)(a))
#define HW_U32(a) (*(volatile uint32_t *)(a))

#define I_STAT HW_U32(0x1F801070)
#define I_MASK HW_U32(0x1F801074)

/* DMA channel n: MADR, BCR, CHCR; control registers. */
#define DMA_MADR(n) HW_U32(0x1F801080 + (n) * 0x10)
#define DMA_BCR(n) HW_U32(0x1F801084 + (n) * 0x10)
#define DMA_CHCR(n) HW_U32(0x1F801088 + (n) * 0x10)
#define DMA_DPCR HW_U32(0x1F8010F0)
#define DMA_DICR HW_U32(0x1F8010F4)
#define DMA_MDEC_IN 0
#define DMA_MDEC_OUT 1
#define DMA_GPU 2
#define DMA_CDROM 3
#define DMA_SPU 4
#define DMA_CHCR_BUSY 0x01000000u

/* DPCR holds four bits per channel, the top one being its enable: channel 4 ORs in 0x80000 and
   leaves the other channels as they were. */
static inline void dma_enable(int channel) { DMA_DPCR |= 8u << (channel * 4); }
/* Spins with no time-out until the hardware clears the start bit, so call it after CHCR has been
   written. */
static inline void dma_wait(int channel) {
    while (DMA_CHCR(channel) & DMA_CHCR_BUSY) {}
}

#define GPU_GP0 HW_U32(0x1F801810)
/* GP1 and GPU_STAT share one address: writes are control commands, reads return status. */
#define GPU_GP1 HW_U32(0x1F801814)
#define GPU_STAT HW_U32(0x1F801814)

#define MDEC_CMD HW_U32(0x1F801820)
#define MDEC_CTRL HW_U32(0x1F801824)

#define CD_HSTS HW_U8(0x1F801800)
#define CD_REG1 HW_U8(0x1F801801)
#define CD_REG2 HW_U8(0x1F801802)
#define CD_REG3 HW_U8(0x1F801803)

#define SPU_REG(off) HW_U16(0x1F801C00 + (off))

#endif
