// The netplay facade's frame functions that work without a session: held
// pads, the split-view aspect, the stall re-presentation, the catch-up line
// and movie-start detection (see netplay.h).
#include "shell/netplay/netplay.h"

#include "config/env_switch.h"
#include "gl/present/present.h"
#include "gpu/mdec.h"
#include "gpu/ws.h"
#include "input/sio_pad.h"
#include "platform/time.h"
#include "shell/netplay/netplay_internal.h"
#include "shell/frame/pacing.h"
#include "shell/present/present.h"
#include "shell/shell_service.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace {

// Keeps small per-frame decisions for callers: which pad words to force, which aspect to use, when
// to redraw during a stall or report catch-up, and when to black out frames at a movie start. The
// functions do not call one another, but all their memory sits in one FrameState, which
// netplay_frame_reset replaces whole. Two orders matter: the split view must be stored before
// netplay_split_view_aspect uses it, and movie_start_detect sets the blank count that
// movie_blank_take then spends.
struct HeldPads {
    bool read = false;
    int count = 0;  // words read: 0, 1 or 2
    u16 words[2] = {0xFFFF, 0xFFFF};
};

// A start is a rise in recent decoder activity while armed. Starting disarms the detector, and
// only a longer idle spell, a disable or a reset arms it again.
struct MovieDetector {
    bool previous_recent = false;
    bool armed = true;
    int blank_frames = 0;  // frames still to black out after a movie started
};

struct FrameState {
    HeldPads held;
    NetplaySplitView split{};
    u64 last_stall_present_ms = 0;  // never 0 once set
    u64 last_catchup_ms = 0;
    std::optional<u32> last_catchup_sim;
    MovieDetector movie;
};
FrameState g;

constexpr u32 kCatchupQuiet = 24;       // frames behind that need no line
constexpr u64 kCatchupSpacingMs = 150;
constexpr int kMovieBlankFrames = 2;

void read_held_pads() {
    // Marked before parsing, so an unset or unreadable variable is not looked up again on every
    // frame.
    g.held.read = true;
    const std::optional<std::string> raw = env_raw("PSX_HOLD_PADS");
    if (!raw) return;
    unsigned first = 0, second = 0;
    const int n = std::sscanf(raw->c_str(), "%x,%x", &first, &second);
    // "fff7,ffff" yields 2 and "fff7" yields 1. Text without a leading hex number yields 0, and
    // empty text a negative result; both leave the count at 0.
    if (n < 1) return;
    g.held.count = n;
    g.held.words[0] = static_cast<u16>(first);
    g.held.words[1] = static_cast<u16>(second);
    std::printf("kelvane: PSX_HOLD_PADS %d port(s)\n", g.held.count);
    std::fflush(stdout);
}

}  // namespace

void netplay_frame_reset() { g = FrameState{}; }

void frame_hold_pads() {
    if (!g.held.read) read_held_pads();
    if (g.held.count == 0) return;
    sio_pad_set_buttons(0, g.held.words[0]);
    // The second port is marked connected only when two words were given; with one word it is left
    // alone.
    if (g.held.count == 2) {
        sio_pad_set_connected(1, 1);
        sio_pad_set_buttons(1, g.held.words[1]);
    }
}

void netplay_set_split_view(const NetplaySplitView& view) { g.split = view; }

void netplay_split_view_aspect(int enable) {
    // Without a vertical split or an aspect type, only the wide policy is switched off; no aspect
    // is set here.
    if (!enable || !g.split.vertical_split || g.split.aspect_type == 0) {
        gpu_ws_set_native_wide_policy(false, netplay_local_split_side());
        return;
    }
    gpu_ws_set_native_wide_policy(true, netplay_local_split_side());
    switch (g.split.aspect_type) {
    case 1:
        shell_set_fixed_aspect(16, 9);
        break;
    case 2:
        shell_set_fixed_aspect(21, 9);
        break;
    case 3:
        shell_set_fixed_aspect(16, 9);
        shell_set_adaptive_aspect(21, 9);
        break;
    case 4: {
        u32 num = 0, den = 0;
        shell_display_aspect(&num, &den, nullptr);
        // Only a display reported as exactly 21 and 9 keeps 21:9. All other answers, including the
        // initial zeros, give 16:9.
        if (num == 21 && den == 9) shell_set_fixed_aspect(21, 9);
        else shell_set_fixed_aspect(16, 9);
        break;
    }
    default:
        break;
    }
}

void netplay_stall_present() {
    const bool gl = present_gl_active();
    if (gl) present_set_blend_hold(1);
    const double period = pacing_period_ms();
    // The redraw spacing follows the frame period, held between 8 and 33 ms: 16.67 becomes 17, 50
    // becomes 33. The admission loop can call this far more often than that.
    const u64 spacing = static_cast<u64>(std::lround(period < 8.0 ? 8.0 : period > 33.0 ? 33.0 : period));
    const u64 now = psx_host_ms();
    if (g.last_stall_present_ms != 0 && now - g.last_stall_present_ms < spacing) return;
    if (gl) present_hold_last();
    else present_redraw_last_frame();
    // Zero means no redraw yet, so a clock reading of 0 is stored as 1.
    g.last_stall_present_ms = now != 0 ? now : 1;
}

// Returns true when a report is due, at most once per 150 ms and only from 25 frames behind. The
// line itself is printed only if the simulated frame has changed since the last one, so true does
// not imply output.
bool netplay_catchup_report(u32 frontier_remainder) {
    if (frontier_remainder <= kCatchupQuiet) return false;
    const u64 now = psx_host_ms();
    if (g.last_catchup_ms != 0 && now - g.last_catchup_ms < kCatchupSpacingMs) return false;
    g.last_catchup_ms = now != 0 ? now : 1;
    const u32 sim = netplay_sim_frame();
    if (!g.last_catchup_sim || *g.last_catchup_sim != sim) {
        g.last_catchup_sim = sim;
        std::fprintf(stderr, "kelvane: rb catchup frontier_rem=%u sim=%u target=%u present=live\n", frontier_remainder,
                     sim, rb_catchup_target());
    }
    return true;
}

void movie_start_detect(int enabled) {
    MovieDetector& m = g.movie;
    if (!enabled) {
        m = MovieDetector{};
        return;
    }
    const bool recent = mdec_active_within(3) != 0;
    const bool active = mdec_active_within(30) != 0;
    if (!active) {
        // Only silence over the longer window arms the detector. A pause that empties the short
        // window but not the long one therefore does not count as a new movie.
        m.armed = true;
    } else if (recent && m.armed && !m.previous_recent) {
        m.blank_frames = kMovieBlankFrames;
        m.armed = false;
    }
    // Stored last, because the test above needs the value from the previous call to see the rise.
    m.previous_recent = recent;
}

// Each call spends one blank frame: after a movie start it returns true twice, then false.
bool movie_blank_take() {
    if (g.movie.blank_frames <= 0) return false;
    --g.movie.blank_frames;
    return true;
}

void movie_blank_clear(bool disarm) {
    g.movie.blank_frames = 0;
    // Disarming keeps the movie now playing from starting another blackout until the decoder has
    // gone idle.
    if (disarm) g.movie.armed = false;
}
