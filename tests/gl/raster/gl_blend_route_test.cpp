// How a textured primitive's blending joins the textured batch: the key
// modes share, the ones that need their own passes, and which primitives
// are drawn on their own.
#include "gl/raster/gl_raster.h"

#include <gtest/gtest.h>

namespace gl_blend_route_test {
namespace {

// mode is -1 for opaque and 0 to 3 for the blend modes; key and own_draw are the expected answers.
struct Case {
    const char* name;
    int mode, mask_check, batchable;
    int key, own_draw;
};

TEST(GlBlendRoute, KeysAndOwnDrawsFollowTheModeTheMaskCheckAndBatchability) {
    // Modes 0, 1 and 3 all add, so without a mask check they share key 4; subtract keeps 2, and a
    // mask check keeps every mode apart. Only a blended primitive that is not batchable gets
    // own_draw: the opaque rows that are not batchable stay at 0.
    const Case cases[] = {
        {"opaque", -1, 0, 0, -1, 0},
        {"opaque with mask check", -1, 1, 0, -1, 0},
        {"opaque batchable", -1, 0, 1, -1, 0},
        {"half and half shares the key", 0, 0, 1, 4, 0},
        {"add shares the key", 1, 0, 1, 4, 0},
        {"quarter add shares the key", 3, 0, 1, 4, 0},
        {"subtract keeps its mode", 2, 0, 1, 2, 0},
        {"mask check keeps mode 0", 0, 1, 1, 0, 0},
        {"mask check keeps mode 1", 1, 1, 1, 1, 0},
        {"mask check keeps mode 3", 3, 1, 1, 3, 0},
        {"mask check keeps mode 2", 2, 1, 1, 2, 0},
        {"not batchable is drawn alone", 1, 0, 0, 4, 1},
        {"not batchable subtract is drawn alone", 2, 0, 0, 2, 1},
        {"not batchable with mask check is drawn alone", 3, 1, 0, 3, 1},
    };
    for (const Case& c : cases) {
        const GlBlendRoute r = gl_blend_route(c.mode, c.mask_check, c.batchable);
        EXPECT_EQ(r.key, c.key) << c.name;
        EXPECT_EQ(r.own_draw, c.own_draw) << c.name;
        const GlBlendRoute t = gl_blend_route_textured(c.mode, c.mask_check, c.batchable);
        EXPECT_EQ(t.key, r.key) << c.name;
        EXPECT_EQ(t.own_draw, r.own_draw) << c.name;
    }
}

TEST(GlBlendRoute, TheDefaultRouteSharesKeyFourWithoutSubtractOrMaskCheck) {
    // Here opaque joins key 4 as well, unless the mask check holds it at -1. None of these rows is
    // batchable, yet only subtract is drawn alone, so own_draw does not follow batchability as it
    // does in the table above.
    const Case cases[] = {
        {"opaque", -1, 0, 0, 4, 0},
        {"add, not batchable", 1, 0, 0, 4, 0},
        {"subtract", 2, 0, 0, 2, 1},
        {"mask check", 1, 1, 1, 1, 0},
        {"opaque with mask check", -1, 1, 0, -1, 0},
    };
    for (const Case& c : cases) {
        const GlBlendRoute r = gl_blend_route_default(c.mode, c.mask_check, c.batchable);
        EXPECT_EQ(r.key, c.key) << c.name;
        EXPECT_EQ(r.own_draw, c.own_draw) << c.name;
    }
}

}  // namespace
}  // namespace gl_blend_route_test
