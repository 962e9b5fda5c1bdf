// Interpolation of 4.12 rotation matrices and whole transforms: quaternion
// slerp for proper rotations (reflections are taken apart and put back),
// entrywise for matrices that are no rotations but lie close together.
#include "framegen/gte_interp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Fixed-point 1.0 of the 4.12 entries. The maths below runs in units of 1.0, so matrices are
// divided by this on the way in and multiplied by it on the way out.
constexpr double ONE = 4096.0;
constexpr double PI = 3.14159265358979323846;
// A row passes with a length between 3932.16 and 4259.84.
constexpr double ROW_LENGTH_TOLERANCE = 163.84;     // 4 % of 4096
// For rows of exact length this admits a cosine of up to 0.04, about 2.3 degrees off a right
// angle.
constexpr double ROW_DOT_TOLERANCE = 671088.64;     // 4 % of 4096 squared
constexpr double LINEAR_ENTRY_DISTANCE = 4096.0;    // entrywise fallback's reach
constexpr double SLERP_MIN_ANGLE = 1e-6;

// Clamping comes before the cast because converting a double outside the target's range is
// undefined: 40000.0 becomes 32767.
s16 clamp_round_s16(double v) {
    return static_cast<s16>(std::round(std::clamp(v, -32768.0, 32767.0)));
}

// round(a + (b - a) * t), half away from zero, in doubles.
double lerp(double a, double b, double t) { return std::round((b - a) * t + a); }

// The sum is exact in doubles: a product of three s16 values is at most 2^45 in size, so six of
// them stay far below 2^53. The sign that gte_rotation_unreflect tests is therefore free of
// rounding.
double determinant(const s16 m[9]) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// The rotation matrix of q (x, y, z, w), row-major, as the unit formula has it.
void quaternion_to_matrix(const double q[4], double m[9]) {
    // The formula holds for a quaternion of length 1; any other length would scale and skew the
    // matrix. slerp's weights keep the length at 1, or within rounding of it for tiny angles.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    m[0] = 1 - 2 * (y * y + z * z);
    m[1] = 2 * (x * y - z * w);
    m[2] = 2 * (x * z + y * w);
    m[3] = 2 * (x * y + z * w);
    m[4] = 1 - 2 * (x * x + z * z);
    m[5] = 2 * (y * z - x * w);
    m[6] = 2 * (x * z - y * w);
    m[7] = 2 * (y * z + x * w);
    m[8] = 1 - 2 * (x * x + y * y);
}

// On false nothing has been written to out, and the caller picks the fallback. That happens when
// just one input is a reflection, since no rotation leads from one kind to the other, or when the
// two lie further apart than the limit.
bool slerp(const s16 a[9], const s16 b[9], double alpha, double angle_limit, s16 out[9]) {
    double ma[9], mb[9];
    const bool ra = gte_rotation_unreflect(a, ma);
    const bool rb = gte_rotation_unreflect(b, mb);
    if (ra != rb) return false;
    double qa[4], qb[4];
    gte_rotation_to_quaternion(ma, qa);
    gte_rotation_to_quaternion(mb, qb);
    // The dot product is the cosine of half the angle between the rotations. Rounding can push it
    // slightly above 1, where acos would give NaN, hence the min.
    const double m = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
    const double angle = std::acos(std::min(std::fabs(m), 1.0));
    // Twice the angle is the real turn: for rotations 90 degrees apart |m| is 0.7071, angle 0.7854
    // and the value compared 1.5708. A limit of zero or less stands for half a turn, which is as
    // far apart as two rotations can be.
    if (2 * angle > (angle_limit > 0 ? angle_limit : PI)) return false;
    // q and -q are the same rotation. Flipping one on a negative dot product makes the blend
    // follow the short arc that angle was measured on.
    if (m < 0)
        for (double& c : qb) c = -c;
    // Plain linear weights serve nearly equal rotations, where sin(angle) approaches zero and the
    // division would break down. Otherwise, with angle 0.7854 and alpha 0.5, both weights are
    // 0.3827 / 0.7071 = 0.5412.
    double wa = 1 - alpha, wb = alpha;
    if (angle > SLERP_MIN_ANGLE) {
        wa = std::sin((1 - alpha) * angle) / std::sin(angle);
        wb = std::sin(alpha * angle) / std::sin(angle);
    }
    double q[4], r[9];
    for (int k = 0; k < 4; ++k) q[k] = wa * qa[k] + wb * qb[k];
    quaternion_to_matrix(q, r);
    if (ra)  // both were reflections: the result is one again
        for (int k = 6; k < 9; ++k) r[k] = -r[k];
    for (int k = 0; k < 9; ++k) out[k] = clamp_round_s16(r[k] * ONE);
    return true;
}

}  // namespace

