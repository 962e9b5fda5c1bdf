// The present stage's settings, its two ring logs (VRAM coherence and
// present), the scale report and the aspect narrowing of wide windows.
#include "gl/gl_backend.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/hd_textures.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_stage.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/netplay/netplay_profile.h"

#include <algorithm>
#include <cmath>
#include <numeric>

PresentSettings gl_present_settings;

namespace {

CohRecord g_coherence[kCoherenceLogSize];
// Entries ever appended, not entries held: the count is the next index, and its low bits pick the
// ring slot, which needs a power-of-two size.
u64 g_coherence_count = 0;
PresentLogEntry g_present_log[kPresentLogSize];
u64 g_present_count = 0;

}  // namespace

// ---- Settings ----------------------------------------------------------------

u64 fmv_chroma_stats() { return gl_present_settings.chroma_frames; }

void present_d24(int on) { gl_present_settings.d24 = on != 0; }
int present_d24_mark() { return gl_present_settings.d24; }

void set_fmv_filter(int mode) {
    // A mode outside 0 to 3 leaves the current filter in place.
    if (mode >= 0 && mode <= 3) gl_present_settings.fmv_filter = static_cast<u32>(mode);
}
u32 get_fmv_filter() { return gl_present_settings.fmv_filter; }

int set_display_aspect(int num, int den) {
    // Both terms must be positive, so readers can divide by either; anything else selects 4:3.
    if (num > 0 && den > 0) {
        gl_present_settings.aspect_num = num;
        gl_present_settings.aspect_den = den;
    } else {
        gl_present_settings.aspect_num = 4;
        gl_present_settings.aspect_den = 3;
    }
    return gl_present_settings.aspect_num;
}
void present_display_aspect(int* num, int* den) {
    if (num) *num = gl_present_settings.aspect_num;
    if (den) *den = gl_present_settings.aspect_den;
}

int set_scanlines(int on, float strength) {
    gl_present_settings.scanlines = on != 0;
    if (!(strength >= 0.0f)) strength = 0.0f;  // NaN too
    gl_present_settings.scanline_strength = std::min(strength, 1.0f);
    return gl_present_settings.scanlines;
}
int get_scanlines(float* strength) {
    if (strength) *strength = gl_present_settings.scanline_strength;
    return gl_present_settings.scanlines;
}

void set_post_gamma(float gamma) {
    if (!std::isfinite(gamma)) gamma = 1.0f;
    gamma = std::clamp(gamma, 0.5f, 3.0f);
    // Values within 0.005 of 1 become exactly 1, so a near-neutral setting compares equal to
    // neutral in the test below and forces no redraw.
    if (std::fabs(gamma - 1.0f) <= 0.005f) gamma = 1.0f;
    if (gamma == gl_present_settings.gamma) return;
    gl_present_settings.gamma = gamma;
    present_force_full(2);
}
float get_post_gamma() { return gl_present_settings.gamma; }

int gl_vram_readable() {
    if (!gl_renderer_active || gl_hd_cpu_authoritative()) return 0;
    // Under netplay software authority, reading is allowed only while a profile is active and
    // permits enhancements.
    if (!shell_host().netplay_sw_authority) return 1;
    return netplay_profile_active() && netplay_profile_allows_enhancements() ? 1 : 0;
}

// ---- Aspect narrowing ----------------------------------------------------------

int gl_hires_window_aspect_for(s32 limit, s32 scale, int width, int* num, int* den) {
    if (limit <= 0) return 0;
    const s32 s = std::max(scale, 1);
    // The widest window in unscaled pixels. A limit of 8192 at scale 16 gives 512; at scale 32
    // even 512 columns exceed the limit, so fit drops to 1.
    const s64 fit = static_cast<s64>(s) * 512 > limit ? 1 : limit / s;
    if (!num || !den || width <= 0) return 0;
    s64 need = width;
    const s64 n = *num, d = *den;
    // Aspects wider than 4:3 need extra columns on both sides: width 320 at 16:9 adds 53 per side,
    // so need is 426.
    if (n > 0 && d > 0 && 3 * n > 4 * d) need = width + 2 * ((width * (3 * n - 4 * d) + 4 * d) / (8 * d));
    if (need <= fit) return 0;
    if (width < fit - 1) {
        // The aspect is narrowed until the window just fits. With fit 512, width 400 at 16:9 needs
        // 534 columns; the result is 2044:1200, reduced to 511:300, which needs exactly 512.
        const s64 a = 4 * (fit - 1), b = 3 * static_cast<s64>(width);
        const s64 g = std::gcd(a, b);
        *num = static_cast<int>(a / g);
        *den = static_cast<int>(b / g);
    } else {
        *num = 4;
        *den = 3;
    }
    return 1;
}

int gl_hires_window_aspect(int width, int* num, int* den) {
    if (!gl_renderer_active) return 0;
    DynresStats dyn;
    dynres_stats(&dyn);
    const s32 level = dyn.max_level;
    // The larger of the set scale and the dynamic resolution maximum is used, so the aspect still
    // fits when the level rises.
    return gl_hires_window_aspect_for(gl_r.gl_max_dim, std::max(gl_state.scale, level), width, num, den);
}

// ---- Logs ------------------------------------------------------------------------

void coh_append(u8 kind, int x0, int y0, int x1, int y1) {
    CohRecord& e = g_coherence[g_coherence_count & (kCoherenceLogSize - 1)];
    e = {g_coherence_count, static_cast<u32>(frame_counter), kind, x0, y0, x1, y1};
    ++g_coherence_count;
}
u64 coh_total() { return g_coherence_count; }
int coh_get(u64 index, CohRecord* out) {
    // Only the newest kCoherenceLogSize entries can be read: after 70000 appends, index 4464 is
    // the oldest and 4463 has been overwritten.
    if (!out || index >= g_coherence_count || g_coherence_count - index > kCoherenceLogSize) return 0;
    *out = g_coherence[index & (kCoherenceLogSize - 1)];
    return 1;
}

void pres_append(const PresentLogEntry& entry) {
    PresentLogEntry& e = g_present_log[g_present_count & (kPresentLogSize - 1)];
    e = entry;
    // The caller's seq is replaced, so that an entry's seq matches the index pres_get finds it by.
    e.seq = g_present_count;
    ++g_present_count;
}
u64 pres_total() { return g_present_count; }
int pres_get(u64 index, PresentLogEntry* out) {
    if (!out || index >= g_present_count || g_present_count - index > kPresentLogSize) return 0;
    *out = g_present_log[index & (kPresentLogSize - 1)];
    return 1;
}

void present_logs_reset() {
    // Zeroing the counts is enough, because the readers refuse any index at or above them; the old
    // records stay in memory until overwritten.
    g_coherence_count = 0;
    g_present_count = 0;
}
