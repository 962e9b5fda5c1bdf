// The drive under the machine's scheduler, driven through the bus by a guest
// that charges cycles and polls the interrupt flag: the scheduler's slices,
// most of which only count the drive's delays down, must bring every
// interrupt, sector and response on the cycle one-cycle steps bring it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/memory/io.h"
#include "diag/rings/parity_trace.h"
#include "diag/shell_diag.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/cdrom/cdrom_test_support.h"

using namespace cdrom_test;

namespace {

constexpr u32 kIStat = 0x1F801070u;

// What the guest saw (each poll's cycle and flag, each response) and every
// interrupt any device raised, with its cycle.
struct Seen {
    std::vector<u64> polls;
    std::vector<u64> raises;
    std::vector<u8> drive;  // the drive's section at the end
    // Each sector's timing record: the cycle it reached the buffer, the
    // cycle its INT1 was armed and raised, its LBA and flags.
    std::vector<u64> sectors;
    // The deadline after each poll (the devices' earliest event as the
    // scheduler knows it), the data path's counters and the warm routes' at
    // the end.
    std::vector<u64> deadlines;
    std::vector<u64> counters;
    std::string warm;
};

class DriveUnderScheduler {
public:
    // `devices`, when given, drive the scheduler in place of the machine's own.
    DriveUnderScheduler(const std::string& image, bool one_cycle_steps, const ClockDeviceSet* devices = nullptr) {
        reset_world();
        if (devices) clock_set_devices(devices);
        timer_reset();
        dma_reset();
        vblank_power_on();
        cdrom_init(image.c_str());
        clock_set_conservative_events(one_cycle_steps ? 1 : 0);
        dbg_devtrace_reset();
        dbg_devtrace_arm(1);
        clock_sync();
    }
    ~DriveUnderScheduler() {
        dbg_devtrace_arm(0);
        clock_set_conservative_events(0);
        clock_set_devices(nullptr);
    }

    void send(u8 command, std::initializer_list<u8> params = {}) {
        mem_io_write8(kStatusPort, 0);
        for (u8 p : params) mem_io_write8(kDataPort, p);
        mem_io_write8(kResponsePort, command);
    }
    // Charges a few hundred cycles at a time and polls the flag until an
    // interrupt is flagged; answers its code (0: none within the limit).
    int wait(u64 limit = 12'000'000) {
        const u64 end = clock_now() + limit;
        mem_io_write8(kStatusPort, 1);
        while (clock_now() < end) {
            charge();
            const u32 line = mem_io_read32(kIStat) & (1u << IRQ_CDROM);
            const u8 flag = static_cast<u8>(mem_io_read8(kFlagPort) & 7);
            seen.polls.insert(seen.polls.end(), {clock_now(), flag});
            seen.deadlines.push_back(guest_clock.deadline);
            if (line != 0) return flag;
        }
        return 0;
    }
    // Reads the response, acknowledges it at the drive and in I_STAT.
    void acknowledge() {
        while (mem_io_read8(kStatusPort) & 0x20) seen.polls.push_back(0x100u | mem_io_read8(kResponsePort));
        mem_io_write8(kStatusPort, 1);
        mem_io_write8(kFlagPort, 0x1F);
        mem_io_write32(kIStat, ~(1u << IRQ_CDROM));
        seen.polls.push_back(clock_now());
    }
    void enable_interrupts(u8 mask) {
        mem_io_write8(kStatusPort, 1);
        mem_io_write8(kDataPort, mask);
    }
    int next() {
        const int code = wait();
        acknowledge();
        return code;
    }
    // Charges `cycles` as the guest's work between polls would.
    void work(u64 cycles) {
        const u64 end = clock_now() + cycles;
        while (clock_now() < end) charge();
    }
    Seen end() {
        clock_sync();
        std::vector<DeviceEventRecord> r(dbg_devtrace_total());
        r.resize(dbg_devtrace_copy(r.data(), static_cast<u32>(r.size())));
        for (const DeviceEventRecord& e : r) seen.raises.insert(seen.raises.end(), {e.cycle, e.source, e.detail});
        seen.drive.assign(cdrom_state_size(), 0);
        cdrom_state_save(seen.drive.data());
        for (u64 i = 0; i < cdrom_timing_count(); ++i) {
            CdromTimingRecord t{};
            if (cdrom_timing_record(i, &t))
                seen.sectors.insert(seen.sectors.end(), {t.buffer, t.irq_arm, t.intc, static_cast<u64>(t.lba), t.flags});
        }
        const CdromCounters n = cdrom_counters();
        seen.counters = {n.ring_starved, n.ring_dropped,     n.int1_pended,       n.int1_lost,
                         n.read_hold_events, n.read_hold_cycles, n.cd_dataready_fires};
        char warm[1024];
        cdrom_warm_routes_json(warm, sizeof warm);
        seen.warm = warm;
        return seen;
    }

private:
    // 7 to 406 cycles, the same sequence for both runs.
    void charge() {
        x = x * 1103515245u + 12345u;
        clock_add_batched(7 + (x >> 16) % 400);
    }
    Seen seen;
    u32 x = 1;
};

Seen run_script(const std::string& image, void (*script)(DriveUnderScheduler&), bool one_cycle_steps,
                const ClockDeviceSet* devices = nullptr) {
    DriveUnderScheduler d(image, one_cycle_steps, devices);
    script(d);
    return d.end();
}

// All but the deadlines, which one-cycle steps do not set.
void expect_alike(const Seen& got, const Seen& want) {
    EXPECT_EQ(got.polls, want.polls);
    EXPECT_EQ(got.raises, want.raises);
    EXPECT_EQ(got.drive, want.drive);
    EXPECT_EQ(got.sectors, want.sectors);
    EXPECT_EQ(got.counters, want.counters);
    EXPECT_EQ(got.warm, want.warm);
}

// Reads of data sectors at double speed, the first while the guest makes no
// access, each INT1 acknowledged as soon as it is seen, then with the guest
// busy past the next sector's time so that it comes while the last is still
// flagged (held, and raised after the acknowledge), then Pause's second
// response.
void read_sectors(DriveUnderScheduler& d) {
    d.send(0x0E, {0x80});  // Setmode: double speed
    EXPECT_EQ(d.next(), 3);
    d.send(0x02, {0x00, 0x02, 0x16});  // Setloc 00:02:16
    EXPECT_EQ(d.next(), 3);
    d.send(0x06);  // ReadN
    EXPECT_EQ(d.next(), 3);
    d.work(500'000);  // past the first sector (451,584 cycles), no access meanwhile
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d.next(), 1) << "sector " << i;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d.wait(), 1) << "late sector " << i;
        d.work(260'000);  // past the next sector's time (225,792 cycles)
        d.acknowledge();
    }
    EXPECT_EQ(d.next(), 1) << "the held sector";
    d.send(0x09);  // Pause
    EXPECT_EQ(d.next(), 3);
    EXPECT_EQ(d.next(), 2);
}

