// The compiled game module on the difftest program's generated unit: entry
// lookup through the dense index, validity against the bytes in RAM, the
// dispatch of starts and mid-function entries, block-start slice tests,
// start stubs with their shared body, and the direct run-on call.
#include "game_machine_support.h"

#include "compiled/runtime_cells.h"
#include "compiled/service_trace.h"
#include "config/title_profile.h"
#include "core/clock/clock.h"
#include "core/cpu/safe_point.h"
#include "core/interp/dispatch_diag.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/game_entry.h"
#include "core/interp/interp.h"
#include "core/interp/precise_slice.h"
#include "core/memory/bus.h"

#include "difftest.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" const CompiledModule testrom_module;

namespace game_module_test {
namespace {

constexpr u32 kRegV0 = 2, kRegA0 = 4, kRegA1 = 5, kRegSp = 29, kRegRa = 31;
constexpr u32 kReturnSentinel = 0x80012340u;
constexpr u32 kScratchStack = 0x80100000u;

std::vector<std::string> g_events;
u32 g_slice_stop_at = 0;
u32 g_slice_leave_pc = 0;

int record_slice(CpuContext* ctx, u32 block, u32 count, u32) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "slice(%08X,%u)", block, count);
    g_events.push_back(buf);
    if (block != g_slice_stop_at) return 0;
    ctx->pc = g_slice_leave_pc;
    return 1;
}

void record_safe_point(CpuContext*, u32 next) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "safe(%08X)", next);
    g_events.push_back(buf);
}

class GameModule : public GameMachine {
protected:
    void SetUp() override {
        GameMachine::SetUp();
        if (IsSkipped()) return;
        // The program's first run fills the address block; then the game is
        // entered with every compiled entry valid.
        load(true);
        ASSERT_TRUE(run().returned);
        r = *reinterpret_cast<const DifftestResults*>(mem_ram_base() + (DIFFTEST_RESULTS_ADDR & 0x1FFFFFu));
        t = game_module_tables();
        ASSERT_NE(t, nullptr);
        // Undo the program's own patch so every function is intact again.
        for (u32 i = 0; i < 16; ++i) mem_write8(r.addr_patch_target + i, text[r.addr_patch_target - load_address() + i]);
        g_events.clear();
        g_slice_stop_at = 0;
        precise_slice_set_test_hook(record_slice);
        cpu_safe_point_set_test_hook(record_safe_point);
        ctx.gpr[kRegSp] = kScratchStack;
        ctx.gpr[kRegRa] = kReturnSentinel;
        ctx.pc = 0;
        current_func = 0;
    }
    void TearDown() override {
        precise_slice_set_test_hook(nullptr);
        cpu_safe_point_set_test_hook(nullptr);
        GameMachine::TearDown();
    }
    u32 load_address() const { return 0x80000000u | (exe_header_fields(image.header).t_addr & 0x1FFFFFFFu); }
    // Calls the host function of the entry at a with the context's pc given.
    void enter(u32 a, u32 pc) {
        const GuestEntry* e = game_module_find_entry(a);
        ASSERT_NE(e, nullptr) << std::hex << a;
        ctx.pc = pc;
        e->host_fn(&ctx);
    }

    DifftestResults r{};
    const GameModuleTables* t = nullptr;
};

