// Host input: gamepads, the keyboard, the mouse and the event queue. Windows
// (with keyboard focus and relative mouse mode) and time (ticks, the
// performance counter) are the window side, platform/host_window.h.
//
// The calls are shaped like SDL3's (the comment on each names the SDL3 call
// it stands for) and numbered as SDL3 numbers things: gamepad buttons 0-25,
// axes 0-5, key codes, scancodes and modifier bits. Callers
// never see SDL itself; no file outside platform/ includes an SDL header.
//
// Every call goes through the backend table HostInputOps. Two tables exist:
//   - the SDL backend (host_input_sdl_ops), on SDL2, installed by default;
//   - the scripted double of platform/host_input_double.h, the seam of the
//     tests: host_input_double_install() (or a HostInputDoubleScope) puts it
//     in place and hands back its script (pads, keys, mouse, events);
//     host_input_double_uninstall() restores SDL. Tests that also need the
//     clock or windows install the window double beside it.
// A further backend is one more HostInputOps table given to
// host_input_set_ops. The name lookups at the end of this header are pure and
// answer the same under every backend.
//
// Handles are opaque: HostGamepad stands for the backend's own object (SDL's
// game controller under SDL). A null handle is
// answered with false, 0 or null, as SDL3 does. Main thread only.
#pragma once

#include "kelvane/types.h"

struct HostGamepad;
struct HostWindow;

// Joystick instance ids: one per connection, never reused while the program
// runs; a controller that is plugged in again gets a new one.
using HostJoystickId = s32;
inline constexpr HostJoystickId HOST_JOYSTICK_NONE = -1;

struct HostGuid {
    u8 data[16];
};
// SDL_GUIDToString's text: 32 lower-case hex digits.
inline constexpr int HOST_GUID_TEXT_SIZE = 33;

// Gamepad buttons (SDL_GamepadButton). Buttons the SDL2 backend lacks
// (21-25) are never held there.
enum HostGamepadButton : int {
    HOST_GAMEPAD_BUTTON_INVALID = -1,
    HOST_GAMEPAD_BUTTON_SOUTH = 0,
    HOST_GAMEPAD_BUTTON_EAST = 1,
    HOST_GAMEPAD_BUTTON_WEST = 2,
    HOST_GAMEPAD_BUTTON_NORTH = 3,
    HOST_GAMEPAD_BUTTON_BACK = 4,
    HOST_GAMEPAD_BUTTON_GUIDE = 5,
    HOST_GAMEPAD_BUTTON_START = 6,
    HOST_GAMEPAD_BUTTON_LEFT_STICK = 7,
    HOST_GAMEPAD_BUTTON_RIGHT_STICK = 8,
    HOST_GAMEPAD_BUTTON_LEFT_SHOULDER = 9,
    HOST_GAMEPAD_BUTTON_RIGHT_SHOULDER = 10,
    HOST_GAMEPAD_BUTTON_DPAD_UP = 11,
    HOST_GAMEPAD_BUTTON_DPAD_DOWN = 12,
    HOST_GAMEPAD_BUTTON_DPAD_LEFT = 13,
    HOST_GAMEPAD_BUTTON_DPAD_RIGHT = 14,
    HOST_GAMEPAD_BUTTON_MISC1 = 15,
    HOST_GAMEPAD_BUTTON_RIGHT_PADDLE1 = 16,
    HOST_GAMEPAD_BUTTON_LEFT_PADDLE1 = 17,
    HOST_GAMEPAD_BUTTON_RIGHT_PADDLE2 = 18,
    HOST_GAMEPAD_BUTTON_LEFT_PADDLE2 = 19,
    HOST_GAMEPAD_BUTTON_TOUCHPAD = 20,
    HOST_GAMEPAD_BUTTON_MISC2 = 21,
    HOST_GAMEPAD_BUTTON_MISC3 = 22,
    HOST_GAMEPAD_BUTTON_MISC4 = 23,
    HOST_GAMEPAD_BUTTON_MISC5 = 24,
    HOST_GAMEPAD_BUTTON_MISC6 = 25,
    HOST_GAMEPAD_BUTTON_COUNT = 26,
};

// Gamepad axes (SDL_GamepadAxis): sticks -32768..32767, triggers 0..32767.
enum HostGamepadAxis : int {
    HOST_GAMEPAD_AXIS_INVALID = -1,
    HOST_GAMEPAD_AXIS_LEFTX = 0,
    HOST_GAMEPAD_AXIS_LEFTY = 1,
    HOST_GAMEPAD_AXIS_RIGHTX = 2,
    HOST_GAMEPAD_AXIS_RIGHTY = 3,
    HOST_GAMEPAD_AXIS_LEFT_TRIGGER = 4,
    HOST_GAMEPAD_AXIS_RIGHT_TRIGGER = 5,
    HOST_GAMEPAD_AXIS_COUNT = 6,
};

// The keyboard state has one byte per scancode (USB HID usage numbers).
inline constexpr int HOST_NUM_SCANCODES = 512;

