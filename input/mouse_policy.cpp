// The local mouse policy: the capture state machine, the freshness rules for
// event times, and the glue to the host, the keyboard latches and the pad.
#include "input/mouse_policy.h"

#include "diag/log.h"
#include "input/keybinds.h"
#include "platform/host_input.h"
#include "platform/host_window.h"
#include "shell/osd/osd.h"

#include <algorithm>
#include <cmath>

namespace {

// Decides when the mouse belongs to a registered policy and turns host events into policy events
// and right-stick values. Everything works on one LocalMousePolicy: input_mouse_update,
// input_mouse_apply_pad and input_mouse_handle_event each refresh its snapshot through
// mouse_policy_tick, then pass on a button, a motion or a feed request. The gate over that
// snapshot must stay open for a capture to start or last, and mouse_policy_cancel is the common
// way out when it closes or an event fails a check. Window changes and resets must cancel while
// the old window is still stored, since releasing the capture acts on that window.
constexpr u64 FRESH_NS = 250'000'000;  // events older than 250 ms are stale
constexpr double MAX_DELTA = 1e9;
constexpr u32 DESC_SIZE = sizeof(LocalMousePolicyDesc);
constexpr u32 STICK_SIZE = sizeof(LocalMouseStick);
constexpr u32 NOTIFY_MS = 2000;
constexpr s32 SCANCODE_ESCAPE = 41;
constexpr s32 SCANCODE_LEFT_ALT = 226;
constexpr int PLAYER_1 = 1;

constexpr const char* TEXT_BOUND = "Mouse hold disabled: control is bound to P1";
constexpr const char* TEXT_CAPTURE_FAILED = "Mouse capture failed; native controls remain active";

// 0xFFFF is the active-low button word with nothing held. The zeros leave the input, focus and pad
// fields off, so the gate stays shut until input_mouse_update and input_mouse_apply_pad have
// filled them in.
constexpr LocalMouseSnapshot RELEASED_SNAPSHOT{0xFFFF, 0, 0, 0, 0, 0, 0, 0};

bool registered(const LocalMousePolicy& p) { return p.registration.on_event != nullptr; }

// An event time passes when it is at most 250 ms old, not in the future, not
// before the epoch and not before the last accepted event. Time 0 never does.
bool fresh(const LocalMousePolicy& p, u64 ts, u64 now) {
    // The test ts <= now comes before the subtraction, which would wrap on these unsigned values.
    // With now at 1000 ms, an event at 750 ms passes on age and one at 749 ms fails.
    return ts != 0 && ts <= now && now - ts <= FRESH_NS && ts >= p.epoch &&
           (!p.accepted_valid || ts >= p.last_accepted);
}

// Ends the hold but keeps the capture. The accepted time only moves forward, so an older
// `accepted` cannot let events from before the last accepted one back in.
void stop_holding(LocalMousePolicy& p, u64 accepted) {
    p.holding = 0;
    mouse_policy_emit(p, MOUSE_EVENT_HOLD_ENDED, 0, 0, 0);
    p.last_accepted = std::max(p.last_accepted, accepted);
    p.accepted_valid = 1;
}

// The flag belongs to the caller, who decides when the text may appear again: mouse_policy_tick
// clears bound_notified once the binding is gone, while the capture failure flag lasts until the
// policy is unregistered.
void notify_once(LocalMousePolicy& p, u8& notified, const char* text) {
    if (notified) return;
    notified = 1;
    if (p.notify) p.notify(p.user_data, text);
}

// Returns true when the event is used up by the policy: a press that tried to capture, and later
// the release that belongs to that press.
bool left_button_event(LocalMousePolicy& p, u64 ts, u64 now, bool down, bool repeat) {
    if (down) {
        const bool was_down = p.left_down;
        p.left_down = 1;
        // left_down is already updated here, so a press that is turned away still counts as held,
        // and the next one needs a release first.
        if (repeat || was_down || p.captured || !mouse_policy_gate(p)) return false;
        if (!fresh(p, ts, now)) {
            mouse_policy_cancel(p);
            return false;
        }
        p.last_accepted = ts;
        p.accepted_valid = 1;
        if (p.latch) p.latch(p.user_data, MOUSE_CODE_LEFT);
        // Stays set until the button is released, even if the capture fails or Escape ends it, so
        // that the matching release is used up too.
        p.capture_pending = 1;
        if (!p.capture(p.user_data, true)) {
            // captured is still 0 at this point, so mouse_policy_cancel would not switch the host
            // mode off. This call undoes whatever the failed attempt left behind.
            p.capture(p.user_data, false);
            mouse_policy_cancel(p);
            notify_once(p, p.capture_failure_notified, TEXT_CAPTURE_FAILED);
            return true;
        }
        p.captured = 1;
        p.trigger_latched = p.trigger_down;  // a trigger already held must be released first
        mouse_policy_emit(p, MOUSE_EVENT_CAPTURE_STARTED, ts, 0, 0);
        return true;
    }
    p.left_down = 0;
    const bool tick_ok = !p.have_tick || (p.last_tick <= now && now - p.last_tick <= FRESH_NS);
    // Worked out before the cancel below, which clears captured and moves the epoch to the last
    // tick. For a release stamped 100 and handled at 110, the cancel sets the epoch to 110 and the
    // clean case puts it back to 100, so a press stamped 105 that is still queued passes.
    const bool clean = p.captured && mouse_policy_gate(p) && fresh(p, ts, now) && tick_ok;
    const bool pending = p.capture_pending;
    p.capture_pending = 0;
    if (p.captured || pending) mouse_policy_cancel(p);
    // Nothing that happened before a clean release passes later.
    if (clean) p.epoch = ts;
    return pending;
}

// The trigger marks a hold inside a running capture and is not used up, so the result is false on
// every path. A press while the trigger is bound or latched starts no hold.
bool trigger_event(LocalMousePolicy& p, u64 ts, u64 now, bool down, bool repeat) {
    if (!down) {
        p.trigger_down = 0;
        p.trigger_latched = 0;
        // A release with time 0, as input_mouse_update makes up, is normally too old, so the last
        // tick stands in for it as the accepted time.
        if (p.captured && p.holding) stop_holding(p, ts <= now && now - ts <= FRESH_NS ? ts : p.last_tick);
        return false;
    }
    const bool was_down = p.trigger_down;
    p.trigger_down = 1;
    if (repeat || was_down || !p.captured || p.snapshot.trigger_bound || p.trigger_latched) return false;
    if (fresh(p, ts, now)) {
        p.last_accepted = ts;
        p.accepted_valid = 1;
        p.holding = 1;
        mouse_policy_emit(p, MOUSE_EVENT_HOLD_STARTED, ts, 0, 0);
    } else {
        mouse_policy_cancel(p);
    }
    return false;
}

// The keyboard-latch code of a trigger code; 0 for none.
s32 latch_key_code(u32 code) {
    // Code 1 gives KEYBIND_MOUSE1 and code 3 gives KEYBIND_MOUSE1 + 2, so the bindings for the
    // five buttons must be consecutive.
    if (code >= 1 && code <= 5) return KEYBIND_MOUSE1 - 1 + static_cast<s32>(code);
    if (code == MOUSE_CODE_ESCAPE) return SCANCODE_ESCAPE;
    if (code == MOUSE_CODE_LEFT_ALT) return SCANCODE_LEFT_ALT;
    return 0;
}

struct MouseGlue {
    HostWindow* window = nullptr;  // the game window last given to input_mouse_update
};
MouseGlue glue;

// Zero fields mean no registration, no tick yet and no accepted time. The three host operations
// are set here, so mouse_policy_cancel can call capture without a null check.
LocalMousePolicy fresh_policy() {
    LocalMousePolicy p{};
    p.capture = input_mouse_host_capture;
    p.latch = input_mouse_host_latch;
    p.notify = input_mouse_host_notify;
    p.snapshot = RELEASED_SNAPSHOT;
    return p;
}

// For any other code the answer is true, which keeps input_mouse_update from making up a release.
bool trigger_held_now(u32 code) {
    if (code == MOUSE_CODE_LEFT_ALT) return host_get_keyboard_state()[SCANCODE_LEFT_ALT] != 0;
    if (code == MOUSE_CODE_RIGHT) return (host_get_mouse_state(nullptr, nullptr) & host_button_mask(3)) != 0;
    return true;
}

bool is_game_window(u32 window_id) { return glue.window && host_get_window_id(glue.window) == window_id; }

// Ids from HOST_PEN_MOUSE_ID upwards are not taken as a mouse, and the button and motion cases
// ignore their events.
bool real_mouse(u32 which) { return which < HOST_PEN_MOUSE_ID; }

}  // namespace

