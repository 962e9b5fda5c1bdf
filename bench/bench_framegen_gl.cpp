// Frame generation on the GL renderer: milliseconds per in-between for a
// synthetic 3D scene at 320 x 240 (a wall, a floor and two cubes with
// gradient textures and vertex hints, the camera turning 0.1 rad and moving
// 20 units a frame), at scales 1 and 2, redrawn and reprojected: the wall
// time with glFinish, the CPU time frame generation measures and the GPU
// time of its timer query. Goal: a redraw at scale 1 within 8 ms.
#include "bench/bench.h"

#include "framegen/frame_gen_internal.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_internal.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/renderer.h"
#include "platform/host_window.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace framegen_gl_bench {

// In-betweens made for each method and scale; the wall time is averaged over all of them, the CPU
// and GPU times only over the rounds that returned a timer query.
constexpr int kRounds = 40;
constexpr u16 kTexPage = 10 | (2 << 7);  // 15-bit texture at x 640

struct V3 {
    double x, y, z;
};
// A textured square. The corners run left to right, then top to bottom (0 1 over 2 3), the order
// that the triangle split and the texture corners in draw_frame rely on. u and v give the first
// texel and span the width in texels.
struct Quad {
    V3 p[4];
    int u, v, span;
};

// Builds 12 quads from back to front: four for the wall, two for the floor, then three faces of
// each cube, the farther cube first. The triangle command carries no depth, so what is drawn later
// covers what came before. The order must also stay the same from frame to frame, because
// draw_frame derives the vertex keys from it.
std::vector<Quad> scene() {
    std::vector<Quad> q;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            const double x0 = -4000 + 4000 * i, y0 = -2400 + 2400 * j;
            q.push_back({{{x0, y0, 1600}, {x0 + 4000, y0, 1600}, {x0, y0 + 2400, 1600}, {x0 + 4000, y0 + 2400, 1600}},
                         128 * i,
                         128 * j,
                         128});
        }
    for (int i = 0; i < 2; ++i) {
        const double x0 = -1600 + 1600 * i;
        q.push_back({{{x0, 460, 1600}, {x0 + 1600, 460, 1600}, {x0, 460, 700}, {x0 + 1600, 460, 700}}, 0, 128 * i, 128});
    }
    const V3 cubes[2] = {{300, 100, 1200}, {-250, 100, 900}};
    int face = 0;
    for (const V3& c : cubes) {
        const double s = 160, x0 = c.x, x1 = c.x + s, y0 = c.y, y1 = c.y + s, z0 = c.z, z1 = c.z + s;
        const V3 faces[3][4] = {{{x0, y0, z1}, {x1, y0, z1}, {x0, y0, z0}, {x1, y0, z0}},
                                {{x1, y0, z0}, {x1, y0, z1}, {x1, y1, z0}, {x1, y1, z1}},
                                {{x0, y0, z0}, {x1, y0, z0}, {x0, y1, z0}, {x1, y1, z0}}};
        for (const auto& f : faces) {
            // Each face gets its own 32-texel tile: faces 0 to 5 take u 0 to 160 in steps of 32,
            // all at v 96.
            q.push_back({{f[0], f[1], f[2], f[3]}, 32 * (face % 8), 32 * (face / 8 + 3), 32});
            ++face;
        }
    }
    return q;
}

// World to view space for frame k: first the camera's 20 units a frame along z are taken off, then
// the turn about the vertical axis. A wall point at (0, 0, 1600) lands at screen x 236.6 in frame
// 0 and 205.3 in frame 1. Over frames 0 to 3 the smallest depth is about 282, at the floor corner
// (1600, 460, 700) in frame 0, so draw_frame can divide by z without clipping. A larger k or a
// nearer quad needs that checked again.
V3 view_of(int k, V3 w) {
    const double yaw = -0.25 + 0.1 * k, c = std::cos(-yaw), s = std::sin(-yaw);
    const V3 d{w.x, w.y, w.z - 20.0 * k};
    return {c * d.x + s * d.z, d.y, -s * d.x + c * d.z};
}

// Executes one command on the calling thread, without going through the ring. The size is 16 bytes
// plus the payload rounded up to 16: the 60-byte triangle gives 80.
void run(s16 op, const void* payload, u32 bytes) {
    RenderCommandHeader h{};
    h.op = op;
    h.payload_bytes = bytes;
    h.size = (bytes + 31) & ~15u;
    render_execute_command(nullptr, &h, payload);
}

