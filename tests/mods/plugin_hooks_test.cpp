// Plug-in activation, per-frame callbacks and the guest hooks: table order
// across plug-ins, the 29-bit address match, skip requests and replacement,
// instruction rows checked against memory, game-filter hooks and the
// environment switch that lets them run offline, and the hook context seen by
// callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../shell/scoped_env.h"
#include "core/memory/bus.h"
#include "mods/mod_hooks.h"
#include "mods/mod_interp.h"
#include "mods/plugin_api.h"
#include "session_support.h"

using namespace KelvaneV4;

namespace modtest::plugin_hooks_test {
namespace {

// SetUp stores this in r31, the return-address register. A skip, a replacement and an address hook
// must all leave pc here, so comparing pc with it tells a finished call from one that still has to
// run.
constexpr u32 kRa = 0x80011110;
// Callbacks append in the order they run, so comparing the whole vector checks both which ones ran
// and their order. Tests that call a hook more than once clear it in between.
std::vector<std::string> g_log;
// The context pre_skip names in its request; null stands for the context the callback was given.
CpuContext* g_skip_with = nullptr;
// This and g_seen_active are captured inside a callback, because both states are gone again once
// the hook or activation returns.
const ModPlanPlugin* g_seen_plugin = nullptr;
bool g_seen_active = false;

void note(const std::string& what) { g_log.push_back(what); }

// Logs the top four address bits, which shows that the callback gets the address the caller passed
// and not the registered one: the row for 0x80012340 called with 0xA0012340 logs "a@10".
void pre_a(CpuContext*, u32 address) { note("a@" + std::to_string(address >> 28)); }
void pre_b(CpuContext*, u32) { note("b"); }
void pre_b2(CpuContext*, u32) { note("b2"); }
// Samples mod_hook_active() after the request, while the callback is still running; the test then
// expects false as soon as the hook has returned.
void pre_skip(CpuContext* ctx, u32) {
    note(mod_hook_skip_original(g_skip_with ? g_skip_with : ctx) ? "skip ok" : "skip refused");
    g_seen_active = mod_hook_active();
}
// A nonzero result claims the function and ends the row walk; 0, as in replace_no, passes it to
// the next row.
int replace_yes(CpuContext*, u32) {
    note("replace yes");
    return 1;
}
int replace_no(CpuContext*, u32) {
    note("replace no");
    return 0;
}
void activate_a() {
    note("activate a");
    g_seen_plugin = mod_current_plugin();
}
void frame_a() { note("frame a"); }
void frame_b() { note("frame b"); }
void address_a(CpuContext*, u32) { note("address a"); }
void instruction_a(CpuContext* ctx, u32) {
    note("instruction a");
    ctx->gpr[0] = 5;  // a careless callback; the hook puts r0 back
}
void filter_pre(CpuContext*, u32) { note("filter pre"); }
int filter_replace(CpuContext*, u32) {
    note("filter replace");
    return 1;
}

class PluginHooks : public ModPluginTest {
protected:
    void SetUp() override {
        ModPluginTest::SetUp();
        g_log.clear();
        g_skip_with = nullptr;
        g_seen_plugin = nullptr;
        g_seen_active = false;
        ctx_ = bus_context();
        ctx_.gpr[31] = kRa;
        // Differs from kRa and from the hooked addresses, so a test can see that a hook left pc
        // alone.
        ctx_.pc = 0x80010000;
        for (const char* id : {"hooktest.a", "hooktest.b"}) own(id);
    }
    // The order of the ids is the plan order, which a test may choose differently from the order
    // of registration.
    ModPlan plan_of(std::vector<std::string> ids) {
        ModPlan plan = empty_plan();
        for (const std::string& id : ids) plan.plugins.push_back(plan_plugin(id));
        return plan;
    }
    CpuContext ctx_{};
};

TEST_F(PluginHooks, EntryRowsRunInPlanOrderThenRegistrationOrderAndMatch29Bits) {
    ASSERT_TRUE(mod_plugin_add_entry_pre_hook("hooktest.a", 0x80012340, pre_a));
    // Registered through KUSEG, yet it has to match a call to 0x80012340: both have the low 29
    // bits 0x00012340.
    ASSERT_TRUE(mod_plugin_add_entry_pre_hook("hooktest.b", 0x00012340, pre_b));
    ASSERT_TRUE(mod_plugin_add_entry_pre_hook("hooktest.b", 0x80022340, pre_b2));
    // The plan names hooktest.b first although hooktest.a registered first, so "b" ahead of "a" in
    // the log can come from plan order alone.
    activate(plan_of({"hooktest.b", "hooktest.a"}));
    EXPECT_EQ(mod_hooks_active, 1);
    // KSEG0 registrations are found through KUSEG and KSEG1 alike.
    for (const u32 segment : {0x00000000u, 0x80000000u, 0xA0000000u}) {
        g_log.clear();
        EXPECT_EQ(mod_function_entry_hook(&ctx_, segment | 0x12340), 0);
        EXPECT_EQ(g_log, (std::vector<std::string>{"b", "a@" + std::to_string(segment >> 28)})) << segment;
    }
    EXPECT_EQ(ctx_.pc, 0x80010000u) << "a pre callback that does not skip leaves pc";
    EXPECT_FALSE(mod_hook_active());
    g_log.clear();
    // One word past the hooked address: no row matches, so the hook reports 0 and the original
    // function runs.
    EXPECT_EQ(mod_function_entry_hook(&ctx_, 0x12344), 0);
    EXPECT_TRUE(g_log.empty());
}

TEST_F(PluginHooks, SkipRequestsAndReplacementsEndTheRowWalk) {
    struct Case {
        const char* name;
        bool other_context;
        std::vector<std::string> log;
        int replaced;
    };
    // Row 1: pre_skip (hooktest.a); row 2: replace_yes (hooktest.b).
    ASSERT_TRUE(mod_plugin_add_entry_pre_hook("hooktest.a", 0x80012340, pre_skip));
    ASSERT_TRUE(mod_plugin_add_entry_replace_hook("hooktest.b", 0x80012340, replace_yes));
    activate(plan_of({"hooktest.a", "hooktest.b"}));
    // A usable context, but not the one the running callback was called with, so a skip request
    // for it must be refused.
    CpuContext other = bus_context();
    // Both cases return 1 and end at kRa, so the log is what separates them. An accepted skip ends
    // the walk before row 2; a refused one lets replace_yes claim the function.
    for (const Case& c : {Case{"own context skips", false, {"skip ok"}, 1},
                          Case{"other context refused", true, {"skip refused", "replace yes"}, 1}}) {
        g_log.clear();
        g_skip_with = c.other_context ? &other : nullptr;
        // Set again in each round, since the kRa left by the first case would otherwise satisfy
        // the pc check of the second.
        ctx_.pc = 0x80012340;
        EXPECT_EQ(mod_function_entry_hook(&ctx_, 0x80012340), c.replaced) << c.name;
        EXPECT_EQ(g_log, c.log) << c.name;
        EXPECT_EQ(ctx_.pc, kRa) << c.name;
        EXPECT_TRUE(g_seen_active) << c.name << ": the depth counts the running callback";
        EXPECT_FALSE(mod_hook_active()) << c.name;
        EXPECT_EQ(mod_current_plugin(), nullptr) << c.name;
    }
    // Outside callbacks nobody can ask to skip.
    EXPECT_EQ(mod_hook_skip_original(&ctx_), 0);
}

TEST_F(PluginHooks, AReplaceThatDeclinesLetsTheNextRowRunAndTheFirstReplacerStopsTheRest) {
    ASSERT_TRUE(mod_plugin_add_entry_replace_hook("hooktest.a", 0x80012340, replace_no));
    ASSERT_TRUE(mod_plugin_add_entry_replace_hook("hooktest.b", 0x80012340, replace_yes));
    // At this address hooktest.b registers first and would decline, but the plan puts hooktest.a
    // first. Its replace_yes therefore claims the function, and "replace no" must not show up in
    // the log.
    ASSERT_TRUE(mod_plugin_add_entry_replace_hook("hooktest.b", 0x80012350, replace_no));
    ASSERT_TRUE(mod_plugin_add_entry_replace_hook("hooktest.a", 0x80012350, replace_yes));
    activate(plan_of({"hooktest.a", "hooktest.b"}));
    EXPECT_EQ(mod_function_entry_hook(&ctx_, 0x80012340), 1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"replace no", "replace yes"}));
    g_log.clear();
    EXPECT_EQ(mod_function_entry_hook(&ctx_, 0x80012350), 1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"replace yes"})) << "hooktest.b's row is not run";
}

