// Player pad assembly through the scripted host: one player's frame from the
// hold, the local pad, mod hooks and the SIO hand-over.
#include "input/pad_assembly.h"

#include "host_input_fixture.h"
#include "input/memcard.h"
#include "input/sio_driver.h"
#include "input/sio_pad.h"
#include "shell/controller_service.h"

#include <array>

using namespace sio_test;

namespace {

// Plugs scripted devices into player slots, builds a PadFrame from them and checks its buttons,
// axes and type. The assemble helper runs the controller backend, which merges the local pad with
// mod sources and transforms; netplay_apply_pad_frame then passes a frame to the SIO port, where
// transfer polls it as the guest would. Button words have a 0 bit for a pressed button, and 128 is
// a centred axis. In a frame the left stick's x comes first. A type handed to the port shows after
// its next poll, so tests poll before they check it.
constexpr const char* GUID = "03000000de280000ff11000001000000";
constexpr u16 CROSS = 0x4000;

using Axes = std::array<u8, 4>;

// Copies the axes into std::array so that one comparison covers all four; comparing the raw arrays
// would compare addresses.
Axes axes_of(const PadFrame& f) { return {f.axis[0], f.axis[1], f.axis[2], f.axis[3]}; }

Axes sio_axes(u32 port) {
    Axes a{};
    sio_pad_axes(port, a.data());
    return a;
}

class PadAssembly : public HostInputTest {
protected:
    void SetUp() override {
        HostInputTest::SetUp();
        input_mapping_load_defaults();
        reset_port();
        memcard_init(nullptr, nullptr);
        // The release-hold test sets its times against this start value.
        clock_->ticks_ms = 10'000;
    }
    void TearDown() override {
        sio_init();
        HostInputTest::TearDown();
    }

    // Player `player` on a scripted gamepad called `name` in pad mode `mode`.
    HostInputDoubleGamepad& plug_gamepad(u32 player, s32 mode, const char* name = "Test Pad") {
        HostInputDoubleGamepad& pad = host_input_double_add_gamepad(name, GUID);
        InputPlayerSlot& s = *input_player_slot(player);
        // The slot's kind is set before the refresh, as the refresh is what gives a gamepad slot
        // its open device. The scripted pad is returned so that a test can move it afterwards.
        s.kind = INPUT_SLOT_GAMEPAD;
        s.mode = mode;
        input_refresh_controllers();
        EXPECT_NE(s.gamepad, nullptr);
        return pad;
    }
    void use_keyboard(u32 player, s32 mode) {
        InputPlayerSlot& s = *input_player_slot(player);
        s.kind = INPUT_SLOT_KEYBOARD;
        s.mode = mode;
    }

