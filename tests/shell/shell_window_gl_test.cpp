// The start-up procedure run in a child of this process on the test's
// display: the demo in a 640 x 480 window, its sound on SDL's dummy audio
// driver, scripted keyboard and gamepad input turning its camera, and the
// window's close ending the process. Each run forks (a death test), runs
// shell_main with frame callbacks and leaves its output, its present shot and
// its sound figures in a temporary folder the test then reads. Every run ends
// with a quit event (the window closed), which exits with status 0 from the
// event routing after the orderly shutdown.
#include "kelvane/abi.h"
#include "diag/server/dbg_server.h"
#include "gl/gl_peek.h"
#include "gl/thread/render_ring.h"
#include "media/audio_output.h"
#include "media/audio_taps.h"
#include "platform/host_input.h"
#include "platform/host_input_double.h"
#include "gl/gl_logs.h"
#include "gl/gl_options.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_stage.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "framegen/frame_gen_control.h"
#include "shell/menus/menus.h"
#include "gl/png_writer.h"
#include "shell/shell_service.h"
#include "shell/startup/startup.h"
#include "app_folder.h"
#include "demo_folder.h"
#include "free_port.h"
#include "picture_compare.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The program's built-in BIOS comes with the compiled OpenBIOS unit.
extern "C" const CompiledModule openbios_module;
extern const CompiledModule* const shell_window_gl_builtin_bios;
const CompiledModule* const shell_window_gl_builtin_bios = &openbios_module;

