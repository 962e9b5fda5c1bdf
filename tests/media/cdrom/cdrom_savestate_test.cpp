// The saved-state section, the lid and the disc change.
#include <gtest/gtest.h>

#include <cstring>

#include "core/clock/clock.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/cdrom/cdrom_test_support.h"
#include "snapshot_section.h"

using namespace cdrom_test;

namespace cdrom_detail {
// A second figure for the section's size, which SectionLayoutIsFixed holds to the same 4935 bytes
// as cdrom_state_size().
u32 section_walk_size();
}

namespace cdrom_savestate_test {
namespace {

using Bytes = std::vector<u8>;

CdromStateInfo state() {
    CdromStateInfo i;
    cdrom_get_state(&i);
    return i;
}

// Takes the drive's whole section as bytes, so that comparing two results compares everything the
// section records.
Bytes save() {
    Bytes b(cdrom_state_size());
    cdrom_state_save(b.data());
    return b;
}

// Overwrites four bytes in little-endian order, so 17 becomes 11 00 00 00 in hex. The caller keeps
// offset + 3 inside the section.
void put32(Bytes& b, size_t offset, u32 v) {
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<u8>(v >> (8 * i));
}

class CdromSavestate : public ::testing::Test {
protected:
    void SetUp() override {
        reset_world();
        cdrom_init(fixture("drive.cue").c_str());
    }
    void TearDown() override { cdrom_reset_all(); }
};

// The other tests patch or read fields by fixed offsets, so a field added, moved or resized has to
// be followed by new offsets here and in BadSectionsChangeNothing.
TEST_F(CdromSavestate, SectionLayoutIsFixed) {
    EXPECT_EQ(cdrom_state_size(), 4935u);
    EXPECT_EQ(cdrom_detail::section_walk_size(), 4935u);
    const Bytes a = save();
    const Bytes b = save();
    // Two saves with no cycles run between them must match byte for byte; a pointer or host time
    // in the section could break that.
    EXPECT_EQ(a, b);  // no host values
    EXPECT_EQ(a[1], 0x02);  // stat
    EXPECT_EQ(a[3], 0x1F);  // irq_enable
    EXPECT_EQ(a[4891], 32);  // instant_rate
}

TEST_F(CdromSavestate, LoadingInTheMiddleOfAReadResumesIt) {
    command(0x02, {0x00, 0x02, 0x10});
    command(0x06);
    ASSERT_TRUE(wait_irq(2'000'000));
    write_reg(kFlagPort, 0x80, 0);
    Bytes sector;
    for (int i = 0; i < 2048; ++i) sector.push_back(static_cast<u8>(cdrom_read_register(kDataPort)));
    take();  // request stays set
    // The guest reads the sector again up to byte 2000, and the state is saved.
    const Bytes snap = [&] {
        cdrom_write_register(kStatusPort, 0);
        // Clearing the request and setting it again puts the FIFO back at byte 0; the index has to
        // be 0 for this port to be the request register.
        cdrom_write_register(kFlagPort, 0x00);  // rewind
        cdrom_write_register(kFlagPort, 0x80);
        for (int i = 0; i < 2000; ++i) cdrom_read_register(kDataPort);
        return save();
    }();
    // Taken with no cycles run since the save, so it is the same countdown the section holds.
    const s32 saved_delay = state().read_delay;

    // Something else happens, at another cycle count; then the state comes back.
    cdrom_init(fixture("drive.cue").c_str());
    // Moves the clock to another cycle, so a countdown saved as an absolute cycle would come out
    // wrong after the load.
    run_for(12345);
    ASSERT_EQ(cdrom_state_load(snap.data(), static_cast<u32>(snap.size())), 1);
    EXPECT_EQ(state().sector_read_pos, 2000);
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x40, 0x40);
    Bytes tail;
    while (read_reg(kStatusPort, 0) & 0x40) tail.push_back(static_cast<u8>(cdrom_read_register(kDataPort)));
    // 48 bytes are left of the 2048, and they must come from the saved buffer, since the image was
    // mounted afresh in between.
    EXPECT_EQ(tail, Bytes(sector.begin() + 2000, sector.end()));
    EXPECT_EQ(save().size(), 4935u);

