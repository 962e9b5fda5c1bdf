// The disc_probe tool on each kind of input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disc_test_support.h"
#include "platform/process.h"

namespace {

// Runs the tool and collects its standard output.
std::string run_probe(const std::filesystem::path& image, const std::string& expected) {
    // The expected serial is passed only when there is one, so an empty string leaves the tool
    // with a single argument instead of a blank second one.
    std::vector<std::string> argv = {DISC_PROBE_TOOL, image.string()};
    if (!expected.empty()) argv.push_back(expected);
    return process_run(argv).out;
}

TEST(DiscProbeTool, PrintsWhatTheRuntimeSees) {
    struct Case {
        const char* input;
        const char* mounted;
        const char* tracks;
    } cases[] = {
        {"game.bin", "game.cue", "tracks: 4\n"},
        {"game.cue", "game.cue", "tracks: 4\n"},
        {"game.iso", "game.iso", "tracks: 1\n"},
        {"game_cdlz.chd", "game_cdlz.chd", "tracks: 4\n"},
    };
    // The tool names the file it mounts by its absolute path.
    const std::filesystem::path fixtures = std::filesystem::absolute(DISC_FIXTURE_DIR);
    // Holds the fingerprint of the first four-track input, game.bin; later four-track inputs must
    // repeat it, whatever their container.
    std::string cue_fingerprint;
    for (const Case& c : cases) {
        const std::filesystem::path input = disc_test::fixture(c.input);
        ASSERT_FALSE(input.empty()) << c.input << " was not built (the CHD fixtures need chdman)";
        const std::string out = run_probe(input, "SLES-09476");
        // The newline at the end of the sought text makes the whole path match, so a longer file
        // name with the same beginning would fail.
        EXPECT_NE(out.find("mount: " + (fixtures / c.mounted).string() + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("serial: SLES-09476\n"), std::string::npos) << out;
        EXPECT_NE(out.find("region: PAL\n"), std::string::npos) << out;
        EXPECT_NE(out.find("expected serial confirmed: yes\n"), std::string::npos) << out;
        EXPECT_NE(out.find(c.tracks), std::string::npos) << out;
        EXPECT_NE(out.find("track 01 data  index0 0 start 0\n"), std::string::npos) << out;
        const size_t at = out.find("fingerprint: ");
        ASSERT_NE(at, std::string::npos) << out;
        // "fingerprint: " is 13 characters long, and a SHA-256 digest in hex takes 64.
        const std::string fingerprint = out.substr(at + 13, 64);
        EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Index 8 is the digit after "tracks: ". The ISO has one track and so a different table of
        // contents, which is why it stays out of the comparison.
        if (c.tracks[8] == '4') {
            if (cue_fingerprint.empty()) cue_fingerprint = fingerprint;
            EXPECT_EQ(fingerprint, cue_fingerprint) << c.input;
        }
        EXPECT_EQ(out.find("error:"), std::string::npos) << out;
    }
    const std::string bin_out = run_probe(disc_test::fixture("game.bin"), "");
    EXPECT_NE(bin_out.find("message: Mounting \"game.cue\" instead of \"game.bin\" so the disc's 4 tracks"),
              std::string::npos)
        << bin_out;
    // Track 3 has index 0 at 260 and starts at 410, a pregap of 410 - 260 = 150 sectors.
    EXPECT_NE(bin_out.find("track 03 audio index0 260 start 410\n"), std::string::npos) << bin_out;
}

}  // namespace
