// In-between positions: against a scene seen from a camera part of the way
// through a known motion, and the builder's rules on small hand-made scenes.
#include "framegen/frame_gen_inbetween.h"

#include "framegen/frame_gen_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace frame_gen_inbetween_test {
namespace {

using namespace frame_gen_scene;

// Checks the positions frame_gen_build_inbetween writes and the pairing done by
// frame_gen_interpolate_untracked. The first test runs the camera estimate on a moved random scene
// and compares the builder's output with projected reference points, so it covers both steps
// together. The worked cases skip the estimate: Scene fills in the verdict, views and vertex
// states by hand, run() calls the builder, and the checks read the positions, the camera's
// counters and the edge gaps. Untracked does the same for triangles without keys. Both helpers
// size their outputs from their lists in run(), so a scene must be complete before it.
TEST(FrameGenInbetween, CameraPlacedVerticesLieWhereThePartlyMovedCameraSeesThem) {
    const Motion motions[] = {
        {unit({1, 2, 3}), 0.2, {20, -10, 40}},
        {unit({-1, 0.5, 0.2}), 0.1, {-15, 5, -30}},
    };
    for (const Motion& m : motions) {
        auto prev = random_triangles(100, 0x51u, 1000, 31);
        auto cur = moved(prev, m);
        FrameGenSolverParams params;
        frame_gen_solver_defaults(&params);
        FrameGenCamera camera;
        std::vector<FrameGenVertexState> states(3 * cur.size());
        const FrameGenProjectionList pl = as_list(prev), cl = as_list(cur);
        // The builder below takes its camera and vertex states from this call, so a failed
        // estimate ends the test instead of comparing meaningless positions.
        ASSERT_EQ(frame_gen_estimate_camera(&pl, &cl, &params, &camera, states.data()), 1);
        // There are three states per triangle, and all must be camera-placed: a vertex placed
        // another way need not follow the reference camera.
        ASSERT_EQ(camera.place_camera, 3 * cur.size());

        for (double alpha : {0.25, 0.5, 0.75}) {
            SCOPED_TRACE(::testing::Message() << m.angle << " rad, alpha " << alpha);
            std::vector<float> x(3 * cur.size()), y(3 * cur.size());
            // Only the current list is passed; the way back to the previous frame comes from the
            // camera and the states. The null last argument leaves out the edge gaps.
            frame_gen_build_inbetween(&cl, &camera, states.data(), alpha, x.data(), y.data(), nullptr);
            EXPECT_EQ(camera.clamped, 0u);
            EXPECT_EQ(camera.guessed, 0u);
            for (size_t i = 0; i < cur.size(); ++i)
                for (int k = 0; k < 3; ++k) {
                    // The previous frame's point, seen by the camera alpha of
                    // the way through its rotation and translation.
                    const Vec3 seen = apply(m, vertex(prev[i], k), alpha);
                    EXPECT_NEAR(x[3 * i + k], screen_x(seen, 300), 0.01) << i << "/" << k;
                    EXPECT_NEAR(y[3 * i + k], screen_y(seen, 300), 0.01) << i << "/" << k;
                }
        }
    }
}

// A hand-made scene at H = 100: a vertex at (X, Y, 100) is on screen at
// (X + 160, Y + 120).
struct Scene {
    std::vector<FrameGenProjection> list;
    // Three entries per triangle in list, in the same order; add() extends both together so that 3
    // * tri + k addresses the same vertex in each.
    std::vector<FrameGenVertexState> states;
    FrameGenCamera camera{};
    double alpha = 0.5;
    std::vector<float> x, y;
    FrameGenEdgeGaps gaps{};

    Scene() {
        // The builder leaves the recorded positions alone without this verdict, so each scene
        // starts accepted and the rejection case clears it.
        camera.verdict_ok = 1;
        camera.views = 1;
        camera.view[0].ok = 1;
        // With the other elements zero this stands for no turn, so a view's translation alone
        // decides how its vertices move.
        camera.view[0].rotation[0] = 1;
        camera.view[0].area[2] = 320, camera.view[0].area[3] = 240;
    }

    // A triangle at depth z; returns its index.
    size_t add(Vec3 a, Vec3 b, Vec3 c, u8 place = FRAME_GEN_PLACE_CAMERA, u32 key = 1) {
        list.push_back(triangle(0x51u, key, key, key, a, b, c, 100));
        // A nonzero placement starts in view 0, a zero one gets view -1, the same value
        // unchanged() uses for a vertex that belongs to no view.
        for (int k = 0; k < 3; ++k) states.push_back({place, s8(place ? 0 : -1), 1, {}});
        return list.size() - 1;
    }

