// The compiled function form on the test ROM's generated code: the recipe's
// call order, entry switch, control transfers, BIOS-form traps and the
// arithmetic edge results.
#include "testrom_support.h"
#include "mips_edge_cases.h"

#include "compiled/runtime_cells.h"
#include "core/cpu/safe_point.h"
#include "core/memory/bus.h"
#include "core/pgxp/pgxp_hooks.h"
#include "config/env_switch.h"
#include "core/interp/lockstep.h"
#include "core/memory/timing.h"

#include <csetjmp>
#include <cstring>

namespace {

using Calls = std::vector<std::string>;

// With pgxp_live set, the compiled code also reports its ALU and store results, so the list shows
// where each hook stands: after its instruction's fetch, and for the store after the write. The
// values build up: 0x13 << 16 is 0x130000, OR 0x243F gives 0x13243F, and the store goes to
// 0x1F800000 + 0x1010. An address error among these calls would break the match, since it is in
// the filter.
TEST_F(TestRom, ResetFunctionFirstFourInstructionsCallAndWriteInOrder) {
    pgxp_live = 1;
    record_writes();
    func_BFC00000(&ctx);
    const Calls got = calls({"cpu_fetch", "pgxp_on_alu", "pgxp_on_store", "write32", "cpu_address_error"});
    const Calls want = {
        "cpu_fetch(0xBFC00000)",
        "pgxp_on_alu(0x3C080013,0x130000,0x0,0x0)",
        "cpu_fetch(0xBFC00004)",
        "pgxp_on_alu(0x3508243F,0x13243F,0x130000,0x243F)",
        "cpu_fetch(0xBFC00008)",
        "pgxp_on_alu(0x3C011F80,0x1F800000,0x0,0x0)",
        "cpu_fetch(0xBFC0000C)",
        "write32(0x1F801010,0x13243F)",
        "pgxp_on_store(0xAC281010,0x1F801010,0x13243F)",
    };
    // Only the start of the trace is compared; the length must hold first, or got.begin() +
    // want.size() would run past the end.
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(Calls(got.begin(), got.begin() + want.size()), want);
    // current_func carries the physical address: 0xBFC00000 without its segment bits is
    // 0x1FC00000.
    EXPECT_EQ(current_func, 0x1FC00000u);
    EXPECT_EQ(ctx.gpr[kRegT0], 0x0013243Fu);
    EXPECT_EQ(ctx.gpr[1], 0x1F800000u);
    EXPECT_EQ(last_store_pc, 0xBFC0000Cu);
    // The function ends with a J to the boot function: pc holds it, depth is back.
    EXPECT_EQ(ctx.pc, 0xBFC00084u);
    EXPECT_EQ(guest_clock.call_depth, 0);
}

// The pc on entry selects the block to start at. The first recorded call must be the fetch at
// 0xBFC00118, because a safe point taken on the way in would stand before it.
TEST_F(TestRom, EntrySelectorResumesItsBlockWithoutTheSafePointBeforeIt) {
    ctx.pc = 0xBFC00118u;
    func_BFC00084(&ctx);
    const Calls got = calls({"cpu_fetch", "cpu_safe_point_at"});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "cpu_fetch(0xBFC00118)");
    // lui t0, 0x8003; jalr t0: the shell is next, the return block after it.
    EXPECT_EQ(ctx.pc, 0x80030000u);
    // The JALR is the second instruction of the block, at 0xBFC0011C, so the link is that plus 8,
    // past the delay slot.
    EXPECT_EQ(ctx.gpr[kRegRa], 0xBFC00124u);
    EXPECT_EQ(current_func, 0x1FC00084u);
}

// 0xBFC00120 is the delay slot of the JALR at 0xBFC0011C. A pc the entry switch does not list
// falls back to the start of the function, here 0xBFC00084.
TEST_F(TestRom, UnknownSelectorStartsAtTheFirstInstruction) {
    ctx.pc = 0xBFC00120u;  // inside the function, but not an entry
    func_BFC00084(&ctx);
    const Calls got = calls({"cpu_fetch"});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "cpu_fetch(0xBFC00084)");
}

