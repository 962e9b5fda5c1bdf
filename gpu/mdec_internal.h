// The MDEC's module state, shared by the decoder (mdec.cpp) and its snapshot
// and diagnostics code (mdec_state.cpp). Nothing outside gpu/mdec* includes it.
#pragma once

#include <atomic>

#include "kelvane/types.h"

struct MdecState {
    u32 command;             // last command word
    u32 expected_halfwords;  // parameter halfwords the current command takes
    u32 input_count;         // parameter halfwords received so far
    s16* input_buf;          // parameter FIFO (grown, never shrunk)
    u32 input_capacity;      // halfwords
    u8* output_buf;          // output FIFO (grown, never shrunk)
    u32 output_size;         // bytes decoded
    u32 output_pos;          // bytes already read
    u32 output_capacity;     // bytes
    u8 quant_luma[64];       // stream (zigzag) order
    u8 quant_chroma[64];
    s16 scale_table[64];     // IDCT matrix S, row-major (transposed, divided by 8)
    u8 output_bit15;
    u8 output_signed;
    u8 output_depth;         // 0 4-bit, 1 8-bit, 2 24-bit, 3 15-bit
    u8 current_block;
    u8 busy;
    u8 input_full;
    u8 enable_dma_in;
    u8 enable_dma_out;
    u32 last_status;
    u32 decode_macroblocks;
    u32 decode_blocks;
    u32 decode_stop_reason;  // 0 running, 1 input consumed, 3..7 ran out at Cb, Y1..Y4
    u32 decode_input_pos;
    u32 decode_input_end;
    u32 dma_in_words;
    u32 dma_out_words;
    u32 dma_read_underflows;
};

// last_decode_cycle value meaning "no colour decode yet".
inline constexpr s64 MDEC_NO_DECODE = -1000;

struct MdecModule {
    MdecState s;
    // Guest cycle at the end of the last colour decode; read by the watchdog.
    std::atomic<s64> last_decode_cycle{MDEC_NO_DECODE};
    // Decode commands since the process started (kept across resets and loads).
    u32 decode_count;
};

extern MdecModule g_mdec;

// The current guest cycle (clock_now, or the test's source).
u64 mdec_now();

// Grow the FIFOs by doubling (from 256 halfwords and 4096 bytes) until they
// hold at least `need`; false, with the old storage kept, when that fails.
bool mdec_reserve_input(u32 halfwords);
bool mdec_reserve_output(u32 bytes);