// ---- the state machine -------------------------------------------------------

void mouse_policy_emit(LocalMousePolicy& p, u32 kind, u64 time_ns, double dx, double dy) {
    if (!p.registration.on_event) return;
    // The event lives on the stack, so the callback may use the pointer only until it returns.
    const LocalMouseEvent event{sizeof(LocalMouseEvent), kind, time_ns, dx, dy};
    p.registration.on_event(&event);
}

u32 mouse_policy_trigger_code(const LocalMousePolicy& p) {
    return p.registration.trigger == 1 ? MOUSE_CODE_RIGHT : p.registration.trigger == 2 ? MOUSE_CODE_LEFT_ALT : 0;
}

// allow is asked last, when every other condition holds, and the registered test in front keeps a
// null allow from being called. The gate runs on ticks, presses, motion and feeds, so the mod's
// allow can be called several times per frame.
bool mouse_policy_gate(const LocalMousePolicy& p) {
    const LocalMouseSnapshot& s = p.snapshot;
    return registered(p) && s.input_allowed && s.window_focused && s.pad_valid && s.pad_analog &&
           !s.right_stick_moved && !s.start_held && p.registration.allow(s.buttons) != 0;
}

// Safe to repeat, but CAPTURE_ENDED goes out on each call, captured or not. A running hold ends
// without its own HOLD_ENDED, so the mod must take the end of the capture as the end of the hold
// too.
void mouse_policy_cancel(LocalMousePolicy& p) {
    if (p.captured) p.capture(p.user_data, false);
    // Events stamped before the last tick are stale from here on. The accepted time is dropped
    // along with it, as the epoch now sets the lower bound.
    p.epoch = p.last_tick;
    p.accepted_valid = 0;
    p.captured = 0;
    // A trigger that is down now must be let go before it can start a hold in the next capture.
    p.trigger_latched = p.trigger_down;
    p.holding = 0;
    mouse_policy_emit(p, MOUSE_EVENT_CAPTURE_ENDED, 0, 0, 0);
}

