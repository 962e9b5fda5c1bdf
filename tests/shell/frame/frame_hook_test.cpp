// The frame hook and the frame step over the scripted host doubles: a
// headless frame's order and pads, the render thread's one start attempt, a
// fast-forwarded frame that still runs the hook's later steps, the rumble
// step with its rejection and trace lines, and a gamepad hot key withheld
// from the guest.
#include "shell/frame/frame_hook.h"

#include "core/memory/bus.h"
#include "input/host_input_fixture.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "shell/launcher/cli_flags.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/menus/menu.h"
#include "shell/shell_service.h"
#include "tests/shell/scoped_env.h"

#include <gtest/gtest.h>

#include <string>

namespace frame_hook_test {
namespace {

constexpr const char* kGuid = "03000000de280000ff11000001000000";

class FrameHook : public HostInputTest {
protected:
    void SetUp() override {
        HostInputTest::SetUp();
        frame_reset_for_tests();
        shell_frame_hook_reset_for_tests();
        shell_service_reset();
        shell_host_reset_for_tests();
        sio_init();
        // No pacing against the scripted clock: it never moves by itself.
        testing::internal::CaptureStdout();
        shell_set_native_vblank_rate(0);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        shell_headless = false;
        frame_reset_for_tests();
        shell_service_reset();
        sio_init();
        HostInputTest::TearDown();
    }
    HostInputDoubleGamepad& plug_gamepad(u32 player) {
        HostInputDoubleGamepad& pad = host_input_double_add_gamepad("Test Pad", kGuid);
        InputPlayerSlot& s = *input_player_slot(player);
        s.kind = INPUT_SLOT_GAMEPAD;
        s.mode = 2;
        input_refresh_controllers();
        EXPECT_NE(s.gamepad, nullptr);
        return pad;
    }
};

TEST_F(FrameHook, HeadlessFramesReleaseThePadsRunCallbacksAndEndSkipped) {
    shell_headless = true;
    sio_pad_set_buttons(0, 0x1234);
    sio_pad_set_buttons(1, 0x5678);
    static u16 seen_at_callback = 0;
    static u64 frame_at_callback = 0;
    shell_register_frame_callback([] {
        seen_at_callback = sio_pad_port_buttons(0) & sio_pad_port_buttons(1);
        frame_at_callback = frame_counter;
    });
    FrameStepResult result;
    result.skipped = 7;
    shell_frame_step(&result);
    EXPECT_EQ(result.skipped, 1);
    EXPECT_EQ(result.netplay_active, 0);
    EXPECT_EQ(result.admit_argument, -1);
    EXPECT_EQ(frame_counter, 1u);
    EXPECT_EQ(frame_at_callback, 1u);
    EXPECT_EQ(seen_at_callback, 0xFFFF);  // the pads were released before the callbacks ran
    EXPECT_EQ(sio_pad_port_buttons(0), 0xFFFF);
    EXPECT_EQ(sio_pad_port_buttons(1), 0xFFFF);
    // A headless run without PSX_RUMBLE_TRACE leaves the rumble counter still.
    EXPECT_EQ(frame_rumble_counter(), 0u);
    shell_frame_hook();
    EXPECT_EQ(frame_counter, 2u);
}

TEST_F(FrameHook, RenderThreadWithoutOpenGlIsRefusedOnceAndFastFramesStillReachIt) {
    FrameConfig config;
    config.render_thread = true;
    config.frame_generation = true;
    frame_configure(config);
    frame_set_fast_forward_locked(true);  // every frame fast-forwarded, most not presented
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) shell_frame_hook();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "kelvane: render thread requested but not started (needs the OpenGL backend without netplay, frame "
              "interpolation or a 24-bit display)\n"
              "kelvane: Smooth motion (frame generation) needs the render thread; off\n");
    EXPECT_EQ(frame_counter, 3u);
    EXPECT_TRUE(frame_fast_published());
    EXPECT_EQ(shell_fast_frame_active(), 1);
}

