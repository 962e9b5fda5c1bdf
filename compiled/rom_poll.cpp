// The BIOS's counted polls of a SIO0 register from uncached ROM (sio_xfer's
// waits for the port's ready bits and for the acknowledge):
//
//   head: lw    x, off(base)       ; the port's register
//         nop
//         andi  y, x, mask
//         bne|beq y, r0, ...       ; the bit's test
//         addiu n, n, -1           ; in the delay slot
//   count: bne  n, r0, head
//         nop
//
// The generator proves the shape (tools/recompiler/emit_function.cpp,
// poll_loop): the iteration stores nothing, loads the one register, reads the
// counter only in its decrement and test, and leaves the base alone. Its
// words are uncached ROM words, so every iteration charges the same: the
// words after the read and the count block (`post`), the head's fetch, the
// load's tick and its access wait, the pending load being none (the count
// block committed everything) and the window closed by each fetch.
//
// kv_rom_poll runs right after the guest's own read. It makes the iterations
// that follow in counts only (each ends right after its read), while each of
// them would end exactly as its passes one by one would:
// - every charge of the iteration, its read's included, ends before the
//   clock's deadline as it stands, so no fetch and no commit would have run
//   the events, and the quiet runs the exact form takes are the ones whose
//   charges are counted here;
// - the read answers what the guest's read answered and changes nothing but
//   the access counts: sio_steady_read_cycles (no acknowledge counted on
//   accesses, no acknowledge level counting its reads down, the status what
//   its last read returned) bounds the reads to before the port's next byte
//   or acknowledge, counted from the cycle the devices were brought to; with
//   a DMA stream that does more than count down, also to before its next
//   event, as the idle skip bounds its skipped reads (core/cpu/idle_skip.cpp,
//   steady_iterations). Nothing traces, hooks the bus or runs a render pass;
// - each read's sync is the bus's: while the steady accesses' kept answer
//   holds (clock_steady_answer_kept), every read before its end and before
//   the deadline it sets only notes the access and moves the deadline, more
//   than an iteration past the read, so all such reads are made in one step
//   (clock_steady_reads_kept); any other read's sync is made at its own
//   cycle, which may leave the devices behind again or bring them up and run
//   what is due there. The I/O counter takes each read after its sync, and
//   the port's access count all of them at the end
//   (sio_count_skipped_reads, as for the idle skip's);
// - the bit's test goes on with the read's value, and the counter's test
//   after the decrement: the iterations stop one short of the counter's end,
//   so the guest makes its last iteration itself;
// - each of the iteration's two safe-point visits would only be counted.
//   Inside a handler with interrupts off (no budget run, no test hook) a
//   visit can deliver nothing: it counts itself, and with the idle skip on
//   makes the skip's look at the poll, whose skips give the same machine
//   wherever they start; the visits left out only leave it fewer looks (see
//   kv_rom_count_loop in compiled/unit_routines.h). Outside a handler the
//   countdown of quiet visits must cover them (nothing raised and enabled, no
//   rare flag, no periodic pump due: a read's sync that raises a line forces
//   the countdown to 0) with the idle skip off; with it on every such visit
//   would be the skip's look, so the poll is left to its passes.
// The load-delay state an iteration leaves is that of the guest's read,
// with the entries its words name closed (x, y, the counter and the base)
// and the pending load's credit in the no-register entry, which the count
// block's commit and the head's load's commit both write; the registers are
// the read's value, its masked value and the counter less the iterations.
#include "compiled/rom_poll.h"

#include "compiled/runtime_cells.h"
#include "compiled/service_trace.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/cpu/safe_point_cells.h"
#include "core/interp/lockstep.h"
#include "core/memory/access_counts.h"
#include "core/memory/timing.h"
#include "core/pgxp/pgxp_hooks.h"
#include "input/sio.h"

#include <algorithm>

