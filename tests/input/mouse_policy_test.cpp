// The local mouse policy against the scripted clock, window and events: when
// a click captures the mouse, what ends the capture, which event times pass,
// and what the policy may do to player 1's right stick.
#include "input/mouse_policy.h"

#include "host_input_fixture.h"
#include "shell/osd/osd.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Sends scripted mouse and key events to the policy and checks the events, toasts, window state
// and stick values that come back. The button, key and motion helpers enter through
// input_mouse_handle_event, while frame runs the per-frame update and then the pad step. Tests
// that expect a capture run a frame first, because the gate opens from the pad state seen there.
// The callbacks write to file-level records, which SetUp clears. Recorded kinds are 0 for cancel,
// 1 for capture, 2 for motion, and 3 and 4 for hold down and up.
constexpr u64 MS = 1'000'000;
constexpr s32 ESCAPE = 41;
constexpr s32 RIGHT_BUTTON_CODE = 515;  // mouse button 3 as a keyboard binding

// These records are globals because the callbacks are plain functions with no context argument to
// carry a fixture pointer.
std::vector<LocalMouseEvent> g_events;
std::vector<std::string> g_toasts;
// A test that wants the policy to drive the stick sets the second field to 1; the last two fields
// are the stick's x and y.
LocalMouseStick g_stick{16, 0, 128, 128};

void record_event(const LocalMouseEvent* e) { g_events.push_back(*e); }
void feed_stick(u64, LocalMouseStick* s) { *s = g_stick; }
int allow_all(u32) { return 1; }
void record_toast(const char* text, u32 ms) { g_toasts.push_back(std::string(text) + " / " + std::to_string(ms)); }

std::vector<u32> kinds() {
    std::vector<u32> k;
    for (const LocalMouseEvent& e : g_events) k.push_back(e.kind);
    return k;
}

// Counts one kind regardless of order, for checks where cancels or other events may also have been
// recorded.
long count_kind(u32 kind) {
    return std::count_if(g_events.begin(), g_events.end(), [&](const LocalMouseEvent& e) { return e.kind == kind; });
}

class MousePolicy : public HostInputTest {
protected:
    void SetUp() override {
        HostInputTest::SetUp();
        clock_->ticks_ms = 10'000;
        ASSERT_TRUE(host_video_init());
        window_ = host_create_window("game", 640, 480, 0);
        ASSERT_NE(window_, nullptr);
        clock_->keyboard_focus = host_window_double_window(window_);
        g_events.clear();
        g_toasts.clear();
        g_stick = {16, 0, 128, 128};
        osd_set_toast_observer(record_toast);
    }
    void TearDown() override {
        osd_set_toast_observer(nullptr);
        HostInputTest::TearDown();
    }

    static void register_policy(u32 trigger = 1) {
        const LocalMousePolicyDesc desc{32, trigger, allow_all, record_event, feed_stick};
        ASSERT_EQ(input_mouse_register_policy(&desc), 1);
        // Drops whatever registration itself recorded, so a test sees just the events it causes.
        g_events.clear();
    }
    // Policy times are in nanoseconds and the scripted clock in milliseconds: 10'000 ms becomes
    // 10'000'000'000 ns.
    u64 now() const { return clock_->ticks_ms * MS; }

    // One frame 16 ms after the last: the frame step's update, then player
    // 1's pad. Returns the right stick after the policy's feed.
    std::pair<u8, u8> frame(bool analog = true, u16 buttons = 0xFFFF, u8 rx = 128, u8 ry = 128) {
        // The clock moves before the update, so an event stamped with now() after this call
        // carries the time of this frame. The default button word 0xFFFF means nothing is held,
        // since a pressed button is a 0 bit.
        clock_->ticks_ms += 16;
        input_mouse_update(window_, true);
        input_mouse_apply_pad(true, analog, buttons, &rx, &ry);
        return {rx, ry};
    }

