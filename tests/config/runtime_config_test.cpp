// The runtime sections of the game description: [localization], [runtime]
// with its warm CD routes, [tamboro_timing] and [timing].
#include "config/config_read.h"
#include "config/game_config.h"
#include "config/game_config_sections.h"

#include <gtest/gtest.h>

#include "config_fixture_support.h"

namespace fs = std::filesystem;

namespace {

// Loads short snippets of a game description and checks either the stored runtime settings or the
// exact error text. Small builders produce lists of a chosen length, so that count limits can be
// met or passed by one. Refused input is kept in tables of rows for the shared error test, grouped
// into general runtime keys, warm CD routes and timing. The separate tests cover accepted values,
// defaults, and which section or form takes effect when several are given. Loads within one test
// do not build on each other: each result reflects its own snippet.
std::string routes(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "[[runtime.warm_cd_routes]]\narm_lba = " + std::to_string(i) + "\nlbas = [1]\n";
    return text;
}

// Lists the numbers from 0 to count - 1, so lba_list(3) gives [0, 1, 2]. There is no newline at
// the end; the caller adds it before any further key.
std::string lba_list(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += (i ? ", " : "") + std::to_string(i);
    return text + "]";
}

// Unlike in lba_list, the separator has to be wrapped in std::string, because both operands of the
// + would otherwise be character pointers, which cannot be added.
std::string gate_array(int count) {
    std::string text = "[timing]\nguest_cycle_scale_gate = [";
    for (int i = 0; i < count; ++i) text += std::string(i ? ", " : "") + "5";  // not even tables
    return text + "]\n";
}

// Numeric rows sit one step outside their ranges. The persist directory is refused if it starts
// with a slash, a backslash or a drive letter and colon, even without a root as in C:captures, and
// if a whole component is "..", with either kind of slash as separator. Single-quoted TOML strings
// keep their backslashes literally. The floor may be a hex string or an integer; the message shows
// eight hex digits when the value fits 32 bits and decimal otherwise, so 0x100000000 appears as
// 4294967296.
INSTANTIATE_TEST_SUITE_P(
    Runtime, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"DebugPortNegative", "[runtime]\ndebug_port = -1\n",
                  "[runtime] debug_port out of range (0..65535): -1"},
        ConfigErrorCase{"DebugPortAbove", "[runtime]\ndebug_port = 65536\n",
                  "[runtime] debug_port out of range (0..65535): 65536"},
        ConfigErrorCase{"ControllerAnalog", "[runtime]\ncontroller = \"Analog\"\n",
                  "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
        ConfigErrorCase{"InstantZero", "[runtime]\ninstant_max_per_frame = 0\n",
                  "[runtime] instant_max_per_frame out of range (1..4096): 0"},
        ConfigErrorCase{"InstantAbove", "[runtime]\ninstant_max_per_frame = 4097\n",
                  "[runtime] instant_max_per_frame out of range (1..4096): 4097"},
        ConfigErrorCase{"PersistDirRooted", "[runtime]\noverlay_capture_persist_dir = \"/captures\"\n",
                  "runtime.overlay_capture_persist_dir must be project-relative"},
        ConfigErrorCase{"PersistDirBackslash", "[runtime]\noverlay_capture_persist_dir = '\\captures'\n",
                  "runtime.overlay_capture_persist_dir must be project-relative"},
        ConfigErrorCase{"PersistDirDrive", "[runtime]\noverlay_capture_persist_dir = \"C:captures\"\n",
                  "runtime.overlay_capture_persist_dir must be project-relative"},
        ConfigErrorCase{"PersistDirDriveRoot", "[runtime]\noverlay_capture_persist_dir = 'c:\\x'\n",
                  "runtime.overlay_capture_persist_dir must be project-relative"},
        ConfigErrorCase{"PersistDirParent", "[runtime]\noverlay_capture_persist_dir = \"a/../b\"\n",
                  "runtime.overlay_capture_persist_dir must stay inside the project"},
        ConfigErrorCase{"PersistDirLoneParent", "[runtime]\noverlay_capture_persist_dir = \"..\"\n",
                  "runtime.overlay_capture_persist_dir must stay inside the project"},
        ConfigErrorCase{"PersistDirBackslashParent", "[runtime]\noverlay_capture_persist_dir = 'a\\..'\n",
                  "runtime.overlay_capture_persist_dir must stay inside the project"},
        ConfigErrorCase{"PersistDirNul", "[runtime]\noverlay_capture_persist_dir = \"a\\u0000b\"\n",
                  "runtime.overlay_capture_persist_dir must not contain a NUL byte"},
        ConfigErrorCase{"FloorBelowWindow", "[runtime]\noverlay_region_floor = \"0xFFFF\"\n",
                  "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 "
                  "prefix allowed): 0x0000FFFF"},
        ConfigErrorCase{"FloorAboveWindow", "[runtime]\noverlay_region_floor = 0x800000\n",
                  "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 "
                  "prefix allowed): 0x00800000"},
        ConfigErrorCase{"FloorNegative", "[runtime]\noverlay_region_floor = -1\n",
                  "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 "
                  "prefix allowed): -1"},
        ConfigErrorCase{"FloorBeyond32Bits", "[runtime]\noverlay_region_floor = 0x100000000\n",
                  "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 "
                  "prefix allowed): 4294967296"},
        ConfigErrorCase{"NativeBlockBadHex", "[runtime]\noverlay_native_block = [\"80010000\", \"q\"]\n",
                  "config field 'runtime.overlay_native_block': expected hex string, got 'q' (stoul: no "
                  "conversion)"}),
    config_error_case_name);