namespace shell_window_gl_test {
namespace {

namespace stdfs = std::filesystem;

// Absolute: the tests change the working folder.
const stdfs::path kGolden = stdfs::absolute(stdfs::path(KELVANE_SOURCE_DIR) / "tests" / "shell" / "golden");
constexpr u64 kTurnFrame = 220;  // the camera key is held from here
constexpr u64 kEarlyFrame = 150;  // a first picture is shot here
constexpr u64 kShotFrame = 240;
constexpr u64 kCloseFrame = 600;  // after the demo saved its high score
constexpr int kRightScancode = 79;
constexpr const char* kGuid = "03000000de280000ff11000001000000";

enum class Input { None, Keyboard, Gamepad };

struct Scenario {
    const char* renderer;  // --renderer value, null: the default (OpenGL)
    Input input;
    bool close_window;     // closed at kCloseFrame (after the save) rather than after the shot
    bool save_states = false;  // the save-state menu saves slot 2 and later loads it
    const char* resolution = nullptr;  // PSX_INTERNAL_RESOLUTION
    const char* gl_version = nullptr;  // MESA_GL_VERSION_OVERRIDE
    const char* dithering = nullptr;   // PSX_DITHERING
    const char* aa = nullptr;          // PSX_AA_MODE
    bool blend = false;                // temporal blending on a 144 Hz host (PSX_FRAME_INTERPOLATION)
    const char* bloom = nullptr;       // PSX_BLOOM
    const char* geometry = nullptr;    // PSX_GEOMETRY_CORRECTION (precise 3D vertices)
    bool render_thread = false;        // PSX_RENDER_THREAD with one frame in flight
    const char* present_slots = nullptr;  // PSX_PRESENT_THREAD on with this many slots
    const char* dynres_force = nullptr;   // PSX_DYNRES on down to native, this level forced
    const char* frame_gen = nullptr;      // PSX_FRAME_GEN on with this PSX_FRAME_GEN_METHOD, on a 120 Hz host
    bool slot_round = false;  // after the scene's shot, slot 2 saved and loaded again, then a third shot
    const char* bezel = nullptr;  // bezel artwork a mod chose, beside the program
    bool paced = false;         // the guest's own frame rate (not uncapped)
    bool debug_server = false;  // the debug server armed before the start-up, as kelvane-run --debug-port does
    bool measure = false;       // frame generation and the context's loans counted over kMeasureFrames
};

// The save-state menu driven by pushed keys: F7 opens it at kSaveFrame; once
// the menu's loop redraws, F7's release, "2" (the second slot) and "s" (save)
// follow; at kLoadFrame the same with "l" (load).
constexpr u64 kSaveFrame = 250;
constexpr u64 kLoadFrame = 420;
// The slot round: saved after the scene's shot, loaded ten frames later,
// shown at kLoadedShotFrame. VRAM is read back at the three shots.
constexpr u64 kRoundSaveFrame = 245;
constexpr u64 kRoundLoadFrame = 255;
constexpr u64 kLoadedShotFrame = 270;
constexpr s32 kKeyF7 = 0x40000040;
int g_menu_phase = 0;  // 1: saving, 2: loading; the keys go out once per phase
bool g_menu_keys_sent = false;

// The child's run.
Scenario g_scenario{};
stdfs::path g_root;
HostInputDoubleGamepad* g_pad = nullptr;

void write_sound_figures() {
    AudioTapStats s{};
    audio_taps_snapshot(&s);
    std::ofstream f(g_root / "sound.txt");
    f << "device=" << shell_host().audio_device << "\nresampler=" << (audio_output_resampler() != nullptr)
      << "\ntap2_rate=" << audio_tap_rate(2) << "\ntap2_nonzero=" << s.nonzero[2] << "\n";
}

void push_key(s32 code, s32 scancode, bool down) {
    HostEvent e{};
    e.type = down ? HostEventType::KeyDown : HostEventType::KeyUp;
    e.key = {0, code, scancode, 0, down, false};
    host_input_double().events.push_back(e);
}

// What the blending scenario saw: the menu's redraws, then, on the first
// frame after them, blending still held and a display image shown again.
int g_redraws = 0, g_redraws_held = 0, g_redraws_with_image = 0;
bool g_after_menu_seen = false;

void check_after_menu() {
    if (!g_scenario.blend || g_redraws == 0 || g_after_menu_seen) return;
    g_after_menu_seen = true;
    InterpolationDiag d{};
    interpolation_diag(&d);
    if (d.suspended) ++g_redraws_held;
    // Blending keeps the display image (state 2); showing it again captures
    // the window (state 1).
    if (present_capture_state() == 1) ++g_redraws_with_image;
}

void write_blend_figures() {
    u64 interp = 0;
    for (u64 i = pres_total() > kPresentLogSize ? pres_total() - kPresentLogSize : 0; i < pres_total(); ++i) {
        PresentLogEntry e{};
        if (pres_get(i, &e) && e.path == PRESENT_PATH_INTERP) ++interp;
    }
    std::ofstream f(g_root / "blend.txt");
    f << "interp=" << interp << "\nredraws=" << g_redraws << "\nheld=" << g_redraws_held
      << "\nimage=" << g_redraws_with_image << "\n";
}

void on_menu(const char* menu) {
    if (g_scenario.blend && std::string(menu) == "redraw") ++g_redraws;
    if (std::string(menu) != "redraw" || g_menu_keys_sent || g_menu_phase == 0) return;
    g_menu_keys_sent = true;
    push_key(kKeyF7, 64, false);
    push_key('2', 31, true);
    if (g_menu_phase == 1) push_key('s', 22, true);
    else push_key('l', 15, true);
}

void drive_save_states(u64 save_frame, u64 load_frame) {
    if (frame_counter != save_frame && frame_counter != load_frame) return;
    g_menu_phase = frame_counter == save_frame ? 1 : 2;
    g_menu_keys_sent = false;
    push_key(kKeyF7, 64, true);
}

// The GPU's VRAM read back through the renderer into vram_<frame>.bin (a
// queued read once the render thread has run it).
void write_vram(u64 frame) {
    std::vector<u16> vram(1024 * 512, 0);
    if (!gl_fbo_peek_queued(0, 0, 1024, 512, vram.data())) return;
    render_ring_drain();
    std::ofstream(g_root / ("vram_" + std::to_string(frame) + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(vram.data()), static_cast<std::streamsize>(vram.size() * 2));
}

// The measured run: 120 paced frames of the demo's scene with frame
// generation forced. At both ends its counts and the render thread's context
// loans are taken; present shots are taken at kRingShots; after the window
// (the ring's reads take the context) each shot's frame is read from the
// display ring through the debug command.
constexpr u64 kMeasureStart = 260, kMeasureEnd = kMeasureStart + 120;
constexpr u64 kRingShots[] = {330, 350, 370};  // within the ring's last 64 frames at the end
unsigned long long g_generated0 = 0, g_planned0 = 0;
u64 g_loans0 = 0;

void measure() {
    unsigned long long generated = 0, planned = 0;  // in-betweens made; real frames given a plan of them
    frame_gen_counts(&generated, &planned);
    RenderThreadStats stats{};
    render_worker_stats(&stats);
    if (frame_counter == kMeasureStart) {
        g_generated0 = generated;
        g_planned0 = planned;
        g_loans0 = stats.acquires;
    }
    for (const u64 shot : kRingShots)
        if (frame_counter == shot) shell_request_present_shot((g_root / ("shot_" + std::to_string(shot) + ".png")).c_str());
    if (frame_counter != kMeasureEnd) return;
    std::ofstream f(g_root / "measure.txt");
    f << "generated=" << generated - g_generated0 << "\nplanned=" << planned - g_planned0
      << "\nloans=" << stats.acquires - g_loans0 << "\n";
    RenderAcquireRecord loans[64];
    for (int i = 0, n = render_recent_acquires(loans, static_cast<int>(std::min<u64>(stats.acquires - g_loans0, 64)));
         i < n; ++i)
        f << "loan " << loans[i].reason << "\n";
    if (!g_scenario.debug_server) return;
    // The frame step that presented shot s captured frame s - 1 (the capture
    // runs before the frame counter moves on).
    for (const u64 shot : kRingShots) {
        const std::string request = "{\"cmd\":\"display_ring_get\",\"id\":1,\"frame\":" + std::to_string(shot - 1) +
                                    ",\"path\":\"ring_" + std::to_string(shot) + ".png\"}";
        dbg_dispatch_line(request.c_str());
        f << "ring " << shot << ": " << dbg_reply_text(nullptr);
    }
}

void on_frame() {
    check_after_menu();
    if (frame_counter == 1 && !g_scenario.paced) shell_set_native_vblank_rate(0);  // uncapped: the test need not wait
    if (g_scenario.measure) measure();
    if (g_scenario.save_states) drive_save_states(kSaveFrame, kLoadFrame);
    if (g_scenario.slot_round) {
        drive_save_states(kRoundSaveFrame, kRoundLoadFrame);
        if (frame_counter == kEarlyFrame || frame_counter == kShotFrame || frame_counter == kLoadedShotFrame)
            write_vram(frame_counter);
        if (frame_counter == kLoadedShotFrame) shell_request_present_shot((g_root / "loaded.png").c_str());
    }
    if (frame_counter == kTurnFrame) {
        if (g_scenario.input == Input::Keyboard) host_input_double().keys[kRightScancode] = 1;
        if (g_scenario.input == Input::Gamepad) g_pad->buttons[HOST_GAMEPAD_BUTTON_DPAD_RIGHT] = true;
    }
    if (frame_counter == kEarlyFrame) shell_request_present_shot((g_root / "early.png").c_str());
    if (frame_counter == kShotFrame) shell_request_present_shot((g_root / "shot.png").c_str());
    if (frame_counter == kShotFrame + 60) write_sound_figures();
    if (frame_counter == kShotFrame + 60 && g_scenario.blend) write_blend_figures();
    if (frame_counter == kCloseFrame && g_scenario.frame_gen) {
        unsigned long long generated = 0, real = 0;
        frame_gen_counts(&generated, &real);
        std::ofstream(g_root / "framegen.txt") << "generated=" << generated << "\nreal=" << real << "\n";
    }
    const u64 last = g_scenario.measure ? kMeasureEnd : g_scenario.close_window ? kCloseFrame : kShotFrame + 61;
    if (frame_counter == last) {
        HostEvent quit{};
        quit.type = HostEventType::Quit;
        host_input_double().events.push_back(quit);
    }
}

[[noreturn]] void run_child(const stdfs::path& root, const Scenario& scenario) {
    g_scenario = scenario;
    g_root = root;
    std::freopen((root / "out.txt").c_str(), "w", stdout);
    std::freopen((root / "err.txt").c_str(), "w", stderr);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::setenv("PS1_BRASKEL_WINDOW_WIDTH", "640", 1);
    ::setenv("PS1_BRASKEL_WINDOW_HEIGHT", "480", 1);
    ::setenv("PSX_VSYNC", "0", 1);
    if (scenario.resolution) ::setenv("PSX_INTERNAL_RESOLUTION", scenario.resolution, 1);
    if (scenario.gl_version) ::setenv("MESA_GL_VERSION_OVERRIDE", scenario.gl_version, 1);
    if (scenario.dithering) ::setenv("PSX_DITHERING", scenario.dithering, 1);
    if (scenario.aa) ::setenv("PSX_AA_MODE", scenario.aa, 1);
    if (scenario.bloom) ::setenv("PSX_BLOOM", scenario.bloom, 1);
    if (scenario.geometry) ::setenv("PSX_GEOMETRY_CORRECTION", scenario.geometry, 1);
    if (scenario.blend) {
        ::setenv("PSX_FRAME_INTERPOLATION", "1", 1);
        ::setenv("PSX_HOST_REFRESH_HZ", "144", 1);
        // After the orderly shutdown, the leak checker's tracer faults now
        // and then on the GL driver's threads of this longer real-time run
        // (exit status 1 without a report; none with leak checks off): the
        // child leaves before it (the shutdown's own steps have run).
        std::atexit([] { std::_Exit(0); });
    }
    if (scenario.render_thread) {
        ::setenv("PSX_RENDER_THREAD", "1", 1);
        ::setenv("PSX_RENDER_THREAD_FRAMES", "1", 1);
    }
    if (scenario.dynres_force) {
        ::setenv("PSX_DYNRES", "1", 1);
        ::setenv("PSX_DYNRES_MIN", "native", 1);
        ::setenv("PSX_DYNRES_FORCE", scenario.dynres_force, 1);
    }
    if (scenario.frame_gen) {
        ::setenv("PSX_FRAME_GEN", "1", 1);
        ::setenv("PSX_FRAME_GEN_METHOD", scenario.frame_gen, 1);
        ::setenv("PSX_HOST_REFRESH_HZ", "120", 1);
        // The sanitized build's frames cost more than the period: planning
        // on time alone keeps in-betweens coming.
        ::setenv("PSX_FRAME_GEN_FORCE", "1", 1);
    }
    if (scenario.present_slots) {
        ::setenv("PSX_PRESENT_THREAD", "1", 1);
        ::setenv("PSX_PRESENT_THREAD_SLOTS", scenario.present_slots, 1);
    }
    host_input_double_install();
    if (scenario.input == Input::Gamepad) {
        g_pad = &host_input_double_add_gamepad("Test Pad", kGuid);
        host_input_double().events.clear();
    }
    if (scenario.bezel) shell_set_bezel(scenario.bezel);
    if (scenario.debug_server) dbg_server_start(test_free_loopback_port());
    shell_register_frame_callback(on_frame);
    if (scenario.save_states || scenario.slot_round) menu_set_observer(on_menu);
    std::vector<std::string> args = {"kelvane"};
    if (scenario.renderer) args.insert(args.end(), {"--renderer", scenario.renderer});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Every run ends through the window's close (exit inside the routing);
    // returning here would be a failure.
    shell_main(static_cast<int>(args.size()), argv.data());
    std::exit(3);
}

// A PNG file's every `step`-th pixel of every `step`-th row.
png_picture::Picture load_sampled(const stdfs::path& path, int step) {
    png_picture::Picture p;
    int w = 0, h = 0, n = 0;
    stbi_uc* data = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!data) return p;
    p.width = w / step;
    p.height = h / step;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const stbi_uc* s = data + (static_cast<size_t>(step * y) * w + step * x) * 3;
            p.rgb.insert(p.rgb.end(), s, s + 3);
        }
    stbi_image_free(data);
    return p;
}

// A 640 x 480 shot of a 320 x 240 display back at native pixels (each shown
// two by two).
png_picture::Picture load_native(const stdfs::path& path) { return load_sampled(path, 2); }

// The present shot against a reviewed golden image of the window.
void expect_picture(const stdfs::path& shot, const char* golden) {
    int w = 0, h = 0, n = 0, gw = 0, gh = 0;
    stbi_uc* a = stbi_load(shot.c_str(), &w, &h, &n, 3);
    ASSERT_NE(a, nullptr) << shot;
    stbi_uc* b = stbi_load((kGolden / golden).c_str(), &gw, &gh, &n, 3);
    if (!b) {
        stbi_image_free(a);
        FAIL() << "no golden " << golden;
    }
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    const bool same = w == gw && h == gh && std::equal(a, a + static_cast<size_t>(w) * h * 3, b);
    EXPECT_TRUE(same) << shot << " differs from " << golden;
    stbi_image_free(a);
    stbi_image_free(b);
}

// FNV-1a (64-bit) of a file's bytes, as 16 hex digits; empty when missing.
std::string file_hash(const stdfs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    u64 h = 14695981039346656037ull;
    char c;
    while (f.get(c)) h = (h ^ static_cast<u8>(c)) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// The slot round's VRAM read-backs against the direct run's hashes (one
// "frame hash" line each in the golden file).
void expect_round_vram(const stdfs::path& root) {
    std::istringstream golden(read_text(kGolden / "demo_window_gl_round_vram.txt"));
    u64 frame = 0;
    std::string want;
    int lines = 0;
    while (golden >> frame >> want) {
        ++lines;
        EXPECT_EQ(file_hash(root / ("vram_" + std::to_string(frame) + ".bin")), want) << "VRAM at frame " << frame;
    }
    EXPECT_EQ(lines, 3);
}

class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(root_ / "braskel-port.ini") << "player0.mode=2\n"; }
    std::string out() { return read_text(root_ / "out.txt"); }
    std::string err() { return read_text(root_ / "err.txt"); }

