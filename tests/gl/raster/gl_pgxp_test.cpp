// The GL rasterizer's precision-geometry rules without a GL context: texture
// clamp limits, the depth-test decision and the clear arm's reasons, seam
// closing, the homogeneous clipper, the settings' stored values and the
// triangle log's switch file.
#include "gl/gl_backend.h"
#include "gl/gl_options.h"
#include "gl/raster/gl_pgxp.h"
#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace gl_pgxp_test {
namespace {

// The settings, the armed depth clear and the counters are global; resetting them on both sides
// keeps tests independent of their order.
struct PgxpReset : ::testing::Test {
    void SetUp() override { gl_options_reset(); }
    void TearDown() override { gl_options_reset(); }
};

// ---- texture limits ----

TEST(PgxpLimits, FarEdgeTexelAndDecreasingCoordinates) {
    // want is the lowest u, lowest v, highest u and highest v that may be sampled; want_u and
    // want_v are the coordinates after the call, which changes u and v in place.
    struct Case {
        const char* name;
        int x[3], y[3], u[3], v[3];
        bool perspective;
        s32 want[4];
        int want_u[3], want_v[3];
    };
    // With u falling from 10 to 0 over ten pixels, a sample just inside pixel 0 is a little below
    // 10 and would floor to 9. Raised to 11 and 1, it floors to 10 there and to 1 at pixel 9,
    // hence the limits 1..10. A rising v of 0 to 5 needs no raise, and its far texel 5 is left
    // out.
    const Case cases[] = {
        // u falls from 10 to 0 along x only: limits [1, 10], every u + 1.
        {"u 10 to 0 left to right", {0, 10, 0}, {0, 0, 10}, {10, 0, 10}, {0, 0, 5}, false, {1, 0, 10, 4},
         {11, 1, 11}, {0, 0, 5}},
        // The same triangle wound the other way: same limits and raise.
        {"u 10 to 0, other winding", {0, 0, 10}, {0, 10, 0}, {10, 10, 0}, {0, 5, 0}, false, {1, 0, 10, 4},
         {11, 11, 1}, {0, 5, 0}},
        {"u rising leaves the far texel out", {0, 10, 0}, {0, 0, 10}, {10, 20, 10}, {0, 0, 0}, false,
         {10, 0, 19, 0}, {10, 20, 10}, {0, 0, 0}},
        // u varies along both axes: no adjustment.
        {"diagonal gradient", {0, 10, 0}, {0, 0, 10}, {0, 10, 10}, {0, 0, 0}, false, {0, 0, 10, 0}, {0, 10, 10},
         {0, 0, 0}},
        {"range crossing a 256 boundary takes the page", {0, 10, 0}, {0, 0, 10}, {250, 260, 250}, {0, 0, 0},
         false, {0, 0, 255, 0}, {250, 260, 250}, {0, 0, 0}},
        {"perspective: plain bounds", {0, 10, 0}, {0, 0, 10}, {10, 0, 10}, {3, 3, 9}, true, {0, 3, 10, 9},
         {10, 0, 10}, {3, 3, 9}},
        {"degenerate triangle", {0, 5, 10}, {0, 5, 10}, {10, 5, 0}, {0, 0, 0}, false, {0, 0, 10, 0}, {10, 5, 0},
         {0, 0, 0}},
    };
    for (const Case& c : cases) {
        int u[3] = {c.u[0], c.u[1], c.u[2]}, v[3] = {c.v[0], c.v[1], c.v[2]};
        s32 limits[4];
        gl_pgxp_texture_limits(c.x, c.y, u, v, c.perspective, limits);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(limits[k], c.want[k]) << c.name << " limit " << k;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(u[k], c.want_u[k]) << c.name << " u" << k;
            EXPECT_EQ(v[k], c.want_v[k]) << c.name << " v" << k;
        }
    }
}

// ---- depth test and clears ----

using PgxpDepth = PgxpReset;

