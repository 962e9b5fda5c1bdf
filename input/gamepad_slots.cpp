// Gamepad slots: assignment, opening and re-opening, reading through a
// mapping, developer input and the hold after menus.
#include "input/gamepad_slots.h"

#include "config/env_switch.h"
#include "diag/log.h"
#include "input/input_mapping.h"
#include "input/keybinds.h"
#include "input/mod_input.h"
#include "input/mouse_policy.h"
#include "input/sio_pad.h"
#include "input/text_util.h"
#include "platform/host_input.h"
#include "platform/host_window.h"
#include "shell/netplay/netplay.h"
#include "shell/launcher/port_settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr s32 MAX_AXIS = 32767;

// Lower-case words whose presence in a controller's name marks a steering
// wheel.
constexpr const char* STEERING_WHEEL_NAMES[] = {
    "wheel", "g29",  "g920", "g923", "g27",       "g25",          "driving force", "t150",
    "t300",  "t500", "t248", "tx racing", "thrustmaster", "fanatec", "moza",
};

// Menu keys that may still be down when a menu closes: Return, keypad Enter,
// Space and L.
constexpr int MENU_SCANCODES[] = {40, 88, 44, 15};

// Mode 1 makes set_up_port pick the analog pad. The ids start at -1, which choose_gamepad treats
// as none, so a fresh slot neither claims nor prefers a controller.
InputPlayerSlot empty_slot() {
    InputPlayerSlot s{};
    s.mode = 1;
    s.instance_id = -1;
    s.preferred_instance = -1;
    return s;
}

// State shared by the whole unit. A slot's own deadzone counts only when above zero, otherwise
// global_deadzone applies. The two hold times are host_get_ticks() values.
struct SlotsState {
    InputPlayerSlot slots[2] = {empty_slot(), empty_slot()};
    s32 global_deadzone = 3277;
    s32 anti_deadzone = 0;
    u32 reserved_buttons = 0;
    u32 hold_earliest = 0;
    u32 hold_deadline = 0;  // 0: no hold
    u32 host_generation = 0;  // host_input_generation() the open gamepads belong to
};
SlotsState g;

std::string guid_text(const HostGuid& guid) {
    char text[HOST_GUID_TEXT_SIZE];
    host_guid_to_string(guid, text, sizeof text);
    return text;
}

// Text longer than the slot's buffer is cut, and the result is always terminated.
void set_guid(InputPlayerSlot& s, const std::string& text) {
    const size_t n = std::min(text.size(), sizeof s.guid - 1);
    std::memcpy(s.guid, text.data(), n);
    s.guid[n] = '\0';
}

void clear_wheel_and_rumble(InputPlayerSlot& s) {
    s.wheel = 0;
    s.rumble_small = s.rumble_large = s.rumble_sent = s.rumble_error_logged = 0;
}

// Handles from before the host layer's generation moved on are gone with
// their backend: no call may see them, not even the close.
void drop_lost_gamepads() {
    // The handles are only forgotten, while preferred_instance and guid stay so that
    // choose_gamepad can look for the same controller again.
    if (g.host_generation == host_input_generation()) return;
    g.host_generation = host_input_generation();
    for (InputPlayerSlot& s : g.slots) {
        if (!s.gamepad) continue;
        s.gamepad = nullptr;
        s.instance_id = -1;
        clear_wheel_and_rumble(s);
    }
}

// Lost handles are dropped first, so a stale one is never passed to the host. Running motors are
// stopped before the close. The wheel flag and rumble values remain, and callers clear them with
// clear_wheel_and_rumble.
void close_slot_gamepad(InputPlayerSlot& s) {
    drop_lost_gamepads();
    if (!s.gamepad) return;
    if (s.rumble_small || s.rumble_large) host_rumble_gamepad(s.gamepad, 0, 0, 0);
    host_close_gamepad(s.gamepad);
    s.gamepad = nullptr;
    s.instance_id = -1;
}

s32 slot_deadzone(const InputPlayerSlot& s) { return input_slot_deadzone(&s); }

// A connected gamepad for reading outside any slot: already open, or opened
// now (and then left open for the run).
HostGamepad* gamepad_for_reading(HostJoystickId id) {
    HostGamepad* gamepad = host_get_gamepad_from_id(id);
    return gamepad ? gamepad : host_open_gamepad(id);
}

