// The compiled BIOS module's dispatcher on the test ROM: address forms and
// keys, segment-miss notes, the trampoline shortcut, the miss path, and the
// return and unwind rules of nested calls.
#include "testrom_support.h"

#include "compiled/runtime_cells.h"
#include "core/clock/icache.h"
#include "core/cpu/bios_hle.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "diag/rings/dbg_recorders.h"
#include "mods/mod_hooks.h"

#include <algorithm>
#include <cstring>

namespace {

using Calls = std::vector<std::string>;

constexpr u32 kBreakFn = 0xBFC01070u;  // a ROM function that stops with BREAK

class Dispatcher : public TestRom {
protected:
    void dispatch(u32 pc) { testrom_module.dispatch(&ctx, pc); }
    void put_words(u32 ram, std::initializer_list<u32> words) {
        for (u32 w : words) {
            std::memcpy(mem_ram_base() + ram, &w, 4);
            ram += 4;
        }
    }
    Calls notes() const { return calls({"dbg_dispatch_tail_note", "dispatch_note_segment_miss"}); }
};

TEST_F(Dispatcher, KernelAddressFormsReachTheSameEntry) {
    copy_blobs();
    struct Case {
        u32 pc;
        const char* segment_note;  // null: none
    };
    const Case cases[] = {
        {0xBFC1E51Cu, "dispatch_note_segment_miss(0xBFC1E51C,0x548,0xBFC01070,0x801FFF00,0x1)"},
        {0x00000548u, nullptr},
        {0x80000548u, "dispatch_note_segment_miss(0x80000548,0x548,0xBFC01070,0x801FFF00,0x1)"},
    };
    // What the kernel code from 0x548 leaves: the loop ran out (t1 0), the
    // twelve trampoline words copied to 0xA0..0xCF (a0 and a2 at 0xD0, t0 the
    // last word), and sp back up by the 16 that the skipped prologue took.
    const u32 trampolines[12] = {0x3C080000u, 0x250806F8u, 0x01000008u, 0, 0x2408070Cu, 0x01000008u,
                                 0,           0,           0x3C080000u, 0x25080774u, 0x01000008u, 0};
    u64 charged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.pc);
        service_trace_record(true);
        std::memset(mem_ram_base() + 0xA0, 0xEE, sizeof trampolines);
        ctx.gpr[kRegRa] = kBreakFn;
        ctx.gpr[kRegSp] = 0x801FFF00u;
        ctx.gpr[9] = 1;  // one pass of the loop at 0x548
        ctx.gpr[kRegT0] = ctx.gpr[4] = ctx.gpr[6] = 0xDEAD;
        cpu_icache_init();  // each form starts from a cold cache
        const u64 before = guest_clock.cycles;
        dispatch(c.pc);
        EXPECT_EQ(ctx.gpr[9], 0u);
        EXPECT_EQ(ctx.gpr[4], 0xD0u);
        EXPECT_EQ(ctx.gpr[6], 0xD0u);
        EXPECT_EQ(ctx.gpr[kRegT0], 0u);
        EXPECT_EQ(ctx.gpr[kRegSp], 0x801FFF10u);
        EXPECT_EQ(std::memcmp(mem_ram_base() + 0xA0, trampolines, sizeof trampolines), 0);
        // Every form runs the same instructions, so charges the same cycles.
        const u64 cycles = guest_clock.cycles - before;
        EXPECT_GT(cycles, 12u * 5u) << "twelve word copies of five instructions each";
        if (charged) EXPECT_EQ(cycles, charged);
        charged = cycles;
        Calls want = {"dbg_dispatch_tail_note(0x548)"};
        if (c.segment_note) want.push_back(c.segment_note);
        const Calls got = notes();
        ASSERT_GE(got.size(), want.size()) << std::hex << c.pc;
        EXPECT_EQ(Calls(got.begin(), got.begin() + want.size()), want) << std::hex << c.pc;
        // Entered through the stub at the block 0x548, not at the function start.
        EXPECT_EQ(calls({"cpu_fetch"}).front(), "cpu_fetch(0x548)");
        EXPECT_EQ(calls({"cpu_break"}), Calls{"cpu_break(0x1234,0xBFC01070)"});
    }
}

