// The built-in presets (bloom, FXAA, high-quality FXAA) and the bodies of
// their shaders. A body is compiled after the chain's prelude, which
// declares v_uv (0,0 at the bottom-left of the target), the output o, u_rcp,
// u_size, u_org and one sampler per input.
#include "gl/postfx/postfx_preset.h"

#include <cstring>

namespace {

// A single pass from the full-size image. Quality 0 gives the edge walk 7 steps; with the first
// offset of one pixel they reach 12.5 pixels each way (1 + 1 + 3 x 1.5 + 3 x 2). The sampler and
// uniform names must match those the shader body uses.
const char* const kFxaaPreset =
    "pfx 1\n"
    "pass fxaa\n"
    "  shader builtin:fxaa\n"
    "  input u_tex source\n"
    "  uniform u_quality 0\n";

// The same shader with u_quality above 0.5: 11 steps, reaching 28.5 pixels, and a lower contrast
// floor. Where the brightest luma is 0.4 the limit is max(0.0417, 0.05) = 0.05 instead of 0.0625,
// so a contrast of 0.055 is smoothed here and skipped by the plain preset.
const char* const kFxaaHqPreset =
    "pfx 1\n"
    "pass fxaa\n"
    "  shader builtin:fxaa\n"
    "  input u_tex source\n"
    "  uniform u_quality 1\n";

// The order of the passes is the wiring: "previous" means the entry just above, so a pass inserted
// or moved changes what its neighbours read. Each h and v pair blurs along one axis and then the
// other, which together make a two-dimensional Gaussian, and the factors 1, 2 and 3 in u_dir widen
// it from pair to pair. The composite must stay last, as the parser refuses a blend anywhere else,
// and having no scale line it runs at full size.
const char* const kBloomPreset =
    "pfx 1\n"
    "# Glow comes only from 3D and additive primitives: the mask marks them.\n"
    "# Generated frames reuse the real frame's bright and blur passes and run\n"
    "# only the masked composite over their own picture.\n"
    "# The full-size image is never copied: the bright pass reads it already\n"
    "# scaled down, and the composite blends onto the window.\n"
    "pass bright\n"
    "  shader builtin:bloom_bright\n"
    "  input u_tex source_down\n"
    "  input u_mask mask\n"
    "  scale 0.25\n"
    "  format rgba16f\n"
    "  uniform u_thr 0.55\n"
    "  generated reuse\n"
    "pass h1\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n"
    "  generated reuse\n  uniform u_dir 1 0\n"
    "pass v1\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n"
    "  generated reuse\n  uniform u_dir 0 1\n"
    "pass h2\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n"
    "  generated reuse\n  uniform u_dir 2 0\n"
    "pass v2\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n"
    "  generated reuse\n  uniform u_dir 0 2\n"
    "pass h3\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n"
    "  generated reuse\n  uniform u_dir 3 0\n"
    "pass v3\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n"
    "  generated reuse\n  uniform u_dir 0 3\n"
    "pass composite\n"
    "  shader builtin:bloom_composite\n"
    "  input u_bloom previous\n"
    "  input u_mask mask\n"
    "  format rgba8\n"
    "  blend screen\n"
    "  uniform u_strength 1.0\n";

// Edge-directed anti-aliasing: a luma contrast test, the edge's direction
// from the second differences, two probes walking along the edge to its
// ends, and a subpixel term; the colour is taken that far across the edge.
const char* const kFxaa = R"(uniform float u_quality;
float luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }
vec3 tap(vec2 uv) { return texture(u_tex, uv).rgb; }
float lum(vec2 uv) { return luma(tap(uv)); }
void main() {
    vec2 uv = v_uv;
    vec3 centre = tap(uv);
    float M = luma(centre);
    float N = lum(uv + vec2(0.0, u_rcp.y)), S = lum(uv - vec2(0.0, u_rcp.y));
    float E = lum(uv + vec2(u_rcp.x, 0.0)), W = lum(uv - vec2(u_rcp.x, 0.0));
    float hi = max(M, max(max(N, S), max(E, W)));
    float lo = min(M, min(min(N, S), min(E, W)));
    float range = hi - lo;
    bool quality = u_quality > 0.5;
    if (range < max(quality ? 0.0417 : 0.0625, hi * 0.125)) {
        o = vec4(centre, 1.0);
        return;
    }
    float NW = lum(uv + vec2(-u_rcp.x, u_rcp.y)), NE = lum(uv + u_rcp);
    float SW = lum(uv - u_rcp), SE = lum(uv + vec2(u_rcp.x, -u_rcp.y));
    float eH = abs(NW + NE - 2.0 * N) + 2.0 * abs(W + E - 2.0 * M) + abs(SW + SE - 2.0 * S);
    float eV = abs(NW + SW - 2.0 * W) + 2.0 * abs(N + S - 2.0 * M) + abs(NE + SE - 2.0 * E);
    bool horizontal = eH >= eV;
    float l1 = horizontal ? S : W, l2 = horizontal ? N : E;
    float g1 = abs(l1 - M), g2 = abs(l2 - M);
    float across = horizontal ? u_rcp.y : u_rcp.x;
    float local;
    if (g1 >= g2) {
        across = -across;
        local = 0.5 * (l1 + M);
    } else {
        local = 0.5 * (l2 + M);
    }
    float gradient = 0.25 * max(g1, g2);
    vec2 edge = uv + (horizontal ? vec2(0.0, 0.5 * across) : vec2(0.5 * across, 0.0));
    vec2 along = horizontal ? vec2(u_rcp.x, 0.0) : vec2(0.0, u_rcp.y);
    vec2 p1 = edge - along, p2 = edge + along;
    float e1 = lum(p1) - local, e2 = lum(p2) - local;
    bool done1 = abs(e1) >= gradient, done2 = abs(e2) >= gradient;
    // The bound comes from the uniform so that the loop stays a loop: a
    // software driver then leaves it once every pixel of a group has found
    // both ends, where an unrolled walk would take all its steps everywhere.
    int steps = quality ? 11 : 7;
    for (int i = 1; i <= steps; ++i) {
        if (done1 && done2) break;
        float s = i == 1 ? 1.0 : (i <= 4 ? 1.5 : (i <= 7 ? 2.0 : 4.0));
        if (!done1) {
            p1 -= along * s;
            e1 = lum(p1) - local;
            done1 = abs(e1) >= gradient;
        }
        if (!done2) {
            p2 += along * s;
            e2 = lum(p2) - local;
            done2 = abs(e2) >= gradient;
        }
    }
    float d1 = horizontal ? uv.x - p1.x : uv.y - p1.y;
    float d2 = horizontal ? p2.x - uv.x : p2.y - uv.y;
    float nearer = d1 < d2 ? e1 : e2;
    float offset = ((nearer < 0.0) != (M - local < 0.0)) ? 0.5 - min(d1, d2) / (d1 + d2) : 0.0;
    float sub = clamp(abs((2.0 * (N + S + E + W) + NE + NW + SE + SW) / 12.0 - M) / range, 0.0, 1.0);
    sub = (-2.0 * sub + 3.0) * sub * sub;
    sub = 0.75 * sub * sub;
    float f = max(offset, sub);
    vec2 at = uv + (horizontal ? vec2(0.0, f * across) : vec2(f * across, 0.0));
    o = vec4(tap(at), 1.0);
}
)";