// Presence is checked before range: with lbas missing, the bad arm_lba of -1 is not what gets
// reported. Entry numbers count from 0, so the route after routes(2) is entry 2. Two routes are
// duplicates when arm and first LBA agree, whatever follows: 100 with [200] clashes with 100 with
// [200, 7]. The single table is read before the array, which is why a clash between the two forms
// is blamed on array entry 0.
INSTANTIATE_TEST_SUITE_P(
    WarmRoutes, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"NoRoutes", "[runtime]\nwarm_cd_routes = []\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        ConfigErrorCase{"SeventeenRoutes", routes(17), "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        ConfigErrorCase{"SingleTableNotArray", "[runtime.warm_cd_routes]\narm_lba = 1\nlbas = [1]\n",
                  "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        ConfigErrorCase{"NumberEntry", "[runtime]\nwarm_cd_routes = [5]\n", "[[runtime.warm_cd_routes]] entries must be tables"},
        ConfigErrorCase{"NoLbasBeforeArmCheck", "[runtime.warm_cd_route]\narm_lba = -1\n",
                  "[runtime.warm_cd_route] arm_lba and lbas are required"},
        ConfigErrorCase{"ArmBeyond31Bits", "[runtime.warm_cd_route]\narm_lba = 0x80000000\nlbas = [0]\n",
                  "[runtime.warm_cd_route] arm_lba out of range: 2147483648"},
        ConfigErrorCase{"EmptyLbas", "[runtime.warm_cd_route]\narm_lba = 0\nlbas = []\n",
                  "[runtime.warm_cd_route] lbas must contain 1..64 entries"},
        ConfigErrorCase{"SixtyFiveLbas", "[runtime.warm_cd_route]\narm_lba = 0\nlbas = " + lba_list(65) + "\n",
                  "[runtime.warm_cd_route] lbas must contain 1..64 entries"},
        ConfigErrorCase{"NegativeLba", "[runtime.warm_cd_route]\narm_lba = 0\nlbas = [3, -4]\n",
                  "[runtime.warm_cd_route] LBA out of range: -4"},
        ConfigErrorCase{"RateZero", "[runtime.warm_cd_route]\narm_lba = 0\nlbas = [1]\ninstant_max_per_frame = 0\n",
                  "[runtime.warm_cd_route] instant_max_per_frame out of range (1..4096): 0"},
        ConfigErrorCase{"ThirdEntryLabel", routes(2) + "[[runtime.warm_cd_routes]]\narm_lba = 9\nlbas = [-1]\n",
                  "[[runtime.warm_cd_routes]] entry 2 LBA out of range: -1"},
        ConfigErrorCase{"DuplicateInArray",
                  "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [200]\n"
                  "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [200, 7]\n",
                  "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 100 / first LBA 200"},
        ConfigErrorCase{"DuplicateAcrossForms",
                  "[runtime.warm_cd_route]\narm_lba = 100\nlbas = [200]\n"
                  "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [200]\n",
                  "[[runtime.warm_cd_routes]] entry 0 duplicates route arm 100 / first LBA 200"}),
    config_error_case_name);

