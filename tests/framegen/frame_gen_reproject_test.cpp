// Reprojection's flags of moving untracked elements: small untracked
// triangles that move towards their partner in the other frame are taken
// from the older frame; large, tracked or unmoved ones are not.
#include "framegen/frame_gen_reproject.h"
#include "framegen/frame_gen_types.h"

#include <gtest/gtest.h>

#include <vector>

namespace frame_gen_reproject_test {

FrameGenProjection untracked_triangle(float x, float y, float size, u32 primitive_key) {
    FrameGenProjection p{};
    p.primitive_key = primitive_key;
    p.view_key = 7;
    const float xs[3] = {x, x + size, x}, ys[3] = {y, y, y + size};
    for (int k = 0; k < 3; ++k) {
        p.sx[k] = xs[k];
        p.sy[k] = ys[k];
    }
    return p;
}

TEST(FrameGenReprojectFlags, SmallUntrackedMoversAreFlagged) {
    std::vector<FrameGenProjection> a = {
        untracked_triangle(10, 10, 20, 1),   // moves 6 px: flagged
        untracked_triangle(100, 10, 60, 2),  // moves, but wider than 48 px
        untracked_triangle(200, 10, 20, 3),  // does not move
        untracked_triangle(10, 100, 20, 4),  // tracked (keyed vertices)
    };
    a[3].keys[0] = a[3].keys[1] = a[3].keys[2] = 9;
    std::vector<FrameGenProjection> b = a;
    for (int i : {0, 1, 3})
        for (int k = 0; k < 3; ++k) b[i].sx[k] += 6;
    FrameGenProjectionList la{a.data(), u32(a.size()), u32(a.size())};
    FrameGenProjectionList lb{b.data(), u32(b.size()), u32(b.size())};
    std::vector<u8> flags(a.size(), 0xAA);
    frame_gen_mark_moving_untracked(&la, &lb, 24.0f, flags.data());
    EXPECT_EQ(flags, (std::vector<u8>{1, 0, 0, 0}));
    // Beyond the tolerance the partner is not followed.
    for (int k = 0; k < 3; ++k) b[0].sx[k] += 40;
    frame_gen_mark_moving_untracked(&la, &lb, 24.0f, flags.data());
    EXPECT_EQ(flags[0], 0);
    // Without the other frame every flag is 0.
    flags.assign(a.size(), 0xAA);
    frame_gen_mark_moving_untracked(&la, nullptr, 24.0f, flags.data());
    EXPECT_EQ(flags, (std::vector<u8>(a.size(), 0)));
}

}  // namespace frame_gen_reproject_test
