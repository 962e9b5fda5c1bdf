// Player pad assembly: the per-player frame, the local pad read, the
// installed callbacks and the hand-over to the SIO pad state.
#include "input/pad_assembly.h"

#include "diag/server/dbg_arming.h"

#include "input/gamepad_slots.h"
#include "input/input_mapping.h"
#include "input/keybinds.h"
#include "input/mod_input.h"
#include "input/mouse_policy.h"
#include "input/sio_pad.h"
#include "platform/host_input.h"
#include "shell/netplay/netplay.h"
#include "shell/savestate/selfcheck.h"

#include <algorithm>

namespace {

// Builds one PadFrame per player from the slot's device, the keyboard bindings or a mod source,
// and writes pad state to the SIO side. mod_input_run_backend sets the order through a table of
// callbacks: source or local pad, then the transform, then the mouse policy for player 0. The
// callbacks below connect that order to the slots, the mod hooks and the mouse code. Button words
// are active-low throughout, so words are merged with AND and 0xFFFF means nothing is held. While
// input is on hold, buttons and sticks are released but the controller type is still worked out.
constexpr u8 CENTRE = 128;

void centre(u8 axis[4]) { std::fill_n(axis, 4, CENTRE); }

PadFrame make_frame(u16 buttons, const u8 axis[4], u8 type) {
    return PadFrame{buttons, {axis[0], axis[1], axis[2], axis[3]}, type, 1};
}

u8 low_byte(u32 v) { return static_cast<u8>(v & 0xFF); }

// A null entry, as for a player above 1, and an entry without a callback both count as no policy.
bool has_policy(u32 player) {
    const ControllerPolicyEntry* entry = mod_input_policy_entry(player);
    return entry && entry->callback;
}

bool dev_input_for(u32 player) { return player == 0 && input_dev_enabled(); }

// The player's button word from its own source: the gamepad through its
// mapping, the keyboard bindings, or nothing.
u16 source_buttons(const InputPlayerSlot& slot, int player, bool analog, u32 reserved) {
    if (slot.kind == INPUT_SLOT_GAMEPAD)
        return input_gamepad_buttons(input_slot_mapping(&slot), slot.gamepad, analog, slot.deadzone, reserved);
    // The keyboard functions count players from 1, the slots from 0.
    if (slot.kind == INPUT_SLOT_KEYBOARD) return keybinds_pad_buttons(host_get_keyboard_state(), player + 1);
    return 0xFFFF;
}

// Steps 3 to 6 of the local read: the stick bytes, the mode the controller
// policy chooses and the controller type. Returns the policy mode.
u32 read_mode_and_sticks(int player, const InputPlayerSlot& slot, bool force_sticks, bool dev, u8 sticks[4],
                         u8* type) {
    const u32 p = static_cast<u32>(player);
    const u32 mode = static_cast<u32>(slot.mode);
    centre(sticks);
    // A digital pad's sticks are read too when a policy exists, because the policy is given them
    // for its decision. The callers centre them again if the result stays digital.
    if (mode == 1 || slot.wheel || force_sticks || has_policy(p)) input_slot_read_sticks(&slot, player + 1, sticks);
    const u32 reserved = player == 0 ? input_reserved_buttons() : 0;
    // This first word only feeds the policy. The callers read the buttons again once the policy's
    // answer has settled whether the pad is analog.
    const u16 first = source_buttons(slot, player, true, reserved);
    const u8 flags[3] = {slot.kind != INPUT_SLOT_NONE, 1, dev};
    const u32 policy_mode = input_apply_controller_policy(p, p + 1, mode, flags, &slot, first, sticks);
    *type = slot.wheel ? PAD_TYPE_JOGCON : policy_mode == 1 ? PAD_TYPE_ANALOG : PAD_TYPE_DIGITAL;
    return policy_mode;
}

// Writes a transform's result into `out`.
void take_transform_result(const ModPadTransformFrame& r, int hold, PadFrame* out) {
    out->buttons = hold ? 0xFFFF : static_cast<u16>(r.buttons);
    out->type = static_cast<u8>(r.type);
    u8* a = out->axis;
    if (r.type == PAD_TYPE_DIGITAL) {
        centre(a);
    } else if (r.type == PAD_TYPE_NEGCON) {
        a[0] = hold ? CENTRE : low_byte(r.lx);
        a[1] = hold ? 0 : low_byte(r.negcon_l);
        a[2] = hold ? 0 : low_byte(r.negcon_i);
        a[3] = hold ? 0 : low_byte(r.negcon_ii);
    } else if (hold) {
        centre(a);
    } else {
        a[0] = low_byte(r.lx);
        a[1] = low_byte(r.ly);
        a[2] = low_byte(r.rx);
        a[3] = low_byte(r.ry);
    }
}

// `input` is what the transform reads and `frame` is what it starts from. Both are filled from the
// frame assembled so far, and that frame stays as it is when the transform returns 0.
void run_transform(const ControllerBackend& b, u32 player, bool from_mod, int hold, PadFrame* out) {
    const u8* a = out->axis;
    ModPadTransformInput input{sizeof(ModPadTransformInput), player, out->buttons, a[0], a[1], a[2], a[3], out->type,
                               0, 0, 0};
    const ModPadTransformFrame frame{sizeof(ModPadTransformFrame), out->buttons, out->type, a[0], a[1], a[2], a[3],
                                     0, 0, 0};
    // A digital pad reports centred sticks; the transform still sees where
    // the sticks are.
    if (!from_mod && !hold && out->type == PAD_TYPE_DIGITAL && b.read_local_pad) {
        u16 buttons = 0xFFFF;
        u8 axis[4];
        // Only `input` takes these values; `frame` keeps the centred sticks. A failed read leaves
        // `input` as it was.
        if (b.read_local_pad(b.user_data, player, &buttons, axis)) {
            input.buttons = buttons;
            input.lx = axis[0];
            input.ly = axis[1];
            input.rx = axis[2];
            input.ry = axis[3];
        }
    }
    if (b.read_triggers) {
        b.read_triggers(b.user_data, player, &input.trigger_flags, &input.l2, &input.r2);
        // The trigger flags stay, so on hold the transform still sees which axes exist, but with
        // both at rest.
        if (hold) input.l2 = input.r2 = 0;
    }
    ModPadTransformFrame result{};
    if (b.transform_pad(b.user_data, player, &input, &frame, &result)) take_transform_result(result, hold, out);
}

u8 trigger_byte(s16 v) {
    if (v <= 0) return 0;
    if (v >= 32767) return 255;
    // Adding 16383, half the divisor, rounds to the nearest value: 16384 gives (4177920 + 16383) /
    // 32767 = 128. The smallest input that gives 1 is 65. The product is computed as int and stays
    // far below overflow.
    return static_cast<u8>((v * 255 + 16383) / 32767);
}

}  // namespace

