// The frame step: one VBlank's host work in a fixed order (input release and
// mouse policy, telemetry, overlay services, hot keys and menus, pads,
// rumble, disc loading, movie skipping, audio, frame callbacks, window
// aspect, fast forward, load acceleration, pacing, the late input poll and
// the presentation). Main thread only; the frame hook calls it.
//
// The frame hook runs inside guest execution and may be left through the
// scheduler's restore escape, so nothing here relies on a destructor: every
// path that ends the frame takes its end stamp itself.
#include "shell/frame/frame.h"

#include "core/cpu/bios_hle.h"
#include "core/cpu/run_loop.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "diag/rings/frame_diag.h"
#include "diag/shell_diag.h"
#include "gl/present/present_pacer.h"
#include "gpu/display.h"
#include "gpu/mdec.h"
#include "input/gamepad_slots.h"
#include "input/host_keymap.h"
#include "input/keybinds.h"
#include "input/mod_input.h"
#include "input/mouse_policy.h"
#include "input/pad_assembly.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "kelvane/abi.h"
#include "media/audio_output.h"
#include "media/audio_taps.h"
#include "media/cdrom.h"
#include "media/spu.h"
#include "modules/overlay_runtime.h"
#include "platform/host_input.h"
#include "platform/host_window.h"
#include "shell/launcher/cli_flags.h"
#include "shell/frame/dynres.h"
#include "shell/host/host_state.h"
#include "shell/menus/menu.h"
#include "shell/startup/module_defaults.h"
#include "shell/netplay/netplay.h"
#include "shell/osd/osd.h"
#include "shell/frame/pacing.h"
#include "shell/frame/post_load_probe.h"
#include "shell/present/present.h"
#include "shell/present/present_window.h"
#include "shell/savestate/selfcheck.h"
#include "shell/shell_service.h"
#include "shell/frame/telemetry.h"

#include <cstdio>
#include <cstdlib>
#include <new>

// Goes up once per frame step, before any early return, and stamps the audio frames and load
// transitions with its low 32 bits.
u64 frame_counter = 0;

