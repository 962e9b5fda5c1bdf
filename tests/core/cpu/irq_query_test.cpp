// Interrupt queries and diagnostics: the safe-resume test by resume reason,
// cpu_irq_deliverable's outcomes outside and inside deliveries, delivery time
// per source, and the interrupt-context ring with its print.
#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/irq_query.h"
#include "core/cpu/resume.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/threads.h"
#include "core/memory/bus.h"
#include "core/test_machine.h"
#include "compiled/runtime_cells.h"
#include "scripted_backend.h"

#include <gtest/gtest.h>

#include <string>

namespace irq_query_test {
namespace {

// Drives the core's interrupt path with a scripted handler in place of guest code and checks what
// the query functions report. A test raises lines and calls cpu_safe_point_at, the core enters
// guest(), and that handler acts on the flags in g, acknowledges and returns through rfe(). The
// test then compares the counters, the per-source times and the ring records with what the script
// did. The fixture's context backs the core's status and cause pointers, so writes to ctx.cop0 in
// a test take effect at once.
constexpr u32 HANDLER = 0x80001234u, RESUME = 0x80010000u;
constexpr u32 SR = CPU_COP0_SR, CAUSE = CPU_COP0_CAUSE, EPC = CPU_COP0_EPC;

// What the scripted handler does and what it saw.
struct Script {
    bool nest = false;     // re-enables IEc and raises timer 0 inside
    u32 spend = 0;         // cycles the handler takes
    // -1 means the handler never asked at that level, which keeps it distinct from a real answer
    // of 0.
    int answers[2] = {-1, -1};
};
Script g;

// Pops the status stack: bits 5..2 move to 3..0 and the oldest pair stays in place. After a
// delivery has pushed 0x401 to 0x404, this gives 0x401 again. The core is told separately through
// cpu_note_rfe.
void rfe(CpuContext* ctx) {
    ctx->cop0[SR] = (ctx->cop0[SR] & ~0xFu) | ((ctx->cop0[SR] >> 2) & 0xFu);
    cpu_note_rfe();
}

void guest(CpuContext* ctx, u32) {
    // EPC is read before anything else because a nested delivery overwrites it; the outer handler
    // would otherwise return to HANDLER + 0x40 instead of the interrupted pc.
    const u32 epc = ctx->cop0[EPC];
    const int level = cpu_exception_nesting();
    if (g.nest && level <= 2) {
        ctx->cop0[SR] |= 1;
        irq_raise(level == 1 ? IRQ_TIMER0 : IRQ_SIO0, 0);
        // Asked before the safe point, while the new line is still pending. At level 1 the safe
        // point below then enters this function again as level 2, which only asks and does not
        // nest further.
        g.answers[level - 1] = cpu_irq_deliverable(ctx);
        if (level == 1) cpu_safe_point_at(ctx, HANDLER + 0x40);
        ctx->cop0[SR] &= ~1u;
    }
    if (g.spend) clock_add_batched(g.spend);
    // Leaves a mark in v0 that depends on the level, 0x1111 for the outer handler, so a test can
    // tell the handler's value from the restored one.
    ctx->gpr[2] = 0x1111u * static_cast<u32>(level);
    // Acknowledges every hardware line, and the next line clears both software interrupt bits. A
    // nested handler therefore also clears what the outer one was entered for.
    irq_set_stat(0);
    ctx->cop0[CAUSE] &= ~0x300u;
    rfe(ctx);
    ctx->pc = epc;
}

class IrqQuery : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        sched_reset();
        sched_threads_reset();
        irq_query_reset();
        compiled_cells_reset();
        cpu_context_init(&ctx);
        mem_set_sr_pointer(&ctx.cop0[SR]);
        irq_set_cause_pointer(&ctx.cop0[CAUSE]);
        g = Script{};
        scripted_backend_install(guest);
        // The two instructions at the exception vector build HANDLER in k0: 0x80000000 + 0x1234.
        ctx.mem.write32(0x80000080u, 0x3C1A8000u);  // lui k0, 0x8000
        ctx.mem.write32(0x80000084u, 0x275A1234u);  // addiu k0, k0, 0x1234
        irq_set_mask(0x7FF);
        // IEc (bit 0) plus the mask bit for the hardware interrupt line (bit 10).
        ctx.cop0[SR] = 0x401;
    }
    void TearDown() override {
        // The core must drop its pointers into ctx before the fixture is destroyed. The latch and
        // the host call depth are global too, and the safe-resume test leaves the depth at 1.
        irq_set_cause_pointer(nullptr);
        mem_set_sr_pointer(nullptr);
        cpu_set_resume_latch(0, 0);
        cpu_set_host_call_depth(0);
    }
    // Reads one of the six outcome counters. The tests below tie 1 to deliverable, 2 to nothing
    // pending, 3 to interrupts disabled, 4 to cooldown and 5 to the nesting limit.
    u64 outcome(int i) {
        u64 v[6] = {};
        cpu_native_irq_stats(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        return v[i];
    }
    CpuContext ctx{};
};

TEST_F(IrqQuery, SafeResumeByReason) {
    struct Case {
        const char* what;
        u32 latch, reason, pc;
        int safe;
    } cases[] = {
        {"no nested path, any pc", 0, RESUME_NONE, 0, 1},
        {"no nested path, odd pc", 0, RESUME_NONE, 0x80010002u, 1},
        {"interpreted transfer", 0x80012340u, RESUME_INTERP_TRANSFER, 0x80012340u, 1},
        {"same low 29 bits", 0x80012340u, RESUME_INTERP_TRANSFER, 0xA0012340u, 1},
        {"guard yield", 0x80012340u, RESUME_GUARD_YIELD, 0x80012340u, 1},
        {"nested call returned", 0x80012340u, RESUME_NESTED_CALL_RETURNED, 0x80012340u, 0},
        {"periodic", 0x80012340u, RESUME_PERIODIC, 0x80012340u, 1},
        {"precise slice", 0x80012340u, RESUME_PRECISE_SLICE, 0x80012340u, 0},
        {"another pc", 0x80012340u, RESUME_INTERP_TRANSFER, 0x80012344u, 0},
        {"unaligned pc", 0x80012342u, RESUME_INTERP_TRANSFER, 0x80012342u, 0},
    };
    // The pc is compared with the latch by physical address: 0x80012340 and 0xA0012340 both reduce
    // to 0x00012340. A match is still refused for some reasons, and for an unaligned pc.
    for (const Case& c : cases) {
        cpu_set_resume_latch(c.latch, c.reason);
        if (c.latch == 0) cpu_set_resume_latch(0, 0);
        EXPECT_EQ(cpu_safe_resume_pc(c.pc), c.safe) << c.what;
    }
    cpu_set_resume_latch(0x80012340u, RESUME_INTERP_RETURN);
    EXPECT_EQ(cpu_resume_latch_safe(), 1);
    dispatch_depth = 2;
    EXPECT_EQ(cpu_resume_latch_safe(), 0) << "inside a nested dispatcher";
    dispatch_depth = 0;
    cpu_set_resume_latch(0, 0);
    cpu_set_host_call_depth(1);
    EXPECT_EQ(cpu_safe_resume_pc(0x80010000u), 0) << "a host call is running";
}

TEST_F(IrqQuery, DeliverableOutsideADelivery) {
    guest_clock.budget_mode = 1;
    irq_raise(IRQ_VBLANK, 0);
    EXPECT_EQ(cpu_irq_deliverable(&ctx), 0);
    guest_clock.budget_mode = 0;
    u64 all[6] = {};
    cpu_native_irq_stats(&all[0], &all[1], &all[2], &all[3], &all[4], &all[5]);
    EXPECT_EQ(all[0] + all[1] + all[2] + all[3] + all[4] + all[5], 0u) << "budget mode is not counted";

    EXPECT_EQ(cpu_irq_deliverable(&ctx), 1);
    EXPECT_EQ(outcome(1), 1u);
    // Clears IEc but keeps the mask bit, so VBlank stays pending and only the global enable blocks
    // it.
    ctx.cop0[SR] = 0x400;
    EXPECT_EQ(cpu_irq_deliverable(&ctx), 0);
    EXPECT_EQ(outcome(3), 1u);
    ctx.cop0[SR] = 0x401;
    irq_set_stat(0);
    ctx.cop0[CAUSE] |= 0x100;
    EXPECT_EQ(cpu_irq_deliverable(&ctx), 0) << "software interrupts are not considered";
    EXPECT_EQ(outcome(2), 1u);
    ctx.cop0[CAUSE] = 0;

    // A handler that does not acknowledge leaves a cooldown behind.
    scripted_backend_install([](CpuContext* c, u32) {
        const u32 epc = c->cop0[EPC];
        rfe(c);
        c->pc = epc;
    });
    irq_raise(IRQ_VBLANK, 0);
    cpu_safe_point_at(&ctx, RESUME);
    // VBlank is still pending and RFE has enabled interrupts again, so the cooldown alone accounts
    // for the 0.
    EXPECT_EQ(cpu_irq_deliverable(&ctx), 0);
    EXPECT_EQ(outcome(4), 1u);
}

TEST_F(IrqQuery, DeliverableInsideDeliveriesUntilTwoAreActive) {
    g.nest = true;
    irq_raise(IRQ_VBLANK, 0);
    cpu_safe_point_at(&ctx, RESUME);
    EXPECT_EQ(g.answers[0], 1) << "a handler with IEc on can take a second interrupt";
    EXPECT_EQ(g.answers[1], 0) << "not a third";
    // Only the level 2 query is refused for depth; the level 1 query counted as deliverable.
    EXPECT_EQ(outcome(5), 1u);
    EXPECT_EQ(cpu_irq_context_count(), 2u);
    const ExceptionStatus e = cpu_exception_status();
    EXPECT_EQ(e.deliveries, 2u);
    EXPECT_EQ(e.vblank_deliver_count, 2u) << "VBlank was still pending at the nested one";
}

TEST_F(IrqQuery, DeliveryTimeCountsUnderEveryPendingSource) {
    g.spend = 500;
    irq_raise(IRQ_VBLANK, 0);
    irq_raise(IRQ_CDROM, 0);
    cpu_safe_point_at(&ctx, RESUME);
    clock_add_batched(200);  // past the cooldown the first delivery left
    // Enables software interrupt 0 (bit 8) and leaves out the hardware line's bit 10, so the
    // second delivery has a software source only.
    ctx.cop0[SR] = 0x101;
    ctx.cop0[CAUSE] |= 0x100;  // software interrupt 0
    g.spend = 300;
    cpu_safe_point_at(&ctx, RESUME);

    ASSERT_EQ(cpu_irq_context_count(), 2u);
    const IrqContextRecord* first = cpu_irq_context_record(0);
    // Index 0 is the older of the two records, the delivery that spent 500 cycles.
    const u64 spent = first->exit_cycle - first->cycle;
    EXPECT_GE(spent, 500u);
    // VBlank (0) and CD-ROM (2) were pending together, and each is charged the full time rather
    // than a share.
    for (u32 source : {0u, 2u}) {
        EXPECT_EQ(cpu_irq_source_time(source).n, 1u) << cpu_irq_source_name(source);
        EXPECT_EQ(cpu_irq_source_time(source).cyc, spent) << cpu_irq_source_name(source);
    }
    EXPECT_EQ(cpu_irq_source_time(1).n, 0u);
    EXPECT_STREQ(cpu_irq_source_name(11), "sw");
    EXPECT_EQ(cpu_irq_source_time(11).n, 1u);
    EXPECT_GE(cpu_irq_source_time(11).cyc, 300u);
    u64 exits = 0, cycles = 0;
    cpu_irq_exit_stats(&exits, &cycles);
    EXPECT_EQ(exits, 2u);
    // The total counts each delivery once. Adding up the per-source times would count the first
    // delivery twice, since two sources carry it.
    EXPECT_EQ(cycles, spent + cpu_irq_source_time(11).cyc);
}

TEST_F(IrqQuery, ContextRingRecordsEachDelivery) {
    // A sentinel unlike the handler's 0x1111, so the saved, exit and restored values of v0 can be
    // told apart.
    ctx.gpr[2] = 0xAAAA;
    ctx.gpr[29] = 0x801FFF00u;
    irq_raise(IRQ_VBLANK, 0);
    cpu_safe_point_at(&ctx, RESUME);
    const IrqContextRecord* r = cpu_irq_context_record(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->seq, 0u);
    EXPECT_EQ(r->istat, 1u);
    EXPECT_EQ(r->imask, 0x7FFu);
    EXPECT_EQ(r->sr, 0x401u) << "before the status push";
    EXPECT_EQ(r->vblank, 1u);
    EXPECT_EQ(r->take_pc, RESUME);
    EXPECT_EQ(r->real_epc, RESUME);
    EXPECT_EQ(r->exit_pc, RESUME);
    EXPECT_EQ(r->exit_reason, 1u) << "RFE";
    EXPECT_EQ(r->restored, 1u);
    EXPECT_EQ(r->v0_saved, 0xAAAAu);
    EXPECT_EQ(r->v0_exit, 0x1111u);
    EXPECT_EQ(r->entry_sp, 0x801FFF00u);
    EXPECT_GE(r->exit_cycle, r->cycle);
    EXPECT_EQ(ctx.gpr[2], 0xAAAAu) << "the registers were put back";
    EXPECT_EQ(cpu_irq_context_record(1), nullptr);

    testing::internal::CaptureStderr();
    cpu_irq_context_log("t");
    // A null tag prints as "?", as the second expected line shows.
    cpu_irq_context_log(nullptr);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "kelvane: rb irqctx t vb seq=0 cyc=0 restored=1 same_thr=1 reason=1 exit_pc=80010000 epc=80010000 "
              "v0_exit=00001111 v0_saved=0000aaaa v1_exit=00000000 v1_saved=00000000\n"
              "kelvane: rb irqctx ? vb seq=0 cyc=0 restored=1 same_thr=1 reason=1 exit_pc=80010000 epc=80010000 "
              "v0_exit=00001111 v0_saved=0000aaaa v1_exit=00000000 v1_saved=00000000\n");
}

TEST_F(IrqQuery, StatisticsSkipNullOutputs) {
    irq_raise(IRQ_VBLANK, 0);
    cpu_safe_point_at(&ctx, RESUME);
    // The first visit acknowledged VBlank, so this one adds a visit but no delivery.
    cpu_safe_point_at(&ctx, RESUME);
    u64 visits = 0, deliveries = 0, decisions = 0;
    cpu_safe_point_stats(&visits, nullptr, nullptr, nullptr, &decisions, &deliveries);
    EXPECT_GE(visits, 2u);
    EXPECT_EQ(deliveries, 1u);
    EXPECT_GE(decisions, 1u);
    u64 entries = 0;
    // Starts at -1 so that the 0 expected below proves the call wrote it, even with null outputs
    // around it.
    s32 in_exception = -1;
    cpu_irq_stats(nullptr, nullptr, &in_exception, nullptr, &entries, nullptr);
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(in_exception, 0);
    EXPECT_EQ(cpu_exception_entry_count(), 1u);
}

}  // namespace
}  // namespace irq_query_test