TEST_F(Dispatcher, ShellAddressFormsAndTheRamMirror) {
    copy_blobs();
    struct Case {
        u32 pc;
        bool segment_note;
    };
    for (const Case& c : {Case{0x80030000u, false}, Case{0x00030000u, true}, Case{0x80230000u, false}}) {
        service_trace_record(true);
        dispatch(c.pc);
        const Calls got = notes();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], "dbg_dispatch_tail_note(0x1FC0A500)") << std::hex << c.pc;
        const bool noted = got.size() > 1 && got[1].rfind("dispatch_note_segment_miss(0x30000,0x80030000,", 0) == 0;
        EXPECT_EQ(noted, c.segment_note) << std::hex << c.pc;
    }
}

TEST_F(Dispatcher, AfterGameEntryTheShellWindowAsksTheMissFirst) {
    copy_blobs();
    game_entry_set_reached(true);
    dispatch(0x80030000u);
    game_entry_set_reached(false);
    const Calls got = calls({"cpu_dispatch_miss", "dbg_dispatch_tail_note"});
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "cpu_dispatch_miss(0x80030000,0x0)");
    EXPECT_EQ(got[1], "dbg_dispatch_tail_note(0x1FC0A500)");
}

TEST_F(Dispatcher, TrampolineFormTwoSetsT0AndChargesThreeInstructions) {
    copy_blobs();
    put_words(0xB0, {0x240846A0u, 0x01000008u, 0, 0});  // addiu t0, zero, 0x46A0; jr t0
    dispatch(0xB0);
    EXPECT_EQ(ctx.gpr[kRegT0], 0x46A0u);
    const Calls got = calls({"cpu_fetch", "dbg_dispatch_tail_note", "cpu_unknown_dispatch"});
    // Then the no-code stub of 0x46A0 reports it in selector form.
    EXPECT_EQ(got, (Calls{"cpu_fetch(0xB0)", "cpu_fetch(0xB4)", "cpu_fetch(0xB8)", "dbg_dispatch_tail_note(0x46A0)",
                          "cpu_unknown_dispatch(0xBFC22674,0x46A0)"}));
}

TEST_F(Dispatcher, TrampolineFormOneChargesFourInstructions) {
    put_words(0xA0, {0x3C08BFC0u, 0x25081070u, 0x01000008u, 0});  // lui/addiu t0 = 0xBFC01070; jr t0
    const u64 before = guest_clock.cycles;
    dispatch(0xA0);
    EXPECT_EQ(ctx.gpr[kRegT0], kBreakFn);
    const Calls fetches = calls({"cpu_fetch"});
    ASSERT_GE(fetches.size(), 5u);
    EXPECT_EQ(Calls(fetches.begin(), fetches.begin() + 5),
              (Calls{"cpu_fetch(0xA0)", "cpu_fetch(0xA4)", "cpu_fetch(0xA8)", "cpu_fetch(0xAC)",
                     "cpu_fetch(0xBFC01070)"}));
    EXPECT_GE(guest_clock.cycles - before, 4u);
}

TEST_F(Dispatcher, TrampolinesRecordTheBiosCallAndOtherWordsDoNot) {
    put_words(0xA0, {0x3C08BFC0u, 0x25081070u, 0x01000008u, 0});  // t0 = 0xBFC01070
    ctx.gpr[9] = 0x3F;                                             // the function number
    for (u32 r = 4; r < 8; ++r) ctx.gpr[r] = 0x1000u + r;
    ctx.gpr[kRegRa] = kBreakFn;
    const u64 before = dbg_bioscall_total();
    dispatch(0xA0);
    ASSERT_EQ(dbg_bioscall_total(), before + 1);
    const BiosCallRingRecord& r = dbg_bioscall_at(before);
    EXPECT_EQ(r.seq, before);
    EXPECT_EQ(r.table, 0xA0u);
    EXPECT_EQ(r.index, 0x3Fu);
    EXPECT_EQ(r.func, kBreakFn);
    EXPECT_EQ((std::vector<u32>{r.a0, r.a1, r.a2, r.a3}), (std::vector<u32>{0x1004, 0x1005, 0x1006, 0x1007}));
    EXPECT_EQ(r.ra, kBreakFn);
    put_words(0xC0, {0, 0, 0, 0});
    dispatch(0xC0);
    EXPECT_EQ(dbg_bioscall_total(), before + 1) << "words that are no trampoline are no BIOS call";
}

