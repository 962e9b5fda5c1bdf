// What the DMA controller records for diagnostics: the trace of register
// writes, starts and completions, one history record per CD-ROM transfer, the
// CD read log, the CPU holds on GPU lists, the GPU list statistics with the
// ring of stopped walks, and the controller's state for the "dma_state"
// report. Plain statics written by the emulation thread; none of it changes
// emulation.
#pragma once

#include "core/clock/dma.h"
#include "kelvane/types.h"

// --- DMA trace ring -----------------------------------------------------------

constexpr u32 DMA_TRACE_RING_SIZE = 16384;

struct DmaTraceRecord {
    u64 seq;
    u32 frame;
    char kind;  // 'W' DICR write, 'S' start, 'C' completion
    u8 channel;
    u32 words;
    u32 madr, bcr, chcr, dpcr;
    u32 dicr_before, dicr_after;
    u32 i_stat_before, i_stat_after;
    u32 func, pc;
};

// The ring (record s in slot s mod 16384); returns the records ever written.
u64 dma_trace_ring(const DmaTraceRecord** ring);
void dma_clear_trace();

// --- CD-ROM transfer history ---------------------------------------------------

constexpr u32 DMA_CDROM_HISTORY_SIZE = 8192;
constexpr u32 DMA_CDROM_EDGE_WORDS = 16;

struct DmaCdromRecord {
    u64 seq;
    u32 frame_start, frame_end;
    u32 start_addr, final_addr;
    u32 requested_words, moved_words;
    u32 bcr, chcr, dpcr;
    u32 dicr_start, dicr_end;
    u32 i_stat_start, i_stat_end;
    u32 func, pc;
    s32 lba;
    s32 sector_size;
    s32 sector_read_pos_start, sector_read_pos_end;
    u8 mode;
    u32 sector_available_start, sector_available_end;
    u8 completed;
    u8 first_count, last_count;
    u32 first_words[DMA_CDROM_EDGE_WORDS];
    u32 last_words[DMA_CDROM_EDGE_WORDS];  // oldest first
};

u64 dma_cdrom_history_ring(const DmaCdromRecord** ring);
void dma_clear_cdrom_history();

// --- CD read log ----------------------------------------------------------------

constexpr u32 DMA_CD_READ_LOG_SIZE = 65536;

// Entry `index` of all entries ever written; lba = -1 (and the rest 0) for an
// entry that has been overwritten or not written yet.
void dma_cd_read_log_entry(u32 index, s32* lba, u32* destination, u32* size);
u32 dma_cd_read_log_total();

// --- CPU holds on GPU lists -------------------------------------------------------

constexpr u32 DMA_HOLD_RING_SIZE = 4096;

struct DmaHoldRecord {
    u64 seq;
    u64 cycle;  // guest cycle at the start of the hold
    u32 held_cycles, words, steps, host_us, frame, kick_pc, madr;
    u8 in_exc, still_active;
};

struct DmaHoldTotals {
    u64 count, held_cycles, host_us, words, steps;
    u64 exc_count, exc_held_cycles, exc_host_us;
};

// Fills the totals and gives the ring (record n in slot n mod 4096; its
// record count is totals.count).
void dma_stats(DmaHoldTotals* totals, const DmaHoldRecord** ring);

// --- GPU list statistics ------------------------------------------------------------

constexpr u32 DMA_CANCEL_RING_SIZE = 8;

struct DmaCancelRecord {
    u32 pc, chcr, nodes, words, cycles, polls;
};

struct DmaStatsBlock {
    u64 starts, starts_dropped, completes, cancels;
    u32 nodes_last, nodes_max, words_last, words_max;
    u64 cycles_last, cycles_max;
    u32 active;
    u64 chcr_reads_total, chcr_reads_in_walk;
    u32 cancel_count;
    u32 initiator_pc;
    DmaCancelRecord cancel_ring[DMA_CANCEL_RING_SIZE];  // slot = index mod 8
};
static_assert(sizeof(DmaStatsBlock) == 288);

void dma_stats_block(DmaStatsBlock* out);
// Accesses in the DMA range that no register answers.
u64 dma_unhandled_accesses();

// --- state report ----------------------------------------------------------------------

struct DmaChannelInfo {
    u32 madr, bcr, chcr;
    u32 active;           // CHCR busy
    u32 remaining_words;  // words left of a paced transfer or a pending completion
    u32 cycles_accum;     // banked credit of a paced transfer, or the completion delay
};

struct DmaStateInfo {
    u32 dpcr, dicr;
    DmaChannelInfo ch[DMA_CHANNELS];
};

void dma_state_report(DmaStateInfo* out);

// Every ring and statistic emptied (dma_reset calls it).
void dma_diag_reset();
