// GLSL programs of the VRAM target and its mirror. Positions are native VRAM
// pixels; VRAM row y is framebuffer row y (row 0 at the bottom in GL terms).
#include "gl/gl_internal.h"

#include <string>

// Where a native x lands in the surface being drawn: the VRAM target (1024
// columns), or a high-resolution window or native-wide surface, whose origin
// and half width the draw routing sets (u_xhalf 0 means VRAM's 512). A
// primitive of a wide class is stretched about u_xcenter on a native-wide
// surface (wide_x, before the sample shift): by u_xscale when it is
// positive; when negative only what lies outside the centre half-width
// W / (2 |u_xscale|) moves; 0 and 1 leave x as it is.
#define KELVANE_GL_SURFACE_X                                                     \
    "uniform float u_xoff;\n"                                                  \
    "uniform float u_xhalf;\n"                                                 \
    "uniform float u_xscale;\n"                                                \
    "uniform float u_xcenter;\n"                                               \
    "float surface_x(float x) {\n"                                             \
    "    return (x + u_xoff) / (u_xhalf > 0.0 ? u_xhalf : 512.0) - 1.0;\n"     \
    "}\n"                                                                      \
    "float wide_x(float x) {\n"                                                \
    "    if (u_xscale > 0.0) return (x - u_xcenter) * u_xscale + u_xcenter;\n" \
    "    if (u_xscale < 0.0) {\n"                                              \
    "        float k = -u_xscale, h = u_xhalf / k;\n"                          \
    "        if (x < u_xcenter - h) return (u_xcenter - h) + (x - (u_xcenter - h)) * k;\n" \
    "        if (x > u_xcenter + h) return (u_xcenter + h) + (x - (u_xcenter + h)) * k;\n" \
    "    }\n"                                                                  \
    "    return x;\n"                                                          \
    "}\n"

// Upload program: copies a source texture into the VRAM target, one texel
// per target pixel (p / u_src_div + u_src_off), the mask bit in alpha.
const char* const kGlUploadVertex = R"(#version 330
layout(location = 0) in vec2 a_pos;
uniform vec2 u_shift;
)" KELVANE_GL_SURFACE_X R"(void main() {
    gl_Position = vec4(surface_x(wide_x(a_pos.x) + u_shift.x), (a_pos.y + u_shift.y) / 256.0 - 1.0, 0.0, 1.0);
}
)";

// Each target pixel picks its source texel by integer division, so one texel fills a square of
// u_src_div pixels: with a divisor of 4 and an offset of (10, 0), pixel (9, 3) reads texel (12,
// 0). The divisor must not be 0. Passes 1 and 2 split the copy, the first drawing texels whose
// mask bit is clear and the second those where it is set; any other value draws both. The test
// reads the source's own bit, before u_maskset forces the written alpha to 1, so forcing the mask
// doesn't move a texel from one pass to the other.
const char* const kGlUploadFragment = R"(#version 330
uniform sampler2D u_src;
uniform int u_stp_pass;
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
out vec4 frag;
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec4 c = texelFetch(u_src, p / u_src_div + u_src_off, 0);
    bool m = c.a >= 0.5;
    if (u_stp_pass == 1 && m) discard;
    if (u_stp_pass == 2 && !m) discard;
    frag = vec4(c.rgb, (m || u_maskset != 0) ? 1.0 : 0.0);
}
)";

// One triangle covering the viewport, without attributes.
const char* const kGlFullScreenVertex = R"(#version 330
void main() {
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Pack program: the VRAM target at its scale into 16-bit VRAM pixels.
const char* const kGlPackFragment = R"(#version 330
uniform sampler2D u_hr;
uniform int u_scale;
out uint frag;
void main() {
    vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);
    uvec3 k = uvec3(round(c.rgb * 255.0)) >> 3u;
    frag = k.r | (k.g << 5u) | (k.b << 10u) | (c.a >= 0.5 ? 0x8000u : 0u);
}
)";

// Stencil from alpha: keeps the fragments whose mask bit is set, so a
// stencil write turns mask bits into stencil bit 0.
const char* const kGlStencilFragment = R"(#version 330
uniform sampler2D u_src;
uniform ivec2 u_off;
out vec4 frag;
void main() {
    if (texelFetch(u_src, ivec2(gl_FragCoord.xy) - u_off, 0).a < 0.5) discard;
    frag = vec4(0.0);
}
)";

