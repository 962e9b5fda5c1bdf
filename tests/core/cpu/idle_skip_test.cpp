// The idle-loop skip: the detector driven visit by visit, and guest idle
// loops that end in the same state, at the same cycle, with the skip on and
// off.
#include "hlerom_fixture.h"

#include "compiled/rom_poll.h"
#include "compiled/service_trace.h"
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timing_calls.h"
#include "core/cpu/budget.h"
#include "core/cpu/context.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/resume.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/safe_point_cells.h"
#include "core/cpu/vblank.h"
#include "core/interp/interp.h"
#include "core/memory/bus.h"
#include "core/memory/io.h"
#include "core/test_machine.h"
#include "gpu/mdec.h"
#include "input/sio.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>
#include "fixture_missing.h"

namespace idle_skip_test {
namespace {

constexpr u32 LOOP_PC = 0x80010000u;

class IdleSkip : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        vblank_power_on();
        clock_idle_skip_reset();
        clock_set_idle_skip(1);
    }
    void TearDown() override { clock_idle_skip_reset(); }

    // Puts the next VBlank `cycles` away (no other interrupt is enabled).
    static void vblank_in(u32 cycles) { clock_set_vblank_progress(clock_vblank_cycles() - cycles); }

    // One loop iteration of `period` cycles, `body` run inside it, then the
    // safe point's visit at the loop's head.
    void iterate(u32 period, const std::function<void()>& body = {}) {
        if (body) body();
        clock_add_batched(period);
        clock_idle_skip_check(&cpu.ctx, LOOP_PC);
    }

    TestCpu cpu;
};

TEST_F(IdleSkip, SpinIsSkippedToTheIterationThatReachesTheInterrupt) {
    vblank_in(100 + 6 * 40);
    for (int i = 0; i < 5; ++i) iterate(40);
    EXPECT_EQ(guest_clock.skip_count, 0u) << "three repeats first";
    const u64 before = clock_now();
    iterate(40);
    EXPECT_EQ(guest_clock.skip_count, 1u);
    EXPECT_EQ(guest_clock.skipped_cycles, 120u) << "three iterations of 40 to pass 100";
    EXPECT_EQ(clock_now() - before, 40u + 120u);
    EXPECT_EQ(guest_clock.last_skip_pc, LOOP_PC);
    EXPECT_EQ(guest_clock.last_period, 40u);
    EXPECT_EQ(irq_stat() & 1u, 1u) << "the VBlank is due";
}

// The kernel's event wait has two branches: each iteration reaches the safe
// point at the loop's head and at an interior pc.
TEST_F(IdleSkip, TwoBranchLoopStopsShortOfTheInterrupt) {
    constexpr u32 INTERIOR_PC = LOOP_PC + 0x2C;
    // The VBlank falls between an interior visit and the head visit after it.
    vblank_in(970);
    auto two_branch = [&] {
        clock_add_batched(20);
        clock_idle_skip_check(&cpu.ctx, INTERIOR_PC);
        clock_add_batched(20);
        clock_idle_skip_check(&cpu.ctx, LOOP_PC);
    };
    clock_idle_skip_check(&cpu.ctx, LOOP_PC);
    for (int i = 0; i < 4; ++i) two_branch();
    EXPECT_EQ(guest_clock.skip_count, 0u);
    two_branch();
    ASSERT_EQ(guest_clock.skip_count, 1u) << "the interior visits do not break the tracking";
    // 770 cycles to the VBlank at the head visit: 19 whole iterations
    // skipped; the guest meets the interrupt at the next interior visit, as
    // it would without the skip, not at the head visit after it.
    EXPECT_EQ(guest_clock.skipped_cycles, 760u);
    EXPECT_EQ(irq_stat() & 1u, 0u);
    clock_add_batched(20);
    clock_sync();
    EXPECT_EQ(irq_stat() & 1u, 1u);
}

