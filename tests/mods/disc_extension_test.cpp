// Disc extension: appended Mode 2 sectors start at the lead-out and follow
// each other, stop at sector 449,850 and need matching subheader copies; they
// read back raw with their BCD time code and as user data. Layout tracks start
// at 150, are cut back whole when a spec fails, and redirect to the disc's own
// audio track up to the lead-out. The discs are sparse files: only their
// layout matters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "media/disc_access.h"
#include "mods/mod_disc.h"
#include "mods/plugin_api.h"
#include "session_support.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace modtest::disc_extension_test {
namespace {

// Tests how a plug-in's activation adds data sectors behind the disc's lead-out and builds a
// separate audio track layout, and how both are then read. A test first fixes the disc, then calls
// provide to install a plan with one resource and enter the activation, and makes its additions.
// Switching disc_hooks_on makes the additions visible to the reading functions. The additions live
// in the shared session, so later calls in a test build on the earlier ones, and refused calls
// must leave no trace there.
constexpr u32 kPayload = 2336;

// n payloads whose subheader copies match; payload i is filled with i + 1
// after its subheader.
std::vector<u8> payloads(u32 n) {
    // A payload is a raw sector without its 16 bytes of sync and header: 2352 - 16 = 2336.
    std::vector<u8> bytes(static_cast<size_t>(n) * kPayload);
    for (u32 i = 0; i < n; ++i) {
        u8* p = bytes.data() + static_cast<size_t>(i) * kPayload;
        const u8 sub[4] = {0x01, 0x02, 0x08, 0x00};
        std::memcpy(p, sub, 4);
        std::memcpy(p + 4, sub, 4);
        // memset keeps the low byte of the value, so payload 255 is filled with 0 and payload 256
        // with 1 again. Tests that look at the contents use the first two payloads.
        std::memset(p + 8, static_cast<int>(i + 1), kPayload - 8);
    }
    return bytes;
}

class DiscExtension : public ModPluginTest {
protected:
    // A disc of `sectors` sectors: a data track, then an audio track whose
    // index 0 is at `audio_index0` and index 1 two seconds later.
    void mount(u32 sectors, u32 audio_index0 = 1000) {
        const fs::path bin = scratch_.write("disc.bin", "");
        // Growing an empty file sets the length without writing data, which keeps discs of up to
        // 449,000 sectors cheap.
        fs::resize_file(bin, u64{sectors} * 2352);
        const auto msf = [](u32 lba) {
            char text[16];
            // Cue times count from the start of the file, so no 150 frames are added: sector 1000
            // is 00:13:25 and 1150 is 00:15:25.
            std::snprintf(text, sizeof text, "%02u:%02u:%02u", lba / 4500, (lba / 75) % 60, lba % 75);
            return std::string(text);
        };
        session().disc_path = scratch_.write("disc.cue", "FILE disc.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 "
                                                         "00:00:00\n TRACK 02 AUDIO\n  INDEX 00 " +
                                                             msf(audio_index0) + "\n  INDEX 01 " +
                                                             msf(audio_index0 + 150) + "\n");
    }
    // Makes `bytes` the resource "data" of the current plug-in and enters its
    // activation.
    void provide(std::vector<u8> bytes) {
        ModPlan plan = empty_plan();
        plan.plugins.push_back(plan_plugin("disctest.a"));
        ModPlanResource r;
        r.package_id = "pkg";
        r.feature_id = "f";
        r.resource_id = "data";
        r.path = "data.bin";
        r.sha256 = "x";
        // The bytes travel in memory with the plan; the fixture writes no data.bin.
        r.donor_data = std::make_shared<const std::vector<u8>>(std::move(bytes));
        plan.resources.push_back(r);
        install(plan);
        // Set again after install, from the path kept in disc_, so the additions are measured
        // against the disc the test chose.
        session().disc_path = disc_;
        session().activation_in_progress = true;
        // The scope takes a pointer into the session's active plan, so it can be made only after
        // install has put the plan there.
        scope_ = std::make_unique<ModHookContextScope>(&session().active_plan.plugins[0], nullptr);
    }
    void mount_and_keep(u32 sectors, u32 audio_index0 = 1000) {
        mount(sectors, audio_index0);
        // provide reads the path from disc_, so this has to run before it.
        disc_ = session().disc_path;
    }
    void TearDown() override {
        // The scope points into the session's plan and so ends before the base class takes its
        // turn.
        scope_.reset();
        ModPluginTest::TearDown();
    }
    fs::path disc_;
    std::unique_ptr<ModHookContextScope> scope_;
};

TEST_F(DiscExtension, BlocksFollowTheLeadOutAndEachOther) {
    mount_and_keep(200000);
    provide(payloads(15));
    // Starts at a value no call should return, so that the write to it shows.
    u32 first = 1;
    EXPECT_EQ(mod_disc_add_data_sectors("data", 0, 5, &first), 1);
    EXPECT_EQ(first, 200000u);
    EXPECT_EQ(mod_disc_add_data_sectors("data", 5 * kPayload, 10, &first), 1);
    EXPECT_EQ(first, 200005u);
    // The read side answers only while the disc hooks are on.
    EXPECT_EQ(mod_disc_extend_lead_out(200000), 200000u);
    EXPECT_EQ(mod_disc_added_end_lba(), 0u);
    session().disc_hooks_on = true;
    // 5 + 10 sectors move the lead-out from 200000 to 200015, while the next function reports
    // 200000, where the added blocks begin.
    EXPECT_EQ(mod_disc_extend_lead_out(200000), 200015u);
    EXPECT_EQ(mod_disc_added_end_lba(), 200000u);
    // Refusals: past the resource, a zero count, an unknown key, no output.
    EXPECT_EQ(mod_disc_add_data_sectors("data", 5 * kPayload, 11, &first), 0);
    EXPECT_EQ(first, 0u);
    // Offset 2^64 - 1 plus 2336 wraps to 2335, which would look in range if the sum were compared
    // as it is.
    EXPECT_EQ(mod_disc_add_data_sectors("data", ~u64{0}, 1, &first), 0);
    EXPECT_EQ(mod_disc_add_data_sectors("data", 0, 0, &first), 0);
    EXPECT_EQ(mod_disc_add_data_sectors("other", 0, 1, &first), 0);
    EXPECT_EQ(mod_disc_add_data_sectors("data", 0, 1, nullptr), 0);
    session().activation_in_progress = false;
    EXPECT_EQ(mod_disc_add_data_sectors("data", 0, 1, &first), 0) << "outside activation";
    // The two accepted calls left one record apiece and the refusals none.
    EXPECT_EQ(session().added_sectors.size(), 2u);
}

TEST_F(DiscExtension, AppendedDataMayEndAtSector449850) {
    mount_and_keep(449000);
    provide(payloads(851));
    u32 first = 0;
    // 449000 + 851 is one past 449,850, while 850 ends exactly there. The refused call reserves
    // nothing, so the next still starts at 449000.
    EXPECT_EQ(mod_disc_add_data_sectors("data", 0, 851, &first), 0);
    EXPECT_EQ(mod_disc_add_data_sectors("data", 0, 850, &first), 1);
    EXPECT_EQ(first, 449000u);
}

TEST_F(DiscExtension, DifferingSubheaderCopiesRefuseTheWholeCall) {
    mount_and_keep(200000);
    std::vector<u8> bytes = payloads(3);
    // Byte 6 of the third payload is the third byte of its second subheader copy, which turns from
    // 0x08 to 0x09.
    bytes[2 * kPayload + 6] ^= 1;
    provide(bytes);
    u32 first = 0;
    // The first two payloads are good, yet none is added; the call below for just those two
    // passes.
    EXPECT_EQ(mod_disc_add_data_sectors("data", 0, 3, &first), 0);
    EXPECT_TRUE(session().added_sectors.empty());
    EXPECT_EQ(session().appended_track_start, 0u);
    EXPECT_EQ(mod_disc_add_data_sectors("data", 0, 2, &first), 1);
}

TEST_F(DiscExtension, AppendedSectorsReadBackRawAndAsUserData) {
    mount_and_keep(300000);
    provide(payloads(2));
    u32 first = 0;
    ASSERT_EQ(mod_disc_add_data_sectors("data", 0, 2, &first), 1);
    session().disc_hooks_on = true;
    std::vector<u8> raw(2352), user(2048);
    ASSERT_EQ(mod_disc_read_added_sector(300000, 1, raw.data(), raw.size()), 1);
    // Sector 300000 lies at frame 300150 with the 150 frames of lead-in: 66 * 4500 + 42 * 75 + 0,
    // in BCD 66 42 00, followed by mode 2.
    const u8 head[16] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x66, 0x42, 0x00, 2};
    EXPECT_EQ(0, std::memcmp(raw.data(), head, 16));
    // User data starts at byte 24, after the 16 header bytes and the 8 subheader bytes.
    EXPECT_EQ(raw[16 + 8], 1);
    ASSERT_EQ(mod_disc_read_added_sector(300001, 0, user.data(), user.size()), 1);
    EXPECT_EQ(user, std::vector<u8>(2048, 2));
    ASSERT_EQ(mod_disc_read_added_sector(300001, 1, raw.data(), raw.size()), 1);
    EXPECT_EQ(raw[14], 0x01) << "frame 1 of 66:42";
    EXPECT_EQ(mod_disc_read_added_sector(300002, 0, user.data(), user.size()), 0);
    EXPECT_EQ(mod_disc_read_added_sector(299999, 0, user.data(), user.size()), 0);
    // A raw read needs room for 2352 bytes and refuses one less.
    EXPECT_EQ(mod_disc_read_added_sector(300000, 1, raw.data(), 2351), 0);
}

