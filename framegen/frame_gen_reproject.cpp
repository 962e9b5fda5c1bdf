// Depth reprojection: the newer real frame's image, captured at the flip, is
// carried pixel by pixel to where the camera motion at the in-between's
// phase puts it. The triangles that follow the camera are splatted into a
// depth texture (inverse depth, identity, view); a grid with one cell per
// display pixel warps the source image by it; a full-screen pass fills the
// rest from the newer frame or, where a small untracked element moved, from
// the older one. What reprojection cannot move is redrawn afterwards.
#include "framegen/frame_gen_reproject.h"

#include "config/env_switch.h"
#include "framegen/frame_gen_internal.h"
#include "framegen/frame_gen_list.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_redraw.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "framegen/framegen.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_wide.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Identities of the depth texture.
constexpr float kTakeNewer = 0, kWarp = 1, kKeep = 2, kTakeOlder = 3;

// A captured image of one real frame. The record index ties it to its recorded frame, and -1 marks
// the image as unusable even while its texture is kept for reuse. Width and height are in texels,
// already multiplied by scale.
struct FrameGenSourceSlot {
    GLuint fb = 0, tex = 0;
    s32 width = 0, height = 0, scale = 0;
    s32 record = -1;
};

// Everything that outlives one in-between. The two slots alternate between newer and older frame,
// with current naming the last one captured. The depth texture, flags and splat array are rebuilt
// when cache_key or the size changes. The default values are the released state, which
// frame_gen_release_reprojection relies on.
struct Reprojection {
    FrameGenSourceSlot slot[2];
    s32 current = 0;
    GLuint depth_tex = 0, depth_fb = 0;
    s32 depth_w = 0, depth_h = 0;
    u64 cache_key = 0;
    float* splat = nullptr;  // five floats a vertex
    u64 splat_capacity = 0;  // floats
    u64 splat_vertices = 0;
    u8* flags = nullptr;
    u64 flag_capacity = 0;
    u32 flag_count = 0;
    GLuint vbo = 0, vao = 0, empty_vao = 0;
    GLuint frame_gen_splat_program = 0, frame_gen_warp_program = 0, frame_gen_composite_program = 0;
    struct {
        GLint size = -1;
    } sp;
    struct {
        GLint src = -1, z = -1, zsize = -1, zs = -1, grid = -1, size = -1, ox = -1, view = -1, m = -1, srcorg = -1,
              s = -1, dbg = -1;
    } wp;
    struct {
        GLint src = -1, z = -1, zsize = -1, org = -1, srcorg = -1, s = -1, prev = -1, has_prev = -1, dbg = -1;
    } cp;
    s32 debug = 0;
    bool no_prev = false;
};
Reprojection rp;

// Maps depth-texture texels to clip space with w = 1, so v_inv is interpolated linearly on the
// screen. That is correct for inverse depth: halfway between Z = 100 and Z = 200 it gives 0.0075,
// or Z = 133.3. Identity and view are flat because a blend of two classes would have no meaning.
const char* const kSplatVertex = R"(#version 330
layout(location = 0) in vec4 a;
layout(location = 1) in float av;
uniform vec2 u_size;
out float v_inv;
flat out vec2 v_idv;
void main() {
    gl_Position = vec4(a.x / u_size.x * 2.0 - 1.0, a.y / u_size.y * 2.0 - 1.0, 0.0, 1.0);
    v_inv = a.z;
    v_idv = vec2(a.w, av);
}
)";
// Stores inverse depth in red, identity in green and view in blue, the order in which the warp
// shader reads x, y and z.
const char* const kSplatFragment = R"(#version 330
in float v_inv;
flat in vec2 v_idv;
out vec4 o;
void main() { o = vec4(v_inv, v_idv.x, v_idv.y, 1.0); }
)";

// Builds two triangles per display pixel from gl_VertexID alone. A cell is dropped unless its four
// corners are warpable, share a view and are close in depth: with a nearest depth of 100 the
// farthest may be 110. Otherwise the vertex is unprojected with its view's centre and scale, moved
// by the camera matrix and projected again. The lower limit on Q.z, 25 for Z = 100, prevents
// division by zero or a negative depth and limits how far a cell can stretch.
const char* const kWarpVertex = R"(#version 330
uniform sampler2D u_z;
uniform vec2 u_zsize;
uniform float u_zs;
uniform ivec2 u_grid;
uniform vec2 u_size;
uniform vec2 u_ox;
uniform vec4 u_view[4];
uniform vec4 u_M[12];
out vec2 v_p;
flat out int v_bad;
vec4 corner(vec2 g) {
    ivec2 t = clamp(ivec2(g * u_zs), ivec2(0), ivec2(u_zsize) - 1);
    return texelFetch(u_z, t, 0);
}
void main() {
    int cell = gl_VertexID / 6, k = gl_VertexID % 6;
    int per_row = u_grid.x - 1;
    vec2 c = vec2(float(cell % per_row), float(cell / per_row));
    const vec2 offsets[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
    vec2 p = c + offsets[k];
    vec4 z00 = corner(c), z10 = corner(c + vec2(1, 0)), z01 = corner(c + vec2(0, 1)), z11 = corner(c + vec2(1, 1));
    bool bad = z00.y != 1.0 || z10.y != 1.0 || z01.y != 1.0 || z11.y != 1.0 ||
               z00.x <= 0.0 || z10.x <= 0.0 || z01.x <= 0.0 || z11.x <= 0.0 ||
               z00.z != z10.z || z00.z != z01.z || z00.z != z11.z;
    vec2 q = p;
    float depth = 0.0;
    if (!bad) {
        float d0 = 1.0 / z00.x, d1 = 1.0 / z10.x, d2 = 1.0 / z01.x, d3 = 1.0 / z11.x;
        float lo = min(min(d0, d1), min(d2, d3)), hi = max(max(d0, d1), max(d2, d3));
        bad = hi > lo * 1.06 + 4.0;
        if (!bad) {
            vec4 here = corner(p);
            int view = int(z00.z + 0.5);
            vec4 v = u_view[view];
            float Z = 1.0 / here.x;
            vec3 P = vec3((p.x - u_ox.x - v.x) * Z / v.z, (p.y - u_ox.y - v.y) * Z / v.z, Z);
            vec3 m0 = u_M[3 * view].xyz, m1 = u_M[3 * view + 1].xyz, m2 = u_M[3 * view + 2].xyz;
            vec3 t = vec3(u_M[3 * view].w, u_M[3 * view + 1].w, u_M[3 * view + 2].w);
            vec3 Q = vec3(dot(m0, P), dot(m1, P), dot(m2, P)) + t;
            Q.z = max(Q.z, max(16.0, 0.25 * Z));
            q = vec2(v.z * Q.x / Q.z + v.x, v.z * Q.y / Q.z + v.y) + u_ox;
            depth = clamp(Q.z / 262144.0, 0.0, 1.0);
        }
    }
    v_p = p;
    v_bad = bad ? 1 : 0;
    gl_Position = vec4(q.x / u_size.x * 2.0 - 1.0, q.y / u_size.y * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
}
)";
// Samples with the unwarped position v_p, so the moved cell carries the colour from its old place.
// Debug mode 1 shows that position as a repeating 32-pixel pattern instead.
const char* const kWarpFragment = R"(#version 330
uniform sampler2D u_src;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_dbg;
in vec2 v_p;
flat in int v_bad;
out vec4 o;
void main() {
    if (v_bad != 0) discard;
    if (u_dbg == 1) {
        o = vec4(fract(v_p / 32.0), 0.5, 1.0);
        return;
    }
    o = texelFetch(u_src, ivec2(floor((u_srcorg + v_p) * u_S)), 0);
}
)";

