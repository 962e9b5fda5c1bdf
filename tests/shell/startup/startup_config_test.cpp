// The start-up configuration merge: each value read back from its consumer
// (or from the start-up's record where the consumer is a later start-up
// step), with the lines the player sees.
#include "shell/startup/startup_config.h"

#include "config/game_config.h"
#include "config/game_options.h"
#include "config/user_settings.h"
#include "core/cpu/bios_hle.h"
#include "core/cpu/cycle_scale.h"
#include "core/gte/gte.h"
#include "core/gte/gte_view.h"
#include "core/interp/site_hooks.h"
#include "core/memory/bus.h"
#include "gl/gl_options.h"
#include "gpu/ws.h"
#include "core/pgxp/pgxp.h"
#include "diag/rings/dbg_interp.h"
#include "framegen/render_pass_engine.h"
#include "input/gamepad_slots.h"
#include "input/mod_input.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "modules/bios_backend.h"
#include "platform/host_window_double.h"
#include "shell/launcher/cli_flags.h"
#include "mods/session/session_state.h"
#include "shell/host/host_state.h"
#include "shell/netplay/netplay.h"
#include "shell/netplay/netplay_profile.h"
#include "shell/osd/osd.h"
#include "shell/savestate/savestate_block.h"
#include "shell/savestate/savestate_slots.h"
#include "shell/shell_service.h"
#include "shell/startup/startup_utils.h"
#include "tests/shell/scoped_env.h"

#include "tests/shell/app_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

// The widescreen layer's read-back functions. Its header is not included: its
// cull-rule record and the game description's share a name.
int gpu_ws_precise_nclip();
int gpu_ws_clear_reveal();
int gpu_ws_auto_ui_size();
void gpu_ws_module_reset();

namespace stdfs = std::filesystem;

namespace startup_config_test {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the merge steps against a temporary program folder. A test fills config_ with the game
// description, calls merge_description() and then merge() with the player's settings, and reads
// merged_ or the consumer's own getter. merged_ is carried from call to call, so a later step
// layers over an earlier one; tests that need independent cases assign a fresh record in between.
class StartupMerge : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.enter("kelvane_merge");
        root_ = folder_.root;
        exe_ = folder_.exe;
        // These variables can override what the merge decides, so values from the shell that runs
        // the tests must not leak in. Tests that need one set it again through env_.
        for (const char* name : {"PSX_IDLE_SKIP", "PSX_GTE_FOV_SCALE", "PSX_FRAME_INTERPOLATION_FPS", "PSX_VSYNC",
                                 "PSX_FRAME_INTERPOLATION", "PSX_LOW_LATENCY_INPUT", "PSX_SMOOTH_60FPS",
                                 "PSX_GUEST_CYCLE_SCALE", "PSX_BIOS_HLE", "PSX_BIOS_HLE_KEEP_INTRO",
                                 "PSX_OVERLAY_REGION_FLOOR", "PSX_DEV_INPUT", "PSX_PARITY_TCB", "PSX_PARITY_TRIGGER",
                                 "PSX_PARITY_WATCH"})
            env_.unset(name);
        config_.config_path = exe_ / "game.toml";
        config_.name = "Tollhaven";
        config_.id = "SLES-12345";
        gte_view_reset();
        // Headless keeps the player's messages on the output streams, where merge() can capture
        // them, and away from message boxes.
        shell_headless = true;
        shell_hidden_window = false;
    }
    void TearDown() override {
        shell_headless = false;
        // The start-up helpers and the GTE view hold state outside the fixture, so a new fixture
        // object alone would not give the next test a clean start.
        shell_startup_utils_reset_for_tests();
        gte_view_reset();
        folder_.leave();
    }
    // Merges the settings record over the description and returns standard
    // output and standard error together.
    std::string merge(const UserSettings& settings, bool cli_bios = false, bool cli_disc = false) {
        // Both streams are captured at once and joined with standard output first. The order
        // between a line on one stream and a line on the other is lost, so tests look for parts of
        // the text and do not rely on that order.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        shell_merge_user_settings(exe_ / "settings.toml", settings, &config_, cli_bios, cli_disc, nullptr, &merged_);
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }
    // Applies the description alone, which in start-up order comes before the player's settings.
    // It also writes directly to consumers such as the clock, the pads and the widescreen layer,
    // so tests that change those clean them up themselves.
    std::string merge_description() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        shell_merge_game_config(&config_, &merged_);
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }

    ScopedEnv env_;
    GameConfig config_;
    ShellStartupConfig merged_;
    AppFolder folder_;
    stdfs::path root_, exe_;
};

// The second merge uses an empty description over consumers that are already filled. It passes
// only if the merge writes zeros and empty tables too; skipping absent values would let one game's
// sites survive into another.
TEST_F(StartupMerge, DescriptionWidescreenTablesReachTheirConsumers) {
    config_.precise_nclip = true;
    config_.clear_reveal = true;
    config_.auto_ui_size = 1;
    config_.dome_call_sites = {0x80012340, 0x80012350};
    config_.draw_distance_clamps = {{0x80020010, 0x28410100, 2, 4000}, {0x80020000, 0x28410100, 3, 3000}};
    merge_description();
    EXPECT_EQ(gpu_ws_precise_nclip(), 1);
    EXPECT_EQ(gpu_ws_clear_reveal(), 1);
    EXPECT_EQ(gpu_ws_auto_ui_size(), 1);
    EXPECT_EQ(gte_view_settings().dome_site_count, 2);
    EXPECT_EQ(interp_draw_clamp_count(), 2);
    config_ = {};
    merge_description();  // a description without them clears them
    EXPECT_EQ(gpu_ws_precise_nclip(), 0);
    EXPECT_EQ(gte_view_settings().dome_site_count, 0);
    EXPECT_EQ(interp_draw_clamp_count(), 0);
    gpu_ws_module_reset();
}

