// Interrupt delivery at safe points, against a scripted guest handler.
#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/safe_point_cells.h"
#include "core/cpu/threads.h"
#include "core/cpu/vblank.h"
#include "core/interp/dispatch_miss.h"
#include "core/memory/bus.h"
#include "core/test_machine.h"
#include "diag/rings/parity_trace.h"
#include "scripted_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The address that the lui/addiu pair written in SetUp forms: 0x80000000 + 0x1234.
constexpr u32 kHandler = 0x80001234u;
// Passed to the safe point as the address to resume at, so it is the EPC the handler should see.
constexpr u32 kResume = 0x80010000u;
constexpr u32 kSr = CPU_COP0_SR, kCause = CPU_COP0_CAUSE, kEpc = CPU_COP0_EPC;

// What the scripted handler does and what it saw.
struct Handler {
    u32 ack = 0;            // I_STAT bits acknowledged
    bool rfe = true;        // returns through RFE
    bool enable_iec = false; // re-enables interrupts (IEc) inside the handler
    u32 raise_inside = 0;   // a line raised inside, then a safe point
    u32 clobber = 0;        // written to t0
    int entries = 0;
    int max_nesting = 0;
    // Taken on the first entry only, except pc_seen, which the stub branch of guest() also sets.
    u32 sr_seen = 0, epc_seen = 0, cause_seen = 0, k0_seen = 0, pc_seen = 0;
    int interp_active_seen = -1, phase_seen = -1;
};
// Global because the scripted backend takes a plain function without captures; SetUp puts the
// defaults back before each test.
Handler h;

// Plays both the stub at 80000080h and the decoded handler. The stub branch just returns through
// RFE and counts no entry; the handler branch follows the switches in h, in the order nested safe
// point, acknowledge, clobber, return.
void guest(CpuContext* ctx, u32 pc) {
    if (pc == 0x80000080u) {
        h.pc_seen = pc;
        // What RFE does to SR: bits 2..5 move down to 0..3 and bits 4..5 stay. For 0x404 the low
        // four bits become 1, giving 0x401.
        ctx->cop0[kSr] = (ctx->cop0[kSr] & ~0xFu) | ((ctx->cop0[kSr] >> 2) & 0xFu);
        cpu_note_rfe();
        ctx->pc = ctx->cop0[kEpc];
        return;
    }
    ++h.entries;
    h.max_nesting = std::max(h.max_nesting, cpu_exception_nesting());
    // A nested entry must not overwrite what the first one saw, as the tests check the outer
    // delivery.
    if (h.entries == 1) {
        h.sr_seen = ctx->cop0[kSr];
        h.epc_seen = ctx->cop0[kEpc];
        h.cause_seen = ctx->cop0[kCause];
        h.k0_seen = ctx->gpr[26];
        h.pc_seen = pc;
        h.interp_active_seen = cpu_interp_active();
        h.phase_seen = cpu_exec_phase;
    }
    // Read before the nested safe point below, because a nested delivery puts its own return
    // address in EPC.
    const u32 epc = ctx->cop0[kEpc];
    // The entry limit ends the recursion even if the nesting limit under test let every delivery
    // through.
    if (h.enable_iec && h.entries < 3) {
        ctx->cop0[kSr] |= 1;
        if (h.raise_inside) irq_raise(static_cast<int>(h.raise_inside), 0);
        cpu_safe_point_at(ctx, kHandler + 0x40);
        // Interrupts go off again before the return sequence, so the pop starts from the SR the
        // delivery set up.
        ctx->cop0[kSr] &= ~1u;
    }
    if (h.ack) irq_set_stat(irq_stat() & ~h.ack);
    if (h.clobber) ctx->gpr[8] = h.clobber;
    if (h.rfe) {
        ctx->cop0[kSr] = (ctx->cop0[kSr] & ~0xFu) | ((ctx->cop0[kSr] >> 2) & 0xFu);
        cpu_note_rfe();
    }
    // Resuming at the interrupted address goes with an RFE; without one the handler ends with pc
    // 0.
    ctx->pc = h.rfe ? epc : 0;
}