TEST_F(FrameHook, RumbleSendsPulsesReportsOneRejectionAndTracesChanges) {
    ScopedEnv env;
    env.set("PSX_RUMBLE_TRACE", "1");
    HostInputDoubleGamepad& pad = plug_gamepad(0);
    ASSERT_EQ(shell_pad_rumble_pulse(0, 1, 0x40), 1);
    FrameStepResult result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    shell_frame_step(&result);
    ASSERT_EQ(pad.rumbles.size(), 1u);
    EXPECT_EQ(pad.rumbles[0].low, 0x40 * 257);
    EXPECT_EQ(pad.rumbles[0].high, 0xFFFF);
    EXPECT_EQ(pad.rumbles[0].duration_ms, 100u);
    // Requested between steps, the pulse covers the next seven (counter
    // differences 1 to 7); the eighth sends the stop and the ninth nothing.
    for (int i = 0; i < 8; ++i) shell_frame_step(&result);
    EXPECT_EQ(pad.rumbles.size(), 8u);
    EXPECT_EQ(pad.rumbles[6].duration_ms, 100u);
    EXPECT_EQ(pad.rumbles.back().duration_ms, 0u);
    EXPECT_EQ(pad.rumbles.back().low, 0);
    host_input_double_remove_gamepad(pad.id);  // unplugged: the next call fails
    // Its removed event is not delivered yet, so the slot still holds the pad
    // (the event's hot-plug handling would close it).
    host_input_double().events.clear();
    ASSERT_EQ(shell_pad_rumble_pulse(0, 0, 0x80), 1);
    shell_frame_step(&result);
    shell_frame_step(&result);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("kelvane rumble: slot=1 small=255 large=64\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kelvane rumble: slot=1 small=0 large=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kelvane rumble: slot=2 small=0 large=0 host=none\n"), std::string::npos) << out;
    const std::string rejected = "kelvane runtime: controller for slot 1 rejected rumble: ";
    ASSERT_NE(err.find(rejected), std::string::npos) << err;
    EXPECT_EQ(err.find(rejected), err.rfind(rejected)) << err;  // reported once
}

TEST_F(FrameHook, SingleButtonHotKeyNeverReachesTheGuest) {
    constexpr int kShoulder = HOST_GAMEPAD_BUTTON_RIGHT_SHOULDER;
    HostInputDoubleGamepad& pad = plug_gamepad(0);
    FrameConfig config;
    config.pad_bindings = {1272, 1000 + (1 << kShoulder), 1528, 0};
    frame_configure(config);
    ASSERT_EQ(shell_enable_pad_shortcut(1), 1);
    pad.buttons[kShoulder] = true;
    // The hot key opens the save-state menu; East closes it in the menu's loop.
    pad.buttons[HOST_GAMEPAD_BUTTON_EAST] = true;
    FrameStepResult result;
    shell_frame_step(&result);
    EXPECT_FALSE(menu_savestate_open());
    pad.buttons[HOST_GAMEPAD_BUTTON_EAST] = false;
    EXPECT_EQ(input_reserved_buttons(), 1u << kShoulder);
    EXPECT_EQ(sio_pad_buttons() & 0x0800, 0x0800);  // R1 released in the guest's word

    // The binding goes away while the button is held: still withheld.
    config.pad_bindings[1] = 0;
    frame_configure(config);
    shell_frame_step(&result);
    EXPECT_EQ(input_reserved_buttons(), 1u << kShoulder);
    pad.buttons[kShoulder] = false;
    shell_frame_step(&result);
    EXPECT_EQ(input_reserved_buttons(), 0u);
}

TEST_F(FrameHook, MovieSkipWritesTheTableEntryOrHoldsStart) {
    mem_reset();
    FrameConfig config;
    config.movie_table_address = 0x80002000;
    config.movie_index_address = 0x80001000;
    config.movie_skip_value = 0x1234;
    mem_host_write8(0x80001000, 3);
    sio_pad_set_buttons(0, 0xFFFF);
    frame_movie_skip_apply(config);
    EXPECT_EQ(mem_read16(0x80002006), 0x1234u);  // table + 2 x 3
    EXPECT_EQ(mem_read16(0x80002000), 0u);
    EXPECT_EQ(sio_pad_port_buttons(0), 0xFFFF);

    config.movie_table_address = 0;
    frame_movie_skip_apply(config);
    EXPECT_EQ(sio_pad_port_buttons(0), 0xFFF7);  // Start held on port 1
    mem_reset();
}

}  // namespace
}  // namespace frame_hook_test
