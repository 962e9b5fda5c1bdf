// The idle-loop skip: a guest busy-wait (the same pc reached again and again
// with no store and no I/O access in between, the registers unchanged or one
// of them counting down by one) is jumped forward to the next event that
// could end it. The guest still runs the last iteration itself, so what it
// computes is unchanged; only the host time of the spin is saved.
//
// A loop with more than one branch reaches the safe point at more than one
// pc per iteration (the kernel's event wait does). Within one iteration of a
// tracked loop, visits at other pcs with no store and no I/O access are
// interior points of that loop and leave the tracking alone. Such a loop is
// skipped only to its last head visit before the interrupt, so the guest
// itself runs into the interrupt at the same interior point as without the
// skip. An interior pc met twice in a row is a loop nested inside (a delay
// between two polls): the tracking moves to it. So is any interior pc met
// again before the head: the guest has left the tracked loop for one that
// does not pass its head (the kernel's event wait, entered less than 0x8000
// cycles after the last tracked visit, maybe through a pc the old loop had
// already noted as its own).
//
// A visit after a store or an I/O access only starts the tracking afresh.
// The safe point's quiet visit makes that common case inline: it notes the
// counters and the restart in idle_skip_visit, and the next visit here takes
// the restart up before it looks at anything else.
//
// One access is allowed: an iteration whose only access is one read of the
// same SIO0 register (the kernel's count-down polls of the port's status) is
// a poll. Such a read changes nothing but the port's access count, and the
// register reads what its last read returned until the port's next byte or
// acknowledge, so the poll is skipped only by whole iterations that end
// before that change as well as before the interrupt. The quiet visit after
// the read notes it as a restart; that restart is taken up as an interior
// visit of the poll. A full visit that starts the tracking right after such
// a read takes its registers as the first to compare, and a poll is skipped
// once two iterations in a row came back alike.
//
// A poll is skipped only from an iteration during which no DMA stream could
// write RAM: one may write a word the iteration loaded after its load, so
// that the iteration comes back alike but the next one takes another way.
// Any other loop outside a handler, and the drive's nested poll below, are
// skipped only from an iteration during which no stream stored a word to
// RAM, and only by iterations that all end before a stream's next store (for
// the nested poll, before the DMA's next event): their loads are not known,
// so every skipped one must read what the iteration just made read. A loop
// in ROM whose words show that it loads nothing (the kernel's count-down
// delays, run while the CD-ROM's stream fills a buffer) is exempt.
//
// Inside an exception handler with interrupts off, no interrupt can end a
// loop and the visits do nothing else; a poll there is skipped to the port's
// change alone. Any other loop inside a handler is left alone.
//
// The kernel's CD-ROM driver polls the drive's interrupt flag with a delay
// loop between two reads, so the tracking above moves to the delay each
// iteration. Such a poll is followed on its own (a nested poll): at the
// first visit after each read of the flag (the one taking up the quiet
// visit's restart, or the full visit itself), when the iteration since the
// last such visit stored nothing and made that one read alone, the registers
// are compared as at a head visit. After enough alike iterations it is
// skipped by whole iterations, up to the drive's next change of the flag and
// one iteration short of the interrupt (the delay's visits are interior
// points).
// The skipped reads count in the bus's access count; the drive's diagnostic
// trace does not see them.
#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/safe_point_cells.h"
#include "core/cpu/vblank.h"
#include "core/interp/lockstep.h"
#include "core/memory/access_counts.h"
#include "core/memory/bus.h"
#include "input/sio.h"
#include "media/cdrom.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
int idle_skip_switch = -1;  // -1 unread
IdleSkipVisit idle_skip_visit = {};
}

