// The rollback self-check. Every interval it takes an uncompressed snapshot
// at a safe point (a window), records the pads and the machine's digests for
// a span of frames, then reloads the snapshot several times, replays the
// recorded pads and compares the digests frame by frame: priming passes,
// counted replay 1 (against the recording: restore drift), 2 (against 1:
// cold mismatches) and 3 (against 2: warm mismatches, the verdict).
//
// All of it runs on the emulation thread: the per-frame step from the frame
// step, the reload from the frame hook's present point or a safe point, the
// snapshot from a safe point. A reload leaves the run loop through the
// scheduler's restore escape, so nothing here holds a destructor across it.
// Between windows the per-frame step only counts frames.
#include "shell/savestate/selfcheck.h"

#include "build_constants.h"
#include "core/clock/clock.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq_query.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/threads.h"
#include "core/cpu/vblank.h"
#include "core/interp/game_entry.h"
#include "core/interp/lockstep.h"
#include "core/memory/bus.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "input/pad_assembly.h"
#include "modules/overlay/overlay_loader.h"
#include "shell/frame/frame.h"
#include "shell/netplay/netplay.h"
#include "shell/savestate/savestate.h"
#include "shell/savestate/savestate_slots.h"
#include "shell/shell_service.h"
#include "shell/startup/startup_machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Sizes the per-frame record arrays, so the configured span is clamped to it. Raising the clamp
// alone would let the frame indices run past the arrays.
constexpr u32 kSpanMax = 120;
constexpr u32 kFirstWindowFrame = 900;
// An armed snapshot or reload gives up once the frame count passes its deadline: armed at frame
// 900, it still waits at 910 and aborts at 911.
constexpr u32 kDeadlineFrames = 10;
constexpr u32 kPartsText = 128;
constexpr u32 kGprListMax = 12;
constexpr const char* kDash = "\xE2\x80\x94";

// The order matters: the state queries and the mash test compare with < and >=, so a new state
// must be placed where those ranges stay true.
enum State : int { OFF = 0, IDLE = 1, SNAP_ARMED = 2, RECORDING = 3, LOAD_ARMED = 4, REPLAYING = 5 };

// What a counted replay keeps per frame beside the digests.
struct ReplayExtra {
    u64 cycles = 0;
    u32 vblank = 0;
    u32 pc = 0;
    u32 gpr[32] = {};
};

struct SelfcheckState {
    SelfcheckConfig cfg;
    CpuContext* ctx = nullptr;
    u32 bios_id = 0;
    u32 entry = 0;

    int state = OFF;
    u32 frame_count = 0;
    u32 next_window = kFirstWindowFrame;
    u32 window = 0;
    u32 deadline = 0;
    u32 window_start = 0;
    // Owned here and released with free; null whenever no window holds a snapshot.
    u8* snap = nullptr;
    size_t snap_size = 0;
    // The vblank progress and host frame counter at the snapshot. They are put back by hand after
    // every reload, so each pass starts from the same values.
    u32 saved_vblank = 0;
    u64 saved_frame = 0;
    bool load_armed = false;
    bool priming = false;
    u32 prime_left = 0;
    // Number of the counted replay in progress, 1 to 3. It is 0 from the end of recording until
    // the first counted reload raises it.
    int counted = 0;
    u32 replay_index = 0;

    // Pads gathered for the frame in progress; record_frame moves them into the window record and
    // clears them.
    PadFrame pads[RB_PAD_PORTS] = {};
    SelfcheckFrameRecord window_rec[kSpanMax] = {};
    // What the next replay is compared with. Replay 1 fills it, replay 2 checks against it and
    // then overwrites it, and replay 3 only reads it.
    SelfcheckFrameRecord replay_rec[kSpanMax] = {};
    ReplayExtra replay_extra[kSpanMax] = {};

    // The machine right after the reload for replay 1. Replays 2 and 3 compare their own post-load
    // state with it, which shows whether a mismatch was there before any frame ran.
    SelfcheckFrameRecord post_ref = {};
    u32 post_gpr[32] = {};
    u32 post_pc = 0;
    u64 post_cycles = 0;
    u64 post_frame = 0;

    u32 drift = 0, drift_idx = 0;
    char drift_parts[kPartsText] = {};
    u32 cold = 0, cold_idx = 0;
    u32 warm = 0, warm_idx = 0;
    u32 pass = 0, fail = 0;

    SelfcheckMash mash;
};

SelfcheckState g;