// PGXP depth of a GTE screen depth SZ: nearer is smaller; u_zbias (the
// colour pass's tolerance) pulls a surface toward the viewer so that one
// drawn again at nearly its depth passes LEQUAL.
#define KELVANE_GL_DEPTH                                                                    \
    "uniform float u_zbias;\n"                                                              \
    "float pgxp_depth(float sz) {\n"                                                        \
    "    float z = max(sz * (1.0 - u_zbias) - (u_zbias > 0.0 ? 48.0 : 0.0), 1.0);\n"       \
    "    return 1.0 - 512.0 / (z + 256.0);\n"                                               \
    "}\n"

// Flat program: untextured triangles (and lines as quads) into the VRAM
// target. a_col.a packs the mask bit m and the dither flag:
// m + 2 * (SZ + 65536 * cp) + 262144 * d; negative marks a depth-clear vertex
// (far depth, never clipped). With cp the colour is interpolated
// perspective-correctly (clip w = SZ / 1024).
const char* const kGlFlatVertex = "#version 330\n" KELVANE_GL_DEPTH R"(
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec4 a_col;
layout(location = 2) in vec4 a_gpos;
layout(location = 3) in vec3 a_gcol;
uniform vec2 u_shift;
)" KELVANE_GL_SURFACE_X R"(noperspective out vec3 v_col;
out vec3 v_pcol;
noperspective out vec2 v_pos;
flat out vec4 v_gpos;
flat out vec3 v_gcol;
flat out float v_cp;
flat out float v_mask;
flat out float v_dither;
void main() {
    float a = a_col.a;
    float code = floor(a / 2.0);
    v_mask = a < 0.0 ? 0.0 : a - 2.0 * code;
    v_dither = (a >= 0.0 && code >= 131072.0) ? 1.0 : 0.0;
    code -= 131072.0 * v_dither;
    v_cp = (a >= 0.0 && code >= 65536.0) ? 1.0 : 0.0;
    float sz = a < 0.0 ? 0.0 : code - 65536.0 * v_cp;
    float depth = a < 0.0 ? 0.9999 : 0.0;
    float w = 1.0;
    if (sz > 0.5) {
        depth = pgxp_depth(sz);
        if (v_cp > 0.5) w = sz / 1024.0;
    }
    v_col = a_col.rgb;
    v_pcol = a_col.rgb;
    v_pos = a_pos;
    v_gpos = a_gpos;
    v_gcol = a_gcol;
    gl_Position = vec4(surface_x(wide_x(a_pos.x) + u_shift.x), (a_pos.y + u_shift.y) / 256.0 - 1.0, depth, 1.0) * w;
}
)";

// Turns a 0..1 colour into 5-bit steps. The dither offset is added in 8-bit units before dividing
// by 8: a channel of 102 gives 12 with offset -4 (98 / 8) and 13 with +3 (105 / 8). Without
// dither, a channel falling across the screen rounds up and the others round down, so 12.4 becomes
// 13 or 12; the 0.001 keeps interpolation noise around a whole step from moving it to the next
// one. White is 31.875 steps, which could round up to 32, hence the clamp. Mode 2 repeats the
// pattern per target pixel, other nonzero modes per native pixel.
#define KELVANE_GL_DITHER                                                                   \
    "const int kDither[16] = int[16](-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2);\n" \
    "uniform int u_dither;\n"                                                               \
    "uniform int u_st;\n"                                                                   \
    "ivec3 to5(vec3 c, bool eligible) {\n"                                                  \
    "    if (u_dither != 0 && eligible) {\n"                                                \
    "        ivec2 p = (u_dither == 2 ? ivec2(gl_FragCoord.xy) : ivec2(gl_FragCoord.xy) / u_st) & 3;\n" \
    "        float off = float(kDither[p.y * 4 + p.x]);\n"                                 \
    "        return clamp(ivec3(floor((c * 255.0 + off) / 8.0)), 0, 31);\n"                 \
    "    }\n"                                                                               \
    "    vec3 v = c * (255.0 / 8.0);\n"                                                        \
    "    vec3 g = dFdx(c) + dFdy(c);\n"                                                        \
    "    return clamp(ivec3(mix(floor(v + 0.001), ceil(v - 0.001), lessThan(g, vec3(0.0)))), 0, 31);\n" \
    "}\n"

