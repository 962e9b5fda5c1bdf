// Display colour models: a lookup table from 15-bit VRAM colours to 8-bit
// RGB that models a television's phosphors, gamma and black level, built
// once per mode.
#include "config/env_switch.h"
#include "gpu/display.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns 15-bit pixels into 8-bit RGB through a cached table that is built on demand.
// gpu_set_screen_mode only stores the mode and clears valid; the next gpu_screen_colour call sees
// that and runs rebuild, which frees the old table and makes a new one. The builder takes the
// television's primaries through XYZ to the target's primaries and works out 32768 entries in
// advance, so that a lookup is just three byte reads. While table is null, pixels are widened by
// shifts instead. The cached state is one file-level object used without a lock.
struct ScreenColour {
    int mode = 0;
    u8* table = nullptr;
    u8 valid = 0;  // 0: rebuild before the next use
};
ScreenColour screen;

// The position in this array is the mode number that gpu_screen_mode_parse hands back, so the
// order must match the mode tests in fill_model.
constexpr const char* kModeNames[4] = {"raw", "crt", "composite", "trinitron"};

struct Chromaticity {
    double x, y;
};
struct Primaries {
    Chromaticity r, g, b;
};
using Mat3 = double[3][3];

constexpr Chromaticity kWhiteD65{0.3127, 0.329};
constexpr Primaries kTv{{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}};
constexpr Primaries kTrinitron{{0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}};
constexpr Primaries kSrgb{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
constexpr Primaries kDisplayP3{{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}};

// Inverts by cofactors divided by the determinant, so m must not be singular. The nine inputs are
// read before out is written.
void invert(const Mat3 m, Mat3 out) {
    const double a = m[0][0], b = m[0][1], c = m[0][2];
    const double d = m[1][0], e = m[1][1], f = m[1][2];
    const double g = m[2][0], h = m[2][1], i = m[2][2];
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    out[0][0] = A / det;
    out[0][1] = -(b * i - c * h) / det;
    out[0][2] = (b * f - c * e) / det;
    out[1][0] = B / det;
    out[1][1] = (a * i - c * g) / det;
    out[1][2] = -(a * f - c * d) / det;
    out[2][0] = C / det;
    out[2][1] = -(a * h - b * g) / det;
    out[2][2] = (a * e - b * d) / det;
}

// RGB-to-XYZ matrix of a set of primaries with white D65 at Y = 1.
void rgb_to_xyz(const Primaries& p, Mat3 out) {
    const Chromaticity cs[3] = {p.r, p.g, p.b};
    Mat3 m;
    // Each column is one primary's XYZ scaled to Y = 1, that is x/y, 1 and (1-x-y)/y.
    for (int k = 0; k < 3; ++k) {
        m[0][k] = cs[k].x / cs[k].y;
        m[1][k] = 1.0;
        m[2][k] = (1.0 - cs[k].x - cs[k].y) / cs[k].y;
    }
    const double white[3] = {kWhiteD65.x / kWhiteD65.y, 1.0,
                             (1.0 - kWhiteD65.x - kWhiteD65.y) / kWhiteD65.y};
    Mat3 inv;
    invert(m, inv);
    // Scales the columns so that they add up to the white point; RGB (1, 1, 1) then lands exactly
    // on D65.
    for (int k = 0; k < 3; ++k) {
        const double scale = inv[k][0] * white[0] + inv[k][1] * white[1] + inv[k][2] * white[2];
        for (int r = 0; r < 3; ++r) out[r][k] = m[r][k] * scale;
    }
}

// Applies the sRGB curve to a linear value and rounds to nearest: 0.5 becomes about 0.7354, times
// 255 is 187.5, and the result is 188.
u8 encode_srgb(double v) {
    const double e = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    if (e < 0.0) return 0;
    return static_cast<u8>(static_cast<int>(std::min(1.0, e) * 255.0 + 0.5));
}

void fill_identity(u8* table) {
    for (u32 c = 0; c < 32768; ++c) {
        const u32 ch[3] = {c & 31, (c >> 5) & 31, (c >> 10) & 31};
        // Repeating the top bits at the bottom stretches 5 bits over the full range: 31 gives 248
        // | 7 = 255 and 16 gives 128 | 4 = 132.
        for (int k = 0; k < 3; ++k) table[c * 3 + k] = static_cast<u8>(ch[k] << 3 | ch[k] >> 2);
    }
    // Flag 1 marks a table without a colour model, which rebuild throws away.
    table[SCREEN_LUT_BYTES - 1] = 1;
}

void fill_model(u8* table, const ScreenLutParams& params) {
    double gamma, gain, black;
    const Primaries* source = &kTv;
    if (params.mode == 3) {
        source = &kTrinitron;
        gamma = 2.35;
        gain = 0.95;
        black = 0.002;
    } else {
        // A negative strength picks the default, so mode 1 gets gamma 2.4 and mode 2 gets 2.4 +
        // 0.4 * 0.25 = 2.5. Strengths above 1 count as 1, which caps gamma at 2.8. Mode 3 ignores
        // strength.
        const double fallback = params.mode == 1 ? 0.0 : 0.25;
        const double s = params.strength < 0.0 ? fallback : params.strength;
        gamma = 2.4 + 0.4 * std::min(1.0, s);
        gain = params.mode == 1 ? 0.92 : 0.90;
        black = params.mode == 1 ? 0.004 : 0.012;
    }
    Mat3 src, dst, dst_inv, m;
    rgb_to_xyz(*source, src);
    rgb_to_xyz(params.target == 1 ? kDisplayP3 : kSrgb, dst);
    invert(dst, dst_inv);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = dst_inv[r][0] * src[0][c] + dst_inv[r][1] * src[1][c] +
                      dst_inv[r][2] * src[2][c];
    // A channel has just 32 levels, so the power function runs 32 times here and not for every
    // table entry.
    double lin_of[32];
    for (int v = 0; v < 32; ++v)
        lin_of[v] = std::min(1.0, std::pow(static_cast<double>(v) / 31.0, gamma) * gain);
    for (u32 c = 0; c < 32768; ++c) {
        const double lin[3] = {lin_of[c & 31], lin_of[(c >> 5) & 31], lin_of[(c >> 10) & 31]};
        for (int k = 0; k < 3; ++k) {
            const double out = m[k][0] * lin[0] + m[k][1] * lin[1] + m[k][2] * lin[2];
            // The matrix can leave 0..1 for colours outside the target's gamut, hence the clamp.
            // The black level then lifts the bottom and keeps 1 at 1: in mode 1, pixel 0 becomes
            // 0.004 linear and is stored as 13.
            const double v = std::clamp(out, 0.0, 1.0) * (1.0 - black) + black;
            table[c * 3 + k] = encode_srgb(v);
        }
    }
    table[SCREEN_LUT_BYTES - 1] = 0;
}

void rebuild() {
    // Set before the work, so that a mode without a table or a failed allocation is not tried
    // again for each pixel.
    screen.valid = 1;
    gpu_screen_lut_free(screen.table);
    screen.table = nullptr;
    int mode = screen.mode;
    // PSX_SCREEN overrides the mode for the table alone; gpu_screen_mode still reports the stored
    // one. An unknown name leaves mode as it was.
    if (const auto v = env_read_uncached("PSX_SCREEN")) gpu_screen_mode_parse(v->c_str(), &mode);
    if (mode == 0) return;
    const ScreenLutParams params{mode, -1.0, 0};
    screen.table = gpu_screen_lut_build(&params);
    if (gpu_screen_lut_flag(screen.table) != 0) {
        gpu_screen_lut_free(screen.table);
        screen.table = nullptr;
    }
}

}  // namespace

