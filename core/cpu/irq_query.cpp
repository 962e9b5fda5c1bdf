// Interrupt queries, statistics and the interrupt-context ring.
#include "core/cpu/irq_query.h"

#include "config/title_profile.h"

#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/resume.h"
#include "core/cpu/run_loop.h"
#include "compiled/runtime_cells.h"
#include "modules/overlay_runtime.h"
#include "mods/mod_view.h"
#include "shell/frame/frame.h"

#include <cstdio>
#include <memory>

namespace {

constexpr u32 SR_IEC = 1u << 0;
constexpr u32 SR_IM2 = 1u << 10;
// Index of the software entry in the source tables, and also the number of hardware lines, which
// irq_context_close uses as its loop bound.
constexpr u32 SOURCE_SW = 11;
// Whether a save or restore may happen at resume_latch, by reason 1..6.
constexpr u8 SAFE_RESUME_TABLE[6] = {1, 1, 1, 1, 0, 1};

// The order is shared with the output array in cpu_native_irq_stats; OUTCOMES stays last because
// it sizes the counters.
enum NativeOutcome { NEED_DEFER, NEED_DELIVERY, SKIP_NONE, SKIP_SR, SKIP_COOLDOWN, SKIP_NESTED, OUTCOMES };

const char* const SOURCE_NAMES[IRQ_SOURCES] = {"vblank", "gpu", "cdrom", "dma", "tmr0", "tmr1",
                                               "tmr2",   "sio0", "sio1", "spu", "lightpen", "sw"};

struct IrqQueryState {
    u64 outcomes[OUTCOMES] = {};
    IrqSourceTime sources[IRQ_SOURCES] = {};
    u64 exits = 0;
    u64 exc_cycles = 0;
    // Sequence number of the next delivery, and so also the number opened since the last reset.
    u64 ring_seq = 0;
    std::unique_ptr<IrqContextRecord[]> ring;  // allocated on the first delivery
};

IrqQueryState q;

int outcome(NativeOutcome o, int answer) {
    ++q.outcomes[o];
    return answer;
}

// A record is reachable only while its slot has not been reused. With ring_seq at 5000, sequence
// 904 is the oldest one found (5000 - 904 = 4096); 903 and 5000 both give null.
IrqContextRecord* record_of(u64 seq) {
    if (!q.ring || seq >= q.ring_seq || q.ring_seq - seq > IRQ_CONTEXT_RING) return nullptr;
    return &q.ring[seq % IRQ_CONTEXT_RING];
}

}  // namespace

// The tests run in a fixed order and the first that decides is the only one counted, so the
// counters show the first obstacle, not all of them. A budget run answers 0 without touching any
// counter.
int cpu_irq_deliverable(CpuContext* ctx) {
    if (guest_clock.budget_mode) return 0;
    const ExceptionStatus e = cpu_exception_status();
    // Answered before the lines are looked at: a waiting thread switch needs the stop even with no
    // interrupt raised.
    if (e.deferred_switch_pending) return outcome(NEED_DEFER, 1);
    if ((irq_stat() & irq_mask()) == 0) return outcome(SKIP_NONE, 0);
    // Non-zero when either bit is clear: SR 0x401 passes, while 0x001 leaves 0x400 and is refused.
    if (~ctx->cop0[CPU_COP0_SR] & (SR_IEC | SR_IM2)) return outcome(SKIP_SR, 0);
    if (e.cooldown_until && clock_now() < e.cooldown_until) return outcome(SKIP_COOLDOWN, 0);
    // Being inside a delivery does not refuse by itself. One further level is allowed while
    // nesting is below 2, no RFE is pending and no exit has been chosen.
    if (e.in_exception && (e.nesting >= 2 || e.rfe_pending || e.exit_kind != 0)) return outcome(SKIP_NESTED, 0);
    return outcome(NEED_DELIVERY, 1);
}