// The GPU's own colour stepping, for primitives whose vertices are whole
// pixels: a_gpos packs the vertices (x + 2048 + 4096 (y + 2048)) and a kind,
// a_gcol their 15-bit colours. Kind 1, a triangle sorted top, middle,
// bottom: each row's ends lie on the long edge (top to bottom) and the short
// one, at x0 + ceil(j dx / h); their colours step from each edge's first
// vertex by the row's fraction, then the span's colour steps from its left
// end by the pixel's fraction and is truncated. The untextured rasterizer
// also truncates the ends' colours (`whole`). Kind 2, a line: step k along
// the major axis has c0 + k (c1 - c0) / n. p is the target pixel, s the
// target's scale.
#define KELVANE_GL_GOURAUD                                                                  \
    "ivec2 unpack_vertex(float v) { int k = int(v); return ivec2(k & 4095, k >> 12) - 2048; }\n" \
    "vec3 rgb5(float c) { int k = int(c); return vec3(k & 31, (k >> 5) & 31, (k >> 10) & 31); }\n" \
    "int floor_div(int n, int h) {\n"                                                      \
    "    int q = int(floor(float(n) / float(h)));\n"                                        \
    "    int r = n - q * h;\n"                                                              \
    "    return q + (r < 0 ? -1 : (r >= h ? 1 : 0));\n"                                     \
    "}\n"                                                                                   \
    "ivec3 floor_div(ivec3 n, int h) {\n"                                                  \
    "    ivec3 q = ivec3(floor(vec3(n) / float(h)));\n"                                     \
    "    ivec3 r = n - q * h;\n"                                                            \
    "    return q - ivec3(lessThan(r, ivec3(0))) + ivec3(greaterThanEqual(r, ivec3(h)));\n" \
    "}\n"                                                                                   \
    "int edge_x(ivec2 a, ivec2 b, int y) {\n"                                              \
    "    int h = b.y - a.y;\n"                                                              \
    "    if (h <= 0) return a.x;\n"                                                         \
    "    return a.x - floor_div((a.y - y) * (b.x - a.x), h);\n"                             \
    "}\n"                                                                                   \
    "ivec3 stepped_colour(ivec2 p, int s, vec4 g, vec3 c, bool whole) {\n"                  \
    "    if (g.w > 1.5) {\n"                                                                \
    "        ivec2 a = unpack_vertex(g.x);\n"                                               \
    "        int n = max(int(g.y), 1);\n"                                                   \
    "        int q = g.z > 0.5 ? p.x : p.y;\n"                                                \
    "        q = (q < 0 ? -1 : 1) * floor_div(abs(q), s);\n"                                   \
    "        int k = clamp(abs(q - (g.z > 0.5 ? a.x : a.y)), 0, n);\n"                          \
    "        ivec3 d = ivec3(rgb5(c.y) - rgb5(c.x)) * k;\n"                                 \
    "        return ivec3(rgb5(c.x)) + sign(d) * floor_div(abs(d), n);\n"                   \
    "    }\n"                                                                               \
    "    ivec2 vt = unpack_vertex(g.x) * s, vm = unpack_vertex(g.y) * s, vb = unpack_vertex(g.z) * s;\n" \
    "    vec3 ct = rgb5(c.x), cm = rgb5(c.y), cb = rgb5(c.z);\n"                            \
    "    bool upper = p.y < vm.y;\n"                                                        \
    "    int xa = edge_x(vt, vb, p.y);\n"                                                   \
    "    int xb = upper ? edge_x(vt, vm, p.y) : edge_x(vm, vb, p.y);\n"                     \
    "    float fp = float(p.y - vt.y) / float(vb.y - vt.y);\n"                              \
    "    float fn = float(p.y - (upper ? vt.y : vm.y)) / float(max(upper ? vm.y - vt.y : vb.y - vm.y, 1));\n" \
    "    vec3 cs = upper ? ct : cm, ce = upper ? cm : cb;\n"                                \
    "    vec3 ta = fp * (cb - ct), tb = fn * (ce - cs);\n"                                  \
    "    if (whole) ta = trunc(ta), tb = trunc(tb);\n"                                      \
    "    vec3 ca = ct + ta, cc = cs + tb;\n"                                                \
    "    bool long_left = xa <= xb;\n"                                                      \
    "    int lx = long_left ? xa : xb, rx = long_left ? xb : xa;\n"                         \
    "    vec3 l = long_left ? ca : cc, d = (long_left ? cc : ca) - l;\n"                    \
    "    float k = rx > lx ? float(p.x - lx) / float(rx - lx) : 0.0;\n"                     \
    "    vec3 t = k * d;\n"                                                                 \
    "    return clamp(ivec3(whole ? l + trunc(t) : l + t), 0, 31);\n"                       \
    "}\n"

