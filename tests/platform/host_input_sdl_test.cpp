// The SDL backend of the host input layer, under SDL's dummy video driver
// (no display). SDL itself is used here only to attach a virtual controller.
#include "platform/host_input.h"
#include "platform/host_window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Drives the input layer from both ends and checks that they agree: a virtual controller is
// changed with raw SDL calls and read back through host_ calls. The name lookups come first and
// start no SDL subsystem. The other tests use a fixture that brings up SDL video and then the
// input layer, and takes them down in reverse. SDL2 identifies an attached device by index, while
// the layer identifies it by instance id, so the tests keep the two apart. A change made to the
// virtual device becomes visible only after events are pumped or polled.
TEST(HostNames, ScancodeKeyAndGamepadNamesBothWays) {
    EXPECT_EQ(host_get_scancode_from_name("Left Shift"), 225);
    // Case is ignored but the whole name must match: "lshift" is no abbreviation and gives 0, as
    // an empty name does.
    EXPECT_EQ(host_get_scancode_from_name("left shift"), 225);
    EXPECT_EQ(host_get_scancode_from_name("x"), 27);
    EXPECT_EQ(host_get_scancode_from_name("lshift"), 0);
    EXPECT_EQ(host_get_scancode_from_name(""), 0);
    EXPECT_STREQ(host_get_scancode_name(229), "Right Shift");
    EXPECT_STREQ(host_get_scancode_name(0), "");
    // A missing name is an empty string, not null. 600 lies beyond SDL2's 512 scancodes, so the
    // lookup also has to withstand an index past the table.
    EXPECT_STREQ(host_get_scancode_name(600), "");

    // Keys without a character code are their scancode with bit 30 set: F7 is scancode 64 (0x40),
    // Keypad + is 87 (0x57).
    EXPECT_EQ(host_get_key_from_name("F7"), 0x40000040);
    EXPECT_EQ(host_get_key_from_name("Q"), 0x71);  // letters are lower-case key codes
    EXPECT_EQ(host_get_key_from_name("Keypad +"), 0x40000057);
    EXPECT_EQ(host_get_key_from_name("Return"), 0x0D);
    EXPECT_EQ(host_get_key_from_name("Bogus"), 0);
    EXPECT_STREQ(host_get_key_name(0x66), "F");
    EXPECT_STREQ(host_get_key_name(0x27), "'");
    EXPECT_STREQ(host_get_key_name(0x40000057), "Keypad +");

    EXPECT_EQ(host_get_gamepad_button_from_string("DPUP"), HOST_GAMEPAD_BUTTON_DPAD_UP);
    // The digits do not correspond: the string counts paddles across both hands, the constant
    // counts them per hand.
    EXPECT_EQ(host_get_gamepad_button_from_string("paddle2"), HOST_GAMEPAD_BUTTON_LEFT_PADDLE1);
    EXPECT_EQ(host_get_gamepad_button_from_string("misc6"), HOST_GAMEPAD_BUTTON_MISC6);
    EXPECT_EQ(host_get_gamepad_button_from_string("south"), HOST_GAMEPAD_BUTTON_INVALID);
    EXPECT_EQ(host_get_gamepad_axis_from_string("RightTrigger"), HOST_GAMEPAD_AXIS_RIGHT_TRIGGER);
    // A leading sign, as in half-axis mappings, is skipped; a trailing one makes the name unknown.
    EXPECT_EQ(host_get_gamepad_axis_from_string("-lefty"), HOST_GAMEPAD_AXIS_LEFTY);
    EXPECT_EQ(host_get_gamepad_axis_from_string("lefty-"), HOST_GAMEPAD_AXIS_INVALID);

    // Each byte prints as two lower-case hex digits in array order, zeros kept, so 16 bytes need
    // 32 characters and a terminator.
    const HostGuid guid{{0x03, 0x00, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x01}};
    char text[HOST_GUID_TEXT_SIZE];
    host_guid_to_string(guid, text, sizeof text);
    EXPECT_STREQ(text, "0300abcd00000000000000000000ff01");
}

class HostSdl : public ::testing::Test {
protected:
    void SetUp() override {
        // SDL picks its video driver inside SDL_Init, so this must come first; the 1 replaces a
        // value already in the environment.
        SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        host_input_set_ops(nullptr);
        ASSERT_TRUE(host_input_init());
    }
    void TearDown() override {
        host_input_quit();
        SDL_Quit();
    }
    // A virtual controller with SDL2's 21 buttons and 6 axes; returns its
    // device index.
    static int attach(const char* name) {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        // One bit per control: 21 buttons give 0x1FFFFF, 6 axes give 0x3F.
        desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
        desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
        desc.name = name;
        return SDL_JoystickAttachVirtualEx(&desc);
    }
    static void drain() {
        HostEvent e;
        while (host_poll_event(&e)) {
        }
    }
};