// A decimal switch: its value, or fallback when unset, empty or not a number.
long long env_number(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    return end == v ? fallback : n;
}

// Clamps while the value is still signed and 64 bits wide, so -5 with a lower bound of 120 becomes
// 120 instead of wrapping to a huge u32.
u32 clamp_u32(long long v, long long lo, long long hi) {
    return static_cast<u32>(v < lo ? lo : v > hi ? hi : v);
}

// Without this, a port that is not reported in the next frame would be recorded with the previous
// frame's buttons.
void clear_pads() {
    for (PadFrame& p : g.pads) p = PadFrame{};
}

void drop_snapshot() {
    std::free(g.snap);
    g.snap = nullptr;
    g.snap_size = 0;
}

// The interval runs from the end of a window, not its start: a window that ends at frame 1000 with
// interval 600 allows the next one from frame 1600.
void to_idle() {
    g.state = IDLE;
    g.next_window = g.frame_count + g.cfg.interval;
}

// The common way out for a window that cannot finish. It counts as neither pass nor fail, and it
// must lift the overlay load freeze that open_window set, or the freeze would outlast the window.
void abort_window(const char* reason) {
    std::fprintf(stderr, "kelvane: selfcheck win#%u aborted (%s)\n", g.window, reason);
    drop_snapshot();
    overlay_set_load_freeze(false);
    g.load_armed = false;
    g.priming = false;
    to_idle();
}

// Asks for another reload of the same snapshot; used after recording, after each priming pass and
// after counted replays 1 and 2.
void rearm() {
    g.state = LOAD_ARMED;
    g.load_armed = true;
    g.deadline = g.frame_count + kDeadlineFrames;
}

void selfcheck_apply_recorded_pads(const SelfcheckFrameRecord& rec) {
    for (u32 port = 0; port < RB_PAD_PORTS; ++port) {
        if (!rec.pads[port].valid) continue;
        // Works on a copy, because the type may be changed below and later passes must read the
        // recording unaltered.
        PadFrame frame = rec.pads[port];
        if (frame.type > 3) frame.type = 0;
        netplay_apply_pad_frame(port, &frame);
    }
}

void keep_extra(ReplayExtra* e) {
    e->cycles = clock_now();
    e->vblank = clock_vblank_progress();
    e->pc = g.ctx->pc;
    std::memcpy(e->gpr, g.ctx->gpr, sizeof e->gpr);
}

// The format must consume exactly two unsigned values, since a and b are handed straight to
// snprintf.
void print_gpr_diff_fmt(const u32* reference, const char* fmt, u32 a, u32 b) {
    char label[64];
    std::snprintf(label, sizeof label, fmt, a, b);
    selfcheck_print_gpr_diff(reference, g.ctx, label);
}

void irq_log_for(u32 window, u32 idx) {
    char label[64];
    std::snprintf(label, sizeof label, "selfcheck win#%u idx=%u", window, idx);
    cpu_irq_context_log(label);
}

// Only warm mismatches decide pass or fail; drift and cold mismatches are just reported. The
// counter is raised before printing, so the totals include this window. The snapshot is left for
// the caller to drop.
void selfcheck_verdict() {
    char drift[200];
    if (g.drift)
        std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", g.drift, g.cfg.span,
                      g.drift_idx, g.drift_parts);
    else
        std::snprintf(drift, sizeof drift, "restore-drift 0/%u", g.cfg.span);
    if (g.warm) {
        ++g.fail;
        std::fprintf(stderr,
                     "kelvane: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; cold(#1vs#2) "
                     "mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)",
                     g.window, g.warm, g.cfg.span, g.warm_idx, g.cold, g.cfg.span, g.cold_idx, drift, g.pass, g.fail);
    } else {
        ++g.pass;
        std::fprintf(stderr,
                     "kelvane: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                     "(pass=%u fail=%u)",
                     g.window, g.cfg.span, g.cfg.span, g.cold, g.cfg.span, drift, g.pass, g.fail);
    }
    // The report line is left open until here so that the mash count can be appended before the
    // newline.
    if (g.cfg.mash) std::fprintf(stderr, " mash_edges=%u", g.mash.edges);
    std::fputc('\n', stderr);
    overlay_set_load_freeze(false);
}

