// Widescreen cull rules: masked reject, keep, scaled extents, the terrain
// angle and the aspect cone with its hysteresis and queue guard.
#include "ws_fixture.h"

#include "core/gte/gte.h"
#include "core/gte/gte_screen.h"

#include <cstring>

namespace {

constexpr u32 SITE = 0x80050000u;
constexpr u32 SLT_WORD = 0x0085102Au;   // slt $v0, $a0, $a1
constexpr u32 SLTI_WORD = 0x288202D4u;  // slti $v0, $a0, 724
constexpr u32 FORWARD = 0x80040000u;
constexpr u32 QUEUE_COUNT = 0x80040010u;
constexpr u32 OBJECT = 0x80041000u;

class WsCull : public WsTest {
protected:
    void SetUp() override {
        WsTest::SetUp();
        gpu_ws_set_full_2d(true);
    }
    // One cone site (threshold 724 ~ cos 45 degrees), forward vector along
    // component 1, queue 0 holding object type 3 with capacity 10, reserve 2.
    void cone(bool queue_guard) {
        const u32 addr[1] = {SITE}, word[1] = {SLTI_WORD};
        const s32 thr[1] = {724};
        const u8 obj[1] = {4}, xr[1] = {5}, zr[1] = {6}, yr[1] = {7}, qg[1] = {queue_guard};
        AspectConeParams p;
        p.forward_addr = FORWARD;
        p.object_type_offset = 0x10;
        p.hysteresis_pixels = 60;
        p.queue_reserve = 2;
        p.queue_count_addrs[0] = QUEUE_COUNT;
        p.queue_capacities[0] = 10;
        p.queue_type_masks[0] = 1u << 3;
        gpu_ws_set_aspect_cone(addr, word, thr, obj, xr, zr, yr, qg, 1, p);
        mem_write16(FORWARD, 0);
        mem_write16(FORWARD + 2, 4096);
        mem_write16(FORWARD + 4, 0);
        mem_write8(OBJECT + 0x10, 3);
    }
    static int decide(int vanilla, s32 x, s32 depth) {
        return gpu_ws_aspect_cone_decide(SITE, vanilla, OBJECT, x, depth, 0);
    }
};

TEST_F(WsCull, ModeOffKeepsVanilla) {
    const u32 a[1] = {SITE}, w[1] = {0x14400003}, m[1] = {0x4};
    gpu_ws_set_masked_reject_sites(a, w, m, 1);
    EXPECT_TRUE(gpu_ws_apply_masked_reject(SITE, 0x14400003, 0x1, false));  // rs != 0
    const u32 kw[1] = {SLT_WORD};
    const int res[1] = {0};
    gpu_ws_set_cull_keep_sites(a, kw, res, 1);
    int out = -1;
    EXPECT_TRUE(gpu_ws_apply_cull_keep(SITE, SLT_WORD, 1, &out));
    EXPECT_EQ(out, 1);
    cone(false);
    EXPECT_EQ(decide(1, 5000, 1000), 1);
    WidescreenState s;
    gpu_ws_get_state(&s);
    EXPECT_EQ(s.aspect_cone.identity_43, 1u);
}

TEST_F(WsCull, MaskedRejectAndKeepWithMargin) {
    native_wide_169();
    const u32 a[1] = {SITE}, w[1] = {0x14400003}, m[1] = {0x4};
    gpu_ws_set_masked_reject_sites(a, w, m, 1);
    EXPECT_FALSE(gpu_ws_apply_masked_reject(SITE, 0x14400003, 0x1, true));
    EXPECT_TRUE(gpu_ws_apply_masked_reject(SITE, 0x14400003, 0x5, false));
    EXPECT_TRUE(gpu_ws_apply_masked_reject(SITE + 4, 0x14400003, 0x1, true));  // not a site
    EXPECT_FALSE(gpu_ws_apply_masked_reject(SITE, 0x14400004, 0x1, false));     // other word
    const u32 kw[1] = {SLT_WORD};
    const int res[1] = {0};
    gpu_ws_set_cull_keep_sites(a, kw, res, 1);
    int out = -1;
    EXPECT_TRUE(gpu_ws_apply_cull_keep(SITE, SLT_WORD, 1, &out));
    EXPECT_EQ(out, 0);
    EXPECT_FALSE(gpu_ws_apply_cull_keep(SITE, SLTI_WORD, 1, &out));
    EXPECT_EQ(gpu_ws_branch_override(7, 2), 1);
    EXPECT_TRUE(gpu_ws_branch_mask(0x5, 0x4));
    EXPECT_FALSE(gpu_ws_branch_mask(0x1, 0x4));
}

TEST_F(WsCull, ScaleRatioAndScaledCompare) {
    EXPECT_EQ(gpu_ws_scale_ratio(100, 160), 100);
    native_wide_169();
    EXPECT_EQ(gpu_ws_scale_ratio(100, 160), 133);
    EXPECT_EQ(gpu_ws_scale_ratio(-100, 160), -133);
    EXPECT_EQ(gpu_ws_scale_ratio(0x7FFFFFFF, 1), 0x7FFFFFFF);
    EXPECT_EQ(gpu_ws_scale_ratio(5, 0), 5);
    const u32 a[1] = {SITE}, w[1] = {SLT_WORD};
    const int rt[1] = {0}, half[1] = {160};
    gpu_ws_set_cull_scale_sites(a, w, rt, half, 1);
    int out = -1;
    ASSERT_TRUE(gpu_ws_apply_cull_scale(SITE, SLT_WORD, 100, 130, &out));
    EXPECT_EQ(out, 0);  // 133 < 130 is false
    ASSERT_TRUE(gpu_ws_apply_cull_scale(SITE, SLT_WORD, static_cast<u32>(-100), 0, &out));
    EXPECT_EQ(out, 1);  // signed compare
}

TEST_F(WsCull, AngleWidening) {
    EXPECT_EQ(gpu_ws_widen_range(100), 100);  // mode 0: identity
    native_wide_169();
    EXPECT_EQ(gpu_ws_widen_range(0), 0);
    EXPECT_EQ(gpu_ws_widen_range(2000), 1023);
    EXPECT_EQ(gpu_ws_widen_range(-5), 1023);
    EXPECT_EQ(gpu_ws_widen_range(10), 13);  // about 10 * 213 / 160
    EXPECT_EQ(gpu_ws_widen_range(1), 1);
    const u32 a[1] = {SITE}, w[1] = {0x2402000A};  // addiu $v0, $zero, 10
    gpu_ws_set_cull_angle_sites(a, w, 1);
    s32 out = 0;
    ASSERT_TRUE(gpu_ws_apply_cull_angle(SITE, 0x2402000A, &out));
    EXPECT_EQ(out, 13);
    WidescreenState s;
    gpu_ws_get_state(&s);
    EXPECT_EQ(s.angle.calls, 1u);  // the loader reset the counters
    EXPECT_EQ(s.angle.max_vanilla, 10u);
    EXPECT_EQ(s.angle.max_widened, 13u);
}

TEST_F(WsCull, ConeKeepsVisibleWideAndHysteresis) {
    gpu_ws_set_cull_guard_pixels(8);  // margin 61; the visible test uses 53
    native_wide_169();
    cone(false);
    // Depth 1000: half width about 1000.6; visible up to x 1332, wide to 1382.
    EXPECT_EQ(decide(0, 9000, 1000), 0);  // the game keeps it: never rejected
    EXPECT_EQ(decide(1, 1300, 1000), 0);
    EXPECT_EQ(decide(1, 1350, 1000), 0);
    EXPECT_EQ(decide(1, 1450, 1000), 0);  // kept last time: cone + 60 holds it
    EXPECT_EQ(decide(1, 1800, 1000), 1);  // beyond the cone + 60 (about 1757)
    EXPECT_EQ(decide(1, 1450, 1000), 1);  // no longer kept
    u64 st[9];
    ASSERT_TRUE(gpu_ws_aspect_cone_site_stats(0xA0050000u, st));
    EXPECT_EQ(st[0], 0x80050000ull | 0x80000000ull);
    EXPECT_EQ(st[1], 6u);  // calls
    EXPECT_EQ(st[3], 1u);  // vanilla_keep
    EXPECT_EQ(st[4], 1u);  // visible_keep
    EXPECT_EQ(st[5], 1u);  // guard_keep
    EXPECT_EQ(st[6], 1u);  // hysteresis_keep
    EXPECT_EQ(st[7], 2u);  // outside_reject
    EXPECT_FALSE(gpu_ws_aspect_cone_site_stats(SITE + 4, st));
}

TEST_F(WsCull, ConeQueueGuardRejectsNearCapacity) {
    gpu_ws_set_cull_guard_pixels(8);
    native_wide_169();
    cone(true);
    mem_write16(QUEUE_COUNT, 7);
    EXPECT_EQ(decide(1, 1350, 1000), 0);  // wide, queue below 10 - 2
    mem_write16(QUEUE_COUNT, 8);
    EXPECT_EQ(decide(1, 1350, 1000), 1);
    EXPECT_EQ(decide(1, 1300, 1000), 0);  // visible objects skip the guard
    WidescreenState s;
    gpu_ws_get_state(&s);
    EXPECT_EQ(s.aspect_cone.queue_reject, 1u);
    EXPECT_EQ(s.aspect_cone.queue_highwater[0], 8u);
}

TEST_F(WsCull, ConeWithoutHorizontalForwardRejects) {
    native_wide_169();
    cone(false);
    mem_write16(FORWARD + 2, 0);
    mem_write16(FORWARD + 4, 4096);
    EXPECT_EQ(decide(1, 0, 1000), 1);
    EXPECT_EQ(decide(0, 0, 1000), 0);
}

TEST_F(WsCull, ConeThroughRegisters) {
    native_wide_169();
    cone(false);
    u32 regs[32] = {};
    regs[4] = OBJECT;
    regs[5] = 1300;
    regs[6] = 1000;
    int out = -1;
    EXPECT_TRUE(gpu_ws_apply_aspect_cone(regs, SITE, SLTI_WORD, 1, &out));
    EXPECT_EQ(out, 0);
    EXPECT_TRUE(gpu_ws_apply_aspect_cone(regs, SITE, 0, 1, &out));  // word 0: address only
    EXPECT_FALSE(gpu_ws_apply_aspect_cone(regs, SITE, SLTI_WORD + 1, 1, &out));
}

TEST_F(WsCull, NclipRescueWithoutGteRecordKeepsDecision) {
    gpu_ws_set_precise_nclip(true);
    native_wide_169();
    const u32 a[1] = {SITE}, w[1] = {0x1C400003};  // bgtz $v0
    gpu_ws_set_nclip_rescue_sites(a, w, 1);
    EXPECT_TRUE(gpu_ws_nclip_rescue_rule(SITE, 0x1C400003, 5, true));
    EXPECT_EQ(gpu_ws_nclip_rescue_count(), 0u);
    gpu_ws_set_precise_nclip(false);
}

// The GTE with the identity rotation, H 256 and OFX 160: a vertex (x, 0, 256)
// lands at screen x 160 + x.
CpuContext projection_context() {
    CpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    gte_write_ctrl(&ctx, 0, 0x1000);
    gte_write_ctrl(&ctx, 2, 0x1000);
    gte_write_ctrl(&ctx, 4, 0x1000);
    gte_write_ctrl(&ctx, 26, 0x100);
    gte_write_ctrl(&ctx, 24, 160u << 16);
    return ctx;
}

// One RTPS of a vertex (x, 0, 256) through projection_context(). Returns the
// sign-extended screen x the game tests.
s32 project(s32 x) {
    CpuContext ctx = projection_context();
    gte_write_data(&ctx, 0, static_cast<u32>(x) & 0xFFFF);
    gte_write_data(&ctx, 1, 0x100);
    gte_execute_plain(&ctx, 0x4A080001);  // RTPS, sf
    return static_cast<s16>(gte_read_data(&ctx, 14));
}

// bltz $a0 at a rescue site, the game's cull of a vertex left of the screen:
// with the widened cull (61 pixels) a vertex 20 pixels left of the 4:3 edge
// is kept, one 100 pixels left stays culled, and another site keeps its own
// decision.
TEST_F(WsCull, NclipRescueFlipsAListedBranchAfterARecordedRtps) {
    gte_reset();
    constexpr u32 BLTZ_A0 = 0x04800003;
    const u32 a[1] = {SITE}, w[1] = {BLTZ_A0};
    gpu_ws_set_nclip_rescue_sites(a, w, 1);
    gpu_ws_set_cull_margin_override(61);
    gpu_ws_set_precise_nclip(true);

    const s32 inside = project(-180);
    ASSERT_EQ(inside, -20);
    EXPECT_EQ(gpu_ws_branch_keep_rule(SITE, BLTZ_A0, inside, 1), 0) << "kept: 41 pixels inside the widened edge";
    EXPECT_EQ(gpu_ws_branch_keep_rule(SITE + 4, BLTZ_A0, inside, 1), 1) << "not a listed site";
    EXPECT_EQ(gpu_ws_nclip_rescue_count(), 1u);

    const s32 outside = project(-260);
    ASSERT_EQ(outside, -100);
    EXPECT_EQ(gpu_ws_branch_keep_rule(SITE, BLTZ_A0, outside, 1), 1) << "beyond the widened edge";
    EXPECT_EQ(gpu_ws_branch_keep_rule(SITE, BLTZ_A0, inside, 1), 1) << "only the last RTPS is on record";
    EXPECT_EQ(gpu_ws_nclip_rescue_count(), 1u);

    gpu_ws_set_cull_margin_override(-1);
    gpu_ws_set_precise_nclip(false);
    gte_reset();
}

// Three vertices (x, 0, 256) through one RTPT of projection_context(); returns
// the sign-extended screen x of the first (SXY0).
s32 project3(s32 x0, s32 x1, s32 x2) {
    CpuContext ctx = projection_context();
    const s32 x[3] = {x0, x1, x2};
    for (u32 k = 0; k < 3; ++k) {
        gte_write_data(&ctx, 2 * k, static_cast<u32>(x[k]) & 0xFFFF);
        gte_write_data(&ctx, 2 * k + 1, 0x100);
    }
    gte_execute_plain(&ctx, 0x4A080030);  // RTPT, sf
    return static_cast<s16>(gte_read_data(&ctx, 12));
}

// A site marked for RTPT whose widened cull is switched on in the middle of a
// run: the first RTPT after it is on record, and a stretch with the precise
// NCLIP off drops the record made before it, so a later RTPT's vertex is not
// judged on an older one.
TEST_F(WsCull, NclipRescueReadsTheRtptsMadeWhileItCanAct) {
    gte_reset();
    constexpr u32 BLTZ_A0 = 0x04800003;
    const u32 a[1] = {SITE}, w[1] = {BLTZ_A0};
    gpu_ws_set_nclip_rescue_sites(a, w, 1);
    gpu_ws_mark_nclip_rescue_rtpt(SITE, BLTZ_A0);
    const s32 inside = project3(-180, 0, 10);
    ASSERT_EQ(inside, -20);

    gpu_ws_set_cull_margin_override(61);
    gpu_ws_set_precise_nclip(true);
    ASSERT_EQ(project3(-180, 0, 10), inside);
    EXPECT_EQ(gpu_ws_branch_keep_rule(SITE, BLTZ_A0, inside, 1), 0) << "kept: 41 pixels inside the widened edge";
    EXPECT_EQ(gpu_ws_nclip_rescue_count(), 1u);

    gpu_ws_set_precise_nclip(false);
    ASSERT_EQ(project3(-260, 0, 10), -100);
    gpu_ws_set_precise_nclip(true);
    EXPECT_EQ(gpu_ws_branch_keep_rule(SITE, BLTZ_A0, inside, 1), 1) << "recorded before the NCLIP went off";
    EXPECT_EQ(gpu_ws_nclip_rescue_count(), 1u);

    gpu_ws_set_cull_margin_override(-1);
    gpu_ws_set_precise_nclip(false);
    gte_reset();
}

}  // namespace
