// The screen-position precision cache: keys, conflicts and generations, the
// depth records of recent frames, the recording gates, and render-pass
// transactions.
#include "gte_fixture.h"

#include "core/gte/gte_regs.h"
#include "core/pgxp/pgxp_hooks.h"
#include "shell/frame/frame.h"

namespace gte_test {
namespace {

// Drives the position cache directly through gte_geom_store and gte_geom_find, and indirectly
// through RTPS, then checks what a later lookup returns. Keys are packed SXY words, so a key built
// here from x and y and a word read back from SXY2 address the same cell. Cells belong to a
// generation: loading a state, a reset or a rollback whose log failed starts a new one, and
// earlier cells can no longer be read. The cache and frame_counter are global, so the fixtures set
// them after the base reset and undo them before it.
constexpr u32 key(s32 x, s32 y) { return (static_cast<u32>(y) << 16) | (static_cast<u32>(x) & 0xFFFFu); }
constexpr s32 fx(double v) { return static_cast<s32>(v * 65536.0); }

// The base SetUp runs first because it resets the GTE modules; enabling the cache before it could
// be undone by that reset.
class GteGeom : public GteTest {
protected:
    void SetUp() override {
        GteTest::SetUp();
        gte_geom_set_enabled(true);
        frame_counter = 100;
    }
    void TearDown() override {
        // The failure switch is global and outlives the test that sets it, so it is cleared here
        // even when a test ends early.
        pgxp_fail_undo_growth(false);
        frame_counter = 0;
        GteTest::TearDown();
    }
    // Copies all four statistics and returns one: index 0 counts lookups inside the grid and index
    // 2 those that found the cell unrecorded.
    static u32 counter(int which) {
        u32 c[4];
        gte_geom_stats(&c[0], &c[1], &c[2], &c[3]);
        return c[which];
    }
};

TEST_F(GteGeom, KeysAtTheGridEdgeAreFoundUnrecorded) {
    s32 x = 0, y = 0;
    // 1023 and -1024 are the limits to which the GTE clamps screen coordinates. A vertex there may
    // really lie far outside, so the cell must have no position to offer.
    for (u32 k : {key(1023, 5), key(-1024, 5)}) EXPECT_FALSE(gte_geom_find(k, &x, &y));
    EXPECT_EQ(counter(0), 2u);
    EXPECT_EQ(counter(2), 2u) << "counted as unrecorded";
    EXPECT_FALSE(gte_geom_find(key(1024, 5), &x, &y)) << "outside the grid";
    EXPECT_EQ(counter(0), 2u) << "outside keys count nothing";

    // A transform whose vertex saturates at the edge stores nothing.
    c(H, 0x100);
    identity(0);
    shadow_on();
    pgxp_set_position_fallback(true);
    // With H equal to z the projection scale is 1, so x would be 32767 and is clamped to 1023. The
    // second vertex has the same scale and lands on exactly 32, which is inside the grid and is
    // stored.
    vec(0, 0x7FFF, 0, 0x100);
    run(cmd(0x01, kSf));
    EXPECT_EQ(static_cast<s16>(rd(SXY2)), 1023);
    EXPECT_FALSE(gte_geom_peek(rd(SXY2), &x, &y));
    vec(0, 0x20, 0x10, 0x100);
    run(cmd(0x01, kSf));
    EXPECT_TRUE(gte_geom_peek(rd(SXY2), &x, &y));
    EXPECT_EQ(x, 0x20 * 0x10000);
}

TEST_F(GteGeom, ConflictingStoresAreAmbiguousUntilTheNextGeneration) {
    const u32 k = key(10, 20);
    gte_geom_store(k, fx(10.25), fx(20.5));
    gte_geom_store(k, fx(10.25), fx(20.5));
    s32 x = 0, y = 0;
    ASSERT_TRUE(gte_geom_find(k, &x, &y));
    EXPECT_EQ(x, fx(10.25));
    // Repeating a position is no conflict, but 10.75 against 10.25 marks the cell. Storing 10.25
    // again does not clear the mark, because the cell cannot tell which vertex a later reader
    // means.
    gte_geom_store(k, fx(10.75), fx(20.5));
    gte_geom_store(k, fx(10.25), fx(20.5));
    EXPECT_FALSE(gte_geom_find(k, &x, &y)) << "even after the first position again";
    EXPECT_EQ(counter(3), 1u);
    EXPECT_EQ(counter(1), 1u);
    gte_load_state(&ctx);
    gte_geom_store(k, fx(10.75), fx(20.5));
    ASSERT_TRUE(gte_geom_find(k, &x, &y));
    EXPECT_EQ(x, fx(10.75));
}

TEST_F(GteGeom, GatesSuspendAndPause) {
    const u32 k = key(1, 2);
    gte_geom_store(k, fx(1.5), fx(2.5));
    const u32 g = gte_geom_generation();
    // Suspends nest, so two of them need two resumes. The reset requested in between waits for the
    // second resume and then raises the generation once.
    gte_geom_suspend();
    gte_geom_suspend();
    s32 x = 0;
    EXPECT_FALSE(gte_geom_find(k, &x, nullptr));
    EXPECT_FALSE(pgxp_shadow_live());
    gte_geom_reset();
    EXPECT_EQ(gte_geom_generation(), g) << "deferred";
    gte_geom_resume();
    EXPECT_EQ(gte_geom_generation(), g);
    gte_geom_resume();
    EXPECT_EQ(gte_geom_generation(), g + 1) << "at the last resume";
    gte_geom_resume();  // unbalanced: nothing
    EXPECT_EQ(gte_geom_generation(), g + 1);

    shadow_on();
    // Unlike suspend, pause does not nest: it returns 1 only when it changes the state, which
    // tells a caller whether it is the one to unpause.
    EXPECT_EQ(pgxp_pause(), 1);
    EXPECT_EQ(pgxp_pause(), 0);
    EXPECT_TRUE(pgxp_paused());
    EXPECT_FALSE(pgxp_shadow_live());
    pgxp_unpause();
    EXPECT_FALSE(pgxp_paused()) << "one unpause ends it";
    EXPECT_TRUE(pgxp_shadow_live());
    pgxp_unpause();
    EXPECT_TRUE(pgxp_shadow_live()) << "an unpause without a pause resumes nothing";
}

// With H at 0x100 and an identity rotation, a vertex lands at x * 256 / z, which makes it easy to
// pick vertices that share a screen position.
class GteDepth : public GteGeom {
protected:
    void SetUp() override {
        GteGeom::SetUp();
        gte_depth_cache_enable(1);
        ASSERT_TRUE(gte_depth_cache_active());
        c(H, 0x100);
        identity(0);
    }
    void TearDown() override {
        gte_depth_cache_enable(0);
        GteGeom::TearDown();
    }
    // An RTPS of (vx, vy, vz) from call site `ra`.
    void project(s16 vx, s16 vy, s16 vz, u32 ra = 0x80012340) {
        // Register 31 holds the MIPS return address, which the depth record takes as the call
        // site. The record drops the top address bits: 0x80012340 is kept as 0x00012340.
        ctx.gpr[31] = ra;
        vec(0, vx, vy, vz);
        run(cmd(0x01, kSf));
    }
};

TEST_F(GteDepth, RecordsLastFourFrames) {
    c(TRZ, 0x40);
    project(0x10, 0x20, 0x100);
    const u32 k = rd(SXY2);
    GteDepthEntry e[2];
    ASSERT_EQ(gte_depth_cache_lookup(k, e), 1);
    // hash: FNV-1a over the site and the zero-extended vector, little-endian.
    const u8 bytes[16] = {0x40, 0x23, 0x01, 0x00, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x00, 0x01, 0, 0};
    u32 h = 0x811C9DC5u;
    for (u8 b : bytes) h = (h ^ b) * 0x01000193u;
    EXPECT_EQ(e[0].w[0], h);
    EXPECT_EQ(e[0].w[1], 0x00012340u);
    EXPECT_EQ(static_cast<s32>(e[0].w[2]), 0x10);
    EXPECT_EQ(static_cast<s32>(e[0].w[3]), 0x20);
    EXPECT_EQ(static_cast<s32>(e[0].w[4]), 0x140) << "camera space: TRZ + z";
    EXPECT_EQ(e[0].w[5], 0x100u);

    frame_counter += 4;
    EXPECT_EQ(gte_depth_cache_lookup(k, e), 1) << "4 frames later";
    frame_counter += 1;
    EXPECT_EQ(gte_depth_cache_lookup(k, e), 0) << "5 frames later";
}

TEST_F(GteDepth, ThreeVerticesAtOnePositionAreAmbiguous) {
    project(0x10, 0x20, 0x100);
    const u32 k = rd(SXY2);
    // The site is part of the hash, so this record hashes differently, yet the lookup still
    // reports one vertex: distinctness does not depend on the site.
    project(0x10, 0x20, 0x100, 0x80020000);  // the same vertex from another site
    GteDepthEntry e[2];
    EXPECT_EQ(gte_depth_cache_lookup(k, e), 1);
    // 0x20 * 256 / 0x200 and 0x10 * 256 / 0x100 are both 16, and y is 32 in both cases. The cell
    // now holds two candidates, the most a lookup returns.
    project(0x20, 0x40, 0x200);  // twice as far: the same screen position
    ASSERT_EQ(rd(SXY2), k);
    EXPECT_EQ(gte_depth_cache_lookup(k, e), 2);
    project(0x40, 0x80, 0x400);
    ASSERT_EQ(rd(SXY2), k);
    EXPECT_EQ(gte_depth_cache_lookup(k, e), 0) << "a third distinct vertex";
    frame_counter += 1;
    project(0x40, 0x80, 0x400);
    EXPECT_EQ(gte_depth_cache_lookup(k, e), 1) << "a new frame starts the cell over";

    pgxp_pause();
    // Were this vertex recorded, the lookup below would return 2, since it differs from the one
    // already stored in this frame.
    project(0x20, 0x40, 0x200);
    pgxp_unpause();
    EXPECT_EQ(gte_depth_cache_lookup(k, e), 1) << "nothing recorded while paused";
}

class GteGeomTransaction : public GteGeom {};

TEST_F(GteGeomTransaction, RollbackReturnsTheCacheExactly) {
    const u32 a = key(1, 1), b = key(2, 2), c2 = key(3, 3);
    gte_geom_store(a, fx(1.25), fx(1.25));
    gte_geom_store(b, fx(2.25), fx(2.25));
    const u32 g = gte_geom_generation();
    gte_geom_checkpoint();
    gte_geom_store(a, fx(1.75), fx(1.25));  // a conflict
    gte_geom_store(c2, fx(3.5), fx(3.5));   // a new cell
    // Checkpoints nest like suspends. Only the outermost rollback replays the log, so b stays
    // ambiguous after the inner one and gets 2.25 back after the outer one.
    gte_geom_checkpoint();
    gte_geom_store(b, fx(2.75), fx(2.25));
    gte_geom_rollback();
    s32 x = 0;
    EXPECT_FALSE(gte_geom_peek(b, &x, nullptr)) << "an inner rollback restores nothing";
    gte_geom_rollback();
    EXPECT_EQ(gte_geom_generation(), g);
    ASSERT_TRUE(gte_geom_peek(a, &x, nullptr));
    EXPECT_EQ(x, fx(1.25));
    ASSERT_TRUE(gte_geom_peek(b, &x, nullptr));
    EXPECT_EQ(x, fx(2.25));
    EXPECT_FALSE(gte_geom_peek(c2, &x, nullptr));
    gte_geom_rollback();  // unbalanced
    EXPECT_EQ(gte_geom_generation(), g);
}

TEST_F(GteGeomTransaction, FailedLogGrowthBumpsTheGeneration) {
    const u32 a = key(1, 1);
    gte_geom_store(a, fx(1.25), fx(1.25));
    const u32 g = gte_geom_generation();
    // Set before the store, so that the log cannot keep the old contents. Without them the
    // rollback cannot restore single cells and gives up the whole generation instead.
    pgxp_fail_undo_growth(true);
    gte_geom_checkpoint();
    gte_geom_store(key(4, 4), fx(4.5), fx(4.5));
    gte_geom_rollback();
    EXPECT_EQ(gte_geom_generation(), g + 1);
    s32 x = 0;
    EXPECT_FALSE(gte_geom_peek(a, &x, nullptr)) << "every earlier cell is unrecorded";
}

}  // namespace
}  // namespace gte_test