// Frame k drawn into the buffer at y, as the render thread would run it.
void draw_frame(const std::vector<Quad>& quads, int k, int y) {
    const s32 area[4] = {0, y, 319, y + 239};
    run(RENDER_CMD_SET_DRAW_AREA, area, sizeof area);
    const s32 fill[5] = {0, y, 320, 240, 0x7C1F};
    run(RENDER_CMD_FILL, fill, sizeof fill);
    // Keys start at 1 because 0 stands for a vertex without a key. Each quad takes four, so a
    // corner keeps its key in every frame, which is how it can be matched between two of them.
    u32 key = 1;
    for (const Quad& q : quads) {
        // Both triangles share the diagonal from corner 1 to corner 2 and wind the same way; the
        // shared corners carry the same keys.
        const int corner[2][3] = {{0, 1, 2}, {1, 3, 2}};
        const int uv[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        for (const auto& t : corner) {
            FrameGenVertexHint hint{};
            // The first word is 1, the other six are the x and y of the three vertices in 16.16
            // fixed point.
            s32 precise[7] = {1};
            s32 tri[15];
            for (int n = 0; n < 3; ++n) {
                const int c = t[n];
                const V3 v = view_of(k, q.p[c]);
                const double sx = 160 + 300 * v.x / v.z, sy = y + 120 + 300 * v.y / v.z;
                hint.keys[n] = key + static_cast<u32>(c);
                hint.xy[2 * n] = static_cast<s32>(std::lround(sx));
                hint.xy[2 * n + 1] = static_cast<s32>(std::lround(sy));
                hint.xyz[3 * n] = static_cast<s32>(std::lround(v.x));
                hint.xyz[3 * n + 1] = static_cast<s32>(std::lround(v.y));
                hint.xyz[3 * n + 2] = static_cast<s32>(std::lround(v.z));
                hint.h[n] = 300;
                precise[1 + 2 * n] = static_cast<s32>(std::lround(sx * 65536));
                precise[2 + 2 * n] = static_cast<s32>(std::lround(sy * 65536));
                // The triangle reuses the hint's rounded position, so the hint and the drawn
                // vertex agree to the pixel.
                tri[4 * n] = hint.xy[2 * n];
                tri[4 * n + 1] = hint.xy[2 * n + 1];
                // The last texel is span - 1 away: a wall quad starting at 128 ends at 255, still
                // inside the 256-texel page.
                tri[4 * n + 2] = q.u + uv[c][0] * (q.span - 1);
                tri[4 * n + 3] = q.v + uv[c][1] * (q.span - 1);
            }
            tri[12] = 0, tri[13] = 0, tri[14] = kTexPage;
            // The hint and the precise positions describe the triangle that follows, so both must
            // go before its draw command.
            run(RENDER_CMD_FRAME_GEN_VERTICES, &hint, sizeof hint);
            run(RENDER_CMD_SET_PRECISE_VERTICES, precise, sizeof precise);
            run(RENDER_CMD_DRAW_TEXTURED_TRIANGLE, tri, sizeof tri);
        }
        key += 4;
    }
}

// Frame generation's clock stands still at each flip, so the plan's first
// in-between falls half way however long this build takes to present.
u64 flip_ns = 1000000000ull;
u64 flip_clock() { return flip_ns; }

// Shows the 320 x 240 buffer at y. The last two of the six arguments stay zero from the
// initializer.
void present(int y) {
    PresentOversizeRecord r{};
    r.args[0] = 0, r.args[1] = y, r.args[2] = 320, r.args[3] = 240;
    r.arg_count = 6;
    run(RENDER_CMD_PRESENT_OVERSIZE, &r, sizeof r);
}

}  // namespace framegen_gl_bench