    // The reference points into a vector that add() may reallocate, so it must not be kept across
    // another add().
    FrameGenVertexState& state(size_t tri, int k) { return states[3 * tri + k]; }

    // Makes a vertex move by itself so that at alpha 0.5 its screen
    // displacement is (dx, dy): its previous position lies twice as far back.
    void move_alone(size_t tri, int k, double dx, double dy) {
        // Reads the recorded vertex, so the triangle must have been added first. At depth 100 and
        // H 100 one unit is one pixel: for dx = -10 the previous x is 20 lower, and halfway
        // between the two is 10 lower.
        const Vec3 v = vertex(list[tri], k);
        FrameGenVertexState& s = state(tri, k);
        // This resets the view to 0; a scene that wants another view must set it after this call,
        // as snapping() does.
        s.place = FRAME_GEN_PLACE_OBJECT, s.view = 0;
        s.previous[0] = float(v.x + 2 * dx), s.previous[1] = float(v.y + 2 * dy), s.previous[2] = float(v.z);
    }

    // A neighbour has no motion of its own: its displacement has to come from an edge it lies on
    // or from the other vertices of its triangle.
    void neighbour(size_t tri, int k, s8 view = 0) { state(tri, k) = {FRAME_GEN_PLACE_NEIGHBOUR, view, 0, {}}; }
    void unchanged(size_t tri, int k) { state(tri, k) = {FRAME_GEN_PLACE_UNCHANGED, -1, 0, {}}; }

    void run() {
        x.assign(3 * list.size(), 0), y.assign(3 * list.size(), 0);
        const FrameGenProjectionList l = as_list(list);
        frame_gen_build_inbetween(&l, &camera, states.data(), alpha, x.data(), y.data(), &gaps);
    }