TEST_F(PluginHooks, InstructionRowsRunOnlyWhileMemoryHoldsTheirWord) {
    constexpr u32 kWord = 0x24020007;  // addiu v0, zero, 7
    mem_host_write32(0x80012000, kWord);
    // Registered through KSEG1 while the word is written and executed through KSEG0; the row
    // matches by physical address.
    ASSERT_TRUE(mod_plugin_add_instruction_hook("hooktest.a", 0xA0012000, kWord, instruction_a));
    activate(plan_of({"hooktest.a"}));
    mod_instruction_hook(&ctx_, 0x80012000, kWord);
    EXPECT_EQ(g_log, std::vector<std::string>{"instruction a"});
    // r0 reads as zero on MIPS. The callback stored 5 there, which later guest instructions would
    // use as a wrong zero if the hook did not restore it.
    EXPECT_EQ(ctx_.gpr[0], 0u);
    g_log.clear();
    // The game rewrote its code: the interpreter's word and memory differ from the row.
    mem_host_write32(0x80012000, kWord + 1);
    // The two calls fail on different comparisons. Here the word passed in differs from the row;
    // in the next call the passed word equals the row, but memory holds kWord + 1.
    mod_instruction_hook(&ctx_, 0x80012000, kWord + 1);
    mod_instruction_hook(&ctx_, 0x80012000, kWord);
    EXPECT_TRUE(g_log.empty());
}