// Modifier bits (SDL_Keymod).
inline constexpr u16 HOST_KMOD_LSHIFT = 0x0001;
inline constexpr u16 HOST_KMOD_RSHIFT = 0x0002;
inline constexpr u16 HOST_KMOD_LCTRL = 0x0040;
inline constexpr u16 HOST_KMOD_RCTRL = 0x0080;
inline constexpr u16 HOST_KMOD_LALT = 0x0100;
inline constexpr u16 HOST_KMOD_RALT = 0x0200;
inline constexpr u16 HOST_KMOD_LGUI = 0x0400;
inline constexpr u16 HOST_KMOD_RGUI = 0x0800;
inline constexpr u16 HOST_KMOD_NUM = 0x1000;
inline constexpr u16 HOST_KMOD_CAPS = 0x2000;
inline constexpr u16 HOST_KMOD_SHIFT = HOST_KMOD_LSHIFT | HOST_KMOD_RSHIFT;
inline constexpr u16 HOST_KMOD_CTRL = HOST_KMOD_LCTRL | HOST_KMOD_RCTRL;
inline constexpr u16 HOST_KMOD_ALT = HOST_KMOD_LALT | HOST_KMOD_RALT;

// Mouse buttons 1 left, 2 middle, 3 right, 4 X1, 5 X2; masks as SDL_BUTTON_MASK.
constexpr u32 host_button_mask(int button) { return 1u << (button - 1); }
// Mouse ids of synthetic mice (SDL_TOUCH_MOUSEID, SDL_PEN_MOUSEID).
inline constexpr u32 HOST_TOUCH_MOUSE_ID = 0xFFFFFFFFu;
inline constexpr u32 HOST_PEN_MOUSE_ID = 0xFFFFFFFEu;

// Events, as our own records. Time stamps are nanoseconds on the clock of
// host_get_ticks_ns (platform/host_window.h).
enum class HostEventType : u32 {
    Quit,
    KeyDown,
    KeyUp,
    MouseButtonDown,
    MouseButtonUp,
    MouseMotion,
    WindowHidden,
    WindowMinimized,
    WindowFocusLost,
    GamepadAdded,
    GamepadRemoved,
};

struct HostKeyboardEvent {
    u32 window_id;
    s32 key;       // key code (layout-dependent): 'f' is 0x66, F7 0x40000040
    s32 scancode;  // physical key
    u16 mod;       // HOST_KMOD_* bits at the time of the event
    bool down;
    bool repeat;
};

struct HostMouseButtonEvent {
    u32 window_id;
    u32 which;  // mouse id; HOST_TOUCH_MOUSE_ID for touches
    u8 button;  // 1..5
    bool down;
    u8 clicks;
    float x, y;
};

struct HostMouseMotionEvent {
    u32 window_id;
    u32 which;
    u32 state;  // button mask
    float x, y;
    float xrel, yrel;
};

struct HostWindowEvent {
    u32 window_id;
};

struct HostGamepadDeviceEvent {
    HostJoystickId which;
};

struct HostEvent {
    HostEventType type;
    u64 timestamp_ns;
    union {
        HostKeyboardEvent key;
        HostMouseButtonEvent button;
        HostMouseMotionEvent motion;
        HostWindowEvent window;
        HostGamepadDeviceEvent gdevice;
    };
};

// The backend table. Every slot is filled; the public calls below check
// their arguments before they reach it.
struct HostInputOps {
    const char* name;
    bool (*init)();
    void (*quit)();

    int (*get_joysticks)(HostJoystickId* out, int capacity);
    bool (*is_gamepad)(HostJoystickId id);
    HostGuid (*get_joystick_guid_for_id)(HostJoystickId id);
    HostGamepad* (*open_gamepad)(HostJoystickId id);
    void (*close_gamepad)(HostGamepad* gamepad);
    HostGamepad* (*get_gamepad_from_id)(HostJoystickId id);
    bool (*gamepad_connected)(HostGamepad* gamepad);
    HostJoystickId (*get_gamepad_id)(HostGamepad* gamepad);
    HostGuid (*get_gamepad_guid)(HostGamepad* gamepad);
    const char* (*get_gamepad_name)(HostGamepad* gamepad);
    bool (*rumble_gamepad)(HostGamepad* gamepad, u16 low, u16 high, u32 duration_ms);
    bool (*gamepad_has_axis)(HostGamepad* gamepad, int axis);
    bool (*get_gamepad_button)(HostGamepad* gamepad, int button);
    s16 (*get_gamepad_axis)(HostGamepad* gamepad, int axis);

    const u8* (*get_keyboard_state)();
    u16 (*get_mod_state)();
    u32 (*get_mouse_state)(float* x, float* y);
    u32 (*get_global_mouse_state)(float* x, float* y);

    void (*pump_events)();
    bool (*poll_event)(HostEvent* out);
    bool (*push_event)(const HostEvent* event);
    void (*flush_mouse_motion)();
    void (*update_gamepads)();
};

