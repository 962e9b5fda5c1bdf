// The scheduler reuses the earliest device event it computed last while no
// device state moved. Whatever moves it (register writes, FIFO reads, host-side
// setters) must make the next deadline the one a fresh scan of the devices
// gives; reads that move nothing keep the deadline on the next event.
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/memory/io.h"
#include "core/test_machine.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "input/sio_state.h"
#include "media/cdrom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

GuestClock& c = guest_clock;

constexpr u32 kT0Mode = 0x1F801104u, kT0Target = 0x1F801108u;
constexpr u32 kCdIndex = 0x1F801800u, kCdResponse = 0x1F801801u, kCdFlags = 0x1F801803u;

// The deadline a scan of every device gives right now, without any reuse.
u64 fresh_deadline() {
    u32 d = 0xFFFFFFFFu;
    for (const ClockDevice& dev : clock_default_devices().device) d = std::min(d, dev.cycles_to_event(0xFFFFFFFFu));
    return c.cycles + std::clamp<u32>(d, 1, 0x4000);
}

class EventTime : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        timer_reset();
        dma_reset();
        cdrom_reset_all();
        vblank_power_on();
        clock_sync();
    }
    void TearDown() override {
        clock_set_audio_callback(nullptr);
        clock_set_video_standard(0);
    }
};

TEST_F(EventTime, PollsWritesAndFifoReadsKeepTheDeadlineOnTheNextEvent) {
    const u64 raised = timer_peek(0).irq_count;  // the count runs across tests
    mem_io_write32(kT0Target, 300);
    mem_io_write32(kT0Mode, 0x58);  // reset at target, interrupt at target, repeat
    mem_io_write8(kCdIndex, 1);
    for (u32 i = 0; i < 3000; ++i) {
        clock_add_batched(7 + i % 5);
        if (i % 50 == 49) {
            mem_io_write32(kT0Target, 100 + i % 400);  // moves the counter's event
            mem_io_write32(kT0Mode, 0x58);              // and restarts the count
            clock_sync();
        } else if (i % 97 == 96) {
            timer_write(kT0Target, 50 + i % 300);  // the same, not through the bus
            clock_sync();
        } else if (i % 31 == 30) {
            mem_io_read8(kCdResponse);
        } else {
            mem_io_read8(kCdFlags);  // the kernel driver's wait
        }
        ASSERT_EQ(c.deadline, fresh_deadline()) << "after step " << i << " at cycle " << c.cycles;
    }
    EXPECT_GT(timer_peek(0).irq_count - raised, 10u);
}

void audio_callback() {}

TEST_F(EventTime, HostSideSettersMoveTheDeadline) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"counter target written directly", [] {
             timer_write(kT0Mode, 0x58);
             timer_write(kT0Target, 40);
         }},
        {"VBlank progress set", [] { clock_set_vblank_progress(clock_vblank_cycles() - 25); }},
        {"video standard changed", [] { clock_set_video_standard(1); }},
        {"audio callback set with the SPU interrupt on", [] { clock_set_audio_callback(audio_callback); }},
        {"counters reset", [] { timer_reset(); }},
    };
    mem_io_write16(0x1F801DAAu, 1u << 6);  // SPU interrupt enable: sample events count
    for (const Case& k : cases) {
        clock_add_batched(3);
        clock_sync();
        k.change();
        clock_sync();
        EXPECT_EQ(c.deadline, fresh_deadline()) << k.name;
    }
}


// A SIO poll between events may leave the devices behind until the next run.
// The kernel's pad exchange, polled the way it polls, against the same run
// with every poll bringing the devices up to date first: every value read,
// every saved device state, every sample point and the scheduler's marks
// must come out the same, while most polls really leave the devices behind.
struct PadPollRun {
    std::vector<u32> reads;
    std::vector<u64> marks;  // the scheduler's after each poll
    std::vector<u8> state;
    std::vector<u64> samples;
    u32 polls_behind = 0;
};

std::vector<u64>* g_poll_samples = nullptr;
void record_poll_sample(u64 now, u32 periods) {
    g_poll_samples->push_back(now);
    g_poll_samples->push_back(periods);
}

template <class T>
void poll_append(std::vector<u8>& out, const T& v) {
    const u8* b = reinterpret_cast<const u8*>(&v);
    out.insert(out.end(), b, b + sizeof v);
}