TEST_F(Dispatcher, OtherWordsAtAVectorAreLookedUpAndMiss) {
    dispatch(0xB0);
    EXPECT_EQ(calls({"cpu_dispatch_miss", "cpu_unknown_dispatch", "cpu_fetch"}),
              (Calls{"cpu_dispatch_miss(0xB0,0x0)", "cpu_unknown_dispatch(0xB0,0xB0)"}));
}

TEST_F(Dispatcher, ChangedKernelFunctionGoesToTheMissPath) {
    copy_blobs();
    mem_ram_base()[0x560] ^= 0xFF;  // inside [0x540, 0x6F8), outside the patch ranges
    dispatch(0x540);
    EXPECT_EQ(calls({"cpu_dispatch_miss", "cpu_unknown_dispatch", "dbg_dispatch_tail_note"}),
              (Calls{"cpu_dispatch_miss(0x540,0x0)", "cpu_unknown_dispatch(0x540,0x540)"}));
}

int take_pass(CpuContext* ctx, u32) {
    ctx->pc = ctx->gpr[kRegRa];
    return 1;
}

TEST_F(Dispatcher, ModHookTakesThePassBeforeOverrideAndTable) {
    mod_hooks_active = 1;
    dispatch_rare.by.mod_hooks = 1;
    mod_guest_address_set_test_hook(take_pass);
    dispatch_override = take_pass;
    dispatch_rare.by.override = 1;
    ctx.gpr[kRegRa] = 0;
    dispatch(0xBFC01070u);
    dispatch_override = nullptr;
    dispatch_rare.by.mod_hooks = dispatch_rare.by.override = 0;
    EXPECT_EQ(calls({"mod_guest_address_hook", "dbg_dispatch_tail_note", "cpu_break", "cpu_exception_return_check",
                     "cpu_safe_point"}),
              (Calls{"mod_guest_address_hook(0xBFC01070)", "cpu_exception_return_check()", "cpu_safe_point(0x0)"}));
}

int g_override_calls = 0;
int take_first(CpuContext*, u32 physical_pc) { return ++g_override_calls == 1 && physical_pc == 0x12340u; }

TEST_F(Dispatcher, OverrideTakesTheCallAndReturnsToRa) {
    g_override_calls = 0;
    dispatch_override = take_first;
    dispatch_rare.by.override = 1;
    ctx.gpr[kRegRa] = kBreakFn;
    dispatch(0x80012340u);
    dispatch_override = nullptr;
    dispatch_rare.by.override = 0;
    EXPECT_EQ(calls({"cpu_break"}), Calls{"cpu_break(0x1234,0xBFC01070)"});
}

// Scripted callees for the call rules: the miss hook plays the guest code.
struct Script {
    int passes = 0;
    int mode = 0;
};
Script g_script;
constexpr u32 kCallee = 0x01234000u, kInner = 0x01235000u, kReturn = 0x80012340u;

int scripted_callee(CpuContext* ctx, u32 pc, u32 return_pc) {
    ++g_script.passes;
    switch (g_script.mode) {
    case 0:  // returns to return_pc in another frame first, then in its own
        ctx->pc = return_pc;
        ctx->gpr[kRegSp] = g_script.passes == 1 ? 0x801FFE00u : 0x801FFF00u;
        return 1;
    case 1:  // returns with ra = return_pc on the scratchpad stack
        ctx->pc = return_pc;
        ctx->gpr[kRegRa] = return_pc;
        ctx->gpr[kRegSp] = 0x1F800100u;
        return 1;
    case 2:  // outer callee makes a nested call whose callee ends away from its return pc
        if (pc == kCallee) {
            testrom_module.call(ctx, kInner, 0x80055550u);
            return 1;
        }
        ctx->pc = 0;
        ctx->gpr[kRegRa] = kReturn;
        return 1;
    }
    return 0;
}

TEST_F(Dispatcher, CallThatReachesItsReturnPcInAnotherFrameKeepsRunning) {
    g_script = {0, 0};
    cpu_dispatch_miss_set_test_hook(scripted_callee);
    testrom_module.call(&ctx, kCallee, kReturn);
    EXPECT_EQ(g_script.passes, 2);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(dispatch_depth, 0);
}

TEST_F(Dispatcher, CallFinishesWhenOnlyOneStackIsOnTheScratchpad) {
    g_script = {0, 1};
    cpu_dispatch_miss_set_test_hook(scripted_callee);
    testrom_module.call(&ctx, kCallee, kReturn);
    EXPECT_EQ(g_script.passes, 1);
    EXPECT_EQ(ctx.pc, 0u);
}