int cpu_safe_resume_pc(u32 pc) {
    if (mod_hook_active() || cpu_host_call_depth() != 0) return 0;
    const u32 reason = cpu_resume_reason();
    // With no forced safe point outstanding the answer is yes without looking at pc; the checks on
    // pc and latch below apply only to a latched resume.
    if (reason == RESUME_NONE) return 1;
    if (cpu_in_exception() || overlay_call_depth != 0 || dispatch_depth > 1) return 0;
    if (pc == 0 || (pc & 3)) return 0;
    const u32 latch = cpu_resume_latch();
    // Only the low 29 address bits are compared, so segment aliases match: 0x80010000 and
    // 0x00010000 name the same resume point.
    if (latch == 0 || ((latch ^ pc) & 0x1FFFFFFFu) != 0) return 0;
    // Must come before the lookup: the table ends at reason 6, and RESUME_PRECISE_SLICE would
    // index past it.
    if (reason >= RESUME_PRECISE_SLICE) return 0;
    return SAFE_RESUME_TABLE[reason - 1];
}

int cpu_resume_latch_safe() { return cpu_safe_resume_pc(cpu_resume_latch()); }

u64 cpu_exception_entry_count() { return cpu_exception_status().entry_count; }
u32 cpu_hint_pc() { return cpu_exception_status().hint_pc; }
u32 cpu_last_hint_pc() { return cpu_exception_status().last_hint_pc; }
u64 cpu_last_check_cycle() { return cpu_exception_status().last_check_cycle; }
u64 cpu_check_count() { return cpu_exception_status().total_checks; }
// Keeps the low 32 bits, so the result wraps while the 64-bit counter goes on.
u32 cpu_poll_count() { return static_cast<u32>(cpu_exception_status().poll_counter); }
u32 cpu_resume_kind() { return cpu_resume_reason(); }

void cpu_irq_stats(u64* total_checks, u32* checks_since_vblank, s32* in_exception, s32* cooldown_left,
                   u64* exception_entries, u64* reentry_blocks) {
    const ExceptionStatus e = cpu_exception_status();
    const u64 now = clock_now();
    if (total_checks) *total_checks = e.total_checks;
    if (checks_since_vblank) *checks_since_vblank = e.checks_since_vblank;
    if (in_exception) *in_exception = static_cast<s32>(e.in_exception);
    // The comparison comes first because the subtraction is unsigned and would wrap once the
    // cooldown has passed.
    if (cooldown_left) *cooldown_left = e.cooldown_until > now ? static_cast<s32>(e.cooldown_until - now) : 0;
    if (exception_entries) *exception_entries = e.entry_count;
    if (reentry_blocks) *reentry_blocks = e.reentry_blocks;
}

void cpu_native_irq_stats(u64* need_defer, u64* need_delivery, u64* skip_none, u64* skip_sr, u64* skip_cooldown,
                          u64* skip_nested) {
    // Positions must follow NativeOutcome, since the index selects the counter.
    u64* out[OUTCOMES] = {need_defer, need_delivery, skip_none, skip_sr, skip_cooldown, skip_nested};
    for (int i = 0; i < OUTCOMES; ++i)
        if (out[i]) *out[i] = q.outcomes[i];
}

void cpu_safe_point_stats(u64* visits, u64* masked_polls, u64* idle_visits, u64* total_checks, u64* decisions,
                          u64* deliveries) {
    const ExceptionStatus e = cpu_exception_status();
    const u64 values[6] = {e.visits, e.masked_polls, e.idle_visits, e.total_checks, e.decisions, e.deliveries};
    u64* out[6] = {visits, masked_polls, idle_visits, total_checks, decisions, deliveries};
    for (int i = 0; i < 6; ++i)
        if (out[i]) *out[i] = values[i];
}

const char* cpu_irq_source_name(u32 source) { return source < IRQ_SOURCES ? SOURCE_NAMES[source] : nullptr; }
IrqSourceTime cpu_irq_source_time(u32 source) { return source < IRQ_SOURCES ? q.sources[source] : IrqSourceTime{}; }

void cpu_irq_exit_stats(u64* exits, u64* exc_cycles) {
    if (exits) *exits = q.exits;
    if (exc_cycles) *exc_cycles = q.exc_cycles;
}

u64 cpu_irq_context_count() { return q.ring_seq; }
const IrqContextRecord* cpu_irq_context_record(u64 i) { return record_of(i); }

