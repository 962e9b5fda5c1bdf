/*
 * Follows a resolution choice from its text to the whole-number internal scale. The parsers turn
 * text into a line count, where 1 is native and -1 matches the display, and into a supersample
 * factor in thousandths. The scale is then worked out from those values, the display's height and
 * the backend's limit. The scale tests write the shared shell_resolution() record and put a fresh
 * one back at the end, while the display test runs on a window double.
 */
#include "shell/startup/resolution.h"

#include "platform/host_window_double.h"
#include "shell/frame/dynres.h"

#include <gtest/gtest.h>

namespace {

TEST(Resolution, ParserAcceptsPresetsInAnyCaseAndLineCounts) {
    const struct {
        const char* text;
        bool ok;
        int lines;
    } cases[] = {
        {"NATIVE", true, 1}, {"Display", true, -1}, {"4K", true, 2160}, {"720p", true, 720}, {"8k", true, 4320},
        {"4", true, 4},      {"720", true, 720},    {"8640", true, 8640},
        {"1", false, 0},     {"0", false, 0},       {"8641", false, 0},  {"1080i", false, 0}, {" 1080", false, 0},
        {"", false, 0},      {"99999999999", false, 0},
    };
    for (const auto& c : cases) {
        // An odd starting value shows that refused text leaves the caller's number untouched.
        int lines = 12345;
        EXPECT_EQ(shell_parse_resolution(c.text, &lines), c.ok) << c.text;
        EXPECT_EQ(lines, c.ok ? c.lines : 12345) << c.text;
    }
}

// Results are thousandths, and digits past the third are cut, not rounded: 1.2345 gives 1234. Text
// that is malformed or outside 1 to 4 gives 0.
TEST(Resolution, SupersampleParser) {
    const struct {
        const char* text;
        int want;
    } cases[] = {{"1.5", 1500}, {"2x", 2000}, {"2X", 2000}, {"2.", 2000}, {"1.2345", 1234}, {"4", 4000}, {"1", 1000},
                 {"0.5", 0},    {"4.5", 0},   {".5", 0},    {"2y", 0},    {"2x1", 0},       {"101", 0},  {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(shell_parse_supersample(c.text), c.want) << c.text;
}

TEST(Resolution, NamesOfPresetLines) {
    EXPECT_STREQ(shell_resolution_name(720), "720p");
    EXPECT_STREQ(shell_resolution_name(-1), "Match display");
    EXPECT_STREQ(shell_resolution_name(2160), "4K");
    EXPECT_EQ(shell_resolution_name(900), nullptr);
}

TEST(Resolution, InternalScaleFromTheRequestedLines) {
    const struct {
        const char* name;
        int backend, configured, override_lines, supersample, display_lines, reference, want;
    } cases[] = {
        {"1080 lines, software capped at 4", 0, 1080, 0, 1000, 0, 240, 4},
        {"1080 lines, OpenGL", 1, 1080, 0, 1000, 0, 240, 5},
        {"match a 2160-line display at 1.5x", 1, -1, 0, 1500, 2160, 240, 14},
        {"8640 lines at 4x: 34560 lines, capped at 32", 1, 8640, 0, 4000, 0, 240, 32},
        {"240 lines over 240", 1, 240, 0, 1000, 0, 240, 1},
        {"241 lines over 240", 1, 241, 0, 1000, 0, 240, 2},
        {"reference 0 counts as 240", 1, 480, 0, 1000, 0, 0, 2},
        {"native", 1, 1, 0, 2000, 0, 240, 1},
        {"the override wins over the configuration", 1, 480, 1440, 1000, 0, 240, 6},
        {"display unknown", 1, -1, 0, 1500, 0, 240, 1},
        {"supersample below 1000 counts as 1000", 1, 720, 0, 500, 0, 240, 3},
    };
    for (const auto& c : cases) {
        ShellResolution& r = shell_resolution();
        r = ShellResolution{};
        // No case expects 99, so native and an unknown display must really store 1 and cannot pass
        // by leaving the field alone.
        r.internal_scale = 99;
        r.renderer_backend = c.backend;
        r.configured_resolution = c.configured;
        r.resolution_override = c.override_lines;
        r.supersample = c.supersample;
        r.reference_lines = c.reference;
        shell_update_internal_scale(c.display_lines);
        EXPECT_EQ(r.internal_scale, c.want) << c.name;
    }
    shell_resolution() = ShellResolution{};
    shell_resolution().internal_scale = 3;
    shell_update_internal_scale(1080);  // nothing requested: unchanged
    EXPECT_EQ(shell_resolution().internal_scale, 3);
    shell_resolution() = ShellResolution{};
}

TEST(Resolution, ScaleForLinesMatchingTheDisplay) {
    EXPECT_EQ(internal_scale_for_lines(-1, 240, 1080, 32, 1000), 5);
    EXPECT_EQ(internal_scale_for_lines(-1, 240, 1080, 32, 1500), 7);  // 1620 lines
}

// The height is the mode's height times its pixel density: 1440 * 1.5 = 2160. A null window or an
// unknown display number falls back to the primary display.
TEST(Resolution, DisplayLinesComeFromTheWindowsDisplayModeAndDensity) {
    HostWindowDoubleScope host;
    host->displays[0].current.h = 1440;
    host->displays[0].current.pixel_density = 1.5f;
    host->displays.push_back(host->displays[0]);
    host->displays[1].current.h = 1080;
    host->displays[1].current.pixel_density = 0.0f;  // taken as 1
    ASSERT_TRUE(host_video_init());
    HostWindow* window = host_create_window("w", 640, 480, 0);
    EXPECT_EQ(shell_display_lines(nullptr), 2160);
    EXPECT_EQ(shell_display_lines(window), 2160);
    host_window_double_window(window)->display = 2;
    EXPECT_EQ(shell_display_lines(window), 1080);
    host_window_double_window(window)->display = 7;  // unknown: the primary display
    EXPECT_EQ(shell_display_lines(window), 2160);
    // With no display at all the result is 0, which the scale calculation above takes as unknown
    // and answers with 1.
    host->displays.clear();
    EXPECT_EQ(shell_display_lines(window), 0);
}

}  // namespace
