// The VR backend of this build: no runtime behind it. Enabling fails with
// the stage "not_compiled", the frame calls answer 0, and the input and hand
// records stay neutral while keeping their sizes and sequence counters, so
// diagnostics read well-formed data.
#include "framegen/vr_bridge.h"
#include "framegen/vr_internal.h"

namespace {

constexpr u32 INPUT_SIZE = sizeof(VrInputState);
constexpr u32 HANDS_SIZE = sizeof(VrHandsState);

VrInputState neutral_input() {
    VrInputState r{};
    r.struct_size = INPUT_SIZE;
    return r;
}

VrHandsState neutral_hands(u64 sequence) {
    VrHandsState r{};
    r.struct_size = HANDS_SIZE;
    r.sequence = sequence;
    r.age_ms = VR_AGE_UNKNOWN;
    return r;
}

struct Backend {
    VrStatus status{};
    VrInputState input = neutral_input();
    VrHandsState hands = neutral_hands(0);
    u64 hand_sequence = 0;  // the last sequence handed to the hand record
};
Backend b;

void reset_hands() { b.hands = neutral_hands(++b.hand_sequence); }

}  // namespace

int vr_enable(int on) {
    b.input = neutral_input();
    b.hands = VrHandsState{};
    b.hands.struct_size = HANDS_SIZE;
    b.hands.sequence = ++b.hand_sequence;
    b.status = VrStatus{};
    b.status.stage = "not_compiled";
    return !on;
}

u64 vr_shutdown() {
    vr_bridge_clear_native();
    b.input = neutral_input();
    reset_hands();
    return b.hands.sequence;
}

void vr_recenter() { reset_hands(); }

void vr_get_status(VrStatus* out) {
    if (out) *out = b.status;
}

int vr_session_active() {
    const VrStatus& s = b.status;
    return s.compiled || s.enabled || s.initialized || s.running;
}

int vr_poll_input(VrInputState* record) {
    if (!record || record->struct_size != INPUT_SIZE) return 0;
    const u64 sequence = b.input.sequence + 1;
    b.input = neutral_input();
    b.input.sequence = sequence;
    reset_hands();
    *record = b.input;
    return 1;
}

void vr_get_input(VrInputState* out) {
    if (out) *out = b.input;
}

int vr_get_hands(VrHandsState* record) {
    if (!record || record->struct_size != HANDS_SIZE) return 0;
    *record = b.hands;
    record->struct_size = HANDS_SIZE;
    record->age_ms = VR_AGE_UNKNOWN;
    return 1;
}

int vr_locate_views() { return 0; }
int vr_begin_frame(u32, u32, double) { return 0; }
int vr_acquire_quad() { return 0; }
int vr_end_frame(VrQuadCopyFn, VrEyeCopyFn) { return 0; }
void vr_submit_eye_pair(u64, u64) {}
void vr_set_quad_source(u64) {}

int vr_sizes_valid(u32 a, u32 c, u32 d, u32 e) { return a && c && d && e; }

void vr_reset() {
    b = Backend{};
    vr_bridge_reset();
}