    // The first frame with an analog pad opens the gate; the update before
    // it saw no pad and cancelled.
    void first_frame() {
        frame();
        g_events.clear();
    }

    bool button(u8 b, bool down, u64 ts) {
        const u32 mask = host_button_mask(b);
        host_->mouse_buttons = down ? host_->mouse_buttons | mask : host_->mouse_buttons & ~mask;
        // The desktop-wide button state follows the window's, because the frame update ends a
        // capture when the global state shows the button up. A test that wants the two to differ
        // changes the global state afterwards.
        host_->global_mouse_buttons = host_->mouse_buttons;
        HostEvent e{};
        e.type = down ? HostEventType::MouseButtonDown : HostEventType::MouseButtonUp;
        e.timestamp_ns = ts;
        e.button = {host_get_window_id(window_), 0, b, down, 1, 0, 0};
        return input_mouse_handle_event(&e);
    }
    bool key(s32 scancode, bool down, u64 ts) {
        HostEvent e{};
        e.type = down ? HostEventType::KeyDown : HostEventType::KeyUp;
        e.timestamp_ns = ts;
        e.key = {host_get_window_id(window_), 0, scancode, 0, down, false};
        return input_mouse_handle_event(&e);
    }
    void motion(float dx, float dy, u64 ts) {
        HostEvent e{};
        e.type = HostEventType::MouseMotion;
        e.timestamp_ns = ts;
        e.motion = {host_get_window_id(window_), 0, 0, 0, 0, dx, dy};
        input_mouse_handle_event(&e);
    }
    // Reads the relative mode of the scripted window, so it shows the effect on the host and not
    // the policy's own flag.
    bool captured() const { return host_window_double_window(window_)->relative_mouse; }

    HostWindow* window_ = nullptr;
};

// A latched key has its press and its release swallowed, and the release clears the latch, so the
// next press of the same key passes through. The left mouse button follows the same rule.
TEST_F(MousePolicy, WithoutAPolicyOnlyTheLatchesAct) {
    keybinds_latch_key(1, ESCAPE);
    keybinds_latch_key(1, KEYBIND_MOUSE1);
    EXPECT_TRUE(key(ESCAPE, true, now()));
    EXPECT_TRUE(key(ESCAPE, false, now())) << "the release still belongs to the latched key";
    EXPECT_FALSE(keybinds_key_latched(1, ESCAPE));
    EXPECT_FALSE(key(ESCAPE, true, now()));
    EXPECT_TRUE(button(1, true, now()));
    EXPECT_TRUE(button(1, false, now()));
    EXPECT_FALSE(button(1, true, now()));
    EXPECT_FALSE(captured());
    EXPECT_FALSE(input_mouse_hold_enabled());
}

TEST_F(MousePolicy, CaptureMotionHoldAndFeed) {
    register_policy(1);
    first_frame();
    EXPECT_TRUE(button(1, true, now()));
    EXPECT_TRUE(captured());
    EXPECT_TRUE(keybinds_key_latched(1, KEYBIND_MOUSE1)) << "the left button is kept from the keyboard bindings";
    motion(3.5f, -2.0f, now());
    // The hold button is reported to the policy's listener but not consumed: the handler returns
    // false and the event goes on to others.
    EXPECT_FALSE(button(3, true, now()));
    EXPECT_FALSE(button(3, false, now()));
    ASSERT_EQ(kinds(), (std::vector<u32>{1, 2, 3, 4}));
    EXPECT_EQ(g_events[0].time_ns, now());
    EXPECT_EQ(g_events[1].dx, 3.5);
    EXPECT_EQ(g_events[1].dy, -2.0);
    EXPECT_EQ(g_events[3].time_ns, 0u);

    g_stick = {16, 1, 200, 30};
    EXPECT_EQ(frame(), (std::pair<u8, u8>{200, 30}));
    EXPECT_TRUE(captured());
}

