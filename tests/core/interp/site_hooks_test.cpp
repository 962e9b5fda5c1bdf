// The title's site hooks on interpreted code: the draw-distance clamp, the
// widescreen code sites asked by the step, and the automatic backdrop
// detection with its cache.
#include "compiled/service_trace.h"
#include "core/interp/site_hooks.h"
#include "core/pgxp/pgxp.h"
#include "core/pgxp/pgxp_hooks.h"
#include "gpu/ws.h"
#include "interp_fixture.h"

#include <string>
#include <vector>

using namespace mips;

namespace {

constexpr u32 kCode = 0x80030000u;  // inside the game image
constexpr u32 T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, T5 = 13, T6 = 14;

constexpr u32 sltiu(u32 rt, u32 rs, u32 imm) { return i_type(0x0B, rs, rt, imm); }
constexpr u32 slti(u32 rt, u32 rs, u32 imm) { return i_type(0x0A, rs, rt, imm); }
constexpr u32 subu(u32 rd, u32 rs, u32 rt) { return r_type(0x23, rs, rt, rd); }
constexpr u32 bltz(u32 rs, s32 words) { return i_type(0x01, rs, 0, static_cast<u32>(words)); }
constexpr u32 lh(u32 rt, u32 base, u32 off) { return i_type(0x21, base, rt, off); }
constexpr u32 sh(u32 rt, u32 base, u32 off) { return i_type(0x29, base, rt, off); }
constexpr u32 mult(u32 rs, u32 rt) { return r_type(0x18, rs, rt, 0); }
constexpr u32 mfhi(u32 rd) { return r_type(0x10, 0, 0, rd); }
constexpr u32 sra(u32 rd, u32 rt, u32 sa) { return r_type(0x03, 0, rt, rd, sa); }

s32 site(u32 address) { return static_cast<s32>(address); }

class SiteHooks : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        gpu_ws_module_reset();
        interp_site_hooks_reset();
    }
    void TearDown() override {
        pgxp_live = 0;
        service_trace_record(false);
        pgxp_module_reset();
        gpu_ws_module_reset();
        interp_site_hooks_reset();
    }
    // Native-wide 16:9 with the cull margin (and so the bias) fixed at px.
    static void widen(int px) {
        gpu_ws_set_display_aspect(16, 9, 0, 0, 2);
        gpu_ws_set_cull_margin_override(px);
    }
    // Runs the one instruction at kCode (a branch with its delay slot).
    u32 run_one(u32 word) {
        put(kCode, {word, NOP});
        return step(kCode);
    }
};

TEST_F(SiteHooks, BeqAtAKeepSiteFallsThroughWithEqualRegisters) {
    widen(16);
    const s32 keep = site(kCode);
    gpu_ws_set_branch_sites(nullptr, 0, nullptr, 0, &keep, 1);
    reg(T0) = reg(T1) = 7;
    EXPECT_EQ(run_one(beq(T0, T1, 8)), kCode + 8);
    gpu_ws_set_branch_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(run_one(beq(T0, T1, 8)), kCode + 4 + 32) << "the plain branch is taken";
}

TEST_F(SiteHooks, SltiuAtARangeSiteComparesWithTheImmediatePlusTwiceTheBias) {
    widen(16);
    ASSERT_EQ(gpu_ws_bias_amount(), 16);
    const s32 range = site(kCode);
    gpu_ws_set_bias_slti_range_sites(nullptr, 0, nullptr, 0, &range, 1);
    struct Case {
        u32 rs, want;
    };
    for (const Case c : {Case{100, 1}, Case{131, 1}, Case{132, 0}, Case{0xFFFFFFFFu, 0}}) {
        reg(T0) = c.rs;
        run_one(sltiu(T1, T0, 100));
        EXPECT_EQ(reg(T1), c.want) << c.rs;
    }
}

