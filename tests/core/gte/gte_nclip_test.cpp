// NCLIP: the integer area, the culling override's magnitude, the records of
// the last two precise signs, the sign query of native code and the site
// tables.
#include "gte_fixture.h"

#include "compiled/runtime_cells.h"
#include "shell/frame/frame.h"

#include <cstdlib>

#include <limits>

namespace gte_test {
namespace nclip {
namespace {

// Sets screen vertices and their precise positions separately, runs NCLIP and compares MAC0 with
// the precise sign recorded beside it. A precise sign needs widened or PGXP culling, current
// positions for all three vertices and recording that is not paused; it is then looked up by the
// MAC0 value it belongs to. Two site tables count the results, one for NCLIP commands keyed by
// last_store_pc and one for nclip_sign calls keyed by their site argument. The integer words must
// be written before the precise records, which are tagged with them.
constexpr s32 fx(double v) { return static_cast<s32>(v * 65536.0); }

class GteNclip : public GteTest {
protected:
    void SetUp() override {
        GteTest::SetUp();
        gte_nclip_stats_clear();
        last_store_pc = 0;
        // The value needs more than 32 bits, so the site record's last_frame shows that just the
        // low half, 7, is kept.
        frame_counter = 0x100000007ull;
    }
    void TearDown() override {
        last_store_pc = 0;
        frame_counter = 0;
        GteTest::TearDown();
    }
    // Integer screen vertices and, when precise is set, their 16.16 positions.
    void triangle(const s32 (&xy)[6]) {
        for (int k = 0; k < 3; ++k) d(SXY0 + k, pair(xy[2 * k], xy[2 * k + 1]));
    }
    // The screen FIFO's precise records for the words now in SXY0-SXY2.
    void precise(const s32 (&xy)[6]) {
        // Each record carries the SXY word it belongs to, read back from the register here. Call
        // triangle first, or the records are tagged with the old words.
        for (u32 k = 0; k < 3; ++k) pgxp_set_sxy(k, rd(SXY0 + k), xy[2 * k], xy[2 * k + 1], 0, true);
    }
    // Replaces one vertex's record and leaves the other two. With current false the record is
    // present but may not be used for a precise sign.
    void precise_slot(u32 k, s32 x, s32 y, bool current = true) {
        pgxp_set_sxy(k, rd(SXY0 + k), x, y, 0, current);
    }
    u64 hits() {
        u64 h;
        gte_nclip_counts(&h, nullptr, nullptr);
        return h;
    }
};

TEST_F(GteNclip, SignedAreaAndItsOverflow) {
    struct Case {
        s32 xy[6];
        s32 mac0;
        u32 flag;
    } cases[] = {
        {{0, 0, 10, 0, 0, 10}, 100, 0},
        {{0, 0, 0, 10, 10, 0}, -100, 0},
        {{0, 0, 5, 5, 10, 10}, 0, 0},
        {{-32768, -32768, 32767, -32768, -32768, 32767}, static_cast<s32>(0xFFFE0001u), 0x80010000},
        {{-32768, -32768, -32768, 32767, 32767, -32768}, 0x1FFFF, 0x80008000},
        // The overflow flags' boundary: 65535 * 32769 - (x2 + 32768) is 2^31 - 1
        // and 2^31 (the first value MAC0 cannot hold); the same corners in the
        // other order give -2^31 (still held) and -2^31 - 1.
        {{-32768, -32768, 32767, -32767, 0, 1}, 0x7FFFFFFF, 0},
        {{-32768, -32768, 32767, -32767, -1, 1}, static_cast<s32>(0x80000000u), 0x80010000},
        {{-32768, -32768, -1, 1, 32767, -32767}, static_cast<s32>(0x80000000u), 0},
        {{-32768, -32768, -2, 1, 32767, -32767}, 0x7FFFFFFF, 0x80008000},
    };
    // In the fourth row both legs are 65535 long, so the area is 65535 squared, 0xFFFE0001. That
    // exceeds the signed 32-bit range: MAC0 keeps the low 32 bits and reads as negative, while bit
    // 16 records the positive overflow. The fifth row is the same triangle reversed and raises bit
    // 15.
    for (const auto& k : cases) {
        triangle(k.xy);
        run(cmd(0x06));
        EXPECT_EQ(mac(0), k.mac0);
        EXPECT_EQ(flag(), k.flag);
    }
}

TEST_F(GteNclip, CullingOverrideMagnitude) {
    constexpr s64 kMax = std::numeric_limits<s64>::max();
    constexpr s64 kMin = std::numeric_limits<s64>::min();
    struct Case {
        s64 area;
        s32 mac0;
    } cases[] = {
        {1, 1},  {-1, -1}, {s64{1} << 32, 1}, {(s64{1} << 31) - 1, 1}, {s64{3} << 31, 2},
        {-(s64{5} << 32), -5}, {kMax, 0x7FFFFFFF}, {kMin, -0x7FFFFFFF},
    };
    // The area is a product of two 16.16 numbers, so 1 << 32 stands for one unit. 3 << 31 is 1.5
    // and becomes 2. Anything smaller than a unit still gives 1 or -1, because a result of 0 would
    // lose the sign, and both ends clamp to the same magnitude.
    for (const auto& k : cases) EXPECT_EQ(gte_nclip_override(k.area), k.mac0) << k.area;
}

TEST_F(GteNclip, PreciseSignOfAThinTriangle) {
    widen_culling();
    // The integer vertices lie on one line, so the area is 0. Precisely, the middle one is 1/256
    // higher, which gives 20 * 1/256, a small positive area.
    triangle({0, 0, 10, 0, 20, 0});
    precise({0, 0, 10 << 16, -0x100, 20 << 16, 0});
    run(cmd(0x06));
    EXPECT_EQ(mac(0), 0) << "the precise sign never changes MAC0";
    u64 h, f, dis;
    gte_nclip_counts(&h, &f, &dis);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(dis, 1u);
    s8 sign = 9;
    // The output is preset to 9, a value no sign can have, to show that a failed query leaves it
    // untouched.
    EXPECT_FALSE(gte_last_nclip_sign(0, &sign)) << "no vertex at an edge: not reliable";
    EXPECT_EQ(sign, 9);

    // Native code gets the precise sign for the last result only.
    EXPECT_EQ(nclip_sign(0, 5), 1);
    EXPECT_EQ(nclip_sign(-3, 5), -1);
    gte_set_precise_nclip(0);
    EXPECT_EQ(nclip_sign(0, 5), 0);
    gte_set_precise_nclip(1);

    NclipSiteRecord recs[4];
    ASSERT_EQ(gte_nclip_site_stats(recs, 4), 1);
    EXPECT_EQ(recs[0].key, 1u) << "last_store_pc 0 is filed under 1";
    EXPECT_EQ(recs[0].count, 1u);
    EXPECT_EQ(recs[0].second, 1u);
    EXPECT_EQ(recs[0].third, 0u);
    EXPECT_EQ(recs[0].last_frame, 7u);
    ASSERT_EQ(gte_nclip_site_stats_alt(recs, 4), 1);
    EXPECT_EQ(recs[0].key, 5u);
    EXPECT_EQ(recs[0].count, 3u);
    EXPECT_EQ(recs[0].second, 1u) << "one call flipped by the precise sign";
    EXPECT_EQ(recs[0].third, 2u) << "two calls without a precise sign";

    gte_nclip_stats_clear();
    EXPECT_EQ(gte_nclip_site_stats(recs, 4), 0);
    EXPECT_EQ(hits(), 1u) << "clearing the tables keeps the counters";
}

TEST_F(GteNclip, EdgeTrianglesAreReliable) {
    widen_culling();
    c(H, 0x100);
    for (u32 r : {SZ1, SZ2, SZ3}) d(r, 0x100);
    last_store_pc = 0x80012340;
    // The integer x is clamped to 1023 while the precise x is 1100, so the integer area is 1023 *
    // 20 and the precise one 1100 * 20. A vertex clamped like this is what makes the precise sign
    // worth reporting as reliable.
    triangle({1023, 0, 0, 10, 0, -10});
    precise({1100 << 16, 0, 0, 10 << 16, 0, -10 * 65536});
    run(cmd(0x06));
    const s32 first = mac(0);
    EXPECT_EQ(first, 1023 * 20);
    s8 sign = 0;
    EXPECT_TRUE(gte_last_nclip_sign(first, &sign));
    EXPECT_EQ(sign, 1);
    EXPECT_FALSE(gte_last_nclip_sign(first + 1, &sign));
    NclipSiteRecord rec;
    ASSERT_EQ(gte_nclip_site_stats(&rec, 1), 1);
    EXPECT_EQ(rec.key, 0x80012340u);
    EXPECT_EQ(rec.third, 1u) << "a coordinate at the screen edge";

    // The next NCLIP moves the record to previous.
    triangle({1023, 0, 0, -10, 0, 10});
    precise({1100 << 16, 0, 0, -10 * 65536, 0, 10 << 16});
    run(cmd(0x06));
    EXPECT_TRUE(gte_prev_nclip_sign(first, &sign));
    EXPECT_EQ(sign, 1);
    EXPECT_TRUE(gte_last_nclip_sign(-first, &sign));
    EXPECT_EQ(sign, -1);

    // Too shallow a vertex, or one whose precise row differs, is unreliable.
    d(SZ2, 0x7F);
    run(cmd(0x06));
    EXPECT_FALSE(gte_last_nclip_sign(-first, &sign));
    d(SZ2, 0x100);
    // The integer row is -10 and the precise one -9. They no longer describe the same vertex, so
    // the sign is computed but not reported as reliable.
    precise_slot(1, 0, -9 * 65536);
    run(cmd(0x06));
    EXPECT_FALSE(gte_last_nclip_sign(-first, &sign));
    precise_slot(1, 0, -10 * 65536);
    run(cmd(0x06));
    EXPECT_TRUE(gte_last_nclip_sign(-first, &sign));

    // An NCLIP while paused leaves the previous record invalid.
    pgxp_pause();
    run(cmd(0x06));
    pgxp_unpause();
    EXPECT_FALSE(gte_prev_nclip_sign(-first, &sign));
    run(cmd(0x06));
    EXPECT_TRUE(gte_last_nclip_sign(-first, &sign));

    // A snapshot load bumps the cache generation: both records go stale.
    gte_load_state(&ctx);
    EXPECT_FALSE(gte_last_nclip_sign(-first, &sign));
    EXPECT_FALSE(gte_prev_nclip_sign(-first, &sign));
    run(cmd(0x06));
    EXPECT_FALSE(gte_last_nclip_sign(-first, &sign)) << "the FIFO's precise records went with the load";
    precise({1100 << 16, 0, 0, -10 * 65536, 0, 10 << 16});
    run(cmd(0x06));
    EXPECT_TRUE(gte_last_nclip_sign(-first, &sign)) << "until the next NCLIP with precise positions";
}

TEST_F(GteNclip, NoPreciseSignWithoutMarginPositionsOrRecording) {
    triangle({0, 0, 10, 0, 0, 10});
    precise({0, 0, 10 << 16, 0, 0, 10 << 16});
    run(cmd(0x06));
    u64 h, f;
    gte_nclip_counts(&h, &f, nullptr);
    EXPECT_EQ(h + f, 0u) << "culling not widened: nothing counted";

    widen_culling();  // which brings the shadow up: a new generation
    precise({0, 0, 10 << 16, 0, 0, 10 << 16});
    // One record that is not current is enough to give up the precise sign. The command then
    // counts as a fallback instead of a hit.
    precise_slot(1, 10 << 16, 0, false);
    run(cmd(0x06));
    gte_nclip_counts(&h, &f, nullptr);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(f, 1u);
    EXPECT_EQ(nclip_sign(100, 2), 1) << "plain sign without a precise one";

    precise_slot(1, 10 << 16, 0);
    run(cmd(0x06));
    EXPECT_EQ(hits(), 1u);
    pgxp_pause();
    run(cmd(0x06));
    EXPECT_EQ(hits(), 1u) << "nothing while paused";
    NclipSiteRecord rec;
    ASSERT_EQ(gte_nclip_site_stats_alt(&rec, 1), 1);
    // The site was already filed by the earlier call, so an unchanged count of 1 shows that
    // pausing blocks updates as well as new entries.
    nclip_sign(100, 2);
    ASSERT_EQ(gte_nclip_site_stats_alt(&rec, 1), 1);
    EXPECT_EQ(rec.count, 1u) << "no table update while paused";
}

// With geometry correction and PGXP culling switched on from the
// environment, a thin triangle whose integer area is +2 but whose precise
// area is negative is culled the other way: MAC0 becomes at most -1.
TEST_F(GteNclip, PgxpCullingFlipsAThinTriangle) {
    // pgxp_configure reads these variables, so they are set before the call and removed straight
    // after it to keep them from later tests in the same process.
    setenv("PSX_GEOMETRY_CORRECTION", "1", 1);
    setenv("PSX_PGXP_CULLING", "1", 1);
    const PgxpConfigInput none{};
    PgxpConfigResult decided{};
    pgxp_configure(&decided, &none, nullptr);
    unsetenv("PSX_GEOMETRY_CORRECTION");
    unsetenv("PSX_PGXP_CULLING");
    ASSERT_EQ(decided.geometry, 1u);
    ASSERT_EQ(decided.culling, 1u);

    triangle({0, 0, 2, 0, 0, 1});
    // No precise records exist yet, so this run keeps the integer area and adds nothing to the
    // precise counters checked below.
    run(cmd(0x06));
    EXPECT_EQ(mac(0), 2) << "the integer area";
    precise({fx(0.9), fx(0.9), fx(2.0), 0, 0, fx(1.0)});  // area 0.2 - 0.9 = -0.7
    run(cmd(0x06));
    EXPECT_LE(mac(0), -1);
    PgxpStats s{};
    pgxp_stats_copy(&s);
    EXPECT_EQ(s.nclip_precise, 1u);
    EXPECT_EQ(s.nclip_disagree, 1u);
    EXPECT_EQ(s.nclip_corrected, 1u);

    // With culling off the sign is still compared, so the disagreements rise to 2 while the
    // corrections stay at 1.
    pgxp_set_culling(false);
    run(cmd(0x06));
    EXPECT_EQ(mac(0), 2) << "without culling the disagreement is only counted";
    pgxp_stats_copy(&s);
    EXPECT_EQ(s.nclip_disagree, 2u);
    EXPECT_EQ(s.nclip_corrected, 1u);
    // Geometry correction was switched on through pgxp_configure, so the test switches it off
    // again itself.
    gte_geom_set_enabled(false);
}

TEST_F(GteNclip, SiteTableFillsAndOverflows) {
    nclip_sign(1, 0);
    NclipSiteRecord recs[GTE_NCLIP_SITES];
    EXPECT_EQ(gte_nclip_site_stats_alt(recs, GTE_NCLIP_SITES), 0) << "site 0 takes no slot";
    // The table has 256 slots and keeps the sites that came first. Of the 300 sites the last 44
    // find no room; they evict nothing and are only counted as overflows.
    for (u32 site = 1; site <= 300; ++site) nclip_sign(1, site);
    EXPECT_EQ(gte_nclip_site_stats_alt(recs, GTE_NCLIP_SITES), GTE_NCLIP_SITES);
    EXPECT_EQ(gte_nclip_site_overflows(2), 300u - GTE_NCLIP_SITES);
    EXPECT_EQ(gte_nclip_site_stats_alt(recs, 10), 10) << "at most the capacity";
    nclip_sign(1, 7);
    const int n = gte_nclip_site_stats_alt(recs, GTE_NCLIP_SITES);
    int found = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_LE(recs[i].key, 256u) << "the first 256 sites own the slots";
        if (recs[i].key == 7) found = static_cast<int>(recs[i].count);
    }
    EXPECT_EQ(found, 2) << "a known site is found again in a full table";
}

}  // namespace
}  // namespace nclip
}  // namespace gte_test
