// Host input: the dispatch through the installed backend, and the pure name
// lookups shared by every backend.
#include "platform/host_input.h"

#include "platform/host_sdl_lib.h"

#include <strings.h>

namespace {

// Forwards host input calls to the installed backend table, or to SDL's when none is installed.
// The wrappers screen out null handles, negative ids and out-of-range buttons and axes, answering
// with a neutral value so that backends need not repeat those checks. A generation counter changes
// when the table is set or the backend quits, telling holders of handles that these are stale.
// Name lookups and GUID formatting bypass the table and work the same under any backend.
const HostInputOps* g_ops = nullptr;
u32 g_generation = 0;  // see host_input_generation

// The table is looked up again on each call, so a swap takes effect with the next call.
const HostInputOps& ops() { return g_ops ? *g_ops : *host_input_sdl_ops(); }

// Backends may index arrays with the number unchecked, as the scripted double does, so this test
// has to come before the dispatch.
bool valid_button(int button) { return button >= 0 && button < HOST_GAMEPAD_BUTTON_COUNT; }
bool valid_axis(int axis) { return axis >= 0 && axis < HOST_GAMEPAD_AXIS_COUNT; }

// The names SDL3 gives gamepad buttons and axes, by number.
constexpr const char* BUTTON_NAMES[HOST_GAMEPAD_BUTTON_COUNT] = {
    "a",        "b",        "x",         "y",          "back",         "guide",         "start",
    "leftstick", "rightstick", "leftshoulder", "rightshoulder", "dpup",   "dpdown",        "dpleft",
    "dpright",  "misc1",    "paddle1",   "paddle2",    "paddle3",      "paddle4",       "touchpad",
    "misc2",    "misc3",    "misc4",     "misc5",      "misc6",
};
// Position is the axis number, as with the buttons above. Each slot needs a name because the
// lookups pass every entry to strcasecmp, which can't take null.
constexpr const char* AXIS_NAMES[HOST_GAMEPAD_AXIS_COUNT] = {
    "leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger",
};

}  // namespace

// Installing a table, even the one in place, stands for a backend whose
// handles are all gone (the scripted double starts a fresh script).
void host_input_set_ops(const HostInputOps* table) {
    g_ops = table;
    // The counter also rises when the same table is set again, so comparing table pointers would
    // miss a reset that this catches.
    ++g_generation;
}
// Gives the table in effect, SDL's included, rather than the null that may be stored.
const HostInputOps* host_input_ops() { return &ops(); }

bool host_input_init() { return ops().init(); }
void host_input_quit() {
    ops().quit();
    // Quitting invalidates open handles even though the table stays the same.
    ++g_generation;
}
// Keep this value beside a stored handle and drop the handle, without closing it, once the two
// differ.
u32 host_input_generation() { return g_generation; }

int host_get_joysticks(HostJoystickId* out, int capacity) {
    if (capacity < 0) capacity = 0;
    // A null out turns the call into a count query: capacity becomes 0 and nothing is written.
    return ops().get_joysticks(out, out ? capacity : 0);
}
// Negative ids, HOST_JOYSTICK_NONE among them, are refused before they reach a backend.
bool host_is_gamepad(HostJoystickId id) { return id >= 0 && ops().is_gamepad(id); }
HostGuid host_get_joystick_guid_for_id(HostJoystickId id) {
    return id >= 0 ? ops().get_joystick_guid_for_id(id) : HostGuid{};
}
HostGamepad* host_open_gamepad(HostJoystickId id) { return id >= 0 ? ops().open_gamepad(id) : nullptr; }
void host_close_gamepad(HostGamepad* g) {
    if (g) ops().close_gamepad(g);
}
HostGamepad* host_get_gamepad_from_id(HostJoystickId id) {
    return id >= 0 ? ops().get_gamepad_from_id(id) : nullptr;
}
bool host_gamepad_connected(HostGamepad* g) { return g && ops().gamepad_connected(g); }
HostJoystickId host_get_gamepad_id(HostGamepad* g) { return g ? ops().get_gamepad_id(g) : HOST_JOYSTICK_NONE; }
HostGuid host_get_gamepad_guid(HostGamepad* g) { return g ? ops().get_gamepad_guid(g) : HostGuid{}; }
const char* host_get_gamepad_name(HostGamepad* g) { return g ? ops().get_gamepad_name(g) : nullptr; }
bool host_rumble_gamepad(HostGamepad* g, u16 low, u16 high, u32 duration_ms) {
    return g && ops().rumble_gamepad(g, low, high, duration_ms);
}
bool host_gamepad_has_axis(HostGamepad* g, int axis) {
    return g && valid_axis(axis) && ops().gamepad_has_axis(g, axis);
}
bool host_get_gamepad_button(HostGamepad* g, int button) {
    return g && valid_button(button) && ops().get_gamepad_button(g, button);
}
s16 host_get_gamepad_axis(HostGamepad* g, int axis) {
    // A missing pad or axis reads as 0, the same as a centred stick; host_gamepad_has_axis tells
    // them apart.
    return g && valid_axis(axis) ? ops().get_gamepad_axis(g, axis) : s16{0};
}

