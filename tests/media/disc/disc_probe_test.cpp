/*
 * Checks what the probe reports about a disc image, from its text helpers up to whole runs over
 * fixtures. The helper tests pin the table-of-contents text, its hash, the serial and the region
 * on literal input. The probe tests then expect the same values from real containers, so a broken
 * helper tends to fail both in isolation and in a full run. The netplay tests take a finished
 * result and compare it with a requirement, first on hand-filled results and then through a CHD.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/hash/hash.h"
#include "disc_test_support.h"
#include "media/disc_probe.h"

namespace fs = std::filesystem;
using disc_test::ScratchDir;

namespace {

// The exact text that gets hashed for the fixture disc, so a change to a separator or to the field
// order changes the fingerprint. The pregap field is the position of index 0, not a length: track
// 2 has 200 for both values and so no gap, while track 4 has 515 - 440 = 75 sectors. The last
// track runs from 515 to the lead-out at 555, 40 sectors.
const char* kFixtureFingerprintText =
    "kelvane-toc-v1\ntracks=4\nleadout=555\n"
    "t=1,a=0,start=0,pregap=0\nt=2,a=1,start=200,pregap=200\n"
    "t=3,a=1,start=410,pregap=260\nt=4,a=1,start=515,pregap=440\n";

TEST(DiscToc, SingleTrackText) {
    DiscImage image;
    // The image is filled in by hand and marked open, so the text is built from the track list
    // without reading a file.
    image.open = 1;
    image.tracks = {{1, 0, 0, 0}};
    EXPECT_EQ(disc_toc_text(image, 1, 1000), "kelvane-toc-v1\ntracks=1\nleadout=1000\nt=1,a=0,start=0,pregap=0\n");
    // SHA-256 of "abc", as a check of the hex form.
    EXPECT_EQ(disc_toc_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A boot file name becomes a serial by upper-casing it, dropping the dot and turning the
// underscore into a hyphen: SLES_094.76 gives SLES-09476. The rows vary the spacing, the slashes,
// the folders and the ";1" suffix, none of which may affect the result. Text without a valid name
// gives an empty serial.
TEST(DiscSerial, FromBootText) {
    struct Case {
        const char* text;
        const char* serial;
    } cases[] = {
        {"BOOT = cdrom:\\SLES_094.76;1\r\nTCB = 4\r\n", "SLES-09476"},
        {"BOOT=CDROM:ABCD_123.45;1", "ABCD-12345"},
        {"BOOT = cdrom:\\\\DIR\\SCUS_941.63", "SCUS-94163"},
        {"BOOT = cdrom:/x/y/slps_000.01 ", "SLPS-00001"},
        {"BOOT = cdrom:\\ABCD_123.4;1", ""},           // eight alphanumerics
        {"BOOT = cdrom:\\AB1D_123.45;1", ""},          // a digit among the letters
        {"cdrom:\\BAD cdrom:\\SLUS_001.23", "SLUS-00123"},  // the first valid one wins
        {"no boot line", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(disc_serial_from_boot_text(reinterpret_cast<const u8*>(c.text), std::strlen(c.text)), c.serial)
            << c.text;
}

// The region depends on the four-character prefix, in either letter case. An unknown prefix, a
// serial too short to have one and an empty serial all give an empty region.
TEST(DiscSerial, RegionTable) {
    struct Case {
        const char* serial;
        const char* region;
    } cases[] = {{"SCUS-94163", "NTSC-U"}, {"slus-00001", "NTSC-U"}, {"LSP9-00000", "NTSC-U"},
                 {"SCES-00001", "PAL"},    {"SLES-09476", "PAL"},    {"SCED-00001", "PAL"},
                 {"SLED-00001", "PAL"},    {"SCPS-00001", "NTSC-J"}, {"SLPS-00001", "NTSC-J"},
                 {"SLPM-00001", "NTSC-J"}, {"SCPM-00001", "NTSC-J"}, {"ESPM-00001", "NTSC-J"},
                 {"ABCD-12345", ""},       {"SLE", ""},              {"", ""}};
    for (const Case& c : cases) EXPECT_EQ(disc_region_from_serial(c.serial), c.region) << c.serial;
}

TEST(DiscSerial, BufferContains) {
    const u8 bytes[] = {'x', 'S', 'L', 'E', 'S', 0x80, 'y'};
    EXPECT_TRUE(disc_buffer_contains(bytes, sizeof bytes, "SLES"));
    EXPECT_FALSE(disc_buffer_contains(bytes, sizeof bytes, ""));
    // The first three bytes are "xSL", so a match here would mean the search had read past the
    // given length.
    EXPECT_FALSE(disc_buffer_contains(bytes, 3, "SLES"));
    // The bytes 'S' and 0x80 do stand side by side in the buffer, yet a needle with a byte above
    // ASCII is refused.
    EXPECT_FALSE(disc_buffer_contains(bytes, sizeof bytes, "S\x80"));
}

// One disc in four containers must give identical results, so moving a dump from BIN/CUE to CHD
// changes neither its identity nor its fingerprint.
TEST(DiscProbe, FixtureThroughEachContainer) {
    const char* inputs[] = {"game.bin", "game.cue", "game_cdlz.chd", "game_cdfl.chd"};
    for (const char* name : inputs) {
        const fs::path path = disc_test::fixture(name);
        ASSERT_FALSE(path.empty()) << name << " was not built (the CHD fixtures need chdman, from mame-tools, "
                                              "which scripts/install-deps.sh installs)";
        DiscProbeResult r = disc_probe(path, "SLES-09476", 0, 0, 0, nullptr);
        EXPECT_EQ(r.toc_opened, 1) << name;
        EXPECT_EQ(r.image_opened, 1) << name;
        EXPECT_EQ(r.iso_found, 1) << name;
        EXPECT_EQ(r.volume_label, "HARROW MERE") << name;
        EXPECT_EQ(r.serial, "SLES-09476") << name;
        EXPECT_EQ(r.region, "PAL") << name;
        EXPECT_EQ(r.serial_confirmed, 1) << name;
        EXPECT_EQ(r.tracks, 4) << name;
        EXPECT_EQ(r.leadout, 555u) << name;
        // Hashing the readable text here, instead of storing a digest, keeps the expected track
        // layout visible when the comparison fails.
        EXPECT_EQ(r.toc_fingerprint, disc_toc_fingerprint(kFixtureFingerprintText)) << name;
        EXPECT_TRUE(r.error.empty()) << name << ": " << r.error;
        // With a null requirement there is nothing to fail, so an opened disc counts as fit for
        // netplay.
        EXPECT_EQ(r.netplay_ok, 1);
    }
}

TEST(DiscProbe, IsoAndSerialConfirmationByBootFileName) {
    // The last number asks for the CRC, which is computed here although no expected value is
    // given. The serial is in lower case to show that confirmation ignores case.
    DiscProbeResult r = disc_probe(disc_test::fixture("game.iso"), "sles-09476", 0, 0, 1, nullptr);
    EXPECT_EQ(r.iso_found, 1);
    EXPECT_EQ(r.serial_expected, 1);
    EXPECT_EQ(r.serial_confirmed, 1);  // SLES_094.76 occurs in SYSTEM.CNF
    EXPECT_EQ(r.crc_done, 1);
    EXPECT_EQ(r.tracks, 1);
    r = disc_probe(disc_test::fixture("game.iso"), "", 0, 0, 0, nullptr);
    EXPECT_EQ(r.serial_expected, 0);
    // Confirmation needs an expected serial; finding one on the disc is not enough, even though it
    // still sets the region.
    EXPECT_EQ(r.serial_confirmed, 0);
    EXPECT_EQ(r.region, "PAL");
    r = disc_probe(disc_test::fixture("game.iso"), "SCUS-00000", 0, 0, 0, nullptr);
    EXPECT_EQ(r.serial_confirmed, 0);
    EXPECT_EQ(r.region, "PAL");  // the boot serial wins over the expected one
}

TEST(DiscProbe, CrcOfAFileAndOfAChd) {
    const fs::path bin = disc_test::fixture("game.bin");
    const std::vector<u8> bytes = disc_test::read_file(bin);
    // For a plain BIN the CRC covers the bytes of the file exactly as stored.
    const u32 want = crc32(bytes.data(), bytes.size());
    DiscProbeResult r = disc_probe(bin, "", want, 1, 1, nullptr);
    EXPECT_EQ(r.crc_done, 1);
    EXPECT_EQ(r.crc32, want);
    EXPECT_EQ(r.crc_matches, 1);
    const fs::path chd = disc_test::fixture("game_zlib.chd");
    ASSERT_FALSE(chd.empty()) << "game_zlib.chd was not built (the CHD fixtures need chdman, from mame-tools, "
                                 "which scripts/install-deps.sh installs)";
    // A CHD's CRC runs over its raw sectors, the unstored pregap's zeros included.
    DiscImage cue;
    ASSERT_TRUE(disc_image_open(cue, disc_test::fixture("game.cue")));
    // The running CRC starts with all bits set and gets its final inversion only at the call
    // below, as ~sectors_crc. Inverting inside the loop would break the chain between sectors.
    u32 sectors_crc = 0xFFFFFFFF;
    u8 raw[2352];
    // Reading through the cue up to the lead-out covers 555 sectors of 2352 bytes, 1,305,360 bytes
    // in all, including positions that the BIN does not store.
    for (u32 lba = 0; lba < disc_image_leadout(cue); ++lba) {
        ASSERT_TRUE(disc_image_read_raw(cue, lba, raw));
        sectors_crc = crc32_update(sectors_crc, raw, sizeof raw);
    }
    disc_image_release(cue);
    r = disc_probe(chd, "", ~sectors_crc, 1, 1, nullptr);
    EXPECT_EQ(r.crc_done, 1);
    EXPECT_EQ(r.crc_matches, 1);
}

TEST(DiscProbe, SmallRawImageIsNotTestedForAVolume) {
    ScratchDir dir;
    // 34000 bytes cannot hold sector 16, where the volume descriptor belongs, in either layout:
    // its end lies at 17 * 2048 = 34816 for cooked sectors and 17 * 2352 = 39984 for raw ones. The
    // image still opens, so only the volume search fails.
    std::vector<u8> bytes(34000, 0);
    const fs::path p = dir.write("small.bin", bytes);
    DiscProbeResult r = disc_probe(p, "SLES-09476", 0, 0, 0, nullptr);
    EXPECT_EQ(r.image_opened, 1);
    EXPECT_EQ(r.iso_found, 0);
    EXPECT_EQ(r.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
    EXPECT_EQ(r.region, "PAL");  // from the expected serial
}

// A cue that exists but lacks its data gets a message naming the absent file. When the input
// itself does not exist the message is general, and its wording depends on the extension.
TEST(DiscProbe, MissingDataFileReportsTheMountMessage) {
    ScratchDir dir;
    const fs::path cue = dir.write("game.cue", "FILE \"gone.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    DiscProbeResult r = disc_probe(cue, "", 0, 0, 0, nullptr);
    EXPECT_EQ(r.toc_opened, 0);
    EXPECT_EQ(r.image_opened, 0);
    EXPECT_EQ(r.error, "The cue sheet \"game.cue\" references files that are not next to it: \"gone.bin\".");
    EXPECT_EQ(r.netplay_ok, 0);
    r = disc_probe(dir / "none.bin", "", 0, 0, 0, nullptr);
    EXPECT_EQ(r.error, "Could not open the disc image or its CUE-referenced BIN file.");
    r = disc_probe(dir / "none.chd", "", 0, 0, 0, nullptr);
    EXPECT_EQ(r.error, "Could not open or decode the CHD disc image.");
}

TEST(DiscNetplay, RulesInOrder) {
    // A result that passes each rule, so a failing row can only fail through its own requirement
    // or the fell_back flag. The fingerprint is compared as plain text, so one letter will do.
    DiscProbeResult base;
    base.toc_opened = 1;
    base.from_cue = 1;
    base.tracks = 4;
    base.leadout = 555;
    base.toc_fingerprint = "f";
    // The requirement reads: full cue needed, track count, whether the lead-out is checked, its
    // value, fingerprint. A zero count or a cleared flag turns that rule off, which is how the
    // lead-out row, with a count of 0, gets past the track rule on a four-track disc.
    struct Case {
        const char* what;
        DiscRequirement req;
        u8 fell_back;
        const char* message;
    } cases[] = {
        {"all met", {1, 4, 1, 555, "f"}, 0, ""},
        {"fell back", {1, 0, 0, 0, ""}, 1, "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {"tracks", {0, 2, 0, 0, ""}, 0, "Disc has 4 track(s); netplay requires 2 (use the supported multi-track .cue dump)."},
        {"lead-out", {0, 0, 1, 600, ""}, 0, "Disc lead-out LBA 555 != required 600."},
        {"fingerprint", {0, 0, 0, 0, "g"}, 0, "Disc TOC fingerprint does not match this build's required dump."},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh copy because the check writes its verdict and message into
        // the result.
        DiscProbeResult r = base;
        r.fell_back = c.fell_back;
        disc_netplay_check(r, c.req);
        EXPECT_EQ(r.netplay_message, c.message) << c.what;
        EXPECT_EQ(r.netplay_ok, c.message[0] ? 0 : 1) << c.what;
    }
    // A result whose table of contents was not opened fails before any requirement matters, even a
    // default one.
    DiscProbeResult closed;
    disc_netplay_check(closed, DiscRequirement{});
    EXPECT_EQ(closed.netplay_message, "Disc TOC could not be opened for netplay.");
}

TEST(DiscNetplay, ChdImagesAreCheckedLikeAnyOther) {
    const fs::path chd = disc_test::fixture("game_cdzl.chd");
    ASSERT_FALSE(chd.empty()) << "the CHD fixtures were not built (they need chdman, from mame-tools, "
                                 "which scripts/install-deps.sh installs)";
    DiscRequirement req;
    req.required_fingerprint = std::string(64, '0');
    DiscProbeResult r = disc_probe(chd, "", 0, 0, 0, &req);
    EXPECT_EQ(r.netplay_ok, 0);
    EXPECT_EQ(r.netplay_message, "Disc TOC fingerprint does not match this build's required dump.");
    // The fingerprint is reported even when the check fails, so it can be fed back as the
    // requirement. The second run then passes, which shows that the mismatch was the only
    // obstacle.
    req.required_fingerprint = r.toc_fingerprint;
    r = disc_probe(chd, "", 0, 0, 0, &req);
    EXPECT_EQ(r.netplay_ok, 1);
}

}  // namespace
