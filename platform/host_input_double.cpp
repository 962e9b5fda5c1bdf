// The scripted host, input side (see host_input_double.h).
#include "platform/host_input_double.h"

#include "platform/host_window.h"

#include <algorithm>

namespace {

// Answers host input calls from one in-memory script, g_double, which tests write to directly. The
// d_ functions fill the DOUBLE_OPS table, and installing the double empties the script before that
// table goes to host_input_set_ops. A gamepad handle is simply the address of a pad in the
// script's gamepads deque, while being connected is decided separately, by whether the pad's id
// stands in order. Plugging and unplugging edit order and queue the matching event, which d_poll
// later hands out from the front.
HostInputDouble g_double;

HostInputDoubleGamepad* pad(HostGamepad* g) { return reinterpret_cast<HostInputDoubleGamepad*>(g); }
HostGamepad* handle(HostInputDoubleGamepad* p) { return reinterpret_cast<HostGamepad*>(p); }

bool is_connected(HostJoystickId id) {
    return std::find(g_double.order.begin(), g_double.order.end(), id) != g_double.order.end();
}

// host_input_double_gamepad also finds unplugged pads, so order is checked first; an unplugged or
// unknown id gives null.
HostInputDoubleGamepad* connected_pad(HostJoystickId id) {
    return is_connected(id) ? host_input_double_gamepad(id) : nullptr;
}

// Value of one hex digit in either case, so 'c' gives 12. The string terminator gives -1 like any
// other non-digit, which is how a short GUID text ends the parsing loop.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The stamp comes from the window side's clock, so a test that scripts that clock also decides
// these stamps.
void push(HostEventType type, HostJoystickId id) {
    HostEvent e{};
    e.type = type;
    e.timestamp_ns = host_get_ticks_ns();
    e.gdevice.which = id;
    g_double.events.push_back(e);
}

bool d_init() {
    if (g_double.init_fails) return false;
    g_double.initialised = true;
    return true;
}
// SDL closes every controller it opened when its subsystem quits.
void d_quit() {
    g_double.initialised = false;
    // Only the open counts are cleared. The pads stay plugged in and in memory, but d_from_id
    // returns null for them until they are opened again.
    for (HostInputDoubleGamepad& p : g_double.gamepads) p.open_count = 0;
}

int d_get_joysticks(HostJoystickId* out, int capacity) {
    const int n = static_cast<int>(g_double.order.size());
    for (int i = 0; i < n && i < capacity; ++i) out[i] = g_double.order[static_cast<size_t>(i)];
    // The full count is returned even when fewer ids fit: three pads with a capacity of 2 store
    // two ids and return 3.
    return n;
}

bool d_is_gamepad(HostJoystickId id) {
    const HostInputDoubleGamepad* p = connected_pad(id);
    return p && p->is_gamepad;
}

HostGuid d_guid_for_id(HostJoystickId id) {
    const HostInputDoubleGamepad* p = connected_pad(id);
    return p ? p->guid : HostGuid{};
}

HostGamepad* d_open(HostJoystickId id) {
    HostInputDoubleGamepad* p = connected_pad(id);
    if (!p || !p->is_gamepad || p->refuse_open) return nullptr;
    // Opening a pad twice yields the same handle and a count of 2, so it takes two closes before
    // d_from_id stops finding it.
    ++p->open_count;
    return handle(p);
}

void d_close(HostGamepad* g) {
    // The count stops at zero, so a close that arrives after d_quit has cleared it does not push
    // it negative.
    if (pad(g)->open_count > 0) --pad(g)->open_count;
}

HostGamepad* d_from_id(HostJoystickId id) {
    HostInputDoubleGamepad* p = connected_pad(id);
    return p && p->open_count > 0 ? handle(p) : nullptr;
}

bool d_connected(HostGamepad* g) { return is_connected(pad(g)->id); }
HostJoystickId d_id(HostGamepad* g) { return pad(g)->id; }
HostGuid d_guid(HostGamepad* g) { return pad(g)->guid; }
const char* d_name(HostGamepad* g) { return pad(g)->has_name ? pad(g)->name.c_str() : nullptr; }

bool d_rumble(HostGamepad* g, u16 low, u16 high, u32 ms) {
    // Recorded before the connection is checked, so a test also sees rumbles sent to an unplugged
    // pad, although the call returns false.
    pad(g)->rumbles.push_back({low, high, ms});
    return d_connected(g);
}

// One bit per axis: the default mask is 0x3F, all six axes, and clearing bit 4 takes away the left
// trigger.
bool d_has_axis(HostGamepad* g, int axis) { return (pad(g)->axis_mask >> axis) & 1u; }
// An unplugged pad reads as released whatever its script still holds. The index is not checked
// here; the public call does that before it reaches the table.
bool d_button(HostGamepad* g, int button) { return d_connected(g) && pad(g)->buttons[button]; }
s16 d_axis(HostGamepad* g, int axis) {
    return d_connected(g) && d_has_axis(g, axis) ? pad(g)->axes[axis] : s16{0};
}

const u8* d_keyboard_state() { return g_double.keys; }
u16 d_mod_state() { return g_double.mods; }

u32 d_mouse_state(float* x, float* y) {
    if (x) *x = g_double.mouse_x;
    if (y) *y = g_double.mouse_y;
    return g_double.mouse_buttons;
}
u32 d_global_mouse_state(float* x, float* y) {
    if (x) *x = g_double.mouse_x;
    if (y) *y = g_double.mouse_y;
    return g_double.global_mouse_buttons;
}

// Nothing to collect: scripted events go straight into the queue.
void d_pump() {}

void d_flush_mouse_motion() {
    std::erase_if(g_double.events, [](const HostEvent& e) { return e.type == HostEventType::MouseMotion; });
}

void d_update_gamepads() { ++g_double.gamepad_updates; }

bool d_poll(HostEvent* out) {
    if (g_double.events.empty()) return false;
    *out = g_double.events.front();
    g_double.events.pop_front();
    return true;
}

// Takes events of every kind, where the SDL backend accepts only quit.
bool d_push(const HostEvent* event) {
    g_double.events.push_back(*event);
    return true;
}

constexpr HostInputOps DOUBLE_OPS = {
    .name = "double",
    .init = d_init,
    .quit = d_quit,
    .get_joysticks = d_get_joysticks,
    .is_gamepad = d_is_gamepad,
    .get_joystick_guid_for_id = d_guid_for_id,
    .open_gamepad = d_open,
    .close_gamepad = d_close,
    .get_gamepad_from_id = d_from_id,
    .gamepad_connected = d_connected,
    .get_gamepad_id = d_id,
    .get_gamepad_guid = d_guid,
    .get_gamepad_name = d_name,
    .rumble_gamepad = d_rumble,
    .gamepad_has_axis = d_has_axis,
    .get_gamepad_button = d_button,
    .get_gamepad_axis = d_axis,
    .get_keyboard_state = d_keyboard_state,
    .get_mod_state = d_mod_state,
    .get_mouse_state = d_mouse_state,
    .get_global_mouse_state = d_global_mouse_state,
    .pump_events = d_pump,
    .poll_event = d_poll,
    .push_event = d_push,
    .flush_mouse_motion = d_flush_mouse_motion,
    .update_gamepads = d_update_gamepads,
};

}  // namespace

