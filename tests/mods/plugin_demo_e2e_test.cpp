// Plug-ins on the running demo (the kelvane-run library in this process):
// test plug-ins that this program registers, named by a test mods folder,
// hook the demo's hud_text (its address from the demo's link map). A
// replacement removes the HUD text at frame 240 (reviewed picture); a pre
// callback that asks to skip gives the same picture; one that does not skip
// leaves the demo's own picture. The per-frame callback runs once per frame
// and uploads texels into VRAM from a host allocation, and the built-in
// features reach the shell, print their lines and request 8 MiB of RAM.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "../shell/scoped_env.h"
#include "config/game_config.h"
#include "core/memory/bus.h"
#include "core/memory/exe_loader.h"
#include "gpu/gpu.h"
#include "mods/mod_hooks.h"
#include "mods/plugin_api.h"
#include "runner.h"
#include "session_support.h"
#include "shell/shell_service.h"
#include "tests/png_picture.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace modtest::plugin_demo_e2e_test {
namespace {

constexpr u32 kFrames = 240;
const fs::path kDemo = fs::absolute(KELVANE_DEMO_FOLDER);

// The address of a function in the demo's link map, or 0.
u32 demo_symbol(const std::string& name) {
    std::ifstream map(KELVANE_DEMO_MAP);
    std::string line;
    while (std::getline(map, line)) {
        std::istringstream words(line);
        std::string address, symbol, rest;
        if (words >> address >> symbol && !(words >> rest) && symbol == name && address.rfind("0x", 0) == 0)
            return static_cast<u32>(std::stoul(address, nullptr, 16));
    }
    return 0;
}

// The instruction word at a demo address, from the demo's executable.
u32 demo_word(u32 address) {
    const GameConfig game = game_config_load(kDemo / "game.toml");
    std::string why;
    const PsxExeImage exe = exe_load_file((game.project_root / game.exe_path).string(), why);
    const u32 offset = address - exe_header_fields(exe.header).t_addr;
    u32 word = 0;
    if (exe.valid && offset < exe.payload.size() && exe.payload.size() - offset >= 4)
        std::memcpy(&word, exe.payload.data() + offset, 4);
    return word;
}

enum class HudMode { Replace, PreSkip, PreKeep };

struct Seen {
    HudMode mode = HudMode::Replace;
    u32 hud_calls = 0;
    u32 skips_accepted = 0;
    u32 depth_in_callback = 0;
    u32 frames = 0;
    u32 block = 0;
    u32 uploads = 0;
    u32 replace_calls = 0;
    u32 instruction_calls = 0;
};
Seen g;

int hud_replace(CpuContext*, u32) {
    ++g.hud_calls;
    g.depth_in_callback = mod_hook_active() ? 1 : 0;
    return 1;
}

void hud_pre(CpuContext* ctx, u32) {
    ++g.hud_calls;
    g.depth_in_callback = mod_hook_active() ? 1 : 0;
    if (g.mode == HudMode::PreSkip) g.skips_accepted += static_cast<u32>(mod_hook_skip_original(ctx));
}

void frame_activate() {
    g.block = host_alloc_register(64, 4);
    for (u32 i = 0; i < 16; ++i) mod_view_write32(g.block + i * 4, (0x7C00u + 2 * i + 1) << 16 | (0x7C00u + 2 * i));
}

void frame_tick() {
    ++g.frames;
    g.uploads += static_cast<u32>(host_vram_upload(1008, 500, 8, 4, g.block));
}

void view_frame() { ++g.frames; }
int view_replace(CpuContext*, u32) {
    ++g.replace_calls;
    return 0;  // the function still runs
}
void view_instruction(CpuContext*, u32) { ++g.instruction_calls; }

// The frame the mod session's frame counter stamps on a counter now.
u64 mod_frame_now() {
    mod_counter_add("e2etest.frame_mark", 1);
    const char* names[MOD_COUNTERS_MAX];
    u64 last[MOD_COUNTERS_MAX];
    const size_t n = std::min(mod_counters_read(names, nullptr, last, MOD_COUNTERS_MAX, nullptr), MOD_COUNTERS_MAX);
    for (size_t i = 0; i < n; ++i)
        if (std::strcmp(names[i], "e2etest.frame_mark") == 0) return last[i];
    return 0;
}

using png_picture::load_png;
using png_picture::Picture;

class PluginDemoRun : public ::testing::Test {
protected:
    void SetUp() override {
        g = Seen{};
        hud_ = demo_symbol("hud_text");
        ASSERT_NE(hud_, 0u) << "hud_text in " << KELVANE_DEMO_MAP;
    }
    void TearDown() override {
        for (const char* id : {"e2etest.hud", "e2etest.frame", "e2etest.view"}) mod_plugin_unregister(id);
        host_services_reset();
        mem_clear_8mb_mode();
        shell_reset_mod_load_values();
    }