void replay_counted_1(u32 idx, SelfcheckFrameRecord& scratch) {
    // The digest comparison does not look at pads, so they are copied from the recording to make
    // the stored record complete.
    std::memcpy(scratch.pads, g.window_rec[idx].pads, sizeof scratch.pads);
    g.replay_rec[idx] = scratch;
    keep_extra(&g.replay_extra[idx]);
    char parts[kPartsText];
    // The right side runs only on a mismatch, so drift counts differing frames and the index and
    // parts are kept for the first alone. Mismatches at 5, 6 and 9 give drift 3 and drift_idx 5.
    if (selfcheck_compare_records(g.window_rec[idx], scratch, parts, sizeof parts) && g.drift++ == 0) {
        g.drift_idx = idx;
        std::memcpy(g.drift_parts, parts, sizeof parts);
    }
}

void replay_counted_2(u32 idx, SelfcheckFrameRecord& scratch) {
    char parts[kPartsText];
    // The comparison and its report must come before the stores below, which replace replay 1's
    // record and registers with those of this replay.
    if (selfcheck_compare_records(g.replay_rec[idx], scratch, parts, sizeof parts) && g.cold++ == 0) {
        g.cold_idx = idx;
        std::fprintf(stderr, "kelvane: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", g.window, idx, parts,
                     g.replay_extra[idx].pc, g.ctx->pc);
        print_gpr_diff_fmt(g.replay_extra[idx].gpr, "win#%u cold idx=%u", g.window, idx);
        irq_log_for(g.window, idx);
    }
    std::memcpy(scratch.pads, g.window_rec[idx].pads, sizeof scratch.pads);
    g.replay_rec[idx] = scratch;
    keep_extra(&g.replay_extra[idx]);
}

// Stores nothing, so the reference stays that of replay 2. Every differing frame prints a line,
// but only the first prints the register differences and the interrupt log, as later frames may
// merely carry the first divergence on.
void replay_counted_3(u32 idx, const SelfcheckFrameRecord& scratch) {
    char parts[kPartsText];
    if (!selfcheck_compare_records(g.replay_rec[idx], scratch, parts, sizeof parts)) return;
    const bool first = g.warm++ == 0;
    if (first) g.warm_idx = idx;
    const SelfcheckFrameRecord& r = g.replay_rec[idx];
    const ReplayExtra& e = g.replay_extra[idx];
    // The cycle counts are subtracted unsigned and then shown as signed, so a replay that lags
    // reads as negative: 1000 stored against 990 now prints d_cyc=-10.
    const u64 cyc = clock_now();
    const u32 vb = clock_vblank_progress();
    std::fprintf(stderr,
                 "kelvane: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x "
                 "clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu d_cyc=%lld csv=%u/%u "
                 "host_f=%llu raw_pc=%08x/%08x\n",
                 g.window, idx, parts, r.core, scratch.core, r.ram, scratch.ram, r.cpu, scratch.cpu, r.clk, scratch.clk,
                 r.av, scratch.av, r.cd, scratch.cd, r.sio[3], scratch.sio[3], static_cast<unsigned long long>(e.cycles),
                 static_cast<unsigned long long>(cyc), static_cast<long long>(cyc - e.cycles), e.vblank, vb,
                 static_cast<unsigned long long>(frame_counter), e.pc, g.ctx->pc);
    if (first) {
        print_gpr_diff_fmt(e.gpr, "win#%u idx=%u", g.window, idx);
        irq_log_for(g.window, idx);
    }
}

// One replayed frame: feeds in the recorded pads, digests the machine, then either discards the
// digest (priming) or passes it to the comparison for the current counted replay. After the last
// frame it arms the next reload or gives the verdict.
void replay_frame() {
    const u32 idx = g.replay_index;
    if (idx >= g.cfg.span) {
        to_idle();
        return;
    }
    selfcheck_apply_recorded_pads(g.window_rec[idx]);
    SelfcheckFrameRecord scratch{};
    selfcheck_digest_frame(g.ctx, &scratch);

    if (g.priming) {
        if (++g.replay_index < g.cfg.span) return;
        // With prime=2 the first pass leaves 1 and reloads with priming still set; the second
        // leaves 0, clears priming, and the reload after it starts counted replay 1.
        if (--g.prime_left > 0) {
            std::fprintf(stderr, "kelvane: selfcheck win#%u ambient-prime pass done (%u left)\n", g.window,
                         g.prime_left);
        } else {
            std::fprintf(stderr, "kelvane: selfcheck win#%u ambient-prime done %s starting counted resims\n", g.window,
                         kDash);
            g.priming = false;
            g.counted = 0;
        }
        rearm();
        return;
    }

    if (g.counted == 1)
        replay_counted_1(idx, scratch);
    else if (g.counted == 2)
        replay_counted_2(idx, scratch);
    else
        replay_counted_3(idx, scratch);

    if (++g.replay_index < g.cfg.span) return;
    if (g.counted >= 3) {
        selfcheck_verdict();
        drop_snapshot();
        g.load_armed = false;
        to_idle();
        return;
    }
    // Flips one bit of a stored replay 1 digest to exercise the comparison: with span 32, replay 2
    // should report a ram mismatch at idx 16.
    if (g.counted == 1 && g.cfg.fault) {
        const u32 at = g.cfg.span / 2;
        g.replay_rec[at].ram ^= 1u;
        std::fprintf(stderr, "kelvane: selfcheck win#%u fault injected idx=%u\n", g.window, at);
    }
    rearm();
}

