// The plan's disc writes and overlays as sectors are read, files of the disc
// by their ISO 9660 path, and mutated CUE sheets and directory sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "fuzz_loop.h"
#include "session_support.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace modtest::session_disc_test {

// Tests here install a plan, enable the hooks and pass sectors through the read hook, which
// changes the caller's buffer in place.
class ModDiscOverlays : public ModSessionTest {
protected:
    // A raw Mode 2 sector of LBA 5: user bytes 0..2047 hold their offset's low byte.
    std::vector<u8> raw_sector(bool form2) {
        // The sync pattern and the address in the header stay zero, so the sector's position comes
        // from the LBA handed to the hook and not from its bytes.
        std::vector<u8> s(2352, 0);
        s[15] = 2;
        // Byte 18 is the submode, whose 0x20 bit marks Form 2. User data starts at byte 24, after
        // 12 sync, 4 header and 8 subheader bytes.
        s[18] = form2 ? 0x20 : 0x08;
        for (int i = 0; i < 2048; ++i) s[24 + i] = static_cast<u8>(i);
        return s;
    }
    // Returns what the hook printed to stderr, so an empty string means it had nothing to report.
    // With raw 1 the buffer is a 2352-byte sector, with raw 0 just its 2048 user bytes.
    std::string read(std::vector<u8>& sector, int raw = 1, u32 lba = 5) {
        testing::internal::CaptureStderr();
        mod_disc_read_hook(lba, raw, sector.data(), sector.size());
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(ModDiscOverlays, Form1GetsBothViewsAndForm2OnlyTheRawOne) {
    ModPlan plan = empty_plan();
    // The third argument holds the bytes expected before the write. Raw byte 30 is user byte 6 (30
    // - 24), hence the expected 6; user byte 100 of the next write is raw byte 124.
    plan.writes.push_back(disc_write(ModPatchTarget::DiscRaw, 5 * 2352 + 30, {6}, {0xE0}));
    plan.writes.push_back(disc_write(ModPatchTarget::DiscUser, 5 * 2048 + 100, {100, 101}, {0xE1, 0xE2}));
    install(plan);
    std::vector<u8> off = raw_sector(false);
    EXPECT_EQ(read(off), "");
    EXPECT_EQ(off, raw_sector(false));  // the disc hooks are not on yet
    mod_disc_hooks_enable();
    std::vector<u8> form1 = raw_sector(false), form2 = raw_sector(true), user(2048);
    for (int i = 0; i < 2048; ++i) user[i] = static_cast<u8>(i);
    EXPECT_EQ(read(form1), "");
    EXPECT_EQ(read(form2), "");
    EXPECT_EQ(read(user, 0), "");
    EXPECT_EQ(form1[30], 0xE0);
    EXPECT_EQ(form1[24 + 100], 0xE1);
    EXPECT_EQ(form1[24 + 101], 0xE2);
    EXPECT_EQ(form2[30], 0xE0);
    // The Form 2 sector took the raw write at byte 30, but the user-data write at 100 passed it by
    // and the old value stays.
    EXPECT_EQ(form2[24 + 100], 100);
    EXPECT_EQ(user[100], 0xE1);
    // Same contents at LBA 6: nothing changes, because entries are matched by sector number.
    std::vector<u8> other = raw_sector(false);
    read(other, 1, 6);
    EXPECT_EQ(other, raw_sector(false));
}

TEST_F(ModDiscOverlays, WritesInsideOneSectorOnlyAndOverlaysAcrossSectors) {
    ModPlan plan = empty_plan();
    // Crosses into sector 6 with guards that would fail: neither checked nor applied.
    plan.writes.push_back(disc_write(ModPatchTarget::DiscUser, 5 * 2048 + 2046, {9, 9, 9, 9}, {1, 1, 1, 1}));
    // A sparse write whose piece runs past the sector is clipped to it.
    ModPlanWrite sparse = disc_write(ModPatchTarget::DiscUser, 5 * 2048 + 2040, {248, 249}, {});
    // The piece starts 6 bytes into the write, at 2046, so 0xA0 and 0xA1 fit and the other two
    // bytes fall outside. The guard bytes are 248 and 249 because 2040 mod 256 is 248.
    sparse.pieces = {{6, {0xA0, 0xA1, 0xA2, 0xA3}}};
    plan.writes.push_back(sparse);
    // Sixteen bytes from 2040 put 8 in sector 5 and 8 in sector 6. They also cover the sparse
    // write's bytes at 2046 and 2047.
    plan.overlays.push_back(disc_overlay(ModPatchTarget::DiscUser, 5 * 2048 + 2040, std::vector<u8>(16, 0xCC)));
    install(plan);
    mod_disc_hooks_enable();
    std::vector<u8> s5(2048), s6(2048);
    for (int i = 0; i < 2048; ++i) s5[i] = s6[i] = static_cast<u8>(i);
    EXPECT_EQ(read(s5, 0, 5), "");
    EXPECT_EQ(read(s6, 0, 6), "");
    for (int i = 2040; i < 2048; ++i) EXPECT_EQ(s5[i], 0xCC) << i;  // the overlay comes last
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s6[i], 0xCC) << i;
    EXPECT_EQ(s6[8], 8);
    // The crossing write expected 9s where sector 5 ends in 254 and 255. Had its guard been
    // compared, this flag would be set.
    EXPECT_FALSE(session().disc_overlay_rejected);
}

TEST_F(ModDiscOverlays, AFailedGuardTurnsEveryDiscChangeOff) {
    ModPlan plan = empty_plan();
    // User bytes 10 and 11 match and byte 12 does not, which is the 5+12 in the message. The two
    // matching bytes stay unwritten too, so a write is applied whole or not at all.
    plan.writes.push_back(disc_write(ModPatchTarget::DiscUser, 5 * 2048 + 10, {10, 11, 99}, {0, 0, 0}));
    plan.overlays.push_back(disc_overlay(ModPatchTarget::DiscUser, 6 * 2048, {0xCC}));
    install(plan);
    mod_disc_hooks_enable();
    std::vector<u8> s5 = raw_sector(false), s6 = raw_sector(false);
    EXPECT_EQ(read(s5), "kelvane: disc mod plan plan-id rejected at LBA 5+12 (expected-byte guard failed; disc "
                        "overlay disabled)\n");
    EXPECT_EQ(s5, raw_sector(false));
    // The rejection lasts: the later read of sector 6 gets no overlay, although that overlay has
    // no guard of its own, and the message is not repeated.
    EXPECT_EQ(read(s6, 1, 6), "");
    EXPECT_EQ(s6, raw_sector(false));
    EXPECT_TRUE(session().disc_overlay_rejected);
}

// ---- Files of the disc ---------------------------------------------------------

class ModDiscFiles : public ModSessionTest {
protected:
    // The contents of DATA/BLOB.DAT on the test discs: ten digits 500 times, 5000 bytes, so byte n
    // is the digit n mod 10.
    static std::vector<u8> blob() {
        std::vector<u8> b;
        for (int i = 0; i < 500; ++i)
            for (char c : std::string("0123456789")) b.push_back(static_cast<u8>(c));
        return b;
    }
};

TEST_F(ModDiscFiles, PathsMatchRecordsWithoutCaseOrVersion) {
    for (const char* disc : {"game.cue", "game.iso", "mode1.cue", "game_none.chd"}) {
        DiscImage image;
        disc_image_init(image);
        ASSERT_TRUE(disc_image_open(image, disc_fixture(disc))) << disc;
        u32 first = 0, size = 0;
        bool dir = true;
        // Backslashes, doubled slashes, a leading slash and lower case are all accepted. The two
        // failing look-ups below show the limits: a file cannot be a path's middle part, and an
        // extension may not be left out.
        EXPECT_TRUE(mod_disc_find_file(image, "\\DATA//blob.dat", &first, &size, &dir)) << disc;
        EXPECT_EQ(size, 5000u);
        EXPECT_FALSE(dir);
        EXPECT_TRUE(mod_disc_find_file(image, "/data/", &first, &size, &dir)) << disc;
        EXPECT_TRUE(dir);
        EXPECT_TRUE(mod_disc_find_file(image, "MANY/FILE60.TXT", &first, &size, &dir)) << disc;  // second sector
        EXPECT_FALSE(mod_disc_find_file(image, "DATA/BLOB.DAT/X", &first, &size, &dir));
        EXPECT_FALSE(mod_disc_find_file(image, "DATA/BLOB", &first, &size, &dir));
        disc_image_release(image);
    }
}

TEST_F(ModDiscFiles, LoadAndReadWithTheOverlaysApplied) {
    session().disc_path = disc_fixture("game.cue");
    std::vector<u8> out;
    u32 first = 0, size = 0;
    std::string error;
    // The second argument is a size limit. Passing 0 accepts the 5000-byte file, while 4999
    // further down refuses it.
    ASSERT_TRUE(mod_disc_load_file("DATA/BLOB.DAT", 0, out, &first, &size, &error)) << error;
    // Loading yields whole sectors: 5000 bytes need 3 sectors, or 6144 bytes, zero-filled after
    // the file's end. The true length is in size.
    EXPECT_EQ(out.size(), 6144u);
    EXPECT_EQ(size, 5000u);
    std::vector<u8> expected = blob();
    expected.resize(6144, 0);
    EXPECT_EQ(out, expected);

    ModPlan plan = empty_plan();
    // The two bytes straddle the file's first and second sectors. The widening to u64 keeps the
    // byte offset from wrapping in 32 bits. The overlay shows up below although this test does not
    // enable the disc hooks.
    plan.overlays.push_back(disc_overlay(ModPatchTarget::DiscUser, u64{first} * 2048 + 2047, {'#', '#'}));
    install(plan);
    u32 reported = 0;
    // A null buffer asks for the size alone. With a buffer, a capacity one byte short fails
    // instead of giving a partial file.
    EXPECT_EQ(mod_disc_read_file("DATA/BLOB.DAT", nullptr, 0, &reported), 1);
    EXPECT_EQ(reported, 5000u);
    std::vector<u8> buffer(5000);
    EXPECT_EQ(mod_disc_read_file("DATA/BLOB.DAT", buffer.data(), 4999, &reported), 0);
    ASSERT_EQ(mod_disc_read_file("DATA/BLOB.DAT", buffer.data(), buffer.size(), &reported), 1);
    expected = blob();
    expected[2047] = expected[2048] = '#';
    EXPECT_EQ(buffer, expected);
    u32 extent_first = 0;
    EXPECT_EQ(mod_disc_file_extent("DATA/BLOB.DAT", &extent_first, &reported), 1);
    EXPECT_EQ(extent_first, first);

    // A directory is reported just like a missing name, since a load wants a file.
    const std::pair<std::string, std::string> failures[] = {
        {"DATA", "DATA: not found on the disc"},
        {"NOPE.BIN", "NOPE.BIN: not found on the disc"},
    };
    for (const auto& [path, message] : failures) {
        EXPECT_FALSE(mod_disc_load_file(path, 0, out, &first, &size, &error));
        EXPECT_EQ(error, message);
        // The vector and size still held the earlier load's results, so this shows that a failure
        // clears them.
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(size, 0u);
    }
    EXPECT_FALSE(mod_disc_load_file("DATA/BLOB.DAT", 4999, out, &first, &size, &error));
    EXPECT_EQ(error, "DATA/BLOB.DAT: unsupported size 5000");
    session().disc_path = scratch_.dir() / "gone.cue";
    EXPECT_FALSE(mod_disc_load_file("DATA/BLOB.DAT", 0, out, &first, &size, &error));
    EXPECT_EQ(error, "DATA/BLOB.DAT: cannot open disc");
    session().disc_path.clear();
    EXPECT_FALSE(mod_disc_load_file("DATA/BLOB.DAT", 0, out, &first, &size, &error));
    EXPECT_EQ(error, "DATA/BLOB.DAT: no disc mounted");
}

TEST_F(ModDiscFiles, AfterAGuardFailureEveryFileReadFails) {
    session().disc_path = disc_fixture("game.cue");
    ModPlan plan = empty_plan();
    // A primary volume descriptor starts with byte 1, so the expected 0x55 fails. Path look-up has
    // to read this sector first, which makes the failure appear before any file data is read.
    plan.writes.push_back(disc_write(ModPatchTarget::DiscUser, 16 * 2048, {0x55}, {0x01}));  // the descriptor
    install(plan);
    u32 size = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mod_disc_read_file("README.TXT", nullptr, 0, &size), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rejected at LBA 16+0"), std::string::npos);
    // No write touches this file's own sectors; it fails because the rejection covers the whole
    // plan.
    EXPECT_EQ(mod_disc_read_file("DATA/BLOB.DAT", nullptr, 0, &size), 0);
    EXPECT_EQ(size, 0u);
}

// ---- Mutated inputs ---------------------------------------------------------------

class ModDiscFuzz : public ModSessionTest {};

TEST_F(ModDiscFuzz, MutatedSheetsGiveASourceOrAFailure) {
    FuzzLoop loop(200, 6501);
    // The edits draw on this generator alone, so one seed gives the same sheets again.
    std::mt19937 rng(loop.seed());
    const std::string sheet = "REM x\nFILE \"game file.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    while (loop.next()) {
        std::string text = sheet;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Needs a non-empty text, as a remainder by zero is undefined; the refill after each
            // edit keeps that true.
            const size_t at = rng() % text.size();
            switch (rng() % 3) {
            case 0: text[at] = static_cast<char>(rng() % 256); break;
            case 1: text.erase(at, 1 + rng() % 8); break;
            default: text.insert(at, 1, "\"\t \n"[rng() % 4]); break;
            }
            if (text.empty()) text = "F";
        }
        session().disc_path = scratch_.write("fuzz.cue", text);
        // Cleared so that the check below cannot pass on a message from an earlier round.
        session().error.clear();
        const fs::path source = mod_disc_source_file();
        EXPECT_TRUE(!source.empty() || !session().error.empty());
    }
}

