// kelvane-mods resident over the demo mods folder and the demo disc: the
// first run builds the pack and writes its cache file, the second reads it
// back.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "demo_mods_copy.h"

namespace fs = std::filesystem;

namespace kelvane_mods_resident_e2e_test {

class KelvaneModsResident : public DemoModsCopy {
protected:
    KelvaneModsResident() : DemoModsCopy("kelvane_mods_resident_e2e") {}
    // Hides the base version to add the environment to each run. The cache and data folders lie
    // inside the test's own folder, so both runs share one cache and the first starts without a
    // pack. The xdelta3 path is made absolute from the folder the test runs in.
    ProcessResult mods(const std::vector<std::string>& args) {
        ProcessOptions options;
        options.set_env = {"PSX_RESIDENT_CACHE=" + (dir_ / "cache").string(),
                           "XDG_DATA_HOME=" + (dir_ / "data").string(),
                           "KELVANE_XDELTA3=" + fs::absolute("xdelta3").string()};
        return DemoModsCopy::mods(args, options);
    }
};

// The report is the last line (the session's progress comes first).
std::string last_line(const std::string& out) {
    // Leaves a closing newline out of the search but keeps it in the result. For "a\nb\n" end is
    // 3, the search from 2 finds the newline at 1, and "b\n" is returned. Empty output gives an
    // empty string.
    const size_t end = out.size() - (out.empty() || out.back() != '\n' ? 0 : 1);
    const size_t start = out.rfind('\n', end ? end - 1 : 0);
    return out.substr(start == std::string::npos ? 0 : start + 1);
}

TEST_F(KelvaneModsResident, TheDemoPackIsPreparedThenVerified) {
    const std::vector<std::string> args = {"resident", "--game", "SLES-15001", "--disc", KELVANE_DEMO_DISC,
                                           "--title", "Demo", "--format", "seamless-v1", "INTRO.IMG", "TEX.IMG",
                                           "SFX.VAG=" + std::string(64, '0'), "STILL.MDC"};
    // The groups capture the state and the cache path. Both runs must match this pattern, so a
    // pack read back has to report the same four files and blobs as a built one; only the byte
    // count and the time are left open.
    const std::regex status(
        "\\[\\{\"title\":\"Demo\",\"format\":\"seamless-v1\",\"state\":\"([a-z]+)\",\"error\":\"\","
        "\"path\":\"([^\"]+)\","
        "\"files\":4,\"modified\":4,\"derived\":0,\"blobs\":4,\"bytes\":[1-9][0-9]*,\"ms\":[0-9]+\\.[0-9]\\}\\]\n$");
    std::smatch m;
    ProcessResult r = mods(args);
    // The match results point into this string, so it has to outlive them, and what is needed from
    // m is copied out before the next run overwrites it.
    std::string report;
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    report = last_line(r.out);
    ASSERT_TRUE(std::regex_match(report, m, status)) << r.out;
    EXPECT_EQ(m[1], "prepared");
    const fs::path cached = m[2].str();
    EXPECT_EQ(cached.parent_path(), dir_ / "cache" / "Demo");
    EXPECT_TRUE(std::regex_match(cached.filename().string(), std::regex("seamless-v1-[0-9a-f]{32}\\.pack")));
    EXPECT_TRUE(fs::is_regular_file(cached));

    // Same arguments and same cache folder: the state changes to verified and the path must stay
    // the same.
    r = mods(args);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    report = last_line(r.out);
    ASSERT_TRUE(std::regex_match(report, m, status)) << r.out;
    EXPECT_EQ(m[1], "verified");
    EXPECT_EQ(m[2].str(), cached.string());

    // The digest given for SFX.VAG is the one the runs above accepted; --require-digest turns the
    // mismatch into a failure, reported inside the JSON on r.out.
    r = mods({"resident", "--game", "SLES-15001", "--disc", KELVANE_DEMO_DISC, "--title", "Demo", "--format",
              "seamless-v1", "--require-digest", "SFX.VAG=" + std::string(64, '0')});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("\"state\":\"failed\",\"error\":\"SFX.VAG: differs from the original disc\""),
              std::string::npos)
        << r.out;
    // A request that is itself invalid is refused with a plain message on r.err, not with a failed
    // entry in the report.
    r = mods({"resident", "--game", "SLES-15001", "--disc", KELVANE_DEMO_DISC, "--title", "De.mo", "--format", "f",
              "INTRO.IMG"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "invalid resident pack request\n");
}

}  // namespace kelvane_mods_resident_e2e_test