TEST_F(Dispatcher, NestedCallEndingElsewhereUnwindsToTheMatchingActivation) {
    g_script = {0, 2};
    cpu_dispatch_miss_set_test_hook(scripted_callee);
    testrom_module.call(&ctx, kCallee, kReturn);
    EXPECT_EQ(bail_first, 1u);
    EXPECT_EQ(bail_resolved, 1u);
    EXPECT_EQ(bail_flattened, 0u);
    EXPECT_EQ(bail_pending, 0);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(dispatch_depth, 0);
}

TEST_F(Dispatcher, UnwindReachingTheOutermostDispatchContinuesAtRa) {
    g_script = {0, 2};
    cpu_dispatch_miss_set_test_hook(scripted_callee);
    ctx.gpr[kRegRa] = 0;
    // The outer activation is a dispatch: the unwind flattens there and runs
    // on at ra (kReturn, whose scripted callee ends the run).
    testrom_module.dispatch(&ctx, kCallee);
    EXPECT_EQ(bail_first, 1u);
    EXPECT_EQ(bail_flattened, 1u);
    EXPECT_EQ(bail_pending, 0);
    EXPECT_EQ(calls({"cpu_dispatch_miss"}), (Calls{"cpu_dispatch_miss(0x1234000,0x0)",
                                                   "cpu_dispatch_miss(0x1235000,0x80055550)",
                                                   "cpu_dispatch_miss(0x80012340,0x0)"}));
    EXPECT_EQ(dispatch_depth, 0);
}

TEST_F(Dispatcher, DispatchReturnsWhenAPassLeavesPcZeroAndRunsTheFinalSafePoint) {
    dispatch(kBreakFn);
    const Calls got = calls({"cpu_break", "cpu_safe_point", "cpu_safe_point_at"});
    EXPECT_EQ(got, (Calls{"cpu_break(0x1234,0xBFC01070)", "cpu_safe_point(0x0)"}));
    EXPECT_EQ(static_hits, 1u);
    EXPECT_EQ(last_func_addr, 0x1FC01070u);
}

// What a run leaves that the dispatcher's passes decide or note.
struct RunEnd {
    std::vector<u32> gpr;
    u32 pc = 0, last_key = 0, current = 0;
    u64 cycles = 0, hits = 0;
    std::vector<std::vector<u64>> ring;  // the run's last dispatch records: cycle, pc, ra, sp
    std::vector<u64> bails;
    int depth = 0;
    s32 call_depth = 0;
    bool operator==(const RunEnd&) const = default;
};

constexpr u32 kDirectCall = 0xBFC01480u, kDirectNest = 0xBFC01500u, kAddFn = 0xBFC01000u;

class DirectCalls : public Dispatcher {
protected:
    // One run of fn from a fresh machine; `rare` sets a pass byte of the rare
    // cell that asks for no hook, which keeps every pass in the dispatcher.
    RunEnd run(u32 fn, u32 a0, bool rare, int (*hook)(CpuContext*, u32) = nullptr) {
        TearDown();
        SetUp();
        service_trace_record(false);
        if (hook) {
            mod_hooks_active = 1;
            dispatch_rare.by.mod_hooks = 1;
            mod_guest_address_set_test_hook(hook);
        }
        ctx.gpr[kRegRa] = 0;  // the run ends where fn returns
        ctx.gpr[kRegA0] = a0;
        ctx.gpr[kRegA1] = 0x20;
        dispatch_rare.by.spare2 = rare ? 1 : 0;
        const u64 cycles = guest_clock.cycles, ring = dispatch_ring_count();
        dispatch(fn);
        dispatch_rare.by.spare2 = dispatch_rare.by.mod_hooks = 0;
        RunEnd e;
        e.gpr.assign(ctx.gpr, ctx.gpr + 32);
        e.pc = ctx.pc;
        e.last_key = last_func_addr;
        e.current = current_func;
        e.cycles = guest_clock.cycles - cycles;
        e.hits = static_hits;
        for (u64 i = std::max(ring, dispatch_ring_count() - std::min<u64>(dispatch_ring_count(), DISPATCH_RING));
             i < dispatch_ring_count(); ++i) {
            const DispatchRecord& r = dispatch_ring_at(i);
            e.ring.push_back({r.cycle - cycles, r.pc, r.ra, r.sp});
        }
        e.bails = {bail_first, bail_resolved, bail_flattened, static_cast<u64>(bail_pending)};
        e.depth = dispatch_depth;
        e.call_depth = guest_clock.call_depth;
        return e;
    }
};

