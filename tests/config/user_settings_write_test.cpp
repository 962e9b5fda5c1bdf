// Writing settings.toml: the layout, the value forms, a write read back, the
// stored paths, one [controller] switch patched into existing files, and
// failed writes that must leave the old file as it was.
#include "config/user_settings.h"
#include "platform/fs.h"

#include <gtest/gtest.h>

#include "config_fixture_support.h"

namespace fs = std::filesystem;

namespace {

// The header ends with the [video] line because the writer puts that section in every file. Tests
// add the expected [video] lines straight after it and compare whole files, so any change to the
// writer's wording or spacing must be made here too.
constexpr const char* HEADER =
    "# kelvane user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n"
    "\n"
    "[video]\n";

// The file stays in the scratch folder after the call, so a test can load it again as
// settings.toml. The check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a
// function that returns a value.
std::string written(const ConfigScratch& scratch, const UserSettings& s) {
    const fs::path file = scratch.dir() / "settings.toml";
    EXPECT_TRUE(settings_write(file, s));
    return config_read_file(file);
}

// [video] and [audio] appear even when empty. A section such as [netplay] appears only once it has
// something to hold.
TEST(SettingsWrite, NothingSetGivesTheTwoFixedSections) {
    ConfigScratch scratch;
    EXPECT_EQ(written(scratch, UserSettings{}), std::string(HEADER) + "\n[audio]\n");
}

// Every member set to a value other than its default.
UserSettings every_member_set() {
    // turbo_loads is missing on purpose, as the writer does not store it. A new member needs both
    // its flag and its value here, or the round trip below proves nothing about it.
    UserSettings s;
    // The fold over the comma operator sets each flag through a reference. Flags kept in arrays,
    // one per player, are filled separately below.
    auto flag_all = [](auto&... flags) { ((flags = 1), ...); };
    flag_all(s.has_renderer, s.has_supersampling, s.has_internal_resolution, s.has_dynamic_resolution,
             s.has_dynamic_resolution_min, s.has_window_width, s.has_antialiasing, s.has_texture_filtering,
             s.has_fmv_filter, s.has_geometry_correction, s.has_perspective_texturing, s.has_crt_filter,
             s.has_scanlines, s.has_scanline_strength, s.has_fov_scale, s.has_auto_skip_fmv, s.has_fast_boot,
             s.has_bios_hle, s.has_fullscreen, s.has_low_latency_input, s.has_render_thread, s.has_present_thread,
             s.has_frame_generation, s.has_vsync, s.has_frame_interpolation, s.has_frame_interpolation_fps,
             s.has_skip_launcher, s.has_player_name, s.has_lobby_url, s.has_aspect_ratio, s.has_adaptive_view,
             s.has_rewind, s.has_rewind_depth, s.has_rewind_interval, s.has_rewind_pad, s.has_save_state_menu_pad,
             s.has_fast_forward_pad, s.has_fast_forward_toggle_pad, s.has_spu_hq, s.has_frequency, s.has_bios_path,
             s.has_disc_path, s.has_disc_selected, s.has_memcard_dir, s.has_card1, s.has_card2, s.has_enable1,
             s.has_enable2, s.has_deadzone, s.has_multitap, s.has_multitap_analog, s.has_language,
             s.has_tamboro_timing_mode, s.has_tamboro_extra_early, s.has_tamboro_extra_late);
    s.has_device.fill(1);
    s.has_pad_mode.fill(1);
    s.has_player_deadzone.fill(1);
    s.renderer = 2;
    s.supersampling = 4;
    // This negative value has a written form and reads back, unlike 9000, which the writer leaves
    // out.
    s.internal_resolution = -1;
    s.dynamic_resolution = true;
    s.dynamic_resolution_min = 1000;
    s.window_width = 1920;
    s.antialiasing = false;
    s.texture_filtering = 3;
    s.fmv_filter = 2;
    s.geometry_correction = true;
    s.perspective_texturing = true;
    s.crt_filter = 3;
    s.scanlines = true;
    // 0.25 and the 1.125 below are exact in binary and short in decimal, so they survive being
    // written as text and compare equal afterwards.
    s.scanline_strength = 0.25;
    s.fov_scale = 1.125;
    s.auto_skip_fmv = true;
    s.fast_boot = true;
    s.bios_hle = true;
    s.fullscreen = 2;
    s.low_latency_input = false;
    s.render_thread = true;
    s.present_thread = true;
    s.frame_generation = true;
    s.vsync = -1;
    s.frame_interpolation = true;
    s.frame_interpolation_fps = 120;
    s.skip_launcher = true;
    // Quotes and backslashes would end or alter a TOML string if written bare, so they test the
    // escaping, and the tab must come back as well.
    s.player_name = "Rin \"the\" \\Fox\\\t";
    s.lobby_url = "wss://lobby.example/kelvane";
    s.aspect_ratio_w = 21;
    s.aspect_ratio_h = 9;
    s.adaptive_view = true;
    s.rewind = true;
    // 150 and the interval of 8 are steps the reader keeps. A value between steps would be snapped
    // on loading and break the round trip.
    s.rewind_depth = 150;
    s.rewind_interval = 8;
    s.rewind_pad = 1;
    s.save_state_menu_pad = 2;
    s.fast_forward_pad = 3;
    s.fast_forward_toggle_pad = 2098151;
    s.spu_hq = true;
    s.frequency = 48000;
    // These paths lie outside the scratch folder, so the writer stores them whole and they read
    // back unchanged. A path inside would return in relative form.
    s.bios_path = "/kelvane_no_such_root/bios/scph1001.bin";
    s.disc_path = "/kelvane_no_such_root/discs/game.cue";
    s.disc_selected = 2;
    s.memcard_dir = "/kelvane_no_such_root/cards";
    s.card1 = "/kelvane_no_such_root/cards/a.mcd";
    s.card2 = "/kelvane_no_such_root/cards/b.mcd";
    s.enable1 = false;
    s.enable2 = false;
    s.device = {"pad0", "pad1", "keyboard", "none", "pad2"};
    s.pad_mode = {2, 1, 2, 1, 2};
    s.player_deadzone = {5000, 100, 200, 300, 400};  // player 1's stands for the shared one
    // This must equal player 1's value above, because the writer takes the shared deadzone line
    // from player 1.
    s.deadzone = 5000;
    s.multitap = false;
    s.multitap_analog = false;
    s.language = "fr";
    s.tamboro_timing_mode = "custom";
    s.tamboro_extra_early = 10;
    s.tamboro_extra_late = 20;
    return s;
}

TEST(SettingsWrite, WhatIsWrittenReadsBack) {
    ConfigScratch scratch;
    const fs::path file = scratch.dir() / "settings.toml";
    // Full equality holds only because the record keeps to values the reader takes unchanged. The
    // next test covers those that do not survive.
    const UserSettings s = every_member_set();
    ASSERT_TRUE(settings_write(file, s));
    EXPECT_EQ(settings_load(file), s) << config_read_file(file);
}

TEST(SettingsWrite, ReadingBackChangesOnlyWhatTheFormCannotHold) {
    ConfigScratch scratch;
    const fs::path file = scratch.dir() / "settings.toml";
    UserSettings s = every_member_set();
    s.has_turbo_loads = 1;  // never written
    s.turbo_loads = true;
    s.pad_mode[1] = 7;             // written as analog
    s.internal_resolution = 9000;  // left out
    s.player_deadzone[0] = 700;    // carried by the shared deadzone line

    // Player 4 gets no line of its own, so on loading the shared deadzone fills the gap.
    s.has_player_deadzone[3] = 0;
    ASSERT_TRUE(settings_write(file, s));

    // The expected record is derived from the one written, so each member not changed here must
    // survive the trip exactly.
    UserSettings expected = s;
    expected.has_turbo_loads = 0;
    expected.turbo_loads = false;
    expected.pad_mode[1] = 1;
    // With no line in the file the key is absent, so both flag and value return to their defaults.
    expected.has_internal_resolution = 0;
    expected.internal_resolution = 0;
    // The shared line holds player 1's 700, not the 5000 in s.deadzone.
    expected.deadzone = 700;
    // The reader also sets the flag of a player it fills from the shared value, so player 4 comes
    // back as set, with 700.
    expected.has_player_deadzone[3] = 1;
    expected.player_deadzone[3] = 700;
    EXPECT_EQ(settings_load(file), expected) << config_read_file(file);
}

TEST(SettingsWrite, ValueForms) {
    // Whole files are compared, so a stray extra line fails as well. Key names are padded to 17
    // characters, and longer ones simply run on. Known sizes get a name (2160 becomes "4k", 1
    // becomes "native"), others a bare number, and a size above 8640 gets no line. Choices out of
    // range are still written, as one of the valid names: vsync 5 gives "on" and renderer 3 gives
    // "software".
    const struct {
        const char* name;
        void (*set)(UserSettings&);
        const char* line;  // the [video] lines written
    } rows[] = {
        {"4k", [](UserSettings& s) { s.has_internal_resolution = 1, s.internal_resolution = 2160; },
         "internal_resolution = \"4k\"\n"},
        {"native", [](UserSettings& s) { s.has_dynamic_resolution_min = 1, s.dynamic_resolution_min = 1; },
         "dynamic_resolution_min = \"native\"\n"},
        {"lines", [](UserSettings& s) { s.has_internal_resolution = 1, s.internal_resolution = 1000; },
         "internal_resolution = 1000\n"},
        {"beyond 8640", [](UserSettings& s) { s.has_internal_resolution = 1, s.internal_resolution = 9000; }, ""},
        {"whole fov", [](UserSettings& s) { s.has_fov_scale = 1, s.fov_scale = 1.0; }, "fov_scale         = 1\n"},
        {"half strength", [](UserSettings& s) { s.has_scanline_strength = 1, s.scanline_strength = 0.5; },
         "scanline_strength = 0.5\n"},
        {"large fov", [](UserSettings& s) { s.has_fov_scale = 1, s.fov_scale = 1000000.0; },
         "fov_scale         = 1e+06\n"},
        {"filter 2", [](UserSettings& s) { s.has_texture_filtering = 1, s.texture_filtering = 2; },
         "texture_filtering = \"bilinear\"\n"},
        {"vsync 5", [](UserSettings& s) { s.has_vsync = 1, s.vsync = 5; }, "vsync             = \"on\"\n"},
        {"vsync 0", [](UserSettings& s) { s.has_vsync = 1, s.vsync = 0; }, "vsync             = \"immediate\"\n"},
        {"crt 7", [](UserSettings& s) { s.has_crt_filter = 1, s.crt_filter = 7; }, "crt_filter        = \"raw\"\n"},
        {"renderer 3", [](UserSettings& s) { s.has_renderer = 1, s.renderer = 3; },
         "renderer          = \"software\"\n"},
    };
    ConfigScratch scratch;
    for (const auto& row : rows) {
        // A fresh record per row keeps an earlier row's value out of the next file.
        UserSettings s;
        row.set(s);
        EXPECT_EQ(written(scratch, s), std::string(HEADER) + row.line + "\n[audio]\n") << row.name;
    }
}

TEST(SettingsWrite, PlayerNameQuoteIsEscaped) {
    ConfigScratch scratch;
    UserSettings s;
    s.has_player_name = 1;
    s.player_name = "say \"hi\"";
    // Without the C++ escapes, the line in the file reads player_name = "say \"hi\"". Loading it
    // must give back the plain quotes.
    EXPECT_EQ(written(scratch, s), std::string(HEADER) + "\n[audio]\n\n[netplay]\nplayer_name = \"say \\\"hi\\\"\"\n");
    EXPECT_EQ(settings_load(scratch.dir() / "settings.toml").player_name, "say \"hi\"");
}

TEST(SettingsWrite, PathsInsideTheFolderAreStoredRelative) {
    ConfigScratch scratch;
    const fs::path file = scratch.dir() / "settings.toml";
    // Paths are taken relative to the folder that holds the settings file, so the two can be moved
    // together.
    EXPECT_EQ(settings_path_text(file, scratch.dir() / "cards" / "card1.mcd"), "cards/card1.mcd");
    EXPECT_EQ(settings_path_text(file, "/kelvane_no_such_root/card1.mcd"), "/kelvane_no_such_root/card1.mcd");
    // A backslash belongs to the file name here: storing it as '/' would name another file.
    EXPECT_EQ(settings_path_text(file, "/kelvane_no_such_root/a\\b.mcd"), "/kelvane_no_such_root/a\\b.mcd");

    UserSettings s;
    s.has_card1 = 1;
    // The absolute path goes in, but the load at the end returns the short form as stored. The
    // reader does not join it to the folder again, so whoever uses the path has to.
    s.card1 = scratch.dir() / "cards" / "card1.mcd";
    const std::string text = written(scratch, s);
    EXPECT_NE(text.find("card1   = \"cards/card1.mcd\"\n"), std::string::npos) << text;
    EXPECT_EQ(settings_load(file).card1, fs::path("cards/card1.mcd"));
}

TEST(SettingsSetControllerFlag, PatchesTheSection) {
    // The patch works on lines of text, so comments, key order and other sections survive. Keys
    // are compared whole, ignoring spaces and tabs around them. A matching line is replaced
    // entirely, with its indent and trailing comment, while a new key goes after the last filled
    // line of the section, before its blank lines. A missing section is added at the end after a
    // blank line, and CR LF endings become plain line feeds throughout.
    const struct {
        const char* name;
        const char* before;  // nullptr: no file
        const char* key;
        bool value;
        const char* after;
    } rows[] = {
        {"NoSectionNoFinalLineFeed", "[video]\nscanlines = true", "multitap", true,
         "[video]\nscanlines = true\n\n[controller]\nmultitap = true\n"},
        {"MissingFile", nullptr, "multitap", false, "\n[controller]\nmultitap = false\n"},
        {"EmptyFile", "", "multitap", true, "\n[controller]\nmultitap = true\n"},
        {"LongerKeyIsAnotherKey", "[controller]\nmultitap_analog = true\n\n\n[audio]\nspu_hq = true\n", "multitap",
         false, "[controller]\nmultitap_analog = true\nmultitap = false\n\n\n[audio]\nspu_hq = true\n"},
        {"IndentedLineWithComment", "[controller] # pads\n  multitap = true   # four players\np1_mode = \"analog\"\n",
         "multitap", false, "[controller] # pads\nmultitap = false\np1_mode = \"analog\"\n"},
        {"CrLfBecomesLineFeeds", "[video]\r\nscanlines = true\r\n[controller]\r\nmultitap = false\r\n", "multitap",
         true, "[video]\nscanlines = true\n[controller]\nmultitap = true\n"},
        {"EmptySectionGetsTheLineFirst", "[controller]\n\n[audio]\n", "multitap_analog", true,
         "[controller]\nmultitap_analog = true\n\n[audio]\n"},
        {"CommentedLineStays", "[controller]\n# multitap = true\n", "multitap", false,
         "[controller]\n# multitap = true\nmultitap = false\n"},
        {"OtherSpacingIsTheSameKey", "[ controller ]\nmultitap\t=  true\n", "multitap", false,
         "[ controller ]\nmultitap = false\n"},
        {"DoubledBracketsAreAnotherTable", "[[controller]]\nx = 1\n", "multitap", true,
         "[[controller]]\nx = 1\n\n[controller]\nmultitap = true\n"},
    };
    for (const auto& row : rows) {
        // A new folder for each row means the row without a file really finds none.
        ConfigScratch scratch;
        const fs::path file = scratch.dir() / "settings.toml";
        // A null text writes no file, whereas "" makes an empty one. Both must end with the same
        // content.
        if (row.before) scratch.write("settings.toml", row.before);
        EXPECT_TRUE(settings_set_controller_flag(file, row.key, row.value)) << row.name;
        EXPECT_EQ(config_read_file(file), row.after) << row.name;
    }
}

TEST(SettingsSetControllerFlag, PatchedFileReadsBack) {
    ConfigScratch scratch;
    // [audio] follows the patched section, so the second call has to insert its new key above it.
    // If the key landed at the end of the file, it would belong to [audio].
    const fs::path file = scratch.write("settings.toml", "[controller]\nmultitap = false\n\n[audio]\nspu_hq = true\n");
    ASSERT_TRUE(settings_set_controller_flag(file, "multitap", true));
    ASSERT_TRUE(settings_set_controller_flag(file, "multitap_analog", false));
    const UserSettings s = settings_load(file);
    EXPECT_EQ(s.parse_failed, 0);
    EXPECT_TRUE(s.has_multitap && s.multitap);
    // The flag separates a stored false from a key that is missing.
    EXPECT_TRUE(s.has_multitap_analog && !s.multitap_analog);
    EXPECT_TRUE(s.has_spu_hq);
}

// Whatever fails, the file on disk is the one that was there, and no
// temporary file is left beside it.
TEST(SettingsWriteFailure, LeavesTheOldFile) {
    ConfigScratch scratch;
    // The comment line would be lost if the writer's own layout reached the disk, so comparing the
    // text shows any overwrite.
    const std::string old_text = "[controller]\nmultitap = true\n# keep me\n";
    const fs::path file = scratch.write("settings.toml", old_text);
    UserSettings s;
    // With a value to write, the new text is certain to differ from the old one.
    s.has_frequency = 1;

    // While this switch is on, the step that puts the new file in place of the old one fails. It
    // is state outside the test, so both results are kept in variables and it is turned off again
    // before anything is checked.
    fs_replace_fail_for_tests(true);
    const bool wrote = settings_write(file, s);
    const bool patched = settings_set_controller_flag(file, "multitap", false);
    fs_replace_fail_for_tests(false);
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(patched);
    EXPECT_EQ(config_read_file(file), old_text);

    // An empty key is refused outright, even with replacing back to normal, and the file is not
    // touched.
    EXPECT_FALSE(settings_set_controller_flag(file, "", true));
    EXPECT_EQ(config_read_file(file), old_text);
    size_t entries = 0;
    // Everything except "licenses" is counted, so the one entry allowed is settings.toml itself. A
    // temporary file left by any of the three failed calls would make it two.
    for (const auto& entry : fs::directory_iterator(scratch.dir())) entries += entry.path() != scratch.dir() / "licenses";
    EXPECT_EQ(entries, 1u);
}

TEST(SettingsWriteFailure, UnreadableFileIsNotReplaced) {
    ConfigScratch scratch;
    // A folder where the file should be cannot be read as settings.
    const fs::path file = scratch.dir() / "settings.toml";
    // The inner folder keeps this one from being empty. fs::remove would delete an empty folder
    // but not a filled one, and the last check confirms that the content is still there.
    fs::create_directories(file / "inside");
    // A file that cannot be read must not be taken for a missing one, for which the same call
    // would create a new file and report success.
    EXPECT_FALSE(settings_set_controller_flag(file, "multitap", true));
    EXPECT_TRUE(fs::is_directory(file / "inside"));
}

}  // namespace