// v_pos is the position before u_shift and the wide stretch, so the stepped colour doesn't depend
// on where the surface places the primitive. Multiplied by u_st and floored it becomes the target
// pixel stepped_colour expects, since that function scales its unpacked vertices by the same
// factor: x 10.6 at scale 4 is pixel 42. Stepped primitives ignore the dither flag; only to5 looks
// at it. Writing k * 8 / 255 keeps the five bits exact through the pack program: 31 is stored as
// 248, and 248 >> 3 is 31 again. The inputs must keep the names and flat qualifiers of
// kGlFlatVertex's outputs.
const char* const kGlFlatFragment = "#version 330\n" KELVANE_GL_DITHER KELVANE_GL_GOURAUD R"(
noperspective in vec3 v_col;
in vec3 v_pcol;
noperspective in vec2 v_pos;
flat in vec4 v_gpos;
flat in vec3 v_gcol;
flat in float v_cp;
flat in float v_mask;
flat in float v_dither;
out vec4 frag;
void main() {
    vec3 c = v_cp > 0.5 ? v_pcol : v_col;
    ivec3 k = v_gpos.w > 0.5 ? stepped_colour(ivec2(floor(v_pos * float(u_st))), u_st, v_gpos, v_gcol, true)
                             : to5(c, v_dither > 0.5);
    frag = vec4(vec3(k) * (8.0 / 255.0), v_mask);
}
)";

// Textured program: texels fetched from the 16-bit VRAM texture (4-, 8- or
// 15-bit pages through the CLUT), windowed or clamped to the primitive's
// limits, modulated by the vertex colour (128 neutral) unless raw.
// u_semipass 1 keeps texels with bit 15 clear, 2 those with it set.
const char* const kGlTexturedVertex = "#version 330\n" KELVANE_GL_DEPTH R"(
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_col;
layout(location = 3) in vec2 a_tpage;
layout(location = 4) in vec2 a_clut;
layout(location = 5) in float a_depth;
layout(location = 6) in float a_raw;
layout(location = 7) in vec4 a_limits;
layout(location = 8) in float a_semi;
layout(location = 9) in float a_q;
layout(location = 10) in float a_twin;
layout(location = 11) in vec4 a_hd_source;
layout(location = 12) in float a_hd_mode;
layout(location = 13) in float a_filter;
layout(location = 14) in vec4 a_gpos;
layout(location = 15) in vec3 a_gcol;
uniform vec2 u_shift;
)" KELVANE_GL_SURFACE_X R"(out vec2 v_uv;
noperspective out vec3 v_col;
noperspective out vec2 v_pos;
flat out vec4 v_gpos;
flat out vec3 v_gcol;
out vec3 v_pcol;
flat out int v_cp;
flat out int v_filter;
flat out ivec2 v_tpage;
flat out ivec2 v_clut;
flat out int v_depth;
flat out int v_raw;
flat out ivec4 v_limits;
flat out int v_semi;
flat out int v_twin;
flat out vec4 v_hd_source;
flat out int v_hd_mode;
void main() {
    // A PGXP 3D vertex: -(SZ + 65536 cp) in a_col.a. Texture coordinates
    // follow the perspective weight q (clip w = 1 / q; affine when 0).
    float pz = a_col.a < 0.0 ? -a_col.a : 0.0;
    v_cp = pz >= 65536.0 ? 1 : 0;
    float sz = pz - 65536.0 * float(v_cp);
    float depth = sz > 0.5 ? pgxp_depth(sz) : 0.0;
    float w = a_q > 0.0 ? 1.0 / a_q : (v_cp == 1 ? sz / 1024.0 : 1.0);
    v_uv = a_uv;
    v_col = a_col.rgb;
    v_pcol = a_col.rgb;
    v_filter = int(a_filter);
    v_tpage = ivec2(a_tpage);
    v_clut = ivec2(a_clut);
    v_depth = int(a_depth);
    v_raw = int(a_raw);
    v_limits = ivec4(a_limits);
    v_semi = int(a_semi);
    v_twin = int(a_twin);
    v_hd_source = a_hd_source;
    v_hd_mode = int(a_hd_mode);
    v_pos = a_pos;
    v_gpos = a_gpos;
    v_gcol = a_gcol;
    gl_Position = vec4(surface_x(wide_x(a_pos.x) + u_shift.x), (a_pos.y + u_shift.y) / 256.0 - 1.0, depth, 1.0) * w;
}
)";

