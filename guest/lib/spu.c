/* SPU driver (see spu.h). */
#include "spu.h"

#include "hw.h"

/* Drives the SPU through 16-bit registers at offsets from SPU_REG. spu_init comes first, since it
   enables the unit; an upload then copies samples to SPU RAM, and spu_play points a voice at them
   and starts it. Both uploads share the transfer mode field of SPU_CNT and leave it at 0, stopped. */
#define SPU_MAIN_VOL_L 0x180
#define SPU_MAIN_VOL_R 0x182
#define SPU_REVERB_VOL_L 0x184
#define SPU_REVERB_VOL_R 0x186
#define SPU_KON_LO 0x188
#define SPU_KON_HI 0x18A
#define SPU_KOFF_LO 0x18C
#define SPU_KOFF_HI 0x18E
#define SPU_PMON_LO 0x190
#define SPU_PMON_HI 0x192
#define SPU_NON_LO 0x194
#define SPU_NON_HI 0x196
#define SPU_EON_LO 0x198
#define SPU_EON_HI 0x19A
#define SPU_TRANSFER_ADDR 0x1A6
#define SPU_TRANSFER_FIFO 0x1A8
#define SPU_CNT 0x1AA
#define SPU_TRANSFER_CTRL 0x1AC
#define SPU_STAT 0x1AE
#define SPU_CD_VOL_L 0x1B0
#define SPU_CD_VOL_R 0x1B2

#define SPUCNT_ENABLE 0x8000u
#define SPUCNT_UNMUTE 0x4000u
#define SPUCNT_CD_AUDIO 0x0001u
#define SPUCNT_MODE_MASK 0x0030u
#define SPUCNT_MODE_MANUAL 0x0010u
#define SPUCNT_MODE_DMA_WRITE 0x0020u
#define SPUSTAT_BUSY 0x0400u

static void set_transfer_mode(uint16_t mode) {
    SPU_REG(SPU_CNT) = (uint16_t)((SPU_REG(SPU_CNT) & ~SPUCNT_MODE_MASK) | mode);
    /* SPU_STAT follows the mode bits with a delay, so waiting here keeps the caller from going on
       before the change has taken effect. */
    while ((SPU_REG(SPU_STAT) & SPUCNT_MODE_MASK) != mode) {}
}

void spu_init(void) {
    SPU_REG(SPU_CNT) = 0;
    SPU_REG(SPU_MAIN_VOL_L) = 0;
    SPU_REG(SPU_MAIN_VOL_R) = 0;
    SPU_REG(SPU_REVERB_VOL_L) = 0;
    SPU_REG(SPU_REVERB_VOL_R) = 0;
    /* There are 24 voices: 16 bits in the low register and 8 in the high one. */
    SPU_REG(SPU_KOFF_LO) = 0xFFFF;
    SPU_REG(SPU_KOFF_HI) = 0x00FF;
    SPU_REG(SPU_PMON_LO) = SPU_REG(SPU_PMON_HI) = 0;
    SPU_REG(SPU_NON_LO) = SPU_REG(SPU_NON_HI) = 0;
    SPU_REG(SPU_EON_LO) = SPU_REG(SPU_EON_HI) = 0;
    SPU_REG(SPU_TRANSFER_CTRL) = 0x0004;
    SPU_REG(SPU_CD_VOL_L) = 0x7FFF;
    SPU_REG(SPU_CD_VOL_R) = 0x7FFF;
    SPU_REG(SPU_CNT) = SPUCNT_ENABLE | SPUCNT_UNMUTE | SPUCNT_CD_AUDIO;
    SPU_REG(SPU_MAIN_VOL_L) = 0x3FFF;
    SPU_REG(SPU_MAIN_VOL_R) = 0x3FFF;
}

void spu_upload_manual(uint32_t addr, const void *data, size_t bytes) {
    const uint16_t *src = (const uint16_t *)data;
    /* An odd size is rounded up, so one byte beyond it is read; data must also be halfword
       aligned. */
    size_t halfwords = (bytes + 1) / 2;
    set_transfer_mode(0);
    /* The register counts in units of 8 bytes: 0x1010 becomes 0x202. */
    SPU_REG(SPU_TRANSFER_ADDR) = (uint16_t)(addr >> 3);
    while (halfwords) {
        /* The FIFO holds 32 halfwords, so each block is flushed to SPU RAM before the next: 100
           bytes go as 32 and then 18 halfwords. */
        const size_t block = halfwords < 32 ? halfwords : 32;
        for (size_t i = 0; i < block; ++i) SPU_REG(SPU_TRANSFER_FIFO) = *src++;
        halfwords -= block;
        set_transfer_mode(SPUCNT_MODE_MANUAL);
        while (SPU_REG(SPU_STAT) & SPUSTAT_BUSY) {}
        set_transfer_mode(0);
    }
}

void spu_upload_dma(uint32_t addr, const void *data, size_t bytes) {
    /* Whole blocks are sent: 100 bytes make 2 blocks, so 128 bytes are read from data. */
    const uint32_t blocks = (uint32_t)((bytes + 63) / 64); /* 16 words each */
    set_transfer_mode(0);
    SPU_REG(SPU_TRANSFER_ADDR) = (uint16_t)(addr >> 3);
    set_transfer_mode(SPUCNT_MODE_DMA_WRITE);
    dma_enable(DMA_SPU);
    DMA_MADR(DMA_SPU) = (uint32_t)(uintptr_t)data & 0x00FFFFFFu;
    DMA_BCR(DMA_SPU) = blocks << 16 | 16;
    DMA_CHCR(DMA_SPU) = 0x01000201u;
    dma_wait(DMA_SPU);
    /* The DMA can finish before the SPU has stored the last words, so the mode stays on until the
       busy flag clears. */
    while (SPU_REG(SPU_STAT) & SPUSTAT_BUSY) {}
    set_transfer_mode(0);
}

/* Expects voice 0 to 23. Key on comes last because the voice starts with the registers set before
   it. */
void spu_play(int voice, uint32_t addr, uint16_t pitch, uint16_t volume) {
    const uint32_t base = (uint32_t)voice * 0x10;
    SPU_REG(base + 0x0) = volume & 0x3FFF;
    SPU_REG(base + 0x2) = volume & 0x3FFF;
    SPU_REG(base + 0x4) = pitch;
    SPU_REG(base + 0x6) = (uint16_t)(addr >> 3);
    SPU_REG(base + 0x8) = 0x00FF;  /* fastest linear attack, no decay, sustain level 15 */
    SPU_REG(base + 0xA) = 0x1FC6;  /* sustain held (rate never steps), short linear release */
    SPU_REG(base + 0xE) = (uint16_t)(addr >> 3);
    /* Zero bits leave other voices alone, so no read-back is needed; voice 18 writes bit 2 of the
       high register. */
    if (voice < 16)
        SPU_REG(SPU_KON_LO) = (uint16_t)(1u << voice);
    else
        SPU_REG(SPU_KON_HI) = (uint16_t)(1u << (voice - 16));
}

/* Starts the release phase chosen in spu_play, so the sound fades rather than stopping at once. */
void spu_key_off(int voice) {
    if (voice < 16)
        SPU_REG(SPU_KOFF_LO) = (uint16_t)(1u << voice);
    else
        SPU_REG(SPU_KOFF_HI) = (uint16_t)(1u << (voice - 16));
}