namespace {

// The iterations made at one call at most: the guest's next read calls
// again.
constexpr u32 kMaxIterations = 0x10000;

// An iteration's reads must come before this cycle (~0: no bound).
u64 steady_until(u32 p) {
    const GuestClock& c = guest_clock;
    const u32 steady = sio_steady_read_cycles(p);
    if (steady == 0) return 0;
    u64 until = steady == 0xFFFFFFFFu ? ~0ull : c.processed_to + steady;
    if (!dma_advance_only_counts()) {
        const u32 dma = dma_cycles_to_event();
        if (dma != 0xFFFFFFFFu && c.processed_to + dma < until) until = c.processed_to + dma;
    }
    return until;
}

// Nothing traces, hooks the bus, vetoes the direct charges or the uncached
// fetches, or runs events or a render pass; a compiled activation is live and
// the load-delay step runs.
bool machine_plain() {
    const GuestClock& c = guest_clock;
    return !(service_trace_on | pgxp_live | clock_direct_veto | c.in_events | cpu_icache_kseg1_tags |
             mem_hook_mode | c.render_pass_active | c.budget_mode) &&
           c.call_depth > 0 && compiled_load_delay > 0;
}

// The iterations after a read that stays in the loop, where the machine is
// plain and the load-delay state is the read's (kv_rom_poll's tests). Out
// of line, so that the reads that leave the loop save no registers for it.
[[gnu::noinline]] void make_iterations(CpuContext* ctx, u32 p, u32 mask, u32 post, u32 regs, bool masked) {
    GuestClock& c = guest_clock;
    SafePointQuiet* const q = safe_point_quiet;
    // kv_rom_poll's test: the tests below that p is one of the port's poll
    // registers (its wait, its steady reads) need not be made again.
    if (!sio_poll_register(p)) __builtin_unreachable();
    const u32 x = regs & 31, y = (regs >> 8) & 31, n = (regs >> 16) & 31, base = regs >> 24;
    const u32 value = ctx->gpr[x];
    // The head's fetch, the load's tick and its wait (the pending load none,
    // so its commit leaves the no-register entry's bit in the window's note).
    const u32 cost = 2 + mem_region_wait(p, 4);
    const u32 iteration = post + 4 + 1 + cost + 2;
    // The counter before this iteration's decrement: the iterations made
    // here leave it above 0.
    const u32 left = ctx->gpr[n] == 0 ? kMaxIterations : std::min(ctx->gpr[n] - 1, kMaxIterations);
    u64 until = steady_until(p);
    u64 processed = c.processed_to;
    u32 made = 0;
    bool stopped_short = false;  // by anything but the poll's own bounds
    while (made < left) {
        const u64 read_at = c.cycles + iteration;
        if (c.deadline == 0 || read_at >= c.deadline || read_at >= until) break;
        if (made != 0 && !machine_plain()) {
            stopped_short = true;
            break;
        }
        // The iterations whose reads the steady accesses' kept answer serves
        // all come at once: each read's sync only notes the access and
        // moves the deadline (to the answer's, capped past the read, more
        // than an iteration ahead), so all their charges end before the
        // earlier of the deadlines and the answer's end.
        u64 kept_until = 0, kept_deadline = 0;
        u32 k = 1;
        const bool kept = clock_steady_answer_kept(&kept_until, &kept_deadline) && read_at < kept_until &&
                          read_at < kept_deadline;
        if (kept) {
            const u64 bound = std::min({c.deadline, kept_deadline, kept_until, until});
            k = static_cast<u32>(std::min<u64>((bound - 1 - c.cycles) / iteration, left - made));
        }
        // The visits as safe_point_visit_kind finds them: each iteration's
        // two quiet ones counted down, or both masked ones inside the handler.
        if (q->attention >= 2 && idle_skip_switch == 0) {
            k = std::min(k, q->attention / 2);
            q->attention -= 2 * k;
        } else if (q->attention == 0 && masked) {
            q->visits += 2 * k;
        } else {
            stopped_short = true;
            break;
        }
        c.cycles += static_cast<u64>(iteration) * k;
        c.batch_limit = 0;
        if (kept)
            clock_steady_reads_kept(k);
        else
            clock_sync_for_steady_access();
        mem_io_counter += k;
        made += k;
        // A sync that brought the devices up moved the point the port's
        // answer is counted from.
        if (c.processed_to != processed) {
            processed = c.processed_to;
            until = steady_until(p);
        }
    }
    // Inside a handler with interrupts off the iterations stop only at the
    // port's change, the deadline or the counter's end, where the idle
    // skip's look would stop its own: the visits up to the guest's next
    // read only count.
    if (masked && !stopped_short) mem_io_poll_served = mem_io_counter;
    if (made == 0) return;
    rom_poll_iterations += made;
    sio_count_skipped_reads(made);
    ctx->gpr[n] -= made;
    ctx->gpr[y] = value & mask;
    ctx->gpr[x] = value;
    ctx->load_absorb[CPU_NO_REG] = static_cast<u8>(ctx->load_pending_absorb);
    ctx->load_absorb[x] = 0;
    ctx->load_absorb[y] = 0;
    ctx->load_absorb[n] = 0;
    ctx->load_absorb[base] = 0;
    ctx->load_fudge = CPU_NO_REG;
}

}  // namespace

extern "C" {
u64 rom_poll_iterations = 0;
}

extern "C" void kv_rom_poll(CpuContext* ctx, u32 address, u32 mask, u32 stay_set, u32 post, u32 regs) {
    const SafePointQuiet* const q = safe_point_quiet;
    const u32 x = regs & 31, n = (regs >> 16) & 31;
    const u32 p = address & 0x1FFFFFFFu;
    const u32 value = ctx->gpr[x];
    if (!sio_poll_register(p) || mem_io_last_read != p) return;
    const bool masked = q->in_exception && !(ctx->cop0[CPU_COP0_SR] & 1u) && !q->test_hook;
    // The guest's read left the loop, or its iteration is the last: no
    // iteration is left for anyone to make at once.
    if (((value & mask) != 0) != (stay_set != 0) || ctx->gpr[n] == 1) {
        if (masked) mem_io_poll_served = mem_io_counter;
        return;
    }
    if (guest_clock.pending != 0 || !machine_plain()) return;
    if (ctx->load_pending_reg != x || ctx->load_absorb_index != 0 || ctx->load_absorb[0] != 0) return;
    make_iterations(ctx, p, mask, post, regs, masked);
}