// The textured programs' declarations, blend finish, VRAM fetches and
// replacement images; each program adds its own sampling.
namespace {

// Has no main: each textured program appends one, which must call finish last, after its discards.
// A 4-bit page holds four indices per VRAM word, so u = 6 reads the word at +1 and its bits 8 to
// 11; an 8-bit page holds two. A window with mask 3 and offset 1 gives tmask 24 and toff 8,
// turning u = 29 into (29 & ~24) | 8 = 13. Texel value 0 means transparent, so a fetch outside the
// bank ends up discarded too. blend_factor carries the destination's weight in alpha, 0 where the
// texel replaces the pixel.
const char kTexturedCommon[] = "#version 330\n" KELVANE_GL_DITHER KELVANE_GL_GOURAUD R"(
in vec2 v_uv;
noperspective in vec3 v_col;
noperspective in vec2 v_pos;
flat in vec4 v_gpos;
flat in vec3 v_gcol;
in vec3 v_pcol;
flat in int v_cp;
flat in int v_filter;
flat in ivec2 v_tpage;
flat in ivec2 v_clut;
flat in int v_depth;
flat in int v_raw;
flat in ivec4 v_limits;
flat in int v_semi;
flat in int v_twin;
flat in vec4 v_hd_source;
flat in int v_hd_mode;
uniform usampler2D u_vram;
uniform usampler2D u_palette;
uniform sampler2D u_hd_texture;
uniform int u_semipass;
uniform int u_semimode;
uniform int u_maskset;
out vec4 frag;
out vec4 blend_factor;
// The single-pass blend (u_semimode 4): a semi-transparent texel of a
// semi-transparent primitive carries F/2 or F/4 and the destination's factor
// (B/2 + F/2, B + F, B + F/4); every other texel replaces the pixel.
void finish(vec3 rgb, bool m) {
    int code = v_semi & 7;
    float factor = 0.0;
    if (u_semimode == 4 && code != 0 && m) {
        factor = code == 1 ? 0.5 : 1.0;
        rgb *= code == 1 ? 0.5 : code == 4 ? 0.25 : 1.0;
    }
    frag = vec4(rgb, (m || u_maskset != 0) ? 1.0 : 0.0);
    blend_factor = vec4(0.0, 0.0, 0.0, factor);
}
// A coordinate outside the texture (a bank smaller than VRAM) reads 0.
uint fetch(usampler2D s, ivec2 p) {
    p = ivec2(p.x & 1023, p.y & 511);
    return all(lessThan(p, textureSize(s, 0))) ? texelFetch(s, p, 0).r : 0u;
}
uint vram(ivec2 p) { return fetch(u_vram, p); }
// The replacement image's texel for page texel uv (with the fraction inside
// it), and the mask bit and discard rule of its kind; t is VRAM's texel.
void replacement(ivec2 uv, uint t) {
    vec2 p = (vec2(uv) + fract(v_uv) - v_hd_source.xy) / v_hd_source.zw;
    vec4 h = texture(u_hd_texture, p);
    bool m;
    if (v_hd_mode == 1) {
        if (h.a == 0.0 || t == 0u) discard;
        m = (t & 0x8000u) != 0u;
    } else if (v_hd_mode == 2) {
        if (h.a < 128.0 / 255.0) discard;
        m = false;
    } else if (v_hd_mode == 4) {
        if (h.a == 0.0) discard;
        m = h.a < 1.0;
    } else {
        m = h.a <= 242.0 / 255.0;
        if (h == vec4(0.0) || (!m && h.rgb == vec3(0.0))) discard;
    }
    if (u_semipass == 1 && m) discard;
    if (u_semipass == 2 && !m) discard;
    finish(v_raw == 0 ? clamp(h.rgb * (v_cp == 1 ? v_pcol : v_col) * 2.0, 0.0, 1.0) : h.rgb, m);
}
// The modulating colour in 5-bit steps: the GPU's stepping where the vertices
// allow it, else taken toward where the interpolation started.
ivec3 modulation() {
    if (v_gpos.w > 0.5) return stepped_colour(ivec2(floor(v_pos * float(u_st))), u_st, v_gpos, v_gcol, false);
    return to5(v_cp == 1 ? v_pcol : v_col, false);
}
// Page coordinates of a texel: wrapped in the page, then the texture window
// or, without one, the primitive's limits.
ivec2 page_uv(ivec2 uv) {
    uv &= 255;
    if (v_twin != 0) {
        ivec2 tmask = ivec2(v_twin & 31, (v_twin >> 5) & 31) * 8;
        ivec2 toff = ivec2((v_twin >> 10) & 31, (v_twin >> 15) & 31) * 8;
        return (uv & ~tmask) | (toff & tmask);
    }
    return clamp(uv, v_limits.xy, v_limits.zw);
}
uint texel(ivec2 uv) {
    if (v_depth == 0) {
        uint w = vram(v_tpage + ivec2(uv.x >> 2, uv.y));
        return fetch(u_palette, v_clut + ivec2(int((w >> uint((uv.x & 3) * 4)) & 15u), 0));
    }
    if (v_depth == 1) {
        uint w = vram(v_tpage + ivec2(uv.x >> 1, uv.y));
        return fetch(u_palette, v_clut + ivec2(int((w >> uint((uv.x & 1) * 8)) & 255u), 0));
    }
    return vram(v_tpage + uv);
}
)";

