// The DMA controller: OTC, GPU linked lists, SPU pacing, completion
// interrupts, register semantics and the snapshot section.
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/death_support.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/test_machine.h"
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_recorders.h"
#include "diag/rings/gpu_timeline.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_state.h"
#include "gpu/ws.h"
#include "gpu/mdec.h"
#include "media/spu.h"
#include "shell/frame/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr u32 MADR = 0x1F801080u, BCR = 0x1F801084u, CHCR = 0x1F801088u;
constexpr u32 DPCR = 0x1F8010F0u, DICR = 0x1F8010F4u;
u32 reg(u32 base, u32 ch) { return base + 0x10 * ch; }

// The GPU list operations with `word` recording what GP0 would receive.
struct Delivered {
    u32 address, word;
    bool operator==(const Delivered&) const = default;
};
std::vector<Delivered> g_words;

DmaListOps recording_ops() {
    DmaListOps ops = dma_gpu_list_ops();
    ops.word = [](void*, u32 a, u32 w) { g_words.push_back({a, w}); };
    return ops;
}

class Dma : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        dma_reset();
        dma_set_gpu_list_ops(nullptr);
        g_words.clear();
    }
    void TearDown() override { dma_set_gpu_list_ops(nullptr); }
    static void ram(u32 a, u32 v) { mem_write32(a, v); }
    static u32 ram(u32 a) { return mem_read32(a); }
    static void start(u32 ch, u32 madr, u32 bcr, u32 chcr) {
        dma_write32(reg(MADR, ch), madr);
        dma_write32(reg(BCR, ch), bcr);
        dma_write32(reg(CHCR, ch), chcr);
    }
};

TEST_F(Dma, OrderingTableClear) {
    dma_write32(DPCR, 0x08000000u);
    start(DMA_OTC, 0x1000, 3, 0x11000002u);
    EXPECT_EQ(ram(0x1000), 0xFFCu);
    EXPECT_EQ(ram(0xFFC), 0xFF8u);
    EXPECT_EQ(ram(0xFF8), 0xFFFFFFu);
    EXPECT_EQ(dma_read_register(reg(CHCR, DMA_OTC)) & (1u << 24), 0u);
    EXPECT_EQ(dma_read_register(reg(MADR, DMA_OTC)), 0x1000u);
}

TEST_F(Dma, OrderingTableClearStaysInsideRam) {
    dma_write32(DPCR, 0x08000000u);
    start(DMA_OTC, 0x4, 3, 0x11000002u);  // walks below address 0
    EXPECT_EQ(ram(0x4), 0x0u);
    EXPECT_EQ(ram(0x0), mem_ram_mask & ~3u & 0xFFFFFF);
    EXPECT_EQ(ram(mem_ram_mask & ~3u), 0xFFFFFFu);
}

TEST_F(Dma, GpuLinkedListIsDeliveredWordByWordAndHoldsTheCpu) {
    const DmaListOps ops = recording_ops();
    dma_set_gpu_list_ops(&ops);
    ram(0x2000, 0x02003000u);  // 2 words, next 0x3000
    ram(0x2004, 0xAAAA0001u);
    ram(0x2008, 0xAAAA0002u);
    ram(0x3000, 0x00004000u);  // empty node
    ram(0x4000, 0x01FFFFFFu);  // 1 word, end
    ram(0x4004, 0xBBBB0001u);
    dma_write32(DPCR, 0x00000800u);
    const u64 before = clock_now();
    start(DMA_GPU, 0x2000, 0, 0x01000401u);
    const std::vector<Delivered> want = {{0x2004, 0xAAAA0001u}, {0x2008, 0xAAAA0002u}, {0x4004, 0xBBBB0001u}};
    EXPECT_EQ(g_words, want);
    EXPECT_FALSE(dma_gpu_list_active());
    EXPECT_EQ(dma_read_register(reg(MADR, DMA_GPU)), 0xFFFFFFu);
    // One cycle per node and one per packet word, charged while the CPU was held.
    EXPECT_EQ(clock_now() - before, 3u + 3u);
}

// A held list walk amid other devices' events: a repeating root-counter
// target, an SPU transfer's completion, a VBlank and the cycle sampler's
// points all fall inside it. Conservative stepping advances every device one
// cycle at a time; the ordinary scheduler must leave the same words on the
// same cycles, the same interrupts and the same devices, in fewer runs.
struct HeldWalk {
    std::vector<u64> word_cycles, word_stat, samples;
    u64 start, cycles, deadline, runs;
    u32 stat, dicr, timer0, timer1, vblank_acc;
    u64 vblank_raises;
};
std::vector<u64> g_word_cycles, g_word_stat, g_samples;