ControllerBackend input_controller_backend() {
    // The entries are positional and must follow the member order of ControllerBackend. The null
    // first entry is user_data, which the callbacks here ignore.
    return ControllerBackend{nullptr,
                             input_backend_hold_input,
                             input_backend_read_pad,
                             input_backend_poll_mod_source,
                             input_backend_prepare_port,
                             input_backend_apply_mod_source,
                             input_backend_release_mouse,
                             input_backend_feed_mouse,
                             input_backend_read_triggers,
                             input_backend_transform_pad,
                             input_backend_read_local_pad};
}

// Returns 1 when `out` holds a frame to use and 0 when there is neither a source nor a local pad.
// Each callback in the table may be null, and its step is then skipped.
int mod_input_run_backend(const ControllerBackend* backend, u32 player, PadFrame* out) {
    if (!backend || !out) return 0;
    const ControllerBackend& b = *backend;
    void* user = b.user_data;
    *out = pad_frame_neutral();
    const int hold = b.hold_input ? b.hold_input(user) : 0;
    // The mouse belongs to player 0, so the other player's frames must not end a capture.
    const auto release_mouse = [&] {
        if (player == 0 && b.release_mouse) b.release_mouse(user);
    };

    bool from_mod = false;
    ModControllerSourceState state{};
    int neutral = 0;
    if (b.poll_mod_source && b.poll_mod_source(user, player, &state, &neutral)) {
        // The one frame after a source was removed: the port is set up for the slot again and
        // reports nothing held, with no transform and no mouse.
        if (neutral) {
            if (b.prepare_port) b.prepare_port(user, player, out);
            release_mouse();
            return 1;
        }
        // A button counts as held when the source or the local pad holds it.
        PadFrame local = pad_frame_neutral();
        const int have_local = b.read_pad ? b.read_pad(user, player, &local, hold) : 0;
        out->buttons = static_cast<u16>(state.buttons);
        // With active-low words AND joins the held buttons: source 0xFFFE and local 0xFFF7 give
        // 0xFFF6, both held. The local sticks are not merged.
        if (have_local) out->buttons &= local.buttons;
        // Runs after the merge because it shows out->buttons to the controller policy and clears
        // them on hold.
        if (b.apply_mod_source) b.apply_mod_source(user, player, &state, hold, out);
        from_mod = true;
    } else if (!b.read_pad || !b.read_pad(user, player, out, hold)) {
        release_mouse();
        return 0;
    }

    // Comes before the mouse step, so the mouse policy judges the type and right stick the
    // transform left behind.
    if (b.transform_pad) run_transform(b, player, from_mod, hold, out);

    if (player == 0) {
        // For a NeGcon axis[2] and axis[3] are button pressures, not a right stick, so the mouse
        // must not write to them.
        if (hold || out->type == PAD_TYPE_NEGCON) {
            release_mouse();
        } else if (b.feed_mouse) {
            b.feed_mouse(user, out->valid, out->type, out->buttons, &out->axis[2], &out->axis[3]);
        }
    }
    return 1;
}

