// The controller inside the machine: its ports through the memory bus and its
// events through the guest clock's scheduler, as compiled code drives them.
#include <gtest/gtest.h>

#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "core/memory/bus.h"
#include "media/cdrom.h"
#include "media/cdrom/cdrom_test_support.h"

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

}  // namespace