const u8* host_get_keyboard_state() { return ops().get_keyboard_state(); }
u16 host_get_mod_state() { return ops().get_mod_state(); }
u32 host_get_mouse_state(float* x, float* y) { return ops().get_mouse_state(x, y); }
u32 host_get_global_mouse_state(float* x, float* y) { return ops().get_global_mouse_state(x, y); }

void host_pump_events() { ops().pump_events(); }
bool host_poll_event(HostEvent* out) { return out && ops().poll_event(out); }
bool host_push_event(const HostEvent* event) { return event && ops().push_event(event); }
void host_flush_mouse_motion() { ops().flush_mouse_motion(); }
void host_update_gamepads() { ops().update_gamepads(); }

// SDL2's name tables are static data and need no initialisation; its key
// names already follow SDL3's rules (letters upper-cased, keys without a
// character named after their scancode).
int host_get_scancode_from_name(const char* name) {
    // 0 is SDL's unknown scancode, so it stands for an empty name as well as an unrecognised one.
    return name && *name ? static_cast<int>(SDL_GetScancodeFromName(name)) : 0;
}
const char* host_get_scancode_name(int scancode) {
    // The range check protects SDL's table. The scancode and key names come back as an empty
    // string when there is none, not as null.
    if (scancode <= 0 || scancode >= HOST_NUM_SCANCODES) return "";
    const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
    return name ? name : "";
}
s32 host_get_key_from_name(const char* name) { return name && *name ? SDL_GetKeyFromName(name) : 0; }
const char* host_get_key_name(s32 key) {
    if (key == 0) return "";
    const char* name = SDL_GetKeyName(key);
    return name ? name : "";
}

// Case is ignored, so "DPUP" gives 11, its position in BUTTON_NAMES.
int host_get_gamepad_button_from_string(const char* name) {
    if (!name || !*name) return HOST_GAMEPAD_BUTTON_INVALID;
    for (int i = 0; i < HOST_GAMEPAD_BUTTON_COUNT; ++i)
        if (strcasecmp(name, BUTTON_NAMES[i]) == 0) return i;
    return HOST_GAMEPAD_BUTTON_INVALID;
}

int host_get_gamepad_axis_from_string(const char* name) {
    if (!name || !*name) return HOST_GAMEPAD_AXIS_INVALID;
    // The sign is skipped and not reported: "-lefty" and "lefty" both give 1, so a caller that
    // needs the direction must read it itself. A lone "+" leaves an empty name, which matches
    // nothing.
    if (*name == '+' || *name == '-') ++name;  // a direction mark is allowed
    for (int i = 0; i < HOST_GAMEPAD_AXIS_COUNT; ++i)
        if (strcasecmp(name, AXIS_NAMES[i]) == 0) return i;
    return HOST_GAMEPAD_AXIS_INVALID;
}

const char* host_get_gamepad_string_for_button(int button) {
    // Unlike the key names, an invalid number gives null here, so check before printing.
    return valid_button(button) ? BUTTON_NAMES[button] : nullptr;
}

const char* host_get_gamepad_string_for_axis(int axis) { return valid_axis(axis) ? AXIS_NAMES[axis] : nullptr; }

void host_guid_to_string(const HostGuid& guid, char* out, int size) {
    if (!out || size <= 0) return;
    static constexpr char HEX[] = "0123456789abcdef";
    int n = 0;
    // The condition leaves room for two digits and the terminator, so bytes are written whole or
    // not at all. A full GUID needs size 33; size 10 gives 8 digits, and size 1 gives an empty
    // string.
    for (int i = 0; i < 16 && n + 2 < size; ++i) {
        out[n++] = HEX[guid.data[i] >> 4];
        out[n++] = HEX[guid.data[i] & 15];
    }
    out[n] = '\0';
}
