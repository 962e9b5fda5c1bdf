// SIO diagnostics, driven at register level: what a controller poll, card
// commands, resets, deselects, snapshots and interrupt-mask writes leave in
// the byte trace, the interrupt trace, the card transaction log and the
// handoff log. The rings are never cleared, so every check reads what was
// added since the test began.
#include "input/sio_diag.h"

#include "core/cpu/irq.h"
#include "core/memory/io.h"
#include "input/memcard.h"
#include "input/sio_driver.h"
#include "input/sio_state.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

using namespace sio_test;
namespace fs = std::filesystem;

namespace {

// Runs pad and memory card traffic through the SIO registers and compares the diagnostic records
// with baselines taken earlier in the same test. The select, exchange and deselect helpers drive a
// transfer step by step, while transfer sends a whole byte list. The ring readers return a base
// pointer and the index of the next slot to be written, so the newest record lies one slot before
// it. Counts have to be read before the traffic, because they carry over from earlier tests.
constexpr u16 SECTOR = 0x0123;

// The sector goes high byte first, so 0x0123 is sent as 0x01, 0x23. Zeros fill the command up to
// 140 bytes, as the card needs a byte sent for each one it returns.
std::vector<u8> read_command(u16 sector) {
    std::vector<u8> bytes = {0x81, 0x52, 0x00, 0x00, static_cast<u8>(sector >> 8), static_cast<u8>(sector)};
    bytes.resize(140, 0x00);
    return bytes;
}

// The last `n` byte-trace records, oldest first.
std::vector<SioByteTraceRecord> last_bytes(int n) {
    const SioByteTraceRecord* base = nullptr;
    s32 index = 0;
    sio_byte_trace(&base, &index);
    std::vector<SioByteTraceRecord> out;
    // The capacity is added before the remainder so that a wrapped ring gives no negative index:
    // with index 2 and i = 5 the slot is capacity - 3. The count n must not exceed the capacity.
    for (int i = n; i >= 1; --i)
        out.push_back(base[(index - i + static_cast<s32>(SIO_BYTE_TRACE_CAPACITY)) % SIO_BYTE_TRACE_CAPACITY]);
    return out;
}

u32 closed_txns() { return sio_card_txn_ring(nullptr, nullptr, nullptr); }

// Returns a reference into the live ring, not a copy, so it holds this transaction until the ring
// comes round to the slot again.
const SioCardTxnRecord& last_txn() {
    const SioCardTxnRecord* base = nullptr;
    s32 index = 0;
    sio_card_txn_ring(&base, &index, nullptr);
    return base[(index + SIO_CARD_TXN_CAPACITY - 1) % SIO_CARD_TXN_CAPACITY];
}

s32 handoffs() {
    s32 count = 0;
    sio_card_handoff_ring(nullptr, &count);
    return count;
}

const SioCardHandoffRecord& last_handoff() {
    s32 index = 0;
    const SioCardHandoffRecord* base = sio_card_handoff_ring(&index, nullptr);
    return base[(index + SIO_CARD_HANDOFF_CAPACITY - 1) % SIO_CARD_HANDOFF_CAPACITY];
}

class SioDiag : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvane_siodiag_XXXXXX";
        // mkdtemp writes the final name into its argument, so the template has to be a local array
        // and not a string literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The variable has to be cleared before the port reset, which is when a change to it takes
        // effect.
        unsetenv("PSX_SIO_PAD_SYNC_RX");
        reset_port();
        memcard_init(dir_.c_str(), nullptr);  // two fresh cards
        sio_pad_reset(0);
    }
    void TearDown() override {
        // The cards are detached from the directory before it is deleted below, and the error code
        // keeps a failed delete from throwing.
        memcard_init(nullptr, nullptr);
        unsetenv("PSX_SIO_PAD_SYNC_RX");
        reset_port();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(SioDiag, ControllerPollTracesEveryByte) {
    const u32 count = sio_byte_trace_count();
    const u32 irqs = sio_irq_trace(nullptr, nullptr);
    transfer(0, {0x01, 0x42, 0x00, 0x00, 0x00});
    ASSERT_EQ(sio_byte_trace_count(), count + 5);
    const auto bytes = last_bytes(5);
    const u8 sent[5] = {0x01, 0x42, 0x00, 0x00, 0x00};
    // The device before the first byte is 0, as nothing has been addressed yet. The address byte
    // 0x01 selects the pad, so its own record already ends with device 1.
    const u8 dev_pre[5] = {0, 1, 1, 1, 1};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bytes[i].seq, count + i);
        EXPECT_EQ(bytes[i].tx, sent[i]);
        EXPECT_EQ(bytes[i].dev_pre, dev_pre[i]);
        EXPECT_EQ(bytes[i].dev_post, 1);
    }
    EXPECT_EQ(bytes[1].rx, 0x41) << "a digital pad's id";

    // Four acknowledged bytes, four interrupts.
    const SioIrqTraceRecord* irq = nullptr;
    s32 index = 0;
    // Five bytes give four interrupts because the last byte of the poll gets no acknowledge.
    ASSERT_EQ(sio_irq_trace(&irq, &index), irqs + 4);
    const SioIrqTraceRecord& last = irq[(index + SIO_IRQ_TRACE_CAPACITY - 1) % SIO_IRQ_TRACE_CAPACITY];
    EXPECT_EQ(last.src, SIO_ACK_SOURCE_PAD);
    EXPECT_EQ(last.delay, 170);
    EXPECT_EQ(last.byte_seq, count + 4) << "noted when the fourth byte completed";
    EXPECT_TRUE(last.i_stat_after & (1u << IRQ_SIO0));
}

