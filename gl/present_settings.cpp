// The present stage's settings, its two ring logs (VRAM coherence and
// present), the scale report and the aspect narrowing of wide windows.
#include "gl/gl_backend.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_peek.h"
#include "gl/gl_renderer.h"
#include "gl/hd_textures.h"
#include "gl/present_internal.h"
#include "gl/present_stage.h"
#include "shell/frame.h"
#include "shell/host_state.h"
#include "shell/netplay_profile.h"

#include <algorithm>
#include <cmath>
#include <numeric>

// Holds the values that the present stage reads, and answers questions about scale and window
// width from them and from the renderer's state. Setters bring bad input into range before storing
// it, so getters return the stored value as it is. The two logs are rings addressed by a running
// count, which lets a reader ask for an entry by its absolute index and learn when it has been
// overwritten. Nothing here takes a lock.
PresentSettings gl_present_settings;

namespace {

VramCoherenceEvent g_coherence[kCoherenceLogSize];
u64 g_coherence_count = 0;
PresentLogEntry g_present_log[kPresentLogSize];
u64 g_present_count = 0;

// Saturates instead of wrapping, so a coordinate of 40000 is logged as 32767 and not as a negative
// number.
s16 s16c(int v) { return static_cast<s16>(std::clamp(v, -32768, 32767)); }

}  // namespace

// ---- Settings ----------------------------------------------------------------

int post_aa(int mode) {
    // An unknown mode turns the setting to 0, and the result is 1 either way; set_fmv_filter
    // instead keeps its old mode.
    gl_present_settings.post_aa = mode >= 0 && mode < 3 ? static_cast<u32>(mode) : 0u;
    return 1;
}
u32 post_aa_mode() { return gl_present_settings.post_aa; }
u32 get_post_aa() { return gl_present_settings.post_aa; }
u64 post_aa_stats() { return gl_present_settings.fxaa_passes; }
double post_aa_gpu_time() { return 0.0; }

int fmv_chroma(int on) {
    gl_present_settings.fmv_chroma = on != 0;
    return gl_present_settings.fmv_chroma;
}
int get_fmv_chroma() { return gl_present_settings.fmv_chroma; }
u64 fmv_chroma_stats() { return gl_present_settings.chroma_frames; }

void present_d24(int on) { gl_present_settings.d24 = on != 0; }
int present_d24_mark() { return gl_present_settings.d24; }

void set_fmv_filter(int mode) {
    if (mode >= 0 && mode <= 3) gl_present_settings.fmv_filter = static_cast<u32>(mode);
}
u32 get_fmv_filter() { return gl_present_settings.fmv_filter; }

int set_display_aspect(int num, int den) {
    // Both parts must be positive, otherwise the pair falls back to 4:3 as a whole. Only the
    // numerator is returned.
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
    // Values this close to neutral become exactly 1, so 1.004 is stored as 1.0. The equality test
    // below then sees no change and spares the forced full presents.
    if (std::fabs(gamma - 1.0f) <= 0.005f) gamma = 1.0f;
    if (gamma == gl_present_settings.gamma) return;
    gl_present_settings.gamma = gamma;
    present_force_full(2);
}
float get_post_gamma() { return gl_present_settings.gamma; }

int gl_vram_readable() {
    // With software authority under netplay, the answer is yes only if a profile is active and
    // allows enhancements; CPU-authoritative HD mode refuses before that is asked.
    if (!gl_renderer_active || gl_hd_cpu_authoritative()) return 0;
    if (!shell_host().netplay_sw_authority) return 1;
    return netplay_profile_active() && netplay_profile_allows_enhancements() ? 1 : 0;
}

// ---- Aspect narrowing ----------------------------------------------------------