TEST_F(DiscExtension, LayoutTracksStartAt150AndAFailingSpecLeavesTheLayoutAsItWas) {
    mount_and_keep(5000, 1000);
    // Four audio sectors, so offset 2352 with 3 sectors just fits and offset 2 * 2352 with 3 does
    // not.
    provide(std::vector<u8>(4 * 2352, 0x77));
    const ModDiscTrackSpec one[1] = {{"data", 0, 2, 0}};
    u32 firsts[3], counts[3];
    ASSERT_EQ(mod_disc_add_audio_tracks(one, 1, firsts, counts), 1);
    EXPECT_EQ(firsts[0], 150u) << "even though the disc's own data track is longer";
    EXPECT_EQ(counts[0], 2u);
    // The second and third specs: the disc's last track (to the lead-out),
    // then a resource range past its end.
    const ModDiscTrackSpec three[3] = {{"data", 2352, 3, 0}, {nullptr, 0, 0, 2}, {"data", 2 * 2352, 3, 0}};
    EXPECT_EQ(mod_disc_add_audio_tracks(three, 3, firsts, counts), 0);
    // The failed call clears the outputs of the specs that had passed, too.
    EXPECT_EQ(std::vector<u32>(firsts, firsts + 3), std::vector<u32>(3, 0));
    ASSERT_EQ(session().added_tracks.size(), 1u);
    const ModDiscTrackSpec two[2] = {{"data", 2352, 3, 0}, {nullptr, 0, 0, 2}};
    ASSERT_EQ(mod_disc_add_audio_tracks(two, 2, firsts, counts), 1);
    // The layout continues behind the first call's two sectors: 150 + 2 = 152, then 152 + 3 = 155.
    EXPECT_EQ(firsts[0], 152u);
    EXPECT_EQ(firsts[1], 155u);
    EXPECT_EQ(counts[1], 5000u - 1150u) << "index 1 of track 2 to the lead-out";
    // In turn: a data track, a track the disc lacks, a sector count given for a disc track, a zero
    // count, and a resource together with a disc track.
    for (const ModDiscTrackSpec& bad : {ModDiscTrackSpec{nullptr, 0, 0, 1}, ModDiscTrackSpec{nullptr, 0, 0, 3},
                                        ModDiscTrackSpec{nullptr, 0, 1, 2}, ModDiscTrackSpec{"data", 0, 0, 0},
                                        ModDiscTrackSpec{"data", 0, 1, 2}})
        EXPECT_EQ(mod_disc_add_audio_tracks(&bad, 1, firsts, counts), 0);

    session().disc_hooks_on = true;
    EXPECT_EQ(mod_disc_track_count(), 4u);
    // Track 0 stands for the lead-out, here 4005. Track 1 answers 0, as does a number past the
    // last track.
    EXPECT_EQ(mod_disc_track_start(0), 155u + 3850u);
    EXPECT_EQ(mod_disc_track_start(1), 0u);
    EXPECT_EQ(mod_disc_track_start(3), 152u);
    EXPECT_EQ(mod_disc_track_start(5), 0u);
    std::vector<u8> sector(2352);
    u32 redirect = 0;
    EXPECT_EQ(mod_disc_read_added_audio(151, sector.data(), sector.size(), &redirect), 1);
    EXPECT_EQ(sector, std::vector<u8>(2352, 0x77));
    // Result 2 means the sector comes from the disc itself: 156 is the second sector of the track
    // at 155, so it maps to 1150 + 1.
    EXPECT_EQ(mod_disc_read_added_audio(156, sector.data(), sector.size(), &redirect), 2);
    EXPECT_EQ(redirect, 1151u);
    EXPECT_EQ(mod_disc_read_added_audio(149, sector.data(), sector.size(), &redirect), 0);
}

