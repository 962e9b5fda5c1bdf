// The MDEC movie decoder: its two ports as the memory bus and DMA channels 0
// and 1 see them, its activity counters, its saved state and its diagnostics.
#pragma once

#include "kelvane/types.h"

// Register ports (word accesses; address & 7 = 0 is the data/command port).
u32 mdec_read(u32 address);              // 0x1F801820 data out, 0x1F801824 status
void mdec_write(u32 address, u32 value); // 0x1F801820 command/parameter, 0x1F801824 control
void mdec_write_command(u32 word);       // a command or parameter word

// DMA channel 0 (in) and 1 (out).
int mdec_dma_in_ready();
int mdec_dma_out_ready();
void mdec_dma_write_word(u32 word);
u32 mdec_dma_write_block(const u32* words, u32 count);  // words accepted
u32 mdec_dma_read_word();
u32 mdec_dma_read_block(u32* words, u32 count);         // words read
void mdec_dma_start_hook(u32 address);
void mdec_dma_start_hook_out(u32 address);
void mdec_dma_done_hook(u32 address, u32 words);
void mdec_count_dma_words(u32 address, u32 words);

// Activity, for the shell's movie detection and the watchdog.
u32 mdec_decode_count();
// 1 when a colour decode ended at most n * 0x52B00 + 0x29580 cycles ago.
// Safe to call from the watchdog thread (a stale answer is acceptable).
int mdec_active_within(u32 n);
// Cycles since the last colour decode ended; -1 when none.
s64 mdec_cycles_since_decode();

// Power-on state. The self-test of the decoder's arithmetic runs once in the
// process, before the first decode command (it aborts the process on a
// mismatch). Also the reset tests call.
void mdec_init();

// Tests only: the guest cycle source (nullptr restores clock_now).
void mdec_set_cycle_source(u64 (*now)());

// Snapshot section: blob version 2, a 340-byte header, the pending parameter
// halfwords, the decoded output bytes.
inline constexpr u32 MDEC_STATE_VERSION = 2;
inline constexpr u32 MDEC_STATE_HEADER_SIZE = 340;
u32 mdec_state_size();                 // 0 when the blob would not fit in 32 bits
void mdec_state_save(u8* buffer);      // mdec_state_size() bytes
int mdec_state_check(const u8* data, u32 size);
int mdec_state_load(const u8* data, u32 size);

// Diagnostics record: the "mdec_state" command prints these fields in order.
struct MdecStateInfo {
    u32 command;
    u32 expected_halfwords;
    u32 input_count;
    u32 output_size;
    u32 output_pos;
    u32 output_depth;
    u32 output_signed;
    u32 output_bit15;
    u32 busy;
    u32 input_full;
    u32 enable_dma_in;
    u32 enable_dma_out;
    u32 last_status;
    u32 decode_macroblocks;
    u32 decode_blocks;
    u32 decode_stop_reason;
    u32 decode_input_pos;
    u32 decode_input_end;
    u32 dma_in_words;
    u32 dma_out_words;
    u32 dma_read_underflows;
};
static_assert(sizeof(MdecStateInfo) == 21 * 4);
void mdec_get_diag(MdecStateInfo* info);

// The MDEC trace provider's entry form. The MDEC records no trace: the count
// is 0 and nothing is ever handed out.
struct MdecTraceEntry {
    u64 seq;
    u32 frame, kind, value, command, input_count, expected_halfwords, output_size, output_pos,
        macroblocks, blocks, stop_reason, underruns;
};
static_assert(sizeof(MdecTraceEntry) == 56);
u64 mdec_trace_count();
u32 mdec_trace_get(u64 first_seq, u64 last_seq, MdecTraceEntry* entries, u32 capacity);
void mdec_trace_clear_stub();