// Returns 0 with a neutral frame when the player has no slot, or an empty one without developer
// input. force_sticks keeps the real stick positions even where the type is digital, which
// input_backend_read_local_pad relies on.
int input_read_player_pad(int player, PadFrame* out, bool hold, bool force_sticks) {
    if (!out) return 0;
    *out = pad_frame_neutral();
    // The sign is tested before the cast, since -1 would turn into 4294967295.
    const InputPlayerSlot* slot = player >= 0 ? input_player_slot(static_cast<u32>(player)) : nullptr;
    if (!slot) return 0;
    const bool dev = dev_input_for(static_cast<u32>(player));
    if (slot->kind == INPUT_SLOT_NONE && !dev) return 0;

    u8 sticks[4];
    u8 type = 0;
    const u32 policy_mode = read_mode_and_sticks(player, *slot, force_sticks, dev, sticks, &type);
    // Placed after the mode and type are known, so holding input does not make the controller
    // change its type.
    if (hold) {
        const u8 centred[4] = {CENTRE, CENTRE, CENTRE, CENTRE};
        *out = make_frame(0xFFFF, centred, type);
        return 1;
    }

    const bool analog = slot->wheel || force_sticks || policy_mode == 1;
    const u8* keys = host_get_keyboard_state();
    const u32 reserved = player == 0 ? input_reserved_buttons() : 0;
    u16 word = source_buttons(*slot, player, analog, reserved);
    // The player's keyboard bindings always count as well.
    word &= keybinds_pad_buttons(keys, player + 1);
    // Developer input adds the buttons of every gamepad listed here to player 0, whichever slot it
    // belongs to.
    if (dev) {
        HostGamepad* pads[HOST_MAX_JOYSTICKS];
        const int n = input_connected_gamepads(pads, HOST_MAX_JOYSTICKS);
        for (int i = 0; i < n; ++i)
            word &= input_gamepad_buttons(input_gamepad_mapping(pads[i]), pads[i], analog, input_global_deadzone(), 0);
    }
    if (force_sticks || policy_mode == 1) {
        keybinds_stick_axes(keys, player + 1, sticks);
        if (dev) input_dev_merge_sticks(sticks);
    }
    // A wheel keeps its stick bytes even in digital mode, since its type is JogCon there as well.
    if (policy_mode != 1 && !force_sticks && !slot->wheel) centre(sticks);
    *out = make_frame(word, sticks, type);
    return 1;
}

// The player's own source alone: no hold, no developer input, and no keyboard bindings added to a
// gamepad.
int input_read_player_pad_raw(int player, PadFrame* out) {
    if (!out) return 0;
    *out = pad_frame_neutral();
    const InputPlayerSlot* slot = player >= 0 ? input_player_slot(static_cast<u32>(player)) : nullptr;
    if (!slot || slot->kind == INPUT_SLOT_NONE) return 0;
    u8 sticks[4];
    u8 type = 0;
    const u32 policy_mode = read_mode_and_sticks(player, *slot, false, false, sticks, &type);
    const bool analog = policy_mode == 1 || slot->wheel;
    const u16 word = source_buttons(*slot, player, analog, player == 0 ? input_reserved_buttons() : 0);
    if (!analog) centre(sticks);
    *out = make_frame(word, sticks, type);
    return 1;
}

