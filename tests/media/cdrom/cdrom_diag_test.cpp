// Diagnostics: the rings keep their newest records by sequence number, the
// timing statistics, bursts, the state report and the sector copy.
#include <gtest/gtest.h>

#include <string>

#include <cstdlib>

#include "config/env_switch.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/cdrom/cdrom_test_support.h"
#include "shell/frame/frame.h"

using namespace cdrom_test;

namespace {

using Bytes = std::vector<u8>;

// Runs commands and sector reads on the cue image, then checks what the drive's diagnostics
// recorded about them. start_read() begins a read from the first sector, and each sector interrupt
// taken with next() adds to the timing records and bursts. The event and command rings report a
// running total, not the number of records held, so the newest event sits at the total less one,
// modulo the ring's size. The frame counter and the environment are shared with the drive's code,
// and tests change them to steer it.
class CdromDiag : public ::testing::Test {
protected:
    void SetUp() override {
        reset_world();
        cdrom_init(fixture("drive.cue").c_str());
    }
    void TearDown() override { cdrom_reset_all(); }

    // Speed settings go in before ReadN, so they are in place when the first sector is scheduled.
    // Setloc 00:02:00 is LBA 0.
    void start_read(u8 mode, s32 divisor, s32 rate) {
        cdrom_set_speed_divisor(divisor);
        cdrom_latch_speed_divisor();
        cdrom_set_instant_rate(rate);
        command(0x0E, {mode});
        command(0x02, {0x00, 0x02, 0x00});
        command(0x06);
    }
    std::string timing_json() {
        char buf[2048];
        const int n = cdrom_timing_json(buf, sizeof buf);
        EXPECT_GT(n, 0);
        return std::string(buf);
    }
};

TEST_F(CdromDiag, EventTraceWrapsBySequence) {
    cdrom_clear_event_trace();
    for (int i = 0; i < 65537; ++i) cdrom_read_register(kStatusPort);
    const CdromTraceEvent* ring = nullptr;
    EXPECT_EQ(cdrom_get_event_trace(&ring), 65537u);
    // The ring holds 65536 events. The last of the 65537 reads has sequence number 65536, and
    // 65536 % 65536 = 0, so it replaces the oldest record in slot 0.
    EXPECT_EQ(ring[0].seq, 65536u);
    EXPECT_EQ(ring[0].kind, 'R');
    EXPECT_EQ(ring[0].value, kStatusPort);
    EXPECT_EQ(ring[0].aux, 1);
    EXPECT_STREQ(cdrom_trace_kind_name('F'), "fire_irq");
    EXPECT_STREQ(cdrom_trace_kind_name('Q'), "unknown");
}

TEST_F(CdromDiag, CommandHistoryRecordsExecutedAndQueuedCommands) {
    command(0x19, {0x20});
    send(0x01);
    ASSERT_TRUE(wait_irq(10000));
    send(0x0E, {0x80});  // queued behind the unacknowledged GetStat
    const CdromCommandRecord* ring = nullptr;
    // Test and GetStat ran and SetMode only waits, yet the queued command already has its own
    // record, of kind Q.
    ASSERT_EQ(cdrom_get_command_history(&ring), 3u);
    EXPECT_EQ(ring[0].kind, 'C');
    EXPECT_EQ(ring[0].command, 0x19);
    EXPECT_EQ(ring[0].param_count, 1);
    EXPECT_EQ(ring[0].response_length, 4);
    EXPECT_EQ(ring[0].response[0], 0x94);
    EXPECT_EQ(ring[2].kind, 'Q');
    EXPECT_EQ(ring[2].params[0], 0x80);
}

TEST_F(CdromDiag, TimingStatisticsOfExactSectors) {
    start_read(0x00, 1, 32);
    // Clears what the start of the read recorded, so the counts below cover just the ten sectors
    // that follow.
    cdrom_timing_reset();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(next(2'000'000).code, 1);
    command(0x09);
    const std::string json = timing_json();
    // The comma after the number belongs to the match: without it, a count of 100 would pass as
    // 10.
    EXPECT_NE(json.find("\"data_sectors\":10,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"schedule_exact\":10,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"late_bins\":[10,0,0,0,0]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"irq_armed\":10,\"arm_delay_avg\":0"), std::string::npos) << json;
    EXPECT_NE(json.find("\"intc_exposed\":10,\"exposure_delay_avg\":5000"), std::string::npos) << json;
    EXPECT_NE(json.find("\"pause_count\":1,"), std::string::npos) << json;
    EXPECT_EQ(cdrom_timing_json(nullptr, 100), 0);
}

TEST_F(CdromDiag, TimingRecordsAgeOut) {
    start_read(0x80, 0, 4096);
    while (cdrom_timing_count() < 4200) ASSERT_EQ(next(2'000'000).code, 1);
    const u64 count = cdrom_timing_count();
    CdromTimingRecord r;
    EXPECT_EQ(cdrom_timing_record(count - 1, &r), 1);
    EXPECT_EQ(r.seq, count - 1);
    EXPECT_EQ(r.flags & 0x01, 0x01);
    // The oldest record still held. With a count of 4200 the sequence numbers 104 to 4199 can be
    // read, 103 has been overwritten and 4200 is not written yet.
    EXPECT_EQ(cdrom_timing_record(count - 4096, &r), 1);
    EXPECT_EQ(cdrom_timing_record(count - 4097, &r), 0);
    EXPECT_EQ(cdrom_timing_record(count, &r), 0);
}

TEST_F(CdromDiag, BurstsAndLoadActivity) {
    start_read(0x80, 0, 32);
    for (int i = 0; i < 130; ++i) {
        frame_counter += 31;  // every sector far enough apart to start a new burst
        ASSERT_EQ(next(2'000'000).code, 1);
    }
    EXPECT_EQ(cdrom_load_active(), 1);
    command(0x09);
    EXPECT_EQ(cdrom_burst_count(), 130u);
    std::vector<CdromBurst> out(500);
    // 130 bursts were counted but the history keeps 128, so the result is smaller than both the
    // count and the space offered.
    EXPECT_EQ(cdrom_burst_history(out.data(), 500), 128);
    EXPECT_GT(out[0].start_frame, out[1].start_frame);  // newest first
    EXPECT_EQ(out[0].sectors, 1u);
    EXPECT_EQ(out[0].rate, 32u);
    EXPECT_EQ(cdrom_burst_history(out.data(), 0), 0);
    EXPECT_EQ(cdrom_load_active(), 1);  // the last burst is recent
    frame_counter += 31;
    EXPECT_EQ(cdrom_load_active(), 0);
}

TEST_F(CdromDiag, StateReportAndSectorCopy) {
    command(0x02, {0x00, 0x02, 0x16});
    command(0x06);
    // Waits without acknowledging, so the sector's INT1 is still set in the state report below.
    ASSERT_TRUE(wait_irq(2'000'000));
    CdromStateInfo s;
    cdrom_get_state(&s);
    EXPECT_EQ(s.reading, 1);
    EXPECT_EQ(s.has_disc, 1);
    EXPECT_EQ(s.irq_flag, 1);
    EXPECT_EQ(s.sector_size, 2048);
    EXPECT_EQ(s.last_lba, 16);
    EXPECT_EQ(s.last_have_raw, 1);
    Bytes dest(16, 0xEE);
    CdromSectorInfo info;
    EXPECT_EQ(cdrom_copy_sector(1, 5, dest.data(), &info), 5u);
    // LBA 16 holds the ISO 9660 volume descriptor, whose identifier follows a one-byte type; hence
    // the copy from offset 1.
    EXPECT_EQ(std::string(dest.begin(), dest.begin() + 5), "CD001");
    EXPECT_EQ(info.last_lba, 16);
    EXPECT_EQ(info.sector_available, 1);
    // The copy is cut at the sector's end: 2048 - 2046 leaves 2 of the 16 bytes. An offset past
    // the end copies nothing but still fills in the sector's details.
    EXPECT_EQ(cdrom_copy_sector(2046, 16, dest.data(), nullptr), 2u);
    info = CdromSectorInfo{};
    EXPECT_EQ(cdrom_copy_sector(4000, 16, dest.data(), &info), 0u);
    EXPECT_EQ(info.last_size, 2048);
    cdrom_get_state(nullptr);
}

TEST_F(CdromDiag, EnvironmentSwitchedTraces) {
    setenv("PSX_RB_CD_BISECT", "1", 1);
    setenv("PSX_CD_DMA_TRACE", "1", 1);
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    // Makes the drive's code look at the environment again, since switch values may already be
    // cached.
    env_cache_reset();
    command(0x02, {0x00, 0x02, 0x16});
    testing::internal::CaptureStderr();
    command(0x06);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvane: rb cd-bisect ReadN-arm cyc="), std::string::npos) << err;
    EXPECT_NE(err.find(" rd0=903168 mode=00 div=1 cmd=06 lba=16 seek=00:02:16 irq_f=00 present_d=0\n"), std::string::npos) << err;
    ASSERT_TRUE(wait_irq(2'000'000));
    write_reg(kFlagPort, 0x80, 0);
    const u32 word = cdrom_dma_read_word();
    const CdromTraceEvent* ring = nullptr;
    const u64 n = cdrom_get_event_trace(&ring);
    // Nothing touches the drive between the word's read and this query, so the newest event is
    // that read.
    const CdromTraceEvent& e = ring[(n - 1) % 65536];
    EXPECT_EQ(e.kind, 'D');
    EXPECT_EQ(e.aux, 4);
    EXPECT_EQ(e.value2, word);

    // Acknowledges the sector's INT1 first; otherwise the Pause would be queued behind it and have
    // no second response pending to clamp.
    take();
    command(0x09);
    testing::internal::CaptureStdout();
    cdrom_arm_savestate_boost();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cdrom: savestate clamped pending cmd=0x09 delay "), std::string::npos) << out;
    EXPECT_NE(out.find("cdrom: savestate boost armed for 180 vblanks (delay cap 4096)\n"), std::string::npos) << out;
    unsetenv("PSX_RB_CD_BISECT");
    unsetenv("PSX_CD_DMA_TRACE");
    unsetenv("PSX_POST_LOAD_PROBE");
    env_cache_reset();
}

}  // namespace