namespace {

constexpr s32 CLASS_NONE = -2;       // no candidate
constexpr s32 CLASS_UNCHANGED = -1;  // no register changed
constexpr u32 MAX_PERIOD = 0x8000;
constexpr u32 MAX_SKIP = 1200000;
constexpr u32 MAX_REPEAT = 1000000;
constexpr u32 REPEATS_BEFORE_SKIP = 3;
// A poll of a port register is skipped once two iterations in a row came back
// to the same registers, load-delay state, period and fractional carry of the
// clock's speed factor: nothing else in it can differ from one iteration to
// the next (it stores nothing, its one read answers alike up to the port's
// change, and the skip ends before that).
constexpr u32 POLL_REPEATS_BEFORE_SKIP = 1;
constexpr u32 kMaxInterior = 8;
constexpr u32 SR_IEC = 1u << 0;

// The load-delay state of the context (load_absorb up to load_pending_absorb):
// an iteration with a load leaves it behind for the next one.
constexpr size_t kTimingAt = offsetof(CpuContext, load_absorb);
constexpr size_t kTimingSize = offsetof(CpuContext, load_pending_absorb) + sizeof(u32) - kTimingAt;
const u8* timing_of(const CpuContext* ctx) { return reinterpret_cast<const u8*>(ctx) + kTimingAt; }

// The load-delay state equals a copy of it, compared word by word in place
// of a call.
bool same_timing(const u8* copy, const CpuContext* ctx) {
    static_assert(kTimingSize % 8 == 0);
    const u8* now = timing_of(ctx);
    u64 diff = 0;
    for (size_t i = 0; i < kTimingSize; i += 8) {
        u64 a, b;
        std::memcpy(&a, copy + i, 8);
        std::memcpy(&b, now + i, 8);
        diff |= a ^ b;
    }
    return diff == 0;
}

// The fields a fresh tracking writes come first, side by side, so that its
// start (the first look after a store) writes them in a few wide stores.
struct IdleTracker {
    u32 loop_pc = 0;
    u32 last_pc = 0;  // the pc of the visit before
    u64 visit_cycles = 0;
    // While the clock is below it, with no restart noted, the look leaves
    // every visit alone (a restart whose trackings keep ending in a store;
    // see restart_verdict). Zero whenever a loop is tracked.
    u64 resting_until = 0;
    // The store and I/O counters at the last head visit (or the start).
    u64 stores_head = 0, io_head = 0;
    u32 repeat = 0;
    u32 period = 0;
    s32 counter_reg = CLASS_NONE;
    s32 counter_step = 0;
    // The SIO0 register each iteration of the candidate reads once (0: none).
    u32 poll_addr = 0;
    u8 captured = 0;
    u8 interior = 0;  // other safe-point pcs seen inside the loop
    u32 interior_count = 0;
    // Bit (pc >> 2) & 31 of each pc in that list: a clear bit rules a pc out.
    u32 interior_bits = 0;
    // The interior pcs met since the last head visit (the first kMaxInterior).
    u32 interior_pcs[kMaxInterior] = {};
    u32 regs[32] = {};
    u32 hi = 0, lo = 0;
    u8 in_handler = 0;  // the loop runs inside an exception handler (kept across trackings)
    u8 timing[kTimingSize] = {};
    // The clock's fractional carry at the last head visit: under a speed
    // factor an iteration's charge moves it, and its period stays whole
    // iterations of one length only while an iteration brings it back.
    u32 frac = 0;
    // The cycles to the multiply-divide and GTE results still due there.
    u64 muldiv_due = 0, gte_due = 0;
    // A poll's head visits: a DMA stream that writes RAM ran at the last
    // one, and at the one before (the iteration since may have loaded a
    // word the stream wrote after the load, and come back alike though the
    // next one takes another way).
    u8 ram_stream = 0, streamed = 0;
};

IdleTracker t;

// A nested poll: the visit taking up the restart after each read of its
// register, and its state there.
struct NestedPoll {
    u32 restart_pc = 0;  // the visit just after the read (0: none followed)
    u32 pc = 0;          // the visit that took the restart up
    u32 regs[32] = {};
    u32 hi = 0, lo = 0;
    u8 timing[kTimingSize] = {};
    u64 visit_cycles = 0;
    u32 frac = 0;  // the clock's fractional carry there
    u64 muldiv_due = 0, gte_due = 0;  // the cycles to the results still due there
    u64 stores = 0, io = 0;
    u32 period = 0;
    s32 counter_reg = CLASS_NONE;
    u32 repeat = 0;
};

NestedPoll np;
IdleSkipVisit& v = idle_skip_visit;  // the store and I/O counters seen last
GuestClock& c = guest_clock;

// What the trackings started at a restart pc came to, by a hash of the pc:
// compiled code reaches the look at every block end with nothing stored
// since the last visit, and most of the restarts it takes up start a tracking
// that the next store ends before any visit needs the full test. Once a
// restart's last kRestsAfter trackings all ended so, the look rests from it:
// it leaves the visits alone until the next restart, or for one period's
// length at most. Leaving a loop untracked for a while only delays its skip:
// the tracking that follows starts afresh, as at any visit. A rest that runs
// its length out, and any visit the full test makes while a tracking from
// the restart runs, clears the count; of every kRecheckEvery restarts it
// would rest from, the last is tracked once again, so that a changed path
// is seen.
struct RestartVerdict {
    u32 pc = 0;
    // Trackings in a row that ended with no full test (up to kRestsAfter),
    // then the rests since the last of them.
    u32 quiet = 0;
};
constexpr u32 kVerdicts = 256;
constexpr u32 kRestsAfter = 4;
constexpr u32 kRecheckEvery = 32;
RestartVerdict verdicts[kVerdicts];
RestartVerdict* from_restart = nullptr;  // the current tracking's or rest's restart (null: none)

inline RestartVerdict& restart_verdict(u32 pc) { return verdicts[(pc >> 2) & (kVerdicts - 1)]; }

// The full test met the current tracking (or the end of a rest): its restart
// is no longer one whose trackings end alone.
inline void verdict_needs_tracking() {
    if (from_restart) {
        from_restart->quiet = 0;
        from_restart = nullptr;
    }
}

// Empties the list of interior pcs, and with it their bits.
inline void clear_interior() {
    t.interior_count = 0;
    t.interior_bits = 0;
}

void forget_loop() {
    t.loop_pc = 0;
    t.resting_until = 0;
    t.repeat = 0;
    t.captured = 0;
    t.interior = 0;
    clear_interior();
    v.restart_pc = 0;
}

// A visit inside an iteration of the tracked loop: noted, so that meeting
// the pc again before the head shows a loop of its own.
inline void note_interior(u32 pc) {
    t.interior = 1;
    if (t.interior_count < kMaxInterior) {
        t.interior_pcs[t.interior_count++] = pc;
        t.interior_bits |= 1u << ((pc >> 2) & 31);
    }
}

bool met_since_head(u32 pc) {
    static_assert(kMaxInterior == 8);
    // None in the list shares pc's bit (always so on the first visit after
    // the head or a restart, with the list empty).
    if ((t.interior_bits & (1u << ((pc >> 2) & 31))) == 0) return false;
#if defined(__SSE2__)
    // All eight slots compared at once; those past the count are masked off.
    const __m128i want = _mm_set1_epi32(static_cast<int>(pc));
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.interior_pcs));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.interior_pcs + 4));
    const u32 hits = static_cast<u32>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lo, want)))) |
                     static_cast<u32>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(hi, want)))) << 4;
    return (hits & ((1u << t.interior_count) - 1)) != 0;
