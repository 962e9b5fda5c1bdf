// A VBlank that falls due while a memory-card exchange is in progress waits
// for it, but for no more than ten frames after the last byte moved.
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/test_machine.h"
#include "input/memcard.h"
#include "input/sio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr u32 SIO_DATA = 0x1F801040u, SIO_CTRL = 0x1F80104Au;
constexpr u32 CTRL_TXEN_SELECT_ACKIRQ = 0x1003u;
constexpr u32 BYTE_AND_ACK_CYCLES = 1088 + 170;

void advance_to(u64 cycle) {
    while (clock_now() < cycle) clock_add_batched(static_cast<u32>(std::min<u64>(cycle - clock_now(), 50000)));
    clock_sync();
}

TEST(VBlankSio, DueFrameWaitsForABusyCardExchangeAtMostTenFrames) {
    char tmpl[] = "/tmp/kelvane_vblank_sio_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    reset_machine();
    vblank_power_on();
    sio_switch_cache_reset();
    sio_init();
    memcard_init(tmpl, nullptr);

    // The card's address byte starts a command that stays open.
    sio_write_register(SIO_CTRL, CTRL_TXEN_SELECT_ACKIRQ);
    sio_write_register(SIO_DATA, 0x81);
    clock_add_batched(BYTE_AND_ACK_CYCLES);
    clock_sync();
    ASSERT_TRUE(sio_busy());
    const u64 last_byte = clock_now();  // at or after the byte the check noted
    irq_set_stat(0);
    const u64 raises = clock_vblank_raises();
    const u32 frame = clock_vblank_cycles();

    clock_set_vblank_progress(frame);
    clock_vblank_check();
    EXPECT_EQ(clock_vblank_raises(), raises) << "a due frame is postponed";

    advance_to(last_byte + 10ull * frame - 2 * BYTE_AND_ACK_CYCLES);
    EXPECT_EQ(clock_vblank_raises(), raises) << "still within ten frames of the last byte";
    EXPECT_EQ(irq_stat() & 1u, 0u);

    advance_to(last_byte + 10ull * frame + 16);
    EXPECT_TRUE(sio_busy());
    // Every frame held back is raised at once, the postponed one first.
    EXPECT_EQ(clock_vblank_raises() - raises, 11u);
    EXPECT_LT(clock_vblank_progress(), frame);
    EXPECT_EQ(irq_stat() & 1u, 1u);

    sio_write_register(SIO_CTRL, 0);
    memcard_init(nullptr, nullptr);
    sio_init();
    std::filesystem::remove_all(tmpl);
}

}  // namespace
