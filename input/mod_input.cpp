// Mod input hooks: the per-player tables of sources, transforms, policies and
// mode overrides, the validation of what mods hand back, and the policy
// request.
#include "input/mod_input.h"

#include "diag/log.h"
#include "input/gamepad_slots.h"
#include "input/input_mapping.h"
#include "input/keybinds.h"
#include "platform/host_input.h"

#include <cmath>

namespace {

// Runs mod callbacks for two players and checks what they hand back before it is passed on. A
// source's answer is cached until mod_input_begin_frame or a change of source, so repeated polls
// in a frame agree; a transform runs on every call, on a copy of the frame. Removing an active
// source or transform leaves a pending drop, which delivers one neutral record so that nothing the
// mod held stays pressed. Policies choose between modes 1 and 2, after stick and d-pad activity
// has been gathered for them.
constexpr u32 SOURCE_SIZE = sizeof(ModControllerSourceState);
constexpr u32 TRANSFORM_DESC_SIZE = sizeof(ModPadTransformDesc);
constexpr u32 TRANSFORM_FRAME_SIZE = sizeof(ModPadTransformFrame);
constexpr u32 POLICY_REQUEST_SIZE = sizeof(ModControllerPolicyRequest);
constexpr u32 REPORT_EVERY = 600;
// Buttons are active low: a clear bit is a held button and 0xFFFF means none.
constexpr u16 DPAD_BITS = 0xF0;

// The cache and its neutral flag mean something only while cache_valid is set. A pending drop can
// outlast the callback.
struct SourceSlot {
    ModControllerSourceFn callback = nullptr;
    bool drop_pending = false;
    ModControllerSourceState cache{};
    int cache_neutral = 0;
    bool cache_valid = false;
    u32 invalid_count = 0;
};

// desc is used only while active is set; a pending drop stands for a removed transform whose
// neutral frame is still owed.
struct TransformSlot {
    ModPadTransformDesc desc{};
    bool active = false;
    bool drop_pending = false;
    u32 invalid_count = 0;
};

constexpr ControllerPolicyEntry NO_POLICY{nullptr, 1, 0};

struct ModInputState {
    SourceSlot sources[2];
    TransformSlot transforms[2];
    ControllerPolicyEntry policies[2] = {NO_POLICY, NO_POLICY};
    s32 mode_override[2] = {-1, -1};
};
ModInputState g;

// Counts one invalid record; true when the count before it is a multiple of
// 600 (the 1st, 601st, ... failure is reported).
bool count_invalid(u32& count) { return count++ % REPORT_EVERY == 0; }

// The fields are wider than their legal ranges, so each is checked before later code narrows it. A
// wrong struct_size marks a record laid out differently.
bool source_state_valid(const ModControllerSourceState& s) {
    return s.struct_size == SOURCE_SIZE && s.buttons <= 0xFFFF && s.lx <= 255 && s.ly <= 255 && s.rx <= 255 &&
           s.ry <= 255 && s.analog <= 1;
}

bool transform_frame_valid(const ModPadTransformFrame& f, u32 allowed_types) {
    // The type is limited to 3 before it is used as a shift count. With allowed_types 0x5, types 0
    // and 2 pass and type 1 fails.
    return f.struct_size == TRANSFORM_FRAME_SIZE && f.buttons <= 0xFFFF && f.type <= 3 &&
           ((allowed_types >> f.type) & 1u) && f.lx <= 255 && f.ly <= 255 && f.rx <= 255 && f.ry <= 255 &&
           f.negcon_i <= 255 && f.negcon_ii <= 255 && f.negcon_l <= 255;
}

// The mask needs at least one of its four bits, and the initial type must be among them.
bool transform_desc_valid(const ModPadTransformDesc& d) {
    return d.struct_size == TRANSFORM_DESC_SIZE && d.callback && d.allowed_types >= 1 && d.allowed_types <= 15 &&
           d.initial_type <= 3 && ((d.allowed_types >> d.initial_type) & 1u);
}

// All buttons released, sticks centred at 128 and the negcon values at 0.
ModPadTransformFrame neutral_frame(u32 type) { return {TRANSFORM_FRAME_SIZE, 0xFFFF, type, 128, 128, 128, 128, 0, 0, 0}; }

bool left_stick_beyond(HostGamepad* gamepad, s32 deadzone) {
    const double x = host_get_gamepad_axis(gamepad, HOST_GAMEPAD_AXIS_LEFTX);
    const double y = host_get_gamepad_axis(gamepad, HOST_GAMEPAD_AXIS_LEFTY);
    // Measures the distance from the centre, not each axis: 6000 on both axes is about 8485 and
    // passes a deadzone of 8000. Doubles keep the squares from overflowing.
    return std::sqrt(x * x + y * y) > deadzone;
}

// 0xFFEF leaves 0xE0 of the four bits, so a direction is held; 0xFFFF leaves 0xF0 and none is.
bool dpad_held(u16 word) { return (word & DPAD_BITS) != DPAD_BITS; }

// Some connected gamepad (developer input) passes the test.
template <typename Test>
bool any_connected_gamepad(Test&& test) {
    HostGamepad* pads[HOST_MAX_JOYSTICKS];
    const int n = input_connected_gamepads(pads, HOST_MAX_JOYSTICKS);
    for (int i = 0; i < n; ++i)
        if (test(pads[i])) return true;
    return false;
}

bool slot_gamepad_open(const InputPlayerSlot* slot, bool has_source) {
    return has_source && slot && slot->kind == INPUT_SLOT_GAMEPAD && slot->gamepad;
}

// flags[0] admits the player's own gamepad and flags[2] every connected one, each with its own
// deadzone. Keyboard input is not looked at here.
u32 stick_active(const InputPlayerSlot* slot, const u8 flags[3]) {
    if (slot_gamepad_open(slot, flags[0]) && left_stick_beyond(slot->gamepad, input_slot_deadzone(slot))) return 1;
    if (flags[2] && any_connected_gamepad([](HostGamepad* p) { return left_stick_beyond(p, input_global_deadzone()); }))
        return 1;
    return 0;
}

// Same order as stick_active, with the keyboard added under flags[1]. The keyboard lookup takes
// the player number, not the table index.
u32 dpad_active(const InputPlayerSlot* slot, const u8 flags[3], u32 player_number) {
    if (slot_gamepad_open(slot, flags[0]) &&
        dpad_held(input_gamepad_buttons(input_slot_mapping(slot), slot->gamepad, true, input_slot_deadzone(slot), 0)))
        return 1;
    if (flags[2] && any_connected_gamepad([](HostGamepad* p) {
            return dpad_held(input_gamepad_buttons(input_gamepad_mapping(p), p, true, input_global_deadzone(), 0));
        }))
        return 1;
    if (flags[1] && keybinds_dpad_pressed(host_get_keyboard_state(), static_cast<int>(player_number))) return 1;
    return 0;
}

}  // namespace