// Each case differs from an open gate in one condition. A right stick at 129, one step off centre,
// is enough to shut it, and 0xFFF7 has bit 3 clear, which is start held.
TEST_F(MousePolicy, ClickDoesNotCaptureWhileTheGateIsShut) {
    struct Case {
        const char* name;
        bool analog;
        bool focused;
        u16 buttons;
        u8 rx;
    } cases[] = {
        {"digital pad", false, true, 0xFFFF, 128},
        {"window unfocused", true, false, 0xFFFF, 128},
        {"right stick moved", true, true, 0xFFFF, 129},
        {"start held", true, true, 0xFFF7, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A second registration is refused while one is in place, so each case resets before it
        // registers.
        input_mouse_reset();
        register_policy();
        clock_->keyboard_focus = c.focused ? host_window_double_window(window_) : nullptr;
        frame(c.analog, c.buttons, c.rx);
        button(1, true, now());
        EXPECT_FALSE(captured());
        EXPECT_EQ(count_kind(1), 0);
        // Lets the button go in the scripted state as well, so the next case does not begin with
        // it held.
        button(1, false, now());
    }
}

TEST_F(MousePolicy, ReleasingTheLeftButtonOrEscapeEndsTheCapture) {
    register_policy();
    frame();
    button(1, true, now());
    ASSERT_TRUE(captured());
    EXPECT_TRUE(button(1, false, now()));
    EXPECT_FALSE(captured());
    EXPECT_EQ(kinds().back(), 0u);

    // The next press is stamped 5 + 16 = 21 ms after the release, so it is not turned away as
    // older than that release.
    clock_->ticks_ms += 5;
    frame();
    button(1, true, now());
    ASSERT_TRUE(captured());
    EXPECT_TRUE(key(ESCAPE, true, now()));
    EXPECT_FALSE(captured());
    EXPECT_TRUE(keybinds_key_latched(1, ESCAPE)) << "Escape does not reach the pad";
    EXPECT_EQ(kinds().back(), 0u);
}

TEST_F(MousePolicy, ReleaseOutsideTheWindowEndsTheCaptureAtTheNextFrame) {
    register_policy();
    frame();
    button(1, true, now());
    ASSERT_TRUE(captured());
    // The window's own button state still says held and no event is sent, so the frame update has
    // to find the release by itself.
    host_->global_mouse_buttons = 0;  // the release never reached the window
    frame();
    EXPECT_FALSE(captured());
}

TEST_F(MousePolicy, StalePressCancelsInsteadOfCapturing) {
    register_policy();
    first_frame();
    // The frame time is 10'016 ms and the press is stamped 9'716 ms. An old press is answered with
    // a cancel event, not ignored.
    button(1, true, now() - 300 * MS);
    EXPECT_FALSE(captured());
    EXPECT_EQ(kinds(), (std::vector<u32>{0}));
}

// In milliseconds, the first frame is at 10'016, the first press at 9'996 and its release at
// 10'006. The next press is stamped 10'001: it is just 15 ms old, but it lies before the release
// and must not capture. After a new capture at 10'032, a motion stamped 10'005 is dropped too.
TEST_F(MousePolicy, NothingStampedBeforeAReleasePasses) {
    register_policy();
    frame();
    button(1, true, now() - 20 * MS);
    const u64 released = now() - 10 * MS;
    button(1, false, released);
    ASSERT_FALSE(captured());
    button(1, true, released - 5 * MS);
    EXPECT_FALSE(captured()) << "a press stamped before the release";
    button(1, false, now());

    frame();
    button(1, true, now());
    ASSERT_TRUE(captured());
    g_events.clear();
    motion(4, 4, released - 1 * MS);
    EXPECT_EQ(count_kind(2), 0) << "a motion stamped before the release";
}

// Trigger 1 is the right button, which player 1 has bound here. Two frames run before the check to
// show that the toast is not repeated, and the later capture shows that a bound trigger turns off
// the hold alone.
TEST_F(MousePolicy, HoldTriggerBoundForPlayer1NotifiesOnceAndNeverHolds) {
    keybinds_set_primary(1, 6, RIGHT_BUTTON_CODE);  // square on the right mouse button
    register_policy(1);
    frame();
    frame();
    EXPECT_EQ(g_toasts, (std::vector<std::string>{"Mouse hold disabled: control is bound to P1 / 2000"}));
    button(1, true, now());
    ASSERT_TRUE(captured());
    button(3, true, now());
    button(3, false, now());
    EXPECT_EQ(count_kind(3), 0);
}

TEST_F(MousePolicy, InvalidFeedEndsTheCaptureAndLeavesTheStick) {
    register_policy();
    frame();
    button(1, true, now());
    ASSERT_TRUE(captured());
    // 300 does not fit a stick byte and would wrap to 44 if cast. The valid 10 beside it is not
    // used either: both axes keep the pad's values.
    g_stick = {16, 1, 300, 10};
    EXPECT_EQ(frame(true, 0xFFFF, 128, 128), (std::pair<u8, u8>{128, 128}));
    EXPECT_FALSE(captured());
}

// Works on its own policy object with the real host callbacks, since calling frame would hand the
// window to the input code. The click is still consumed when the capture fails, and the second
// attempt fails without another toast.
TEST_F(MousePolicy, CaptureWithoutAGameWindowFailsAndNotifiesOnce) {
    input_mouse_reset();  // no game window stored
    LocalMousePolicy p{};
    p.capture = input_mouse_host_capture;
    p.notify = input_mouse_host_notify;
    const LocalMousePolicyDesc desc{32, 0, allow_all, record_event, feed_stick};
    ASSERT_EQ(mouse_policy_register(p, &desc), 1);
    const LocalMouseSnapshot open_gate{0xFFFF, 1, 1, 1, 1, 0, 0, 0};
    for (int attempt = 0; attempt < 2; ++attempt) {
        mouse_policy_tick(p, now(), open_gate);
        EXPECT_TRUE(mouse_policy_button(p, now(), now(), MOUSE_CODE_LEFT, true, false));
        EXPECT_EQ(p.captured, 0);
        mouse_policy_button(p, now(), now(), MOUSE_CODE_LEFT, false, false);
        clock_->ticks_ms += 16;
    }
    EXPECT_EQ(g_toasts, (std::vector<std::string>{"Mouse capture failed; native controls remain active / 2000"}));
}

// A refusal leaves nothing registered, so the good descriptor is accepted after three bad ones.
// The expected text has four lines for five calls, as the accepted call prints nothing; a null
// descriptor is reported with size 0.
TEST_F(MousePolicy, RegistrationIsRefusedTwiceOrWhenIncomplete) {
    testing::internal::CaptureStderr();
    const LocalMousePolicyDesc no_feed{32, 1, allow_all, record_event, nullptr};
    EXPECT_EQ(input_mouse_register_policy(&no_feed), 0);
    const LocalMousePolicyDesc bad_trigger{32, 3, allow_all, record_event, feed_stick};
    EXPECT_EQ(input_mouse_register_policy(&bad_trigger), 0);
    EXPECT_EQ(input_mouse_register_policy(nullptr), 0);
    const LocalMousePolicyDesc good{32, 2, allow_all, record_event, feed_stick};
    EXPECT_EQ(input_mouse_register_policy(&good), 1);
    EXPECT_EQ(input_mouse_register_policy(&good), 0);
    const std::string line = "kelvane: local mouse policy rejected (null/invalid, struct_size ";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              line + "32 expected 32, or one is already registered)\n" + line +
                  "32 expected 32, or one is already registered)\n" + line +
                  "0 expected 32, or one is already registered)\n" + line +
                  "32 expected 32, or one is already registered)\n");
    EXPECT_TRUE(input_mouse_hold_enabled());
}

}  // namespace