// Whether a pc can be resumed by a snapshot: a resumable word in the BIOS ROM
// or in RAM above the kernel's first page, and not an exception vector.
bool pc_qualifies(u32 pc) {
    if (pc == 0 || (pc & 3) || pc == 0xBFC00180u || pc == 0x80000000u || pc == 0x80000080u) return false;
    if (!cpu_pc_resumable(pc)) return false;
    // The unsigned subtraction tests both ends at once. 0xBFC10000 masks to 0x1FC10000 and gives
    // 0x10000, which is inside; 0x80010000 masks to 0x00010000 and wraps to a large number, so it
    // falls through to the RAM test.
    if ((pc & 0x1FFFFFFFu) - 0x1FC00000u < 0x100000u) return true;
    const u32 phys = pc & 0x1FFFFFFCu;
    return phys >= 0x1000u && phys < mem_ram_size();
}

void take_window_snapshot(CpuContext* ctx, u32 hint) {
    // Tried in order, so the caller's hint wins if it qualifies and the context's own pc is the
    // last resort.
    const u32 candidates[] = {hint, cpu_last_hint_pc(), cpu_hint_pc(), ctx->gpr[31], ctx->pc};
    u32 pc = 0;
    for (u32 c : candidates)
        if (pc_qualifies(c)) {
            pc = c;
            break;
        }
    // No usable pc is not a failure: the state stays SNAP_ARMED and the next safe point tries
    // again until the deadline.
    if (pc == 0) return;
    // The chosen pc goes into a copy, so the running machine keeps its own pc and only the
    // snapshot resumes at the chosen one.
    CpuContext copy = *ctx;
    copy.pc = pc;
    drop_snapshot();
    if (!savestate_write_mem_raw(&copy, g.bios_id, g.entry, &g.snap, &g.snap_size) || !g.snap) {
        // Nulling the pointer first keeps abort_window from freeing whatever the failed writer
        // left in it.
        g.snap = nullptr;
        g.snap_size = 0;
        abort_window("snap save failed");
        return;
    }
    // The next per-frame step passes this same count as old_count, so the first frame after the
    // snapshot gets index 0.
    g.window_start = g.frame_count;
    g.saved_vblank = clock_vblank_progress();
    g.saved_frame = frame_counter;
    g.state = RECORDING;
    std::fprintf(stderr, "kelvane: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
                 g.window, g.window_start, pc, g.snap_size, g.cfg.span, g.saved_vblank,
                 static_cast<unsigned long long>(g.saved_frame), pc != hint ? " (picked)" : "");
}

void print_pre_load(const char* via) {
    const OverlayLoaderCounters& ovl = overlay_loader_counters();
    std::fprintf(stderr,
                 "kelvane: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
                 "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu "
                 "ls_sup=%d ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
                 g.window, g.priming ? 0 : g.counted + 1, via, 0u, cpu_hint_pc(), cpu_last_hint_pc(),
                 static_cast<unsigned long long>(cpu_last_check_cycle()),
                 static_cast<unsigned long long>(cpu_check_count()), cpu_poll_count(), 0u, 0ull,
                 static_cast<unsigned long long>(cpu_irq_context_count()), lockstep_suppress, lockstep_trace_mode,
                 clock_idle_skip_enabled(), static_cast<int>(ovl.registered_valid), 0u, 0ull, 0ull);
}

