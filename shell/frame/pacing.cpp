// Presentation pacing and refresh: the guest's frame period by video
// standard, the match against the host panel's refresh, the swap interval and
// cadence that follow from it, and the 60 FPS smoothing of the CPU picture.
#include "shell/frame/pacing.h"

#include "core/cpu/vblank.h"
#include "diag/shell_diag.h"
#include "gl/gl_renderer.h"
#include "gl/present/present.h"
#include "platform/host_window.h"
#include "shell/host/host_state.h"
#include "shell/netplay/netplay.h"
#include "shell/present/present.h"
#include "shell/shell_service.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Decides how long a presented frame lasts and whether driver vsync may run. A change of the
// guest's video standard sets the guest period; matching the panel then puts the panel's own
// period in its place when the two rates are close, and pushes the swap interval that follows. The
// smoothing filter stands apart: it keeps the last picture and averages a new one with it after a
// repeat. The periods and the vsync mode are in the shared shell values, the rest in one unlocked
// state here.
constexpr double kNtscPeriodMs = 1000.0 / 59.94;
constexpr double kPalPeriodMs = 20.0;
constexpr int kVsyncOff = 0;
constexpr int kVsyncVariable = 2;

// History of the smoothing filter. `previous` holds the last picture as the guest drew it, even
// after a blend, so averages never feed into later averages.
struct SmoothState {
    std::vector<u32> previous;
    int w = 0, h = 0;
    u64 hash = 0;
    bool have_previous = false;
    bool previous_duplicate = false;
    bool logged = false;
};

struct PacingState {
    u32 standard_changes = 0;
    double host_hz = 0.0;
    double max_hz = 0.0;
    HostDisplayId display = 0;
    u64 last_check_ms = 0;  // never 0 once a check was made
    bool vsync_disabled = false;
    bool netplay_presentation = false;
    double pacer_ms = 0.0;
    SmoothState smooth;
};

PacingState g;

ShellPacingValues& values() { return shell_pacing_values(); }

bool blending_on() { return shell_blend_values().on != 0; }

// A positive number in the environment, read on every call (0: none).
double env_positive(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return 0.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Text without a leading number leaves `end` at the start and gives 0; text after the number
    // is ignored, so "60Hz" reads as 60.
    return end != text && v > 0.0 ? v : 0.0;
}

// The host refresh H is within 2 % of the guest's rate.
bool refresh_matches_guest() {
    const double period = values().guest_period_ms;
    if (g.host_hz <= 0.0 || period <= 0.0) return false;
    const double rate = 1000.0 / period;
    // For a 59.94 Hz guest the margin is about 1.2 Hz: a 60 Hz panel matches, a 75 Hz one does
    // not.
    return std::fabs(g.host_hz - rate) <= 0.02 * rate;
}

bool netplay_presenting() { return g.netplay_presentation || netplay_session_active(); }

// Driver vsync may run: a vsync mode that asks for it, not turned off by slow
// presents, no blending or netplay presentation, a paced period and a
// matching panel.
bool driver_vsync_applies() {
    const int mode = values().vsync;
    return mode != kVsyncOff && mode != kVsyncVariable && !g.vsync_disabled && !blending_on() &&
           !netplay_presenting() && values().pacing_period_ms > 0.0 && refresh_matches_guest();
}

void read_host_refresh(HostDisplayId display) {
    // Cleared first, so a failed query leaves the refresh unknown instead of keeping the last
    // panel's.
    g.host_hz = 0.0;
    double max = 0.0;
    HostDisplayMode mode;
    if (host_get_current_display_mode(display, &mode) && mode.refresh_rate > 0.0f) {
        g.host_hz = mode.refresh_rate;
        max = g.host_hz;
        for (const HostDisplayMode& m : host_get_fullscreen_display_modes(display))
            if (m.w == mode.w && m.h == mode.h && m.refresh_rate > max) max = m.refresh_rate;
    }
    // The environment is applied last: it overrides the reported mode and also works when the
    // query failed.
    if (const double hz = env_positive("PSX_HOST_REFRESH_HZ")) g.host_hz = hz;
    if (const double hz = env_positive("PSX_HOST_REFRESH_MAX_HZ")) max = hz;
    // A forced current rate can exceed the listed modes; the maximum is raised so that it is never
    // below it.
    g.max_hz = std::max(max, g.host_hz);
}

// Hashes a sample, not the whole picture: 320x240 is 76800 pixels, so the stride is 18 and 4267
// pixels are read. A change between samples goes unnoticed, so equal hashes alone do not prove
// equal pictures.
u64 smooth_hash(const u32* p, size_t n) {
    const size_t stride = std::max<size_t>(1, n / 4096);
    u64 h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < n; i += stride) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    h ^= n;
    return h * 0x100000001b3ull;
}