// The event wait entered soon after a visit elsewhere: its two pcs are not
// interior points of that stale loop; the wait is found within a few
// iterations, not after 0x8000 cycles of spinning.
TEST_F(IdleSkip, TwoBranchWaitEnteredRightAfterAnotherLoopIsFound) {
    constexpr u32 HEAD_PC = LOOP_PC + 0x100;
    constexpr u32 OTHER_PC = LOOP_PC + 0x110;
    constexpr u32 EXIT_PC = LOOP_PC + 0x20;
    // What the guest did just before the wait: the safe-point pcs, each after
    // 30 cycles. The kernel's event wait follows a loop in the event lookup
    // whose way out was already noted as that loop's own interior point.
    const struct {
        const char* name;
        std::vector<u32> before;
    } cases[] = {
        {"one visit of another loop", {LOOP_PC}},
        {"another loop tracked, left through a pc it had noted", {LOOP_PC, LOOP_PC, EXIT_PC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const u64 skips_before = guest_clock.skip_count;
        vblank_in(100000);
        for (u32 pc : c.before) {
            clock_add_batched(30);
            clock_idle_skip_check(&cpu.ctx, pc);
        }
        int iterations = 0;
        while (guest_clock.skip_count == skips_before && iterations < 100) {
            clock_add_batched(20);
            clock_idle_skip_check(&cpu.ctx, OTHER_PC);
            clock_add_batched(20);
            clock_idle_skip_check(&cpu.ctx, HEAD_PC);
            ++iterations;
        }
        ASSERT_EQ(guest_clock.skip_count, skips_before + 1);
        EXPECT_LE(iterations, 8) << "a tracking start, a capture and three repeats";
        EXPECT_EQ(guest_clock.last_skip_pc, OTHER_PC) << "the first pc met again heads the loop";
        EXPECT_EQ(guest_clock.last_period, 40u);
    }
}

// With the skip on, a visit after a store is quiet: it only notes where the
// tracking starts afresh, and the loop after it is skipped exactly as when
// the visit ran the full check. A visit with nothing stored is never quiet.
TEST_F(IdleSkip, QuietVisitAfterAStoreTracksLikeTheFullCheck) {
    struct Outcome {
        u64 skips, skipped;
    };
    auto run = [&](bool quiet_first) {
        SetUp();
        const Outcome before{guest_clock.skip_count, guest_clock.skipped_cycles};
        vblank_in(5000);
        cpu_safe_point_at(&cpu.ctx, LOOP_PC + 0x80);  // a full visit: the skip's look, and the quiet visits armed
        mem_write32(0x80002000u, 1);
        clock_add_batched(12);
        clock_commit_pending();
        if (quiet_first) {
            EXPECT_EQ(safe_point_quiet_visit(&cpu.ctx, LOOP_PC), 1);
            EXPECT_EQ(safe_point_quiet_visit(&cpu.ctx, LOOP_PC), 0) << "nothing stored since";
        } else {
            clock_idle_skip_check(&cpu.ctx, LOOP_PC);
        }
        for (int i = 0; i < 6; ++i) iterate(40);
        return Outcome{guest_clock.skip_count - before.skips, guest_clock.skipped_cycles - before.skipped};
    };
    const Outcome full = run(false);
    const Outcome quiet = run(true);
    EXPECT_EQ(full.skips, 1u);
    EXPECT_EQ(quiet.skips, full.skips);
    EXPECT_EQ(quiet.skipped, full.skipped);
}

// A quiet visit that noted the restart counts as the visit at its pc in its
// cycle: the dispatcher's entry check right after it makes no second one.
// Once anything was stored or accessed, or the clock moved, the entry check
// visits again.
TEST_F(IdleSkip, EntryCheckAfterAQuietRestartVisitsOnlyWhenSomethingMoved) {
    const struct {
        const char* name;
        std::function<void()> between;
        u64 entry_visits;
    } cases[] = {
        {"nothing between", [] {}, 0},
        {"a store between", [] { mem_write32(0x80002004u, 2); }, 1},
        {"an I/O read between", [] { mem_read32(0x1F801070u); }, 1},
        {"a cycle between", [] { clock_add_batched(1); clock_commit_pending(); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        cpu.ctx.cop0[CPU_COP0_SR] = 0;
        vblank_in(100000);
        cpu_safe_point_at(&cpu.ctx, LOOP_PC + 0x80);  // a full visit arms the quiet ones
        mem_write32(0x80002000u, 1);
        clock_add_batched(12);
        clock_commit_pending();
        ASSERT_EQ(safe_point_visit_kind(&cpu.ctx, LOOP_PC), SAFE_POINT_QUIET);
        c.between();
        const u64 before = cpu_exception_status().visits;
        cpu_safe_point_on_entry(&cpu.ctx, LOOP_PC);
        EXPECT_EQ(cpu_exception_status().visits - before, c.entry_visits);
        EXPECT_EQ(cpu_safe_point_done(LOOP_PC + 4), false) << "another pc";
    }
}

// With the skip on and nothing stored since the last visit, only the skip's
// look at the loop is due, and cpu_safe_point_at takes a short way to it; so
// does compiled code, which makes the inline test itself and hands what it
// found to cpu_safe_point_visit. Both count, track and skip as the full visit
// does (a test hook forces that one), also when the skip reaches the VBlank
// (interrupts disabled here).
TEST_F(IdleSkip, ShortIdleVisitCountsAndSkipsLikeTheFullVisit) {
    struct Outcome {
        u64 skips, skipped, elapsed, visits, idle_visits, decisions, masked_polls;
        u32 counter, last_hint_pc;
    };
    const struct {
        const char* name;
        u32 vblank;
        bool countdown;
    } cases[] = {
        {"countdown far from the VBlank", 100000, true},
        {"spin into the VBlank", 100 + 6 * 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enum Way { kFull, kLook, kInlineTestThenVisit };
        auto run = [&](Way way) {
            SetUp();
            cpu.ctx.cop0[CPU_COP0_SR] = 0;
            cpu_safe_point_set_test_hook(way == kFull ? +[](CpuContext*, u32) {} : nullptr);
            vblank_in(c.vblank);
            u32& counter = cpu.ctx.gpr[17];
            counter = 1000;
            const ExceptionStatus before = cpu_exception_status();
            const u64 start = clock_now(), skips = guest_clock.skip_count, skipped = guest_clock.skipped_cycles;
            for (int i = 0; i < 10; ++i) {
                if (c.countdown) --counter;
                clock_add_batched(40);
                if (way != kInlineTestThenVisit) {
                    cpu_safe_point_at(&cpu.ctx, LOOP_PC);
                    continue;
                }
                const int kind = safe_point_visit_kind(&cpu.ctx, LOOP_PC);
                if (kind != SAFE_POINT_QUIET) cpu_safe_point_visit(&cpu.ctx, LOOP_PC, kind);
            }
            cpu_safe_point_set_test_hook(nullptr);
            const ExceptionStatus after = cpu_exception_status();
            return Outcome{guest_clock.skip_count - skips,
                           guest_clock.skipped_cycles - skipped,
                           clock_now() - start,
                           after.visits - before.visits,
                           after.idle_visits - before.idle_visits,
                           after.decisions - before.decisions,
                           after.masked_polls - before.masked_polls,
                           counter,
                           after.last_hint_pc};
        };
        const Outcome full = run(kFull);
        EXPECT_GE(full.skips, 1u);
        for (const Way way : {kLook, kInlineTestThenVisit}) {
            SCOPED_TRACE(way == kLook ? "cpu_safe_point_at" : "inline test, then cpu_safe_point_visit");
            const Outcome look = run(way);
            EXPECT_EQ(look.skips, full.skips);
            EXPECT_EQ(look.skipped, full.skipped);
            EXPECT_EQ(look.elapsed, full.elapsed);
            EXPECT_EQ(look.visits, full.visits);
            EXPECT_EQ(look.idle_visits, full.idle_visits);
            EXPECT_EQ(look.decisions, full.decisions);
            EXPECT_EQ(look.masked_polls, full.masked_polls);
            EXPECT_EQ(look.counter, full.counter);
            EXPECT_EQ(look.last_hint_pc, full.last_hint_pc);
        }
    }
}

// The quiet test reads one countdown: every writer of something the full
// visit must see forces it to 0, the visit stays full after the writer is
// undone, and only the next full visit arms the quiet ones again. Writes that
// only lower or disable leave it armed.
TEST_F(IdleSkip, EachWriterThatNeedsTheFullVisitForcesTheCountdown) {
    constexpr u32 kMtc0Pc = 0x80001000u;
    auto mtc0 = [this](u32 reg, u32 value) {  // MTC0 $t0, reg, interpreted
        const u32 w = (0x10u << 26) | (4u << 21) | (8u << 16) | (reg << 11);
        std::memcpy(mem_ram_base() + (kMtc0Pc & mem_ram_mask), &w, 4);
        cpu.ctx.gpr[8] = value;
        u32 next = 0;
        interp_step(&cpu.ctx, kMtc0Pc, interp_fetch(kMtc0Pc), &next);
        clock_commit_pending();  // its cycle, which alone would make the next visit full
    };
    CpuContext& ctx = cpu.ctx;
    constexpr u32 kTimer = 1u << IRQ_TIMER0;
    static ClockBudget budget;
    const struct {
        const char* name;
        std::function<void()> prepare, write, undo;
        bool forces;
    } cases[] = {
        {"an enabled line raised", [] { irq_set_mask(kTimer); }, [] { irq_raise(IRQ_TIMER0, 0); },
         [] { irq_set_stat(0); }, true},
        {"a masked line raised", [] {}, [] { irq_raise(IRQ_TIMER0, 0); }, [] { irq_set_stat(0); }, false},
        {"I_MASK enables a raised line", [] { irq_raise(IRQ_TIMER0, 0); }, [] { mem_write32(0x1F801074u, kTimer); },
         [] { irq_set_stat(0); }, true},
        {"I_STAT acknowledged", [] { irq_raise(IRQ_TIMER0, 0); }, [] { mem_write32(0x1F801070u, 0); }, [] {}, false},
        {"MTC0 CAUSE raises a software bit SR enables", [&] { ctx.cop0[CPU_COP0_SR] = 0x100u; },
         [&] { mtc0(CPU_COP0_CAUSE, 0x100u); }, [&] { ctx.cop0[CPU_COP0_CAUSE] = 0; }, true},
        {"MTC0 SR enables a software bit CAUSE holds", [&] { ctx.cop0[CPU_COP0_CAUSE] = 0x100u; },
         [&] { mtc0(CPU_COP0_SR, 0x100u); }, [&] { ctx.cop0[CPU_COP0_SR] = 0; }, true},
        {"MTC0 SR with no software bit up", [] {}, [&] { mtc0(CPU_COP0_SR, 0x401u); },
         [&] { ctx.cop0[CPU_COP0_SR] = 0; }, false},
        {"trace switch", [] {}, [] { service_trace_record(true); }, [] { service_trace_record(false); }, true},
        {"test hook", [] {}, [] { cpu_safe_point_set_test_hook(+[](CpuContext*, u32) {}); },
         [] { cpu_safe_point_set_test_hook(nullptr); }, true},
        {"budget run", [] {}, [] { clock_budget_begin_call(&budget, 1u << 20); }, [] { clock_budget_restore(&budget); },
         true},
        {"resume latch", [] {}, [] { cpu_set_resume_latch(0x80012340u, RESUME_INTERP_RETURN); },
         [] { cpu_set_resume_latch(0, RESUME_NONE); }, true},
        {"idle skip switched", [] {}, [] { clock_set_idle_skip(1); }, [] { clock_set_idle_skip(0); }, true},
        {"snapshot loaded", [] {},
         [&] {
             u8 image[CPU_SECTION_SIZE];
             cpu_save_state(&ctx, image);
             ASSERT_TRUE(cpu_load_state(&ctx, image, sizeof image));
         },
         [] {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        clock_set_idle_skip(0);
        ctx.cop0[CPU_COP0_SR] = 0;
        ctx.cop0[CPU_COP0_CAUSE] = 0;
        c.prepare();
        cpu_safe_point_at(&ctx, LOOP_PC);  // a full visit arms the countdown
        ASSERT_NE(safe_point_quiet->attention, 0u);
        ASSERT_EQ(safe_point_visit_kind(&ctx, LOOP_PC), SAFE_POINT_QUIET);
        c.write();
        if (!c.forces) {
            EXPECT_NE(safe_point_quiet->attention, 0u);
            EXPECT_EQ(safe_point_visit_kind(&ctx, LOOP_PC), SAFE_POINT_QUIET);
            c.undo();
            continue;
        }
        EXPECT_EQ(safe_point_quiet->attention, 0u);
        EXPECT_EQ(safe_point_visit_kind(&ctx, LOOP_PC), SAFE_POINT_FULL);
        c.undo();
        EXPECT_EQ(safe_point_visit_kind(&ctx, LOOP_PC), SAFE_POINT_FULL) << "undone, still full until a full visit";
        cpu_safe_point_at(&ctx, LOOP_PC);
        EXPECT_EQ(safe_point_visit_kind(&ctx, LOOP_PC), SAFE_POINT_QUIET);
    }
}

// With the countdown armed, a quiet visit changes nothing but the countdown
// (the counters take its visits up when read), and the countdown ends on the
// visit before every 16384th poll, the periodic pump's.
TEST_F(IdleSkip, ArmedQuietVisitTouchesOnlyTheCountdown) {
    clock_set_idle_skip(0);
    cpu.ctx.cop0[CPU_COP0_SR] = 0;
    cpu_safe_point_at(&cpu.ctx, LOOP_PC);
    struct Cells {
        SafePointQuiet quiet;
        IdleSkipVisit visit;
        GuestClock clock;
        IrqLines lines;
        CpuContext ctx;
        u64 stores, io;
    };
    auto cells = [this] {
        Cells c;
        std::memset(&c, 0, sizeof c);
        std::memcpy(&c.quiet, safe_point_quiet, sizeof c.quiet);
        std::memcpy(&c.visit, &idle_skip_visit, sizeof c.visit);
        std::memcpy(&c.clock, &guest_clock, sizeof c.clock);
        std::memcpy(&c.lines, &irq_lines, sizeof c.lines);
        std::memcpy(&c.ctx, &cpu.ctx, sizeof c.ctx);
        c.stores = mem_store_counter;
        c.io = mem_io_counter;
        return c;
    };
    Cells before = cells();
    ASSERT_EQ(safe_point_visit_kind(&cpu.ctx, LOOP_PC), SAFE_POINT_QUIET);
    const Cells after = cells();
    ASSERT_EQ(after.quiet.attention, before.quiet.attention - 1);
    before.quiet.attention = after.quiet.attention;
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

    const u64 polls = cpu_exception_status().poll_counter;
    u64 quiet = 0;
    while (safe_point_visit_kind(&cpu.ctx, LOOP_PC) == SAFE_POINT_QUIET) ++quiet;
    EXPECT_EQ((polls + quiet + 1) % 16384, 0u) << "the next poll is the pump's";
    EXPECT_EQ(cpu_exception_status().visits, polls + quiet);
    cpu_safe_point_at(&cpu.ctx, LOOP_PC);
    EXPECT_EQ(cpu_exception_status().poll_counter % 16384, 0u);
    EXPECT_EQ(safe_point_visit_kind(&cpu.ctx, LOOP_PC), SAFE_POINT_QUIET) << "armed again after the pump's visit";
}

TEST_F(IdleSkip, TwoBranchLoopWithAStoreAtTheInteriorPointIsNotSkipped) {
    constexpr u32 INTERIOR_PC = LOOP_PC + 0x2C;
    vblank_in(100000);
    for (int i = 0; i < 12; ++i) {
        clock_add_batched(20);
        mem_write32(0x80002000u, 1);
        clock_idle_skip_check(&cpu.ctx, INTERIOR_PC);
        clock_add_batched(20);
        clock_idle_skip_check(&cpu.ctx, LOOP_PC);
    }
    EXPECT_EQ(guest_clock.skip_count, 0u);
}

// A poll of a device register with a delay loop between two looks: the
// delay, entered from the poll's own safe-point visit, is a loop of its own.
TEST_F(IdleSkip, DelayLoopInsideAPollIsFollowed) {
    constexpr u32 POLL_PC = LOOP_PC + 0x40;
    vblank_in(100000);
    u32& counter = cpu.ctx.gpr[2];
    for (int poll = 0; poll < 2; ++poll) {
        mem_read32(0x1F801070u);  // the look at the device
        clock_add_batched(12);
        clock_idle_skip_check(&cpu.ctx, POLL_PC);
        counter = 128;
        for (int i = 0; i < 7; ++i) iterate(24, [&] { --counter; });
        EXPECT_EQ(guest_clock.skip_count, static_cast<u64>(poll + 1));
        EXPECT_EQ(counter, 1u) << "run down to the guest's own last iteration";
    }
}

// A count-down poll of SIO0's status inside an exception handler, the VBlank
// enabled and due 20,000 cycles on: with interrupts off nothing can end it
// there, and it is skipped to its counter's end, past the VBlank; with them
// on the VBlank can be taken inside the handler, and no skip passes it.
TEST_F(IdleSkip, PollInsideAHandlerPassesTheVblankOnlyWithInterruptsOff) {
    const struct {
        const char* name;
        u32 sr;
        bool past_vblank;
    } cases[] = {{"interrupts off", 0x400u, true}, {"interrupts on", 0x401u, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sio_init();
        mem_write32(0x1F801074u, 1u << IRQ_VBLANK);
        vblank_in(20000);
        cpu.ctx.cop0[CPU_COP0_SR] = c.sr;
        safe_point_quiet->in_exception = 1;
        safe_point_rare_refresh();
        u32& counter = cpu.ctx.gpr[3];
        counter = 1000;  // 40,000 cycles of polls
        const u64 start = clock_now();
        for (int i = 0; i < 8; ++i)
            iterate(40, [&] {
                mem_read32(0x1F801044u);
                --counter;
            });
        safe_point_quiet->in_exception = 0;
        safe_point_rare_refresh();
        EXPECT_EQ(clock_now() - start > 20000, c.past_vblank);
    }
}

TEST_F(IdleSkip, CountdownRegisterIsAdvancedWithTheClock) {
    vblank_in(100000);
    u32& counter = cpu.ctx.gpr[17];
    counter = 1000;
    for (int i = 0; i < 6; ++i) iterate(10, [&] { --counter; });
    ASSERT_EQ(guest_clock.skip_count, 1u);
    // At the skip the register held 994: 993 more iterations, the last one run
    // by the guest itself.
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(guest_clock.skipped_cycles, 9930u);
}

// The look's shortcut for visits inside a loop's iteration against the full
// test alone: each row's visits, made both ways from the same start, end with
// the same skips, clock and registers. A step is a safe-point visit at
// LOOP_PC + pc after `cycles`, with what the guest did before it.
struct VisitStep {
    u32 pc;
    u32 cycles;
    enum Did { Nothing, Stored, StoredQuietly, ReadIo, CountedDown } did;
};

struct VisitScript {
    const char* name;
    std::vector<VisitStep> iteration;
    int iterations;
    u32 vblank;
    bool skips;  // the full test skips somewhere in the row
};

class IdleSkipInteriorNote : public IdleSkip, public ::testing::WithParamInterface<VisitScript> {
protected:
    struct End {
        u64 skips, skipped, now;
        u32 gpr[32];
    };

    // One step: what the guest did, its cycles, then the visit, made by the
    // look first when nothing was stored or read since the last visit, or by
    // the full test alone.
    void step(const VisitStep& step, bool note_first) {
        const u32 pc = LOOP_PC + step.pc;
        switch (step.did) {
        case VisitStep::Nothing: break;
        case VisitStep::Stored: mem_write32(0x80002000u, 1); break;
        case VisitStep::ReadIo: mem_read32(0x1F801070u); break;
        case VisitStep::CountedDown: --cpu.ctx.gpr[2]; break;
        case VisitStep::StoredQuietly: mem_write32(0x80002000u, 1); break;
        }
        clock_add_batched(step.cycles);
        if (step.did == VisitStep::StoredQuietly) {
            // What the inline quiet visit notes after a store.
            idle_skip_visit.stores_seen = mem_store_counter;
            idle_skip_visit.io_seen = mem_io_counter;
            idle_skip_visit.restart_cycles = guest_clock.cycles;
            idle_skip_visit.restart_pc = pc;
            return;
        }
        const bool moved =
            mem_store_counter != idle_skip_visit.stores_seen || mem_io_counter != idle_skip_visit.io_seen;
        if (!note_first || moved || !clock_idle_skip_note_interior(pc)) clock_idle_skip_check(&cpu.ctx, pc);
    }

    End run(bool note_first) {
        SetUp();
        const VisitScript& script = GetParam();
        vblank_in(script.vblank);
        cpu.ctx.gpr[2] = 5000;
        for (int i = 0; i < script.iterations; ++i)
            for (const VisitStep& s : script.iteration) step(s, note_first);
        End e{guest_clock.skip_count, guest_clock.skipped_cycles, clock_now(), {}};
        std::memcpy(e.gpr, cpu.ctx.gpr, sizeof e.gpr);
        return e;
    }
};

TEST_P(IdleSkipInteriorNote, DecidesAsTheFullTest) {
    const End full = run(false);
    const End noted = run(true);
    EXPECT_EQ(full.skips > 0, GetParam().skips);
    EXPECT_EQ(noted.skips, full.skips);
    EXPECT_EQ(noted.skipped, full.skipped);
    EXPECT_EQ(noted.now, full.now);
    EXPECT_EQ(0, std::memcmp(noted.gpr, full.gpr, sizeof full.gpr));
}

using S = VisitStep;

// Ten passes through code after a store at 0x30 (the visits at 0x34 and 0x38
// follow it with nothing stored), enough for the look to rest from that
// restart; then `then`, and `loops` iterations of a two-branch wait.
std::vector<VisitStep> rest_then(std::vector<VisitStep> then, int loops) {
    std::vector<VisitStep> steps;
    for (int i = 0; i < 10; ++i)
        steps.insert(steps.end(), {{0x30, 10, S::StoredQuietly}, {0x34, 10, S::Nothing}, {0x38, 10, S::Nothing}});
    steps.insert(steps.end(), then.begin(), then.end());
    for (int i = 0; i < loops; ++i) steps.insert(steps.end(), {{0x2C, 10, S::Nothing}, {0, 10, S::Nothing}});
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IdleSkipInteriorNote,
    ::testing::Values(
        VisitScript{"TwoBranchWait", {{0x2C, 20, S::Nothing}, {0, 20, S::Nothing}}, 8, 9700, true},
        VisitScript{"TenInteriorPointsOverflowTheList",
                    {{0x04, 3, S::Nothing}, {0x08, 3, S::Nothing}, {0x0C, 3, S::Nothing}, {0x10, 3, S::Nothing},
                     {0x14, 3, S::Nothing}, {0x18, 3, S::Nothing}, {0x1C, 3, S::Nothing}, {0x20, 3, S::Nothing},
                     {0x24, 3, S::Nothing}, {0x28, 3, S::Nothing}, {0, 3, S::Nothing}},
                    8, 20000, true},
        // 0x10 comes back before the head: the two-pc loop inside is followed.
        VisitScript{"InteriorPointMetAgainBeforeTheHead",
                    {{0, 7, S::Nothing},    {0x10, 7, S::Nothing}, {0x14, 7, S::Nothing}, {0x10, 7, S::Nothing},
                     {0x14, 7, S::Nothing}, {0x10, 7, S::Nothing}, {0x14, 7, S::Nothing}, {0x10, 7, S::Nothing},
                     {0x14, 7, S::Nothing}, {0x10, 7, S::Nothing}, {0x14, 7, S::Nothing}, {0x10, 7, S::Nothing},
                     {0x14, 7, S::Nothing}, {0x10, 7, S::Nothing}},
                    2, 20000, true},
        VisitScript{"DelayLoopInsideAPoll",
                    {{0x40, 12, S::ReadIo},
                     {0, 24, S::CountedDown},
                     {0, 24, S::CountedDown},
                     {0, 24, S::CountedDown},
                     {0, 24, S::CountedDown},
                     {0, 24, S::CountedDown},
                     {0, 24, S::CountedDown},
                     {0, 24, S::CountedDown}},
                    3, 100000, true},
        // A quiet visit after a store notes the restart; the next look takes it up.
        VisitScript{"RestartNotedByTheQuietVisit",
                    {{0x30, 10, S::StoredQuietly}, {0x34, 10, S::Nothing}, {0x2C, 10, S::Nothing},
                     {0, 10, S::Nothing},          {0x2C, 10, S::Nothing}, {0, 10, S::Nothing},
                     {0x2C, 10, S::Nothing},       {0, 10, S::Nothing},    {0x2C, 10, S::Nothing},
                     {0, 10, S::Nothing},          {0x2C, 10, S::Nothing}, {0, 10, S::Nothing},
                     {0x2C, 10, S::Nothing},       {0, 10, S::Nothing},    {0x2C, 10, S::Nothing}},
                    3, 5000, true},
        // A restart whose trackings all end in the next store, met until the
        // look rests from it; a store ends the rest, and the loop after it is
        // tracked from its first visit.
        VisitScript{"RestAfterStoresEndsAtTheNextRestart", rest_then({{0x40, 10, S::StoredQuietly}}, 8), 1, 3000,
                    true},
        VisitScript{"StoreAtTheInteriorPoint", {{0x2C, 20, S::Stored}, {0, 20, S::Nothing}}, 12, 100000, false},
        VisitScript{"IterationsPastThePeriodLimit", {{0x2C, 0x4001, S::Nothing}, {0, 0x4001, S::Nothing}}, 8, 300000,
                    false}),
    [](const auto& info) { return info.param.name; });

// A wait entered from a restart the look rests from, with no store to end
// the rest: it is found once the rest has run one period's length, and the
// next wait from that restart is tracked from its first visit, as the full
// test tracks it.
TEST_F(IdleSkipInteriorNote, WaitEnteredDuringARestIsFoundAfterItsLength) {
    const auto wait_from_resting_restart = [&](bool note_first) {
        SetUp();
        for (const VisitStep& s : rest_then({}, 0)) step(s, note_first);
        // Twice: a store at 0x30, then a wait of 20-cycle iterations running
        // into a VBlank 0x10000 cycles away.
        u64 skipped[2] = {};
        for (u64& at : skipped) {
            step({0x30, 10, S::StoredQuietly}, note_first);
            vblank_in(0x10000);
            const u64 before = guest_clock.skipped_cycles;
            while ((irq_stat() & 1u) == 0) {
                step({0x2C, 10, S::Nothing}, note_first);
                step({0, 10, S::Nothing}, note_first);
                clock_sync();
            }
            at = guest_clock.skipped_cycles - before;
            irq_set_stat(irq_stat() & ~1u);
        }
        return std::make_pair(skipped[0], skipped[1]);
    };
    const auto full = wait_from_resting_restart(false);
    const auto noted = wait_from_resting_restart(true);
    EXPECT_GT(full.first, 0x10000u - 0x1000u) << "the full test skips the wait within a few iterations";
    EXPECT_GT(noted.first, 0u) << "the rest ends";
    EXPECT_LE(noted.first, 0x10000u - 0x8000u) << "the wait ran untracked for the rest's length";
    EXPECT_EQ(noted.second, full.second) << "the rest that ran out is not taken again";
}

// Loops whose iterations change what the guest sees: each row repeats its
// body more often than the detector needs to call a loop idle.
struct BusyLoopCase {
    const char* name;
    std::function<void(CpuContext&)> body;
    u32 counter;
    int iterations;
};

class IdleSkipBusyLoop : public IdleSkip, public ::testing::WithParamInterface<BusyLoopCase> {};

TEST_P(IdleSkipBusyLoop, IsNeverSkipped) {
    const BusyLoopCase& c = GetParam();
    vblank_in(100000);
    cpu.ctx.gpr[8] = c.counter;
    cpu.ctx.gpr[9] = 0;
    cpu.ctx.hi = 0;
    for (int i = 0; i < c.iterations; ++i) iterate(20, [&] { c.body(cpu.ctx); });
    EXPECT_EQ(guest_clock.skip_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IdleSkipBusyLoop,
    ::testing::Values(BusyLoopCase{"StoresToRam", [](CpuContext&) { mem_write32(0x80002000u, 1); }, 0, 12},
                      BusyLoopCase{"ReadsAnIoRegister", [](CpuContext&) { mem_read32(0x1F801070u); }, 0, 12},
                      BusyLoopCase{"CountsUp", [](CpuContext& c) { ++c.gpr[8]; }, 0, 12},
                      BusyLoopCase{"CountsDownByTwo", [](CpuContext& c) { c.gpr[8] -= 2; }, 0, 12},
                      BusyLoopCase{"ChangesTwoRegisters", [](CpuContext& c) { --c.gpr[8]; --c.gpr[9]; }, 0, 12},
                      BusyLoopCase{"ChangesHi", [](CpuContext& c) { ++c.hi; }, 0, 12},
                      // Repeating from the fifth visit on, the countdown holds 1 and then 0.
                      BusyLoopCase{"CountdownRunningOut", [](CpuContext& c) { --c.gpr[8]; }, 7, 7}),
    [](const auto& info) { return info.param.name; });

TEST_F(IdleSkip, NothingForIterationsLongerThan0x8000Cycles) {
    vblank_in(500000);
    for (int i = 0; i < 10; ++i) iterate(0x8001);
    EXPECT_EQ(guest_clock.skip_count, 0u);
}

TEST_F(IdleSkip, NothingWithTheSwitchOff) {
    clock_set_idle_skip(0);
    vblank_in(100000);
    for (int i = 0; i < 10; ++i) iterate(40);
    EXPECT_EQ(guest_clock.skip_count, 0u);
}

TEST_F(IdleSkip, NothingWhileSuppressed) {
    clock_idle_skip_suppress(1);
    vblank_in(100000);
    for (int i = 0; i < 10; ++i) iterate(40);
    EXPECT_EQ(guest_clock.skip_count, 0u);
}

TEST_F(IdleSkip, SwitchComesFromTheEnvironment) {
    struct Case {
        const char* value;
        int on;
    } cases[] = {{"1", 1}, {"1yes", 1}, {"0", 0}, {"", 0}, {"yes", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        if (c.value)
            setenv("PSX_IDLE_SKIP", c.value, 1);
        else
            unsetenv("PSX_IDLE_SKIP");
        env_cache_reset();
        clock_set_idle_skip(-1);
        EXPECT_EQ(clock_idle_skip_enabled(), c.on) << (c.value ? c.value : "unset");
    }
    unsetenv("PSX_IDLE_SKIP");
    env_cache_reset();
}

#ifdef KELVANE_HLEROM_IMAGE

// A poll's machine at its end: registers, RAM, the clock, the bus's access
// count and the skips.
struct PollEnd {
    u32 gpr[32];
    std::vector<u8> ram;
    u64 cycles, io, skips;
    u32 last_skip_pc;
};

class IdleSkipRom : public hlerom::HleRom {
protected:
    PollEnd poll_end() const {
        PollEnd m{};
        std::memcpy(m.gpr, ctx.gpr, sizeof m.gpr);
        m.ram.assign(mem_ram_base(), mem_ram_base() + 0x200000);
        m.cycles = clock_now();
        m.io = mem_io_access_count();
        m.skips = guest_clock.skip_count;
        m.last_skip_pc = guest_clock.last_skip_pc;
        return m;
    }
    struct End {
        u32 gpr[32];
        u32 vblanks, seen, loops;
        u64 cycles;
    };
    // A routine copied to RAM runs there interpreted (no compiled code).
    static constexpr u32 RAM_COPY = 0x80010000u;
    End run_with(u32 routine, int skip, u32 target, u32 speed_factor = 1, bool from_ram = false) {
        power_on(0, 0);
        clock_set_speed_factor(speed_factor);
        clock_set_idle_skip(skip);
        mem_write32(hlerom::MASK, 1u << IRQ_VBLANK);
        mem_write32(hlerom::TARGET, target);
        if (from_ram) {
            std::memcpy(mem_ram_base() + (RAM_COPY & 0x1FFFFFu), mem_rom_base() + (routine & 0xFFFFFu), 0x80);
            routine = RAM_COPY;
        }
        run(routine);
        End e{};
        std::memcpy(e.gpr, ctx.gpr, sizeof e.gpr);
        e.vblanks = mem_read32(hlerom::VBLANKS);
        e.seen = mem_read32(hlerom::SEEN);
        e.loops = mem_read32(hlerom::LOOPS);
        e.cycles = clock_now();
        return e;
    }
    static void expect_same(const End& a, const End& b) {
        EXPECT_EQ(std::memcmp(a.gpr, b.gpr, sizeof a.gpr), 0);
        EXPECT_EQ(a.vblanks, b.vblanks);
        EXPECT_EQ(a.seen, b.seen);
        EXPECT_EQ(a.loops, b.loops);
        EXPECT_EQ(a.cycles, b.cycles);
    }
};

TEST_F(IdleSkipRom, WaitForVblanksEndsAlikeWithFewerVisits) {
    const End plain = run_with(hlerom::WAIT_VBLANKS, 0, 3);
    u64 plain_visits = 0;
    cpu_safe_point_stats(&plain_visits, nullptr, nullptr, nullptr, nullptr, nullptr);
    const End skipped = run_with(hlerom::WAIT_VBLANKS, 1, 3);
    u64 skipped_visits = 0;
    cpu_safe_point_stats(&skipped_visits, nullptr, nullptr, nullptr, nullptr, nullptr);
    expect_same(plain, skipped);
    EXPECT_EQ(plain.vblanks, 3u);
    EXPECT_EQ(guest_clock.skip_count, 3u) << "one skip per frame";
    EXPECT_LT(skipped_visits * 100, plain_visits) << "the spin ran only a few iterations per frame";
}

TEST_F(IdleSkipRom, TwoBranchWaitEndsAlike) {
    const End plain = run_with(hlerom::WAIT_TWO_BRANCHES, 0, 3);
    const End skipped = run_with(hlerom::WAIT_TWO_BRANCHES, 1, 3);
    expect_same(plain, skipped);
    EXPECT_EQ(plain.vblanks, 3u);
    EXPECT_EQ(guest_clock.skip_count, 3u) << "one skip per frame";
}

TEST_F(IdleSkipRom, CountdownEndsAlike) {
    const End plain = run_with(hlerom::COUNTDOWN, 0, 200000);
    const End skipped = run_with(hlerom::COUNTDOWN, 1, 200000);
    expect_same(plain, skipped);
    EXPECT_EQ(plain.gpr[17], 0u);
    EXPECT_GE(guest_clock.skip_count, 1u);
}

// Countdowns with the clock's speed factor at one and at factors under which
// an iteration's charge moves the fractional carry, and countdowns around a
// divide's result (each iteration waiting at its head for the divide the one
// before issued; a divide issued before the loop, due long after its first
// iterations and waited for after it), compiled from ROM and interpreted from
// a copy in RAM, whose iterations are short enough to repeat before the
// divide is due: each ends alike with the skip on and off.
TEST_F(IdleSkipRom, CountdownsEndAlikeUnderSpeedFactorsAndDivideWaits) {
    const struct {
        const char* name;
        u32 routine, speed_factor;
        bool from_ram, skips;
    } cases[] = {{"countdown, speed factor 3", hlerom::COUNTDOWN, 3, false, false},
                 {"countdown, speed factor 4", hlerom::COUNTDOWN, 4, false, false},
                 {"countdown in RAM, speed factor 3", hlerom::COUNTDOWN, 3, true, false},
                 {"a divide each iteration", hlerom::DIV_EACH_COUNTDOWN, 1, false, true},
                 {"a divide each iteration in RAM", hlerom::DIV_EACH_COUNTDOWN, 1, true, true},
                 {"a divide each iteration, speed factor 3", hlerom::DIV_EACH_COUNTDOWN, 3, false, false},
                 {"a divide before the loop", hlerom::DIV_COUNTDOWN, 1, false, true},
                 {"a divide before the loop in RAM", hlerom::DIV_COUNTDOWN, 1, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const End plain = run_with(c.routine, 0, 50000, c.speed_factor, c.from_ram);
        const End skipped = run_with(c.routine, 1, 50000, c.speed_factor, c.from_ram);
        expect_same(plain, skipped);
        EXPECT_EQ(plain.gpr[17], 0u);
        if (c.skips) EXPECT_GE(guest_clock.skip_count, 1u);
    }
}

// The kernel's pad exchange polls SIO0's status in count-down loops, one
// register read an iteration and nothing stored. Made outside and inside the
// interrupt handler, and interpreted from a cached copy in RAM (whose first
// iterations fill the instruction cache and take longer than the later
// ones), with the skip on and off, it ends alike: registers, RAM, the clock
// and the bus's access count. The handler's short look at a pass inside a
// poll skips as the full look does: the same skips, as long.
TEST_F(IdleSkipRom, SioStatusPollsEndAlike) {
    struct Machine : PollEnd {
        u64 skipped, made_at_once;
    };
    constexpr u32 RAM_COPY = 0x80010000u;  // no compiled code there: interpreted
    const auto run_poll = [&](u32 routine, int skip, u32 delay) {
        power_on(0, 0);
        clock_set_idle_skip(skip);
        sio_init();
        mem_write32(hlerom::SIO_DELAY, delay);
        if (routine == RAM_COPY)
            std::memcpy(mem_ram_base() + (RAM_COPY & 0x1FFFFFu), mem_rom_base() + (hlerom::SIO_POLL & 0xFFFFFu), 0x100);
        const u64 made_before = rom_poll_iterations;
        run(routine);
        Machine m{};
        static_cast<PollEnd&>(m) = poll_end();
        m.skipped = guest_clock.skipped_cycles;
        m.made_at_once = rom_poll_iterations - made_before;
        return m;
    };
    const struct {
        const char* name;
        u32 routine;
        u32 poll_at;  // the exchange's own code
    } cases[] = {{"outside a handler", hlerom::SIO_POLL, hlerom::SIO_POLL},
                 {"inside the interrupt handler", hlerom::SIO_POLL_IN_HANDLER, hlerom::SIO_POLL},
                 {"interpreted from a cached copy in RAM", RAM_COPY, RAM_COPY}};
    // The delays before the byte's poll move the byte's arrival across the
    // poll's iterations: a skip that lets a skipped read pass the arrival
    // shows at some of them.
    for (const auto& c : cases) {
        for (u32 delay = 0; delay < 16; ++delay) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(delay);
            const Machine plain = run_poll(c.routine, 0, delay);
            const Machine skipped = run_poll(c.routine, 1, delay);
            EXPECT_EQ(std::memcmp(plain.gpr, skipped.gpr, sizeof plain.gpr), 0);
            EXPECT_TRUE(plain.ram == skipped.ram);
            EXPECT_EQ(plain.cycles, skipped.cycles);
            EXPECT_EQ(plain.io, skipped.io);
            // No device answers on the second port: the byte reads 0xFF and the
            // acknowledge poll runs out.
            EXPECT_EQ(mem_read32(hlerom::SIO_RECEIVED), 0xFFu);
            EXPECT_EQ(mem_read32(hlerom::SIO_LEFT + 8), 0u);
            EXPECT_GT(mem_read32(hlerom::SIO_LEFT + 4), 0u) << "the byte arrived before the poll ran out";
            EXPECT_GT(skipped.skips, 0u);
            // Inside the handler the compiled exchange makes its polls'
            // iterations at once, ahead of the skip, which then finds none
            // to skip there; elsewhere the skip steps over them.
            const bool skipped_in_poll = skipped.last_skip_pc >= c.poll_at && skipped.last_skip_pc < c.poll_at + 0x100;
            if (c.routine == hlerom::SIO_POLL_IN_HANDLER)
                EXPECT_TRUE(skipped_in_poll || (plain.made_at_once > 0 && skipped.made_at_once > 0))
                    << "a poll was skipped or made at once";
            else
                EXPECT_TRUE(skipped_in_poll) << "a poll was skipped";
            if (c.routine == hlerom::SIO_POLL_IN_HANDLER) {
                const Machine full = run_poll(c.routine, IDLE_SKIP_LOOKS_IN_FULL, delay);
                EXPECT_EQ(skipped.skips, full.skips);
                EXPECT_EQ(skipped.skipped, full.skipped);
                EXPECT_EQ(skipped.last_skip_pc, full.last_skip_pc);
            }
        }
    }
}


class IdleSkipRamPoll : public IdleSkipRom {
protected:
    static constexpr u32 CACHED = 0x80010000u, UNCACHED = 0xA0010000u;
    PollEnd run_poll(const std::vector<u32>& words, u32 at, int skip) {
        power_on(0, 0);
        clock_set_idle_skip(skip);
        sio_init();
        std::memcpy(mem_ram_base() + (at & 0x1FFFFFu), words.data(), words.size() * sizeof(u32));
        run(at);
        return poll_end();
    }
    static void expect_same(const PollEnd& a, const PollEnd& b) {
        EXPECT_EQ(std::memcmp(a.gpr, b.gpr, sizeof a.gpr), 0);
        EXPECT_TRUE(a.ram == b.ram);
        EXPECT_EQ(a.cycles, b.cycles);
        EXPECT_EQ(a.io, b.io);
    }
    // The MDEC set to put out the 16 words of one block and its output
    // channel to write them to RAM from 0x30000 (t2 = 0x1F800000), short of
    // the start; the last word comes 224 cycles after the start at the
    // earliest.
    // The MDEC's output stream of `blocks` DC-only blocks of 16 words each
    // to RAM at 0x30000, set up for a start by its CHCR.
    static std::vector<u32> mdec_stream(u32 blocks = 1) {
        std::vector<u32> w = {
            0x3C0A1F80u,           // lui   t2, 0x1F80
            0x3C082800u,           // lui   t0, 0x2800
            0x35080000u | blocks,  // ori   t0, t0, blocks
            0xAD481820u,           // sw    t0, 0x1820(t2)     MDEC: decode, a word a block
            0x3C08FE00u,           // lui   t0, 0xFE00
            0x35080400u,           // ori   t0, t0, 0x400
        };
        for (u32 b = 0; b < blocks; ++b) w.push_back(0xAD481820u);  // sw t0, 0x1820(t2): a DC-only block
        w.insert(w.end(), {
                              0x3C080888u,                   // lui   t0, 0x0888
                              0x35088888u,                   // ori   t0, t0, 0x8888
                              0xAD4810F0u,                   // sw    t0, 0x10F0(t2)     DPCR
                              0x3C080003u,                   // lui   t0, 0x0003
                              0xAD481090u,                   // sw    t0, 0x1090(t2)     MADR 0x30000
                              0x3C080000u | blocks,          // lui   t0, blocks
                              0x35080010u,                   // ori   t0, t0, 0x10
                              0xAD481094u,                   // sw    t0, 0x1094(t2)     BCR: blocks of 16 words
                          });
        return w;
    }
    // The MDEC's output stream of `blocks` blocks to RAM started with the
    // VBlank enabled, then a delay (its count the word at `delay_at`: ori a0,
    // zero, <delay>), then `spin`, with t3 at 0x80030000, the stream's RAM.
    static std::vector<u32> spin_after_stream(u32 blocks, std::initializer_list<u32> spin, size_t& delay_at) {
        std::vector<u32> w = mdec_stream(blocks);
        delay_at = w.size() + 5;
        w.insert(w.end(), {
                              0x34080001u,  // ori   t0, zero, 1
                              0xAD481074u,  // sw    t0, 0x1074(t2)     I_MASK: VBlank
                              0x3C080100u,  // lui   t0, 0x0100
                              0x35080200u,  // ori   t0, t0, 0x200
                              0x3C0B8003u,  // lui   t3, 0x8003
                              0x00000000u,  // ori   a0, zero, <delay>
                              0xAD481098u,  // sw    t0, 0x1098(t2)     CHCR: start, to RAM
                              0x2484FFFFu,  // 4: addiu a0, a0, -1
                              0x1480FFFEu,  // bne   a0, zero, 4b
                              0x00000000u,  // nop
                          });
        w.insert(w.end(), spin);
        return w;
    }

    // The spin from spin_after_stream with its stream started after `delay`
    // iterations of the delay, run from `at` with the skip off and on: it
    // ends alike, after the stream stored `last_word` and with the stream.
    void expect_stream_spin_ends_alike(std::vector<u32>& spin, size_t delay_at, u32 at, u32 delay, u32 last_word) {
        spin[delay_at] = 0x34040000u | delay;
        const PollEnd plain = run_poll(spin, at, 0);
        const PollEnd skipped = run_poll(spin, at, 1);
        expect_same(plain, skipped);
        EXPECT_NE(mem_read32(last_word), 0u) << "the stream wrote its last word";
        EXPECT_LT(plain.cycles, 20000u) << "the spin ended with the stream";
    }
    // The start of both polls below: SIO0's second port selected, the byte
    // sent once the transmitter is ready (no device answers: it reads 0xFF).
    static std::vector<u32> send_a_byte() {
        return {
            0x3C0A1F80u,  // lui   t2, 0x1F80
            0x34082003u,  // ori   t0, zero, 0x2003   SIO_CTRL: transmit, select, second port
            0xA548104Au,  // sh    t0, 0x104A(t2)
            0x8D421044u,  // 5: lw v0, 0x1044(t2)     SIO_STAT: transmitter ready
            0x00000000u,  // nop
            0x30420001u,  // andi  v0, v0, 1
            0x1040FFFCu,  // beq   v0, zero, 5b
            0x00000000u,  // nop
            0x34080001u,  // ori   t0, zero, 1
            0xA1481040u,  // sb    t0, 0x1040(t2)     the byte
        };
    }
};

// A poll of SIO0's status for the received byte, interpreted from RAM, whose
// iteration goes on past the visit right after the read (the tracking's
// head) through a jump to code the poll's first iteration from there fetches
// first, and reads GTE data register 0 there, taking a longer way while it is
// 0 and setting it to 1 there. With the register at 0 that iteration comes
// back to the same registers and counter step as the later ones but takes
// longer: its length is not the poll's period. From cached RAM it also fills
// the instruction cache. With the register at 1 from uncached RAM every
// iteration is alike. Each ends alike with the skip on and off.
TEST_F(IdleSkipRamPoll, PollSteeredByAGteRegisterItSetsEndsAlike) {
    constexpr u32 kSetGteFromT5 = 0x488D0000u, kSetGteZero = 0x48800000u;  // mtc2 t5/zero, $0
    std::vector<u32> poll = send_a_byte();
    // Before the byte goes out: t5 = 1, and the GTE register's start.
    const size_t gte_at = poll.size() - 1;
    poll.insert(poll.end() - 2, {0x340D0001u, 0});  // ori t5, zero, 1; mtc2 t5, $0 or mtc2 zero, $0
    poll.insert(poll.end(), {
                                0x34030400u,  // ori   v1, zero, 0x400
                                0x8D421044u,  // 1: lw v0, 0x1044(t2)     SIO_STAT: byte received
                                0x00000000u,  // nop
                                0x30420002u,  // andi  v0, v0, 2
                                0x14400010u,  // bne   v0, zero, 3f
                                0x2463FFFFu,  // addiu v1, v1, -1
                                0x10000001u,  // b     4f                 to a line of its own
                                0x00000000u,  // nop
                                0x480D0000u,  // 4: mfc2 t5, $0
                                0x00000000u,  // nop
                                0x15A00008u,  // bne   t5, zero, 2f
                                0x00000000u,  // nop
                                0x00000000u,  // nop x5: the longer way
                                0x00000000u,
                                0x00000000u,
                                0x00000000u,
                                0x00000000u,
                                0x340D0001u,  // ori   t5, zero, 1
                                0x488D0000u,  // mtc2  t5, $0
                                0x1460FFEDu,  // 2: bne v1, zero, 1b
                                0x00000000u,  // nop
                                0x91421040u,  // 3: lbu v0, 0x1040(t2)
                                0x3C088000u,  // lui   t0, 0x8000
                                0xAD030294u,  // sw    v1, 0x294(t0)      what the poll left
                                0xA540104Au,  // sh    zero, 0x104A(t2)   deselect
                                0x03E00008u,  // jr    ra
                                0x00000000u,  // nop
                            });
    const struct {
        const char* name;
        u32 at, gte_start;
    } cases[] = {{"uncached, the register at 0: the first iteration takes the longer way", UNCACHED, kSetGteZero},
                 {"uncached, the register at 1: every iteration alike", UNCACHED, kSetGteFromT5},
                 {"cached, the register at 1: the first iteration fills the cache", CACHED, kSetGteFromT5},
                 {"cached, the register at 0: both", CACHED, kSetGteZero}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        poll[gte_at] = c.gte_start;
        const PollEnd plain = run_poll(poll, c.at, 0);
        const PollEnd skipped = run_poll(poll, c.at, 1);
        expect_same(plain, skipped);
        EXPECT_GT(mem_read32(hlerom::SIO_LEFT + 4), 0u) << "the byte arrived before the poll ran out";
        EXPECT_GT(skipped.skips, 0u);
        EXPECT_GE(skipped.last_skip_pc, c.at);
        EXPECT_LT(skipped.last_skip_pc, c.at + poll.size() * sizeof(u32)) << "the poll was skipped";
    }
}

// A count-down poll of SIO0's status for the received byte whose iteration
// takes a longer way (four more instructions) while its counter is odd: at
// every head visit the registers differ from the visit before in the counter
// alone, but the iterations' lengths alternate, so the length of one is not
// the poll's period. From uncached and cached RAM, with the counter starting
// even and odd, it ends alike with the skip on and off.
TEST_F(IdleSkipRamPoll, PollSteeredByItsCounterEndsAlike) {
    std::vector<u32> poll = send_a_byte();
    const size_t start = poll.size();
    poll.insert(poll.end(), {
                                0,            // 10 ori v1, zero, <the counter's start>
                                0x8D421044u,  // 11 1: lw v0, 0x1044(t2)   SIO_STAT: byte received
                                0x00000000u,  // 12 nop
                                0x30420002u,  // 13 andi  v0, v0, 2
                                0x1440000Bu,  // 14 bne   v0, zero, 3f
                                0x2463FFFFu,  // 15 addiu v1, v1, -1
                                0x30680001u,  // 16 andi  t0, v1, 1
                                0x11000005u,  // 17 beq   t0, zero, 2f
                                0x00000000u,  // 18 nop
                                0x00000000u,  // 19 nop x4: the odd counter's longer way
                                0x00000000u,  // 20
                                0x00000000u,  // 21
                                0x00000000u,  // 22
                                0x34080000u,  // 23 2: ori t0, zero, 0
                                0x1460FFF2u,  // 24 bne   v1, zero, 1b
                                0x00000000u,  // 25 nop
                                0x91421040u,  // 26 3: lbu v0, 0x1040(t2)
                                0x3C088000u,  // 27 lui   t0, 0x8000
                                0xAD030294u,  // 28 sw    v1, 0x294(t0)      what the poll left
                                0xA540104Au,  // 29 sh    zero, 0x104A(t2)   deselect
                                0x03E00008u,  // 30 jr    ra
                                0x00000000u,  // 31 nop
                            });
    const struct {
        const char* name;
        u32 at, counter;
    } cases[] = {{"uncached, counter even", UNCACHED, 0x400},
                 {"uncached, counter odd", UNCACHED, 0x401},
                 {"cached, counter even", CACHED, 0x400},
                 {"cached, counter odd", CACHED, 0x401}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        poll[start] = 0x34030000u | c.counter;  // ori v1, zero, counter
        const PollEnd plain = run_poll(poll, c.at, 0);
        const PollEnd skipped = run_poll(poll, c.at, 1);
        expect_same(plain, skipped);
        EXPECT_GT(mem_read32(hlerom::SIO_LEFT + 4), 0u) << "the byte arrived before the poll ran out";
    }
}

// A poll of SIO0's status for the received byte with no counter, from RAM,
// whose iteration goes on past the visit right after the read (the
// tracking's head) through a jump, k instructions on, to a line the
// iteration from there fetches first, and back through another. From cached
// RAM that iteration fills those lines and comes back to the same registers,
// but takes longer than the later ones, which hit: its length is not the
// poll's period. From uncached RAM every iteration is alike. Each ends alike
// with the skip on and off, and the poll is skipped.
TEST_F(IdleSkipRamPoll, PollFillingTheCacheEndsAlike) {
    for (u32 k = 0; k < 6; ++k) {
        std::vector<u32> poll = send_a_byte();
        poll.resize(48, 0);  // nops
        poll[11] = 0x8D421044u;                 // 1: lw v0, 0x1044(t2)   SIO_STAT: byte received
        poll[13] = 0x30420002u;                 // andi  v0, v0, 2
        poll[14] = 0x14400019u;                 // bne   v0, zero, 3f (40)
        poll[16 + k] = 0x10000000u | (15 - k);  // b     far (32)
        poll[24] = 0x1000FFF2u;                 // back: b 1b
        poll[33] = 0x1000FFF6u;                 // far: nop; b back
        const u32 tail[] = {
            0x91421040u,  // 3: lbu v0, 0x1040(t2)
            0x3C088000u,  // lui   t0, 0x8000
            0xAD02029Cu,  // sw    v0, 0x29C(t0)      the byte received
            0xA540104Au,  // sh    zero, 0x104A(t2)   deselect
            0x03E00008u,  // jr    ra
            0x00000000u,  // nop
        };
        std::copy(std::begin(tail), std::end(tail), poll.begin() + 40);
        for (u32 at : {UNCACHED, CACHED}) {
            SCOPED_TRACE(k);
            SCOPED_TRACE(at == CACHED ? "cached" : "uncached");
            const PollEnd plain = run_poll(poll, at, 0);
            const PollEnd skipped = run_poll(poll, at, 1);
            expect_same(plain, skipped);
            EXPECT_EQ(mem_read32(hlerom::SIO_RECEIVED), 0xFFu);
            EXPECT_GT(skipped.skips, 0u);
            EXPECT_GE(skipped.last_skip_pc, at);
            EXPECT_LT(skipped.last_skip_pc, at + 48 * 4) << "the poll was skipped";
        }
    }
}

// A poll with no counter for SIO0's received byte, from uncached RAM, that
// loads the last word of the MDEC's output stream each iteration and takes a
// longer way once it is written, started while the stream runs. The
// iteration in which the stream writes the word after its load comes back
// to the same registers but is not the poll's period. With the stream
// started at many phases of the poll it ends alike with the skip on and off.
TEST_F(IdleSkipRamPoll, PollUnderADmaStreamWritingRamEndsAlike) {
    std::vector<u32> poll = mdec_stream();
    const std::vector<u32> send = send_a_byte();
    poll.insert(poll.end(), send.begin() + 1, send.end());
    const size_t delay_at = poll.size() + 2;
    poll.insert(poll.end(), {
                                0x3C080100u,  // lui   t0, 0x0100
                                0x35080200u,  // ori   t0, t0, 0x200
                                0x00000000u,  // ori   a0, zero, <delay>
                                0xAD481098u,  // sw    t0, 0x1098(t2)     CHCR: start, to RAM
                                0x2484FFFFu,  // 4: addiu a0, a0, -1
                                0x1480FFFEu,  // bne   a0, zero, 4b
                                0x00000000u,  // nop
                            });
    const size_t head = poll.size();
    poll.insert(poll.end(), {
                                0x3C0B8003u,  // lui   t3, 0x8003
                                0x8D421044u,  // 1: lw v0, 0x1044(t2)   SIO_STAT: byte received
                                0x00000000u,  // nop
                                0x30420002u,  // andi  v0, v0, 2
                                0x14400000u,  // bne   v0, zero, 3f (set below)
                                0x00000000u,  // nop
                                0x8D69003Cu,  // lw    t1, 0x3C(t3)     the stream's last word
                                0x00000000u,  // nop
                                0x11200006u,  // beq   t1, zero, 2f: the longer way once written
                                0x00000000u,  // nop
                                0x00000000u,  // nop x4
                                0x00000000u,
                                0x00000000u,
                                0x00000000u,
                                0x00000000u,
                                0x34090000u,  // 2: ori t1, zero, 0
                            });
    const size_t back = poll.size();
    poll.push_back(0x10000000u | ((head + 1 - (back + 1)) & 0xFFFFu));  // b 1b
    poll.push_back(0);
    const size_t exit = poll.size();
    poll[head + 4] = 0x14400000u | ((exit - (head + 5)) & 0xFFFFu);
    poll.insert(poll.end(), {
                                0x91421040u,  // 3: lbu v0, 0x1040(t2)
                                0xA540104Au,  // sh    zero, 0x104A(t2)   deselect
                                0x03E00008u,  // jr    ra
                                0x00000000u,  // nop
                            });
    // The delays move the stream's start across the poll's first iterations.
    for (u32 delay = 1; delay < 24; ++delay) {
        SCOPED_TRACE(delay);
        poll[delay_at] = 0x34040000u | delay;
        const PollEnd plain = run_poll(poll, UNCACHED, 0);
        const PollEnd skipped = run_poll(poll, UNCACHED, 1);
        expect_same(plain, skipped);
        EXPECT_NE(mem_read32(0x8003003Cu), 0u) << "the stream wrote its last word";
        EXPECT_EQ(dma_read_register(0x1F801098u) & (1u << 24), 0u) << "the stream ended";
    }
}

// A spin with no access until the last word of the MDEC's output stream is
// written, from uncached RAM, started with the stream and the VBlank
// enabled: it ends alike with the skip on and off, long before the VBlank
// (a skip past the stream's stores would reach it). The delays move the
// stream's start across the spin's iterations, so that its last store falls
// before and after an iteration's load.
TEST_F(IdleSkipRamPoll, SpinUnderADmaStreamWritingRamEndsAlike) {
    size_t delay_at = 0;
    std::vector<u32> spin = spin_after_stream(1,
                                              {
                                                  0x8D69003Cu,  // 1: lw t1, 0x3C(t3)     the stream's last word
                                                  0x00000000u,  // nop
                                                  0x1120FFFDu,  // beq   t1, zero, 1b
                                                  0x00000000u,  // nop
                                                  0x03E00008u,  // jr    ra
                                                  0x00000000u,  // nop
                                              },
                                              delay_at);
    for (u32 at : {UNCACHED, CACHED}) {
        for (u32 delay = 1; delay < 12; ++delay) {
            SCOPED_TRACE(at == CACHED ? "cached" : "uncached");
            SCOPED_TRACE(delay);
            expect_stream_spin_ends_alike(spin, delay_at, at, delay, 0x8003003Cu);
        }
    }
}

// The same spin in ROM, two ways: with a head word that is a branch back to
// itself that is never taken (the words from the head to that branch load
// nothing, but the iteration goes on past it through the load of the
// stream's word), and with its one branch back to its head (a one-pc ROM
// loop whose words load the word). Neither is a ROM loop that loads
// nothing, so each is skipped only by iterations that end before the
// stream's next store: each ends alike with the skip on and off.
TEST_F(IdleSkipRamPoll, RomSpinsUnderADmaStreamEndAlike) {
    const struct {
        const char* name;
        u32 at;  // the spin's offset in ROM
    } spins[] = {{"past a branch back to itself", 0x1580u}, {"through its one branch back to its head", 0x1600u}};
    for (const auto& s : spins) {
        size_t delay_at = 0;
        std::vector<u32> spin = spin_after_stream(8,
                                                  {
                                                      0x00007025u,           // or    t6, zero, zero   the branch not taken
                                                      0x3C0D9FC0u,           // lui   t5, 0x9FC0
                                                      0x35AD0000u | s.at,    // ori   t5, t5, <at>     the spin in ROM
                                                      0x01A00008u,           // jr    t5
                                                      0x00000000u,           // nop
                                                  },
                                                  delay_at);
        for (u32 delay = 1; delay < 6; ++delay) {
            SCOPED_TRACE(s.name);
            SCOPED_TRACE(delay);
            expect_stream_spin_ends_alike(spin, delay_at, UNCACHED, delay, 0x800301FCu);
        }
    }
}

// A spin with no access until a word of the CD-ROM's DMA stream is
// written, from RAM, started with the stream. The drive reads a small image
// whose every word is non-zero; the stream starts with a sector held in the
// drive's buffer (its interrupt left unacknowledged) or before the drive has
// read one, and the spin waits for the last word of that sector, or of the
// next one, which the stream stores once the drive has read it, a sector's
// time later. The delays move the stream's start across the spin's
// iterations, so that a store falls before and after an iteration's load.
// Cached and uncached, it ends alike with the skip on and off, and each wait
// for a sector is skipped up to it.
TEST_F(IdleSkipRamPoll, SpinUnderACdromDmaStreamWritingRamEndsAlike) {
    constexpr u32 kSectorWords = 512, kFirstLba = 16;
    struct DriveReset {
        ~DriveReset() {
            cdrom_reset_all();
            dma_reset();
        }
    } drive_reset;
    char dir[] = "/tmp/kelvane_idle_skip_cd_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image = std::string(dir) + "/words.iso";
    {
        std::vector<u32> words(24 * kSectorWords);
        for (u32 i = 0; i < words.size(); ++i) words[i] = 0x5A000000u | (i + 1);
        FILE* f = std::fopen(image.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(words.data(), sizeof(u32), words.size(), f), words.size());
        std::fclose(f);
    }
    // The drive driven from the host before the guest runs, the same way for
    // both runs: an interrupt waited for and taken off I_STAT, then
    // acknowledged at the drive or left flagged.
    const auto wait_drive = [](bool acknowledge) {
        for (u32 i = 0; i < 10000 && !(irq_stat() & (1u << IRQ_CDROM)); ++i) clock_add_batched(256);
        ASSERT_NE(irq_stat() & (1u << IRQ_CDROM), 0u);
        irq_set_stat(0);
        mem_io_write8(0x1F801800u, 1);
        if (acknowledge) mem_io_write8(0x1F801803u, 0x1F);
    };
    const auto command = [&](u8 cmd, std::initializer_list<u8> params) {
        mem_io_write8(0x1F801800u, 0);
        for (u8 p : params) mem_io_write8(0x1F801802u, p);
        mem_io_write8(0x1F801801u, cmd);
        wait_drive(true);
    };
    constexpr size_t kWordsAt = 6, kDelayAt = 10, kLoadAt = 15;
    std::vector<u32> spin = {
        0x3C0A1F80u,  // lui   t2, 0x1F80
        0x3C080888u,  // lui   t0, 0x0888
        0x35088888u,  // ori   t0, t0, 0x8888
        0xAD4810F0u,  // sw    t0, 0x10F0(t2)     DPCR
        0x3C080003u,  // lui   t0, 0x0003
        0xAD4810B0u,  // sw    t0, 0x10B0(t2)     MADR 0x30000
        0x00000000u,  // ori   t0, zero, <words>
        0xAD4810B4u,  // sw    t0, 0x10B4(t2)     BCR
        0x3C081100u,  // lui   t0, 0x1100
        0x3C0B8003u,  // lui   t3, 0x8003
        0x00000000u,  // ori   a0, zero, <delay>
        0xAD4810B8u,  // sw    t0, 0x10B8(t2)     CHCR: start, to RAM
        0x2484FFFFu,  // 4: addiu a0, a0, -1
        0x1480FFFEu,  // bne   a0, zero, 4b
        0x00000000u,  // nop
        0x00000000u,  // 1: lw t1, <word>(t3)
        0x00000000u,  // nop
        0x1120FFFDu,  // beq   t1, zero, 1b
        0x00000000u,  // nop
        0x03E00008u,  // jr    ra
        0x00000000u,  // nop
    };
    struct Machine : PollEnd {
        u64 skipped;
    };
    const auto run_spin = [&](u32 at, int skip, bool held) {
        power_on(0, 0);
        dma_reset();
        clock_set_idle_skip(skip);
        cdrom_reset_all();
        cdrom_init(image.c_str());
        command(0x02, {0x00, 0x02, 0x16});  // Setloc 00:02:16
        command(0x06, {});                  // ReadN
        if (held) wait_drive(false);        // its first sector
        mem_io_write8(0x1F801800u, 0);
        mem_io_write8(0x1F801803u, 0x80);  // the sector's data wanted
        std::memset(mem_ram_base() + 0x30000, 0, 8 * kSectorWords);
        std::memcpy(mem_ram_base() + (at & 0x1FFFFFu), spin.data(), spin.size() * sizeof(u32));
        const u64 skipped_before = guest_clock.skipped_cycles;
        run(at);
        clock_sync();
        Machine m{};
        static_cast<PollEnd&>(m) = poll_end();
        m.skipped = guest_clock.skipped_cycles - skipped_before;
        return m;
    };
    const struct {
        const char* name;
        u32 words, wait_for;
        bool held, waits_for_a_sector;
    } cases[] = {{"the stream's last word", kSectorWords, kSectorWords - 1, true, false},
                 {"the first sector's last word, more to come", 2 * kSectorWords, kSectorWords - 1, true, false},
                 {"the second sector's last word", 2 * kSectorWords, 2 * kSectorWords - 1, true, true},
                 {"the sector's last word, the stream started before it", kSectorWords, kSectorWords - 1, false, true}};
    for (const auto& c : cases) {
        spin[kWordsAt] = 0x34080000u | c.words;
        spin[kLoadAt] = 0x8D690000u | (4 * c.wait_for);
        for (u32 at : {UNCACHED, CACHED}) {
            for (u32 delay = 1; delay < 8; ++delay) {
                SCOPED_TRACE(c.name);
                SCOPED_TRACE(at == CACHED ? "cached" : "uncached");
                SCOPED_TRACE(delay);
                spin[kDelayAt] = 0x34040000u | delay;
                const Machine plain = run_spin(at, 0, c.held);
                const Machine skipped = run_spin(at, 1, c.held);
                expect_same(plain, skipped);
                EXPECT_EQ(mem_read32(0x80030000u + 4 * c.wait_for),
                          0x5A000000u | (kFirstLba * kSectorWords + c.wait_for + 1))
                    << "the stream wrote the word from the image";
                // A sector comes 451,584 cycles after the one before at the
                // drive's single speed.
                if (c.waits_for_a_sector) EXPECT_GT(skipped.skipped, 400000u) << "the wait for the sector was skipped";
            }
        }
    }
    std::filesystem::remove_all(dir);
}

// The ROM's count-down delay (an add and a branch back, no load) entered
// while the MDEC's output stream writes RAM, short enough to end before the
// stream does: no store of the stream reaches its iterations, so it is
// skipped under the stream, and it ends alike with the skip on and off (the
// devices brought up to the end's cycle, the stream's words with them).
TEST_F(IdleSkipRamPoll, RomCountdownUnderADmaStreamIsSkippedAndEndsAlike) {
    constexpr u32 kCountdownLoop = hlerom::COUNTDOWN + 0xC;  // its addiu, the loop's head
    // The stream is left running: the decoder's output and the channel go
    // back to power-on for each run and for the tests after this one.
    struct StreamReset {
        ~StreamReset() {
            mdec_init();
            dma_reset();
        }
    } stream_reset;
    size_t delay_at = 0;
    std::vector<u32> delay = spin_after_stream(64,
                                               {
                                                   0x3C0DBFC0u,  // lui   t5, 0xBFC0
                                                   0x35AD0D00u,  // ori   t5, t5, 0x0D00   the countdown in ROM
                                                   0x01A00008u,  // jr    t5
                                                   0x00000000u,  // nop
                                               },
                                               delay_at);
    const auto run_delay = [&](int skip, u32 turns) {
        power_on(0, 0);
        mdec_init();
        dma_reset();
        clock_set_idle_skip(skip);
        mem_write32(hlerom::TARGET, turns);
        std::memcpy(mem_ram_base() + (UNCACHED & 0x1FFFFFu), delay.data(), delay.size() * sizeof(u32));
        run(UNCACHED);
        clock_sync();
        return poll_end();
    };
    for (u32 turns : {40u, 150u}) {
        for (u32 start = 1; start < 4; ++start) {
            SCOPED_TRACE(turns);
            SCOPED_TRACE(start);
            delay[delay_at] = 0x34040000u | start;
            const PollEnd plain = run_delay(0, turns);
            const PollEnd skipped = run_delay(1, turns);
            expect_same(plain, skipped);
            EXPECT_EQ(mem_read32(hlerom::LOOPS), 0u) << "the countdown ran to its end";
            EXPECT_NE(dma_read_register(0x1F801098u) & (1u << 24), 0u) << "the stream still runs";
            EXPECT_EQ(plain.skips, 0u);
            EXPECT_GT(skipped.skips, 0u) << "the countdown was skipped under the stream";
            EXPECT_EQ(skipped.last_skip_pc, kCountdownLoop);
        }
    }
}

// A spin with interrupts on until the ROM's handler has counted an
// interrupt, from uncached RAM, right after root counter 1 was set to raise
// its line at a target: the write sets the scheduler's deadline anew, so with
// the skip off the line comes at the target as it does with the skip's own
// sync at a head visit. With the target before and after the deadline the
// sync ahead of the write set (0x4000 cycles on), the spin ends alike with
// the skip on and off.
TEST_F(IdleSkipRamPoll, SpinForACounterSetJustBeforeEndsAlike) {
    std::vector<u32> spin = {
        0x3C0A1F80u,  // lui   t2, 0x1F80
        0x3C098000u,  // lui   t1, 0x8000
        0x34080020u,  // ori   t0, zero, 0x20
        0xAD481074u,  // sw    t0, 0x1074(t2)     I_MASK: root counter 1
        0x00000000u,  // ori   t0, zero, <target>
        0xAD481118u,  // sw    t0, 0x1118(t2)     its target
        0x34080018u,  // ori   t0, zero, 0x18
        0xAD481114u,  // sw    t0, 0x1114(t2)     its mode: reset and raise at the target
        0x34080401u,  // ori   t0, zero, 0x401
        0x40886000u,  // mtc0  t0, SR             interrupts on
        0x8D2B0204u,  // 1: lw t3, 0x204(t1)      the handler's count
        0x00000000u,  // nop
        0x1160FFFDu,  // beq   t3, zero, 1b
        0x00000000u,  // nop
        0x40806000u,  // mtc0  zero, SR
        0x03E00008u,  // jr    ra
        0x00000000u,  // nop
    };
    for (u32 target : {100u, 5000u, 40000u}) {
        SCOPED_TRACE(target);
        spin[4] = 0x34080000u | target;
        const PollEnd plain = run_poll(spin, UNCACHED, 0);
        const PollEnd skipped = run_poll(spin, UNCACHED, 1);
        expect_same(plain, skipped);
        EXPECT_EQ(mem_read32(hlerom::VBLANKS), 1u) << "the handler ran once";
        EXPECT_GT(plain.cycles, target);
    }
}

// The kernel's CD-ROM driver waits for the drive's second response in a
// count-down poll of the interrupt flag, one read an iteration and a delay
// loop between two reads. With the response arriving at many phases of the
// poll's iterations, the poll running out first, and a VBlank taken inside
// it, it ends alike with the skip on and off, compiled from ROM and
// interpreted from a copy in RAM: registers, RAM, the clock and the bus's
// access count.
TEST_F(IdleSkipRom, CdromFlagPollsEndAlike) {
    struct Machine {
        u32 gpr[32];
        std::vector<u8> ram;
        u64 cycles, io, drive_reads, interpreted;
    };
    constexpr u32 RAM_COPY = 0x80010000u;  // no compiled code there: interpreted
    // The drive is left as it was found: a response waiting for its
    // acknowledge would move the scheduler's events in later tests.
    struct DriveReset {
        ~DriveReset() { cdrom_reset_all(); }
    } drive_reset;
    const auto run_poll = [&](int skip, bool interpreted, u32 delay, u32 limit, u32 vblank_in) {
        power_on(0, 0);
        clock_set_idle_skip(skip);
        cdrom_reset_all();
        mem_write32(hlerom::MASK, vblank_in ? 1u << IRQ_VBLANK : 0u);
        mem_write32(hlerom::CD_DELAY, delay);
        mem_write32(hlerom::CD_LIMIT, limit);
        if (interpreted)
            std::memcpy(mem_ram_base() + (RAM_COPY & 0x1FFFFFu), mem_rom_base() + (hlerom::CD_POLL & 0xFFFFFu), 0x120);
        if (vblank_in) clock_set_vblank_progress(clock_vblank_cycles() - vblank_in);
        const u64 interpreted_before = interp_counters.instructions;
        run(interpreted ? RAM_COPY : hlerom::CD_POLL);
        Machine m{};
        std::memcpy(m.gpr, ctx.gpr, sizeof m.gpr);
        m.ram.assign(mem_ram_base(), mem_ram_base() + 0x200000);
        m.cycles = clock_now();
        m.io = mem_io_access_count();
        m.drive_reads = cdrom_get_event_trace(nullptr);
        m.interpreted = interp_counters.instructions - interpreted_before;
        return m;
    };
    // Init's second response comes 0x20000 cycles after the command, about
    // forty iterations into the poll.
    const struct {
        const char* name;
        u32 limit, vblank_in;
        bool answered;
    } cases[] = {{"the response arrives", 0x10000, 0, true},
                 {"the poll runs out first", 12, 0, false},
                 {"a VBlank is taken inside the poll", 0x10000, 60000, true}};
    for (const bool interpreted : {false, true}) {
        for (const auto& c : cases) {
            for (u32 delay = 0; delay < 12; ++delay) {
                SCOPED_TRACE(interpreted ? "interpreted" : "compiled");
                SCOPED_TRACE(c.name);
                SCOPED_TRACE(delay);
                const Machine plain = run_poll(0, interpreted, delay, c.limit, c.vblank_in);
                const Machine skipped = run_poll(1, interpreted, delay, c.limit, c.vblank_in);
                EXPECT_EQ(std::memcmp(plain.gpr, skipped.gpr, sizeof plain.gpr), 0);
                EXPECT_TRUE(plain.ram == skipped.ram);
                EXPECT_EQ(plain.cycles, skipped.cycles);
                EXPECT_EQ(plain.io, skipped.io);
                EXPECT_EQ(plain.interpreted > 1000, interpreted) << "the poll ran in the interpreter";
                EXPECT_EQ(mem_read32(hlerom::VBLANKS), c.vblank_in ? 1u : 0u);
                if (c.answered) {
                    EXPECT_EQ(mem_read32(hlerom::CD_FLAG), 2u) << "Init's second response";
                    EXPECT_GT(mem_read32(hlerom::CD_LEFT), 0u);
                    // The skipped reads never reached the drive.
                    EXPECT_LT(skipped.drive_reads + 10, plain.drive_reads) << "the poll was skipped";
                } else {
                    EXPECT_EQ(mem_read32(hlerom::CD_FLAG), 0u);
                    EXPECT_EQ(mem_read32(hlerom::CD_LEFT), 0u) << "the last iteration is the guest's own";
                }
            }
        }
    }
}

// The drive's flag polled with no counter's end in reach, from RAM, each
// iteration loading the last word of the MDEC's output stream and taking a
// longer way once it is written, after Init's first response was
// acknowledged and with the stream started at many phases of the poll's
// first iterations: the iteration in which the stream writes the word after
// its load comes back to the same registers but is not the poll's period.
// Cached and uncached, it ends alike with the skip on and off, at Init's
// second response, and the poll is skipped.
TEST_F(IdleSkipRamPoll, CdromFlagPollUnderADmaStreamWritingRamEndsAlike) {
    struct DriveReset {
        ~DriveReset() { cdrom_reset_all(); }
    } drive_reset;
    std::vector<u32> poll = mdec_stream();
    poll.insert(poll.end(), {
                                0x3C041F80u,  // lui   a0, 0x1F80
                                0x34080001u,  // ori   t0, zero, 1
                                0xA0881800u,  // sb    t0, 0x1800(a0)     bank 1
                                0x3408001Fu,  // ori   t0, zero, 0x1F
                                0xA0881803u,  // sb    t0, 0x1803(a0)     every flag acknowledged
                                0xA0801800u,  // sb    zero, 0x1800(a0)   bank 0
                                0x3408000Au,  // ori   t0, zero, 0x0A
                                0xA0881801u,  // sb    t0, 0x1801(a0)     Init
                                0x34080001u,  // ori   t0, zero, 1
                                0xA0881800u,  // sb    t0, 0x1800(a0)     bank 1
                                0x34080007u,  // ori   t0, zero, 7
                                0xA0881803u,  // sb    t0, 0x1803(a0)     INT3 acknowledged
                                0x3C080100u,  // lui   t0, 0x0100
                                0x35080200u,  // ori   t0, t0, 0x200
                                0x3C0B8003u,  // lui   t3, 0x8003
                            });
    const size_t delay_at = poll.size();
    poll.insert(poll.end(), {
                                0x00000000u,  // ori   a1, zero, <delay>
                                0xAD481098u,  // sw    t0, 0x1098(t2)     CHCR: start, to RAM
                                0x24A5FFFFu,  // 4: addiu a1, a1, -1
                                0x14A0FFFEu,  // bne   a1, zero, 4b
                                0x00000000u,  // nop
                                0x34034000u,  // ori   v1, zero, 0x4000
                            });
    const size_t head = poll.size();
    poll.insert(poll.end(), {
                                0x90821803u,  // 1: lbu v0, 0x1803(a0)   the interrupt flag
                                0x00000000u,  // nop
                                0x30420007u,  // andi  v0, v0, 7
                                0x14400000u,  // bne   v0, zero, 3f (set below)
                                0x00000000u,  // nop
                                0x8D69003Cu,  // lw    t1, 0x3C(t3)     the stream's last word
                                0x00000000u,  // nop
                                0x11200005u,  // beq   t1, zero, 2f: the longer way once written
                                0x00000000u,  // nop
                                0x00000000u,  // nop x4
                                0x00000000u,
                                0x00000000u,
                                0x00000000u,
                                0x34090000u,  // 2: ori t1, zero, 0
                                0x2463FFFFu,  // addiu v1, v1, -1
                            });
    const size_t back = poll.size();
    poll.push_back(0x14600000u | ((head - (back + 1)) & 0xFFFFu));  // bne v1, zero, 1b
    poll.push_back(0);
    const size_t exit = poll.size();
    poll[head + 3] |= (exit - (head + 4)) & 0xFFFFu;
    poll.insert(poll.end(), {
                                0x03E00008u,  // 3: jr ra
                                0x00000000u,  // nop
                            });
    struct Machine : PollEnd {
        u64 drive_reads;
    };
    const auto run_cd_poll = [&](u32 at, int skip) {
        power_on(0, 0);
        clock_set_idle_skip(skip);
        cdrom_reset_all();
        std::memcpy(mem_ram_base() + (at & 0x1FFFFFu), poll.data(), poll.size() * sizeof(u32));
        run(at);
        Machine m{};
        static_cast<PollEnd&>(m) = poll_end();
        m.drive_reads = cdrom_get_event_trace(nullptr);
        return m;
    };
    for (u32 at : {UNCACHED, CACHED}) {
        for (u32 delay = 1; delay < 16; ++delay) {
            SCOPED_TRACE(at == CACHED ? "cached" : "uncached");
            SCOPED_TRACE(delay);
            poll[delay_at] = 0x34050000u | delay;
            const Machine plain = run_cd_poll(at, 0);
            const Machine skipped = run_cd_poll(at, 1);
            expect_same(plain, skipped);
            EXPECT_EQ(plain.gpr[2], 2u) << "Init's second response";
            EXPECT_NE(mem_read32(0x8003003Cu), 0u) << "the stream wrote its last word";
            EXPECT_LT(skipped.drive_reads + 10, plain.drive_reads) << "the poll was skipped";
        }
    }
}

#else
FIXTURE_MISSING(IdleSkipRom, "the HLE test ROM (KELVANE_HLEROM_IMAGE)")
#endif

}  // namespace
}  // namespace idle_skip_test