void kick(u32 ch, u32 madr, u32 bcr, u32 chcr) {
    dma_write32(reg(MADR, ch), madr);
    dma_write32(reg(BCR, ch), bcr);
    dma_write32(reg(CHCR, ch), chcr);
}

HeldWalk held_walk(bool conservative) {
    reset_machine();
    dma_reset();
    timer_reset();
    vblank_reset();
    spu_init();
    g_word_cycles.clear();
    g_word_stat.clear();
    g_samples.clear();
    DmaListOps ops = dma_gpu_list_ops();
    ops.word = [](void*, u32, u32) {
        g_word_cycles.push_back(clock_now());
        g_word_stat.push_back(irq_stat());
    };
    dma_set_gpu_list_ops(&ops);
    // Fifteen nodes; every fourth is empty, the others carry 13 words.
    for (u32 n = 0; n < 15; ++n) {
        const u32 node = 0x2000 + 0x100 * n;
        const u32 count = n % 4 == 3 ? 0 : 13;
        mem_write32(node, count << 24 | (n == 14 ? 0xFFFFFFu : node + 0x100));
        for (u32 w = 1; w <= count; ++w) mem_write32(node + 4 * w, 0xE1000000u | n << 8 | w);
    }
    irq_set_mask(0x7FF);
    timer_write(0x1F801108u, 37);    // timer 0 target
    timer_write(0x1F801104u, 0x58);  // reset at target, IRQ at target, repeat
    clock_set_vblank_progress(clock_vblank_cycles() - 120);
    dma_write32(DPCR, 0x00080800u);
    dma_write32(DICR, 0x00900000u);                     // master and channel 4 enables
    kick(DMA_SPU, 0x1000, 0x00010002u, 0x01000201u);  // 2 words: done 96 cycles on
    clock_sampler_period = 50;
    clock_sampler = [](u64 now, u32 periods) {
        g_samples.push_back(now);
        g_samples.push_back(periods);
    };
    clock_sync();
    clock_set_conservative_events(conservative ? 1 : 0);
    guest_clock.probe_counting = 1;
    const u64 runs = guest_clock.events_runs;
    const u64 begin = clock_now();
    kick(DMA_GPU, 0x2000, 0, 0x01000401u);
    HeldWalk h{g_word_cycles, g_word_stat, g_samples, begin, clock_now(), guest_clock.deadline,
               guest_clock.events_runs - runs, irq_stat(), dma_read_dicr(), timer_read(0x1F801100u),
               timer_read(0x1F801110u), clock_vblank_progress(), clock_vblank_raises()};
    guest_clock.probe_counting = 0;
    clock_set_conservative_events(0);
    clock_sampler = nullptr;
    clock_sampler_period = 0;
    return h;
}

TEST_F(Dma, HeldListWalkEndsAsOneCycleStepsWouldAmidOtherEvents) {
    const HeldWalk want = held_walk(true);
    const HeldWalk got = held_walk(false);
    EXPECT_FALSE(dma_gpu_list_active());
    ASSERT_EQ(want.word_cycles.size(), 12u * 13u);
    EXPECT_EQ(got.word_cycles, want.word_cycles);
    EXPECT_EQ(got.word_stat, want.word_stat);
    EXPECT_EQ(got.samples, want.samples);
    EXPECT_EQ(got.cycles, want.cycles);
    EXPECT_EQ(got.deadline, want.deadline);
    EXPECT_EQ(got.stat, want.stat);
    EXPECT_EQ(got.dicr, want.dicr);
    EXPECT_EQ(got.timer0, want.timer0);
    EXPECT_EQ(got.timer1, want.timer1);
    EXPECT_EQ(got.vblank_acc, want.vblank_acc);
    EXPECT_EQ(got.vblank_raises, want.vblank_raises);
    // The events did fall inside the walk.
    EXPECT_NE(want.stat & (1u << IRQ_TIMER0), 0u);
    EXPECT_NE(want.stat & (1u << IRQ_VBLANK), 0u);
    EXPECT_NE(want.dicr & (1u << 28), 0u);
    EXPECT_GE(want.samples.size(), 6u);
    // Stretches without an event pass in one run each.
    EXPECT_EQ(got.start, want.start);
    EXPECT_LT(got.runs * 4, want.cycles - want.start);
}

