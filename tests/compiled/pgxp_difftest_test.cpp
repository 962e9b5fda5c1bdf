// The precision shadow follows the differential test program's projected
// screen words (difftest_pgxp.S) alike in compiled game code and in the
// interpreter: the same records, the same counters, and every packet vertex
// resolves to the precise position the perspective transform computes. A
// render-pass transaction around a second run leaves the shadows and the
// screen-position cache as they were.
#include "game_machine_support.h"

#include "core/gte/gte.h"
#include "core/memory/bus.h"
#include "core/gte/gte_geom.h"
#include "core/gte/gte_neighbours.h"
#include "core/pgxp/pgxp.h"
#include "core/pgxp/pgxp_hooks.h"

#include "difftest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr u32 kWords = DIFFTEST_PGXP_WORDS;
constexpr u32 kBase = DIFFTEST_PGXP_ADDR;

// The transform's inputs, as difftest_pgxp.S sets them.
constexpr s64 kRt[3][3] = {{0x0F00, 0x0100, 0x0200}, {-0x0100, 0x0F80, 0x0080}, {-0x0200, -0x0080, 0x0F00}};
constexpr s64 kTr[3] = {10, -20, 600};
constexpr s64 kOfx = 160 << 16, kOfy = 120 << 16, kH = 300;
constexpr s64 kV[3][3] = {{-50, 30, 40}, {80, -25, -30}, {15, 70, 10}};

// The documented GTE division: H / SZ3 as 16.16 through the UNR table.
s64 divide(s64 h, s64 sz3) {
    if (h >= 2 * sz3) return 0x1FFFF;
    int z = 0;
    while (((sz3 << z) & 0x8000) == 0) ++z;
    const s64 n = h << z;
    s64 d = sz3 << z;
    const s64 i = (d - 0x7FC0) >> 7;
    const s64 table = std::max<s64>(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101);
    const s64 u = table + 0x101;
    d = (0x2000080 - d * u) >> 8;
    d = (0x80 + d * u) >> 8;
    return std::min<s64>(0x1FFFF, (n * d + 0x8000) >> 16);
}

// The 16.16 screen position of vertex k: camera space, IR1 and IR2 (sf),
// SZ3, the division, the offsets.
std::array<s32, 2> screen_position(int k) {
    s64 s[3];
    for (int r = 0; r < 3; ++r)
        s[r] = kTr[r] * 0x1000 + kRt[r][0] * kV[k][0] + kRt[r][1] * kV[k][1] + kRt[r][2] * kV[k][2];
    auto ir = [](s64 v) { return std::clamp<s64>(v >> 12, -0x8000, 0x7FFF); };
    const s64 sz3 = std::clamp<s64>(s[2] >> 12, 0, 0xFFFF);
    const s64 q = divide(kH, sz3);
    return {static_cast<s32>(ir(s[0]) * q + kOfx), static_cast<s32>(ir(s[1]) * q + kOfy)};
}

s32 sext11(u32 v) { return static_cast<s32>(v << 21) >> 21; }

struct ShadowState {
    std::vector<PgxpShadowRecord> words;
    std::vector<std::array<s32, 6>> regs;  // current, value, flags, x, y, z of GPRs and GTE data
    PgxpStats stats{};
    u32 generation = 0;
};

ShadowState shadow_state() {
    ShadowState st;
    for (u32 i = 0; i < kWords; ++i) st.words.push_back(*pgxp_shadow_lookup(kBase + 4 * i));
    for (int kind : {1, 2}) {
        for (u32 r = 0; r < (kind == 1 ? 34u : 32u); ++r) {
            bool current = false;
            u32 value = 0;
            u16 flags = 0, z = 0;
            s32 x = 0, y = 0;
            pgxp_shadow_peek(kind, r, &current, &value, &flags, &x, &y, &z);
            st.regs.push_back({current, static_cast<s32>(value), flags, x, y, z});
        }
    }
    pgxp_stats_copy(&st.stats);
    st.generation = pgxp_generation();
    return st;
}

class PgxpDifftest : public GameMachine {
protected:
    void TearDown() override {
        pgxp_fail_undo_growth(false);
        gte_reset();
        pgxp_module_reset();
        GameMachine::TearDown();
    }
    // A run with the shadow live and CPU mode on.
    GameRunResult run_tracked(bool compiled) {
        reset();
        gte_reset();
        pgxp_module_reset();
        load(compiled);
        EXPECT_TRUE(pgxp_alloc_shadow(1));
        pgxp_set_cpu_mode(true);
        pgxp_set_tolerance(-1.0f);  // as start-up leaves it without a configured tolerance
        return run();
    }
    static u32 ram_word(const GameRunResult& r, u32 i) {
        u32 w;
        std::memcpy(&w, r.ram.data() + ((kBase & 0x1FFFFFu) + 4 * i), 4);
        return w;
    }
    static u32 live_word(u32 i) {
        u32 w;
        std::memcpy(&w, mem_ram_base() + ((kBase & 0x1FFFFFu) + 4 * i), 4);
        return w;
    }
};

