// The VR bridge without a runtime: enabling is refused with "not_compiled",
// the records keep their sizes and sequences, the desktop mirror switch, and
// the pose conversions into GTE view transforms.
#include "config/env_switch.h"
#include "framegen/vr_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vr_bridge_test {
namespace {

// The bridge keeps its state outside the fixture, so it is reset on both sides of a test, and the
// one environment variable used here is removed again.
class VrBridge : public ::testing::Test {
protected:
    void SetUp() override { vr_reset(); }
    void TearDown() override {
        unsetenv("PSX_VR_DESKTOP_MIRROR");
        // Switch values are cached once read, so removing the variable is not enough: without this
        // the next test could still see the old mode.
        env_cache_reset();
        vr_reset();
    }
};

TEST_F(VrBridge, EnablingIsRefusedAsNotCompiledAndDisablingSucceeds) {
    VrStatus s;
    vr_get_status(&s);
    EXPECT_EQ(s.stage, nullptr) << "off until an enable attempt";
    EXPECT_EQ(openxr_enable(1), 0);
    vr_get_status(&s);
    ASSERT_NE(s.stage, nullptr);
    EXPECT_STREQ(s.stage, "not_compiled");
    EXPECT_EQ(vr_session_active(), 0);
    EXPECT_EQ(vr_mirror_active(), 0);
    // Turning the bridge off succeeds even though turning it on was refused.
    EXPECT_EQ(openxr_enable(0), 1);
    EXPECT_EQ(openxr_native_surface(1.0, 1.0, 1.0), 0) << "no runtime compiled in";
    EXPECT_EQ(openxr_quad(), 0);
    EXPECT_EQ(openxr_view(), 0);
}

TEST_F(VrBridge, RecordsCheckTheirSizeAndCountSequences) {
    VrInputState in{};
    // The caller states the size of its record before the call. One byte short of 96 is refused,
    // and the record comes back as it was.
    in.struct_size = 95;
    EXPECT_EQ(vr_poll_input(&in), 0);
    EXPECT_EQ(in.struct_size, 95u) << "left untouched";
    in.struct_size = 96;
    ASSERT_EQ(openxr_input(&in), 1);
    const u64 first = in.sequence;
    ASSERT_EQ(vr_poll_input(&in), 1);
    // openxr_input and vr_poll_input draw on one counter, so a call to either moves the sequence
    // on by one.
    EXPECT_EQ(in.sequence, first + 1);
    EXPECT_EQ(in.struct_size, 96u);
    VrInputState copy{};
    // Reads the latest record without moving the sequence, and works on a record whose struct_size
    // was never filled in.
    vr_get_input(&copy);
    EXPECT_EQ(copy.sequence, in.sequence);

    VrHandsState h{};
    h.struct_size = 239;
    EXPECT_EQ(openxr_hands(&h), 0);
    h.struct_size = 240;
    ASSERT_EQ(openxr_hands(&h), 1);
    EXPECT_EQ(h.age_ms, VR_AGE_UNKNOWN);
    const u64 before = h.sequence;
    openxr_recenter();
    openxr_hands(&h);
    EXPECT_EQ(h.sequence, before + 1) << "a recenter starts a new hand sequence";
    // Shutting down goes one step beyond the recenter: with before = n, the record above showed n
    // + 1 and this returns n + 2.
    EXPECT_EQ(vr_shutdown(), before + 2);
}

TEST_F(VrBridge, DesktopMirrorSwitch) {
    struct Case {
        const char* value;  // null: unset
        int mode;
    };
    // Names are matched whole: "33" is not taken for "3" and ends up in mode 1, like the unset,
    // empty and "left" cases. "0x" still switches the mirror off, as "0" does.
    const Case cases[] = {{nullptr, 1}, {"", 1},      {"both", 2}, {"sbs", 2}, {"2", 2},  {"3", 3},
                          {"r", 3},     {"right", 3}, {"33", 1},   {"0x", 0},  {"0", 0}, {"left", 1}};
    for (const Case& c : cases) {
        if (c.value)
            setenv("PSX_VR_DESKTOP_MIRROR", c.value, 1);
        else
            unsetenv("PSX_VR_DESKTOP_MIRROR");
        // Needed for every case, or the mode cached for the case before would be returned again.
        env_cache_reset();
        EXPECT_EQ(vr_desktop_mirror_mode(), c.mode) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(VrBridge, SizesValidNeedsFourNonZero) {
    EXPECT_EQ(vr_sizes_valid(1, 2, 3, 4), 1);
    EXPECT_EQ(vr_sizes_valid(1, 2, 0, 4), 0);
}

// ---- Pose conversion ---------------------------------------------------------------

const double kNoTurn[4] = {0, 0, 0, 1};
const double kAtOrigin[3] = {0, 0, 0};
// The angles are in radians and signed, with left and down negative. Equal amounts on both sides
// put the centre of the image in the middle, so no projection offset is expected.
const double kSymmetric[4] = {-0.5, 0.5, 0.5, -0.5};  // left, right, up, down

TEST(VrPose, EqualPosesGiveTheIdentityView) {
    // Its squared norm is 0.01 + 0.49 + 0.04 + 0.36 = 0.90, not 1, but close enough to be accepted
    // and normalised.
    const double q[4] = {0.1, 0.7, -0.2, 0.6};  // any orientation, normalised inside
    const double p[3] = {0.3, 1.6, -2.0};
    VrEyeTransform t{};
    ASSERT_EQ(vr_pose_to_gte(q, p, q, p, kSymmetric, 1000, 320, 240, &t), 1);
    EXPECT_EQ(t.struct_size, 76u);
    EXPECT_EQ(t.mode, 1u);
    const s32 identity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t.rotation[i], identity[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.translation[i], 0) << i;
    EXPECT_EQ(t.projection[2], 0) << "x offset";
    EXPECT_EQ(t.projection[3], 0) << "y offset";
    // 320 / (2 tan 0.5) in 16.16.
    EXPECT_EQ(t.projection[0], std::lround(320 / (2 * std::tan(0.5)) * 65536));
}

// A head turned 90 degrees to the left (about +y) sees a point 2 m to its
// left straight ahead: in GTE space, z forward, 2000 units away.
TEST(VrPose, ATurnedHeadSeesItsSideAhead) {
    const double s = std::sqrt(0.5);
    // Quaternions are ordered x, y, z, w. Half of 90 degrees is 45, and its sine and cosine are
    // both sqrt(0.5).
    const double left[4] = {0, s, 0, s};
    VrEyeTransform t{};
    ASSERT_EQ(vr_pose_to_gte(left, kAtOrigin, kNoTurn, kAtOrigin, kSymmetric, 1000, 320, 240, &t), 1);
    const double world[3] = {-2000, 0, 0};  // VR (-2, 0, 0) in GTE axes (y, z flipped)
    double view[3];
    for (int i = 0; i < 3; ++i) {
        view[i] = 0;
        // The rotation is stored by rows with 4096 as 1.0, hence the division. Here the third row
        // has to start with -4096, since -4096 * -2000 / 4096 = 2000.
        for (int k = 0; k < 3; ++k) view[i] += t.rotation[i * 3 + k] * world[k] / 4096.0;
    }
    EXPECT_NEAR(view[0], 0, 1e-9);
    EXPECT_NEAR(view[1], 0, 1e-9);
    EXPECT_NEAR(view[2], 2000, 1e-9);

    // The right eye 32 mm right of the origin: the world is 32 units to its left.
    const double right_eye[3] = {0.032, 0, 0};
    ASSERT_EQ(vr_pose_to_gte(kNoTurn, right_eye, kNoTurn, kAtOrigin, kSymmetric, 1000, 320, 240, &t), 1);
    // 0.032 m at 1000 units a metre is 32, and the sign flips because the view moves the world
    // against the eye.
    EXPECT_EQ(t.translation[0], -32);
    EXPECT_EQ(t.translation[1], 0);
    EXPECT_EQ(t.translation[2], 0);
}

TEST(VrPose, RefusesBadInputAndLeavesTheOutputAlone) {
    const double big[4] = {0, 0, 0, std::sqrt(1.6)};  // squared norm 1.6
    double m[9];
    EXPECT_EQ(vr_quat_to_matrix(0, 0, 0, std::sqrt(1.6), m), 0);
    // 1.4 passes and 1.6 does not, so the limit on the squared norm lies between them. A NaN has
    // to be refused as well, although any ordered comparison with it is false.
    EXPECT_EQ(vr_quat_to_matrix(0, 0, 0, std::sqrt(1.4), m), 1);
    EXPECT_EQ(vr_quat_to_matrix(NAN, 0, 0, 1, m), 0);
    const double narrow[4] = {-0.01, 0.01, 0.5, -0.5};
    // -1.56 is just short of a quarter turn (1.5708), where the tangent is already about -93 and
    // grows without bound.
    const double wide[4] = {-1.56, 0.5, 0.5, -0.5};
    const double far[3] = {70, 0, 0};  // 70 m at 1000 units a metre: beyond 65536
    struct Case {
        const char* meaning;
        const double *eye_q, *eye_p, *fov;
        double units;
        u32 w, h;
    } cases[] = {
        {"quaternion of squared norm 1.6", big, kAtOrigin, kSymmetric, 1000, 320, 240},
        {"field of view too narrow", kNoTurn, kAtOrigin, narrow, 1000, 320, 240},
        {"angle of 1.56", kNoTurn, kAtOrigin, wide, 1000, 320, 240},
        {"translation out of range", kNoTurn, far, kSymmetric, 1000, 320, 240},
        {"width 0", kNoTurn, kAtOrigin, kSymmetric, 1000, 0, 240},
        {"height 513", kNoTurn, kAtOrigin, kSymmetric, 1000, 320, 513},
        {"units below 1", kNoTurn, kAtOrigin, kSymmetric, 0.5, 320, 240},
    };
    for (const Case& c : cases) {
        VrEyeTransform t;
        // Fills the record with a known pattern. If struct_size still reads 0xABABABAB after the
        // refusal, that field was not written.
        std::memset(&t, 0xAB, sizeof t);
        EXPECT_EQ(vr_pose_to_gte(c.eye_q, c.eye_p, kNoTurn, kAtOrigin, c.fov, c.units, c.w, c.h, &t), 0) << c.meaning;
        EXPECT_EQ(t.struct_size, 0xABABABABu) << c.meaning;
    }
}

TEST(VrPose, RelativePoseConjugatesAxesAndScales) {
    const double s = std::sqrt(0.5);
    const double yaw_left[4] = {0, s, 0, s};
    const double position[3] = {1, 0.5, -2};
    double m[9], t[3];
    // The result is the pose itself, not the view: its rotation is the transpose of the one
    // vr_pose_to_gte gives for the same turn.
    ASSERT_EQ(vr_pose_relative(yaw_left, position, kNoTurn, kAtOrigin, 100, m, t), 1);
    // D R D for a turn about y keeps the turn's sense flipped in the xz plane.
    const double want[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], want[i], 1e-12) << i;
    // With y and z flipped and 100 units a metre, (1, 0.5, -2) becomes (100, -50, 200).
    EXPECT_NEAR(t[0], 100, 1e-9);
    EXPECT_NEAR(t[1], -50, 1e-9);
    EXPECT_NEAR(t[2], 200, 1e-9);
    // The same poses with a scale of 70000 are refused, so the scale has an upper limit too.
    EXPECT_EQ(vr_pose_relative(yaw_left, position, kNoTurn, kAtOrigin, 70000, m, t), 0);
}

}  // namespace
}  // namespace vr_bridge_test