namespace {

// During load acceleration or movie skipping, 29 frames are dropped for each one that goes on
// towards the present.
constexpr u32 kPresentOneIn = 30;
constexpr int kFastForwardAction = 1;  // host key action: fast forward while held
constexpr u32 kToastFastForwardMs = 900;

// The motor values last seen for a port, kept so that a stop is sent once and a rejected command
// is printed once.
struct RumblePort {
    u8 small = 0, large = 0;
    bool sent = false;
    bool reported = false;
};

// The state that lasts from one frame step to the next. The pacer and frame_counter live outside
// it, so frame_reset_for_tests resets those separately.
struct FrameState {
    FrameConfig config;
    int audio_mode = FRAME_AUDIO_NORMAL;
    bool rewind_on = false;
    // Load acceleration and movie skipping.
    LoadAccelState load;
    bool accelerated = false;
    // Written from load acceleration and movie skipping first, then raised by fast forward, so it
    // holds the frame's final answer only after fast_forward has run.
    bool fast_published = false;
    u64 accelerated_frames = 0;
    u64 presented_frames = 0;
    u32 load_present_counter = 0;
    u32 movie_present_counter = 0;
    // Until this is set there is no earlier triple to compare with, so the first frame always
    // writes a transition record.
    bool have_triple = false;
    u8 triple[3] = {0, 0, 0};
    MovieSkipState movie;
    AudioCadenceState audio;
    // Fast forward.
    s32 ff_speed = -2;  // unread
    bool ff_previous = false;
    bool ff_locked = false;
    u32 ff_present_counter = 0;
    // Rumble.
    RumblePort rumble[2];
    u32 rumble_counter = 0;
    int rumble_trace = -1;  // unread
    // Gamepad hot keys.
    u32 pad_latched = 0;
    bool pad_action_held[4] = {false, false, false, false};
    // Load transitions.
    LoadTransitionRecord ring[LOAD_TRANSITION_RING] = {};
    u64 ring_count = 0;
};

FrameState g;
PresentPacer g_pacer;

// Each reason is 0 or 1, and the mouse may be held only if all are clear. Entry 0 is not set here
// and stays 0 from the initializer.
InputHoldReasons hold_reasons() {
    InputHoldReasons r{};
    r.reason[1] = shell_headless ? 1 : 0;
    r.reason[2] = netplay_session_active() ? 1 : 0;
    r.reason[3] = netplay_resimulating() ? 1 : 0;
    r.reason[4] = selfcheck_recorded() ? 1 : 0;
    r.reason[5] = selfcheck_replaying() ? 1 : 0;
    r.reason[6] = guest_clock.budget_mode ? 1 : 0;
    r.reason[7] = menu_savestate_open() ? 1 : 0;
    r.reason[8] = 0;  // the rewind overlay never opens in this build
    r.reason[9] = input_wait_release() ? 1 : 0;
    return r;
}

// The reasons are gathered afresh on each call, because menu handling between two calls in one
// frame can change them.
void update_mouse() {
    const InputHoldReasons r = hold_reasons();
    input_mouse_update(shell_host().window, input_hold_reasons_clear(&r) != 0);
}

// Frames that are being run again must not advance the savestate boost or produce sound a second
// time; disc_loading and audio both ask here.
bool replaying() { return netplay_resimulating() || selfcheck_replaying(); }

// Ends the frame: the end stamp and the post-load probe, on every path out.
void end_frame(FrameStepResult* result, bool skipped, bool presented) {
    if (skipped) result->skipped = 1;
    shell_perf_end_stamp();
    post_load_probe_tick(g.accelerated, presented);
}

// Reports the time actually spent waiting, not the time asked for, to dynamic resolution, pacing
// and telemetry. A zero or negative request returns without touching any of them.
void pace(double ms) {
    if (ms <= 0) return;
    const u64 before = host_get_performance_counter();
    present_pacer_wait(&g_pacer, ms);
    const u64 freq = host_get_performance_frequency();
    // Counter ticks become milliseconds: 50,000 ticks at 10,000,000 per second are 5 ms. A
    // frequency of 0 reports no wait instead of dividing by zero.
    const double waited = freq ? static_cast<double>(host_get_performance_counter() - before) * 1000.0 / freq : 0;
    if (dynres_active()) dynres_add_wait_ms(waited);
    pacing_add_pacer_ms(waited);
    telemetry_add_pacer_ms(waited);
}

// Must run before the pads are polled, so that the reserved set is current when they are read.
// Without a gamepad in slot 0, held is 0 and that also clears the latch.
void pad_hotkey_suppression() {
    // While rewind is off or blocked, its button is not reserved and remains an ordinary button
    // for the guest.
    const bool rewind_allowed = g.rewind_on && !rewind_title_blocked();
    const u32 alone = frame_pad_bound_alone(g.config.pad_bindings, shell_pad_shortcut_mask(), rewind_allowed);
    u32 held = 0;
    if (const InputPlayerSlot* slot = input_player_slot(0); slot && slot->gamepad)
        for (int b = 0; b < HOST_GAMEPAD_BUTTON_COUNT; ++b)
            if (host_get_gamepad_button(slot->gamepad, b)) held |= 1u << b;
    input_set_reserved_buttons(frame_pad_suppression_step(&g.pad_latched, alone, held));
}

// Acts on the press only, so holding a button does not open and close a menu every frame. Action 2
// has no branch here because fast_forward_held reads it as a held state.
void pad_hotkeys() {
    for (int action = 0; action < 4; ++action) {
        const bool held = hotkey_binding_held(action, g.config.pad_bindings[static_cast<size_t>(action)]);
        const bool rising = held && !g.pad_action_held[action];
        // Stored before the early continue, so that a release is noticed and the next press counts
        // as new.
        g.pad_action_held[action] = held;
        if (!rising) continue;
        if (action == 1) menu_savestate_toggle_by_gamepad();
        if (action == 0) {
            input_mouse_release();
            rewind_open();
        }
        if (action == 3) menu_fast_forward();
    }
}

void headless_or_polled_pads() {
    // After a self-check reload, this frame leaves the pad state as it is.
    if (selfcheck_reloaded()) return;
    if (shell_headless) {
        u16 buttons = 0;
        if (selfcheck_input_mash(&buttons)) {
            input_apply_button_word(buttons);
        } else {
            // Pad bits are active low, so 0xFFFF means that no button is pressed; headless runs
            // never read a host device here.
            sio_pad_set_buttons(0, 0xFFFF);
            sio_pad_set_buttons(1, 0xFFFF);
        }
    } else {
        frame_poll_pads();
    }
}

// The order matters: the mod input frame opens before polling, debug overrides and holds then act
// on the polled state, and the self-check runs after all of them.
void pads() {
    const bool multitap_frame = g.config.players >= 3 && !sio_frame_pending();
    if (multitap_frame && game_entry_reached()) {
        sio_frame_hook(1);
        // This SIO emulates no multitap, so no port is refused its
        // configuration command here.
    }
    mod_input_begin_frame();
    headless_or_polled_pads();
    input_apply_debug_overrides();
    frame_hold_pads();
    selfcheck_frame(multitap_frame ? 1 : 0);
}

bool rumble_trace_on() {
    // The environment is read once and the answer kept. An unset or empty value, or one starting
    // with 0, turns the trace off.
    if (g.rumble_trace < 0) {
        const char* v = std::getenv("PSX_RUMBLE_TRACE");
        g.rumble_trace = v && *v && *v != '0' ? 1 : 0;
    }
    return g.rumble_trace == 1;
}

void rumble() {
    if (shell_headless && !std::getenv("PSX_RUMBLE_TRACE")) return;
    const bool trace = rumble_trace_on();
    // Pulses are aged against this counter through frame_rumble_apply_pulse. It moves once per
    // call, not once per port, so both ports see the same step.
    const u32 counter = ++g.rumble_counter;
    for (u32 port = 0; port < 2; ++port) {
        u8 small = 0, large = 0;
        sio_pad_rumble(port, &small, &large);
        if (const RumblePulse* pulse = shell_rumble_pulse(port)) frame_rumble_apply_pulse(*pulse, counter, &small, &large);
        RumblePort& r = g.rumble[port];
        const bool changed = !r.sent || small != r.small || large != r.large;
        const InputPlayerSlot* slot = input_player_slot(port);
        if (slot && slot->gamepad) {
            // A running motor is sent again each frame because each command lasts only 100 ms.
            // Zero is sent just once, when the values change to it, and not before a first frame
            // has been stored.
            if (small || large || (r.sent && changed)) {
                const bool on = small || large;
                // Multiplying by 257 spreads a byte over 16 bits: 0 stays 0, 128 becomes 32896 and
                // 255 becomes 65535. The small motor is either off or full.
                if (!host_rumble_gamepad(slot->gamepad, static_cast<u16>(large * 257), small ? 0xFFFF : 0,
                                         on ? 100 : 0) &&
                    !r.reported) {
                    std::fprintf(stderr, "kelvane runtime: controller for slot %u rejected rumble: %s\n", port + 1,
                                 host_get_error());
                    r.reported = true;
                }
            }
            if (trace && changed) std::printf("kelvane rumble: slot=%u small=%u large=%u\n", port + 1, small, large);
        } else if (trace && changed) {
            std::printf("kelvane rumble: slot=%u small=%u large=%u host=none\n", port + 1, small, large);
        }
        r.small = small;
        r.large = large;
        r.sent = true;
    }
}

// Writes a record only when one of the three flags differs from the last record, so a long steady
// load takes one entry and not one per frame.
void record_transition(bool reading, bool loading, bool accelerated) {
    const u8 triple[3] = {static_cast<u8>(reading), static_cast<u8>(loading), static_cast<u8>(accelerated)};
    if (g.have_triple && triple[0] == g.triple[0] && triple[1] == g.triple[1] && triple[2] == g.triple[2]) return;
    g.have_triple = true;
    for (int i = 0; i < 3; ++i) g.triple[i] = triple[i];
    // ring_count never wraps back with the ring: it is both the total written and the next
    // sequence number, and the remainder picks the slot. The oldest record is overwritten.
    LoadTransitionRecord& rec = g.ring[g.ring_count % LOAD_TRANSITION_RING];
    rec.frame = static_cast<u32>(frame_counter);
    rec.ticks_ms = host_get_ticks();
    // The counter can reach 0x100000, which does not fit the 16-bit field, so it is held at 0xFFFF
    // instead of being cut to its low bits.
    rec.loading_frames = static_cast<u16>(g.load.loading_frames > 0xFFFF ? 0xFFFF : g.load.loading_frames);
    rec.data_reading = triple[0];
    rec.loading = triple[1];
    rec.accelerated = triple[2];
    ++g.ring_count;
}

void disc_loading() {
    if (!replaying()) cdrom_savestate_boost_tick();
    // Disc activity before the game's entry point does not count as loading.
    const bool loading = game_entry_reached() && (cdrom_load_active() || cdrom_savestate_boost_active());
    if (g.config.load_acceleration && !netplay_session_active() && !selfcheck_replaying()) {
        g.accelerated = frame_load_accel_step(&g.load, loading, g.config.release_frames);
    } else {
        // Clearing the state drops the loading count and the linger, so acceleration cannot carry
        // over when this branch ends.
        g.load = LoadAccelState{};
        g.accelerated = false;
    }
    // Comes after the branch above, so the BIOS skip is accelerated even with load acceleration
    // turned off in the configuration.
    if (bios_hle_boot_skip_active()) g.accelerated = true;
    // Runs last, so that the record holds the final accelerated flag, including the BIOS skip.
    record_transition(cdrom_data_reading() != 0, loading, g.accelerated);
}

// Skipping acts on the guest in this same frame, but does not end it. The caller also uses the
// answer to mute sound and thin out presents.
bool movie_skip() {
    if (!g.config.movie_skip || netplay_session_active() || selfcheck_replaying()) return false;
    const bool skipping = frame_movie_skip_step(&g.movie, mdec_decode_count(), cdrom_xa_stream_active() != 0,
                                                g.config.movie_mdec_alone, g.config.movie_hold_frames);
    if (skipping) frame_movie_skip_apply(g.config);
    return skipping;
}

// Needs g.accelerated from disc_loading and the result of movie_skip, so it must follow both. The
// cadence step decides, and the lines below carry out its actions.
void audio(bool movie_skipping) {
    if (replaying()) return;
    audio_set_frame(static_cast<u32>(frame_counter));
    const AudioCadenceActions a =
        frame_audio_cadence_step(&g.audio, movie_skipping, g.accelerated, g.config.accelerated_audio);
    if (a.fade_out) audio_push_fade_out_block();
    // The fade-in length is set before the flush is requested, the same order as when leaving fast
    // audio below.
    if (a.unmute) {
        audio_set_fade_in(AUDIO_FADE_IN_FRAMES);
        audio_event_record(AUDIO_EV_UNMUTE, AUDIO_FADE_IN_FRAMES, 0);
        audio_request_flush();
    }
    if (a.enter_fast) audio_event_record(AUDIO_EV_MUTE, 0, 2);
    if (a.leave_fast) {
        audio_set_fade_in(AUDIO_FADE_IN_FRAMES);
        audio_event_record(AUDIO_EV_UNMUTE, AUDIO_FADE_IN_FRAMES, 2);
        audio_request_flush();
    }
    g.audio_mode = g.audio.mode;
    // A negative pump means that nothing is pumped this frame; 1 pumps in accelerated mode and 0
    // in normal mode.
    if (a.pump >= 0) audio_pump(a.pump == 1);
}

bool fast_forward_held() {
    HostWindow* window = shell_host().window;
    bool held = false;
    // The keyboard counts only while this window has the focus, or when there is no window. The
    // lock and the gamepad binding work without focus.
    if (!window || host_get_keyboard_focus() == window) {
        u8 state[512];
        keybinds_mask_latched(host_get_keyboard_state(), state);
        held = host_keymap_held(kFastForwardAction, state, host_get_mod_state()) != 0;
    }
    return held || g.ff_locked || hotkey_binding_held(2, g.config.pad_bindings[2]);
}

// Fast forward; true when the frame ends here without a present.
bool fast_forward(bool* held, bool* waited) {
    *held = fast_forward_held();
    if (!*held) {
        // Starting again from 0 makes the first frame of the next press a dropped one: the counter
        // steps to 1, and only 0 presents.
        g.ff_present_counter = 0;
        g.ff_previous = false;
        return false;
    }
    // Fills g.ff_speed from the environment on first use; the toast and the step below read the
    // field directly.
    frame_fast_forward_speed_cached();
    // The caller has already set this flag from loading and movies, so it can only be raised here.
    g.fast_published = true;
    // The toast appears once per press, and not while fast forward is locked on.
    if (!g.ff_previous && !g.ff_locked) {
        char text[32];
        // After the cached read the speed is no longer -2, so a negative value here is the
        // unlimited -1.
        if (g.ff_speed < 0)
            std::snprintf(text, sizeof text, "Fast forward: max");
        else
            std::snprintf(text, sizeof text, "Fast forward: %dx", g.ff_speed);
        osd_show_toast(text, kToastFastForwardMs);
    }
    g.ff_previous = true;
    const FastForwardFrame f = frame_fast_forward_step(g.ff_speed, pacing_period_ms(), &g.ff_present_counter);
    // At unlimited speed the wait is 0, so the frame does not pause here. The caller also skips
    // its normal wait while fast forward is held.
    if (f.wait_ms > 0) {
        pace(f.wait_ms);
        dbg_latency_stamp(1);
        *waited = true;
    }
    return !f.present;
}

}  // namespace

