// The frame step's per-frame rules, each a step over its inputs: load
// acceleration, fast forward, movie skipping, the audio cadence, the rumble
// pulse and the gamepad hot-key suppression.
#include "shell/frame/frame.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace {
// The loading counter stops here, so a load that never ends cannot overflow it.
constexpr s32 kLoadingFramesMax = 0x100000;
constexpr s32 kUnmuteDelay = 8;
constexpr u32 kPulseSteps = 8;
}  // namespace

// Acceleration starts on the fourth loading frame in a row, because before must exceed 2. Each
// accelerated frame refills linger, so the next release_frames frames after loading stops still
// return true, and a load that resumes within them is accelerated at once.
bool frame_load_accel_step(LoadAccelState* s, bool loading, s32 release_frames) {
    if (!loading) {
        s->loading_frames = 0;
        if (s->linger > 0) {
            --s->linger;
            return true;
        }
        return false;
    }
    const s32 before = s->loading_frames;
    if (s->loading_frames < kLoadingFramesMax) ++s->loading_frames;
    const bool accelerated = before > 2 || s->linger > 0;
    if (accelerated) s->linger = release_frames;
    return accelerated;
}

// Gives -1 for no limit, otherwise 2 to 16. Unset or empty text, trailing characters ("3x") and
// numbers such as 1 or 17 give 4.
s32 frame_fast_forward_speed(const char* text) {
    if (!text || !*text) return 4;
    if (!std::strcmp(text, "max") || !std::strcmp(text, "MAX") || !std::strcmp(text, "0")) return -1;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end || v < 2 || v > 16) return 4;
    return static_cast<s32>(v);
}

// Speeds 2 to 4 present every second step, higher speeds and -1 every fourth. At speed 4 a 20 ms
// period gives a 5 ms wait; -1 leaves the wait at 0.
FastForwardFrame frame_fast_forward_step(s32 speed, double period_ms, u32* counter) {
    FastForwardFrame out{0.0, true};
    const u32 mask = speed >= 2 && speed <= 4 ? 1u : 3u;
    if (speed >= 2 && period_ms > 0) out.wait_ms = period_ms / speed;
    *counter = (*counter + 1) & mask;
    out.present = *counter == 0;
    return out;
}

bool frame_movie_skip_step(MovieSkipState* s, u32 decodes, bool xa_playing, bool mdec_alone, s32 hold_frames) {
    const bool new_decode = decodes != s->last_decodes;
    s->last_decodes = decodes;
    if (new_decode && xa_playing)
        s->countdown = 4;
    else if (new_decode && mdec_alone)
        s->countdown = hold_frames;
    else if (s->countdown > 0)
        --s->countdown;
    // The countdown bridges frames without a new decode, but skipping still stops at once when
    // both stream flags drop.
    return s->countdown > 0 && (xa_playing || mdec_alone);
}

AudioCadenceActions frame_audio_cadence_step(AudioCadenceState* s, bool movie_skipping, bool accelerated,
                                             bool accelerated_audio) {
    AudioCadenceActions a;
    if (movie_skipping) {
        if (!s->muted) {
            a.fade_out = true;
            s->muted = true;
        }
        s->mode = FRAME_AUDIO_MUTED;
        s->unmute_delay = kUnmuteDelay;
        return a;
    }
    // Sound stays muted for 8 frames after the last skipped one; the ninth unmutes it.
    if (s->muted && s->unmute_delay > 0) {
        --s->unmute_delay;
        return a;
    }
    if (s->muted) {
        s->muted = false;
        a.unmute = true;
    }
    if (accelerated_audio && accelerated) {
        s->mode = FRAME_AUDIO_ACCELERATED;
        if (!s->accelerated) a.enter_fast = true;
        s->accelerated = true;
        a.pump = 1;
        return a;
    }
    s->mode = FRAME_AUDIO_NORMAL;
    if (s->accelerated) a.leave_fast = true;
    s->accelerated = false;
    a.pump = 0;
    return a;
}

void frame_rumble_apply_pulse(const RumblePulse& pulse, u32 counter, u8* small, u8* large) {
    // The unsigned difference survives counter wrap: a pulse stamped 0xFFFFFFFE is at step 3 when
    // the counter is 1. Steps 0 to 7 apply.
    if (!pulse.active || counter - pulse.frame >= kPulseSteps) return;
    if (pulse.small_on && *small == 0) *small = 0xFF;
    *large = std::max(*large, pulse.large);
}

u32 frame_pad_bound_alone(const std::array<s32, 4>& bindings, u32 shortcut_bits, bool rewind_allowed) {
    u32 alone = 0;
    for (int action = 0; action < 4; ++action) {
        if (!(shortcut_bits >> action & 1)) continue;
        if (action == 0 && !rewind_allowed) continue;
        const s32 code = bindings[static_cast<size_t>(action)];
        if (code <= 1000) continue;
        const u32 mask = static_cast<u32>(code - 1000);
        // Code 1016 gives mask 16, a single button, and counts; 1048 gives mask 48, two buttons,
        // and adds nothing.
        if (std::has_single_bit(mask)) alone |= mask;
    }
    return alone;
}

// A reserved button stays hidden until it is released, even if its binding stops counting while it
// is held.
u32 frame_pad_suppression_step(u32* latched, u32 bound_alone, u32 held) {
    *latched = (*latched | bound_alone) & held;
    return *latched | bound_alone;
}
