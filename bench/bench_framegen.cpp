// Frame generation's benchmarks: the recorder's throughput on a frame-like
// stream of ring commands, and the camera estimate and the in-between
// positions on a scene of 2,000 projections under a known camera motion.
#include "bench/bench.h"

#include "framegen/frame_gen_camera.h"
#include "framegen/frame_gen_inbetween.h"
#include "framegen/frame_gen_record.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "tests/framegen/frame_gen_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

// ---- framegen/record ----
// Ring commands recorded per second: a frame-like stream of vertex hints,
// triangles of the four kinds, rectangles and state changes, fed to the
// recorder as the render thread does before executing each. Goal: at least
// 20 M commands per second (50 ns a command).

namespace framegen_record_bench {

struct StreamRecord {
    RenderCommandHeader header;
    std::vector<s32> payload;
};

std::vector<StreamRecord> frame_stream(int triangles) {
    std::vector<StreamRecord> out;
    const auto add = [&out](s16 op, std::vector<s32> words) {
        RenderCommandHeader h{};
        h.op = op;
        h.payload_bytes = static_cast<u32>(words.size() * 4);
        h.size = (h.payload_bytes + 31) & ~15u;
        out.push_back({h, std::move(words)});
    };
    add(RENDER_CMD_SET_DRAW_AREA, {0, 0, 319, 239});
    for (int i = 0; i < triangles; ++i) {
        const s32 x = i % 300, y = (i / 300) % 220;
        if (i % 16 == 0) add(RENDER_CMD_SET_SEMI_TRANSPARENCY, {i & 32 ? 1 : 0, 1});
        std::vector<s32> hint(21, 0);
        hint[0] = 100 + i;
        hint[1] = 200 + i;
        hint[2] = 300 + i;
        const s32 xy[6] = {x, y, x + 10, y, x, y + 10};
        for (int k = 0; k < 6; ++k) hint[3 + k] = xy[k];
        add(RENDER_CMD_FRAME_GEN_VERTICES, hint);
        switch (i % 4) {
        case 0: add(RENDER_CMD_DRAW_FLAT_TRIANGLE, {x, y, x + 10, y, x, y + 10, 0x1F}); break;
        case 1: add(RENDER_CMD_DRAW_SHADED_TRIANGLE, {x, y, 0xFF, x + 10, y, 0xFF00, x, y + 10, 0xFF0000}); break;
        case 2:
            add(RENDER_CMD_DRAW_TEXTURED_TRIANGLE, {x, y, 0, 0, x + 10, y, 16, 0, x, y + 10, 0, 16, 0x3F, 0x1F0, 0x1D});
            break;
        default:
            add(RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE, {x, y, 0, 0, 0x808080, x + 10, y, 16, 0, 0x808080, x, y + 10,
                                                          0, 16, 0x808080, 0x3F, 0x1F0, 0x1D, 0});
            break;
        }
        if (i % 8 == 0) add(RENDER_CMD_DRAW_RECT, {x, y, 8, 8, 0x7FFF});
    }
    return out;
}

}  // namespace framegen_record_bench

BENCHMARK_FN("framegen/record") {
    using namespace framegen_record_bench;
    frame_gen_record_reset_for_tests();
    const std::vector<StreamRecord> stream = frame_stream(4000);
    const int frames = 400;
    u64 commands = 0;
    double seconds = 0;
    for (int f = 0; f < frames; ++f) {
        frame_gen_recording_reset();
        const double t0 = bench::now_seconds();
        for (const StreamRecord& r : stream) frame_gen_record_command(&r.header, r.payload.data());
        seconds += bench::now_seconds() - t0;
        commands += stream.size();
    }
    const FrameGenRecordedFrame& last = *frame_gen_record(frame_gen_pool().recording);
    std::printf("framegen/record: %.1f M commands/s, %.1f ns a command (%llu commands in %d frames of %zu; "
                "%d recorded and %d triangles a frame)\n",
                static_cast<double>(commands) / seconds / 1e6, seconds * 1e9 / static_cast<double>(commands),
                static_cast<unsigned long long>(commands), frames, stream.size(), last.count,
                frame_gen_primitive_count());
    frame_gen_record_reset_for_tests();
}

// ---- framegen/estimate and framegen/inbetween ----
// One view of 2,000 tracked triangles (H = 300), the current frame the
// previous one turned by 0.1 rad about an oblique axis and moved. Two
// scenes: "mesh", a floor of 50 x 20 quads receding from depth 300 to 2000
// whose triangles share their vertices, as a game's models do; "scattered",
// 2,000 triangles of separate vertices at random depths 300..2000, each
// spanning a good part of the screen (a far heavier case for the
// in-between's edge snapping). Goals: an estimate within 1 ms; the
// in-between positions of the same list, with a tenth of its vertices
// taking their motion from their neighbours, within 0.3 ms.