void after_counted_reload() {
    // The mismatch counts belong to one window, so they are cleared at its first counted reload
    // and not between replays.
    if (g.counted == 0) {
        g.drift = g.drift_idx = 0;
        g.drift_parts[0] = 0;
        g.cold = g.cold_idx = 0;
        g.warm = g.warm_idx = 0;
    }
    ++g.counted;
    g.state = REPLAYING;
    SelfcheckFrameRecord now{};
    rb_digest_core_parts(g.ctx, &now);
    const u64 cyc = clock_now();
    const int ovl = static_cast<int>(overlay_loader_counters().registered_valid);
    const int freeze = overlay_get_load_freeze() ? 1 : 0;
    // Replay 1 only sets the reference. The comparison below runs for replays 2 and 3, and its
    // result is printed without affecting the pass or fail count.
    if (g.counted == 1) {
        g.post_ref = now;
        std::memcpy(g.post_gpr, g.ctx->gpr, sizeof g.post_gpr);
        g.post_pc = g.ctx->pc;
        g.post_cycles = cyc;
        g.post_frame = frame_counter;
        std::fprintf(stderr,
                     "kelvane: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x "
                     "cpu=%08x clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
                     g.window, g.ctx->pc, g.cfg.span, now.core, now.ram, now.cpu, now.clk,
                     static_cast<unsigned long long>(cyc), static_cast<unsigned long long>(frame_counter), ovl, freeze);
        return;
    }
    const SelfcheckFrameRecord& ref = g.post_ref;
    char parts[kPartsText] = {};
    int n = 0;
    const struct {
        u32 a, b;
        const char* label;
    } core[] = {{ref.cpu, now.cpu, "cpu"}, {ref.clk, now.clk, "clk"}, {ref.tim, now.tim, "tim"},
                {ref.ram, now.ram, "ram"}, {ref.dirty, now.dirty, "dirty"}};
    size_t len = 0;
    for (const auto& c : core) {
        if (c.a == c.b) continue;
        const int w = std::snprintf(parts + len, sizeof parts - len, "%s%s", n ? "," : "", c.label);
        // snprintf returns the length it wanted to write, so the sum is capped to keep the next
        // offset inside the buffer.
        if (w > 0) len = std::min(sizeof parts - 1, len + static_cast<size_t>(w));
        ++n;
    }
    // The core digest is tested as well, so a difference that none of the five listed parts shows
    // is still reported, with parts as "-".
    const bool mismatch = n != 0 || ref.core != now.core;
    std::fprintf(stderr,
                 "kelvane: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s core=%08x/%08x "
                 "ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu ovl=%d freeze=%d\n",
                 g.window, g.counted, g.ctx->pc, g.cfg.span, mismatch ? "MISMATCH" : "MATCH", n ? parts : "-", ref.core,
                 now.core, ref.ram, now.ram, ref.cpu, now.cpu, ref.clk, now.clk,
                 static_cast<unsigned long long>(g.post_cycles), static_cast<unsigned long long>(cyc),
                 static_cast<unsigned long long>(g.post_frame), static_cast<unsigned long long>(frame_counter), ovl,
                 freeze);
    char label[64];
    if (mismatch) {
        std::snprintf(label, sizeof label, "win#%u post_load", g.window);
        selfcheck_print_gpr_diff(g.post_gpr, g.ctx, label);
    } else if (std::memcmp(g.post_gpr, g.ctx->gpr, sizeof g.post_gpr) != 0) {
        std::snprintf(label, sizeof label, "win#%u post_load_gpr", g.window);
        selfcheck_print_gpr_diff(g.post_gpr, g.ctx, label);
    }
    if (g.ctx->pc != g.post_pc)
        std::fprintf(stderr, "kelvane: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", g.window, g.post_pc,
                     g.ctx->pc);
}

// Reloads the snapshot and starts the next pass. On failure it aborts and returns normally; on
// success it ends in the restore escape, so all bookkeeping has to be finished before that call.
void selfcheck_load_window(CpuContext* ctx, const char* via) {
    if (!ctx) {
        abort_window("load with null cpu");
        return;
    }
    if (!g.snap) {
        abort_window("no snap blob");
        return;
    }
    g.load_armed = false;
    print_pre_load(via);
    // The reader applies a snapshot whole or not at all: a refused one leaves
    // the machine as it was.
    if (!savestate_read(g.snap, g.snap_size, g.bios_id, g.entry, ctx)) {
        abort_window("snap load failed");
        return;
    }
    clock_reset_after_load(ctx);
    cpu_exception_state_reset();
    // Set after the clock reset, so the saved progress stands whatever the reset does to it.
    clock_set_vblank_progress(g.saved_vblank);
    frame_counter = g.saved_frame;
    overlay_reset_checked();
    // The CD-audio ring is part of the snapshot and was restored with it:
    // it is not cleared here.
    shell_after_selfcheck_restore();
    gpu_clear_frame_hook_busy();
    gpu_clear_frame_hook_pending();
    g.replay_index = 0;
    shell_publish_cpu_context(ctx);
    if (g.priming) {
        g.state = REPLAYING;
        std::fprintf(stderr, "kelvane: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", g.window,
                     ctx->pc, g.cfg.span, via);
    } else {
        after_counted_reload();
    }
    // Flushed before control leaves through the escape, so the lines above are out even if the
    // resumed machine goes wrong.
    std::fflush(stderr);
    sched_restore_escape(ctx->pc);
}

