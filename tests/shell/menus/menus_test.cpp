// The in-game menus with scripted message boxes: the display settings menu
// and braskel-port.ini on disk after each choice, the fast-forward lock, the
// frame-rate readout toggle and the save-state slot action.
#include "shell/menus/menus.h"

#include "core/cpu/threads.h"
#include "menu_box_fixture.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/menus/menu.h"
#include "shell/osd/osd.h"
#include "shell/launcher/port_settings.h"
#include "shell/present/present_window.h"
#include "shell/savestate/savestate_block.h"
#include "shell/savestate/savestate_slots.h"
#include "shell/frame/telemetry.h"
#include "tests/shell/scoped_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace menus_test {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kSaved =
    "Saved. Resolution, refresh rate and filtering apply next time you launch this game.\nYour current game will keep "
    "running.";
constexpr const char* kSaveFailed = "Could not save settings. Check that this game folder is writable.";

std::vector<std::string> g_toasts;
void on_toast(const char* text, u32) { g_toasts.emplace_back(text); }

// Variables the port file may set; each is put back after the test.
constexpr const char* kPortVariables[] = {
    "PS1_BRASKEL_FILL_SCREEN", "PS1_BRASKEL_OUTPUT_ASPECT", "PS1_BRASKEL_WINDOW_WIDTH", "PS1_BRASKEL_WINDOW_HEIGHT",
    "PS1_BRASKEL_REFRESH_HZ",  "PSX_INTERNAL_RESOLUTION",   "PSX_AA_MODE",             "PSX_TEXTURE_FILTER",
    "PSX_VSYNC",               "PSX_BLOOM",                 "PSX_POST_SHADER",         "PS1_BRASKEL_TEST_ORIGINAL",
    "PSX_FAST_FORWARD_SPEED",  "PSX_FPS_TELEMETRY"};

class Menus : public MenuBoxTest {
protected:
    void SetUp() override {
        for (const char* name : kPortVariables) env_.unset(name);
        MenuBoxTest::SetUp();
        present_reset_window_state();
        shell_screen_mode = 0;
        g_toasts.clear();
        osd_set_toast_observer(on_toast);
    }
    void TearDown() override {
        osd_set_toast_observer(nullptr);
        osd_reset_for_tests();
        telemetry_reset_for_tests();
        frame_reset_for_tests();
        menu_reset_for_tests();
        savestate_reset_for_tests();
        present_reset_window_state();
        shell_screen_mode = 0;
        MenuBoxTest::TearDown();
    }

    ScopedEnv env_;
};

TEST_F(Menus, EachResolutionPresetWritesItsFourKeysAndConfirms) {
    struct Preset {
        const char *resolution, *width, *height, *aspect;
    };
    const Preset presets[] = {{"1080p", "1920", "1080", "16:9"},
                              {"1440p", "2560", "1440", "16:9"},
                              {"1440p", "3440", "1440", "21:9"},
                              {"4k", "3840", "2160", "16:9"}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        clock_->message_boxes.clear();
        clock_->message_box_answers = {0, i, 0, 5};  // preset i, OK, Back
        menu_display_settings();
        EXPECT_EQ(titles(), (std::vector<std::string>{"Display settings", "Resolution preset", "Tollhaven",
                                                      "Display settings"}));
        const HostWindowDoubleMessageBox& box = clock_->message_boxes[1];
        EXPECT_EQ(box.message, "Choose render resolution and presentation ratio. Applies next launch.");
        EXPECT_EQ(box.buttons, (std::vector<std::string>{"1080p 16:9", "1440p 16:9", "1440p 21:9", "4K 16:9",
                                                         "Default", "Cancel"}));
        EXPECT_EQ(clock_->message_boxes[2].message, kSaved);
        EXPECT_EQ(clock_->message_boxes[2].buttons, std::vector<std::string>{"OK"});
        const std::string file = port_file();
        EXPECT_TRUE(has_line(file, std::string("resolution=") + presets[i].resolution)) << file;
        EXPECT_TRUE(has_line(file, std::string("width=") + presets[i].width)) << file;
        EXPECT_TRUE(has_line(file, std::string("height=") + presets[i].height)) << file;
        EXPECT_TRUE(has_line(file, std::string("aspect=") + presets[i].aspect)) << file;
        EXPECT_STREQ(std::getenv("PSX_INTERNAL_RESOLUTION"), presets[i].resolution);
    }
}