// A gate address has to be in main RAM and aligned to its size, so 0x80010001 fails with size 2.
// The scratchpad at 0x1F800000 is not main RAM, and a size of 3 is refused even at address 0. The
// gate can be written as a single table or as an array, and the rows use both.
INSTANTIATE_TEST_SUITE_P(
    Timing, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"ExtraEarlyAbove", "[tamboro_timing]\nextra_early = 61\n",
                  "[tamboro_timing] extra_early out of range (0..60): 61"},
        ConfigErrorCase{"ExtraLateNegative", "[tamboro_timing]\nextra_late = -1\n",
                  "[tamboro_timing] extra_late out of range (0..60): -1"},
        ConfigErrorCase{"ScaleZero", "[timing]\nguest_cycle_scale = 0\n", "[timing] guest_cycle_scale must be 1..64"},
        ConfigErrorCase{"ScaleAbove", "[timing]\nguest_cycle_scale = 65\n", "[timing] guest_cycle_scale must be 1..64"},
        // Nine predicates fail before any is read: these are not even tables.
        ConfigErrorCase{"NinePredicates", gate_array(9), "[timing] guest_cycle_scale_gate: at most 8 predicates"},
        ConfigErrorCase{"Scratchpad", "[timing]\nguest_cycle_scale_gate = {addr = 0x1F800000, value = 0}\n",
                  "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4"},
        ConfigErrorCase{"OddHalfword", "[timing]\nguest_cycle_scale_gate = {addr = 0x80010001, value = 0, size = 2}\n",
                  "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4"},
        ConfigErrorCase{"SizeThree", "[timing]\nguest_cycle_scale_gate = {addr = 0, value = 0, size = 3}\n",
                  "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4"},
        ConfigErrorCase{"MaskNegative", "[timing]\nguest_cycle_scale_gate = [{addr = 0, value = 0, mask = -1}]\n",
                  "[timing] guest_cycle_scale_gate: mask must be 0..0xFFFFFFFF"}),
    config_error_case_name);

TEST(RuntimeSections, AbsentSectionsLeaveEveryDefault) {
    ConfigScratch scratch;
    // If load hands back a temporary, binding the reference directly to its member keeps the whole
    // object alive to the end of the test.
    const RuntimeConfig& rt = scratch.load("").runtime;
    EXPECT_EQ(rt.language, "en");
    // The has_ flags record whether a key was given, separately from its value. Below, multitap is
    // true by default while has_multitap is false, so code that needs to know about an explicit
    // setting must read the flag.
    EXPECT_FALSE(rt.has_debug_port);
    EXPECT_TRUE(rt.openbios);
    EXPECT_TRUE(rt.bios_hle);
    EXPECT_TRUE(rt.hle_scheduler);
    EXPECT_FALSE(rt.has_tamboro_timing);
    EXPECT_EQ(rt.tamboro_timing_mode, "stock");
    EXPECT_EQ(rt.guest_cycle_scale, 1u);
    EXPECT_TRUE(rt.warm_cd_routes.empty());
    EXPECT_EQ(rt.supersample, 1000);
    EXPECT_EQ(rt.dynamic_resolution_min, 720);
    EXPECT_EQ(rt.aspect_ratio_w, 4u);
    EXPECT_EQ(rt.aspect_ratio_h, 3u);
    EXPECT_EQ(rt.buffer_ms, 180u);
    EXPECT_EQ(rt.p1_mode, PAD_MODE_ANALOG);
    EXPECT_FALSE(rt.has_pad_modes);
    EXPECT_TRUE(rt.multitap);
    EXPECT_FALSE(rt.has_multitap);
    EXPECT_EQ(rt.multitap_port, 1u);
}