#else
    for (u32 i = 0; i < t.interior_count; ++i)
        if (t.interior_pcs[i] == pc) return true;
    return false;
#endif
}

void note_counters() {
    v.stores_seen = mem_store_counter;
    v.io_seen = mem_io_counter;
}

void note_head_counters() {
    t.stores_head = mem_store_counter;
    t.io_head = mem_io_counter;
}

// Since the last head visit nothing was stored and the only I/O access was
// one read of a poll register.
bool one_poll_read() {
    return mem_store_counter == t.stores_head && mem_io_counter == t.io_head + 1 &&
           sio_poll_register(mem_io_last_read);
}

// Starts tracking the loop at pc, entered at the cycle `at` (the counters
// noted in idle_skip_visit are those of that visit).
void start_tracking(u32 pc, u64 at) {
    t.loop_pc = pc;
    t.visit_cycles = at;
    t.resting_until = 0;
    t.stores_head = v.stores_seen;
    t.io_head = v.io_seen;
    t.repeat = 0;
    t.period = 0;
    t.counter_reg = CLASS_NONE;
    t.counter_step = 0;
    t.poll_addr = 0;
    t.captured = 0;
    t.interior = 0;
    clear_interior();
}

// The cycles from now to a multiply-divide or GTE result due at `ready`; 0
// for one already there.
u64 due_after(u64 ready) { return ready > c.cycles ? ready - c.cycles : 0; }

// The registers and the load-delay state a repeat must come back to.
void copy_state(const CpuContext* ctx, u32* regs, u32& hi, u32& lo, u8* timing) {
    std::memcpy(regs, ctx->gpr, 32 * sizeof(u32));
    hi = ctx->hi;
    lo = ctx->lo;
    std::memcpy(timing, timing_of(ctx), kTimingSize);
}

void snapshot(const CpuContext* ctx) {
    copy_state(ctx, t.regs, t.hi, t.lo, t.timing);
    note_counters();
    note_head_counters();
    t.visit_cycles = c.cycles;
    t.frac = c.frac;
    t.muldiv_due = due_after(ctx->muldiv_ready_cycle);
    t.gte_due = due_after(ctx->gte_ready_cycle);
}

// The snapshot brought up to date after a visit classified as cls (not
// CLASS_NONE): the registers differ from it in cls alone, and the counters
// moved by the poll's read at most.
void resnap(const CpuContext* ctx, s32 cls) {
    if (cls > 0) t.regs[cls] = ctx->gpr[cls];
    std::memcpy(t.timing, timing_of(ctx), kTimingSize);
    note_counters();
    note_head_counters();
    t.visit_cycles = c.cycles;
    t.frac = c.frac;
    t.muldiv_due = due_after(ctx->muldiv_ready_cycle);
    t.gte_due = due_after(ctx->gte_ready_cycle);
}

bool counters_moved() { return mem_store_counter != v.stores_seen || mem_io_counter != v.io_seen; }

// How the registers changed since a snapshot: unchanged, one register k
// counting down by one (k), or anything else.
s32 classify_against(const CpuContext* ctx, const u32* regs, u32 hi, u32 lo) {
    if (ctx->hi != hi || ctx->lo != lo) return CLASS_NONE;
    u32 changed = 0;  // bit r: register r differs (r0 left out)
#if defined(__SSE2__)
    for (u32 r = 0; r < 32; r += 4) {
        const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx->gpr + r));
        const __m128i then = _mm_loadu_si128(reinterpret_cast<const __m128i*>(regs + r));
        changed |= static_cast<u32>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(now, then)))) << r;
    }
    changed = ~changed & ~1u;
