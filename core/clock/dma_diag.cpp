// The DMA controller's diagnostic rings and statistics. Rings are emptied by
// setting their totals to 0: slots past the total are never read.
#include "core/clock/dma_diag.h"

#include "compiled/runtime_cells.h"
#include "core/clock/dma_internal.h"
#include "core/cpu/irq.h"
#include "media/cdrom.h"
#include "platform/memory.h"
#include "shell/frame/frame.h"

#include <algorithm>

namespace {

// Records what the DMA controller does, for later inspection: register traces, CD-ROM transfers,
// CD reads, holds, and the starts and ends of GPU list walks. The functions in dma::diag write
// into the single shared state `d`, and the dma_* functions after them read it out or clear it.
// Each ring is indexed by a running total modulo its size, so a new record overwrites the oldest
// once the ring is full. A CD transfer goes through cd_open, then cd_word or cd_words, then
// cd_close; a walk goes through walk_start and then walk_end, with polls counted between.
struct WalkInProgress {
    u32 pc;
    u64 start_cycle;
    u32 polls;
};

struct DiagState {
    DmaTraceRecord trace[DMA_TRACE_RING_SIZE];
    u64 trace_total;

    DmaCdromRecord cd[DMA_CDROM_HISTORY_SIZE];
    u64 cd_total;
    bool cd_open;  // the newest record belongs to a running transfer

    struct ReadLogEntry {
        s32 lba;
        u32 destination, size;
    } read_log[DMA_CD_READ_LOG_SIZE];
    u32 read_log_total;

    DmaHoldRecord holds[DMA_HOLD_RING_SIZE];
    DmaHoldTotals hold_totals;

    DmaStatsBlock stats;
    // Carries the start pc, start cycle and poll count from walk_start to walk_end.
    WalkInProgress walk;
};

DiagState& d = psx_map_zeroed_object<DiagState>("the DMA diagnostics");

u32 frame32() { return static_cast<u32>(frame_counter); }
// Saturates instead of wrapping: 0x100000005 becomes 0xFFFFFFFF, not 5.
u32 clamp32(u64 v) { return static_cast<u32>(std::min<u64>(v, 0xFFFFFFFFu)); }

// Null when no transfer is open. `cd_open` is only set after `cd_total` has been raised, so the
// subtraction cannot go below zero.
DmaCdromRecord* open_cd_record() { return d.cd_open ? &d.cd[(d.cd_total - 1) % DMA_CDROM_HISTORY_SIZE] : nullptr; }

}  // namespace