TEST(RuntimeSections, LocalizationAndRuntimeLanguage) {
    ConfigScratch scratch;
    // Within [localization], default takes precedence over language when both are present.
    EXPECT_EQ(scratch.load("[localization]\nlanguage = \"de\"\ndefault = \"fr\"\n").runtime.language, "fr");
    // A language in [runtime] overrides both keys of [localization].
    EXPECT_EQ(scratch.load("[localization]\nlanguage = \"de\"\ndefault = \"fr\"\n[runtime]\nlanguage = \"it\"\n")
                  .runtime.language,
              "it");
    // A plain string in place of the array is passed over without an error.
    EXPECT_TRUE(scratch.load("[localization]\nlanguages = \"ja\"\n").runtime.languages.empty());
    // Five entries go in and three come out: the one without a code and the one with an empty code
    // are dropped, and the rest keep their order.
    const RuntimeConfig rt = scratch.load(R"([localization]
languages = [{label = "No code"}, {code = ""}, {code = "ja"}, {code = "en", label = "English"}, {code = "ja"}]
)").runtime;
    ASSERT_EQ(rt.languages.size(), 3u);
    EXPECT_EQ(rt.languages[0].code, "ja");
    // An entry without a label shows its code instead.
    EXPECT_EQ(rt.languages[0].label, "ja");
    EXPECT_EQ(rt.languages[1].label, "English");
    EXPECT_EQ(rt.languages[2].code, "ja");  // duplicates are kept
    // An element that is not a table fails with the library's type error.
    EXPECT_NE(scratch.error("[localization]\nlanguages = [5]\n"), "");
}

TEST(RuntimeSections, RuntimeKeysAreStored) {
    ConfigScratch scratch;
    // Port 65535 and rate 4096 are the highest values accepted; the error rows cover the next ones
    // up.
    const RuntimeConfig rt = scratch.load(R"([runtime]
debug_port = 65535
window_title = "Title"
controller = "DualShock"
memcard_dir = "cards"
disc_speed = "4x"
instant_max_per_frame = 4096
openbios = false
overlay_capture_persist_dir = "a/...b"
turbo_loads = false
overlay_autocompile_cmd = ""
overlay_autocompile_cmd_tcc = "tcc -c"
overlay_region_floor = 0x80010000
overlay_native_block = ["80010000", "0x10"]
)").runtime;
    EXPECT_TRUE(rt.has_debug_port);
    EXPECT_EQ(rt.debug_port, 65535);
    EXPECT_EQ(rt.window_title, "Title");
    EXPECT_TRUE(rt.has_controller);
    EXPECT_EQ(rt.controller, "dualshock");
    // A relative card directory is joined to the directory of the description file.
    EXPECT_EQ(rt.memcard_dir, scratch.dir() / "cards");
    EXPECT_EQ(rt.disc_speed, "4x");
    EXPECT_EQ(rt.instant_max_per_frame, 4096u);
    EXPECT_FALSE(rt.openbios);
    EXPECT_EQ(rt.overlay_capture_persist_dir, "a/...b");
    // The flag tells an explicit false from an absent key.
    EXPECT_TRUE(rt.has_turbo_loads);
    EXPECT_FALSE(rt.turbo_loads);
    EXPECT_FALSE(rt.has_overlay_autocompile_cmd);  // present but empty
    EXPECT_TRUE(rt.has_overlay_autocompile_cmd_tcc);
    EXPECT_TRUE(rt.has_overlay_region_floor);
    EXPECT_EQ(rt.overlay_region_floor, 0x80010000u);  // the prefix is kept
    EXPECT_EQ(rt.overlay_native_block, (std::vector<u32>{0x80010000, 0x10}));

    // An empty name is still joined, so it gives the description's own directory, whereas an
    // absolute path is kept as it is.
    EXPECT_EQ(scratch.load("[runtime]\nmemcard_dir = \"\"\n").runtime.memcard_dir, scratch.dir());
    EXPECT_EQ(scratch.load("[runtime]\nmemcard_dir = \"/abs/cards\"\n").runtime.memcard_dir, fs::path("/abs/cards"));
    // A quoted floor is read as hex even without 0x. Without the quotes, TOML would take 80010000
    // as a decimal number.
    EXPECT_EQ(scratch.load("[runtime]\noverlay_region_floor = \"80010000\"\n").runtime.overlay_region_floor,
              0x80010000u);
    // The top of the window is included, and the floor need not be aligned.
    EXPECT_EQ(scratch.load("[runtime]\noverlay_region_floor = 0x7FFFFF\n").runtime.overlay_region_floor, 0x7FFFFFu);
    // Names close to the refused forms: a digit before the colon is no drive letter, and "...b"
    // and "..a" only begin with dots, so neither is a parent component. The empty string is
    // accepted too.
    for (const char* dir : {"", "captures", "1:x", "a/...b", "..a/b"})
        EXPECT_EQ(scratch.load(std::string("[runtime]\noverlay_capture_persist_dir = '") + dir + "'\n")
                      .runtime.overlay_capture_persist_dir,
                  dir);
}

