/*
 * Checks the port's registers and timing with single writes and small advances of guest time,
 * without the exchange helper in most tests so that states in between can be observed. A data
 * write starts a byte that takes 1088 cycles, the answer then appears in the data register, and a
 * device that wants more bytes acknowledges 170 cycles later. Tests read the outcome from the
 * status bits and from sio_cycles_to_event, which gives the distance to the next event. The
 * fixture connects both digital pads and inserts no cards.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "input/sio.h"
#include "input/sio_pad.h"
#include "input/sio_driver.h"

using namespace sio_test;

namespace {

using SioPort = SioPortFixture;

TEST_F(SioPort, ResetValues) {
    EXPECT_EQ(sio_read_register(STAT), 0x0005u);
    EXPECT_EQ(sio_read_register(DATA), 0xFFu);
    EXPECT_EQ(sio_read_register(CTRL), 0u);
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), NO_EVENT);
}

TEST_F(SioPort, ByteAnswersAfter1088CyclesAndAcknowledges170Later) {
    select(0);
    sio_write_register(DATA, 0x01);
    // Bits 0 and 2 both drop as soon as the byte is written, and come back together with the
    // answer bit when it completes, which makes 0x0007.
    EXPECT_EQ(sio_read_register(STAT), 0x0000u);
    sio_advance(1087);
    EXPECT_EQ(sio_read_register(STAT), 0x0000u);
    sio_advance(1);
    EXPECT_EQ(sio_read_register(STAT), 0x0007u);
    EXPECT_EQ(sio_read_register(DATA), 0xFFu);
    EXPECT_EQ(sio_read_register(STAT), 0x0005u) << "a data read clears bit 1";
    sio_advance(169);
    EXPECT_EQ(sio_stat_reg() & 0x0280, 0);
    sio_advance(1);
    EXPECT_EQ(sio_stat_reg() & 0x0280, 0x0280);
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), NO_EVENT);
    sio_write_register(CTRL, CTRL_TXEN | CTRL_SELECT | CTRL_ACK_IRQ | CTRL_ACK);
    EXPECT_EQ(sio_stat_reg() & 0x0280, 0);
}

// The byte is written with the interrupt disabled and the enable arrives between answer and
// acknowledge. The request bit must follow the control value at the acknowledge, not the one at
// the write.
TEST_F(SioPort, InterruptEnabledAfterTheWriteStillRaisesTheAcknowledge) {
    sio_write_register(CTRL, CTRL_TXEN | CTRL_SELECT);
    sio_write_register(DATA, 0x01);
    sio_advance(BYTE_CYCLES);
    sio_write_register(CTRL, CTRL_TXEN | CTRL_SELECT | CTRL_ACK_IRQ);
    sio_advance(ACK_CYCLES);
    EXPECT_EQ(sio_stat_reg() & 0x0280, 0x0280);
}

TEST_F(SioPort, AcknowledgeWithoutInterruptEnableOnlyRaisesTheLevel) {
    sio_write_register(CTRL, CTRL_TXEN | CTRL_SELECT);
    sio_write_register(DATA, 0x01);
    sio_advance(BYTE_CYCLES + ACK_CYCLES);
    EXPECT_EQ(sio_stat_reg() & 0x0280, 0x0080);
}

TEST_F(SioPort, AcknowledgeLevelDropsAfterTwoStatusReadsNotDataReads) {
    select(0);
    sio_write_register(DATA, 0x01);
    sio_advance(BYTE_CYCLES + ACK_CYCLES);
    sio_read_register(DATA);
    sio_read_register(DATA);
    EXPECT_TRUE(sio_read_register(STAT) & 0x80);
    EXPECT_TRUE(sio_read_register(STAT) & 0x80) << "the second read still sees the level";
    EXPECT_FALSE(sio_read_register(STAT) & 0x80);
    EXPECT_TRUE(sio_stat_reg() & 0x200) << "the interrupt request stays until acknowledged";
}

TEST_F(SioPort, StaleAcknowledgeLevelIsNotTakenForTheLastByte) {
    // The guest neither reads the status nor acknowledges between bytes, so
    // the level of each acknowledge is still up when the next byte completes.
    select(0);
    for (u8 b : {0x01, 0x42, 0x00, 0x00}) {
        sio_write_register(DATA, b);
        sio_advance(BYTE_CYCLES + ACK_CYCLES);
        ASSERT_TRUE(sio_stat_reg() & 0x80);
    }
    sio_write_register(DATA, 0x00);  // the last byte: the pad does not acknowledge
    // The pad's last byte brings no new acknowledge, so a level left over from byte four would
    // look like one. Completing a byte has to drop the old level first.
    sio_advance(BYTE_CYCLES);
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), NO_EVENT);
    EXPECT_EQ(sio_stat_reg() & 0x80, 0);
}

TEST_F(SioPort, SecondByteIsBufferedAndThirdDropped) {
    sio_pad_set_buttons(0, 0xFFFE);
    select(0);
    sio_write_register(DATA, 0x01);
    sio_write_register(DATA, 0x42);
    sio_write_register(DATA, 0x00);  // dropped
    EXPECT_EQ(sio_stat_reg() & 0x0004, 0);
    sio_advance(BYTE_CYCLES);
    EXPECT_EQ(sio_read_register(DATA), 0xFFu);
    // The buffered byte starts shifting when the first completes, so two events are under way: the
    // acknowledge in 170 cycles and the second answer in 1088. The nearer one is reported.
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), static_cast<u32>(ACK_CYCLES)) << "buffered byte shifting";
    // These 1088 cycles run from the end of the first byte and pass its acknowledge on the way.
    sio_advance(BYTE_CYCLES);
    EXPECT_EQ(sio_read_register(DATA), 0x41u);
    const u32 before = sio_byte_trace_count();
    sio_advance(10 * BYTE_CYCLES);
    EXPECT_EQ(sio_byte_trace_count(), before) << "the third byte never reaches the pad";
    EXPECT_EQ(sio_stat_reg() & 0x0005, 0x0005);
}

TEST_F(SioPort, ClearingTransmitEnableCancelsTheByte) {
    select(0);
    sio_write_register(DATA, 0x01);
    sio_advance(500);
    // Written 500 cycles into the 1088 of the byte, leaving transmit enable out while the port
    // stays selected.
    sio_write_register(CTRL, CTRL_SELECT | CTRL_ACK_IRQ);
    EXPECT_EQ(sio_stat_reg() & 0x0005, 0x0005);
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), NO_EVENT);
    sio_advance(5000);
    EXPECT_EQ(sio_stat_reg() & 0x0282, 0) << "no answer and no acknowledge";
}

TEST_F(SioPort, DataWriteWithoutTransmitEnableIsIgnored) {
    sio_write_register(CTRL, CTRL_SELECT);
    sio_write_register(DATA, 0x01);
    EXPECT_EQ(sio_stat_reg(), 0x0005);
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), NO_EVENT);
}

TEST_F(SioPort, NoEventReportedWhileTheInterruptIsMasked) {
    select(0);
    sio_write_register(DATA, 0x01);
    EXPECT_EQ(sio_cycles_to_event(0x7Fu), NO_EVENT);
    EXPECT_EQ(sio_cycles_to_event(0x80u), static_cast<u32>(BYTE_CYCLES));
}

TEST_F(SioPort, UnusedOffsetsReadZeroAndIgnoreWrites) {
    // The upper half of a 32-bit write is dropped, so 0x1234000D reads back as 0x000D.
    sio_write_register(MODE, 0x1234000D);
    sio_write_register(BAUD, 0x88);
    EXPECT_EQ(sio_read_register(MODE), 0x000Du);
    EXPECT_EQ(sio_read_register(BAUD), 0x88u);
    // Offsets 1 and 5 lie inside the data and status registers, yet must not act as byte access to
    // them: a write to offset 1 must not start a transfer.
    for (u32 off : {0x2u, 0x6u, 0xCu, 0x1u, 0x5u, 0x10u, 0x1Eu}) {
        sio_write_register(DATA + off, 0xFFFF);
        EXPECT_EQ(sio_read_register(DATA + off), 0u) << off;
    }
    EXPECT_EQ(sio_stat_reg(), 0x0005);
    EXPECT_EQ(sio_read_register(CTRL), 0u);
}

TEST_F(SioPort, ControlResetClearsEverything) {
    select(0);
    sio_write_register(DATA, 0x01);
    sio_write_register(MODE, 0x0D);
    // Reset and select are set in the same write, and the reset wins, so the control register
    // reads 0 afterwards.
    sio_write_register(CTRL, CTRL_RESET | CTRL_SELECT);
    EXPECT_EQ(sio_read_register(CTRL), 0u) << "the written value is not kept";
    EXPECT_EQ(sio_read_register(MODE), 0u);
    EXPECT_EQ(sio_stat_reg(), 0x0005);
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), NO_EVENT);
}

TEST_F(SioPort, FirstByteNobodyAnswersGetsFFWithoutAcknowledge) {
    const auto r = transfer(0, {0x55});
    EXPECT_EQ(r[0], (Reply{0xFF, false}));
    EXPECT_EQ(sio_stat_reg() & 0x0002, 0) << "no answer waits";
}

TEST_F(SioPort, IdleAdvanceDoesNothing) {
    const u16 before = sio_stat_reg();
    const u32 bytes = sio_byte_trace_count();
    // The largest 32-bit step would expose a countdown that wraps or runs while nothing is active.
    sio_advance(0xFFFFFFFFu);
    EXPECT_EQ(sio_stat_reg(), before);
    EXPECT_EQ(sio_byte_trace_count(), bytes);
}

TEST_F(SioPort, SynchronousPadPathAnswersAtTheWrite) {
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    // The switch value is cached, so the port must be reset after setenv for the new value to be
    // seen. That reset disconnects the pads, hence the pad reset that follows.
    reset_port();
    sio_pad_reset(0);
    select(0);
    sio_write_register(DATA, 0x01);
    EXPECT_EQ(sio_stat_reg() & 0x0002, 0x0002) << "answered at once";
    EXPECT_EQ(sio_read_register(DATA), 0xFFu);
    // The answer is early but the acknowledge keeps its usual time, 1088 + 170 = 1258 cycles after
    // the write.
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), 1258u);
    sio_advance(1257);
    EXPECT_EQ(sio_stat_reg() & 0x0200, 0);
    sio_advance(1);
    EXPECT_EQ(sio_stat_reg() & 0x0280, 0x0280);
    sio_write_register(CTRL, CTRL_TXEN | CTRL_SELECT | CTRL_ACK_IRQ | CTRL_ACK);
    sio_write_register(DATA, 0x42);
    EXPECT_EQ(sio_read_register(DATA), 0x41u);
    deselect();
}

TEST_F(SioPort, SynchronousPathLeavesCardBytesTimed) {
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    reset_port();
    select(0);
    // 0x81 addresses the memory card, and the synchronous path covers pad bytes alone, so the full
    // byte time still applies.
    sio_write_register(DATA, 0x81);
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), static_cast<u32>(BYTE_CYCLES));
    EXPECT_EQ(sio_stat_reg() & 0x0002, 0);
}

TEST_F(SioPort, SecondPortPollsTheSecondPad) {
    // With the first pad unplugged, an answer on port 1 can come from the second pad alone. Its
    // buttons 0x1234 arrive as 34 12.
    sio_pad_set_connected(0, 0);
    sio_pad_set_buttons(1, 0x1234);
    EXPECT_EQ(transfer(0, {0x01})[0], (Reply{0xFF, false}));
    const auto r = transfer(1, {0x01, 0x42, 0x00, 0x00, 0x00});
    EXPECT_EQ(rx_bytes(r), (std::vector<u8>{0xFF, 0x41, 0x5A, 0x34, 0x12}));
    EXPECT_TRUE(acked_all_but_last(r));
}

}  // namespace
