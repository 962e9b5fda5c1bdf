// The controller menu with scripted boxes and gamepads: the device list, the
// player keys and their application, the deadzone and pad mode, and the
// button capture (the held "Begin" press, triggers, Escape, a quit, the
// timeout) with the binding written under the controller's GUID.
#include "shell/menus/menus.h"

#include "menu_box_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace menu_controllers_test {
namespace {

constexpr const char* kGuidA = "030000004c050000cc09000011010000";
constexpr const char* kGuidB = "030000005e040000ea02000001000000";
constexpr const char* kGuidC = "03000000de280000ff11000001000000";
constexpr const char* kNoBinding =
    "No binding saved. The capture was cancelled, timed out, or the controller disconnected.";

// What the scripted player does with the pad while the capture polls it.
HostInputDoubleGamepad* g_pad = nullptr;
void (*g_script)(u64 ms) = nullptr;
u64 g_start = 0;
void on_delay(u64 ticks) {
    if (g_script) g_script(ticks - g_start);
}

class Controllers : public MenuBoxTest {
protected:
    void SetUp() override {
        MenuBoxTest::SetUp();
        input_mapping_load_defaults();
        clock_->on_delay = on_delay;
        g_start = clock_->ticks_ms;
        g_script = nullptr;
        g_pad = nullptr;
    }
    void TearDown() override {
        g_script = nullptr;
        g_pad = nullptr;
        input_slots_reset();
        MenuBoxTest::TearDown();
    }