TEST_F(DiscExtension, OnTheDemoDiscTheAccessLayerShowsTheAppendedTrackAndTheLayout) {
    // Setting disc_ directly replaces mount_and_keep, since the real demo disc is used.
    disc_ = fs::absolute(KELVANE_DEMO_DISC);
    DiscImage image;
    disc_image_init(image);
    ASSERT_TRUE(disc_image_open(image, disc_));
    const u32 lead = disc_image_leadout(image);
    const u32 tracks = disc_image_track_count(image);
    ASSERT_EQ(tracks, 2u);
    ASSERT_TRUE(disc_image_track_is_audio(image, 2));
    const u32 audio = disc_image_track_start(image, 2);
    provide(payloads(2));
    u32 first = 0;
    ASSERT_EQ(mod_disc_add_data_sectors("data", 0, 2, &first), 1);
    EXPECT_EQ(first, lead);
    const ModDiscTrackSpec specs[1] = {{nullptr, 0, 0, 2}};
    u32 firsts[1], counts[1];
    ASSERT_EQ(mod_disc_add_audio_tracks(specs, 1, firsts, counts), 1);
    EXPECT_EQ(firsts[0], 150u);
    EXPECT_EQ(counts[0], lead - audio);
    session().activation_in_progress = false;

    session().disc_hooks_on = true;
    std::vector<u8> raw(2352), stock(2352), user(2048);
    ASSERT_EQ(disc_read_raw(&image, lead + 1, raw.data(), raw.size()), 1);
    // The expected time code is worked out here independently: absolute frame, split into minutes,
    // seconds and frames, with tens in the upper four bits.
    const u32 frames = lead + 1 + 150;
    const u8 time[4] = {static_cast<u8>((frames / 4500) / 10 * 16 + (frames / 4500) % 10),
                        static_cast<u8>((frames / 75 % 60) / 10 * 16 + (frames / 75 % 60) % 10),
                        static_cast<u8>((frames % 75) / 10 * 16 + (frames % 75) % 10), 2};
    EXPECT_EQ(0, std::memcmp(raw.data() + 12, time, 4));
    ASSERT_EQ(disc_read_sector(&image, lead, user.data(), user.size()), 1);
    EXPECT_EQ(user, std::vector<u8>(2048, 1));
    EXPECT_EQ(disc_leadout(&image), lead + 2);
    EXPECT_EQ(disc_track_count(&image), 3u) << "the appended data is one more track";
    EXPECT_EQ(disc_track_start(&image, 3), lead);

    // The table the CD-ROM's GetTN and GetTD answer from is the layout's, and
    // its audio track plays the stock track's sectors.
    EXPECT_EQ(disc_toc_track_count(&image), 2u);
    EXPECT_EQ(disc_toc_track_start(&image, 2), 150u);
    // The layout's lead-out follows from its one audio track, whose length is the stock track's,
    // and not from the appended data.
    EXPECT_EQ(disc_toc_leadout(&image), 150u + lead - audio);
    EXPECT_EQ(disc_toc_track_is_audio(&image, 2), 1);
    // The first, an inner and the last sector of the track, to catch a shift at either end.
    for (const u32 k : {0u, 7u, lead - audio - 1}) {
        ASSERT_EQ(disc_toc_read_raw(&image, 150 + k, raw.data(), raw.size()), 1) << k;
        ASSERT_TRUE(disc_image_read_raw(image, audio + k, stock.data())) << k;
        EXPECT_EQ(raw, stock) << k;
    }
    disc_image_release(image);
}

}  // namespace
}  // namespace modtest::disc_extension_test
