// PGXP configuration and vertex resolution: the plausibility test of a
// precise vertex, resolution from the shadow and from the screen-position
// cache, the word lookup, and the start-up decision table.
#include "pgxp_fixture.h"

#include "core/gte/gte_neighbours.h"
#include "gpu/gpu_diag.h"

#include <cstdlib>
#include <string>

namespace pgxp_test {
namespace {

// Starts each test with the tolerance test off, which a negative value means, and without the
// screen-position cache, so that a test turns on just what it examines.
class Resolve : public PgxpTest {
protected:
    void SetUp() override {
        PgxpTest::SetUp();
        pgxp_set_tolerance(-1.0f);
        pgxp_set_position_fallback(false);
    }
    // Returns a copy of the counters as they stand now. A copy taken earlier does not move, so
    // tests call this again after further lookups.
    static PgxpStats stats() {
        PgxpStats s{};
        pgxp_stats_copy(&s);
        return s;
    }
};

// The one guest address the tests below give a record to; each word() call on it replaces the
// whole record.
constexpr u32 kVertex = 0x80000200u;

// A vertex word: y in the high halfword, x in the low.
constexpr u32 vw(s32 x, s32 y) { return (static_cast<u32>(y) << 16) | (static_cast<u32>(x) & 0xFFFFu); }

TEST_F(Resolve, CheckVertexTable) {
    // A result of 0 accepts the vertex, 1 means its integer part is wrong or outside the window,
    // and 2 means it strays beyond the tolerance. With flags 0x13 the deviation of 101.5 from 100
    // counts as 0.5, not 1.5: 0.49 refuses it and 0.5 lets it pass.
    struct Case {
        const char* what;
        double x;
        int sx;
        u32 word;
        u16 flags;
        float tolerance;
        bool preserve;
        int result;
    } cases[] = {
        {"100.7 with tolerance 0.5", 100.7, 100, vw(100, 0), 3, 0.5f, false, 2},
        {"100.7 with no tolerance", 100.7, 100, vw(100, 0), 3, -1.0f, false, 0},
        {"100.3 with tolerance 0.5", 100.3, 100, vw(100, 0), 3, 0.5f, false, 0},
        {"101.2: another integer", 101.2, 100, vw(100, 0), 3, -1.0f, false, 1},
        {"preserve: 103.9 in the window", 103.9, 100, vw(100, 0), 3, -1.0f, true, 0},
        {"preserve: 95.9 below it", 95.9, 100, vw(100, 0), 3, -1.0f, true, 1},
        {"preserve: saturated 1023", 1026.5, 1023, vw(1023, 0), 3, -1.0f, true, 1},
        {"loose 101.5 is within (99, 102)", 101.5, 100, vw(100, 0), 0x13, -1.0f, false, 0},
        {"loose 101.5 deviates 0.5", 101.5, 100, vw(100, 0), 0x13, 0.49f, false, 2},
        {"loose 101.5 within 0.5", 101.5, 100, vw(100, 0), 0x13, 0.5f, false, 0},
        {"loose 102.0 is outside", 102.0, 100, vw(100, 0), 0x13, -1.0f, false, 1},
    };
    for (const auto& k : cases) {
        // Both switches are module state that outlives a row, so every row sets both.
        pgxp_set_tolerance(k.tolerance);
        pgxp_set_preserve_projection(k.preserve);
        // The y of 0.25 against 0 stays within every tolerance in the table, which leaves x alone
        // to decide.
        EXPECT_EQ(pgxp_check_vertex(fx(k.x), fx(0.25), k.sx, 0, k.word, k.flags), k.result) << k.what;
    }
    // Ordered comparisons with NaN are false, so the 0.7 deviation that a tolerance of 0.5 refused
    // with 2 is accepted here.
    pgxp_set_tolerance(__builtin_nanf(""));
    EXPECT_EQ(pgxp_check_vertex(fx(100.7), 0, 100, 0, vw(100, 0), 3), 0) << "a NaN tolerance tests nothing";
}

TEST_F(Resolve, FromTheShadowWithItsDepth) {
    // Flags 7 mark x, y and depth as valid; without the third bit the 300 would not count as a
    // depth.
    word(kVertex, vw(100, 50), fx(100.25), fx(50.5), 7, 300);
    s32 x = 0, y = 0;
    u16 z = 0;
    // The return value names the source: 2 for the shadow record, 1 for the screen-position cache,
    // 0 for the plain integer coordinates.
    EXPECT_EQ(pgxp_resolve_vertex(kVertex, vw(100, 50), 100, 50, &x, &y, &z), 2);
    EXPECT_EQ(x, fx(100.25));
    EXPECT_EQ(y, fx(50.5));
    EXPECT_EQ(z, 300);
    EXPECT_EQ(pgxp_probe_vertex(kVertex, vw(100, 50), 100, 50), 2);
    const PgxpStats s = stats();
    EXPECT_EQ(s.lookups, 1u) << "the probe counts nothing";
    EXPECT_EQ(s.dataflow_hit, 1u);
    EXPECT_EQ(s.w_valid, 1u);

    // A tolerance failure hands the depth back with the integer position.
    pgxp_set_tolerance(0.1f);
    // Both halves stray too far, 0.25 in x and 0.5 in y against 0.1, so the position falls back to
    // 100 << 16 while the record's depth is kept.
    EXPECT_EQ(pgxp_resolve_vertex(kVertex, vw(100, 50), 100, 50, &x, &y, &z), 0);
    EXPECT_EQ(x, 100 << 16);
    EXPECT_EQ(z, 300);
    EXPECT_EQ(stats().depth_only, 1u);
    EXPECT_EQ(stats().tolerance_reject, 1u);
}

TEST_F(Resolve, RefusalsAndTheirCounters) {
    // The outputs start at 1 so that the values read back show that a refusal writes all three,
    // the depth as 0.
    s32 x = 1, y = 1;
    u16 z = 1;
    EXPECT_EQ(pgxp_resolve_vertex(0xFFFFFFFFu, vw(10, 20), 10, 20, &x, &y, &z), 0);
    EXPECT_EQ(x, 10 << 16);
    EXPECT_EQ(y, 20 << 16);
    EXPECT_EQ(z, 0);
    PgxpStats s = stats();
    EXPECT_EQ(s.lookups, 1u);
    EXPECT_EQ(s.native, 1u);

    // Only x valid: a mismatch, then the screen-position cache when allowed.
    word(kVertex, vw(10, 20), fx(10.5), 0, PGXP_X_VALID);
    EXPECT_EQ(pgxp_resolve_vertex(kVertex, vw(10, 20), 10, 20, &x, &y, &z), 0);
    EXPECT_EQ(stats().value_mismatch, 1u);
    gte_geom_set_enabled(true);
    // The cache is given the packed word and no address, so the lookup below can find this
    // position although the record at kVertex is incomplete.
    gte_geom_store(vw(10, 20), fx(10.75), fx(20.125));
    pgxp_set_position_fallback(true);
    EXPECT_EQ(pgxp_resolve_vertex(kVertex, vw(10, 20), 10, 20, &x, &y, &z), 1);
    EXPECT_EQ(x, fx(10.75));
    EXPECT_EQ(y, fx(20.125));
    s = stats();
    EXPECT_EQ(s.value_mismatch, 2u);
    EXPECT_EQ(s.fallback_hit, 1u);
    // Counts the lookups that ended in integer coordinates: the address without a record and the
    // first mismatch. The cache hit raises value_mismatch but not this.
    EXPECT_EQ(s.native, 2u);

    // 11.5 truncates to 11, not 10. The cache still holds a position for this word and is still
    // allowed, yet the answer is 0: a wrong integer part is not passed on to it.
    word(kVertex, vw(10, 20), fx(11.5), fx(20.0));
    EXPECT_EQ(pgxp_resolve_vertex(kVertex, vw(10, 20), 10, 20, &x, &y, &z), 0);
    EXPECT_EQ(stats().trunc_reject, 1u);
}

TEST_F(Resolve, WrappedHalfwordsAreRebasedOntoTheGpuCoordinate) {
    // The word carries x = 2148 while the GPU coordinate is 100. They differ by 2048, so the
    // precise 2148.25 has to come back as 100.25.
    const u32 w = vw(100 + 2048, 7);
    word(kVertex, w, fx(2148.25), fx(7.0));
    s32 x = 0, y = 0;
    u16 z = 0;
    EXPECT_EQ(pgxp_resolve_vertex(kVertex, w, 100, 7, &x, &y, &z), 2);
    EXPECT_EQ(x, fx(100.25));

    // 1024 has bits 11-15 clear: the GPU reads -1024, and nothing moves.
    const u32 w2 = vw(1024, 7);
    word(kVertex, w2, fx(1024.5), fx(7.0));
    EXPECT_EQ(pgxp_resolve_vertex(kVertex, w2, -1024, 7, &x, &y, &z), 0);
    // Multiplied instead of shifted, because a left shift of a negative number was undefined
    // before C++20.
    EXPECT_EQ(x, -1024 * 65536);
}

TEST_F(Resolve, WordLookupNamesItsMisses) {
    s32 x = 0, y = 0;
    u16 z = 0;
    EXPECT_FALSE(pgxp_lookup_word_vertex(0x1F801000, 5, &x, &y, &z));
    // word() stamps the current generation; setting it to 0 makes the record stale, which counts
    // as untracked just like an address that has no record.
    word(kVertex, 5, 0, 0).generation = 0;
    EXPECT_FALSE(pgxp_lookup_word_vertex(kVertex, 5, &x, &y, &z));
    // From here each record gets past the check that stopped the one before: first a wrong value,
    // then only one valid half, then no depth, then complete.
    word(kVertex, 6, 0, 0);
    EXPECT_FALSE(pgxp_lookup_word_vertex(kVertex, 5, &x, &y, &z));
    word(kVertex, 5, 0, 0, PGXP_Y_VALID);
    EXPECT_FALSE(pgxp_lookup_word_vertex(kVertex, 5, &x, &y, &z));
    word(kVertex, 5, fx(5.5), 0, 3);
    EXPECT_FALSE(pgxp_lookup_word_vertex(kVertex, 5, &x, &y, &z));
    EXPECT_EQ(x, fx(5.5)) << "written all the same";
    word(kVertex, 5, fx(5.5), 0, 7, 12);
    EXPECT_TRUE(pgxp_lookup_word_vertex(kVertex, 5, &x, &y, &z));
    EXPECT_EQ(z, 12);

    const PgxpStats s = stats();
    // Six lookups split into two untracked, one mismatch, one partial, one without depth and one
    // hit.
    EXPECT_EQ(s.word_lookups, 6u);
    EXPECT_EQ(s.word_untracked, 2u);
    EXPECT_EQ(s.word_mismatch, 1u);
    EXPECT_EQ(s.word_partial, 1u);
    EXPECT_EQ(s.word_no_z, 1u);
    EXPECT_EQ(s.word_hit, 1u);
    const PgxpMissEntry* ring = nullptr;
    u32 capacity = 0;
    ASSERT_EQ(pgxp_miss_ring_view(&ring, &capacity), 5u);
    const u8 reasons[5] = {1, 1, 2, 3, 4};
    // The first miss lands in slot 1, not 0, hence the i + 1. The hit leaves no entry, so five
    // misses fill slots 1 to 5 in call order.
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(ring[i + 1].reason, reasons[i]) << i;
    EXPECT_EQ(ring[1].record_value, 0u) << "untracked";
    EXPECT_EQ(ring[3].record_value, 6u);

    pgxp_alloc_shadow(0);
    EXPECT_FALSE(pgxp_lookup_word_vertex(kVertex, 5, &x, &y, &z));
    EXPECT_EQ(stats().word_lookups, 6u) << "nothing counted while disabled";
}

TEST_F(Resolve, PerspectiveRecordOfAWord) {
    float out[4] = {};
    word(kVertex, 9, fx(9.0), 0, 0x0B);
    EXPECT_EQ(pgxp_vertex_at(kVertex, 9, out), 0) << "depth tracking off";
    pgxp_set_depth_enabled(1);
    word(kVertex, 9, fx(9.0), 0, 0x0B);  // the switch started a new generation
    EXPECT_EQ(pgxp_vertex_at(kVertex, 9, out), 1);
    // The fixture's word() fills the perspective part with {1, 2, 3, 4}; this is its last member.
    EXPECT_EQ(out[3], 4.0f);
    EXPECT_EQ(pgxp_vertex_at(kVertex, 10, out), 0);
    // The output pointer may be null when only the verdict is wanted.
    EXPECT_EQ(pgxp_vertex_at(kVertex, 9, nullptr), 1);
}

// pgxp_configure: the environment decides where it speaks, then the mod
// policy, then the settings; culling needs geometry and no netplay.
class Configure : public PgxpTest {
protected:
    void SetUp() override {
        PgxpTest::SetUp();
        clear_env();
    }
    // pgxp_configure also switches texture correction and the geometry cache, so both are turned
    // off here before the base class resets the machine; otherwise they could reach later tests.
    void TearDown() override {
        clear_env();
        gpu_set_texture_correction(0);
        gte_geom_set_enabled(false);
        PgxpTest::TearDown();
    }
    static void clear_env() {
        for (const char* n : kNames) unsetenv(n);
    }
    // The order is shared with the env column of the table and with the four wanted results:
    // geometry, perspective, CPU mode, culling. A new variable must take the same place in all of
    // them.
    static constexpr const char* kNames[4] = {"PSX_GEOMETRY_CORRECTION", "PSX_PERSPECTIVE_TEXTURING",
                                              "PSX_PGXP_CPU_MODE", "PSX_PGXP_CULLING"};
};

TEST_F(Configure, DecisionTable) {
    struct Case {
        const char* what;
        const char* env[4];  // null = unset
        bool policy;         // psx.pgxp active with cpu_mode and culling
        PgxpConfigInput in;
        PgxpConfigResult want;
    } cases[] = {
        {"settings alone", {}, false, {1, 1, 1, 0.5f, 1, 1, 1, 0, 0, 0}, {1, 1, 1, 0}},
        {"nothing asked", {}, false, {}, {0, 0, 0, 0}},
        {"environment overrides", {"0", "1", "", "1"}, false, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0}},
        {"culling without geometry stays off", {nullptr, nullptr, nullptr, "1"}, false, {}, {0, 0, 0, 0}},
        {"culling from the environment", {"1", nullptr, nullptr, "yes"}, false, {}, {1, 0, 0, 1}},
        {"netplay: never culling", {"1", nullptr, nullptr, "1"}, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {1, 1, 1, 0}},
        {"mod policy forces all", {}, true, {}, {1, 1, 1, 1}},
        {"mod only, no policy", {}, false, {1, 1, 1, 0, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 0}},
        {"mod only, environment on", {"1", "1", "1", nullptr}, false, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {1, 1, 1, 0}},
        {"mod only with a policy", {}, true, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {1, 1, 1, 1}},
    };
    for (const auto& k : cases) {
        clear_env();
        // A null entry leaves the variable unset, which is not the same as "0": unset lets the
        // settings decide, while "0" turns off a geometry correction they ask for.
        for (int i = 0; i < 4; ++i)
            if (k.env[i]) setenv(kNames[i], k.env[i], 1);
        // Set anew for each row, because pgxp_configure consumes the policy, as the last check of
        // the loop confirms.
        if (k.policy) pgxp_set_mod_policy(true, true, true);
        PgxpConfigResult r{};
        EXPECT_EQ(pgxp_configure(&r, &k.in, nullptr), &r);
        EXPECT_EQ(r.geometry, k.want.geometry) << k.what;
        EXPECT_EQ(r.perspective, k.want.perspective) << k.what;
        EXPECT_EQ(r.cpu, k.want.cpu) << k.what;
        EXPECT_EQ(r.culling, k.want.culling) << k.what;
        // The result struct alone would not show that anything was switched, so the live state of
        // each module is compared as well.
        EXPECT_EQ(gte_geom_enabled(), k.want.geometry != 0) << k.what;
        EXPECT_EQ(gpu_texture_correction(), static_cast<int>(k.want.perspective)) << k.what;
        EXPECT_EQ(pgxp_cpu_mode(), k.want.cpu != 0) << k.what;
        EXPECT_EQ(pgxp_culling(), k.want.culling != 0) << k.what;
        EXPECT_FALSE(pgxp_mod_policy(nullptr, nullptr)) << k.what << ": the policy is used up";
    }
}

TEST_F(Configure, SwitchesAndReport) {
    setenv("PSX_PGXP_CPU_MODE", "0", 1);
    pgxp_set_mod_policy(true, false, true);
    const PgxpConfigInput in{1, 0, 1, 0.75f, 1, 1, 0, 1, 0, 0};
    PgxpConfigResult r{};
    PgxpConfigReport rep{};
    pgxp_configure(&r, &in, &rep);
    EXPECT_EQ(pgxp_tolerance(), 0.75f);
    EXPECT_FALSE(pgxp_position_fallback()) << "fallback not present: off";
    EXPECT_TRUE(pgxp_preserve_projection());
    EXPECT_TRUE(pgxp_shadow_enabled()) << "geometry correction asks for the shadow";
    const s32 want[12] = {-1, 0, 1, -1, -1, 0, -1, 1, 0, 1, 0, 0};
    // Walks the report as twelve consecutive s32 values from geometry_in on. A field of another
    // type, or one inserted among them, would shift or break every later index.
    const s32* got = &rep.geometry_in;
    for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], want[i]) << "report field " << i;

    // An all-zero input must replace the 0.75 left by the first call with -1, so one configuration
    // does not inherit from the last.
    const PgxpConfigInput none{};
    pgxp_configure(&r, &none, nullptr);
    EXPECT_EQ(pgxp_tolerance(), -1.0f) << "no tolerance configured";
}