// The ISO's volume descriptor and root directory sector mutated: every look-up
// finds an entry or fails, and never reads outside a sector.
TEST_F(ModDiscFuzz, MutatedDirectoriesGiveAnEntryOrAFailure) {
    FuzzLoop loop(60, 6502);
    std::mt19937 rng(loop.seed());
    const std::vector<u8> iso = file_bytes(disc_fixture("game.iso"));
    u32 root_lba = 0;
    // The root directory record sits at byte 156 of the descriptor and its little-endian extent
    // follows two bytes in. The memcpy avoids an unaligned read.
    std::memcpy(&root_lba, iso.data() + 16 * 2048 + 158, 4);
    const fs::path path = scratch_.dir() / "fuzz.iso";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(iso.data()),
                                                 static_cast<std::streamsize>(iso.size()));
    while (loop.next()) {
        // Both sectors are copied from the intact image and written back each round, so edits do
        // not pile up.
        std::vector<u8> descriptor(iso.begin() + 16 * 2048, iso.begin() + 17 * 2048);
        std::vector<u8> root(iso.begin() + root_lba * 2048, iso.begin() + (root_lba + 1) * 2048);
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            std::vector<u8>& sector = rng() % 2 ? descriptor : root;
            // One edit in four writes 0 or 0xFF, the extremes of lengths and counts, which random
            // bytes would seldom hit.
            sector[rng() % 2048] = rng() % 4 ? static_cast<u8>(rng()) : static_cast<u8>(rng() % 2 ? 0 : 0xFF);
        }
        {
            // Opening with in and out keeps the rest of the image; out alone would truncate it.
            // The block closes the stream before the disc is opened.
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(16 * 2048);
            f.write(reinterpret_cast<const char*>(descriptor.data()), 2048);
            f.seekp(static_cast<std::streamoff>(root_lba) * 2048);
            f.write(reinterpret_cast<const char*>(root.data()), 2048);
        }
        DiscImage disc;
        disc_image_init(disc);
        // A damaged descriptor may make the open fail, which is a fine result. The release
        // afterwards runs either way.
        if (disc_image_open(disc, path)) {
            u32 first = 0, size = 0;
            bool dir = false;
            // The results are dropped on purpose: what counts is that each look-up returns. The
            // path "/" asks for the root directory itself.
            for (const char* p : {"DATA/BLOB.DAT", "README.TXT", "MANY/FILE7.TXT", "/"})
                (void)mod_disc_find_file(disc, p, &first, &size, &dir);
        }
        disc_image_release(disc);
    }
}

}  // namespace modtest::session_disc_test
