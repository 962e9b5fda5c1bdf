// F9 and F1 as a key press reaches the program: SDL's own event queue (the
// queue the window system's presses land in), read by the host input layer's
// SDL backend and routed by the frame step's key handling, with no handler
// called by the test. The window side stays scripted, so the chooser box is
// recorded rather than drawn.
#include "shell/menus/menu.h"

#include "input/host_input_fixture.h"
#include "platform/host_input.h"
#include "platform/host_sdl_lib.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/osd/osd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace menu_sdl_events_test {
namespace {

class MenuSdlEvents : public HostInputTest {
protected:
    void SetUp() override {
        HostInputTest::SetUp();
        host_input_double_uninstall();
        ASSERT_STREQ(host_input_ops()->name, "sdl2");
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_TRUE(host_input_init()) << SDL_GetError();
        host_keymap_defaults();
        menu_reset_for_tests();
        frame_set_fast_forward_locked(false);
        ASSERT_TRUE(host_video_init());
        shell_host().window = host_create_window("Game", 640, 480, HOST_WINDOW_RESIZABLE);
    }
    void TearDown() override {
        frame_set_fast_forward_locked(false);
        menu_reset_for_tests();
        shell_host_reset_for_tests();
        osd_reset_for_tests();
        host_input_quit();
        HostInputTest::TearDown();
    }
    // One press and release of a key, as SDL's keyboard queues them.
    static void press(SDL_Keycode key, SDL_Scancode scancode) {
        for (const Uint32 type : {Uint32{SDL_KEYDOWN}, Uint32{SDL_KEYUP}}) {
            SDL_Event e{};
            e.type = type;
            e.key.timestamp = SDL_GetTicks();
            e.key.windowID = 1;
            e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
            e.key.keysym.sym = key;
            e.key.keysym.scancode = scancode;
            ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        }
    }
};

TEST_F(MenuSdlEvents, F9SwitchesFastForwardOnAndOffAndF1OpensTheChooserOrSaysItCannot) {
    press(SDLK_F9, SDL_SCANCODE_F9);
    EXPECT_TRUE(menu_handle_keys());
    EXPECT_TRUE(frame_fast_forward_locked());
    press(SDLK_F9, SDL_SCANCODE_F9);
    menu_handle_keys();
    EXPECT_FALSE(frame_fast_forward_locked());
    EXPECT_TRUE(clock_->message_boxes.empty()) << "F9 is fast forward's, not a menu's";

    clock_->message_box_answers = {3};  // Close
    press(SDLK_F1, SDL_SCANCODE_F1);
    menu_handle_keys();
    ASSERT_EQ(clock_->message_boxes.size(), 1u);
    EXPECT_EQ(clock_->message_boxes[0].title, "Game settings");
    EXPECT_EQ(clock_->message_boxes[0].buttons,
              (std::vector<std::string>{"Display", "Controllers", "Diagnostics", "Close"}));
    EXPECT_FALSE(frame_fast_forward_locked());

    // Where the window system cannot show a box (an X server without the
    // fonts SDL draws it with), the press says so.
    clock_->message_boxes_fail = true;
    testing::internal::CaptureStderr();
    press(SDLK_F1, SDL_SCANCODE_F1);
    menu_handle_keys();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvane: the \"Game settings\" box could not be shown: message box could not be shown\n");
}

}  // namespace
}  // namespace menu_sdl_events_test