    // Displacement from the recorded position, not from the previous frame's; it is meaningful
    // only after run() has filled x.
    float moved_x(size_t tri, int k) const { return x[3 * tri + k] - list[tri].sx[k]; }
    float moved_y(size_t tri, int k) const { return y[3 * tri + k] - list[tri].sy[k]; }
};

void expect_all_moved(const Scene& s, double dx, double dy) {
    for (size_t i = 0; i < s.list.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(s.moved_x(i, k), dx, 1e-4) << i << "/" << k;
            EXPECT_NEAR(s.moved_y(i, k), dy, 1e-4) << i << "/" << k;
        }
}

// Camera-placed triangles at depth 100 with the view moving by t.
Scene translated(Vec3 t, double alpha = 0.5) {
    // The translation leads from the previous frame to the current one, so the builder takes back
    // its remaining share, 1 - alpha. For t.x = 10 and alpha 0.5 that is 5 units, or -5 px at
    // depth 100; at alpha 1 nothing is left to take back.
    Scene s;
    s.add({-40, -20, 100}, {30, -10, 100}, {0, 30, 100});
    s.add({50, 20, 100}, {70, 40, 100}, {45, 60, 100});
    s.camera.view[0].translation[0] = t.x, s.camera.view[0].translation[1] = t.y;
    s.camera.view[0].translation[2] = t.z;
    s.alpha = alpha;
    return s;
}

// Triangle 0 moves by itself: A (0, 0) by -10, B (32, 0) by -4, C (16, 40)
// by -4. Triangle 1 has a neighbour vertex at the middle of edge AB, and
// triangle 2, in a second view, one at A itself beside two vertices that
// move by -2.
Scene snapping() {
    Scene s;
    s.camera.views = 2;
    // Copied before any motion is set, so both views stand still and differences between the
    // triangles come from their vertex states alone.
    s.camera.view[1] = s.camera.view[0];
    s.add({-160, -120, 100}, {32 - 160, -120, 100}, {16 - 160, 40 - 120, 100});
    s.move_alone(0, 0, -10, 0), s.move_alone(0, 1, -4, 0), s.move_alone(0, 2, -4, 0);
    s.add({16 - 160, -120, 100}, {-100, 60, 100}, {-80, 60, 100}, FRAME_GEN_PLACE_UNCHANGED);
    s.neighbour(1, 0);
    s.add({-160, -120, 100}, {60, 60, 100}, {80, 60, 100});
    s.move_alone(2, 1, -2, 0), s.move_alone(2, 2, -2, 0);
    // Must follow move_alone(), which puts the vertices in view 0.
    s.state(2, 1).view = s.state(2, 2).view = 1;
    s.neighbour(2, 0, 1);
    return s;
}

struct WorkedCase {
    const char* name;
    std::function<Scene()> build;
    std::function<void(const Scene&)> check;
};

// Each build returns a fresh scene, so the counters and outputs that a run leaves in it cannot
// reach the next case.
const WorkedCase WORKED_CASES[] = {
    {"alpha 1 keeps the recorded positions", [] { return translated({10, 0, 0}, 1.0); },
     [](const Scene& s) { expect_all_moved(s, 0, 0); }},
    {"a rejected estimate keeps the recorded positions",
     [] {
         Scene s = translated({10, 0, 0});
         s.camera.verdict_ok = 0;
         return s;
     },
     [](const Scene& s) { expect_all_moved(s, 0, 0); }},
    {"translation 10 at depth 100 and H 100 moves 5 px to the left", [] { return translated({10, 0, 0}); },
     [](const Scene& s) {
         expect_all_moved(s, -5, 0);
         EXPECT_EQ(s.camera.clamped, 0u);
     }},
    {"a vertex moving by itself from depth 50 to 100 goes from 100 to 133.33",
     [] {
         Scene s;
         s.add({100, 0, 100}, {0, 50, 100}, {-50, 0, 100}, FRAME_GEN_PLACE_UNCHANGED);
         // The midpoint of depths 50 and 100 is 75, and 100 * 100 / 75 = 133.33. Interpolating the
         // screen positions 200 and 100 instead would give 150.
         s.state(0, 0) = {FRAME_GEN_PLACE_OBJECT, 0, 1, {100, 0, 50}};
         return s;
     },
     [](const Scene& s) {
         EXPECT_NEAR(s.x[0] - SCREEN_X0, 133.333, 1e-3);
         EXPECT_NEAR(s.moved_y(0, 0), 0, 1e-6);
         EXPECT_EQ(s.moved_x(0, 1), 0);
         EXPECT_EQ(s.moved_x(0, 2), 0);
     }},
    {"depth 20 is raised to 25 and clamped", [] { return translated({0, 0, 160}); },
     [](const Scene& s) {
         // Half of 160 is taken back from depth 100, leaving 20, below the limit of 25. Both
         // triangles lie at one depth, so all 6 vertices count.
         EXPECT_EQ(s.camera.clamped, 6u);
         // At depth 25 a vertex at x = -40 lies 4 times as far from the centre.
         EXPECT_NEAR(s.x[0] - SCREEN_X0, -160, 1e-3);
     }},
    {"depth exactly 25 is not clamped", [] { return translated({0, 0, 150}); },
     [](const Scene& s) {
         // 100 - 150 / 2 = 25 sits right on the limit: the position equals that of the clamped
         // case, but the counter must stay 0.
         EXPECT_EQ(s.camera.clamped, 0u);
         EXPECT_NEAR(s.x[0] - SCREEN_X0, -160, 1e-3);
     }},
    {"a neighbour at the middle of a moving edge takes the mean of its ends", snapping,
     [](const Scene& s) {
         // The ends of edge AB move by -10 and -4, whose mean is -7. Its own triangle could not
         // supply this, as its other two vertices are unchanged.
         EXPECT_NEAR(s.moved_x(1, 0), -7, 1e-4);
         EXPECT_EQ(s.camera.guessed, 0u);
     }},
    {"a neighbour at an edge's end is averaged over its triangle instead", snapping,
     [](const Scene& s) { EXPECT_NEAR(s.moved_x(2, 0), -2, 1e-4); }},
    {"two vertices at one position of one view weld to -8.75",
     [] {
         Scene s;
         s.add({50, 50, 100}, {-100, 0, 100}, {-90, 10, 100}, FRAME_GEN_PLACE_UNCHANGED);
         s.add({50, 50, 100}, {100, -50, 100}, {90, -40, 100}, FRAME_GEN_PLACE_UNCHANGED);
         s.move_alone(0, 0, -10, 0), s.move_alone(1, 0, -7.5, 0);
         return s;
     },
     [](const Scene& s) {
         // Both vertices get the mean of -10 and -7.5, so the two triangles stay joined at the
         // shared point.
         EXPECT_NEAR(s.moved_x(0, 0), -8.75, 1e-4);
         EXPECT_NEAR(s.moved_x(1, 0), -8.75, 1e-4);
     }},
    {"a neighbour of vertices moving by -10 and -5 counts as guessed",
     [] {
         Scene s;
         s.add({0, 0, 100}, {32, 0, 100}, {16, 40, 100});
         s.move_alone(0, 0, -10, 0), s.move_alone(0, 1, -5, 0);
         s.neighbour(0, 2);
         return s;
     },
     [](const Scene& s) {
         // The mean is -7.5 and each source is 2.5 away from it. The averaged position is still
         // used; the counter only records that the sources disagree.
         EXPECT_EQ(s.camera.guessed, 1u);  // squared deviation 6.25 > 1
         EXPECT_NEAR(s.moved_x(0, 2), -7.5, 1e-4);
     }},
    {"a vertex beside the left edge moving 5 px right leaves a gap of 5.5",
     [] {
         Scene s;
         // (Three vertices far from the edges first: the one beside the
         // left edge comes fourth.)
         s.add({0, 0, 100}, {10, 0, 100}, {0, 10, 100}, FRAME_GEN_PLACE_UNCHANGED);
         s.add({0.5 - 160, 0, 100}, {319.5 - 160, 10, 100}, {0, 50, 100}, FRAME_GEN_PLACE_UNCHANGED);
         s.move_alone(1, 0, 5, 0);  // inward from the left edge
         s.move_alone(1, 1, 5, 0);  // outward past the right edge
         return s;
     },
     [](const Scene& s) {
         // The vertex starts at screen x 0.5 and moves 5 inward, so 5.5 px at the left are
         // uncovered. The one at 319.5 moves outward to 324.5 and uncovers nothing.
         EXPECT_FLOAT_EQ(s.gaps.view[0].left, 5.5f);
         EXPECT_EQ(s.gaps.view[0].right, 0.0f);
         EXPECT_EQ(s.gaps.view[0].top, 0.0f);
         EXPECT_EQ(s.gaps.view[0].bottom, 0.0f);
     }},
    {"a minor view keeps its picture when minor views are suppressed",
     [] {
         Scene s = translated({10, 0, 0});
         s.camera.suppress_minor_views = 1;
         s.camera.views = 2;
         s.camera.view[1] = s.camera.view[0];
         // 100 x 100 against 320 x 240 is 10000 / 76800. The view keeps the copied translation, so
         // without suppression its triangle would also move by -5.
         s.camera.view[1].area[2] = 100, s.camera.view[1].area[3] = 100;  // 13 % of the first
         for (int k = 0; k < 3; ++k) s.state(1, k).view = 1;
         return s;
     },
     [](const Scene& s) {
         for (int k = 0; k < 3; ++k) {
             EXPECT_NEAR(s.moved_x(0, k), -5, 1e-4);
             EXPECT_EQ(s.moved_x(1, k), 0);
         }
     }},
    {"neighbours far off screen or at no position do not disturb the rest",
     [] {
         Scene s = translated({10, 0, 0});
         const float far[] = {std::numeric_limits<float>::infinity(), -3e38f, std::numeric_limits<float>::quiet_NaN()};
         const size_t t = s.add({0, 0, 100}, {10, 0, 100}, {0, 10, 100});
         for (int k = 0; k < 3; ++k) {
             // The reversed index mixes the values: the vertices get (inf, NaN), (-3e38, -3e38)
             // and (NaN, inf). All three are neighbours, so none offers a motion to average.
             s.list[t].sx[k] = far[k], s.list[t].sy[k] = far[2 - k];
             s.neighbour(t, k);
         }
         return s;
     },
     [](const Scene& s) {
         // Only the two ordinary triangles are checked; nothing is required of the far one's own
         // positions.
         for (size_t i = 0; i < 2; ++i)
             for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.moved_x(i, k), -5, 1e-4);
     }},
};