#else
    for (u32 r = 1; r < 32; ++r)
        if (ctx->gpr[r] != regs[r]) changed |= 1u << r;
#endif
    if (changed == 0) return CLASS_UNCHANGED;
    if (changed & (changed - 1)) return CLASS_NONE;
    const s32 k = __builtin_ctz(changed);
    return ctx->gpr[k] == regs[k] - 1 ? k : CLASS_NONE;
}

s32 classify(const CpuContext* ctx) { return classify_against(ctx, t.regs, t.hi, t.lo); }

// The clock moved by `skip` cycles, whole iterations of `delta`, at pc. A
// multiply-divide or GTE result still due keeps its distance from the clock:
// it was due as far ahead one iteration before, so each iteration issues it
// anew.
void take_skip(CpuContext* ctx, u32 pc, u32 delta, u64 skip) {
    if (ctx->muldiv_ready_cycle > c.cycles) ctx->muldiv_ready_cycle += skip;
    if (ctx->gte_ready_cycle > c.cycles) ctx->gte_ready_cycle += skip;
    ++c.skip_count;
    c.skipped_cycles += skip;
    c.last_skip_pc = pc;
    c.last_period = delta;
    clock_add_idle_skip(static_cast<u32>(skip));
}

// A DMA stream stored to RAM during the iteration of `delta` cycles that
// ends now, or at its start (the devices brought up to date). A store made
// visible at the visit that began it may have come after that visit.
bool stored_during(u32 delta) { return dma_stream_ram_store_at + delta >= c.cycles; }

// The cycles to the interrupt's horizon when it lies beyond one iteration of
// `delta` cycles, the devices brought up to date first; 0 when it does not
// or an enabled line is pending.
u32 irq_horizon_beyond(u32 delta) {
    clock_sync();  // the devices answer from the current cycle
    if (irq_stat() & irq_mask()) return 0;
    const u32 h = std::max(clock_cycles_to_irq_alt(), 1u);
    return h <= delta ? 0 : h;
}

// The whole iterations of `delta` cycles whose reads of a poll register all
// come before its next change, `steady` cycles from now, while no stream of
// the DMA writes RAM. A read can fall on the visit's own cycle (a load in
// the delay slot before it), and a read at the change's cycle sees it: the
// last skipped read comes a cycle before the change at the latest.
u32 steady_iterations(u32 steady, u32 delta) {
    u32 n = steady == 0 ? 0 : (steady - 1) / delta;
    if (!dma_advance_only_counts()) n = std::min(n, dma_cycles_to_event() / delta);
    return n;
}

// The words from pc on, up to a conditional branch back to pc and its delay
// slot, are ROM words of register arithmetic alone: an iteration of a loop
// at pc that takes that branch loads nothing, so no DMA stream's store to RAM
// reaches it (none writes ROM). Any other word, or no such branch within
// kScanWords, answers false. Only a loop with no interior visit is sure to
// be that branch's: a branch visits at both outcomes, so an iteration that
// falls through it and comes back another way meets one.
constexpr u32 kScanWords = 8;
constexpr u32 kRomPhys = 0x1FC00000u;
bool rom_loop_loads_nothing(u32 pc) {
    const u32 phys = pc & 0x1FFFFFFFu;
    if (phys < kRomPhys || phys - kRomPhys > MEM_ROM_SIZE - 4 * (kScanWords + 1)) return false;
    const u8* words = mem_rom_base() + (phys - kRomPhys);
    auto arithmetic = [](u32 w) {
        const u32 op = w >> 26, funct = w & 0x3F;
        if (op >= 0x08 && op <= 0x0F) return true;  // the immediate forms
        if (op != 0) return false;
        return funct <= 0x07 ? funct != 0x01 && funct != 0x05
                             : (funct >= 0x10 && funct <= 0x13) || (funct >= 0x18 && funct <= 0x1B) ||
                                   (funct >= 0x20 && funct <= 0x27) || funct == 0x2A || funct == 0x2B;
    };
    for (u32 i = 0; i < kScanWords; ++i) {
        u32 w;
        std::memcpy(&w, words + 4 * i, 4);
        if (arithmetic(w)) continue;
        const u32 op = w >> 26, rt = (w >> 16) & 31;
        const bool branch = (op >= 0x04 && op <= 0x07) || (op == 0x01 && rt <= 1);
        const u32 target = pc + 4 * i + 4 + (static_cast<u32>(static_cast<s16>(w & 0xFFFF)) << 2);
        if (!branch || target != pc) return false;
        u32 slot;
        std::memcpy(&slot, words + 4 * (i + 1), 4);
        return arithmetic(slot);
    }
    return false;
}

