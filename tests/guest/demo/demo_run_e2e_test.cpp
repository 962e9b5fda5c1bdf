// The demo game running on the whole machine: the built-in BIOS boots the
// demo disc, the game's code runs in the interpreter, and the pictures after a
// fixed number of frames match reviewed golden images, with the music and the
// sound effect audible. Scripted pad input turns and walks the camera; a run
// saves the high score to the memory card and the next run reads it back.
//
// Timeline of a run (frames of the frame hook): the BIOS and the intro's disc
// reads take about 105 frames, the intro then stays for 90 frames unless
// START skips it, and the 3D scene begins at about frame 200.
#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/png_picture.h"
#include "config/env_switch.h"
#include "core/memory/tty.h"
#include "core/pgxp/pgxp.h"
#include "media/spu.h"
#include "runner.h"

namespace fs = std::filesystem;

namespace {

constexpr u32 kSceneFrames = 240;  // a few frames into the scene

// Pad bits as the pad reports them (bit set = held).
constexpr u16 kStart = 1u << 3, kUp = 1u << 4, kLeft = 1u << 7;

// A folder of its own for one test's output, removed at the end.
class TempFolder {
public:
    TempFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() /
                ("kelvane-demo-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct DemoRun {
    RunnerResult result;
    std::string tty;
    std::string out;  // the runner's standard output
};

// Runs the machine with the built BIOS image; `c` names the rest.
DemoRun run_machine(RunnerConfig c) {
    c.bios = KELVANE_BINARY_DIR "/bios/openbios.bin";
    DemoRun run;
    testing::internal::CaptureStdout();
    run.result = runner_run(c);
    run.out = testing::internal::GetCapturedStdout();
    std::vector<u8> text(65536);
    const u64 n = mem_tty_history(text.data(), text.size(), nullptr);
    for (u64 i = 0; i < n; ++i)
        if (text[i] != '\r') run.tty.push_back(static_cast<char>(text[i]));
    return run;
}

DemoRun run_demo(u32 frames, std::vector<RunnerPadStep> pad, const fs::path& cards, const fs::path& shot,
                 int scale = 1, std::vector<RunnerHostStep> host_input = {}) {
    RunnerConfig c;
    c.scale = scale;
    c.host_input = std::move(host_input);
    c.disc = DEMO_DISC_CUE;
    c.memcard_dir = cards;
    c.frames = frames;
    c.pad = std::move(pad);
    if (!shot.empty()) c.shots.push_back({frames, shot.string()});
    return run_machine(std::move(c));
}

using png_picture::load_png;
using png_picture::Picture;

// Compares a screenshot with its golden picture. On a difference the
// screenshot is kept in the build tree for review.
void expect_golden(const fs::path& shot, const std::string& name) {
    const Picture actual = load_png(shot);
    const Picture golden = load_png(fs::path(KELVANE_SOURCE_DIR "/tests/guest/demo/golden") / (name + ".png"));
    ASSERT_FALSE(actual.rgb.empty()) << "no screenshot " << shot;
    ASSERT_FALSE(golden.rgb.empty()) << "no golden picture " << name;
    size_t differing = 0;
    if (actual.width == golden.width && actual.height == golden.height)
        for (size_t i = 0; i < actual.rgb.size(); ++i) differing += actual.rgb[i] != golden.rgb[i];
    if (actual.width != golden.width || actual.height != golden.height || differing) {
        const fs::path kept = fs::path(KELVANE_BINARY_DIR "/tests/guest/demo/actual") / (name + ".png");
        std::error_code ec;
        fs::create_directories(kept.parent_path(), ec);
        fs::copy_file(shot, kept, fs::copy_options::overwrite_existing, ec);
        ADD_FAILURE() << name << ": " << actual.width << "x" << actual.height << " against "
                      << golden.width << "x" << golden.height << ", " << differing
                      << " differing bytes; the picture is in " << kept;
    }
}

// The number in the last TTY line that starts with `prefix`, or -1.
long number_after(const std::string& tty, const std::string& prefix) {
    const size_t at = tty.rfind(prefix);
    if (at == std::string::npos) return -1;
    return std::strtol(tty.c_str() + at + prefix.size(), nullptr, 10);
}

TEST(DemoRun, SceneMatchesItsGoldenPicture) {
    TempFolder tmp;
    // The shadow's storage, once made, lives as long as the process.
    const bool shadow_before = pgxp_shadow_lookup(0x80000000u) != nullptr;
    const DemoRun run = run_demo(kSceneFrames, {}, {}, tmp.path() / "scene.png");
    ASSERT_TRUE(run.result.ok) << run.result.error;
    EXPECT_EQ(run.result.frames, kSceneFrames);
    EXPECT_EQ(run.result.shots_failed, 0u);
    // The disc's boot file is the code the game module was compiled from.
    EXPECT_NE(run.out.find("kelvane: text image guard armed (0x80010000..0x"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", disc SLES_150.01)\n"), std::string::npos) << run.out;
    // Every disc file loaded, the music started, and without cards there is
    // no high score.
    EXPECT_NE(run.tty.find("demo: started\n"), std::string::npos) << run.tty;
    EXPECT_NE(run.tty.find("demo: no saved high score\n"), std::string::npos) << run.tty;
    EXPECT_EQ(run.tty.find("cannot read"), std::string::npos) << run.tty;
    EXPECT_EQ(run.tty.find("missing"), std::string::npos) << run.tty;
    EXPECT_EQ(run.tty.find("did not start the music"), std::string::npos) << run.tty;
    expect_golden(tmp.path() / "scene.png", "demo_scene");
    EXPECT_FALSE(pgxp_shadow_enabled()) << "without precise geometry the shadow stays off";
    if (!shadow_before)
        EXPECT_EQ(pgxp_shadow_lookup(0x80000000u), nullptr) << "without precise geometry no shadow is allocated";

    // Sound: the CD-DA music reached the SPU, the sound effect's voice 0 ran
    // to its sample's end (ENDX bit 0; no other voice was keyed on), and the
    // mixed output is not silent.
    u64 pushed = 0, dropped = 0, underruns = 0;
    spu_cd_audio_counters(&pushed, &dropped, &underruns);
    EXPECT_GT(pushed, 0u);
    EXPECT_EQ(spu_read_register(0x1F801D9C), 1u);
    std::vector<s16> pcm(2 * 4096);
    const u32 frames = spu_output_read(pcm.data(), 4096);
    size_t loud = 0;
    for (u32 i = 0; i < 2 * frames; ++i) loud += pcm[i] > 256 || pcm[i] < -256;
    EXPECT_GT(loud, frames / 4);
}

// The demo's sheet as common tools save it, with UTF-8's byte-order mark in
// front: the sheet is mounted as it is, so the music track is there to play.
TEST(DemoRun, ASheetStartingWithAByteOrderMarkBootsWithItsMusic) {
    TempFolder tmp;
    const fs::path sheet = tmp.path() / "demo.cue";
    {
        std::ofstream out(sheet, std::ios::binary);
        out << "\xEF\xBB\xBF" << std::ifstream(DEMO_DISC_CUE, std::ios::binary).rdbuf();
    }
    fs::create_symlink(fs::absolute(fs::path(DEMO_DISC_CUE).replace_extension(".bin")), tmp.path() / "demo.bin");
    RunnerConfig c;
    c.disc = sheet;
    c.frames = kSceneFrames;
    testing::internal::CaptureStderr();
    const DemoRun run = run_machine(std::move(c));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.result.ok) << run.result.error;
    EXPECT_EQ(err.find("falling back"), std::string::npos) << err;
    EXPECT_NE(run.tty.find("demo: started\n"), std::string::npos) << run.tty;
    EXPECT_EQ(run.tty.find("did not start the music"), std::string::npos) << run.tty;
    u64 pushed = 0, dropped = 0, underruns = 0;
    spu_cd_audio_counters(&pushed, &dropped, &underruns);
    EXPECT_GT(pushed, 0u) << "the CD's music reached the SPU";
}

TEST(DemoRun, PadTurnsAndWalksTheCamera) {
    TempFolder tmp;
    // Left and up held from just before the scene starts: the camera turns
    // left and walks forward.
    const DemoRun run = run_demo(kSceneFrames, {{220, kLeft | kUp}}, {}, tmp.path() / "camera.png");
    ASSERT_TRUE(run.result.ok) << run.result.error;
    expect_golden(tmp.path() / "camera.png", "demo_camera");
    // Not the picture of the run without input.
    const Picture moved = load_png(tmp.path() / "camera.png");
    const Picture still = load_png(KELVANE_SOURCE_DIR "/tests/guest/demo/golden/demo_scene.png");
    EXPECT_NE(moved.rgb, still.rgb);
}

// The same walk from the keyboard: the scripted host holds the default keys
// of left and up, and the pad is assembled from the host every frame through
// the keyboard bindings into the SIO.
TEST(DemoRun, HostKeysTurnAndWalkTheCameraAsThePadDid) {
    TempFolder tmp;
    constexpr int LEFT_ARROW = 80, UP_ARROW = 82;
    RunnerHostStep keys;
    keys.frame = 220;
    keys.keys = {LEFT_ARROW, UP_ARROW};
    const DemoRun run = run_demo(kSceneFrames, {}, {}, tmp.path() / "keys.png", 1, {keys});
    ASSERT_TRUE(run.result.ok) << run.result.error;
    expect_golden(tmp.path() / "keys.png", "demo_camera");
}

// The differential check of the two ways the game's code runs: the normal
// dispatch (the compiled game module, once one is linked in) and the
// interpreter alone (PSX_FORCE_INTERP) give the same picture, TTY and guest
// cycle count.
// The interpreter and the idle skip change how the host gets there, never
// what the guest sees: the same picture, TTY and guest cycles compiled and
// interpreted, with the idle skip on (the runner's default) and off.
TEST(DemoRun, InterpreterAndIdleSkipOffGiveTheSamePictureTtyAndCycles) {
    TempFolder tmp;
    const DemoRun normal = run_demo(kSceneFrames, {}, {}, tmp.path() / "normal.png");
    ASSERT_TRUE(normal.result.ok);
    const Picture a = load_png(tmp.path() / "normal.png");
    ASSERT_FALSE(a.rgb.empty());
    struct Case {
        const char* name;
        bool interpreted;
        bool skip_off;
    };
    const Case cases[] = {
        {"interpreted", true, false},
        {"compiled-noskip", false, true},
        {"interpreted-noskip", true, true},
    };
    for (const Case& c : cases) {
        if (c.interpreted) ::setenv("PSX_FORCE_INTERP", "1", 1);
        if (c.skip_off) ::setenv("PSX_IDLE_SKIP", "0", 1);
        env_cache_reset();
        const fs::path shot = tmp.path() / (std::string(c.name) + ".png");
        const DemoRun other = run_demo(kSceneFrames, {}, {}, shot);
        ::unsetenv("PSX_FORCE_INTERP");
        ::unsetenv("PSX_IDLE_SKIP");
        env_cache_reset();
        ASSERT_TRUE(other.result.ok) << c.name;
        EXPECT_EQ(normal.result.cycles, other.result.cycles) << c.name;
        EXPECT_EQ(normal.tty, other.tty) << c.name;
        const Picture b = load_png(shot);
        EXPECT_TRUE(a.rgb == b.rgb) << c.name;
    }
}

// Geometry correction on from the environment: at twice the native
// resolution the software renderer draws the triangles with the sub-pixel
// positions the shadow followed from the GTE through the game's code,
// compiled and interpreted alike. Native VRAM stays exact.
TEST(DemoRun, GeometryCorrectionDrawsSubpixelVertices) {
    TempFolder tmp;
    const DemoRun plain = run_demo(kSceneFrames, {}, {}, tmp.path() / "plain.png", 2);
    ::setenv("PSX_GEOMETRY_CORRECTION", "1", 1);
    const DemoRun compiled = run_demo(kSceneFrames, {}, {}, tmp.path() / "compiled.png", 2);
    PgxpStats a{};
    pgxp_stats_copy(&a);
    ::setenv("PSX_FORCE_INTERP", "1", 1);
    env_cache_reset();
    const DemoRun interpreted = run_demo(kSceneFrames, {}, {}, tmp.path() / "interpreted.png", 2);
    PgxpStats b{};
    pgxp_stats_copy(&b);
    ::unsetenv("PSX_FORCE_INTERP");
    ::unsetenv("PSX_GEOMETRY_CORRECTION");
    env_cache_reset();
    ASSERT_TRUE(plain.result.ok && compiled.result.ok && interpreted.result.ok);

    EXPECT_GT(a.tri_precise, 0u) << "triangles drawn with every vertex precise";
    EXPECT_EQ(a.tri_native + a.tri_mixed, 0u);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "the same counters both ways";
    EXPECT_EQ(compiled.result.cycles, plain.result.cycles) << "precision costs no guest cycles";
    EXPECT_EQ(compiled.result.cycles, interpreted.result.cycles);
    expect_golden(tmp.path() / "compiled.png", "demo_scene_precise");
    const Picture p = load_png(tmp.path() / "plain.png");
    const Picture pa = load_png(tmp.path() / "compiled.png");
    const Picture pb = load_png(tmp.path() / "interpreted.png");
    ASSERT_FALSE(pa.rgb.empty());
    EXPECT_EQ(pa.width, 640);
    EXPECT_TRUE(pa.rgb == pb.rgb);
    EXPECT_FALSE(pa.rgb == p.rgb) << "the sub-pixel positions move edges";
}

TEST(DemoRun, HighScoreSavedToTheCardIsReadByTheNextRun) {
    TempFolder tmp;
    const fs::path cards = tmp.path() / "cards";
    // START skips the intro (and saves once as the scene begins), up scores
    // a point every frame, and START again saves the high score.
    const DemoRun first = run_demo(250, {{1, kStart}, {205, kUp}, {230, kStart}}, cards, {});
    ASSERT_TRUE(first.result.ok) << first.result.error;
    EXPECT_NE(first.tty.find("demo: no saved high score\n"), std::string::npos) << first.tty;
    const long saved = number_after(first.tty, "demo: high score ");
    ASSERT_GT(saved, 20) << first.tty;
    EXPECT_NE(first.tty.find("demo: high score " + std::to_string(saved) + " saved\n"), std::string::npos)
        << first.tty;
    // The card on disk is a whole 128 KiB image.
    EXPECT_EQ(fs::file_size(cards / "card1.mcd"), 128u * 1024u);

    const DemoRun second = run_demo(200, {{1, kStart}}, cards, {});
    ASSERT_TRUE(second.result.ok) << second.result.error;
    EXPECT_NE(second.tty.find("demo: high score " + std::to_string(saved) + " read from the memory card\n"),
              std::string::npos)
        << second.tty;
}

// Text image guard: the demo's executable side-loaded is the compiled code;
// another program linked at the demo's address and padded past the demo's
// code is refused, runs interpreted, and so prints and draws what its own
// code does (the demo's compiled functions would draw the demo's intro).
TEST(DemoRun, OnlyTheCompiledExecutableArmsTheTextGuard) {
    RunnerConfig demo;
    demo.exe = DEMO_EXE;
    demo.frames = 5;
    const DemoRun own = run_machine(demo);
    ASSERT_TRUE(own.result.ok) << own.result.error;
    EXPECT_NE(own.out.find("kelvane: text image guard armed (0x80010000..0x"), std::string::npos) << own.out;
    EXPECT_NE(own.out.find(", local EXE)\n"), std::string::npos) << own.out;

    TempFolder tmp;
    RunnerConfig cover;
    cover.exe = COVERDEMO_EXE;
    cover.frames = 30;
    cover.shots.push_back({cover.frames, (tmp.path() / "cover.png").string()});
    const DemoRun other = run_machine(cover);
    ASSERT_TRUE(other.result.ok) << other.result.error;
    EXPECT_NE(other.out.find("kelvane: the executable (local EXE) is refused as the game's text: its code is not "
                             "the code the game module was compiled from\n"),
              std::string::npos)
        << other.out;
    EXPECT_NE(other.out.find("kelvane: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) "
                             "\xE2\x80\x94 native text dispatch will be conservative\n"),
              std::string::npos)
        << other.out;
    EXPECT_NE(other.tty.find("coverdemo: its own code ran\n"), std::string::npos) << other.tty;
    // The whole picture is the program's fill colour, to the 5 bits per
    // channel of the frame buffer.
    const Picture shot = load_png(tmp.path() / "cover.png");
    ASSERT_FALSE(shot.rgb.empty());
    const u32 rgb = COVERDEMO_RGB;
    const u8 want[3] = {static_cast<u8>(rgb & 0xF8), static_cast<u8>((rgb >> 8) & 0xF8),
                        static_cast<u8>((rgb >> 16) & 0xF8)};
    size_t other_colour = 0;
    for (size_t i = 0; i < shot.rgb.size(); ++i) other_colour += (shot.rgb[i] & 0xF8) != want[i % 3];
    EXPECT_EQ(other_colour, 0u) << shot.width << "x" << shot.height;
}

}  // namespace