TEST_F(Configure, ModPolicyAndTags) {
    EXPECT_FALSE(pgxp_set_mod_policy(false, true, true)) << "nothing without forced";
    // cpu starts as true so that the false read back proves the query writes it even when no
    // policy is in force.
    bool cpu = true, culling = true;
    EXPECT_FALSE(pgxp_mod_policy(&cpu, &culling));
    EXPECT_FALSE(cpu);
    EXPECT_TRUE(pgxp_set_mod_policy(true, false, true));
    pgxp_clear_mod_policy();
    EXPECT_FALSE(pgxp_mod_policy(nullptr, nullptr));

    EXPECT_EQ(pgxp_tag_note(0x80010000), 0x80010000u);
    // The first address is not remembered, so the last tag stays 0. The next one is kept in full,
    // though the call returns it with its low 16 bits cleared.
    EXPECT_EQ(pgxp_tag_last(), 0u);
    EXPECT_EQ(pgxp_tag_note(0x800F0124), 0x800F0000u);
    EXPECT_EQ(pgxp_tag_last(), 0x800F0124u);
    pgxp_tag_note_kind(0x800F0200, 0x574F4C47u);  // "GLOW"
    EXPECT_EQ(pgxp_tag_last(), 0x800F0200u);
    pgxp_tag_note_kind(0x800F0300, 0x45444F43u);  // "CODE"
    // A plain note that comes after a CODE note does not displace it, whereas the CODE note did
    // displace the GLOW one.
    pgxp_tag_note(0x800F0400);
    EXPECT_EQ(pgxp_tag_last(), 0x800F0300u) << "CODE first";
    // The second tag has a slot of its own, so it is stored although a CODE note holds the first.
    pgxp_tag_note2(0x800F0500);
    EXPECT_EQ(pgxp_tag_last2(), 0x800F0500u);
}

}  // namespace
}  // namespace pgxp_test