// The JAL sits at 0xBFC000F4, hence the link 0xBFC000FC and the delay slot at 0xBFC000F8 as the
// last fetch. Waiting cycles are committed before the safe point, and the safe point is given the
// target, not the address of the jump.
TEST_F(TestRom, JalCommitsPassesTheSafePointAndLeavesWithTheTarget) {
    ctx.pc = 0xBFC000A8u;  // after the first copy call
    // A depth other than 0 shows that the function puts back the value it found rather than
    // clearing it.
    guest_clock.call_depth = 3;
    func_BFC00084(&ctx);
    EXPECT_EQ(ctx.pc, 0xBFC09108u);
    EXPECT_EQ(ctx.gpr[kRegRa], 0xBFC000FCu);
    EXPECT_EQ(guest_clock.call_depth, 3);
    const Calls got = calls({"cpu_fetch", "cpu_flush_cycles", "cpu_safe_point_at"});
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(Calls(got.end() - 3, got.end()),
              (Calls{"cpu_fetch(0xBFC000F8)", "cpu_flush_cycles()", "cpu_safe_point_at(0xBFC09108)"}));
    EXPECT_EQ(guest_clock.pending, 0u);
}

TEST_F(TestRom, JrLeavesWithTheReturnAddress) {
    ctx.gpr[kRegRa] = 0x80012340u;
    ctx.gpr[kRegA0] = 2;
    ctx.gpr[kRegA1] = 3;
    func_BFC01000(&ctx);
    EXPECT_EQ(ctx.gpr[kRegV0], 5u);
    EXPECT_EQ(ctx.pc, 0x80012340u);
    EXPECT_EQ(calls({"cpu_safe_point_at"}), Calls{"cpu_safe_point_at(0x80012340)"});
}

// The idle loop branches to itself and has no way out, so the safe point hook jumps back into the
// test. The hook is a plain function pointer without captures, which is why the buffer and the
// counter are globals.
std::jmp_buf g_loop_exit;
int g_loop_passes = 0;

void leave_after_three(CpuContext*, u32) {
    if (++g_loop_passes == 3) _longjmp(g_loop_exit, 1);
}

TEST_F(TestRom, IdleLoopChargesTwoTicksAndTwoFetchesPerIteration) {
    // The hook compares for exactly 3, so a count left over from an earlier run could step past it
    // and the loop would never end.
    g_loop_passes = 0;
    cpu_safe_point_set_test_hook(leave_after_three);
    const u64 before = guest_clock.cycles;
    if (_setjmp(g_loop_exit) == 0) func_BFC00394(&ctx);
    // The long jump skips the end of the compiled function, where the depth would be taken back,
    // so it is cleared by hand.
    guest_clock.call_depth = 0;
    const Calls want_iteration = {"cpu_fetch(0xBFC00394)", "cpu_fetch(0xBFC00398)", "cpu_flush_cycles()",
                                  "cpu_safe_point_at(0xBFC00394)"};
    Calls want;
    for (int i = 0; i < 3; ++i) want.insert(want.end(), want_iteration.begin(), want_iteration.end());
    EXPECT_EQ(calls({"cpu_fetch", "cpu_flush_cycles", "cpu_safe_point_at"}), want);
    // Two ticks and two uncached KSEG1 fetches (4 cycles each) per iteration.
    EXPECT_EQ(guest_clock.cycles - before, 3u * (2 + 2 * 4));
}

// The delay slot adds 1 to a0, and the two cases tell the orders apart. Compared before the slot,
// 5 and 5 are equal and 4 and 5 are not; compared after it, they would be 6 against 5 and 5
// against 5, and the two v0 results would swap.
TEST_F(TestRom, TakenBranchUsesOperandsReadBeforeTheDelaySlot) {
    struct Case {
        u32 a0, a1, v0, a0_after;
    };
    for (const Case& c : {Case{5, 5, 2, 6}, Case{4, 5, 1, 5}}) {
        ctx.gpr[kRegA0] = c.a0;
        ctx.gpr[kRegA1] = c.a1;
        func_BFC01080(&ctx);
        EXPECT_EQ(ctx.gpr[kRegV0], c.v0) << c.a0;
        EXPECT_EQ(ctx.gpr[kRegA0], c.a0_after);
    }
}

// write32 is in the filter, so the single expected entry also proves that no write was made. The
// function leaves at once with pc 0 and its depth taken back.
TEST_F(TestRom, MisalignedStoreReportsAndDoesNotWrite) {
    record_writes();
    ctx.gpr[kRegA0] = 0x80001001u;
    ctx.gpr[kRegA1] = 0x12345678u;
    func_BFC01010(&ctx);
    EXPECT_EQ(calls({"cpu_address_error", "write32"}), Calls{"cpu_address_error(0x80001001,0xBFC01010)"});
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(guest_clock.call_depth, 0);
}