// Visits gamepads in host order until the visitor returns true. The count is capped to the array,
// and a gamepad that cannot be opened is passed over.
template <typename Visit>
void for_each_connected_gamepad(Visit&& visit) {
    HostJoystickId ids[HOST_MAX_JOYSTICKS];
    const int n = std::min(host_get_joysticks(ids, HOST_MAX_JOYSTICKS), HOST_MAX_JOYSTICKS);
    for (int i = 0; i < n; ++i) {
        if (!host_is_gamepad(ids[i])) continue;
        if (HostGamepad* gamepad = gamepad_for_reading(ids[i]))
            if (visit(gamepad)) return;
    }
}

// An axis must go beyond the threshold: at 3277 a reading of 3277 is inactive and 3278 is active.
bool source_active(HostGamepad* gamepad, const InputSource& source, s32 threshold, u32 reserved) {
    switch (source.kind) {
        case INPUT_SOURCE_BUTTON:
            // Bit n of the mask silences button n. The index test comes first because a 32-bit
            // value cannot be shifted by 32 or more.
            if (source.index < 32 && (reserved >> source.index) & 1u) return false;
            return host_get_gamepad_button(gamepad, static_cast<int>(source.index));
        case INPUT_SOURCE_AXIS_POSITIVE:
            return host_get_gamepad_axis(gamepad, static_cast<int>(source.index)) > threshold;
        case INPUT_SOURCE_AXIS_NEGATIVE:
            return host_get_gamepad_axis(gamepad, static_cast<int>(source.index)) < -threshold;
        default:
            return false;
    }
}

// One active source is enough. The reserved mask is passed as 0, so reserved buttons still count
// when they are mapped to a stick direction.
bool row_active(const InputMapping* mapping, const char* name, HostGamepad* gamepad, s32 threshold) {
    const InputMappingRow* row = input_mapping_find_row(mapping, name);
    if (!row) return false;
    return std::any_of(row->sources.begin(), row->sources.end(),
                       [&](const InputSource& s) { return source_active(gamepad, s, threshold, 0); });
}

// Chooses a connected gamepad for slot `index`, or HOST_JOYSTICK_NONE.
HostJoystickId choose_gamepad(int index) {
    // Preference runs from the slot's previous instance, to the first controller with its guid, to
    // the first one free. With ids 3, 5 and 7, where 5 and 7 carry the slot's guid and 7 was its
    // last instance, 7 is chosen; without 7 it is 5, and without both it is 3.
    const InputPlayerSlot& s = g.slots[index];
    const InputPlayerSlot& other = g.slots[1 - index];
    HostJoystickId ids[HOST_MAX_JOYSTICKS];
    const int n = std::min(host_get_joysticks(ids, HOST_MAX_JOYSTICKS), HOST_MAX_JOYSTICKS);
    HostJoystickId first = HOST_JOYSTICK_NONE, same_guid = HOST_JOYSTICK_NONE;
    for (int i = 0; i < n; ++i) {
        const HostJoystickId id = ids[i];
        // One controller must not serve both slots, so the one the other slot has open is skipped.
        if (!host_is_gamepad(id) || id == other.instance_id) continue;
        // Keep the other slot's controller for it while it is away.
        if (other.kind == INPUT_SLOT_GAMEPAD && id == other.preferred_instance && id != s.preferred_instance)
            continue;
        const std::string text = guid_text(host_get_joystick_guid_for_id(id));
        // The guid is compared as well as the instance id, unless the slot has none recorded yet.
        if (id == s.preferred_instance && (s.guid[0] == '\0' || text == s.guid)) return id;
        if (same_guid < 0 && text == s.guid) same_guid = id;
        if (first < 0) first = id;
    }
    return same_guid >= 0 ? same_guid : first;
}