// A call between two ROM functions, made directly by the compiled caller
// where it can, ends as the dispatcher's passes end it: the same registers,
// cycles, table hits, last key and dispatch records, whether the callee
// returns, leaves for another function that returns for it, or ends the run
// (pc 0), and when the calls nest past the direct calls' depth.
TEST_F(DirectCalls, EndAsTheDispatcherPassesEndThem) {
    struct Case {
        const char* what;
        u32 fn, a0;
        u32 v0, v1;  // v1 only for the nest
        u32 sp;
        std::vector<u32> passes;
    };
    const u32 leaf = 0xBFC014C0u, back = 0xBFC01490u, nest_back = 0xBFC0151Cu;
    auto nest = [&](u32 n) {
        Case c{"", kDirectNest, n, n, 0, 0x801FFF00u, std::vector<u32>(n + 1, kDirectNest)};
        c.passes.insert(c.passes.end(), n, nest_back);
        for (u32 i = 1; i <= n; ++i) c.v1 += i;
        return c;
    };
    Case nest3 = nest(3), nest40 = nest(40), nest_deep = nest(100000);
    nest3.what = "three nested calls";
    nest40.what = "forty nested calls";
    // Deeper than the host stack would take one frame a call.
    nest_deep.what = "a hundred thousand nested calls";
    const Case cases[] = {
        {"the callee returns", kDirectCall, 0, 0x103, 0, 0x801FFF00u, {kDirectCall, leaf, back}},
        {"the callee leaves for a function that returns", kDirectCall, kAddFn + 1, kAddFn + 1 + 0x20 + 0x100, 0,
         0x801FFF00u, {kDirectCall, leaf, kAddFn, back}},
        {"the callee ends the run", kDirectCall, 1, 3, 0, 0x801FFEF8u, {kDirectCall, leaf}},
        nest3,
        nest40,
        nest_deep,
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunEnd direct = run(c.fn, c.a0, false);
        const RunEnd passes = run(c.fn, c.a0, true);
        EXPECT_EQ(direct.gpr[kRegV0], c.v0);
        if (c.fn == kDirectNest) EXPECT_EQ(direct.gpr[3], c.v1);
        EXPECT_EQ(direct.gpr[kRegSp], c.sp);
        std::vector<u32> entered;
        for (const auto& r : direct.ring) entered.push_back(static_cast<u32>(r[1]));
        EXPECT_EQ(entered, std::vector<u32>(c.passes.end() - entered.size(), c.passes.end()));
        EXPECT_EQ(entered.size(), std::min<size_t>(c.passes.size(), DISPATCH_RING));
        EXPECT_EQ(direct.hits, c.passes.size());
        EXPECT_EQ(direct.last_key, c.passes.back() & 0x1FFFFFFFu);
        EXPECT_EQ(direct.pc, 0u);
        EXPECT_GT(direct.cycles, 0u);
        EXPECT_TRUE(direct == passes);
        EXPECT_EQ(direct.cycles, passes.cycles);
        EXPECT_EQ(direct.ring, passes.ring);
    }
}

// The mod hook takes the leaf's pass (it returns to ra without running it).
int take_leaf(CpuContext* ctx, u32 pc) {
    if (pc != 0xBFC014C0u) return 0;
    ctx->pc = ctx->gpr[kRegRa];
    return 1;
}

// With a mod hook active the call is left to the dispatcher, whose hook then
// takes the callee's pass: the callee does not run, and its pass makes no
// table hit.
TEST_F(DirectCalls, AModHookStillTakesTheCalleesPass) {
    const RunEnd e = run(kDirectCall, 0, false, take_leaf);
    EXPECT_EQ(e.gpr[kRegV0], 0x101u);
    std::vector<u32> entered;
    for (const auto& r : e.ring) entered.push_back(static_cast<u32>(r[1]));
    EXPECT_EQ(entered, (std::vector<u32>{kDirectCall, 0xBFC014C0u, 0xBFC01490u}));
    EXPECT_EQ(e.hits, 2u);
    EXPECT_EQ(e.last_key, 0x1FC01490u);
}

}  // namespace