// Skips forward when the horizon lies beyond one iteration. Out of line, so
// the repeat visits before it save no registers.
[[gnu::noinline]] void try_skip(CpuContext* ctx, u32 pc, u32 delta, s32 cls) {
    if (t.in_handler && t.poll_addr == 0) return;
    if (t.poll_addr != 0 && t.streamed) return;
    u32 n = 0xFFFFFFFFu;
    u32 lag = 0;  // the cycles the port's answer is behind the current one
    if (t.in_handler) {
        // Only the port is asked: the devices may stay behind, as for a read
        // of its register, and its change then lies as many cycles nearer.
        if (clock_sync_for_steady_access()) lag = static_cast<u32>(c.cycles - c.processed_to);
    } else {
        const u32 h = irq_horizon_beyond(delta);
        if (h == 0) return;
        // A one-pc loop meets the interrupt at the head visit that passes it; a
        // loop with interior points stops one head visit short of it.
        n = t.interior ? (h - 1) / delta : static_cast<u32>((static_cast<u64>(h) + delta - 1) / delta);
        const bool stored = stored_during(delta);
        if (t.poll_addr == 0 && (stored || dma_stream_writes_ram()) && (t.interior || !rom_loop_loads_nothing(pc))) {
            // The loop's loads are unknown: every skipped one must read what
            // the iteration just made read. No stream stored to RAM during
            // it (the devices are up to date), and every skipped iteration,
            // whose loads may fall on its closing visit's cycle, ends before
            // a stream's next store.
            if (stored) return;
            const u32 w = dma_cycles_to_ram_write();
            if (w != 0xFFFFFFFFu) n = std::min(n, (w - 1) / delta);
        }
    }
    // Each skipped iteration reads the poll's register once: all of them come
    // before the port's next change, so the first iteration to read after it
    // is the guest's own.
    if (t.poll_addr != 0) {
        u32 steady = sio_steady_read_cycles(t.poll_addr);
        // With the devices left behind, the port answers from the processed
        // cycle: its change lies beyond the lag, as every next event does
        // while they stay behind, and the lag comes off it.
        if (steady != 0xFFFFFFFFu) steady = steady > lag ? steady - lag : 0;
        n = std::min(n, steady_iterations(steady, delta));
    }
    if (n == 0) return;
    u64 skip;
    if (cls == CLASS_UNCHANGED) {
        skip = static_cast<u64>(delta) * n;
    } else {
        const u32 v = ctx->gpr[cls];
        const u32 m = std::min(v ? v - 1 : 0u, n);
        if (m == 0) return;
        skip = static_cast<u64>(delta) * m;
        if (skip > MAX_SKIP) return;
        ctx->gpr[cls] -= m;
    }
    if (skip > MAX_SKIP) return;
    if (t.poll_addr != 0) {
        // The skipped iterations' reads, counted as they would have counted.
        const u32 reads = static_cast<u32>(skip / delta);
        if (lag != 0) clock_steady_reads_stepped(reads);  // left behind at the skip's own sync
        mem_io_counter += reads;
        sio_count_skipped_reads(reads);
    }
    take_skip(ctx, pc, delta, skip);
    t.repeat = 0;
    t.captured = 1;
    snapshot(ctx);
}

// A head visit of the captured loop: the registers compared with the last
// one, and the skip tried after enough alike. Out of line, so the tracker's
// other visits save no registers.
[[gnu::noinline]] void repeat_visit(CpuContext* ctx, u32 pc) {
    // The iteration's one poll read, if it made one (any other access ended
    // the tracking before this visit).
    const u32 poll = mem_io_counter != t.io_head ? mem_io_last_read : 0;
    if (poll != 0) {
        // A poll's iteration just made is the skipped ones' pattern only when
        // no DMA stream could write RAM during it. No stream starts without
        // a write to the controller, which ends the tracking: one that was
        // not running at the last head visit (the devices' state there, at
        // their processed cycle at the latest) did not run since. A skip
        // needs the visit before to have been a head visit of the same poll,
        // which noted it.
        t.streamed = t.ram_stream;
        t.ram_stream = dma_stream_writes_ram();
    }
    s32 cls = classify(ctx);
    // A poll's load leaves its delay state to the next iteration: it must
    // come back the same as well.
    if (poll != 0 && !same_timing(t.timing, ctx)) cls = CLASS_NONE;
    // Under a speed factor an iteration whose charge moved the fractional
    // carry can take a cycle more or less the next time; a result due at
    // another distance than one iteration before can stall the next one.
    if (c.frac != t.frac || due_after(ctx->muldiv_ready_cycle) != t.muldiv_due ||
        due_after(ctx->gte_ready_cycle) != t.gte_due)
        cls = CLASS_NONE;
    const s32 step = cls > 0 ? -1 : 0;
    const u32 delta = static_cast<u32>(c.cycles - t.visit_cycles);
    if (delta < 1 || delta > MAX_PERIOD || cls == CLASS_NONE) {
        t.repeat = 0;
        t.period = 0;
        t.counter_reg = CLASS_NONE;
        t.counter_step = 0;
        t.poll_addr = 0;
        snapshot(ctx);
        return;
    }
    if (delta != t.period || cls != t.counter_reg || step != t.counter_step || poll != t.poll_addr) {
        t.repeat = 1;
        t.period = delta;
        t.counter_reg = cls;
        t.counter_step = step;
        t.poll_addr = poll;
        resnap(ctx, cls);
        return;
    }
    const u32 before = t.repeat;
    t.repeat = std::min(t.repeat + 1, MAX_REPEAT);
    resnap(ctx, cls);
    if (before < (poll != 0 ? POLL_REPEATS_BEFORE_SKIP : REPEATS_BEFORE_SKIP)) return;
    try_skip(ctx, pc, delta, cls);
}