PadPollRun poll_pads(bool catch_up_each_poll) {
    constexpr u32 kSioData = 0x1F801040u, kSioStat = 0x1F801044u, kSioCtrl = 0x1F80104Au, kSioBaud = 0x1F80104Eu;
    constexpr u32 kSioMode = 0x1F801048u, kIStat = 0x1F801070u, kT1Mode = 0x1F801114u, kT1Target = 0x1F801118u;
    reset_machine();
    timer_reset();
    dma_reset();
    cdrom_reset_all();
    vblank_power_on();
    env_cache_reset();
    sio_switch_cache_reset();
    sio_init();
    memcard_init(nullptr, nullptr);
    sio_pad_reset(0);
    // The port keeps its byte count across resets: both runs start from the same one.
    static std::vector<u8> port_at_start;
    if (port_at_start.empty()) {
        port_at_start.resize(sio_state_size());
        sio_state_save(port_at_start.data());
    }
    EXPECT_EQ(sio_state_load(port_at_start.data(), sio_state_size()), 1);
    PadPollRun run;
    g_poll_samples = &run.samples;
    clock_sampler = record_poll_sample;
    clock_sampler_period = 20000;  // further apart than the scheduler looks ahead
    clock_sync();
    mem_io_write32(kT1Target, 90);
    mem_io_write32(kT1Mode, 0x08);  // reaches its target every 90 cycles, no interrupt
    auto poll = [&](u32 address) {
        clock_add_batched(9);
        if (catch_up_each_poll) clock_sync();
        const u32 v = mem_io_read32(address);
        run.reads.push_back(v);
        run.marks.insert(run.marks.end(), {c.deadline, c.periodic_due, c.hook_due_64k, c.hook_due_1m});
        if (c.processed_to < c.cycles) ++run.polls_behind;
        return v;
    };
    for (u32 frame = 0; frame < 12; ++frame) {
        // An interrupt every 700 cycles, or events further apart than the scheduler looks ahead.
        mem_io_write32(kT0Target, frame & 2 ? 50000 : 700);
        mem_io_write32(kT0Mode, 0x58);
        mem_io_write16(kSioMode, 0x000D);
        mem_io_write16(kSioBaud, 0x0088);
        mem_io_write16(kSioCtrl, 0x1003 | (frame & 1 ? 0x2000 : 0));
        for (u32 i = 0; i < 5; ++i) {
            const u8 out = i == 0 ? 0x01 : i == 1 ? 0x42 : 0x00;
            for (u32 k = 0; k < 4 && !(mem_io_read32(kSioStat) & 1); ++k) clock_add_batched(9);
            mem_io_write8(kSioData, out);
            for (u32 k = 0; k < 0x400 && !(poll(kSioStat) & 2); ++k) {}
            poll(kSioData);
            bool ack = false;
            for (u32 k = 0; k < 0x40 && !ack; ++k) ack = (poll(kSioStat) & 0x200) != 0;
            if (!ack) break;
            mem_io_write32(kIStat, ~0x80u);
            mem_io_write16(kSioCtrl, poll(kSioCtrl) | 0x10);
            run.reads.push_back(0xFFFFFFFFu);  // marks an acknowledged byte
        }
        mem_io_write16(kSioCtrl, 0);
        clock_add_batched(20000 + frame * 777);
    }
    clock_sync();
    const u64 marks[] = {c.cycles, c.deadline, c.processed_to, c.periodic_due, c.hook_due_64k, c.hook_due_1m};
    for (u64 m : marks) poll_append(run.state, m);
    poll_append(run.state, irq_stat());
    poll_append(run.state, vblank_state_hash(0));
    std::vector<u8> section(sio_state_size());
    sio_state_save(section.data());
    run.state.insert(run.state.end(), section.begin(), section.end());
    section.assign(TIMER_STATE_SIZE, 0);
    timer_save_state(section.data());
    run.state.insert(run.state.end(), section.begin(), section.end());
    section.assign(dma_state_size(), 0);
    dma_save_state(section.data());
    run.state.insert(run.state.end(), section.begin(), section.end());
    clock_sampler = nullptr;
    clock_sampler_period = 0;
    g_poll_samples = nullptr;
    return run;
}

TEST_F(EventTime, PadPollsThatLeaveTheDevicesBehindEndAsPollsThatCatchUp) {
    const PadPollRun caught_up = poll_pads(true);
    const PadPollRun behind = poll_pads(false);
    EXPECT_EQ(caught_up.polls_behind, 0u);
    EXPECT_GT(behind.polls_behind, behind.reads.size() / 2) << "the polls should mostly leave the devices behind";
    EXPECT_GT(std::count(caught_up.reads.begin(), caught_up.reads.end(), 0xFFFFFFFFu), 40) << "bytes acknowledged";
    EXPECT_EQ(behind.reads, caught_up.reads);
    EXPECT_EQ(behind.marks, caught_up.marks);
    EXPECT_EQ(behind.samples, caught_up.samples);
    ASSERT_EQ(behind.state.size(), caught_up.state.size());
    const auto diff = std::mismatch(behind.state.begin(), behind.state.end(), caught_up.state.begin());
    EXPECT_TRUE(diff.first == behind.state.end())
        << "first difference at byte " << (diff.first - behind.state.begin()) << " of the marks, counters, SIO, "
        << "counters' and DMA sections";
}

}  // namespace