    // A package of the mods folder whose one feature, enabled by default,
    // uses the plug-in.
    void manifest(const std::string& id, const std::string& feature, const std::string& plugin,
                  const std::string& more = "") {
        scratch_.write("mods/installed/" + id + "/1.0.0/manifest.toml",
                       "format_version = 9\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"T\"\n"
                       "[[target]]\ngame_id = \"SLES-15001\"\n"
                       "[[feature]]\nid = \"" + feature + "\"\nname = \"F\"\ndefault_enabled = true\n" +
                           more + "[[plugin]]\nfeature = \"" + feature + "\"\nid = \"" + plugin + "\"\n");
    }

    // The mods folder: the hook package, and with `extras` the frame
    // plug-in and the built-in features.
    void write_mods(bool extras) {
        manifest("e2etest.hud", "hud", "e2etest.hud");
        if (!extras) return;
        manifest("e2etest.frame", "frame", "e2etest.frame");
        manifest("psx.enhancement.cd-speed", "cd-speed", "psx.cd-speed",
                 "[[option]]\nfeature = \"cd-speed\"\nid = \"instant\"\nlabel = \"I\"\ntype = \"boolean\"\n"
                 "default = \"true\"\n");
        manifest("e2etest.ram", "ram", "psx.8mb-ram");
        manifest("e2etest.bezel", "bezel", "psx.bezel");
        manifest("e2etest.hd", "hd", "psx.hd-textures");
    }

    // A run to frame 240 with a screenshot of it (unless `shot` is empty);
    // `on_frame` runs at the end of each frame.
    RunnerResult run(const fs::path& shot, std::function<void(u32)> on_frame = {}) {
        RunnerConfig c;
        c.bios = KELVANE_BINARY_DIR "/bios/openbios.bin";
        c.disc = kDemo / "demo.cue";
        c.mods = scratch_.dir() / "mods";
        c.frames = kFrames;
        if (!shot.empty()) c.shots.push_back({kFrames, shot.string()});
        c.on_frame = std::move(on_frame);
        // Function-entry hooks sit on the dispatch-miss path: the demo's
        // code runs in the interpreter, not as its compiled module.
        ScopedEnv env;
        env.set("PSX_FORCE_INTERP", "1");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        RunnerResult r = runner_run(c);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return r;
    }

    void expect_picture(const fs::path& shot, const fs::path& golden_path) {
        const Picture actual = load_png(shot);
        const Picture golden = load_png(golden_path);
        ASSERT_FALSE(actual.rgb.empty()) << "no screenshot " << shot;
        if (actual.width != golden.width || actual.height != golden.height || actual.rgb != golden.rgb) {
            const fs::path kept = fs::absolute("mods_actual") / ("plugin_" + golden_path.filename().string());
            std::error_code ec;
            fs::create_directories(kept.parent_path(), ec);
            fs::copy_file(shot, kept, fs::copy_options::overwrite_existing, ec);
            ADD_FAILURE() << "the picture differs from " << golden_path << "; it is kept in " << kept;
        }
    }