TEST_F(TestRom, MisalignedHalfwordLoadReports) {
    ctx.gpr[kRegA0] = 0x80001003u;
    // A marker value: it must still be there afterwards, as a failed load may not touch its
    // destination.
    ctx.gpr[kRegV0] = 0xDEADu;
    func_BFC01150(&ctx);
    EXPECT_EQ(calls({"cpu_address_error"}), Calls{"cpu_address_error(0x80001003,0xBFC01150)"});
    EXPECT_EQ(ctx.gpr[kRegV0], 0xDEADu);
}

// The first function adds and the second subtracts: 0x7FFFFFFF + 1 and 0x80000000 - 1 both leave
// the signed 32-bit range. The marker in v0 shows that the wrapped result is not written.
TEST_F(TestRom, OverflowLeavesTheDestinationAndReportsTheInstruction) {
    struct Case {
        void (*fn)(CpuContext*);
        u32 a0, a1, pc;
    };
    for (const Case& c : {Case{func_BFC01000, 0x7FFFFFFFu, 1, 0xBFC01000u},
                          Case{func_BFC01140, 0x80000000u, 1, 0xBFC01140u}}) {
        // Recording starts afresh for each case, since the check expects a list with just this
        // case's call.
        service_trace_record(true);
        ctx.gpr[kRegA0] = c.a0;
        ctx.gpr[kRegA1] = c.a1;
        ctx.gpr[kRegV0] = 0xDEADu;
        c.fn(&ctx);
        EXPECT_EQ(ctx.gpr[kRegV0], 0xDEADu);
        const std::string want = "cpu_overflow(0x" + [&] {
            char b[16];
            std::snprintf(b, sizeof b, "%X", c.pc);
            return std::string(b);
        }() + ")";
        EXPECT_EQ(calls({"cpu_overflow"}), Calls{want});
    }
}

// Unlike the system call serviced in place further down, BREAK ends the function, with pc 0
// instead of a return address.
TEST_F(TestRom, BreakReportsCodeAndAddressAndLeaves) {
    func_BFC01070(&ctx);
    EXPECT_EQ(calls({"cpu_break"}), Calls{"cpu_break(0x1234,0xBFC01070)"});
    EXPECT_EQ(ctx.pc, 0u);
}

// Every row of the shared edge table, through the compiled DIV (BFC01020)
// and DIVU (BFC01040): a0 / a1, LO in v0 and HI in v1.
TEST_F(TestRom, DivisionEdgeResults) {
    for (const mips_edges::DivideCase& c : mips_edges::kDivideCases) {
        SCOPED_TRACE(c.name);
        ctx.gpr[kRegA0] = c.dividend;
        ctx.gpr[kRegA1] = c.divisor;
        (c.is_signed ? func_BFC01020 : func_BFC01040)(&ctx);
        EXPECT_EQ(ctx.gpr[kRegV0], c.lo);
        EXPECT_EQ(ctx.gpr[kRegV1], c.hi);
    }
}

// -3 * 0x40000000 is 0xFFFFFFFF40000000 in 64 bits, LO in v0 and HI in v1. An unsigned multiply
// would give the same LO but 0x3FFFFFFF in HI, so HI is the half that decides.
TEST_F(TestRom, MultiplyGivesTheSignedProduct) {
    ctx.gpr[kRegA0] = static_cast<u32>(-3);
    ctx.gpr[kRegA1] = 0x40000000u;
    func_BFC01100(&ctx);
    EXPECT_EQ(ctx.gpr[kRegV0], 0x40000000u);
    EXPECT_EQ(ctx.gpr[kRegV1], 0xFFFFFFFFu);
}

// RFE copies bits 2-5 of SR into bits 0-3 and leaves bits 4-5 alone: 0x3C gives 0x0F below and
// keeps 0x30, together 0x3F.
TEST_F(TestRom, RfePopsTheModeStack) {
    ctx.cop0[CPU_COP0_SR] = 0x3C;
    func_BFC01060(&ctx);
    EXPECT_EQ(ctx.cop0[CPU_COP0_SR], 0x3Fu);
    EXPECT_EQ(calls({"cpu_note_rfe"}), Calls{"cpu_note_rfe()"});
}

// The step of v0 from 41 to 42 comes from code after the SYSCALL, so the function went on; the
// final pc is then its ordinary return through ra.
TEST_F(TestRom, SyscallServicedInPlaceContinuesWithPcCleared) {
    ctx.gpr[kRegV0] = 41;
    ctx.gpr[kRegRa] = 0x80012340u;
    func_BFC01120(&ctx);
    EXPECT_EQ(calls({"cpu_syscall"}), Calls{"cpu_syscall(0xBFC01120)"});
    EXPECT_EQ(ctx.gpr[kRegV0], 42u);
    EXPECT_EQ(ctx.pc, 0x80012340u);
}

