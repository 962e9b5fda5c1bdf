// Synthetic recorded scenes for the camera and in-between tests: triangles
// of keyed vertices in view space, projected with their scale H, and the
// same scene under a known camera motion computed here in double precision
// (Rodrigues' rotation about an axis, independent of the quaternions the
// estimator works with).
#pragma once

#include "framegen/frame_gen_types.h"

#include <cmath>
#include <vector>

namespace frame_gen_scene {

// Where view-space x = y = 0 lands on a 320 x 240 display.
constexpr double SCREEN_X0 = 160, SCREEN_Y0 = 120;

struct Vec3 {
    double x, y, z;
};

// A known rigid motion: rotation by `angle` about the unit `axis`, then
// translation by `t`.
struct Motion {
    Vec3 axis;
    double angle;
    Vec3 t;
};

inline Vec3 unit(Vec3 v) {
    const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / n, v.y / n, v.z / n};
}

inline Vec3 rotate(Vec3 v, Vec3 k, double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    const double dot = k.x * v.x + k.y * v.y + k.z * v.z;
    const Vec3 cross{k.y * v.z - k.z * v.y, k.z * v.x - k.x * v.z, k.x * v.y - k.y * v.x};
    return {v.x * c + cross.x * s + k.x * dot * (1 - c), v.y * c + cross.y * s + k.y * dot * (1 - c),
            v.z * c + cross.z * s + k.z * dot * (1 - c)};
}

// The point seen after the motion, or at a fraction of it (the camera's
// rotation and translation both taken that far).
inline Vec3 apply(const Motion& m, Vec3 p, double fraction = 1) {
    const Vec3 r = rotate(p, m.axis, m.angle * fraction);
    return {r.x + m.t.x * fraction, r.y + m.t.y * fraction, r.z + m.t.z * fraction};
}

inline double screen_x(Vec3 p, double h) { return p.x * h / p.z + SCREEN_X0; }
inline double screen_y(Vec3 p, double h) { return p.y * h / p.z + SCREEN_Y0; }

inline Vec3 vertex(const FrameGenProjection& p, int k) { return {p.xyz[3 * k], p.xyz[3 * k + 1], p.xyz[3 * k + 2]}; }

// Sets vertex k's view-space position (rounded to the record's floats) and
// its screen position from it.
inline void place_vertex(FrameGenProjection& p, int k, Vec3 v) {
    p.xyz[3 * k] = float(v.x), p.xyz[3 * k + 1] = float(v.y), p.xyz[3 * k + 2] = float(v.z);
    const Vec3 stored = vertex(p, k);
    p.sx[k] = float(screen_x(stored, p.h[k]));
    p.sy[k] = float(screen_y(stored, p.h[k]));
}

inline FrameGenProjection triangle(u32 view_key, u32 k0, u32 k1, u32 k2, Vec3 a, Vec3 b, Vec3 c, float h = 300) {
    FrameGenProjection p{};
    p.view_key = view_key;
    p.primitive_key = view_key * 31u + 7u;
    p.area[0] = 0, p.area[1] = 0, p.area[2] = 320, p.area[3] = 240;  // the whole display
    p.keys[0] = k0, p.keys[1] = k1, p.keys[2] = k2;
    const Vec3 v[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
        p.h[k] = h;
        place_vertex(p, k, v[k]);
    }
    return p;
}

struct Lcg {
    u32 s;
    double next(double lo, double hi) {
        s = s * 1664525u + 1013904223u;
        return lo + (hi - lo) * double(s >> 8) / double(1u << 24);
    }
};

// n triangles of distinct keyed vertices (keys from first_key on) at depths
// zlo..zhi, inside the view's frustum.
inline std::vector<FrameGenProjection> random_triangles(u32 n, u32 view_key, u32 first_key, u32 seed,
                                                        double zlo = 300, double zhi = 2000) {
    Lcg rng{seed};
    std::vector<FrameGenProjection> out;
    u32 key = first_key;
    for (u32 i = 0; i < n; ++i) {
        Vec3 v[3];
        for (Vec3& p : v) {
            p.z = rng.next(zlo, zhi);
            p.x = rng.next(-0.4, 0.4) * p.z;
            p.y = rng.next(-0.3, 0.3) * p.z;
        }
        out.push_back(triangle(view_key, key, key + 1, key + 2, v[0], v[1], v[2]));
        key += 3;
    }
    return out;
}

// The scene after the motion: every vertex's position computed from the
// stored previous one in double precision.
inline std::vector<FrameGenProjection> moved(std::vector<FrameGenProjection> scene, const Motion& m) {
    for (FrameGenProjection& p : scene)
        for (int k = 0; k < 3; ++k) place_vertex(p, k, apply(m, vertex(p, k)));
    return scene;
}

inline FrameGenProjectionList as_list(std::vector<FrameGenProjection>& v) {
    return {v.data(), u32(v.size()), u32(v.size())};
}

}  // namespace frame_gen_scene