int mouse_policy_register(LocalMousePolicy& p, const LocalMousePolicyDesc* desc) {
    if (!desc || registered(p)) return 0;
    if (desc->struct_size != DESC_SIZE || desc->trigger > 2 || !desc->allow || !desc->on_event || !desc->feed)
        return 0;
    // Stored before the cancel, so the new policy receives a first CAPTURE_ENDED and events from
    // before the last tick cannot reach it.
    p.registration = *desc;
    mouse_policy_cancel(p);
    return 1;
}

void mouse_policy_unregister(LocalMousePolicy& p) {
    // Cancels while the registration is still in place; after the reset there would be no callback
    // left to tell. The host operations and user_data carry over, and have_tick goes back to 0, so
    // the next tick is not measured against an old one.
    mouse_policy_cancel(p);
    LocalMousePolicy cleared = fresh_policy();
    cleared.user_data = p.user_data;
    cleared.capture = p.capture;
    cleared.latch = p.latch;
    cleared.notify = p.notify;
    p = cleared;
}

void mouse_policy_tick(LocalMousePolicy& p, u64 now, const LocalMouseSnapshot& snapshot) {
    bool cancelled = false;
    if (p.have_tick) {
        const u64 previous = p.last_tick;
        // Time and snapshot are stored before a cancel, so that the epoch becomes this tick and
        // not the one before. A clock that runs backwards or a gap above 250 ms ends the capture.
        p.last_tick = now;
        p.snapshot = snapshot;
        if (now < previous || now - previous > FRESH_NS) {
            mouse_policy_cancel(p);
            cancelled = true;
        }
    } else {
        p.last_tick = now;
        p.have_tick = 1;
        p.snapshot = snapshot;
    }
    // The flag avoids a second cancel, and with it a second CAPTURE_ENDED, in one tick.
    if (!cancelled && !mouse_policy_gate(p)) mouse_policy_cancel(p);
    if (p.snapshot.trigger_bound) {
        notify_once(p, p.bound_notified, TEXT_BOUND);
        if (p.captured && !p.trigger_latched) {
            p.trigger_latched = 1;
            if (p.holding) stop_holding(p, now);
        }
    } else {
        p.bound_notified = 0;
    }
}