// Nearest sampling: one texel fetch a pixel (two through a CLUT).
const std::string kTexturedNearest = std::string(kTexturedCommon) + R"(
void main() {
    ivec2 uv = page_uv(ivec2(floor(v_uv)));
    uint t = texel(uv);
    if (v_hd_mode != 0) {
        replacement(uv, t);
        return;
    }
    if (t == 0u) discard;
    bool m = (t & 0x8000u) != 0u;
    if (u_semipass == 1 && m) discard;
    if (u_semipass == 2 && !m) discard;
    ivec3 k = ivec3(int(t & 31u), int((t >> 5) & 31u), int((t >> 10) & 31u));
    if (v_raw == 0) {
        // 16 neutral.
        k = min((k * modulation()) >> 4, ivec3(31));
    }
    finish(vec3(k) * (8.0 / 255.0), m);
}
)";

// The backend's texture filters, drawn by batches that ask for one: kept
// out of the nearest program because some drivers run every branch's
// texel fetches for every fragment.
const std::string kTexturedFilter = std::string(kTexturedCommon) + R"(
uniform int u_aniso;
uniform vec2 u_shift;
uint texel_near(ivec2 uv) { return texel(page_uv(uv)); }
vec3 fields(uint t) { return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u)); }
bool masked(uint t) { return (t & 0x8000u) != 0u; }

// The pixel centre in texels (the vertex stage moved the primitive by the
// sample shift).
vec2 centre() { return v_uv + u_shift; }

