/*
 * Drives the controller half of the port with guest command sequences and compares reply bytes and
 * acknowledges with fixed values. A test sets the pad up through host-side setters, sends bytes
 * through transfer or the poll helpers, then checks the replies or the host-side getters. Each
 * such call is one selection of port 0, so configuration mode, lock and motor map must survive a
 * deselect for the multi-step tests to work. A type set with sio_pad_set_type waits for a later
 * poll, which is why a lone address byte follows it.
 */
#include <gtest/gtest.h>

#include "input/sio_driver.h"

using namespace sio_test;

namespace {

using Bytes = std::vector<u8>;

class SioPad : public ::testing::Test {
protected:
    // The port reset comes first because it leaves both pads disconnected, and sio_pad_reset then
    // connects them. The two bytes of 0xBEEF differ, so a reply shows their order: 0xEF, then
    // 0xBE.
    void SetUp() override {
        reset_port();
        memcard_init(nullptr, nullptr);
        sio_pad_set_legacy_config(0);
        sio_pad_set_dualshock(1);
        sio_pad_reset(0);
        sio_pad_set_buttons(0, 0xBEEF);
    }
    // Puts both switches back to the values SetUp chose, so a test that changed one does not pass
    // it on to a fixture that does not set them itself.
    void TearDown() override {
        sio_pad_set_legacy_config(0);
        sio_pad_set_dualshock(1);
    }