// If opening fails the slot is left unchanged and the next refresh tries again. On success the
// slot takes over the guid of the controller actually opened, so a substitute passes the guid test
// of later refreshes.
void open_slot_gamepad(int index, HostJoystickId id) {
    InputPlayerSlot& s = g.slots[index];
    HostGamepad* gamepad = host_open_gamepad(id);
    if (!gamepad) return;
    s.gamepad = gamepad;
    s.instance_id = s.preferred_instance = host_get_gamepad_id(gamepad);
    set_guid(s, guid_text(host_get_gamepad_guid(gamepad)));
    const char* name = host_get_gamepad_name(gamepad);
    s.wheel = static_cast<u8>(input_is_steering_wheel(name));
    log_printf(LogStream::Out, LOG_PREFIX_RUNTIME, "opened controller for slot %d (instance %d): %s", index + 1,
               s.instance_id, name ? name : "(unnamed)");
    if (s.wheel)
        log_printf(LogStream::Out, LOG_PREFIX_RUNTIME, "steering wheel detected for slot %d; using JogCon SIO input",
                   index + 1);
    s.rumble_sent = s.rumble_error_logged = 0;
}

// Later choices override earlier ones: the slot's mode, then a policy's mode, then the wheel's
// JogCon type, then a transform type of 0 or more. The port starts with both sticks centred at
// 128.
void set_up_port(u32 port) {
    const InputPlayerSlot& s = g.slots[port];
    const ControllerPolicyEntry* policy = mod_input_policy_entry(port);
    // A policy entry without a callback counts as no policy.
    const bool has_policy = policy && policy->callback;
    sio_pad_set_connected(port, s.kind != INPUT_SLOT_NONE);
    sio_pad_set_analog_capable(port, has_policy ? static_cast<int>(policy->analog_allowed) : (s.mode != 2 || s.wheel));
    const s32 transform_type = mod_input_transform_type(port);
    const u32 mode = has_policy ? policy->mode : static_cast<u32>(s.mode);
    u32 type = mode == 1 ? PAD_TYPE_ANALOG : PAD_TYPE_DIGITAL;
    if (s.wheel) type = PAD_TYPE_JOGCON;
    if (transform_type >= 0) type = static_cast<u32>(transform_type);
    // The final type can need analog although the slot does not: a mode 2 slot is set up as not
    // analog capable above, and a transform to the analog type has to turn that back on.
    if (type == PAD_TYPE_ANALOG || type == PAD_TYPE_JOGCON) sio_pad_set_analog_capable(port, 1);
    sio_pad_set_type_now(port, type, 128, 128, 128, 128);
}

}  // namespace

// Returns null for players above 1. Lost handles are dropped first, so callers never find one in
// the slot. The pointer refers to the shared state, so later refreshes show through it.
InputPlayerSlot* input_player_slot(u32 player) {
    if (player > 1) return nullptr;
    drop_lost_gamepads();
    return &g.slots[player];
}

s32 input_global_deadzone() { return g.global_deadzone; }
// At the upper limit input_radial_stick keeps the stick centred whatever its position.
void input_set_global_deadzone(s32 deadzone) { g.global_deadzone = std::clamp(deadzone, 0, MAX_AXIS); }
s32 input_anti_deadzone() { return g.anti_deadzone; }
void input_set_anti_deadzone(s32 anti_deadzone) { g.anti_deadzone = std::clamp(anti_deadzone, 0, MAX_AXIS); }
u32 input_reserved_buttons() { return g.reserved_buttons; }
void input_set_reserved_buttons(u32 mask) { g.reserved_buttons = mask; }

// Both times are on the host_get_ticks() clock. A deadline of 0 means no hold, whatever the
// earliest time is.
void input_set_release_wait(u32 earliest_ms, u32 deadline_ms) {
    g.hold_earliest = earliest_ms;
    g.hold_deadline = deadline_ms;
}

// Reads the keys "player0.*" and "player1.*". Without a stored kind the slot keeps its device and
// guid; deadzone and mode are read either way and fall back to their current values.
int input_assign_controllers() {
    for (int p = 0; p < 2; ++p) {
        InputPlayerSlot& s = g.slots[p];
        const std::string prefix = "player" + std::to_string(p) + ".";
        const std::string guid = kv_get(port_settings, prefix + "guid", "");
        if (!kv_get(port_settings, prefix + "kind", "").empty()) {
            close_slot_gamepad(s);
            clear_wheel_and_rumble(s);
            s.kind = std::clamp(kv_get_int(port_settings, prefix + "kind", s.kind), 0, 2);
            set_guid(s, guid);
            // Forgetting the old instance lets the stored guid decide which controller is chosen.
            s.preferred_instance = -1;
        }
        s.deadzone = std::clamp(kv_get_int(port_settings, prefix + "deadzone", s.deadzone), 0, MAX_AXIS);
        s.mode = kv_get_int(port_settings, prefix + "mode", s.mode) == 2 ? 2 : 1;
    }
    input_apply_port_mapping_overrides();
    return input_refresh_controllers();
}

