// The scheduler reuses the earliest device event it computed last while no
// device state moved. Whatever moves it (register writes, FIFO reads, host-side
// setters) must make the next deadline the one a fresh scan of the devices
// gives; reads that move nothing keep the deadline on the next event.
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/memory/io.h"
#include "core/test_machine.h"
#include "media/cdrom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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

}  // namespace