namespace dma::diag {

// The caller passes the state from before the event, but I_STAT afterwards is read here, so call
// this once the interrupt has been updated.
void trace(char kind, u32 channel, u32 words, const Regs& regs, u32 dicr_before, u32 dicr_after,
           u32 i_stat_before) {
    DmaTraceRecord& r = d.trace[d.trace_total % DMA_TRACE_RING_SIZE];
    r = DmaTraceRecord{};
    r.seq = d.trace_total++;
    r.frame = frame32();
    r.kind = kind;
    r.channel = static_cast<u8>(channel);
    r.words = words;
    r.madr = regs.madr;
    r.bcr = regs.bcr;
    r.chcr = regs.chcr;
    r.dpcr = regs.dpcr;
    r.dicr_before = dicr_before;
    r.dicr_after = dicr_after;
    r.i_stat_before = i_stat_before;
    r.i_stat_after = irq_stat();
    r.func = current_func;
    r.pc = last_store_pc;
}

// The end fields begin as copies of the start fields. If another transfer opens before cd_close,
// the older record keeps them and stays marked as not completed.
void cd_open(u32 start_addr, u32 words, const Regs& regs, u32 dicr) {
    DmaCdromRecord& r = d.cd[d.cd_total % DMA_CDROM_HISTORY_SIZE];
    r = DmaCdromRecord{};
    r.seq = d.cd_total++;
    d.cd_open = true;
    r.frame_start = r.frame_end = frame32();
    r.start_addr = r.final_addr = start_addr;
    r.requested_words = words;
    r.bcr = regs.bcr;
    r.chcr = regs.chcr;
    r.dpcr = regs.dpcr;
    r.dicr_start = r.dicr_end = dicr;
    r.i_stat_start = r.i_stat_end = irq_stat();
    r.func = current_func;
    r.pc = last_store_pc;
    r.lba = cdrom_data_lba();
    // The controller does not publish its sector geometry; unknown here.
    r.sector_size = r.sector_read_pos_start = r.sector_read_pos_end = -1;
    r.sector_available_start = r.sector_available_end = cdrom_dma_word_count() * 4;
}

void cd_word(u32 word) {
    DmaCdromRecord* r = open_cd_record();
    if (!r) return;
    if (r->first_count < DMA_CDROM_EDGE_WORDS) r->first_words[r->first_count++] = word;
    // The last words as a sliding window, kept oldest first.
    if (r->last_count < DMA_CDROM_EDGE_WORDS) {
        r->last_words[r->last_count++] = word;
    } else {
        std::copy(r->last_words + 1, r->last_words + DMA_CDROM_EDGE_WORDS, r->last_words);
        r->last_words[DMA_CDROM_EDGE_WORDS - 1] = word;
    }
    ++r->moved_words;
}

// Leaves the record as n calls of cd_word would.
void cd_words(const u32* words, u32 n) {
    DmaCdromRecord* r = open_cd_record();
    if (!r) return;
    // Only the free part of the head is filled; once it is full this is 0. The inner min keeps the
    // subtraction from wrapping.
    const u32 first = std::min<u32>(n, DMA_CDROM_EDGE_WORDS - std::min<u32>(r->first_count, DMA_CDROM_EDGE_WORDS));
    std::copy(words, words + first, r->first_words + r->first_count);
    r->first_count = static_cast<u8>(r->first_count + first);
    // The window keeps the last DMA_CDROM_EDGE_WORDS of what it held and the new words.
    const u32 fresh = std::min<u32>(n, DMA_CDROM_EDGE_WORDS);
    // With an edge of 4, three words held and two new ones, fresh is 2 and kept is 2: the oldest
    // word drops out. With four or more new words nothing old is kept.
    const u32 kept = std::min<u32>(r->last_count, DMA_CDROM_EDGE_WORDS - fresh);
    std::copy(r->last_words + r->last_count - kept, r->last_words + r->last_count, r->last_words);
    // Must follow the shift above, since these slots may still hold words that are to be kept.
    std::copy(words + n - fresh, words + n, r->last_words + kept);
    r->last_count = static_cast<u8>(kept + fresh);
    r->moved_words += n;
}

// Without an open record this does nothing, so a second close cannot alter the first one's result.
void cd_close(bool completed, u32 final_addr, u32 dicr) {
    DmaCdromRecord* r = open_cd_record();
    if (!r) return;
    d.cd_open = false;
    r->frame_end = frame32();
    r->final_addr = final_addr;
    r->dicr_end = dicr;
    r->i_stat_end = irq_stat();
    r->sector_available_end = cdrom_dma_word_count() * 4;
    r->completed = completed ? 1 : 0;
}

void cd_read_log_add(s32 lba, u32 destination, u32 size) {
    d.read_log[d.read_log_total % DMA_CD_READ_LOG_SIZE] = {lba, destination, size};
    ++d.read_log_total;
}

// The ring record holds clamped times, while the totals add the full values. Holds with `in_exc`
// count in both the general and the exc totals.
void hold(const Hold& h) {
    DmaHoldTotals& t = d.hold_totals;
    DmaHoldRecord& r = d.holds[t.count % DMA_HOLD_RING_SIZE];
    r.seq = t.count;
    r.cycle = h.cycle;
    r.held_cycles = clamp32(h.held_cycles);
    r.words = h.words;
    r.steps = h.steps;
    r.host_us = clamp32(h.host_us);
    r.frame = frame32();
    r.kick_pc = h.kick_pc;
    r.madr = h.madr;
    r.in_exc = h.in_exc ? 1 : 0;
    r.still_active = h.still_active ? 1 : 0;
    ++t.count;
    t.held_cycles += h.held_cycles;
    t.host_us += h.host_us;
    t.words += h.words;
    t.steps += h.steps;
    if (h.in_exc) {
        ++t.exc_count;
        t.exc_held_cycles += h.held_cycles;
        t.exc_host_us += h.host_us;
    }
}

// A dropped start is only counted; the data of a walk already running stays as it was.
void walk_start(bool dropped, u32 pc, u64 cycle) {
    if (dropped) {
        ++d.stats.starts_dropped;
        return;
    }
    ++d.stats.starts;
    d.stats.active = 1;
    d.stats.initiator_pc = pc;
    d.walk = {pc, cycle, 0};
}

void gpu_chcr_read(bool walking) {
    ++d.stats.chcr_reads_total;
    if (!walking) return;
    ++d.stats.chcr_reads_in_walk;
    ++d.walk.polls;
}

// Only completed walks update the last and max figures. A cancelled one goes to the cancel ring
// with its start pc and poll count.
void walk_end(bool completed, u32 chcr, u32 nodes, u32 words, u64 cycle) {
    DmaStatsBlock& st = d.stats;
    const u64 cycles = cycle - d.walk.start_cycle;
    st.active = 0;
    if (completed) {
        ++st.completes;
        st.nodes_last = nodes;
        st.words_last = words;
        st.cycles_last = cycles;
        st.nodes_max = std::max(st.nodes_max, nodes);
        st.words_max = std::max(st.words_max, words);
        st.cycles_max = std::max(st.cycles_max, cycles);
        return;
    }
    ++st.cancels;
    st.cancel_ring[st.cancel_count % DMA_CANCEL_RING_SIZE] = {d.walk.pc, chcr, nodes, words, clamp32(cycles),
                                                              d.walk.polls};
    ++st.cancel_count;
}

}  // namespace dma::diag