TEST_F(PgxpDepth, NearLimitDecidesWhichTrianglesAreTested) {
    // The smallest of the three depths is compared with the near limit: 2000 passes the default
    // 1024, 1000 does not, and with a NaN first the smallest is 2000.
    const float far[3] = {2000, 3000, 4000}, near[3] = {1000, 2000, 3000}, nan[3] = {NAN, 2000, 3000};
    EXPECT_FALSE(gl_pgxp_depth_tested(true, true, true, far)) << "depth buffering is off";
    set_pgxp_depth(1);
    EXPECT_TRUE(gl_pgxp_depth_tested(true, true, true, far));
    EXPECT_FALSE(gl_pgxp_depth_tested(true, true, true, near)) << "1000 is nearer than the default 1024";
    EXPECT_TRUE(gl_pgxp_depth_tested(true, true, true, nan)) << "a NaN takes no part in the minimum";
    EXPECT_FALSE(gl_pgxp_depth_tested(false, true, true, far)) << "semi-transparent";
    EXPECT_FALSE(gl_pgxp_depth_tested(true, false, true, far)) << "no precise positions";
    EXPECT_FALSE(gl_pgxp_depth_tested(true, true, false, far)) << "no depths";
    ScopedEnv env;
    // No reset follows, so the limit has to be read again after the calls that used the default.
    env.set("PSX_PGXP_DEPTH_NEAR", "500");
    EXPECT_TRUE(gl_pgxp_depth_tested(true, true, true, near));
}

TEST_F(PgxpDepth, ClearsOnArmingAndOnJumpsAwayFromTheViewer) {
    struct Case {
        const char* name;
        float threshold;
        float first, second;
        u64 clears;
        u64 jumps;
    };
    // The first triangle accounts for one clear in every row. A jump is an increase above the
    // threshold: 7000 - 2000 = 5000 passes 4096, 6000 - 2000 = 4000 does not, and coming nearer
    // does not count. Threshold 0 switches jumps off instead of making every step one.
    const Case cases[] = {
        {"2000 then 7000 jumps", 4096.0f, 2000, 7000, 2, 1},
        {"threshold 0 never jumps", 0.0f, 2000, 7000, 1, 0},
        {"7000 then 2000 comes nearer", 4096.0f, 7000, 2000, 1, 0},
        {"a step below the threshold", 4096.0f, 2000, 6000, 1, 0},
    };
    for (const Case& c : cases) {
        // Zeroes the counters of the row before. It has to precede set_pgxp_depth, since a reset
        // also turns depth buffering off.
        gl_options_reset();
        set_pgxp_depth(1);
        set_pgxp_depth_threshold(c.threshold);
        const float a[3] = {c.first, c.first, c.first}, b[3] = {c.second, c.second, c.second};
        EXPECT_EQ(gl_pgxp_depth_clear(a), 1) << c.name << ": the first after the setting clears";
        gl_pgxp_depth_clear(b);
        u64 tested = 0, clears = 0, reasons[5];
        pgxp_render_stats(&tested, &clears, nullptr);
        pgxp_depth_clear_reasons(reasons);
        EXPECT_EQ(tested, 2u) << c.name;
        EXPECT_EQ(clears, c.clears) << c.name;
        EXPECT_EQ(reasons[PGXP_CLEAR_SETTING], 1u) << c.name;
        EXPECT_EQ(reasons[PGXP_CLEAR_JUMP], c.jumps) << c.name;
    }
}

TEST_F(PgxpDepth, FillsAndPresentsReArmOnlyAfter3d) {
    set_pgxp_depth(1);
    const float z[3] = {3000, 3000, 3000};
    gl_pgxp_arm_depth_clear(PGXP_CLEAR_FILL);  // nothing drawn in 3D since the setting armed it
    EXPECT_EQ(gl_pgxp_depth_clear(z), 1);
    // The clear above counted as 3D drawing, so the present can arm. The fill after it is ignored
    // and does not replace the recorded reason.
    gl_pgxp_arm_depth_clear(PGXP_CLEAR_PRESENT);
    gl_pgxp_arm_depth_clear(PGXP_CLEAR_FILL);  // no 3D since the present's arming: ignored
    EXPECT_EQ(gl_pgxp_depth_clear(z), 1);
    EXPECT_EQ(gl_pgxp_depth_clear(z), 0) << "cleared already";
    gl_pgxp_arm_depth_clear(PGXP_CLEAR_DRAW_AREA);
    EXPECT_EQ(gl_pgxp_depth_clear(z), 1);
    u64 reasons[5];
    pgxp_depth_clear_reasons(reasons);
    // The three ones are setting, present and draw area, one for each clear above. Fill was
    // ignored both times, and the depth stays at 3000, so no jump is counted.
    const u64 want[5] = {1, 1, 0, 0, 1};
    for (int r = 0; r < 5; ++r) EXPECT_EQ(reasons[r], want[r]) << "reason " << r;
}

