// A scripted guest driver for SIO0 at register level: it writes bytes, moves
// guest time through the scheduler interface and checks the byte and
// acknowledge timing on every byte it exchanges.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "config/env_switch.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_pad.h"

namespace sio_test {

inline constexpr u32 DATA = 0x1F801040;
inline constexpr u32 STAT = 0x1F801044;
inline constexpr u32 MODE = 0x1F801048;
inline constexpr u32 CTRL = 0x1F80104A;
inline constexpr u32 BAUD = 0x1F80104E;
inline constexpr u32 ALL_IRQS = 0xFFFFFFFFu;
inline constexpr u32 NO_EVENT = 0xFFFFFFFFu;

inline constexpr u16 CTRL_TXEN = 0x0001;
inline constexpr u16 CTRL_SELECT = 0x0002;
inline constexpr u16 CTRL_ACK = 0x0010;
inline constexpr u16 CTRL_RESET = 0x0040;
inline constexpr u16 CTRL_ACK_IRQ = 0x1000;
inline constexpr u16 CTRL_PORT2 = 0x2000;

inline constexpr s32 BYTE_CYCLES = 1088;
inline constexpr s32 ACK_CYCLES = 170;

struct Reply {
    u8 rx;
    bool ack;
    bool operator==(const Reply&) const = default;
};

inline u16 stat() { return static_cast<u16>(sio_read_register(STAT)); }

// Fresh port with the switch cache forgotten; both pads disconnected.
inline void reset_port() {
    env_cache_reset();
    sio_switch_cache_reset();
    sio_init();
}

inline void select(u32 port) {
    sio_write_register(CTRL, CTRL_TXEN | CTRL_SELECT | CTRL_ACK_IRQ | (port ? CTRL_PORT2 : 0));
}

inline void deselect() { sio_write_register(CTRL, 0); }

// Exchanges one byte as a guest would, checking that the answer arrives
// exactly 1088 cycles after the write and the acknowledge (with status bits
// 7 and 9) exactly 170 cycles after that.
inline Reply exchange(u8 byte) {
    const u16 ctrl = static_cast<u16>(sio_read_register(CTRL));
    sio_write_register(DATA, byte);
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), static_cast<u32>(BYTE_CYCLES)) << "byte " << int(byte);
    sio_advance(BYTE_CYCLES - 1);
    EXPECT_EQ(sio_stat_reg() & 0x0007, 0) << "answer before 1088 cycles, byte " << int(byte);
    sio_advance(1);
    EXPECT_EQ(sio_stat_reg() & 0x0007, 0x0007) << "no answer after 1088 cycles, byte " << int(byte);
    const u8 rx = static_cast<u8>(sio_read_register(DATA));
    const u32 next = sio_cycles_to_event(ALL_IRQS);
    if (next == NO_EVENT) return {rx, false};
    EXPECT_EQ(next, static_cast<u32>(ACK_CYCLES)) << "byte " << int(byte);
    sio_advance(ACK_CYCLES - 1);
    EXPECT_EQ(sio_stat_reg() & 0x0280, 0) << "acknowledge before 170 cycles, byte " << int(byte);
    sio_advance(1);
    const u16 expected_irq = (ctrl & CTRL_ACK_IRQ) ? 0x0280 : 0x0080;
    EXPECT_EQ(sio_stat_reg() & 0x0280, expected_irq) << "acknowledge missing, byte " << int(byte);
    sio_write_register(CTRL, ctrl | CTRL_ACK);
    return {rx, true};
}

// Exchanges a whole command within one selection of `port`.
inline std::vector<Reply> transfer(u32 port, const std::vector<u8>& bytes, bool keep_selected = false) {
    select(port);
    std::vector<Reply> out;
    out.reserve(bytes.size());
    for (u8 b : bytes) out.push_back(exchange(b));
    if (!keep_selected) deselect();
    return out;
}

inline std::vector<u8> rx_bytes(const std::vector<Reply>& replies) {
    std::vector<u8> out;
    for (const Reply& r : replies) out.push_back(r.rx);
    return out;
}

// True when every byte but the last was acknowledged and the last was not.
inline bool acked_all_but_last(const std::vector<Reply>& replies) {
    for (size_t i = 0; i < replies.size(); ++i)
        if (replies[i].ack != (i + 1 < replies.size())) return false;
    return true;
}

// A fresh port on the timed path, no cards, both digital pads connected.
class SioPortFixture : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("PSX_SIO_PAD_SYNC_RX");
        reset_port();
        memcard_init(nullptr, nullptr);
        sio_pad_reset(0);
    }
    void TearDown() override {
        unsetenv("PSX_SIO_PAD_SYNC_RX");
        env_cache_reset();
        sio_switch_cache_reset();
    }
};

}  // namespace sio_test
