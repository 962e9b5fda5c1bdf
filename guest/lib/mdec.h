/* MDEC: the standard quantisation and IDCT tables, and the decoding of
   colour macroblocks to 15-bit pixels with DMA channels 0 (in) and 1 (out). */
#ifndef KELVANE_GUEST_LIB_MDEC_H
#define KELVANE_GUEST_LIB_MDEC_H

#include <stddef.h>
#include <stdint.h>

/* Words of 15-bit output per 16x16 macroblock. */
#define MDEC_MACROBLOCK_WORDS 128

/* Resets the MDEC and uploads the standard tables. */
void mdec_init(void);
/* Decodes `in_words` words of run-length data (a multiple of 32, padded with
   0xFE00) holding `macroblocks` colour macroblocks into dst, 15-bit. */
void mdec_decode(const uint32_t *in, uint32_t in_words, uint32_t *dst, uint32_t macroblocks);

#endif