// Sectors read with auto-pause up to an end-of-file sector, which comes
// while the sector before is still flagged: its INT4 waits for the
// acknowledge.
void read_to_a_file_end_while_flagged(DriveUnderScheduler& d) {
    d.send(0x0E, {0x82});  // Setmode: double speed, auto-pause
    EXPECT_EQ(d.next(), 3);
    d.send(0x02, {0x00, 0x02, 0x00});  // Setloc 00:02:00
    EXPECT_EQ(d.next(), 3);
    d.send(0x06);  // ReadN
    EXPECT_EQ(d.next(), 3);
    EXPECT_EQ(d.next(), 1);
    EXPECT_EQ(d.wait(), 1);
    d.work(260'000);  // the end-of-file sector comes meanwhile
    d.acknowledge();
    EXPECT_EQ(d.next(), 4) << "the file's end";
    EXPECT_EQ(d.next(), 1) << "the end-of-file sector, held";
}

// The second track played with reports and auto-pause to its end: a report
// every ten sectors while nothing is flagged (the first while the guest
// makes no access), and INT4 at the end.
void play_track(DriveUnderScheduler& d) {
    d.send(0x0E, {0x06});  // Setmode: auto-pause, reports
    EXPECT_EQ(d.next(), 3);
    d.send(0x03, {0x02});  // Play track 2
    EXPECT_EQ(d.next(), 3);
    d.work(500'000);  // past the first sector, no access meanwhile
    int code = 0;
    for (int i = 0; i < 8 && code != 4; ++i) {
        code = d.next();
        EXPECT_TRUE(code == 1 || code == 4) << code;
    }
    EXPECT_EQ(code, 4) << "the track's end";
}

// The same with each report acknowledged long after it came: the track's
// end comes while the last is still flagged, and its INT4 waits for the
// acknowledge.
void play_track_acknowledging_late(DriveUnderScheduler& d) {
    d.send(0x0E, {0x06});  // Setmode: auto-pause, reports
    EXPECT_EQ(d.next(), 3);
    d.send(0x03, {0x02});  // Play track 2
    EXPECT_EQ(d.next(), 3);
    int code = 0;
    for (int i = 0; i < 8 && code != 4; ++i) {
        code = d.wait();
        EXPECT_TRUE(code == 1 || code == 4) << code;
        if (code == 1) d.work(4'200'000);  // past the track's end after the second
        d.acknowledge();
    }
    EXPECT_EQ(code, 4) << "the track's end";
}

// The second track played without reports to its end: no INT1, only the
// track's INT4 (auto-pause).
void play_track_without_reports(DriveUnderScheduler& d) {
    d.send(0x0E, {0x02});  // Setmode: auto-pause, no reports
    EXPECT_EQ(d.next(), 3);
    d.send(0x03, {0x02});  // Play track 2
    EXPECT_EQ(d.next(), 3);
    EXPECT_EQ(d.next(), 4) << "the track's end";
}

// Seeks, each second response coming while the guest charges without an
// access, then a Getstat answered while a read is under way with the drive's
// interrupts off: the flag stays up unraised while the sectors go on, until
// the guest turns the interrupts on again.
void seek_then_read_with_the_flag_unraised(DriveUnderScheduler& d) {
    d.send(0x02, {0x00, 0x02, 0x20});  // Setloc 00:02:20
    EXPECT_EQ(d.next(), 3);
    d.send(0x15);  // SeekL
    EXPECT_EQ(d.next(), 3);
    d.work(300'000);
    EXPECT_EQ(d.next(), 2) << "the seek's end";
    d.send(0x02, {0x00, 0x02, 0x05});  // Setloc 00:02:05, back
    EXPECT_EQ(d.next(), 3);
    d.send(0x16);  // SeekP
    EXPECT_EQ(d.next(), 3);
    EXPECT_EQ(d.next(), 2) << "the second seek's end";
    d.send(0x06);  // ReadN at single speed
    EXPECT_EQ(d.next(), 3);
    EXPECT_EQ(d.next(), 1);
    d.enable_interrupts(0);
    d.send(0x01);  // Getstat: INT3 flagged, never raised
    d.work(2'000'000);
    d.enable_interrupts(0x1F);
    EXPECT_EQ(d.next(), 3) << "the Getstat, raised once enabled";
    d.send(0x09);  // Pause
    EXPECT_NE(d.next(), 0);
    EXPECT_NE(d.next(), 0);
}

TEST(CdromUnderScheduler, InterruptsSectorsAndResponsesComeOnTheCyclesOfOneCycleSteps) {
    std::vector<std::vector<u8>> sectors;
    for (u32 lba = 0; lba < 6; ++lba)
        sectors.push_back(mode2_sector(lba, 1, 0, lba == 2 ? 0x84 | 0x08 : 0x08, 0, std::vector<u8>(2048, 0x10 + lba)));
    const std::string file_end = write_bin("file_end.bin", sectors);
    const std::string drive = fixture("drive.cue");
    const struct {
        const char* name;
        const std::string& image;
        void (*script)(DriveUnderScheduler&);
    } cases[] = {{"data sectors, held ones and a second response", drive, read_sectors},
                 {"a file's end while a sector is flagged", file_end, read_to_a_file_end_while_flagged},
                 {"a track played with reports to its end", drive, play_track},
                 {"a track's end while a report is flagged", drive, play_track_acknowledging_late},
                 {"a track played without reports", drive, play_track_without_reports},
                 {"seeks, then a read with the flag unraised", drive, seek_then_read_with_the_flag_unraised}};
    // The scheduler also drives a copy of the machine's device set, without
    // any of its quick ways (an event reached in one advance with the
    // cycles before it, the devices left at a run's last event): the
    // drive's advances are then cut at every event as one-cycle steps cut
    // them.
    static const ClockDeviceSet plain = clock_default_devices();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen want = run_script(c.image, c.script, true);
        const Seen got = run_script(c.image, c.script, false);
        const Seen split = run_script(c.image, c.script, false, &plain);
        expect_alike(got, want);
        expect_alike(split, want);
        EXPECT_EQ(got.deadlines, split.deadlines);
    }
    cdrom_reset_all();
}

// With the drive's interrupts off, a Getstat's INT3 stays flagged and
// unraised while the guest charges `cycles`; once they are on again, the
// Getstat, `sectors` INT1s and Pause's two responses come.
void getstat_unraised_then_pause(DriveUnderScheduler& d, u64 cycles, int sectors) {
    d.enable_interrupts(0);
    d.send(0x01);  // Getstat
    d.work(cycles);
    d.enable_interrupts(0x1F);
    EXPECT_EQ(d.next(), 3) << "the Getstat, raised once enabled";
    for (int i = 0; i < sectors; ++i) EXPECT_EQ(d.next(), 1) << "sector after the Getstat " << i;
    d.send(0x09);  // Pause
    EXPECT_EQ(d.next(), 3);
    EXPECT_EQ(d.next(), 2);
}

// A read of the disc sped up twice over, not whole sectors: while the guest
// has not taken the last sector (a flag up, or an INT1 held) the drive holds
// the next, counting each of its advances and the cycles each brings, until
// the cycles held before an advance reach a real sector's time (225,792 at
// double speed). The INT1s come and are taken at once (each one's response
// latency a hold), then with the drive's interrupts off a Getstat's flag
// stays up unraised through a few sectors' holds, and once they are on again
// the acknowledge of the Getstat leaves an INT1 held for its release.
void read_sped_up_while_flagged(DriveUnderScheduler& d) {
    cdrom_set_speed_divisor(2);
    cdrom_latch_speed_divisor();
    d.send(0x0E, {0x80});  // Setmode: double speed
    EXPECT_EQ(d.next(), 3);
    d.send(0x02, {0x00, 0x02, 0x05});  // Setloc 00:02:05
    EXPECT_EQ(d.next(), 3);
    d.send(0x06);  // ReadN
    EXPECT_EQ(d.next(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.next(), 1) << "sector " << i;
    getstat_unraised_then_pause(d, 1'500'000, 3);
}

// The same with root counter 0 raising its interrupt every 61 cycles: most
// of the drive's advances then end on an event, the one that ends a hold
// among them.
void read_sped_up_under_a_counter(DriveUnderScheduler& d) {
    mem_io_write32(0x1F801108u, 60);
    mem_io_write32(0x1F801104u, 0x0058u);  // reset and interrupt at the target, repeated
    read_sped_up_while_flagged(d);
}

// A read along a warm route: while the guest has not taken the last sector
// the read waits for it, counting each of the drive's advances, with no
// event of its own.
void read_a_warm_route_while_flagged(DriveUnderScheduler& d) {
    const s32 entries[] = {5, 6, 7};
    cdrom_add_warm_route(4, entries, 3, 60);
    d.send(0x02, {0x00, 0x02, 0x04});  // Setloc 00:02:04 arms the route
    EXPECT_EQ(d.next(), 3);
    d.send(0x02, {0x00, 0x02, 0x05});  // its first entry makes it active
    EXPECT_EQ(d.next(), 3);
    d.send(0x06);  // ReadN, a sector a sixtieth of a frame
    EXPECT_EQ(d.next(), 3);
    EXPECT_EQ(d.next(), 1);
    getstat_unraised_then_pause(d, 300'000, 2);
}

// A read held for its consumer counts the drive's advances, so these must
// be cut where the plain scheduler cuts them: at every event of any device,
// with the devices' answer asked again after each. The scheduler's quick
// ways (an event reached in one advance with the cycles before it, the
// answer after a slice taken as the last one less the slice) must not join
// or skip any of the drive's advances then: the same polls, interrupts,
// drive section, hold counts and deadlines as the plain scheduler's. (One-
// cycle steps count more advances, so they are no measure here.)
TEST(CdromUnderScheduler, AReadHeldForItsConsumerIsAdvancedWhereThePlainSchedulerCutsIt) {
    const struct {
        const char* name;
        void (*script)(DriveUnderScheduler&);
    } cases[] = {{"a sped-up read held while flagged", read_sped_up_while_flagged},
                 {"the same under a counter's interrupts", read_sped_up_under_a_counter},
                 {"a warm route's read waiting while flagged", read_a_warm_route_while_flagged}};
    static const ClockDeviceSet plain = clock_default_devices();
    const std::string drive = fixture("drive.cue");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen got = run_script(drive, c.script, false);
        const Seen split = run_script(drive, c.script, false, &plain);
        expect_alike(got, split);
        EXPECT_EQ(got.deadlines, split.deadlines);
    }
    cdrom_reset_all();
}

// A track's end noted while a flagged interrupt the guest has not enabled
// waits for its acknowledge: the ending is not due before the acknowledge,
// so the drive has no work to answer at once meanwhile (a 0 would make every
// slice a one-cycle step until the guest acknowledges).
TEST(CdromUnderScheduler, AnEndingWaitingForAnUnenabledFlagIsNotDueAtOnce) {
    DriveUnderScheduler d(fixture("drive.cue"), false);
    d.send(0x0E, {0x02});  // Setmode: auto-pause, no reports
    EXPECT_EQ(d.next(), 3);
    d.send(0x03, {0x02});  // Play track 2
    EXPECT_EQ(d.next(), 3);
    mem_io_write8(kStatusPort, 1);
    mem_io_write8(kDataPort, 0);  // interrupt enable: none
    d.send(0x01);                 // Getstat: INT3 flagged, never raised
    d.work(10'000'000);           // past the track's end (20 sectors)
    clock_sync();
    mem_io_write8(kStatusPort, 1);
    EXPECT_EQ(mem_io_read8(kFlagPort) & 7, 3);
    EXPECT_NE(cdrom_cycles_to_work(), 0u);
    cdrom_reset_all();
}

}  // namespace