// "Default" takes a preset back: the four keys are emptied, so the next
// launch has the game's own resolution and a window that fits the display.
TEST_F(Menus, DefaultPresetTakesThePresetBack) {
    clock_->message_box_answers = {0, 2, 0, 0, 4, 0, 5};  // 1440p 21:9, OK; Default, OK; Back
    menu_display_settings();
    const std::string file = port_file();
    for (const char* key : {"resolution=", "width=", "height=", "aspect="}) EXPECT_TRUE(has_line(file, key)) << file;
    EXPECT_EQ(clock_->message_boxes[5].message, kSaved);
}

// Escape presses the last button of every box, which is always the way out;
// a box is centred on the game window only while the window lies wholly
// inside the display's usable area (1920 x 1040 here), else on the display.
TEST_F(Menus, EscapeLeavesEveryBoxAndBoxesStayOnTheScreen) {
    clock_->message_box_answers = {4, 5, 5};  // Picture quality, Back, Back
    menu_display_settings();
    ASSERT_EQ(clock_->message_boxes.size(), 3u);
    for (const HostWindowDoubleMessageBox& box : clock_->message_boxes) {
        SCOPED_TRACE(box.title);
        ASSERT_FALSE(box.button_flags.empty());
        for (size_t i = 0; i + 1 < box.button_flags.size(); ++i) EXPECT_EQ(box.button_flags[i], 0u) << i;
        EXPECT_EQ(box.button_flags.back(), HOST_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT);
        EXPECT_TRUE(box.has_parent);
    }
    const struct {
        int x, y, w, h;
        bool parented;
    } placements[] = {{0, 0, 1920, 1040, true}, {1280, 600, 640, 440, true}, {1300, 0, 640, 480, false},
                      {-10, 0, 640, 480, false}, {0, 0, 3440, 1440, false}, {0, 600, 640, 480, false}};
    for (const auto& p : placements) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y) + " " + std::to_string(p.w) + "x" +
                     std::to_string(p.h));
        host_set_window_position(shell_host().window, p.x, p.y);
        host_set_window_size(shell_host().window, p.w, p.h);
        clock_->message_boxes.clear();
        menu_info_box("x");
        ASSERT_EQ(clock_->message_boxes.size(), 1u);
        EXPECT_EQ(clock_->message_boxes[0].has_parent, p.parented);
    }
}

TEST_F(Menus, ScreenModeSwitchesAtOnceAndAFailureChangesNothing) {
    clock_->message_box_answers = {1, 1, -1};  // Screen mode, Borderless, closed
    menu_display_settings();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Display settings", "Screen mode", "Display settings"}));
    EXPECT_EQ(clock_->message_boxes[1].buttons,
              (std::vector<std::string>{"Windowed", "Borderless fullscreen", "Exclusive fullscreen", "Cancel"}));
    EXPECT_EQ(present_fullscreen_mode(), 1);
    EXPECT_EQ(shell_screen_mode, 1);
    EXPECT_TRUE(has_line(port_file(), "fullscreen=1"));  // saved without the confirmation

    // Back to a window, then a switch the display refuses: SDL's text.
    clock_->message_box_answers = {1, 0, -1};
    menu_display_settings();
    ASSERT_EQ(shell_screen_mode, 0);
    clock_->message_boxes.clear();
    clock_->displays.clear();
    clock_->message_box_answers = {1, 1, 0, -1};
    menu_display_settings();
    EXPECT_EQ(titles(),
              (std::vector<std::string>{"Display settings", "Screen mode", "Tollhaven", "Display settings"}));
    EXPECT_EQ(clock_->message_boxes[2].message, "Invalid display");  // the double's SDL text
    EXPECT_EQ(shell_screen_mode, 0);
    EXPECT_TRUE(has_line(port_file(), "fullscreen=0"));
}

