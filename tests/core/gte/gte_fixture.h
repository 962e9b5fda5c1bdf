// A GTE on a fresh context, with the moves and command words tests use.
#pragma once

#include "core/gte/gte.h"
#include "core/gte/gte_geom.h"
#include "core/gte/gte_nclip.h"
#include "core/gte/gte_neighbours.h"
#include "core/gte/gte_view.h"
#include "core/gte/pgxp_gte.h"
#include "core/pgxp/pgxp.h"

#include <gtest/gtest.h>

#include "gpu/ws.h"
#include "shell/netplay/netplay.h"

#include <cstring>

namespace gte_test {

// Data register numbers.
enum : u32 {
    VXY0 = 0, VZ0 = 1, VXY1 = 2, VZ1 = 3, VXY2 = 4, VZ2 = 5, RGBC = 6, OTZ = 7,
    IR0 = 8, IR1 = 9, IR2 = 10, IR3 = 11, SXY0 = 12, SXY1 = 13, SXY2 = 14, SXYP = 15,
    SZ0 = 16, SZ1 = 17, SZ2 = 18, SZ3 = 19, RGB0 = 20, RGB1 = 21, RGB2 = 22, RES1 = 23,
    MAC0 = 24, MAC1 = 25, MAC2 = 26, MAC3 = 27, IRGB = 28, ORGB = 29, LZCS = 30, LZCR = 31,
};
// Control register numbers.
enum : u32 {
    RT11_12 = 0, RT13_21 = 1, RT22_23 = 2, RT31_32 = 3, RT33 = 4, TRX = 5, TRY = 6, TRZ = 7,
    L11_12 = 8, L13_21 = 9, L22_23 = 10, L31_32 = 11, L33 = 12, RBK = 13, GBK = 14, BBK = 15,
    LR1_2 = 16, LR3_G1 = 17, LG2_3 = 18, LB1_2 = 19, LB3 = 20, RFC = 21, GFC = 22, BFC = 23,
    OFX = 24, OFY = 25, H = 26, DQA = 27, DQB = 28, ZSF3 = 29, ZSF4 = 30, FLAG = 31,
};

constexpr u32 kSf = 1u << 19;
constexpr u32 kLm = 1u << 10;

// A command word: function number plus the option bits.
constexpr u32 cmd(u32 op, u32 bits = 0) { return 0x4A000000u | bits | op; }
constexpr u32 mvmva(u32 mx, u32 v, u32 cv, u32 bits = 0) {
    return cmd(0x12, bits | (mx << 17) | (v << 15) | (cv << 13));
}

constexpr u32 pair(s32 lo, s32 hi) { return (static_cast<u32>(lo) & 0xFFFFu) | (static_cast<u32>(hi) << 16); }

class GteTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&ctx, 0, sizeof ctx);
        reset_neighbours();
    }
    void TearDown() override { reset_neighbours(); }
    static void reset_neighbours() {
        gte_reset();
        pgxp_module_reset();
        gpu_ws_module_reset();
        netplay_set_session_active_for_tests(0);
    }

    // The shadow live, so projections push their precise positions.
    static void shadow_on() { ASSERT_TRUE(pgxp_alloc_shadow(1)); }
    // The precise 16.16 x of the last projected vertex (SXY2's record).
    static s32 pushed_x() {
        s32 x = 0;
        bool valid = false;
        pgxp_get_sxy(2, nullptr, &x, nullptr, nullptr, &valid);
        EXPECT_TRUE(valid) << "SXY2 holds a projected record";
        return x;
    }

    // Culling widened 61 pixels past the 4:3 edge, with precise signs.
    static void widen_culling() {
        gpu_ws_set_cull_margin_override(61);
        gpu_ws_set_precise_nclip(true);
    }
    // A 16:9 widescreen that is told the scene is 2D.
    static void force_2d_scene() {
        gpu_ws_set_display_aspect(16, 9, 0, 0, 1);
        gpu_ws_set_force_2d_hook(+[]() { return 1; });
    }

    void d(u32 i, u32 v) { gte_write_data(&ctx, i, v); }
    void c(u32 i, u32 v) { gte_write_ctrl(&ctx, i, v); }
    u32 rd(u32 i) { return gte_read_data(&ctx, i); }
    u32 rc(u32 i) { return gte_read_ctrl(&ctx, i); }
    s32 mac(int n) { return static_cast<s32>(rd(MAC0 + n)); }
    s32 ir(int n) { return static_cast<s32>(rd(IR0 + n)); }
    u32 flag() { return rc(FLAG); }
    void run(u32 command) { gte_execute_plain(&ctx, command); }

    // A matrix at control register `base` (0 RT, 8 L, 16 LCM), row-major.
    void matrix(u32 base, const s32 (&m)[9]) {
        c(base + 0, pair(m[0], m[1]));
        c(base + 1, pair(m[2], m[3]));
        c(base + 2, pair(m[4], m[5]));
        c(base + 3, pair(m[6], m[7]));
        c(base + 4, static_cast<u32>(m[8]));
    }
    void identity(u32 base) { matrix(base, {0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000}); }
    void vec(int n, s32 x, s32 y, s32 z) {
        d(2 * n, pair(x, y));
        d(2 * n + 1, static_cast<u32>(z));
    }
    void irs(s32 a, s32 b, s32 cc) {
        d(IR1, static_cast<u32>(a));
        d(IR2, static_cast<u32>(b));
        d(IR3, static_cast<u32>(cc));
    }

    CpuContext ctx;
};

}  // namespace gte_test
