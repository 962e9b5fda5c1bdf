// The scripted host, input side: a backend of the host input layer whose
// gamepads, keys, mouse and event queue are plain data that a test writes,
// so input code runs without a display or a real controller.
//
//   HostInputDoubleScope host;                  // every host_* input call
//                                               // answers from the script
//   HostInputDoubleGamepad& pad = host_input_double_add_gamepad("Pad", "0300...");
//   pad.buttons[HOST_GAMEPAD_BUTTON_SOUTH] = true;
//   host->keys[40] = 1;
//
// The clock and windows are the window side's (platform/host_window_double.h);
// install that double too where a test needs them. Gamepads are never freed
// while the double is installed, so a handle stays valid after its pad is
// unplugged (it then reports not connected). host_input_quit closes every
// pad, as SDL does, and installing or uninstalling frees them; both move the
// host layer's generation on (host_input_generation). A pad is connected
// while its id stands in `order`; tests may reorder `order` to change the
// enumeration.
#pragma once

#include "platform/host_input.h"

#include "platform/host_double_scope.h"

#include <deque>
#include <string>
#include <vector>

struct HostInputDoubleGamepad {
    HostJoystickId id = HOST_JOYSTICK_NONE;
    std::string name;
    bool has_name = true;  // false: the platform reports no name
    HostGuid guid{};
    bool is_gamepad = true;    // false: a plain joystick without a gamepad mapping
    bool refuse_open = false;  // opening fails
    int open_count = 0;        // opens minus closes
    bool buttons[HOST_GAMEPAD_BUTTON_COUNT] = {};
    s16 axes[HOST_GAMEPAD_AXIS_COUNT] = {};
    u32 axis_mask = (1u << HOST_GAMEPAD_AXIS_COUNT) - 1;  // axes the pad has
    struct Rumble {
        u16 low, high;
        u32 duration_ms;
    };
    std::vector<Rumble> rumbles;  // every rumble call, in order; fails when unplugged
};

struct HostInputDouble {
    std::deque<HostInputDoubleGamepad> gamepads;  // every pad ever added, indexed by id
    std::vector<HostJoystickId> order;            // connected joysticks, enumeration order
    u8 keys[HOST_NUM_SCANCODES] = {};
    u16 mods = 0;
    u32 mouse_buttons = 0;         // buttons as the focused window sees them
    u32 global_mouse_buttons = 0;  // buttons as the desktop sees them
    float mouse_x = 0, mouse_y = 0;
    std::deque<HostEvent> events;  // polled front first
    int gamepad_updates = 0;       // host_update_gamepads calls
    bool init_fails = false;
    bool initialised = false;
};

// Installs the double with a fresh script and returns it;
// host_input_double_uninstall puts the SDL backend back.
HostInputDouble& host_input_double_install();
void host_input_double_uninstall();
HostInputDouble& host_input_double();
const HostInputOps* host_input_double_ops();

// Installed for the scope of a test.
using HostInputDoubleScope =
    HostDoubleScope<HostInputDouble, host_input_double_install, host_input_double_uninstall>;

// Plugs in a gamepad with the next instance id at the end of the enumeration
// order and queues its added event. `guid_text` is 32 hex digits (shorter or
// invalid text leaves the rest zero).
HostInputDoubleGamepad& host_input_double_add_gamepad(const char* name, const char* guid_text);
// Unplugs a pad: it leaves the enumeration and its removed event is queued.
void host_input_double_remove_gamepad(HostJoystickId id);
// The pad with this id, connected or not; null for an id never given out.
HostInputDoubleGamepad* host_input_double_gamepad(HostJoystickId id);
