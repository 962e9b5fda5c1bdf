// The frame step: the per-VBlank host work the frame hook runs (input,
// menus, pads, rumble, load acceleration, movie skipping, audio cadence,
// fast forward, pacing and presentation), its state that other parts of the
// shell read, and the small per-frame rules it is built from. Main thread
// only.
#pragma once

#include "kelvane/types.h"

#include <array>

// The shell's frame counter: frame steps begun; its low 32 bits date records.
extern u64 frame_counter;
inline u64 host_frame_counter() { return frame_counter; }

// What the frame step reports to the frame hook; reset at every step.
struct FrameStepResult {
    s32 netplay_active = 0;  // never 1 in this build
    s32 skipped = 0;         // the frame ended without a present
    s32 admit_argument = -1;
};

// One frame of host work. Called only by the frame hook.
void shell_frame_step(FrameStepResult* result);
// Reads each player's pad from the input layer and applies it to the SIO.
void frame_poll_pads();

// The values the frame step takes from the start-up (set before the frame
// hook is registered).
struct FrameConfig {
    s32 players = 1;  // the players setting
    bool low_latency_input = true;
    bool multitap = false;
    // The frame hook's render-thread start.
    bool render_thread = false;
    bool present_thread = false;
    s32 present_slots = 3;
    s32 frames_in_flight = 2;
    bool frame_generation = false;
    s32 frame_generation_method = 0;
    // Load acceleration: speed factor 2 or more (0/1: uncapped).
    bool load_acceleration = false;
    s32 load_factor = 0;
    s32 release_frames = 6;
    bool accelerated_audio = false;
    // Movie skipping.
    bool movie_skip = false;
    u32 movie_table_address = 0;  // halfword table; 0: hold Start instead
    u32 movie_index_address = 0;  // index byte
    u16 movie_skip_value = 3;
    bool movie_mdec_alone = false;  // MDEC decodes alone trigger it
    s32 movie_hold_frames = 4;
    // Gamepad hot-key bindings of actions 0..3 (rewind, save-state menu,
    // fast forward held, fast-forward toggle).
    std::array<s32, 4> pad_bindings = {1272, 2040, 1528, 0};
};
void frame_configure(const FrameConfig& config);
const FrameConfig& frame_config();

// The audio cadence mode the frame step chose for this frame: 0 normal,
// 1 muted, 2 accelerated.
inline constexpr int FRAME_AUDIO_NORMAL = 0;
inline constexpr int FRAME_AUDIO_MUTED = 1;
inline constexpr int FRAME_AUDIO_ACCELERATED = 2;
int frame_audio_mode();
void frame_set_audio_mode(int mode);

// The player's rewind setting (settings "rewind"), read by the frame step
// and the gamepad hot keys.
bool frame_rewind_on();
void frame_set_rewind_on(bool on);

// Whether this frame runs fast (fast forward, load acceleration or movie
// skipping); the dynamic-resolution feed and the render passes read it.
bool frame_fast_published();
// The locked fast-forward toggle of the fast-forward menu action.
bool frame_fast_forward_locked();
void frame_set_fast_forward_locked(bool on);
// The fast-forward speed the frame step runs at, PSX_FAST_FORWARD_SPEED read
// on first use (-1: unlimited).
s32 frame_fast_forward_speed_cached();
// The rumble steps run so far.
u32 frame_rumble_counter();
// Frames accelerated by load acceleration so far.
u64 frame_accelerated_frames();
// Frames that reached the present path and presented.
u64 frame_presented_frames();
// The gamepad hot-key code of action 0..3 (rewind, save-state menu, fast
// forward while held, fast-forward toggle).
s32 frame_pad_binding(int action);
// The pacer the frame step waits in (zeroed after a snapshot load).
struct PresentPacer;
PresentPacer* frame_present_pacer();

// Clears the frame step's per-run flags, counters and pending texts and the
// audio fade-in, before a BIOS is activated.
void frame_reset_run_state();
// Everything back to the start values, the configuration included (tests).
void frame_reset_for_tests();

// ---- Load-transition records ------------------------------------------------

struct LoadTransitionRecord {
    u32 frame;           // the shell frame counter's low 32 bits
    u32 ticks_ms;        // host ticks
    u16 loading_frames;  // clamped to 0xFFFF
    u8 data_reading;
    u8 loading;
    u8 accelerated;
};
inline constexpr u32 LOAD_TRANSITION_RING = 512;
u64 frame_load_transition_count();
// The record of sequence `seq` when it is still in the ring.
bool frame_load_transition(u64 seq, LoadTransitionRecord* out);

// ---- The per-frame rules, each a step over its inputs ----------------------

// Load acceleration. Returns whether the frame is accelerated.
struct LoadAccelState {
    s32 loading_frames = 0;  // saturates at 0x100000
    s32 linger = 0;          // release frames left
};
bool frame_load_accel_step(LoadAccelState* state, bool loading, s32 release_frames);

// PSX_FAST_FORWARD_SPEED: "max", "MAX" or "0" give -1 (max); 2..16 are
// taken; anything else (unset, empty, a word, 1, 17) gives 4.
s32 frame_fast_forward_speed(const char* text);
// One fast-forwarded frame at `speed`: the pacer wait in ms (0: none) and
// whether the frame is presented; `counter` is the present counter.
struct FastForwardFrame {
    double wait_ms;
    bool present;
};
FastForwardFrame frame_fast_forward_step(s32 speed, double period_ms, u32* counter);

// Movie skipping. Returns whether the frame skips.
struct MovieSkipState {
    u32 last_decodes = 0;
    s32 countdown = 0;
};
bool frame_movie_skip_step(MovieSkipState* state, u32 decodes, bool xa_playing, bool mdec_alone, s32 hold_frames);
// A movie-skipping frame's input: with a halfword table, the skip value is
// written at table + 2 x (the byte at the index address); else port 1 holds
// Start (0xFFF7).
void frame_movie_skip_apply(const FrameConfig& config);

// Audio cadence: what one frame does with the sound.
struct AudioCadenceState {
    bool muted = false;
    s32 unmute_delay = 0;
    bool accelerated = false;
    s32 mode = FRAME_AUDIO_NORMAL;
};
struct AudioCadenceActions {
    bool fade_out = false;     // push the faded last block, then mute
    bool unmute = false;       // fade-in of 1764 samples, event 6, resynchronise
    bool enter_fast = false;   // event 5 (0, aux 2)
    bool leave_fast = false;   // fade-in of 1764, event 6 (aux 2), resynchronise
    s32 pump = -1;             // -1 no pump, 0 normal, 1 accelerated
};
AudioCadenceActions frame_audio_cadence_step(AudioCadenceState* state, bool movie_skipping, bool accelerated,
                                             bool accelerated_audio);

// Rumble: the motor values of one port after its pulse. `counter` is the
// rumble frame counter of this step, `pulse_frame` the counter at the
// request; a pulse lasts 8 steps.
struct RumblePulse {
    u8 small_on = 0;
    u8 large = 0;
    bool active = false;
    u32 frame = 0;
};
void frame_rumble_apply_pulse(const RumblePulse& pulse, u32 counter, u8* small, u8* large);

// Gamepad hot-key suppression: the buttons bound alone (single-button
// bindings of actions whose shortcut bit is set; action 0 also needs
// `rewind_allowed`), and the mask withheld from the guest this frame.
u32 frame_pad_bound_alone(const std::array<s32, 4>& bindings, u32 shortcut_bits, bool rewind_allowed);
u32 frame_pad_suppression_step(u32* latched, u32 bound_alone, u32 held);