// ---- settings ----

TEST_F(PgxpReset, SettingsStoreTheirClampedValues) {
    EXPECT_FALSE(gl_wants_vertex_depth());
    // The return value tells whether vertex depths are now wanted, not what was stored: 5 is
    // stored as 2 but gives 1.
    EXPECT_EQ(set_pgxp_seam(5), 1) << "a seam mode wants depths";
    EXPECT_EQ(get_pgxp_seam(), 2);
    set_pgxp_seam(-1);
    EXPECT_EQ(get_pgxp_seam(), 0);
    EXPECT_EQ(set_pgxp_color_perspective(1), 1);
    set_pgxp_color_perspective(0);
    EXPECT_EQ(set_pgxp_depth(7), 1);
    EXPECT_EQ(get_pgxp_depth(), 1);
    EXPECT_EQ(set_pgxp_depth(0), 0);
    // Out of range means 0 here, unlike the seam mode, which is held to its highest value.
    dithering(3);
    EXPECT_EQ(get_dithering(), 0);
    dithering(2);
    EXPECT_EQ(get_dithering(), 2);
    texture_lod(1, 0);
    EXPECT_EQ(get_texture_lod(), 1);
    EXPECT_EQ(get_texture_aniso(), 1);
    texture_lod(1, 40);
    EXPECT_EQ(get_texture_aniso(), 16);
    EXPECT_FLOAT_EQ(get_pgxp_depth_threshold(), 4096.0f);
}

// ---- seams ----

TEST(PgxpSeam, DistanceByModeAndScale) {
    ScopedEnv env;
    // Mode 1 divides a length by the scale: 1 / 4 = 0.25 by default, 3 / 2 = 1.5 with the variable
    // at 3. A negative length counts as 0, and at scale 1 neither mode moves anything by default.
    env.unset("PSX_PGXP_SEAM_PX");
    EXPECT_EQ(gl_pgxp_seam_distance(2, 1), 0.0f);
    EXPECT_EQ(gl_pgxp_seam_distance(2, 4), 0.5f);
    EXPECT_EQ(gl_pgxp_seam_distance(1, 1), 0.0f);
    EXPECT_EQ(gl_pgxp_seam_distance(1, 4), 0.25f);
    env.set("PSX_PGXP_SEAM_PX", "-2");
    EXPECT_EQ(gl_pgxp_seam_distance(1, 4), 0.0f);
    env.set("PSX_PGXP_SEAM_PX", "3");
    EXPECT_EQ(gl_pgxp_seam_distance(1, 2), 1.5f);
}

// Distance of (px, py) from the line through a and b.
double line_distance(double ax, double ay, double bx, double by, double px, double py) {
    // The cross product is twice the area of the triangle a, b, p; divided by the length of ab it
    // leaves the height. a and b must differ, and the sign is lost.
    return std::fabs((bx - ax) * (py - ay) - (by - ay) * (px - ax)) / std::hypot(bx - ax, by - ay);
}