// Vertices 0, 1 and 2 become (0, 0), (2, 0) and (0, 2), which after scaling form one triangle that
// covers the whole viewport without a vertex buffer.
const char* const kCompositeVertex = R"(#version 330
void main() {
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";
// Decides by the identity at the unmoved pixel. Identities 1 and 2 are discarded and keep what the
// warp or the first copy left there. Identity 0 is painted again from the newer frame, which
// removes warped pixels that landed on it, and 3 comes from the older frame if there is one. The
// depth texture has two texels per display pixel: at scale 4, offset 10 reads texel 5.
const char* const kCompositeFragment = R"(#version 330
uniform sampler2D u_src;
uniform sampler2D u_z;
uniform sampler2D u_prev;
uniform vec2 u_zsize;
uniform vec2 u_org;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_has_prev;
uniform int u_dbg;
out vec4 o;
void main() {
    vec2 pixel = floor(gl_FragCoord.xy);
    ivec2 zt = clamp(ivec2((pixel - u_org) / u_S * 2.0), ivec2(0), ivec2(u_zsize) - 1);
    float id = texelFetch(u_z, zt, 0).y;
    if (u_dbg == 2) {
        o = vec4(id != 1.0 ? 1.0 : 0.0, id == 2.0 ? 1.0 : 0.0, id == 3.0 ? 1.0 : (id == 0.0 ? 0.5 : 0.0), 1.0);
        return;
    }
    ivec2 st = ivec2(pixel - u_org + u_srcorg * u_S);
    if (id == 3.0) {
        o = u_has_prev == 1 ? texelFetch(u_prev, st, 0) : texelFetch(u_src, st, 0);
    } else if (id == 1.0 || id == 2.0) {
        discard;
    } else {
        o = texelFetch(u_src, st, 0);
    }
}
)";

// The bindings the renderer may rely on, put back when the guard goes.
struct BindingGuard {
    // Names are kept as GLint because that is what GetIntegerv writes. The texture is that of the
    // unit active at construction, not of every unit.
    GLint active = 0, texture = 0, vao = 0, buffer = 0, program = 0, draw_fb = 0, read_fb = 0;
    BindingGuard() {
        gl.GetIntegerv(GL_ACTIVE_TEXTURE, &active);
        gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
        gl.GetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
        gl.GetIntegerv(GL_CURRENT_PROGRAM, &program);
        gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fb);
        gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
    }
    ~BindingGuard() {
        // The active unit must be restored first, since BindTexture acts on whichever unit is
        // active.
        gl.ActiveTexture(static_cast<GLenum>(active));
        gl.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
        gl.BindVertexArray(static_cast<GLuint>(vao));
        gl.BindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffer));
        gl.UseProgram(static_cast<GLuint>(program));
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_fb));
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fb));
    }
    // A copy would put the same bindings back a second time, at a moment when others may be in
    // use.
    BindingGuard(const BindingGuard&) = delete;
    BindingGuard& operator=(const BindingGuard&) = delete;
};

double ms_since(u64 start) { return static_cast<double>(render_clock_ns() - start) / 1e6; }

// Accepts empty slots and ones that are only partly built. Assigning a fresh slot also sets the
// record to -1, so it is not chosen as a source.
void delete_slot(FrameGenSourceSlot& s) {
    if (s.fb) gl.DeleteFramebuffers(1, &s.fb);
    if (s.tex) gl.DeleteTextures(1, &s.tex);
    s = FrameGenSourceSlot{};
}

// The debug number is read again on each call, while the flag object is static and is constructed
// once.
void read_debug_settings() {
    rp.debug = static_cast<s32>(env_int("PSX_RP_DEBUG", 0));
    static EnvFlag no_prev{"PSX_RP_NOPREV", EnvRule::OnUnlessEmptyOrLeadingZero};
    rp.no_prev = no_prev.on();
}