int gl_hires_window_aspect_for(s32 limit, s32 scale, int width, int* num, int* den) {
    if (limit <= 0) return 0;
    const s32 s = std::max(scale, 1);
    // The widest native width whose scaled size stays within the limit. At limit 4096, scale 8
    // gives 512; scale 10 would need 5120 for 512 pixels, so fit drops to 1.
    const s64 fit = static_cast<s64>(s) * 512 > limit ? 1 : limit / s;
    if (!num || !den || width <= 0) return 0;
    s64 need = width;
    const s64 n = *num, d = *den;
    // Widens a 4:3 width to the asked aspect, rounding each side to the nearest pixel. Width 384
    // at 21:9 gains 144 a side and needs 672.
    if (n > 0 && d > 0 && 3 * n > 4 * d) need = width + 2 * ((width * (3 * n - 4 * d) + 4 * d) / (8 * d));
    if (need <= fit) return 0;
    if (width < fit - 1) {
        // Finds the aspect that just fits; the spare pixel covers the rounding of the two sides.
        // With fit 512 and width 384, 2044:1152 reduces to 511:288, which widens to exactly 512.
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
    // The dynamic resolution ceiling counts too, so the aspect still fits if the scale rises to
    // it.
    const s32 level = dyn.enabled ? dyn.ceiling : 0;
    return gl_hires_window_aspect_for(gl_r.gl_max_dim, std::max(gl_state.scale, level), width, num, den);
}

// ---- Logs ------------------------------------------------------------------------

void coh_append(u8 kind, int x0, int y0, int x1, int y1) {
    // Masking picks the ring place only because the log size is a power of two.
    VramCoherenceEvent& e = g_coherence[g_coherence_count & (kCoherenceLogSize - 1)];
    e = {static_cast<u32>(frame_counter), kind, s16c(x0), s16c(y0), s16c(x1), s16c(y1)};
    ++g_coherence_count;
}
u64 coh_total() { return g_coherence_count; }
int coh_get(u64 index, VramCoherenceEvent* out) {
    // The index is absolute. Testing it against the count first keeps the unsigned subtraction
    // from wrapping; the last test refuses entries already overwritten.
    if (!out || index >= g_coherence_count || g_coherence_count - index > kCoherenceLogSize) return 0;
    *out = g_coherence[index & (kCoherenceLogSize - 1)];
    return 1;
}

void pres_append(const PresentLogEntry& entry) {
    g_present_log[g_present_count & (kPresentLogSize - 1)] = entry;
    ++g_present_count;
}
u64 pres_total() { return g_present_count; }
int pres_get(u64 index, PresentLogEntry* out) {
    if (!out || index >= g_present_count || g_present_count - index > kPresentLogSize) return 0;
    *out = g_present_log[index & (kPresentLogSize - 1)];
    return 1;
}

void present_logs_reset() {
    // Old entries stay in the arrays but cannot be read, since every index is now past the count.
    g_coherence_count = 0;
    g_present_count = 0;
}

// ---- Scale report ------------------------------------------------------------------

s32 scale_info_max_scale(s32 limit, u64 budget) {
    // A known size limit decides alone: 16384 gives 32, 1024 gives 2, anything smaller 1. The
    // budget matters only without one.
    if (limit > 0) return limit >= 1024 ? std::min(limit / 512, 32) : 1;
    constexpr u64 kMiB = 1024ull * 1024ull;
    if (budget == 0 || budget >= 4096 * kMiB) return 32;
    s32 level = 1;
    // A level costs 4 MiB times its square, so 1024 MiB allows 16. Below 4 MiB no level passes and
    // 1 remains.
    for (s32 l = 32; l >= 1; --l)
        if (static_cast<u64>(l) * l * 4 * kMiB <= budget) {
            level = l;
            break;
        }
    return level;
}

int scale_info(ScaleInfo* out) {
    if (!out) return 0;
    const bool on = gl_renderer_active != 0;
    *out = ScaleInfo{};
    out->requested_scale = gl_r.configured_scale;
    out->effective_scale = on ? gl_state.scale : 0;
    out->max_scale = scale_info_max_scale(gl_r.gl_max_dim, gl_r.gl_vram_budget);
    out->gpu_size_limit = gl_r.gl_max_dim;
    out->clamp_reasons = gl_r.gl_clamp_reason;
    out->alloc_retries = gl_r.gl_alloc_retries;
    out->vram_budget_mib = static_cast<s32>(gl_r.gl_vram_budget / (1024ull * 1024ull));
    out->surface_width = on ? gl_r.target_scale * 1024 : 0;
    out->surface_height = on ? gl_r.target_scale * 512 : 0;
    present_drawable_size(&out->drawable_width, &out->drawable_height);
    out->current_scale = on ? gl_state.scale : 0;
    out->hires_window_mode = gl_r.gl_hires_window;
    DynresStats dyn;
    dynres_stats(&dyn);
    out->dynres_max_level = on ? dyn.ceiling : 0;
    // The result says whether the renderer is active; the report is filled in either way, with the
    // live sizes and scales at 0 when it is not.
    return on ? 1 : 0;
}

int read_display_hires(int x, int y, int w, int h, u32* out, int capacity, s32* out_w, s32* out_h) {
    // Bytes per output row: 4 for each pixel at the target scale.
    const int pitch = w * std::max(gl_r.target_scale, 1) * 4;
    return gl_read_hires_rect(x, y, w, h, out, pitch, capacity, out_w, out_h);
}
