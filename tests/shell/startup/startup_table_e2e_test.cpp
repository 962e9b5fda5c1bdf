// Every value the start-up reads reaches what it sets. Each row writes one
// value into the demo's game.toml, settings.toml or braskel-port.ini beside
// the program, or sets one environment switch, then runs the program's own
// start-up (shell_main, headless) in a child process of its own and reads the
// consumer's state at the first frame, or the line the start-up printed.
#include "config/env_switch.h"
#include "core/cpu/run_loop.h"
#include "core/interp/site_hooks.h"
#include "core/pgxp/pgxp.h"
#include "core/gte/gte_geom.h"
#include "gl/gl_options.h"
#include "gl/raster/gl_pgxp.h"
#include "gpu/display.h"
#include "gpu/ws.h"
#include "input/gamepad_slots.h"
#include "input/host_keymap.h"
#include "media/spu_shadow.h"
#include "modules/datashard/datashard.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/present/present.h"
#include "shell/shell_service.h"
#include "shell/startup/startup.h"
#include "tests/shell/demo_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace startup_table_e2e_test {
namespace {

namespace stdfs = std::filesystem;

constexpr int kHostActionRewind = 5;
constexpr int kHostActionScanlines = 7;

std::string text_of(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string fmt(const char* format, double a, double b = 0.0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// One value: where it is written, what it says there, and how its consumer
// is read once the start-up has run.
struct Row {
    const char* name;
    const char* game_toml = "";      // appended to the demo's game.toml
    const char* settings_toml = "";  // settings.toml beside the program
    const char* port_file = "";      // braskel-port.ini beside the program
    const char* config_ini = "";     // config.ini (host keys) beside the program
    std::vector<std::pair<const char*, const char*>> env;
    std::function<std::string()> probe;  // read at the first frame; empty: none
    std::string expected_probe;
    std::string expected_line;  // printed by the start-up; empty: none
    std::string absent_line;    // never printed; empty: none
};

const Row kRows[] = {
    {"DescriptionCpuModeTracksTheCpu", "[video]\ngeometry_correction = true\npgxp_cpu_mode = true\n", "", "", "", {},
     [] { return fmt("cpu=%.0f", pgxp_cpu_mode()); }, "cpu=1",
     "BRASKEL_PRECISION geometry=1 perspective=0 cpu_tracking=1 culling=0\n"},
    {"DescriptionTolerance", "[video]\ngeometry_correction = true\npgxp_tolerance = 0.25\n", "", "", "", {},
     [] { return fmt("tolerance=%.2f", pgxp_tolerance()); }, "tolerance=0.25", ""},
    {"DescriptionPositionFallbackFeedsTheScreenPositionCache",
     "[video]\ngeometry_correction = true\npgxp_position_fallback = true\n", "", "", "", {},
     [] { return fmt("fallback=%.0f cache=%.0f", pgxp_position_fallback(), gte_geom_enabled()); },
     "fallback=1 cache=1", ""},
    {"DescriptionPreserveProjection", "[video]\ngeometry_correction = true\npgxp_preserve_projection = true\n", "",
     "", "", {}, [] { return fmt("preserve=%.0f", pgxp_preserve_projection()); }, "preserve=1", ""},
    {"DescriptionModOnlyWithoutAModLeavesGeometryOff", "[video]\ngeometry_correction = true\npgxp_mod_only = true\n",
     "", "", "", {}, [] { return fmt("geometry=%.0f", gte_geom_enabled()); }, "geometry=0",
     "BRASKEL_PRECISION geometry=0 perspective=0 cpu_tracking=0 culling=0\n"},
    {"SettingsScreenColourModel", "", "[video]\ncrt_filter = \"composite\"\n", "", "", {},
     [] { return fmt("mode=%.0f", gpu_screen_mode()); }, "mode=2", "kelvane: screen-colour model composite\n"},
    {"DescriptionScanlines", "[video]\nscanlines = true\nscanline_strength = 0.25\n", "", "", "", {},
     [] {
         float strength = 0.0f;
         const int on = shell_scanlines(&strength);
         return fmt("on=%.0f strength=%.2f", on, strength);
     },
     "on=1 strength=0.25", ""},
    {"SettingsScanlines", "", "[video]\nscanlines = true\nscanline_strength = 0.75\n", "", "", {},
     [] {
         float strength = 0.0f;
         const int on = shell_scanlines(&strength);
         return fmt("on=%.0f strength=%.2f", on, strength);
     },
     "on=1 strength=0.75", ""},
    {"EnvironmentScanlines", "", "", "", "", {{"PSX_SCANLINES", "1"}, {"PSX_SCANLINE_STRENGTH", "0.6"}},
     [] {
         float strength = 0.0f;
         const int on = shell_scanlines(&strength);
         return fmt("on=%.0f strength=%.2f", on, strength);
     },
     "on=1 strength=0.60", ""},
    {"DescriptionFrameGenerationMethod", "[video]\nframe_generation_method = \"reprojection\"\n", "", "", "", {},
     [] { return fmt("method=%.0f", frame_config().frame_generation_method); }, "method=1", ""},
    {"EnvironmentFrameGenerationMethod", "", "", "", "", {{"PSX_FRAME_GEN_METHOD", "reprojection"}},
     [] { return fmt("method=%.0f", frame_config().frame_generation_method); }, "method=1", ""},
    {"EnvironmentPgxpDepth", "", "", "", "", {{"PSX_PGXP_DEPTH", "1"}},
     [] { return fmt("depth=%.0f", get_pgxp_depth()); }, "depth=1", ""},
    {"PortFileColour", "", "", "color=1\n", "", {},
     [] { return fmt("colour=%.0f", get_pgxp_color_perspective()); }, "colour=1", ""},
    {"EnvironmentSeam", "", "", "", "", {{"PSX_PGXP_SEAM", "2"}}, [] { return fmt("seam=%.0f", get_pgxp_seam()); },
     "seam=2", ""},
    {"PortFileTextureLod", "", "", "lod=1\n", "", {}, [] { return fmt("lod=%.0f", get_texture_lod()); }, "lod=1",
     ""},
    {"PortFileAnisotropy", "", "", "aniso=8\n", "", {}, [] { return fmt("aniso=%.0f", get_texture_aniso()); },
     "aniso=8", ""},
    {"EnvironmentAccurateBlendingOff", "", "", "", "", {{"PSX_ACCURATE_BLENDING", "0"}},
     [] { return fmt("accurate=%.0f", get_accurate_blending()); }, "accurate=0", ""},
    {"EnvironmentDepthThreshold", "", "", "", "", {{"PSX_PGXP_DEPTH_THRESHOLD", "1000"}},
     [] { return fmt("threshold=%.0f", get_pgxp_depth_threshold()); }, "threshold=1000", ""},
    {"EnvironmentTextureWindowBatching", "", "", "", "", {{"PSX_GL_TEXWIN_BATCH", "1"}},
     [] { return fmt("batching=%.0f", get_texture_window_batching()); }, "batching=1", ""},
    {"DescriptionSpuFloatShadow", "[audio]\nspu_hq = true\n", "", "", "", {},
     [] {
         SpuShadowStatus status{};
         spu_shadow_status(&status);
         return fmt("shadow=%.0f", status.enabled);
     },
     "shadow=1", "kelvane: SPU float-shadow enabled (verified-enhancement)\n"},
    {"SettingsSpuFloatShadow", "", "[audio]\nspu_hq = true\n", "", "", {},
     [] {
         SpuShadowStatus status{};
         spu_shadow_status(&status);
         return fmt("shadow=%.0f", status.enabled);
     },
     "shadow=1", "kelvane: SPU float-shadow enabled (verified-enhancement)\n"},
    {"DescriptionAntiDeadzone", "[controller]\nanti_deadzone = 8192\n", "", "", "", {},
     [] { return fmt("anti=%.0f", input_anti_deadzone()); }, "anti=8192", ""},
    {"DescriptionDataShardRoutines", "[data_shards]\nfuncs = [\"0x80012340\"]\n", "", "", "", {},
     [] { return fmt("listed=%.0f", datashard_routine_listed(0x80012340u)); }, "listed=1", ""},
    // addu v0, v0, v1 reads register 2.
    {"DescriptionDrawDistanceClamp",
     "[[draw_distance.clamp]]\naddress = \"0x80012340\"\nexpected = \"0x00431021\"\nreg = 2\nmax = 100\n", "", "",
     "", {}, [] { return fmt("enabled=%.0f sites=%.0f", interp_draw_clamp_enabled(), interp_draw_clamp_count()); },
     "enabled=1 sites=1", ""},
    {"DescriptionReferenceLines", "[video]\nresolution_reference_lines = 480\n", "", "", "", {},
     [] { return fmt("reference=%.0f", shell_host().reference_lines); }, "reference=480", ""},
    {"SettingsTextureFilterSmoothsThePresent", "", "[video]\ntexture_filtering = \"bilinear\"\n", "", "", {},
     [] { return fmt("bilinear=%.0f", present_bilinear()); }, "bilinear=1", ""},
    // The answer the OpenGL rasterizer's wide class and the render thread's
    // wide state take (the picture it gives is the wide surfaces' GL test).
    {"DescriptionFlatBackdropReachesTheWideClass", "[widescreen]\nnw_flat_backdrop = true\n", "", "", "", {},
     [] { return fmt("flat_backdrop=%.0f", gpu_ws_nw_flat_backdrop()); }, "flat_backdrop=1", ""},
    // The rasterizer starts with the fast path for wide surfaces on; the
    // description's full mirror decides it only where it names it.
    {"DescriptionFullMirrorOffTurnsTheWideFastPathOff", "[widescreen]\nnw_full_mirror = false\n", "", "", "", {},
     [] { return fmt("wide_fast=%.0f", get_wide_fast()); }, "wide_fast=0", ""},
    {"WithoutFullMirrorTheWideFastPathStaysOn", "", "", "", "", {},
     [] { return fmt("wide_fast=%.0f", get_wide_fast()); }, "wide_fast=1", ""},
    {"HostKeysUnboundAndNoneWithoutCase", "", "", "", "[KeyMap]\nRewind = (UNBOUND)\nScanlines = NONE\n", {},
     [] {
         return fmt("unbound=%.0f,%.0f", host_keymap_entry(kHostActionRewind)->explicitly_unbound,
                    host_keymap_entry(kHostActionScanlines)->explicitly_unbound);
     },
     "unbound=1,1", "", "host_keymap: unknown key"},
};

std::string g_probe;
const Row* g_row = nullptr;

void probe_at_first_frame() {
    if (g_row && g_row->probe && g_probe.empty()) g_probe = g_row->probe();
    sched_request_quit();
}

// What the child's start-up printed and what the probe read.
struct ChildRun {
    int status = -1;
    std::string out, probe;
};

// Runs the start-up in a child process (its own globals, environment and
// working folder): the demo folder with the row's files, shell_main headless
// until the first frame.
ChildRun run_row(const Row& row) {
    const stdfs::path logs = stdfs::temp_directory_path() / ("kelvane_table_" + std::to_string(::getpid()));
    stdfs::create_directories(logs);
    const stdfs::path out_path = logs / "out.txt", probe_path = logs / "probe.txt";
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : row.env) ::setenv(name, value, 1);
        ::unsetenv("PSX_HEADLESS");
        // What the test process read before forking is not this run's.
        env_cache_reset();
        const DemoFolder demo("kelvane_table");
        std::ofstream(demo.root / "game.toml", std::ios::app) << "\n" << row.game_toml;
        if (*row.settings_toml) std::ofstream(demo.root / "settings.toml") << row.settings_toml;
        if (*row.port_file) std::ofstream(demo.root / "braskel-port.ini") << row.port_file;
        if (*row.config_ini) std::ofstream(demo.root / "config.ini") << row.config_ini;
        const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        g_row = &row;
        shell_service_reset();  // no frame callback of a run the test process made
        shell_register_frame_callback(probe_at_first_frame);
        char arg0[] = "kelvane";
        char arg1[] = "--headless";
        char* argv[] = {arg0, arg1, nullptr};
        const int status = shell_main(2, argv);
        std::fflush(stdout);
        std::fflush(stderr);
        std::ofstream(probe_path) << g_probe;
        std::error_code ec;
        stdfs::remove_all(demo.root, ec);
        ::_exit(status);
    }
    ChildRun run;
    int raw = 0;
    if (pid > 0 && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
    run.out = text_of(out_path);
    run.probe = text_of(probe_path);
    stdfs::remove_all(logs);
    return run;
}

class StartupTable : public ::testing::TestWithParam<Row> {};

TEST_P(StartupTable, TheValueReachesItsConsumer) {
    const Row& row = GetParam();
    const ChildRun run = run_row(row);
    ASSERT_EQ(run.status, 0) << run.out;
    if (row.probe) EXPECT_EQ(run.probe, row.expected_probe) << run.out;
    if (!row.expected_line.empty()) EXPECT_NE(run.out.find(row.expected_line), std::string::npos) << run.out;
    if (!row.absent_line.empty()) EXPECT_EQ(run.out.find(row.absent_line), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, StartupTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace startup_table_e2e_test