TEST_F(PgxpDifftest, CompiledAndInterpretedShadowsEndAlike) {
    const GameRunResult interp = run_tracked(false);
    ASSERT_TRUE(interp.returned);
    const ShadowState a = shadow_state();
    const GameRunResult compiled = run_tracked(true);
    ASSERT_TRUE(compiled.returned);
    const ShadowState b = shadow_state();
    EXPECT_LT(compiled.interpreted * 20, interp.interpreted) << "the compiled run ran compiled code";

    for (u32 i = 0; i < kWords; ++i) {
        EXPECT_EQ(ram_word(interp, i), ram_word(compiled, i)) << "word " << i;
        EXPECT_EQ(std::memcmp(&a.words[i], &b.words[i], sizeof a.words[i]), 0) << "record of word " << i;
    }
    EXPECT_EQ(a.regs, b.regs) << "register shadows";
    EXPECT_EQ(std::memcmp(&a.stats, &b.stats, sizeof a.stats), 0) << "counters";
    EXPECT_EQ(a.stats.produced, 3u) << "one RTPT";
    EXPECT_EQ(a.stats.swc2_stores, 4u) << "the packet's three and dt_gte's";

    // Every packet vertex resolves to the transform's precise position.
    struct Vertex {
        u32 word;
        int vertex;
        const char* how;
    } vertices[] = {{1, 0, "SWC2"}, {2, 1, "SWC2"}, {3, 2, "SWC2"},          {5, 0, "LW/SW"},
                    {6, 1, "ADDIU"}, {7, 2, "ANDI/SRA/SLL/OR"}, {9, 0, "LH/SH"}};
    for (const auto& v : vertices) {
        const u32 w = ram_word(compiled, v.word);
        const std::array<s32, 2> want = screen_position(v.vertex);
        ASSERT_EQ(static_cast<s32>(w & 0xFFFF), want[0] >> 16) << v.how;
        s32 x = 0, y = 0;
        u16 z = 0;
        EXPECT_EQ(pgxp_resolve_vertex(kBase + 4 * v.word, w, sext11(w), sext11(w >> 16), &x, &y, &z), 2)
            << "word " << v.word << " (" << v.how << ")";
        EXPECT_EQ(x, want[0]) << v.how;
        EXPECT_EQ(y, want[1]) << v.how;
    }
    EXPECT_NE(screen_position(0)[0] & 0xFFFF, 0) << "the positions have fractions to lose";

    // The MVMVA of V0's screen word: IR1's precise value went through MFC2 and
    // a halfword store. Row 1 of the rotation over the precise vector:
    const double x0 = screen_position(0)[0] / 65536.0, y0 = screen_position(0)[1] / 65536.0;
    const double ir1 = ((0.0 + 3840.0 * x0) + 256.0 * y0 + 512.0 * 0.0) / 4096.0;
    const PgxpShadowRecord& half = b.words[13];
    EXPECT_TRUE(half.flags & PGXP_X_VALID);
    EXPECT_EQ(half.x, static_cast<s32>(std::floor(ir1 * 65536.0)));
}

TEST_F(PgxpDifftest, RenderPassTransactionLeavesTheShadowsAsTheyWere) {
    run_tracked(false);
    gte_geom_set_enabled(true);
    pgxp_set_position_fallback(true);
    // The cache and the shadow start a new generation with a few planted
    // values; the pass then projects and stores over them.
    gte_geom_bump_generation();
    pgxp_reset_shadow();
    std::vector<u32> keys;
    for (u32 i : {1u, 2u, 3u}) keys.push_back(live_word(i));
    gte_geom_store(keys[0], 0x12345, 0x6789A);
    PgxpShadowRecord* planted = pgxp_shadow_slot(kBase + 4);
    *planted = PgxpShadowRecord{7, 8, 9, 3, 0xABCD, pgxp_generation(), {1, 2, 3, 4}};
    const ShadowState before = shadow_state();
    const u32 cache_generation = gte_geom_generation();

    gte_geom_checkpoint();
    load(false);
    const GameRunResult pass = run();
    ASSERT_TRUE(pass.returned);
    s32 x = 0, y = 0;
    EXPECT_TRUE(gte_geom_peek(keys[1], &x, &y)) << "the pass recorded positions";
    gte_geom_rollback();

    const ShadowState after = shadow_state();
    EXPECT_EQ(after.generation, before.generation);
    for (u32 i = 0; i < kWords; ++i)
        EXPECT_EQ(std::memcmp(&after.words[i], &before.words[i], sizeof after.words[i]), 0) << "record of word " << i;
    EXPECT_EQ(after.regs, before.regs);
    EXPECT_EQ(gte_geom_generation(), cache_generation);
    ASSERT_TRUE(gte_geom_peek(keys[0], &x, &y));
    EXPECT_EQ(x, 0x12345);
    EXPECT_EQ(y, 0x6789A);
    EXPECT_FALSE(gte_geom_peek(keys[1], &x, &y));
    EXPECT_FALSE(gte_geom_peek(keys[2], &x, &y));
    // Counters and rings keep what the pass recorded.
    EXPECT_EQ(after.stats.produced, before.stats.produced + 3);
    EXPECT_EQ(after.stats.swc2_stores, before.stats.swc2_stores + 4);

    // A pass whose undo log cannot grow: everything is invalidated instead.
    pgxp_fail_undo_growth(true);
    gte_geom_checkpoint();
    load(false);
    ASSERT_TRUE(run().returned);
    gte_geom_rollback();
    EXPECT_EQ(gte_geom_generation(), cache_generation + 1);
    EXPECT_NE(pgxp_generation(), before.generation);
    EXPECT_FALSE(gte_geom_peek(keys[0], &x, &y));
    EXPECT_FALSE(pgxp_shadow_lookup(kBase + 4)->generation == pgxp_generation()) << "the planted record is stale";
}

}  // namespace