TEST_F(SiteHooks, AluHookReceivesTheValueFinallyWritten) {
    widen(16);
    const s32 range = site(kCode);
    gpu_ws_set_bias_slti_range_sites(nullptr, 0, nullptr, 0, &range, 1);
    ASSERT_TRUE(pgxp_alloc_shadow(1));
    pgxp_live = 1;
    service_trace_record(true);
    reg(T0) = 120;  // plainly not below 100; below 132 at the site
    run_one(sltiu(T1, T0, 100));
    pgxp_live = 0;
    std::vector<ServiceCall> alu;
    for (const ServiceCall& c : service_trace_calls())
        if (c.name == "pgxp_on_alu") alu.push_back(c);
    ASSERT_EQ(alu.size(), 1u);
    EXPECT_EQ(alu[0].arg[1], 1u);
    EXPECT_EQ(reg(T1), 1u);
    // The shadow's register record holds the same value.
    bool current = false;
    u32 value = 0;
    u16 flags = 0, z = 0;
    s32 x = 0, y = 0;
    ASSERT_TRUE(pgxp_shadow_peek(1, T1, &current, &value, &flags, &x, &y, &z));
    EXPECT_EQ(value, 1u);
}

TEST_F(SiteHooks, WithWideningOffEveryHookGivesThePlainResult) {
    // Every site list names kCode; mode 0 leaves no margin and no bias.
    const s32 at = site(kCode);
    gpu_ws_set_bias_slti_range_sites(&at, 1, &at, 1, &at, 1);
    gpu_ws_set_negsub_sites(&at, 1);
    gpu_ws_set_branch_sites(&at, 1, &at, 1, &at, 1);
    gpu_ws_set_xclip_load_sites(&at, 1);
    gpu_ws_set_backdrop_x_sites(&at, 1);
    gpu_ws_set_clip_edge_x_load_sites(&at, 1, 320);
    ASSERT_EQ(gpu_ws_mode(), 0);
    ASSERT_NE(interp_site_flags & SITE_FLAG_WIDESCREEN, 0);
    struct Case {
        const char* name;
        u32 word, t0, reg, want;
    };
    const Case cases[] = {
        {"addiu", addiu(T1, T0, 5), 10, T1, 15},
        {"slti", slti(T1, T0, 320), 330, T1, 0},
        {"sltiu", sltiu(T1, T0, 100), 120, T1, 0},
        {"subu", subu(T1, 0, T0), 7, T1, 0xFFFFFFF9u},
        {"lh", lh(T1, T0, 0), 0x80040000u, T1, 0xFFFF8123u},
        {"lw", lw(T1, T0, 0), 0x80040000u, T1, 0x12348123u},
    };
    for (const Case& c : cases) {
        const u32 data = 0x12348123u;
        put(0x80040000u, {data});
        reg(T0) = c.t0;
        reg(T1) = 0xDEAD;
        run_one(c.word);
        EXPECT_EQ(reg(c.reg), c.want) << c.name;
    }
    reg(T0) = static_cast<u32>(-1);
    EXPECT_EQ(run_one(bltz(T0, 8)), kCode + 36) << "bltz";
    reg(T0) = 0x80040000u;
    reg(T1) = 0x1FF;
    run_one(sh(T1, T0, 0));
    EXPECT_EQ(word_at(0x80040000u) & 0xFFFFu, 0x1FFu) << "sh";
}

TEST_F(SiteHooks, ClampTableKeepsTheFirst256AndSaysSoOnce) {
    std::vector<DrawClampSite> sites;
    for (u32 i = 0; i < 300; ++i) sites.push_back({0x80031000u - 4 * i, addu(T1, T0, 0), T0, 100});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(interp_set_draw_clamp_sites(sites.data(), 300), 256);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kelvane: [[draw_distance.clamp]] lists 300 sites; keeping the first 256\n");
    EXPECT_EQ(interp_draw_clamp_count(), 256);
    // Sorted by physical address; the 256 kept are the first given.
    EXPECT_NE(interp_find_draw_clamp(0x00031000u, addu(T1, T0, 0)), nullptr);
    EXPECT_NE(interp_find_draw_clamp(0x80031000u - 4 * 255, addu(T1, T0, 0)), nullptr);
    EXPECT_EQ(interp_find_draw_clamp(0x80031000u - 4 * 256, addu(T1, T0, 0)), nullptr);
    EXPECT_EQ(interp_set_draw_clamp_sites(nullptr, 5), 0);
    EXPECT_EQ(interp_set_draw_clamp_sites(sites.data(), -1), 0);
}

