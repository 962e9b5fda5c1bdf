// The controller inside the machine: its ports through the memory bus and its
// events through the guest clock's scheduler, as compiled code drives them.
#include <gtest/gtest.h>

#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/dma_diag.h"
#include "core/clock/timers.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/memory/bus.h"
#include "config/env_switch.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/cdrom/cdrom_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace cdrom_test;

namespace {

class CdromMachine : public ::testing::Test {
protected:
    void SetUp() override {
        reset_world();
        cdrom_init(fixture("drive.cue").c_str());
    }
    void TearDown() override { cdrom_reset_all(); }

    // A guest polling loop: reads the status port and charges 37 cycles per
    // turn until IRQ 2 is raised. The port reads synchronise the clock, which
    // schedules the controller's next event.
    u64 run_until_irq(u64 limit) {
        const u64 start = clock_now();
        while (!(irq_stat() & (1u << IRQ_CDROM)) && clock_now() - start < limit) {
            mem_read8(0x1F801800u);
            clock_add_batched(37);
        }
        return clock_now() - start;
    }
};

TEST_F(CdromMachine, BusWritesAndSchedulerDeliverTheResponses) {
    mem_write8(0x1F801800u, 0);
    mem_write8(0x1F801802u, 0x20);
    mem_write8(0x1F801801u, 0x19);  // Test 0x20
    const u64 after = run_until_irq(100000);
    EXPECT_GE(after, 5000u);
    EXPECT_LT(after, 5000u + 37u);
    mem_write8(0x1F801800u, 1);
    EXPECT_EQ(mem_read8(0x1F801803u), 0xE3u);
    mem_write8(0x1F801800u, 0);
    EXPECT_EQ(mem_read8(0x1F801801u), 0x94u);
    mem_write8(0x1F801800u, 1);
    mem_write8(0x1F801803u, 0x1F);
    irq_set_stat(0);

    // GetID's second response arrives through the scheduler alone.
    mem_write8(0x1F801800u, 0);
    const u64 sent = clock_now();
    mem_write8(0x1F801801u, 0x1A);
    run_until_irq(100000);
    mem_write8(0x1F801800u, 1);
    mem_write8(0x1F801803u, 0x1F);
    irq_set_stat(0);
    run_until_irq(1'000'000);
    const u64 second = clock_now() - sent;
    EXPECT_GE(second, 33868u + 5000u);
    EXPECT_LT(second, 33868u + 5000u + 37u);
    mem_write8(0x1F801800u, 1);
    EXPECT_EQ(mem_read8(0x1F801803u) & 7, 2u);
}

// A sector taken by DMA channel 3, one word a cycle. The scheduler may
// reach such a stretch inside one run (an idle skip's jump, a long charge):
// the transfer run to a stop in one charge must leave what the same transfer
// stepped a cycle at a time leaves, at stops before, on and after the
// stream's last word, with the drive's interrupt waiting or acknowledged, and
// for a transfer longer than the sector, which stalls when the buffer runs dry.
// Charges of `step` cycles (0: one charge to the stop), or with `direct` the
// controller's own advances of `step` cycles, the clock standing; `record`,
// when given, receives the channel's newest transfer record.
// `devices`, when given, drive the scheduler in place of the machine's own,
// and the output ends with the cycle, the interrupt lines and channel 3's
// control after each charge that changed either.
std::vector<u8> sector_by_dma(u64 stop, u32 step, bool ack_first, u32 words, DmaCdromRecord* record = nullptr,
                              bool direct = false, const ClockDeviceSet* devices = nullptr) {
    constexpr u32 kDpcr = 0x1F8010F0u, kMadr = 0x1F8010B0u, kBcr = 0x1F8010B4u, kChcr = 0x1F8010B8u;
    constexpr u32 kDest = 0x20000u;
    reset_world();
    if (devices) clock_set_devices(devices);
    dma_reset();
    cdrom_init(fixture("drive.cue").c_str());
    std::memset(mem_ram_base() + kDest, 0, 2048 + 64);
    auto poll_until_irq = [] {
        for (u32 i = 0; i < 200000 && !(irq_stat() & (1u << IRQ_CDROM)); ++i) {
            mem_read8(0x1F801800u);
            clock_add_batched(37);
        }
    };
    auto acknowledge = [] {
        mem_write8(0x1F801800u, 1);
        mem_write8(0x1F801803u, 0x1F);
        irq_set_stat(0);
    };
    mem_write8(0x1F801800u, 0);
    for (u8 b : {0x00, 0x02, 0x16}) mem_write8(0x1F801802u, b);
    mem_write8(0x1F801801u, 0x02);  // Setloc 00:02:16
    poll_until_irq();
    acknowledge();
    mem_write8(0x1F801800u, 0);
    mem_write8(0x1F801801u, 0x06);  // ReadN
    poll_until_irq();
    acknowledge();
    poll_until_irq();  // INT1: the sector is in the buffer
    if (ack_first) acknowledge();
    mem_write8(0x1F801800u, 0);
    mem_write8(0x1F801803u, 0x80);  // the data request
    mem_write32(kDpcr, mem_read32(kDpcr) | 0x8000u);
    mem_write32(kMadr, kDest);
    mem_write32(kBcr, words);  // 0: the sector's words
    mem_write32(kChcr, 0x11000000u);
    const u64 start = clock_now();
    std::vector<u64> changes;
    if (direct) {
        for (u64 n = 0; n < stop; n += step) dma_advance(step);
    } else if (step != 0) {
        while (clock_now() < start + stop) {
            clock_add_batched(static_cast<u32>(std::min<u64>(step, start + stop - clock_now())));
            clock_sync();
            const u64 lines = irq_stat(), control = dma_read_register(kChcr);
            if (devices && (changes.empty() || lines != changes.end()[-2] || control != changes.end()[-1]))
                changes.insert(changes.end(), {clock_now(), lines, control});
        }
    } else {
        clock_add_batched(static_cast<u32>(stop));
        clock_sync();
    }
    std::vector<u8> out(mem_ram_base() + kDest, mem_ram_base() + kDest + 2048 + 64);
    const u64 marks[] = {clock_now(), guest_clock.processed_to, guest_clock.deadline, irq_stat()};
    const u8* m = reinterpret_cast<const u8*>(marks);
    out.insert(out.end(), m, m + sizeof marks);
    std::vector<u8> section(dma_state_size());
    dma_save_state(section.data());
    out.insert(out.end(), section.begin(), section.end());
    section.assign(cdrom_state_size(), 0);
    cdrom_state_save(section.data());
    out.insert(out.end(), section.begin(), section.end());
    const u8* c = reinterpret_cast<const u8*>(changes.data());
    out.insert(out.end(), c, c + changes.size() * sizeof(u64));
    const DmaCdromRecord* ring = nullptr;
    const u64 transfers = dma_cdrom_history_ring(&ring);
    if (record && transfers != 0) *record = ring[(transfers - 1) % DMA_CDROM_HISTORY_SIZE];
    dma_reset();  // the drive's other tests run with channel 3 idle
    clock_set_devices(nullptr);
    return out;
}

u32 word_at(const u8* p) { return static_cast<u32>(p[0]) | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

TEST_F(CdromMachine, ASectorsDmaRunInOneChargeEndsAsOneCycleSteps) {
    const std::vector<u8> untouched(2048 + 64, 0);
    struct Case {
        bool ack_first;
        u32 words;
    };
    for (const Case k : {Case{false, 0}, Case{true, 0}, Case{false, 600}}) {
        for (u64 stop : {1u, 2u, 100u, 511u, 512u, 513u, 700u, 40000u}) {
            const std::vector<u8> stepped = sector_by_dma(stop, 1, k.ack_first, k.words);
            const std::vector<u8> charged = sector_by_dma(stop, 0, k.ack_first, k.words);
            EXPECT_FALSE(std::equal(untouched.begin(), untouched.end(), stepped.begin())) << "no word moved";
            ASSERT_EQ(charged.size(), stepped.size());
            const auto diff = std::mismatch(charged.begin(), charged.end(), stepped.begin());
            EXPECT_TRUE(diff.first == charged.end())
                << "stop " << stop << ", " << k.words << " words" << (k.ack_first ? ", acknowledged" : ", INT1 waiting")
                << ": first difference at byte "
                << (diff.first - charged.begin()) << " of RAM (2112), the marks (32), the DMA's and the drive's sections";
        }
    }
}

// The scheduler's own ways to fewer device advances (an event reached in one
// advance with the cycles before it, a run left at its last event, syncs and
// sample points that leave the devices behind, the stream's words in runs)
// against a copy of the machine's device set, which the scheduler drives
// without any of them: a run of charges or one charge across the following
// sectors, which reach the channel's stream stalled on the empty buffer (a
// transfer longer than the sector) or arrive with INT1 waiting, leaves the
// same RAM, marks and sections. The frame and the counters start where
// both runs find them.
TEST_F(CdromMachine, ReadsUnderTheSchedulersQuickRunsEndAsItsPlainRuns) {
    static const ClockDeviceSet plain = clock_default_devices();
    const struct {
        u32 step;
        bool ack_first;
        u32 words;
    } cases[] = {{37, true, 600}, {0, true, 600}, {37, false, 0}, {5000, true, 0}};
    for (const auto& k : cases) {
        std::vector<u8> runs[2];
        for (int i = 0; i < 2; ++i) {
            vblank_power_on();
            timer_reset();
            runs[i] = sector_by_dma(1'000'000, k.step, k.ack_first, k.words, nullptr, false, i ? &plain : &clock_default_devices());
        }
        ASSERT_EQ(runs[0].size(), runs[1].size());
        const auto diff = std::mismatch(runs[0].begin(), runs[0].end(), runs[1].begin());
        EXPECT_TRUE(diff.first == runs[0].end())
            << "charges of " << k.step << ", " << k.words << " words" << (k.ack_first ? ", acknowledged" : "")
            << ": first difference at byte " << (diff.first - runs[0].begin())
            << " of RAM (2112), the marks (32), the DMA's and the drive's sections and the changes";
    }
}

// The sector's user data reaches RAM as the disc holds it (the ISO image of
// the data track, sector 16), however the stream's cycles are sliced (by the
// scheduler, or by the controller's advances of many words each), and the
// channel's record keeps its first and last words and their count.
TEST_F(CdromMachine, ASectorsDmaWritesTheDiscsBytesAndRecordsTheirEdges) {
    std::vector<u8> disc(2048);
    FILE* iso = std::fopen(fixture("drive.iso").c_str(), "rb");
    ASSERT_NE(iso, nullptr);
    ASSERT_EQ(std::fseek(iso, 16 * 2048, SEEK_SET), 0);
    ASSERT_EQ(std::fread(disc.data(), 1, disc.size(), iso), disc.size());
    std::fclose(iso);
    const struct {
        u32 step;
        bool direct;
    } cases[] = {{0, false}, {1, false}, {37, false}, {600, false}, {3, true}, {40, true}, {100, true}, {600, true}};
    for (const auto [step, direct] : cases) {
        DmaCdromRecord r{};
        const std::vector<u8> out = sector_by_dma(40000, step, true, 0, &r, direct);
        EXPECT_TRUE(std::equal(disc.begin(), disc.end(), out.begin()))
            << (direct ? "advances of " : "charges of ") << step << " cycles";
        EXPECT_EQ(r.moved_words, 512u) << step;
        ASSERT_EQ(r.first_count, DMA_CDROM_EDGE_WORDS) << step;
        ASSERT_EQ(r.last_count, DMA_CDROM_EDGE_WORDS) << step;
        for (u32 i = 0; i < DMA_CDROM_EDGE_WORDS; ++i) {
            EXPECT_EQ(r.first_words[i], word_at(&disc[4 * i])) << step << " first " << i;
            EXPECT_EQ(r.last_words[i], word_at(&disc[2048 - 4 * (DMA_CDROM_EDGE_WORDS - i)])) << step << " last " << i;
        }
    }
}

// With the drive's DMA trace on, a sector moved in runs of words (one
// charge) notes each word's event as one-cycle steps, a word at a time, do:
// the word, the buffer's position after its read (4 bytes on from the one
// before) and whether data remains.
TEST_F(CdromMachine, ASectorsDmaInRunsTracesEachWordAsOneCycleSteps) {
    struct Word {
        u32 value, pos;
        u8 available;
        bool operator==(const Word& o) const { return value == o.value && pos == o.pos && available == o.available; }
    };
    setenv("PSX_CD_DMA_TRACE", "1", 1);
    env_cache_reset();
    auto traced = [](u32 step) {
        sector_by_dma(40000, step, true, 0);
        const CdromTraceEvent* ring = nullptr;
        const u64 end = cdrom_get_event_trace(&ring);
        std::vector<Word> words;
        for (u64 s = end > 65536 ? end - 65536 : 0; s < end; ++s) {
            const CdromTraceEvent& e = ring[s % 65536];
            if (e.kind == 'D') words.push_back({e.value, e.sector_read_pos, e.sector_available});
        }
        return words;
    };
    const std::vector<Word> stepped = traced(1);
    const std::vector<Word> charged = traced(0);
    unsetenv("PSX_CD_DMA_TRACE");
    env_cache_reset();
    ASSERT_EQ(stepped.size(), 512u);
    for (u32 i = 1; i < stepped.size(); ++i) ASSERT_EQ(stepped[i].pos, stepped[0].pos + 4 * i) << i;
    ASSERT_EQ(charged.size(), stepped.size());
    for (u32 i = 0; i < stepped.size(); ++i) EXPECT_TRUE(charged[i] == stepped[i]) << "word " << i;
}

}  // namespace
