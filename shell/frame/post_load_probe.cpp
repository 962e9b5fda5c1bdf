// The post-load probe (see post_load_probe.h).
#include "shell/frame/post_load_probe.h"

#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "core/cpu/irq_query.h"
#include "core/cpu/threads.h"
#include "core/cpu/vsync_hle.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "diag/rings/dbg_hooks.h"
#include "gl/present/present_probe.h"
#include "gpu/display.h"
#include "gpu/gpu_diag.h"
#include "kelvane/abi.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "modules/overlay/overlay_loader.h"
#include "platform/host_window.h"

#include <cstdio>

namespace {

// The counters printed as differences since the previous tick.
struct Baselines {
    // GP0 writes are the probe's measure of progress: a tick in which this total did not rise
    // counts as stalled.
    u64 gp0 = 0;
    u64 visits = 0, masked = 0, idle = 0, checks = 0, decisions = 0, deliveries = 0;
    u64 exceptions = 0;
    u64 cycles = 0;
    // The store counter's rise, a diagnostic: a counted delay loop the
    // compiled BIOS makes at once counts one store for its passes.
    u64 stores = 0;
    u64 hz_hits = 0, hz_cycles = 0;
    // The overlay interrupt pump: nested units, suppressed, none pending,
    // SR-masked, deferred and delivered.
    u64 pump[6] = {};
    // Host performance counter, in ticks; turned into milliseconds with the host's frequency when
    // printed.
    u64 counter = 0;
};

// State of one run. `left` counts the frames still to come, and 0 means idle; `n` numbers the
// frames done. The stall fields and both histograms describe the current stall and are cleared
// when it ends, while the totals run from arming to the end.
struct Probe {
    s32 left = 0;
    s32 n = 0;
    u64 swap_total = 0, skip_total = 0, dirty_total = 0, gp0_total = 0;
    Baselines base;
    bool stalled = false;
    u32 stalled_vblanks = 0;
    StallPcHistogram stalls = {};
    StallPcHistogram live = {};
};

Probe p;

// Reads all running totals in one go, so that the differences between two calls cover the same
// stretch of time. Null is passed for the values the baselines do not use.
Baselines read_counters() {
    Baselines b;
    b.gp0 = gpu_gp0_write_count();
    cpu_safe_point_stats(&b.visits, &b.masked, &b.idle, &b.checks, &b.decisions, &b.deliveries);
    cpu_irq_stats(nullptr, nullptr, nullptr, nullptr, &b.exceptions, nullptr);
    b.cycles = clock_now();
    b.stores = mem_store_count();
    vsync_hle_totals(&b.hz_hits, &b.hz_cycles);
    overlay_irq_pump_counters(&b.pump[0], &b.pump[1], &b.pump[2], &b.pump[3], &b.pump[4], &b.pump[5]);
    b.counter = host_get_performance_counter();
    return b;
}

// Prints the pcs in the order they were first seen, not by count.
void print_histogram(const char* kind, const StallPcHistogram& h, const char* label) {
    if (h.used == 0) return;
    std::fprintf(stderr, "post_load_probe %s (%s):", kind, label);
    for (u32 i = 0; i < h.used; ++i) std::fprintf(stderr, " 0x%08X\xC3\x97%u", h.pc[i], h.count[i]);
    std::fputc('\n', stderr);
}

void clear_stall() {
    p.stalled = false;
    p.stalled_vblanks = 0;
    p.stalls = StallPcHistogram{};
    p.live = StallPcHistogram{};
}

}  // namespace

// Needs a zeroed histogram before the first add, since `used` bounds the search and picks the slot
// for a new pc.
void stall_pc_histogram_add(StallPcHistogram* h, u32 pc) {
    for (u32 i = 0; i < h->used; ++i) {
        if (h->pc[i] != pc) continue;
        // Stops at the largest value; one more step would wrap the count to 0.
        if (h->count[i] != 0xFFFFFFFFu) ++h->count[i];
        return;
    }
    // Tested after the search, so pcs already held go on counting when the table is full.
    if (h->used >= 8) return;
    h->pc[h->used] = pc;
    h->count[h->used] = 1;
    ++h->used;
}