// Hands out the live ring, not a copy, so later traces change it. The total can exceed the ring
// size; the newest record is at (total - 1) % size.
u64 dma_trace_ring(const DmaTraceRecord** ring) {
    if (ring) *ring = d.trace;
    return d.trace_total;
}

void dma_clear_trace() { d.trace_total = 0; }

u64 dma_cdrom_history_ring(const DmaCdromRecord** ring) {
    if (ring) *ring = d.cd;
    return d.cd_total;
}

void dma_clear_cdrom_history() {
    d.cd_total = 0;
    // Must fall with the total, or open_cd_record would compute 0 - 1. Words arriving before the
    // next cd_open are then ignored.
    d.cd_open = false;
}

void dma_cd_read_log_entry(u32 index, s32* lba, u32* destination, u32* size) {
    const u32 total = d.read_log_total;
    // Indices count from the first entry ever logged. With 8 slots and a total of 10, indices 2 to
    // 9 are held; 1 is overwritten and 10 not yet written. Testing `index < total` first keeps the
    // subtraction from wrapping.
    const bool held = index < total && total - index <= DMA_CD_READ_LOG_SIZE;
    const auto& e = d.read_log[index % DMA_CD_READ_LOG_SIZE];
    if (lba) *lba = held ? e.lba : -1;
    if (destination) *destination = held ? e.destination : 0;
    if (size) *size = held ? e.size : 0;
}

u32 dma_cd_read_log_total() { return d.read_log_total; }

// Totals are copied, but the ring pointer is live; the totals' `count` tells how many records were
// written.
void dma_stats(DmaHoldTotals* totals, const DmaHoldRecord** ring) {
    if (totals) *totals = d.hold_totals;
    if (ring) *ring = d.holds;
}

void dma_stats_block(DmaStatsBlock* out) {
    if (out) *out = d.stats;
}

void dma_diag_reset() {
    d.trace_total = 0;
    d.cd_total = 0;
    d.cd_open = false;
    d.read_log_total = 0;
    d.hold_totals = DmaHoldTotals{};
    d.stats = DmaStatsBlock{};
    d.walk = WalkInProgress{};
}
