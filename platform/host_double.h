// The scripted host double: a host backend whose devices, keys, mouse, clock
// and event queue are plain data that a test writes, so input code runs
// without a display or a real controller.
//
//   HostDouble& host = host_double_install();   // reset, then every host_*
//                                               // input call answers from it
//   HostDoubleGamepad& pad = host_double_add_gamepad("Pad", "03000000...");
//   pad.buttons[HOST_GAMEPAD_BUTTON_SOUTH] = true;
//   host.keys[40] = 1;  host.ticks_ns += 100'000'000;
//   ...
//   host_double_uninstall();                    // SDL is the backend again
//
// Gamepads are never freed while the double is installed, so a handle stays
// valid after its pad is unplugged (it then reports not connected). A pad
// is connected while its id stands in `order`; tests may reorder `order` to
// change the enumeration order.
#pragma once

#include "platform/host_input.h"

#include <deque>
#include <string>
#include <vector>

struct HostDoubleGamepad {
    HostJoystickId id = HOST_JOYSTICK_NONE;
    std::string name;
    bool has_name = true;  // false: the platform reports no name
    HostGuid guid{};
    bool is_gamepad = true;  // false: a plain joystick without a gamepad mapping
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

struct HostDoubleWindow {
    u32 id = 0;
    u64 flags = 0;
    bool relative_mouse = false;
    bool refuse_relative_mouse = false;
};

struct HostDouble {
    std::deque<HostDoubleGamepad> gamepads;  // every pad ever added, by id
    std::vector<HostJoystickId> order;       // connected joysticks, enumeration order
    std::deque<HostDoubleWindow> windows;
    HostDoubleWindow* focus = nullptr;  // keyboard focus
    u8 keys[HOST_NUM_SCANCODES] = {};
    u16 mods = 0;
    u32 mouse_buttons = 0;         // buttons as the focused window sees them
    u32 global_mouse_buttons = 0;  // buttons as the desktop sees them
    float mouse_x = 0, mouse_y = 0;
    u64 ticks_ns = 0;
    std::deque<HostEvent> events;  // polled front first
    bool init_fails = false;
    bool initialised = false;
};

// Installs the double as the host input backend with a fresh script.
HostDouble& host_double_install();
// The current script (installed or not).
HostDouble& host_double();
// Puts the SDL backend back.
void host_double_uninstall();
const HostInputOps* host_double_ops();

// Plugs in a gamepad with the next instance id at the end of the enumeration
// order and queues its added event. `guid_text` is 32 hex digits (shorter or
// invalid text leaves the rest zero).
HostDoubleGamepad& host_double_add_gamepad(const char* name, const char* guid_text);
// Unplugs a pad: it leaves the enumeration and its removed event is queued.
void host_double_remove_gamepad(HostJoystickId id);
HostDoubleGamepad* host_double_gamepad(HostJoystickId id);
// A window with the next id (from 1) and the given flags.
HostWindow* host_double_add_window(u64 flags);
HostDoubleWindow* host_double_window(HostWindow* window);
// Milliseconds on the double's clock.
void host_double_advance_ms(u32 ms);