    // Player 1 on a gamepad (the first one plugged in).
    void player_one_on_pad() {
        g_pad = &host_input_double_add_gamepad("Wired Pad", kGuidA);
        host_->events.clear();
        kv_set(port_settings, "player0.kind", "2");
        input_assign_controllers();
        ASSERT_NE(input_player_slot(0)->gamepad, nullptr);
    }
    // Binds "cross" of player 1 with the script running during the capture;
    // the capture's answer is then read from the port settings.
    void bind_cross(void (*script)(u64 ms), bool expect_box) {
        g_script = script;
        g_start = clock_->ticks_ms;
        // Player 1, Map buttons, "cross", Begin, [OK of the failure box,] Back, Back.
        clock_->message_box_answers = {0, 1, 4, 0};
        if (expect_box) clock_->message_box_answers.push_back(0);
        clock_->message_box_answers.insert(clock_->message_box_answers.end(), {7, 4});
        menu_controllers();
        g_script = nullptr;
    }
};

TEST_F(Controllers, DeviceListNamesEveryGamepadAndTheChoiceIsAppliedAndSaved) {
    host_input_double_add_gamepad("Pad A", kGuidA);
    HostInputDoubleGamepad& wheel = host_input_double_add_gamepad("Plain Stick", "03000000aaaa0000");
    wheel.is_gamepad = false;  // a joystick without a gamepad mapping: not listed
    host_input_double_add_gamepad("Pad B", kGuidB);
    HostInputDoubleGamepad& c = host_input_double_add_gamepad("", kGuidC);
    c.has_name = false;
    host_->events.clear();

    clock_->message_box_answers = {1, 0, 4, 4};  // Player 2, Choose device, "2: Pad B", Back
    menu_controllers();
    ASSERT_EQ(titles(), (std::vector<std::string>{"Controllers", "Player 2", "Choose controller", "Player 2"}));
    EXPECT_EQ(clock_->message_boxes[0].buttons, (std::vector<std::string>{"Player 1", "Player 2", "Back"}));
    EXPECT_EQ(clock_->message_boxes[2].message, "Connect your wired PS4 controller before opening this list.");
    EXPECT_EQ(clock_->message_boxes[2].buttons,
              (std::vector<std::string>{"Automatic controller", "Keyboard", "None", "1: Pad A", "2: Pad B",
                                        "3: Controller", "Cancel"}));
    std::string file = port_file();
    EXPECT_TRUE(has_line(file, "player1.kind=2")) << file;
    EXPECT_TRUE(has_line(file, std::string("player1.guid=") + kGuidB)) << file;
    // Applied at once: player 2 now drives Pad B.
    const InputPlayerSlot* two = input_player_slot(1);
    EXPECT_EQ(two->kind, INPUT_SLOT_GAMEPAD);
    EXPECT_STREQ(two->guid, kGuidB);
    ASSERT_NE(two->gamepad, nullptr);
    EXPECT_STREQ(host_get_gamepad_name(two->gamepad), "Pad B");
    EXPECT_EQ(clock_->message_boxes[3].message, "Device: Pad B\nMode: Analog\nDeadzone: 0%");

    // The keyboard: kind 1 and no GUID.
    clock_->message_boxes.clear();
    clock_->message_box_answers = {1, 0, 1, 4};
    menu_controllers();
    file = port_file();
    EXPECT_TRUE(has_line(file, "player1.kind=1")) << file;
    EXPECT_TRUE(has_line(file, "player1.guid=")) << file;
    EXPECT_EQ(input_player_slot(1)->kind, INPUT_SLOT_KEYBOARD);
    EXPECT_EQ(clock_->message_boxes[3].message, "Device: Keyboard\nMode: Analog\nDeadzone: 0%");
}

TEST_F(Controllers, DeadzoneAndPadModeAreStoredAndShown) {
    kv_set(port_settings, "player0.kind", "1");
    input_assign_controllers();
    // Player 1, Deadzone, 5%, Pad mode, Digital, Back.
    clock_->message_box_answers = {0, 3, 0, 2, 1, 4};
    menu_controllers();
    ASSERT_EQ(titles(), (std::vector<std::string>{"Controllers", "Player 1", "Deadzone", "Player 1", "PS1 pad mode",
                                                  "Player 1"}));
    EXPECT_EQ(clock_->message_boxes[2].buttons, (std::vector<std::string>{"5%", "10%", "15%", "20%", "Cancel"}));
    EXPECT_EQ(clock_->message_boxes[3].message, "Device: Keyboard\nMode: Analog\nDeadzone: 4%");  // 1638 x 100 / 32767
    EXPECT_EQ(clock_->message_boxes[5].message, "Device: Keyboard\nMode: Digital\nDeadzone: 4%");
    const std::string file = port_file();
    EXPECT_TRUE(has_line(file, "player0.deadzone=1638")) << file;
    EXPECT_TRUE(has_line(file, "player0.mode=2")) << file;
    EXPECT_EQ(input_player_slot(0)->deadzone, 1638);
    EXPECT_EQ(input_player_slot(0)->mode, 2);
}

TEST_F(Controllers, MappingWithoutAGamepadAsksForOneAndPagesWrap) {
    // Player 1, Map buttons, Next page x4 (back to the first), "up", OK, Back, Back.
    clock_->message_box_answers = {0, 1, 6, 6, 6, 6, 0, 0, 7, 4};
    menu_controllers();
    ASSERT_GE(clock_->message_boxes.size(), 8u);
    EXPECT_EQ(clock_->message_boxes[2].buttons, (std::vector<std::string>{"up", "down", "left", "right", "cross",
                                                                          "circle", "Next page", "Back"}));
    EXPECT_EQ(clock_->message_boxes[5].buttons.size(), 8u);
    EXPECT_EQ(clock_->message_boxes[5].buttons[0], "ls_left");  // the fourth page: rows 18 to 23
    EXPECT_EQ(clock_->message_boxes[6].buttons[0], "up");     // wrapped round
    EXPECT_EQ(clock_->message_boxes[7].message, "Select a connected controller first.");
}

TEST_F(Controllers, CaptureWaitsForTheBeginPressToBeReleased) {
    player_one_on_pad();
    g_pad->buttons[HOST_GAMEPAD_BUTTON_SOUTH] = true;  // still down from clicking Begin
    bind_cross(
        [](u64 ms) {
            if (ms >= 50) g_pad->buttons[HOST_GAMEPAD_BUTTON_SOUTH] = false;
            if (ms >= 100) g_pad->buttons[HOST_GAMEPAD_BUTTON_EAST] = true;
        },
        false);
    EXPECT_EQ(clock_->message_boxes[3].title, "Map controller button");
    EXPECT_EQ(clock_->message_boxes[3].message,
              "Bind cross.\nRelease the controller, then click Begin.\nPress the desired button or move a stick. "
              "Escape cancels. Timeout: 15 seconds.");
    EXPECT_TRUE(has_line(port_file(), std::string("map.") + kGuidA + ".cross=b")) << port_file();
    EXPECT_STREQ(host_get_window_title(shell_host().window), "Game");
    // Applied: the controller's own mapping now reads East as cross.
    const InputMappingRow* row = input_mapping_find_row(input_mapping_for_guid(kGuidA), "cross");
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->sources.size(), 1u);
    EXPECT_EQ(row->sources[0], (InputSource{INPUT_SOURCE_BUTTON, HOST_GAMEPAD_BUTTON_EAST}));
}