// Closes controllers that no longer fit their slot, then fills empty gamepad slots in the same
// pass. Slot 0 goes first, so it has first pick among controllers that the other slot neither
// holds nor prefers.
int input_refresh_controllers() {
    input_mouse_release();
    drop_lost_gamepads();
    for (int i = 0; i < 2; ++i) {
        InputPlayerSlot& s = g.slots[i];
        if (s.gamepad) {
            const std::string text = guid_text(host_get_gamepad_guid(s.gamepad));
            // An empty guid on either side cannot show a mismatch, so it does not cost the slot
            // its controller.
            const bool keep = host_gamepad_connected(s.gamepad) && s.kind == INPUT_SLOT_GAMEPAD &&
                              (s.guid[0] == '\0' || text.empty() || text == s.guid);
            if (!keep) {
                close_slot_gamepad(s);
                clear_wheel_and_rumble(s);
            }
        } else if (s.kind != INPUT_SLOT_GAMEPAD) {
            clear_wheel_and_rumble(s);
        }
        if (s.kind == INPUT_SLOT_GAMEPAD && !s.gamepad) {
            const HostJoystickId id = choose_gamepad(i);
            if (id != HOST_JOYSTICK_NONE) open_slot_gamepad(i, id);
        }
        // During a netplay session the ports keep their present setup, although the handles above
        // are still refreshed.
        if (!netplay_session_active()) set_up_port(static_cast<u32>(i));
    }
    return 1;
}

// Kind, guid and preferred instance survive, so a later refresh can open the same controllers
// again.
void input_close_controllers() {
    for (InputPlayerSlot& s : g.slots) {
        close_slot_gamepad(s);
        clear_wheel_and_rumble(s);
    }
}

// Returns 1 while input must still be held back. With earliest 1000 and deadline 3000, time 500
// always holds, time 1500 holds only while something is down, and time 3000 ends the hold
// regardless. The first 0 clears both times, so later calls return at once.
int input_wait_release() {
    if (g.hold_deadline == 0) return 0;
    const u32 now = host_get_ticks();
    const auto clear = [] {
        g.hold_earliest = g.hold_deadline = 0;
        return 0;
    };
    // The signed difference survives the tick counter's wrap: now 5 and deadline 0xFFFFFFF0 differ
    // by 21, so the deadline has passed.
    if (static_cast<s32>(now - g.hold_deadline) >= 0) return clear();
    if (static_cast<s32>(now - g.hold_earliest) < 0) return 1;

    const u8* keys = host_get_keyboard_state();
    for (int scancode : MENU_SCANCODES)
        if (keys[scancode]) return 1;
    if (keybinds_pad_buttons(keys, 1) != 0xFFFF) return 1;
    bool held = false;
    // Raw buttons of each connected gamepad are tested, whatever its slot or mapping; axes are
    // not.
    for_each_connected_gamepad([&](HostGamepad* gamepad) {
        for (int b = 0; b < HOST_GAMEPAD_BUTTON_COUNT && !held; ++b) held = host_get_gamepad_button(gamepad, b);
        return held;
    });
    return held ? 1 : clear();
}

// Builds an active-low pad word: it starts at 0xFFFF and each active row clears its bits, so a row
// mask of 0x4000 gives 0xBFFF. Without a gamepad nothing is pressed. A deadzone below 1 selects
// the global one, and reserved buttons come from the argument, not from the stored mask.
u16 input_gamepad_buttons(const InputMapping* mapping, HostGamepad* gamepad, bool analog, s32 deadzone,
                          u32 reserved) {
    if (!gamepad) return 0xFFFF;
    if (!mapping) mapping = &input_default_mapping();
    const s32 threshold = deadzone >= 1 ? deadzone : g.global_deadzone;
    u16 word = 0xFFFF;
    for (const InputMappingRow& row : mapping->rows) {
        for (const InputSource& source : row.sources) {
            // In analog mode the sticks report positions, not buttons.
            if (analog && source.kind != INPUT_SOURCE_BUTTON && source.index <= 3) continue;
            if (!source_active(gamepad, source, threshold, reserved)) continue;
            word &= static_cast<u16>(~row.mask);
            // The alias bits apply only outside analog mode, where the sticks have no positions of
            // their own to report.
            if (!analog) word &= static_cast<u16>(~row.dpad_alias);
            break;
        }
    }
    return word;
}