TEST(PgxpSeam, VerticesMoveOutwardByTheDistanceFromBothEdges) {
    // Both windings of a right triangle and of a long thin one.
    const float shapes[][6] = {
        {0, 0, 10, 0, 0, 10}, {0, 0, 0, 10, 10, 0}, {0, 0, 40, 3, 5, 9}, {5, 9, 40, 3, 0, 0}};
    for (const auto& shape : shapes) {
        float x[3] = {shape[0], shape[2], shape[4]}, y[3] = {shape[1], shape[3], shape[5]};
        const float ox[3] = {x[0], x[1], x[2]}, oy[3] = {y[0], y[1], y[2]};
        float coeffs[9];
        ASSERT_EQ(gl_seam_dilate(x, y, 0.5f, coeffs), 1);
        for (int i = 0; i < 3; ++i) {
            const int a = (i + 2) % 3, b = (i + 1) % 3;
            const double ax = ox[a] - ox[i], ay = oy[a] - oy[i], bx = ox[b] - ox[i], by = oy[b] - oy[i];
            const double cosine = (ax * bx + ay * by) / (std::hypot(ax, ay) * std::hypot(bx, by));
            // An uncut miter is 0.5 / sin(half the angle). A 45 degree corner has cosine 0.707 and
            // moves 0.5 / sin(22.5) = 1.31, already more than twice the distance, so the cosine
            // decides the cut and not the length. The thin triangle's corner at (40, 3), about 14
            // degrees, is cut to 1.0.
            if (cosine > 0.75) {
                // A sharp corner: the miter is cut to twice the distance.
                EXPECT_NEAR(std::hypot(x[i] - ox[i], y[i] - oy[i]), 1.0, 1e-4) << i;
            } else {
                // The miter keeps half a pixel from both edges meeting at the vertex.
                EXPECT_NEAR(line_distance(ox[a], oy[a], ox[i], oy[i], x[i], y[i]), 0.5, 1e-4) << i;
                EXPECT_NEAR(line_distance(ox[i], oy[i], ox[b], oy[b], x[i], y[i]), 0.5, 1e-4) << i;
            }
            // And outside: farther from the opposite vertex's side.
            const double cx = (ox[0] + ox[1] + ox[2]) / 3, cy = (oy[0] + oy[1] + oy[2]) / 3;
            // line_distance has no sign, so a vertex moved inward could pass the checks above;
            // growing away from the centroid rules that out.
            EXPECT_GT(std::hypot(x[i] - cx, y[i] - cy), std::hypot(ox[i] - cx, oy[i] - cy));
            // The stored coordinates rebuild the moved vertex from the old ones.
            const float* k = coeffs + 3 * i;
            // Row i holds the weights of the old corners that give new corner i. That corner lies
            // outside the old triangle, so some weights are negative.
            EXPECT_NEAR(k[0] * ox[0] + k[1] * ox[1] + k[2] * ox[2], x[i], 1e-3);
            EXPECT_NEAR(k[0] * oy[0] + k[1] * oy[1] + k[2] * oy[2], y[i], 1e-3);
        }
    }
}

TEST(PgxpSeam, DegenerateOrZeroDistanceMovesNothing) {
    float x[3] = {0, 5, 10}, y[3] = {0, 5, 10}, coeffs[9];
    EXPECT_EQ(gl_seam_dilate(x, y, 0.5f, coeffs), 0);
    float x2[3] = {0, 10, 0}, y2[3] = {0, 0, 10};
    EXPECT_EQ(gl_seam_dilate(x2, y2, 0.0f, coeffs), 0);
    EXPECT_EQ(x2[1], 10.0f);
}