int mod_input_register_source(u32 player, ModControllerSourceFn source) {
    if (player > 1) return 0;
    SourceSlot& s = g.sources[player];
    const bool had = s.callback != nullptr;
    // Removing a source owes one neutral record and a new source cancels it. Passing null when
    // there was no source changes nothing, so a drop still pending survives a second removal.
    if (source || had) s.drop_pending = !source && had;
    s.callback = source;
    // Makes the next poll ask the new source even within the same frame.
    s.cache_valid = false;
    s.invalid_count = 0;
    return 1;
}

void mod_input_reset_sources() {
    for (SourceSlot& s : g.sources) {
        // Only ever set here, never cleared, so a drop from an earlier removal is still delivered
        // after the reset.
        if (s.callback) s.drop_pending = true;
        s.callback = nullptr;
        s.cache_valid = false;
        s.invalid_count = 0;
    }
}

// Call once per frame before polling; without it a source would keep returning its first cached
// answer.
void mod_input_begin_frame() {
    for (SourceSlot& s : g.sources) s.cache_valid = false;
}

int mod_input_has_source(u32 player) { return player <= 1 && g.sources[player].callback ? 1 : 0; }

// Returns 1 when a record was delivered, even a neutral one, and 0 when the player has no source
// and none is owed.
int mod_input_poll_source(u32 player, ModControllerSourceState* state, int* neutral) {
    if (neutral) *neutral = 0;
    if (player > 1 || !state) return 0;
    SourceSlot& s = g.sources[player];
    // The cache counts too: after a drop was delivered there is neither callback nor pending drop,
    // yet further polls in that frame must still see the neutral record.
    if (!s.callback && !s.drop_pending && !s.cache_valid) return 0;
    if (s.cache_valid) {
        *state = s.cache;
        if (neutral) *neutral = s.cache_neutral;
        return 1;
    }
    *state = MOD_SOURCE_NEUTRAL;
    // Becomes 1 only for the record after a removal. A source that declines or returns an invalid
    // state also yields neutral values, but with this flag at 0.
    int is_neutral = 0;
    if (s.drop_pending) {
        s.drop_pending = false;
        is_neutral = 1;
    } else if (!s.callback(state)) {
        *state = MOD_SOURCE_NEUTRAL;
    } else if (!source_state_valid(*state)) {
        if (count_invalid(s.invalid_count))
            KV_LOG(LOG_PREFIX_MAIN,
                   "mod controller source (player %u) returned an invalid state (struct_size %u, expected %u; "
                   "buttons 0x%x lx %u ly %u rx %u ry %u analog %u); delivering neutral (%u so far)",
                   player, state->struct_size, SOURCE_SIZE, state->buttons, state->lx, state->ly, state->rx,
                   state->ry, state->analog, s.invalid_count);
        *state = MOD_SOURCE_NEUTRAL;
    } else if (state->analog == 0) {
        // Without analog the sticks are centred whatever the mod wrote. This comes after
        // validation, so an axis above 255 is still rejected.
        state->lx = state->ly = state->rx = state->ry = 128;
    }
    // Neutral replacements are cached as well, so a failing source is asked only once per frame.
    s.cache = *state;
    s.cache_neutral = is_neutral;
    s.cache_valid = true;
    if (neutral) *neutral = is_neutral;
    return 1;
}

