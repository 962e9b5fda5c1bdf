// The perspective transforms: the division, screen and depth FIFOs, the
// IR3 quirk, depth cue, and the field-of-view, widescreen, dome and view
// adjustments.
#include "gte_fixture.h"

#include "core/gte/gte_screen.h"

#include "shell/netplay/netplay.h"

#include <random>
#include <vector>

namespace gte_test {
namespace {

class GteRtp : public GteTest {
protected:
    void SetUp() override {
        GteTest::SetUp();
        identity(0);
        c(H, 0x100);
        c(DQA, 1);  // MAC0 = q
    }
    // One RTPS of (x, y, z) with sf; returns q (MAC0).
    u32 rtps(s32 x, s32 y, s32 z, u32 bits = kSf) {
        vec(0, x, y, z);
        run(cmd(0x01, bits));
        return static_cast<u32>(mac(0));
    }
    s32 sx(u32 r) { return static_cast<s16>(rd(r)); }
    s32 sy(u32 r) { return static_cast<s16>(rd(r) >> 16); }
};

TEST_F(GteRtp, DivisionGivesTheDocumentedQuotients) {
    struct Case {
        u32 h;
        s32 trz, z;
        u32 q;
        bool overflow;
    } cases[] = {
        {0x100, 0, 0x100, 0x10000, false}, {0x1FF, 0, 0x100, 0x1FF00, false}, {0x200, 0, 0x100, 0x1FFFF, true},
        {0x100, 0, 0, 0x1FFFF, true},      {1, 0x8000, 0x7FFF, 1, false},      {0x200, 0, 0x300, 0xAAAB, false},
        {0x8000, 0, 0x4001, 0x1FFF8, false},  // H reads back negative but divides unsigned
        {0, 0, 0, 0x1FFFF, true},
    };
    for (const auto& k : cases) {
        c(H, k.h);
        c(TRZ, static_cast<u32>(k.trz));
        EXPECT_EQ(rtps(0, 0, k.z), k.q) << "H " << k.h << " z " << k.z;
        EXPECT_EQ((flag() >> 17) & 1, k.overflow ? 1u : 0u) << "H " << k.h << " z " << k.z;
        EXPECT_EQ(ir(0), static_cast<s32>(k.q >> 12));
    }
    c(H, 0x8000);
    EXPECT_EQ(rc(H), 0xFFFF8000u);
}

TEST_F(GteRtp, ProjectsIntoTheScreenAndDepthFifos) {
    c(OFX, 160 << 16);
    c(OFY, 120 << 16);
    d(SZ3, 7);
    rtps(0x10, -0x20, 0x100);
    EXPECT_EQ(sx(SXY2), 176);
    EXPECT_EQ(sy(SXY2), 88);
    EXPECT_EQ(rd(SXYP), rd(SXY2));
    EXPECT_EQ(rd(SZ3), 0x100u);
    EXPECT_EQ(rd(SZ2), 7u);
    EXPECT_EQ(mac(1), 0x10);
    EXPECT_EQ(ir(2), -0x20);
    EXPECT_EQ(flag(), 0u);

    // RTPT equals three RTPS, except that only V2 sets MAC0 and IR0.
    vec(0, 1, 2, 0x100);
    vec(1, -30, 40, 0x200);
    vec(2, 100, -5, 0x300);
    const CpuContext start = ctx;
    run(cmd(0x30, kSf));
    const CpuContext tripled = ctx;
    ctx = start;
    for (int i : {0, 1, 2}) {
        vec(0, static_cast<s16>(start.gte_data[2 * i]), static_cast<s16>(start.gte_data[2 * i] >> 16),
            static_cast<s32>(start.gte_data[2 * i + 1]));
        run(cmd(0x01, kSf));
    }
    for (u32 r : {SXY0, SXY1, SXY2, SZ0, SZ1, SZ2, SZ3, MAC0, MAC1, MAC2, MAC3, IR0, IR1, IR2, IR3})
        EXPECT_EQ(tripled.gte_data[r], ctx.gte_data[r]) << "register " << r;
    EXPECT_EQ(tripled.gte_data[MAC0], 0x5555u) << "q of V2 (H 0x100 / SZ 0x300)";
    EXPECT_EQ(tripled.gte_data[SZ0], 0x100u);
}

TEST_F(GteRtp, ScreenCoordinatesSaturate) {
    struct Case {
        s32 ofx, ofy;
        s32 sx, sy;
        u32 flag;
    } cases[] = {
        {0x3FF << 16, -0x400 * 65536, 0x3FF, -0x400, 0},
        {0x400 << 16, 0, 0x3FF, 0, 0x80004000},
        {-0x401 * 65536, 0, -0x400, 0, 0x80004000},
        {0, 0x400 << 16, 0, 0x3FF, 0x80002000},
        {0x7FFFFFFF, 0, 0x3FF, 0, 0x80014000},  // X16 passes 2^31 - 1 as well
    };
    for (const auto& k : cases) {
        c(OFX, static_cast<u32>(k.ofx));
        c(OFY, static_cast<u32>(k.ofy));
        rtps(k.ofx == 0x7FFFFFFF ? 0x10 : 0, 0, 0x100);
        EXPECT_EQ(sx(SXY2), k.sx) << std::hex << k.ofx;
        EXPECT_EQ(sy(SXY2), k.sy) << std::hex << k.ofy;
        EXPECT_EQ(flag(), k.flag) << std::hex << k.ofx << " " << k.ofy;
    }
}

TEST_F(GteRtp, Ir3FlagFollowsTheUnshiftedDepth) {
    // lm clamps IR3 to 0 silently; the negative depth saturates SZ3.
    rtps(0, 0, -0x10, kSf | kLm);
    EXPECT_EQ(ir(3), 0);
    EXPECT_EQ(rd(SZ3), 0u);
    EXPECT_EQ(flag(), 0x80060000u) << "SZ3 and the division, not IR3";

    // Without sf, MAC3 = 0x100000 saturates IR3 but the depth is in range.
    rtps(0, 0, 0x100, 0);
    EXPECT_EQ(mac(3), 0x100000);
    EXPECT_EQ(ir(3), 0x7FFF);
    EXPECT_EQ(flag(), 0u);

    // A depth of 0x8000 sets the IR3 flag.
    c(TRZ, 0x8000);
    rtps(0, 0, 0);
    EXPECT_EQ(ir(3), 0x7FFF);
    EXPECT_EQ(rd(SZ3), 0x8000u);
    EXPECT_EQ(flag(), 0x00400000u);
}

// Camera space against a stepwise model of the hardware: each partial sum
// of a row is tested against 44 bits and wrapped before the next product,
// over translations small, at the edge of +-2^30, where the sums cross
// 2^43 and anywhere in 32 bits.
TEST_F(GteRtp, CameraSpaceMatchesAStepwiseModel) {
    auto step = [](__int128 acc, u32 pos, u32 neg, u32* flags) -> __int128 {
        const __int128 lim = __int128{1} << 43;
        if (acc >= lim) *flags |= pos;
        if (acc < -lim) *flags |= neg;
        const __int128 span = __int128{1} << 44;
        __int128 w = (acc + lim) % span;
        if (w < 0) w += span;
        return w - lim;
    };
    constexpr u32 kPos[3] = {1u << 30, 1u << 29, 1u << 28}, kNeg[3] = {1u << 27, 1u << 26, 1u << 25};
    constexpr u32 kIrFlag[3] = {1u << 24, 1u << 23, 1u << 22};
    constexpr u32 kStageFlags = 0x7FC40000u;  // MAC1-3, IR1-3 and SZ3
    std::mt19937 rng(26);
    auto any16 = [&] { return static_cast<s32>(static_cast<s16>(rng())); };
    auto translation = [&]() -> s32 {
        switch (rng() % 4) {
        case 0: return static_cast<s32>(rng() % 0x20000) - 0x10000;
        case 1: return static_cast<s32>((rng() & 1 ? 0x40000000 : -0x40000000) + static_cast<s32>(rng() % 9) - 4);
        case 2: {  // where a row's sums cross 2^43: within 2^20 of the ends of 32 bits
            const s32 in = static_cast<s32>(rng() % 0x100000);
            return rng() & 1 ? 0x7FFFFFFF - in : static_cast<s32>(0x80000000u + static_cast<u32>(in));
        }
        default: return static_cast<s32>(rng());
        }
    };
    for (int i = 0; i < 3000; ++i) {
        s32 m[9], tr[3], v[3];
        for (s32& e : m) e = any16();
        for (s32& e : tr) e = translation();
        for (s32& e : v) e = any16();
        if (i % 4 == 0) m[0] = m[4] = m[8] = v[0] = v[1] = v[2] = -0x8000;  // the largest products
        const u32 bits = (i & 1 ? kSf : 0) | (i & 2 ? kLm : 0);
        matrix(0, m);
        c(TRX, static_cast<u32>(tr[0]));
        c(TRY, static_cast<u32>(tr[1]));
        c(TRZ, static_cast<u32>(tr[2]));
        rtps(v[0], v[1], v[2], bits);

        u32 flags = 0;
        const int shift = bits & kSf ? 12 : 0;
        for (int n = 0; n < 3; ++n) {
            __int128 acc = step(__int128{tr[n]} * 0x1000 + m[3 * n] * v[0], kPos[n], kNeg[n], &flags);
            acc = step(acc + m[3 * n + 1] * v[1], kPos[n], kNeg[n], &flags);
            acc = step(acc + m[3 * n + 2] * v[2], kPos[n], kNeg[n], &flags);
            const s32 mac_n = static_cast<s32>(static_cast<s64>(acc >> shift));
            const s32 lo = bits & kLm ? 0 : -0x8000;
            const s32 ir_n = mac_n < lo ? lo : mac_n > 0x7FFF ? 0x7FFF : mac_n;
            // IR3's flag looks at the depth before sf's shift and ignores lm.
            const s64 tested = n == 2 ? static_cast<s64>(acc >> 12) : mac_n;
            const s64 tested_lo = n == 2 ? -0x8000 : lo;
            if (tested < tested_lo || tested > 0x7FFF) flags |= kIrFlag[n];
            EXPECT_EQ(mac(n + 1), mac_n) << "case " << i << " row " << n;
            EXPECT_EQ(ir(n + 1), ir_n) << "case " << i << " row " << n;
            if (n == 2) {
                const s64 z = static_cast<s64>(acc >> 12);
                if (z < 0 || z > 0xFFFF) flags |= 1u << 18;
                EXPECT_EQ(rd(SZ3), static_cast<u32>(z < 0 ? 0 : z > 0xFFFF ? 0xFFFF : z)) << "case " << i;
            }
        }
        ASSERT_EQ(flag() & kStageFlags, flags) << std::hex << "case " << std::dec << i;
    }
}

// RTPT is three RTPS in a row, with the depth cue of the last vertex only:
// the same FIFOs, MAC and IR, and FLAG the union of the three, here with a
// field-of-view ratio, a saturated screen position and an overflowing division.
TEST_F(GteRtp, RtptIsThreeRtpsInARow) {
    gte_set_fov_ratio(3, 2);
    c(OFX, 160 << 16);
    c(OFY, 120 << 16);
    c(TRZ, 0x40);
    const s32 vertices[3][3] = {{-0x20, 0x40, -0x60}, {0x7000, 0x10, 0x80}, {0x30, -0x50, 0x200}};
    for (u32 bits : {kSf, kSf | kLm, 0u}) {
        const CpuContext start = ctx;
        for (int i = 0; i < 3; ++i) vec(i, vertices[i][0], vertices[i][1], vertices[i][2]);
        run(cmd(0x30, bits));
        const CpuContext tripled = ctx;
        ctx = start;
        u32 flags = 0;
        for (const auto& v : vertices) {
            rtps(v[0], v[1], v[2], bits);
            flags |= flag();
        }
        for (u32 r : {SXY0, SXY1, SXY2, SZ0, SZ1, SZ2, SZ3, MAC0, MAC1, MAC2, MAC3, IR0, IR1, IR2, IR3})
            EXPECT_EQ(tripled.gte_data[r], ctx.gte_data[r]) << std::hex << bits << " register " << std::dec << r;
        EXPECT_EQ(tripled.gte_ctrl[FLAG], flags) << std::hex << bits;
        EXPECT_NE(flags & 0x00026000u, 0u) << "a saturated position and an overflowing division";
    }
}

TEST_F(GteRtp, DepthCue) {
    struct Case {
        s32 dqa, dqb;
        s32 mac0, ir0;
        u32 flag;
    } cases[] = {
        {0x100, 0x100000, 0x1100000, 0x1000, 0x00001000},
        {-1, 0, -0x10000, 0, 0x00001000},
        {0x7FFF, 0x7FFFFFFF, static_cast<s32>(0x7FFF0000u + 0x7FFFFFFFu), 0, 0x80011000},
        {0, 0x800000, 0x800000, 0x800, 0},
    };
    for (const auto& k : cases) {
        c(DQA, static_cast<u32>(k.dqa));
        c(DQB, static_cast<u32>(k.dqb));
        rtps(0, 0, 0x100);
        EXPECT_EQ(mac(0), k.mac0) << k.dqa;
        EXPECT_EQ(ir(0), k.ir0) << k.dqa;
        EXPECT_EQ(flag(), k.flag) << k.dqa;
    }
}

TEST_F(GteRtp, FieldOfViewScalesTheProjectionDistance) {
    c(H, 0x200);
    gte_set_fov_ratio(1000, 1250);
    EXPECT_EQ(rtps(0, 0, 0x100), 0x19900u);
    EXPECT_EQ(flag(), 0u);

    c(H, 0);
    c(OFX, 17 << 16);
    c(OFY, 9 << 16);
    EXPECT_EQ(rtps(0x40, 0x40, 0x100), 0u) << "H 0 stays 0";
    EXPECT_EQ(sx(SXY2), 17);
    EXPECT_EQ(sy(SXY2), 9);

    netplay_set_session_active_for_tests(1);
    c(H, 0x200);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rtps(0, 0, 0x100), 0x1FFFFu) << "netplay keeps H";
    rtps(0, 0, 0x100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kelvane: fov_scale ignored while netplay is active\n");
    netplay_set_session_active_for_tests(0);
}

TEST_F(GteRtp, WideSqueezeTruncatesTowardZero) {
    shadow_on();
    gte_set_wide_aspect(16, 9);
    rtps(0x100, 0x40, 0x100);
    EXPECT_EQ(sx(SXY2), 192) << "256 * 3 / 4";
    EXPECT_EQ(sy(SXY2), 64);

    c(H, 1);
    c(TRZ, 0x8000);  // SZ3 0xFFFF: q = 1
    rtps(-5, 0, 0x7FFF);
    EXPECT_EQ(pushed_x(), -3);
    force_2d_scene();
    rtps(-5, 0, 0x7FFF);
    EXPECT_EQ(pushed_x(), -5) << "no squeeze in a 2D scene";
}

TEST_F(GteRtp, FarSplitAndDomeSites) {
    shadow_on();
    c(H, 1000);
    gte_set_wide_aspect(16, 9);
    gte_set_rtps_flag(1);
    ws_set_far_threshold(900);
    rtps(0x100, 0, 1000);
    EXPECT_EQ(pushed_x(), 0x1000000) << "a far vertex is not squeezed";
    rtps(0x100, 0, 800);  // q 0x14000
    EXPECT_EQ(pushed_x(), 0x1400000 * 3 / 4);
    s32 lo, hi;
    u32 n, far;
    ws_far_threshold_stats(&lo, &hi, &n, &far);
    EXPECT_EQ(lo, 800);
    EXPECT_EQ(hi, 1000);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(far, 1u);
    ws_far_threshold_stats(&lo, &hi, &n, &far);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(far, 0u);

    // The transform's site is 0: only the site 0 - 8 matches.
    gte_set_rtps_flag(0);
    const u32 sites[] = {0xFFFFFFF8u};
    ws_set_dome_call_sites(sites, 1);
    rtps(0x100, 0, 800);
    EXPECT_EQ(pushed_x(), 0x1400000) << "a dome site is not squeezed";
}

TEST_F(GteRtp, DomeStretchesFarVerticesAndTheProbeSamplesThem) {
    shadow_on();
    c(H, 1000);
    ws_set_dome(1, 16, 9);
    ws_set_far_threshold(900);
    ws_dome_probe_arm(1, 950);
    rtps(0x100, 0, 1000);
    EXPECT_EQ(pushed_x(), 0x1000000 * 48 / 36);
    rtps(0x100, 0, 800);
    EXPECT_EQ(pushed_x(), 0x1400000) << "a near vertex is not stretched";
    u32 ra[4], cnt[4];
    s32 max_sz[4];
    ASSERT_EQ(ws_dome_probe_samples(ra, cnt, max_sz, 4), 1);
    EXPECT_EQ(ra[0], 0u);
    EXPECT_EQ(cnt[0], 1u);
    EXPECT_EQ(max_sz[0], 1000);
    u32 n, far;
    ws_far_threshold_stats(nullptr, nullptr, &n, &far);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(far, 1u);

    pgxp_pause();
    rtps(0x100, 0, 1000);
    ws_far_threshold_stats(nullptr, nullptr, &n, &far);
    EXPECT_EQ(n, 0u) << "no statistics while paused";
    EXPECT_EQ(ws_dome_probe_samples(ra, cnt, max_sz, 4), 1);
    EXPECT_EQ(cnt[0], 1u);
}

TEST_F(GteRtp, ViewStateMovesAndTurnsTheCamera) {
    GteViewState v{};
    v.enabled = 1;
    v.matrix[0] = v.matrix[4] = v.matrix[8] = 0x1000;
    v.offset[0] = 1;
    v.offset[1] = 2;
    v.offset[2] = 3;
    gte_restore_view_state(&v);
    c(TRX, 10);
    rtps(5, 0, 0x100, 0);
    EXPECT_EQ(mac(1), (10 + 1 + 5) * 0x1000) << "an identity view adds its offset to TR";
    EXPECT_EQ(mac(3), 3 * 0x1000 + 0x100000);

    // A quarter turn about z: (x, y, z) -> (-y, x, z), then the offset.
    c(TRX, 0);
    v.matrix[0] = v.matrix[4] = 0;
    v.matrix[1] = -0x1000;
    v.matrix[3] = 0x1000;
    v.offset[1] = v.offset[2] = 0;
    gte_restore_view_state(&v);
    rtps(0x10, 0x20, 0x100);
    EXPECT_EQ(mac(1), -0x20 + 1);
    EXPECT_EQ(mac(2), 0x10);
    EXPECT_EQ(mac(3), 0x100);

    s32 x, y, z;
    gte_set_view_offset(4, 5, 6);
    gte_view_offset(&x, &y, &z);
    EXPECT_EQ(x + y + z, 15);
    GteViewState saved;
    gte_save_view_state(&saved);
    EXPECT_EQ(saved.offset[2], 6);
    EXPECT_EQ(saved.matrix[1], -0x1000) << "the matrix stays";
}

TEST_F(GteRtp, ProjectionOverrideReplacesTheDivision) {
    GteViewState v{};
    v.proj_override = 1;
    v.focal_x = 0x2000000;  // twice the H of 0x100
    v.focal_y = 0x1000000;
    v.centre_x = 5 << 16;
    gte_restore_view_state(&v);
    c(OFX, 100 << 16);
    rtps(0x10, 0x20, 0x100);
    EXPECT_EQ(sx(SXY2), 100 + 5 + 32);
    EXPECT_EQ(sy(SXY2), 32);
    v.ref_h = 0x200;
    gte_restore_view_state(&v);
    rtps(0x10, 0x20, 0x100);
    EXPECT_EQ(sx(SXY2), 100 + 5 + 16) << "scaled by H / reference H";

    rtps(0x10, 0x20, 0);
    EXPECT_EQ(sx(SXY2), 100 + 0x1F) << "SZ3 0 falls back to the normal projection (q 0x1FFFF)";
}

// Each view setting, set alone from the start values, moves the transform
// off the hardware's own (or, for the probe, samples it), and setting it
// back gives the hardware's results again. The view offset acts as that much
// more translation.
TEST_F(GteRtp, EachViewSettingLeavesTheHardwareTransformUntilItIsUndone) {
    shadow_on();
    c(H, 1000);
    c(OFX, 160 << 16);
    c(TRX, 7);
    c(TRZ, 900);
    auto results = [&] {
        d(SZ3, 0);  // becomes SZ0
        vec(0, 0x100, 0x40, 100);
        vec(1, -0x80, 0x20, 200);
        vec(2, 0x30, -0x60, 300);
        run(cmd(0x30, kSf));
        std::vector<u32> w(ctx.gte_data, ctx.gte_data + 32);
        w.push_back(flag());
        return w;
    };
    const std::vector<u32> hardware = results();
    GteViewState view{};
    view.proj_override = 1;
    view.focal_x = view.focal_y = 0x1000000;
    struct Case {
        const char* name;
        void (*set)(const GteViewState&);
        void (*undo)();
    } cases[] = {
        {"view offset", [](const GteViewState&) { gte_set_view_offset(3, -2, 40); },
         [] { gte_set_view_offset(0, 0, 0); }},
        {"widescreen", [](const GteViewState&) { gte_set_wide_aspect(16, 9); }, [] { gte_set_wide_aspect(4, 3); }},
        {"dome", [](const GteViewState&) { ws_set_dome(1, 16, 9); }, [] { ws_set_dome(0, 16, 9); }},
        {"projection override", [](const GteViewState& v) { gte_restore_view_state(&v); },
         [] {
             const GteViewState none{};
             gte_restore_view_state(&none);
         }},
        {"probe", [](const GteViewState&) { ws_dome_probe_arm(1, 100); }, [] { ws_dome_probe_arm(0, 100); }},
    };
    for (const Case& k : cases) {
        k.set(view);
        const std::vector<u32> set = results();
        if (std::string(k.name) == "probe") {
            EXPECT_EQ(set, hardware) << k.name;
            u32 n[2];
            ASSERT_EQ(ws_dome_probe_samples(nullptr, n, nullptr, 2), 1) << "the probe samples the far vertices";
            EXPECT_EQ(n[0], 3u);
        } else {
            EXPECT_NE(set, hardware) << k.name;
        }
        if (std::string(k.name) == "view offset") {
            gte_set_view_offset(0, 0, 0);
            c(TRX, 7 + 3);
            c(TRY, static_cast<u32>(-2));
            c(TRZ, 900 + 40);
            EXPECT_EQ(results(), set) << "the offset adds to TR";
            c(TRX, 7);
            c(TRY, 0);
            c(TRZ, 900);
        }
        k.undo();
        EXPECT_EQ(results(), hardware) << k.name << " undone";
    }
}

TEST_F(GteRtp, GameplayFrameNote) {
    rtps(0, 0, 0x100);
    run(cmd(0x30, kSf));
    run(cmd(0x06));
    EXPECT_EQ(gpu_ws_frame_gte_vertices(), 4u);
    pgxp_pause();
    run(cmd(0x30, kSf));
    EXPECT_EQ(gpu_ws_frame_gte_vertices(), 4u);
}

// The screen records: an RTPS at OFX 160.5 of a vertex 16 pixels right of the
// centre lands at 176.5 (q = H / SZ = 1.0); one 1024 pixels right saturates
// to 1023 but keeps 1184.5 as its precise x. They are kept while the NCLIP
// rescue has a site and a margin it may use; the own view holds that margin
// at 0 until the widened part.
TEST_F(GteRtp, TheLastRtpsAndRtptRecordTheirScreenPositions) {
    const u32 site[1] = {0x80050000u}, bltz_a0[1] = {0x04800003u};
    gpu_ws_set_nclip_rescue_sites(site, bltz_a0, 1);
    widen_culling();
    gpu_ws_set_own_view(true);
    c(OFX, (160 << 16) + 0x8000);
    c(OFY, 120 << 16);
    rtps(0x10, -0x20, 0x100);
    const u32 v = rd(SXY2);
    int e = 0;
    ASSERT_TRUE(gte_last_rtps_screen(v, &e));
    EXPECT_EQ(e, (176 << 16) + 0x8000);
    EXPECT_FALSE(gte_last_rtps_screen(v + 1, &e)) << "another screen position";
    EXPECT_FALSE(gte_last_rtpt_screen(v, &e)) << "no RTPT ran";

    rtps(0x400, 0, 0x100);
    EXPECT_EQ(sx(SXY2), 0x3FF);
    ASSERT_TRUE(gte_last_rtps_screen(rd(SXY2), &e));
    EXPECT_EQ(e, (1184 << 16) + 0x8000);
    EXPECT_FALSE(gte_last_rtps_screen(v, &e)) << "only the last RTPS is kept";

    // RTPT: each vertex is found in its own record; the RTPS record stays.
    vec(0, -0x30, 0, 0x100);
    vec(1, 0x20, 0, 0x200);
    vec(2, 0, 0, 0x100);
    run(cmd(0x30, kSf));
    const s32 expected[3] = {((160 - 0x30) << 16) + 0x8000, ((160 + 0x10) << 16) + 0x8000, (160 << 16) + 0x8000};
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(gte_last_rtpt_screen(rd(SXY0 + k), &e)) << k;
        EXPECT_EQ(e, expected[k]) << k;
    }
    EXPECT_TRUE(gte_last_rtps_screen(pair(0x3FF, 120), &e));

    // The widened cull moves the value outward by its margin (61): the
    // left-of-centre vertex gains 61 pixels, the right-of-centre one loses them.
    gpu_ws_set_own_view(false);
    run(cmd(0x30, kSf));
    ASSERT_TRUE(gte_last_rtpt_screen(rd(SXY0), &e));
    EXPECT_EQ(e, expected[0] + 61 * 65536);
    ASSERT_TRUE(gte_last_rtpt_screen(rd(SXY1), &e));
    EXPECT_EQ(e, expected[1] - 61 * 65536);

    // A new generation (a state load, a rollback) retires both records.
    gte_geom_bump_generation();
    EXPECT_FALSE(gte_last_rtpt_screen(rd(SXY2), &e));
    EXPECT_FALSE(gte_last_rtps_screen(pair(0x3FF, 120), &e));
}

}  // namespace
}  // namespace gte_test