// Sums the absolute differences of the three low bytes, from 0 to 765; the top byte is ignored.
u32 channel_diff(u32 a, u32 b) {
    u32 d = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int x = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        d += static_cast<u32>(x < 0 ? -x : x);
    }
    return d;
}

void remember(const u32* p, int w, int h, u64 hash) {
    SmoothState& s = g.smooth;
    s.previous.assign(p, p + static_cast<size_t>(w) * h);
    s.w = w;
    s.h = h;
    s.hash = hash;
    s.have_previous = true;
}

}  // namespace

// Drops the smoothing history only; the panel's refresh, the periods and the disabled-vsync flag
// stay.
void pacing_reset_run_state() { g.smooth = SmoothState{}; }

void pacing_reset_for_tests() {
    g = PacingState{};
    values() = ShellPacingValues{};
}

double pacing_period_ms() { return values().pacing_period_ms; }

void pacing_set_video_standard() {
    const u32 changes = clock_video_standard_changes();
    // The change counter keeps the frame hook cheap: nothing below runs until the guest switches
    // again.
    if (changes == g.standard_changes) return;
    g.standard_changes = changes;
    ShellPacingValues& v = values();
    // A fixed period is kept; the change was noted above, so it is not looked at again.
    if (v.fixed) return;
    const bool pal = clock_is_pal() != 0;
    const double period = pal ? kPalPeriodMs : kNtscPeriodMs;
    if (period == v.guest_period_ms) return;
    v.guest_period_ms = v.pacing_period_ms = period;
    std::printf("kelvane: guest video standard %s: pacing %.2f Hz\n", pal ? "PAL" : "NTSC", 1000.0 / period);
    if (shell_host().window) pacing_match_host_refresh(true, false);
    const ShellBlendValues& b = shell_blend_values();
    // Blending was set up with the old frame rate and has to be given the new one.
    if (b.on && present_gl_active())
        set_interpolation(b.on, g.host_hz, b.rate, 1000.0 / v.pacing_period_ms, b.mode);
}

void pacing_match_host_refresh(bool force_log, bool force) {
    HostWindow* window = shell_host().window;
    if (!window) return;
    const u64 now = host_get_ticks();
    const HostDisplayId display = host_get_display_for_window(window);
    // The test that time has not gone backwards keeps the unsigned subtraction from wrapping. A
    // window moved to another display is checked at once.
    if (!force && g.last_check_ms != 0 && now >= g.last_check_ms && display == g.display &&
        now - g.last_check_ms < 1000)
        return;
    // 0 stands for "never checked", so a check made at tick 0 is stored as 1.
    g.last_check_ms = now ? now : 1;

    const double stored = g.host_hz;
    read_host_refresh(display ? display : host_get_primary_display());
    if (!force_log && display == g.display && std::fabs(g.host_hz - stored) <= 0.05) {
        // Puts the earlier value back, so that small jitter in the reported rate cannot add up to
        // a drift over many checks.
        g.host_hz = stored;
        return;
    }
    g.display = display;
    ShellPacingValues& v = values();
    // Starts again from the guest's period, so a match with an earlier panel does not outlast a
    // move to one that does not match.
    v.pacing_period_ms = v.guest_period_ms;
    const double rate = v.guest_period_ms > 0.0 ? 1000.0 / v.guest_period_ms : 0.0;
    if (refresh_matches_guest()) {
        // An NTSC guest on a 60 Hz panel goes from 16.6834 to 16.6667 ms a frame, in step with the
        // panel.
        v.pacing_period_ms = 1000.0 / g.host_hz;
        std::printf("kelvane: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", g.host_hz,
                    v.pacing_period_ms);
    } else if (g.host_hz > 0.0) {
        std::printf("kelvane: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n", g.host_hz,
                    rate);
    } else {
        std::printf("kelvane: host refresh unknown; keeping %.2f Hz pacing\n", rate);
    }
    // Comes last because the interval depends on the refresh and period just set.
    present_apply_swap_interval();
}

bool pacing_enabled() {
    // Blending paces its own presents (it answers 0 while off or held).
    if (present_gl_active() && present_blend_allowed()) return false;
    return values().pacing_period_ms > 0.0;
}

double pacing_host_refresh_hz() { return g.host_hz; }
double pacing_max_host_refresh_hz() { return g.max_hz; }
int pacing_vsync_mode() { return values().vsync; }
void pacing_add_pacer_ms(double ms) { g.pacer_ms += ms; }
void pacing_reset_readout() { g.pacer_ms = 0.0; }