TEST(FrameGenInbetween, WorkedNumbers) {
    for (const WorkedCase& c : WORKED_CASES) {
        SCOPED_TRACE(c.name);
        Scene s = c.build();
        s.run();
        c.check(s);
    }
}

// Untracked triangles (no keys) of list A, paired with those of list B.
struct Untracked {
    std::vector<FrameGenProjection> a, b;
    std::vector<float> x, y;

    static FrameGenProjection flat(u32 primitive_key, float x0, u32 key = 0) {
        FrameGenProjection p{};
        p.primitive_key = primitive_key;
        p.view_key = 0x51u;
        // Key 0 on all three vertices marks the projection as untracked; a nonzero key makes it
        // tracked and takes it out of the pairing.
        p.keys[0] = p.keys[1] = p.keys[2] = key;
        for (int k = 0; k < 3; ++k) p.sx[k] = x0 + 10.0f * float(k), p.sy[k] = 50.0f + float(k);
        return p;
    }

    // Runs at alpha 0.5, tolerance 24, on outputs that start at 999.
    void run() {
        // 999 is a value no case produces, so finding it afterwards shows that the function did
        // not write there.
        x.assign(3 * a.size(), 999), y.assign(3 * a.size(), 999);
        const FrameGenProjectionList la = as_list(a), lb = as_list(b);
        frame_gen_interpolate_untracked(&la, &lb, 0.5, x.data(), y.data(), 24.0f);
    }
};