// The restart to take up follows a read of a drive's poll register made
// since the nested poll's last look (game code's restarts long after such a
// read are not one).
inline bool restart_after_nested_read() { return cdrom_poll_register(mem_io_last_read) && mem_io_counter != np.io; }

// The nested poll's state noted at this visit.
void nested_snapshot(const CpuContext* ctx) {
    copy_state(ctx, np.regs, np.hi, np.lo, np.timing);
    np.stores = mem_store_counter;
    np.io = mem_io_counter;
    np.visit_cycles = c.cycles;
    np.frac = c.frac;
    np.muldiv_due = due_after(ctx->muldiv_ready_cycle);
    np.gte_due = due_after(ctx->gte_ready_cycle);
}

// Skips whole iterations of the nested poll from this visit, as try_skip
// does for a loop with interior points; true when it moved.
bool nested_skip(CpuContext* ctx, u32 pc, u32 delta, s32 cls) {
    const u32 h = irq_horizon_beyond(delta);
    if (h == 0) return false;
    // The iteration just made is the skipped ones' pattern only when no
    // stream stored to RAM during it (the devices are up to date): it may
    // have loaded a word stored after its load. The skipped ones end before
    // the DMA's next event (steady_iterations).
    if (stored_during(delta)) return false;
    // Every skipped iteration's read comes before the drive's next change of
    // the flag.
    u32 n = std::min((h - 1) / delta, steady_iterations(cdrom_steady_read_cycles(), delta));
    n = std::min(n, MAX_SKIP / delta);
    if (cls > 0) {
        // The counter's last iteration is the guest's own.
        const u32 left = ctx->gpr[cls];
        n = std::min(n, left ? left - 1 : 0u);
    }
    if (n == 0) return false;
    if (cls > 0) ctx->gpr[cls] -= n;
    mem_io_counter += n;  // the skipped iterations' reads
    take_skip(ctx, pc, delta, static_cast<u64>(delta) * n);
    np.repeat = 0;
    nested_snapshot(ctx);
    return true;
}

// The visit taking up the restart noted at restart_pc after a read of a
// drive's poll register; true when it skipped.
[[gnu::noinline]] bool nested_poll_visit(CpuContext* ctx, u32 pc, u32 restart_pc) {
    const u32 delta = static_cast<u32>(c.cycles - np.visit_cycles);
    s32 cls = CLASS_NONE;
    if (np.restart_pc == restart_pc && np.pc == pc && mem_store_counter == np.stores &&
        mem_io_counter == np.io + 1 && delta >= 1 && delta <= MAX_PERIOD && c.frac == np.frac &&
        due_after(ctx->muldiv_ready_cycle) == np.muldiv_due && due_after(ctx->gte_ready_cycle) == np.gte_due &&
        same_timing(np.timing, ctx))
        cls = classify_against(ctx, np.regs, np.hi, np.lo);
    if (cls == CLASS_NONE) {
        np.restart_pc = restart_pc;
        np.pc = pc;
        np.period = 0;
        np.counter_reg = CLASS_NONE;
        np.repeat = 0;
        nested_snapshot(ctx);
        return false;
    }
    if (delta != np.period || cls != np.counter_reg) {
        np.period = delta;
        np.counter_reg = cls;
        np.repeat = 1;
        nested_snapshot(ctx);
        return false;
    }
    const u32 before = np.repeat;
    np.repeat = std::min(np.repeat + 1, MAX_REPEAT);
    nested_snapshot(ctx);
    if (before < REPEATS_BEFORE_SKIP) return false;
    return nested_skip(ctx, pc, delta, cls);
}

}  // namespace

int clock_idle_skip_enabled() {
    if (idle_skip_switch < 0) {
        const auto raw = env_raw("PSX_IDLE_SKIP");
        idle_skip_switch = raw && !raw->empty() && (*raw)[0] == '1';
    }
    return idle_skip_switch != 0;
}