void frame_movie_skip_apply(const FrameConfig& config) {
    if (config.movie_table_address) {
        // The guest's byte selects a 16-bit entry, hence the factor of 2: index 3 writes at the
        // table address plus 6.
        const u32 index = mem_read8(config.movie_index_address);
        mem_host_write16(config.movie_table_address + 2 * index, config.movie_skip_value);
    } else {
        // Without a table, only bit 3 is cleared, which presses Start on port 0. It overwrites the
        // word that pads() set earlier in the frame.
        sio_pad_set_buttons(0, 0xFFF7);
    }
}

// Called once from pads() and possibly again after the pacer wait. Mashed self-check input
// replaces the devices completely and releases the mouse.
void frame_poll_pads() {
    u16 mash = 0;
    if (selfcheck_input_mash(&mash)) {
        input_mouse_release();
        input_apply_button_word(mash);
        return;
    }
    const ControllerBackend backend = input_controller_backend();
    // At most two players are polled here, even when the configuration names three or more.
    const u32 players = g.config.players >= 2 ? 2 : 1;
    for (u32 player = 0; player < players; ++player) {
        PadFrame frame{};
        // A player whose backend gives no frame is passed over, so nothing is recorded for that
        // player.
        if (!mod_input_run_backend(&backend, player, &frame)) continue;
        netplay_apply_pad_frame(player, &frame);
        selfcheck_record_pad(player, frame.buttons, frame.axis[0], frame.axis[1], frame.axis[2], frame.axis[3], frame.type);
        if (player == 0 && netplay_start_bisect_enabled()) {
            const PadFrame* frames[1] = {&frame};
            const int raw = input_start_sample(frames, 0);
            netplay_start_trace("offline", frame.buttons & PAD_BUTTON_START ? 0u : 1u, raw, -1, -1, -1, -1, -1, -1);
        }
    }
}

