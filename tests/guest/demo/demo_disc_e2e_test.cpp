// The demo disc as the runtime sees it: disc_probe reads its serial from
// SYSTEM.CNF and its track table (the data track, then the CD-DA music), and
// the data track holds the boot executable the build made and every file the
// game loads.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/disc_image.h"
#include "media/iso9660.h"
#include "platform/process.h"

namespace {

ProcessResult run_probe(const std::string& image) { return process_run({DISC_PROBE_TOOL, image}); }

TEST(DemoDisc, ProbeReadsSerialRegionAndTracks) {
    const ProcessResult probe = run_probe(DEMO_DISC_CUE);
    const std::string& out = probe.out;
    ASSERT_EQ(probe.exit_status, 0) << out << probe.err;
    for (const char* line : {"volume: KELVANE DEMO\n", "serial: SLES-15001\n", "region: PAL\n", "tracks: 2\n",
                             "track 01 data  index0 0 start 0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    const size_t audio = out.find("track 02 audio");
    ASSERT_NE(audio, std::string::npos) << out;
    EXPECT_EQ(out.find("error:"), std::string::npos) << out;
}

TEST(DemoDisc, DataTrackHoldsTheBootConfigurationTheGameAndItsFiles) {
    DiscImage image;
    ASSERT_TRUE(disc_image_open(image, DEMO_DISC_CUE));
    auto read = [&](const std::string& name) {
        std::vector<u8> bytes(disc_image_file_size(image, name));
        bytes.resize(disc_image_read_file(image, name, bytes.data(), bytes.size()));
        return bytes;
    };
    const std::vector<u8> cnf = read("SYSTEM.CNF");
    EXPECT_EQ(std::string(cnf.begin(), cnf.end()),
              "BOOT = cdrom:\\SLES_150.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");

    std::ifstream exe_file(DEMO_EXE, std::ios::binary);
    const std::vector<u8> exe((std::istreambuf_iterator<char>(exe_file)), {});
    ASSERT_GT(exe.size(), 2048u);
    EXPECT_EQ(read("SLES_150.01"), exe);

    const struct {
        const char* name;
        const char* magic;
    } files[] = {{"INTRO.IMG", "KVRM"}, {"TEX.IMG", "KVRM"}, {"STILL.MDC", "MDC1"}};
    for (const auto& f : files) {
        const std::vector<u8> bytes = read(f.name);
        ASSERT_GE(bytes.size(), 16u) << f.name;
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), f.magic) << f.name;
    }
    const std::vector<u8> sfx = read("SFX.VAG");
    ASSERT_GE(sfx.size(), 16u);
    EXPECT_EQ(sfx.size() % 16, 0u);
    EXPECT_EQ(sfx[sfx.size() - 15] & 1, 1);  // the last block ends the sample

    // Six seconds of CD-DA: 450 sectors after the data track and its gap.
    ASSERT_EQ(image.tracks.size(), 2u);
    EXPECT_TRUE(image.tracks[1].is_audio);
    EXPECT_EQ(image.tracks[1].start_lba, image.tracks[1].index0_lba + 150);
    EXPECT_EQ(disc_image_leadout(image), image.tracks[1].start_lba + 450);
    disc_image_release(image);
}

}  // namespace