// Installs a backend table; null puts the SDL backend back.
void host_input_set_ops(const HostInputOps* ops);
const HostInputOps* host_input_ops();
const HostInputOps* host_input_sdl_ops();

// Brings up the backend's gamepad and event subsystems (SDL_InitSubSystem);
// false when it fails. Under SDL, gamepad face buttons are reported by
// position (south, east, west, north), as SDL3 does.
bool host_input_init();
void host_input_quit();

// Counts the times every open gamepad handle went away at once: the backend
// was shut down (SDL closes every controller it opened when its subsystem
// quits) or replaced by host_input_set_ops. An unplugged gamepad is not one
// of them: its handle stays valid, reporting not connected, until it is
// closed. A holder notes the count when it opens a gamepad and, once the
// count has moved on, forgets the handle without passing it to any call.
u32 host_input_generation();

// Gamepads. Connected joysticks are enumerated by instance id in the
// platform's order; up to `capacity` ids are stored, the count is returned.
int host_get_joysticks(HostJoystickId* out, int capacity);  // SDL_GetJoysticks
inline constexpr int HOST_MAX_JOYSTICKS = 16;
bool host_is_gamepad(HostJoystickId id);                        // SDL_IsGamepad
HostGuid host_get_joystick_guid_for_id(HostJoystickId id);      // SDL_GetJoystickGUIDForID
HostGamepad* host_open_gamepad(HostJoystickId id);              // SDL_OpenGamepad
void host_close_gamepad(HostGamepad* gamepad);                  // SDL_CloseGamepad
HostGamepad* host_get_gamepad_from_id(HostJoystickId id);       // SDL_GetGamepadFromID: open ones only
bool host_gamepad_connected(HostGamepad* gamepad);              // SDL_GamepadConnected
// SDL_GetJoystickID(SDL_GetGamepadJoystick(g)); HOST_JOYSTICK_NONE for null.
HostJoystickId host_get_gamepad_id(HostGamepad* gamepad);
// SDL_GetJoystickGUID(SDL_GetGamepadJoystick(g)); all zero for null.
HostGuid host_get_gamepad_guid(HostGamepad* gamepad);
const char* host_get_gamepad_name(HostGamepad* gamepad);        // SDL_GetGamepadName; may be null
bool host_rumble_gamepad(HostGamepad* gamepad, u16 low, u16 high, u32 duration_ms);  // SDL_RumbleGamepad
bool host_gamepad_has_axis(HostGamepad* gamepad, int axis);     // SDL_GamepadHasAxis
bool host_get_gamepad_button(HostGamepad* gamepad, int button); // SDL_GetGamepadButton
s16 host_get_gamepad_axis(HostGamepad* gamepad, int axis);      // SDL_GetGamepadAxis

// Keyboard and mouse.
const u8* host_get_keyboard_state();                            // SDL_GetKeyboardState: 512 bytes
u16 host_get_mod_state();                                       // SDL_GetModState
u32 host_get_mouse_state(float* x, float* y);                   // SDL_GetMouseState; either may be null
u32 host_get_global_mouse_state(float* x, float* y);            // SDL_GetGlobalMouseState

// Events: pumping collects what the platform has; polling takes the next
// event this layer has a record for (others are dropped).
void host_pump_events();             // SDL_PumpEvents
bool host_poll_event(HostEvent* out);  // SDL_PollEvent
// SDL_PushEvent: puts the event at the back of the queue. Only quit events
// are carried under SDL2; false for any other kind there.
bool host_push_event(const HostEvent* event);
void host_flush_mouse_motion();         // SDL_FlushEvent(SDL_EVENT_MOUSE_MOTION): drops pending motion
void host_update_gamepads();            // SDL_UpdateGamepads: reads the pads' state now

// Name lookups (pure). Names compare without regard to case.
int host_get_scancode_from_name(const char* name);  // SDL_GetScancodeFromName: 0 when unknown
const char* host_get_scancode_name(int scancode);   // SDL_GetScancodeName: "" when unnamed
s32 host_get_key_from_name(const char* name);       // SDL_GetKeyFromName: 0 when unknown
const char* host_get_key_name(s32 key);             // SDL_GetKeyName: "" when unnamed
int host_get_gamepad_button_from_string(const char* name);  // SDL_GetGamepadButtonFromString: -1 unknown
int host_get_gamepad_axis_from_string(const char* name);    // SDL_GetGamepadAxisFromString: -1 unknown
// SDL_GUIDToString: 32 lower-case hex digits and a terminator, cut to fit
// `size` (at least HOST_GUID_TEXT_SIZE for the whole text).
void host_guid_to_string(const HostGuid& guid, char* out, int size);
// SDL_GetGamepadStringForButton / SDL_GetGamepadStringForAxis: the names the
// lookups above take ("a", "dpup", "lefttrigger"); null out of range.
const char* host_get_gamepad_string_for_button(int button);
const char* host_get_gamepad_string_for_axis(int axis);