void netplay_apply_pad_frame(u32 port, const PadFrame* frame) {
    if (port > 1 || !frame) return;
    const u8* a = frame->axis;
    sio_pad_set_buttons(port, frame->buttons);
    if (frame->type == PAD_TYPE_NEGCON) {
        sio_pad_set_axes(port, a[0], CENTRE, CENTRE, CENTRE);
        // The arguments are I, II and L, while the frame stores L first, hence the order 2, 3, 1.
        sio_pad_set_negcon(port, a[2], a[3], a[1]);
    } else {
        sio_pad_set_axes(port, a[0], a[1], a[2], a[3]);
        // Clears the pressures, so values from an earlier NeGcon frame do not stay on the port.
        sio_pad_set_negcon(port, 0, 0, 0);
    }
    sio_pad_set_type(port, frame->type <= PAD_TYPE_NEGCON ? frame->type : u8{PAD_TYPE_DIGITAL});
}

void netplay_sanitize_pad_frame(PadFrame* frame) {
    if (!frame) return;
    frame->valid = 1;
    // An unknown type becomes digital before the next test, so its axes are centred as well.
    if (frame->type > PAD_TYPE_NEGCON) frame->type = PAD_TYPE_DIGITAL;
    if (frame->type == PAD_TYPE_DIGITAL) {
        centre(frame->axis);
        return;
    }
    // A dead band of 23 either side of the centre.
    const int cleaned = frame->type == PAD_TYPE_NEGCON ? 1 : 4;
    for (int i = 0; i < cleaned; ++i)
        if (frame->axis[i] >= 105 && frame->axis[i] <= 151) frame->axis[i] = CENTRE;
}

// Sets port 0 from a button word alone. There is no stick data, so the policy is asked with
// centred sticks and the left stick comes from the d-pad.
void input_apply_button_word(u16 buttons) {
    sio_pad_set_buttons(0, buttons);
    const InputPlayerSlot& slot = *input_player_slot(0);
    u32 mode = static_cast<u32>(slot.mode);
    if (slot.kind == INPUT_SLOT_NONE && input_dev_enabled()) mode = 1;
    if (has_policy(0)) {
        // The request knows only 1 and 2, so anything but 2 is shown as analog. The fallback
        // passed to mod_input_ask_policy is still the unchanged mode.
        const u32 in_force = mode == 2 ? 2 : 1;
        const ModControllerPolicyRequest request{sizeof(ModControllerPolicyRequest),
                                                 1,
                                                 0,
                                                 in_force,
                                                 in_force,
                                                 0,
                                                 (buttons & PAD_DPAD_BITS) != PAD_DPAD_BITS,
                                                 buttons,
                                                 CENTRE,
                                                 CENTRE,
                                                 CENTRE,
                                                 CENTRE};
        mode = mod_input_ask_policy(0, request, mode);
    }
    // In analog mode the d-pad drives the left stick; right and down win.
    const auto held = [&](u16 bit) { return (buttons & bit) == 0; };
    // These values stay centred in digital mode. In analog mode, up alone gives x 128 and y 0.
    u8 x = CENTRE, y = CENTRE;
    if (mode == 1) {
        x = held(PAD_BUTTON_RIGHT) ? 255 : held(PAD_BUTTON_LEFT) ? 0 : CENTRE;
        y = held(PAD_BUTTON_DOWN) ? 255 : held(PAD_BUTTON_UP) ? 0 : CENTRE;
    }
    sio_pad_set_axes(0, x, y, CENTRE, CENTRE);
    const u8 type = slot.wheel ? PAD_TYPE_JOGCON : mode == 1 ? PAD_TYPE_ANALOG : PAD_TYPE_DIGITAL;
    sio_pad_set_type(0, type);
    selfcheck_record_pad(0, buttons, x, y, CENTRE, CENTRE, type);
}