// Every return goes through end_frame. A frame ended by the menu keys leaves result->skipped at 0,
// while one dropped by headless mode, speed-up, thinning or a failed present sets it to 1.
void shell_frame_step(FrameStepResult* result) {
    // 1. The frame begins.
    *result = FrameStepResult{};
    sched_clear_restore_pending();
    dbg_frame_step();
    ++frame_counter;

    // 2-4. Mouse policy, telemetry, overlay services.
    update_mouse();
    telemetry_frame();
    overlay_capture_service();
    if (const OverlayFrameFn fn = overlay_compiler_frame_fn()) fn();

    // 5. Gamepad buttons that serve as hot keys stay away from the guest.
    pad_hotkey_suppression();

    // 6. Keys, gamepad hot keys and menus.
    if (!shell_headless) {
        update_mouse();
        if (!menu_handle_keys()) {
            // A false return from the menu keys ends the frame before pads, audio and frame
            // callbacks have run.
            end_frame(result, false, false);
            return;
        }
        pad_hotkeys();
        rewind_frame();
        osd_tick(host_get_ticks());
        if (menu_savestate_open()) menu_savestate_loop();
    }

    // 7-8. Pads.
    result->netplay_active = netplay_session_active();
    // Stays -1 throughout this function; the frame hook passes it on to the netplay step.
    result->admit_argument = -1;
    if (!result->netplay_active) pads();

    // 9-10. Rumble; the frame's latency record.
    rumble();
    dbg_latency_frame_begin();

    // 11-14. Disc loading, movie skipping, audio, the fast-frame flag.
    disc_loading();
    // Follows the pads because skipping may overwrite port 0's buttons; an earlier call would have
    // its press replaced by the poll.
    const bool movie_skipping = movie_skip();
    audio(movie_skipping);
    // Assigned and not merely raised, so a fast flag left by the previous frame is cleared. Fast
    // forward may raise it again below.
    g.fast_published = g.accelerated || movie_skipping;
    if (g.accelerated) ++g.accelerated_frames;

    // 15-17. Frame callbacks, window aspect, display geometry.
    shell_run_frame_callbacks();
    frame_window_aspect();
    // While boot is held, geometry is left alone until the game's entry point is reached. It is
    // then invalidated first, so that the update starts fresh.
    if (shell_boot_hold()) {
        if (game_entry_reached()) {
            shell_clear_boot_hold();
            shell_invalidate_display_geometry();
            shell_update_display_geometry();
        }
    } else {
        shell_update_display_geometry();
    }

    // 18. Headless runs never pace or present.
    if (shell_headless) {
        // Headless frames leave only after the pads, audio and frame callbacks, so those still run
        // for them.
        end_frame(result, true, false);
        return;
    }

    // 19-22. Host refresh, fast forward, load acceleration, movie thinning.
    pacing_match_host_refresh(false, false);
    bool ff_held = false, waited = false;
    if (fast_forward(&ff_held, &waited)) {
        end_frame(result, true, false);
        return;
    }
    // Remembers that this frame has already waited, so that a frame which survives the thinning is
    // not delayed by a full period as well.
    bool load_waited = false;
    if (g.accelerated) {
        if (g.config.load_factor >= 2 && pacing_period_ms() > 0) {
            // A 16 ms period with factor 4 waits 4 ms. Below factor 2 there is no wait here, and
            // dropped frames run as fast as the host can.
            pace(pacing_period_ms() / g.config.load_factor);
            dbg_latency_stamp(1);
            load_waited = true;
        }
        g.load_present_counter = (g.load_present_counter + 1) % kPresentOneIn;
        if (g.load_present_counter != 0) {
            end_frame(result, true, false);
            return;
        }
    }
    if (movie_skipping) {
        // Has its own counter, which moves only on frames that fast forward and load acceleration
        // did not already drop.
        g.movie_present_counter = (g.movie_present_counter + 1) % kPresentOneIn;
        if (g.movie_present_counter != 0) {
            end_frame(result, true, false);
            return;
        }
    }

    // 23-24. The pacer wait and the late input poll (no netplay session and
    // no self-check replay in this build's frames).
    if (!netplay_session_active() && !selfcheck_replaying()) {
        // At most one wait per frame: any shorter wait above, or held fast forward, replaces the
        // full period.
        if (!ff_held && !load_waited && !waited && pacing_enabled()) pace(pacing_period_ms());
        dbg_latency_stamp(1);
        // Polling again after the wait gives the guest newer input than the poll made before it.
        // It is left out for self-check recordings, since frame_poll_pads also records and would
        // do so twice in a frame.
        if (g.config.low_latency_input && !selfcheck_recorded()) {
            host_update_gamepads();
            // With the mouse hold enabled, the full menu key handling runs again and may end the
            // frame; otherwise a plain event pump is enough.
            if (input_mouse_hold_enabled()) {
                update_mouse();
                if (!menu_handle_keys()) {
                    end_frame(result, false, false);
                    return;
                }
                if (menu_savestate_open()) menu_savestate_loop();
                update_mouse();
            } else {
                host_pump_events();
            }
            frame_poll_pads();
            // Holds are applied again because the second poll has just replaced the pad state.
            frame_hold_pads();
            dbg_latency_stamp_input();
        }
    }

    // 25-26. The movie settle countdown; the present.
    if (gpu_fmv_settle_tick()) {
        end_frame(result, true, false);
        return;
    }
    const bool presented = present_frame();
    // Counts successful presents only; a false return is reported to the hook as a skipped frame.
    if (presented) ++g.presented_frames;
    end_frame(result, !presented, presented);
}