TEST(PgxpSeam, ReinterpolationExtendsLinearAndPerspectiveAttributes) {
    float x[3] = {0, 10, 0}, y[3] = {0, 0, 10}, coeffs[9];
    const float ox[3] = {0, 10, 0}, oy[3] = {0, 0, 10};
    ASSERT_EQ(gl_seam_dilate(x, y, 0.5f, coeffs), 1);
    // A linear attribute 2x + 3y + 1 keeps being that plane at the new corners.
    float linear[3];
    // The corners start at 1, 21 and 31. Corner 0 moves to (-0.5, -0.5), where the plane gives -1
    // - 1.5 + 1 = -1.5, so values may leave the range of the originals.
    for (int i = 0; i < 3; ++i) linear[i] = 2 * ox[i] + 3 * oy[i] + 1;
    gl_seam_reinterpolate(coeffs, linear, 1, 1, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(linear[i], 2 * x[i] + 3 * y[i] + 1, 1e-3) << i;
    // Perspective: the value at a corner is sum(k w a) / sum(k w).
    const float w[3] = {1.0f, 0.5f, 0.25f};
    float values[3] = {4, 8, 16};
    gl_seam_reinterpolate(coeffs, values, 1, 1, w);
    for (int i = 0; i < 3; ++i) {
        const float* k = coeffs + 3 * i;
        const double want = (k[0] * w[0] * 4 + k[1] * w[1] * 8 + k[2] * w[2] * 16) / (k[0] * w[0] + k[1] * w[1] + k[2] * w[2]);
        EXPECT_NEAR(values[i], want, 1e-3) << i;
    }
    // Depths: 1 / the blend of 1/SZ, clamped to 1..65535.
    float sz[3] = {1000, 1000, 1000};
    // The weights of a corner add up to 1, so three equal depths have to come back unchanged.
    gl_seam_depths(coeffs, sz);
    for (float z : sz) EXPECT_NEAR(z, 1000.0f, 0.01f);
}

// ---- projected oversize clipping ----

TEST(PgxpClip, PlanesKeepTheInside) {
    auto vertex = [](double x, double y, double w) { return std::array<double, 8>{x * w, y * w, w, 0, 0, 0, 0, 0}; };
    // Each plane adds at most one vertex to a convex polygon, so the near plane and four sides
    // turn a triangle into at most 8.
    double out[9][8];
    {
        // The positions are inside the rectangle, so only w can reject them; the largest here is
        // 0.9.
        const std::array<double, 8> v[3] = {vertex(10, 10, 0.5), vertex(20, 10, 0.9), vertex(10, 20, 0.2)};
        double in[3][8];
        for (int i = 0; i < 3; ++i) std::copy(v[i].begin(), v[i].end(), in[i]);
        EXPECT_EQ(gl_pgxp_clip_polygon(in, 3, -1, 320, -1, 240, out), 0) << "all behind the near plane";
    }
    {
        const std::array<double, 8> v[3] = {vertex(10, 10, 2), vertex(20, 10, 2), vertex(10, 20, 2)};
        double in[3][8];
        for (int i = 0; i < 3; ++i) std::copy(v[i].begin(), v[i].end(), in[i]);
        EXPECT_EQ(gl_pgxp_clip_polygon(in, 3, -1, 320, -1, 240, out), 3) << "inside";
    }
    {
        // Straddles the left plane x = -1: one vertex out, two cut points in.
        const std::array<double, 8> v[3] = {vertex(-50, 10, 2), vertex(20, 10, 2), vertex(20, 30, 2)};
        double in[3][8];
        for (int i = 0; i < 3; ++i) std::copy(v[i].begin(), v[i].end(), in[i]);
        const int n = gl_pgxp_clip_polygon(in, 3, -1, 320, -1, 240, out);
        // The two inside corners stay, and the two edges to x = -50 are cut at 49 / 70 = 0.7 of
        // their length, at y = 10 and y = 24.
        EXPECT_EQ(n, 4);
        for (int i = 0; i < n; ++i) EXPECT_GE(out[i][0] / out[i][2], -1.0 - 1e-9) << i;
    }
}

// ---- triangle log ----

TEST(PgxpTriangleLog, WritesOnlyWhileTheOnFileExists) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kelvane_pgxp_log_test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string log = (dir / "tri.log").string();
    ScopedEnv env;
    env.set("PSX_PGXP_TRI_LOG", log);
    gl_pgxp_reset();
    const float x[3] = {1, 2, 3}, y[3] = {4, 5, 6}, z[3] = {100, 200, 300};
    gl_pgxp_log_triangle('T', 1, -1, 1, x, y, z);
    EXPECT_FALSE(std::filesystem::exists(log)) << "no .on file: nothing is written or created";
    // The temporary stream closes at the end of this statement, so the switch file exists for the
    // next call. No reset comes between, so the switch cannot be looked up just once.
    std::ofstream(log + ".on").put('\n');
    gl_pgxp_log_triangle('T', 1, -1, 1, x, y, z);
    gl_pgxp_reset();  // closes the log
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    // rfind from position 0 tests for a prefix, which leaves the area value open. Each corner is
    // written as x, y and depth together.
    EXPECT_EQ(line.rfind("T 1 -1 1 1.000 4.000 100.0 2.000 5.000 200.0 3.000 6.000 300.0 area ", 0), 0u) << line;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace gl_pgxp_test