bool mouse_policy_accept_time(LocalMousePolicy& p, u64 ts, u64 now) {
    if (!fresh(p, ts, now)) {
        mouse_policy_cancel(p);
        return false;
    }
    p.last_accepted = ts;
    p.accepted_valid = 1;
    return true;
}

bool mouse_policy_button(LocalMousePolicy& p, u64 ts, u64 now, u32 code, bool down, bool repeat) {
    // mouse_policy_trigger_code returns 0 for a policy without a trigger, so code 0 would
    // otherwise match it below.
    if (code == 0) return false;
    if (code == MOUSE_CODE_LEFT) return left_button_event(p, ts, now, down, repeat);
    if (code == mouse_policy_trigger_code(p)) return trigger_event(p, ts, now, down, repeat);
    if (code == MOUSE_CODE_ESCAPE && down && p.captured) {
        if (p.latch) p.latch(p.user_data, MOUSE_CODE_ESCAPE);
        mouse_policy_cancel(p);
        return true;
    }
    return false;
}

// Time 0 is never fresh, so the release cannot count as clean and the epoch stays where the cancel
// puts it.
void mouse_policy_sync_left(LocalMousePolicy& p, u64 now) { mouse_policy_button(p, 0, now, MOUSE_CODE_LEFT, false, false); }

void mouse_policy_motion(LocalMousePolicy& p, u64 ts, u64 now, double dx, double dy) {
    if (!p.captured) return;
    const bool deltas_ok = std::isfinite(dx) && std::isfinite(dy) && std::fabs(dx) <= MAX_DELTA &&
                           std::fabs(dy) <= MAX_DELTA;
    // One unusable delta, such as NaN or a value above 1e9, ends the capture instead of being
    // skipped.
    if (!mouse_policy_gate(p) || !deltas_ok) {
        mouse_policy_cancel(p);
        return;
    }
    // The time is checked and recorded even for a motion of 0, 0, which then sends no event.
    if (mouse_policy_accept_time(p, ts, now) && (dx != 0 || dy != 0))
        mouse_policy_emit(p, MOUSE_EVENT_MOTION, ts, dx, dy);
}

void mouse_policy_feed(LocalMousePolicy& p, u64 now, u8* rx, u8* ry) {
    if (!p.captured) return;
    if (!mouse_policy_gate(p)) {
        mouse_policy_cancel(p);
        return;
    }
    // Starts inactive and centred, so a callback that writes nothing leaves the pad's right stick
    // as it was.
    LocalMouseStick stick{STICK_SIZE, 0, 128, 128};
    p.registration.feed(now, &stick);
    // x and y are checked even when active is 0. The limit of 255 keeps the narrowing to u8 below
    // from changing a value.
    if (stick.struct_size != STICK_SIZE || stick.active > 1 || stick.x > 255 || stick.y > 255) {
        mouse_policy_cancel(p);
        return;
    }
    if (stick.active) {
        *rx = static_cast<u8>(stick.x);
        *ry = static_cast<u8>(stick.y);
    }
}

// ---- glue --------------------------------------------------------------------