// The window number is raised here, so aborted windows use up numbers too. The overlay load freeze
// set here lasts until the verdict or an abort.
void open_window() {
    ++g.window;
    clear_pads();
    overlay_set_load_freeze(true);
    g.state = SNAP_ARMED;
    g.deadline = g.frame_count + kDeadlineFrames;
}

void record_frame(u32 old_count) {
    // A pending user savestate ends the window, and the test comes first so that this frame is not
    // recorded.
    if (savestate_any_pending()) {
        abort_window("user savestate during record");
        return;
    }
    // With a snapshot at frame 905 and span 32, the step that moves the count from 905 to 906
    // records index 0, and the one that reaches 937 records index 31 and ends the recording.
    const u32 idx = old_count - g.window_start;
    if (idx < g.cfg.span) {
        SelfcheckFrameRecord& rec = g.window_rec[idx];
        std::memcpy(rec.pads, g.pads, sizeof rec.pads);
        selfcheck_digest_frame(g.ctx, &rec);
    }
    clear_pads();
    if (g.frame_count - g.window_start < g.cfg.span) return;
    g.counted = 0;
    g.prime_left = g.cfg.prime;
    // With prime set to 0 the first reload goes straight to counted replay 1.
    g.priming = g.cfg.prime > 0;
    rearm();
}

}  // namespace

// ---- Configuration and set-up ----------------------------------------------------------

SelfcheckConfig selfcheck_read_config() {
    SelfcheckConfig c;
    const char* on = std::getenv("PSX_RB_SELFCHECK");
    // Only the first character counts: "yes" turns the check on, while "0", "01" and an empty
    // value leave it off.
    c.enabled = on && *on && *on != '0';
    c.interval = clamp_u32(env_number("PSX_RB_SELFCHECK_INTERVAL", 600), 120, 1000000);
    c.span = clamp_u32(env_number("PSX_RB_SELFCHECK_SPAN", 32), 4, kSpanMax);
    c.fault = env_number("PSX_RB_SELFCHECK_FAULT", 0) != 0 ? 1 : 0;
    c.prime = clamp_u32(env_number("PSX_RB_SELFCHECK_PRIME", 1), 0, 4);
    c.mash = env_number("PSX_RB_SELFCHECK_MASH", 0) != 0 ? 1 : 0;
    c.mash_rate = clamp_u32(env_number("PSX_RB_SELFCHECK_MASH_RATE", 75), 1, 100);
    const long long seed = env_number("PSX_RB_SELFCHECK_MASH_SEED", KELVANE_SELFCHECK_MASH_SEED);
    // The seed is cut to 32 bits before the zero test, so 4294967296 also becomes 1.
    c.mash_seed = static_cast<u32>(seed) ? static_cast<u32>(seed) : 1u;
    return c;
}

// Must run before any window can open: until it sets IDLE the state is OFF and the per-frame step
// returns at once. When the check is disabled or the scheduler does not fit, nothing in the shared
// state is touched.
void selfcheck_setup(CpuContext* ctx, u32 bios_word_sum, u32 game_entry_pc) {
    const SelfcheckConfig cfg = selfcheck_read_config();
    if (!cfg.enabled) return;
    if (!sched_use_hle()) {
        std::fprintf(stderr, "kelvane: selfcheck disabled %s requires the HLE scheduler (rewind longjmp)\n", kDash);
        return;
    }
    g.cfg = cfg;
    g.ctx = ctx;
    g.bios_id = bios_word_sum;
    g.entry = game_entry_pc;
    g.mash = SelfcheckMash{};
    g.mash.state = cfg.mash_seed;
    g.state = IDLE;
    g.next_window = kFirstWindowFrame;
    // Idle skip stays off from here on; neither the end of a window nor switching the check off
    // turns it back on.
    if (clock_idle_skip_enabled()) {
        clock_set_idle_skip(0);
        std::fprintf(stderr, "kelvane: selfcheck %s idle_skip forced off\n", kDash);
    }
    std::fprintf(stderr, "kelvane: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
                 cfg.interval, cfg.span, cfg.fault, cfg.prime, cfg.mash, cfg.mash_rate, cfg.mash_seed);
}

