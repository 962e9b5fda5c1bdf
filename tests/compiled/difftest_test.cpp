// The differential test: the difftest program run in the interpreter alone
// and as compiled game code ends with the same registers, RAM and guest cycle
// count, also through the game form's own rules (system calls, BREAK, the
// link and jump registers around delay slots). The program overwrites one of
// its own functions on the way: the new code runs interpreted, control
// returns to compiled code, and the game-entry actions fire once.
#include "game_machine_support.h"

#include "core/interp/game_entry.h"

#include "difftest.h"
#include "mips_edge_cases.h"

#include <cstring>

namespace {

const DifftestResults& results_of(const GameRunResult& r) {
    return *reinterpret_cast<const DifftestResults*>(r.ram.data() + (DIFFTEST_RESULTS_ADDR & 0x1FFFFFu));
}

u32 first_difference(const std::vector<u8>& a, const std::vector<u8>& b) {
    for (u32 i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return i;
    return 0xFFFFFFFFu;
}

class Difftest : public GameMachine {};

TEST_F(Difftest, CompiledAndInterpretedRunsEndAlike) {
    const GameRunResult interp = run_program(false);
    const GameRunResult compiled = run_program(true);
    ASSERT_TRUE(interp.returned);
    ASSERT_TRUE(compiled.returned);

    const DifftestResults& r = results_of(interp);
    EXPECT_EQ(r.magic, DIFFTEST_MAGIC);
    EXPECT_EQ(r.done, 1u);
    EXPECT_EQ(r.values[0], 610u) << "fib(15)";
    EXPECT_EQ(r.values[4], 55u) << "the shared region's loop from its first start";
    EXPECT_EQ(r.values[5], 115u) << "the same loop from its second start";
    EXPECT_EQ(r.values[6], 42u) << "run-on into the next function";
    EXPECT_EQ(r.values[8], 0x05040302u) << "unaligned load";
    // The game form's rules, held by the interpreted and the compiled run.
    for (const GameRunResult* run : {&interp, &compiled})
        for (const mips_edges::GameFormCase& c : mips_edges::kGameFormCases)
            EXPECT_EQ(results_of(*run).values[c.slot] & c.mask, c.expected)
                << c.name << (run == &interp ? " (interpreted)" : " (compiled)");
    EXPECT_EQ(r.patched_before, DIFFTEST_PATCH_ARG + 1);
    EXPECT_EQ(r.patched_after, DIFFTEST_PATCH_ARG * 3 + 7) << "the overwritten function runs its new code";

    EXPECT_EQ(std::memcmp(interp.ctx.gpr, compiled.ctx.gpr, sizeof interp.ctx.gpr), 0);
    EXPECT_EQ(interp.ctx.hi, compiled.ctx.hi);
    EXPECT_EQ(interp.ctx.lo, compiled.ctx.lo);
    EXPECT_EQ(std::memcmp(interp.ctx.gte_data, compiled.ctx.gte_data, sizeof interp.ctx.gte_data), 0);
    EXPECT_EQ(std::memcmp(interp.ctx.gte_ctrl, compiled.ctx.gte_ctrl, sizeof interp.ctx.gte_ctrl), 0);
    EXPECT_EQ(first_difference(interp.ram, compiled.ram), 0xFFFFFFFFu) << "first differing RAM byte";
    EXPECT_EQ(interp.cycles, compiled.cycles) << "guest cycles";

    // Compiled code did the work: only the overwritten function (and what
    // shares its page) was interpreted, the long loop after it was not.
    EXPECT_GT(compiled.interpreted, 0u);
    EXPECT_LT(compiled.interpreted * 20, interp.interpreted);
}

TEST_F(Difftest, OverwrittenFunctionRunsInterpretedAndEntryActionsFireOnce) {
    const GameRunResult compiled = run_program(true);
    ASSERT_TRUE(compiled.returned);
    const DifftestResults& r = results_of(compiled);
    EXPECT_EQ(r.patched_after, DIFFTEST_PATCH_ARG * 3 + 7);
    EXPECT_EQ(game_module_entry_valid(r.addr_patch_target), 0) << "its code range no longer matches";
    EXPECT_EQ(game_module_has_entry(r.addr_patch_target), 1);
    EXPECT_EQ(game_module_entry_valid(r.addr_leaf), 1);
    EXPECT_TRUE(game_entry_reached());
    EXPECT_EQ(game_entry_action_count(), 1u);
}

}  // namespace