void clock_set_idle_skip(int state) {
    idle_skip_switch = state < 0 ? -1 : state == IDLE_SKIP_LOOKS_IN_FULL ? state : state != 0;
    safe_point_attention_force();
}

namespace {

// The restart a quiet visit noted is the visit just after a poll's read.
// The store counter is tested first: most restarts follow a store.
inline bool restart_after_poll_read() {
    return mem_store_counter == t.stores_head && t.loop_pc != 0 && !t.in_handler && one_poll_read() &&
           v.restart_cycles - t.visit_cycles <= MAX_PERIOD;
}

// A quiet visit's restart, noted with its counters, taken up.
inline void take_restart() {
    start_tracking(v.restart_pc, v.restart_cycles);
    t.last_pc = v.restart_pc;
    v.restart_pc = 0;
}

// The restart noted after a poll's read, taken up at the visit to pc: it is
// an interior visit of the poll; when it was the head visit itself, whose
// registers went unseen, the loop is followed from this visit on.
[[gnu::noinline]] void take_poll_restart(u32 pc) {
    const u32 at = v.restart_pc;
    if (at != t.loop_pc && !met_since_head(at)) {
        v.restart_pc = 0;
        t.last_pc = at;
        note_interior(at);
        return;
    }
    if (at == t.loop_pc && pc != at) {
        v.restart_pc = 0;
        start_tracking(pc, c.cycles);
        t.last_pc = at;
        return;
    }
    take_restart();
}

// The tracking starts afresh at a visit after a store or an I/O access.
// Right after a read of a port's poll register (made since the last look),
// this visit may be a poll's: its registers are the first to compare, so
// that two alike iterations from here on already show the poll.
void track_afresh(const CpuContext* ctx, u32 pc) {
    const bool after_poll_read = mem_io_counter != v.io_seen && sio_poll_register(mem_io_last_read);
    note_counters();
    start_tracking(pc, c.cycles);
    if (after_poll_read) {
        snapshot(ctx);
        t.captured = 1;
    }
}

}  // namespace

bool clock_idle_skip_note_in_handler(const CpuContext* ctx, u32 pc) {
    // Every switch and state that sends the full test another way (the
    // caller found the look due: inside a handler with interrupts off, the
    // last I/O read a poll register's, the clock's cycles committed).
    if (idle_skip_switch != 1 || (lockstep_active | c.idle_suppress | bail_pending | precise_slice_running |
                                  lockstep_trace_mode) != 0)
        return false;
    if (v.restart_pc != 0 || from_restart != nullptr || !t.in_handler || pc == 0) return false;
    // A visit inside an iteration of the tracked loop: not its head, not the
    // pc of the visit before, within the period, and (by its bit) not met
    // since the head.
    if (t.loop_pc == 0 || pc == t.loop_pc || pc == t.last_pc || c.cycles - t.visit_cycles > MAX_PERIOD ||
        (t.interior_bits & (1u << ((pc >> 2) & 31))) != 0)
        return false;
    const u64 stores = mem_store_counter, io = mem_io_counter;
    t.last_pc = pc;
    if (stores != v.stores_seen || io != v.io_seen) {
        // Anything but the poll's one read since the head: the tracking
        // starts afresh here, as the full test starts it at such a visit.
        if (stores != t.stores_head || io != t.io_head + 1) {
            track_afresh(ctx, pc);
            return true;
        }
        // Only the poll's one read: the iteration goes on.
        note_counters();
    }
    note_interior(pc);
    return true;
}

bool clock_idle_skip_note_interior(u32 pc) {
    // A visit at the loop's head, or at the pc of the visit before, is the
    // full test's (a restart waiting to be taken up names both).
    if (v.restart_pc == 0) {
        // A rest leaves the visit alone. With nothing tracked, all the full
        // test does at a visit with a bail waiting is to leave the loop
        // forgotten, as the rest leaves it.
        if (c.cycles < t.resting_until) return true;
        if (pc == t.loop_pc || t.loop_pc == 0 || pc == t.last_pc) return false;
    } else {
        // A restart the full test takes up (a poll's among them) clears its
        // count there; any other the look rests from is left alone: whatever
        // the full test would start from it, the tracking only waits for a
        // later visit.
        RestartVerdict& e = restart_verdict(v.restart_pc);
        from_restart = &e;
        if (e.pc != v.restart_pc) {
            e.pc = v.restart_pc;
            e.quiet = 0;
        }
        if (pc == v.restart_pc || restart_after_poll_read() || restart_after_nested_read())
            return false;  // a nested poll's restart among them
        if (e.quiet >= kRestsAfter) {
            if (++e.quiet < kRestsAfter + kRecheckEvery) {
                // Nothing is tracked until the next restart. A rest already
                // running has forgotten the loop (a tracking started since
                // would have ended it).
                if (t.resting_until == 0) forget_loop();
                v.restart_pc = 0;
                t.resting_until = c.cycles + MAX_PERIOD;
                return true;
            }
            e.quiet = kRestsAfter - 1;  // tracked once again
        }
        // Counted as ending alone until the full test meets it.
        e.quiet += e.quiet < kRestsAfter;
    }
    // So is every visit that a switch or state sends another way (the
    // caller's look found the skip on, pc nonzero, nothing stored or
    // accessed, and no delivery running; lockstep, its trace mode, a precise
    // slice and the skip's suppression keep the countdown from arming, so
    // no look is made while one of them is up).
    if (bail_pending != 0) return false;
    if (v.restart_pc) {
        // Not a poll's (those were turned away above): the tracking starts
        // afresh, and pc is the first point noted inside its iteration.
        if (c.cycles - v.restart_cycles > MAX_PERIOD) {
            take_restart();
            return false;
        }
        take_restart();
        t.last_pc = pc;
        note_interior(pc);
        return true;
    }
    if (c.cycles - t.visit_cycles > MAX_PERIOD || met_since_head(pc)) return false;
    t.last_pc = pc;
    note_interior(pc);
    return true;
}