// Takes Start twice, straight from the slot's device and from the assembled frame, so the trace
// shows both side by side. Returns 0 without sampling when the trace is off.
int input_start_sample(const PadFrame* const* frame, u32 player) {
    if (!netplay_start_bisect_enabled()) return 0;
    int host_start = 0;
    if (const InputPlayerSlot* slot = input_player_slot(player)) {
        if (slot->kind == INPUT_SLOT_KEYBOARD)
            host_start = (keybinds_pad_buttons(host_get_keyboard_state(), static_cast<int>(player) + 1) &
                          PAD_BUTTON_START) == 0;
        else if (slot->kind == INPUT_SLOT_GAMEPAD && slot->gamepad)
            host_start = host_get_gamepad_button(slot->gamepad, HOST_GAMEPAD_BUTTON_START);
    }
    // Either pointer may be null, and Start then counts as not held in the frame.
    const int frame_start = frame && *frame && ((*frame)->buttons & PAD_BUTTON_START) == 0;
    netplay_start_trace("cap", netplay_sim_frame(), host_start, frame_start, -1, -1, 0, rb_catching_up(),
                        netplay_resimulating());
    return 1;
}

int input_hold_reasons_clear(const InputHoldReasons* reasons) {
    // A null pointer counts as not clear.
    if (!reasons) return 0;
    return std::all_of(std::begin(reasons->reason), std::end(reasons->reason), [](u32 r) { return r == 0; }) ? 1 : 0;
}

int input_backend_hold_input(void*) { return input_wait_release(); }

int input_backend_read_pad(void*, u32 player, PadFrame* out, int hold) {
    return input_read_player_pad(static_cast<int>(player), out, hold != 0, false);
}

int input_backend_poll_mod_source(void*, u32 player, ModControllerSourceState* state, int* neutral) {
    return mod_input_poll_source(player, state, neutral);
}

// Sets the port from the slot alone and hands back a released frame. A policy's own starting mode
// and analog capability take precedence over the slot's mode.
void input_backend_prepare_port(void*, u32 player, PadFrame* out) {
    const InputPlayerSlot* slot = input_player_slot(player);
    if (!slot || !out) return;
    const ControllerPolicyEntry* policy = has_policy(player) ? mod_input_policy_entry(player) : nullptr;
    sio_pad_set_connected(player, slot->kind != INPUT_SLOT_NONE || dev_input_for(player));
    // Without a policy, a slot in mode 2 that is not a wheel is the one case reported as not
    // analog capable.
    sio_pad_set_analog_capable(player, policy ? static_cast<int>(policy->analog_allowed)
                                              : (slot->mode != 2 || slot->wheel));
    const u32 mode = policy ? policy->mode : static_cast<u32>(slot->mode);
    const u8 centred[4] = {CENTRE, CENTRE, CENTRE, CENTRE};
    *out = make_frame(0xFFFF, centred, mode == 1 ? PAD_TYPE_ANALOG : PAD_TYPE_DIGITAL);
}

// Expects out->buttons to be merged already, and fills in the sticks and type. The port is marked
// connected even when the slot is empty, because the source stands in for a device.
void input_backend_apply_mod_source(void*, u32 player, const ModControllerSourceState* state, int hold,
                                    PadFrame* out) {
    const InputPlayerSlot* slot = input_player_slot(player);
    if (!slot || !state || !out) return;
    u8* a = out->axis;
    a[0] = low_byte(state->lx);
    a[1] = low_byte(state->ly);
    a[2] = low_byte(state->rx);
    a[3] = low_byte(state->ry);
    out->valid = 1;
    u32 mode = static_cast<u32>(slot->mode);
    // An override of 1 or 2 replaces the slot's mode; -1 means unset.
    if (mod_input_mode_override(player) >= 0) mode = static_cast<u32>(mod_input_mode_override(player));
    // A source that reports itself digital asks for mode 2, whatever the slot or override says.
    const u32 requested = state->analog == 1 ? mode : 2;
    const u8 flags[3] = {slot->kind != INPUT_SLOT_NONE, 1, dev_input_for(player)};
    const u8 sticks[4] = {a[0], a[1], a[2], a[3]};
    const u32 policy_mode = input_apply_controller_policy(player, player + 1, requested, flags, slot, out->buttons,
                                                          sticks);
    // The policy can turn an analog source digital but not the other way round: with analog 0,
    // even an answer of 1 gives a digital pad.
    out->type = state->analog != 0 && policy_mode == 1 ? PAD_TYPE_ANALOG : PAD_TYPE_DIGITAL;
    if (out->type == PAD_TYPE_DIGITAL) centre(a);
    // Follows the type decision, so a hold releases the buttons and sticks but keeps the type.
    if (hold) {
        out->buttons = 0xFFFF;
        centre(a);
    }
    sio_pad_set_connected(player, 1);
    const ControllerPolicyEntry* policy = has_policy(player) ? mod_input_policy_entry(player) : nullptr;
    sio_pad_set_analog_capable(player, policy ? static_cast<int>(policy->analog_allowed) : requested != 2);
}