TEST_F(PluginHooks, AddressHooksReturnToTheCaller) {
    ASSERT_TRUE(mod_plugin_add_address_hook("hooktest.a", 0x8F000100, address_a));
    activate(plan_of({"hooktest.a"}));
    // 0xAF000100 and the registered 0x8F000100 share the physical address 0x0F000100. The result 1
    // says the call was handled, and pc has moved to the return address.
    EXPECT_EQ(mod_guest_address_hook(&ctx_, 0xAF000100), 1);
    EXPECT_EQ(g_log, std::vector<std::string>{"address a"});
    EXPECT_EQ(ctx_.pc, kRa);
    EXPECT_EQ(mod_guest_address_hook(&ctx_, 0x8F000104), 0);
    // The low 29 bits are again 0x0F000100, so the mask alone would find the row; the segment has
    // to be checked as well.
    EXPECT_EQ(mod_guest_address_hook(&ctx_, 0xCF000100), 0) << "above KSEG1";
    EXPECT_EQ(mod_guest_address_hook(nullptr, 0x8F000100), 0);
}

TEST_F(PluginHooks, OwnViewModeKeepsHooksAndFrameCallbacksQuiet) {
    ASSERT_TRUE(mod_plugin_add_address_hook("hooktest.a", 0x8F000100, address_a));
    ASSERT_TRUE(mod_plugin_add_instruction_hook("hooktest.a", 0x80012000, 0, instruction_a));
    ASSERT_TRUE(mod_plugin_on_frame("hooktest.a", frame_a));
    activate(plan_of({"hooktest.a"}));
    // Switched on after activation, so the rows and the frame callback are already in place and it
    // is the mode that keeps them from running.
    session().own_view = true;
    EXPECT_EQ(mod_guest_address_hook(&ctx_, 0x8F000100), 0);
    mod_instruction_hook(&ctx_, 0x80012000, 0);
    mod_plugins_frame();
    mod_plugins_frame();
    EXPECT_TRUE(g_log.empty());
    // Only the frame counter moved: a counter stamped now carries frame 2.
    mod_counter_add("hooktest", 1);
    const char* names[1];
    u64 last[1];
    ASSERT_EQ(mod_counters_read(names, nullptr, last, 1, nullptr), 1u);
    EXPECT_EQ(last[0], 2u);
}

TEST_F(PluginHooks, FrameCallbacksRunOncePerFrameInPlanOrderWithTheirPlugin) {
    ASSERT_TRUE(mod_plugin_on_activate("hooktest.a", activate_a));
    ASSERT_TRUE(mod_plugin_on_frame("hooktest.a", frame_a));
    ASSERT_TRUE(mod_plugin_on_frame("hooktest.b", frame_b));
    const ModPlan plan = plan_of({"hooktest.b", "hooktest.a"});
    activate(plan);
    EXPECT_EQ(g_log, std::vector<std::string>{"activate a"});
    ASSERT_NE(g_seen_plugin, nullptr);
    // While a callback runs, the current plug-in is the one that registered it; the next check
    // shows that it is null again afterwards.
    EXPECT_EQ(g_seen_plugin->plugin_id, "hooktest.a");
    EXPECT_EQ(mod_current_plugin(), nullptr);
    g_log.clear();
    mod_plugins_frame();
    EXPECT_EQ(g_log, (std::vector<std::string>{"frame b", "frame a"}));
}