// ---- State for the rest of the shell ------------------------------------------

void frame_configure(const FrameConfig& config) { g.config = config; }
const FrameConfig& frame_config() { return g.config; }

int frame_audio_mode() { return g.audio_mode; }
void frame_set_audio_mode(int mode) { g.audio_mode = mode; }
bool frame_rewind_on() { return g.rewind_on; }
void frame_set_rewind_on(bool on) { g.rewind_on = on; }
bool frame_fast_published() { return g.fast_published; }
bool frame_fast_forward_locked() { return g.ff_locked; }
s32 frame_fast_forward_speed_cached() {
    // -2 marks a speed not read yet. A later change to the variable has no effect until
    // frame_reset_for_tests restores -2.
    if (g.ff_speed == -2) g.ff_speed = frame_fast_forward_speed(std::getenv("PSX_FAST_FORWARD_SPEED"));
    return g.ff_speed;
}
void frame_set_fast_forward_locked(bool on) { g.ff_locked = on; }
u32 frame_rumble_counter() { return g.rumble_counter; }
u64 frame_accelerated_frames() { return g.accelerated_frames; }
u64 frame_presented_frames() { return g.presented_frames; }
// An action outside 0 to 3 gives 0 instead of reading past the array.
s32 frame_pad_binding(int action) { return action >= 0 && action < 4 ? g.config.pad_bindings[static_cast<size_t>(action)] : 0; }
PresentPacer* frame_present_pacer() { return &g_pacer; }