// Arming again during a run starts over: the frame number, totals and histograms of the earlier
// run are dropped.
void post_load_probe_arm(u32 vblanks) {
    p = Probe{};
    p.left = static_cast<s32>(vblanks);
    // Without this the first line would show totals since the program started instead of one
    // frame's work.
    p.base = read_counters();
    // The result is thrown away, so that presents counted before arming do not enter the probe's
    // totals.
    present_probe_take();
}

// Stops the ticks without a closing line; the histograms stay and can still be printed.
void post_load_probe_disarm() { p.left = 0; }

void post_load_probe_print_stalls(const char* label) { print_histogram("stall_pcs", p.stalls, label); }
void post_load_probe_print_live(const char* label) { print_histogram("live_pcs", p.live, label); }

// Runs one frame: takes the differences, notes or closes a stall, prints the line unless it is
// thinned out, then moves the baselines on. The last frame also prints the totals.
void post_load_probe_tick(bool accelerated, bool presented) {
    if (p.left < 1) return;
    ++p.n;
    // Counted down before the tests below, so the last frame sees 0 and is always printed.
    --p.left;

    // 2-3. Present counters and the differences of every baseline.
    const PresentProbeCounts present = present_probe_take();
    p.swap_total += present.swapped;
    p.skip_total += present.skipped;
    p.dirty_total += present.dirty_marks;
    const Baselines now = read_counters();
    // A reference to p.base, not a copy: p.base may only be replaced once the last difference has
    // been taken.
    const Baselines& was = p.base;
    const u64 d = now.gp0 - was.gp0;
    p.gp0_total += d;
    const u64 freq = host_get_performance_frequency();
    // A frequency of 0 gives 0 ms instead of a division by zero.
    const double host_ms = freq ? static_cast<double>(now.counter - was.counter) * 1000.0 / static_cast<double>(freq) : 0;

    // 4. The machine as it stands.
    DisplayArea area{};
    gpu_get_display_area(&area);
    // An empty display area counts as not dirty and is not looked up.
    const bool rect_dirty =
        area.width > 0 && area.height > 0 && present_rect_dirty(area.display_x, area.display_y, area.width, area.height);
    CdromStateInfo cd{};
    cdrom_get_state(&cd);
    CpuContext* ctx = dbg_cpu_context();
    // Without a CPU context, this and the register values below are reported as 0.
    const u32 tcb = ctx ? bios_current_thread(ctx) : 0;
    s32 in_exception = 0, cooldown = 0;
    cpu_irq_stats(nullptr, nullptr, &in_exception, &cooldown, nullptr, nullptr);
    const u32 irq_pc = cpu_last_hint_pc();
    const u32 resume = cpu_hint_pc();
    const u32 live = ctx ? ctx->pc : 0;
    // Register 31 holds the return address on MIPS, which helps to tell who called the code at
    // `live`.
    const u32 ra = ctx ? ctx->gpr[31] : 0;
    const u32 func = 0;  // no function-entry pc is kept outside the traces
    const int unit = overlay_native_depth() > 0 ? 1 : 0;
    const int disp = overlay_native_depth();
    // Coprocessor 0 registers 12 and 13 are the status and cause registers.
    const u32 sr = ctx ? ctx->cop0[12] : 0;
    const u32 cause = ctx ? ctx->cop0[13] : 0;

    // 5-6. Stall bookkeeping.
    if (d == 0) {
        ++p.stalled_vblanks;
        p.stalled = true;
        // Uses the last hint pc when there is one, otherwise the current one.
        stall_pc_histogram_add(&p.stalls, irq_pc ? irq_pc : resume);
        stall_pc_histogram_add(&p.stalls, func);
        if (live) stall_pc_histogram_add(&p.live, live);
    } else if (p.stalled) {
        // Reached on the first frame with GP0 writes after a stall: if frames 5 to 9 had none,
        // this prints #10 after 5 vblanks.
        std::fprintf(stderr,
                     "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                     "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                     p.n, static_cast<int>(p.stalled_vblanks), irq_pc, resume, func, live, ra, unit, disp);
        post_load_probe_print_stalls("end");
        post_load_probe_print_live("end");
        // Cleared only after printing, so the next stall starts with empty histograms.
        clear_stall();
    }

    // 7. Thinned out after the first 32 lines while the GPU progresses.
    if (d != 0 && p.n > 32 && p.n % 15 != 0 && p.left > 0) {
        // The baselines move on for a skipped frame too, so a printed line covers one frame and
        // not the fifteen since the last line.
        p.base = now;
        return;
    }

    // 8. The line. The pump's fields: ci(unit, supp, none, sr, deliv, enter)
    // with "enter" the entries it deferred.
    const auto pump = [&](int i) { return static_cast<unsigned long long>(now.pump[i] - was.pump[i]); };
    // The arguments follow the format's fields one by one, and the literal zeros hold the places
    // of fields that have no reading here. Totals are cast because %llu needs unsigned long long.
    std::fprintf(
        stderr,
        "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
        "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
        "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d xa=%d "
        "wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X gp9f8=%d "
        "gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d cause=0x%08X cyc=%llu "
        "host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) ci(unit=%llu supp=%llu none=%llu "
        "sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u svc=%llu) idle_skip(n=%llu cyc=%llu) "
        "hz(n=%llu cyc=%llu)\n",
        p.n, live, ra, irq_pc, resume, func, 0u, 0u, unit, disp, accelerated ? 1 : 0, presented ? 1 : 0,
        static_cast<unsigned long long>(present.swapped), static_cast<unsigned long long>(present.skipped),
        static_cast<unsigned long long>(present.dirty_marks), present.force, rect_dirty ? 1 : 0,
        static_cast<u32>(area.width), static_cast<u32>(area.height), static_cast<u32>(area.display_x),
        static_cast<u32>(area.display_y), area.disabled, area.depth24, static_cast<unsigned long long>(d),
        static_cast<int>(cd.pending), cd.pending_cmd, static_cast<int>(cd.pending_delay), cd.reading, cd.read_delay,
        cdrom_xa_stream_active(), cd.queued, cdrom_savestate_boost_active(), in_exception, cooldown, irq_stat(),
        irq_mask(), 0ull, static_cast<unsigned long long>(now.deliveries - was.deliveries),
        static_cast<unsigned long long>(now.exceptions - was.exceptions), tcb, 0, 0, 0ull, 0ull, 0ull,
        static_cast<unsigned long long>(now.stores - was.stores), sr, static_cast<int>(sr & 1),
        static_cast<int>((sr >> 10) & 1), cause, static_cast<unsigned long long>(now.cycles - was.cycles), host_ms,
        static_cast<unsigned long long>(now.visits - was.visits), static_cast<unsigned long long>(now.masked - was.masked),
        static_cast<unsigned long long>(now.idle - was.idle), static_cast<unsigned long long>(now.checks - was.checks),
        static_cast<unsigned long long>(now.decisions - was.decisions),
        static_cast<unsigned long long>(now.deliveries - was.deliveries), pump(0), pump(1), pump(2), pump(3), pump(5),
        pump(4), 0ull, 0ull, 0u, 0ull, 0ull, 0ull, static_cast<unsigned long long>(now.hz_hits - was.hz_hits),
        static_cast<unsigned long long>(now.hz_cycles - was.hz_cycles));
    p.base = now;

    // 9. The end of the probe.
    if (p.left > 0) return;
    // A stall that lasts to the end never reaches the STALL_END branch, so its histograms are
    // printed here.
    if (p.stalled) {
        post_load_probe_print_stalls("done-still-stalled");
        post_load_probe_print_live("done-still-stalled");
    }
    // The totals include the frames whose lines were skipped.
    std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n", p.n,
                 static_cast<unsigned long long>(p.swap_total), static_cast<unsigned long long>(p.skip_total),
                 static_cast<unsigned long long>(p.dirty_total), static_cast<unsigned long long>(p.gp0_total));
}
