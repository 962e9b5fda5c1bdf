// Hot keys and event routing with scripted host events: key repeats, the
// function-key menus and their modifiers, the host key map, the save-state
// menu's loop, gamepad hot-plug and the disc reinsert.
#include "shell/menus/menu.h"
#include "shell/menus/menus.h"

#include "input/host_input_fixture.h"
#include "platform/host_input.h"
#include "shell/host/host_state.h"
#include "shell/osd/osd.h"
#include "shell/present/present_window.h"
#include "shell/frame/telemetry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace menu_test {
namespace {

constexpr s32 kF1 = 0x4000003A, kF2 = 0x4000003B, kF3 = 0x4000003C, kF7 = 0x40000040;
constexpr s32 kKeypadMinus = 0x40000056, kLeft = 0x40000050, kEscape = 0x1B;

std::vector<std::string> g_toasts;
std::vector<std::string> g_menus;
int g_redraws = 0;

void on_toast(const char* text, u32) { g_toasts.emplace_back(text); }

// The save-state loop must close by itself; after 200 idle rounds the test
// fails and Escape ends the loop.
void on_menu(const char* menu) {
    if (std::string(menu) == "redraw") {
        if (++g_redraws == 200) {
            ADD_FAILURE() << "the save-state menu did not close";
            HostEvent e{};
            e.type = HostEventType::KeyDown;
            e.key = {0, kEscape, 41, 0, true, false};
            host_input_double().events.push_back(e);
        }
        return;
    }
    g_menus.emplace_back(menu);
}

class Menu : public HostInputTest {
protected:
    void SetUp() override {
        HostInputTest::SetUp();
        host_keymap_defaults();
        menu_reset_for_tests();
        present_reset_window_state();
        shell_screen_mode = 0;  // the configured fullscreen mode
        g_toasts.clear();
        g_menus.clear();
        g_redraws = 0;
        osd_set_toast_observer(on_toast);
        menu_set_observer(on_menu);
        ASSERT_TRUE(host_video_init());
        shell_host().window = host_create_window("t", 640, 480, HOST_WINDOW_RESIZABLE);
    }
    void TearDown() override {
        osd_set_toast_observer(nullptr);
        menu_set_observer(nullptr);
        menu_reset_for_tests();
        present_reset_window_state();
        shell_host_reset_for_tests();
        telemetry_reset_for_tests();
        osd_reset_for_tests();
        HostInputTest::TearDown();
    }
    static void key(s32 code, s32 scancode, u16 mod = 0, bool repeat = false, bool down = true) {
        HostEvent e{};
        e.type = down ? HostEventType::KeyDown : HostEventType::KeyUp;
        e.key = {0, code, scancode, mod, down, repeat};
        host_input_double().events.push_back(e);
    }
    static void device(HostEventType type, HostJoystickId id) {
        HostEvent e{};
        e.type = type;
        e.gdevice.which = id;
        host_input_double().events.push_back(e);
    }
    // Events queued, then one pass of the frame step's routing.
    static void route() { EXPECT_TRUE(menu_handle_keys()); }
};

TEST_F(Menu, VolumeRepeatsButFullscreenTogglesOnce) {
    key(kKeypadMinus, 86);
    key(kKeypadMinus, 86, 0, true);
    key(kKeypadMinus, 86, 0, true);
    route();
    ASSERT_EQ(g_toasts.size(), 3u);
    for (const std::string& t : g_toasts) EXPECT_EQ(t.rfind("Volume ", 0), 0u) << t;

    g_toasts.clear();
    key('f', 9, HOST_KMOD_LCTRL);  // Ctrl+F, held
    key('f', 9, HOST_KMOD_LCTRL, true);
    key('f', 9, HOST_KMOD_LCTRL, true);
    route();
    EXPECT_EQ(g_toasts, std::vector<std::string>{"Fullscreen"});
    EXPECT_EQ(present_fullscreen_mode(), 1);  // the configured mode 0 counts as borderless
    key('f', 9, HOST_KMOD_LCTRL);
    route();
    EXPECT_EQ(g_toasts.back(), "Windowed");
    EXPECT_EQ(present_fullscreen_mode(), 0);
}

TEST_F(Menu, FunctionKeysOpenMenusOnlyWithoutCtrlAltOrGui) {
    write_file(dir_ / "config.ini", "[KeyMap]\nScanlines = Ctrl+F2\nDisplayPerf = F3\n");
    host_keymap((dir_ / "config.ini").c_str());
    clock_->message_box_answers = {0};  // "Display"
    key(kF1, 58, HOST_KMOD_LSHIFT);
    route();
    ASSERT_EQ(clock_->message_boxes.size(), 2u);  // the chooser, then the display menu's main box
    EXPECT_EQ(clock_->message_boxes[1].title, "Display settings");
    const HostWindowDoubleMessageBox& box = clock_->message_boxes[0];
    EXPECT_EQ(box.title, "Game settings");
    EXPECT_EQ(box.message,
              "F1: Interface / settings\nF2: Display\nF8: Controllers and button mapping\nF5: Cheat status\nChanges are "
              "saved separately for this game.");
    EXPECT_EQ(box.buttons, (std::vector<std::string>{"Display", "Controllers", "Diagnostics", "Close"}));
    EXPECT_EQ(g_menus, (std::vector<std::string>{"Game settings", "display settings", "Display settings"}));

    g_menus.clear();
    key(kF2, 59, HOST_KMOD_LCTRL);  // to the key map: Scanlines
    key(kF2, 59, HOST_KMOD_RALT);   // bound to nothing
    key(kF2, 59, 0, true);          // a repeat opens no menu
    key(kF3, 60);                   // to the key map: the readout
    route();
    EXPECT_TRUE(g_menus.empty());
    ASSERT_EQ(g_toasts.size(), 2u);
    EXPECT_EQ(g_toasts[0].rfind("Scanlines o", 0), 0u) << g_toasts[0];
    EXPECT_EQ(g_toasts[1].rfind("FPS readout o", 0), 0u) << g_toasts[1];
    EXPECT_EQ(clock_->message_boxes.size(), 2u);

    key(kF2, 59);
    route();
    EXPECT_EQ(g_menus.back(), "Display settings");
}

// Every default binding of the key map, pressed as the player would, does
// its job: the table is the key map's defaults (key code, scancode,
// modifiers) with what each shows. F9 is TurboToggle's, not a menu's: no box
// opens. Keys that toggle are pressed twice, so the run ends as it began.
TEST_F(Menu, EveryDefaultKeyBindingFiresItsAction) {
    const struct {
        const char* binding;
        s32 key, scancode;
        u16 mod;
        const char* toast_prefix;  // nullptr: no toast
    } rows[] = {
        {"VolumeDown: Keypad -", 0x40000056, 86, 0, "Volume 95%"},
        {"VolumeUp: Keypad +", 0x40000057, 87, 0, "Volume 100%"},
        {"Fullscreen: Alt+Return", 0x0D, 40, HOST_KMOD_LALT, "Fullscreen"},
        {"Fullscreen: Ctrl+F", 0x66, 9, HOST_KMOD_LCTRL, "Windowed"},
        {"DisplayPerf: F", 0x66, 9, 0, "FPS readout o"},
        {"DisplayPerf: F again", 0x66, 9, 0, "FPS readout o"},
        {"Scanlines: F6", 0x4000003F, 63, 0, "Scanlines o"},
        {"Scanlines: F6 again", 0x4000003F, 63, 0, "Scanlines o"},
        {"TurboToggle: F9", 0x40000042, 66, 0, "Fast forward: "},
        {"TurboToggle: F9 again", 0x40000042, 66, 0, "Fast forward: off"},
        {"CaptureMark: Ctrl+M", 0x6D, 16, HOST_KMOD_LCTRL, "Capture mark needs a debug-tools build"},
        {"SaveStateMenu: F7 opens", 0x40000040, 64, 0, nullptr},
        {"SaveStateMenu: F7 closes", 0x40000040, 64, 0, "Save states closed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.binding);
        g_toasts.clear();
        key(row.key, row.scancode, row.mod);
        key(row.key, row.scancode, row.mod, false, false);
        route();
        if (row.toast_prefix) {
            ASSERT_EQ(g_toasts.size(), 1u);
            EXPECT_EQ(g_toasts[0].rfind(row.toast_prefix, 0), 0u) << g_toasts[0];
        } else {
            EXPECT_TRUE(g_toasts.empty());
        }
        EXPECT_TRUE(clock_->message_boxes.empty()) << clock_->message_boxes[0].title;
        if (std::string(row.binding) == "SaveStateMenu: F7 opens") EXPECT_TRUE(menu_savestate_open());
    }
    EXPECT_FALSE(menu_savestate_open());
    // Turbo (Tab) is held, not pressed: the frame step asks the key map.
    host_input_double().keys[43] = 1;
    EXPECT_EQ(host_keymap_held(HOST_ACTION_TURBO, host_get_keyboard_state(), 0), 1);
    host_input_double().keys[43] = 0;
    // Rewind has no default key.
    char name[32];
    EXPECT_STREQ(host_keymap_binding_name(HOST_ACTION_REWIND, name, sizeof name), "");
}

// With TurboToggle moved off F9 in config.ini, F9 opens the diagnostics,
// which name the settings files read and written.
TEST_F(Menu, UnboundF9OpensTheDiagnostics) {
    write_file(dir_ / "config.ini", "[KeyMap]\nTurboToggle = F10\n");
    host_keymap((dir_ / "config.ini").c_str());
    menu_set_settings_path((dir_ / "settings.toml").string());
    key(0x40000042, 66);
    route();
    ASSERT_EQ(clock_->message_boxes.size(), 1u);
    const std::string& text = clock_->message_boxes[0].message;
    EXPECT_EQ(text.rfind("Native port diagnostics\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nSettings read at start: " + (dir_ / "settings.toml").string() + " (not there yet)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nMenu choices written to: "), std::string::npos) << text;
    EXPECT_TRUE(g_toasts.empty());
}

TEST_F(Menu, SaveStateKeyClosesTheMenuOnlyAfterItWasReleased) {
    key(kF7, 64);
    route();
    ASSERT_TRUE(menu_savestate_open());
    // Still held from the opening press: ignored until its key-up.
    key(kF7, 64);
    key(kF7, 64, 0, false, false);
    key(kF7, 64);
    menu_savestate_loop();
    EXPECT_FALSE(menu_savestate_open());
    EXPECT_EQ(g_toasts, std::vector<std::string>{"Save states closed"});
    EXPECT_EQ(g_redraws, 0);
}

TEST_F(Menu, SlotKeysWrapRoundTheTwelveSlots) {
    key(kF7, 64);
    route();
    key(kF7, 64, 0, false, false);
    key('=', 46);
    key(kEscape, 41);
    menu_savestate_loop();
    EXPECT_EQ(menu_savestate_slot(), 11);

    key(kF7, 64);
    route();
    key('1', 30);
    key(kLeft, 80);
    key(kEscape, 41);
    menu_savestate_loop();
    EXPECT_EQ(menu_savestate_slot(), 11);
    EXPECT_FALSE(menu_savestate_open());
}

TEST_F(Menu, UnpluggingPlayerTwosGamepadReopensTheControllers) {
    constexpr const char* kGuid = "03000000de280000ff11000001000000";
    HostInputDoubleGamepad& one = host_input_double_add_gamepad("Pad One", kGuid);
    HostInputDoubleGamepad& two = host_input_double_add_gamepad("Pad Two", kGuid);
    for (u32 p = 0; p < 2; ++p) input_player_slot(p)->kind = INPUT_SLOT_GAMEPAD;
    testing::internal::CaptureStdout();
    input_refresh_controllers();
    HostInputDoubleGamepad& three = host_input_double_add_gamepad("Pad Three", kGuid);
    host_input_double().events.clear();
    ASSERT_EQ(input_player_slot(1)->instance_id, static_cast<s32>(two.id));
    testing::internal::GetCapturedStdout();

    testing::internal::CaptureStdout();
    host_input_double_remove_gamepad(three.id);  // queues its removed event
    route();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(input_player_slot(1)->instance_id, static_cast<s32>(two.id));

    testing::internal::CaptureStdout();
    host_input_double_remove_gamepad(two.id);
    route();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("opened controller for slot 1"), std::string::npos) << out;
    EXPECT_EQ(input_player_slot(0)->instance_id, static_cast<s32>(one.id));
    EXPECT_EQ(input_player_slot(1)->gamepad, nullptr);
}

TEST_F(Menu, HeldCtrlCReinsertsTheDiscOnEveryRepeat) {
    testing::internal::CaptureStdout();
    key('c', 6, HOST_KMOD_RCTRL);
    key('c', 6, HOST_KMOD_RCTRL, true);
    key('c', 6, HOST_KMOD_RCTRL, true);
    route();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[DEBUG] Forzando reinserción de CD...\n"
                                                      "[DEBUG] Forzando reinserción de CD...\n"
                                                      "[DEBUG] Forzando reinserción de CD...\n");
    EXPECT_EQ(g_toasts, (std::vector<std::string>{"CD reinsert", "CD reinsert", "CD reinsert"}));
}

}  // namespace
}  // namespace menu_test