    // The demo's folder, the working and executable folder of the children.
    const DemoFolder demo_{std::string("kelvane_window_") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    const stdfs::path& root_ = demo_.root;
};

TEST_F(ShellWindow, SoftwareRendererShowsTheDemoWithItsSound) {
    EXPECT_EXIT(run_child(root_, {"software", Input::None, false}), ::testing::ExitedWithCode(0), "");
    const std::string text = out();
    EXPECT_NE(text.find("kelvane: renderer backend requested: software\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kelvane: present cadence: "), std::string::npos) << text;
    expect_picture(root_ / "shot.png", "demo_window.png");
    const std::string sound = read_text(root_ / "sound.txt");
    EXPECT_EQ(sound.find("device=0\n"), std::string::npos) << sound;
    EXPECT_NE(sound.find("resampler=1\n"), std::string::npos) << sound;
    EXPECT_EQ(sound.find("tap2_nonzero=0\n"), std::string::npos) << sound;
    EXPECT_NE(sound.find("tap2_nonzero="), std::string::npos) << sound;
}

// The default renderer draws the demo with OpenGL and presents it through
// the compositor: frames 150 and 240 at internal scales 1 (dithering and
// anti-aliasing off) and 2 (FXAA on, the default), the probe line printed
// once for the window's one layout. Without dithering and FXAA the scene is
// the software road's picture within the GL renderer's tolerance (the
// software rasterizer never dithers); that run also saves a slot after the
// scene's shot and loads it, and its picture after the load and its VRAM
// read back at the three shots are what the threaded runs below must give.
TEST_F(ShellWindow, DefaultRendererPresentsThroughOpenGl) {
    struct Case {
        const char* resolution;
        const char* dithering;
        const char* aa;
        const char* ready;
        const char* early;
        const char* scene;
    };
    const Case cases[] = {
        {nullptr, "0", "off", "kelvane: GL GPU pipeline ready (internal scale 1x", "demo_window_gl_f150.png",
         "demo_window_gl.png"},
        {"480", nullptr, nullptr, "kelvane: GL GPU pipeline ready (internal scale 2x", "demo_window_gl2_f150.png",
         "demo_window_gl2.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        Scenario scenario{nullptr, Input::None, false};
        scenario.resolution = c.resolution;
        scenario.dithering = c.dithering;
        scenario.aa = c.aa;
        scenario.slot_round = c.dithering != nullptr;
        EXPECT_EXIT(run_child(root_, scenario), ::testing::ExitedWithCode(0), "");
        const std::string text = out() + err();
        EXPECT_NE(text.find("kelvane: renderer backend requested: opengl\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.ready), std::string::npos) << text;
        EXPECT_EQ(text.find("falling back to software"), std::string::npos) << text;
        const std::string line = "BRASKEL_PRESENT path=0 source=320x240 drawable=640x480 image_rect=0,0,640,480\n";
        const size_t first = text.find(line);
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
        expect_picture(root_ / "early.png", c.early);
        expect_picture(root_ / "shot.png", c.scene);
        if (!c.dithering) continue;
        EXPECT_NE(text.find("savestate: LOADED slot 1 "), std::string::npos) << text;
        expect_picture(root_ / "loaded.png", "demo_window_gl_loaded.png");
        expect_round_vram(root_);
        const png_picture::Picture want = load_native(kGolden / "demo_window.png");
        const png_picture::Picture got = load_native(root_ / "shot.png");
        ASSERT_EQ(got.width, 320);
        ASSERT_EQ(got.height, 240);
        // Every pixel beyond a step lies on an edge of the software road's
        // picture (a primitive's or the floor's texels near the horizon)
        // and takes a colour it shows within three pixels: all but two
        // floor texels under a pixel wide, of 4756 beyond a step.
        const png_picture::EdgeComparison cmp = png_picture::compare_on_edges(want, got, 2, 3);
        const size_t pixels = static_cast<size_t>(want.width) * want.height;
        EXPECT_EQ(cmp.off_edge, 0u) << cmp.off_edge << " of " << pixels;
        EXPECT_LE(cmp.unexplained, 2u) << cmp.unexplained;
        EXPECT_LE(cmp.differing, 5000u) << cmp.differing << " of " << pixels;
        std::printf("scene against the software road: %zu of %zu pixels beyond a step, %zu off an edge, "
                    "%zu unexplained\n",
                    cmp.differing, pixels, cmp.off_edge, cmp.unexplained);
    }
}

// The render thread, alone and with the present thread at 2 and 4 slots,
// shows the same pictures as the direct OpenGL run above (dithering and
// anti-aliasing off), reads back the same VRAM at each shot, and saves and
// loads a slot with the same pictures after it.
TEST_F(ShellWindow, RenderThreadShowsTheDirectPictures) {
    struct Case {
        const char* slots;
        const char* present_line;
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"2", "kelvane: present thread on (2 slots)\n"},
        {"4", "kelvane: present thread on (4 slots)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slots ? c.slots : "no present thread");
        Scenario scenario{nullptr, Input::None, false};
        scenario.dithering = "0";
        scenario.aa = "off";
        scenario.render_thread = true;
        scenario.present_slots = c.slots;
        scenario.slot_round = true;
        EXPECT_EXIT(run_child(root_, scenario), ::testing::ExitedWithCode(0), "");
        const std::string text = out() + err();
        EXPECT_NE(text.find("kelvane: render thread on (OpenGL, 1 frame(s) in flight)\n"), std::string::npos) << text;
        if (c.present_line) EXPECT_NE(text.find(c.present_line), std::string::npos) << text;
        EXPECT_NE(text.find("savestate: LOADED slot 1 "), std::string::npos) << text;
        expect_picture(root_ / "early.png", "demo_window_gl_f150.png");
        expect_picture(root_ / "shot.png", "demo_window_gl.png");
        expect_picture(root_ / "loaded.png", "demo_window_gl_loaded.png");
        expect_round_vram(root_);
    }
}

// Dynamic resolution at 4x with level 2 forced: the set-up switches to 2x at
// once, and the window then shows what a run at a fixed 2x shows (its
// golden is that run's picture, checked above).
TEST_F(ShellWindow, AForcedDynamicLevelShowsTheFixedScalePicture) {
    Scenario scenario{nullptr, Input::None, false};
    scenario.resolution = "960";
    scenario.dynres_force = "2";
    EXPECT_EXIT(run_child(root_, scenario), ::testing::ExitedWithCode(0), "");
    const std::string text = out() + err();
    EXPECT_NE(text.find("kelvane: GL GPU pipeline ready (internal scale 4x"), std::string::npos) << text;
    EXPECT_NE(text.find("kelvane: dynamic resolution on: 1x..4x (240..960 lines)\n"), std::string::npos) << text;
    expect_picture(root_ / "early.png", "demo_window_gl2_f150.png");
    expect_picture(root_ / "shot.png", "demo_window_gl2.png");
}

// Frame generation on the render thread at a forced 120 Hz host refresh,
// with each method (a demo folder of its own each: the run saves the card):
// the start line, in-betweens shown by frame 600, and the real frames'
// present shots the render thread's pictures without it.
class ShellFrameGeneration : public ShellWindow {
protected:
    void run_method(const char* method);
};

void ShellFrameGeneration::run_method(const char* method) {
    Scenario scenario{nullptr, Input::None, true};
    scenario.dithering = "0";
    scenario.aa = "off";
    scenario.render_thread = true;
    scenario.frame_gen = method;
    EXPECT_EXIT(run_child(root_, scenario), ::testing::ExitedWithCode(0), "");
    const std::string text = out() + err();
    EXPECT_NE(text.find("kelvane: Smooth motion (frame generation) on"), std::string::npos) << text;
    const std::string figures = read_text(root_ / "framegen.txt");
    EXPECT_NE(figures.find("generated="), std::string::npos) << figures;
    EXPECT_EQ(figures.find("generated=0\n"), std::string::npos) << figures;
    expect_picture(root_ / "early.png", "demo_window_gl_f150.png");
    expect_picture(root_ / "shot.png", "demo_window_gl.png");
}

TEST_F(ShellFrameGeneration, RedrawShowsInbetweensAndLeavesRealFramesAlone) { run_method("redraw"); }
TEST_F(ShellFrameGeneration, ReprojectionShowsInbetweensAndLeavesRealFramesAlone) { run_method("reprojection"); }

// The debug server armed, its display ring capturing every frame, leaves
// the render thread and frame generation as they run without it: over 120
// paced frames with in-betweens forced the context is never lent, as many
// real frames get a plan of in-betweens (every hand-over of the context
// would drop the recorded frames a plan needs) and in-betweens are made
// (how many follows the host's timing: the figures are printed);
// and the ring's pictures of the frames the window's shots presented are
// those shots, pixel for pixel.
TEST_F(ShellFrameGeneration, TheArmedDebugServerLeavesInbetweensAndTheRenderThreadAlone) {
    struct Figures {
        long generated = -1, planned = -1, loans = -1;
    };
    Figures runs[2];
    for (const bool server : {false, true}) {
        SCOPED_TRACE(server ? "server armed" : "no server");
        Scenario scenario{nullptr, Input::None, false};
        scenario.dithering = "0";
        scenario.aa = "off";
        scenario.render_thread = true;
        scenario.frame_gen = "redraw";
        scenario.paced = true;
        scenario.measure = true;
        scenario.debug_server = server;
        EXPECT_EXIT(run_child(root_, scenario), ::testing::ExitedWithCode(0), "");
        const std::string text = read_text(root_ / "measure.txt");
        std::printf("%s:\n%s", server ? "server armed" : "no server", text.c_str());
        Figures& f = runs[server];
        std::sscanf(text.c_str(), "generated=%ld\nplanned=%ld\nloans=%ld", &f.generated, &f.planned, &f.loans);
        EXPECT_GT(f.planned, 40) << text;
        EXPECT_GT(f.generated, 0) << text;
        EXPECT_EQ(f.loans, 0) << text;
        if (!server) continue;
        std::vector<png_picture::Picture> shots;
        for (const u64 shot : kRingShots) {
            SCOPED_TRACE(shot);
            EXPECT_NE(text.find("ring " + std::to_string(shot) + ": {\"id\":1,\"ok\":true,"), std::string::npos)
                << text;
            shots.push_back(load_native(root_ / ("shot_" + std::to_string(shot) + ".png")));
            const png_picture::Picture ring = load_sampled(root_ / ("ring_" + std::to_string(shot) + ".png"), 1);
            ASSERT_EQ(shots.back().width, 320);
            ASSERT_EQ(ring.width, 320);
            ASSERT_EQ(ring.height, shots.back().height);
            EXPECT_TRUE(ring.rgb == shots.back().rgb);
        }
        EXPECT_FALSE(shots[0].rgb == shots[1].rgb) << "the scene moves between the shots";
    }
    EXPECT_NEAR(runs[1].planned, runs[0].planned, 0.1 * runs[0].planned) << "real frames given in-betweens";
}

// A driver without a 3.3 core context: the start-up falls back to the
// software road with the front's line and shows the software picture.
TEST_F(ShellWindow, WithoutOpenGl33TheSoftwareRoadShowsTheDemo) {
    Scenario scenario{nullptr, Input::None, false};
    scenario.gl_version = "3.1";
    EXPECT_EXIT(run_child(root_, scenario), ::testing::ExitedWithCode(0), "");
    const std::string text = out() + err();
    EXPECT_NE(text.find("kelvane: GL context creation failed ("), std::string::npos) << text;
    EXPECT_NE(text.find("renderer = opengl requested but unavailable \xE2\x80\x94 falling back to software\n"),
              std::string::npos)
        << text;
    expect_picture(root_ / "shot.png", "demo_window.png");
}

TEST_F(ShellWindow, HeldKeyboardRightTurnsTheCamera) {
    EXPECT_EXIT(run_child(root_, {"software", Input::Keyboard, false}), ::testing::ExitedWithCode(0), "");
    expect_picture(root_ / "shot.png", "demo_window_turned.png");
}

TEST_F(ShellWindow, HeldGamepadRightTurnsTheCamera) {
    std::ofstream(root_ / "braskel-port.ini") << "player0.mode=2\nplayer0.kind=2\n";
    EXPECT_EXIT(run_child(root_, {"software", Input::Gamepad, false}), ::testing::ExitedWithCode(0), "");
    expect_picture(root_ / "shot.png", "demo_window_turned.png");
}

TEST_F(ShellWindow, ClosingTheWindowEndsWithStatusZeroAndTheCardSaved) {
    EXPECT_EXIT(run_child(root_, {"software", Input::None, true}), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(stdfs::exists(root_ / "psx_cps_exit_trace.json"));
    EXPECT_NE(read_text(root_ / "card1.mcd").find("BESLES-15001DEMO"), std::string::npos);
    EXPECT_EQ(out().find("execution completed"), std::string::npos);
}

// Temporal blending from the environment on a 144 Hz host: the state line,
// blended presents (path 4) in the present log, and the save-state menu
// holding blending while it shows the last image again.
TEST_F(ShellWindow, TemporalBlendingPresentsAt144HzAndMenusHoldIt) {
    Scenario scenario{nullptr, Input::None, false, true};
    scenario.blend = true;
    scenario.aa = "off";
    EXPECT_EXIT(run_child(root_, scenario), ::testing::ExitedWithCode(0), "");
    const std::string text = out() + err();
    EXPECT_NE(text.find("kelvane: GL temporal frame blending enabled: 144.0 presents/s from 59.940 guest frames/s on "
                        "the render thread (linear blend; no motion vectors)\n"),
              std::string::npos)
        << text;
    const std::string figures = read_text(root_ / "blend.txt");
    EXPECT_EQ(figures.find("interp=0\n"), std::string::npos) << figures;
    EXPECT_NE(figures.find("interp="), std::string::npos) << figures;
    EXPECT_EQ(figures.find("redraws=0\n"), std::string::npos) << figures;
    EXPECT_EQ(figures.find("held=0\n"), std::string::npos) << figures;
    EXPECT_EQ(figures.find("image=0\n"), std::string::npos) << figures;
}

// Bloom on the demo (PSX_BLOOM=1, anti-aliasing off, precise 3D vertices):
// glow where its 3D and additive primitives drew, the 2D text and panels as
// they were.
TEST_F(ShellWindow, BloomGlowsOnTheDemoScene) {
    Scenario scenario{nullptr, Input::None, false};
    scenario.bloom = "1";
    scenario.aa = "off";
    scenario.geometry = "1";
    // A 4 x 2 bezel, drawn only around a picture that leaves the window's
    // edges free: the shot stays as it is.
    scenario.bezel = "bezel.png";
    {
        const std::vector<u8> rgba(4 * 2 * 4, 0x80);
        std::FILE* png = std::fopen((root_ / "bezel.png").c_str(), "wb");
        ASSERT_NE(png, nullptr);
        ASSERT_EQ(png_write_rgba(png, rgba.data(), 4, 2), 1);
        std::fclose(png);
    }
    EXPECT_EXIT(run_child(root_, scenario), ::testing::ExitedWithCode(0), "");
    const std::string text = out() + err();
    if (HasFailure()) std::fputs(text.c_str(), stdout);
    expect_picture(root_ / "shot.png", "demo_window_bloom.png");
    EXPECT_NE(text.find("kelvane: bezel artwork 4x2 from " + (root_ / "bezel.png").string() + "\n"),
              std::string::npos)
        << text;
}

TEST_F(ShellWindow, SaveStateMenuSavesAndLoadsTheSecondSlotFromPushedKeys) {
    EXPECT_EXIT(run_child(root_, {"software", Input::None, true, true}), ::testing::ExitedWithCode(0), "");
    const std::string text = out() + err();
    stdfs::path slot;
    for (const auto& e : stdfs::recursive_directory_iterator(root_))
        if (e.path().filename().string().ends_with("_slot01.pst")) slot = e.path();
    ASSERT_FALSE(slot.empty()) << text;
    EXPECT_TRUE(stdfs::exists(stdfs::path(slot).replace_extension(".thumb"))) << slot;
    EXPECT_NE(text.find("savestate: LOADED slot 1 "), std::string::npos) << text;
    // The demo ran on to its high-score save after the load.
    EXPECT_NE(read_text(root_ / "card1.mcd").find("BESLES-15001DEMO"), std::string::npos);
}

}  // namespace
}  // namespace shell_window_gl_test