LocalMousePolicy& input_mouse_init() {
    static LocalMousePolicy policy = fresh_policy();
    return policy;
}

bool input_mouse_host_capture(void*, bool on) {
    // Without a window, switching off succeeds because there is nothing to release, and switching
    // on fails, which leads to the capture failure notice.
    if (!glue.window) return !on;
    return host_set_window_relative_mouse_mode(glue.window, on);
}

void input_mouse_host_latch(void*, u32 code) {
    if (const s32 key = latch_key_code(code)) keybinds_latch_key(PLAYER_1, key);
}

void input_mouse_host_notify(void*, const char* text) { osd_show_toast(text, NOTIFY_MS); }

void input_mouse_refresh_snapshot(u64 now) {
    LocalMousePolicy& p = input_mouse_init();
    // Works on a copy that keeps the pad and input fields from their last writers; only focus and
    // trigger_bound are worked out anew.
    LocalMouseSnapshot s = p.snapshot;
    s.window_focused = 0;
    if (glue.window && host_get_keyboard_focus() == glue.window)
        s.window_focused = (host_get_window_flags(glue.window) & (HOST_WINDOW_HIDDEN | HOST_WINDOW_MINIMIZED)) == 0;
    s.trigger_bound = 0;
    // A policy without a trigger gives key 0, which skips the search and leaves trigger_bound at
    // 0.
    if (const s32 key = latch_key_code(mouse_policy_trigger_code(p))) {
        for (int row = 0; row < KEYBIND_ROWS && !s.trigger_bound; ++row)
            s.trigger_bound = keybinds_get_primary(PLAYER_1, row) == key || keybinds_get_alternate(PLAYER_1, row) == key;
    }
    mouse_policy_tick(p, now, s);
}

bool input_mouse_button_event(u64 ts, u64 now, u32 code, bool down, bool repeat) {
    const s32 key = latch_key_code(code);
    // Read before the unlatch, so the release that clears a latch still returns true.
    const bool latched = keybinds_key_latched(PLAYER_1, key);
    if (!down) keybinds_unlatch_key(PLAYER_1, key);
    const bool result = mouse_policy_button(input_mouse_init(), ts, now, code, down, repeat);
    return result || latched;
}

int input_mouse_register_policy(const LocalMousePolicyDesc* desc) {
    if (mouse_policy_register(input_mouse_init(), desc)) return 1;
    KV_LOG(LOG_PREFIX_MAIN,
           "local mouse policy rejected (null/invalid, struct_size %u expected %u, or one is already registered)",
           desc ? desc->struct_size : 0u, DESC_SIZE);
    return 0;
}

void input_mouse_reset() {
    LocalMousePolicy& p = input_mouse_init();
    // Must come before glue is cleared: without its window, input_mouse_host_capture would report
    // success and leave relative mode on.
    mouse_policy_unregister(p);
    p.snapshot = RELEASED_SNAPSHOT;
    glue = MouseGlue{};
}

bool input_mouse_hold_enabled() { return registered(input_mouse_init()); }

// With the pad fields cleared the gate stays shut until input_mouse_apply_pad delivers a pad
// again.
void input_mouse_release() {
    LocalMousePolicy& p = input_mouse_init();
    mouse_policy_cancel(p);
    p.snapshot.pad_valid = 0;
    p.snapshot.pad_analog = 0;
}

void input_mouse_update(HostWindow* window, bool input_allowed) {
    LocalMousePolicy& p = input_mouse_init();
    if (!registered(p)) return;
    // Comes before the new window is stored, so that the capture is released on the window that
    // holds it.
    if (glue.window && glue.window != window) mouse_policy_cancel(p);
    p.snapshot.input_allowed = input_allowed;
    glue.window = window;
    const u64 now = host_get_ticks_ns();
    input_mouse_refresh_snapshot(now);
    // A release the event queue did not deliver (outside the window) ends
    // the capture without moving the epoch.
    if (p.left_down && !(host_get_global_mouse_state(nullptr, nullptr) & host_button_mask(1)))
        mouse_policy_sync_left(p, now);
    const u32 trigger = mouse_policy_trigger_code(p);
    // Time 0 marks a made-up release. It clears trigger_down and the latch when the real release
    // never arrived.
    if (trigger && !trigger_held_now(trigger)) mouse_policy_button(p, 0, now, trigger, false, false);
}