TEST_F(HostSdl, KeyboardTicksAndNoGamepads) {
    const u8* keys = host_get_keyboard_state();
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(std::count(keys, keys + HOST_NUM_SCANCODES, 0), HOST_NUM_SCANCODES);
    // Lock keys are left out of the mask, so Num Lock being on does not fail the test.
    EXPECT_EQ(host_get_mod_state() & (HOST_KMOD_CTRL | HOST_KMOD_ALT | HOST_KMOD_SHIFT), 0);
    EXPECT_EQ(host_get_keyboard_focus(), nullptr);

    const u32 before = host_get_ticks();
    SDL_Delay(20);
    // Taken between the two millisecond readings, so it must fall between them once divided. With
    // before = 100 and after = 121, only 120 or 121 passes, which ties both clocks to one origin.
    const u64 ns = host_get_ticks_ns();
    const u32 after = host_get_ticks();
    EXPECT_GE(after - before, 20u);
    EXPECT_GE(ns / 1000000, before + 20u);
    EXPECT_LE(ns / 1000000, after);

    HostJoystickId ids[HOST_MAX_JOYSTICKS];
    EXPECT_EQ(host_get_joysticks(ids, HOST_MAX_JOYSTICKS), 0);
    EXPECT_EQ(host_open_gamepad(0), nullptr);
    EXPECT_EQ(host_get_gamepad_from_id(0), nullptr);
}

TEST_F(HostSdl, VirtualControllerIsEnumeratedAndReadThroughTheLayer) {
    // Attach and detach one first, so the next controller's instance id (1)
    // differs from its device index (0).
    ASSERT_EQ(attach("First"), 0) << SDL_GetError();
    ASSERT_EQ(SDL_JoystickDetachVirtual(0), 0);
    // Discards the first controller's events, so the loop below can only match the second one's.
    drain();
    ASSERT_EQ(attach("Virtual Wheel"), 0) << SDL_GetError();

    HostJoystickId ids[HOST_MAX_JOYSTICKS];
    ASSERT_EQ(host_get_joysticks(ids, HOST_MAX_JOYSTICKS), 1);
    const HostJoystickId id = ids[0];
    EXPECT_EQ(id, 1);
    EXPECT_TRUE(host_is_gamepad(id));

    HostEvent e{};
    // SDL2's added event carries the device index, 0 here; passing it through unchanged would
    // never match id 1.
    bool added = false;
    while (host_poll_event(&e)) added |= e.type == HostEventType::GamepadAdded && e.gdevice.which == id;
    EXPECT_TRUE(added) << "the added event names the instance id";

    HostGamepad* gamepad = host_open_gamepad(id);
    ASSERT_NE(gamepad, nullptr) << SDL_GetError();
    EXPECT_EQ(host_get_gamepad_from_id(id), gamepad);
    EXPECT_EQ(host_get_gamepad_id(gamepad), id);
    EXPECT_TRUE(host_gamepad_connected(gamepad));
    EXPECT_STREQ(host_get_gamepad_name(gamepad), "Virtual Wheel");
    EXPECT_TRUE(host_gamepad_has_axis(gamepad, HOST_GAMEPAD_AXIS_RIGHT_TRIGGER));

    // The same GUID by three routes: instance id, open handle, and SDL's device index. The length
    // check keeps three empty strings from passing as equal.
    char by_id[HOST_GUID_TEXT_SIZE], opened[HOST_GUID_TEXT_SIZE], sdl[HOST_GUID_TEXT_SIZE];
    host_guid_to_string(host_get_joystick_guid_for_id(id), by_id, sizeof by_id);
    host_guid_to_string(host_get_gamepad_guid(gamepad), opened, sizeof opened);
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(0), sdl, sizeof sdl);
    EXPECT_STREQ(by_id, sdl);
    EXPECT_STREQ(opened, sdl);
    EXPECT_EQ(std::strlen(sdl), 32u);

    // SDL finds only joysticks that are already open, so this depends on host_open_gamepad above.
    SDL_Joystick* joystick = SDL_JoystickFromInstanceID(id);
    ASSERT_NE(joystick, nullptr);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_PADDLE2, 1);
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, -12345);
    // A trigger's raw range of -32768 to 32767 is rescaled to 0 to 32767, so the lowest raw value
    // must read 0. Sticks keep their signed value.
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);   // released
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);  // fully pressed
    // The virtual values reach the controller state only when SDL updates its joysticks, which
    // pumping does.
    host_pump_events();

    EXPECT_TRUE(host_get_gamepad_button(gamepad, HOST_GAMEPAD_BUTTON_SOUTH));
    EXPECT_TRUE(host_get_gamepad_button(gamepad, HOST_GAMEPAD_BUTTON_LEFT_PADDLE1));
    EXPECT_FALSE(host_get_gamepad_button(gamepad, HOST_GAMEPAD_BUTTON_EAST));
    // These buttons have no counterpart among SDL2's 21, so they must read as released.
    for (int b = HOST_GAMEPAD_BUTTON_MISC2; b < HOST_GAMEPAD_BUTTON_COUNT; ++b)
        EXPECT_FALSE(host_get_gamepad_button(gamepad, b)) << b;
    EXPECT_EQ(host_get_gamepad_axis(gamepad, HOST_GAMEPAD_AXIS_LEFTX), -12345);
    EXPECT_EQ(host_get_gamepad_axis(gamepad, HOST_GAMEPAD_AXIS_LEFT_TRIGGER), 0);
    EXPECT_EQ(host_get_gamepad_axis(gamepad, HOST_GAMEPAD_AXIS_RIGHT_TRIGGER), 32767);

    // Takes the device index, not the instance id. The handle stays open after the detach and must
    // still answer until it is closed.
    ASSERT_EQ(SDL_JoystickDetachVirtual(0), 0);
    host_pump_events();
    EXPECT_FALSE(host_gamepad_connected(gamepad));
    bool removed = false;
    while (host_poll_event(&e)) removed |= e.type == HostEventType::GamepadRemoved && e.gdevice.which == id;
    EXPECT_TRUE(removed);
    host_close_gamepad(gamepad);
}

}  // namespace