TEST_F(SioDiag, CardReadIsOneSuccessfulTransaction) {
    const u32 closed = closed_txns();
    const u32 probes = memcard_probe_count(), acks = memcard_ack_count(), reads = memcard_read_count();
    const u32 done = memcard_read_done_count();
    const u32 start = sio_byte_trace_count();
    transfer(0, read_command(SECTOR));
    ASSERT_EQ(closed_txns(), closed + 1);
    const SioCardTxnRecord& t = last_txn();
    EXPECT_STREQ(sio_txn_end_reason_name(t.end_reason), "success");
    EXPECT_EQ(t.bytes, 140);
    EXPECT_EQ(t.cmd, 0x52);
    EXPECT_EQ(t.sector, SECTOR);
    EXPECT_EQ(t.terminal_state, 12);
    EXPECT_EQ(t.acks, 1);
    EXPECT_EQ(t.start_byte_seq, start);
    // Both ends are included: 140 bytes starting at sequence number start finish at start + 139.
    // The byte at that offset is the card's closing 'G', for good.
    EXPECT_EQ(t.end_byte_seq, start + 139);
    EXPECT_EQ(t.rx[139], 'G');
    EXPECT_EQ(sio_card_txn_current(), nullptr);
    EXPECT_EQ(memcard_probe_count(), probes + 1);
    EXPECT_EQ(memcard_ack_count(), acks + 1);
    EXPECT_EQ(memcard_read_count(), reads + 1);
    EXPECT_EQ(memcard_read_done_count(), done + 1);
    // A maximum over the whole run may have been raised by an earlier test, so this is a lower
    // bound and not an exact value.
    EXPECT_GE(memcard_max_state(), 12u);
}

TEST_F(SioDiag, ResetDuringAWriteAbortsIt) {
    const u32 aborts = memcard_abort_count();
    select(0);
    // Six header bytes and two data bytes, with no deselect, leave the write open in the middle of
    // its data. The control write that follows is what ends it, and its value is kept with the
    // abort.
    for (u8 b : {0x81, 0x57, 0x00, 0x00, 0x00, 0x05, 0xAA, 0xBB}) exchange(b);
    sio_write_register(CTRL, CTRL_RESET);
    EXPECT_EQ(memcard_abort_count(), aborts + 1);
    EXPECT_EQ(memcard_abort_state(), 14u);
    EXPECT_EQ(memcard_abort_ctrl(), CTRL_RESET);
    const SioCardTxnRecord& t = last_txn();
    EXPECT_STREQ(sio_txn_end_reason_name(t.end_reason), "abort_reset");
    EXPECT_EQ(t.terminal_state, 14);
    EXPECT_EQ(t.bytes, 8);
    EXPECT_EQ(t.cmd, 0x57);
}

TEST_F(SioDiag, DeselectingAnEarlyReadRecordsAProbeAbort) {
    const s32 before = handoffs();
    transfer(0, {0x81, 0x52, 0x00});
    const SioCardTxnRecord& t = last_txn();
    EXPECT_STREQ(sio_txn_end_reason_name(t.end_reason), "abort_other");
    EXPECT_EQ(t.bytes, 3);
    EXPECT_EQ(sio_card_handoff_armed(), 1);
    const SioCardHandoffRecord& h = last_handoff();
    EXPECT_STREQ(sio_handoff_kind_name(h.kind), "probe_abort");
    // The record keeps the command byte 0x52, not the 0x00 that was sent last.
    EXPECT_EQ(h.byte, 0x52);
    // The two command bytes written, three card acknowledges, the abort.
    EXPECT_EQ(handoffs(), before + 6);
}