// The machine's own list walk, delivering to the GPU: fills and draw-area
// commands leave their guest cycle in the GPU timeline. A repeating timer
// target cuts the walk into short stretches, so stretches end inside packets
// and on headers. Conservative stepping takes the walk a cycle at a time
// through the table of the machine's operations; the held stretch must
// deliver every command on the same cycle. With the read recorder armed over
// the list, every header and packet word is read through the bus once.
struct MachineWalk {
    std::vector<GpuTimelineRecord> timeline;
    u64 cycles;
    u32 madr, reads;
};

constexpr u32 kListNodes = 15;

u32 list_packet_words(u32 n) { return n % 4 == 3 ? 0 : 3 + n % 5; }

// The machine with its own list operations and an empty GPU timeline.
void reset_walk_machine() {
    reset_machine();
    dma_reset();
    timer_reset();
    gpu_reset(1);
    dma_set_gpu_list_ops(nullptr);
    dbg_gpu_timeline_reset();
}

// A repeating timer 0 target that cuts a held walk into stretches.
void cut_walk_every(u32 target) {
    timer_write(0x1F801108u, target);  // timer 0 target
    timer_write(0x1F801104u, 0x58);    // reset at target, IRQ at target, repeat
}

std::vector<GpuTimelineRecord> gpu_timeline() {
    std::vector<GpuTimelineRecord> out;
    for (u64 i = 0; i < dbg_gpu_timeline_count(); ++i) {
        GpuTimelineRecord r{};
        if (dbg_gpu_timeline_read(i, &r)) out.push_back(r);
    }
    return out;
}

void expect_same_timeline(const std::vector<GpuTimelineRecord>& got, const std::vector<GpuTimelineRecord>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].op, want[i].op) << i;
        EXPECT_EQ(got[i].cycle, want[i].cycle) << i;
        EXPECT_EQ(got[i].a, want[i].a) << i;
        EXPECT_EQ(got[i].b, want[i].b) << i;
    }
}

MachineWalk machine_walk(bool conservative, bool watch) {
    reset_walk_machine();
    // Node n: empty when n % 4 == 3, else a 16x1 fill, then n % 5 draw-area commands.
    for (u32 n = 0; n < kListNodes; ++n) {
        const u32 node = 0x2000 + 0x100 * n, count = list_packet_words(n);
        mem_write32(node, count << 24 | (n == kListNodes - 1 ? 0xFFFFFFu : node + 0x100));
        if (count == 0) continue;
        mem_write32(node + 4, 0x02000000u | n * 0x0A0B0Cu);
        mem_write32(node + 8, n << 16 | 0x10u * n);
        mem_write32(node + 12, 0x00010010u);
        for (u32 w = 4; w <= count; ++w) mem_write32(node + 4 * w, 0xE3000000u | n << 10 | w);
    }
    cut_walk_every(11);
    dma_write32(DPCR, 0x00000800u);
    if (watch) {
        dbg_read_recorder().lo = 0x2000;
        dbg_read_recorder().hi = 0x2000 + 0x100 * kListNodes;
        dbg_read_recorder_arm(static_cast<long long>(frame_counter));
    }
    clock_sync();
    clock_set_conservative_events(conservative ? 1 : 0);
    const u64 begin = clock_now();
    kick(DMA_GPU, 0x2000, 0, 0x01000401u);
    MachineWalk m{{}, clock_now() - begin, dma_read_register(reg(MADR, DMA_GPU)), dbg_read_record_count()};
    clock_set_conservative_events(0);
    dbg_read_recorder_arm(-1);
    m.timeline = gpu_timeline();
    return m;
}

// MDEC streams (channel 0 feeding a decode, channel 1 taking its blocks to
// RAM, started first so that it waits for output) amid a repeating counter
// target, under charges of `step` cycles. After each charge the lines, both
// channels' registers and DICR are looked at directly, without a sync, and
// every fifth charge ends with a port read. Channel 0 starts some 4,500
// cycles in. `devices`, when given, drive
// the scheduler in place of the machine's own.
struct MdecStreamRun {
    std::vector<u32> looks;
    std::vector<u8> ram, dma;
};