// ---- The per-frame step and the load points ---------------------------------------------

void selfcheck_frame(int hold) {
    if (g.state == OFF) return;
    // An active netplay session switches the check off for good, not just for this window; only
    // another set-up brings it back.
    if (netplay_session_active()) {
        std::fprintf(stderr, "kelvane: selfcheck off (netplay active)\n");
        drop_snapshot();
        overlay_set_load_freeze(false);
        g.state = OFF;
        return;
    }
    if (g.state == REPLAYING) sched_clear_restore_pending();
    const u32 old_count = g.frame_count++;
    switch (g.state) {
    case IDLE:
        // Being due is not enough, and a blocked window is not skipped: the conditions are tried
        // again each frame until they all hold.
        if (!hold && g.frame_count >= g.next_window && game_entry_reached() && !gpu_display_is_24bit() &&
            !savestate_any_pending())
            open_window();
        break;
    case SNAP_ARMED:
        // Keeps only the pads reported since the latest step, so that index 0 does not pick up
        // input from frames before the snapshot.
        clear_pads();
        if (g.frame_count > g.deadline) abort_window("no BB-edge save opportunity");
        break;
    case RECORDING:
        record_frame(old_count);
        break;
    case LOAD_ARMED:
        if (g.frame_count > g.deadline) abort_window("no BB-edge load opportunity");
        break;
    case REPLAYING:
        if (savestate_any_pending())
            abort_window("user savestate during replay");
        else
            replay_frame();
        break;
    default:
        break;
    }
}

void selfcheck_snapshot_window(CpuContext* ctx, u32 pc) {
    if (g.state == SNAP_ARMED) {
        if (ctx) take_window_snapshot(ctx, pc);
        return;
    }
    if (g.state == LOAD_ARMED && !g.load_armed) selfcheck_load_window(ctx ? ctx : g.ctx, "poll");
}

void selfcheck_present_load() {
    // rearm sets both of these, and the load clears the flag first, so each arming leads to one
    // reload attempt.
    if (g.state == LOAD_ARMED && g.load_armed) selfcheck_load_window(g.ctx, "present");
}

// A window still waiting for its snapshot is left alone, as it has recorded nothing yet.
void selfcheck_user_savestate() {
    if (g.state == RECORDING)
        abort_window("user savestate during record");
    else if (g.state == LOAD_ARMED || g.state == REPLAYING)
        abort_window("user savestate during replay");
}

void rb_exception_hook(CpuContext*, u32) {}

void selfcheck_record_pad(u32 port, u16 buttons, u8 lx, u8 ly, u8 rx, u8 ry, u8 type) {
    // Pads are accepted before the snapshot too, because it may be taken after the pads of that
    // frame were read, and those belong to index 0. A second report for a port in the same frame
    // replaces the first.
    if (port >= RB_PAD_PORTS || (g.state != SNAP_ARMED && g.state != RECORDING)) return;
    PadFrame& p = g.pads[port];
    p.buttons = buttons;
    p.axis[0] = lx;
    p.axis[1] = ly;
    p.axis[2] = rx;
    p.axis[3] = ry;
    p.type = type;
    p.valid = 1;
}

bool selfcheck_input_mash(u16* buttons) {
    // Mash input stops once recording ends, since the replays must see the recorded pads. A null
    // buttons pointer still advances the generator.
    if (!g.cfg.mash || g.state < IDLE || g.state > RECORDING) return false;
    const u16 word = selfcheck_mash_step(&g.mash, g.frame_count, g.cfg.mash_rate);
    if (buttons) *buttons = word;
    return true;
}

// ---- State queries ---------------------------------------------------------------------------

int selfcheck_replaying() { return g.state >= RECORDING ? 1 : 0; }
bool selfcheck_active() { return g.state != OFF; }
bool selfcheck_window_busy() { return g.state >= SNAP_ARMED; }
bool selfcheck_recorded() { return g.state >= RECORDING; }
bool selfcheck_reloaded() { return g.state >= LOAD_ARMED; }

SelfcheckStatus selfcheck_status() { return {g.state, g.frame_count, g.window, g.pass, g.fail}; }

void selfcheck_reset_for_tests() {
    // Must come before the assignment, which would overwrite the only pointer to the snapshot and
    // leak it.
    drop_snapshot();
    g = SelfcheckState{};
}

