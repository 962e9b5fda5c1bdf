// What the DMA controller records for diagnostics: its rings wrap and keep
// the newest records, the CD read log reports overwritten entries as
// unavailable, and the "dma_state" report shows registers and walk statistics.
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/dma_diag.h"
#include "core/clock/dma_internal.h"
#include "core/cpu/irq.h"
#include "core/interp/lockstep.h"
#include "core/memory/bus.h"
#include "core/test_machine.h"
#include "diag/commands/dma_report.h"
#include "media/spu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dma_diag_test {
namespace {

constexpr u32 MADR = 0x1F801080u, BCR = 0x1F801084u, CHCR = 0x1F801088u;
constexpr u32 DPCR = 0x1F8010F0u, DICR = 0x1F8010F4u;
u32 reg(u32 base, u32 ch) { return base + 0x10 * ch; }

class DmaDiag : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        dma_reset();
        dma_set_gpu_list_ops(nullptr);
    }
    void TearDown() override {
        lockstep_active = 0;
        clock_direct_refresh();
    }
    static void start(u32 ch, u32 madr, u32 bcr, u32 chcr) {
        dma_write32(reg(MADR, ch), madr);
        dma_write32(reg(BCR, ch), bcr);
        dma_write32(reg(CHCR, ch), chcr);
    }
    // A two-node list at 0x2000: two words, then an empty end node.
    static void lay_out_list() {
        mem_write32(0x2000, 0x02003000u);
        mem_write32(0x2004, 0xE1000001u);
        mem_write32(0x2008, 0xE1000002u);
        mem_write32(0x3000, 0x00FFFFFFu);
    }
};

TEST_F(DmaDiag, TraceRecordsWritesStartsAndCompletions) {
    irq_set_stat(0);
    dma_write32(DPCR, 0x08000000u);
    dma_write32(DICR, 0x00C00000u);  // master and channel 6
    last_store_pc = 0x80012340u;
    start(DMA_OTC, 0x1000, 3, 0x11000002u);

    const DmaTraceRecord* ring = nullptr;
    ASSERT_EQ(dma_trace_ring(&ring), 3u);
    const DmaTraceRecord& w = ring[0];
    EXPECT_EQ(w.kind, 'W');
    EXPECT_EQ(w.dicr_before, 0u);
    EXPECT_EQ(w.dicr_after, 0x00C00000u);
    EXPECT_EQ(w.dpcr, 0x08000000u);
    const DmaTraceRecord& s = ring[1];
    EXPECT_EQ(s.kind, 'S');
    EXPECT_EQ(s.seq, 1u);
    EXPECT_EQ(s.channel, DMA_OTC);
    EXPECT_EQ(s.words, 3u);
    EXPECT_EQ(s.madr, 0x1000u);
    EXPECT_EQ(s.pc, 0x80012340u);
    const DmaTraceRecord& c = ring[2];
    EXPECT_EQ(c.kind, 'C');
    EXPECT_EQ(c.chcr & (1u << 24), 0u);
    EXPECT_EQ(c.dicr_before, 0x00C00000u);
    EXPECT_EQ(c.dicr_after, 0x40C00000u);
    EXPECT_EQ(c.i_stat_before & (1u << IRQ_DMA), 0u);
    EXPECT_EQ(c.i_stat_after & (1u << IRQ_DMA), 1u << IRQ_DMA);

    dma_clear_trace();
    EXPECT_EQ(dma_trace_ring(nullptr), 0u);
}

TEST_F(DmaDiag, TraceRingWrapsKeepingTheNewest) {
    const u64 n = DMA_TRACE_RING_SIZE + 5;
    for (u64 i = 0; i < n; ++i) dma_write32(DICR, static_cast<u32>(i & 0x7F));
    const DmaTraceRecord* ring = nullptr;
    ASSERT_EQ(dma_trace_ring(&ring), n);
    // Record s lives in slot s mod size: slot 4 was overwritten by the newest.
    EXPECT_EQ(ring[4].seq, n - 1);
    EXPECT_EQ(ring[4].dicr_after, static_cast<u32>((n - 1) & 0x7F));
    EXPECT_EQ(ring[5].seq, n - DMA_TRACE_RING_SIZE);  // the oldest still held
}

