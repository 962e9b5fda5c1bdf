// The camera estimate and the in-between builder against their reference
// forms (tests/framegen/frame_gen_reference_support.cpp) on a few hundred
// generated scenes: meshes of shared vertices, scattered triangles, several
// views (an untracked one drawn first, areas that differ within a view,
// views whose keys are all new), keys shared by distant vertices, keys that
// differ in every byte, vertices moving by themselves, keyless corners,
// untracked primitives, degenerate and off-screen geometry, NaN and infinite
// coordinates. Records, states, positions and edge gaps must be
// bit-identical, from the in-between builder for the machine (AVX2 where it
// has it) and from the x86-64 baseline one.
#include "framegen/frame_gen_camera.h"
#include "framegen/frame_gen_inbetween.h"
#include "tests/framegen/frame_gen_reference.h"
#include "tests/framegen/frame_gen_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace frame_gen_reference_test {
namespace {

using namespace frame_gen_scene;
using frame_gen_reference::ref_build_inbetween;
using frame_gen_reference::ref_estimate_camera;
using frame_gen_reference::ref_view_vertices;

struct Case {
    std::vector<FrameGenProjection> prev, cur;
    FrameGenSolverParams params{};
};

// Runs fn with the in-between builder the machine picks (the AVX2 one where
// it has AVX2) and with the x86-64 baseline one.
template <typename Fn>
void with_each_builder(Fn&& fn) {
    for (const bool avx2 : {true, false}) {
        SCOPED_TRACE(avx2 ? "the machine's builder" : "the baseline builder");
        frame_gen_inbetween_allow_avx2_for_tests(avx2);
        fn();
    }
    frame_gen_inbetween_allow_avx2_for_tests(true);
}

// A floor of cols x rows quads whose triangles share their vertices.
std::vector<FrameGenProjection> mesh(Lcg& rng, u32 view_key, u32 first_key, u32 cols, u32 rows, bool keyless) {
    const double z0 = rng.next(250, 600), depth = rng.next(300, 1800), bump = rng.next(0, 60);
    const auto key = [&](u32 c, u32 r) -> u32 {
        if (keyless && (c * 7 + r * 3) % 10 == 0) return 0;
        return first_key + r * (cols + 1) + c;
    };
    const auto point = [&](u32 c, u32 r) {
        const double z = z0 + depth * r / rows;
        return Vec3{(double(c) / cols - 0.5) * 0.8 * z, 0.25 * z - bump * std::sin(0.7 * c + 0.3 * r), z};
    };
    std::vector<FrameGenProjection> out;
    for (u32 r = 0; r < rows; ++r)
        for (u32 c = 0; c < cols; ++c) {
            out.push_back(triangle(view_key, key(c, r), key(c + 1, r), key(c, r + 1), point(c, r), point(c + 1, r),
                                   point(c, r + 1)));
            out.push_back(triangle(view_key, key(c + 1, r), key(c + 1, r + 1), key(c, r + 1), point(c + 1, r),
                                   point(c + 1, r + 1), point(c, r + 1)));
        }
    return out;
}

void append(std::vector<FrameGenProjection>& to, const std::vector<FrameGenProjection>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Scene `n`: its kind, size, motion and disturbances follow from the number.
Case make_case(u32 n) {
    Lcg rng{0x5eed0000u + n * 7919u};
    Case c;
    frame_gen_solver_defaults(&c.params);
    const u32 views = 1 + n % 3 + (n % 37 == 5 ? 2 : 0);  // now and then five: too many
    for (u32 v = 0; v < views; ++v) {
        const u32 view_key = 0x100u + v * 0x1111u;
        const u32 first_key = n % 4 == 0 ? u32(rng.next(0, 4e9)) : 1 + v * 100000;
        const u32 size = u32(rng.next(5, n % 5 == 0 ? 240 : 90));
        std::vector<FrameGenProjection> part =
            (n + v) % 2 ? mesh(rng, view_key, first_key, 2 + size % 17, 1 + size / 20, n % 3 == 0)
                        : random_triangles(size, view_key, first_key, n * 31 + v, 200, 2500);
        if (v > 0 && n % 2)  // a smaller inset view
            for (FrameGenProjection& p : part) p.area[2] = 80, p.area[3] = 60;
        append(c.prev, part);
    }
    if (n % 8 == 3) {  // an untracked view (a status display) drawn first
        std::vector<FrameGenProjection> panel = random_triangles(6, 0x7777u, 0, n, 200, 400);
        for (FrameGenProjection& p : panel) p.keys[0] = p.keys[1] = p.keys[2] = 0, p.area[1] = 200;
        c.prev.insert(c.prev.begin(), panel.begin(), panel.end());
        // Areas that differ within a view: the view's is its first projection's.
        for (u32 i = 0; i < c.prev.size(); ++i) c.prev[i].area[2] += float(i % 5);
    }
    const double angle = n % 11 == 3 ? 0.4 : rng.next(0, 0.2);
    const Motion motion{unit({rng.next(-1, 1), rng.next(-1, 1), rng.next(0.1, 1)}), angle,
                        {rng.next(-30, 30), rng.next(-30, 30), rng.next(-60, 60)}};
    c.cur = moved(c.prev, motion);

    const u32 count = u32(c.cur.size());
    for (u32 i = 0; i < count; ++i) {
        FrameGenProjection& p = c.cur[i];
        const double r = rng.next(0, 1);
        const int k = int(rng.next(0, 3)) % 3;
        if (r < 0.03) {  // moves by itself a little, or a lot
            place_vertex(p, k, {p.xyz[3 * k] + rng.next(-25, 25), p.xyz[3 * k + 1] + 20, p.xyz[3 * k + 2] + 5});
        } else if (r < 0.06) {  // keyless in both frames
            p.keys[k] = c.prev[i].keys[k] = 0;
        } else if (r < 0.08) {  // untracked
            p.keys[0] = p.keys[1] = p.keys[2] = 0;
        } else if (r < 0.10 && i > 0) {  // the key of another vertex somewhere else (in both frames now and then)
            p.keys[k] = c.cur[i - 1].keys[(k + 1) % 3];
            if (i % 2) c.prev[i].keys[k] = p.keys[k];
        } else if (r < 0.11) {  // a vertex on top of another one
            p.sx[k] = p.sx[(k + 1) % 3], p.sy[k] = p.sy[(k + 1) % 3];
        } else if (r < 0.115) {  // far off screen
            p.sx[k] = float(rng.next(-5e9, 5e9)), p.sy[k] = float(rng.next(-3000, 3000));
        } else if (r < 0.125) {  // off screen, near enough for the quick paths
            p.sx[k] = float(rng.next(-3000, 3000)), p.sy[k] = float(rng.next(-2000, 2000));
        } else if (r < 0.127 && n % 9 == 4) {
            const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -0.0f};
            const float b = bad[i % 3];
            switch (i % 4) {
            case 0: p.xyz[3 * k] = b; break;
            case 1: p.xyz[3 * k + 2] = b; break;
            case 2: p.sx[k] = b; break;
            default: p.sy[k] = b; break;
            }
        }
    }
    if (n % 9 == 4)  // one key for three vertices, the middle one's x NaN: no order sorts them
        for (u32 i = 5; i < count; i += 23) {
            FrameGenProjection& p = c.cur[i];
            p.keys[1] = p.keys[2] = p.keys[0];
            p.xyz[3] = std::numeric_limits<float>::quiet_NaN();
        }
    if (n % 4 == 2)  // keys spread over all four bytes: every pass of a radix sort has work
        for (std::vector<FrameGenProjection>* frame : {&c.prev, &c.cur})
            for (FrameGenProjection& p : *frame)
                for (u32& key : p.keys) key *= 0x9E3779B1u;  // odd: distinct keys stay distinct, 0 stays 0
    if (views > 1 && (n % 10 == 7 || n % 11 == 3))  // the last view's keys all new: it finds no pairs
        for (FrameGenProjection& p : c.prev)
            if (p.view_key == c.prev.back().view_key)
                for (u32& key : p.keys) key = key ? key ^ 0x40000000u : 0;
    if (n % 7 == 2) c.params.keep_partial_views = c.params.suppress_minor_views = 1;
    if (n % 7 == 2) c.params.min_inlier_fraction = 0.3f;
    if (n % 13 == 6) c.params.trials = 5;
    if (n % 17 == 8) c.params.min_pairs = 6;
    return c;
}

// The camera records with the reason texts compared and then set aside.
void expect_same_camera(FrameGenCamera a, FrameGenCamera b, u32 n) {
    const auto text = [](const char* s) { return std::string(s ? s : "(none)"); };
    EXPECT_EQ(text(a.reason), text(b.reason)) << "scene " << n;
    a.reason = b.reason = nullptr;
    for (u32 v = 0; v < FRAME_GEN_MAX_VIEWS; ++v) {
        EXPECT_EQ(text(a.view[v].reason), text(b.view[v].reason)) << "scene " << n << " view " << v;
        a.view[v].reason = b.view[v].reason = nullptr;
    }
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "scene " << n;
}

TEST(FrameGenAgainstReference, EstimatesAndInBetweensAreBitIdentical) {
    u32 accepted = 0, neighbours = 0;
    u32 key_bits = 0;  // the bits in which the keys of some sorted list differ
    for (u32 n = 0; n < 120; ++n) {
        Case c = make_case(n);
        const FrameGenProjectionList prev = as_list(c.prev), cur = as_list(c.cur);
        const size_t nv = 3 * c.cur.size();
        FrameGenVertexState fill{};
        fill.place = 7, fill.view = 3, fill.matched = 1;
        std::vector<FrameGenVertexState> states(nv, fill), ref_states(nv, fill);
        FrameGenCamera camera, ref_camera;
        std::memset(&camera, 0xA5, sizeof camera);
        std::memset(&ref_camera, 0xA5, sizeof ref_camera);

        const s32 ok = frame_gen_estimate_camera(&prev, &cur, &c.params, &camera, states.data());
        const s32 ref_ok = ref_estimate_camera(&prev, &cur, &c.params, &ref_camera, ref_states.data());
        ASSERT_EQ(ref_ok, ok) << "scene " << n;
        expect_same_camera(camera, ref_camera, n);
        ASSERT_EQ(0, std::memcmp(states.data(), ref_states.data(), nv * sizeof states[0])) << "scene " << n;
        accepted += ok;
        neighbours += camera.place_neighbour;

        for (const double alpha : {0.5, 0.25, n % 2 ? 0.75 : -0.5}) {
            std::vector<float> ref_x(nv, -2), ref_y(nv, -2);
            FrameGenEdgeGaps ref_gaps;
            std::memset(&ref_gaps, 0x3C, sizeof ref_gaps);
            const bool with_gaps = alpha != 0.25;
            ref_build_inbetween(&cur, &ref_camera, ref_states.data(), alpha, ref_x.data(), ref_y.data(),
                                with_gaps ? &ref_gaps : nullptr);
            with_each_builder([&] {
                std::vector<float> x(nv, -1), y(nv, -1);
                FrameGenEdgeGaps gaps;
                std::memset(&gaps, 0x5A, sizeof gaps);
                frame_gen_build_inbetween(&cur, &camera, states.data(), alpha, x.data(), y.data(),
                                          with_gaps ? &gaps : nullptr);
                EXPECT_EQ(ref_camera.clamped, camera.clamped) << "scene " << n << " alpha " << alpha;
                EXPECT_EQ(ref_camera.guessed, camera.guessed) << "scene " << n << " alpha " << alpha;
                ASSERT_EQ(0, std::memcmp(x.data(), ref_x.data(), nv * sizeof x[0]))
                    << "scene " << n << " alpha " << alpha;
                ASSERT_EQ(0, std::memcmp(y.data(), ref_y.data(), nv * sizeof y[0]))
                    << "scene " << n << " alpha " << alpha;
                if (with_gaps) EXPECT_EQ(0, std::memcmp(&gaps, &ref_gaps, sizeof gaps)) << "scene " << n;
            });
        }

        // The sorted vertex lists of each view of both frames.
        for (const FrameGenProjectionList* list : {&prev, &cur}) {
            std::vector<FrameGenVertexKey> out(nv + 1), ref_out(nv + 1);
            const u32 view_key = list->items[n % list->count].view_key;
            const u32 kept = frame_gen_view_vertices(list, view_key, out.data());
            ASSERT_EQ(ref_view_vertices(list, view_key, ref_out.data()), kept) << "scene " << n;
            EXPECT_EQ(0, std::memcmp(out.data(), ref_out.data(), kept * sizeof out[0])) << "scene " << n;
            for (u32 i = 1; i < kept; ++i) key_bits |= out[i].key ^ out[0].key;
        }
    }
    for (int byte = 0; byte < 4; ++byte)
        EXPECT_NE((key_bits >> (8 * byte)) & 0xFF, 0u) << "no scene's keys differ in byte " << byte;
    // The scenes reach the paths that matter: accepted estimates, and
    // vertices placed from their neighbours.
    EXPECT_GT(accepted, 90u);
    EXPECT_GT(neighbours, 600u);
}

// Scattered triangles under a known motion, estimated, then every vertex
// placed by the camera of view 0: the tests below move screen positions and
// placements about and compare the in-between with the reference's.
struct PlacedScene {
    std::vector<FrameGenProjection> prev, cur;
    std::vector<FrameGenVertexState> states;
    FrameGenCamera camera;
};

void make_placed_scene(std::vector<FrameGenProjection> prev, PlacedScene* s) {
    s->prev = std::move(prev);
    s->cur = moved(s->prev, {unit({1, 2, 3}), 0.1, {15, -8, 30}});
    const FrameGenProjectionList pl = as_list(s->prev), cl = as_list(s->cur);
    FrameGenSolverParams params;
    frame_gen_solver_defaults(&params);
    s->states.assign(3 * s->cur.size(), FrameGenVertexState{});
    ASSERT_EQ(1, frame_gen_estimate_camera(&pl, &cl, &params, &s->camera, s->states.data()));
    for (FrameGenVertexState& st : s->states) st.place = FRAME_GEN_PLACE_CAMERA, st.view = 0;
}

void expect_inbetween_as_reference(PlacedScene& s, double alpha) {
    const FrameGenProjectionList cl = as_list(s.cur);
    const size_t nv = 3 * s.cur.size();
    FrameGenCamera ref_camera = s.camera;
    std::vector<float> ref_x(nv), ref_y(nv);
    ref_build_inbetween(&cl, &ref_camera, s.states.data(), alpha, ref_x.data(), ref_y.data(), nullptr);
    with_each_builder([&] {
        FrameGenCamera camera = s.camera;
        std::vector<float> x(nv), y(nv);
        frame_gen_build_inbetween(&cl, &camera, s.states.data(), alpha, x.data(), y.data(), nullptr);
        EXPECT_EQ(ref_camera.guessed, camera.guessed) << "alpha " << alpha;
        EXPECT_EQ(ref_camera.clamped, camera.clamped) << "alpha " << alpha;
        EXPECT_EQ(0, std::memcmp(x.data(), ref_x.data(), nv * sizeof x[0])) << "alpha " << alpha;
        EXPECT_EQ(0, std::memcmp(y.data(), ref_y.data(), nv * sizeof y[0])) << "alpha " << alpha;
    });
}

void snap_beside_edges(PlacedScene& scene, bool slanted) {
    std::vector<FrameGenProjection>& cur = scene.cur;

    const double along[] = {0.0005, 0.3, 0.5, 0.9995, 1.0004, -0.0004};
    const double across[] = {0, 0.2, 0.6, 0.74, 0.7499, 0.7501, 0.9};
    Lcg rng{99};
    for (u32 i = 0; i + 1 < cur.size(); i += 2) {
        FrameGenProjection& edge = cur[i + 1];
        const int k = int(i / 2) % 3, k1 = (k + 1) % 3;
        double px, py;
        if (i % 8 == 0) {  // an upright edge 0.2 px left of a cell boundary, the vertex 0.3 px right of it
            const float x = 16.0f * std::round(edge.sx[k] / 16.0f) - 0.2f;
            edge.sx[k] = edge.sx[k1] = x;
            edge.sy[k1] = edge.sy[k] + (edge.sy[k] < 120 ? 80.0f : -80.0f);
            px = x + 0.5, py = 0.5 * (edge.sy[k] + edge.sy[k1]);
        } else if (i % 8 == 4) {  // an upright edge, the vertex 0.74 px right of it within its cell
            const float x = 16.0f * std::round(edge.sx[k] / 16.0f) + 4.0f;
            edge.sx[k] = edge.sx[k1] = x;
            edge.sy[k1] = edge.sy[k] + (edge.sy[k] < 120 ? 10.0f : -10.0f);
            px = x + 0.74, py = 0.5 * (edge.sy[k] + edge.sy[k1]);
        } else {
            const double ax = edge.sx[k], ay = edge.sy[k], ex = edge.sx[k1] - ax, ey = edge.sy[k1] - ay;
            const double len = std::sqrt(ex * ex + ey * ey);
            const double s = along[u32(rng.next(0, 6)) % 6], d = across[u32(rng.next(0, 7)) % 7];
            const double side = rng.next(-1, 1) < 0 ? -1 : 1;
            px = ax + s * ex - side * d * ey / len, py = ay + s * ey + side * d * ex / len;
        }
        const int probe = int(i / 2) % 3;
        cur[i].sx[probe] = float(px), cur[i].sy[probe] = float(py);
        scene.states[3 * i + probe].place = FRAME_GEN_PLACE_NEIGHBOUR;
    }
    // Probes just within reach either side of a long slanted edge, two for
    // every pixel of its height: in rows far from its first, some lie in the
    // first or last 4-px column that the row's band takes. (They take the
    // two vertices of the even projections that are not yet probes.)
    if (slanted) {
        FrameGenProjection& edge = cur.back();
        edge.sx[0] = 30.3f, edge.sy[0] = 20.6f, edge.sx[1] = 190.1f, edge.sy[1] = 210.4f;
        const double ax = edge.sx[0], ay = edge.sy[0], ex = edge.sx[1] - ax, ey = edge.sy[1] - ay;
        const double len = std::sqrt(ex * ex + ey * ey);
        for (u32 n = 0; n < 380; ++n) {
            const u32 i = 2 * (n / 2), probe = (u32(i / 2) % 3 + 1 + n % 2) % 3;
            const double s = (n + 0.5) / 380, d = (n % 4 < 2 ? 0.74 : 0.7499) * (n % 8 < 4 ? 1 : -1);
            cur[i].sx[probe] = float(ax + s * ex - d * ey / len), cur[i].sy[probe] = float(ay + s * ey + d * ex / len);
            scene.states[3 * i + probe].place = FRAME_GEN_PLACE_NEIGHBOUR;
        }
        // Probes just within reach above and below a long level edge and
        // one that rises a tenth of a pixel over 210 (which take the row
        // by row walk, not the sliding one), from the vertices of the even
        // projections past those above that are not yet probes.
        for (u32 n = 0; n < 16; ++n) {
            FrameGenProjection& level = cur[n < 8 ? 397 : 395];
            const float y0 = n < 8 ? 100.25f : 60.25f, rise = n < 8 ? 0.0f : 0.1f;
            level.sx[0] = 40.5f, level.sy[0] = y0, level.sx[1] = 250.5f, level.sy[1] = y0 + rise;
            const u32 m = n % 8, i = 380 + 2 * (n / 2), probe = (u32(i / 2) % 3 + 1 + n % 2) % 3;
            const double s = (m + 0.5) / 8, d = (m % 4 < 2 ? 0.74 : 0.7499) * (m < 4 ? 1 : -1);
            cur[i].sx[probe] = float(40.5 + s * 210), cur[i].sy[probe] = float(y0 + s * rise + d);
            scene.states[3 * i + probe].place = FRAME_GEN_PLACE_NEIGHBOUR;
        }
    }
    // The first probe a hair left of x = 0, in the cell left of zero, and
    // its edge upright 0.2 px left of it.
    cur[1].sx[0] = cur[1].sx[1] = -0.2f;
    cur[1].sy[0] = 40, cur[1].sy[1] = 120;
    cur[0].sx[0] = -std::numeric_limits<float>::denorm_min(), cur[0].sy[0] = 80;
    for (const double alpha : {0.5, 0.25}) expect_inbetween_as_reference(scene, alpha);
}

// Neighbour vertices put beside edges: near their ends, about the snapping
// distance away, just within it beside an upright edge, just across a cell
// boundary from an edge that runs along it (a vertex the edge's cells do not
// hold), and the least amount left of x = 0. The edges are those of
// scattered triangles spanning much of the screen, and those of a mesh of
// small shared-vertex quads (most within a cell or two), which the snapping
// meets vertex by vertex.
TEST(FrameGenAgainstReference, SnapsBesideEdgesAsTheReference) {
    Lcg mesh_rng{31};
    for (const bool small : {false, true}) {
        SCOPED_TRACE(small ? "mesh" : "scattered");
        PlacedScene scene;
        ASSERT_NO_FATAL_FAILURE(make_placed_scene(
            small ? mesh(mesh_rng, 0x51u, 1000, 24, 12, false) : random_triangles(400, 0x51u, 1000, 77), &scene));
        snap_beside_edges(scene, !small);
    }
}

// Each probe beside a long edge that a later projection draws again the
// other way round: the second edge's distance differs from the first's by a
// rounding, and it takes the probe where it comes out below the first's
// distance as stored, with its own rounding of the motion.
TEST(FrameGenAgainstReference, SnapsBesideEdgesDrawnTwiceAsTheReference) {
    PlacedScene scene;
    ASSERT_NO_FATAL_FAILURE(make_placed_scene(random_triangles(400, 0x51u, 1000, 5), &scene));
    std::vector<FrameGenProjection>& cur = scene.cur;
    Lcg rng{7};
    for (u32 i = 0; i + 1 < cur.size(); i += 2) {
        FrameGenProjection &first = cur[i], &again = cur[i + 1];
        again.sx[0] = first.sx[1], again.sy[0] = first.sy[1], again.sx[1] = first.sx[0], again.sy[1] = first.sy[0];
        const double ax = first.sx[0], ay = first.sy[0], ex = first.sx[1] - ax, ey = first.sy[1] - ay;
        const double len = std::sqrt(ex * ex + ey * ey), s = rng.next(0.05, 0.95), d = rng.next(-0.7, 0.7);
        first.sx[2] = float(ax + s * ex - d * ey / len), first.sy[2] = float(ay + s * ey + d * ex / len);
        scene.states[3 * i + 2].place = FRAME_GEN_PLACE_NEIGHBOUR;
    }
    for (const double alpha : {0.5, 0.25}) expect_inbetween_as_reference(scene, alpha);
}

// Neighbour vertices where two camera-placed edges cross, both at distance
// 0: the first edge in list order takes each, though the second, an upright
// one over fewer rows and a narrower band of columns than the diagonal
// first, is walked first however the walks are ordered by their rows' runs
// and their rows. Then the same among a crowd of
// neighbour vertices (of 2,000 more triangles) that fills the rows' runs
// beyond one eight and leaves room for fewer edges' groups at a time.
TEST(FrameGenAgainstReference, SnapsWhereEdgesCrossAsTheReference) {
    for (const bool crowd : {false, true}) {
        SCOPED_TRACE(crowd ? "among a crowd" : "alone");
        std::vector<FrameGenProjection> prev = random_triangles(400, 0x51u, 1000, 21);
        if (crowd) append(prev, random_triangles(2000, 0x51u, 5000, 22));
        PlacedScene scene;
        ASSERT_NO_FATAL_FAILURE(make_placed_scene(prev, &scene));
        std::vector<FrameGenProjection>& cur = scene.cur;
        for (u32 m = 0; m < 100; ++m) {
            const float px = float(60 + 20 * (m % 10)), py = float(50 + 14 * (m / 10));
            FrameGenProjection &diagonal = cur[4 * m], &upright = cur[4 * m + 1], &probe = cur[4 * m + 2];
            diagonal.sx[0] = px - 40, diagonal.sy[0] = py - 40, diagonal.sx[1] = px + 40, diagonal.sy[1] = py + 40;
            upright.sx[0] = px - 1, upright.sy[0] = py - 8, upright.sx[1] = px + 1, upright.sy[1] = py + 8;
            probe.sx[0] = px, probe.sy[0] = py;
            scene.states[3 * (4 * m + 2)].place = FRAME_GEN_PLACE_NEIGHBOUR;
        }
        if (crowd)
            for (size_t v = 3 * 400; v < scene.states.size(); ++v) scene.states[v].place = FRAME_GEN_PLACE_NEIGHBOUR;
        for (const double alpha : {0.5, 0.25}) expect_inbetween_as_reference(scene, alpha);
    }
}

// The last neighbour vertex in cell order (alone in the grid's bottom row)
// beside a long edge whose line runs through the screen's origin: the line
// check of the edge's run there reads the eight from that vertex on, past
// the listed vertices' end, where no position may pass for one near the line.
TEST(FrameGenAgainstReference, SnapsTheLastListedVertexBesideAnEdgeThroughTheOriginAsTheReference) {
    PlacedScene scene;
    ASSERT_NO_FATAL_FAILURE(make_placed_scene(random_triangles(400, 0x51u, 1000, 13), &scene));
    std::vector<FrameGenProjection>& cur = scene.cur;
    FrameGenProjection& edge = cur[1];  // from (150, 200) to (201, 268), on the line y = 4x / 3
    edge.sx[0] = 150, edge.sy[0] = 200, edge.sx[1] = 201, edge.sy[1] = 268;
    cur[0].sx[0] = 198.45f + 0.24f, cur[0].sy[0] = 264.6f - 0.18f;  // 0.3 px off the edge, near its end
    scene.states[0].place = FRAME_GEN_PLACE_NEIGHBOUR;
    for (u32 i = 2; i < 40; i += 2) scene.states[3 * i + i % 3].place = FRAME_GEN_PLACE_NEIGHBOUR;
    for (const double alpha : {0.5, 0.25}) expect_inbetween_as_reference(scene, alpha);
}

// Camera-placed vertices at depths about the near limit (below 1, where they
// keep their place, NaN, and depths the motion takes below the limit) in the
// same projections as vertices that move by themselves, vertices of a
// second view with a motion of its own, of a view the camera lacks, and
// vertices that keep their place.
TEST(FrameGenAgainstReference, DepthsNearTheViewerAmongOtherPlacesAsTheReference) {
    PlacedScene scene;
    ASSERT_NO_FATAL_FAILURE(make_placed_scene(random_triangles(120, 0x51u, 1000, 11), &scene));
    scene.camera.views = 2;
    scene.camera.view[1] = scene.camera.view[0];
    scene.camera.view[1].translation[0] += 40, scene.camera.view[1].translation[2] -= 90;
    const float depths[] = {0.5f, -0.0f, 0.999f, 1.0f, 4.0f, 15.0f, 40.0f, std::numeric_limits<float>::quiet_NaN()};
    for (u32 i = 0; i < scene.cur.size(); ++i) {
        FrameGenProjection& p = scene.cur[i];
        FrameGenVertexState* st = &scene.states[3 * i];
        const u32 k = i % 3, k1 = (k + 1) % 3, k2 = (k + 2) % 3;
        if (i % 2 == 0) p.xyz[3 * k + 2] = depths[(i / 2) % 8];
        if (i % 4 == 1) p.xyz[3 * k1 + 2] = depths[(i / 4 + 3) % 8];
        if (i % 5 == 1) st[k1].place = FRAME_GEN_PLACE_OBJECT, st[k1].previous[0] = p.xyz[3 * k1] - 20,
                        st[k1].previous[1] = p.xyz[3 * k1 + 1], st[k1].previous[2] = p.xyz[3 * k1 + 2] * 0.5f;
        if (i % 7 == 2) st[k2].view = 1;
        if (i % 11 == 3) st[k].view = 2;
        if (i % 17 == 5) st[0].view = st[1].view = st[2].view = 3;
        if (i % 13 == 4) st[k2].place = FRAME_GEN_PLACE_UNCHANGED;
    }
    for (const double alpha : {0.5, 0.25}) expect_inbetween_as_reference(scene, alpha);
}

// Screen positions at and beyond the ends of the keys' and cells' range, and
// NaN, each paired with a vertex at the same height on the other side (or at
// x = 0): their saturated keys keep them apart, or weld them, as in the
// reference.
TEST(FrameGenAgainstReference, KeysOfFarAndNaNPositionsAsTheReference) {
    PlacedScene scene;
    ASSERT_NO_FATAL_FAILURE(make_placed_scene(random_triangles(60, 0x51u, 1000, 5), &scene));
    std::vector<FrameGenProjection>& cur = scene.cur;

    const float far[] = {134217727.0f, 134217728.0f, 2147483648.0f, 34359738368.0f, 5e9f, 3e38f,
                         std::numeric_limits<float>::infinity()};
    for (u32 i = 0; i < 7; ++i) {  // one projection's first two vertices on either side
        FrameGenProjection& p = cur[i];
        p.sx[0] = far[i], p.sx[1] = -far[i];
        p.sy[0] = p.sy[1] = 40.0f + float(i);
    }
    cur[7].sx[0] = std::numeric_limits<float>::quiet_NaN(), cur[7].sx[1] = 0;
    cur[7].sy[0] = cur[7].sy[1] = 60;
    expect_inbetween_as_reference(scene, 0.5);
}

}  // namespace
}  // namespace frame_gen_reference_test
