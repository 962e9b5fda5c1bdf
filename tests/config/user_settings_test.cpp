// settings.toml read leniently: each row is a file and the record it must
// give, as the defaults with the row's changes (every other member, flags
// included, must stay at its default). Also the path rule of stored paths
// and the absolute-path test it rests on.
#include "config/user_settings.h"
#include "textures/hd_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <random>

#include "config_fixture_support.h"
#include "fuzz_loop.h"

namespace fs = std::filesystem;

// Failure output: the record as the writer would store it.
void PrintTo(const UserSettings& s, std::ostream* os) {
    // The record is stored through settings_write and shown as text, so a failed comparison reads
    // like a settings file. GoogleTest finds this overload by argument lookup, which is why it
    // stands in the same namespace as UserSettings.
    ConfigScratch scratch;
    const fs::path file = scratch.dir() / "shown.toml";
    // The writer never stores turbo_loads, so a difference there would not show in the file text.
    // It is printed by hand below, beside the parse outcome.
    settings_write(file, s);
    *os << "parse_failed=" << int{s.parse_failed} << " parse_error=\"" << s.parse_error << "\" turbo_loads=" << int{s.has_turbo_loads} << "/"
        << s.turbo_loads << "\n"
        << config_read_file(file);
}

namespace {

// The lambdas in the rows capture nothing, so they convert to plain function pointers and a row
// can be copied freely as a test parameter. An empty lambda means the file must give the defaults.
struct SettingsCase {
    const char* name;
    const char* toml;
    void (*expect)(UserSettings&);  // turns the defaults into the expected record
};

// Without this overload GoogleTest would print the raw pointers of a row.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class SettingsLoad : public ::testing::TestWithParam<SettingsCase> {};

// Each row gets a scratch folder of its own, so no row can read a file that another one wrote.
TEST_P(SettingsLoad, GivesTheRecord) {
    ConfigScratch scratch;
    // Starting from the defaults means that a row setting only a has_ flag claims two things: the
    // key was accepted, and its value equals the default.
    UserSettings expected;
    GetParam().expect(expected);
    EXPECT_EQ(settings_load(scratch.write("settings.toml", GetParam().toml)), expected);
}

// The lambda at the end turns the row name into the test name. GoogleTest accepts only letters,
// digits and underscores there, and refuses duplicates, so a new row needs a unique name in that
// form.
INSTANTIATE_TEST_SUITE_P(
    WorkedValues, SettingsLoad,
    ::testing::Values(
        SettingsCase{"EmptyFile", "", [](UserSettings&) {}},
        // The unclosed string's quote is line 3, column 12.
        SettingsCase{"UnclosedStringDropsTheWholeFile", "[video]\nsupersampling = 4\nrenderer = \"opengl\n",
                     [](UserSettings& s) {
                         s.parse_failed = 1;
                         s.parse_error = "line 3, column 12: toml::parse_basic_string: the next token is not a valid "
                                         "string";
                     }},
        SettingsCase{"BrokenTableHeaderIsPlacedAtItsFirstColumn", "a = 1\n[video\n",
                     [](UserSettings& s) {
                         // The error is placed at the opening bracket in column 1, not at the end
                         // of the line where the closing bracket is missing.
                         s.parse_failed = 1;
                         s.parse_error = "line 2, column 1: toml::parse_key: an invalid key appeared.";
                     }},
        SettingsCase{"ChoiceNamesAreExact", "[video]\nrenderer = \"OpenGL\"\nvsync = \"vrr\"\n",
                     [](UserSettings& s) {
                         // "OpenGL" matches no renderer name because of its capitals, so that key
                         // keeps its default. The refusal costs only the one key: vsync in the
                         // same section is still read, as 2.
                         s.has_vsync = 1;
                         s.vsync = 2;
                     }},
        SettingsCase{"TamboroModeIsLowerCased", "[tamboro_timing]\nmode = \"PERMISSIVE\"\nextra_late = 60\n",
                     [](UserSettings& s) {
                         // The mode is lower-cased before it is matched and is stored in that
                         // form, unlike the renderer name above. The next row pairs an unknown
                         // mode with an extra_early of 61, and neither leaves a trace.
                         s.has_tamboro_timing_mode = 1;
                         s.tamboro_timing_mode = "permissive";
                         s.has_tamboro_extra_late = 1;
                         s.tamboro_extra_late = 60;
                     }},
        SettingsCase{"UnknownTamboroModeLeavesStock", "[tamboro_timing]\nmode = \"lenient\"\nextra_early = 61\n",
                     [](UserSettings&) {}},
        SettingsCase{"RangesKeepTheirEnds",
                     "[video]\nsupersampling = 32\nwindow_width = 7680\n[hotkeys]\nrewind_pad = 2098151\n"
                     "fast_forward_pad = 0\n",
                     [](UserSettings& s) {
                         // The upper ends 32, 7680 and 2098151 belong to their ranges; in the next
                         // row 33 and 2098152 are dropped, not clamped. A pad value of 0 is a
                         // setting too, and its flag tells it from a missing key.
                         s.has_supersampling = 1;
                         s.supersampling = 32;
                         s.has_window_width = 1;
                         s.window_width = 7680;
                         s.has_rewind_pad = 1;
                         s.rewind_pad = 2098151;
                         s.has_fast_forward_pad = 1;
                         s.fast_forward_pad = 0;
                     }},
        SettingsCase{"OutOfRangeValuesAreDropped",
                     "[video]\nsupersampling = 33\nwindow_width = 639\n[hotkeys]\nrewind_pad = 2098152\n"
                     "save_state_menu_pad = -1\n[controller]\ndeadzone = 40000\n",
                     [](UserSettings&) {}},
        SettingsCase{"WrongTypesAreDropped",
                     "[video]\nantialiasing = 1\nsupersampling = \"4\"\nfullscreen = \"yes\"\n[netplay]\n"
                     "player_name = \"\"\n",
                     [](UserSettings&) {}},
        SettingsCase{"ResolutionIntegerOneIsRefused", "[video]\ninternal_resolution = 1\n", [](UserSettings&) {}},
        SettingsCase{"ResolutionNamesAndDigits",
                     "[video]\ninternal_resolution = \"Native\"\ndynamic_resolution_min = \"1080\"\n",
                     [](UserSettings& s) {
                         // The name is matched without regard to case and stored as 1, though the
                         // integer 1 is refused in the row above. Digits in quotes count as a
                         // number, up to a limit: "8641" in the next row is dropped.
                         s.has_internal_resolution = 1;
                         s.internal_resolution = 1;
                         s.has_dynamic_resolution_min = 1;
                         s.dynamic_resolution_min = 1080;
                     }},
        SettingsCase{"ResolutionDigitsBeyondLimit", "[video]\ninternal_resolution = \"8641\"\n",
                     [](UserSettings&) {}},
        SettingsCase{"FullscreenTrue", "[video]\nfullscreen = true\n",
                     [](UserSettings& s) {
                         // A boolean is taken as well as an integer; true becomes 1.
                         s.has_fullscreen = 1;
                         s.fullscreen = 1;
                     }},
        SettingsCase{"FullscreenTwo", "[video]\nfullscreen = 2\n",
                     [](UserSettings& s) {
                         // The integer 2 is kept as it is. In the two rows after this one 5 and -1
                         // are not dropped as an oversized supersampling would be: the flag is set
                         // and the value stays at its default.
                         s.has_fullscreen = 1;
                         s.fullscreen = 2;
                     }},
        SettingsCase{"FullscreenFiveIsWindowed", "[video]\nfullscreen = 5\n",
                     [](UserSettings& s) { s.has_fullscreen = 1; }},
        SettingsCase{"FullscreenMinusOneIsWindowed", "[video]\nfullscreen = -1\n",
                     [](UserSettings& s) { s.has_fullscreen = 1; }},
        SettingsCase{"InterpolationSixtyIsDropped", "[video]\nframe_interpolation_fps = 60\n", [](UserSettings&) {}},
        SettingsCase{"InterpolationNinety", "[video]\nframe_interpolation_fps = 90\n",
                     [](UserSettings& s) {
                         // 90 is accepted while 60 in the row above is dropped without even
                         // setting the flag.
                         s.has_frame_interpolation_fps = 1;
                         s.frame_interpolation_fps = 90;
                     }},
        SettingsCase{"RewindTiesGoToTheSmaller", "[video]\nrewind_depth = 125\nrewind_interval = 6\n",
                     [](UserSettings& s) {
                         // Rewind values snap to the nearest allowed step. 125 lies 25 from both
                         // 100 and 150 and becomes 100; 6 lies 2 from both 4 and 8 and becomes 4.
                         s.has_rewind_depth = 1;
                         s.rewind_depth = 100;
                         s.has_rewind_interval = 1;
                         s.rewind_interval = 4;
                     }},
        SettingsCase{"RewindSnapsFromOutside", "[video]\nrewind_depth = -5\nrewind_interval = 100\n",
                     [](UserSettings& s) {
                         // Values outside the steps are snapped, not refused, so both flags are
                         // set. The snapped results equal the defaults, hence no value lines here.
                         s.has_rewind_depth = 1;
                         s.has_rewind_interval = 1;
                     }},
        SettingsCase{"DiscZeroIsTheFirst", "[disc]\nselected = 0\npath = \"discs/game.cue\"\n",
                     [](UserSettings& s) {
                         // Index 0 is a real choice, so the flag is set although the value equals
                         // the default. The path comes back as written in the file, not joined to
                         // any folder.
                         s.has_disc_selected = 1;
                         s.has_disc_path = 1;
                         s.disc_path = "discs/game.cue";
                     }},
        SettingsCase{"FrequencyMustBeExact", "[audio]\nfrequency = 44101\nspu_hq = true\n",
                     [](UserSettings& s) {
                         // 44101 is not snapped to a nearby rate as the rewind values are. The key
                         // is dropped, and spu_hq after it is still read.
                         s.has_spu_hq = 1;
                         s.spu_hq = true;
                     }},
        SettingsCase{"ScanlineStrengthClampsHigh", "[video]\nscanline_strength = 2\nfov_scale = 3\n",
                     [](UserSettings& s) {
                         // A strength of 2 is clamped to 1.0, while fov_scale takes 3 unchanged.
                         // Both are written as integers, which the reader accepts for fractional
                         // settings.
                         s.has_scanline_strength = 1;
                         s.scanline_strength = 1.0;
                         s.has_fov_scale = 1;
                         s.fov_scale = 3.0;
                     }},
        SettingsCase{"ScanlineStrengthClampsLow", "[video]\nscanline_strength = -0.5\n",
                     [](UserSettings& s) {
                         // Clamping works at the lower end too: -0.5 becomes 0.0 and still counts
                         // as set.
                         s.has_scanline_strength = 1;
                         s.scanline_strength = 0.0;
                     }},
        SettingsCase{"AspectNarrowerThanFourThirds", "[video]\naspect_ratio = \"5:4\"\n", [](UserSettings&) {}},
        SettingsCase{"AspectTermAboveNinetyNine", "[video]\naspect_ratio = \"100:9\"\n", [](UserSettings&) {}},
        SettingsCase{"AspectWithSlash", "[video]\naspect_ratio = \"16/9\"\n", [](UserSettings&) {}},
        SettingsCase{"AspectTwentyOneNinths", "[video]\naspect_ratio = \"21:9\"\n",
                     [](UserSettings& s) {
                         // 21:9 is about 2.33 and so wider than 4:3, about 1.33, whereas 5:4 is
                         // 1.25 and refused. One flag covers both terms.
                         s.has_aspect_ratio = 1;
                         s.aspect_ratio_w = 21;
                         s.aspect_ratio_h = 9;
                     }},
        SettingsCase{"AnalogFalseIsDigital", "[controller]\np1_analog = false\n",
                     [](UserSettings& s) {
                         // Players count from 1 in the file and from 0 in the arrays, so p1 is
                         // index 0. The older style switch is stored as a pad mode, with false
                         // giving 2.
                         s.has_pad_mode[0] = 1;
                         s.pad_mode[0] = 2;
                     }},
        SettingsCase{"ModeKeyDecidesOverAnalog",
                     "[controller]\np1_mode = \"Analog\"\np1_analog = false\np2_mode = \"hybrid\"\n",
                     [](UserSettings& s) {
                         // p1_analog = false alone would give mode 2, as in the row above. With
                         // p1_mode present it has no effect, so player 1 stays at the default mode
                         // with only the flag set.
                         s.has_pad_mode[0] = 1;
                         s.has_pad_mode[1] = 1;
                     }},
        SettingsCase{"SharedDeadzoneFillsThePlayersWithout",
                     "[controller]\ndeadzone = 5000\np3_deadzone = 1000\np2_device = \"pad0\"\n",
                     [](UserSettings& s) {
                         // The shared value goes to players 1, 2, 4 and 5, while player 3 keeps
                         // its own 1000. All five flags are set, so afterwards a flag does not
                         // tell whether the file named that player.
                         s.has_deadzone = 1;
                         s.deadzone = 5000;
                         s.has_player_deadzone.fill(1);
                         s.player_deadzone = {5000, 5000, 1000, 5000, 5000};
                         s.has_device[1] = 1;
                         s.device[1] = "pad0";
                     }},
        SettingsCase{"SectionThatIsNotATableIsSkipped", "video = 1\n[audio]\nfrequency = 48000\n",
                     [](UserSettings& s) {
                         // video is an integer here, not a table. That is valid TOML, so it is no
                         // parse failure, and the sections after it are read as usual.
                         s.has_frequency = 1;
                         s.frequency = 48000;
                     }}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// A missing file is a normal first start, not an error, so parse_failed must stay 0 for it. An
// empty path is treated the same way.
TEST(SettingsLoad, MissingFileOrPathGivesTheDefaults) {
    ConfigScratch scratch;
    EXPECT_EQ(settings_load(scratch.dir() / "absent.toml"), UserSettings{});
    EXPECT_EQ(settings_load(fs::path()), UserSettings{});
    // A folder in the file's place exists but cannot be read as a file.
    UserSettings broken;
    // Something that exists but cannot be opened is reported, unlike a missing file. The message
    // has no "line N" prefix because no text was parsed.
    broken.parse_failed = 1;
    broken.parse_error = "toml::parse: file open error -> " + scratch.dir().string();
    EXPECT_EQ(settings_load(scratch.dir()), broken);
}

// A drive path needs a letter, a colon and a slash of either kind, so "C:game" and "1:/game" fail.
// A server path needs two leading slashes, mixed or not, followed by a name; a third slash spoils
// it. "/usr/game" counts as not absolute on every platform.
TEST(HdPathIsAbsolute, DecidesOnTheText) {
    const struct {
        const char* text;
        bool absolute;
    } rows[] = {
        {"C:/game", true},       {"c:\\game\\cards", true}, {"C:", false},          {"C:game", false},
        {"1:/game", false},      {"//server/share", true},  {"\\\\server\\share", true}, {"\\/server", true},
        {"///game", false},      {"//", false},             {"/usr/game", false},   {"cards/card1.mcd", false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(hd_path_is_absolute(row.text), row.absolute) << row.text;
}

TEST(SettingsRelativePath, InsideTheBaseBecomesRelative) {
    // The root is a folder that should not exist, so links or folders on the test machine cannot
    // change the results.
    const fs::path base = "/kelvane_no_such_root/game";
    const struct {
        fs::path path;
        fs::path expected;
    } rows[] = {
        {base / "cards/card1.mcd", "cards/card1.mcd"},
        {base, "."},
        {base / "cards/../bios/openbios.bin", "bios/openbios.bin"},
        {"/kelvane_no_such_root/other/card1.mcd", "/kelvane_no_such_root/other/card1.mcd"},
        {"/kelvane_no_such_root/game2/card1.mcd", "/kelvane_no_such_root/game2/card1.mcd"},
        {base / "../other/card1.mcd", base / "../other/card1.mcd"},
        {"cards/card1.mcd", "cards/card1.mcd"},
    };
    // Folders are compared by whole names: "game2" is not inside "game" although the text begins
    // alike. Inside paths are normalised, so cards/../bios loses its detour, while paths that lead
    // outside come back as they were given, ".." included.
    for (const auto& row : rows) EXPECT_EQ(settings_relative_path(row.path, base), row.expected) << row.path;
    // With no base there is nothing to be relative to, so the path is returned unchanged.
    EXPECT_EQ(settings_relative_path(base / "x", fs::path()), base / "x");
    // An empty path stays empty and does not turn into ".", which would name the base itself.
    EXPECT_EQ(settings_relative_path(fs::path(), base), fs::path());
}

}  // namespace

// Mutated settings files: a file the parser refuses always says why, and a
// syntax error names a line of the file and a column of that line.
TEST(SettingsLoadFuzz, ABrokenFileSaysWhereItBroke) {
    // The seed is a valid file with strings, integers and several sections, so that edits reach
    // different states of the parser.
    const std::string seed =
        "[video]\nrenderer = \"opengl\"\nsupersampling = 4\n[audio]\nvolume = 80\n[controller]\nport1 = \"pad\"\n";
    // These are the marks that open, close or split TOML constructs, plus 0xff, a byte that cannot
    // occur in valid UTF-8.
    const char* tokens[] = {"[", "]", "\"", "=", "\n", "'''", "\"\"\"", "{", "}", ",", "#", "\\", "\xff", "\t"};
    ConfigScratch scratch;
    FuzzLoop loop(300, 4321);
    // One generator runs through all rounds, so the text of a round depends on the draws before
    // it. The same loop seed repeats the same sequence of texts.
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        std::string text = seed;
        // One to four edits build on each other within a round.
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
            // The + 1 allows a position at the very end for insertions, and keeps the divisor
            // above zero once a cut has emptied the text.
            const size_t at = rng() % (text.size() + 1);
            // One edit in eight cuts the text; the rest are split evenly between inserting a token
            // and overwriting one byte with a random one. An overwrite at the end position does
            // nothing.
            if (rng() % 8 == 0) text.resize(at);
            else if (rng() % 2) text.insert(at, tokens[rng() % std::size(tokens)]);
            else if (at < text.size()) text[at] = static_cast<char>(rng());
        }
        const UserSettings s = settings_load(scratch.write("settings.toml", text));
        // Many edits leave valid TOML, and the lenient reader then has no error to explain.
        if (!s.parse_failed) continue;
        ASSERT_FALSE(s.parse_error.empty()) << text;
        if (s.parse_error.rfind("line ", 0) != 0) continue;  // not a syntax error: the library's own words
        unsigned line = 0, column = 0;
        ASSERT_EQ(std::sscanf(s.parse_error.c_str(), "line %u, column %u: ", &line, &column), 2) << s.parse_error;
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        EXPECT_GE(line, 1u) << s.parse_error << "\n" << text;
        EXPECT_LE(line, lines) << s.parse_error << "\n" << text;
        EXPECT_GE(column, 1u) << s.parse_error << "\n" << text;
    }
}