TEST_F(DmaDiag, CdReadLogReportsOverwrittenEntriesAsUnavailable) {
    const u8 bytes[8] = {};
    // Writes into the device window at 0x1C0000 leave no entry.
    ASSERT_EQ(dma_host_block_write(0x1C0000, bytes, 8, 7), 1);
    EXPECT_EQ(dma_cd_read_log_total(), 0u);
    const u32 n = DMA_CD_READ_LOG_SIZE + 2;
    for (u32 i = 0; i < n; ++i) ASSERT_EQ(dma_host_block_write(0x1000, bytes, 8, static_cast<s32>(i)), 1);
    // A negative sector is not known: no entry.
    ASSERT_EQ(dma_host_block_write(0x1000, bytes, 8, -1), 1);
    ASSERT_EQ(dma_cd_read_log_total(), n);

    struct Case {
        const char* name;
        u32 index;
        s32 lba;
    };
    const Case cases[] = {
        {"first, overwritten", 0, -1},
        {"second, overwritten", 1, -1},
        {"oldest held", 2, 2},
        {"newest", n - 1, static_cast<s32>(n - 1)},
        {"not written yet", n, -1},
    };
    for (const Case& c : cases) {
        s32 lba = 0;
        u32 dest = 1, size = 1;
        dma_cd_read_log_entry(c.index, &lba, &dest, &size);
        EXPECT_EQ(lba, c.lba) << c.name;
        EXPECT_EQ(dest, c.lba >= 0 ? 0x80001000u : 0u) << c.name;
        EXPECT_EQ(size, c.lba >= 0 ? 8u : 0u) << c.name;
    }
    dma_reset();
    EXPECT_EQ(dma_cd_read_log_total(), 0u);
}

TEST_F(DmaDiag, CdHistoryRecordsAStoppedTransferAndWraps) {
    dma_write32(DPCR, 0x00008000u);
    for (u32 i = 0; i < DMA_CDROM_HISTORY_SIZE + 1; ++i) {
        start(DMA_CDROM, 0x80010000u + 4 * i, 0x00010080u + (i & 0xF), 0x11000000u);  // to RAM, no data comes
        dma_write32(reg(CHCR, DMA_CDROM), 0);
    }
    const DmaCdromRecord* ring = nullptr;
    ASSERT_EQ(dma_cdrom_history_ring(&ring), DMA_CDROM_HISTORY_SIZE + 1u);
    const DmaCdromRecord& newest = ring[0];
    EXPECT_EQ(newest.seq, DMA_CDROM_HISTORY_SIZE);
    EXPECT_EQ(newest.start_addr, 0x10000u + 4 * DMA_CDROM_HISTORY_SIZE);
    EXPECT_EQ(newest.requested_words, 0x80u);
    EXPECT_EQ(newest.moved_words, 0u);
    EXPECT_EQ(newest.completed, 0);
    EXPECT_EQ(ring[1].seq, 1u);

    dma_clear_cdrom_history();
    EXPECT_EQ(dma_cdrom_history_ring(nullptr), 0u);
    EXPECT_EQ(dma_trace_ring(nullptr), DMA_CDROM_HISTORY_SIZE + 1u);  // the starts; the trace is kept
}

// A CD-ROM transfer's words noted in runs leave the record the same words
// noted one by one leave: the first words, the last ones oldest first, and
// their count, for transfers shorter and longer than the edges and runs
// shorter and longer than them.
TEST_F(DmaDiag, CdWordsNotedInRunsAreRecordedAsWordByWord) {
    auto record = [](const std::vector<u32>& words, u32 run) {
        dma::diag::cd_open(0x10000u, static_cast<u32>(words.size()), {0, 0, 0, 0}, 0);
        // Runs of one are the words noted one by one.
        for (size_t i = 0; i < words.size(); i += run) {
            if (run == 1)
                dma::diag::cd_word(words[i]);
            else
                dma::diag::cd_words(words.data() + i, static_cast<u32>(std::min<size_t>(run, words.size() - i)));
        }
        const DmaCdromRecord* ring = nullptr;
        const u64 total = dma_cdrom_history_ring(&ring);
        return ring[(total - 1) % DMA_CDROM_HISTORY_SIZE];
    };
    for (u32 total : {5u, 16u, 17u, 40u, 200u}) {
        std::vector<u32> words(total);
        for (u32 i = 0; i < total; ++i) words[i] = 0x1000u + 7 * i;
        const DmaCdromRecord want = record(words, 1);
        for (u32 run : {2u, 3u, 15u, 16u, 17u, 64u}) {
            const DmaCdromRecord got = record(words, run);
            EXPECT_EQ(got.moved_words, want.moved_words) << total << " words in runs of " << run;
            ASSERT_EQ(got.first_count, want.first_count) << total << " words in runs of " << run;
            ASSERT_EQ(got.last_count, want.last_count) << total << " words in runs of " << run;
            EXPECT_TRUE(std::equal(want.first_words, want.first_words + want.first_count, got.first_words))
                << total << " words in runs of " << run;
            EXPECT_TRUE(std::equal(want.last_words, want.last_words + want.last_count, got.last_words))
                << total << " words in runs of " << run;
        }
    }
}

