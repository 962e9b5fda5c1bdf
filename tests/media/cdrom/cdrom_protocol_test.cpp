// The response and interrupt protocol: latency, masking, the one-deep queue,
// partial acknowledges, the status port and the scheduler interface.
#include <gtest/gtest.h>

#include "core/cpu/irq.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/cdrom/cdrom_test_support.h"

using namespace cdrom_test;

namespace {

using Bytes = std::vector<u8>;

class CdromProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        reset_world();
        cdrom_init(fixture("drive.cue").c_str());
    }
    void TearDown() override { cdrom_reset_all(); }
};

TEST_F(CdromProtocol, CommandWrittenWhileFlagIsSetQueuesAndRunsOnAcknowledge) {
    send(0x19, {0x20});  // Test 0x20: INT3
    ASSERT_TRUE(wait_irq(10000));
    send(0x0E, {0x80});  // Setmode, queued with its parameter
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x80, 0x80);
    send(0x0E, {0x20});  // replaces the queued command
    const CdromStateInfo before = [] { CdromStateInfo i; cdrom_get_state(&i); return i; }();
    EXPECT_EQ(before.queued, 1);
    EXPECT_EQ(before.queued_param_count, 1);
    EXPECT_EQ(take().bytes, (Bytes{0x94, 0x09, 0x19, 0xC0}));
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x80, 0);
    EXPECT_EQ(next().code, 3);
    EXPECT_EQ(command(0x0F).bytes[1], 0x20);
}

TEST_F(CdromProtocol, MaskedResponseWaitsUntilEnabledThenRaisesAtOnce) {
    write_reg(kDataPort, 0x00, 1);  // interrupt enable 0
    send(0x01);
    run_for(1'000'000);
    EXPECT_EQ(irq_stat() & 4, 0u);
    EXPECT_EQ(read_reg(kFlagPort, 1), 0xE3);
    EXPECT_EQ(read_reg(kFlagPort, 0), 0x00);
    EXPECT_EQ(cdrom_cycles_to_event(0xFFFFFFFFu), 0xFFFFFFFFu);  // only the masked response is pending
    write_reg(kDataPort, 0x1F, 1);
    EXPECT_EQ(cdrom_cycles_to_event(0xFFFFFFFFu), 0u);
    run_for(1);
    EXPECT_EQ(irq_stat() & 4, 4u);
    EXPECT_EQ(read_reg(kFlagPort, 0), 0x1F);
}

TEST_F(CdromProtocol, PartialAcknowledgeKeepsTheRestOfTheFlag) {
    command(0x02, {0x00, 0x02, 0x00});
    send(0x15);  // SeekL: INT3 now, INT2 later
    ASSERT_TRUE(wait_irq(10000));
    send(0x01);  // queued
    irq_set_stat(0);
    write_reg(kFlagPort, 0x01, 1);
    EXPECT_EQ(read_reg(kFlagPort, 1), 0xE2);
    run_for(3'000'000);
    EXPECT_EQ(irq_stat() & 4, 0u);  // not raised again for the remaining bits
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x80, 0x80);  // the queued GetStat waits
    // The full acknowledge lets the overdue seek answer first; the queued
    // GetStat runs once that INT2 is acknowledged in turn.
    write_reg(kFlagPort, 0x1F, 1);
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x80, 0x80);
    Response seek = next();
    EXPECT_EQ(seek.code, 2);
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x80, 0);
    EXPECT_EQ(next().code, 3);
}

TEST_F(CdromProtocol, RaisedUnacknowledgedResponseKeepsTheSchedulerPolling) {
    send(0x01);
    EXPECT_EQ(cdrom_cycles_to_event(0xFFFFFFFFu), 5000u);
    EXPECT_EQ(cdrom_cycles_to_event(~(1u << 2)), 0xFFFFFFFFu);
    ASSERT_TRUE(wait_irq(10000));
    EXPECT_EQ(cdrom_cycles_to_event(0xFFFFFFFFu), 0u);
    EXPECT_EQ(cdrom_cycles_to_event(~(1u << 2)), 0xFFFFFFFFu);
}

TEST_F(CdromProtocol, StatusPortCountsFifos) {
    EXPECT_EQ(read_reg(kStatusPort, 0), 0x18);  // parameter FIFO empty and not full
    cdrom_write_register(kStatusPort, 0);
    for (int i = 0; i < 17; ++i) cdrom_write_register(kDataPort, static_cast<u32>(i));
    CdromStateInfo info;
    cdrom_get_state(&info);
    EXPECT_EQ(info.param_count, 16);
    EXPECT_EQ(cdrom_read_register(kStatusPort) & 0x18, 0);
    write_reg(kFlagPort, 0x40, 1);  // acknowledge bit 6 empties the parameter FIFO
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x08, 0x08);
    EXPECT_EQ(cdrom_read_register(0x1F801804u), 0u);
}

TEST_F(CdromProtocol, RequestRegisterRewindsTheDataFifo) {
    command(0x02, {0x00, 0x02, 0x16});  // LBA 16: the volume descriptor
    send(0x06);
    next();
    ASSERT_TRUE(wait_irq(2'000'000));
    write_reg(kFlagPort, 0x80, 0);
    Bytes first;
    for (int i = 0; i < 6; ++i) first.push_back(static_cast<u8>(cdrom_read_register(kDataPort)));
    EXPECT_EQ(first, (Bytes{0x01, 'C', 'D', '0', '0', '1'}));
    write_reg(kFlagPort, 0x00, 0);
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x40, 0);
    EXPECT_EQ(cdrom_read_register(kDataPort), 0u);
    write_reg(kFlagPort, 0x80, 0);
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x40, 0x40);
    EXPECT_EQ(cdrom_read_register(kDataPort), 0x01u);
}

TEST_F(CdromProtocol, LidOpenedDuringInt3ReportsAfterTheAcknowledge) {
    send(0x01);
    ASSERT_TRUE(wait_irq(10000));
    cdrom_open_lid();
    EXPECT_EQ(take().code, 3);
    Response lid = next();
    EXPECT_EQ(lid.code, 5);
    EXPECT_EQ(lid.bytes, (Bytes{0x11, 0x08}));
    EXPECT_EQ(cdrom_has_disc(), 0);
    EXPECT_EQ(command(0x06).bytes, Bytes{0x11});  // no disc while open
    run_for(67'737'600);
    EXPECT_EQ(cdrom_has_disc(), 1);
    EXPECT_EQ(command(0x01).bytes, Bytes{0x12});  // shell-open reported once
    EXPECT_EQ(command(0x01).bytes, Bytes{0x02});
}

}  // namespace