// Out-of-range modes become 0. Setting the current mode again keeps the cached table.
void gpu_set_screen_mode(int mode) {
    const int m = mode >= 0 && mode < 4 ? mode : 0;
    if (m == screen.mode) return;
    screen.mode = m;
    screen.valid = 0;
}

int gpu_screen_mode() { return screen.mode; }

// Needs an exact, case-sensitive match, and writes *mode only when it returns 1.
int gpu_screen_mode_parse(const char* name, int* mode) {
    if (!name || !mode) return 0;
    for (int i = 0; i < 4; ++i) {
        if (std::strcmp(name, kModeNames[i]) == 0) {
            *mode = i;
            return 1;
        }
    }
    return 0;
}

// The caller owns the table and releases it with gpu_screen_lut_free. Null params give the
// identity table; a failed allocation gives null.
u8* gpu_screen_lut_build(const ScreenLutParams* params) {
    u8* table = static_cast<u8*>(std::calloc(SCREEN_LUT_BYTES, 1));
    if (!table) return nullptr;
    if (!params || params->mode == 0)
        fill_identity(table);
    else
        fill_model(table, *params);
    return table;
}

void gpu_screen_lut_free(u8* table) { std::free(table); }

u8 gpu_screen_lut_flag(const u8* table) { return table ? table[SCREEN_LUT_BYTES - 1] : 0; }

void gpu_screen_lut_lookup(const u8* table, u32 colour, u8* r, u8* g, u8* b) {
    // Bit 15 is not part of the colour: 0x8001 reads entry 1, at byte 3.
    const u8* e = table + (colour & 0x7FFF) * 3;
    *r = e[0];
    *g = e[1];
    *b = e[2];
}

void gpu_screen_colour(u16 pixel, u8* r, u8* g, u8* b) {
    if (!screen.valid) rebuild();
    if (screen.table) {
        gpu_screen_lut_lookup(screen.table, pixel, r, g, b);
        return;
    }
    *r = static_cast<u8>((pixel & 31) << 3);
    *g = static_cast<u8>(((pixel >> 5) & 31) << 3);
    *b = static_cast<u8>(((pixel >> 10) & 31) << 3);
}

void gpu_screen_reset() {
    // Must come before the assignment, which overwrites the pointer.
    gpu_screen_lut_free(screen.table);
    screen = ScreenColour{};
}
