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

TEST_F(KelvaneStart, DescriptionPrecisionAndSpuChoicesReachTheRun) {
    add_demo();
    std::ofstream(root_ / "game.toml", std::ios::app)
        << "\n[video]\ngeometry_correction = true\npgxp_cpu_mode = true\n\n[audio]\nspu_hq = true\n";
    std::string text;
    const int status = run_until({"--headless"}, "kelvane runtime: executing from PC=", 600, &text);
    EXPECT_EQ(status, 0) << text;
    expect_in_order(text, {"BRASKEL_PRECISION geometry=1 perspective=0 cpu_tracking=1 culling=0\n",
                           "kelvane: SPU float-shadow enabled (verified-enhancement)\n",
                           "kelvane: headless frontend enabled\n"});
}

// kelvane-run decides precise geometry from the description beside the disc
// through the start-up's own helper, so its probe line is the program's, also
// for a description that leaves precision to mods.
TEST_F(KelvaneStart, KelvaneRunPrintsTheProgramsPrecisionLineForTheDescription) {
    add_demo();
    const std::string program = stdfs::absolute(KELVANE_RUN_PROGRAM).string();
    const std::string description = read_file(root_ / "game.toml");
    const std::string wishes = "geometry_correction = true\nperspective_texturing = true\npgxp_cpu_mode = true\n";
    const struct {
        std::string keys;
        std::string line;
    } cases[] = {
        {wishes, "BRASKEL_PRECISION geometry=1 perspective=1 cpu_tracking=1 culling=0\n"},
        {wishes + "pgxp_mod_only = true\n", "BRASKEL_PRECISION geometry=0 perspective=0 cpu_tracking=0 culling=0\n"},
    };
    auto probe_line = [](const std::string& text) {
        const size_t at = text.find("BRASKEL_PRECISION ");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) + 1 - at);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        std::ofstream(root_ / "game.toml", std::ios::trunc) << description << "\n[video]\n" << c.keys;
        std::string text;
        EXPECT_EQ(run_until({"--headless"}, "kelvane runtime: executing from PC=", 600, &text), 0) << text;
        ProcessOptions options;
        options.unset_env = {"PSX_HEADLESS", "PSX_EXIT_HALT"};
        const ProcessResult runner =
            process_run({program, "--disc", (root_ / "demo.cue").string(), "--frames", "1"}, options);
        EXPECT_EQ(runner.exit_status, 0) << runner.err;
        EXPECT_EQ(probe_line(text), c.line) << text;
        EXPECT_EQ(probe_line(runner.out), probe_line(text)) << runner.out;
    }
}

// Without a description the built-in BIOS boots with an empty drive and, with
// no disc to start, halts in its system error: the halt is reported once with
// the disc paths tried, and a headless run ends there with status 1.
TEST_F(KelvaneStart, NoDescriptionBootsAnEmptyDriveAndItsHaltEndsTheHeadlessRun) {
    const ProcessResult r = run({"--headless"}, 300);
    const std::string text = r.out + r.err;
    EXPECT_EQ(r.exit_status, 1) << text;
    EXPECT_EQ(text.find("loaded game config"), std::string::npos);
    expect_in_order(text, {"kelvane runtime: loading BIOS from ", "kelvane: headless frontend enabled\n",
                           "kelvane runtime: executing from PC=0xBFC00000\n"});
    const std::string halt = "kelvane: the guest halted in a BIOS system error (\"kernel: system error 'B' 0x38a, "
                             "halted\"). ";
    const size_t at = r.err.find(halt);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(halt, at + 1), std::string::npos) << "reported twice\n" << r.err;
    EXPECT_NE(r.err.find("--disc", at), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Disc paths tried: none (no --disc, no disc in settings.toml and no game.toml found beside " +
                         root_.string() + ").\n",
                         at),
              std::string::npos)
        << r.err;
}

// A BIOS the player names that cannot run is said in one line naming the
// file and what runs instead.
TEST_F(KelvaneStart, ANamedBiosThatCannotRunIsSaid) {
    add_demo();
    std::ofstream(root_ / "wrong.bin") << std::string(1024, 'x');
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--bios", "/missing/mybios.bin"},
         "kelvane: BIOS file /missing/mybios.bin was not found; running the built-in BIOS instead\n"},
        {{"wrong.bin"},
         "kelvane: BIOS file wrong.bin cannot run: a BIOS of your own needs the toolchain in overlay_toolchain/ beside "
         "the program; running the built-in BIOS instead\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string text;
        run_until(args, "kelvane runtime: executing from PC=", 600, &text);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

// Two broken settings files in a row: each is kept, under its own name. The
// first start, and only the first, says where the player's files live.
TEST_F(KelvaneStart, TwoCorruptSettingsFilesInARowAreBothKept) {
    add_demo();
    const std::string first = "[video]\nvsync = \"on\n", second = "[audio\n";
    const std::string where = "kelvane: first start: the memory cards and save-state slots live in " +
                              root_.string() + ", the settings (settings.toml, braskel-port.ini) in " + root_.string();
    for (const std::string* broken : {&first, &second}) {
        std::ofstream(root_ / "settings.toml") << *broken;
        std::string text;
        run_until({"--headless"}, "kelvane runtime: executing from PC=", 600, &text);
        EXPECT_NE(text.find("Settings file ignored: settings.toml has a TOML syntax error (line "), std::string::npos)
            << text;
        EXPECT_EQ(text.find(where) != std::string::npos, broken == &first) << text;
    }
    EXPECT_EQ(read_file(root_ / "settings.toml.bad"), first);
    EXPECT_EQ(read_file(root_ / "settings.toml.bad.2"), second);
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
    {
        // The demo's description has a [runtime] table already: the switch goes into it.
        std::ifstream in(root_ / "game.toml");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = text.find("[runtime]\n");
        ASSERT_NE(at, std::string::npos) << text;
        text.insert(at + 10, "overlay_cache = true\n");
        std::ofstream(root_ / "game.toml") << text;
    }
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
