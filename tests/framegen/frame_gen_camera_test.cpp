// Camera estimation on synthetic scenes whose motion the test knows.
#include "framegen/frame_gen_camera.h"

#include "framegen/frame_gen_scene.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace frame_gen_camera_test {
namespace {

using namespace frame_gen_scene;

// Builds pairs of triangle lists, previous and current, whose motion is known, runs
// frame_gen_estimate_camera on them and compares the camera, its views and the placement of each
// corner with that motion. An Estimate carries one pair from its builder through run() to the
// checks. Most cases are rows of EDGE_CASES, for which one loop makes the common checks before the
// row's own. The last tests call the vertex listing and the fit directly. Scenes come from fixed
// seeds, so a failure repeats.
const Vec3 OBLIQUE = unit({1, 2, 3});

// Input and output of one estimation. The outputs mean nothing until run() has been called.
struct Estimate {
    std::vector<FrameGenProjection> prev, cur;
    FrameGenSolverParams params;
    FrameGenCamera camera;
    std::vector<FrameGenVertexState> states;
    // Neither of the two results the tests expect, so a run() left out fails the comparison.
    s32 result = -1;

    // The defaults go in here, so a builder can still change single parameters before run().
    Estimate(std::vector<FrameGenProjection> p, std::vector<FrameGenProjection> c) : prev(std::move(p)), cur(std::move(c)) {
        frame_gen_solver_defaults(&params);
    }

