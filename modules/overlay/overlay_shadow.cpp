// Shadow runs (diff mode): a chosen candidate's guest code runs in the
// interpreter for real with its memory operations recorded, then the native
// function runs on a copy of the starting context with those operations
// replayed to it, and the two end states are compared. The interpreter's end
// state always stands.
#include "modules/overlay/overlay_host.h"
#include "modules/overlay/overlay_state.h"
#include "modules/overlay_runtime.h"

#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq_query.h"
#include "core/cpu/safe_point_cells.h"
#include "core/gte/gte_geom.h"
#include "core/gte/gte_neighbours.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/lockstep.h"
#include "modules/bios_backend.h"

#include <cstring>

using namespace overlay_detail;

u32 overlay_shadow_bail = 0;

namespace {

constexpr u32 kPassLimit = 32;
constexpr int kRecordsPerAddress = 16;
constexpr int kContinueLimit = 8192;

struct Saved {
    bool native_exec;
    int phase, unwinding;
    u32 last_target;
    u64 pump_calls, suppressed;
};

struct Shadow {
    bool in_shadow = false;
    int candidate = -1;  // the native pass's candidate, -1 outside it
    bool escaped;
    u64 entry_count;
    Saved saved;
    u64 calls, divergences, skipped_device, interior_gated;
    u32 escapes, escapes_native;
    bool captured;
    u32 captured_addr;
    u32 native_regs[34], interp_regs[34];  // gpr, hi, lo
    OverlayDivergenceRecord records[OVERLAY_DIVERGENCE_RECORDS];
    int record_count;
} sh;

bool overlaps(const OverlayCandidate& a, const OverlayCandidate& b) {
    for (int i = 0; i < a.range_count; ++i)
        for (int j = 0; j < b.range_count; ++j)
            if (a.range_starts[i] < b.range_starts[j] + b.range_lengths[j] &&
                b.range_starts[j] < a.range_starts[i] + a.range_lengths[i])
                return true;
    return false;
}

bool inside(u32 b, const OverlayCandidate& k) {
    for (int r = 0; r < k.range_count; ++r)
        if (b >= k.range_starts[r] && b - k.range_starts[r] < k.range_lengths[r]) return true;
    return false;
}

// The filter address picks the candidate itself, a byte of its code, or a
// registered candidate whose code overlaps its code.
bool filter_picks(u32 f, const OverlayCandidate& k) {
    if (f == k.address || inside(f, k)) return true;
    for (s32 c = overlay_candidate_chain(f); c >= 0; c = L->cand[c].next)
        if (L->cand[c].address == f && overlaps(L->cand[c], k)) return true;
    return false;
}

bool qualifies(const OverlayCandidate& k, u32 b) {
    if (b < 0x10000u || sh.in_shadow) return false;
    const u32 f = L->set.diff_addr & 0x1FFFFFFFu;
    if (f) return filter_picks(f, k);
    return k.diff_passes < kPassLimit;
}

void save_and_enter() {
    Settings& s = L->set;
    sh.in_shadow = true;
    sh.entry_count = cpu_exception_entry_count();
    // The interrupt pumps do nothing while in_shadow is set (both passes).
    sh.saved = Saved{s.native_exec, cpu_exec_phase, bail_pending, last_func_addr, s.pump_calls,
                     L->counters.pump_suppressed};
    s.native_exec = false;
    sh.escaped = false;
}

// The interrupt pumps' state and the dispatcher cells the passes may move.
void restore_cells() {
    Settings& s = L->set;
    last_func_addr = sh.saved.last_target;
    bail_pending = sh.saved.unwinding;
    s.pump_calls = sh.saved.pump_calls;
    L->counters.pump_suppressed = sh.saved.suppressed;
}

void leave() {
    sh.in_shadow = false;
    L->set.native_exec = sh.saved.native_exec;
}

void regs_of(const CpuContext& c, u32* out) {
    std::memcpy(out, c.gpr, sizeof c.gpr);
    out[32] = c.hi;
    out[33] = c.lo;
}

// The first difference between the native (n) and the interpreter (i) end
// states in the kinds' order; false when there is none.
bool first_difference(const CpuContext& n, const CpuContext& i, s64 cyc_n, s64 cyc_i, OverlayDivergenceRecord& r) {
    auto word = [&](int kind, int index, u32 a, u32 b) {
        if (a == b) return false;
        r.kind = kind;
        r.index = index;
        r.reg_native = a;
        r.reg_interp = b;
        return true;
    };
    // 64-bit values: the low words go into the record.
    auto wide = [&](int kind, u64 a, u64 b) {
        if (a == b) return false;
        r.kind = kind;
        r.index = -1;
        r.reg_native = static_cast<u32>(a);
        r.reg_interp = static_cast<u32>(b);
        return true;
    };
    if (word(1, -1, n.pc, i.pc)) return true;
    for (int k = 0; k < 32; ++k)
        if (word(2, k, n.gpr[k], i.gpr[k])) {
            r.reg = k;
            return true;
        }
    if (word(3, -1, n.hi, i.hi)) return r.hi = 1, true;
    if (word(4, -1, n.lo, i.lo)) return r.lo = 1, true;
    for (int k = 0; k < 32; ++k)
        if (word(5, k, n.cop0[k], i.cop0[k])) return r.reg = k, true;
    for (int k = 0; k < 32; ++k)
        if (word(6, k, n.gte_data[k], i.gte_data[k])) return r.reg = k, true;
    for (int k = 0; k < 32; ++k)
        if (word(7, k, n.gte_ctrl[k], i.gte_ctrl[k])) return r.reg = k, true;
    if (wide(8, n.muldiv_ready_cycle, i.muldiv_ready_cycle)) return true;
    if (wide(9, n.gte_ready_cycle, i.gte_ready_cycle)) return true;
    for (int k = 0; k < 33; ++k)
        if (word(10, k, n.load_absorb[k], i.load_absorb[k])) return true;
    if (word(11, -1, n.load_absorb_index, i.load_absorb_index)) return true;
    if (word(12, -1, n.load_fudge, i.load_fudge)) return true;
    if (word(13, -1, n.load_pending_reg, i.load_pending_reg)) return true;
    if (word(14, -1, n.load_pending_absorb, i.load_pending_absorb)) return true;
    return wide(15, static_cast<u64>(cyc_n), static_cast<u64>(cyc_i));
}

void note_divergence(int c, const CpuContext& n, const CpuContext& i, OverlayDivergenceRecord r) {
    OverlayCandidate& k = L->cand[c];
    k.diff_passes = 0;
    k.device_touch = 1;
    ++sh.divergences;
    if (sh.escaped && k.state != 2) {
        if (k.state == 0) --L->counters.registered_valid;
        k.state = 2;
        overlay_log("blacklist shadow scheduler divergence 0x%08X", k.address);
    }
    if (!sh.captured) {
        sh.captured = true;
        sh.captured_addr = k.address;
        regs_of(n, sh.native_regs);
        regs_of(i, sh.interp_regs);
    }
    int same = 0;
    for (int j = 0; j < sh.record_count; ++j) same += sh.records[j].addr == k.address;
    if (sh.record_count < OVERLAY_DIVERGENCE_RECORDS && same < kRecordsPerAddress) sh.records[sh.record_count++] = r;
}

// One step of the native pass after the module left its function at n.pc.
// Back inside the function (the return point of a call it made) the rest
// runs as the interpreter pass ran it, until it transfers to the function's
// return address ra. Elsewhere the module left through a call or a jump: the
// dispatcher runs the callee until it comes back to its link register, the
// return point inside the function for a call, ra for a jump out. The
// dispatcher's return test also wants the stack pointer it was entered with,
// which is the callee's and not the function's: given ra from inside the
// function's frame it never matches there and runs on into the caller.
// The dispatcher answers a pc of 0 when control is back at the address it
// was given.
bool continue_native_pass(CpuContext& n, const OverlayCandidate& k, u32 ra) {
    if (inside(n.pc & 0x1FFFFFFFu, k)) return cpu_dispatch_miss(&n, n.pc, ra) != 0;
    const u32 link = n.gpr[31];
    bios_backend_call(&n, n.pc, link);
    if (n.pc == 0) n.pc = link;
    return true;
}

// The native pass on n; false when it could not run. The end cycle goes to
// *end_cycle.
bool native_pass(CpuContext& n, int c, u32 pc, u32 ra, u64 t0, u64* end_cycle) {
    if (!lockstep_replay_begin()) return false;
    if (!cpu_icache_swap() || !clock_override_begin(t0)) {
        clock_override_end();
        return false;
    }
    Loader& l = *L;
    OverlayCandidate& k = l.cand[c];
    pgxp_pause();
    sh.candidate = c;
    const FlushFn saved_flush = l.current_flush;
    if (saved_flush) saved_flush();
    l.current_flush = k.owner < OVERLAY_OWNER_SLOTS ? l.owners[k.owner] : nullptr;
    const int phase = cpu_exec_phase;
    cpu_exec_phase = 2;
    k.function(&n);
    if (l.current_flush) l.current_flush();
    l.current_flush = saved_flush;
    cpu_exec_phase = 3;
    // The continuation's interpreted code is charged as the interpreter pass
    // charged it.
    lockstep_replay_charges = 1;
    for (int i = 0; i < kContinueLimit && n.pc != 0 && n.pc != ra && !bail_pending; ++i)
        if (!continue_native_pass(n, k, ra)) break;
    lockstep_replay_charges = 0;
    sh.candidate = -1;
    cpu_exec_phase = phase;
    pgxp_unpause();
    *end_cycle = clock_override_end();
    return true;
}

bool shadow_run(CpuContext* x, u32 pc, int c) {
    save_and_enter();
    const CpuContext a = *x;
    // Both passes start from a committed clock: the native pass's charges
    // would otherwise fold a pending batch into the rewound counter.
    clock_commit_pending();
    const u64 t0 = clock_now();
    const u32 ra = x->gpr[31];
    bool usable = false;
    u32 trace_ops = 0;
    if (cpu_icache_save() && lockstep_record_begin()) {
        cpu_dispatch_miss(x, pc, ra);
        usable = lockstep_record_end(&trace_ops, nullptr) != 0;
    } else {
        cpu_dispatch_miss(x, pc, ra);
    }
    ++sh.calls;
    const CpuContext i = *x;
    clock_commit_pending();
    const u64 t1 = clock_now();
    if (!usable) {
        ++sh.skipped_device;
        cpu_icache_abandon();
        leave();
        return true;
    }
    CpuContext n = a;
    u64 end_cycle = t0;
    // The safe point's countdown was armed for the context the passes leave
    // behind, not for the copy each starts from.
    safe_point_attention_force();
    const bool ran = native_pass(n, c, pc, ra, t0, &end_cycle);
    safe_point_attention_force();
    cpu_icache_restore();
    OverlayDivergenceRecord r{};
    r.seq = sh.calls;
    r.addr = L->cand[c].address;
    r.index = -1;
    r.reg = -1;
    r.ram_off = -1;
    r.trace_ops = trace_ops;
    u32 kind = 0, tpc = 0, taddr = 0, texp = 0, tact = 0;
    const bool replay_ok = lockstep_replay_end(&r.replay_ops, &kind, &tpc, &taddr, &texp, &tact) != 0;
    r.trace_kind = static_cast<s32>(kind);
    r.trace_pc = tpc;
    r.trace_addr = taddr;
    r.trace_expected = texp;
    r.trace_actual = tact;
    cpu_icache_abandon();
    restore_cells();
    r.cycle_native = static_cast<s64>(end_cycle - t0);
    r.cycle_interp = static_cast<s64>(t1 - t0);
    bool differs = true;
    if (!ran || !replay_ok) r.kind = 16;
    else if (!first_difference(n, i, r.cycle_native, r.cycle_interp, r)) {
        if (sh.escaped) r.kind = 18;
        else differs = false;
    }
    if (!differs) {
        OverlayCandidate& k = L->cand[c];
        if (k.diff_passes < kPassLimit) ++k.diff_passes;
    } else {
        note_divergence(c, n, i, r);
    }
    leave();
    return true;
}

}  // namespace