// The output order is left x, left y, right x, right y, and 128 stays wherever nothing can be
// read. Player numbers start at 1 here, unlike slot indexes.
void input_slot_read_sticks(const InputPlayerSlot* slot, s32 player_number, u8 out[4]) {
    std::fill_n(out, 4, u8{128});
    if (!slot) return;
    if (slot->kind == INPUT_SLOT_KEYBOARD) {
        keybinds_stick_axes(host_get_keyboard_state(), player_number, out);
        return;
    }
    if (slot->kind != INPUT_SLOT_GAMEPAD || !slot->gamepad) return;
    const InputMapping* mapping = input_slot_mapping(slot);
    static constexpr struct {
        const char *up, *down, *left, *right;
        int x_axis, y_axis;
    } STICKS[2] = {{"ls_up", "ls_down", "ls_left", "ls_right", 0, 1},
                   {"rs_up", "rs_down", "rs_left", "rs_right", 2, 3}};
    for (int i = 0; i < 2; ++i) {
        const auto& st = STICKS[i];
        u8* xy = out + 2 * i;
        // Each stick is decided separately: a plain mapping keeps proportional movement, any other
        // gives only 0, 128 or 255 per axis.
        if (input_mapping_stick_is_plain(mapping, st.up, st.down, st.left, st.right, st.x_axis, st.y_axis))
            input_radial_stick(host_get_gamepad_axis(slot->gamepad, st.x_axis),
                               host_get_gamepad_axis(slot->gamepad, st.y_axis), slot_deadzone(*slot), g.anti_deadzone,
                               &xy[0], &xy[1]);
        else
            input_mapping_digital_stick(mapping, slot, st.up, st.down, st.left, st.right, &xy[0], &xy[1]);
    }
}

// Scales the stick by its distance from the centre, which preserves its direction. With deadzone
// 3277, no anti-deadzone, x 20000 and y 0, t is 16723/29490 or about 0.567, x becomes about 18581,
// and the bytes are 200 and 128.
void input_radial_stick(s16 x, s16 y, s32 deadzone, s32 anti_deadzone, u8* out_x, u8* out_y) {
    *out_x = *out_y = 128;
    const double anti = std::clamp(anti_deadzone, 0, MAX_AXIS);
    // Returning here also keeps the divisor MAX_AXIS - d above zero.
    if (deadzone >= MAX_AXIS) return;
    const double d = std::max(deadzone, 0);
    const double m = std::sqrt(double(x) * x + double(y) * y);
    // The zero test matters when the deadzone is 0, since the scale below divides by m.
    if (m <= d || m == 0) return;
    // Diagonals can be longer than MAX_AXIS, so the length is capped to keep t at 1 or less.
    const double t = std::clamp((std::min(m, double(MAX_AXIS)) - d) / (MAX_AXIS - d), 0.0, 1.0);
    // Just outside the deadzone the output length starts at anti rather than at 0, and it reaches
    // MAX_AXIS at full deflection.
    const double s = ((MAX_AXIS - anti) * t + anti) / m;
    const auto to_byte = [](double v) {
        double r = std::round(v);  // halves away from zero
        const s32 i = r < -MAX_AXIS ? -32768 : r > MAX_AXIS ? MAX_AXIS : static_cast<s32>(r);
        // The shift maps -32767 to 0, 0 to 128 and 32767 to 255; it rounds downwards, so -1
        // already gives 127.
        return static_cast<u8>((i >> 8) + 128);
    };
    *out_x = to_byte(x * s);
    *out_y = to_byte(y * s);
}

// True only if all four rows exist and each has exactly its own axis direction as sole source. Up
// and left are the negative directions. One extra button on a row is enough to make the stick
// digital.
bool input_mapping_stick_is_plain(const InputMapping* mapping, const char* up, const char* down, const char* left,
                                  const char* right, int x_axis, int y_axis) {
    const auto only = [&](const char* name, u32 kind, int axis) {
        const InputMappingRow* row = input_mapping_find_row(mapping, name);
        return row && row->sources.size() == 1 && row->sources[0] == InputSource{kind, static_cast<u32>(axis)};
    };
    return only(up, INPUT_SOURCE_AXIS_NEGATIVE, y_axis) && only(down, INPUT_SOURCE_AXIS_POSITIVE, y_axis) &&
           only(left, INPUT_SOURCE_AXIS_NEGATIVE, x_axis) && only(right, INPUT_SOURCE_AXIS_POSITIVE, x_axis);
}