// Puts the machine in a state where one raised line is enough for a delivery: the vector words
// written, three lines unmasked and SR open. Tests then change only the part they are about.
class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        sched_reset();
        sched_threads_reset();
        cpu_context_init(&ctx);
        // The bus and the interrupt code now work on this context's own SR and Cause, so TearDown
        // must clear both pointers before ctx goes away.
        mem_set_sr_pointer(&ctx.cop0[kSr]);
        irq_set_cause_pointer(&ctx.cop0[kCause]);
        h = Handler{};
        scripted_backend_install(guest);
        ctx.mem.write32(0x80000080u, 0x3C1A8000u);  // lui k0, 0x8000
        ctx.mem.write32(0x80000084u, 0x275A1234u);  // addiu k0, k0, 0x1234
        irq_set_mask(1u << IRQ_VBLANK | 1u << IRQ_SIO0 | 1u << IRQ_TIMER0);
        // IEc (bit 0) and IM2 (bit 10), the two SR bits a hardware interrupt needs.
        ctx.cop0[kSr] = 0x401;
    }
    void TearDown() override {
        irq_set_cause_pointer(nullptr);
        mem_set_sr_pointer(nullptr);
        // Removes what DeliveryRestore sets, so its last mode does not carry over into later
        // tests.
        unsetenv("PSX_SAME_THREAD_RESTORE");
    }
    // Raises one line and makes one visit, which delivers in the state SetUp leaves; kResume
    // becomes the EPC.
    void raise_and_check(u32 line = IRQ_VBLANK) {
        irq_raise(static_cast<int>(line), 0);
        cpu_safe_point_at(&ctx, kResume);
    }
    CpuContext ctx{};
};

TEST_F(Delivery, AcceptedInterruptEntersTheDecodedVectorAndReturns) {
    // The trace is emptied before arming and disarmed before it is read, so it holds just this
    // delivery. The one-record copy then has to yield the newest entry.
    dbg_parity_configure(0, 0, 0, 0, nullptr, 0);
    dbg_parity_reset();
    dbg_parity_arm(1);
    raise_and_check();
    dbg_parity_arm(0);
    ParityRecord last{};
    ASSERT_EQ(dbg_parity_copy(&last, 1), 1u);
    dbg_parity_reset();
    EXPECT_STREQ(dbg_parity_kind_name(last.kind), "rfe") << "the return is the last transition";
    EXPECT_EQ(last.target, kResume);
    EXPECT_EQ(h.entries, 1);
    EXPECT_EQ(h.pc_seen, kHandler);
    EXPECT_EQ(h.k0_seen, kHandler);
    // Entry pushes the status stack: the low bits 000001 of 0x401 shift left by two to 000100,
    // which also turns IEc off. The RFE brings 0x401 back below.
    EXPECT_EQ(h.sr_seen, 0x404u);
    EXPECT_EQ(h.epc_seen, kResume);
    // Bits 2..6 of Cause are the exception code, and 0 stands for an interrupt.
    EXPECT_EQ(h.cause_seen & 0x7Cu, 0u);
    EXPECT_EQ(ctx.cop0[kSr], 0x401u);
    EXPECT_FALSE(cpu_in_exception());
    EXPECT_EQ(cpu_exception_status().entry_count, 1u);
}

// An interrupt taken while the interpreter runs: the handler runs as a
// delivery, not as interpretation, and the interrupted state comes back.
TEST_F(Delivery, HandlerRunsOutsideTheInterpreterStateItInterrupted) {
    // Set by hand to look like a running interpreter; the handler must see other values and the
    // old ones must be back after the return.
    cpu_set_interp_active(1);
    cpu_exec_phase = 1;
    raise_and_check();
    EXPECT_EQ(h.interp_active_seen, 0);
    EXPECT_EQ(h.phase_seen, 3);
    EXPECT_EQ(cpu_interp_active(), 1);
    EXPECT_EQ(cpu_exec_phase, 1);
    cpu_set_interp_active(0);
    cpu_exec_phase = 0;
}