// Adds one vertex of five floats. The array may move when it grows, so pointers into rp.splat must
// not be kept across calls. On failure the vertex is not counted, and the callers abandon the
// whole build.
bool push_vertex(float x, float y, float inv, float identity, float view) {
    void* p = rp.splat;
    if (!frame_gen_grow(&p, &rp.splat_capacity, (rp.splat_vertices + 1) * 5, 327680, sizeof(float))) return false;
    rp.splat = static_cast<float*>(p);
    float* v = rp.splat + rp.splat_vertices * 5;
    v[0] = x, v[1] = y, v[2] = inv, v[3] = identity, v[4] = view;
    ++rp.splat_vertices;
    return true;
}

void bounds(const FrameGenProjection& p, float* w, float* h) {
    *w = std::max({p.sx[0], p.sx[1], p.sx[2]}) - std::min({p.sx[0], p.sx[1], p.sx[2]});
    *h = std::max({p.sy[0], p.sy[1], p.sy[2]}) - std::min({p.sy[0], p.sy[1], p.sy[2]});
}

// Without a key on one of its vertices a triangle cannot be followed from frame to frame by
// vertex, so such triangles are matched as small screen elements instead.
bool untracked(const FrameGenProjection& p) { return !p.keys[0] && !p.keys[1] && !p.keys[2]; }

// The area holds left, top, right and bottom, so 0, 0, 320, 240 gives 76800.
float view_area(const FrameGenCamera& c, int view) {
    const float* a = c.view[view].area;
    return (a[2] - a[0]) * (a[3] - a[1]);
}

// A command's rectangle (13 to 15) as display-relative x, y, w, h; false for other commands.
bool command_rect(const FrameGenRecordedFrame& r, s32 c, s32 out[4]) {
    // An entry is a 16-bit command id, a 16-bit tag, a 32-bit payload size and then the payload.
    // The size must cover the four words copied below.
    const u8* entry = r.bytes + r.offsets[c];
    s16 op;
    u32 bytes;
    std::memcpy(&op, entry, 2);
    std::memcpy(&bytes, entry + 4, 4);
    if (op < RENDER_CMD_DRAW_RECT || op > RENDER_CMD_DRAW_SPRITE_SCALED || bytes < 16) return false;
    std::memcpy(out, entry + 8, 16);
    out[0] -= r.display[0];
    out[1] -= r.display[1];
    return true;
}

int command_op(const FrameGenRecordedFrame& r, s32 c) {
    s16 op;
    std::memcpy(&op, r.bytes + r.offsets[c], 2);
    return op;
}

// The range test relies on the four triangle commands having consecutive ids; the oversize
// primitive lies outside it.
bool is_triangle(int op) {
    return (op >= RENDER_CMD_DRAW_FLAT_TRIANGLE && op <= RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE) ||
           op == RENDER_CMD_PROJECTED_OVERSIZE;
}

// The running total written to n is not needed here, because push_vertex keeps the count in
// rp.splat_vertices.
bool push_quad_at(float x0, float y0, float x1, float y1) {
    u64 n = rp.splat_vertices;
    return frame_gen_push_quad(&n, x0, y0, x1, y1) != 0;
}

// Second pass: small shapes of a record become identity 0 (take the newer frame).
bool stamp_small_shapes(const FrameGenRecordedFrame& r, bool is_base, float margin, float n_area) {
    // Depth testing is off during the splat, so what is pushed here paints over the first pass. A
    // small overlay on top of the scene is thereby taken out of the warp.
    const FrameGenProjectionList& list = r.projections;
    for (s32 c = 0; c < r.count; ++c) {
        s32 rect[4];
        if (command_rect(r, c, rect)) {
            // Coordinates are doubled to match the depth texture. A rectangle at x = 10, 16 wide,
            // with a margin of 53, covers texels 126 to 158. Rectangles larger than 160 by 120
            // keep the class they got in the first pass.
            if (rect[2] <= 160 && rect[3] <= 120 &&
                !push_quad_at((rect[0] + margin) * 2, rect[1] * 2.0f, (rect[0] + rect[2] + margin) * 2,
                              (rect[1] + rect[3]) * 2.0f))
                return false;
            continue;
        }
        if (!is_triangle(command_op(r, c))) continue;
        const s32 index = static_cast<u32>(c) < r.command_map_capacity ? r.command_map[c] : -1;
        if (index < 0 || static_cast<u32>(index) >= list.count) continue;
        const FrameGenProjection& p = list.items[index];
        float bw, bh;
        bounds(p, &bw, &bh);
        const float aw = p.area[2] - p.area[0], ah = p.area[3] - p.area[1];
        const bool small = untracked(p) && bw <= 160 && bh <= 120;
        // Tracked triangles count as well when their drawing area is below the threshold, as in a
        // small inset view. An empty area says nothing and is not treated as small.
        const bool small_area = aw > 0 && ah > 0 && aw * ah < n_area;
        if (!small && !small_area) continue;
        // Flagged elements of the base already carry the identity that takes the older frame, and
        // stamping them would undo that. The flags are indexed by the base's list, so they must
        // not be consulted for the other record.
        if (is_base && untracked(p) && rp.flags && static_cast<u32>(index) < rp.flag_count && rp.flags[index])
            continue;
        for (int k = 0; k < 3; ++k)
            if (!push_vertex((p.sx[k] + margin) * 2, p.sy[k] * 2, 0, kTakeNewer, 0)) return false;
    }
    return true;
}

}  // namespace

