// GLSL programs of the VRAM target and its mirror. Positions are native VRAM
// pixels; VRAM row y is framebuffer row y (row 0 at the bottom in GL terms).
#include "gl/gl_internal.h"

// Upload program: copies a source texture into the VRAM target, one texel
// per target pixel (p / u_src_div + u_src_off), the mask bit in alpha.
const char* const kGlUploadVertex = R"(#version 330
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
void main() {
    gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
)";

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