void input_mouse_apply_pad(bool valid, bool analog, u16 buttons, u8* rx, u8* ry) {
    LocalMousePolicy& p = input_mouse_init();
    if (!registered(p) || !rx || !ry) return;
    LocalMouseSnapshot& s = p.snapshot;
    s.pad_valid = valid;
    s.pad_analog = analog;
    // There is no dead zone here: a value of 127 already closes the gate and ends a capture. This
    // must be read before mouse_policy_feed writes to the same bytes.
    s.right_stick_moved = *rx != 128 || *ry != 128;
    // The word is active-low: 0xFFF7 has this bit clear and means start is held.
    s.start_held = (buttons & 0x0008) == 0;
    s.buttons = buttons;
    const u64 now = host_get_ticks_ns();
    input_mouse_refresh_snapshot(now);
    mouse_policy_feed(p, now, rx, ry);
}

bool input_mouse_handle_event(const HostEvent* event) {
    if (!event) return false;
    LocalMousePolicy& p = input_mouse_init();
    const HostEventType type = event->type;
    const bool key = type == HostEventType::KeyDown || type == HostEventType::KeyUp;
    const bool button = type == HostEventType::MouseButtonDown || type == HostEventType::MouseButtonUp;
    if (!registered(p)) {
        s32 code = 0;
        if (key) code = event->key.scancode;
        else if (button && event->button.button >= 1 && event->button.button <= 5)
            code = KEYBIND_MOUSE1 - 1 + event->button.button;
        else return false;
        // A latch can outlast the policy that set it, so without a policy the matching release
        // still clears it and returns true.
        const bool latched = keybinds_key_latched(PLAYER_1, code);
        if (type == HostEventType::KeyUp || type == HostEventType::MouseButtonUp) keybinds_unlatch_key(PLAYER_1, code);
        return latched;
    }

    const u64 now = host_get_ticks_ns();
    // Focus, bindings and last_tick must be current before the event is judged. If this tick
    // cancels, the epoch becomes now and an event stamped earlier is stale.
    input_mouse_refresh_snapshot(now);
    const u64 ts = event->timestamp_ns;
    switch (type) {
    case HostEventType::WindowHidden:
    case HostEventType::WindowMinimized:
    case HostEventType::WindowFocusLost:
        if (is_game_window(event->window.window_id)) mouse_policy_cancel(p);
        return false;
    case HostEventType::KeyDown:
    case HostEventType::KeyUp: {
        if (!is_game_window(event->key.window_id)) return false;
        const s32 sc = event->key.scancode;
        const u32 code = sc == SCANCODE_LEFT_ALT ? MOUSE_CODE_LEFT_ALT : sc == SCANCODE_ESCAPE ? MOUSE_CODE_ESCAPE : 0;
        if (!code) return false;
        return input_mouse_button_event(ts, now, code, type == HostEventType::KeyDown, event->key.repeat);
    }
    case HostEventType::MouseButtonDown:
    case HostEventType::MouseButtonUp: {
        const HostMouseButtonEvent& b = event->button;
        const bool up = type == HostEventType::MouseButtonUp;
        // A release counts from any window, because a button pressed in the game window may be let
        // go over another one.
        if (!real_mouse(b.which) || !glue.window || !(is_game_window(b.window_id) || up)) return false;
        if (b.button < 1 || b.button > 5) return false;
        return input_mouse_button_event(ts, now, b.button, !up, false);
    }
    case HostEventType::MouseMotion:
        if (is_game_window(event->motion.window_id) && real_mouse(event->motion.which))
            mouse_policy_motion(p, ts, now, event->motion.xrel, event->motion.yrel);
        return false;
    default:
        return false;
    }
}