// Bilinear: the three neighbours toward the sub-texel offset of the texel
// `base`; transparent texels weigh nothing (or, with `same`, texels whose
// mask bit differs from m); sums into k, w and the mask vote.
void bilinear_at(vec2 c, bool same, bool m, inout vec3 k, inout float w, inout float vote) {
    ivec2 base = ivec2(floor(c));
    vec2 off = fract(c) - 0.5;
    ivec2 dir = ivec2(off.x < 0.0 ? -1 : 1, off.y < 0.0 ? -1 : 1);
    vec2 a = abs(off);
    ivec2 at[4] = ivec2[4](base, base + ivec2(dir.x, 0), base + ivec2(0, dir.y), base + dir);
    float wt[4] = float[4]((1.0 - a.x) * (1.0 - a.y), a.x * (1.0 - a.y), (1.0 - a.x) * a.y, a.x * a.y);
    for (int i = 0; i < 4; ++i) {
        uint t = texel_near(at[i]);
        if (t == 0u || (same && masked(t) != m)) continue;
        k += fields(t) * wt[i];
        w += wt[i];
        vote += masked(t) ? wt[i] : 0.0;
    }
}

// Texture LOD: n samples along the footprint's major axis, each a k x k box
// of texels that are not transparent and share the pixel's mask bit.
void lod(inout vec3 k, bool m) {
    vec2 dx = dFdx(v_uv), dy = dFdy(v_uv);
    float lx = length(dx), ly = length(dy);
    float major = max(lx, ly), minor = max(min(lx, ly), 1e-4);
    if (major <= 1.0) return;
    vec2 axis = lx >= ly ? dx : dy;
    int n = clamp(int(ceil(major / minor)), 1, u_aniso);
    int box = clamp(int(ceil(max(minor, major / float(n)))), 1, 8);
    while (n * box * box > 64 && box > 1) --box;
    vec3 sum = vec3(0.0);
    float count = 0.0;
    vec2 c = centre();
    for (int i = 0; i < n; ++i) {
        ivec2 corner = ivec2(floor(c + axis * ((float(i) + 0.5) / float(n) - 0.5))) - ivec2(box / 2);
        for (int y = 0; y < box; ++y)
            for (int x = 0; x < box; ++x) {
                uint t = texel_near(corner + ivec2(x, y));
                if (t == 0u || masked(t) != m) continue;
                sum += fields(t);
                count += 1.0;
            }
    }
    if (count > 0.0) k = sum / count;
}

// Stable sampling: up to 4 x 4 bilinear sub-samples over the pixel's
// footprint (limited to 8 texels), counting only texels that share the
// nearest texel's mask bit; the nearest colour when nothing counted.
void stable(inout vec3 k, bool m) {
    vec2 dx = dFdx(v_uv), dy = dFdy(v_uv);
    float lx = min(length(dx), 8.0), ly = min(length(dy), 8.0);
    dx = length(dx) > 0.0 ? normalize(dx) * lx : dx;
    dy = length(dy) > 0.0 ? normalize(dy) * ly : dy;
    int nx = clamp(int(ceil(lx)), 1, 4), ny = clamp(int(ceil(ly)), 1, 4);
    vec3 sum = vec3(0.0);
    float w = 0.0, vote = 0.0;
    vec2 c = centre();
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            vec2 p = c + dx * ((float(i) + 0.5) / float(nx) - 0.5) + dy * ((float(j) + 0.5) / float(ny) - 0.5);
            vec3 ks = vec3(0.0);
            float ws = 0.0;
            bilinear_at(p, true, m, ks, ws, vote);
            if (ws > 0.0) {
                sum += ks / ws;
                w += 1.0;
            }
        }
    if (w > 0.0) k = sum / w;
}