namespace overlay_detail {

int shadow_decide(CpuContext* ctx, u32 pc, int c, bool interior) {
    if (!L->set.diff_mode || sh.candidate == c) return SHADOW_NONE;
    const OverlayCandidate& k = L->cand[c];
    const u32 b = pc & 0x1FFFFFFFu;
    if (!qualifies(k, b)) return SHADOW_NONE;
    if (interior || cpu_in_exception()) {
        ++sh.interior_gated;
        return SHADOW_GATED;
    }
    return shadow_run(ctx, pc, c) ? SHADOW_HANDLED : SHADOW_NONE;
}

u64 shadow_entry_count() { return sh.entry_count; }

void shadow_reset() {
    sh = Shadow{};
}

}  // namespace overlay_detail

bool overlay_set_diff_mode(bool on) { return loader().set.diff_mode = on; }
bool overlay_in_shadow() { return sh.in_shadow; }

int overlay_shadow_note_exception() {
    if (sh.candidate < 0) return 0;
    sh.escaped = true;
    bail_pending = 1;
    return 1;
}

void overlay_shadow_end_escaped() {
    if (!sh.in_shadow) return;
    if (sh.candidate >= 0) {
        OverlayCandidate& k = L->cand[sh.candidate];
        k.device_touch = 1;
        k.diff_passes = 0;
    }
    pgxp_unpause();
    clock_override_end();
    cpu_icache_abandon();
    lockstep_abort();
    ++sh.escapes;
    if (sh.candidate >= 0) ++sh.escapes_native;
    gte_geom_resume();
    sh.in_shadow = false;
    sh.candidate = -1;
    L->set.native_exec = sh.saved.native_exec;
    cpu_exec_phase = sh.saved.phase;
    restore_cells();
}