// Only the code the module was compiled from may become the text image: the
// same load address, a payload that covers the code window, the same digest
// of the window's bytes.
TEST_F(GameModule, TextVerdictFollowsTheCompiledCode) {
    const u32 load = load_address();
    const u32 size = static_cast<u32>(text.size());
    const u32 window_end = t->window_last + 4 - load;
    std::vector<u8> changed = text;
    changed[window_end - 2] ^= 1;  // the last compiled word
    std::vector<u8> after_window = text;
    after_window[window_end] ^= 1;  // data after the code window
    struct Case {
        const char* what;
        u32 load;
        const u8* payload;
        u32 size;
        GameTextVerdict want;
    } cases[] = {
        {"the compiled executable", load, text.data(), size, GAME_TEXT_MATCHES},
        {"its KUSEG load address", load & 0x1FFFFFFFu, text.data(), size, GAME_TEXT_MATCHES},
        {"loaded one page higher", load + 0x1000, text.data(), size, GAME_TEXT_OTHER_LOAD_ADDRESS},
        {"cut short inside the window", load, text.data(), window_end - 4, GAME_TEXT_WINDOW_NOT_COVERED},
        {"one byte of code changed", load, changed.data(), size, GAME_TEXT_OTHER_CODE},
        {"a byte after the window changed", load, after_window.data(), size, GAME_TEXT_MATCHES},
    };
    ASSERT_LT(window_end, size) << "the payload holds data after its code";
    for (const Case& c : cases) EXPECT_EQ(game_module_check_text(c.load, c.payload, c.size), c.want) << c.what;
    const GameModuleTables* registered = game_module_register(nullptr);
    EXPECT_EQ(game_module_check_text(load, text.data(), size), GAME_TEXT_NO_MODULE);
    game_module_register(registered);
}

