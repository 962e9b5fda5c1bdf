/*
 * Checks the path from host gamepads to the console's pads: stick scaling, button words through
 * the mapping, and which pad each player slot opens. The tests set buttons, axes and plug events
 * on a host input double, then call the input functions and read back slots, SIO pad types and
 * printed messages. Slots, mapping and SIO state are shared by the input functions, so the
 * fixtures prepare them before a test acts. A change to slots or pads takes effect at the next
 * refresh or assignment, which is why most slot tests alternate between changing the double and
 * refreshing.
 */
#include "host_input_fixture.h"

#include "config/env_switch.h"
#include "input/sio_pad.h"

#include <cstring>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr const char* GUID_A = "030000005e0400000b02000000000000";
constexpr const char* GUID_B = "03000000de2800000112000000000000";
// Bits of the 16-bit pad word, which is active low: a pressed button clears its bit, and 0xFFFF
// means that nothing is held.
constexpr u16 CROSS = 0x4000, CIRCLE = 0x2000, LEFT = 0x0080, UP = 0x0010, START = 0x0008, L2 = 0x0100;

// Outputs are bytes centred on 128. The deadzone applies to the length of the stick vector, and a
// full diagonal gives 218 on both axes: 90 from the centre each way, a length of about 127. Half
// right lands 56 above the centre but half left 57 below, because the arithmetic shift rounds
// down.
TEST(RadialStick, ScalesTheMagnitudeAndKeepsTheDirection) {
    const struct {
        const char* name;
        s16 x, y;
        s32 deadzone, anti;
        u8 out_x, out_y;
    } cases[] = {
        {"AtTheDeadzone", 3277, 0, 3277, 8192, 128, 128},
        {"JustOutsideJumpsToTheAntiDeadzone", 3278, 0, 3277, 8192, 160, 128},
        {"DiagonalCappedAtFullScale", 32767, 32767, 0, 0, 218, 218},
        {"HalfRight", 16384, 0, 3277, 0, 184, 128},
        {"HalfLeftShiftsArithmetically", -16384, 0, 3277, 0, 71, 128},
        {"FullRight", 32767, 0, 3277, 0, 255, 128},
        {"FullDown", 0, 32767, 3277, 8192, 128, 255},
        {"FullLeftAndUp", -32768, 0, 0, 0, 0, 128},
        {"FullUp", 0, -32768, 3277, 8192, 128, 0},
        {"DeadzoneAtFullScaleNeverMoves", 32767, -32768, 32767, 0, 128, 128},
        {"NegativeDeadzoneCountsAsNone", 100, 0, -50, 0, 128, 128},
        {"Centre", 0, 0, 0, 8192, 128, 128},
    };
    for (const auto& c : cases) {
        // No case expects 1, so an output that is left unwritten fails.
        u8 x = 1, y = 1;
        input_radial_stick(c.x, c.y, c.deadzone, c.anti, &x, &y);
        EXPECT_EQ(x, c.out_x) << c.name;
        EXPECT_EQ(y, c.out_y) << c.name;
    }
}