int present_vsync_interval() { return driver_vsync_applies() ? values().vsync : 0; }

void present_apply_swap_interval() {
    const int interval = present_vsync_interval();
    ShellHost& host = shell_host();
    if (present_gl_active()) set_swap_interval(interval);
    // The 2D renderer is only told on or off, so any nonzero interval becomes 1.
    if (host.renderer2d) host_set_render_vsync(host.renderer2d, interval ? 1 : 0);
    dbg_latency_set_present_mode(interval);
}

void present_set_cadence() {
    const ShellPacingValues& v = values();
    if (driver_vsync_applies()) {
        std::printf("kelvane: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                    g.host_hz, v.pacing_period_ms);
    } else if (v.pacing_period_ms <= 0.0) {
        std::printf("kelvane: present cadence: uncapped (no pacer, no vsync)\n");
    } else if (v.vsync == kVsyncOff || blending_on() || g.netplay_presentation) {
        std::printf("kelvane: present cadence: wall-clock pacer (%.4f ms/frame)\n", v.pacing_period_ms);
    } else if (g.host_hz > 0.0) {
        std::printf("kelvane: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
                    v.pacing_period_ms, g.host_hz);
    } else {
        std::printf("kelvane: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh "
                    "unknown)\n",
                    v.pacing_period_ms);
    }
}

bool present_vsync_matches_guest() {
    // Bit 1 alone (variable refresh) or no bit at all never asks for vsync.
    if ((values().vsync & ~2) == 0) return false;
    // The same conditions as driver_vsync_applies: 0 and 2 are exactly the modes the mask above
    // turns into 0. A condition added to one belongs in the other.
    return !g.vsync_disabled && values().pacing_period_ms > 0.0 && !blending_on() && !netplay_presenting() &&
           refresh_matches_guest();
}

bool present_vsync_disabled() { return g.vsync_disabled; }
// Sets the flag only; the presenters keep their interval until present_apply_swap_interval runs.
void present_disable_vsync() { g.vsync_disabled = true; }

// Smooths a game that shows each picture twice. For A A B B, the second A is noted as a repeat,
// the first B is rewritten as the average of A and B, and the second B equals the stored B and is
// shown as it is: A, A, (A+B)/2, B.
void pacing_smooth_60fps(u32* p, int width, int height, bool enabled) {
    SmoothState& s = g.smooth;
    if (!enabled || !p || !shell_smooth_60fps() || width <= 0 || height <= 0) {
        s.have_previous = false;
        return;
    }
    const size_t n = static_cast<size_t>(width) * height;
    const u64 hash = smooth_hash(p, n);
    if (!s.have_previous || s.w != width || s.h != height) {
        remember(p, width, height, hash);
        return;
    }
    // The hash rules out most changed pictures cheaply; the full compare settles the rest.
    if (hash == s.hash && std::memcmp(p, s.previous.data(), n * 4) == 0) {
        s.previous_duplicate = true;
        return;
    }
    // Two different pictures in a row mean the guest is already drawing at full rate, so nothing
    // is blended.
    if (!s.previous_duplicate) {
        remember(p, width, height, hash);
        return;
    }
    const size_t stride = std::max<size_t>(1, n / 4096);
    u64 sum = 0, samples = 0, large = 0;
    for (size_t i = 0; i < n; i += stride) {
        const u32 d = channel_diff(p[i], s.previous[i]);
        sum += d;
        large += d > 320;
        ++samples;
    }
    s.previous_duplicate = false;
    // Set here because the blend loop below replaces the stored pixels itself, without remember().
    s.hash = hash;
    // Treats the change as a cut and shows it unblended: of 4000 samples, over 3000 must differ by
    // more than 320 and the average must exceed 360.
    if (large * 4 > samples * 3 && sum > samples * 360) {
        remember(p, width, height, hash);
        return;
    }
    if (!s.logged) {
        s.logged = true;
        std::printf("kelvane: 60 FPS smoothing active (guest timing preserved)\n");
    }
    for (size_t i = 0; i < n; ++i) {
        const u32 now = p[i], old = s.previous[i];
        // The unblended pixel is stored before p[i] is overwritten, or the next repeat would not
        // be recognised.
        s.previous[i] = now;
        // Halving before adding keeps a channel within 127 + 127 = 254, so nothing carries into
        // its neighbour; the mask removes the bit shifted in from the channel above. Alpha is
        // forced opaque.
        p[i] = 0xFF000000u | (((now >> 1) & 0x7F7F7Fu) + ((old >> 1) & 0x7F7F7Fu));
    }
}

bool pacing_netplay_presentation() { return g.netplay_presentation; }
void pacing_set_netplay_presentation(bool on) { g.netplay_presentation = on; }