// Two triangles with inverse depth, identity and view all 0, so the area shows the newer frame
// unmoved. The count receives the total number of vertices so far, not those added. If memory runs
// out midway, the vertices already pushed remain.
int frame_gen_push_quad(u64* count, float x0, float y0, float x1, float y1) {
    const float v[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (const auto& p : v)
        if (!push_vertex(p[0], p[1], 0, 0, 0)) return 0;
    if (count) *count = rp.splat_vertices;
    return 1;
}

// Lets frame_gen_interpolate_untracked work on a copy of the positions and flags the triangles it
// changed. The flags array must hold a->count bytes. They are cleared first, so without a second
// list or enough memory nothing counts as moving.
void frame_gen_mark_moving_untracked(const FrameGenProjectionList* a, const FrameGenProjectionList* b,
                                     float tolerance, u8* flags) {
    if (!a || !flags) return;
    std::memset(flags, 0, a->count);
    if (!b || a->count == 0) return;
    const size_t n = size_t{a->count} * 3;
    std::unique_ptr<float[]> x(new (std::nothrow) float[n]), y(new (std::nothrow) float[n]);
    if (!x || !y) return;
    for (u32 i = 0; i < a->count; ++i)
        for (int k = 0; k < 3; ++k) {
            x[3 * i + k] = a->items[i].sx[k];
            y[3 * i + k] = a->items[i].sy[k];
        }
    // Halfway between the frames a moved element differs from its recorded position, whichever
    // direction it went. The comparison below is exact, which works because the copy began with
    // the same floats.
    frame_gen_interpolate_untracked(a, b, 0.5, x.get(), y.get(), tolerance);
    for (u32 i = 0; i < a->count; ++i) {
        const FrameGenProjection& p = a->items[i];
        float bw, bh;
        bounds(p, &bw, &bh);
        // Larger triangles are not flagged, even if the interpolation moved them; they then take
        // the newer frame.
        if (bw > 48 || bh > 48) continue;
        for (int k = 0; k < 3; ++k)
            if (x[3 * i + k] != p.sx[k] || y[3 * i + k] != p.sy[k]) flags[i] = 1;
    }
}

// The pointer refers to the live array and can become invalid when a later reprojection grows it
// or the release frees it. The count tells the caller whether the flags fit its own list, and it
// is 0 while there is no array.
const u8* frame_gen_moving_flags(u32* count) {
    if (count) *count = rp.flags ? rp.flag_count : 0;
    return rp.flags;
}

// Prepares shaders, uniform locations and vertex arrays on first use and returns at once
// afterwards. If a program or the Uniform4fv entry point is lacking, reprojection is switched off
// in the settings and the answer is 0. Programs that did build are kept and not built again by a
// later call.
int frame_gen_build_programs() {
    if (rp.frame_gen_splat_program && rp.frame_gen_warp_program && rp.frame_gen_composite_program) return 1;
    FrameGenSettings& g = frame_gen_settings();
    const BindingGuard guard;
    read_debug_settings();
    if (!rp.frame_gen_splat_program) rp.frame_gen_splat_program = gl_build_program(kSplatVertex, kSplatFragment, 0);
    if (!rp.frame_gen_warp_program) rp.frame_gen_warp_program = gl_build_program(kWarpVertex, kWarpFragment, 0);
    if (!rp.frame_gen_composite_program) rp.frame_gen_composite_program = gl_build_program(kCompositeVertex, kCompositeFragment, 0);
    frame_gen_cost_skip(&frame_gen_cost_window(), 4);
    if (!rp.frame_gen_warp_program || !rp.frame_gen_splat_program || !rp.frame_gen_composite_program || !gl.Uniform4fv) {
        g.method_reproject = 0;
        return 0;
    }
    rp.sp.size = gl.GetUniformLocation(rp.frame_gen_splat_program, "u_size");
    const GLuint w = rp.frame_gen_warp_program;
    // The initialisers are positional, so their order must follow the members of wp; the same
    // holds for cp below. A swapped pair would compile and set the wrong uniforms.
    rp.wp = {gl.GetUniformLocation(w, "u_src"),    gl.GetUniformLocation(w, "u_z"),
             gl.GetUniformLocation(w, "u_zsize"),  gl.GetUniformLocation(w, "u_zs"),
             gl.GetUniformLocation(w, "u_grid"),   gl.GetUniformLocation(w, "u_size"),
             gl.GetUniformLocation(w, "u_ox"),     gl.GetUniformLocation(w, "u_view"),
             gl.GetUniformLocation(w, "u_M"),      gl.GetUniformLocation(w, "u_srcorg"),
             gl.GetUniformLocation(w, "u_S"),      gl.GetUniformLocation(w, "u_dbg")};
    const GLuint c = rp.frame_gen_composite_program;
    rp.cp = {gl.GetUniformLocation(c, "u_src"),    gl.GetUniformLocation(c, "u_z"),
             gl.GetUniformLocation(c, "u_zsize"),  gl.GetUniformLocation(c, "u_org"),
             gl.GetUniformLocation(c, "u_srcorg"), gl.GetUniformLocation(c, "u_S"),
             gl.GetUniformLocation(c, "u_prev"),   gl.GetUniformLocation(c, "u_has_prev"),
             gl.GetUniformLocation(c, "u_dbg")};
    gl.GenVertexArrays(1, &rp.vao);
    // The warp and composite take their vertices from gl_VertexID, but a core profile still
    // requires a bound vertex array object to draw.
    gl.GenVertexArrays(1, &rp.empty_vao);
    gl.GenBuffers(1, &rp.vbo);
    gl.BindVertexArray(rp.vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, rp.vbo);
    gl.EnableVertexAttribArray(0);
    // A vertex is five floats, 20 bytes: x, y, inverse depth and identity in attribute 0, and the
    // view at byte 16 in attribute 1. This must match push_vertex.
    gl.VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(0));
    gl.EnableVertexAttribArray(1);
    gl.VertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(16));
    gl.BindVertexArray(0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    return 1;
}

