// The quiet form of straight-line runs, the combined flush and the inline
// safe-point visit against the exact recipe: the same kernel loop run with
// the service recorder on (which keeps every instruction on the exact
// recipe and every safe point out of line) and off must end with the same
// registers, load-delay state, guest cycles and safe-point counters, from
// quiet and from every kind of non-quiet starting state.
#include "testrom_support.h"

#include "compiled/kernel_bless.h"
#include "compiled/rom_poll.h"
#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "config/title_profile.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/clock/icache.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/safe_point_cells.h"
#include "core/cpu/vblank.h"
#include "core/memory/access_counts.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/memory/load_calls.h"
#include "core/memory/timing.h"
#include "input/sio.h"
#include "media/cdrom.h"
#include "media/spu.h"

#include <array>
#include <csetjmp>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace quiet_form_test {
namespace {

struct Outcome {
    std::array<u32, 32> gpr{};
    std::array<u8, 33> absorb{};
    u8 index = 0, fudge = 0, pending_reg = 0;
    u32 pending_absorb = 0;
    u64 cycles = 0;
    u32 pending = 0;
    u64 visits = 0, idle_visits = 0, poll_counter = 0, masked_polls = 0;

    bool operator==(const Outcome&) const = default;
};

// The registers, the load-delay state and the clock's counter and batch.
Outcome machine_state(const CpuContext& ctx) {
    Outcome o;
    std::memcpy(o.gpr.data(), ctx.gpr, sizeof ctx.gpr);
    std::memcpy(o.absorb.data(), ctx.load_absorb, sizeof ctx.load_absorb);
    o.index = ctx.load_absorb_index;
    o.fudge = ctx.load_fudge;
    o.pending_reg = ctx.load_pending_reg;
    o.pending_absorb = ctx.load_pending_absorb;
    o.cycles = guest_clock.cycles;
    o.pending = guest_clock.pending;
    return o;
}

std::jmp_buf g_leave;
int g_passes = 0;
void leave_after_four(CpuContext*, u32) {
    if (++g_passes == 4) _longjmp(g_leave, 1);
}

struct Case {
    const char* name;
    void (*prepare)(CpuContext* ctx);
    u32 selector = 0;  // the entry switch's key of a block to start at
};

constexpr u32 kLoopBlock = 0xBFC1E7D8u;  // the loop's first block (kernel 0x804)

void nothing(CpuContext*) {}
void open_window(CpuContext* ctx) { ctx->load_absorb[ctx->load_absorb_index] = 3; }
void load_pending(CpuContext* ctx) {
    ctx->load_pending_reg = 2;  // the loop's own accumulator
    ctx->load_pending_absorb = 4;
}
void stale_commit(CpuContext* ctx) {
    ctx->load_absorb[CPU_NO_REG] = 9;
    ctx->load_fudge = 5;
    ctx->load_pending_absorb = 2;
    ctx->load_absorb[10] = 6;  // a register the loop names
}
void masked_interrupt(CpuContext* ctx) {
    irq_set_stat(1);
    irq_set_mask(1);
    ctx->cop0[CPU_COP0_SR] &= ~1u;
}
void software_interrupt_raised(CpuContext* ctx) {  // held back by IEc clear
    ctx->cop0[CPU_COP0_CAUSE] |= 0x100u;
    ctx->cop0[CPU_COP0_SR] = (ctx->cop0[CPU_COP0_SR] | 0x100u) & ~1u;
    safe_point_cop0_written(ctx);
}
void events_due(CpuContext*) { guest_clock.deadline = guest_clock.cycles + 3; }
void periodic_pump_due(CpuContext*) {
    safe_point_attention_force();
    safe_point_quiet->poll_counter = SAFE_POINT_PERIODIC_MASK - 5;
}
void idle_skip_on(CpuContext*) { clock_set_idle_skip(1); }

class QuietForm : public TestRom {
protected:
    // A fresh machine with the kernel's code in place, the idle skip off and
    // the recorder on (every word on the exact recipe) or off.
    void fresh_kernel(bool traced) {
        TearDown();
        SetUp();
        irq_reset();
        clock_set_idle_skip(0);
        copy_blobs();
        service_trace_record(traced);
    }
    // A fresh machine, the loop run once to fill (or not) the cache lines,
    // then the measured run.
    Outcome run(bool traced, const Case& c, bool warm) {
        fresh_kernel(traced);
        if (warm) call_loop(8);
        c.prepare(&ctx);
        ctx.pc = c.selector;
        call_loop(40);
        clock_set_idle_skip(0);
        Outcome o = machine_state(ctx);
        const ExceptionStatus st = cpu_exception_status();
        o.visits = st.visits;
        o.idle_visits = st.idle_visits;
        o.poll_counter = st.poll_counter;
        o.masked_polls = st.masked_polls;
        return o;
    }
    void call_loop(u32 iterations) {
        ctx.gpr[kRegA0] = iterations;
        ctx.gpr[kRegRa] = 0x80012340u;
        func_00000800(&ctx);
    }
};

TEST_F(QuietForm, UntracedRunEndsLikeTheExactRecipe) {
    const Case cases[] = {
        {"quiet start", nothing},
        {"load window open", open_window},
        {"load pending", load_pending},
        {"commit not yet settled", stale_commit},
        {"commit not yet settled, entered at the loop", stale_commit, kLoopBlock},
        {"load window open, entered at the loop", open_window, kLoopBlock},
        {"interrupt raised but masked", masked_interrupt},
        {"software interrupt raised", software_interrupt_raised},
        {"events due during the loop", events_due},
        {"periodic pump due", periodic_pump_due},
        {"idle skip on", idle_skip_on},
    };
    for (const Case& c : cases) {
        for (const bool warm : {false, true}) {
            const std::string where = std::string(c.name) + (warm ? ", warm cache" : ", cold cache");
            const u64 exact_from = testrom_quiet_passes;
            const Outcome exact = run(true, c, warm);
            const u64 quiet_from = testrom_quiet_passes;
            const Outcome quiet = run(false, c, warm);
            EXPECT_EQ(quiet, exact) << where;
            EXPECT_GT(exact.visits, 40u) << where;
            // The recorder kept every word on the exact recipe; without it
            // the loop's passes ran in the quiet form, all but the few whose
            // lines were not yet cached or whose start was not quiet.
            EXPECT_EQ(quiet_from - exact_from, 0u) << where;
            EXPECT_GE(testrom_quiet_passes - quiet_from, 30u) << where << ": the quiet form ran";
        }
    }
}

// What a group of stores leaves besides the machine: the words around them
// and the kernel's area, the store counter's rise, the last store's pc, the
// code notes and the watched word's records (their count, the last one's
// value and store pc).
struct StoreSeen {
    Outcome o;
    std::vector<u8> kernel, around;
    u64 stores = 0, watched = 0, forgotten = 0;
    u32 last_pc = 0, dirty_bits = 0, dirty_generation = 0, watched_value = 0, watched_pc = 0;
    bool operator==(const StoreSeen&) const = default;
};

struct StoreWhere {
    const char* name;
    u32 dest;
    void (*prepare)(u32 dest) = nullptr;
};

// Six word stores in a row through one register are made at once where each
// would be the bus's quick store; they must end exactly as the stores one by
// one (the recorder on keeps them so): the registers, the load-delay state,
// the clock, the words, the kernel's note and the code notes, the store
// counter and the last store's pc, wherever the words land, with the cache
// lines cold and warm, from a quiet start and with a batch waiting.
TEST_F(QuietForm, StoreGroupEndsLikeItsStores) {
    auto mark_page = [](u32 dest) { mem_write8(0x80000000u | ((dest & mem_ram_mask & ~0xFFFu) + 0xFF0u), 1); };
    const StoreWhere wheres[] = {
        {"a marked kernel page", 0x80007000u, mark_page},
        {"a clean kernel page", 0x80007000u},
        // The window [0x500, 0x4BA0) holds the kernel's code, copied from
        // the ROM: a store into it forgets the verdicts on that code.
        {"the kernel's bless window on a marked page", 0x80004000u, mark_page},
        {"the guarded words of a marked kernel page", 0x80000008u, mark_page},
        {"above the kernel's area", 0x80100000u},
        {"above the kernel's area through KSEG1", 0xA0100040u},
        {"across a page's end", 0x80100FF0u},
        {"the scratchpad", 0x1F800100u},
        {"the watched word among them", 0x80100020u, [](u32 dest) { title_profile.watched_word = (dest & mem_ram_mask) + 8; }},
        {"the watched word last of them", 0x80100020u, [](u32 dest) { title_profile.watched_word = (dest & mem_ram_mask) + 20; }},
        {"a page with native code", 0x80100000u, [](u32 dest) { mem_mark_pages_native(dest & mem_ram_mask & ~0xFFFu, 0x1000); }},
    };
    const struct {
        const char* name;
        u32 batch;
    } starts[] = {{"quiet start", 0}, {"batch waiting", 6}};
    auto run_stores = [&](bool traced, const StoreWhere& w, u32 batch, bool warm) {
        fresh_kernel(traced);
        if (w.prepare) w.prepare(w.dest);
        ctx.mem.write32(0x80006000u, 0x44444444u);
        const u64 stores = mem_store_counter;
        const u32 generation = mem_code_dirty_generation();
        u64 watched = 0;
        mem_watched_word_ring(&watched);
        EXPECT_EQ(mem_kernel_blessed(0x800u), 1) << w.name << ": the kernel's copy is blessed";
        KernelBlessStats bless{};
        mem_kernel_bless_stats(&bless);
        for (int pass = 0; pass < (warm ? 2 : 1); ++pass) {
            ctx.gpr[kRegA0] = w.dest;
            ctx.gpr[kRegA1] = 0x80006000u;
            ctx.gpr[kRegT1] = 0x11111111u + pass;
            ctx.gpr[kRegT2] = 0x22222222u;
            ctx.gpr[kRegT3] = 0x33333333u;
            ctx.gpr[kRegT4] = 0x55555555u;
            ctx.gpr[kRegRa] = 0x80012340u;
            guest_clock.pending = batch;
            func_00000980(&ctx);
        }
        service_trace_record(false);
        title_profile.watched_word = 0;
        StoreSeen s;
        s.o = machine_state(ctx);
        s.kernel.assign(mem_ram_base(), mem_ram_base() + 0x10000);
        for (u32 i = 0; i < 32; ++i) s.around.push_back(static_cast<u8>(ctx.mem.read8(w.dest - 4 + i)));
        s.stores = mem_store_counter - stores;
        const u64 forgotten_before = bless.forgotten;
        mem_kernel_bless_stats(&bless);
        s.forgotten = bless.forgotten - forgotten_before;
        s.last_pc = last_store_pc;
        s.dirty_bits = mem_code_dirty_bits[0];
        s.dirty_generation = mem_code_dirty_generation() - generation;
        u64 total = 0;
        const WatchedWordRecord* ring = mem_watched_word_ring(&total);
        s.watched = total - watched;
        if (s.watched) {
            const WatchedWordRecord& last = ring[(total - 1) % MEM_WATCHED_WORD_RING];
            s.watched_value = last.new_value;
            s.watched_pc = last.store_pc;
        }
        return s;
    };
    for (const StoreWhere& w : wheres)
        for (const auto& st : starts)
            for (const bool warm : {false, true}) {
                const std::string where = std::string(w.name) + ", " + st.name + (warm ? ", warm cache" : ", cold cache");
                const StoreSeen exact = run_stores(true, w, st.batch, warm);
                const StoreSeen fused = run_stores(false, w, st.batch, warm);
                EXPECT_EQ(fused, exact) << where;
                EXPECT_EQ(exact.last_pc, 0x00000998u) << where;
                if (w.dest == 0x80004000u) EXPECT_GT(fused.forgotten, 0u) << where << ": the verdicts forgotten";
                // The words as the stores put them: t1, t2, t3, the loaded
                // word, t4 and t1 again.
                const u32 want[] = {0x11111111u + warm, 0x22222222u, 0x33333333u, 0x44444444u, 0x55555555u,
                                    0x11111111u + warm};
                for (u32 i = 0; i < 6; ++i)
                    EXPECT_EQ(ctx.mem.read32(w.dest + 4 * i), want[i]) << where << ", word " << i;
            }
}

// The ROM's self-loop fetches every word through the one-step ROM fetch
// when untraced; the test hook keeps its safe points out of line.
TEST_F(QuietForm, RomFetchChargesLikeTheFetchService) {
    struct Start {
        const char* name;
        u8 window;
        u32 batch;
    };
    for (const Start& st : {Start{"nothing waiting", 0, 0}, Start{"load window open", 3, 0},
                            Start{"batch waiting", 0, 6}}) {
        struct Seen {
            Outcome o;
            u32 batch_limit = 0;
            bool operator==(const Seen&) const = default;
        } seen[2];
        for (const bool traced : {true, false}) {
            TearDown();
            SetUp();
            irq_reset();
            clock_set_idle_skip(0);
            service_trace_record(traced);
            g_passes = 0;
            cpu_safe_point_set_test_hook(leave_after_four);
            ctx.load_absorb[ctx.load_absorb_index] = st.window;
            guest_clock.pending = st.batch;
            guest_clock.batch_limit = 9;
            if (_setjmp(g_leave) == 0) func_BFC00394(&ctx);
            guest_clock.call_depth = 0;
            Seen& s = seen[traced ? 0 : 1];
            s.o = machine_state(ctx);
            s.batch_limit = guest_clock.batch_limit;
        }
        EXPECT_EQ(seen[1], seen[0]) << st.name;
        EXPECT_GT(seen[0].o.cycles, 0u) << st.name;
    }
}

// What a ROM function's run leaves: the machine state, the batch limit, the
// deadline, how far the devices were brought and how many times the events
// ran.
struct RomSeen {
    Outcome o;
    u32 batch_limit = 0, pc = 0;
    u64 deadline = 0, processed_to = 0, events_runs = 0;
    bool operator==(const RomSeen&) const = default;
};

struct RomStart {
    const char* name;
    void (*prepare)(CpuContext* ctx);
    u32 selector = 0;
};

class QuietRom : public QuietForm {
protected:
    // A fresh machine, the start prepared and the deadline `due` cycles
    // ahead (0: none set), then one call of fn with a0 = 3 and a1, a2, with
    // the recorder on (every word on the exact recipe) or off.
    RomSeen run_rom(void (*fn)(CpuContext*), bool traced, const RomStart& st, u32 due, u32 a1, u32 a2 = 0,
                    u32 a0 = 3) {
        TearDown();
        SetUp();
        irq_reset();
        clock_set_idle_skip(0);
        service_trace_record(traced);
        st.prepare(&ctx);
        guest_clock.batch_limit = 9;
        if (due) guest_clock.deadline = guest_clock.cycles + due;
        ctx.gpr[kRegA0] = a0;
        ctx.gpr[kRegA1] = a1;
        ctx.gpr[kRegA2] = a2;
        ctx.gpr[kRegRa] = 0x80012340u;
        ctx.pc = st.selector;
        fn(&ctx);
        service_trace_record(false);
        RomSeen s;
        s.o = machine_state(ctx);
        s.batch_limit = guest_clock.batch_limit;
        s.pc = ctx.pc;
        s.deadline = guest_clock.deadline;
        s.processed_to = guest_clock.processed_to;
        s.events_runs = guest_clock.events_runs;
        return s;
    }
};

// A straight run of uncached ROM words is charged at once when no word can
// reach the deadline; it must end exactly as the one-word fetches do (the
// recorder keeps every word on them): the load window each word closes, the
// ticks the words after a load pay or hide, the batch and its limit, and
// when events run, for deadlines at every cycle of the first passes and for
// cache tags that match a word of a run.
TEST_F(QuietRom, RomRunsEndLikeTheOneWordFetches) {
    // Entered at a run with a batch waiting, a load pending and register 0's
    // window open: the run's first two ticks are hidden (all of the two-word
    // return's, two of the three-word one's).
    auto hidden_ticks = [](CpuContext* ctx) {
        guest_clock.pending = 6;
        ctx->load_pending_reg = 2;
        ctx->load_pending_absorb = 4;
        ctx->load_absorb_index = 5;
        ctx->load_absorb[0] = 3;
    };
    const RomStart starts[] = {
        {"quiet start", nothing},
        {"load window open", open_window},
        {"load pending", load_pending},
        {"commit not yet settled", stale_commit},
        {"register 0's window open", [](CpuContext* ctx) {
             ctx->load_absorb_index = 5;
             ctx->load_absorb[0] = 3;
         }},
        {"batch waiting", [](CpuContext*) { guest_clock.pending = 6; }},
        {"a run's words cached", [](CpuContext*) { cpu_icache_isolated_write(0x804u, 0xBFC01170u, 0xFu); }},
        {"a two-word run's ticks hidden", hidden_ticks, 0xBFC01194u},
        {"a three-word run's first two ticks hidden", hidden_ticks, 0xBFC01188u},
    };
    for (const RomStart& st : starts) {
        for (u32 due = 0; due <= 60; ++due) {
            const RomSeen exact = run_rom(func_BFC01160, true, st, due, 0x80000100u);
            const RomSeen fused = run_rom(func_BFC01160, false, st, due, 0x80000100u);
            EXPECT_EQ(fused, exact) << st.name << ", events due after " << due << " cycles";
            EXPECT_EQ(exact.o.gpr[kRegA0], st.selector ? 3u : 0u) << st.name;
        }
    }
}

// A ROM run that loads and stores RAM is charged at translation time where
// every fetch is the uncached one and no word can reach the deadline; it must
// end exactly as the exact recipe does: for a counter in the kernel's area
// (the bus's own store) and above it (the inline one), for the scratchpad
// (every access leaves for the exact form), for the guarded words, and for
// deadlines at every cycle of the first passes.
TEST_F(QuietRom, RomRunsThroughRamEndLikeTheExactRecipe) {
    struct Memory {
        const char* name;
        u32 counter, half;
    };
    const Memory memories[] = {
        {"the kernel's area", 0x80005000u, 0x80005012u},
        {"RAM above the kernel's area", 0x80100000u, 0x80100012u},
        {"the scratchpad", 0x1F800100u, 0x1F800112u},
        {"the guarded words", 0x80000004u, 0x80005012u},
    };
    const RomStart starts[] = {
        {"quiet start", nothing},
        {"load window open", open_window},
        {"load pending", load_pending},
        {"batch waiting", [](CpuContext*) { guest_clock.pending = 6; }},
    };
    for (const Memory& m : memories)
        for (const RomStart& st : starts)
            for (u32 due = 0; due <= 64; ++due) {
                const RomSeen exact = run_rom(func_BFC011A0, true, st, due, m.counter, m.half);
                const RomSeen fused = run_rom(func_BFC011A0, false, st, due, m.counter, m.half);
                EXPECT_EQ(fused, exact) << m.name << ", " << st.name << ", events due after " << due << " cycles";
            }
    // The loop ran its three passes where nothing faulted: the counter
    // reached them; the halfword read back holds it, plus the start value 3
    // and the halfwords the passes read (each pass's byte store left the
    // counter there: 0, 1, 2; the byte above it stayed 0).
    const RomSeen done = run_rom(func_BFC011A0, false, starts[0], 0, memories[1].counter, memories[1].half);
    EXPECT_EQ(done.o.gpr[kRegV0], 3u);
    EXPECT_EQ(done.o.gpr[kRegV1], 3u + 3u + (0u + 1u + 2u));
    EXPECT_EQ(done.pc, 0x80012340u);
}

// A run of ROM words runs on through a block start into the block of the
// loop's branch, and a jump to that block enters the words the two share; it
// must end exactly as the one-word fetches do, called or entered at each of
// the loop's blocks, from every kind of start, for deadlines at every cycle
// of the first passes.
TEST_F(QuietRom, RomRunsOnThroughABlockStartEndLikeTheOneWordFetches) {
    // The loop loads nothing: the load-delay switch is read here, as the
    // machine's first load reads it.
    static void (*g_state)(CpuContext*) = nothing;
    auto with_switch_read = [](CpuContext* ctx) {
        compiled_load_delay = mem_load_delay_enabled();
        g_state(ctx);
    };
    const struct {
        const char* name;
        void (*state)(CpuContext*);
        u32 selector = 0;
    } starts[] = {
        {"quiet start", nothing},
        {"load window open", open_window},
        {"load pending", load_pending},
        {"batch waiting", [](CpuContext*) { guest_clock.pending = 6; }},
        {"entered at the loop's head", nothing, 0xBFC01584u},
        {"entered at the step", nothing, 0xBFC01590u},
        {"entered at the branch", nothing, 0xBFC01594u},
        {"entered at the branch, batch waiting", [](CpuContext*) { guest_clock.pending = 6; }, 0xBFC01594u},
    };
    for (const auto& s : starts)
        for (u32 due = 0; due <= 80; ++due) {
            const std::string where = std::string(s.name) + ", events due after " + std::to_string(due);
            g_state = s.state;
            const RomStart st{s.name, with_switch_read, s.selector};
            const RomSeen exact = run_rom(func_BFC01580, true, st, due, 0);
            const RomSeen fused = run_rom(func_BFC01580, false, st, due, 0);
            EXPECT_EQ(fused, exact) << where;
            EXPECT_EQ(exact.pc, 0x80012340u) << where;
        }
    // Called with three passes: three heads (v1 + 3 each) and three
    // branches (t0 + 7 each, the delay slot's).
    g_state = nothing;
    const RomSeen called = run_rom(func_BFC01580, false, RomStart{"", with_switch_read}, 0, 0);
    EXPECT_EQ(called.o.gpr[kRegV0], 3u);
    EXPECT_EQ(called.o.gpr[kRegV1], 9u);
    EXPECT_EQ(called.o.gpr[kRegT0], 21u);
}

// A BREAK that the runtime reports and returns from, as it does with the
// recorder on, so that an untraced run can end on one: cpu_break is wrapped
// in this program (tests/compiled/testrom.cmake).
bool g_break_returns = false;
u32 g_breaks = 0, g_break_code = 0;

}  // namespace
}  // namespace quiet_form_test