// Null removes the transform. A rejected descriptor returns 0 and leaves the earlier transform in
// force.
int mod_input_register_transform(u32 player, const ModPadTransformDesc* desc) {
    if (player > 1) return 0;
    TransformSlot& t = g.transforms[player];
    if (!desc) {
        if (t.active) t.drop_pending = true;
        t.active = false;
        t.desc = {};
        return 1;
    }
    if (!transform_desc_valid(*desc)) {
        KV_LOG(LOG_PREFIX_MAIN,
               "mod pad transform (player %u) rejected: struct_size %u (expected %u), callback %s, allowed_types "
               "0x%x, initial_type %u",
               player, desc->struct_size, TRANSFORM_DESC_SIZE, desc->callback ? "set" : "NULL", desc->allowed_types,
               desc->initial_type);
        return 0;
    }
    t.desc = *desc;
    t.active = true;
    // The new transform takes over directly, so the neutral frame owed for the old one is
    // cancelled.
    t.drop_pending = false;
    t.invalid_count = 0;
    return 1;
}

void mod_input_reset_transforms() {
    for (TransformSlot& t : g.transforms) {
        if (t.active) t.drop_pending = true;
        t.active = false;
        t.desc = {};
        t.invalid_count = 0;
    }
}

// -1 when no transform is active. The type is the one registered, not the one in the last frame
// returned.
s32 mod_input_transform_type(u32 player) {
    return player <= 1 && g.transforms[player].active ? static_cast<s32>(g.transforms[player].desc.initial_type) : -1;
}