// Writes into the slot that is not current and switches over only at the end, so the previous
// capture remains available as the older frame. It does nothing unless the record is valid, GL is
// ready and generation is enabled.
void frame_gen_capture_source(int newer_record) {
    const FrameGenRecordedFrame* r = frame_gen_record(newer_record);
    if (!r || !r->valid || !gl_r.gl_ready || !frame_generation_enabled()) return;
    const BindingGuard guard;
    FrameGenSourceSlot& slot = rp.slot[rp.current ^ 1];
    // Marked unusable before the work starts. Each early return below then leaves a slot that
    // frame_gen_reproject will not pick.
    slot.record = -1;
    const int s = std::max(gl_r.target_scale, 1);
    const int wide_width = gl_wide_surface_width();
    const GLuint wide_fb = wide_width > 0 ? gl_wide_framebuffer_for_key(r->display[0]) : 0;
    // Rows are clipped to the 512 lines of the VRAM surface. A display at y = 300 with 240 lines
    // gives 212 rows.
    const int row0 = std::max(r->display[1], 0);
    const int rows = std::min(r->display[1] + r->display[3], 512) - row0;
    const int columns = wide_fb ? wide_width : r->display[2];
    if (rows <= 0 || columns <= 0) return;
    // The texture is kept while the size stays the same. A new one delays the GPU, so the next
    // three cost samples are skipped.
    if (slot.width != columns * s || slot.height != rows * s || !slot.fb) {
        delete_slot(slot);
        slot.tex = gl_alloc_texture(GL_RGBA8, columns * s, rows * s, GL_RGBA, GL_UNSIGNED_BYTE);
        gl.BindTexture(GL_TEXTURE_2D, slot.tex);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        frame_gen_cost_skip(&frame_gen_cost_window(), 3);
        if (!gl_check_framebuffer(&slot.fb, slot.tex, 0)) {
            std::printf("kelvane: GL FBO incomplete (0x%X)\n", gl_last_framebuffer_status);
            delete_slot(slot);
            return;
        }
        slot.width = columns * s;
        slot.height = rows * s;
    }
    // Triangles still waiting in the batches belong to this frame and would be missing from the
    // copied image.
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    if (wide_fb)
        frame_gen_blit_rect(wide_fb, slot.fb, 0, row0 * s, 0, 0, columns * s, rows * s);
    else
        frame_gen_blit_rect(gl_r.target_fb, slot.fb, r->display[0] * s, row0 * s, 0, 0, columns * s, rows * s);
    if (wide_fb) {
        const GlWideState ws = render_wide_state();
        // With no wide span, HUD tags or wide window, the middle of the image is taken from the
        // ordinary surface and only the side margins remain from the wide one. The test on the
        // margin ensures that a middle part is left to copy.
        if (ws.wide_span == 0 && !ws.hud_tags_active && !gl_wide_window_on()) {
            if (gl_r.gl_hires_window) return;  // the slot stays empty
            const int margin = gl_wide_side_extension();
            if (2 * margin < wide_width)
                frame_gen_blit_rect(gl_r.target_fb, slot.fb, r->display[0] * s, row0 * s, margin * s, 0,
                                    (wide_width - 2 * margin) * s, rows * s);
        }
    }
    slot.scale = s;
    // Set last, when the pixels are in place; the record and the toggled index together publish
    // the capture.
    slot.record = newer_record;
    rp.current ^= 1;
}

