// Least form of the MDEC: an idle decoder. The MDEC's own implementation
// replaces this file.
#include "gpu/mdec.h"

u32 mdec_read(u32 address) { return (address & 7) ? 0x80040000u : 0; }
void mdec_write(u32, u32) {}
int mdec_dma_in_ready() { return 0; }
int mdec_dma_out_ready() { return 0; }
void mdec_dma_write_word(u32) {}
u32 mdec_dma_write_block(const u32*, u32) { return 0; }
u32 mdec_dma_read_word() { return 0; }
void mdec_dma_start_hook(u32) {}
void mdec_dma_start_hook_out(u32) {}
void mdec_dma_done_hook(u32, u32) {}
void mdec_count_dma_words(u32, u32) {}