// The handler address read from the two words at 80000080h: a lui/ori or
// lui/addiu pair into k0 is decoded (addiu sign-extends), anything else
// enters the stub itself.
struct VectorCase {
    const char* name;
    // The vector is the address entered; k0 is the value the handler must find in register 26,
    // with 0 meaning that it is not compared.
    u32 w0, w1, vector, k0;
};

class DeliveryVector : public Delivery, public ::testing::WithParamInterface<VectorCase> {};

TEST_P(DeliveryVector, DecodeForms) {
    const VectorCase& c = GetParam();
    ctx.mem.write32(0x80000080u, c.w0);
    ctx.mem.write32(0x80000084u, c.w1);
    h.ack = 1;
    raise_and_check();
    EXPECT_EQ(h.pc_seen, c.vector);
    if (c.k0) EXPECT_EQ(h.k0_seen, c.k0);
}

// In the negative row 0x80010000 plus the sign-extended 0xF234 (minus 0xDCC) gives 0x8000F234. A
// pair that stays in k1 is decoded too, but the last row loads k0 and adds into k1, so the
// registers do not match and the stub is entered.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeliveryVector,
    ::testing::Values(VectorCase{"LuiOri", 0x3C1A8000u, 0x375A9000u, 0x80009000u, 0x80009000u},
                      VectorCase{"LuiAddiuNegative", 0x3C1A8001u, 0x275AF234u, 0x8000F234u, 0x8000F234u},
                      VectorCase{"LuiAddiuIntoK1", 0x3C1B8000u, 0x277B1234u, 0x80001234u, 0},
                      VectorCase{"OtherStubEntersTheStub", 0x0800002Bu, 0x00000000u, 0x80000080u, 0},
                      VectorCase{"AddiuOnAnotherRegister", 0x3C1A8000u, 0x275B1234u, 0x80000080u, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(Delivery, BevSetUsesTheRomVector) {
    // 0x401 plus bit 22, BEV. The words SetUp wrote at 80000080h are still there and must not be
    // used.
    ctx.cop0[kSr] = 0x00400401u;
    scripted_backend_install([](CpuContext* c, u32 pc) {
        h.pc_seen = pc;
        c->pc = 0;
    });
    raise_and_check();
    EXPECT_EQ(h.pc_seen, 0xBFC00180u);
}

struct MaskedCase {
    const char* name;
    u32 sr;
};

class DeliveryMasked : public Delivery, public ::testing::WithParamInterface<MaskedCase> {};

// The line is pending and unmasked in I_MASK, so SR alone holds it back; the visit must be counted
// as a masked poll.
TEST_P(DeliveryMasked, IsNotDelivered) {
    ctx.cop0[kSr] = GetParam().sr;
    raise_and_check();
    EXPECT_EQ(h.entries, 0);
    EXPECT_EQ(cpu_exception_status().masked_polls, 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeliveryMasked,
                         ::testing::Values(MaskedCase{"Im2Clear", 0x001u}, MaskedCase{"IecClear", 0x400u}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Delivery, SoftwareInterruptIsDeliveredWithoutIStat) {
    // Bit 8 of Cause is the first software interrupt, and 0x101 enables just that bit with IEc.
    // IM2 is clear, so no hardware line could account for the entry.
    ctx.cop0[kCause] = 0x100;
    ctx.cop0[kSr] = 0x101;
    cpu_safe_point_at(&ctx, kResume);
    EXPECT_EQ(h.entries, 1);
}

TEST_F(Delivery, UnresumablePcUsesTheSentinel) {
    // A nonzero word is planted so that the 0 read back at the end proves the delivery cleared the
    // sentinel.
    ctx.mem.write32(EXCEPTION_SENTINEL, 0x12345678u);
    irq_raise(IRQ_VBLANK, 0);
    cpu_safe_point(&ctx);  // no hint, no latch, no restore pending
    EXPECT_EQ(h.entries, 1);
    EXPECT_EQ(h.epc_seen, EXCEPTION_SENTINEL);
    EXPECT_EQ(ctx.mem.read32(EXCEPTION_SENTINEL), 0u);
}

struct CooldownCase {
    const char* name;
    u32 line, ack;
    u64 cooldown;
};

class DeliveryCooldown : public Delivery, public ::testing::WithParamInterface<CooldownCase> {};

// The hold-off after a delivery depends on which line was raised and whether its bit was cleared.
// An expiry time of 0 means no hold-off, so it is not subtracted from.
TEST_P(DeliveryCooldown, FollowsWhatTheHandlerAcknowledged) {
    h.ack = GetParam().ack;
    raise_and_check(GetParam().line);
    const u64 until = cpu_exception_status().cooldown_until;
    EXPECT_EQ(until ? until - clock_now() : 0, GetParam().cooldown);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeliveryCooldown,
                         ::testing::Values(CooldownCase{"Acknowledged", IRQ_VBLANK, 1u << IRQ_VBLANK, 128},
                                           CooldownCase{"NothingAcknowledged", IRQ_VBLANK, 0, 8192},
                                           CooldownCase{"Sio0Acknowledged", IRQ_SIO0, 1u << IRQ_SIO0, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Delivery, CooldownHoldsTheNextDeliveryUntilItExpires) {
    raise_and_check();  // not acknowledged: 8192 cycles
    EXPECT_EQ(h.entries, 1);
    cpu_safe_point_at(&ctx, kResume);
    EXPECT_EQ(h.entries, 1);
    EXPECT_EQ(cpu_exception_status().delivery_state, 0x202);
    // The VBlank bit was never cleared and is still pending, so letting the full 8192 cycles pass
    // is enough for a second entry without a new raise.
    clock_add_batched(8192);
    cpu_safe_point_at(&ctx, kResume);
    EXPECT_EQ(h.entries, 2);
}

TEST_F(Delivery, ReturnWithoutRfePopsTheStatusStack) {
    h.rfe = false;
    h.ack = 1;
    // Entry shifts the low four bits 1101 up by two, giving 0x434. The pop copies 1101 back into
    // bits 0..3 but leaves bits 4..5 set, so the result is 0x43D and not the 0x40D it started
    // from.
    ctx.cop0[kSr] = 0x40D;
    raise_and_check();
    EXPECT_EQ(h.sr_seen, 0x434u);
    EXPECT_EQ(ctx.cop0[kSr], 0x43Du);  // bits 0..3 from 2..5, bits 4..5 kept
}

TEST_F(Delivery, RfeThatLeavesIecSetIsNotPoppedAgain) {
    // Here the handler runs its own RFE, so SR already reads 0x43D with IEc set when it returns,
    // the same value the test above reaches without one.
    h.ack = 1;
    ctx.cop0[kSr] = 0x40D;
    raise_and_check();
    EXPECT_EQ(ctx.cop0[kSr], 0x43Du);  // a second pop would give 0x43F
}

TEST_F(Delivery, NestedDeliveryAndTheNestingLimit) {
    // Entry 1 turns interrupts on, raises the timer and visits a safe point, which gives entry 2
    // at nesting 2. Entry 2 does the same, and that visit must be blocked and counted.
    h.enable_iec = true;
    h.raise_inside = IRQ_TIMER0;
    raise_and_check();
    EXPECT_EQ(h.entries, 2);  // the third raise inside the nested handler is held
    EXPECT_EQ(h.max_nesting, 2);
    EXPECT_EQ(cpu_exception_status().nesting, 0);
    EXPECT_GE(cpu_exception_status().reentry_blocks, 1u);
}

struct RestoreCase {
    const char* name;
    const char* mode;  // PSX_SAME_THREAD_RESTORE
    u32 t0_after;
};

// The switch is set before the machine is reset, which reads it.
class DeliveryRestore : public Delivery, public ::testing::WithParamInterface<RestoreCase> {
protected:
    void SetUp() override {
        setenv("PSX_SAME_THREAD_RESTORE", GetParam().mode, 1);
        Delivery::SetUp();
    }
};

// The handler writes 0xDEAD to t0 (register 8) and returns to the same thread. Mode 0 keeps that
// value, mode 1 brings back the 0x1111 held at the interruption.
TEST_P(DeliveryRestore, SameThreadRestoreModes) {
    ctx.gpr[8] = 0x1111;
    h.clobber = 0xDEAD;
    h.ack = 1;
    raise_and_check();
    EXPECT_EQ(ctx.gpr[8], GetParam().t0_after);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeliveryRestore,
                         ::testing::Values(RestoreCase{"HandlerRegistersStay", "0", 0xDEADu},
                                           RestoreCase{"InterruptedRegistersComeBack", "1", 0x1111u}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Delivery, VBlankDueInsideTheHandlerIsRaisedAfterIt) {
    scripted_backend_install([](CpuContext* c, u32 pc) {
        if (pc != kHandler) return;
        ++h.entries;
        // Clears the timer bit, so any bit read back below could only come from the VBlank check.
        irq_set_stat(0);
        clock_set_vblank_progress(clock_vblank_cycles());
        clock_vblank_check();
        // sr_seen is borrowed here to carry I_STAT out of the handler; it does not hold SR in this
        // test.
        h.sr_seen = irq_stat();  // nothing raised inside
        cpu_note_rfe();
        c->pc = c->cop0[kEpc];
    });
    // VBlank is masked, so the timer is the one line that can start this delivery.
    irq_set_mask(1u << IRQ_TIMER0);
    raise_and_check(IRQ_TIMER0);
    EXPECT_EQ(h.sr_seen, 0u);
    // The frame is still due, and the same check that raised nothing inside the handler now sets
    // bit 0.
    clock_vblank_check();
    EXPECT_EQ(irq_stat() & 1u, 1u);
}

// The quiet visit (nothing pending) counts exactly as the full idle path and
// never hides what the full safe point must see: uncommitted cycles, a raised
// line (here), a software interrupt (below).
TEST_F(Delivery, QuietVisitsCountLikeTheIdlePathAndYieldToPendingWork) {
    for (int i = 0; i < 5; ++i) cpu_safe_point_at(&ctx, kResume);
    ExceptionStatus st = cpu_exception_status();
    EXPECT_EQ(st.visits, 5u);
    EXPECT_EQ(st.idle_visits, 5u);
    EXPECT_EQ(st.poll_counter, 5u);
    EXPECT_EQ(st.decisions, 0u);
    EXPECT_EQ(h.entries, 0);

    const u64 before = clock_now();
    // Cycles not yet committed are work: the visit must move all 7 into the clock and leave none
    // pending.
    guest_clock.pending = 7;
    cpu_safe_point_at(&ctx, kResume);
    EXPECT_EQ(guest_clock.pending, 0u);
    EXPECT_EQ(clock_now(), before + 7);
    EXPECT_EQ(cpu_exception_status().visits, 6u);

    raise_and_check();
    EXPECT_EQ(h.entries, 1);
}

TEST_F(Delivery, QuietVisitsYieldToASoftwareInterrupt) {
    for (int i = 0; i < 5; ++i) cpu_safe_point_at(&ctx, kResume);
    ctx.cop0[kCause] = 0x100;
    ctx.cop0[kSr] = 0x101;
    // The test changed Cause and SR directly in the context, so the safe point is told before the
    // next visit. Idle visits staying at 5 shows that this visit was not treated as quiet.
    safe_point_cop0_written(&ctx);
    cpu_safe_point_at(&ctx, kResume);
    EXPECT_EQ(h.entries, 1);
    EXPECT_EQ(cpu_exception_status().idle_visits, 5u);
}

// Inside a handler with interrupts off nothing can be delivered: a visit
// there is counted, after the cycles waiting are committed, and reaches no
// interrupt check. A budget run makes no visit at all, a test hook sees each
// one, and with interrupts on again inside the handler the visit checks.
TEST_F(Delivery, VisitsInsideAHandlerWithInterruptsOff) {
    // One row per way of making the visit. set and undo wrap it, and the numbers are how far each
    // counter moves during it, not totals.
    struct Case {
        const char* name;
        void (*set)(CpuContext*);
        void (*undo)(CpuContext*);
        u64 visits, checks;
        int hooked;
        u64 committed;
    };
    // Static because the hook and the handler are captureless lambdas and cannot reach ordinary
    // locals. The same holds for running, failures and count, which are assigned anew on each run.
    static int hooked;
    hooked = 0;
    const Case cases[] = {
        {"plain", [](CpuContext*) {}, [](CpuContext*) {}, 1, 0, 0, 0},
        {"cycles waiting", [](CpuContext*) { guest_clock.pending = 5; }, [](CpuContext*) {}, 1, 0, 0, 5},
        {"budget run", [](CpuContext*) { guest_clock.budget_mode = 1; },
         [](CpuContext*) { guest_clock.budget_mode = 0; }, 0, 0, 0, 0},
        {"test hook",
         [](CpuContext*) { cpu_safe_point_set_test_hook([](CpuContext*, u32) { ++hooked; }); },
         [](CpuContext*) { cpu_safe_point_set_test_hook(nullptr); }, 1, 0, 1, 0},
        {"interrupts on again", [](CpuContext* c) { c->cop0[kSr] |= 1; }, [](CpuContext* c) { c->cop0[kSr] &= ~1u; },
         1, 1, 0, 0},
    };
    static const Case* running;
    static std::vector<std::string> failures;
    failures.clear();
    running = cases;
    static size_t count;
    count = std::size(cases);
    scripted_backend_install([](CpuContext* c, u32 pc) {
        if (pc != kHandler) return;
        ++h.entries;
        irq_set_stat(0);  // acknowledged first: with interrupts on again nothing is pending
        for (size_t i = 0; i < count; ++i) {
            const Case& k = running[i];
            // Counters are compared as differences, since the outer delivery and the earlier rows
            // have already moved them.
            const ExceptionStatus before = cpu_exception_status();
            const u64 clock_before = guest_clock.cycles;
            hooked = 0;
            k.set(c);
            cpu_safe_point_at(c, kHandler + 0x40);
            k.undo(c);
            const ExceptionStatus after = cpu_exception_status();
            const u64 visits = after.visits - before.visits, checks = after.total_checks - before.total_checks;
            const u64 committed = guest_clock.cycles - clock_before;
            // Besides the row's own numbers, no row may leave cycles pending or move the idle,
            // poll, masked or delivery counters, and each interrupt check must make exactly one
            // decision.
            if (visits != k.visits || checks != k.checks || hooked != k.hooked || committed != k.committed ||
                guest_clock.pending != 0 || after.decisions - before.decisions != checks ||
                after.idle_visits != before.idle_visits || after.poll_counter != before.poll_counter ||
                after.masked_polls != before.masked_polls || after.deliveries != before.deliveries)
                failures.push_back(std::string(k.name) + ": visits " + std::to_string(visits) + " checks " +
                                   std::to_string(checks) + " hooked " + std::to_string(hooked) + " committed " +
                                   std::to_string(committed) + " pending " + std::to_string(guest_clock.pending));
        }
        cpu_note_rfe();
        c->pc = c->cop0[kEpc];
    });
    raise_and_check();
    // Without this a handler that did not run would leave failures empty and the test would pass.
    ASSERT_EQ(h.entries, 1);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// The horizon is the distance to the next unmasked interrupt. A full frame gives 0 and a frame
// short by 100 gives 100; with VBlank masked the answer is the largest u32, meaning none ahead.
TEST(InterruptHorizon, VBlankCountsOnlyWhenUnmasked) {
    reset_machine();
    irq_set_mask(1);
    clock_set_vblank_progress(clock_vblank_cycles());
    EXPECT_EQ(clock_cycles_to_irq(), 0u);
    clock_set_vblank_progress(clock_vblank_cycles() - 100);
    EXPECT_EQ(clock_cycles_to_irq(), 100u);
    irq_set_mask(0);
    EXPECT_EQ(clock_cycles_to_irq(), 0xFFFFFFFFu);
    // This test has no fixture to tidy up after it, so it puts the frame progress back itself.
    clock_set_vblank_progress(0);
}

}  // namespace