TEST_F(Controllers, TriggerBeyondTheThresholdBindsWithPlus) {
    player_one_on_pad();
    bind_cross(
        [](u64 ms) {
            if (ms >= 30) g_pad->axes[HOST_GAMEPAD_AXIS_RIGHT_TRIGGER] = 18000;  // not beyond: ignored
            if (ms >= 60) g_pad->axes[HOST_GAMEPAD_AXIS_RIGHT_TRIGGER] = 18001;
        },
        false);
    EXPECT_TRUE(has_line(port_file(), std::string("map.") + kGuidA + ".cross=righttrigger+")) << port_file();
}

TEST_F(Controllers, EscapeQuitAndTimeoutSaveNothingAndRestoreTheTitle) {
    player_one_on_pad();
    struct Case {
        const char* name;
        void (*script)(u64);
        bool quit_pushed_back;
        u64 min_ms;  // the capture lasted at least this long
    };
    static bool s_title_seen;
    const Case cases[] = {
        {"escape",
         [](u64 ms) {
             if (ms == 40) {
                 s_title_seen = std::string(host_get_window_title(shell_host().window)) ==
                                "Bind cross - press button / move stick (Esc cancels)";
                 HostEvent e{};
                 e.type = HostEventType::KeyDown;
                 e.key = {0, 0x1B, 41, 0, true, false};
                 host_input_double().events.push_back(e);
             }
         },
         false, 40},
        {"quit",
         [](u64 ms) {
             if (ms == 40) {
                 HostEvent e{};
                 e.type = HostEventType::Quit;
                 host_input_double().events.push_back(e);
             }
         },
         true, 40},
        {"timeout", [](u64) {}, false, 14999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_title_seen = c.script != cases[0].script;
        clock_->message_boxes.clear();
        host_->events.clear();
        const u64 before = clock_->ticks_ms;
        bind_cross(c.script, true);
        EXPECT_TRUE(s_title_seen);
        ASSERT_EQ(clock_->message_boxes.size(), 7u);
        EXPECT_EQ(clock_->message_boxes[4].message, kNoBinding);
        EXPECT_GE(clock_->ticks_ms - before, c.min_ms);
        EXPECT_LE(clock_->ticks_ms - before, 15010u);
        EXPECT_STREQ(host_get_window_title(shell_host().window), "Game");
        EXPECT_EQ(port_file().find("map."), std::string::npos);
        const bool quit_queued = !host_->events.empty() && host_->events.back().type == HostEventType::Quit;
        EXPECT_EQ(quit_queued, c.quit_pushed_back);
    }
}

}  // namespace
}  // namespace menu_controllers_test
