// The scripted host double.
#include "platform/host_double.h"

#include <algorithm>

namespace {

// Answers the host input calls from one global script that tests change directly. Installing
// resets the script and puts DOUBLE_OPS in place, after which the d_ functions read the script's
// state and record opens and rumbles in it. Gamepad and window handles are plain pointers to
// elements of the script's deques, which stay put as more are added but are lost when the script
// is reset. Plugging and unplugging change the enumeration order and queue an event for d_poll.
HostDouble g_double;

HostDoubleGamepad* pad(HostGamepad* g) { return reinterpret_cast<HostDoubleGamepad*>(g); }
HostGamepad* handle(HostDoubleGamepad* p) { return reinterpret_cast<HostGamepad*>(p); }
HostDoubleWindow* win(HostWindow* w) { return reinterpret_cast<HostDoubleWindow*>(w); }

bool is_connected(HostJoystickId id) {
    return std::find(g_double.order.begin(), g_double.order.end(), id) != g_double.order.end();
}

// Being listed in order is what counts as connected; the pad record itself outlives an unplug.
HostDoubleGamepad* connected_pad(HostJoystickId id) { return is_connected(id) ? host_double_gamepad(id) : nullptr; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void push(HostEventType type, HostJoystickId id) {
    HostEvent e{};
    e.type = type;
    // Events carry the scripted clock's time at queuing, so advance the clock first if a test
    // needs a later stamp.
    e.timestamp_ns = g_double.ticks_ns;
    e.gdevice.which = id;
    g_double.events.push_back(e);
}

bool d_init() {
    if (g_double.init_fails) return false;
    g_double.initialised = true;
    return true;
}
void d_quit() { g_double.initialised = false; }

int d_get_joysticks(HostJoystickId* out, int capacity) {
    const int n = static_cast<int>(g_double.order.size());
    for (int i = 0; i < n && i < capacity; ++i) out[i] = g_double.order[static_cast<size_t>(i)];
    // Returns the full count even when capacity is smaller: three pads with capacity 2 fill two
    // entries and return 3.
    return n;
}

bool d_is_gamepad(HostJoystickId id) {
    const HostDoubleGamepad* p = connected_pad(id);
    return p && p->is_gamepad;
}

HostGuid d_guid_for_id(HostJoystickId id) {
    const HostDoubleGamepad* p = connected_pad(id);
    return p ? p->guid : HostGuid{};
}

HostGamepad* d_open(HostJoystickId id) {
    HostDoubleGamepad* p = connected_pad(id);
    if (!p || !p->is_gamepad || p->refuse_open) return nullptr;
    ++p->open_count;
    return handle(p);
}

void d_close(HostGamepad* g) {
    // Extra closes stop at zero, so a later open still counts as one.
    if (pad(g)->open_count > 0) --pad(g)->open_count;
}

HostGamepad* d_from_id(HostJoystickId id) {
    HostDoubleGamepad* p = connected_pad(id);
    // A pad that is connected but not open gives null, as does an open one that has been
    // unplugged.
    return p && p->open_count > 0 ? handle(p) : nullptr;
}

bool d_connected(HostGamepad* g) { return is_connected(pad(g)->id); }
HostJoystickId d_id(HostGamepad* g) { return pad(g)->id; }
HostGuid d_guid(HostGamepad* g) { return pad(g)->guid; }
const char* d_name(HostGamepad* g) { return pad(g)->has_name ? pad(g)->name.c_str() : nullptr; }

bool d_rumble(HostGamepad* g, u16 low, u16 high, u32 ms) {
    // The request is recorded before the connection check, so a test can also see rumbles sent to
    // an unplugged pad.
    pad(g)->rumbles.push_back({low, high, ms});
    return d_connected(g);
}

// Bit n stands for axis n: a mask of 5 has axes 0 and 2. There is no range check here; the host_
// wrapper checks the axis first.
bool d_has_axis(HostGamepad* g, int axis) { return (pad(g)->axis_mask >> axis) & 1u; }
// An unplugged pad reads as released although its scripted buttons keep their values.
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

HostWindow* d_keyboard_focus() { return reinterpret_cast<HostWindow*>(g_double.focus); }

u64 d_window_flags(HostWindow* w) {
    // Relative mode is kept apart from the scripted flags and merged in on reading, so the two
    // can't disagree.
    return win(w)->flags | (win(w)->relative_mouse ? HOST_WINDOW_MOUSE_RELATIVE_MODE : 0);
}
u32 d_window_id(HostWindow* w) { return win(w)->id; }

bool d_set_relative(HostWindow* w, bool on) {
    // Refusal applies to turning the mode on; turning it off succeeds regardless.
    if (on && win(w)->refuse_relative_mouse) return false;
    win(w)->relative_mouse = on;
    return true;
}
bool d_get_relative(HostWindow* w) { return win(w)->relative_mouse; }

u32 d_ticks() { return static_cast<u32>(g_double.ticks_ns / 1000000); }
u64 d_ticks_ns() { return g_double.ticks_ns; }

void d_pump() {}

bool d_poll(HostEvent* out) {
    if (g_double.events.empty()) return false;
    *out = g_double.events.front();
    g_double.events.pop_front();
    return true;
}

// Entries are matched to the table's fields by position, so their order must follow the
// declaration of HostInputOps.
constexpr HostInputOps DOUBLE_OPS = {
    "double",      d_init,          d_quit,          d_get_joysticks, d_is_gamepad,     d_guid_for_id,
    d_open,        d_close,         d_from_id,       d_connected,     d_id,             d_guid,
    d_name,        d_rumble,        d_has_axis,      d_button,        d_axis,           d_keyboard_state,
    d_mod_state,   d_mouse_state,   d_global_mouse_state, d_keyboard_focus, d_window_flags, d_window_id,
    d_set_relative, d_get_relative, d_ticks,         d_ticks_ns,      d_pump,           d_poll,
};

}  // namespace

HostDouble& host_double_install() {
    // Assigning a fresh script ends the life of earlier pads and windows, so handles and
    // references from a previous install must not be used again.
    g_double = HostDouble{};
    host_input_set_ops(&DOUBLE_OPS);
    return g_double;
}

HostDouble& host_double() { return g_double; }

void host_double_uninstall() {
    // A null table makes the dispatch fall back to SDL.
    host_input_set_ops(nullptr);
    g_double = HostDouble{};
}

const HostInputOps* host_double_ops() { return &DOUBLE_OPS; }

HostDoubleGamepad& host_double_add_gamepad(const char* name, const char* guid_text) {
    HostDoubleGamepad& p = g_double.gamepads.emplace_back();
    // The id is the pad's index in gamepads, so the first pad gets 0 and an unplugged pad's id is
    // not given out again.
    p.id = static_cast<HostJoystickId>(g_double.gamepads.size() - 1);
    p.name = name ? name : "";
    p.has_name = name != nullptr;
    for (int i = 0; guid_text && i < 16; ++i) {
        const int hi = hex_digit(guid_text[2 * i]);
        // The second digit is read only after a valid first one, so the terminator ends the loop
        // before anything past it is read. "5e" gives 5 << 4 | 14 = 94.
        const int lo = hi < 0 ? -1 : hex_digit(guid_text[2 * i + 1]);
        if (lo < 0) break;
        p.guid.data[i] = static_cast<u8>(hi << 4 | lo);
    }
    g_double.order.push_back(p.id);
    push(HostEventType::GamepadAdded, p.id);
    return p;
}

void host_double_remove_gamepad(HostJoystickId id) {
    HostDoubleGamepad* p = host_double_gamepad(id);
    // Removing an unknown or already unplugged pad does nothing, so no second event is queued.
    if (!p || !is_connected(id)) return;
    // Only the enumeration entry goes; open_count stays, and the owner still closes its handle.
    std::erase(g_double.order, id);
    push(HostEventType::GamepadRemoved, id);
}

HostDoubleGamepad* host_double_gamepad(HostJoystickId id) {
    // Unplugged pads are found too, which lets tests inspect them afterwards.
    if (id < 0 || static_cast<size_t>(id) >= g_double.gamepads.size()) return nullptr;
    return &g_double.gamepads[static_cast<size_t>(id)];
}

HostWindow* host_double_add_window(u64 flags) {
    HostDoubleWindow& w = g_double.windows.emplace_back();
    // The size is taken after the insertion, so ids start at 1. The window does not receive focus
    // by itself.
    w.id = static_cast<u32>(g_double.windows.size());
    w.flags = flags;
    return reinterpret_cast<HostWindow*>(&w);
}

HostDoubleWindow* host_double_window(HostWindow* window) { return win(window); }

// Widening before the multiplication matters: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
void host_double_advance_ms(u32 ms) { g_double.ticks_ns += u64{ms} * 1000000; }
