// The netplay facade's admission step, which holds a frame until every
// peer's input is in, and the gamepad hot-key bindings (see netplay.h). The
// admission step runs only in a session, which this build never has; it is
// written against the library's entry points all the same.
#include "shell/netplay/netplay.h"

#include "config/env_switch.h"
#include "core/cpu/run_loop.h"
#include "input/gamepad_slots.h"
#include "input/pad_frame.h"
#include "platform/host_input.h"
#include "platform/time.h"
#include "shell/frame/frame.h"
#include "shell/netplay/netplay_internal.h"
#include "shell/osd/osd.h"
#include "shell/shell_service.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace {

// Holds the caller inside netplay_admit_step until the library admits the next frame, a quit is
// requested, or a failure ends the process through netplay_stop. Each pass of its loop checks
// failures and time limits first, then hands over local input, asks for admission, and only then
// routes events and redraws. What must outlast one call, such as the cached limit and the
// once-only desync report, lives in g until netplay_admit_reset. The hot-key test at the end is
// separate: it reads player 1's gamepad and keeps no state.
constexpr u64 kBootMismatchMs = 3000;
constexpr u64 kBarrierOrLinkLimitMs = 90000;
constexpr u64 kWaitLineMs = 2000;
constexpr u32 kDesyncPauseMs = 16;
constexpr s64 kDefaultAdmitLimitMs = 20000;
constexpr s32 kKeyEscape = 0x1B;

constexpr int kBackButton = HOST_GAMEPAD_BUTTON_BACK;
constexpr s16 kAxisPush = 16000;

struct AdmitState {
    s64 admit_limit_ms = -1;  // PSX_NET_ADMIT_STALL_MS, read once
    u64 last_admit_ns = 0;    // end of the previous admission
    u64 host_between_ns = 0;  // PSX_NETPLAY_TIMING: host time spent between admissions
    bool desync_reported = false;
};
AdmitState g;

const EnvFlag g_timing{"PSX_NETPLAY_TIMING", EnvRule::OnUnlessEmptyOrLeadingZero};

// A negative cached value means the variable is still unread. Values outside 2000 to 600000 fall
// back to the default rather than being clamped, so 1500 gives 20000. Later changes to the
// variable count only after a reset.
s64 admit_limit_ms() {
    if (g.admit_limit_ms < 0) {
        const s64 v = env_int("PSX_NET_ADMIT_STALL_MS", kDefaultAdmitLimitMs);
        g.admit_limit_ms = v >= 2000 && v <= 600000 ? v : kDefaultAdmitLimitMs;
    }
    return g.admit_limit_ms;
}

// This peer's pad for the library: the given word, or, for a negative word,
// the local read of player 1 with player 2 as the fallback.
PadFrame local_pad_frame(s32 pad_word) {
    PadFrame frame = pad_frame_neutral();
    // Only the low 16 bits of a given word are kept. The frame starts neutral, so the fields not
    // set here hold neutral values.
    if (pad_word >= 0) {
        frame.buttons = static_cast<u16>(pad_word);
        frame.valid = 1;
    } else if (!input_read_player_pad_raw(0, &frame)) {
        input_read_player_pad_raw(1, &frame);
    }
    return frame;
}

// `line` is a printf format that must take %u, %s and %d in that order. The function can promise
// not to return because netplay_stop ends in std::exit.
[[noreturn]] void end_match(const char* line, const char* stall, s32 lead, const char* reason) {
    std::fprintf(stderr, line, netplay_sim_frame(), stall, lead);
    netplay_stop(reason);
}

// The window's events while waiting: a close ends the match, and so does
// Escape while a state barrier holds the peers.
void route_waiting_events() {
    host_pump_events();
    HostEvent e;
    while (host_poll_event(&e)) {
        if (e.type == HostEventType::Quit) netplay_stop("sdl_window_close");
        // Escape without a pending barrier is taken off the queue and has no effect.
        if (e.type == HostEventType::KeyDown && e.key.key == kKeyEscape && netplay_state_barrier_pending())
            netplay_stop("netplay_barrier_escape");
    }
}

}  // namespace

void netplay_admit_reset() { g = AdmitState{}; }