// The description's NCLIP rescue sites reach the cull rules at start-up: after
// an RTPS of a vertex 20 pixels left of the screen (OFX 0) the RTPS site's
// bltz flips under a 61-pixel widened cull, the site marked for the RTPT
// record keeps the game's decision.
TEST_F(StartupMerge, DescriptionNclipRescueSitesReachTheCullRules) {
    // The instruction word is a bltz on register a0 with a branch offset of 3. Both sites use the
    // same word, so the different outcomes below come from the site's record and not from the
    // instruction.
    constexpr u32 kRtpsSite = 0x80030000, kRtptSite = 0x80030010, kBltzA0 = 0x04800003;
    config_.nclip_rescue_sites = {{kRtpsSite, kBltzA0, false}, {kRtptSite, kBltzA0, true}};
    merge_description();
    gte_reset();
    // The vertex at -20 is off the original screen but inside a margin of 61 pixels, which is what
    // gives the rescue rule a reason to act.
    gpu_ws_set_cull_margin_override(61);
    gpu_ws_set_precise_nclip(true);
    CpuContext ctx{};
    // Control words 0, 2 and 4 hold the diagonal of the rotation matrix, and 0x1000 is 1.0 in its
    // fixed-point format. The vertex therefore passes through unrotated.
    for (u32 r : {0u, 2u, 4u}) gte_write_ctrl(&ctx, r, 0x1000);
    // The projection distance equals the vertex depth written below, so x is scaled by 0x100 /
    // 0x100 and stays at -20.
    gte_write_ctrl(&ctx, 26, 0x100);
    // This register packs x in the low half and y in the high half. The cast to 16 bits keeps y at
    // 0; a sign-extended -20 would set it to -1.
    gte_write_data(&ctx, 0, static_cast<u16>(-20));
    gte_write_data(&ctx, 1, 0x100);
    gte_execute_plain(&ctx, 0x4A080001);  // RTPS, sf
    // The projected point is packed in the same way, so the low half has to be read as a signed
    // 16-bit number to get -20 back.
    const s32 sx = static_cast<s16>(gte_read_data(&ctx, 14));
    ASSERT_EQ(sx, -20);
    // The last argument says that the game's own test was true, as -20 is below zero. A result of
    // 0 means the rule turned that decision round, and 1 means it was kept.
    EXPECT_EQ(gpu_ws_branch_keep_rule(kRtpsSite, kBltzA0, sx, 1), 0);
    EXPECT_EQ(gpu_ws_branch_keep_rule(kRtptSite, kBltzA0, sx, 1), 1);
    gte_reset();
    gpu_ws_module_reset();
}

// The cases sit on both sides of the limits: 26 is kept and 27 refused, 1001 is kept and 1000
// refused. A refused code does not disable the shortcut but brings back its default, and 0 is a
// valid code that stays 0.
TEST_F(StartupMerge, PadShortcutCodesOutsideTheValidRangesTakeTheirDefault) {
    struct Case {
        s32 given, expected;
    };
    for (const Case c : {Case{27, 1272}, {105, 105}, {1000, 1272}, {1001, 1001}, {0, 0}, {26, 26}, {99, 1272},
                         {112, 1272}}) {
        SCOPED_TRACE(c.given);
        UserSettings s;
        s.has_rewind_pad = 1;
        s.rewind_pad = c.given;
        s.has_save_state_menu_pad = 1;
        s.save_state_menu_pad = c.given;
        merged_ = {};
        merge(s);
        EXPECT_EQ(merged_.pad_codes[SHELL_SHORTCUT_REWIND], c.expected);
        // The table lists the rewind default, 1272. The save-state menu has another one, 2040, so
        // a refused code is recognised by its expected value differing from the given one.
        EXPECT_EQ(merged_.pad_codes[SHELL_SHORTCUT_SAVE_STATE_MENU], c.given == c.expected ? c.given : 2040);
    }
}

