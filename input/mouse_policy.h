// The local mouse policy: a mod may let player 1 steer with the mouse. While
// the left button is held inside the game window the mouse is captured in
// relative mode, its motion goes to the mod as events and the mod hands back
// right-stick values every frame; a hold trigger (right button or left Alt)
// marks a hold, Escape ends the capture. Events older than 250 ms, from
// before the last release, or out of order are dropped. Without a registered
// policy only the key latches act. Main thread only.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

struct HostEvent;
struct HostWindow;

// Event kinds sent to the policy.
enum LocalMouseEventKind : u32 {
    MOUSE_EVENT_CAPTURE_ENDED = 0,
    MOUSE_EVENT_CAPTURE_STARTED = 1,
    MOUSE_EVENT_MOTION = 2,
    MOUSE_EVENT_HOLD_STARTED = 3,
    MOUSE_EVENT_HOLD_ENDED = 4,
};

struct LocalMouseEvent {
    u32 struct_size;  // 32
    u32 kind;
    u64 time_ns;
    double dx, dy;
};

// The right stick a policy hands back: with active 1, x and y (0..255) replace
// the pad's right stick.
struct LocalMouseStick {
    u32 struct_size;  // 16
    u32 active;
    u32 x, y;
};

struct LocalMousePolicyDesc {
    u32 struct_size;  // 32
    u32 trigger;      // hold trigger: 0 none, 1 right mouse button, 2 left Alt
    int (*allow)(u32 buttons);
    void (*on_event)(const LocalMouseEvent* event);
    void (*feed)(u64 now_ns, LocalMouseStick* stick);
};

static_assert(sizeof(LocalMouseEvent) == 32 && offsetof(LocalMouseEvent, dy) == 24);
static_assert(sizeof(LocalMouseStick) == 16);
static_assert(sizeof(LocalMousePolicyDesc) == 32 && offsetof(LocalMousePolicyDesc, feed) == 24);

// What the policy knows of player 1 and the window.
struct LocalMouseSnapshot {
    u32 buttons;  // player 1's button word
    u8 input_allowed;
    u8 window_focused;
    u8 pad_valid;
    u8 pad_analog;
    u8 right_stick_moved;
    u8 start_held;
    u8 trigger_bound;  // the hold trigger is one of player 1's keyboard bindings
};

// Trigger codes: 1..5 mouse buttons (1 left, 3 right), 6 Escape, 7 left Alt.
inline constexpr u32 MOUSE_CODE_LEFT = 1;
inline constexpr u32 MOUSE_CODE_RIGHT = 3;
inline constexpr u32 MOUSE_CODE_ESCAPE = 6;
inline constexpr u32 MOUSE_CODE_LEFT_ALT = 7;

// The policy's state machine with the host operations it acts through.
struct LocalMousePolicy {
    void* user_data;
    bool (*capture)(void* user, bool on);
    void (*latch)(void* user, u32 code);
    void (*notify)(void* user, const char* text);
    LocalMousePolicyDesc registration;
    LocalMouseSnapshot snapshot;
    u64 last_tick;
    u64 last_accepted;
    u64 epoch;
    u8 have_tick;
    u8 accepted_valid;
    u8 captured;
    u8 trigger_down;
    u8 trigger_latched;
    u8 left_down;
    u8 capture_pending;
    u8 holding;
    u8 bound_notified;
    u8 capture_failure_notified;
};

// The entry points of the shell and the pad assembly.
int input_mouse_register_policy(const LocalMousePolicyDesc* desc);
void input_mouse_reset();
bool input_mouse_hold_enabled();
void input_mouse_release();
void input_mouse_update(HostWindow* window, bool input_allowed);
bool input_mouse_handle_event(const HostEvent* event);
void input_mouse_apply_pad(bool valid, bool analog, u16 buttons, u8* rx, u8* ry);

// The state machine.
int mouse_policy_register(LocalMousePolicy& p, const LocalMousePolicyDesc* desc);
void mouse_policy_cancel(LocalMousePolicy& p);
void mouse_policy_unregister(LocalMousePolicy& p);
void mouse_policy_emit(LocalMousePolicy& p, u32 kind, u64 time_ns, double dx, double dy);
// 3 (right button) for trigger 1, 7 (left Alt) for trigger 2, else 0.
u32 mouse_policy_trigger_code(const LocalMousePolicy& p);
bool mouse_policy_gate(const LocalMousePolicy& p);
void mouse_policy_tick(LocalMousePolicy& p, u64 now, const LocalMouseSnapshot& snapshot);
// True, recording the time, when `ts` is fresh; else cancels.
bool mouse_policy_accept_time(LocalMousePolicy& p, u64 ts, u64 now);
bool mouse_policy_button(LocalMousePolicy& p, u64 ts, u64 now, u32 code, bool down, bool repeat);
void mouse_policy_sync_left(LocalMousePolicy& p, u64 now);
void mouse_policy_motion(LocalMousePolicy& p, u64 ts, u64 now, double dx, double dy);
void mouse_policy_feed(LocalMousePolicy& p, u64 now, u8* rx, u8* ry);

// The glue around the one instance.
LocalMousePolicy& input_mouse_init();
void input_mouse_refresh_snapshot(u64 now);
bool input_mouse_button_event(u64 ts, u64 now, u32 code, bool down, bool repeat);
bool input_mouse_host_capture(void* user, bool on);
void input_mouse_host_latch(void* user, u32 code);
void input_mouse_host_notify(void* user, const char* text);
