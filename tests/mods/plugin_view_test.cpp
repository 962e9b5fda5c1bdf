// Own-view mode: direct reads pick the addressed part of the aligned word and
// read unmapped memory as 0, writes of own-view code vanish, outside it every
// accessor is the bus; pre callbacks of local-view plug-ins run on a shadow
// context; and which plan features qualify for own-view mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory/bus.h"
#include "mods/mod_interp.h"
#include "mods/mod_view.h"
#include "mods/plugin_api.h"
#include "session_support.h"

using namespace KelvaneV4;

namespace modtest::plugin_view_test {
namespace {

constexpr u32 kWordAt = 0x80001000;

u32 g_shadow_read = 0;
bool g_shadow = false;
int g_replace_calls = 0;
// Starts at a value the tests do not expect from a skip request, so a 0 afterwards proves that the
// callback ran and was refused.
int g_skip = -1;

// Writes and then reads the same word through its own context, so the old word coming back shows
// that the write was dropped. The value put in r2 lets the test check that registers are a copy as
// well.
void shadow_pre(CpuContext* ctx, u32) {
    // The shadow context is recognised by its read function, which differs from that of the bus
    // context.
    g_shadow = ctx->mem.read32 == mod_shadow_read32;
    ctx->mem.write32(kWordAt, 0xDEADBEEF);
    g_shadow_read = ctx->mem.read32(kWordAt);
    g_skip = mod_hook_skip_original(ctx);
    ctx->gpr[2] = 99;
}
// Returns the new count, 1 on the first call, so it would claim the function if it ever ran.
int count_replace(CpuContext*, u32) { return ++g_replace_calls; }

class OwnView : public ModPluginTest {
protected:
    void SetUp() override {
        ModPluginTest::SetUp();
        // Four different bytes, so a read from the wrong position shows. In little-endian order
        // 0x44 is at offset 0 and 0x11 at offset 3.
        mem_host_write32(kWordAt, 0x11223344);
    }
    // Sets the state of a running own-view callback by hand, without a plan or a hook: the mode is
    // on and the callback depth is 1.
    void enter_own_view_callback() {
        session().own_view = true;
        session().own_view_depth = 1;
    }
};

TEST_F(OwnView, DirectReadsTakeThePartOfTheAlignedWord) {
    enter_own_view_callback();
    EXPECT_EQ(mod_own_view_only(), 1);
    struct Case {
        u32 address;
        u32 (*read)(u32);
        u32 value;
    };
    // A 16-bit read at offset 2 takes the upper half, 0x1122, and a byte read at offset 1 gives
    // 0x33. The 16-bit read at offset 3 ignores the lowest address bit and again gives 0x1122.
    for (const Case& c : {Case{kWordAt, mod_view_read32, 0x11223344}, Case{kWordAt + 2, mod_view_read16, 0x1122},
                          Case{kWordAt, mod_view_read16, 0x3344}, Case{kWordAt + 3, mod_view_read8, 0x11},
                          Case{kWordAt + 1, mod_view_read8, 0x33}, Case{kWordAt + 3, mod_shadow_read16, 0x1122},
                          Case{0x1F000000, mod_view_read32, 0}, Case{0x9F801000, mod_view_read8, 0}})
        EXPECT_EQ(c.read(c.address), c.value) << std::hex << c.address;
    mod_view_write32(kWordAt, 1);
    mod_view_write8(kWordAt, 1);
    mod_view_write32_code(kWordAt, 1);
    EXPECT_EQ(mem_read32(kWordAt), 0x11223344u) << "own-view writes vanish";
    // Allocation and host writes into guest RAM are refused as well, and both report it with 0.
    EXPECT_EQ(mod_alloc_ext(64, 4), 0u);
    EXPECT_EQ(host_ram_write(kWordAt, reinterpret_cast<const u8*>("abcd"), 4), 0);
}

TEST_F(OwnView, OutsideOwnViewTheAccessorsAreTheBus) {
    EXPECT_EQ(mod_view_read16(kWordAt + 2), mem_read16(kWordAt + 2));
    EXPECT_EQ(mod_view_read8(kWordAt + 3), 0x11u);
    mod_view_write16(kWordAt, 0xBEEF);
    // The 16-bit write replaced the lower half alone: 0x11223344 became 0x1122BEEF.
    EXPECT_EQ(mem_read32(kWordAt), 0x1122BEEFu);
    // Own-view mode alone drops writes only of local-view plug-ins' code.
    session().own_view = true;
    mod_view_write8(kWordAt + 3, 0x55);
    EXPECT_EQ(mem_read32(kWordAt), 0x5522BEEFu);
    ModPlanPlugin local = plan_plugin("viewtest.local");
    local.netplay_local_view = true;
    {
        // Makes the local-view plug-in current until the closing brace. Without suppression the
        // write inside would give 0x6622BEEF.
        ModHookContextScope scope(&local, nullptr);
        EXPECT_TRUE(mod_view_writes_suppressed());
        mod_view_write8(kWordAt + 3, 0x66);
    }
    EXPECT_EQ(mem_read32(kWordAt), 0x5522BEEFu);
}

TEST_F(OwnView, LocalViewPreCallbacksSeeAShadowContextAndReplacementsNeverRun) {
    own("viewtest.local");
    own("viewtest.plain");
    ASSERT_TRUE(mod_plugin_add_entry_pre_hook("viewtest.local", 0x80012340, shadow_pre));
    // A replacement at the same address, from a plug-in without the local-view flag. It would be
    // next in the walk, so its zero count shows that own-view mode passes it over.
    ASSERT_TRUE(mod_plugin_add_entry_replace_hook("viewtest.plain", 0x80012340, count_replace));
    ModPlan plan = empty_plan();
    plan.plugins.push_back(plan_plugin("viewtest.local"));
    plan.plugins.back().netplay_local_view = true;
    plan.plugins.push_back(plan_plugin("viewtest.plain"));
    activate(plan);
    session().own_view = true;
    g_replace_calls = 0;
    CpuContext ctx = bus_context();
    ctx.gpr[31] = 0x80011110;
    ctx.pc = 0x80012340;
    // The result 0 and the unchanged pc mean that the original function still runs.
    EXPECT_EQ(mod_function_entry_hook(&ctx, 0x80012340), 0);
    EXPECT_TRUE(g_shadow);
    EXPECT_EQ(g_shadow_read, 0x11223344u) << "the shadow context's write vanished";
    EXPECT_EQ(g_skip, 0) << "own-view callbacks cannot skip the function";
    EXPECT_EQ(g_replace_calls, 0);
    EXPECT_EQ(ctx.gpr[2], 0u) << "the real context is untouched";
    EXPECT_EQ(ctx.pc, 0x80012340u);
    EXPECT_EQ(session().own_view_depth, 0);
}

TEST(OwnViewFeatures, OnlyFeaturesWhosePlugInsAllHaveARoleAndThatChangeNothingQualify) {
    ModPlan plan;
    // The plug-ins all share the id "x"; package and feature are what group them here.
    const auto plugin = [&](const std::string& package, const std::string& feature, bool role) {
        ModPlanPlugin p = plan_plugin("x", package, feature);
        p.netplay_input = role;
        plan.plugins.push_back(p);
    };
    plugin("view", "hud", true);
    plugin("view", "mixed", true);
    plugin("view", "mixed", false);  // one plug-in without a role
    plugin("view", "writes", true);
    plugin("derived", "look", true);
    plugin("overlay", "tex", true);
    ModPlanWrite w;
    w.package_id = "view";
    w.feature_id = "writes";
    plan.writes.push_back(w);
    ModPlanDerivedDisc d;
    d.package_id = "derived";
    // The derived disc names no feature, so it counts against its whole package. Writes and
    // overlays name a feature: "view/writes" drops out while "view/hud" in the same package stays.
    plan.derived_discs.push_back(d);
    ModPlanOverlay o;
    o.package_id = "overlay";
    o.feature_id = "tex";
    plan.overlays.push_back(o);
    EXPECT_EQ(mod_plan_own_view_features(plan), std::vector<std::string>{"view/hud"});
}

}  // namespace
}  // namespace modtest::plugin_view_test