    ModScratch scratch_;
    u32 hud_ = 0;
    std::string out_, err_;
};

const fs::path kNoHud = fs::path(KELVANE_SOURCE_DIR) / "tests/mods/golden/demo_no_hud.png";
const fs::path kScene = fs::path(KELVANE_SOURCE_DIR) / "tests/guest/demo/golden/demo_scene.png";

TEST_F(PluginDemoRun, AReplacedHudTextLeavesTheSceneWithoutTextAndTheFramePluginUploadsTexels) {
    write_mods(true);
    ASSERT_TRUE(mod_plugin_add_entry_replace_hook("e2etest.hud", hud_, hud_replace));
    ASSERT_TRUE(mod_plugin_on_activate("e2etest.frame", frame_activate));
    ASSERT_TRUE(mod_plugin_on_frame("e2etest.frame", frame_tick));
    const fs::path shot = scratch_.dir() / "shot.png";
    const RunnerResult r = run(shot);
    ASSERT_TRUE(r.ok) << r.error << err_;
    EXPECT_EQ(r.frames, kFrames);
    EXPECT_GT(g.hud_calls, 0u);
    EXPECT_EQ(g.depth_in_callback, 1u);
    EXPECT_FALSE(mod_hook_active());
    // The runner ended its mod session: no plan, no hook tables.
    EXPECT_FALSE(mod_session_state().started);
    EXPECT_EQ(mod_hooks_active, 0);
    expect_picture(shot, kNoHud);

    // One callback per emulated frame (VBlank), each with a successful upload.
    EXPECT_GE(g.frames, kFrames);
    EXPECT_LE(g.frames, kFrames + 1);
    EXPECT_EQ(g.uploads, g.frames);
    ASSERT_NE(g.block, 0u);
    const u16* vram = gpu_vram();
    for (u32 i = 0; i < 32; ++i) EXPECT_EQ(vram[(500 + i / 8) * 1024 + 1008 + i % 8], 0x7C00 + i) << i;

    // The built-in features.
    s32 multiplier, release, divisor, budget;
    shell_mod_load_values(&multiplier, &release, &divisor, &budget);
    EXPECT_EQ(divisor, 0);
    EXPECT_EQ(budget, 32);
    EXPECT_NE(out_.find("kelvane: bezel artwork enabled with no image selected\n"), std::string::npos) << out_;
    EXPECT_NE(err_.find("kelvane: HD textures require a selected pack folder\n"), std::string::npos) << err_;
    mem_apply_ram_size();
    EXPECT_EQ(mem_ram_size(), 0x800000u) << "8 MiB at the next memory reset";
    mem_clear_8mb_mode();
    mem_apply_ram_size();
}

TEST_F(PluginDemoRun, APreCallbackThatSkipsGivesTheSamePictureAndOneThatDoesNotLeavesTheDemosOwn) {
    write_mods(false);
    ASSERT_TRUE(mod_plugin_add_entry_pre_hook("e2etest.hud", hud_, hud_pre));
    struct Case {
        HudMode mode;
        fs::path golden;
    };
    for (const Case& c : {Case{HudMode::PreSkip, kNoHud}, Case{HudMode::PreKeep, kScene}}) {
        g = Seen{};
        g.mode = c.mode;
        const fs::path shot = scratch_.dir() / "shot.png";
        const RunnerResult r = run(shot);
        ASSERT_TRUE(r.ok) << r.error << err_;
        EXPECT_GT(g.hud_calls, 0u);
        EXPECT_EQ(g.skips_accepted, c.mode == HudMode::PreSkip ? g.hud_calls : 0u);
        EXPECT_FALSE(mod_hook_active()) << "the hook depth is back at 0";
        expect_picture(shot, c.golden);
    }
}

// Own-view mode from frame 220 on (the scene and its HUD run from about
// frame 215): the plug-in's frame callback, its instruction hook on the first
// instruction of hud_text and its replace callback at the entry of
// hud_format_number, all of which ran every frame before, fall silent, while
// the mod frame counter goes on. (Address hooks live in the plug-ins' own
// window, which the unpatched demo never calls; the unit tests cover them.)
TEST_F(PluginDemoRun, OwnViewModeStopsFrameCallbacksAndHooksButNotTheFrameCounter) {
    constexpr u32 kOwnViewFrom = 220;
    const u32 number = demo_symbol("hud_format_number");
    const u32 word = demo_word(hud_);
    ASSERT_NE(number, 0u);
    ASSERT_NE(word, 0u);
    manifest("e2etest.view", "view", "e2etest.view");
    ASSERT_TRUE(mod_plugin_on_frame("e2etest.view", view_frame));
    ASSERT_TRUE(mod_plugin_add_entry_replace_hook("e2etest.view", number, view_replace));
    ASSERT_TRUE(mod_plugin_add_instruction_hook("e2etest.view", hud_, word, view_instruction));
    Seen before{};
    u64 view_from = 0, view_to = 0;
    const RunnerResult r = run({}, [&](u32 frame) {
        if (frame == kOwnViewFrom) {
            before = g;
            view_from = mod_frame_now();
            mod_session_state().own_view = true;
        }
        if (frame == kFrames) view_to = mod_frame_now();
    });
    ASSERT_TRUE(r.ok) << r.error << err_;
    EXPECT_GE(before.frames, kOwnViewFrom - 1);
    EXPECT_LE(before.frames, kOwnViewFrom);
    EXPECT_GT(before.replace_calls, 0u);
    EXPECT_GT(before.instruction_calls, 0u);
    EXPECT_EQ(g.frames, before.frames);
    EXPECT_EQ(g.replace_calls, before.replace_calls);
    EXPECT_EQ(g.instruction_calls, before.instruction_calls);
    EXPECT_EQ(view_to - view_from, kFrames - kOwnViewFrom);
}

}  // namespace
}  // namespace modtest::plugin_demo_e2e_test
