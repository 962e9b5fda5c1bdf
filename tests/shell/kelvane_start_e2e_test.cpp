// Child runs of a copy of the kelvane program in a folder of its own, with
// the built-in BIOS image and, where a test asks for it, the demo's game
// description and disc beside it: the start-up's lines in order, the end by
// SIGTERM with the memory card written, and the start-up's failures.
#include "build_constants.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kelvane_start_e2e_test {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kBuildDir = stdfs::path(KELVANE_PROGRAM).parent_path();

std::string read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class KelvaneStart : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside the build tree, so no BIOS or description in a folder above
        // is found.
        root_ = stdfs::temp_directory_path() / ("kelvane_start_" + std::to_string(::getpid()));
        stdfs::remove_all(root_);
        stdfs::create_directories(root_ / "bios");
        std::error_code ec;
        stdfs::create_hard_link(KELVANE_PROGRAM, root_ / "kelvane", ec);
        if (ec) stdfs::copy_file(KELVANE_PROGRAM, root_ / "kelvane");
        stdfs::copy_file(kBuildDir / "bios" / "openbios.bin", root_ / "bios" / "openbios.bin");
    }
    void TearDown() override { stdfs::remove_all(root_); }
    // The demo's description, disc, boot file and licence marker.
    void add_demo() {
        stdfs::copy(kBuildDir / "demo", root_, stdfs::copy_options::recursive);
    }
    // Runs the copy from inside its folder; `seconds` > 0 ends it with
    // SIGTERM after that long (timeout keeps the program's own status).
    ProcessResult run(const std::vector<std::string>& args, int seconds = 0,
                      const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv;
        if (seconds > 0) argv = {process_find_on_path("timeout"), "--preserve-status", "-s", "TERM", std::to_string(seconds)};
        argv.push_back((root_ / "kelvane").string());
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.unset_env = {"PSX_HEADLESS", "PSX_NETPLAY", "PSX_EXIT_HALT", "DISPLAY", "WAYLAND_DISPLAY"};
        options.set_env = env;
        const stdfs::path old = stdfs::current_path();
        stdfs::current_path(root_);
        ProcessResult r = process_run(argv, options);
        stdfs::current_path(old);
        return r;
    }
    // Each line appears, in this order, in the text.
    static void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
        size_t at = 0;
        for (const std::string& line : lines) {
            const size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
            if (found != std::string::npos) at = found + line.size();
        }
    }

    stdfs::path root_;
};

TEST_F(KelvaneStart, HeadlessDemoRunsUntilSigtermAndKeepsItsHighScore) {
    add_demo();
    const ProcessResult r = run({"--headless"}, 15);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    expect_in_order(r.out, {
                               "PS1_BRASKEL_BUILD:",
                               "PS1_PGXP_HOOKS:1\n",
                               "PS1_NATIVE_SETTINGS:1\n",
                               "kelvane: loaded game config " + (root_ / "game.toml").string() +
                                   " (Kelvane Demo, SLES-15001)\n",
                               "kelvane runtime: loading BIOS from ",
                               "kelvane: renderer backend requested: software (headless)\n",
                               "BRASKEL_PRECISION geometry=",
                               "kelvane: headless frontend enabled\n",
                               "kelvane: bios_backend=",
                               "  image=OPENBIOS\n",
                               "kelvane runtime: executing from PC=0xBFC00000\n",
                           });
    // The demo writes its high score at its scene's frame 300; the exit
    // savers flush the card into the executable's folder.
    const std::string card = read_file(root_ / "card1.mcd");
    EXPECT_NE(card.find("BESLES-15001DEMO"), std::string::npos) << "card of " << card.size() << " bytes";
}

TEST_F(KelvaneStart, NoDescriptionBootsTheBuiltInBiosWithAnEmptyDrive) {
    const ProcessResult r = run({"--headless"}, 3);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("loaded game config"), std::string::npos);
    expect_in_order(r.out, {"kelvane runtime: loading BIOS from ", "kelvane: headless frontend enabled\n",
                            "kelvane runtime: executing from PC=0xBFC00000\n"});
}

TEST_F(KelvaneStart, StartUpFailuresEndWithStatusOne) {
    std::ofstream(root_ / "broken.toml") << "[game\nname = 1\n";
    std::ofstream(root_ / "file") << "x";
    auto expect_failure = [&](const std::vector<std::string>& args, const std::string& line) {
        SCOPED_TRACE(line);
        const ProcessResult r = run(args, 30);
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    };
    expect_failure({"--headless", "--game", "broken.toml"},
                   "kelvane: failed to load --game " + (root_ / "broken.toml").string() + ": ");
    // Tests run as root: only a path below a regular file cannot be made.
    expect_failure({"--headless", "--memcard-dir", "file/cards"},
                   "kelvane: cannot create --memcard-dir " + (root_ / "file" / "cards").string() + ": ");

    stdfs::rename(root_ / "bios" / "openbios.bin", root_ / "openbios.bin.away");
    expect_failure({"--headless"}, "kelvane: no BIOS selected; exiting.\n");
    stdfs::rename(root_ / "openbios.bin.away", root_ / "bios" / "openbios.bin");

    // The demo's description without its disc: headless, no dialog can ask.
    add_demo();
    stdfs::remove(root_ / "demo.cue");
    stdfs::remove(root_ / "demo.bin");
    expect_failure({"--headless"}, "kelvane: no disc image selected; exiting.\n");
}

TEST_F(KelvaneStart, NetplayStopsTheStartUp) {
    const ProcessResult r = run({"--headless", "--netplay"}, 30);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("netplay"), std::string::npos) << r.out << r.err;
}

TEST_F(KelvaneStart, HiddenOpenGlWithoutADisplayRefuses) {
    const ProcessResult r = run({"--headless-opengl"}, 30, {"SDL_VIDEODRIVER=x11"});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("kelvane: hidden OpenGL SDL init failed: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("headless frontend enabled"), std::string::npos);
}

}  // namespace
}  // namespace kelvane_start_e2e_test