    void run() {
        // Three states per triangle of the longer list plus three spare, freshly cleared, so
        // nothing of an earlier run remains. Corner k of current triangle i has the state 3 * i +
        // k.
        states.assign(3 * std::max(prev.size(), cur.size()) + 3, FrameGenVertexState{});
        const FrameGenProjectionList pl = as_list(prev), cl = as_list(cur);
        result = frame_gen_estimate_camera(&pl, &cl, &params, &camera, states.data());
    }
};

// The quaternion of a rotation by `angle` about the unit `axis`.
void expect_rotation(const FrameGenCameraView& view, Vec3 axis, double angle, double tolerance) {
    // The scalar comes first: 0.3 rad gives about 0.98877 and a vector part of length 0.14944. A
    // quaternion and its negative are the same rotation, but only the sign with a positive scalar
    // passes here.
    const double s = std::sin(angle / 2);
    EXPECT_NEAR(view.rotation[0], std::cos(angle / 2), tolerance);
    EXPECT_NEAR(view.rotation[1], axis.x * s, tolerance);
    EXPECT_NEAR(view.rotation[2], axis.y * s, tolerance);
    EXPECT_NEAR(view.rotation[3], axis.z * s, tolerance);
}

TEST(FrameGenCamera, RecoversAKnownRotationAndTranslation) {
    struct Case {
        u32 triangles;
        Motion motion;
    };
    // The angles stop at 0.3 rad, which the edge cases show to pass where 0.4 is refused. The last
    // case has no rotation, leaving the translation to be found alone.
    const Case cases[] = {
        {30, {OBLIQUE, 0.05, {12, -7, 25}}},
        {100, {OBLIQUE, 0.3, {12, -7, 25}}},
        {200, {unit({-2, 1, 0.5}), 0.2, {-40, 15, 60}}},
        {60, {unit({0.3, -1, 0.7}), 0.3, {0, 0, -80}}},
        {150, {unit({1, 1, -1}), 0.0, {5, 5, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.triangles << " triangles, " << c.motion.angle << " rad");
        // The seed depends on the triangle count, so each case gets its own scene.
        auto prev = random_triangles(c.triangles, 0x51u, 1000, 77 + c.triangles);
        Estimate e(prev, moved(prev, c.motion));
        e.run();
        ASSERT_EQ(e.result, 1);
        EXPECT_EQ(e.camera.verdict_ok, 1);
        EXPECT_EQ(e.camera.reason, nullptr);
        ASSERT_EQ(e.camera.views, 1u);
        const FrameGenCameraView& v = e.camera.view[0];
        EXPECT_EQ(v.ok, 1);
        EXPECT_EQ(v.key, 0x51u);
        // The triangles share no vertices, so 30 of them give 90, and with rigid motion and no
        // noise each one must pair and be an inlier.
        EXPECT_EQ(v.vertices, 3 * c.triangles);
        EXPECT_EQ(v.pairs, 3 * c.triangles);
        EXPECT_EQ(v.inliers, 3 * c.triangles);
        expect_rotation(v, c.motion.axis, c.motion.angle, 1e-4);
        EXPECT_NEAR(v.translation[0], c.motion.t.x, 0.05);
        EXPECT_NEAR(v.translation[1], c.motion.t.y, 0.05);
        EXPECT_NEAR(v.translation[2], c.motion.t.z, 0.05);
        EXPECT_EQ(e.camera.place_camera, 3 * c.triangles);
        EXPECT_EQ(e.camera.place_unchanged, 0u);
        for (u32 i = 0; i < 3 * c.triangles; ++i) {
            EXPECT_EQ(e.states[i].place, FRAME_GEN_PLACE_CAMERA);
            EXPECT_EQ(e.states[i].view, 0);
            EXPECT_EQ(e.states[i].matched, 1);
        }

        // The sampling is seeded from the pair count: a second run on the
        // same lists gives the same record bit for bit.
        Estimate again(e.prev, e.cur);
        again.run();
        EXPECT_EQ(std::memcmp(&again.camera, &e.camera, sizeof e.camera), 0);
        // The places and views are compared as well, since the camera record holds only their
        // totals.
        for (u32 i = 0; i < 3 * c.triangles; ++i) {
            EXPECT_EQ(again.states[i].place, e.states[i].place);
            EXPECT_EQ(again.states[i].view, e.states[i].view);
        }
    }
}

// Part of a scene: a strip of triangles sharing vertices (i, i+1, i+2).
std::vector<FrameGenProjection> strip(u32 n, u32 view_key, u32 first_key, u32 seed, double zlo = 300,
                                      double zhi = 2000) {
    Lcg rng{seed};
    // n triangles in a strip need n + 2 vertices, so 30 give the 32 that the identical-lists case
    // expects.
    std::vector<Vec3> v(n + 2);
    for (Vec3& p : v) {
        // The depth is drawn first because x and y scale with it: at z = 1000, x stays within 400
        // and y within 300, so near and far points fill the same cone of view.
        p.z = rng.next(zlo, zhi);
        p.x = rng.next(-0.4, 0.4) * p.z;
        p.y = rng.next(-0.3, 0.3) * p.z;
    }
    std::vector<FrameGenProjection> out;
    // Neighbouring triangles repeat both key and position of a shared vertex, so each key still
    // stands for one point.
    for (u32 i = 0; i < n; ++i)
        out.push_back(triangle(view_key, first_key + i, first_key + i + 1, first_key + i + 2, v[i], v[i + 1], v[i + 2]));
    return out;
}

// The order matters to the checks: the states of a's corners come first, those of b's follow.
std::vector<FrameGenProjection> concat(std::vector<FrameGenProjection> a, const std::vector<FrameGenProjection>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Moves one corner and leaves its key, so the corner still pairs with its other position but no
// longer follows the scene's common motion.
void shift_vertex(FrameGenProjection& p, int k, Vec3 d) {
    const Vec3 v = vertex(p, k);
    place_vertex(p, k, {v.x + d.x, v.y + d.y, v.z + d.z});
}

// One row of the edge case table, from the scene to what the estimator must report about it.
struct EdgeCase {
    const char* name;
    // A function rather than a finished scene, so the scene is built when its row runs.
    std::function<Estimate()> build;
    // Expected both as the return value and as the camera's verdict_ok.
    s32 result;
    // Null when no reason is expected. It can be set although the result is 1: a partly kept frame
    // passes and still names the view that failed.
    const char* reason;  // the camera's
    // For a frame that passes, the four add up to three times the current triangles; for one that
    // fails, all are zero.
    u32 places[4];       // camera, object, neighbour, unchanged
    // Runs after the common checks and may be null.
    std::function<void(const Estimate&)> check;
};

Estimate identical_strip() {
    auto s = strip(30, 0x51u, 500, 3);
    return Estimate(s, s);
}

// Seed and translation are fixed, so the 0.3 and 0.4 rad rows with 30 triangles differ in the
// angle alone.
Estimate turned(u32 triangles, double angle) {
    auto prev = random_triangles(triangles, 0x51u, 1000, 11);
    return Estimate(prev, moved(prev, {OBLIQUE, angle, {3, 2, 1}}));
}

// The first vertex of the first triangle of an identical pair of scenes, at
// depth 600 (an inlier within 2 units), gets a second previous position of
// its key: previous positions at distances d1 and d2 from the current one.
Estimate duplicate_key(double d1, double d2) {
    auto cur = random_triangles(30, 0x51u, 1000, 5);
    place_vertex(cur[0], 0, {100, 50, 600});
    // Copied after the corner was placed, so the two lists differ only in what the next lines do
    // to that one key.
    auto prev = cur;
    shift_vertex(prev[0], 0, {d1, 0, 0});
    // Only the first corner of this extra triangle has a key; the zero keys keep the other two
    // from taking part. The two old positions lie off along x and y, so they are distinct points
    // even at equal distances.
    prev.push_back(triangle(0x51u, cur[0].keys[0], 0, 0, {100, 50 + d2, 600}, {0, 0, 500}, {10, 0, 500}));
    return Estimate(prev, cur);
}

// Views A (key 0xA) and B (key 0xB) of 30 triangles each: A turns 0.4 rad,
// B stands still.
Estimate split_screen(s32 keep_partial) {
    // The key ranges start at 1000 and 5000 and don't overlap, so no vertex of one view shares a
    // key with the other.
    auto a = random_triangles(30, 0xAu, 1000, 21);
    auto b = random_triangles(30, 0xBu, 5000, 22);
    // A's corners take the states 0 to 89 and B's 90 to 179, which the checks of both split-screen
    // rows rely on.
    Estimate e(concat(a, b), concat(moved(a, {OBLIQUE, 0.4, {0, 0, 0}}), b));
    e.params.keep_partial_views = keep_partial;
    return e;
}

void expect_view_failed(const Estimate& e, const char* reason) {
    // A failed ASSERT leaves only this helper, so the calling check goes on. Only the first view
    // is looked at.
    ASSERT_NE(e.camera.view[0].reason, nullptr);
    EXPECT_STREQ(e.camera.view[0].reason, reason);
    EXPECT_EQ(e.camera.view[0].ok, 0);
}

// A failed view has two outcomes, and many rows come in pairs to show both. In a view of 30
// triangles it fails the whole frame; in one of 7, 10, 12 or 20 the frame passes and the view's
// corners stay unchanged. Changing a scene's triangle count can therefore move a row from one
// outcome to the other.
const EdgeCase EDGE_CASES[] = {
    {"identical lists", identical_strip, 1, nullptr, {90, 0, 0, 0},
     [](const Estimate& e) {
         const FrameGenCameraView& v = e.camera.view[0];
         EXPECT_EQ(v.vertices, 32u);  // shared strip vertices counted once
         EXPECT_EQ(v.pairs, 32u);
         EXPECT_EQ(v.inliers, 32u);
         // The rotation must be the exact identity, with no tolerance, while the translation is
         // allowed rounding error.
         EXPECT_EQ(v.rotation[0], 1.0);
         EXPECT_EQ(v.rotation[1], 0.0);
         EXPECT_EQ(v.rotation[2], 0.0);
         EXPECT_EQ(v.rotation[3], 0.0);
         for (double t : v.translation) EXPECT_NEAR(t, 0.0, 1e-9);
     }},
    {"all keys zero",
     [] {
         auto s = random_triangles(30, 0x51u, 1000, 5);
         // A key of zero marks an untracked corner, so a list of 30 triangles still counts as
         // having no projections.
         for (auto& p : s) p.keys[0] = p.keys[1] = p.keys[2] = 0;
         return Estimate(s, s);
     },
     0, "no projections", {0, 0, 0, 0}, nullptr},
    {"five view keys",
     [] {
         std::vector<FrameGenProjection> s;
         // Each view has its own view key and its own block of vertex keys, 1000, 1100 and so on,
         // so the number of views is the only thing wrong with the scene.
         for (u32 v = 0; v < 5; ++v) s = concat(s, random_triangles(6, 0x100u + v, 1000 + 100 * v, v));
         return Estimate(s, s);
     },
     0, "too many views", {0, 0, 0, 0},
     [](const Estimate& e) {  // a record of no views names none
         EXPECT_EQ(e.camera.views, 0u);
         for (const FrameGenCameraView& v : e.camera.view) EXPECT_EQ(v.key, 0u);
     }},
    {"23 pairs in a decisive view",
     [] {
         auto cur = random_triangles(30, 0x51u, 1000, 5);
         // With one keyed corner per triangle, 30 triangles give 30 vertices, and the 23 kept in
         // the previous list give 23 pairs. The view still has its 30 triangles, so its failure
         // decides the frame.
         for (auto& p : cur) p.keys[1] = p.keys[2] = 0;
         return Estimate(std::vector<FrameGenProjection>(cur.begin(), cur.begin() + 23), cur);
     },
     0, "few pairs", {0, 0, 0, 0}, [](const Estimate& e) { expect_view_failed(e, "few pairs"); }},
    {"23 pairs in a minor view",
     [] {
         auto cur = random_triangles(10, 0x51u, 1000, 5);
         auto prev = cur;
         // Seven of the 30 previous keys no longer match, which leaves 23 pairs: the same shortage
         // as in the row above, but in a view of 10 triangles.
         for (int i = 0; i < 7; ++i) prev[i].keys[0] += 100000;
         return Estimate(prev, cur);
     },
     1, nullptr, {0, 0, 0, 30},
     [](const Estimate& e) {
         expect_view_failed(e, "few pairs");
         EXPECT_EQ(e.camera.view[0].pairs, 23u);
     }},
    {"duplicate key at distances 2 and 3 pairs with neither", [] { return duplicate_key(2, 3); }, 1, nullptr,
     {90, 0, 0, 0},
     [](const Estimate& e) {
         // One of 90 vertices is left unpaired because its two candidates are too close in
         // distance to choose. It is still placed by the camera, as the count of 90 shows; being
         // matched isn't needed for that.
         EXPECT_EQ(e.camera.view[0].pairs, 89u);
         EXPECT_EQ(e.states[0].matched, 0);
     }},
    {"duplicate key at distances 1 and 3 pairs with the nearer", [] { return duplicate_key(1, 3); }, 1, nullptr,
     {90, 0, 0, 0},
     [](const Estimate& e) {
         EXPECT_EQ(e.camera.view[0].pairs, 90u);
         EXPECT_EQ(e.camera.view[0].inliers, 90u);  // the farther one would miss by 3 > 2
         EXPECT_EQ(e.states[0].matched, 1);
         EXPECT_EQ(e.states[0].place, FRAME_GEN_PLACE_CAMERA);
     }},
    {"0.4 rad in a decisive view", [] { return turned(30, 0.4); }, 0, "camera turned too far", {0, 0, 0, 0},
     [](const Estimate& e) { expect_view_failed(e, "camera turned too far"); }},
    {"0.3 rad passes", [] { return turned(30, 0.3); }, 1, nullptr, {90, 0, 0, 0},
     [](const Estimate& e) { expect_rotation(e.camera.view[0], OBLIQUE, 0.3, 1e-4); }},
    {"0.4 rad in a view of 20", [] { return turned(20, 0.4); }, 1, nullptr, {0, 0, 0, 60},
     [](const Estimate& e) {
         // The view is refused for the same turn as in the decisive row, yet the frame's verdict
         // stays good.
         expect_view_failed(e, "camera turned too far");
         EXPECT_EQ(e.camera.verdict_ok, 1);
     }},
    {"23 inliers of 36 pairs: enough of the pairs, not enough for a view",
     [] {
         auto prev = random_triangles(12, 0x51u, 1000, 19, 900, 1100);
         auto cur = prev;
         // Moves the first 13 corners, leaving 36 - 13 = 23 in place. The offsets vary, x by sign
         // and y over 0, 40 and 80, so the moved corners don't agree on one shift of their own.
         for (int v = 0; v < 13; ++v) shift_vertex(cur[v / 3], v % 3, {50.0 * (v % 2 ? 1 : -1), 40.0 * (v % 3), 60});
         return Estimate(prev, cur);
     },
     1, nullptr, {0, 0, 0, 36},
     [](const Estimate& e) {
         expect_view_failed(e, "few inliers");
         EXPECT_EQ(e.camera.view[0].pairs, 36u);
         EXPECT_EQ(e.camera.view[0].inliers, 23u);
     }},
    {"seven triangles", [] { return turned(7, 0.1); }, 1, nullptr, {0, 0, 0, 21},
     [](const Estimate& e) { expect_view_failed(e, "few pairs"); }},
    {"three vertices moving 20 units further",
     [] {
         auto prev = random_triangles(30, 0x51u, 1000, 9, 750, 850);
         auto cur = prev;
         // The three corners lie in different triangles, so each has two neighbours that follow
         // the camera. Of 90 corners, 87 remain for the camera.
         shift_vertex(cur[3], 0, {0, 0, 20});
         shift_vertex(cur[10], 1, {0, 0, 20});
         shift_vertex(cur[20], 2, {0, 0, 20});
         return Estimate(prev, cur);
     },
     1, nullptr, {87, 3, 0, 0},
     [](const Estimate& e) {
         for (u32 v : {3 * 3 + 0, 3 * 10 + 1, 3 * 20 + 2}) {
             EXPECT_EQ(e.states[v].place, FRAME_GEN_PLACE_OBJECT) << v;
             // A corner that moves by itself carries its real previous position, not one derived
             // from the camera. The index splits into triangle and corner: state 31 is corner 1 of
             // triangle 10.
             const Vec3 was = vertex(e.prev[v / 3], int(v % 3));
             EXPECT_EQ(e.states[v].previous[2], float(was.z));
             EXPECT_EQ(e.states[v].previous[0], float(was.x));
         }
     }},
    {"keep_partial_views keeps the accepted view", [] { return split_screen(1); }, 1, "camera turned too far",
     {90, 0, 0, 90},
     [](const Estimate& e) {
         EXPECT_EQ(e.camera.verdict_ok, 1);
         EXPECT_EQ(e.camera.view[1].ok, 1);
         // The corners of the refused view name no view at all, while those of the accepted one
         // keep its index, 1, although it is the only one that passed.
         for (u32 i = 0; i < 90; ++i) EXPECT_EQ(e.states[i].view, -1);
         for (u32 i = 90; i < 180; ++i) EXPECT_EQ(e.states[i].view, 1);
     }},
    {"without keep_partial_views the frame fails", [] { return split_screen(0); }, 0, "camera turned too far",
     {0, 0, 0, 0},
     [](const Estimate& e) {
         EXPECT_EQ(e.camera.verdict_ok, 0);
         for (u32 i = 0; i < 180; ++i) EXPECT_EQ(e.states[i].place, FRAME_GEN_PLACE_UNCHANGED);
     }},
    {"an unmatched corner beside a self-moving one follows its neighbours",
     [] {
         auto prev = random_triangles(31, 0x51u, 1000, 13);
         auto cur = prev;
         // The last triangle gets one corner of each kind: corner 0 moves by itself, corner 1
         // loses its partner below, and corner 2 follows the camera.
         shift_vertex(cur[30], 0, {0, 0, 20});
         // Changed in the previous list only, so the current corner still has a key but finds
         // nothing to pair with. Beside a self-moving corner it follows its neighbours, whereas
         // the unpaired corner of the duplicate-key row went with the camera.
         prev[30].keys[1] += 100000;
         return Estimate(prev, cur);
     },
     1, nullptr, {91, 1, 1, 0},
     [](const Estimate& e) {
         EXPECT_EQ(e.states[90].place, FRAME_GEN_PLACE_OBJECT);
         EXPECT_EQ(e.states[91].place, FRAME_GEN_PLACE_NEIGHBOUR);
         EXPECT_EQ(e.states[91].matched, 0);
         EXPECT_EQ(e.states[92].place, FRAME_GEN_PLACE_CAMERA);
     }},
    {"untracked corners of a placed triangle",
     [] {
         auto s = random_triangles(31, 0x51u, 1000, 17);
         // Cleared before the scene is used for both frames, so these corners are untracked in
         // each. One tracked corner is enough to give them a place and a view.
         s[30].keys[1] = s[30].keys[2] = 0;
         return Estimate(s, s);
     },
     1, nullptr, {91, 0, 2, 0},
     [](const Estimate& e) {
         const u8 want[3] = {FRAME_GEN_PLACE_CAMERA, FRAME_GEN_PLACE_NEIGHBOUR, FRAME_GEN_PLACE_NEIGHBOUR};
         for (int k = 0; k < 3; ++k) {
             EXPECT_EQ(e.states[90 + k].place, want[k]);
             EXPECT_EQ(e.states[90 + k].view, 0);
         }
     }},
    {"camera matrix at alpha 0, at alpha 1 and past the views", [] { return turned(30, 0.3); }, 1, nullptr,
     {90, 0, 0, 0},
     [](const Estimate& e) {
         float m[9], t[3];
         ASSERT_EQ(frame_gen_camera_matrix(&e.camera, 0, 1.0, m, t), 1);
         // The matrix is stored as nine values in a row, so the indices 0, 4 and 8 are its
         // diagonal.
         for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], i % 4 == 0 ? 1.0 : 0.0, 1e-6) << i;
         for (float c : t) EXPECT_NEAR(c, 0.0, 1e-4);
         // Alpha 0 takes a current point back to the previous frame: R^T and
         // -R^T t, with R the known rotation (its columns are the rotated axes).
         ASSERT_EQ(frame_gen_camera_matrix(&e.camera, 0, 0.0, m, t), 1);
         const Vec3 tr{3, 2, 1};
         const Vec3 cols[3] = {rotate({1, 0, 0}, OBLIQUE, 0.3), rotate({0, 1, 0}, OBLIQUE, 0.3),
                               rotate({0, 0, 1}, OBLIQUE, 0.3)};
         // cols[i] is a column of R, and comparing it with row i of m makes the expected matrix
         // the transpose, which for a rotation is the inverse. Each translation entry is then
         // minus the dot product of that column with (3, 2, 1).
         for (int i = 0; i < 3; ++i) {
             EXPECT_NEAR(m[3 * i + 0], cols[i].x, 1e-4);
             EXPECT_NEAR(m[3 * i + 1], cols[i].y, 1e-4);
             EXPECT_NEAR(m[3 * i + 2], cols[i].z, 1e-4);
             EXPECT_NEAR(t[i], -(cols[i].x * tr.x + cols[i].y * tr.y + cols[i].z * tr.z), 0.05);
         }
         // An index equal to the number of views is the first one past the end; like a negative
         // index and a null camera it must return 0.
         EXPECT_EQ(frame_gen_camera_matrix(&e.camera, int(e.camera.views), 0.5, m, t), 0);
         EXPECT_EQ(frame_gen_camera_matrix(&e.camera, -1, 0.5, m, t), 0);
         EXPECT_EQ(frame_gen_camera_matrix(nullptr, 0, 0.5, m, t), 0);
     }},
};

TEST(FrameGenCamera, EdgeCases) {
    for (const EdgeCase& c : EDGE_CASES) {
        SCOPED_TRACE(c.name);
        Estimate e = c.build();
        e.run();
        EXPECT_EQ(e.result, c.result);
        EXPECT_EQ(e.camera.verdict_ok, c.result);
        if (c.reason) {
            ASSERT_NE(e.camera.reason, nullptr);
            EXPECT_STREQ(e.camera.reason, c.reason);
        } else {
            EXPECT_EQ(e.camera.reason, nullptr) << e.camera.reason;
        }
        // Counts the current list only. The previous one can be shorter, 23 against 30 in one row,
        // or longer, 31 against 30 in the duplicate-key rows.
        EXPECT_EQ(e.camera.prims, u32(e.cur.size()));
        EXPECT_EQ(e.camera.place_camera, c.places[0]);
        EXPECT_EQ(e.camera.place_object, c.places[1]);
        EXPECT_EQ(e.camera.place_neighbour, c.places[2]);
        EXPECT_EQ(e.camera.place_unchanged, c.places[3]);
        if (c.check) c.check(e);
    }
}

TEST(FrameGenCamera, VertexListsAreSortedAndFreeOfDuplicates) {
    // Keys out of order, one vertex drawn twice, one key at two positions,
    // one vertex of another view and one without a key.
    std::vector<FrameGenProjection> s = {
        triangle(1, 9, 4, 0, {1, 2, 500}, {3, 4, 500}, {0, 0, 500}),
        triangle(1, 4, 9, 4, {3, 4, 500}, {0, 2, 500}, {3, 4, 499}),
        triangle(2, 1, 1, 1, {0, 0, 500}, {0, 0, 501}, {0, 0, 502}),
    };
    const FrameGenProjectionList list = as_list(s);
    FrameGenVertexKey out[3 * 3 + 1];
    // View 1 has five keyed corners, and the vertex drawn twice merges into one, which leaves 4. A
    // key at two positions stays as two entries.
    ASSERT_EQ(frame_gen_view_vertices(&list, 1, out), 4u);
    // Sorted by key, then by x, y and z: the two entries of key 4 differ only in depth, so 499
    // comes before 500, and those of key 9 are ordered by x.
    const FrameGenVertexKey want[4] = {
        {4, 3, 4, 499, 300}, {4, 3, 4, 500, 300}, {9, 0, 2, 500, 300}, {9, 1, 2, 500, 300}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].key, want[i].key);
        EXPECT_EQ(out[i].x, want[i].x);
        EXPECT_EQ(out[i].y, want[i].y);
        EXPECT_EQ(out[i].z, want[i].z);
    }
}

TEST(FrameGenCamera, FitOfIdenticalPointsIsTheIdentity) {
    // Three coincident points determine no rotation, yet the fit must succeed and give exactly the
    // identity, scalar first, followed by a zero translation.
    const float pts[9] = {5, 6, 7, 5, 6, 7, 5, 6, 7};
    const u32 idx[3] = {0, 1, 2};
    double out[7];
    ASSERT_EQ(frame_gen_fit_camera(pts, pts, idx, 3, out), 1);
    const double want[7] = {1, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

}  // namespace
}  // namespace frame_gen_camera_test
