// Child runs of a copy of the kelvane program in a folder of its own, with
// the built-in BIOS image and, where a test asks for it, the demo's game
// description and disc beside it: the start-up's lines in order, the end by
// SIGTERM with the memory card written, and the start-up's failures.
#include "tests/shell/kelvane_child.h"
#include "tests/json_lite.h"

namespace kelvane_start_e2e_test {
namespace {

namespace stdfs = std::filesystem;

using KelvaneStart = kelvane_child::KelvaneFolder;
using kelvane_child::read_file;

TEST_F(KelvaneStart, HeadlessDemoRunsUntilSigtermAndKeepsItsHighScore) {
    add_demo();
    // The demo writes its high score at its scene's frame 300 and says so on
    // the TTY; SIGTERM follows that line.
    std::string text;
    const int status = run_until({"--headless"}, "demo: high score 38 saved", 600, &text);
    EXPECT_EQ(status, 0) << text;
    expect_in_order(text, {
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
    // The exit savers flushed the card into the executable's folder.
    const std::string card = read_file(root_ / "card1.mcd");
    EXPECT_NE(card.find("BESLES-15001DEMO"), std::string::npos) << "card of " << card.size() << " bytes";
    // The exit hook's run report names the quit signal; the watchdog left its
    // heartbeat.
    json_lite::Value report;
    ASSERT_TRUE(json_lite::parse(read_file(root_ / "psx_last_run_report.json"), &report));
    EXPECT_EQ(report["reason"].text, "atexit");
    EXPECT_EQ(report["exit_origin"].text, "signal_sigterm");
    EXPECT_EQ(report["cpu"].kind, json_lite::Value::Object);
    json_lite::Value heartbeat;
    EXPECT_TRUE(json_lite::parse(read_file(root_ / "psx_freeze_heartbeat.json"), &heartbeat));
    EXPECT_EQ(heartbeat["backend"].text, "psx-runtime");
}

TEST_F(KelvaneStart, AClosedTerminalEndsTheRunAsConsoleClose) {
    add_demo();
    std::string text;
    const int status = run_until({"--headless"}, "kelvane runtime: executing from PC=", 600, &text, {}, SIGHUP);
    EXPECT_EQ(status, 0) << text;
    json_lite::Value report;
    ASSERT_TRUE(json_lite::parse(read_file(root_ / "psx_last_run_report.json"), &report));
    EXPECT_EQ(report["reason"].text, "atexit");
    EXPECT_EQ(report["exit_origin"].text, "console_close");
}

TEST_F(KelvaneStart, NoDescriptionBootsTheBuiltInBiosWithAnEmptyDrive) {
    std::string text;
    const int status = run_until({"--headless"}, "kelvane runtime: executing from PC=0xBFC00000\n", 600, &text);
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(text.find("loaded game config"), std::string::npos);
    expect_in_order(text, {"kelvane runtime: loading BIOS from ", "kelvane: headless frontend enabled\n",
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

// The capture store falls back to a file beside the program: in a folder
// whose path is longer than the store takes, neither path is usable and the
// overlay cache cannot start.
TEST_F(KelvaneStart, AnOverlayCacheThatCannotStartEndsWithStatusOne) {
    const stdfs::path top = root_;
    stdfs::path deep = root_;
    for (int i = 0; i < 4; ++i) deep /= std::string(200, 'd');
    stdfs::create_directories(deep / "bios");
    stdfs::create_hard_link(root_ / "kelvane", deep / "kelvane");
    stdfs::copy_file(root_ / "bios" / "openbios.bin", deep / "bios" / "openbios.bin");
    root_ = deep;
    add_demo();
    std::ofstream(root_ / "game.toml", std::ios::app) << "\n[runtime]\noverlay_cache = true\n";
    const ProcessResult r = run({"--headless", "--game", "game.toml"}, 60);
    root_ = top;
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find("kelvane: overlay cache init failed: overlay capture path exceeds runtime limit\n"),
              std::string::npos)
        << r.err;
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