void overlay_shadow_stats(u64* calls, u64* divergences, u32* captured_address) {
    if (calls) *calls = sh.calls;
    if (divergences) *divergences = sh.divergences;
    if (captured_address) *captured_address = sh.captured ? sh.captured_addr : 0;
}

void overlay_shadow_counters(u64* skipped_device, u64* interior_gated, u32* escapes, u32* escapes_native) {
    if (skipped_device) *skipped_device = sh.skipped_device;
    if (interior_gated) *interior_gated = sh.interior_gated;
    if (escapes) *escapes = sh.escapes;
    if (escapes_native) *escapes_native = sh.escapes_native;
}

int overlay_shadow_records(const OverlayDivergenceRecord** records) {
    if (records) *records = sh.records;
    return sh.record_count;
}

bool overlay_shadow_detail(u32* address, u32* native_regs, u32* interp_regs) {
    if (address) *address = sh.captured ? sh.captured_addr : 0;
    if (native_regs) std::memcpy(native_regs, sh.native_regs, sizeof sh.native_regs);
    if (interp_regs) std::memcpy(interp_regs, sh.interp_regs, sizeof sh.interp_regs);
    return sh.captured;
}

void overlay_shadow_snapshot_ctx(const CpuContext* ctx, CpuContext* out) {
    std::memcpy(out->gpr, ctx->gpr, sizeof ctx->gpr);
    out->hi = ctx->hi;
    out->lo = ctx->lo;
}