    static PadFrame assemble(u32 player) {
        const ControllerBackend backend = input_controller_backend();
        // Starts from a zeroed frame, in which the button word would read as everything pressed,
        // so a backend that failed to fill it would show up in the checks.
        PadFrame f{};
        EXPECT_EQ(mod_input_run_backend(&backend, player, &f), 1);
        return f;
    }
};

// Records what a pad transform was handed and leaves the pad alone.
ModPadTransformInput g_seen{};
// Returning 0 tells the caller to ignore the output frame, which is why that parameter is left
// unnamed.
int record_transform(const ModPadTransformInput* input, ModPadTransformFrame*) {
    g_seen = *input;
    return 0;
}

// The pad has cross pressed and its stick fully right in each case, so a neutral frame can come
// only from the hold. The type must still match the device: the wheel stays a JogCon even though
// its slot is in mode 2, which is digital.
TEST_F(PadAssembly, HoldAfterAMenuReleasesThePadButKeepsItsType) {
    struct Case {
        const char* name;
        const char* pad_name;
        s32 mode;
        u8 type;
    } cases[] = {
        {"analog pad", "Test Pad", 1, PAD_TYPE_ANALOG},
        {"digital pad", "Test Pad", 2, PAD_TYPE_DIGITAL},
        {"steering wheel", "Logitech G29 Driving Force Racing Wheel", 2, PAD_TYPE_JOGCON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input_slots_reset();
        HostInputDoubleGamepad& pad = plug_gamepad(0, c.mode, c.pad_name);
        pad.buttons[HOST_GAMEPAD_BUTTON_SOUTH] = true;
        pad.axes[HOST_GAMEPAD_AXIS_LEFTX] = 32767;
        // The clock stands at 10'000 ms, before both limits, so the hold is in force; setting both
        // to 0 below ends it.
        input_set_release_wait(11'000, 12'000);  // holding until 11 s at least
        const PadFrame f = assemble(0);
        EXPECT_EQ(f.buttons, 0xFFFF);
        EXPECT_EQ(axes_of(f), (Axes{128, 128, 128, 128}));
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.valid, 1);
        input_set_release_wait(0, 0);
        // A pressed button clears its bit, so the masked value differs from CROSS when cross is
        // down.
        EXPECT_NE(assemble(0).buttons & CROSS, CROSS) << "the button counts once the hold is over";
        host_->order.clear();
    }
}

// The transform gets the stick values before a digital pad centres them: 32767 arrives as 255 and
// -32768 as 0, while the finished frame has 128 in all four places.
TEST_F(PadAssembly, DigitalPadCentresItsSticksButATransformSeesThem) {
    HostInputDoubleGamepad& pad = plug_gamepad(0, 2);
    pad.axes[HOST_GAMEPAD_AXIS_LEFTY] = 32767;
    pad.axes[HOST_GAMEPAD_AXIS_RIGHTX] = -32768;
    PadFrame f = assemble(0);
    EXPECT_EQ(f.type, PAD_TYPE_DIGITAL);
    EXPECT_EQ(axes_of(f), (Axes{128, 128, 128, 128}));

    const ModPadTransformDesc desc{sizeof(ModPadTransformDesc), 0xF, 0, 0, record_transform};
    ASSERT_EQ(mod_input_register_transform(0, &desc), 1);
    g_seen = {};
    f = assemble(0);
    EXPECT_EQ(g_seen.struct_size, 44u);
    EXPECT_EQ(g_seen.type, 0u);
    EXPECT_EQ((Axes{u8(g_seen.lx), u8(g_seen.ly), u8(g_seen.rx), u8(g_seen.ry)}), (Axes{128, 255, 0, 128}));
    EXPECT_EQ(g_seen.trigger_flags, 7u) << "an open gamepad with both trigger axes";
    EXPECT_EQ(axes_of(f), (Axes{128, 128, 128, 128})) << "a transform that returns 0 changes nothing";
}

TEST_F(PadAssembly, Player1KeyboardBindingsCountBesideAGamepad) {
    plug_gamepad(0, 2);
    host_->keys[27] = 1;  // X: cross for player 1
    // With cross down the word is 0xFFFF & ~0x4000 = 0xBFFF. The gamepad itself is idle, so the
    // bit comes from the keyboard.
    EXPECT_EQ(assemble(0).buttons, 0xFFFF & ~CROSS);
    host_->keys[27] = 0;
    EXPECT_EQ(assemble(0).buttons, 0xFFFF);
}

TEST_F(PadAssembly, SteeringWheelIsAJogConAndKeepsItsDialInDigitalMode) {
    HostInputDoubleGamepad& wheel = plug_gamepad(0, 2, "Logitech G29 Driving Force Racing Wheel");
    // Full right on the left x axis becomes dial value 255 in axis 0, where an ordinary pad in
    // mode 2 would give 128.
    wheel.axes[HOST_GAMEPAD_AXIS_LEFTX] = 32767;
    const PadFrame f = assemble(0);
    EXPECT_EQ(f.type, PAD_TYPE_JOGCON);
    EXPECT_EQ(f.axis[0], 255);
    EXPECT_EQ(f.axis[1], 128);
}

// Axis 0 alone stays a stick value, and the port's other three axes read 128. Axes 2 and 3 come
// back packed, low byte first, as 30 + 40 * 256 = 10270, and axis 1 comes back through the pointer
// as 20.
TEST_F(PadAssembly, NeGconFrameSendsAxisBytesTwoThreeAndOneAsItsValues) {
    sio_pad_reset(0);
    const PadFrame negcon{0xFFFF, {10, 20, 30, 40}, PAD_TYPE_NEGCON, 1};
    netplay_apply_pad_frame(0, &negcon);
    transfer(0, {0x01, 0x42, 0x00});  // the pad takes a requested type at its next poll
    EXPECT_EQ(sio_pad_type(0), PAD_TYPE_NEGCON);
    EXPECT_EQ(sio_axes(0), (Axes{10, 128, 128, 128}));
    u8 third = 0;
    EXPECT_EQ(sio_pad_negcon(0, &third), 30 | 40 << 8);
    EXPECT_EQ(third, 20);

    const PadFrame analog{0xFFFF, {1, 2, 3, 4}, PAD_TYPE_ANALOG, 1};
    // No poll follows this call: the axes and the neGcon values change at once, unlike the type.
    netplay_apply_pad_frame(0, &analog);
    EXPECT_EQ(sio_axes(0), (Axes{1, 2, 3, 4}));
    EXPECT_EQ(sio_pad_negcon(0, &third), 0);
}

// The transform returns 1, so its output replaces the pad. The frame holds lx, negcon_l, negcon_i
// and negcon_ii in that order, which is the layout the port unpacks when a neGcon frame is
// applied.
TEST_F(PadAssembly, NeGconTransformFillsTheFrameInNeGconOrder) {
    use_keyboard(0, 1);
    const ModPadTransformDesc desc{sizeof(ModPadTransformDesc), 0x9, 3, 0,
                                   [](const ModPadTransformInput*, ModPadTransformFrame* f) {
                                       f->type = 3;
                                       f->lx = 200;
                                       f->negcon_i = 11;
                                       f->negcon_ii = 22;
                                       f->negcon_l = 33;
                                       return 1;
                                   }};
    ASSERT_EQ(mod_input_register_transform(0, &desc), 1);
    const PadFrame f = assemble(0);
    EXPECT_EQ(f.type, PAD_TYPE_NEGCON);
    EXPECT_EQ(axes_of(f), (Axes{200, 33, 11, 22}));
}

// For an analog pad, 105 to 151 becomes 128, while 104 and 152 pass unchanged. A neGcon has just
// its first axis treated this way, since the other three are button values and 110 is a real
// reading there. An unknown type such as 9 turns into a digital pad with centred sticks.
TEST_F(PadAssembly, CleaningAReceivedFrameCentresTheDeadBand) {
    struct Case {
        PadFrame in;
        Axes out;
        u8 type;
    } cases[] = {
        {{0xFFFF, {104, 105, 151, 152}, PAD_TYPE_ANALOG, 0}, {104, 128, 128, 152}, PAD_TYPE_ANALOG},
        {{0xFFFF, {128, 106, 150, 0}, PAD_TYPE_JOGCON, 0}, {128, 128, 128, 0}, PAD_TYPE_JOGCON},
        {{0xFFFF, {110, 110, 110, 110}, PAD_TYPE_NEGCON, 0}, {128, 110, 110, 110}, PAD_TYPE_NEGCON},
        {{0xFFFF, {0, 1, 2, 3}, PAD_TYPE_DIGITAL, 0}, {128, 128, 128, 128}, PAD_TYPE_DIGITAL},
        {{0xFFFF, {0, 1, 2, 3}, 9, 0}, {128, 128, 128, 128}, PAD_TYPE_DIGITAL},
    };
    for (const Case& c : cases) {
        PadFrame f = c.in;
        netplay_sanitize_pad_frame(&f);
        EXPECT_EQ(axes_of(f), c.out) << "type " << int(c.in.type);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.valid, 1);
    }
    // A null frame must be accepted without a crash.
    netplay_sanitize_pad_frame(nullptr);
}