TEST_F(Menus, ImageFitAppliesAtOnceAndTheMainBoxFollows) {
    kv_set(port_settings, "aspect", "16:9");
    env_.set("PS1_BRASKEL_FILL_SCREEN", "0");
    clock_->message_box_answers = {2, 0, -1};  // Image fit, Fill Screen, closed
    menu_display_settings();
    ASSERT_EQ(clock_->message_boxes.size(), 3u);
    EXPECT_EQ(clock_->message_boxes[0].message.rfind("Fill Screen: Off\n", 0), 0u);
    EXPECT_EQ(clock_->message_boxes[2].message,
              "Fill Screen: On\nFill Screen stretches the active image to the entire window.\nAspect fit can leave "
              "bars. Resolution does not change the game camera.");
    std::string file = port_file();
    EXPECT_TRUE(has_line(file, "fill=1")) << file;
    EXPECT_TRUE(has_line(file, "aspect=16:9")) << file;
    EXPECT_STREQ(std::getenv("PS1_BRASKEL_FILL_SCREEN"), "1");

    clock_->message_box_answers = {2, 1, -1};  // Original proportions
    menu_display_settings();
    file = port_file();
    EXPECT_TRUE(has_line(file, "fill=0")) << file;
    EXPECT_TRUE(has_line(file, "aspect=native")) << file;
    EXPECT_STREQ(std::getenv("PS1_BRASKEL_OUTPUT_ASPECT"), "native");
}

TEST_F(Menus, RefreshRateDesktopKeepsTheScreenModeAndSixtyHertzAsksForExclusive) {
    kv_set(port_settings, "fullscreen", "0");
    clock_->message_box_answers = {3, 0, 0, -1};  // Refresh rate, Desktop, OK
    menu_display_settings();
    EXPECT_EQ(clock_->message_boxes[1].buttons,
              (std::vector<std::string>{"Desktop", "60 Hz", "120 Hz", "144 Hz", "165 Hz", "180 Hz", "200 Hz", "240 Hz",
                                        "Cancel"}));
    EXPECT_EQ(clock_->message_boxes[2].message, kSaved);
    std::string file = port_file();
    EXPECT_TRUE(has_line(file, "refresh=0")) << file;
    EXPECT_TRUE(has_line(file, "fullscreen=0")) << file;

    clock_->message_box_answers = {3, 1, 0, -1};  // 60 Hz while windowed
    menu_display_settings();
    file = port_file();
    EXPECT_TRUE(has_line(file, "refresh=60")) << file;
    EXPECT_TRUE(has_line(file, "fullscreen=2")) << file;
    EXPECT_EQ(present_fullscreen_mode(), 0);  // applies next launch
}

TEST_F(Menus, PictureQualityChoiceReturnsToTheMainBox) {
    clock_->message_box_answers = {4, 1, 1, 0, -1};  // Picture quality, Texture filtering, Bilinear, OK
    menu_display_settings();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Display settings", "Picture quality", "Texture filtering",
                                                  "Tollhaven", "Display settings"}));
    EXPECT_EQ(clock_->message_boxes[1].buttons, (std::vector<std::string>{"Antialiasing", "Texture filtering", "VSync",
                                                                          "Color style", "Bloom", "Back"}));
    EXPECT_EQ(clock_->message_boxes[2].message, "Choose");
    EXPECT_EQ(clock_->message_boxes[2].buttons, (std::vector<std::string>{"Nearest", "Bilinear", "xBR", "Cancel"}));
    EXPECT_TRUE(has_line(port_file(), "filter=1"));

    clock_->message_boxes.clear();
    clock_->message_box_answers = {4, 4, 3, -1};  // Bloom, Cancel: back to the main box too
    menu_display_settings();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Display settings", "Picture quality", "Bloom", "Display settings"}));
}