// Averages four mask samples so that the mask's border fades in, then keeps the bright part with a
// soft knee of 0.15 around u_thr. With 0.55, a peak channel up to 0.40 gives nothing, 0.55 gives a
// weight of about 0.07, and from 0.70 the weight is (l - 0.55) / l, so 1.0 gives 0.45. One weight
// scales all three channels, which keeps the hue, and the 1e-4 prevents a division by zero on
// black.
const char* const kBloomBright = R"(uniform float u_thr;
void main() {
    vec2 d = 0.25 / u_size;
    float m = 0.25 * (texture(u_mask, v_uv + vec2(d.x, d.y)).r + texture(u_mask, v_uv + vec2(-d.x, d.y)).r +
                      texture(u_mask, v_uv + vec2(d.x, -d.y)).r + texture(u_mask, v_uv + vec2(-d.x, -d.y)).r);
    vec3 c = texture(u_tex, v_uv).rgb * m;
    float l = max(c.r, max(c.g, c.b));
    const float k = 0.15;
    float s = clamp(l - u_thr + k, 0.0, 2.0 * k);
    s = s * s / (4.0 * k + 1e-5);
    float w = max(s, l - u_thr) / max(l, 1e-4);
    o = vec4(c * w, 1.0);
}
)";

// A nine-tap Gaussian in five linear samples along u_dir.
const char* const kBlur = R"(uniform vec2 u_dir;
void main() {
    vec2 d = u_dir * u_rcp;
    vec3 c = 0.2270270 * texture(u_tex, v_uv).rgb +
             0.3162162 * (texture(u_tex, v_uv + 1.3846154 * d).rgb + texture(u_tex, v_uv - 1.3846154 * d).rgb) +
             0.0702703 * (texture(u_tex, v_uv + 3.2307692 * d).rgb + texture(u_tex, v_uv - 3.2307692 * d).rgb);
    o = vec4(c, 1.0);
}
)";

// Drawn onto the window with the screen blend; pixels outside the mask keep
// the picture untouched.
const char* const kBloomComposite = R"(uniform float u_strength;
void main() {
    if (texelFetch(u_mask, ivec2(gl_FragCoord.xy) - u_org, 0).r < 0.5) discard;
    o = vec4(clamp(texture(u_bloom, v_uv).rgb * u_strength, 0.0, 1.0), 0.0);
}
)";

// Both pointers refer to string literals, so a text found through a table stays valid for the
// whole run and must not be freed.
struct Named {
    const char* name;
    const char* text;
};
// These names are what follows "builtin:" in a preset. Renaming one without changing the preset
// texts makes their parse fail with an unknown built-in shader.
const Named kShaders[] = {
    {"fxaa", kFxaa}, {"bloom_bright", kBloomBright}, {"blur", kBlur}, {"bloom_composite", kBloomComposite}};
// Kept apart from the shaders because "fxaa" is in both tables: here it is a preset's text, there
// a GLSL body.
const Named kPresets[] = {{"bloom", kBloomPreset}, {"fxaa", kFxaaPreset}, {"fxaa_hq", kFxaaHqPreset}};

// An exact, case-sensitive search in table order. The length is passed in because the array
// arrives as a bare pointer.
const char* find(const Named* table, size_t n, const char* name) {
    for (size_t i = 0; i < n; ++i)
        if (std::strcmp(table[i].name, name) == 0) return table[i].text;
    // Null is the signal for an unknown name; the shader loader and postfx_builtin_preset turn it
    // into their error messages.
    return nullptr;
}

}  // namespace

// A null name is answered here because strcmp can't take one. The size division follows the table,
// so a new row needs no other change.
const char* postfx_builtin_shader(const char* name) {
    return name ? find(kShaders, sizeof kShaders / sizeof kShaders[0], name) : nullptr;
}

// Returns the text unparsed. postfx_builtin_preset parses it anew on each call, so every preset
// gets its own shader copies.
const char* postfx_builtin_preset_text(const char* name) {
    return name ? find(kPresets, sizeof kPresets / sizeof kPresets[0], name) : nullptr;
}
