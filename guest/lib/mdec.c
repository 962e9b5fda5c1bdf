/* MDEC driver (see mdec.h). */
#include "mdec.h"

#include "hw.h"

/* The standard quantisation table in stream (zigzag) order, used for both
   luma and chroma. */
static const uint8_t quant_table[64] = {
    0x02, 0x10, 0x10, 0x13, 0x10, 0x13, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x1A, 0x18, 0x1A, 0x1B,
    0x1B, 0x1B, 0x1A, 0x1A, 0x1A, 0x1A, 0x1B, 0x1B, 0x1B, 0x1D, 0x1D, 0x1D, 0x22, 0x22, 0x22, 0x1D,
    0x1D, 0x1D, 0x1B, 0x1B, 0x1D, 0x1D, 0x20, 0x20, 0x22, 0x22, 0x25, 0x26, 0x25, 0x23, 0x23, 0x22,
    0x23, 0x26, 0x26, 0x28, 0x28, 0x28, 0x30, 0x30, 0x2E, 0x2E, 0x38, 0x38, 0x3A, 0x45, 0x45, 0x53,
};

/* The standard IDCT scale table: row u holds floor(32768 * c(u) * cos((2x+1) u pi / 16)). */
static const int16_t idct_table[64] = {
    23170, 23170, 23170, 23170, 23170, 23170, 23170, 23170,
    32138, 27245, 18204, 6392, -6393, -18205, -27246, -32139,
    30273, 12539, -12540, -30274, -30274, -12540, 12539, 30273,
    27245, -6393, -32139, -18205, 18204, 32138, 6392, -27246,
    23170, -23171, -23171, 23170, 23170, -23171, -23171, 23170,
    18204, -32139, 6392, 27245, -27246, -6393, 32138, -18205,
    12539, -30274, 30273, -12540, -12540, 30273, -30274, 12539,
    6392, -18205, 27245, -32139, 32138, -27246, 18204, -6393,
};

#define MDEC_STAT_IN_FULL (1u << 30)
#define MDEC_STAT_BUSY (1u << 29)

static void put(uint32_t word) {
    while (MDEC_CTRL & MDEC_STAT_IN_FULL) {}
    MDEC_CMD = word;
}

void mdec_init(void) {
    MDEC_CTRL = 0x80000000u; /* reset */
    MDEC_CTRL = 0x00000000u;
    put(0x40000001u);        /* quantisation tables, luma and chroma */
    for (int table = 0; table < 2; ++table)
        for (int i = 0; i < 64; i += 4)
            put((uint32_t)quant_table[i] | (uint32_t)quant_table[i + 1] << 8 |
                (uint32_t)quant_table[i + 2] << 16 | (uint32_t)quant_table[i + 3] << 24);
    put(0x60000000u);        /* IDCT scale table */
    for (int i = 0; i < 64; i += 2)
        put((uint32_t)(uint16_t)idct_table[i] | (uint32_t)(uint16_t)idct_table[i + 1] << 16);
    while (MDEC_CTRL & MDEC_STAT_BUSY) {}
    dma_enable(DMA_MDEC_IN);
    dma_enable(DMA_MDEC_OUT);
}

void mdec_decode(const uint32_t *in, uint32_t in_words, uint32_t *dst, uint32_t macroblocks) {
    MDEC_CTRL = 0x60000000u; /* DMA requests in and out */
    /* Decode, 15-bit output (depth 3), unsigned, bit 15 clear. */
    put(0x20000000u | 3u << 27 | (in_words & 0xFFFF));
    DMA_MADR(DMA_MDEC_OUT) = (uint32_t)(uintptr_t)dst & 0x00FFFFFFu;
    DMA_BCR(DMA_MDEC_OUT) = (macroblocks * MDEC_MACROBLOCK_WORDS / 32) << 16 | 32;
    DMA_CHCR(DMA_MDEC_OUT) = 0x01000200u;
    DMA_MADR(DMA_MDEC_IN) = (uint32_t)(uintptr_t)in & 0x00FFFFFFu;
    DMA_BCR(DMA_MDEC_IN) = (in_words / 32) << 16 | 32;
    DMA_CHCR(DMA_MDEC_IN) = 0x01000201u;
    dma_wait(DMA_MDEC_IN);
    dma_wait(DMA_MDEC_OUT);
    MDEC_CTRL = 0x00000000u;
}