TEST_F(GameModule, LookupMatchesTheWholeAddressThroughTheIndex) {
    const u32 first = t->window_first;
    EXPECT_EQ(first, load_address()) << "the entry point is the first compiled word";
    EXPECT_EQ((t->window_last - first) / 4 + 1, t->index_count);
    struct Case {
        const char* what;
        u32 address;
        int has;
    } cases[] = {
        {"first word of the window", first, 1},
        {"a function start", r.addr_leaf, 1},
        {"a mid-function entry", r.addr_region_return, 1},
        {"misaligned", r.addr_leaf + 2, 0},
        {"the word before the window", first - 4, 0},
        {"the word after the window", t->window_last + 4, 0},
        {"KUSEG form of a start", r.addr_leaf & 0x1FFFFFFFu, 0},
        {"KSEG1 form of a start", (r.addr_leaf & 0x1FFFFFFFu) | 0xA0000000u, 0},
        {"inside a block (a delay slot)", r.addr_leaf + 4, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(game_module_has_entry(c.address), c.has) << c.what;
    const GuestEntry* start = game_module_find_entry(r.addr_leaf);
    const GuestEntry* mid = game_module_find_entry(r.addr_region_return);
    ASSERT_TRUE(start && mid);
    EXPECT_EQ(start->entry_pc, 0u);
    EXPECT_EQ(mid->entry_pc, r.addr_region_return);
    // Entries are sorted and each is numbered by exactly one index slot.
    u32 numbered = 0;
    for (u32 i = 0; i < t->index_count; ++i) numbered += t->entry_index[i] != 0;
    EXPECT_EQ(numbered, t->entry_count);
    for (u32 i = 1; i < t->entry_count; ++i) EXPECT_LT(t->entries[i - 1].guest_addr, t->entries[i].guest_addr);
}

TEST_F(GameModule, ContainsCoversTheLoadedImagePages) {
    const u32 lo = load_address() & ~0xFFFu;
    EXPECT_EQ(game_module_contains(lo), 1);
    EXPECT_EQ(game_module_contains(lo & 0x1FFFFFFFu), 1) << "segment bits do not matter";
    EXPECT_EQ(game_module_contains(lo - 1), 0);
    EXPECT_EQ(game_module_contains(lo + t->image_page_count * 0x1000u), 0);
    game_module_register(nullptr);
    EXPECT_EQ(game_module_contains(0x80060FFFu), 1) << "without a module: the built-in title's image";
    EXPECT_EQ(game_module_contains(0x80061000u), 0);
    EXPECT_EQ(game_module_has_entry(r.addr_leaf), 0);
}

// One changed byte anywhere in a region invalidates every entry whose range
// covers it; the former byte makes them valid again.
TEST_F(GameModule, ChangedRegionBytesInvalidateAllItsEntriesUntilRestored) {
    const u32 loop_word = r.addr_region_mid - 4;  // the loop's first instruction
    const u32 entries[] = {loop_word, r.addr_region_mid, r.addr_region_return};
    for (u32 a : entries) ASSERT_EQ(game_module_entry_valid(a), 1) << std::hex << a;
    const u8 old = mem_ram_base()[loop_word & 0x1FFFFFu];
    mem_write8(loop_word, old ^ 0x40u);
    for (u32 a : entries) {
        EXPECT_EQ(game_module_entry_valid(a), 0) << std::hex << a;
        EXPECT_EQ(game_module_entry_valid_alt(a), 0) << std::hex << a;
        EXPECT_EQ(game_module_has_entry(a), 1) << std::hex << a;
    }
    EXPECT_EQ(game_module_entry_valid(r.addr_region_head), 1) << "the function before the region has its own range";
    EXPECT_EQ(game_module_dispatch(&ctx, r.addr_region_mid), 0);
    EXPECT_TRUE(g_events.empty()) << "nothing ran";
    mem_write8(loop_word, old);
    for (u32 a : entries) EXPECT_EQ(game_module_entry_valid(a), 1) << std::hex << a;
}

// A verdict kept for an address stands only while its ranges' verdict does
// and the same tables stay registered.
TEST_F(GameModule, KeptVerdictsFollowTheBytesAndTheRegisteredTables) {
    const u32 a = r.addr_region_mid;
    ASSERT_EQ(game_module_entry_valid(a), 1);
    const GuestEntry* e = game_module_find_entry(a);
    ASSERT_TRUE(mem_code_ranges_kept(game_module_entry_ranges(e), e->range_count)) << "the answer is kept";
    EXPECT_EQ(game_module_valid_entry(a), e);
    const GameModuleTables* mine = game_module_register(nullptr);
    EXPECT_EQ(game_module_valid_entry(a), nullptr) << "no module, no entry";
    game_module_register(mine);
    EXPECT_EQ(game_module_valid_entry(a), e);
    const u32 word = r.addr_region_mid - 4;
    const u8 old = mem_ram_base()[word & 0x1FFFFFu];
    mem_write8(word, old ^ 0x40u);
    EXPECT_EQ(game_module_valid_entry(a), nullptr) << "a changed byte overturns the kept answer";
    mem_write8(word, old);
    EXPECT_EQ(game_module_valid_entry(a), e);
}

std::string slice_at(u32 block, u32 count) {
    char b[32];
    std::snprintf(b, sizeof b, "slice(%08X,%u)", block, count);
    return b;
}

std::string first_slice(const std::vector<std::string>& events) {
    for (const std::string& e : events)
        if (e.rfind("slice(", 0) == 0) return e;
    return "";
}

TEST_F(GameModule, StartStubEntersTheSharedBodyWithoutCallDepth) {
    precise_slice_armed = 1;
    enter(r.addr_region_mid, 0);
    EXPECT_EQ(current_func, r.addr_region_mid);
    EXPECT_EQ(guest_clock.call_depth, 0);
    // The body ran up to its call: the leaf is next, the return point after it.
    EXPECT_EQ(ctx.pc, r.addr_leaf);
    EXPECT_EQ(ctx.gpr[kRegRa], r.addr_region_return);
    EXPECT_EQ(first_slice(g_events), slice_at(r.addr_region_mid, 4));
}

TEST_F(GameModule, UnknownResumePcInTheBodyStartsAtTheStart) {
    enter(r.addr_region_mid, 0x8001FFF0u);
    EXPECT_EQ(ctx.pc, r.addr_leaf);
    EXPECT_EQ(ctx.gpr[kRegRa], r.addr_region_return);
}

// Dispatching the return point resumes the body through the lowest start's
// stub; the loop then runs to its end and returns.
TEST_F(GameModule, MidFunctionEntryResumesTheBodyThroughTheLowestStartsStub) {
    precise_slice_armed = 1;
    mem_write32(kScratchStack + 4, kReturnSentinel);
    ctx.gpr[kRegV0] = 1;
    ctx.gpr[kRegA1] = 100;
    current_func = 0x12345678u;
    ASSERT_EQ(game_module_dispatch(&ctx, r.addr_region_return), 1);
    EXPECT_EQ(current_func, r.addr_region_mid);
    EXPECT_EQ(ctx.pc, kReturnSentinel);
    EXPECT_EQ(ctx.gpr[kRegV0], 100u);
    EXPECT_EQ(guest_clock.call_depth, 0);
    EXPECT_EQ(first_slice(g_events).substr(0, 15), slice_at(r.addr_region_return, 0).substr(0, 15))
        << "the first block run is the resumed one";
}

// The region's loop block (one instruction) runs on into the block of the
// second start: slice test there, but no safe point.
TEST_F(GameModule, SliceTestAtEveryBlockAndNoSafePointOnFallThrough) {
    precise_slice_armed = 1;
    const u32 loop = r.addr_region_mid - 4;
    ctx.gpr[kRegA0] = 3;
    enter(loop, 0);
    EXPECT_EQ(current_func, loop);
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, "slice(%08X,1)", loop);
    std::snprintf(b, sizeof b, "slice(%08X,4)", r.addr_region_mid);
    std::snprintf(c, sizeof c, "safe(%08X)", r.addr_leaf);
    const std::vector<std::string> want = {a, b, c};
    EXPECT_EQ(g_events, want);
    EXPECT_EQ(ctx.pc, r.addr_leaf);
}

TEST_F(GameModule, SliceThatRanLeavesAtOnceWithItsPc) {
    precise_slice_armed = 1;
    g_slice_stop_at = r.addr_leaf;
    g_slice_leave_pc = 0x80017770u;
    clock_commit_pending();
    const u64 before = clock_now();
    ctx.gpr[kRegA0] = 9;
    ctx.gpr[kRegV0] = 0;
    enter(r.addr_leaf, 0);
    EXPECT_EQ(ctx.pc, 0x80017770u);
    EXPECT_EQ(ctx.gpr[kRegV0], 0u) << "no instruction of the block ran";
    EXPECT_EQ(guest_clock.call_depth, 0);
    EXPECT_EQ(clock_now(), before) << "nothing was charged";
    EXPECT_EQ(current_func, r.addr_leaf);
}

TEST_F(GameModule, RunOnCallsTheNextFunctionDirectlyWhileItIsIntact) {
    ctx.gpr[kRegA0] = 20;
    enter(r.addr_runon_a, 0);
    EXPECT_EQ(ctx.gpr[kRegV0], 42u);
    EXPECT_EQ(ctx.pc, kReturnSentinel);
    EXPECT_EQ(current_func, r.addr_runon_b);
    EXPECT_EQ(guest_clock.call_depth, 0);
    char at_next[32];
    std::snprintf(at_next, sizeof at_next, "safe(%08X)", r.addr_runon_b);
    for (const std::string& e : g_events) EXPECT_NE(e, at_next) << "no safe point before the direct call";

    // Overwritten: control goes back to the dispatcher with the next start.
    const u8 old = mem_ram_base()[(r.addr_runon_b + 4) & 0x1FFFFFu];
    mem_write8(r.addr_runon_b + 4, old ^ 0x40u);
    ctx.gpr[kRegA0] = 20;
    ctx.gpr[kRegV0] = 0;
    enter(r.addr_runon_a, 0);
    EXPECT_EQ(ctx.pc, r.addr_runon_b);
    EXPECT_EQ(ctx.gpr[kRegA0], 21u);
    EXPECT_EQ(ctx.gpr[kRegV0], 0u);
    EXPECT_EQ(guest_clock.call_depth, 0);
    mem_write8(r.addr_runon_b + 4, old);
}


// A miss test hook that plays a callee returning 0xC0DE.
u32 g_hooked_pc = 0;
int hook_returns_c0de(CpuContext* ctx, u32 pc, u32) {
    g_hooked_pc = pc;
    ctx->gpr[kRegV0] = 0xC0DEu;
    ctx->pc = ctx->gpr[kRegRa];
    return 1;
}

// The BIOS dispatcher hands a game address to the game module. Whichever way
// it takes, the call ends as the miss path ends it: the same result and
// interpreted work, the dispatch record, the fixed-entry count and the game's
// entry actions; a traced pass, a test hook, changed code and a run window
// over the entry each take the miss path's own steps. A call at the game's entry point is marked reached
// by the dispatcher's own hook first, and then runs as a plain call does.
TEST_F(GameModule, BiosDispatcherRunsGameEntriesAsTheMissPathDoes) {
    const u32 leaf = r.addr_leaf;
    constexpr u32 kMoveV0A0 = 0x00801025u, kMoveV0A1 = 0x00A01025u;  // or v0, a0 / a1, zero
    u32 slot_word = 0;
    std::memcpy(&slot_word, mem_ram_base() + ((leaf + 4) & 0x1FFFFFu), 4);
    ASSERT_EQ(slot_word, kMoveV0A0) << "dt_leaf's delay slot";
    TitleProfile profile = title_profile_builtin;
    profile.fixed_entry_a = leaf;
    title_profile_set(&profile);
    enum Arrange { Plain, Traced, BeforeEntry, Hooked, ChangedCode, InWindow };
    struct Case {
        const char* name;
        Arrange arrange;
        u32 v0;            // what the call returns
        bool interpreted;  // the interpreter ran it
        u32 fixed_counts;  // fixed-entry arrivals noted
        u32 entry_actions; // the game's entry actions taken
    };
    const Case cases[] = {
        {"a kept entry after the game's entry", Plain, 0x1234u, false, 1, 0},
        {"the same with service tracing", Traced, 0x1234u, false, 1, 0},
        {"a call that reaches the game's entry", BeforeEntry, 0x1234u, false, 1, 1},
        {"a miss test hook", Hooked, 0xC0DEu, false, 0, 0},
        {"code changed under the entry", ChangedCode, 0x5678u, true, 1, 0},
        {"a call inside a run window", InWindow, 0x1234u, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mem_write32(leaf + 4, kMoveV0A0);
        ASSERT_NE(game_module_valid_entry(leaf), nullptr) << "the verdict is kept";
        g_hooked_pc = 0;
        if (c.arrange == BeforeEntry) game_entry_set_pc(leaf);
        if (c.arrange == Hooked) cpu_dispatch_miss_set_test_hook(hook_returns_c0de);
        if (c.arrange == ChangedCode) mem_write32(leaf + 4, kMoveV0A1);
        if (c.arrange == InWindow) cpu_set_run_window(leaf & 0x1FFFFFFFu, (leaf & 0x1FFFFFFFu) + 8);
        service_trace_record(c.arrange == Traced);
        dispatch_diag_reset();
        const u32 actions = game_entry_action_count();
        const u64 interpreted = interp_counters.instructions;
        const u64 records = dispatch_ring_count();
        ctx.gpr[kRegA0] = 0x1234u;
        ctx.gpr[kRegA1] = 0x5678u;
        ctx.gpr[kRegV0] = 0;
        ctx.pc = 0;
        testrom_module.call(&ctx, leaf, kReturnSentinel);
        char miss_note[64];
        std::snprintf(miss_note, sizeof miss_note, "cpu_dispatch_miss(0x%X,0x%X)", leaf, kReturnSentinel);
        bool traced_miss = false;
        for (const ServiceCall& call : service_trace_calls()) traced_miss |= service_trace_format(call) == miss_note;
        service_trace_record(false);
        cpu_dispatch_miss_set_test_hook(nullptr);
        cpu_set_run_window(0, 0);

        EXPECT_EQ(ctx.gpr[kRegV0], c.v0);
        EXPECT_EQ(interp_counters.instructions != interpreted, c.interpreted);
        EXPECT_EQ(g_hooked_pc, c.arrange == Hooked ? leaf : 0u);
        if (c.arrange == Traced) EXPECT_TRUE(traced_miss) << "the traced pass notes the miss";
        ASSERT_EQ(dispatch_ring_count(), records + 1);
        EXPECT_EQ(dispatch_ring_at(records).pc, leaf);
        EXPECT_EQ(dispatch_fixed_counter(FIXED_DISPATCH_A).count, c.fixed_counts);
        EXPECT_TRUE(game_entry_reached());
        EXPECT_EQ(game_entry_action_count() - actions, c.entry_actions);
    }
    mem_write32(leaf + 4, kMoveV0A0);
    title_profile_set(nullptr);
}

}  // namespace
}  // namespace game_module_test