HostInputDouble& host_input_double_install() {
    // Assigning a fresh script destroys the old pads, so handles and pad references from an
    // earlier install must not be used after this.
    g_double = HostInputDouble{};
    host_input_set_ops(&DOUBLE_OPS);
    return g_double;
}

HostInputDouble& host_input_double() { return g_double; }

void host_input_double_uninstall() {
    // The SDL backend goes back in before the script is cleared, so the table no longer points
    // here when the pads are destroyed.
    host_input_set_ops(nullptr);
    g_double = HostInputDouble{};
}

const HostInputOps* host_input_double_ops() { return &DOUBLE_OPS; }

HostInputDoubleGamepad& host_input_double_add_gamepad(const char* name, const char* guid_text) {
    // A deque keeps references to its elements valid when it grows at the end, so earlier handles
    // survive later additions. A vector here would break them.
    HostInputDoubleGamepad& p = g_double.gamepads.emplace_back();
    // The id is the pad's index in the deque: the first pad gets 0, the second 1.
    p.id = static_cast<HostJoystickId>(g_double.gamepads.size() - 1);
    p.name = name ? name : "";
    p.has_name = name != nullptr;
    for (int i = 0; guid_text && i < 16; ++i) {
        const int hi = hex_digit(guid_text[2 * i]);
        // The second digit is read only if the first was valid, so the text is never read past its
        // terminator. "0300" sets the first two bytes to 3 and 0, then stops.
        const int lo = hi < 0 ? -1 : hex_digit(guid_text[2 * i + 1]);
        if (lo < 0) break;
        p.guid.data[i] = static_cast<u8>(hi << 4 | lo);
    }
    g_double.order.push_back(p.id);
    push(HostEventType::GamepadAdded, p.id);
    return p;
}

void host_input_double_remove_gamepad(HostJoystickId id) {
    if (!is_connected(id)) return;
    // Only the enumeration entry goes. The pad stays in the deque, which keeps its handle valid
    // and its id from being given out again.
    std::erase(g_double.order, id);
    push(HostEventType::GamepadRemoved, id);
}

HostInputDoubleGamepad* host_input_double_gamepad(HostJoystickId id) {
    if (id < 0 || static_cast<size_t>(id) >= g_double.gamepads.size()) return nullptr;
    return &g_double.gamepads[static_cast<size_t>(id)];
}