MdecStreamRun mdec_streams_under_charges(u32 step, const ClockDeviceSet* devices) {
    constexpr u32 kIn = 0x4000, kOut = 0x6000, kBlocks = 8;
    reset_walk_machine();
    vblank_power_on();
    spu_init();
    mdec_init();
    clock_sync();
    if (devices) clock_set_devices(devices);
    irq_set_mask(0x7FF);
    cut_walk_every(301);
    std::memset(mem_ram_base() + kOut, 0, 64 * kBlocks + 64);
    mem_write32(kIn, 0x28000000u | kBlocks);  // decode monochrome 8-bit blocks, one DC-only word each
    for (u32 b = 0; b < kBlocks; ++b) mem_write32(kIn + 4 + 4 * b, 0xFE000000u | (0x100u + 0x40u * b));
    mdec_write(0x1F801824u, 0x60000000u);  // both DMA requests on
    dma_write32(DPCR, 0x08888888u);
    dma_write32(DICR, 0x00830000u);  // master and channels 0 and 1
    kick(DMA_MDEC_OUT, kOut, kBlocks << 16 | 16, 0x01000200u);
    MdecStreamRun r;
    for (u32 i = 0; i < 60000 / step; ++i) {
        // Channel 1 waits alone for some 4,500 cycles first.
        if (i == 4500 / step) kick(DMA_MDEC_IN, kIn, 0x00010000u | (kBlocks + 1), 0x01000201u);
        clock_add_batched(step);
        if (i % 5 == 4) mem_read32(0x1F801070u);
        r.looks.insert(r.looks.end(), {static_cast<u32>(clock_now()), irq_stat(), dma_read_dicr(),
                                       dma_read_register(reg(CHCR, DMA_MDEC_IN)),
                                       dma_read_register(reg(MADR, DMA_MDEC_IN)),
                                       dma_read_register(reg(CHCR, DMA_MDEC_OUT)),
                                       dma_read_register(reg(MADR, DMA_MDEC_OUT))});
    }
    clock_sync();
    r.ram.assign(mem_ram_base() + kOut, mem_ram_base() + kOut + 64 * kBlocks + 64);
    r.dma.assign(dma_state_size(), 0);
    dma_save_state(r.dma.data());
    clock_set_devices(nullptr);
    return r;
}

// The scheduler's quick ways to fewer device advances (the devices left at
// a run's last event, an event reached in one advance with the cycles
// before it) against a copy of the machine's device set, which the
// scheduler drives without any of them: with the MDEC streams moving or
// waiting, the same looks after every charge, the same RAM and the same
// DMA section.
TEST_F(Dma, MdecStreamsUnderTheSchedulersQuickRunsEndAsItsPlainRuns) {
    static const ClockDeviceSet plain = clock_default_devices();
    for (u32 step : {3u, 29u, 200u, 1500u}) {
        SCOPED_TRACE(step);
        const MdecStreamRun quick = mdec_streams_under_charges(step, nullptr);
        const MdecStreamRun slow = mdec_streams_under_charges(step, &plain);
        ASSERT_EQ(quick.looks.size(), slow.looks.size());
        for (size_t i = 0; i < quick.looks.size(); i += 7)
            ASSERT_TRUE(std::equal(quick.looks.begin() + i, quick.looks.begin() + i + 7, slow.looks.begin() + i))
                << "charge " << i / 7 << " at cycle " << slow.looks[i];
        EXPECT_EQ(quick.ram, slow.ram);
        EXPECT_EQ(quick.dma, slow.dma);
        // The decode reached RAM and both channels ended.
        EXPECT_NE(std::count(slow.ram.begin(), slow.ram.end(), 0), static_cast<long>(slow.ram.size()));
        EXPECT_EQ(slow.looks.end()[-4] & (1u << 24), 0u);
        EXPECT_EQ(slow.looks.end()[-2] & (1u << 24), 0u);
    }
}