extern "C" void __real_cpu_break(CpuContext* ctx, u32 code, u32 pc);
extern "C" void __wrap_cpu_break(CpuContext* ctx, u32 code, u32 pc) {
    using namespace quiet_form_test;
    if (!g_break_returns) {
        __real_cpu_break(ctx, code, pc);
        return;
    }
    ++g_breaks;
    g_break_code = code;
}

namespace quiet_form_test {
namespace {

// Quiet runs that end on a word the exact form makes take that word's
// fetch, commit the batch and go on in the exact form right after the
// fetch: an acknowledge in I_STAT each pass, and a BREAK after the last
// pass. They must end exactly as the one-word fetches do, from every kind
// of start, for deadlines at every cycle of the passes, so that the fetch
// each run ends with meets every deadline.
// The runs load nothing: each start reads the load-delay switch, as the
// machine's first load reads it.
void switch_read(CpuContext*) { compiled_load_delay = mem_load_delay_enabled(); }
TEST_F(QuietRom, RomRunsEndingOnAWordTheExactFormMakesEndLikeItsWords) {
    const RomStart starts[] = {
        {"quiet start", switch_read},
        {"load window open", [](CpuContext* ctx) { switch_read(ctx), open_window(ctx); }},
        {"load pending", [](CpuContext* ctx) { switch_read(ctx), load_pending(ctx); }},
        {"batch waiting", [](CpuContext* ctx) { switch_read(ctx), guest_clock.pending = 6; }},
    };
    g_break_returns = true;
    u64 quiet_passes = 0;
    for (const RomStart& st : starts)
        for (u32 due = 0; due <= 110; ++due) {
            const std::string where = std::string(st.name) + ", events due after " + std::to_string(due);
            g_breaks = 0;
            const RomSeen exact = run_rom(func_BFC01600, true, st, due, 0);
            const u64 quiet_from = testrom_quiet_passes;
            const RomSeen fused = run_rom(func_BFC01600, false, st, due, 0);
            quiet_passes += testrom_quiet_passes - quiet_from;
            EXPECT_EQ(fused, exact) << where;
            EXPECT_EQ(g_breaks, 2u) << where;
            EXPECT_EQ(g_break_code, 0x55u) << where;
        }
    // Three passes: t0 1, 2, 3 and v0 their running sum, 1, 3, 6, t1 v0 * 2;
    // then t2 1 and t3 1 ^ 6. The BREAK left the function with the pc at 0.
    EXPECT_GT(quiet_passes, 0u) << "the runs were made in the quiet form";
    const RomSeen done = run_rom(func_BFC01600, false, starts[0], 0, 0);
    g_break_returns = false;
    EXPECT_EQ(done.o.gpr[kRegV0], 6u);
    EXPECT_EQ(done.o.gpr[kRegV1], 9u);
    EXPECT_EQ(done.o.gpr[11], 7u);
    EXPECT_EQ(done.o.gpr[kRegT1], 12u);
    EXPECT_EQ(done.pc, 0u);
}

// A counted loop's run: how it starts (inside a handler with interrupts off
// or outside one, the idle skip off or on; called, or entered at the head
// with the word already holding the counter, from a given state of the load
// delay and the batch), and the counters it starts from.
struct CountStart {
    bool handler = false;
    int idle_skip = 0;
    u32 head = 0;  // the head's block to enter at (0: called)
    void (*state)(CpuContext*) = nothing;
    bool noted_page = false;  // the word's page holds code notes
    u32 word = 0, counter = 0;
};
CountStart g_count;
ExceptionStatus g_count_start;
u64 g_stores_start = 0;
u32 g_dirty_start = 0;
void count_loop_start(CpuContext* ctx) {
    // The load-delay switch read, as the machine's first load reads it.
    compiled_load_delay = mem_load_delay_enabled();
    clock_set_idle_skip(g_count.idle_skip);
    // The last I/O read a port's poll register, so that with the idle skip
    // on each visit inside a handler makes the skip's look.
    if (g_count.idle_skip) mem_io_last_read = 0x1F801044u;
    if (g_count.handler) {
        safe_point_quiet->in_exception = 1;
        safe_point_rare_refresh();
        ctx->cop0[CPU_COP0_SR] &= ~1u;
    }
    if (g_count.noted_page) mem_mark_pages_native(g_count.word & 0x1FFFF000u, 0x1000u);
    if (g_count.head) ctx->mem.write32(g_count.word, g_count.counter);
    g_count.state(ctx);
    g_count_start = cpu_exception_status();
    g_stores_start = mem_store_counter;
    g_dirty_start = mem_code_dirty_generation();
}

// What a counted loop's run leaves: besides the machine, the safe points'
// counters, the word and the code's dirty generation; `stores` the store
// counter's rise.
struct CountSeen {
    RomSeen r;
    u64 visits = 0, idle_visits = 0, poll_counter = 0, masked_polls = 0;
    u32 word = 0, dirty_generation = 0;
    bool operator==(const CountSeen&) const = default;
};

struct CountLoop {
    const char* name;
    void (*fn)(CpuContext*);
    u32 head;  // the head's block
    u32 limit, step;
    bool below;  // an unsigned compare
    std::vector<u32> counters;
};
const CountLoop kCountLoops[] = {
    {"signed, step 1", func_BFC01200, 0xBFC01204u, 16, 1, false, {0, 15, 16, 99, 100, 250, 0xFFFFFFFDu}},
    {"unsigned, step 7", func_BFC01240, 0xBFC01244u, 100, 7, true, {0, 15, 16, 99, 100, 250, 0xFFFFFFFDu}},
    {"signed with -16, step 3", func_BFC01280, 0xBFC01284u, 0xFFFFFFF0u, 3, false,
     {0, 0xFFFFFFF0u, 0xFFFFFFEFu, 0xFFFFFFC0u, 0xFFFFFFBFu, 0x7FFFFFFFu}},
};

// The word's final value and the passes, stepped here.
std::pair<u32, u32> count_end(u32 counter, u32 limit, u32 step, bool below) {
    u32 end = counter, passes = 0;
    while (below ? end < limit : static_cast<s32>(end) < static_cast<s32>(limit)) {
        end += step;
        ++passes;
    }
    return {end, passes};
}

class QuietCount : public QuietRom {
protected:
    CountSeen run_count(void (*fn)(CpuContext*), bool traced, const CountStart& st, u32 due, u64* stores) {
        g_count = st;
        CountSeen s;
        s.r = run_rom(fn, traced, RomStart{"", count_loop_start, st.head}, due, st.word, 0, st.counter);
        const ExceptionStatus now = cpu_exception_status();
        s.visits = now.visits - g_count_start.visits;
        s.idle_visits = now.idle_visits - g_count_start.idle_visits;
        s.poll_counter = now.poll_counter - g_count_start.poll_counter;
        s.masked_polls = now.masked_polls - g_count_start.masked_polls;
        s.word = ctx.mem.read32(st.word);
        s.dirty_generation = mem_code_dirty_generation() - g_dirty_start;
        *stores = mem_store_counter - g_stores_start;
        safe_point_quiet->in_exception = 0;
        safe_point_rare_refresh();
        clock_set_idle_skip(0);
        return s;
    }
    // The run with the recorder on (every word on the exact recipe) and
    // off, compared; the stores of the exact and the fused run.
    std::pair<u64, u64> compare(const CountLoop& l, const CountStart& st, u32 due, const std::string& where) {
        u64 exact_stores = 0, fused_stores = 0;
        const CountSeen exact = run_count(l.fn, true, st, due, &exact_stores);
        const CountSeen fused = run_count(l.fn, false, st, due, &fused_stores);
        EXPECT_EQ(fused, exact) << where;
        const auto [end, passes] = count_end(st.counter, l.limit, l.step, l.below);
        if (st.word != 0x1F800100u) EXPECT_EQ(exact.word, end) << where;
        EXPECT_EQ(exact_stores, (st.head ? 0u : 1u) + passes) << where;
        EXPECT_LE(fused_stores, exact_stores) << where;
        return {exact_stores, fused_stores};
    }
};

struct CountMode {
    const char* name;
    bool handler;
    int idle_skip;
};
const CountMode kCountModes[] = {{"outside a handler", false, 0},
                                 {"outside a handler, idle skip on", false, 1},
                                 {"inside a handler with interrupts off", true, 0},
                                 {"inside a handler with interrupts off, idle skip on", true, 1}};

std::string count_where(const CountLoop& l, const CountMode& m, const char* entry, u32 word, u32 counter, u32 due) {
    return std::string(l.name) + ", " + m.name + ", " + entry + ", word " + std::to_string(word) + ", counter " +
           std::to_string(counter) + ", events due after " + std::to_string(due);
}

// A counted delay loop on a word in RAM runs its passes at once where each
// pass's runs would be quiet, the word is quiet RAM and the charges end
// before the deadline (all of them, or the whole passes before it); it must
// end exactly as the passes do, one by one on the exact recipe (the
// recorder on): the registers, the load-delay state, the clock, the events,
// the safe points' counters, the word and the kernel's note of a store to
// its area, with the one difference that the store counter counts a single
// store for the passes made at once. Deadlines fall before, inside and
// beyond the loop; counters start below, at and above the limit (a negative
// one among them); the word lies in the kernel's area, above it and in the
// scratchpad (no fold); the loop runs inside a handler with interrupts off
// (where its safe points only count, or make the idle skip's looks) or
// outside one, with the idle skip off and on.
TEST_F(QuietCount, CountedDelayLoopEndsLikeItsPasses) {
    const u32 words[] = {0x80005000u, 0x80100000u, 0x1F800100u};
    for (const CountLoop& l : kCountLoops)
        for (const CountMode& m : kCountModes)
            for (const u32 word : words)
                for (const u32 counter : l.counters)
                    for (u32 due = 0; due <= 1600; due += due < 72 ? 4 : 100) {
                        const CountStart st{m.handler, m.idle_skip, 0, nothing, false, word, counter};
                        const auto [exact_stores, fused_stores] =
                            compare(l, st, due, count_where(l, m, "called", word, counter, due));
                        const u32 passes = count_end(counter, l.limit, l.step, l.below).second;
                        if (!passes || word == 0x1F800100u || (!m.handler && m.idle_skip)) continue;
                        // With every charge of the loop before the deadline,
                        // the loop is made at once: the store before it and
                        // the passes' one.
                        if (due == 1600) EXPECT_EQ(fused_stores, 2u) << count_where(l, m, "", word, counter, due);
                        // Inside a handler, with a deadline inside the loop,
                        // the passes before it are made at once, the one
                        // crossing it runs, and the events leave the rest to
                        // a later head: at most four stores.
                        if (m.handler) EXPECT_LE(fused_stores, 4u) << count_where(l, m, "", word, counter, due);
                    }
}

// Entered at the head, with the word holding the counter: from a quiet
// start and a batch waiting the loop is made at once; with the load window
// open, register 0's window open or a load pending the head's run is not
// quiet, and the first pass runs before a later head makes the rest.
TEST_F(QuietCount, CountedDelayLoopEnteredAtTheHead) {
    struct State {
        const char* name;
        void (*prepare)(CpuContext*);
        bool quiet;  // the head's run is quiet
    };
    const State states[] = {
        {"quiet start", nothing, true},
        {"load window open", open_window, false},
        {"register 0's window open",
         [](CpuContext* ctx) {
             ctx->load_absorb_index = 5;
             ctx->load_absorb[0] = 3;
         },
         false},
        {"load pending", load_pending, false},
        {"batch waiting", [](CpuContext*) { guest_clock.pending = 6; }, true},
    };
    for (const CountLoop& l : kCountLoops)
        for (const CountMode& m : kCountModes)
            for (const State& state : states)
                for (const u32 counter : l.counters)
                    for (u32 due = 0; due <= 1600; due += due < 72 ? 8 : 200) {
                        const CountStart st{m.handler, m.idle_skip, l.head, state.prepare, false, 0x80005000u, counter};
                        const std::string where =
                            count_where(l, m, (std::string("at the head, ") + state.name).c_str(), st.word, counter,
                                        due);
                        const auto [exact_stores, fused_stores] = compare(l, st, due, where);
                        const u32 passes = count_end(counter, l.limit, l.step, l.below).second;
                        if (passes < 2 || !m.handler || due != 1600) continue;
                        EXPECT_EQ(fused_stores, state.quiet ? 1u : 2u) << where;
                    }
}

// The loop is left to its passes where the word's page holds code notes
// (each store notes it), and where an unsigned counter wraps past the limit
// to a value below it: the loop goes on from there, 131,080 passes more (too
// many for the recorder: the passes are checked by their end, the word
// stepped here, the compare's 0 and the return).
TEST_F(QuietCount, CountedDelayLoopLeftToItsPasses) {
    const CountMode& handler = kCountModes[2];
    for (const u32 due : {0u, 1600u}) {
        const CountStart noted{true, 0, 0, nothing, true, 0x80100000u, 0};
        const auto [exact_stores, fused_stores] =
            compare(kCountLoops[0], noted, due, count_where(kCountLoops[0], handler, "code notes", 0x80100000u, 0, due));
        EXPECT_EQ(fused_stores, exact_stores);
    }
    const CountStart wrapping{true, 0, 0, nothing, false, 0x80005000u, 0xFFFF8002u};
    const auto [end, passes] = count_end(wrapping.counter, 0xFFFFFFF0u, 0x7FFE, true);
    EXPECT_EQ(passes, 131081u);
    u64 stores = 0;
    const CountSeen done = run_count(func_BFC012C0, false, wrapping, 0, &stores);
    EXPECT_EQ(done.word, end);
    EXPECT_EQ(done.r.o.gpr[kRegV0], 0u);
    EXPECT_EQ(done.r.pc, 0x80012340u);
}

// A counted poll's run: inside a handler with interrupts off or outside
// one, the idle skip off or on; the port's control written first (the
// transmitter enabled, the acknowledge's interrupt on).
CountMode g_poll_mode;
ExceptionStatus g_poll_start;
u64 g_poll_io = 0, g_poll_made = 0;
u32 g_poll_counter_target = 0;  // root counter 2 raises its line at this target (0: left off)
u32 g_poll_attention = 0;       // the quiet visits' countdown at the start
void poll_start(CpuContext* ctx) {
    compiled_load_delay = mem_load_delay_enabled();
    // Every device the scheduler asks from power-on, so that both runs see
    // the same answers.
    cdrom_reset_all();
    timer_reset();
    dma_reset();
    spu_init();
    vblank_reset();
    sio_init();
    ctx->mem.write16(0x1F80104Au, 0x1003u);
    if (g_poll_counter_target != 0) {
        ctx->mem.write16(0x1F801128u, g_poll_counter_target);
        ctx->mem.write16(0x1F801124u, 0x0058u);  // reset and raise at the target, repeated
    }
    clock_set_idle_skip(g_poll_mode.idle_skip);
    if (g_poll_mode.handler) {
        safe_point_quiet->in_exception = 1;
        safe_point_rare_refresh();
        ctx->cop0[CPU_COP0_SR] &= ~1u;
    }
    safe_point_quiet->attention = g_poll_attention;
    g_poll_start = cpu_exception_status();
    g_poll_io = mem_io_counter;
    g_poll_made = rom_poll_iterations;
}

// What a poll's run leaves: besides the machine, the safe points' counters,
// the bus's I/O count and the port's status.
struct PollSeen {
    RomSeen r;
    u64 visits = 0, idle_visits = 0, masked_polls = 0, io = 0;
    u32 stat = 0;
    std::vector<u8> ram;  // the guest's whole RAM at the end
    bool operator==(const PollSeen&) const = default;
};

class QuietPoll : public QuietRom {
protected:
    // made: the iterations the fused run made at once.
    PollSeen run_poll(void (*fn)(CpuContext*), bool traced, const CountMode& m, u32 due, u32 a0, u64* made) {
        g_poll_mode = m;
        PollSeen s;
        s.r = run_rom(fn, traced, RomStart{"", poll_start}, due, 0x80005000u, 0, a0);
        const ExceptionStatus now = cpu_exception_status();
        s.visits = now.visits - g_poll_start.visits;
        s.idle_visits = now.idle_visits - g_poll_start.idle_visits;
        s.masked_polls = now.masked_polls - g_poll_start.masked_polls;
        s.io = mem_io_counter - g_poll_io;
        s.stat = sio_stat_reg();
        s.ram.assign(mem_ram_base(), mem_ram_base() + 0x200000);
        *made = rom_poll_iterations - g_poll_made;
        safe_point_quiet->in_exception = 0;
        safe_point_rare_refresh();
        clock_set_idle_skip(0);
        return s;
    }
};

// The BIOS's counted polls of the port's status run their iterations at
// once, up to the deadline, the port's change and the counter's last
// iteration; they must end exactly as the iterations do one by one on the
// exact recipe (the recorder on): the registers, the load-delay state, the
// clock, the events, the devices' position, the safe points' counters, the
// bus's I/O count and the port's status. The byte exchange waits for the
// transmitter (ready at once), for the byte (1,088 cycles: the deadline falls
// before, at and after its arrival) and for the acknowledge (its counter's
// 64 iterations run out where none comes); the poll on a bit that stays set ends by its counter or the
// deadline. Inside a handler with interrupts off its visits only count, or
// make the idle skip's looks, and with the skip off the polls are made at
// once whenever the deadline leaves room; outside one they are made while
// the quiet visits' countdown covers them with the skip off. With the skip
// on, which skips such polls in its own way, the fused run ends as the exact
// one in the machine and the port.
TEST_F(QuietPoll, CountedPortPollEndsLikeItsIterations) {
    struct Poll {
        const char* name;
        void (*fn)(CpuContext*);
        std::vector<u32> a0;
    };
    const Poll polls[] = {{"byte exchange", func_BFC01300, {0x01u, 0x42u}},
                          {"poll while set", func_BFC01400, {1, 2, 3, 40}}};
    for (const Poll& p : polls)
        for (const CountMode& m : kCountModes)
            for (const u32 a0 : p.a0)
                for (u32 due = 0; due <= 4000; due += due < 80 ? 8 : due < 1300 ? 73 : 500) {
                    const std::string where = std::string(p.name) + ", " + m.name + ", a0 " + std::to_string(a0) +
                                              ", events due after " + std::to_string(due);
                    u64 exact_made = 0, fused_made = 0;
                    const PollSeen exact = run_poll(p.fn, true, m, due, a0, &exact_made);
                    const PollSeen fused = run_poll(p.fn, false, m, due, a0, &fused_made);
                    EXPECT_EQ(exact_made, 0u) << where;
                    if (m.idle_skip) {
                        EXPECT_EQ(fused.r.o.gpr, exact.r.o.gpr) << where;
                        EXPECT_EQ(fused.r.o.cycles, exact.r.o.cycles) << where;
                        EXPECT_EQ(fused.r.pc, exact.r.pc) << where;
                        EXPECT_EQ(fused.io, exact.io) << where;
                        EXPECT_EQ(fused.stat, exact.stat) << where;
                    } else {
                        EXPECT_EQ(fused, exact) << where;
                    }
                    EXPECT_EQ(exact.r.pc, 0x80012340u) << where;
                    // Inside a handler with the skip off and the deadline
                    // beyond the first iterations, whatever follows the
                    // guest's read is made at once where the counter leaves
                    // an iteration to make.
                    if (m.handler && !m.idle_skip && due > 1500 && (p.fn == func_BFC01300 || a0 > 1))
                        EXPECT_GT(fused_made, 0u) << where;
                    // The bit stays set: the poll ends by its counter.
                    if (p.fn == func_BFC01400) EXPECT_EQ(exact.r.o.gpr[kRegV0], 0u) << where;
                }
}

// The byte exchange with the deadline at every cycle of its first words, so
// that it falls on the fetch each of its quiet runs ends with: the runs must
// leave to the one-word fetches wherever their last fetch would reach it.
TEST_F(QuietPoll, ByteExchangeEndsLikeItsWordsForADeadlineAtEveryCycle) {
    for (u32 due = 0; due <= 1600; ++due) {
        u64 exact_made = 0, fused_made = 0;
        const PollSeen exact = run_poll(func_BFC01300, true, kCountModes[0], due, 0x42u, &exact_made);
        const PollSeen fused = run_poll(func_BFC01300, false, kCountModes[0], due, 0x42u, &fused_made);
        if (!(fused == exact)) {
            ADD_FAILURE() << "events due after " << due << ": cycles " << exact.r.o.cycles << " exact, "
                          << fused.r.o.cycles << " fused";
            break;
        }
    }
}

// A root counter's target puts the deadline at every phase of the polls'
// 40-cycle iterations (targets 7 cycles apart cover each remainder): the
// iterations made at once must stop short of it exactly as the iterations
// one by one meet it, and end as they do.
TEST_F(QuietPoll, CountedPortPollMeetsACounterDeadlineAtEveryPhase) {
    u64 made = 0;
    for (const CountMode& m : kCountModes)
        for (int which = 0; which < 2; ++which)
            for (u32 target = 150; target <= 1430; target += 7) {
                const std::string where = std::string(m.name) + (which == 0 ? ", byte exchange" : ", poll while set") +
                                          ", target " + std::to_string(target);
                g_poll_counter_target = target;
                void (*fn)(CpuContext*) = which == 0 ? func_BFC01300 : func_BFC01400;
                const u32 a0 = which == 0 ? 0x42u : 60u;
                u64 exact_made = 0, fused_made = 0;
                const PollSeen exact = run_poll(fn, true, m, 0, a0, &exact_made);
                const PollSeen fused = run_poll(fn, false, m, 0, a0, &fused_made);
                made += fused_made;
                if (m.idle_skip) {
                    EXPECT_EQ(fused.r.o.gpr, exact.r.o.gpr) << where;
                    EXPECT_EQ(fused.r.o.cycles, exact.r.o.cycles) << where;
                    EXPECT_EQ(fused.io, exact.io) << where;
                    EXPECT_EQ(fused.stat, exact.stat) << where;
                } else {
                    EXPECT_TRUE(fused == exact) << where << ": cycles " << exact.r.o.cycles << "/" << fused.r.o.cycles
                                                << ", processed to " << exact.r.processed_to << "/"
                                                << fused.r.processed_to << ", deadline " << exact.r.deadline << "/"
                                                << fused.r.deadline;
                }
            }
    g_poll_counter_target = 0;
    timer_reset();
    EXPECT_GT(made, 0u) << "iterations were made at once";
}

// Without the I/O wait (PSX_MMIO_WAIT=0) the port's reads wait no cycle and
// take the bus's general path; the iterations made at once must then charge
// the shorter iteration and still end as the iterations one by one do, with
// the deadline before, at and after the byte's arrival.
TEST_F(QuietPoll, CountedPortPollWithoutTheIoWaitEndsLikeItsIterations) {
    setenv("PSX_MMIO_WAIT", "0", 1);
    env_cache_reset();
    u64 made = 0;
    for (const CountMode& m : {kCountModes[0], kCountModes[2]})
        for (int which = 0; which < 2; ++which)
            for (u32 due : {0u, 300u, 1000u, 1100u, 1200u, 2500u}) {
                const std::string where = std::string(m.name) + (which == 0 ? ", byte exchange" : ", poll while set") +
                                          ", events due after " + std::to_string(due);
                void (*fn)(CpuContext*) = which == 0 ? func_BFC01300 : func_BFC01400;
                const u32 a0 = which == 0 ? 0x42u : 40u;
                u64 exact_made = 0, fused_made = 0;
                const PollSeen exact = run_poll(fn, true, m, due, a0, &exact_made);
                const PollSeen fused = run_poll(fn, false, m, due, a0, &fused_made);
                made += fused_made;
                EXPECT_TRUE(fused == exact) << where << ": cycles " << exact.r.o.cycles << "/" << fused.r.o.cycles;
            }
    unsetenv("PSX_MMIO_WAIT");
    env_cache_reset();
    mem_timing_reset_switches();
    EXPECT_GT(made, 0u) << "iterations were made at once";
}

// Inside a handler with interrupts off, a poll whose iterations are made at
// once notes the read it served, and the safe points after it then make no
// idle-skip look; a poll that stops short (the quiet visits' countdown still
// running at its first iteration) notes nothing, and the looks go on. Either
// way the poll ends, with the skip on and off, as its iterations one by one
// end on the exact recipe: the registers, the load-delay state, the clock,
// the bus's I/O count, the port's status and the RAM.
TEST_F(QuietPoll, APollInsideAHandlerEndsAlikeWithTheSkipOnAndOffWhetherItsIterationsRunOrStopShort) {
    const struct {
        const char* name;
        u32 attention;
    } cases[] = {{"iterations made at once", 0}, {"stopped short", 3}};
    const CountMode off{"skip off", true, 0}, on{"skip on", true, 1};
    u64 full_made[2] = {0, 0};
    for (const auto& k : cases)
        for (int which = 0; which < 2; ++which) {
                constexpr u32 due = 0;
                const std::string where = std::string(k.name) + (which == 0 ? ", byte exchange" : ", poll while set");
                void (*fn)(CpuContext*) = which == 0 ? func_BFC01300 : func_BFC01400;
                const u32 a0 = which == 0 ? 0x42u : 40u;
                g_poll_attention = k.attention;
                u64 exact_made = 0, off_made = 0, on_made = 0;
                const PollSeen exact = run_poll(fn, true, off, due, a0, &exact_made);
                const PollSeen fused_off = run_poll(fn, false, off, due, a0, &off_made);
                const PollSeen fused_on = run_poll(fn, false, on, due, a0, &on_made);
                g_poll_attention = 0;
                for (const PollSeen* f : {&fused_off, &fused_on}) {
                    const char* mode = f == &fused_off ? ", skip off" : ", skip on";
                    EXPECT_EQ(f->r.o.gpr, exact.r.o.gpr) << where << mode;
                    EXPECT_EQ(f->r.o.absorb, exact.r.o.absorb) << where << mode;
                    EXPECT_EQ(f->r.o.cycles, exact.r.o.cycles) << where << mode;
                    EXPECT_EQ(f->r.pc, exact.r.pc) << where << mode;
                    EXPECT_EQ(f->io, exact.io) << where << mode;
                    EXPECT_EQ(f->stat, exact.stat) << where << mode;
                    EXPECT_TRUE(f->ram == exact.ram) << where << mode;
                }
                // With the skip on, the countdown leaves iterations to the
                // guest that a poll with none running makes at once.
                if (k.attention == 0)
                    full_made[which] = on_made;
                else
                    EXPECT_LT(on_made, full_made[which]) << where;
                EXPECT_GT(on_made, 0u) << where;
            }
}

}  // namespace
}  // namespace quiet_form_test