void netplay_admit_step(s32 pad_word) {
    if (!netplay_session_active()) return;
    host_pump_events();
    host_flush_mouse_motion();
    const u64 entered = psx_host_ms();
    if (g_timing.on()) {
        const u64 now_ns = psx_monotonic_ns();
        // The first admission after a reset has no earlier end to measure from, so it adds
        // nothing.
        if (g.last_admit_ns) g.host_between_ns += now_ns - g.last_admit_ns;
    }
    // Zero means no stall is running. The wait-line clock starts at entry, so a wait shorter than
    // two seconds logs nothing.
    u64 stall_began = 0;
    u64 last_wait_line = entered;
    for (;;) {
        const u64 now = psx_host_ms();
        const bool link = netplay_link_up();
        const char* stall = "-";
        s32 lead = 0;
        if (link) {
            const char* text = netplay_stall_text(&lead);
            if (text && *text) {
                stall = text;
                if (!stall_began) stall_began = now;
            } else {
                // An empty stall text clears the clock, so only an unbroken stall counts toward
                // the limit. While the link is down this branch is not reached and the clock keeps
                // its value.
                stall_began = 0;
            }
        }
        // netplay_stop changes this reason to the boot mismatch when one has been noted, so the
        // order of this check and the next does not hide the cause.
        if (netplay_peer_lost()) netplay_stop("netplay_peer_disconnect");
        // The test now >= since keeps the unsigned subtraction from wrapping. With since at 10000,
        // the match goes on at 12999 and ends at 13000.
        if (const u64 since = rb_boot_mismatch_since(); since && now >= since && now - since >= kBootMismatchMs) {
            std::fprintf(stderr, "kelvane: netplay boot digest mismatch held %u ms — returning to lobby\n",
                         static_cast<u32>(now - since));
            netplay_stop("netplay_boot_mismatch");
        }
        if (netplay_load_failed()) netplay_stop("netplay_load_failed");
        const u64 waited = now - entered;
        // `waited` counts from entry to this call, so each admission gets a fresh 90 seconds. The
        // barrier is tested before the link: if both hold, the match ends as a load stall.
        if (waited >= kBarrierOrLinkLimitMs && netplay_state_barrier_pending())
            end_match("kelvane: netplay state barrier timeout sim=%u stall=%s lead=%d — returning to lobby\n", stall,
                      lead, "netplay_load_stall");
        if (waited >= kBarrierOrLinkLimitMs && !link)
            end_match("kelvane: netplay link stall timeout sim=%u stall=%s lead=%d — returning to lobby\n", stall,
                      lead, "netplay_link_stall");
        // The comparison is strict: with the default limit, a stall begun at 5000 is tolerated at
        // 25000 and ends the match at 25001.
        if (stall_began && now - stall_began > static_cast<u64>(admit_limit_ms()))
            end_match("kelvane: netplay admit stall timeout sim=%u stall=%s lead=%d — returning to lobby\n", stall,
                      lead, "netplay_admit_stall");
        if (now - last_wait_line >= kWaitLineMs) {
            last_wait_line = now;
            std::fprintf(stderr, "kelvane: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n",
                         netplay_sim_frame(), stall, lead, static_cast<unsigned long long>(waited),
                         link ? "" : ", linking");
            if (!link) {
                char text[128];
                netplay_link_text(text, sizeof text);
                std::fprintf(stderr, "kelvane: netplay link not up: %s\n", text);
            }
        }
        u32 tick = 0, local = 0, remote = 0;
        // A desync skips both input and admission, yet `continue` returns to the checks above, so
        // the time limits still apply. The sleep keeps the loop from spinning, and the flag limits
        // the message to one until a reset.
        if (netplay_input_desync(&tick, &local, &remote)) {
            if (!g.desync_reported) {
                g.desync_reported = true;
                std::printf("kelvane: netplay INPUT desync tick=%u local=%08x remote=%08x — stalled\n", tick, local,
                            remote);
                std::fflush(stdout);
            }
            psx_sleep_ms(kDesyncPauseMs);
            continue;
        }
        // Input goes in only when the library asks for it. With a negative pad_word the pad is
        // read afresh for each request.
        if (netplay_input_needed()) {
            const PadFrame frame = local_pad_frame(pad_word);
            netplay_submit_local_input(frame);
            if (start_bisect_spin())
                netplay_start_trace("spin", netplay_sim_frame(), -1, -1, -1, (frame.buttons & PAD_BUTTON_START) == 0,
                                    0, 0, 0);
        }
        // Admission is tested before events and redrawing, so a frame admitted on the first pass
        // does not present a stall image.
        if (netplay_frame_admitted()) break;
        route_waiting_events();
        if (!start_bisect_no_gc_update()) host_update_gamepads();
        netplay_stall_present();
        // A quit request leaves the loop without an admission. The function returns nothing, so
        // the caller has to look at the quit request itself.
        if (sched_quit_requested()) break;
    }
    if (g_timing.on()) g.last_admit_ns = psx_monotonic_ns();
}

// Codes 1 up to the button count name one button and 100 to 111 an axis direction, both with Back
// held. Codes above 1000 carry a button mask. Zero is unbound, and other values are never held.
bool hotkey_binding_held(int slot, int code) {
    if (code == 0) return false;
    const InputPlayerSlot* player = input_player_slot(0);
    HostGamepad* pad = player ? player->gamepad : nullptr;
    if (!pad) return false;
    const bool back = host_get_gamepad_button(pad, kBackButton);
    if (code < 1000) {
        if (!back) return false;
        if (code >= 1 && code <= HOST_GAMEPAD_BUTTON_COUNT) return host_get_gamepad_button(pad, code - 1);
        if (code >= 100 && code <= 111) {
            const s16 value = host_get_gamepad_axis(pad, (code - 100) / 2);
            // Even codes are the negative direction and odd ones the positive: 102 is axis 1 below
            // -16000, 103 is axis 1 above 16000.
            return (code & 1) ? value > kAxisPush : value < -kAxisPush;
        }
        return false;
    }
    // Code 1005 gives mask 5, buttons 0 and 2. A mask with bits past the last button is refused.
    const u32 mask = static_cast<u32>(code - 1000);
    if (mask == 0 || (mask >> HOST_GAMEPAD_BUTTON_COUNT) != 0) return false;
    for (int b = 0; b < HOST_GAMEPAD_BUTTON_COUNT; ++b)
        if ((mask >> b & 1) && !host_get_gamepad_button(pad, b)) return false;
    // Several buttons together need no Back, but a single one does unless its slot is in the
    // shortcut mask.
    if (std::popcount(mask) > 1 || back) return true;
    // The range test keeps the shift within the 32 bits of the mask. Slot 0 must also have rewind
    // on and not blocked.
    const bool shortcut = slot >= 0 && slot < 32 && (shell_pad_shortcut_mask() >> slot & 1);
    return shortcut && (slot != 0 || (frame_rewind_on() && !rewind_title_blocked()));
}