TEST_F(Dma, MachineListWalkDeliversEveryCommandOnItsOneCycleStepsCycle) {
    u32 nodes = 0, words = 0, fills = 0, areas = 0;
    for (u32 n = 0; n < kListNodes; ++n) {
        ++nodes;
        words += list_packet_words(n);
        if (list_packet_words(n) != 0) {
            ++fills;
            areas += n % 5;
        }
    }
    for (const bool watch : {false, true}) {
        SCOPED_TRACE(watch ? "read recorder armed" : "no recorder");
        const MachineWalk want = machine_walk(true, watch);
        const MachineWalk got = machine_walk(false, watch);
        EXPECT_EQ(want.cycles, nodes + words);
        EXPECT_EQ(got.cycles, want.cycles);
        EXPECT_EQ(got.madr, 0xFFFFFFu);
        u32 seen_fills = 0, seen_areas = 0;
        for (const GpuTimelineRecord& r : want.timeline) {
            seen_fills += r.op == GPU_TL_FILL;
            seen_areas += r.op == GPU_TL_DRAW_AREA;
        }
        EXPECT_EQ(seen_fills, fills);
        EXPECT_EQ(seen_areas, areas);
        expect_same_timeline(got.timeline, want.timeline);
        EXPECT_EQ(want.reads, watch ? nodes + words : 0u);
        EXPECT_EQ(got.reads, want.reads);
    }
}

// Commands cut across packets, a packet that runs over the end of RAM into
// its start, empty nodes, and a list that ends inside a command. Stretches
// cut by a timer target must hand the GPU the same words from the same
// addresses on the same cycles as one-cycle steps, and leave the same
// command half collected.
struct SplitWalk {
    std::vector<GpuTimelineRecord> timeline;
    std::vector<u32> draw_sources;
    std::vector<u8> gpu_state;
    u64 cycles, writes;
};

struct SplitList {
    std::vector<u32> draw_starts;  // guest address of each drawing command's first word
    u32 nodes = 0, words = 0;
};

SplitList write_split_list() {
    // Flat triangle (4 words), draw-area corner (1), fill (3), shaded triangle (6).
    const std::vector<u32> tri = {0x20102030u, 0x00100010u, 0x00100040u, 0x00400010u};
    const std::vector<u32> area = {0xE3000000u};
    const std::vector<u32> fill = {0x02405060u, 0x00200000u, 0x00010010u};
    const std::vector<u32> gtri = {0x30112233u, 0x00200020u, 0x00445566u, 0x00200060u, 0x00778899u, 0x00600020u};
    const std::vector<const std::vector<u32>*> order = {&tri,  &area, &fill, &gtri, &tri,
                                                         &area, &gtri, &fill, &tri,  &gtri};
    std::vector<u32> stream;
    std::vector<size_t> draw_index;
    for (const auto* c : order) {
        if ((*c)[0] >> 29 == 1) draw_index.push_back(stream.size());
        stream.insert(stream.end(), c->begin(), c->end());
    }
    stream.resize(stream.size() - 3);  // the last shaded triangle stops after three words
    draw_index.pop_back();
    // Packets of these sizes in turn; an empty node after every third; the
    // fourth packet's header sits two words before the end of RAM.
    const u32 sizes[] = {4, 3, 1, 5, 4, 7, 2, 6};
    const u32 ram_end = mem_ram_mask + 1;
    SplitList list;
    std::vector<u32> word_address(stream.size());
    size_t at = 0;
    u32 node = 0x3000, packet = 0;
    while (at < stream.size()) {
        const bool empty = packet % 4 == 3;
        const u32 count = empty ? 0 : std::min<u32>(sizes[packet % 8], static_cast<u32>(stream.size() - at));
        const bool last = !empty && at + count == stream.size();
        const u32 next = packet + 1 == 4 ? ram_end - 8 : 0x3000 + 0x100 * (packet + 1);
        mem_write32(node, count << 24 | (last ? 0xFFFFFFu : next));
        for (u32 i = 0; i < count; ++i) {
            const u32 a = (node + 4 + 4 * i) & mem_ram_mask;
            word_address[at] = a;
            mem_write32(a, stream[at++]);
        }
        ++list.nodes;
        list.words += count;
        node = next;
        ++packet;
    }
    for (size_t i : draw_index) list.draw_starts.push_back(word_address[i]);
    return list;
}

SplitWalk split_walk(bool conservative, u32 target) {
    reset_walk_machine();
    write_split_list();
    cut_walk_every(target);
    dma_write32(DPCR, 0x00000800u);
    clock_sync();
    clock_set_conservative_events(conservative ? 1 : 0);
    const u64 begin = clock_now(), writes = gpu_gp0_write_count(), census = gpu_ws_census_seq();
    kick(DMA_GPU, 0x3000, 0, 0x01000401u);
    SplitWalk m{{}, {}, std::vector<u8>(gpu_state_size()), clock_now() - begin, gpu_gp0_write_count() - writes};
    clock_set_conservative_events(0);
    gpu_state_save(m.gpu_state.data());
    m.timeline = gpu_timeline();
    for (u64 seq = census; seq < gpu_ws_census_seq(); ++seq)
        if (const GpuCensusEntry* e = gpu_census_entry(seq)) m.draw_sources.push_back(e->source_addr);
    return m;
}