// When opposite directions are held, right wins over left and down wins over up. The directions
// also stay in the button word, and in mode 2 they leave the stick centred.
TEST_F(PadAssembly, ButtonWordDrivesTheLeftStickInAnalogMode) {
    struct Case {
        s32 mode;
        u16 held;
        Axes axes;
        u32 type;
    } cases[] = {
        {1, PAD_BUTTON_RIGHT | PAD_BUTTON_LEFT, {255, 128, 128, 128}, PAD_TYPE_ANALOG},
        {1, PAD_BUTTON_LEFT | PAD_BUTTON_UP, {0, 0, 128, 128}, PAD_TYPE_ANALOG},
        {1, PAD_BUTTON_UP | PAD_BUTTON_DOWN, {128, 255, 128, 128}, PAD_TYPE_ANALOG},
        {2, PAD_BUTTON_RIGHT | PAD_BUTTON_DOWN, {128, 128, 128, 128}, PAD_TYPE_DIGITAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " held 0x" << std::hex << c.held);
        use_keyboard(0, c.mode);
        // Clears what the previous case left in the port, so its axes and type cannot satisfy this
        // one.
        sio_pad_reset(0);
        // The complement is computed as an int, so the cast brings it back to 16 bits.
        input_apply_button_word(static_cast<u16>(~c.held));
        EXPECT_EQ(sio_pad_port_buttons(0), static_cast<u16>(~c.held));
        EXPECT_EQ(sio_axes(0), c.axes);
        transfer(0, {0x01, 0x42, 0x00});
        EXPECT_EQ(sio_pad_type(0), c.type);
    }
}