TEST_F(StartupMerge, FovScaleFromSettingsAndEnvironmentReachesTheGte) {
    struct Case {
        const char* name;
        std::optional<double> setting;
        std::optional<std::string> env;
        double expected;
        const char* line;
    };
    const Case cases[] = {
        {"8.0 taken", 8.0, {}, 8.0, nullptr},
        {"8.01 refused", 8.01, {}, 1.5, "kelvane: settings.toml [video] fov_scale 8.01 ignored (must be > 0 and <= 8)\n"},
        {"0 refused", 0.0, {}, 1.5, "kelvane: settings.toml [video] fov_scale 0 ignored (must be > 0 and <= 8)\n"},
        {"negative refused", -2.0, {}, 1.5,
         "kelvane: settings.toml [video] fov_scale -2 ignored (must be > 0 and <= 8)\n"},
        {"environment wins", 2.0, "2.5 \t", 2.5, nullptr},
        {"environment text refused", 2.0, "wide", 2.0,
         "kelvane: PSX_GTE_FOV_SCALE=\"wide\" ignored (must be a number > 0 and <= 8)\n"},
        {"environment 9 refused", {}, "9", 1.5,
         "kelvane: PSX_GTE_FOV_SCALE=\"9\" ignored (must be a number > 0 and <= 8)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("PSX_GTE_FOV_SCALE", c.env);
        merged_ = {};
        // Set directly in the record, in place of a description merge, so that a refused setting
        // has a recognisable value to fall back to.
        merged_.video.fov_scale = 1.5;  // the game description's value
        UserSettings s;
        if (c.setting) {
            s.has_fov_scale = 1;
            s.fov_scale = *c.setting;
        }
        const std::string lines = merge(s);
        EXPECT_DOUBLE_EQ(merged_.video.fov_scale, c.expected);
        EXPECT_EQ(gte_view_settings().fov_num, 1000);
        // The GTE takes the scale as a fraction over a fixed 1000, rounded to the nearest
        // thousandth: 2.5 arrives as 1000 and 2500.
        EXPECT_EQ(gte_view_settings().fov_den, static_cast<s32>(c.expected * 1000 + 0.5));
        // Accepted values have to be silent, so a case without a line also fails on a stray
        // message about fov.
        if (c.line) EXPECT_TRUE(contains(lines, c.line)) << lines;
        else EXPECT_FALSE(contains(lines, "fov")) << lines;
    }
}

// 89 and 90 mark the lower limit. A refused rate leaves the 120 that was already there, while 0 is
// accepted and replaces it.
TEST_F(StartupMerge, FrameInterpolationRateFromTheEnvironmentIsTakenOnlyAt0OrFrom90) {
    struct Case {
        const char* env;
        s32 expected;
    };
    for (const Case c : {Case{"60", 120}, {"90", 90}, {"0", 0}, {"89", 120}}) {
        SCOPED_TRACE(c.env);
        env_.set("PSX_FRAME_INTERPOLATION_FPS", c.env);
        ShellVideoValues v;
        v.frame_interpolation_fps = 120;
        shell_merge_video_env(&v);
        EXPECT_EQ(v.frame_interpolation_fps, c.expected);
    }
}

// A variable that is set decides the matter, even when empty: "" turns idle skip off although the
// description asks for it. Only the first character counts, so "1x" is on and "yes" is off. With
// the variable unset the description's value applies, and the line then names no override.
TEST_F(StartupMerge, IdleSkipEnvironmentTurnsItOnOnlyWithALeadingOne) {
    struct Case {
        std::optional<std::string> env;
        bool description;
        int expected;
        const char* line;
    };
    const Case cases[] = {
        {"yes", true, 0, "kelvane: idle_skip disabled (environment override)\n"},
        {"1x", false, 1, "kelvane: idle_skip enabled (environment override)\n"},
        {"", true, 0, "kelvane: idle_skip disabled (environment override)\n"},
        {std::nullopt, true, 1, "kelvane: idle_skip enabled\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        env_.set("PSX_IDLE_SKIP", c.env);
        config_.runtime.idle_skip = c.description;
        const std::string lines = merge_description();
        EXPECT_EQ(clock_idle_skip_enabled(), c.expected);
        EXPECT_TRUE(contains(lines, c.line)) << lines;
    }
    // The switch lives in the clock and outlasts the fixture, so the last case's choice has to be
    // taken back here.
    clock_set_idle_skip(-1);
}

// Settings files can still hold values for features that now belong to mods. The merge puts them
// back to neutral (4:3, no skipping, rate 0) and says so, because a player would otherwise see a
// saved choice vanish without a reason.
TEST_F(StartupMerge, ModOwnedValuesAreClearedWithTheirLines) {
    UserSettings s;
    s.has_aspect_ratio = 1;
    s.aspect_ratio_w = 16;
    s.aspect_ratio_h = 9;
    s.has_auto_skip_fmv = 1;
    s.auto_skip_fmv = true;
    s.has_frame_interpolation_fps = 1;
    s.frame_interpolation_fps = 120;
    const std::string lines = merge(s);
    EXPECT_EQ(merged_.video.aspect_w, 4);
    EXPECT_EQ(merged_.video.aspect_h, 3);
    EXPECT_FALSE(merged_.video.auto_skip_fmv);
    EXPECT_EQ(merged_.video.frame_interpolation_fps, 0);
    EXPECT_TRUE(contains(lines, "kelvane: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3\n"));
    EXPECT_TRUE(contains(lines, "kelvane: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n"));
    EXPECT_TRUE(contains(lines, "kelvane: Frame interpolation is mod-owned for this title; ignoring the legacy "
                                "Settings value\n"));
}

// The layers are added one at a time: description, settings, environment and command line. The
// first half keeps one record through both merges, so that the settings really have to replace
// what the description stored.
TEST_F(StartupMerge, PrecedenceOfDescriptionSettingsEnvironmentAndCommandLine) {
    config_.runtime.vsync = 0;
    config_.runtime.renderer = 0;
    config_.disc_paths = {"discs/disc1.cue", "discs/disc2.cue"};
    merge_description();
    EXPECT_EQ(merged_.video.vsync, 0);
    EXPECT_EQ(merged_.disc_candidate, "discs/disc1.cue");

    UserSettings s;
    s.has_vsync = 1;
    s.vsync = 2;
    s.has_renderer = 1;
    s.renderer = 2;
    s.has_bios_path = 1;
    s.bios_path = "dumps/mine.bin";
    // Disc numbers count from 1. Choosing 5 with two discs listed gives index 2, and so the second
    // path.
    s.has_disc_selected = 1;
    s.disc_selected = 5;
    std::string lines = merge(s);
    EXPECT_EQ(merged_.video.vsync, 2);     // settings over the description
    EXPECT_EQ(merged_.video.renderer, 1);  // Vulkan is not offered
    EXPECT_TRUE(contains(lines, "kelvane: settings requested Vulkan, but this game does not offer Vulkan in the "
                                "launcher; using OpenGL.\n"));
    EXPECT_EQ(merged_.bios_path, (exe_ / "dumps/mine.bin").string());
    EXPECT_TRUE(merged_.bios_given);
    EXPECT_EQ(merged_.disc_index, 2);  // clamped to the two listed discs
    EXPECT_EQ(merged_.disc_candidate, "discs/disc2.cue");

    env_.set("PSX_VSYNC", "-1");
    // A fresh record drops the description's disc, and merge_description() is not called again.
    // The disc candidate can then stay empty only if the settings' disc is skipped for the command
    // line's sake.
    merged_ = {};
    // Stands for a path that the command line has already stored. The merge gets cli_bios as true
    // and must leave it alone, although the settings name another file.
    merged_.bios_path = "cli.bin";
    config_.offer_vulkan = true;
    merge(s, /*cli_bios=*/true, /*cli_disc=*/true);
    EXPECT_EQ(merged_.video.vsync, -1);    // environment over settings
    EXPECT_EQ(merged_.video.renderer, 2);  // offered
    EXPECT_EQ(merged_.bios_path, "cli.bin");  // the command line wins
    EXPECT_EQ(merged_.disc_candidate, "");
}

// A broken settings.toml is kept under the first free numbered name, so an
// earlier broken copy survives; the message places the fault.
TEST_F(StartupMerge, BrokenSettingsFileIsSetAsideAndNothingOfItApplies) {
    const stdfs::path path = exe_ / "settings.toml";
    const std::string broken = "[video]\nvsync = \"on\nrenderer = \"software\"\n";
    // With .bad and .bad.2 taken, the third name is the first free one. Their contents are
    // compared afterwards to show that neither was overwritten.
    std::ofstream(exe_ / "settings.toml.bad") << "older";
    std::ofstream(exe_ / "settings.toml.bad.2") << "older still";
    std::ofstream(path) << broken;
    const UserSettings s = settings_load(path);
    ASSERT_EQ(s.parse_failed, 1);
    // The double records message boxes, so the test can prove that a headless run opened none.
    HostWindowDoubleScope host;
    // This value comes from the description and has to survive: a settings file that failed to
    // parse adds nothing, not even the keys that stand on lines without a fault.
    config_.runtime.vsync = 0;
    merge_description();
    const std::string lines = merge(s);
    EXPECT_FALSE(stdfs::exists(path));
    EXPECT_EQ(read_text(exe_ / "settings.toml.bad"), "older");
    EXPECT_EQ(read_text(exe_ / "settings.toml.bad.2"), "older still");
    EXPECT_EQ(read_text(exe_ / "settings.toml.bad.3"), broken);
    // The unclosed string's quote: line 2, column 9.
    EXPECT_TRUE(contains(lines, "Settings file ignored: settings.toml has a TOML syntax error (line 2, column 9: "
                                "toml::parse_basic_string: the next token is not a valid string), so ALL settings "
                                "in it were ignored this run (renderer, BIOS/disc paths, everything).\n\nThe broken "
                                "file was preserved as:\n" +
                                    (exe_ / "settings.toml.bad.3").string() +
                                    "\n\nFix the syntax error and rename the file back to settings.toml, or leave "
                                    "it: the program runs with its default settings until a settings.toml is there "
                                    "again.\n"))
        << lines;
    EXPECT_EQ(lines.find("launcher"), std::string::npos) << lines;
    EXPECT_TRUE(host->message_boxes.empty());  // headless
    EXPECT_EQ(merged_.video.vsync, 0);
    // The broken file asked for the software renderer. The 1 shows that the request was not picked
    // up from the readable part of the file.
    EXPECT_EQ(merged_.video.renderer, 1);
}

// The path is resolved against the program's folder, not the working directory, and is normalised,
// so "state/../saves" ends up as saves.
TEST_F(StartupMerge, RelativeMemcardDirIsCreatedBesideTheExecutable) {
    // Choosing a folder for the cards also drops a card path set earlier, which would otherwise
    // keep pointing outside that folder.
    merged_.card1 = "/cards/a.mcd";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(shell_writable_state_dir("state/../saves", &config_, nullptr, &merged_));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(merged_.memcard_dir, exe_ / "saves");
    EXPECT_TRUE(stdfs::is_directory(exe_ / "saves"));
    EXPECT_FALSE(stdfs::exists(root_ / "work" / "saves"));
    EXPECT_TRUE(merged_.card1.empty());
    EXPECT_EQ(out, "kelvane: CLI writable-state directory = " + (exe_ / "saves").string() + "\n");

    // A regular file in the middle of the path makes creating the folder fail whatever rights the
    // test runs with; taking away permissions would not stop root.
    std::ofstream(exe_ / "file") << "x";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(shell_writable_state_dir("file/sub", &config_, nullptr, &merged_));
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "kelvane: cannot create --memcard-dir " +
                                                                     (exe_ / "file/sub").string() + ": "));

    // Without a folder argument, and even without a description, the program's own folder is used.
    ShellStartupConfig plain;
    ASSERT_TRUE(shell_writable_state_dir(nullptr, nullptr, nullptr, &plain));
    EXPECT_EQ(plain.memcard_dir, exe_);
}