int frame_gen_reproject(const FrameGenRecordedFrame* base, const FrameGenRecordedFrame* other, double phase,
                        u32 target, int x0, int row0, int width, int rows, float margin, int scale) {
    // Checked before GL state is touched, so this return needs no restoring. The programs come
    // first because they also create the vertex arrays used below.
    if (!frame_gen_build_programs() || rows < 1 || width < 1 || !base) return 0;
    FrameGenRuntime& rt = frame_gen_runtime();
    FrameGenStats& stats = frame_gen_stats();
    const FrameGenCamera& cam = rt.camera;
    const FrameGenProjectionList& list = base->projections;
    const FrameGenVertexState* st = rt.states && rt.states_capacity >= u64{list.count} * 3 ? rt.states : nullptr;

    // 2. Each view's projection centre and scale.
    float views[16];
    // Solves the projection backwards for each vertex placed by the camera and averages the
    // results. With X = 50, Z = 100, H = 200 and sx = 260 the centre is 260 - 100 = 160. The
    // negated comparisons also reject values that are not numbers.
    for (int v = 0; v < 4; ++v) {
        double sx = 0, sy = 0, sh = 0;
        u32 n = 0;
        for (u32 i = 0; st && i < list.count; ++i)
            for (int k = 0; k < 3; ++k) {
                const FrameGenVertexState& s = st[3 * i + k];
                const FrameGenProjection& p = list.items[i];
                const double X = p.xyz[3 * k], Y = p.xyz[3 * k + 1], Z = p.xyz[3 * k + 2], H = p.h[k];
                if (s.place != FRAME_GEN_PLACE_CAMERA || s.view != v || !(Z >= 1) || !(H > 0)) continue;
                sx += p.sx[k] - X * H / Z;
                sy += p.sy[k] - Y * H / Z;
                sh += H;
                ++n;
            }
        if (n) {
            views[4 * v] = static_cast<float>(sx / n), views[4 * v + 1] = static_cast<float>(sy / n);
            views[4 * v + 2] = static_cast<float>(sh / n), views[4 * v + 3] = 1;
        } else {
            // A view without samples gets scale 1, so it does not lead to a division by zero, and
            // 0 in the fourth value, which later bars its triangles from the warp.
            views[4 * v] = views[4 * v + 1] = 0, views[4 * v + 2] = 1, views[4 * v + 3] = 0;
        }
    }
    // 3. The smallest drawing area that counts as a view of the scene.
    float largest = 0;
    for (u32 v = 0; v < cam.views && v < FRAME_GEN_MAX_VIEWS; ++v) largest = std::max(largest, view_area(cam, v));
    // If the largest view is 320 by 240, drawing areas below 11520 pixels do not count as scene
    // and their triangles are shown from the newer frame.
    const float n_area = 0.15f * largest;

    // 4. GL state: what this changes is put back as it was.
    struct Saved {
        GLint viewport[4], scissor_box[4], textures[3], active, vao, program, draw_fb, read_fb, array_buffer;
        GLint depth_func, depth_mask;
        GLboolean scissor, blend, stencil, depth;
    } was{};
    gl.GetIntegerv(GL_VIEWPORT, was.viewport);
    gl.GetIntegerv(GL_SCISSOR_BOX, was.scissor_box);
    gl.GetIntegerv(GL_ACTIVE_TEXTURE, &was.active);
    // Texture bindings exist per unit, so each unit has to be made active to be read. The active
    // unit was saved just before for that reason.
    for (int u = 0; u < 3; ++u) {
        gl.ActiveTexture(GL_TEXTURE0 + u);
        gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &was.textures[u]);
    }
    gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &was.vao);
    gl.GetIntegerv(GL_CURRENT_PROGRAM, &was.program);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &was.draw_fb);
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &was.read_fb);
    gl.GetIntegerv(GL_ARRAY_BUFFER_BINDING, &was.array_buffer);
    gl.GetIntegerv(GL_DEPTH_FUNC, &was.depth_func);
    gl.GetIntegerv(GL_DEPTH_WRITEMASK, &was.depth_mask);
    was.scissor = gl.IsEnabled(GL_SCISSOR_TEST);
    was.blend = gl.IsEnabled(GL_BLEND);
    was.stencil = gl.IsEnabled(GL_STENCIL_TEST);
    was.depth = gl.IsEnabled(GL_DEPTH_TEST);
    // The scissor test also clips framebuffer copies and clears, so it has to be off before the
    // first copy and the clear of the depth texture.
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    const auto enable = [](GLenum what, GLboolean on) {
        if (on)
            gl.Enable(what);
        else
            gl.Disable(what);
    };
    // The units are walked before the saved active unit is selected, because the loop itself
    // changes it.
    const auto restore = [&] {
        for (int u = 2; u >= 0; --u) {
            gl.ActiveTexture(GL_TEXTURE0 + u);
            gl.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(was.textures[u]));
        }
        gl.ActiveTexture(static_cast<GLenum>(was.active));
        gl.BindVertexArray(static_cast<GLuint>(was.vao));
        gl.BindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(was.array_buffer));
        gl.UseProgram(static_cast<GLuint>(was.program));
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(was.draw_fb));
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(was.read_fb));
        gl.DepthFunc(static_cast<GLenum>(was.depth_func));
        gl.DepthMask(static_cast<GLboolean>(was.depth_mask));
        gl.Viewport(was.viewport[0], was.viewport[1], was.viewport[2], was.viewport[3]);
        gl.Scissor(was.scissor_box[0], was.scissor_box[1], was.scissor_box[2], was.scissor_box[3]);
        enable(GL_SCISSOR_TEST, was.scissor);
        enable(GL_BLEND, was.blend);
        enable(GL_STENCIL_TEST, was.stencil);
        enable(GL_DEPTH_TEST, was.depth);
    };
    // Used for failures after the state was saved: it restores the bindings and counts the
    // fallback, and the 0 it returns tells the caller that no reprojection took place.
    const auto fall_back = [&] {
        restore();
        frame_gen_bump(stats.reproject_fallback);
        return 0;
    };

    // 5. The source slots.
    const FrameGenSourceSlot* src = nullptr;
    // The slot must hold this very record at exactly the size and scale asked for, because the
    // shaders fetch texels by index and do not rescale.
    for (const FrameGenSourceSlot& s : rp.slot)
        if (s.fb && s.record >= 0 && frame_gen_record(s.record) == base && s.scale == scale &&
            s.width == width * scale && s.height == rows * scale)
            src = &s;
    if (!src) return fall_back();
    const FrameGenSourceSlot* prev = nullptr;
    // The older image is optional. If its size differs from the source, the same texel index would
    // name another place, so it is not used.
    for (const FrameGenSourceSlot& s : rp.slot)
        if (other && &s != src && s.fb && s.record >= 0 && frame_gen_record(s.record) == other &&
            s.width == src->width && s.height == src->height)
            prev = &s;

    // 6. The newer frame in place.
    frame_gen_blit_rect(src->fb, target, 0, 0, x0 * scale, row0 * scale, src->width, src->height);

    // 7-10. The depth texture, built once per flip.
    const u64 key = frame_gen_stats().flips.load() * 4096 + static_cast<u64>(width) +
                    static_cast<u64>(frame_gen_plan().newer_record) * 1024;
    // The splat depends on the pair of frames and not on the phase, so further in-betweens of the
    // same pair reuse it. A changed size also forces a rebuild, since the height is not part of
    // the key.
    if (rp.cache_key != key || rp.depth_w != 2 * width || rp.depth_h != 2 * rows || !rp.depth_fb) {
        const u64 start = render_clock_ns();
        if (rp.depth_w != 2 * width || rp.depth_h != 2 * rows || !rp.depth_fb) {
            if (rp.depth_fb) gl.DeleteFramebuffers(1, &rp.depth_fb);
            if (rp.depth_tex) gl.DeleteTextures(1, &rp.depth_tex);
            // The old handles are cleared before the new allocation, so a failure below leaves no
            // name of a deleted object behind.
            rp.depth_fb = rp.depth_tex = 0;
            rp.depth_w = rp.depth_h = 0;
            rp.cache_key = 0;
            // Float channels are needed because inverse depths are tiny and would not survive 8
            // bits. At two texels per display pixel, a 320 by 240 display needs 640 by 480.
            rp.depth_tex = gl_alloc_texture(GL_RGBA32F, 2 * width, 2 * rows, GL_RGBA, GL_FLOAT);
            gl.BindTexture(GL_TEXTURE_2D, rp.depth_tex);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            gl.BindTexture(GL_TEXTURE_2D, 0);
            frame_gen_cost_skip(&frame_gen_cost_window(), 3);
            if (!gl_check_framebuffer(&rp.depth_fb, rp.depth_tex, 0)) {
                if (rp.depth_tex) gl.DeleteTextures(1, &rp.depth_tex);
                rp.depth_tex = 0;
                return fall_back();
            }
            rp.depth_w = 2 * width;
            rp.depth_h = 2 * rows;
        }
        // 8. Moving untracked elements.
        void* f = rp.flags;
        // The extra byte keeps the requested size above zero for an empty list.
        if (!frame_gen_grow(&f, &rp.flag_capacity, list.count + 1u, 1024, 1)) return fall_back();
        rp.flags = static_cast<u8*>(f);
        rp.flag_count = list.count;
        frame_gen_mark_moving_untracked(&list, other && other->valid ? &other->projections : nullptr, 24.0f,
                                        rp.flags);
        // 9. The splat geometry.
        rp.splat_vertices = 0;
        // Commands are taken in drawing order and later ones overwrite earlier ones in the
        // texture, so a texel ends up with the class of what is visible there.
        for (s32 c = 0; c < base->count; ++c) {
            s32 rect[4];
            if (command_rect(*base, c, rect)) {
                // Rectangles of all sizes are pushed here and take the newer frame unmoved.
                // Triangles drawn later can cover them again.
                if (!push_quad_at((rect[0] + margin) * 2, rect[1] * 2.0f, (rect[0] + rect[2] + margin) * 2,
                                  (rect[1] + rect[3]) * 2.0f))
                    return fall_back();
                continue;
            }
            if (!is_triangle(command_op(*base, c))) continue;
            const s32 index = static_cast<u32>(c) < base->command_map_capacity ? base->command_map[c] : -1;
            if (index < 0 || static_cast<u32>(index) >= list.count) continue;
            const FrameGenProjection& p = list.items[index];
            const FrameGenVertexState* vs = st ? st + 3 * u64(index) : nullptr;
            const bool independent = vs && frame_gen_moves_independently(&list, static_cast<u32>(index));
            bool usable[3];
            int first_view = -1;
            for (int k = 0; k < 3; ++k) {
                // An object that does not move by itself shifts with the camera just like the
                // scenery, so its triangles can be warped too. Depths below 1 are excluded because
                // the inverse is stored.
                const bool placed = vs && (vs[k].place == FRAME_GEN_PLACE_CAMERA ||
                                           (vs[k].place == FRAME_GEN_PLACE_OBJECT && !independent));
                usable[k] = placed && p.xyz[3 * k + 2] >= 1;
                if (usable[k] && first_view < 0) first_view = vs[k].view;
            }
            const int view = vs ? vs[0].view : -1;
            // The warp needs a single view for the whole triangle, a known projection centre, a
            // valid camera motion and an area that counts as scene. If one of these fails, the
            // triangle falls into another class.
            const bool warp = usable[0] && usable[1] && usable[2] && view >= 0 && view < 4 && vs[1].view == view &&
                              vs[2].view == view && views[4 * view + 3] > 0 && u32(view) < cam.views &&
                              cam.view[view].ok && view_area(cam, view) >= n_area;
            // The default for tracked triangles that cannot be warped: neither later pass paints
            // their own pixels, so the copied newer image stays there until the redraw.
            float identity = kKeep;
            if (warp) {
                identity = kWarp;
            } else if (untracked(p)) {
                // The flag was set for small elements that moved. Their place in the newer frame
                // is covered with the older image, so that the redraw can put them at the
                // in-between position without leaving a second copy.
                identity = rp.flags[index] ? kTakeOlder : kTakeNewer;
            } else if (first_view >= 0 && first_view < 4 && view_area(cam, first_view) < n_area) {
                identity = kTakeNewer;
            }
            for (int k = 0; k < 3; ++k) {
                // Outside the warp class inverse depth is 0, which the warp shader also rejects.
                const float inv = warp ? 1.0f / p.xyz[3 * k + 2] : 0.0f;
                if (!push_vertex((p.sx[k] + margin) * 2, p.sy[k] * 2, inv, identity,
                                 warp ? static_cast<float>(view) : 0.0f))
                    return fall_back();
            }
        }
        if (!stamp_small_shapes(*base, true, margin, n_area)) return fall_back();
        // The older frame's small shapes are stamped as well, since the spots they have left must
        // not be warped. Its positions are relative to its own margin, hence the correction by the
        // difference.
        if (other && other->valid &&
            !stamp_small_shapes(*other, false, margin + static_cast<float>(other->wide_margin - base->wide_margin),
                                n_area))
            return fall_back();
        // 10. The splat into the depth texture.
        gl.BindFramebuffer(GL_FRAMEBUFFER, rp.depth_fb);
        gl.Viewport(0, 0, 2 * width, 2 * rows);
        // Without depth testing the push order decides, which both passes over the commands depend
        // on. The clear gives untouched texels identity 0, so uncovered areas show the newer
        // frame.
        gl.Disable(GL_DEPTH_TEST);
        gl.ClearColor(0, 0, 0, 0);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        if (rp.splat_vertices) {
            gl.UseProgram(rp.frame_gen_splat_program);
            gl.Uniform2f(rp.sp.size, static_cast<float>(2 * width), static_cast<float>(2 * rows));
            gl.BindVertexArray(rp.vao);
            gl.BindBuffer(GL_ARRAY_BUFFER, rp.vbo);
            // The buffer is given new storage on each rebuild, so the driver need not wait for an
            // earlier draw that still reads the old contents.
            gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(rp.splat_vertices * 5 * sizeof(float)), rp.splat,
                          GL_STREAM_DRAW);
            gl.DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(rp.splat_vertices));
            gl.BindBuffer(GL_ARRAY_BUFFER, 0);
        }
        // Stored only after the splat has been issued. A build that failed earlier leaves the key
        // unmatched and is tried again at the next in-between.
        rp.cache_key = key;
        stats.rp_zn.store(static_cast<u32>(rp.splat_vertices), std::memory_order_relaxed);
        stats.rp_splat_ms.store(ms_since(start), std::memory_order_relaxed);
    }

    // 11. The warp.
    const u64 warp_start = render_clock_ns();
    float m[48] = {};
    for (u32 v = 0; v < cam.views && v < FRAME_GEN_MAX_VIEWS; ++v) {
        float mat[9], t[3];
        if (!frame_gen_camera_matrix(&cam, static_cast<int>(v), phase, mat, t)) continue;
        // Each row of the rotation is stored with its translation in the fourth value, three rows
        // per view. View 1 starts at float 12, which is u_M[3] in the shader.
        for (int r = 0; r < 3; ++r) {
            m[12 * v + 4 * r] = mat[3 * r], m[12 * v + 4 * r + 1] = mat[3 * r + 1];
            m[12 * v + 4 * r + 2] = mat[3 * r + 2], m[12 * v + 4 * r + 3] = t[r];
        }
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, target);
    gl.Viewport(x0 * scale, row0 * scale, width * scale, rows * scale);
    // The viewport does not limit a clear, but the scissor rectangle does. It keeps the rest of
    // the target's depth buffer untouched here and in the composite.
    gl.Scissor(x0 * scale, row0 * scale, width * scale, rows * scale);
    gl.Enable(GL_SCISSOR_TEST);
    gl.ClearDepth(1.0);
    // A depth clear is ignored while depth writes are masked, so the mask must be set before it.
    gl.DepthMask(GL_TRUE);
    gl.Clear(GL_DEPTH_BUFFER_BIT);
    // Warped cells can land on each other when near things move in front of far ones. The depth
    // test then keeps the nearest, whatever order the cells are drawn in.
    gl.Enable(GL_DEPTH_TEST);
    gl.DepthFunc(GL_LESS);
    gl.UseProgram(rp.frame_gen_warp_program);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, src->tex);
    gl.ActiveTexture(GL_TEXTURE1);
    gl.BindTexture(GL_TEXTURE_2D, rp.depth_tex);
    gl.Uniform1i(rp.wp.src, 0);
    gl.Uniform1i(rp.wp.z, 1);
    gl.Uniform2f(rp.wp.zsize, static_cast<float>(2 * width), static_cast<float>(2 * rows));
    gl.Uniform1f(rp.wp.zs, 2.0f);
    // The grid has one corner more than pixels in each direction, so 320 by 240 pixels use 321 by
    // 241 corners. The shader subtracts one to get back the cells per row.
    gl.Uniform2i(rp.wp.grid, width + 1, rows + 1);
    gl.Uniform2f(rp.wp.size, static_cast<float>(width), static_cast<float>(rows));
    gl.Uniform2f(rp.wp.ox, margin, 0.0f);
    gl.Uniform4fv(rp.wp.view, 4, views);
    gl.Uniform4fv(rp.wp.m, 12, m);
    gl.Uniform2f(rp.wp.srcorg, 0.0f, 0.0f);
    gl.Uniform1f(rp.wp.s, static_cast<float>(scale));
    gl.Uniform1i(rp.wp.dbg, rp.debug);
    gl.BindVertexArray(rp.empty_vao);
    // Six vertices per pixel cell: 320 by 240 gives 460800. The count must agree with the grid
    // uniform, from which the shader derives each cell's position.
    gl.DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(width) * rows * 6);

    // 12. The composite.
    gl.Disable(GL_DEPTH_TEST);
    gl.DepthFunc(GL_LEQUAL);
    // The warp's depths are wiped, so that triangles redrawn later are not hidden behind the
    // reprojected scene. The scissor set above still confines the clear to the display.
    gl.Clear(GL_DEPTH_BUFFER_BIT);
    gl.UseProgram(rp.frame_gen_composite_program);
    gl.ActiveTexture(GL_TEXTURE2);
    // With no older image the source is bound in its place, which gives the sampler a valid
    // texture, and the has_prev uniform keeps the shader from reading it as the older frame.
    gl.BindTexture(GL_TEXTURE_2D, prev ? prev->tex : src->tex);
    gl.Uniform1i(rp.cp.src, 0);
    gl.Uniform1i(rp.cp.z, 1);
    gl.Uniform1i(rp.cp.prev, 2);
    gl.Uniform2f(rp.cp.zsize, static_cast<float>(2 * width), static_cast<float>(2 * rows));
    gl.Uniform2f(rp.cp.org, static_cast<float>(x0 * scale), static_cast<float>(row0 * scale));
    gl.Uniform2f(rp.cp.srcorg, 0.0f, 0.0f);
    gl.Uniform1f(rp.cp.s, static_cast<float>(scale));
    gl.Uniform1i(rp.cp.has_prev, !rp.no_prev && prev ? 1 : 0);
    gl.Uniform1i(rp.cp.dbg, rp.debug);
    // Viewport and scissor are still those of the warp, so the oversized triangle fills just the
    // display rectangle.
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    stats.rp_warp_ms.store(ms_since(warp_start), std::memory_order_relaxed);

    // 13. State back.
    restore();
    frame_gen_bump(stats.reprojected);
    return 1;
}

// Needs a ready GL and otherwise returns with everything kept. Afterwards all names, pointers,
// capacities and the cache key are back at their defaults, so the next reprojection builds its
// programs and textures anew.
void frame_gen_release_reprojection() {
    if (!gl_r.gl_ready) return;
    for (FrameGenSourceSlot& s : rp.slot) delete_slot(s);
    if (rp.depth_fb) gl.DeleteFramebuffers(1, &rp.depth_fb);
    if (rp.depth_tex) gl.DeleteTextures(1, &rp.depth_tex);
    if (rp.vbo) gl.DeleteBuffers(1, &rp.vbo);
    if (rp.vao) gl.DeleteVertexArrays(1, &rp.vao);
    if (rp.empty_vao) gl.DeleteVertexArrays(1, &rp.empty_vao);
    for (GLuint* p : {&rp.frame_gen_splat_program, &rp.frame_gen_warp_program, &rp.frame_gen_composite_program})
        if (*p) gl.DeleteProgram(*p);
    std::free(rp.splat);
    std::free(rp.flags);
    // Must come last: the deletions above still read the names and pointers it clears. Resetting
    // the capacities along with the freed arrays makes the next growth allocate again.
    rp = Reprojection{};
}