    // The read goes on with the next sector, as far away as it was.
    const u64 loaded_at = cycle();
    ASSERT_TRUE(wait_irq(2'000'000));
    // The sector arrives when the saved countdown ends, and its INT1 is raised 5000 cycles later.
    EXPECT_EQ(cycle() - loaded_at, static_cast<u64>(saved_delay) + 5000);
    // Setloc 00:02:10 is LBA 10, so the next sector is 11.
    EXPECT_EQ(state().last_lba, 11);
}

// The seek's INT2 is saved as a distance from the current cycle. Running 500,000 cycles before
// loading shows that the wait is counted from the load and not from the original command.
TEST_F(CdromSavestate, PendingSecondResponseKeepsItsDistance) {
    command(0x02, {0x00, 0x20, 0x00});
    command(0x15);
    const CdromStateInfo before = state();
    ASSERT_EQ(before.pending, 1);
    const Bytes snap = save();
    run_for(500'000);
    ASSERT_EQ(cdrom_state_load(snap.data(), 4935), 1);
    const u64 loaded = cycle();
    Response r = next();
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.raised_at - loaded, before.pending_delay + 5000u);
}

// A sector read while the guest held the last INT1 is announced after the
// acknowledge; a state saved in between still announces it once loaded.
TEST_F(CdromSavestate, HeldInt1SavedAfterItsAcknowledgeIsReleasedAfterLoad) {
    cdrom_set_speed_divisor(2);
    cdrom_latch_speed_divisor();
    command(0x02, {0x00, 0x02, 0x00});
    command(0x06);
    ASSERT_TRUE(wait_irq(2'000'000));  // sector 0, left unacknowledged
    ASSERT_TRUE(wait_sector(1, 2'000'000));
    ASSERT_EQ(state().int1_pending_now, 1);
    EXPECT_EQ(take().code, 1);
    run_for(200);  // inside the release delay
    const Bytes snap = save();

    cdrom_init(fixture("drive.cue").c_str());
    run_for(12345);
    ASSERT_EQ(cdrom_state_load(snap.data(), 4935), 1);
    const u64 loaded = cycle();
    // Released a whole delay after the load, then raised after the response latency.
    ASSERT_TRUE(wait_irq(10000));
    // The release delay of 500 starts over: the 200 cycles already spent are not deducted, which
    // would have given 5300.
    EXPECT_EQ(cycle() - loaded, 5500u);
    EXPECT_EQ(state().last_lba, 1);
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x20, 0x20);  // the response is there
}

TEST_F(CdromSavestate, StateSavedWithTheLidOpenClosesTwoSecondsAfterLoad) {
    cdrom_open_lid();
    EXPECT_EQ(next().bytes, (Bytes{0x11, 0x08}));
    const Bytes snap = save();
    cdrom_init(fixture("drive.cue").c_str());
    run_for(1'000'000);
    ASSERT_EQ(cdrom_state_load(snap.data(), 4935), 1);
    EXPECT_EQ(cdrom_has_disc(), 0);
    // 67,737,600 cycles are two seconds of the 33,868,800 Hz clock. One cycle short of that the
    // lid must still be open.
    run_for(67'737'600 - 1);
    EXPECT_EQ(cdrom_has_disc(), 0);
    run_for(20000);
    EXPECT_EQ(cdrom_has_disc(), 1);
    // 0x10 is the shell-open bit beside the motor's 0x02; this Getstat reports it and clears it
    // for the next.
    EXPECT_EQ(command(0x01).bytes, Bytes{0x12});
    EXPECT_EQ(command(0x01).bytes, Bytes{0x02});
}