// A first, valid activation builds one row, so the empty table at the end shows that the second
// activation removed it. Callbacks must not run for an invalid plan, but the reset of the policies
// must still happen.
TEST_F(PluginHooks, AnInvalidPlanStillResetsThePoliciesAndLeavesNoRows) {
    ASSERT_TRUE(mod_plugin_add_entry_pre_hook("hooktest.a", 0x80012340, pre_a));
    ASSERT_TRUE(mod_plugin_on_activate("hooktest.a", activate_a));
    activate(plan_of({"hooktest.a"}));
    ASSERT_EQ(session().entry_hooks.size(), 1u);
    g_log.clear();
    mem_set_8mb_mode(1);
    // Changes the session's plan in place and calls mod_plugins_activate() directly, so the plan
    // is still present and just marked invalid.
    session().active_plan.valid = false;
    mod_plugins_activate();
    // Applies whatever RAM size is requested at this point. Had the request survived activation,
    // the size would not be the 2 MiB (0x200000) expected next.
    mem_apply_ram_size();
    EXPECT_EQ(mem_ram_size(), 0x200000u) << "the 8 MB request was cleared";
    EXPECT_TRUE(g_log.empty()) << "no activation callback ran";
    EXPECT_TRUE(session().entry_hooks.empty());
    EXPECT_EQ(mod_hooks_active, 0);
    EXPECT_EQ(mod_function_entry_hook(&ctx_, 0x80012340), 0);
}

TEST_F(PluginHooks, GameFilterHooksAreKeptOnceAndRunOfflineOnlyForExactlyOne) {
    EXPECT_EQ(mod_game_filter_hook_add(0x80013000, filter_pre, filter_replace), 1);
    // The same callbacks at the same physical address count as success but add no second row, so a
    // caller may register again without harm.
    EXPECT_EQ(mod_game_filter_hook_add(0x00013000, filter_pre, filter_replace), 1);
    EXPECT_EQ(session().game_filter_hooks.size(), 1u);
    // A row needs at least one callback and a nonzero address; otherwise the add returns 0.
    EXPECT_EQ(mod_game_filter_hook_add(0x80013000, nullptr, nullptr), 0);
    EXPECT_EQ(mod_game_filter_hook_add(0, filter_pre, nullptr), 0);
    EXPECT_EQ(mod_game_filter_hook_add_pre(0x80013000, nullptr), 0);
    // A game-filter row alone turns the hooks on; no plan was activated in this test.
    EXPECT_EQ(mod_hooks_active, 1);
    struct Case {
        const char* value;
        int replaced;
    };
    // The switch is the exact text "1". "10" begins with it and "true" means much the same, yet
    // both must leave the hook quiet.
    for (const Case& c : {Case{nullptr, 0}, Case{"10", 0}, Case{"true", 0}, Case{"1", 1}}) {
        ScopedEnv env;
        env.set("PSX_GAME_FILTER_OFFLINE_PROBE",
                c.value ? std::optional<std::string>(c.value) : std::optional<std::string>());
        g_log.clear();
        ctx_.pc = 0;
        EXPECT_EQ(mod_function_entry_hook(&ctx_, 0xA0013000), c.replaced) << (c.value ? c.value : "unset");
        // With the switch on, the single row runs its pre callback and then its replacement, which
        // makes two log entries.
        EXPECT_EQ(g_log.size(), c.replaced ? 2u : 0u) << (c.value ? c.value : "unset");
    }
    // A later activation keeps the game-filter table.
    mod_plugins_activate();
    EXPECT_EQ(session().game_filter_hooks.size(), 1u);
    // No plug-in is in the plan, so the one remaining row is the game filter's.
    EXPECT_EQ(session().entry_hook_count, 1u);
}

}  // namespace
}  // namespace modtest::plugin_hooks_test