// Known words are matched after trimming and without regard to case. Any other text counts as the
// identifier of one particular gamepad and is returned trimmed, cut to 39 characters.
TEST_F(StartupMerge, ControllerPortsFromThePlayersSources) {
    struct Case {
        const char* text;
        s32 kind;
        const char* guid;
    };
    const std::string long_id(45, 'g');
    const Case cases[] = {
        {"", INPUT_SLOT_NONE, ""},
        {" None ", INPUT_SLOT_NONE, ""},
        {"Keyboard", INPUT_SLOT_KEYBOARD, ""},
        {"auto", INPUT_SLOT_GAMEPAD, ""},
        {"controller", INPUT_SLOT_GAMEPAD, ""},
        {" 030000005e040000 ", INPUT_SLOT_GAMEPAD, "030000005e040000"},
        {long_id.c_str(), INPUT_SLOT_GAMEPAD, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string id;
        EXPECT_EQ(shell_player_source_kind(c.text, &id), c.kind);
        EXPECT_EQ(id, c.guid ? std::string(c.guid) : long_id.substr(0, 39));
    }

    sio_init();
    input_slots_reset();
    // A deadzone of -1 means that the player has none of their own. Player 0 first gets the
    // built-in 3277 and, once a shared value is set further down, 5000. Player 1's 40000 is over
    // the limit and is held at 32767.
    merged_.players[0] = {"keyboard", 1, -1};
    merged_.players[1] = {"none", 2, 40000};
    shell_apply_controller_ports(merged_, false);
    EXPECT_EQ(input_player_slot(0)->deadzone, 3277);
    EXPECT_EQ(input_player_slot(1)->deadzone, 32767);
    EXPECT_EQ(sio_pad_connected(0), 1);
    EXPECT_EQ(sio_pad_connected(1), 0);
    EXPECT_EQ(sio_pad_type(0), PAD_TYPE_ANALOG);
    EXPECT_EQ(sio_pad_type(1), PAD_TYPE_DIGITAL);
    merged_.shared_deadzone = 5000;
    merged_.players[0].deadzone = -1;
    shell_apply_controller_ports(merged_, false);
    EXPECT_EQ(input_player_slot(0)->deadzone, 5000);
    input_slots_reset();
    sio_init();
}

// The speed names are matched exactly and in lower case. Anything unknown, "8x" and "INSTANT"
// included, falls back to divisor 1, which is the plain speed, and not to an error.
TEST_F(StartupMerge, DiscSpeedAndWarmRoutes) {
    struct Case {
        const char* text;
        s32 divisor;
    };
    for (const Case c : {Case{"instant", 0}, {"4x", 4}, {"2x", 2}, {"8x", 1}, {"", 1}, {"INSTANT", 1}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shell_disc_speed_divisor(c.text), c.divisor);
    }
    cdrom_reset_all();
    RuntimeConfig runtime;
    runtime.disc_speed = "2x";
    runtime.has_instant_max_per_frame = true;
    runtime.instant_max_per_frame = 12;
    runtime.warm_cd_routes.push_back({1500, {1500, 1501, 1502}, 8});
    testing::internal::CaptureStdout();
    // The two -1 arguments mean that no mod chose a speed or a budget, so the description's "2x"
    // and its 12 per frame are used.
    shell_apply_disc_speed(runtime, -1, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kelvane: disc speed divisor=2 (applied post-BIOS, instant budget 12/frame)\n"
              "kelvane: warm CD route armed at LBA 1500 (3 entries, 8 sectors/frame)\n");
    EXPECT_EQ(cdrom_get_instant_rate(), 12);
    char json[512];
    cdrom_warm_routes_json(json, sizeof json);
    EXPECT_TRUE(contains(json, "1500")) << json;

    runtime.disc_speed = "1x";
    // The warm route is removed so that its own line cannot hide whether divisor 1 stays silent.
    runtime.warm_cd_routes.clear();
    testing::internal::CaptureStdout();
    shell_apply_disc_speed(runtime, -1, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // divisor 1: no line
    testing::internal::CaptureStdout();
    shell_apply_disc_speed(runtime, 0, 30);  // the mod's values win
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kelvane: disc speed divisor=0 (applied post-BIOS, instant budget 30/frame)\n");
    cdrom_reset_all();
}

// The option list is read from beside the description, but the saved values go to the state folder
// passed in, in a file named after the game's id. That keeps the values of different games apart
// in one folder.
TEST_F(StartupMerge, GameOptionsAreArmedInTheWritableStateFolder) {
    std::ofstream(exe_ / "game_options.toml") << "[[option]]\nname = \"volume\"\naddr = \"8001F000\"\nsize = 1\n"
                                                 "[[option]]\nname = \"speed\"\naddr = \"8001F002\"\nsize = 2\nmax = 3\n";
    testing::internal::CaptureStdout();
    EXPECT_EQ(shell_arm_game_options(&config_, root_ / "state"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvane: game options persistence armed (2 field(s)) -> " +
                                                          (root_ / "state" / "SLES-12345.options").string() + "\n");
    char json[1024];
    game_options_json(json, sizeof json);
    EXPECT_TRUE(contains(json, "\"count\":2")) << json;

    // Opening the stream again replaces the earlier list. One entry with a size other than 1 or 2
    // makes the whole file ignored, so the count is 0.
    std::ofstream(exe_ / "game_options.toml") << "[[option]]\nname = \"bad\"\naddr = \"8001F000\"\nsize = 3\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(shell_arm_game_options(&config_, root_ / "state"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvane: game_options.toml ignored: game_options [[option]] 'bad' size must be 1 or 2: 3\n");
    game_options_reset();
}

// Gamepad codes are 1000 plus a mask of button bits; "back" is bit 4, which gives 1016. An unknown
// button returns false and leaves the shortcut at its default, so a typing error does not take the
// shortcut away.
TEST_F(StartupMerge, DirectShortcutNamesAnActionAndAGamepadButton) {
    EXPECT_TRUE(shell_apply_direct_shortcut("fast_forward", "back", &merged_));
    EXPECT_EQ(merged_.pad_codes[SHELL_SHORTCUT_FAST_FORWARD], 1000 + (1 << 4));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(shell_apply_direct_shortcut("rewind", "turbo", &merged_));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvane: [controller] direct_shortcut 'rewind' / button 'turbo' not recognised; ignored\n");
    EXPECT_EQ(merged_.pad_codes[SHELL_SHORTCUT_REWIND], 1272);
}

// The image has no anchor for DeliverEvent, so high-level kernel calls cannot be turned on
// whatever is asked. Skipping the boot is decided separately and needs a known entry address: with
// 0 it stays off, though the kernel tier is still reported as unavailable.
TEST_F(StartupMerge, BiosHleOnOurImageKeepsKernelCallsLleAndStillSkipsTheBoot) {
    static const psx_bios_image image = {0x500, 0x4BA0, 0x1E4D4, 0x30000, 0, 512 * 1024, 0, 0, "", "OPENBIOS", 1};
    static const CompiledModule module = {&image, nullptr, nullptr, nullptr, 0, nullptr, 0};
    bios_backend_reset(nullptr);
    ASSERT_EQ(bios_backend_select(&module), 1);
    struct Case {
        const char* name;
        bool hle, fast_boot;
        u32 entry_pc;
        int boot_skip;
        bool line;
    };
    const Case cases[] = {
        {"HLE with entry pc", true, false, 0x80010000, 1, true},
        {"HLE without entry pc", true, false, 0, 0, true},
        {"fast boot", false, true, 0x80010000, 1, false},
        {"nothing", false, false, 0x80010000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three inputs are assigned in every pass because merged_ is shared by the cases; a
        // value left over from the one before would change the outcome.
        merged_.bios_hle = c.hle;
        merged_.fast_boot = c.fast_boot;
        merged_.game_entry_pc = c.entry_pc;
        testing::internal::CaptureStdout();
        shell_apply_bios_boot_policy(merged_);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(bios_hle_kernel_tier_active(), 0);
        EXPECT_EQ(bios_hle_boot_skip_enabled(), c.boot_skip);
        EXPECT_EQ(out, c.line ? "kelvane: bios_hle kernel-call tier unavailable on OPENBIOS (no DeliverEvent anchor); "
                                "kernel calls stay LLE\n"
                              : "");
    }
    // The record still holds the last case's entry address with fast boot off. Only the HLE
    // request could print the line, so an empty output shows that the variable cancelled it.
    env_.set("PSX_BIOS_HLE", "0");
    merged_.bios_hle = true;
    testing::internal::CaptureStdout();
    shell_apply_bios_boot_policy(merged_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the environment turned it off
    bios_hle_reset();
    bios_backend_reset(nullptr);
}

// The first reset takes a copy of the player's values, and later ones bring that copy back. The
// order matters: a first reset that came after a mod's changes would remember the mod's values as
// the player's. In the mod fields -1 means that nothing is overridden.
TEST_F(StartupMerge, ModActivationStartsFromThePlayersOwnValues) {
    merged_.video.vsync = 2;
    merged_.video.auto_skip_fmv = true;
    merged_.mod.disc_divisor = 0;
    shell_reset_mod_owned_state(&merged_);  // first pass: remembered
    EXPECT_EQ(merged_.mod.disc_divisor, -1);
    merged_.video.vsync = 0;  // a mod's session changes them
    merged_.video.frame_interpolation_fps = 120;
    merged_.mod.load_factor = 4;
    shell_reset_mod_owned_state(&merged_);  // later pass: restored
    EXPECT_EQ(merged_.video.vsync, 2);
    EXPECT_EQ(merged_.video.frame_interpolation_fps, 0);
    EXPECT_TRUE(merged_.video.auto_skip_fmv);
    EXPECT_EQ(merged_.mod.load_factor, -1);
}

// The warning depends on the key being present, not on its value: only the has_ flags are set
// here, and the line still appears.
TEST_F(StartupMerge, DeprecatedLoadKeysAreNamedAndTheTurboAudioSinkIsOptIn) {
    config_.runtime.has_turbo_loads = true;
    config_.runtime.has_offer_turbo_loads = true;
    config_.runtime.turbo_audio_sink = true;
    const std::string lines = merge_description();
    EXPECT_TRUE(contains(lines, "kelvane: game.toml [runtime] turbo_loads / offer_turbo_loads is DEPRECATED and "
                                "ignored; load acceleration is off unless the player enables the \"Fast Loading "
                                "(host pacing)\" mod. Remove the key from game.toml.\n"));
    EXPECT_TRUE(contains(lines, "kelvane: turbo_audio_sink enabled (opt-in)\n"));
}

// The description's switches that go straight to their consumers.
TEST_F(StartupMerge, DescriptionSwitchesReachTheRasterizerAndThePresentPath) {
    // This variable is read differently from PSX_IDLE_SKIP: any text that does not start with 0
    // forces the CPU path, so "yes" turns it on here and would turn idle skip off. Empty text does
    // not count as a request.
    struct Case {
        const char* name;
        bool batching;
        std::optional<std::string> force_cpu;
        bool expect_cpu_present;
    };
    const Case cases[] = {
        {"batching, no variable", true, {}, false},
        {"forced", false, "1", true},
        {"yes forces too", true, "yes", true},
        {"a leading 0 does not", false, "0x1", false},
        {"empty does not", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell_host_reset_for_tests();
        env_.set("PSX_GL_FORCE_CPU_PRESENT", c.force_cpu);
        config_.runtime.texture_window_batching = c.batching;
        merge_description();
        EXPECT_EQ(get_texture_window_batching(), c.batching ? 1 : 0);
        EXPECT_EQ(shell_host().forced_cpu_present, c.expect_cpu_present);
    }
    set_texture_window_batching(0);
    shell_host_reset_for_tests();
}

// Only a description asking for a digital pad takes the DualShock
// configuration commands away; the legacy reply style is the description's.
TEST_F(StartupMerge, TheDescriptionsControllerSwitchesReachThePads) {
    const struct {
        const char* controller;
        bool legacy;
        int dualshock;
    } cases[] = {{"digital", false, 0}, {"dualshock", true, 1}, {"", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controller);
        // Both switches are first set to the opposite of what the case expects, so a merge that
        // writes nothing cannot pass by luck.
        sio_pad_set_dualshock(1 - c.dualshock);
        sio_pad_set_legacy_config(c.legacy ? 0 : 1);
        config_.runtime.controller = c.controller;
        config_.runtime.has_controller = *c.controller != 0;
        config_.runtime.legacy_pad_config = c.legacy;
        merge_description();
        EXPECT_EQ(sio_pad_dualshock(), c.dualshock);
        EXPECT_EQ(sio_pad_legacy_config(), c.legacy ? 1 : 0);
    }
    sio_pad_set_legacy_config(0);
}

// The flag follows the profile that is registered when the merge runs. The same description gives
// 0 before the registration and 1 after it, so a profile has to be registered before the
// description is merged.
TEST_F(StartupMerge, TitleSettingsPackageAppliesWhenTheTitlesProfileNamesOne) {
    TitleNetplayProfile profile{};
    profile.id = "title.merge";
    profile.name = "Merge Title";
    profile.modes = 3;
    profile.renderer_plugin_id = "render.split";
    profile.settings_package_id = "pkg.settings";
    profile.settings_feature_id = "feature.settings";
    netplay_profile_reset_for_tests();
    merge_description();
    EXPECT_EQ(KelvaneV4::mod_title_settings_flag(), 0);
    ASSERT_TRUE(netplay_profile_register(&profile));
    merge_description();
    EXPECT_EQ(KelvaneV4::mod_title_settings_flag(), 1);
    // The registry and the flag belong to the whole process; left as they are, they would switch
    // on the package in later tests.
    netplay_profile_reset_for_tests();
    KelvaneV4::mod_set_title_settings_flag(0);
}

// The description's local view and its fixed-aspect choice reach netplay's
// split view, read back through the display policy it applies.
TEST_F(StartupMerge, LocalViewSplitAndItsAspectChoiceReachTheSplitView) {
    // With a split view, "fixed" is taken as 16:9. "adaptive" also starts from 16:9 and therefore
    // prints the fixed line before its own. Without an aspect or without a split view nothing is
    // applied, and the policy stays 0.
    struct Case {
        const char* viewport;
        const char* aspect;
        const char* lines;
        int policy;
    };
    const Case cases[] = {
        {"vertical_split", "16:9", "kelvane: mod selected fixed display aspect 16:9\n", 1},
        {"vertical_split", "21:9", "kelvane: mod selected fixed display aspect 21:9\n", 1},
        {"vertical_split", "adaptive",
         "kelvane: mod selected fixed display aspect 16:9\n"
         "kelvane: mod selected adaptive display aspect (initial 16:9, range 4:3 through 21:9)\n",
         1},
        {"vertical_split", "fixed", "kelvane: mod selected fixed display aspect 16:9\n", 1},
        {"vertical_split", "", "", 0},
        {"", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.viewport) + " " + c.aspect);
        shell_service_reset();
        config_.local_viewport = c.viewport;
        config_.local_viewport_aspect = c.aspect;
        merge_description();
        // The capture starts after the merge, so the expected lines are those printed when the
        // split view is switched on, not those of the merge.
        testing::internal::CaptureStdout();
        netplay_split_view_aspect(1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines);
        EXPECT_EQ(gpu_ws_split_policy(), c.policy);
        netplay_split_view_aspect(0);
    }
    netplay_set_split_view(NetplaySplitView{});
    shell_service_reset();
}

// Serves only as something to register: the test asks whether port 1 has a source and looks at
// nothing it would deliver.
int merge_test_mod_source(ModControllerSourceState*) { return 1; }

// A later activation (a rematch) must not inherit what the previous plan set
// in the consumers themselves.
TEST_F(StartupMerge, ModActivationClearsWhatThePreviousPlanLeftInTheConsumers) {
    // Writes to the consumers directly, as a plan's plug-ins would, and leaves merged_ alone.
    // Restoring the start-up record is therefore not enough to pass; the reset has to reach each
    // of these modules.
    const auto leave_plan_state = [] {
        mod_input_register_source(1, merge_test_mod_source);
        rewind_set_title_blocked(1);
        savestate_set_game_mode_block(1);
        pgxp_set_mod_policy(true, true, true);
        shell_set_load_acceleration(4, 10);
        shell_set_disc_speed(2, 0);
        mem_set_8mb_mode(1);
        render_pass_set_override(1);
        clock_set_speed_blocked(1);
    };
    leave_plan_state();
    shell_reset_mod_owned_state(&merged_);  // first activation
    EXPECT_EQ(render_pass_override(), 0);
    EXPECT_EQ(clock_speed_blocked(), 0);
    EXPECT_EQ(mod_input_has_source(1), 0);
    EXPECT_EQ(rewind_title_blocked(), 0);
    EXPECT_FALSE(savestate_game_mode_blocked());
    EXPECT_FALSE(pgxp_mod_policy(nullptr, nullptr));
    s32 factor = 0, release = 0, divisor = 0, budget = 0;
    // Load acceleration was left at 4 and the disc divisor at 2; -1 shows that both requests were
    // withdrawn, not just applied and kept.
    shell_mod_load_values(&factor, &release, &divisor, &budget);
    EXPECT_EQ(factor, -1);
    EXPECT_EQ(divisor, -1);
    // The first activation keeps a RAM request made before it (the title's
    // own); a later one starts from 2 MB.
    EXPECT_EQ(mem_apply_ram_size(), 0x200000u);
    EXPECT_EQ(mem_ram_size(), 0x800000u);
    leave_plan_state();
    shell_reset_mod_owned_state(&merged_);  // later activation
    EXPECT_EQ(mod_input_has_source(1), 0);
    EXPECT_EQ(render_pass_override(), 0);
    // The second reset drops the pending 8 MB request, but the memory keeps its size until this
    // call applies the change.
    mem_apply_ram_size();
    EXPECT_EQ(mem_ram_size(), 0x200000u);
}

// The values a plug-in chose through the service interface become the
// start-up's overrides: the disc speed and the load acceleration.
TEST_F(StartupMerge, ModOverridesChosenByAPlugInReachTheDiscSpeedAndTheLoadLine) {
    // A factor of 0 is a real choice, meaning uncapped, and so is a disc divisor of 0. That is why
    // an untouched field has to be -1: testing for zero would lose both.
    struct Case {
        const char* name;
        u32 factor, release;
        const char* line;
    };
    const Case cases[] = {
        {"factor", 4, 10, "kelvane: mod selected 4x load acceleration (10 release frames)\n"},
        {"uncapped", 0, 3, "kelvane: mod selected uncapped load acceleration (3 release frames)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's choice from the service and from merged_, so the values read
        // below can only come from this pass.
        shell_reset_mod_owned_state(&merged_);
        ASSERT_EQ(shell_set_load_acceleration(c.factor, c.release), 1);
        ASSERT_EQ(shell_set_disc_speed(0, 8), 1);
        testing::internal::CaptureStdout();
        shell_take_mod_overrides(&merged_);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(merged_.mod.load_factor, static_cast<s32>(c.factor));
        EXPECT_EQ(merged_.mod.release_frames, static_cast<s32>(c.release));
        EXPECT_EQ(merged_.mod.disc_divisor, 0);
        EXPECT_EQ(merged_.mod.instant_budget, 8);
    }
    // Without a plug-in's choice nothing is overridden and nothing is said.
    shell_reset_mod_owned_state(&merged_);
    testing::internal::CaptureStdout();
    shell_take_mod_overrides(&merged_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(merged_.mod.load_factor, -1);
    EXPECT_EQ(merged_.mod.disc_divisor, -1);
}

// Numbers may be written in any base by their prefix: 0x10 is 16, 32 is decimal, and "010" is
// octal and so gives 8. An empty variable counts as unset and brings the default back. The watch
// list accepts blanks around its entries and stops after six, so 7 and 8 are dropped.
TEST_F(StartupMerge, ParityTraceFromTheEnvironmentOrTheTitlesWords) {
    struct Case {
        const char* name;
        std::optional<std::string> tcb, trigger, watch;
        u32 expected_tcb, expected_trigger;
        std::vector<u32> expected_watch;
    };
    const Case cases[] = {
        {"defaults", {}, {}, {}, 0xA000E35C, 0x800CD3F8,
         {0x801FEB78, 0x8006D9AC, 0x800CD3F8, 0x800CD3FC, 0x800CD404, 0x800200F4}},
        {"any base", "0x1F800000", "010", "0x10, 32,0x30", 0x1F800000, 8, {0x10, 32, 0x30}},
        {"at most six", "", "", "1,2,3,4,5,6,7,8", 0xA000E35C, 0x800CD3F8, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("PSX_PARITY_TCB", c.tcb);
        env_.set("PSX_PARITY_TRIGGER", c.trigger);
        env_.set("PSX_PARITY_WATCH", c.watch);
        shell_arm_parity_trace();
        const DbgParityConfig& p = dbg_parity_config();
        EXPECT_EQ(p.tcb, c.expected_tcb);
        EXPECT_EQ(p.trigger_pc, c.expected_trigger);
        EXPECT_EQ(p.watch_offset_a, 136u);
        EXPECT_EQ(p.watch_offset_b, 0u);
        // The list is rebuilt from watch_count, so its length is compared too and entries left
        // from a longer earlier case cannot slip in.
        EXPECT_EQ(std::vector<u32>(p.watch, p.watch + p.watch_count), c.expected_watch);
        EXPECT_EQ(p.arm_requested, 1);
    }
}

}  // namespace
}  // namespace startup_config_test