// Every row of the shared edge table at each byte offset, through the
// compiled LWL (BFC010C0), LWR (BFC010D0), SWL (BFC010E0) and SWR (BFC010F0):
// the address in a0, a load's register in v0, a store's source in a1.
TEST_F(TestRom, PartialWordVectors) {
    using namespace mips_edges;
    u8* ram = mem_ram_base();
    for (const PartialWordCase& c : kPartialWordCases) {
        SCOPED_TRACE(c.name);
        // Stores take their register from a1 and are judged by the memory word; loads merge into
        // v0 and are judged by that register.
        const bool store = c.op == kOpSwl || c.op == kOpSwr;
        void (*fn)(CpuContext*) = c.op == kOpLwl   ? func_BFC010C0
                                  : c.op == kOpLwr ? func_BFC010D0
                                  : c.op == kOpSwl ? func_BFC010E0
                                                   : func_BFC010F0;
        // The word is put back for each row, because a store row before it has changed it.
        std::memcpy(ram + 0x1000, &kPartialMemory, 4);
        ctx.gpr[kRegA0] = 0x80001000u + c.byte;
        ctx.gpr[store ? kRegA1 : kRegV0] = kPartialRegister;
        fn(&ctx);
        u32 got = ctx.gpr[kRegV0];
        if (store) std::memcpy(&got, ram + 0x1000, 4);
        EXPECT_EQ(got, c.expected);
    }
}

// The lw and the ten instructions after it would cost 1 + 7 + 10 = 18 ticks; the five absorbed
// ones bring that to 13.
TEST_F(TestRom, LoadWindowHidesFiveTicksUntilTheLoadedRegisterIsNamed) {
    copy_blobs();
    ctx.gpr[kRegA0] = 0x80001000u;
    ctx.gpr[kRegRa] = 0x80012340u;
    func_00000840(&ctx);  // the first run fills the instruction cache lines
    const u64 before = guest_clock.cycles;
    func_00000840(&ctx);
    // lw: tick + 7; its delay slot: 1; five ticks absorbed; addu naming t0: 1;
    // then addiu, jr and its delay slot: 1 each.
    EXPECT_EQ(guest_clock.cycles - before, 13u);
}

}  // namespace

namespace {

// The cached and uncached views of RAM (0x8000xxxx, 0xA000xxxx) are both loaded directly. The
// scratchpad at 0x1F800000 goes through the timed service, and so does plain RAM once a trace mode
// is set.
TEST_F(TestRom, LoadsOutsideRamOrWhileRecordingTakeTheTimedPath) {
    copy_blobs();
    struct Case {
        u32 address;
        int trace_mode;
        bool timed;
    };
    for (const Case& c : {Case{0x80001000u, 0, false}, Case{0xA0001000u, 0, false}, Case{0x1F800000u, 0, true},
                          Case{0x80001000u, 1, true}}) {
        service_trace_record(true);
        lockstep_set_trace_mode(c.trace_mode);
        ctx.gpr[kRegA0] = c.address;
        ctx.gpr[kRegRa] = 0x80012340u;
        func_00000840(&ctx);
        lockstep_set_trace_mode(0);
        EXPECT_EQ(calls({"mem_load32_timed"}).size(), c.timed ? 1u : 0u) << std::hex << c.address;
    }
}

TEST_F(TestRom, WithoutLoadDelayARamLoadChargesNothing) {
    setenv("PSX_LOAD_DELAY", "0", 1);
    // The switch value is cached, so the changed environment only counts after these resets, the
    // environment cache first.
    env_cache_reset();
    mem_timing_reset_switches();
    compiled_cells_reset();
    copy_blobs();
    ctx.gpr[kRegA0] = 0x80001000u;
    ctx.gpr[kRegRa] = 0x80012340u;
    func_00000840(&ctx);
    const u64 before = guest_clock.cycles;
    func_00000840(&ctx);
    // The environment belongs to the whole process, so the switch is taken back before later tests
    // read it.
    unsetenv("PSX_LOAD_DELAY");
    env_cache_reset();
    mem_timing_reset_switches();
    // The load itself is free; the ten instructions after it tick once each.
    EXPECT_EQ(guest_clock.cycles - before, 10u);
    // No register is left waiting for a load, so no window opens and none of the ten ticks is
    // absorbed.
    EXPECT_EQ(ctx.load_pending_reg, CPU_NO_REG);
}

}  // namespace
