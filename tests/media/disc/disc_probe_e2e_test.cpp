// The disc_probe tool on each kind of input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "disc_test_support.h"

namespace {

std::string run_probe(const std::filesystem::path& image, const std::string& expected) {
    std::string command = std::string("'") + DISC_PROBE_TOOL + "' '" + image.string() + "' " + expected + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TEST(DiscProbeTool, PrintsWhatTheRuntimeSees) {
    struct Case {
        const char* input;
        const char* mount;
        const char* tracks;
    } cases[] = {
        {"game.bin", "mount: " DISC_FIXTURE_DIR "/game.cue\n", "tracks: 4\n"},
        {"game.cue", "mount: " DISC_FIXTURE_DIR "/game.cue\n", "tracks: 4\n"},
        {"game.iso", "mount: " DISC_FIXTURE_DIR "/game.iso\n", "tracks: 1\n"},
        {"game_cdlz.chd", "mount: " DISC_FIXTURE_DIR "/game_cdlz.chd\n", "tracks: 4\n"},
    };
    std::string cue_fingerprint;
    for (const Case& c : cases) {
        const std::filesystem::path input = disc_test::fixture(c.input);
        if (input.empty()) continue;  // the CHD needs chdman
        const std::string out = run_probe(input, "SLES-09476");
        EXPECT_NE(out.find(c.mount), std::string::npos) << out;
        EXPECT_NE(out.find("serial: SLES-09476\n"), std::string::npos) << out;
        EXPECT_NE(out.find("region: PAL\n"), std::string::npos) << out;
        EXPECT_NE(out.find("expected serial confirmed: yes\n"), std::string::npos) << out;
        EXPECT_NE(out.find(c.tracks), std::string::npos) << out;
        EXPECT_NE(out.find("track 01 data  index0 0 start 0\n"), std::string::npos) << out;
        const size_t at = out.find("fingerprint: ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string fingerprint = out.substr(at + 13, 64);
        EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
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
    EXPECT_NE(bin_out.find("track 03 audio index0 260 start 410\n"), std::string::npos) << bin_out;
}

}  // namespace