// The positive rows agree with dividing by 128 and rounding down: 16384 gives 128, 129 gives 1 and
// 1 gives 0. A negative reading counts as released. The outputs start at 9 so that a value left
// unwritten is noticed.
TEST_F(PadAssembly, TriggersScaleToBytes) {
    HostInputDoubleGamepad& pad = plug_gamepad(1, 1);
    struct Case {
        s16 value;
        u32 byte;
    } cases[] = {{32767, 255}, {16384, 128}, {1, 0}, {129, 1}, {0, 0}, {-5, 0}};
    for (const Case& c : cases) {
        pad.axes[HOST_GAMEPAD_AXIS_LEFT_TRIGGER] = c.value;
        pad.axes[HOST_GAMEPAD_AXIS_RIGHT_TRIGGER] = c.value;
        u32 flags = 9, l2 = 9, r2 = 9;
        input_backend_read_triggers(nullptr, 1, &flags, &l2, &r2);
        EXPECT_EQ(flags, 7u);
        EXPECT_EQ(l2, c.byte) << c.value;
        EXPECT_EQ(r2, c.byte) << c.value;
    }
    // Leaves the pad with a right trigger axis alone. The flags fall from 7 to 5, so the bit worth
    // 2 stands for the left trigger, and its output is still written as 0.
    pad.axis_mask = 1u << HOST_GAMEPAD_AXIS_RIGHT_TRIGGER;
    u32 flags = 0, l2 = 9, r2 = 0;
    input_backend_read_triggers(nullptr, 1, &flags, &l2, &r2);
    EXPECT_EQ(flags, 5u) << "no left trigger axis";
    EXPECT_EQ(l2, 0u);
    input_backend_read_triggers(nullptr, 0, &flags, &l2, &r2);
    EXPECT_EQ(flags, 0u) << "player 0 has no gamepad";
}

// A player with no source is reported through the return value 0 and a frame whose valid field
// stays 0, by the backend and by both direct readers.
TEST_F(PadAssembly, PlayerWithoutASourceYieldsNoFrame) {
    const ControllerBackend backend = input_controller_backend();
    PadFrame f{};
    EXPECT_EQ(mod_input_run_backend(&backend, 1, &f), 0);
    EXPECT_EQ(input_read_player_pad(1, &f, false, false), 0);
    EXPECT_EQ(f.valid, 0);
    EXPECT_EQ(input_read_player_pad_raw(1, &f), 0);
}

TEST_F(PadAssembly, ModSourceAndLocalPadBothPressButtons) {
    use_keyboard(0, 1);
    ASSERT_EQ(mod_input_register_source(0,
                                        [](ModControllerSourceState* s) {
                                            s->buttons = 0xFFFF & ~0x0008;  // start
                                            s->lx = 10;
                                            return 1;
                                        }),
              1);
    host_->keys[27] = 1;  // cross on the keyboard
    // The frame step runs before assembly, and again after the mode change below, so the source is
    // in place for the frame being built.
    mod_input_begin_frame();
    PadFrame f = assemble(0);
    // A button is down if either side presses it, which for these words is a bitwise and: 0xFFF7 &
    // 0xBFFF = 0xBFF7.
    EXPECT_EQ(f.buttons, 0xFFFF & ~0x0008 & ~CROSS);
    EXPECT_EQ(f.type, PAD_TYPE_ANALOG);
    EXPECT_EQ(f.axis[0], 10);

    // A digital mode override presents the source's pad as digital.
    ASSERT_EQ(shell_set_controller_mode(0, 2), 1);
    mod_input_begin_frame();
    f = assemble(0);
    EXPECT_EQ(f.type, PAD_TYPE_DIGITAL);
    EXPECT_EQ(f.axis[0], 128);
}

TEST_F(PadAssembly, AnalogGamepadReachesTheGuestsPoll) {
    HostInputDoubleGamepad& pad = plug_gamepad(0, 1);
    input_set_global_deadzone(3277);
    input_set_anti_deadzone(8192);
    // The result of 160 below matches a jump to the anti-deadzone value, (32768 + 8192) / 256,
    // because the stick is just one step past the deadzone.
    pad.axes[HOST_GAMEPAD_AXIS_LEFTX] = 3278;  // one step outside the deadzone
    pad.buttons[HOST_GAMEPAD_BUTTON_SOUTH] = true;
    mod_input_begin_frame();
    const PadFrame f = assemble(0);
    netplay_apply_pad_frame(0, &f);
    // One byte comes back for each byte sent, so nine are needed to reach the last stick axis. The
    // button word is in replies 3 and 4, low byte first, and left x is in reply 7 although the
    // frame holds it first.
    const auto reply = rx_bytes(transfer(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(reply.size(), 9u);
    EXPECT_EQ(reply[1], 0x73) << "an analog pad";
    EXPECT_EQ(reply[3] | reply[4] << 8, 0xFFFF & ~CROSS);
    EXPECT_EQ(reply[5], 128);
    EXPECT_EQ(reply[6], 128);
    EXPECT_EQ(reply[7], 160) << "left x: the anti-deadzone lifts a barely moved stick";
    EXPECT_EQ(reply[8], 128);
}

// Setting the last of the ten entries shows that the check reaches the end of the array. A null
// pointer counts as not clear.
TEST(InputHoldReasons, ClearOnlyWhenAllTenAreZero) {
    InputHoldReasons r{};
    EXPECT_EQ(input_hold_reasons_clear(&r), 1);
    r.reason[9] = 1;
    EXPECT_EQ(input_hold_reasons_clear(&r), 0);
    EXPECT_EQ(input_hold_reasons_clear(nullptr), 0);
}

}  // namespace
