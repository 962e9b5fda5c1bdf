// GTE transform interpolation: the rotation and transform interpolation,
// capture sets over guest memory, and transform sessions recording and
// substituting through the real GTE inside a budgeted run.
#include "core/cpu/budget.h"
#include "core/gte/gte.h"
#include "core/memory/bus.h"
#include "framegen/gte_capture.h"
#include "framegen/gte_interp.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

namespace gte_interp_test {
namespace {

using Rot = std::array<s16, 9>;

// Matrices are row by row with 4096 standing for 1.0, the GTE's own fixed-point form.
constexpr Rot kIdentity{4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
constexpr Rot kRz90{0, -4096, 0, 4096, 0, 0, 0, 0, 4096};  // 90 degrees about z
// Determinant -1: a slerp cannot lead from a rotation to this without passing through a flattened
// matrix.
constexpr Rot kMirrorZ{4096, 0, 0, 0, 4096, 0, 0, 0, -4096};
constexpr Rot kRz90MirrorZ{0, -4096, 0, 4096, 0, 0, 0, 0, -4096};
// As a limit this lets every turn through, since two rotations are at most pi apart.
constexpr double kTwoPi = 6.283185307179586;

// 4096 * cos / sin of 22.5 and 45 degrees, rounded: 3784.2, 1567.5, 2896.3.
constexpr s16 kC22 = 3784, kS22 = 1567, kC45 = 2896;

// Both the return value and the output are checked, because a refused interpolation still has to
// write a result: the current matrix b, not the previous a and not a blend.
TEST(GteRotationInterpolate, Cases) {
    struct Case {
        const char* meaning;
        Rot a, b;
        double alpha, limit;
        bool ok;
        Rot want;
    };
    // Worked values: a quarter of 90 degrees is 22.5, giving 3784 and 1567. In the entrywise case
    // the first entry goes from 4096 to 3000, so half way is 3548, and 0 to 100 gives 50.
    const Case cases[] = {
        {"slerp at 0.25 turns a quarter of the way", kIdentity, kRz90, 0.25, kTwoPi, true,
         Rot{kC22, -kS22, 0, kS22, kC22, 0, 0, 0, 4096}},
        {"a turn beyond the limit keeps the current matrix", kIdentity, kRz90, 0.25, 1.2, false, kRz90},
        {"a limit of 0 means pi", kIdentity, kRz90, 0.5, 0, true, Rot{kC45, -kC45, 0, kC45, kC45, 0, 0, 0, 4096}},
        {"no rotation: entrywise", kIdentity, Rot{3000, 100, 0, 0, 4096, 0, 0, 0, 4096}, 0.5, kTwoPi, true,
         Rot{3548, 50, 0, 0, 4096, 0, 0, 0, 4096}},
        {"no rotation and too far apart: current kept", kIdentity, Rot{-1000, 100, 0, 0, 4096, 0, 0, 0, 4096},
         0.5, kTwoPi, false, Rot{-1000, 100, 0, 0, 4096, 0, 0, 0, 4096}},
        {"one reflection: current kept", kMirrorZ, kIdentity, 0.5, kTwoPi, false, kIdentity},
        {"one reflection the other way", kIdentity, kMirrorZ, 0.5, kTwoPi, false, kMirrorZ},
        {"two reflections: slerp, reflected again", kMirrorZ, kRz90MirrorZ, 0.5, kTwoPi, true,
         Rot{kC45, -kC45, 0, kC45, kC45, 0, 0, 0, -4096}},
        {"equal rotations stay put", kRz90, kRz90, 0.7, 1.2, true, kRz90},
    };
    for (const Case& c : cases) {
        // Zeroed for each case, so a refusal that wrote nothing would fail the comparison with b.
        Rot out{};
        EXPECT_EQ(gte_rotation_interpolate(c.a.data(), c.b.data(), c.alpha, c.limit, out.data()), c.ok) << c.meaning;
        EXPECT_EQ(out, c.want) << c.meaning;
    }
}

// Rodrigues' formula: the rotation by angle about a unit axis.
void axis_angle(const double axis[3], double angle, double m[9]) {
    // The axis must have length 1, otherwise the result is no rotation. The nine entries are laid
    // out row by row like Rot, but with 1.0 as one.
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    const double x = axis[0], y = axis[1], z = axis[2];
    const double r[9] = {t * x * x + c,     t * x * y - s * z, t * x * z + s * y, t * x * y + s * z, t * y * y + c,
                         t * y * z - s * x, t * x * z - s * y, t * y * z + s * x, t * z * z + c};
    std::memcpy(m, r, sizeof r);
}

// Between rotations about different axes the slerp turns about the axis of
// b * a^T by a fraction of its angle: computed here from axis and angle.
TEST(GteRotationInterpolate, SlerpFollowsTheRelativeRotationsAxis) {
    // With these two the relative rotation is 120 degrees about (-1, 1, 1) / sqrt(3), an axis that
    // belongs to neither input, so blending the angles of the inputs could not give the expected
    // matrices.
    const Rot rx90{4096, 0, 0, 0, 0, -4096, 0, 4096, 0};
    const Rot ry90{0, 0, 4096, 0, 4096, 0, -4096, 0, 0};
    double a[9], b[9], rel[9] = {};
    for (int k = 0; k < 9; ++k) {
        a[k] = rx90[k] / 4096.0;
        b[k] = ry90[k] / 4096.0;
    }
    // The second factor is indexed [j][k] instead of [k][j], which multiplies by the transpose of
    // a. For a rotation that is the inverse, so rel is what turns a into b.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) rel[i * 3 + j] += b[i * 3 + k] * a[j * 3 + k];
    // The trace of a rotation is 1 + 2 cos(angle); here it is 0, so the angle is acos(-0.5), 120
    // degrees.
    const double angle = std::acos((rel[0] + rel[4] + rel[8] - 1) / 2);
    // The differences across the diagonal give the axis times 2 sin(angle). This works only away
    // from 0 and 180 degrees, where the vector vanishes and could not be normalised; here its
    // length is sqrt(3).
    double axis[3] = {rel[7] - rel[5], rel[2] - rel[6], rel[3] - rel[1]};
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    for (double& v : axis) v /= n;
    for (double t : {0.25, 0.5, 0.8}) {
        double step[9], want[9] = {};
        axis_angle(axis, t * angle, step);
        // The partial turn goes on the left of a, matching rel = b * a^T: at t = 1 the product
        // would be b itself.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) want[i * 3 + j] += step[i * 3 + k] * a[k * 3 + j];
        Rot out{};
        ASSERT_TRUE(gte_rotation_interpolate(rx90.data(), ry90.data(), t, kTwoPi, out.data()));
        for (int k = 0; k < 9; ++k) EXPECT_EQ(out[k], std::lround(want[k] * 4096)) << "t " << t << " entry " << k;
    }
}

// At 0.5 the translation is the plain midpoint, such as 1000 and 2000 giving 1500, and -1.5 rounds
// to -2.
TEST(GteMatrixInterpolate, TranslationFollowsTheRotationsSuccess) {
    GteTransform a{}, b{}, out{};
    std::memcpy(a.rotation, kIdentity.data(), sizeof a.rotation);
    std::memcpy(b.rotation, kRz90.data(), sizeof b.rotation);
    a.translation[2] = 1000;
    b.translation[0] = 100;
    b.translation[1] = -3;
    b.translation[2] = 2000;
    ASSERT_TRUE(gte_matrix_interpolate(a, b, 0.5, kTwoPi, &out));
    EXPECT_EQ(out.translation[0], 50);
    EXPECT_EQ(out.translation[1], -2) << "half away from zero";
    EXPECT_EQ(out.translation[2], 1500);
    // The turn is 90 degrees, about 1.57 radians, so a limit of 1.0 refuses it. out still holds
    // the midpoint of the first call, so the check below also shows that the translation gets
    // overwritten.
    EXPECT_FALSE(gte_matrix_interpolate(a, b, 0.5, 1.0, &out));
    EXPECT_TRUE(gte_transform_equal(out, b)) << "a failed rotation keeps the whole current transform";
}

TEST(GteInterpKey, IsFnv1aOverTwelveBytes) {
    // FNV-1a 32 of twelve zero bytes, and of the bytes 01..0C.
    EXPECT_EQ(gte_interp_key(0, 0, 0), 0xe23c62b5u);
    // The words go in low byte first: 0x04030201 contributes 01, 02, 03, 04 in that order.
    EXPECT_EQ(gte_interp_key(0x04030201u, 0x08070605u, 0x0C0B0A09u), 0x551d7a95u);
}

// ---- Capture sets over guest RAM ---------------------------------------------

constexpr u32 kMat = 0x80010000u, kAngles = 0x80010100u, kVec = 0x80010200u, kScalar = 0x80010300u;

// Each test captures values from guest RAM in one numbered frame, changes them, captures again in
// a later frame and then matches the two. Lookups read the interpolated value, while apply writes
// it back into guest RAM.
class GteCapture : public ::testing::Test {
protected:
    void SetUp() override {
        mem_reset();
        // The test of full slots counts on exactly 16 of them.
        set = gte_capture_create(16);
    }
    void TearDown() override {
        gte_capture_destroy(set);
        mem_reset();
    }
    // Guest layout of a matrix: nine halfwords at offsets 0 to 17, two bytes of padding, then
    // three translation words at 20, 24 and 28.
    static void put_matrix(u32 at, const Rot& r, s32 tx, s32 ty, s32 tz) {
        for (u32 k = 0; k < 9; ++k) mem_write16(at + 2 * k, static_cast<u16>(r[k]));
        const s32 t[3] = {tx, ty, tz};
        for (u32 c = 0; c < 3; ++c) mem_write32(at + 20 + 4 * c, static_cast<u32>(t[c]));
    }
    static void put16(u32 at, s16 a, s16 b, s16 c) {
        mem_write16(at, static_cast<u16>(a));
        mem_write16(at + 2, static_cast<u16>(b));
        mem_write16(at + 4, static_cast<u16>(c));
    }
    GteCaptureSet* set = nullptr;
};

// A full turn is 4096 units. From 4000 to 100 the short way is +196, so half way is 4000 + 98 =
// 4098; the direct difference of -3900 would spin the object backwards through 2050.
TEST_F(GteCapture, AnglesTakeTheShortWayRoundAndWrapWhenWrittenBack) {
    put16(kAngles, 4000, 10, -100);
    gte_capture_begin_frame(set, 1);
    ASSERT_EQ(gte_capture_add(set, GTE_CAPTURE_ANGLES, kAngles, 7), 1);
    put16(kAngles, 100, 20, 100);
    gte_capture_begin_frame(set, 2);
    ASSERT_EQ(gte_capture_add(set, GTE_CAPTURE_ANGLES, kAngles, 7), 1);
    GteCaptureStats st{};
    ASSERT_EQ(gte_capture_match(set, nullptr, &st), 1u);
    EXPECT_EQ(st.frame_gap, 1u);
    s32 looked[3];
    // A return of 1 marks a value interpolated from a matched pair. The looked-up angle is left
    // unwrapped and may exceed 4095.
    EXPECT_EQ(gte_capture_lookup(set, GTE_CAPTURE_ANGLES, kAngles, 0.5, looked), 1);
    EXPECT_EQ(looked[0], 4098) << "4000 to 100 passes through 0";
    EXPECT_EQ(looked[1], 15);
    EXPECT_EQ(looked[2], 0);
    gte_capture_apply(set, 0.5);
    // 4098 wraps to 2 when stored in guest memory.
    EXPECT_EQ(mem_read16(kAngles), 2u);
    EXPECT_EQ(mem_read16(kAngles + 2), 15u);
    EXPECT_EQ(mem_read16(kAngles + 4), 0u);
}

// The frames are numbered 10 and 12, so a pair may span a gap of more than one frame.
TEST_F(GteCapture, MatricesVectorsAndScalarsInterpolateAndWriteBack) {
    put_matrix(kMat, kIdentity, 0, 0, 1000);
    mem_write32(kVec, 10);
    mem_write32(kVec + 4, static_cast<u32>(-10));
    mem_write32(kVec + 8, 0);
    mem_write32(kScalar, 100);
    gte_capture_begin_frame(set, 10);
    gte_capture_add(set, GTE_CAPTURE_MATRIX, kMat, 1);
    gte_capture_add(set, GTE_CAPTURE_VECTOR32, kVec, 1);
    gte_capture_add(set, GTE_CAPTURE_SCALAR32, kScalar, 1);
    put_matrix(kMat, kRz90, 200, -40, 3000);
    mem_write32(kVec, 30);
    mem_write32(kScalar, 201);
    gte_capture_begin_frame(set, 12);
    // Added in the reverse order of the first frame: pairs are found by type, address and tag, not
    // by position.
    gte_capture_add(set, GTE_CAPTURE_SCALAR32, kScalar, 1);
    gte_capture_add(set, GTE_CAPTURE_VECTOR32, kVec, 1);
    gte_capture_add(set, GTE_CAPTURE_MATRIX, kMat, 1);
    // Return codes: -1 for a lookup that cannot be answered, 0 when only the current value is
    // available, 1 when the value is interpolated.
    EXPECT_EQ(gte_capture_lookup(set, GTE_CAPTURE_SCALAR32, kScalar, 0.5, nullptr), -1);
    s32 scalar = 0;
    EXPECT_EQ(gte_capture_lookup(set, GTE_CAPTURE_SCALAR32, kScalar, 0.5, &scalar), 0) << "not matched yet";
    EXPECT_EQ(scalar, 201);
    // Limits and stats may both be null; the limits then used accept this 90 degree turn.
    ASSERT_EQ(gte_capture_match(set, nullptr, nullptr), 3u);
    gte_capture_apply(set, 0.5);
    GteTransform m;
    gte_matrix_read(kMat, &m);
    const Rot want{kC45, -kC45, 0, kC45, kC45, 0, 0, 0, 4096};
    EXPECT_EQ(0, std::memcmp(m.rotation, want.data(), sizeof m.rotation));
    EXPECT_EQ(m.translation[0], 100);
    EXPECT_EQ(m.translation[1], -20);
    EXPECT_EQ(m.translation[2], 2000);
    // Half way from 10 to 30. The second component was not rewritten between the captures, so it
    // stays at -10.
    EXPECT_EQ(mem_read32(kVec), 20u);
    EXPECT_EQ(static_cast<s32>(mem_read32(kVec + 4)), -10);
    EXPECT_EQ(mem_read32(kScalar), 151u) << "150.5 rounds away from zero";
    EXPECT_EQ(gte_capture_lookup(set, GTE_CAPTURE_VECTOR16, kVec, 0.5, &scalar), -1) << "another type";
}

// Each case captures a matrix and an angle triple in two frames. Only the matrix changes its tag,
// so the angles can still pair when the matrix finds no partner.
TEST_F(GteCapture, PairsNeedTagGapAndBelievableMotion) {
    const auto two_frames = [&](u32 f0, u32 f1, u32 tag1, s32 x1) {
        // Without the clear, the second frame of one case could become the previous frame of the
        // next.
        gte_capture_clear(set);
        put_matrix(kMat, kIdentity, 0, 0, 0);
        put16(kAngles, 0, 0, 0);
        gte_capture_begin_frame(set, f0);
        gte_capture_add(set, GTE_CAPTURE_MATRIX_TRANSLATION, kMat, 5);
        gte_capture_add(set, GTE_CAPTURE_ANGLES, kAngles, 5);
        put_matrix(kMat, kIdentity, x1, 0, 0);
        put16(kAngles, 1000, 0, 0);
        gte_capture_begin_frame(set, f1);
        gte_capture_add(set, GTE_CAPTURE_MATRIX_TRANSLATION, kMat, tag1);
        gte_capture_add(set, GTE_CAPTURE_ANGLES, kAngles, 5);
    };
    struct Case {
        const char* meaning;
        u32 f0, f1, tag1;
        s32 x1;
        GteCaptureLimits limits;
        GteCaptureStats want;
    };
    const double quarter_turn = kTwoPi / 4;  // 1024 units
    // The translation limit is per frame and scales with the gap: 60 over two frames allows 120,
    // so 100 pairs and 121 is rejected. 1000 angle units are about 1.53 radians, above 0.9 of a
    // quarter turn at 1.41. A gap of nine or a frame number running backwards leaves both items
    // unmatched, with a reported gap of 0.
    const Case cases[] = {
        {"both pair", 1, 3, 5, 100, {60, 0}, {2, 2, 0, 0, 2}},
        {"nine frames apart: nothing pairs", 1, 10, 5, 100, {0, 0}, {2, 0, 0, 2, 0}},
        {"frames out of order", 5, 4, 5, 100, {0, 0}, {2, 0, 0, 2, 0}},
        {"another tag is no partner", 1, 2, 6, 100, {0, 0}, {2, 1, 0, 1, 1}},
        {"translation beyond gap times the limit", 1, 3, 5, 121, {60, 0}, {2, 1, 1, 0, 2}},
        {"an angle beyond the limit", 1, 2, 5, 0, {0, quarter_turn * 0.9}, {2, 1, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        two_frames(c.f0, c.f1, c.tag1, c.x1);
        GteCaptureStats st{};
        EXPECT_EQ(gte_capture_match(set, &c.limits, &st), c.want.matches) << c.meaning;
        EXPECT_EQ(st.items, c.want.items) << c.meaning;
        EXPECT_EQ(st.matches, c.want.matches) << c.meaning;
        EXPECT_EQ(st.rejected, c.want.rejected) << c.meaning;
        EXPECT_EQ(st.unmatched, c.want.unmatched) << c.meaning;
        EXPECT_EQ(st.frame_gap, c.want.frame_gap) << c.meaning;
    }
}

// Refused adds return 0: before a frame has begun, with a null set, with a type out of range (0
// and 8 here) or with no slot left.
TEST_F(GteCapture, LastCaptureOfAnAddressWinsAndFullSlotsRefuse) {
    EXPECT_EQ(gte_capture_add(set, GTE_CAPTURE_SCALAR32, kScalar, 0), 0) << "no frame begun";
    EXPECT_EQ(gte_capture_add(nullptr, GTE_CAPTURE_SCALAR32, kScalar, 0), 0);
    gte_capture_begin_frame(set, 1);
    EXPECT_EQ(gte_capture_add(set, 0, kScalar, 0), 0);
    EXPECT_EQ(gte_capture_add(set, 8, kScalar, 0), 0);
    mem_write32(kScalar, 1);
    gte_capture_add(set, GTE_CAPTURE_SCALAR32, kScalar, 0);
    mem_write32(kScalar, 2);
    gte_capture_add(set, GTE_CAPTURE_SCALAR32, kScalar, 0);
    s32 v = 0;
    // Returns 0 since there is no earlier frame to interpolate from, yet the value is still
    // delivered.
    EXPECT_EQ(gte_capture_lookup(set, GTE_CAPTURE_SCALAR32, kScalar, 0, &v), 0);
    EXPECT_EQ(v, 2) << "unsorted: the latest capture";
    GteCaptureStats st{};
    gte_capture_match(set, nullptr, &st);
    EXPECT_EQ(st.items, 1u) << "collapsed to one item";
    EXPECT_EQ(gte_capture_lookup(set, GTE_CAPTURE_SCALAR32, kScalar, 0, &v), 0);
    EXPECT_EQ(v, 2);
    // The match has merged the two captures into one, so 15 more fill the 16 slots exactly. Had
    // the duplicate kept its slot, the last of these adds would fail.
    for (u32 i = 1; i < 16; ++i) EXPECT_EQ(gte_capture_add(set, GTE_CAPTURE_SCALAR32, kScalar + 4 * i, 0), 1);
    EXPECT_EQ(gte_capture_add(set, GTE_CAPTURE_SCALAR32, kScalar + 64, 0), 0) << "full";
}

// ---- Transform sessions through the GTE --------------------------------------

constexpr u32 kRtps = 0x4A080001u;  // sf, RTPS
// Transforms all three vertices in one command, where RTPS takes only the first.
constexpr u32 kRtpt = 0x4A080030u;  // sf, RTPT
// Stands in register 31, the return address, which sessions use to tell call sites apart.
constexpr u32 kCaller = 0x80012340u;

// Tests load the GTE registers, record one command per frame and compare screen positions.
// Recording and replay both work through the GTE's pre-command hook, so the session, the hook and
// the budget have to be torn down between tests.
class GteInterpSessions : public ::testing::Test {
protected:
    void SetUp() override {
        gte_reset();
        gte_interp_reset_all();
        std::memset(&ctx, 0, sizeof ctx);
        // The screen offsets are 16.16 fixed point, hence the shift: the centre lies at (160,
        // 120).
        gte_write_ctrl(&ctx, 24, 160u << 16);  // OFX, OFY
        gte_write_ctrl(&ctx, 25, 120u << 16);
        gte_write_ctrl(&ctx, 26, 300);  // H
        ctx.gpr[31] = kCaller;
        vertex(0, 200, -100, 300);
    }
    void TearDown() override {
        // A failed ASSERT leaves a test early, so a budget may still be running here; it must not
        // leak into the next test.
        if (budget_armed) clock_budget_end(&budget);
        // The session is still null in tests that create none.
        gte_interp_destroy(session);
        gte_interp_reset_all();
        gte_reset();
    }
    // Vertex i occupies data registers 2i (x low, y high) and 2i + 1 (z). The casts through u16
    // keep the sign bits of a negative x from overwriting y.
    void vertex(u32 i, s16 x, s16 y, s16 z) {
        gte_write_data(&ctx, 2 * i, static_cast<u16>(x) | static_cast<u32>(static_cast<u16>(y)) << 16);
        gte_write_data(&ctx, 2 * i + 1, static_cast<u16>(z));
    }
    // Control registers 0 to 3 each hold two matrix entries, the first in the low half; register 4
    // holds the ninth alone and 5 to 7 the translation.
    void transform(const Rot& r, s32 tx, s32 ty, s32 tz) {
        const auto half = [&](int k) { return static_cast<u32>(static_cast<u16>(r[k])); };
        for (u32 i = 0; i < 4; ++i) gte_write_ctrl(&ctx, i, half(2 * i) | half(2 * i + 1) << 16);
        gte_write_ctrl(&ctx, 4, half(8));
        gte_write_ctrl(&ctx, 5, static_cast<u32>(tx));
        gte_write_ctrl(&ctx, 6, static_cast<u32>(ty));
        gte_write_ctrl(&ctx, 7, static_cast<u32>(tz));
    }
    // The screen position RTPS gives for the current registers.
    u32 rtps() {
        // Goes through the pre-command hook, so the same call gives the interpolated position
        // while a replay has a record for it, and the plain one otherwise.
        gte_execute_plain(&ctx, kRtps);
        return ctx.gte_data[14];  // SXY2
    }
    // Ending a recording pairs it with the one before. `frames` is the distance between the two
    // and scales the translation limit. The first recording of a session has no partner, so tests
    // need at least two.
    void record_frame(const Rot& r, s32 tx, s32 ty, s32 tz, u32 command = kRtps, u32 frames = 1,
                      double translation_per_frame = 10000) {
        transform(r, tx, ty, tz);
        gte_interp_begin_record(session);
        gte_execute_plain(&ctx, command);
        gte_interp_end_record(session, frames, translation_per_frame);
    }
    void begin_budget() {
        // ASSERT returns only from this helper, not from the test; the flag then stays false and
        // TearDown ends no budget that never began.
        ASSERT_EQ(clock_budget_begin(&budget, 1u << 30, nullptr), 1);
        budget_armed = true;
    }
    void end_budget() {
        clock_budget_end(&budget);
        budget_armed = false;
    }
    // The recording counts describe the latest recording, not a sum over the session.
    GteInterpStats stats() {
        GteInterpStats s;
        gte_interp_stats(session, &s);
        return s;
    }

    CpuContext ctx;
    GteInterpSession* session = nullptr;
    ClockBudget budget{};
    bool budget_armed = false;
};

// Serves only as a pointer that differs from null and from the session's own hook.
int foreign_hook(CpuContext*, u32) { return 0; }

// The reset must drop even a hook installed by someone else and leave the registers alone, since
// no session has saved any to restore.
TEST_F(GteInterpSessions, ResetAllWithoutASessionOnlyClearsTheHook) {
    gte_set_pre_command_hook(foreign_hook);
    const CpuContext before = ctx;
    gte_interp_reset_all();
    EXPECT_EQ(gte_pre_command_hook(), nullptr);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
    // Left uninitialised on purpose: a null session must still fill in zeros.
    GteInterpStats s;
    gte_interp_stats(nullptr, &s);
    EXPECT_EQ(s.recorded + s.interpolatable + s.substituted, 0u);
}

TEST_F(GteInterpSessions, CreateRefusesCapacitiesOutOfRange) {
    EXPECT_EQ(gte_interp_create(0), nullptr);
    EXPECT_EQ(gte_interp_create(GTE_INTERP_MAX_CAPACITY + 1), nullptr);
}

// Frame 1 draws with the identity, frame 2 turned 60 degrees about z and
// moved; replayed at 0.5 inside a budgeted run, RTPS sees the transform
// halfway (30 degrees, translation halfway) and the registers are back after.
// (A turn of more than 1.2 radians between frames is not interpolated.)
constexpr s16 kC60 = 2048, kS60 = 3547, kC30 = 3547, kS30 = 2048;  // 4096 cos / sin, rounded
constexpr Rot kRz60{kC60, -kS60, 0, kS60, kC60, 0, 0, 0, 4096};

// The expected position comes from loading the halfway matrix directly, before any session exists,
// so no hook can affect it.
TEST_F(GteInterpSessions, ReplayAtHalfGivesTheScreenPositionOfTheInterpolatedMatrix) {
    const Rot mid{kC30, -kS30, 0, kS30, kC30, 0, 0, 0, 4096};
    transform(mid, 50, -25, 2500);
    const u32 want = rtps();
    transform(kRz60, 100, -50, 3000);
    const u32 current = rtps();
    // If both positions were equal, the replay check below would pass without any substitution.
    ASSERT_NE(want, current);

    session = gte_interp_create(64);
    record_frame(kIdentity, 0, 0, 2000);
    EXPECT_EQ(gte_pre_command_hook(), nullptr) << "the hook is off between frames";
    record_frame(kRz60, 100, -50, 3000);
    GteInterpStats s = stats();
    // One, although two frames were recorded: the counts cover the second only.
    EXPECT_EQ(s.recorded, 1u);
    EXPECT_EQ(s.interpolatable, 1u);
    EXPECT_EQ(s.moving, 1u);
    EXPECT_EQ(s.unmatched, 0u);

    begin_budget();
    // The fraction is 16.16 fixed point, so 32768 is 0.5.
    gte_interp_begin_replay(session, 32768);
    EXPECT_EQ(rtps(), want);
    EXPECT_EQ(stats().substituted, 1u);
    EXPECT_EQ(ctx.gte_ctrl[0], static_cast<u32>(static_cast<u16>(kC60)) | static_cast<u32>(static_cast<u16>(-kS60)) << 16)
        << "RT11, RT12 of the current frame are back";
    EXPECT_EQ(static_cast<s32>(ctx.gte_ctrl[7]), 3000);
    // The frame recorded a single RTPS, so a second call finds no record and uses the registers as
    // they stand.
    EXPECT_EQ(rtps(), current) << "each record serves one call";
    // 0x20000 would be 2.0. Clamped to 1 it asks for the current frame itself, so nothing is
    // replaced and the count stays at 1.
    gte_interp_begin_replay(session, 0x20000);  // fractions above 1 are 1
    EXPECT_EQ(rtps(), current);
    EXPECT_EQ(stats().substituted, 1u);
    end_budget();
}

TEST_F(GteInterpSessions, TurnsBeyondTheReplayLimitAreRejected) {
    session = gte_interp_create(64);
    record_frame(kIdentity, 0, 0, 2000);
    record_frame(kRz90, 0, 0, 2000);
    EXPECT_EQ(stats().rejected, 1u) << "90 degrees is more than 1.2 radians";
    begin_budget();
    gte_interp_begin_replay(session, 32768);
    // Taken while the replay is armed, then compared with the position after it stops: a rejected
    // record must leave the command unchanged.
    const u32 current = rtps();
    gte_interp_stop_replay(session);
    EXPECT_EQ(rtps(), current);
    EXPECT_EQ(stats().substituted, 0u);
    end_budget();
}

// Three stages: a replay asked for without a budget, a replay whose budget ends before its first
// command, and a recording asked for inside a budget.
TEST_F(GteInterpSessions, NothingIsSubstitutedOutsideABudgetedRun) {
    session = gte_interp_create(64);
    record_frame(kIdentity, 0, 0, 2000);
    record_frame(kRz60, 100, -50, 3000);
    const u32 current = rtps();

    gte_interp_begin_replay(session, 32768);
    EXPECT_EQ(gte_pre_command_hook(), nullptr) << "refused outside a budget";
    EXPECT_EQ(rtps(), current);

    begin_budget();
    gte_interp_begin_replay(session, 32768);
    end_budget();
    // The command has to run before the next check: the hook notices the ended budget only when it
    // is called, and removes itself then.
    EXPECT_EQ(rtps(), current) << "armed, but the budget is over";
    EXPECT_EQ(gte_pre_command_hook(), nullptr) << "the hook disarmed itself";
    EXPECT_EQ(stats().substituted, 0u);

    begin_budget();
    gte_interp_begin_record(session);
    EXPECT_EQ(gte_pre_command_hook(), nullptr) << "no recording inside a budget";
    end_budget();
}

// The vertex registers keep their values from one recording to the next, since RTPT does not write
// them, so the inputs match and only the caller, gap or translation decides each outcome.
TEST_F(GteInterpSessions, RtptCallsPairByCallerAndInputs) {
    vertex(1, -50, 20, 400);
    vertex(2, 0, 0, 500);
    session = gte_interp_create(64);
    record_frame(kIdentity, 0, 0, 2000, kRtpt);
    ctx.gpr[31] = kCaller + 8;  // another call site: no partner
    record_frame(kIdentity, 0, 0, 2000, kRtpt);
    EXPECT_EQ(stats().unmatched, 1u);
    ctx.gpr[31] = kCaller + 8;
    // The previous recording now has the same caller, so this one pairs, and the 10 units in z
    // make it count as moving.
    record_frame(kIdentity, 0, 0, 2010, kRtpt);
    EXPECT_EQ(stats().interpolatable, 1u);
    EXPECT_EQ(stats().moving, 1u);
    record_frame(kIdentity, 0, 0, 2010, kRtpt, 9);
    EXPECT_EQ(stats().unmatched, 1u) << "nine frames apart";
    // Recorded again one frame on, so that the next comparison starts from a z of 2010.
    record_frame(kIdentity, 0, 0, 2010, kRtpt);
    // From 2010 to 4011 is 2001, one more than two frames at 1000 allow.
    record_frame(kIdentity, 0, 0, 4011, kRtpt, 2, 1000);
    EXPECT_EQ(stats().rejected, 1u) << "2001 in two frames of at most 1000";
    // The rejected recording still serves as the previous frame: 4011 back to 2011 is 2000,
    // exactly at the limit, which is accepted.
    record_frame(kIdentity, 0, 0, 2011, kRtpt, 2, 1000);
    EXPECT_EQ(stats().interpolatable, 1u) << "2000 in two frames";
}

// Pairing a cut-off recording could match calls wrongly, so an overflow leaves the whole frame
// without partners.
TEST_F(GteInterpSessions, OverflowBlocksMatchingAndClearsThePrevious) {
    session = gte_interp_create(2);
    record_frame(kIdentity, 0, 0, 2000);
    transform(kIdentity, 0, 0, 2000);
    gte_interp_begin_record(session);
    // Three calls for two slots: two are recorded and one counts as overflow. Both recorded calls
    // stay unmatched, though the first has the same caller and inputs as the frame before.
    for (int i = 0; i < 3; ++i) gte_execute_plain(&ctx, kRtps);
    gte_interp_end_record(session, 1, 10000);
    GteInterpStats s = stats();
    EXPECT_EQ(s.recorded, 2u);
    EXPECT_EQ(s.overflow, 1u);
    EXPECT_EQ(s.unmatched, 2u);
    // Same call and inputs again, but it finds no partner until another complete recording
    // precedes it.
    record_frame(kIdentity, 0, 0, 2000);
    EXPECT_EQ(stats().unmatched, 1u) << "the overflowing recording is no previous frame";
    EXPECT_EQ(stats().interpolatable, 0u);
}

}  // namespace
}  // namespace gte_interp_test