// Clears what belongs to the guest's current run: audio, load, movie and present cadence. The
// configuration, the fast forward lock, the totals and the transition ring are kept.
void frame_reset_run_state() {
    g.audio_mode = FRAME_AUDIO_NORMAL;
    g.audio = AudioCadenceState{};
    g.load = LoadAccelState{};
    g.movie = MovieSkipState{};
    g.accelerated = g.fast_published = false;
    g.ff_previous = false;
    g.ff_present_counter = g.load_present_counter = g.movie_present_counter = 0;
    audio_set_fade_in(0);
}

void frame_reset_for_tests() {
    // Destroying and rebuilding in place returns every field to its initializer, including those
    // that frame_reset_run_state keeps, while the object's address stays the same.
    g.~FrameState();
    new (&g) FrameState();
    g_pacer = PresentPacer{};
    frame_counter = 0;
}

u64 frame_load_transition_count() { return g.ring_count; }

bool frame_load_transition(u64 seq, LoadTransitionRecord* out) {
    // Only the newest LOAD_TRANSITION_RING records can be read. With five more than that written,
    // sequence 5 is the oldest accepted; 4 is refused because its slot has been reused.
    if (!out || seq >= g.ring_count || g.ring_count - seq > LOAD_TRANSITION_RING) return false;
    *out = g.ring[seq % LOAD_TRANSITION_RING];
    return true;
}