// Edge-directed: the nearest texel, blended toward the neighbour across an
// edge that runs over the pixel's diagonal while the texture is magnified
// at least twice.
float distance_yuv(vec3 a, vec3 b) {
    vec3 d = (a - b) / 31.0;
    float y = dot(d, vec3(0.299, 0.587, 0.114));
    float u = dot(d, vec3(-0.169, -0.331, 0.5));
    float v = dot(d, vec3(0.5, -0.419, -0.081));
    return 48.0 * abs(y) + 7.0 * abs(u) + 6.0 * abs(v);
}
float edge_term(uint a, uint b) {
    float d = distance_yuv(fields(a), fields(b));
    return (a == 0u) != (b == 0u) ? d + 64.0 : d;
}
void edge_directed(inout vec3 k, uint t0) {
    vec2 fp = max(abs(dFdx(v_uv)), abs(dFdy(v_uv)));
    float footprint = max(fp.x, fp.y);
    if (footprint >= 0.5) return;
    vec2 c = centre();
    ivec2 base = ivec2(floor(c));
    vec2 l = fract(c);
    // Toward the nearest corner: the quad of texels base .. base + dir.
    ivec2 dir = ivec2(l.x < 0.5 ? -1 : 1, l.y < 0.5 ? -1 : 1);
    vec2 lc = vec2(dir.x > 0 ? l.x : 1.0 - l.x, dir.y > 0 ? l.y : 1.0 - l.y);
    // Colour distances summed along both diagonals over the 4 x 4 around the
    // quad; the centre terms count four times.
    float along = 0.0, across = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x) {
            ivec2 p = base + ivec2(x * dir.x, y * dir.y);
            float weight = (x == 0 && y == 0) ? 4.0 : 1.0;
            along += weight * edge_term(texel_near(p), texel_near(p + dir));
            across += weight * edge_term(texel_near(p + ivec2(dir.x, 0)), texel_near(p + ivec2(0, dir.y)));
        }
    // The colours change along base .. base + dir more than across it when
    // an edge runs across the pixel's diagonal; otherwise nothing to do.
    if (along <= across) return;
    // Blend toward the nearer of the two other neighbours of the quad.
    uint h = texel_near(base + ivec2(dir.x, 0)), v = texel_near(base + ivec2(0, dir.y));
    float dh = edge_term(t0, h), dv = edge_term(t0, v);
    uint n = dh <= dv ? h : v;
    if (n == 0u) return;
    float blend = clamp((lc.x + lc.y - 1.5) / max(footprint, 1e-4) + 0.5, 0.0, 1.0);
    k = mix(k, fields(n), blend);
}

void main() {
    int mode = v_filter & 15;
    bool lod_on = (v_filter & 16) != 0 && v_hd_mode == 0;
    // Bilinear and stable sampling take the nearest texel of the pixel's
    // centre as their base: it alone decides discard (and, stable, the mask).
    ivec2 uv = page_uv(ivec2(floor((mode == 1 || mode == 2) && v_hd_mode == 0 ? centre() : v_uv)));
    uint t = texel(uv);
    if (v_hd_mode != 0) {
        replacement(uv, t);
        return;
    }
    if (t == 0u) discard;
    bool m = masked(t);
    vec3 k = fields(t);
    if (mode == 1) {
        vec3 sum = vec3(0.0);
        float w = 0.0, vote = 0.0;
        bilinear_at(centre(), false, m, sum, w, vote);
        if (w > 0.0) {
            k = sum / w;
            m = vote / w >= 0.5;
        }
    } else if (mode == 2) {
        stable(k, m);
    } else if (mode == 3) {
        edge_directed(k, t);
    }
    if (lod_on) lod(k, m);
    if (u_semipass == 1 && m) discard;
    if (u_semipass == 2 && !m) discard;
    if (v_raw == 0) k = min(k * vec3(modulation()) / 16.0, vec3(31.0));
    finish(k * (8.0 / 255.0), m);
}
)";

}  // namespace

// Points into kTexturedNearest's buffer, so that string must stay unmodified and be defined above
// this line, as objects in one file are initialised in order. The pointer is set during dynamic
// initialisation, so another file's static initialisers must not rely on it. This program
// modulates in whole 5-bit steps: texel 20 with colour 24 gives 480 >> 4 = 30, and 31 with 31
// gives 60, which min cuts to 31. Both semi-transparency discards run before modulation, on the
// fetched texel's own mask bit.
const char* const kGlTexturedFragment = kTexturedNearest.c_str();
// The same lifetime and order rules hold for kTexturedFilter. The low four bits of v_filter choose
// the sampling and bit 4 adds LOD, so 17 is bilinear, then LOD, whose average replaces the
// bilinear colour when the footprint exceeds one texel. The u_semipass discards must follow the
// filters, because the bilinear vote can change the mask bit. For LOD, a footprint of 6 by 2
// texels with u_aniso at least 3 takes 3 samples of 2 x 2 texels; the loop shrinks the box while
// the total exceeds 64 fetches. Modulation here keeps fractions: 20.5 with colour 24 gives 30.75.
const char* const kGlTexturedFilterFragment = kTexturedFilter.c_str();
