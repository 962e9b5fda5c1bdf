// MDEC ports as the memory bus and DMA channels 0 and 1 see them.
#pragma once

#include "kelvane/types.h"

u32 mdec_read(u32 address);              // 0x1F801820 data out, 0x1F801824 status
void mdec_write(u32 address, u32 value); // 0x1F801820 command/parameter, 0x1F801824 control

int mdec_dma_in_ready();
int mdec_dma_out_ready();
void mdec_dma_write_word(u32 word);
u32 mdec_dma_write_block(const u32* words, u32 count);  // words accepted
u32 mdec_dma_read_word();
void mdec_dma_start_hook(u32 address);
void mdec_dma_start_hook_out(u32 address);
void mdec_dma_done_hook(u32 address, u32 words);
void mdec_count_dma_words(u32 address, u32 words);