TEST_F(DmaDiag, HeldListIsRecordedWithItsCost) {
    lay_out_list();
    dma_write32(DPCR, 0x00000800u);
    last_store_pc = 0x80020000u;
    const u64 before = clock_now();
    start(DMA_GPU, 0x2000, 0, 0x01000401u);
    DmaHoldTotals totals;
    const DmaHoldRecord* ring = nullptr;
    dma_stats(&totals, &ring);
    ASSERT_EQ(totals.count, 1u);
    EXPECT_EQ(ring[0].cycle, before);
    EXPECT_EQ(ring[0].held_cycles, 4u);  // two nodes and two words
    EXPECT_EQ(ring[0].words, 2u);
    EXPECT_EQ(ring[0].madr, 0x2000u);
    EXPECT_EQ(ring[0].kick_pc, 0x80020000u);
    EXPECT_EQ(ring[0].still_active, 0);
    EXPECT_EQ(totals.held_cycles, 4u);
    EXPECT_EQ(totals.exc_count, 0u);

    DmaStatsBlock st;
    dma_stats_block(&st);
    EXPECT_EQ(st.starts, 1u);
    EXPECT_EQ(st.completes, 1u);
    EXPECT_EQ(st.nodes_last, 2u);
    EXPECT_EQ(st.words_last, 2u);
    EXPECT_EQ(st.cycles_last, 4u);
    EXPECT_EQ(st.active, 0u);
}

// Without the CPU hold (lockstep runs) a list walks on the scheduler, and a
// CHCR write that clears the busy bit stops it.
TEST_F(DmaDiag, StoppedWalksFillTheEightEntryRingShownNewestEight) {
    lay_out_list();
    dma_write32(DPCR, 0x00000800u);
    lockstep_active = 1;
    clock_direct_refresh();
    for (u32 i = 0; i < 9; ++i) {
        last_store_pc = 0x80030000u + 4 * i;
        start(DMA_GPU, 0x2000, 0, 0x01000401u);
        ASSERT_TRUE(dma_gpu_list_active());
        dma_write32(reg(CHCR, DMA_GPU), 0x01000401u);  // a second start while it runs: dropped
        for (u32 poll = 0; poll < i; ++poll) dma_read_register(reg(CHCR, DMA_GPU));
        dma_advance(2);  // the first header and the packet start
        dma_write32(reg(CHCR, DMA_GPU), 0x00000401u);
        ASSERT_FALSE(dma_gpu_list_active());
    }
    DmaStatsBlock st;
    dma_stats_block(&st);
    EXPECT_EQ(st.starts, 9u);
    EXPECT_EQ(st.starts_dropped, 9u);
    EXPECT_EQ(st.cancels, 9u);
    EXPECT_EQ(st.completes, 0u);
    EXPECT_EQ(st.cancel_count, 9u);
    EXPECT_EQ(st.chcr_reads_in_walk, 36u);  // 0 + 1 + ... + 8
    const DmaCancelRecord& newest = st.cancel_ring[8 % DMA_CANCEL_RING_SIZE];
    EXPECT_EQ(newest.pc, 0x80030020u);
    EXPECT_EQ(newest.nodes, 1u);
    EXPECT_EQ(newest.polls, 8u);

    const std::string json = dma_state_json();
    // Walks 1..8 are listed oldest first; walk 0 has dropped out.
    EXPECT_EQ(json.find("\"pc\":\"0x80030000\""), std::string::npos);
    const size_t first = json.find("\"pc\":\"0x80030004\"");
    const size_t last = json.find("\"pc\":\"0x80030020\"");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(first, last);
    EXPECT_NE(json.find("\"cancels\":9,"), std::string::npos);
    EXPECT_NE(json.find("\"cancel_ring_count\":9,\"initiator_pc\":\"0x80030020\""), std::string::npos);
}

TEST_F(DmaDiag, StateReportShowsRegistersAndPendingWork) {
    spu_init();
    dma_write32(DPCR, 0x00080000u);
    dma_write32(DICR, 0x00900000u);
    start(DMA_SPU, 0x1000, 0x00010010u, 0x01000201u);  // 16 words, completes 768 cycles later
    dma_advance(100);
    DmaStateInfo info;
    dma_state_report(&info);
    EXPECT_EQ(info.dpcr, 0x00080000u);
    EXPECT_EQ(info.ch[DMA_SPU].active, 1u);
    EXPECT_EQ(info.ch[DMA_SPU].remaining_words, 16u);
    EXPECT_EQ(info.ch[DMA_SPU].cycles_accum, 668u);
    EXPECT_EQ(info.ch[DMA_OTC].active, 0u);

    const std::string json = dma_state_json();
    EXPECT_EQ(json.rfind("{\"dpcr\":\"0x00080000\",\"dicr\":\"0x00900000\",\"channels\":[{\"ch\":0,", 0), 0u);
    EXPECT_NE(json.find("{\"ch\":4,\"madr\":\"0x00001040\",\"bcr\":\"0x00010010\",\"chcr\":\"0x01000201\","
                        "\"active\":1,\"remaining_words\":16,\"cycles_accum\":668}"),
              std::string::npos);
    EXPECT_NE(json.find("\"gpu_ot_cancels\":[]}"), std::string::npos);
}

}  // namespace
}  // namespace dma_diag_test