TEST(FrameGenInbetween, UntrackedPrimitivesMoveTowardsTheirPartnerInDrawingOrder) {
    struct Case {
        const char* name;
        std::function<void(Untracked&)> build;
        float want_x0;  // first output of A's first projection (999: untouched)
    };
    const Case cases[] = {
        {"a 10 px move is halved", [](Untracked& u) { u.a = {Untracked::flat(7, 100)}, u.b = {Untracked::flat(7, 110)}; },
         105},
        {"a 30 px move is beyond the tolerance",
         [](Untracked& u) { u.a = {Untracked::flat(7, 100)}, u.b = {Untracked::flat(7, 130)}; }, 999},
        {"an unmoved primitive is left alone",
         [](Untracked& u) { u.a = {Untracked::flat(7, 100)}, u.b = {Untracked::flat(7, 100)}; }, 999},
        {"another primitive key is no partner",
         [](Untracked& u) { u.a = {Untracked::flat(7, 100)}, u.b = {Untracked::flat(8, 110)}; }, 999},
        {"the eighth untracked candidate is looked at",
         [](Untracked& u) {
             u.a = {Untracked::flat(7, 100)};
             // Seven candidates with other primitive keys come first, which makes the match the
             // eighth. One more in the next case puts it out of reach.
             for (u32 i = 0; i < 7; ++i) u.b.push_back(Untracked::flat(100 + i, 0));
             u.b.push_back(Untracked::flat(7, 110));
         },
         105},
        {"the ninth untracked candidate is not",
         [](Untracked& u) {
             u.a = {Untracked::flat(7, 100)};
             for (u32 i = 0; i < 8; ++i) u.b.push_back(Untracked::flat(100 + i, 0));
             u.b.push_back(Untracked::flat(7, 110));
         },
         999},
        {"tracked projections of B are not candidates",
         [](Untracked& u) {
             u.a = {Untracked::flat(7, 100)};
             // These share the primitive key but are tracked. Were they counted, the eight of them
             // would use up the search before the real partner.
             for (u32 i = 0; i < 8; ++i) u.b.push_back(Untracked::flat(7, 0, 5));
             u.b.push_back(Untracked::flat(7, 110));
         },
         105},
        {"a tracked projection of A is not moved",
         [](Untracked& u) { u.a = {Untracked::flat(7, 100, 5)}, u.b = {Untracked::flat(7, 110)}; }, 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Untracked u;
        c.build(u);
        u.run();
        EXPECT_EQ(u.x[0], c.want_x0);
        if (c.want_x0 != 999) {
            // All three vertices must shift alike: flat() spaces them 10 px apart in x, and y
            // stays at 50, 51 and 52.
            EXPECT_EQ(u.x[2], c.want_x0 + 20);
            EXPECT_EQ(u.y[1], 51);
        }
    }

    // Partners are taken in drawing order: the second A projection pairs
    // with the second B projection of the same key, not the first again.
    Untracked u;
    u.a = {Untracked::flat(7, 100), Untracked::flat(7, 200)};
    u.b = {Untracked::flat(7, 110), Untracked::flat(7, 220)};
    u.run();
    EXPECT_EQ(u.x[0], 105);
    // 200 and 220 meet at 210. The first B projection, at 110, would be 90 px away and beyond the
    // tolerance, leaving 999.
    EXPECT_EQ(u.x[3], 210);
}

}  // namespace
}  // namespace frame_gen_inbetween_test