TEST_F(Dma, HeldWalkHandsCutAndWrappedCommandsToTheGpuAsOneCycleStepsDo) {
    const SplitList list = write_split_list();
    ASSERT_EQ(list.draw_starts.size(), 5u);
    EXPECT_EQ(list.draw_starts[1], mem_ram_mask - 3);  // a shaded triangle over the end of RAM
    for (const u32 target : {7u, 40u}) {
        SCOPED_TRACE(target);
        const SplitWalk want = split_walk(true, target);
        const SplitWalk got = split_walk(false, target);
        EXPECT_FALSE(dma_gpu_list_active());
        EXPECT_EQ(want.cycles, list.nodes + list.words);
        EXPECT_EQ(got.cycles, want.cycles);
        EXPECT_EQ(want.writes, list.words);
        EXPECT_EQ(got.writes, want.writes);
        EXPECT_EQ(want.draw_sources, list.draw_starts);
        EXPECT_EQ(got.draw_sources, want.draw_sources);
        EXPECT_EQ(got.gpu_state, want.gpu_state);
        expect_same_timeline(got.timeline, want.timeline);
    }
}

TEST_F(Dma, ListThatEndsAtItsFirstHeader) {
    ram(0x2000, 0x00FFFFFFu);
    dma_write32(DPCR, 0x00000800u);
    start(DMA_GPU, 0x2000, 0, 0x01000401u);
    EXPECT_EQ(dma_read_register(reg(MADR, DMA_GPU)), 0xFFFFFFu);
    EXPECT_EQ(dma_walker_status().visited, 1u);
}

TEST_F(Dma, NodeLimitStopsALoopingList) {
    const DmaListOps ops = recording_ops();
    dma_set_gpu_list_ops(&ops);
    ram(0x2000, 0x00002000u);  // points at itself
    dma_write32(DPCR, 0x00000800u);
    start(DMA_GPU, 0x2000, 0, 0x01000401u);
    const DmaWalkerStatus w = dma_walker_status();
    EXPECT_EQ(w.error, 1);
    EXPECT_EQ(w.visited, 0x40000u);
    EXPECT_EQ(dma_read_register(reg(MADR, DMA_GPU)), 0x2000u);
}

TEST_F(Dma, SpuTransferCompletes48CyclesPerWordLater) {
    spu_init();
    dma_write32(DPCR, 0x00080000u);
    dma_write32(DICR, 0x00900000u);  // master and channel 4 enables
    irq_set_mask(1u << IRQ_DMA);
    start(DMA_SPU, 0x1000, 0x00010010u, 0x01000201u);
    EXPECT_EQ(dma_read_register(reg(MADR, DMA_SPU)), 0x1040u);
    EXPECT_EQ(dma_cycles_to_event(), 768u);
    EXPECT_EQ(dma_cycles_to_irq(1u << IRQ_DMA), 768u);
    dma_advance(767);
    EXPECT_NE(dma_read_register(reg(CHCR, DMA_SPU)) & (1u << 24), 0u);
    EXPECT_EQ(irq_stat() & (1u << IRQ_DMA), 0u);
    dma_advance(1);
    EXPECT_EQ(dma_read_register(reg(CHCR, DMA_SPU)) & (1u << 24), 0u);
    EXPECT_NE(irq_stat() & (1u << IRQ_DMA), 0u);
    EXPECT_EQ(dma_read_dicr(), 0x80900000u | (1u << 28));
}

TEST_F(Dma, PendingCompletionSurvivesASnapshotLoadIntoAResetController) {
    spu_init();
    dma_write32(DPCR, 0x00080000u);
    start(DMA_SPU, 0x1000, 0x00010010u, 0x01000201u);  // 16 words, 768 cycles
    dma_advance(700);
    std::vector<u8> image(dma_state_size());
    dma_save_state(image.data());
    dma_reset();
    EXPECT_EQ(dma_cycles_to_event(), 0xFFFFFFFFu);
    ASSERT_EQ(dma_load_state(image.data(), DMA_STATE_SIZE), 1);
    EXPECT_EQ(dma_cycles_to_event(), 68u);
    dma_advance(67);
    EXPECT_NE(dma_read_register(reg(CHCR, DMA_SPU)) & (1u << 24), 0u);
    dma_advance(1);
    EXPECT_EQ(dma_read_register(reg(CHCR, DMA_SPU)) & (1u << 24), 0u);
    EXPECT_EQ(dma_cycles_to_event(), 0xFFFFFFFFu);
}