BENCHMARK_FN("framegen/inbetween_gl") {
    using namespace framegen_gl_bench;
    if (!std::getenv("DISPLAY") || !host_video_init()) {
        std::printf("framegen/inbetween_gl: no display (run under xvfb-run -a)\n");
        return;
    }
    HostWindow* window = host_create_window("framegen/inbetween_gl", 320, 240, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
    if (!window) {
        std::printf("framegen/inbetween_gl: no window (%s)\n", host_get_error());
        return;
    }
    std::vector<u16> vram(1024 * 512, 0);
    // A gradient in 5-bit fields: red follows u, green v and blue their sum, whose maximum of 510
    // >> 4 is 31, so no field spills into the next. It lies at x 640 to 895, clear of both frame
    // buffers, which end at x 319.
    for (int v = 0; v < 256; ++v)
        for (int u = 0; u < 256; ++u)
            vram[static_cast<size_t>(v) * 1024 + 640 + u] = static_cast<u16>(u >> 3 | (v >> 3) << 5 | ((u + v) >> 4) << 10);
    const std::vector<Quad> quads = scene();
    for (int method : {0, 1})
        for (int scale : {1, 2}) {
            // The scale is set before the renderer is initialized, and each combination gets a
            // renderer of its own.
            gl_direct_ops()->set_scale(scale);
            if (!gl_renderer_init(window)) {
                std::printf("framegen/inbetween_gl: no GL renderer at scale %d\n", scale);
                continue;
            }
            render_select_backend(RENDERER_OPENGL);
            const RendererBackendOps& o = *gl_direct_ops();
            o.init(vram.data());
            o.set_texture_modulation(128, 128, 128, 0);
            gl_mark_dirty_rect(0, 0, 1023, 511);
            // The resets come before the settings below, which they would otherwise undo, and keep
            // one combination's recorded frames out of the next.
            frame_gen_settings_reset_for_tests();
            frame_gen_runtime_reset_for_tests();
            frame_gen_record_reset_for_tests();
            frame_generation_method(method);
            frame_generation(1);
            frame_gen_settings().forced = 1;
            frame_gen_set_rates(60.0, 60.0);
            frame_gen_set_clock_for_tests(flip_clock);
            // Four frames alternate between the buffers at y 0 and y 256, each presented twice.
            // The clock moves 33.3 ms a frame, two periods at 60 Hz, so this is a 30 fps game on a
            // 60 Hz display.
            for (int k = 0; k < 4; ++k) {
                flip_ns += 33333333;
                draw_frame(quads, k, (k & 1) * 256);
                present((k & 1) * 256);
                present((k & 1) * 256);
            }
            FrameGenRuntime& rt = frame_gen_runtime();
            const FrameGenStats& s = frame_gen_stats();
            // Without a plan there is nothing to time; the reason is printed and the teardown
            // below still runs.
            if (!frame_gen_plan().planned) {
                char why[FrameGenText::SIZE];
                frame_gen_noplan_why(why);
                std::printf("framegen/inbetween_gl: no plan (%s%s), %llu flips\n", why,
                            s.reject_why.load() ? s.reject_why.load() : "",
                            static_cast<unsigned long long>(s.flips.load()));
            } else {
                double wall = 0, cpu = 0, gpu = 0;
                int timed = 0;
                for (int i = 0; i < kRounds; ++i) {
                    const double t0 = bench::now_seconds();
                    frame_gen_make_inbetween(0.5);
                    // Waits for the GPU inside the timed span, so the wall time includes the
                    // drawing and not just the issuing of commands.
                    gl.Finish();
                    wall += bench::now_seconds() - t0;
                    if (rt.timing == 1 && rt.query_write != rt.query_read) {
                        // The queries form a ring of four and query_write is the next to be
                        // written, so the newest is one before it: a count of 5 gives slot 0.
                        const u32 slot = (rt.query_write - 1) & 3;
                        GLuint64 ns = 0;
                        gl.GetQueryObjectui64v(rt.queries[slot], GL_QUERY_RESULT, &ns);
                        gpu += static_cast<double>(ns) / 1e9;
                        cpu += rt.query_cpu_s[slot];
                        // Marks every pending query as read, so the next round counts only a query
                        // of its own.
                        rt.query_read = rt.query_write;
                        ++timed;
                    }
                }
                const char* name = method ? "reprojection" : "redraw";
                char what[120];
                std::snprintf(what, sizeof what, "%s, scale %d, 320 x 240, with glFinish%s", name, scale,
                              method == 0 && scale == 1 ? " (goal <= 8 ms)" : "");
                bench::report(what, wall * 1e3 / kRounds, "ms");
                if (timed) {
                    std::snprintf(what, sizeof what, "%s, scale %d, CPU time", name, scale);
                    bench::report(what, cpu * 1e3 / timed, "ms");
                    std::snprintf(what, sizeof what, "%s, scale %d, GPU time (timer query)", name, scale);
                    bench::report(what, gpu * 1e3 / timed, "ms");
                }
                if (method == 1) {
                    std::snprintf(what, sizeof what, "reprojection, scale %d: in-betweens reprojected (grid 320 x 240 "
                                  "cells, software rasterized by llvmpipe)", scale);
                    bench::report(what, static_cast<double>(s.reprojected.load()), "frames");
                }
            }
            // Teardown runs against the setup: the VRAM is detached while the GL renderer still
            // exists, then the renderer is shut down and the software backend, scale 1 and default
            // settings return for whatever runs next.
            frame_gen_set_clock_for_tests(nullptr);
            frame_generation(0);
            render_execute_reset();
            o.init(nullptr);
            gl_renderer_shutdown();
            render_select_backend(RENDERER_SOFTWARE);
            gl_direct_ops()->set_scale(1);
            frame_gen_runtime_reset_for_tests();
            frame_gen_record_reset_for_tests();
            frame_gen_settings_reset_for_tests();
        }
    // The window outlives every renderer made on it, so it goes last.
    host_destroy_window(window);
    host_video_quit();
}