    static Bytes poll(const Bytes& bytes) { return rx_bytes(transfer(0, bytes)); }
    // Nine bytes fit the longest read reply. A digital pad outside configuration mode is finished
    // after five, so tests of that case look at index 1 alone.
    static Bytes read_pad() { return poll({0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); }
    // The fourth byte is the parameter, 1 to enter. Five bytes are enough even for an analog pad,
    // whose replies are longer; the motor map test depends on that.
    static void enter_config() { poll({0x01, 0x43, 0x00, 0x01, 0x00}); }
    static void leave_config() { poll({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); }
};

TEST_F(SioPad, DigitalPollAcknowledgesEveryByteButTheLast) {
    const auto r = transfer(0, {0x01, 0x42, 0x00, 0x00, 0x00});
    EXPECT_EQ(rx_bytes(r), (Bytes{0xFF, 0x41, 0x5A, 0xEF, 0xBE}));
    EXPECT_TRUE(acked_all_but_last(r));
}

TEST_F(SioPad, AnalogPollSendsRightStickThenLeft) {
    sio_pad_set_analog(0, 1, 0x10, 0x20, 0x30, 0x40);
    const auto r = transfer(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(rx_bytes(r), (Bytes{0xFF, 0x73, 0x5A, 0xEF, 0xBE, 0x30, 0x40, 0x10, 0x20}));
    EXPECT_TRUE(acked_all_but_last(r));
}

TEST_F(SioPad, DisconnectedPadDoesNotAcknowledge) {
    sio_pad_set_connected(0, 0);
    const auto r = transfer(0, {0x01, 0x42});
    EXPECT_EQ(r[0], (Reply{0xFF, false}));
    EXPECT_EQ(r[1], (Reply{0xFF, false}));
}

TEST_F(SioPad, ConfigurationModeReadUsesF3AndEightBytesForADigitalPad) {
    enter_config();
    EXPECT_EQ(read_pad(), (Bytes{0xFF, 0xF3, 0x5A, 0xEF, 0xBE, 0x80, 0x80, 0x80, 0x80}));
}

TEST_F(SioPad, ModeLockHoldsBackTypeChangesExceptNegcon) {
    enter_config();
    poll({0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0});
    EXPECT_EQ(sio_pad_type(0), PAD_TYPE_ANALOG);
    EXPECT_EQ(sio_pad_mode_locked(0), 1);

    // The request is held back, not applied: configuration mode blocks it at the first lone poll,
    // and after leave_config the lock blocks it at the second.
    sio_pad_set_type(0, PAD_TYPE_DIGITAL);
    poll({0x01});
    EXPECT_EQ(sio_pad_type(0), PAD_TYPE_ANALOG) << "no change applies in configuration mode";
    leave_config();
    poll({0x01});
    EXPECT_EQ(sio_pad_type(0), PAD_TYPE_ANALOG) << "the lock holds";

    sio_pad_set_type(0, PAD_TYPE_NEGCON);
    poll({0x01});
    EXPECT_EQ(sio_pad_type(0), PAD_TYPE_NEGCON) << "crossing NeGcon ignores the lock";
    EXPECT_EQ(sio_pad_mode_locked(0), 0);
}

TEST_F(SioPad, SettingTheCurrentTypeCancelsAPendingChange) {
    sio_pad_set_type(0, PAD_TYPE_ANALOG);
    // The pad is still digital because the analog request waits for a poll, so this call names the
    // current type and drops the request.
    sio_pad_set_type(0, PAD_TYPE_DIGITAL);
    poll({0x01});
    EXPECT_EQ(sio_pad_type(0), PAD_TYPE_DIGITAL);
    sio_pad_set_type(0, 9);  // out of range: digital
    poll({0x01});
    EXPECT_EQ(sio_pad_type(0), PAD_TYPE_DIGITAL);
}

TEST_F(SioPad, MotorMapRoutesReadParametersToTheMotors) {
    sio_pad_set_analog(0, 1, 0x80, 0x80, 0x80, 0x80);
    enter_config();
    // Entry i of the map names the motor that read parameter i drives, here 0x00 first and 0x01
    // second. The reply carries the map from before the command, six 0xFF bytes.
    EXPECT_EQ(poll({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}),
              (Bytes{0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    leave_config();
    poll({0x01, 0x42, 0x00, 0x7F, 0xC0, 0x00, 0x00, 0x00, 0x00});
    u8 small = 0, large = 0;
    EXPECT_EQ(sio_pad_rumble(0, &small, &large), 0x7F);
    EXPECT_EQ(large, 0xC0);
    sio_pad_set_connected(0, 0);
    EXPECT_EQ(sio_pad_rumble(0, &small, &large), 0);
    EXPECT_EQ(large, 0);
}

TEST_F(SioPad, JogconReportsWheelPositionAndDirection) {
    sio_pad_set_type_now(0, PAD_TYPE_JOGCON, 0x90, 0x80, 0x80, 0x80);
    EXPECT_EQ(read_pad(), (Bytes{0xFF, 0xE3, 0x5A, 0xEF, 0xBE, 0x10, 0x00, 0x01, 0x00}));
    // The earlier 0x90 is 0x10 above the centre 0x80 and was sent as 10 00. 0x70 is 0x10 below,
    // which gives 0xFFF0, sent as F0 FF.
    sio_pad_set_axes(0, 0x70, 0x80, 0x80, 0x80);
    EXPECT_EQ(read_pad(), (Bytes{0xFF, 0xE3, 0x5A, 0xEF, 0xBE, 0xF0, 0xFF, 0x02, 0x00}));
}

TEST_F(SioPad, JogconActuatorQueryAnswersByParameter) {
    sio_pad_set_type_now(0, PAD_TYPE_JOGCON, 0x80, 0x80, 0x80, 0x80);
    enter_config();
    EXPECT_EQ(poll({0x01, 0x46, 0x00, 0x01, 0, 0, 0, 0, 0}), (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 1, 1, 1, 0x14}));
    EXPECT_EQ(poll({0x01, 0x46, 0x00, 0x00, 0, 0, 0, 0, 0}), (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 1, 2, 0, 0x0A}));
    poll({0x01, 0x44, 0x00, 0x00, 0, 0, 0, 0, 0});
    poll({0x01, 0x44, 0x00, 0x01, 0, 0, 0, 0, 0});
    EXPECT_EQ(sio_pad_type(0), PAD_TYPE_JOGCON) << "the analog kind restores the JogCon";
}

TEST_F(SioPad, NegconAnswersReadsOnly) {
    sio_pad_set_type_now(0, PAD_TYPE_NEGCON, 0x44, 0x80, 0x80, 0x80);
    sio_pad_set_negcon(0, 1, 2, 3);
    EXPECT_EQ(read_pad(), (Bytes{0xFF, 0x23, 0x5A, 0xEF, 0xBE, 0x44, 1, 2, 3}));
    const auto r = transfer(0, {0x01, 0x43, 0x00});
    // The identifier goes out while the command byte is still arriving, so the pad refuses 0x43 by
    // withholding the acknowledge, not by answering 0xFF.
    EXPECT_EQ(r[1], (Reply{0x23, false}));
    EXPECT_EQ(r[2], (Reply{0xFF, false}));
}

TEST_F(SioPad, ConfigurationCommandsNeedConfigurationMode) {
    EXPECT_EQ(transfer(0, {0x01, 0x45})[1], (Reply{0xFF, false}));
    enter_config();
    EXPECT_EQ(poll({0x01, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
              (Bytes{0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00}));
    EXPECT_EQ(transfer(0, {0x01, 0x48})[1], (Reply{0xFF, false}));
}

TEST_F(SioPad, PlainDigitalPadAnswersOnlyReads) {
    sio_pad_set_analog_capable(0, 0);
    EXPECT_EQ(transfer(0, {0x01, 0x43})[1], (Reply{0xFF, false}));
    EXPECT_EQ(read_pad()[1], 0x41);
}

// The rumble-enable bit is the port's permission to take the configuration
// command that switches the motors on, whatever is plugged in.
TEST_F(SioPad, RumbleEnableBitIsTheConfigurationPermissionNotThePlug) {
    EXPECT_EQ(sio_pad_rumble_enabled(0), 1) << "after reset";
    EXPECT_EQ(sio_pad_rumble_enabled(1), 1);
    sio_pad_set_analog_capable(0, 0);
    sio_pad_set_connected(1, 0);
    EXPECT_EQ(sio_pad_rumble_enabled(0), 0) << "a plain digital pad";
    EXPECT_EQ(sio_pad_connected(0), 1);
    EXPECT_EQ(sio_pad_rumble_enabled(1), 1) << "an unplugged port keeps its permission";
    sio_pad_set_type_now(0, PAD_TYPE_JOGCON, 0x80, 0x80, 0x80, 0x80);
    EXPECT_EQ(sio_pad_rumble_enabled(0), 1) << "the JogCon answers the configuration commands";
    EXPECT_EQ(sio_pad_rumble_enabled(2), 0);
}

// Without the DualShock commands an analog pad keeps answering reads as 0x73
// and a digital one as 0x41, but no configuration command gets an answer,
// in either configuration style, and a pad in configuration mode leaves it.
TEST_F(SioPad, WithoutDualShockNoConfigurationCommandIsAnswered) {
    enter_config();
    sio_pad_set_dualshock(0);
    EXPECT_EQ(read_pad()[1], 0x41) << "still in configuration mode";
    // Both styles are tried because the legacy one has fixed replies of its own, which must fall
    // silent as well.
    for (int legacy = 0; legacy <= 1; ++legacy) {
        sio_pad_set_legacy_config(legacy);
        for (u8 c = 0x43; c <= 0x4F; ++c)
            EXPECT_EQ(transfer(0, {0x01, c})[1], (Reply{0xFF, false})) << "command " << int(c) << " legacy " << legacy;
    }
    sio_pad_set_legacy_config(0);
    sio_pad_set_analog(0, 1, 0x80, 0x80, 0x80, 0x80);
    EXPECT_EQ(read_pad()[1], 0x73);

    sio_pad_set_dualshock(1);
    enter_config();
    EXPECT_EQ(read_pad()[1], 0xF3);
}

TEST_F(SioPad, LegacyConfigGivesFixedRepliesAndNeverChangesMode) {
    sio_pad_set_legacy_config(1);
    EXPECT_EQ(poll({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}),
              (Bytes{0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(read_pad()[1], 0x41) << "configuration mode was not entered";
    EXPECT_EQ(transfer(0, {0x01, 0x44})[1], (Reply{0xFF, false}));
    EXPECT_EQ(poll({0x01, 0x4C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
              (Bytes{0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}));
}

TEST_F(SioPad, NeutralAnswersForPortsAboveOne) {
    sio_pad_set_buttons(2, 0);
    // Buttons are active low, so 0xFFFF means none pressed, and 0x80 below is a centred stick.
    EXPECT_EQ(sio_pad_port_buttons(2), 0xFFFF);
    u8 axes[4] = {};
    sio_pad_axes(7, axes);
    EXPECT_EQ(axes[0], 0x80);
    EXPECT_EQ(sio_pad_connected(2), 0);
    EXPECT_EQ(sio_pad_rumble(2, nullptr, nullptr), 0);
}

}  // namespace