TEST_F(SiteHooks, ClampCapsTheRegisterBeforeTheInstruction) {
    const u32 word = addu(T1, T0, 0);
    const DrawClampSite s{kCode, word, T0 | 0x20u, 100};  // the register is taken as its low 5 bits
    interp_set_draw_clamp_sites(&s, 1);
    interp_set_draw_clamp_enabled(1);
    struct Case {
        u32 word, before, after;
    };
    for (const Case c : {Case{word, 250, 100}, Case{word, static_cast<u32>(-5), static_cast<u32>(-5)},
                         Case{addu(T1, T0, T0), 250, 250}}) {
        reg(T0) = c.before;
        run_one(c.word);
        EXPECT_EQ(reg(T0), c.after) << std::hex << c.word << " " << c.before;
    }
    interp_set_draw_clamp_enabled(0);
    reg(T0) = 250;
    run_one(word);
    EXPECT_EQ(reg(T0), 250u) << "disabled";
}

// lui t0, 0x1F80; lh t1, 0x176(t0); lui t2, 0x6666; ori t2, 0x6667;
// mult t2, t1; mfhi t3; sra t4, t3, 5; then the two sites: B adds 10, A -6.
class Backdrop : public SiteHooks {
protected:
    static constexpr u32 kSiteB = kCode + 4 * 7;
    static constexpr u32 kSiteA = kCode + 4 * 8;
    void SetUp() override {
        SiteHooks::SetUp();
        put(kCode, {lui(T0, 0x1F80), lh(T1, T0, 0x176), lui(T2, 0x6666), ori(T2, T2, 0x6667), mult(T2, T1),
                    mfhi(T3), sra(T4, T3, 5), addiu(T5, T4, 10), addiu(T6, T4, static_cast<u32>(-6)), NOP});
        widen(16);
        gpu_ws_set_full_2d(true);  // widening holds for every scene
        gpu_ws_set_clip_edge_mode(true);
        gpu_ws_set_auto_screen(false, true);
        ASSERT_TRUE(gpu_ws_auto_backdrop_on());
    }
    static u32 events() {
        char text[256];
        gpu_ws_backdrop_ring_json(text, sizeof text);
        return static_cast<u32>(std::strtoul(std::string(text).substr(6).c_str(), nullptr, 10));
    }
};

TEST_F(Backdrop, BothSitesAreFoundAndAdjusted) {
    reg(T4) = 100;
    const s32 wide = gpu_ws_adjust_clip_x_ex(110, 1, 16, false);
    const s32 narrow = gpu_ws_adjust_clip_x_ex(94, 0, 16, false);
    ASSERT_GT(wide, 110);
    ASSERT_LT(narrow, 94);
    step(kSiteB);
    EXPECT_EQ(reg(T5), static_cast<u32>(wide));
    EXPECT_EQ(events(), 1u);
    step(kSiteA);
    EXPECT_EQ(reg(T6), static_cast<u32>(narrow));
    EXPECT_EQ(events(), 2u);
    step(kCode + 4 * 9);  // not a site
    EXPECT_EQ(events(), 2u);
}

TEST_F(Backdrop, AKernelStoreThatDirtiesAPageRecomputesTheClassification) {
    reg(T4) = 100;
    const u32 plain = 110;
    step(kSiteB);
    ASSERT_NE(reg(T5), plain);
    // Break the constant behind the cache's back: the cached kind still holds.
    put(kCode + 12, {ori(T2, T2, 0x6668)});
    step(kSiteB);
    EXPECT_NE(reg(T5), plain);
    // A store that newly dirties a kernel-area page bumps the generation.
    mem_write32(0x80008000u, 1);
    step(kSiteB);
    EXPECT_EQ(reg(T5), plain);
}

TEST_F(Backdrop, EqualSiteValuesMakeNoPair) {
    // Both sites with the same value: no pair, no site.
    put(kSiteA, {addiu(T6, T4, 10)});
    reg(T4) = 100;
    step(kSiteB);
    EXPECT_EQ(reg(T5), 110u);
    EXPECT_EQ(events(), 0u);
}

}  // namespace
