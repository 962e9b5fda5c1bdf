// Head and eye poses of the VR side turned into GTE view transforms. The VR
// side has y up and -z forward, the GTE y down and z forward: with
// D = diag(1, -1, -1) every conversion conjugates by D and scales metres by
// the units per metre. Out-of-range input or results are refused, never
// clamped.
#include "framegen/vr_bridge.h"

#include <cmath>

namespace {

// D is its own inverse. Conjugating multiplies element (i, j) by D[i] * D[j]: (0, 1) changes sign,
// while (1, 2) keeps it.
constexpr double D[3] = {1, -1, -1};
// Radians, just short of a right angle, where the tangent would run off to infinity; tan(1.56) is
// about 92.6.
constexpr double MAX_FOV_ANGLE = 1.56;
// A difference of tangents, not of angles. It bounds the scales: 1024 / 0.05 = 20480 at the
// widest.
constexpr double MIN_FOV_SPAN = 0.05;
constexpr double MAX_TRANSLATION = 65536;
// Keeps the 16.16 result inside s32: 32767 * 65536 = 2147418112.
constexpr double MAX_PROJECTION = 32767;
constexpr u32 MAX_EYE_WIDTH = 1024, MAX_EYE_HEIGHT = 512;

bool finite_all(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

bool units_valid(double units_per_meter) {
    return std::isfinite(units_per_meter) && units_per_meter >= 1 && units_per_meter <= 65536;
}

bool to_matrix(const double q[4], double m[9]) { return vr_quat_to_matrix(q[0], q[1], q[2], q[3], m) != 0; }

// D A^T B D, and D A^T v * scale.
void relative_rotation(const double a[9], const double b[9], double out[9]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            // Indexing a by column gives its transpose, which for a rotation is the inverse, so
            // the result is B as seen from A.
            for (int k = 0; k < 3; ++k) s += a[k * 3 + i] * b[k * 3 + j];
            out[i * 3 + j] = D[i] * s * D[j];
        }
}

bool relative_translation(const double a[9], const double from[3], const double to[3], double scale,
                          double out[3]) {
    for (int i = 0; i < 3; ++i) {
        double s = 0;
        for (int k = 0; k < 3; ++k) s += a[k * 3 + i] * (to[k] - from[k]);
        out[i] = D[i] * s * scale;
        // Written as a negated <= so that NaN is refused too. Some elements may already be written
        // by then, which is why callers pass a local array.
        if (!(std::fabs(out[i]) <= MAX_TRANSLATION)) return false;
    }
    return true;
}

}  // namespace

int vr_quat_to_matrix(double x, double y, double z, double w, double out[9]) {
    const double q[4] = {x, y, z, w};
    if (!finite_all(q, 4)) return 0;
    const double n2 = x * x + y * y + z * z + w * w;
    // Accepts slightly unnormalised input and rescales it: (0, 0, 0, 1.2) has n2 = 1.44 and
    // passes. The zero quaternion is refused, so the division below is never by zero.
    if (n2 < 0.5 || n2 > 1.5) return 0;
    const double n = std::sqrt(n2);
    x /= n;
    y /= n;
    z /= n;
    w /= n;
    const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                         2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                         2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    for (int i = 0; i < 9; ++i) out[i] = m[i];
    return 1;
}

int vr_pose_to_gte(const double eye_orientation[4], const double eye_position[3], const double origin_orientation[4],
                   const double origin_position[3], const double fov[4], double units_per_meter, u32 w, u32 h,
                   VrEyeTransform* out) {
    double e[9], o[9];
    if (!out || !to_matrix(eye_orientation, e) || !to_matrix(origin_orientation, o)) return 0;
    if (w < 1 || w > MAX_EYE_WIDTH || h < 1 || h > MAX_EYE_HEIGHT || !units_valid(units_per_meter)) return 0;
    if (!finite_all(eye_position, 3) || !finite_all(origin_position, 3) || !finite_all(fov, 4)) return 0;
    for (int i = 0; i < 4; ++i)
        if (!(std::fabs(fov[i]) < MAX_FOV_ANGLE)) return 0;
    const double tl = std::tan(fov[0]), tr = std::tan(fov[1]), tu = std::tan(fov[2]), td = std::tan(fov[3]);
    // Also refuses swapped edges, whose span is negative.
    if (!(tr - tl > MIN_FOV_SPAN) || !(tu - td > MIN_FOV_SPAN)) return 0;

    double r[9], t[3];
    // The eye is the frame of reference here, so the result takes origin space into eye space.
    // vr_pose_relative passes its reference first instead.
    relative_rotation(e, o, r);
    if (!relative_translation(e, eye_position, origin_position, units_per_meter, t)) return 0;
    const double sx = w / (tr - tl), sy = h / (tu - td);
    // The offsets are zero for a symmetric view. With w = 300, tl = -1 and tr = 0.5, sx is 200 and
    // the x offset is 200 - 150 = 50.
    const double p[4] = {sx, sy, -tl * sx - w / 2.0, tu * sy - h / 2.0};
    for (double v : p)
        if (!(std::fabs(v) <= MAX_PROJECTION)) return 0;

    VrEyeTransform x{};
    x.struct_size = sizeof(VrEyeTransform);
    // Fixed point with 4096 as one, so 0.5 becomes 2048.
    for (int i = 0; i < 9; ++i) x.rotation[i] = static_cast<s32>(std::round(4096 * r[i]));
    for (int i = 0; i < 3; ++i) x.translation[i] = static_cast<s32>(std::round(t[i]));
    x.mode = 1;
    x.reserved = 0;
    for (int i = 0; i < 4; ++i) x.projection[i] = static_cast<s32>(std::round(p[i] * 65536));
    *out = x;
    return 1;
}

int vr_pose_relative(const double orientation[4], const double position[3], const double reference_orientation[4],
                     const double reference_position[3], double units_per_meter, double out_matrix[9],
                     double out_translation[3]) {
    double p[9], r[9], m[9], t[3];
    if (!to_matrix(orientation, p) || !to_matrix(reference_orientation, r) || !units_valid(units_per_meter))
        return 0;
    if (!finite_all(position, 3) || !finite_all(reference_position, 3)) return 0;
    relative_rotation(r, p, m);
    // With an identity reference at zero and 100 units per metre, position (0, 1, -2) gives (0,
    // -100, 200).
    if (!relative_translation(r, reference_position, position, units_per_meter, t)) return 0;
    // Copied out only after the last check, so a refusal leaves both outputs untouched.
    for (int i = 0; i < 9; ++i) out_matrix[i] = m[i];
    for (int i = 0; i < 3; ++i) out_translation[i] = t[i];
    return 1;
}