// Returns 0 without touching out when nothing is to be changed; with 1, out holds the frame to
// use.
int mod_input_apply_transform(u32 player, const ModPadTransformInput* input, const ModPadTransformFrame* frame,
                              ModPadTransformFrame* out) {
    if (player > 1 || !input || !out) return 0;
    TransformSlot& t = g.transforms[player];
    if (!t.active) {
        if (!t.drop_pending) return 0;
        t.drop_pending = false;
        *out = neutral_frame(input->type);
        return 1;
    }
    // Without a frame from the caller, one is built from the input, with the negcon values at 0.
    const ModPadTransformFrame before =
        frame ? *frame
              : ModPadTransformFrame{TRANSFORM_FRAME_SIZE, input->buttons, input->type, input->lx, input->ly,
                                     input->rx, input->ry, 0, 0, 0};
    // The callback writes to this copy, so whatever it changed before declining is thrown away and
    // the caller gets the frame as it was.
    ModPadTransformFrame work = before;
    if (!t.desc.callback(input, &work)) {
        *out = before;
        return 1;
    }
    if (transform_frame_valid(work, t.desc.allowed_types)) {
        *out = work;
        return 1;
    }
    if (count_invalid(t.invalid_count))
        KV_LOG(LOG_PREFIX_MAIN,
               "mod pad transform (player %u) returned an invalid frame (struct_size %u, type %u, buttons 0x%x); "
               "delivering neutral (%u so far)",
               player, work.struct_size, work.type, work.buttons, t.invalid_count);
    *out = neutral_frame(input->type);
    return 1;
}

// Null only for a player above 1. An entry without a callback still comes back as a pointer, so
// callers test both.
const ControllerPolicyEntry* mod_input_policy_entry(u32 player) {
    return player <= 1 ? &g.policies[player] : nullptr;
}

void mod_input_set_policy_entry(u32 player, const ControllerPolicyEntry& entry) {
    if (player <= 1) g.policies[player] = entry;
}

// -1 stands for no override, and is also the answer for a player above 1.
s32 mod_input_mode_override(u32 player) { return player <= 1 ? g.mode_override[player] : -1; }

void mod_input_set_mode_override(u32 player, s32 mode) {
    if (player <= 1) g.mode_override[player] = mode;
}

void mod_input_reset_policies() {
    for (ControllerPolicyEntry& p : g.policies) p = NO_POLICY;
    for (s32& m : g.mode_override) m = -1;
}

u32 mod_input_ask_policy(u32 player_index, const ModControllerPolicyRequest& request, u32 mode) {
    const ControllerPolicyEntry* entry = mod_input_policy_entry(player_index);
    if (!entry || !entry->callback) return mode;
    const u32 answer = entry->callback(&request);
    // Any other answer is logged and the caller's mode stays.
    if (answer == 1 || answer == 2) return answer;
    KV_LOG(LOG_PREFIX_MAIN, "mod controller policy returned invalid mode %u (player %u)", answer, request.player);
    return mode;
}

u32 input_apply_controller_policy(u32 player_index, u32 player_number, u32 mode, const u8 flags[3],
                                  const InputPlayerSlot* slot, u16 buttons, const u8 sticks[4]) {
    const ControllerPolicyEntry* entry = mod_input_policy_entry(player_index);
    // Checked before the request is built, so no gamepad or keyboard is read when there is no
    // policy to ask.
    if (!entry || !entry->callback) return mode;
    // The policy sees only 1 or 2, so a mode of 0 is shown as 1. The untouched mode is still what
    // comes back if the answer is unusable.
    const u32 in_force = mode == 2 ? 2 : 1;
    ModControllerPolicyRequest request{POLICY_REQUEST_SIZE,
                                       player_number,
                                       player_index,
                                       in_force,
                                       in_force,
                                       stick_active(slot, flags),
                                       dpad_active(slot, flags, player_number),
                                       buttons,
                                       sticks[0],
                                       sticks[1],
                                       sticks[2],
                                       sticks[3]};
    return mod_input_ask_policy(player_index, request, mode);
}

// Back to the initial values, pending drops included, so unlike the separate resets no neutral
// record follows.
void mod_input_reset() { g = ModInputState{}; }