TEST_F(Menus, AFailedSaveSaysSoAndKeepsTheValuesInMemory) {
    port_settings.path = dir_ / "missing" / PORT_FILE_NAME;
    clock_->message_box_answers = {2, 0, 0, -1};  // Image fit, Fill Screen, OK
    menu_display_settings();
    ASSERT_EQ(clock_->message_boxes.size(), 4u);
    EXPECT_EQ(clock_->message_boxes[2].message, kSaveFailed);
    EXPECT_EQ(kv_get(port_settings, "fill", ""), "1");
    EXPECT_STREQ(std::getenv("PS1_BRASKEL_FILL_SCREEN"), "1");
    EXPECT_FALSE(stdfs::exists(port_settings.path));
}

TEST_F(Menus, FastForwardLockUsesTheSpeedSwitch) {
    struct Case {
        const char* value;
        const char* text;
    };
    for (const Case& c : {Case{"1", "Fast forward: 4x (locked)"}, Case{"20", "Fast forward: 4x (locked)"},
                          Case{"0", "Fast forward: max (locked)"}, Case{"max", "Fast forward: max (locked)"},
                          Case{"MAX", "Fast forward: max (locked)"}, Case{"16", "Fast forward: 16x (locked)"}}) {
        SCOPED_TRACE(c.value);
        frame_reset_for_tests();
        env_.set("PSX_FAST_FORWARD_SPEED", c.value);
        g_toasts.clear();
        menu_fast_forward();
        EXPECT_TRUE(frame_fast_forward_locked());
        menu_fast_forward();
        EXPECT_FALSE(frame_fast_forward_locked());
        EXPECT_EQ(g_toasts, (std::vector<std::string>{c.text, "Fast forward: off"}));
    }
}

TEST_F(Menus, ReadoutOffRestoresASavedTitleOnly) {
    HostWindow* window = shell_host().window;
    menu_fps_readout();  // on; the frame step has saved no title
    host_set_window_title(window, "Changed");
    menu_fps_readout();  // off
    EXPECT_STREQ(host_get_window_title(window), "Changed");
    EXPECT_EQ(g_toasts, (std::vector<std::string>{"FPS readout on", "FPS readout off"}));

    // The frame step saves the title when it writes the readout.
    menu_fps_readout();
    telemetry_frame();
    EXPECT_TRUE(telemetry_fps_readout_on());
    host_set_window_title(window, "Changed  [Game 60 fps 1.00x]");
    menu_fps_readout();
    EXPECT_STREQ(host_get_window_title(window), "Changed");
}

TEST_F(Menus, SlotActionRefusesBlockedModesAndEmptySlotsAndAnAcceptedLoadClosesTheMenu) {
    sched_threads_reset();
    sched_set_hle_default(true);
    savestate_setup_dir_text(dir_.c_str(), 0x1234u, 0x80010000u, "openbios", 0);

    savestate_set_game_mode_block(1);
    menu_savestate_action(0, true);
    savestate_set_game_mode_block(0);
    EXPECT_EQ(g_toasts, std::vector<std::string>{"Save states are unavailable in this game mode"});
    EXPECT_FALSE(savestate_any_pending());

    g_toasts.clear();
    menu_savestate_action(2, false);
    EXPECT_EQ(g_toasts, std::vector<std::string>{"Slot 3 is empty"});
    EXPECT_EQ(input_wait_release(), 0);  // the release wait untouched
    EXPECT_FALSE(savestate_any_pending());

    const u8 body[8] = {1};
    ASSERT_TRUE(write_slot(2, body, sizeof body));
    menu_savestate_toggle_by_gamepad();  // the menu opens
    ASSERT_TRUE(menu_savestate_open());
    ASSERT_TRUE(savestate_menu_open());
    menu_savestate_action(2, false);
    EXPECT_TRUE(savestate_any_pending());
    EXPECT_EQ(input_wait_release(), 1);  // input held for the next 90 ms
    EXPECT_FALSE(menu_savestate_open());
    EXPECT_FALSE(savestate_menu_open());
    sched_threads_reset();
}

}  // namespace
}  // namespace menus_test