TEST(WarmCdRoutes, DeprecatedTableFirstThenArrayWithWarning) {
    ConfigScratch scratch;
    ::testing::internal::CaptureStderr();
    // Two routes share arm 100 but start at LBA 200 and 201, so they are not duplicates. The
    // repeat inside [200, 200] is allowed, as the duplicate check compares routes, not the entries
    // of one. The raw string is closed before the last list so that 64 entries, the most allowed,
    // can be generated.
    const RuntimeConfig rt = scratch.load(R"([runtime.warm_cd_route]
arm_lba = 100
lbas = [200, 200]

[[runtime.warm_cd_routes]]
arm_lba = 100
lbas = [201]
instant_max_per_frame = 4096

[[runtime.warm_cd_routes]]
arm_lba = 0
lbas = )" + lba_list(64) + "\n").runtime;
    // The whole captured text is compared, so the warning must appear exactly once and the array
    // form must add none. Fetching it also ends the capture.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kelvane: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");
    ASSERT_EQ(rt.warm_cd_routes.size(), 3u);
    EXPECT_EQ(rt.warm_cd_routes[0].lbas, (std::vector<u32>{200, 200}));
    // The rate used when a route does not give its own.
    EXPECT_EQ(rt.warm_cd_routes[0].instant_max_per_frame, 32u);
    EXPECT_EQ(rt.warm_cd_routes[1].lbas.front(), 201u);
    EXPECT_EQ(rt.warm_cd_routes[1].instant_max_per_frame, 4096u);
    EXPECT_EQ(rt.warm_cd_routes[2].lbas.size(), 64u);
}

TEST(Timing, SectionsAreRead) {
    ConfigScratch scratch;
    // An empty section already sets the flag, while the mode and the extra values keep their
    // defaults.
    RuntimeConfig rt = scratch.load("[tamboro_timing]\n").runtime;
    EXPECT_TRUE(rt.has_tamboro_timing);
    EXPECT_EQ(rt.tamboro_timing_mode, "stock");
    EXPECT_EQ(rt.tamboro_extra_early, 0u);

    // Values at the edges: 60 and 64 are the upper limits, and a 4-byte predicate at 0x807FFFFC
    // covers the last word of main RAM. The odd address 0xA0000001 passes because its size is 1.
    rt = scratch.load(R"([tamboro_timing]
mode = "Early"
extra_early = 60
extra_late = 0

[timing]
guest_cycle_scale = 64
guest_cycle_scale_gated = true
guest_cycle_scale_gate = [
  {addr = 0x80010000, value = 5},
  {addr = 0x807FFFFC, value = 0, mask = 0xFFFFFFFF, size = 4},
  {addr = 0xA0000001, value = 1, size = 1},
]
)").runtime;
    EXPECT_EQ(rt.tamboro_timing_mode, "early");
    EXPECT_EQ(rt.tamboro_extra_early, 60u);
    EXPECT_EQ(rt.guest_cycle_scale, 64u);
    EXPECT_TRUE(rt.guest_cycle_scale_gated);
    ASSERT_EQ(rt.guest_cycle_scale_gate.size(), 3u);
    // The first predicate gives only addr and value, so it falls back to a 4-byte read compared
    // under a full mask.
    EXPECT_EQ(rt.guest_cycle_scale_gate[0].size, 4u);
    EXPECT_EQ(rt.guest_cycle_scale_gate[0].mask, 0xFFFFFFFFu);
    EXPECT_EQ(rt.guest_cycle_scale_gate[0].value, 5u);
    // The segment prefix is kept in the stored address; only the range check disregards it.
    EXPECT_EQ(rt.guest_cycle_scale_gate[2].addr, 0xA0000001u);

    // A single table is taken as a list of one predicate.
    EXPECT_EQ(scratch.load("[timing]\nguest_cycle_scale_gate = {addr = 4, value = 1}\n")
                  .runtime.guest_cycle_scale_gate.size(),
              1u);
    // An empty array is accepted here, unlike the warm route array, which must hold at least one
    // entry.
    EXPECT_TRUE(scratch.load("[timing]\nguest_cycle_scale_gate = []\n").runtime.guest_cycle_scale_gate.empty());
    // A predicate without value fails with the library's missing-key error.
    EXPECT_NE(scratch.error("[timing]\nguest_cycle_scale_gate = {addr = 4}\n"), "");
}

}  // namespace