// Each case patches one field of a valid section to a value just past its limit or near the end of
// its type, and the load must refuse it without touching the drive.
TEST_F(CdromSavestate, BadSectionsChangeNothing) {
    command(0x0E, {0x80});
    const Bytes good = save();
    struct Case {
        const char* name;
        size_t offset;
        u32 value;
    } cases[] = {
        {"param_count 17", 37, 17},
        {"param_count negative", 37, 0xFFFFFFFFu},
        {"response_count 17", 61, 17},
        {"response_read above response_count", 57, 2},
        {"sector_size 2341", 2413, 2341},
        {"sector_read_pos above sector_size", 2405, 4},
        {"last sector size 2341", 4761, 2341},
        {"queued_param_count 17", 4925, 17},
        {"instant rate 0", 4891, 0},
        {"xa history out of range", 4860, 0x00100000u},
        {"play LBA near the top of its type", 4836, 0x7FFFFFFFu},
        {"read position minute beyond 65535", 4807, 0x10000u},
        {"read countdown near the bottom of its type", 4821, 0x80000001u},
    };
    cdrom_init(fixture("drive.cue").c_str());
    // The live drive gets another mode than the saved one, 0x20 against 0x80, so a refused load
    // that still copied its fields would show up in the comparison.
    command(0x0E, {0x20});
    const Bytes current = save();
    const snapshot_section::Section section{
        save, [](const Bytes& b) { return cdrom_state_load(b.data(), static_cast<u32>(b.size())); },
        [] { cdrom_init(fixture("drive.cue").c_str()); }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        put32(bad, c.offset, c.value);
        snapshot_section::expect_refused(section, bad);
        EXPECT_EQ(save(), current);
    }
    // The size must match exactly; one byte less, one byte more and a null pointer are each
    // refused.
    EXPECT_EQ(cdrom_state_load(good.data(), 4934), 0);
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_EQ(cdrom_state_load(longer.data(), 4936), 0);
    EXPECT_EQ(cdrom_state_load(nullptr, 4935), 0);
    EXPECT_EQ(save(), current);
    // The unpatched section still loads, so the refusals above came from the patched values.
    EXPECT_EQ(cdrom_state_load(good.data(), 4935), 1);
    EXPECT_EQ(command(0x0F).bytes[1], 0x80);
}

TEST_F(CdromSavestate, DiscChangeOpensTheLidAndMountsTheNewImage) {
    const std::string first = fixture("drive.cue"), second = fixture("second.cue");
    const char* paths[] = {first.c_str(), second.c_str(), nullptr};
    // Three entries are passed but the null one is not counted. Discs are numbered from 1, so disc
    // 2 is second.cue.
    cdrom_set_disc_list(paths, 3, 1);
    EXPECT_EQ(cdrom_disc_list_count(), 2);
    EXPECT_EQ(cdrom_current_disc(), 1);
    EXPECT_STREQ(cdrom_disc_path(2), second.c_str());
    EXPECT_EQ(cdrom_disc_path(3), nullptr);
    const u32 first_tracks = cdrom_disc_track_count();
    EXPECT_EQ(first_tracks, 3u);

    EXPECT_EQ(cdrom_select_disc(3), 0);
    EXPECT_EQ(cdrom_select_disc(2), 1);
    EXPECT_EQ(cdrom_current_disc(), 2);
    EXPECT_EQ(next().bytes, (Bytes{0x11, 0x08}));
    // The new image is mounted already while the lid is still open; commands see the disc once the
    // two seconds are over.
    EXPECT_EQ(cdrom_disc_track_count(), 1u);
    EXPECT_EQ(cdrom_data_lba(), -1);
    run_for(67'737'600);
    EXPECT_EQ(command(0x01).bytes, Bytes{0x12});
    // GetTN answers the status, then the first and last track, both 1 on this disc.
    EXPECT_EQ(command(0x13).bytes, (Bytes{0x02, 0x01, 0x01}));
}

TEST_F(CdromSavestate, FailedDiscChangeLeavesAnEmptyDrive) {
    const char* paths[] = {"/nonexistent/disc.cue"};
    cdrom_set_disc_list(paths, 1, 1);
    EXPECT_EQ(cdrom_select_disc(1), 0);
    EXPECT_EQ(cdrom_current_disc(), 0);
    // The failed change still opens the lid, so its interrupt has to be taken before the next
    // command.
    next();
    run_for(67'737'600);
    // Shell-open alone: with no disc the motor bit stays clear, where a mounted disc gives 0x12.
    EXPECT_EQ(command(0x01).bytes, Bytes{0x10});
}

}  // namespace
}  // namespace cdrom_savestate_test