// Tests row lengths and right angles but not the determinant's sign, so reflections pass too;
// slerp deals with them.
bool gte_rotation_valid(const s16 m[9]) {
    double dots[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            // Summed in doubles because three products of extreme s16 values can reach 3 * 2^30,
            // more than a 32-bit int holds.
            double d = 0;
            for (int k = 0; k < 3; ++k) d += static_cast<double>(m[i * 3 + k]) * m[j * 3 + k];
            dots[i][j] = d;
        }
    for (int i = 0; i < 3; ++i)
        if (std::fabs(std::sqrt(dots[i][i]) - ONE) > ROW_LENGTH_TOLERANCE) return false;
    return std::fabs(dots[0][1]) <= ROW_DOT_TOLERANCE && std::fabs(dots[0][2]) <= ROW_DOT_TOLERANCE &&
           std::fabs(dots[1][2]) <= ROW_DOT_TOLERANCE;
}

// Negating one row flips the determinant's sign, so a reflection becomes a proper rotation. slerp
// negates the same third row again at the end; the two places must agree on the row.
bool gte_rotation_unreflect(const s16 m[9], double out[9]) {
    const bool reflected = determinant(m) < 0;
    for (int k = 0; k < 9; ++k) out[k] = (reflected && k >= 6 ? -m[k] : m[k]) / ONE;
    return reflected;
}

// Expects a proper rotation scaled to 1.0. The branches pick a component that is well away from
// zero, because s is four times that component and the others are divided by it. Identity: trace
// 3, s 4, w 1. Half a turn about x: trace -1, m00 largest, s 4, x 1.
void gte_rotation_to_quaternion(const double m[9], double q[4]) {
    const double m00 = m[0], m01 = m[1], m02 = m[2], m10 = m[3], m11 = m[4], m12 = m[5], m20 = m[6],
                 m21 = m[7], m22 = m[8];
    const double trace = m00 + m11 + m22;
    double x, y, z, w;
    if (trace > 0) {
        const double s = std::sqrt(trace + 1) * 2;
        w = 0.25 * s;
        x = (m21 - m12) / s;
        y = (m02 - m20) / s;
        z = (m10 - m01) / s;
    } else if (m00 > m11 && m00 > m22) {
        const double s = std::sqrt(1 + m00 - m11 - m22) * 2;
        w = (m21 - m12) / s;
        x = 0.25 * s;
        y = (m01 + m10) / s;
        z = (m02 + m20) / s;
    } else if (m11 > m22) {
        const double s = std::sqrt(1 + m11 - m00 - m22) * 2;
        w = (m02 - m20) / s;
        x = (m01 + m10) / s;
        y = 0.25 * s;
        z = (m12 + m21) / s;
    } else {
        const double s = std::sqrt(1 + m22 - m00 - m11) * 2;
        w = (m10 - m01) / s;
        x = (m02 + m20) / s;
        y = (m12 + m21) / s;
        z = 0.25 * s;
    }
    // Entries carry rounding and up to 4 % of length error, so the raw quaternion is not quite of
    // length 1.
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    q[0] = x / n;
    q[1] = y / n;
    q[2] = z / n;
    q[3] = w / n;
}

// True means out holds a blend; false means it holds a copy of b. Two valid rotations that slerp
// refuses go straight to that copy, without trying the entrywise path.
bool gte_rotation_interpolate(const s16 a[9], const s16 b[9], double alpha, double angle_limit, s16 out[9]) {
    if (gte_rotation_valid(a) && gte_rotation_valid(b)) {
        if (slerp(a, b, alpha, angle_limit, out)) return true;
    } else {
        bool close = true;
        for (int k = 0; k < 9; ++k) close = close && std::abs(b[k] - a[k]) <= LINEAR_ENTRY_DISTANCE;
        if (close) {
            // With alpha in 0..1 the result lies between two s16 values, so the cast needs no
            // clamp: 4096 to 0 at 0.25 gives 3072.
            for (int k = 0; k < 9; ++k) out[k] = static_cast<s16>(lerp(a[k], b[k], alpha));
            return true;
        }
    }
    std::memcpy(out, b, 9 * sizeof(s16));
    return false;
}

bool gte_matrix_interpolate(const GteTransform& a, const GteTransform& b, double alpha, double angle_limit,
                            GteTransform* out) {
    // Starting from b means that a refused rotation leaves b's translation in place as well, so
    // the two are not mixed from different frames. Building the result in a local also lets out
    // point at a or b.
    GteTransform r = b;
    const bool ok = gte_rotation_interpolate(a.rotation, b.rotation, alpha, angle_limit, r.rotation);
    if (ok)
        for (int c = 0; c < 3; ++c)
            r.translation[c] = static_cast<s32>(lerp(a.translation[c], b.translation[c], alpha));
    *out = r;
    return ok;
}

bool gte_transform_equal(const GteTransform& a, const GteTransform& b) {
    return std::memcmp(a.rotation, b.rotation, sizeof a.rotation) == 0 &&
           std::memcmp(a.translation, b.translation, sizeof a.translation) == 0;
}

// FNV-1a over the twelve bytes, low byte of a word first, wrapping modulo 2^32. The order of the
// arguments matters, and different triples may share a key.
u32 gte_interp_key(u32 a, u32 b, u32 c) {
    u32 h = 0x811c9dc5u;
    for (u32 w : {a, b, c})
        for (int i = 0; i < 4; ++i) {
            h ^= (w >> (8 * i)) & 0xFFu;
            h *= 16777619u;
        }
    return h;
}