// Whether a finished transfer sets its DICR flag and raises the DMA line:
// the flag needs the channel's enable, and the line rises only when the
// master flag (bit 31) goes from 0 to 1.
struct CompletionCase {
    const char* name;
    u32 dicr;
    bool flag, raised;
};

class DmaCompletion : public Dma, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(DmaCompletion, InterruptRules) {
    const CompletionCase& c = GetParam();
    irq_set_stat(0);
    dma_write32(DPCR, 0x08000000u);
    dma_write32(DICR, c.dicr);
    irq_set_stat(0);
    start(DMA_OTC, 0x1000, 2, 0x11000002u);
    EXPECT_EQ((dma_read_dicr() >> 30) & 1, c.flag ? 1u : 0u);
    EXPECT_EQ((irq_stat() >> IRQ_DMA) & 1, c.raised ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, DmaCompletion,
                         ::testing::Values(CompletionCase{"Enabled", 0x00C00000u, true, true},
                                           CompletionCase{"ChannelEnableClear", 0x00800000u, false, false},
                                           CompletionCase{"Bit31AlreadySet", 0x00C08000u, true, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Dma, DicrFlagsClearOnWritingOne) {
    dma_write32(DPCR, 0x08000000u);
    dma_write32(DICR, 0x00C00000u);
    start(DMA_OTC, 0x1000, 2, 0x11000002u);
    EXPECT_NE(dma_read_dicr() & (1u << 30), 0u);
    dma_write32(DICR, 0x00C00000u);  // flag written 0: kept
    EXPECT_NE(dma_read_dicr() & (1u << 30), 0u);
    dma_write32(DICR, 0x40C00000u);
    EXPECT_EQ(dma_read_dicr(), 0x00C00000u);
}

TEST_F(Dma, DisabledChannelStaysBusyAndMovesNothing) {
    dma_write32(DPCR, 0);
    ram(0x1000, 0x1234);
    start(DMA_OTC, 0x1000, 3, 0x11000002u);
    EXPECT_NE(dma_read_register(reg(CHCR, DMA_OTC)) & (1u << 24), 0u);
    EXPECT_EQ(ram(0x1000), 0x1234u);
}

TEST_F(Dma, GpuBlockToRamInModeZeroCompletesAtOnce) {
    dma_write32(DPCR, 0x00000800u);
    ram(0x1000, 0x5555);
    start(DMA_GPU, 0x1000, 4, 0x01000000u);
    EXPECT_EQ(dma_read_register(reg(CHCR, DMA_GPU)) & (1u << 24), 0u);
    EXPECT_EQ(ram(0x1000), 0x5555u);
}

TEST_F(Dma, RegisterMapAndSnapshot) {
    dma_write32(reg(MADR, 3), 0x123456);
    EXPECT_EQ(dma_read_register(reg(MADR, 3)), 0x123456u);
    EXPECT_EQ(dma_read_register(reg(MADR, 3) + 12), 0u);
    EXPECT_EQ(dma_read_dpcr(), 0x07654321u);
    dma_write_register(DPCR, 0xAB00, 0xFF00);  // a byte-lane write
    EXPECT_EQ(dma_read_dpcr(), 0x0765AB21u);
    std::vector<u8> image(dma_state_size());
    dma_save_state(image.data());
    dma_reset();
    EXPECT_EQ(dma_load_state(image.data(), DMA_STATE_SIZE - 1), 0);
    EXPECT_EQ(dma_read_register(reg(MADR, 3)), 0u);
    EXPECT_EQ(dma_load_state(image.data(), DMA_STATE_SIZE), 1);
    EXPECT_EQ(dma_read_register(reg(MADR, 3)), 0x123456u);
    image[146] = 1;  // walker active ...
    image[147] = 7;  // ... in an impossible state
    EXPECT_EQ(dma_load_state(image.data(), DMA_STATE_SIZE), 0);
}

TEST_F(Dma, HostBlockWriteChecksItsArguments) {
    const u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(dma_host_block_write(0x1002, bytes, 8, -1), 0);
    EXPECT_EQ(dma_host_block_write(0x1000, bytes, 6, -1), 0);
    EXPECT_EQ(dma_host_block_write(0x1000, nullptr, 8, -1), 0);
    EXPECT_EQ(dma_host_block_write(mem_ram_mask - 3, bytes, 8, -1), 0);
    EXPECT_EQ(dma_host_block_write(0x1000, bytes, 8, 16), 1);
    EXPECT_EQ(ram(0x1004), 0x08070605u);
}

bool code_dirty(u32 page) { return (mem_dirty_word(page >> 5) >> (page & 31)) & 1u; }

// Every channel that writes RAM marks the pages it wrote code-dirty and moves
// the code epoch: compiled code over them is checked against its bytes again.
TEST_F(Dma, EveryWriteIntoRamMarksItsPagesCodeDirty) {
    struct Case {
        const char* name;
        u32 ch, bcr, chcr;
        bool backward;  // the words go down from MADR
    };
    const Case cases[] = {
        {"OTC", DMA_OTC, 8, 0x11000002u, true},
        {"PIO to RAM", DMA_PIO, 8, 0x11000000u, false},
        {"SPU read", DMA_SPU, 0x00010008u, 0x01000200u, false},
        {"GPU read-back", DMA_GPU, 0x00010008u, 0x01000200u, false},
        {"MDEC out", DMA_MDEC_OUT, 0x00010010u, 0x01000200u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine();
        dma_reset();
        spu_init();
        mdec_init();
        mem_code_tracking_reset();
        if (c.ch == DMA_MDEC_OUT) {  // one DC-only monochrome block: 16 words to read
            mdec_write(0x1F801820u, 0x28000001u);
            mdec_write(0x1F801820u, 0xFE000400u);
        }
        dma_write32(DPCR, 0x08888888u);
        const u64 epoch = mem_code_epoch;
        const u32 madr = c.backward ? 0x3001Cu : 0x30FF0u;  // the run crosses into page 0x31 unless backward
        start(c.ch, madr, c.bcr, c.chcr);
        dma_advance(100000);
        EXPECT_EQ(dma_read_register(reg(CHCR, c.ch)) & (1u << 24), 0u) << "the transfer ended";
        EXPECT_TRUE(code_dirty(0x30));
        EXPECT_EQ(code_dirty(0x31), !c.backward && c.ch != DMA_OTC);
        EXPECT_FALSE(code_dirty(0x2F));
        EXPECT_NE(mem_code_epoch, epoch);
    }
}

// Bytes DMA writes over the game's text: a kept verdict does not survive,
// the bytes are compared again, and identical bytes (the same overlay
// loaded again) keep the compiled code valid.
TEST_F(Dma, WriteOverTheTextIsComparedAgain) {
    std::vector<u8> text(0x1000);
    for (u32 i = 0; i < text.size(); ++i) text[i] = static_cast<u8>(i * 7);
    std::memcpy(mem_ram_base() + 0x30000, text.data(), text.size());
    mem_configure_code_layout(0x80030000u, 0x1000, 0);
    mem_set_text_image(0x30000, text.data(), 0x1000);
    static const CodeRange range{0x80030100u, 0x40};
    ASSERT_TRUE(mem_code_ranges_intact(&range, 1));
    ASSERT_TRUE(mem_code_ranges_kept(&range, 1));
    EXPECT_EQ(dma_host_block_write(0x30100, text.data() + 0x100, 0x40, -1), 1);
    EXPECT_FALSE(mem_code_ranges_kept(&range, 1));
    EXPECT_TRUE(mem_code_ranges_intact(&range, 1)) << "the same bytes again";
    const u8 other[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(dma_host_block_write(0x30120, other, 4, -1), 1);
    EXPECT_FALSE(mem_code_ranges_intact(&range, 1));
    mem_clear_text_image();
}

TEST_F(Dma, InsaneBlockLengthHaltsDirectly) {
    dma_write32(DPCR, 0x00080000u);
    expect_halt_without_crash_file(
        [] { start(DMA_SPU, 0x1000, 0x00110000u, 0x01000201u); },
        "DMA ch4 insane transfer length 0x110000 words (MADR=0x00001000 BCR=0x00110000 CHCR=0x01000201)");
}

}  // namespace