void input_mapping_digital_stick(const InputMapping* mapping, const InputPlayerSlot* slot, const char* up,
                                 const char* down, const char* left, const char* right, u8* out_x, u8* out_y) {
    *out_x = *out_y = 128;
    if (!slot || !slot->gamepad) return;
    const s32 threshold = slot_deadzone(*slot);
    // Right is tested after left and down after up, so the later one wins when both are active.
    if (row_active(mapping, left, slot->gamepad, threshold)) *out_x = 0;
    if (row_active(mapping, right, slot->gamepad, threshold)) *out_x = 255;
    if (row_active(mapping, up, slot->gamepad, threshold)) *out_y = 0;
    if (row_active(mapping, down, slot->gamepad, threshold)) *out_y = 255;
}

s32 input_slot_deadzone(const InputPlayerSlot* slot) {
    return slot && slot->deadzone > 0 ? slot->deadzone : g.global_deadzone;
}

// Returns how many handles were stored, at most `capacity`. A handle may be the one a slot holds
// open, so the caller must not close it.
int input_connected_gamepads(HostGamepad** out, int capacity) {
    int n = 0;
    for_each_connected_gamepad([&](HostGamepad* gamepad) {
        if (n < capacity) out[n++] = gamepad;
        return false;
    });
    return n;
}

const InputMapping* input_gamepad_mapping(HostGamepad* gamepad) {
    return input_mapping_for_guid(guid_text(host_get_gamepad_guid(gamepad)));
}

bool input_dev_enabled() {
    static EnvFlag dev_input{"PSX_DEV_INPUT", EnvRule::OnForTrueWord};
    return dev_input.on();
}

// A stick away from the centre replaces both of its bytes, so the last such gamepad wins, while
// centred sticks leave earlier values alone. The global deadzone is used because no slot is
// involved.
void input_dev_merge_sticks(u8 sticks[4]) {
    for_each_connected_gamepad([&](HostGamepad* gamepad) {
        for (int stick = 0; stick < 2; ++stick) {
            u8 x, y;
            input_radial_stick(host_get_gamepad_axis(gamepad, 2 * stick), host_get_gamepad_axis(gamepad, 2 * stick + 1),
                               g.global_deadzone, g.anti_deadzone, &x, &y);
            if (x != 128 || y != 128) {
                sticks[2 * stick] = x;
                sticks[2 * stick + 1] = y;
            }
        }
        return false;
    });
}

// Returns 0 with centred sticks when there is nothing to read. The range test must precede the
// slot lookup, which gives null above player 1.
int input_dev_read_sticks(u32 player, u8 out[4]) {
    std::fill_n(out, 4, u8{128});
    if (netplay_session_active() || netplay_resimulating() || player > 1) return 0;
    const InputPlayerSlot& s = *input_player_slot(player);
    if (s.kind == INPUT_SLOT_KEYBOARD || (s.kind == INPUT_SLOT_GAMEPAD && s.gamepad)) {
        input_slot_read_sticks(&s, static_cast<s32>(player) + 1, out);
        return 1;
    }
    // Only player 0 has the developer fallback: keyboard axes first, then any deflected gamepad
    // stick over them.
    if (player != 0 || !input_dev_enabled()) return 0;
    keybinds_stick_axes(host_get_keyboard_state(), 1, out);
    input_dev_merge_sticks(out);
    return 1;
}

// Matches by substring after lower-casing the name, so the list entries must be lower-case too. A
// null or empty name is no wheel.
int input_is_steering_wheel(const char* name) {
    if (!name || !*name) return 0;
    const std::string lowered = ascii_lower(name);
    for (const char* word : STEERING_WHEEL_NAMES)
        if (lowered.find(word) != std::string::npos) return 1;
    return 0;
}

// Only forgets the handles; closing them is the work of input_close_controllers, which has to come
// first for gamepads still open.
void input_slots_reset() {
    g = SlotsState{};
    g.host_generation = host_input_generation();
}