// ---- Mash input, comparison, register differences ------------------------------------------

u32 selfcheck_xorshift(u32 x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x ? x : 0xA5A5A5A5u;
}

// Makes one pad word per frame from the seed alone, so the same seed, rate and sequence of frames
// give the same input. Bits are active low: 0xFFFF is nothing pressed, and pressing 0x4000 alone
// gives 0xBFFF.
u16 selfcheck_mash_step(SelfcheckMash* m, u32 frame, u32 rate) {
    static constexpr u16 kButtons[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                                         0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};
    constexpr u16 kStart = 0x0008;
    // Several polls within one frame must see the same word and must not advance the generator.
    if (frame == m->last_frame) return m->word;
    m->last_frame = frame;
    if (m->hold > 0) {
        --m->hold;
        return m->word;
    }
    const u32 d = selfcheck_xorshift(m->state);
    u32 s = selfcheck_xorshift(d);
    const u32 n = s % 3;
    u16 word = 0xFFFF;
    if (d % 100 < rate) {
        u32 l = selfcheck_xorshift(s);
        u16 pressed = kButtons[l % 12];
        // Adds up to two more buttons; a repeated draw changes nothing, so fewer may end up
        // pressed.
        for (u32 i = 0; i < n; ++i) {
            l = selfcheck_xorshift(l);
            pressed |= kButtons[l % 12];
        }
        const u32 o = selfcheck_xorshift(l);
        s = selfcheck_xorshift(o);
        // The word stands for 1 to 3 further frames, so a press lasts 2 to 4 frames in all; the
        // released branch holds for 0 to 2 more.
        m->hold = s % 3 + 1;
        if (o % 100 <= 7) pressed |= kStart;
        word = static_cast<u16>(~pressed);
    } else {
        m->hold = n;
    }
    m->state = s;
    if (word != m->word) ++m->edges;
    m->word = word;
    return word;
}

// Returns how many digests differ and lists their labels, comma separated. Pads and the core
// digest are not compared. With null parts or size 0 it only counts.
int selfcheck_compare_records(const SelfcheckFrameRecord& a, const SelfcheckFrameRecord& b, char* parts,
                              std::size_t size) {
    const struct {
        u32 x, y;
        const char* label;
    } digests[] = {{a.cpu, b.cpu, "cpu"},        {a.clk, b.clk, "clk"},        {a.tim, b.tim, "tim"},
                   {a.ram, b.ram, "ram"},        {a.dirty, b.dirty, "dirty"},  {a.av, b.av, "av"},
                   {a.aux, b.aux, "aux"},        {a.cd, b.cd, "cd"},           {a.spad, b.spad, "spad"},
                   {a.dma, b.dma, "dma"},        {a.sio[0], b.sio[0], "sioR"}, {a.sio[1], b.sio[1], "sioP"},
                   {a.sio[2], b.sio[2], "sioM"}, {a.sio[3], b.sio[3], "sioT"}};
    // The text never goes past kPartsText bytes even if the caller's buffer is larger.
    const std::size_t cap = size < kPartsText ? size : kPartsText;
    if (parts && cap) parts[0] = 0;
    std::size_t len = 0;
    int n = 0;
    for (const auto& d : digests) {
        if (d.x == d.y) continue;
        if (parts && cap) {
            const int w = std::snprintf(parts + len, cap - len, "%s%s", n ? "," : "", d.label);
            if (w > 0) len = std::min(cap - 1, len + static_cast<std::size_t>(w));
        }
        ++n;
    }
    return n;
}

void selfcheck_print_gpr_diff(const u32* reference, const CpuContext* ctx, const char* label) {
    // An entry takes at most 22 characters, such as " r31=0000ffff/00010000", so 24 for each of
    // the 12 leaves room for the terminator.
    char list[kGprListMax * 24] = {};
    std::size_t len = 0;
    int n = 0;
    for (int r = 0; r < 32 && n < static_cast<int>(kGprListMax); ++r) {
        if (reference[r] == ctx->gpr[r]) continue;
        const int w = std::snprintf(list + len, sizeof list - len, "%sr%d=%08x/%08x", n ? " " : "", r, reference[r],
                                    ctx->gpr[r]);
        if (w > 0) len = std::min(sizeof list - 1, len + static_cast<std::size_t>(w));
        ++n;
    }
    std::fprintf(stderr, "kelvane: selfcheck %s gpr_diff n=%d %s%s\n", label, n, n ? list : "(none)",
                 n == static_cast<int>(kGprListMax) ? " ..." : "");
}