// The first read stops after four bytes. If its state were kept, the card would take the identify
// command as more of the read and not reach success with command 0x53.
TEST_F(SioDiag, ProbingTheSameSlotAgainDropsTheUnfinishedCommand) {
    const u32 aborts = memcard_abort_count();
    select(0);
    for (u8 b : {0x81, 0x52, 0x00, 0x00}) exchange(b);
    deselect();
    transfer(0, {0x81, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // identify: a clean start
    EXPECT_STREQ(sio_txn_end_reason_name(last_txn().end_reason), "success");
    EXPECT_EQ(last_txn().cmd, 0x53);
    EXPECT_EQ(memcard_abort_count(), aborts) << "a deselect is not a counted abort";
}

TEST_F(SioDiag, CountersKeepCountingAcrossASnapshotLoad) {
    transfer(0, {0x01, 0x42, 0x00, 0x00, 0x00});
    std::vector<u8> snapshot(sio_state_size());
    sio_state_save(snapshot.data());
    const u32 saved_count = sio_byte_trace_count();
    s32 saved_index = 0;
    sio_byte_trace(nullptr, &saved_index);

    // Adds 140 bytes after the snapshot, so each baseline below is taken at a point where a
    // rewound counter or ring would show.
    transfer(0, read_command(0));
    const u32 probes = memcard_probe_count();
    const u32 writes = sio_tx_writes();
    const u32 closed = closed_txns();
    ASSERT_EQ(sio_state_load(snapshot.data(), static_cast<u32>(snapshot.size())), 1);
    EXPECT_EQ(sio_byte_trace_count(), saved_count) << "the byte-trace count is the snapshot's";
    EXPECT_EQ(memcard_probe_count(), probes);
    EXPECT_EQ(sio_tx_writes(), writes);
    EXPECT_EQ(closed_txns(), closed);
    s32 index = 0;
    sio_byte_trace(nullptr, &index);
    EXPECT_EQ(index, (saved_index + 140) % static_cast<s32>(SIO_BYTE_TRACE_CAPACITY)) << "the ring is not rewound";
    // The next byte takes the restored number saved_count although it lands 140 slots past the
    // saved position. Sequence numbers in the ring can therefore repeat after a load.
    transfer(0, {0x01});
    EXPECT_EQ(last_bytes(1)[0].seq, saved_count);
}

TEST_F(SioDiag, InterruptMaskWritesAreLoggedOnceArmed) {
    transfer(0, {0x81});  // a probe with the port selected arms the log
    ASSERT_EQ(sio_card_handoff_armed(), 1);
    // Bit 7 is cleared before the baseline is read, since this write may itself add a record.
    irq_write_mask(0, 0xFFFFFFFFu, 4);
    const s32 before = handoffs();
    irq_write_mask(0x80, 0xFFFFFFFFu, 4);
    ASSERT_EQ(handoffs(), before + 1);
    EXPECT_STREQ(sio_handoff_kind_name(last_handoff().kind), "b7_set");
    EXPECT_EQ(last_handoff().imask, 0x80);
    // Goes from 0x80 to 0x81: the mask changes but bit 7 does not, so no record is added.
    irq_write_mask(0x81, 0xFFFFFFFFu, 4);
    EXPECT_EQ(handoffs(), before + 1) << "bit 7 did not change";
    irq_write_mask(0, 0xFFFFFFFFu, 4);
    EXPECT_STREQ(sio_handoff_kind_name(last_handoff().kind), "b7_clear");
}

TEST_F(SioDiag, SynchronousPathKeepsPerDeviceStatistics) {
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    // The port is reset after the variable is set so that it takes up the synchronous path;
    // TearDown clears the variable and resets again for later tests.
    reset_port();
    sio_pad_reset(0);
    SioArmAuditInfo before{};
    sio_arm_audit_info(&before);
    select(0);
    sio_write_register(DATA, 0x01);
    deselect();
    SioArmAuditInfo after{};
    sio_arm_audit_info(&after);
    EXPECT_EQ(after.pad.tx_total, before.pad.tx_total + 1);
    EXPECT_EQ(after.pad.armed, before.pad.armed + 1);
    // The value belongs to the moment of the data write and still includes the select bit after
    // the port has been deselected.
    EXPECT_EQ(after.pad.ctrl_last, static_cast<u32>(CTRL_TXEN | CTRL_SELECT | CTRL_ACK_IRQ));
    EXPECT_EQ(after.card.tx_total, before.card.tx_total);
}

TEST_F(SioDiag, EngineCountersFollowBufferedAndDroppedBytes) {
    SioBurstStats before{};
    sio_get_burst_stats(&before);
    const u32 gated = sio_tx_gated();
    // This byte is counted as gated and not as buffered or dropped, which is why the differences
    // below stay at 1 although before was read earlier.
    sio_write_register(DATA, 0x01);  // transmit enable clear
    EXPECT_EQ(sio_tx_gated(), gated + 1);
    select(0);
    // The three writes follow each other with no time passing: the first starts sending, the
    // second waits in the buffer and the third finds it full and is dropped. Advancing four byte
    // times then lets the waiting byte move up.
    for (u8 b : {0x01, 0x42, 0x00}) sio_write_register(DATA, b);
    sio_advance(4 * BYTE_CYCLES);
    deselect();
    SioBurstStats after{};
    sio_get_burst_stats(&after);
    EXPECT_EQ(after.model, 1u);
    EXPECT_EQ(after.quantum, 64u);
    EXPECT_EQ(after.tx_writes_buffered, before.tx_writes_buffered + 1);
    EXPECT_EQ(after.tx_writes_dropped_busy, before.tx_writes_dropped_busy + 1);
    EXPECT_EQ(after.tx_buffer_promoted, before.tx_buffer_promoted + 1);
}

}  // namespace