// The listed word may stand anywhere in the name. An empty or null name is no wheel.
TEST(SteeringWheel, AnyListedWordInAnyCase) {
    const struct {
        const char* name;
        int wheel;
    } cases[] = {
        {"Logitech G29 Driving Force Racing Wheel", 1}, {"Racing WHEEL", 1}, {"Thrustmaster T300RS", 1},
        {"MOZA R5 Base", 1}, {"Fanatec CSL DD", 1}, {"Xbox Wireless Controller", 0}, {"", 0}, {nullptr, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(input_is_steering_wheel(c.name), c.wheel) << (c.name ? c.name : "null");
}

// Gamepads read through the default mapping.
class GamepadReading : public HostInputTest {
protected:
    // The mapping is loaded under capture to keep its messages out of the test log. Tests change
    // the pad's state through pad_, and the code under test reads it through the handle in
    // gamepad_.
    void SetUp() override {
        HostInputTest::SetUp();
        CaptureStdout();
        input_load_mapping("kelvane");
        GetCapturedStdout();
        pad_ = &host_input_double_add_gamepad("Pad", GUID_A);
        gamepad_ = host_open_gamepad(pad_->id);
    }
    // The reserved argument is a mask over host button numbers, not over the bits of the returned
    // pad word.
    u16 word(bool analog, s32 deadzone = 0, u32 reserved = 0) {
        return input_gamepad_buttons(&input_default_mapping(), gamepad_, analog, deadzone, reserved);
    }
    HostInputDoubleGamepad* pad_ = nullptr;
    HostGamepad* gamepad_ = nullptr;
};

// A trigger has to exceed a threshold: with a slot deadzone of 0, 3278 presses and 3277 does not,
// while a slot deadzone of 5000 keeps 4000 released. The left stick doubles as the D-pad only in
// digital mode.
TEST_F(GamepadReading, ButtonWordThroughTheDefaultMapping) {
    // Marks a case without a button or without an axis; a negative value cannot be mistaken for an
    // index.
    constexpr int NONE = -1;
    const struct {
        const char* name;
        int button, axis;
        s16 value;
        bool analog;
        s32 deadzone;
        u16 pressed;
    } cases[] = {
        {"SouthIsCross", HOST_GAMEPAD_BUTTON_SOUTH, NONE, 0, true, 0, CROSS},
        {"EastIsCircle", HOST_GAMEPAD_BUTTON_EAST, NONE, 0, false, 0, CIRCLE},
        {"StartIsStart", HOST_GAMEPAD_BUTTON_START, NONE, 0, true, 0, START},
        {"TriggerJustAboveTheDeadzone", NONE, HOST_GAMEPAD_AXIS_LEFT_TRIGGER, 3278, true, 0, L2},
        {"TriggerAtTheDeadzone", NONE, HOST_GAMEPAD_AXIS_LEFT_TRIGGER, 3277, true, 0, 0},
        {"SlotDeadzoneWins", NONE, HOST_GAMEPAD_AXIS_LEFT_TRIGGER, 4000, false, 5000, 0},
        {"LeftStickIsTheDpadWhileDigital", NONE, HOST_GAMEPAD_AXIS_LEFTX, -20000, false, 0, LEFT},
        {"LeftStickPressesNothingWhileAnalog", NONE, HOST_GAMEPAD_AXIS_LEFTX, -20000, true, 0, 0},
        {"LeftStickUpWhileDigital", NONE, HOST_GAMEPAD_AXIS_LEFTY, -20000, false, 0, UP},
        {"RightStickNeverPressesAButton", NONE, HOST_GAMEPAD_AXIS_RIGHTX, 32767, false, 0, 0},
        {"ButtonsSdl2LacksAreNeverHeld", HOST_GAMEPAD_BUTTON_MISC6, NONE, 0, false, 0, 0},
    };
    // Each case starts by replacing the pad's whole record, so no input carries over from the case
    // before. The open count stays 1 because the fixture still holds the handle.
    for (const auto& c : cases) {
        *pad_ = HostInputDoubleGamepad{.id = pad_->id, .name = pad_->name, .guid = pad_->guid, .open_count = 1};
        if (c.button != NONE) pad_->buttons[c.button] = true;
        if (c.axis != NONE) pad_->axes[c.axis] = c.value;
        // The table lists pressed bits as ones and the word has them as zeros: CROSS gives 0xBFFF.
        // The mask cuts the int that the complement produces back to 16 bits.
        EXPECT_EQ(word(c.analog, c.deadzone), 0xFFFF & ~c.pressed) << c.name;
    }
    // Without a gamepad the word reads as nothing held.
    EXPECT_EQ(input_gamepad_buttons(&input_default_mapping(), nullptr, false, 0, 0), 0xFFFF);
}

TEST_F(GamepadReading, AnySourceOfARowPressesIt) {
    // The circle row still lists the same button, so one press of it clears both bits and gives
    // 0x9FFF. The other source of the cross row is not held, which shows that one is enough.
    input_mapping_set_row(&input_default_mapping(), "cross", "a, b");
    pad_->buttons[HOST_GAMEPAD_BUTTON_EAST] = true;
    EXPECT_EQ(word(false), 0xFFFF & ~CROSS & ~CIRCLE);
}

TEST_F(GamepadReading, ReservedButtonsAreIgnoredWhereTheMaskIsPassed) {
    // The shell passes its reserved mask for player 1 only; player 2 reads with 0.
    pad_->buttons[HOST_GAMEPAD_BUTTON_SOUTH] = true;
    pad_->buttons[HOST_GAMEPAD_BUTTON_START] = true;
    // Only the reserved button disappears; Start, held at the same time, still clears its bit and
    // leaves 0xFFF7.
    EXPECT_EQ(word(false, 0, 1u << HOST_GAMEPAD_BUTTON_SOUTH), 0xFFFF & ~START);
    EXPECT_EQ(word(false, 0, 0), 0xFFFF & ~START & ~CROSS);
}

TEST_F(GamepadReading, SticksOfASlotAreRadialOrBuiltFromTheirRows) {
    InputPlayerSlot& slot = *input_player_slot(0);
    slot.kind = INPUT_SLOT_GAMEPAD;
    slot.gamepad = gamepad_;
    slot.deadzone = 3277;
    pad_->axes[HOST_GAMEPAD_AXIS_LEFTX] = 16384;
    pad_->axes[HOST_GAMEPAD_AXIS_RIGHTY] = -32768;
    u8 out[4];
    input_slot_read_sticks(&slot, 1, out);
    // The order is left x, left y, right x, right y. The 184 is the HalfRight case of the radial
    // table, reached here through the slot's own deadzone.
    EXPECT_EQ((std::vector<u8>(out, out + 4)), (std::vector<u8>{184, 128, 128, 0}));

    // Left-stick rows on buttons: the stick reads only 0, 128 or 255.
    for (const char* row : {"ls_up", "ls_down", "ls_left", "ls_right"})
        input_mapping_set_row(&input_default_mapping(), row, "");
    // The up and down rows stay empty, so the vertical axis has no source and rests at 128 below.
    input_mapping_set_row(&input_default_mapping(), "ls_left", "dpleft");
    input_mapping_set_row(&input_default_mapping(), "ls_right", "dpright, leftx+");
    input_slot_read_sticks(&slot, 1, out);
    // The axis is still at 16384, which gave 184 as a radial stick; built from rows, the same
    // position counts as fully right.
    EXPECT_EQ(out[0], 255) << "leftx+ beyond the deadzone";
    EXPECT_EQ(out[1], 128);
    // The axis goes back to the centre first, since its entry in the right row would otherwise
    // still hold the stick to the right.
    pad_->axes[HOST_GAMEPAD_AXIS_LEFTX] = 0;
    pad_->buttons[HOST_GAMEPAD_BUTTON_DPAD_LEFT] = true;
    input_slot_read_sticks(&slot, 1, out);
    EXPECT_EQ(out[0], 0);
    pad_->buttons[HOST_GAMEPAD_BUTTON_DPAD_RIGHT] = true;
    input_slot_read_sticks(&slot, 1, out);
    EXPECT_EQ(out[0], 255) << "right beats left";
}

// Tests of which pad a slot opens. They edit the slots directly, refresh, and compare the slots,
// the SIO ports and the printed lines.
class GamepadSlots : public HostInputTest {
protected:
    void SetUp() override {
        HostInputTest::SetUp();
        // Refreshing sets pad types and connections on the SIO ports, so each test starts from a
        // reset to keep out what an earlier one left.
        sio_pad_reset(0);
    }
    static InputPlayerSlot& slot(u32 p) { return *input_player_slot(p); }
    // With an empty GUID the slot has no wish for a particular pad and takes the first free one.
    static void wants_gamepad(u32 p, const char* guid = "") {
        slot(p).kind = INPUT_SLOT_GAMEPAD;
        std::strcpy(slot(p).guid, guid);
    }
    // Returns what the refresh printed, so a test can check the exact announcements or that there
    // were none.
    static std::string refresh() {
        CaptureStdout();
        input_refresh_controllers();
        return GetCapturedStdout();
    }
};

// Both pads have the same GUID, so only the remembered instance id can tell which slot each
// belongs to.
TEST_F(GamepadSlots, TwoIdenticalPadsReturnToTheirOwnSlots) {
    const HostJoystickId a = host_input_double_add_gamepad("Pad", GUID_A).id;
    const HostJoystickId b = host_input_double_add_gamepad("Pad", GUID_A).id;
    wants_gamepad(0, GUID_A);
    wants_gamepad(1, GUID_A);
    refresh();
    ASSERT_EQ(slot(0).instance_id, a);
    ASSERT_EQ(slot(1).instance_id, b);

    // The shell closes both slots on a removal and refreshes; meanwhile the
    // platform lists the pads the other way round.
    input_close_controllers();
    // If slots were filled in listing order alone, slot 0 would now get pad b.
    std::swap(host_->order[0], host_->order[1]);
    refresh();
    EXPECT_EQ(slot(0).instance_id, a);
    EXPECT_EQ(slot(1).instance_id, b);

    // Pad a unplugged: slot 1 keeps b, and slot 0 does not take it.
    host_input_double_remove_gamepad(a);
    input_close_controllers();
    refresh();
    EXPECT_EQ(slot(0).gamepad, nullptr);
    EXPECT_EQ(slot(1).instance_id, b);
    // The slots are not closed before this refresh: the empty slot 0 takes the pad with its GUID,
    // and slot 1 keeps the one it has open.
    const HostJoystickId again = host_input_double_add_gamepad("Pad", GUID_A).id;
    refresh();
    EXPECT_EQ(slot(0).instance_id, again);
    EXPECT_EQ(slot(1).instance_id, b);
}

TEST_F(GamepadSlots, SlotWhoseControllerIsAbsentTakesTheFirstFreeAndNamesIt) {
    host_input_double_add_gamepad("Pad A", GUID_A);
    host_input_double_add_gamepad("Pad B", GUID_B);
    // Neither pad has this GUID. The slot falls back to the first free pad and takes over that
    // pad's GUID and instance id, replacing the old wish.
    wants_gamepad(0, "0300000000000000000000000000dead");
    const std::string out = refresh();
    EXPECT_EQ(out, "kelvane runtime: opened controller for slot 1 (instance 0): Pad A\n");
    EXPECT_STREQ(slot(0).guid, GUID_A);
    EXPECT_EQ(slot(0).preferred_instance, 0);
}

TEST_F(GamepadSlots, WheelBecomesAJogConAndPortsFollowTheSlots) {
    host_input_double_add_gamepad("Racing WHEEL", GUID_A);
    // The pad without a name is announced as "(unnamed)" and is not taken for a wheel.
    host_input_double_add_gamepad(nullptr, GUID_B);
    wants_gamepad(0);
    slot(0).mode = 2;
    wants_gamepad(1);
    slot(1).mode = 2;
    EXPECT_EQ(refresh(),
              "kelvane runtime: opened controller for slot 1 (instance 0): Racing WHEEL\n"
              "kelvane runtime: steering wheel detected for slot 1; using JogCon SIO input\n"
              "kelvane runtime: opened controller for slot 2 (instance 1): (unnamed)\n");
    EXPECT_EQ(slot(0).wheel, 1);
    // Both slots ask for mode 2, but the detected wheel overrides it on the first port; the second
    // port becomes the digital pad that was asked for.
    EXPECT_EQ(sio_pad_type(0), PAD_TYPE_JOGCON);
    EXPECT_EQ(sio_pad_type(1), PAD_TYPE_DIGITAL);
    EXPECT_EQ(sio_pad_connected(1), 1);

    // A slot set to none gives up its pad at the next refresh, and its port then reads as
    // disconnected.
    slot(1).kind = INPUT_SLOT_NONE;
    refresh();
    EXPECT_EQ(slot(1).gamepad, nullptr);
    EXPECT_EQ(sio_pad_connected(1), 0);
}

TEST_F(GamepadSlots, UnpluggedPadIsClosedWithItsMotorsStopped) {
    HostInputDoubleGamepad& a = host_input_double_add_gamepad("Pad A", GUID_A);
    wants_gamepad(0);
    refresh();
    // Gives the slot a running motor, so that both the stop call and the cleared level can be seen
    // after the pad is gone.
    slot(0).rumble_small = 40;
    host_input_double_remove_gamepad(a.id);
    HostInputDoubleGamepad& b = host_input_double_add_gamepad("Pad B", GUID_B);
    // With the only remaining pad refusing to open, the slot stays empty and its cleared fields
    // can be checked.
    b.refuse_open = true;
    EXPECT_EQ(refresh(), "") << "a pad that cannot be opened is not announced";
    ASSERT_EQ(a.rumbles.size(), 1u);
    // The stop is a single rumble call with both levels and the duration at zero, checked through
    // their sum.
    EXPECT_EQ(a.rumbles[0].low + a.rumbles[0].high + a.rumbles[0].duration_ms, 0u);
    EXPECT_EQ(a.open_count, 0);
    EXPECT_EQ(slot(0).gamepad, nullptr);
    EXPECT_EQ(slot(0).instance_id, -1);
    EXPECT_EQ(slot(0).rumble_small, 0);
    // The id outlives the closed handle, so the slot can recognise the same pad if it returns.
    EXPECT_EQ(slot(0).preferred_instance, a.id);
}

// The host layer took every handle away between two refreshes: the slot
// forgets its pad without a call on it and opens what is there now.
TEST_F(GamepadSlots, PadsTheHostLayerDroppedLeaveTheirSlots) {
    HostInputDoubleGamepad& a = host_input_double_add_gamepad("Pad A", GUID_A);
    wants_gamepad(0);
    refresh();
    ASSERT_EQ(a.open_count, 1);
    slot(0).rumble_small = 40;
    // Input shut down and brought up again: SDL closed every controller.
    host_input_quit();
    ASSERT_TRUE(host_input_init());
    EXPECT_EQ(refresh(), "kelvane runtime: opened controller for slot 1 (instance 0): Pad A\n");
    // The count is back at 1, not 2: shutting down dropped the old handle, and the refresh opened
    // the pad once.
    EXPECT_EQ(a.open_count, 1);
    EXPECT_TRUE(a.rumbles.empty()) << "the closed handle was not told to stop";
    EXPECT_EQ(slot(0).rumble_small, 0);

    // The backend replaced by a fresh one whose pad has the old one's id.
    host_input_double_install();
    HostInputDoubleGamepad& b = host_input_double_add_gamepad("Pad B", GUID_B);
    // The slot is empty before any refresh runs. Comparing ids alone would not be enough, as the
    // new pad also has instance 0.
    EXPECT_EQ(slot(0).gamepad, nullptr);
    EXPECT_EQ(slot(0).instance_id, -1);
    EXPECT_EQ(refresh(), "kelvane runtime: opened controller for slot 1 (instance 0): Pad B\n");
    EXPECT_EQ(b.open_count, 1);
    EXPECT_STREQ(slot(0).guid, GUID_B);
}

TEST_F(GamepadSlots, AssignmentFromThePortSettings) {
    host_input_double_add_gamepad("Pad A", GUID_A);
    const HostJoystickId b = host_input_double_add_gamepad("Pad B", GUID_B).id;
    slot(0).deadzone = 1000;
    // Slot 0 asks for the second pad by its GUID, so listing order must not decide. The deadzones
    // cover one value outside the accepted range and one inside it.
    port_settings.entries = {
        {"player0.kind", "2"},       {"player0.guid", GUID_B},     {"player0.deadzone", "40000"},
        {"player0.mode", "2"},       {"player1.kind", "1"},        {"player1.deadzone", "1200"},
        {"player1.mode", "digital"},
    };
    CaptureStdout();
    EXPECT_EQ(input_assign_controllers(), 1);
    GetCapturedStdout();
    EXPECT_EQ(slot(0).instance_id, b);
    EXPECT_EQ(slot(0).deadzone, 1000) << "out of range: the current value stays";
    EXPECT_EQ(slot(0).mode, 2);
    EXPECT_EQ(slot(1).kind, INPUT_SLOT_KEYBOARD);
    EXPECT_EQ(slot(1).deadzone, 1200);
    // The setting holds the word "digital", yet the slot ends in mode 1, which its port below
    // reports as an analog pad; mode 2 is the one reported as digital.
    EXPECT_EQ(slot(1).mode, 1);
    EXPECT_EQ(sio_pad_type(0), PAD_TYPE_DIGITAL);
    EXPECT_EQ(sio_pad_type(1), PAD_TYPE_ANALOG);

    // An out-of-range kind does not leave the slot as it was, unlike a deadzone: -1 turns the
    // keyboard slot into none, while 7 ends as a gamepad. The missing GUID entry also drops the
    // earlier wish for pad B.
    port_settings.entries = {{"player0.kind", "7"}, {"player1.kind", "-1"}};
    CaptureStdout();
    input_assign_controllers();
    GetCapturedStdout();
    EXPECT_EQ(slot(0).kind, INPUT_SLOT_GAMEPAD);
    EXPECT_EQ(slot(0).instance_id, 0) << "no GUID given: any pad, the first";
    EXPECT_STREQ(slot(0).guid, GUID_A);
    EXPECT_EQ(slot(1).kind, INPUT_SLOT_NONE);
}

// After a menu closes, input is held back for at least 90 ms, and for as long as a key or button
// stays down up to 700 ms, so the press that closed the menu does not reach the game.
TEST_F(GamepadSlots, HoldAfterAMenuLastsFrom90To700Ms) {
    const struct {
        const char* name;
        u64 start_ms;
        int scancode;  // held key, or 0
        bool gamepad_button;
        u32 released_after;
    } cases[] = {
        {"NothingHeld", 5000, 0, false, 90},
        {"NothingHeldAcrossTheTickWrap", 0xFFFFFFFFull - 40, 0, false, 90},
        {"ReturnHeld", 5000, 40, false, 700},
        {"Player1CrossKeyHeld", 5000, 27, false, 700},
        {"GamepadButtonHeld", 5000, 0, true, 700},
    };
    HostInputDoubleGamepad& pad = host_input_double_add_gamepad("Pad", GUID_A);
    for (const auto& c : cases) {
        clock_->ticks_ms = c.start_ms;
        // Keys are cleared for each case, or one held in an earlier case would stretch this hold
        // to 700 ms.
        std::fill_n(host_->keys, HOST_NUM_SCANCODES, u8{0});
        if (c.scancode) host_->keys[c.scancode] = 1;
        pad.buttons[HOST_GAMEPAD_BUTTON_TOUCHPAD] = c.gamepad_button;
        const u32 now = host_get_ticks();
        // Both limits are 32-bit tick values and may wrap: starting at 0xFFFFFFD7, the first one
        // is 49. Comparing them to the clock as plain numbers would end that hold at once.
        input_set_release_wait(now + 90, now + 700);
        u32 held_for = 0;
        // The 1000 ms bound ends the loop if the hold never releases, and the case then fails on
        // the count.
        while (input_wait_release() && held_for < 1000) {
            host_delay(1);
            ++held_for;
        }
        EXPECT_EQ(held_for, c.released_after) << c.name;
        // In the long cases the key or button is still down here, and that must not start the hold
        // again.
        EXPECT_EQ(input_wait_release(), 0) << c.name << ": a released hold stays released";
    }
}

TEST_F(GamepadSlots, DeveloperInputMergesEveryGamepadIntoPlayer1) {
    ::setenv("PSX_DEV_INPUT", " Yes ", 1);
    // The switch is cached after it is read, so the cache has to be reset after each change to the
    // environment. The value is accepted despite its spaces and capital letter.
    env_cache_reset();
    EXPECT_TRUE(input_dev_enabled());
    // Each pad moves a different stick, so the expected 255 and 0 appear together only if both
    // pads are merged.
    host_input_double_add_gamepad("Pad A", GUID_A).axes[HOST_GAMEPAD_AXIS_LEFTX] = 32767;
    host_input_double_add_gamepad("Pad B", GUID_B).axes[HOST_GAMEPAD_AXIS_RIGHTY] = -32768;
    u8 out[4];
    EXPECT_EQ(input_dev_read_sticks(0, out), 1);
    EXPECT_EQ((std::vector<u8>(out, out + 4)), (std::vector<u8>{255, 128, 128, 0}));
    EXPECT_EQ(input_dev_read_sticks(1, out), 0) << "player 2 without a source";
    ::unsetenv("PSX_DEV_INPUT");
    // Without this second reset the cached setting would stay on for the tests that follow.
    env_cache_reset();
    EXPECT_FALSE(input_dev_enabled());
}

}  // namespace