void clock_idle_skip_check(CpuContext* ctx, u32 pc) {
    if (lockstep_active || !clock_idle_skip_enabled() || c.idle_suppress != 0) return;
    verdict_needs_tracking();
    // The visit just after a nested poll's read: a quiet one's restart taken
    // up here, or this one (the interpreter's visits are all full ones).
    u32 nested_restart = 0;
    if (v.restart_pc) {
        if (restart_after_poll_read()) {
            take_poll_restart(pc);
        } else {
            if (restart_after_nested_read()) nested_restart = v.restart_pc;
            take_restart();
        }
    } else if (restart_after_nested_read() && counters_moved()) {
        nested_restart = pc;
    }
    const u8 in_handler = cpu_in_exception() ? 1 : 0;
    if (pc == 0 || (in_handler && (ctx->cop0[CPU_COP0_SR] & SR_IEC)) || bail_pending || precise_slice_running ||
        lockstep_trace_mode != 0) {
        forget_loop();
        return;
    }
    if (in_handler != t.in_handler) {
        // A handler entered or left: the loop of the other side is not this one.
        forget_loop();
        t.in_handler = in_handler;
    }
    if (nested_restart != 0 && !in_handler && nested_poll_visit(ctx, pc, nested_restart)) {
        // The delay loop's tracking starts afresh from here.
        forget_loop();
        note_counters();
        t.last_pc = pc;
        return;
    }
    bool moved = counters_moved();
    if (moved && t.loop_pc != 0 && one_poll_read()) {
        moved = false;  // the poll's read: the iteration goes on
        note_counters();
    }
    const u32 prev_pc = t.last_pc;
    t.last_pc = pc;
    // A pc met twice in a row, or twice without the head in between, is a
    // loop of its own: it is followed from here on.
    if (pc != t.loop_pc && t.loop_pc != 0 && pc != prev_pc && !moved && c.cycles - t.visit_cycles <= MAX_PERIOD &&
        !met_since_head(pc)) {
        note_interior(pc);
        return;
    }
    clear_interior();
    if (pc != t.loop_pc || !t.captured || moved) {
        if (pc == t.loop_pc && !moved) {
            snapshot(ctx);
            t.captured = 1;
            t.counter_reg = CLASS_NONE;
            t.repeat = 0;
            t.period = 0;
            t.counter_step = 0;
        } else {
            track_afresh(ctx, pc);
        }
        return;
    }
    repeat_visit(ctx, pc);
}

void clock_add_idle_skip(u32 n) { clock_add_batched(n); }

u32 clock_cycles_to_irq_alt() {
    const u32 mask = irq_mask();
    u32 h = clock_cycles_to_vblank();
    h = std::min(h, timer_cycles_to_event(mask));
    h = std::min(h, cdrom_cycles_to_event(mask));
    h = std::min(h, dma_cycles_to_irq_enabled(mask));
    h = std::min(h, sio_cycles_to_event(mask));
    if (mask & (1u << IRQ_SPU)) h = std::min(h, clock_cycles_to_spu_sample());
    return h;
}

void clock_idle_skip_reset_tracker() {
    forget_loop();
    np = NestedPoll{};
    from_restart = nullptr;
    t.counter_reg = CLASS_NONE;
    t.visit_cycles = c.cycles;
}

void clock_idle_skip_suppress(int delta) {
    c.idle_suppress += delta;
    safe_point_rare_refresh();
}

void clock_idle_skip_reset() {
    t = IdleTracker{};
    np = NestedPoll{};
    v = IdleSkipVisit{};
    for (RestartVerdict& e : verdicts) e = RestartVerdict{};
    from_restart = nullptr;
    idle_skip_switch = -1;
    c.idle_suppress = 0;
    safe_point_rare_refresh();
    safe_point_attention_force();
}