void cpu_irq_context_log(const char* label) {
    // Before the first delivery the ring is unallocated, but the count is then 0 and the loop
    // never touches it.
    const u64 walk = q.ring_seq < IRQ_CONTEXT_RING ? q.ring_seq : IRQ_CONTEXT_RING;
    for (u64 k = 1; k <= walk; ++k) {
        // Walks from newest to oldest: with ring_seq at 5000, k = 1 reads sequence 4999 in slot
        // 903.
        const IrqContextRecord& r = q.ring[(q.ring_seq - k) % IRQ_CONTEXT_RING];
        if (!r.vblank) continue;
        std::fprintf(stderr,
                     "kelvane: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                     "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                     label ? label : "?", static_cast<unsigned long long>(r.seq),
                     static_cast<unsigned long long>(r.cycle), r.restored, r.same_thread, r.exit_reason, r.exit_pc,
                     r.real_epc, r.v0_exit, r.v0_saved, r.v1_exit, r.v1_saved);
        std::fflush(stderr);
        return;
    }
}

// Takes the entry snapshot and returns the sequence number by which the later redirect and close
// calls find the record. The registers are read here as the interrupted code left them, so this
// must run before the handler changes them.
u64 irq_context_open(CpuContext* ctx, u32 sr_before_push, u32 take_pc, u32 real_epc) {
    if (!q.ring) q.ring = std::make_unique<IrqContextRecord[]>(IRQ_CONTEXT_RING);
    const u32 stat = irq_stat(), mask = irq_mask();
    IrqContextRecord& r = q.ring[q.ring_seq % IRQ_CONTEXT_RING];
    // Clears what the slot's previous delivery left, so a record not yet closed shows zero exit
    // fields and redirects.
    r = IrqContextRecord{};
    r.seq = q.ring_seq;
    r.cycle = clock_now();
    r.frame = static_cast<u32>(frame_counter);
    r.istat = stat;
    r.imask = mask;
    r.sr = sr_before_push;
    // A watched word of 0 means none is set for this title, and no guest memory is read.
    r.d44 = title_profile.watched_word ? ctx->mem.read32(0x80000000u | title_profile.watched_word) : 0;
    r.cdrom_active = static_cast<u32>(dma_cdrom_waiting());
    // Set only when the line is both raised and enabled; a masked VBlank does not count.
    r.vblank = (stat & mask & (1u << IRQ_VBLANK)) ? 1 : 0;
    r.dma_depth = static_cast<u32>(dma_transfer_depth);
    r.take_pc = take_pc;
    r.real_epc = real_epc;
    r.v0_saved = ctx->gpr[2];
    r.v1_saved = ctx->gpr[3];
    r.ra_saved = ctx->gpr[31];
    r.entry_sp = ctx->gpr[29];
    r.pump_site = cpu_resume_reason();
    return q.ring_seq++;
}

void irq_context_note_redirect(u64 seq) {
    if (IrqContextRecord* r = record_of(seq)) ++r->redirects;
}

// Completes the record and charges its time. If 4096 newer deliveries have reused the slot,
// nothing is written and the totals leave this delivery out too.
void irq_context_close(u64 seq, CpuContext* ctx, u32 exit_reason, u32 same_thread, u32 restored) {
    IrqContextRecord* r = record_of(seq);
    if (!r) return;
    r->exit_pc = ctx->pc;
    r->exit_reason = exit_reason;
    r->same_thread = same_thread;
    r->restored = restored;
    r->v0_exit = ctx->gpr[2];
    r->v1_exit = ctx->gpr[3];
    r->ra_exit = ctx->gpr[31];
    r->exit_cycle = clock_now();
    const u64 spent = r->exit_cycle - r->cycle;
    ++q.exits;
    q.exc_cycles += spent;
    // Uses the lines captured at entry, because the handler may have acknowledged or masked them
    // since.
    const u32 lines = r->istat & r->imask & 0x7FFu;
    // No enabled line was up at entry, so the time goes to the software entry.
    if (lines == 0) {
        ++q.sources[SOURCE_SW].n;
        q.sources[SOURCE_SW].cyc += spent;
        return;
    }
    for (u32 line = 0; line < SOURCE_SW; ++line) {
        if (!(lines & (1u << line))) continue;
        ++q.sources[line].n;
        q.sources[line].cyc += spent;
    }
}

// Also frees the ring, which ends the life of pointers from cpu_irq_context_record. Sequence
// numbers restart at 0, so no delivery should be open across this call.
void irq_query_reset() { q = IrqQueryState{}; }