namespace framegen_scene_bench {

using namespace frame_gen_scene;

constexpr u32 kProjections = 2000;

struct Scene {
    std::vector<FrameGenProjection> prev, cur;
    FrameGenSolverParams params{};
    FrameGenCamera camera{};
    std::vector<FrameGenVertexState> states;
};

std::vector<FrameGenProjection> floor_mesh(bool keyless) {
    constexpr u32 kCols = 50, kRows = 20;
    const auto key = [&](u32 c, u32 r) -> u32 {
        // A tenth of the grid's vertices carry no key.
        if (keyless && (c * 7 + r * 3) % 10 == 0) return 0;
        return 1 + r * (kCols + 1) + c;
    };
    const auto point = [](u32 c, u32 r) {
        const double z = 300 + 1700.0 * r / kRows;
        return Vec3{(double(c) / kCols - 0.5) * 0.8 * z, 0.25 * z - 40 * std::sin(0.7 * c + 0.3 * r), z};
    };
    std::vector<FrameGenProjection> out;
    for (u32 r = 0; r < kRows; ++r)
        for (u32 c = 0; c < kCols; ++c) {
            out.push_back(triangle(0x51u, key(c, r), key(c + 1, r), key(c, r + 1), point(c, r), point(c + 1, r),
                                   point(c, r + 1)));
            out.push_back(triangle(0x51u, key(c + 1, r), key(c + 1, r + 1), key(c, r + 1), point(c + 1, r),
                                   point(c + 1, r + 1), point(c, r + 1)));
        }
    return out;
}

// With `keyless`, a tenth of the vertices carry no key: the estimate places
// them from their neighbours.
Scene make_scene(bool mesh, bool keyless) {
    Scene s;
    s.prev = mesh ? floor_mesh(keyless) : random_triangles(kProjections, 0x51u, 1000, 2024);
    s.cur = moved(s.prev, {unit({1, 2, 3}), 0.1, {15, -8, 30}});
    if (keyless && !mesh)
        for (u32 i = 0; i < kProjections; ++i)
            if (i % 10 < 3) s.prev[i].keys[i % 3] = s.cur[i].keys[i % 3] = 0;
    frame_gen_solver_defaults(&s.params);
    s.states.assign(3 * s.cur.size(), FrameGenVertexState{});
    return s;
}

s32 estimate(Scene& s) {
    const FrameGenProjectionList pl = as_list(s.prev), cl = as_list(s.cur);
    return frame_gen_estimate_camera(&pl, &cl, &s.params, &s.camera, s.states.data());
}

// Runs `fn` `rounds` times; prints the median and the fastest in ms.
template <typename Fn>
void time_rounds(const char* what, const char* scene, int rounds, Fn&& fn) {
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = bench::now_seconds();
        fn();
        ms.push_back((bench::now_seconds() - t0) * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s (%s): median %.3f ms, fastest %.3f ms (%d rounds)\n", what, scene, ms[ms.size() / 2], ms.front(),
                rounds);
}

}  // namespace framegen_scene_bench

BENCHMARK_FN("framegen/estimate") {
    using namespace framegen_scene_bench;
    for (const bool mesh : {true, false}) {
        const char* name = mesh ? "mesh" : "scattered";
        Scene s = make_scene(mesh, false);
        time_rounds("framegen/estimate", name, 200, [&] { bench::keep(estimate(s)); });
        const FrameGenCameraView& v = s.camera.view[0];
        std::printf("framegen/estimate (%s): verdict %d, %u projections, %u vertices, %u pairs, %u inliers\n", name,
                    s.camera.verdict_ok, s.camera.prims, v.vertices, v.pairs, v.inliers);
    }
}

BENCHMARK_FN("framegen/inbetween") {
    using namespace framegen_scene_bench;
    for (const bool mesh : {true, false}) {
        const char* name = mesh ? "mesh" : "scattered";
        Scene s = make_scene(mesh, true);
        const s32 ok = estimate(s);
        std::vector<float> x(3 * s.cur.size()), y(3 * s.cur.size());
        const FrameGenProjectionList cl = as_list(s.cur);
        FrameGenEdgeGaps gaps;
        time_rounds("framegen/inbetween", name, 500, [&] {
            frame_gen_build_inbetween(&cl, &s.camera, s.states.data(), 0.5, x.data(), y.data(), &gaps);
            bench::keep(x[0]);
        });
        std::printf("framegen/inbetween (%s): verdict %d, placed camera %u, object %u, neighbour %u, unchanged %u; "
                    "guessed %u, clamped %u\n",
                    name, ok, s.camera.place_camera, s.camera.place_object, s.camera.place_neighbour,
                    s.camera.place_unchanged, s.camera.guessed, s.camera.clamped);
    }
}