void input_backend_release_mouse(void*) { input_mouse_release(); }

void input_backend_feed_mouse(void*, u8 valid, u8 type, u16 buttons, u8* rx, u8* ry) {
    input_mouse_apply_pad(valid != 0, type != 0, buttons, rx, ry);
}

void input_backend_read_triggers(void*, u32 player, u32* trigger_flags, u32* l2, u32* r2) {
    u32 flags = 0, left = 0, right = 0;
    const InputPlayerSlot* slot = input_player_slot(player);
    if (slot && slot->kind == INPUT_SLOT_GAMEPAD && slot->gamepad) {
        HostGamepad* gamepad = slot->gamepad;
        // The flags tell a missing axis from a trigger at rest, as both report 0. A gamepad with
        // both trigger axes gives 1 + 2 + 4 = 7.
        flags = 1;
        if (host_gamepad_has_axis(gamepad, HOST_GAMEPAD_AXIS_LEFT_TRIGGER)) {
            flags |= 2;
            left = trigger_byte(host_get_gamepad_axis(gamepad, HOST_GAMEPAD_AXIS_LEFT_TRIGGER));
        }
        if (host_gamepad_has_axis(gamepad, HOST_GAMEPAD_AXIS_RIGHT_TRIGGER)) {
            flags |= 4;
            right = trigger_byte(host_get_gamepad_axis(gamepad, HOST_GAMEPAD_AXIS_RIGHT_TRIGGER));
        }
    }
    if (trigger_flags) *trigger_flags = flags;
    if (l2) *l2 = left;
    if (r2) *r2 = right;
}

int input_backend_transform_pad(void*, u32 player, const ModPadTransformInput* input,
                                const ModPadTransformFrame* frame, ModPadTransformFrame* out) {
    return mod_input_apply_transform(player, input, frame, out);
}

int input_backend_read_local_pad(void*, u32 player, u16* buttons, u8 axis[4]) {
    // Rejected before the cast to int, so a large player number cannot turn negative.
    if (player > 1) return 0;
    PadFrame local;
    // Reads without hold and with forced sticks, so a digital pad's real stick positions come
    // through. On failure neither output is written.
    if (!input_read_player_pad(static_cast<int>(player), &local, false, true)) return 0;
    if (buttons) *buttons = local.buttons;
    if (axis) std::copy_n(local.axis, 4, axis);
    return 1;
}

// Writes straight to the SIO pad state, which the normal hand-over also sets, so whichever runs
// later wins. The same holds inside: the single overrides further down replace what the host pad
// override wrote.
void input_apply_debug_overrides() {
    u16 host_buttons = 0xFFFF;
    u32 axes = 0;
    u8 lt = 0, rt = 0;
    if (dbg_host_pad_override(&host_buttons, &axes, &lt, &rt)) {
        sio_pad_set_buttons(0, host_buttons);
        // The four axes are packed from the low byte up: 0xFF800080 gives 128, 0, 128, 255.
        sio_pad_set_axes(0, static_cast<u8>(axes), static_cast<u8>(axes >> 8), static_cast<u8>(axes >> 16),
                         static_cast<u8>(axes >> 24));
    }
    const int type = dbg_initial_pad_type();
    // A negative value means no override, here and for both button words below.
    if (type >= 0) sio_pad_set_type(0, static_cast<u32>(type));
    const int buttons = dbg_pad_buttons_override();
    if (buttons >= 0) sio_pad_set_buttons(0, static_cast<u16>(buttons));
    if (dbg_analog_override(&axes))
        sio_pad_set_axes(0, static_cast<u8>(axes), static_cast<u8>(axes >> 8), static_cast<u8>(axes >> 16),
                         static_cast<u8>(axes >> 24));
    if (dbg_trigger_override(&lt, &rt)) {
        u8 third = 0;
        // The override carries two values, but sio_pad_set_negcon takes all three pressures at
        // once, so the third is read first and written back.
        sio_pad_negcon(0, &third);
        sio_pad_set_negcon(0, lt, rt, third);
    }
    const int buttons2 = dbg_pad2_buttons_override();
    if (buttons2 >= 0) sio_pad_set_buttons(1, static_cast<u16>(buttons2));
}
