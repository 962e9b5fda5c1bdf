// Native dispatch: choosing a validated candidate for a guest pc, running it
// with the cycle-flush protocol module code relies on (the caller's module
// commits its counted cycles before a callee runs and again after), the
// native call stack, interrupt pumps at module safe points, self-modifying
// code and escapes.
#include "modules/overlay/overlay_host.h"
#include "modules/overlay/overlay_state.h"
#include "modules/overlay_runtime.h"
#include "modules/datashard/datashard.h"

#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/irq.h"
#include "core/cpu/irq_query.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/safe_point_cells.h"
#include "core/hash/hash.h"
#include "core/memory/code_query.h"
#include "core/memory/code_validity.h"
#include "shell/frame/frame.h"

#include <cstring>

using namespace overlay_detail;

// Finds a native candidate for a guest pc and runs it, or returns 0 when no native call ran to its
// end. overlay_dispatch turns away addresses that no candidate or manifest record knows;
// overlay_run_native then looks up, loads on demand and consults the shadow comparison;
// run_candidate makes the call between two cycle flushes. All of them work on the one Loader
// behind L. Its native stack of candidate indices tells the interrupt pumps and the code-write
// check which functions are running, and its generation numbers decide how long a failed lookup
// may be remembered.
u32 overlay_call_depth = 0;

namespace {

constexpr u32 kCdromBit = 1u << 2;
// While set, it replaces overlay_dispatch completely, even before the loader is ready.
OverlayDispatchTestHook dispatch_test_hook = nullptr;

// The continuation probe: what the last dispatches of one armed address found.
struct CpsProbe {
    u32 address;  // physical; 0 = not armed
    u32 count;
    u32 chosen_address;
    s32 chosen;
    s32 chosen_ranges;
    u32 crc;
    s32 outcome;  // 0 chosen, -1 none, 1 CRC failed, 2 ran, 3 device touch, 4 blocklist
    // Candidates, blacklisted ones left out, with a range that covers the address at the last
    // note.
    s32 containing;
} probe;

// b is a physical address, as in probe.address. The containing count is rebuilt on each hit, so it
// describes the last dispatch, while count accumulates.
void probe_note(u32 b, int c, s32 outcome) {
    if (!probe.address || probe.address != b) return;
    const Loader& l = *L;
    ++probe.count;
    probe.containing = 0;
    for (int i = 0; i < l.cand_count; ++i) {
        const OverlayCandidate& k = l.cand[i];
        if (k.state == 2) continue;
        for (int r = 0; r < k.range_count; ++r)
            if (b >= k.range_starts[r] && b - k.range_starts[r] < k.range_lengths[r]) {
                ++probe.containing;
                // One matching range is enough; going on could count a candidate with overlapping
                // ranges twice.
                break;
            }
    }
    probe.chosen = c;
    probe.chosen_address = c >= 0 ? l.cand[c].address : 0;
    probe.chosen_ranges = c >= 0 ? l.cand[c].range_count : 0;
    probe.crc = l.counters.last_crc;
    probe.outcome = outcome;
}

// The acquire pairs with the release store at the end of overlay_runtime_init, so a thread that
// sees true also sees the filled tables.
bool loader_ready() { return L && L->initialised.load(std::memory_order_acquire); }

// Accepts the three MIPS views of the same physical memory: KUSEG, KSEG0 and KSEG1. Expects a pc
// already masked with 0xE0000000.
bool segment_ok(u32 s) { return s == 0 || s == 0x80000000u || s == 0xA0000000u; }

// address must be physical, because overlay_native_block_add strips the segment before storing.
bool blocked(u32 address) {
    const Settings& s = L->set;
    for (int i = 0; i < s.block_count; ++i)
        if (s.block[i] == address) return true;
    return false;
}

// Takes the full pc, segment included. The bucket depends only on the low 16 bits of pc, so
// 0x80010000 and 0x80020000 share one and the full comparison decides.
bool has_manifest_record(u32 pc) {
    const Loader& l = *L;
    for (s32 i = l.bucket_head[(pc * 31153u) & 0xFFFFu]; i >= 0; i = l.indexed[i].bucket_next)
        if (l.indexed[i].entry.entry == pc) return true;
    return false;
}

// Testing b >= start first keeps the unsigned subtraction from wrapping, and no end address has to
// be computed. With start 0x10000 and length 0x100, b = 0x100FF gives 0xFF and is inside; 0x10100
// gives 0x100 and is outside.
bool containing(u32 b, const OverlayCandidate& k) {
    for (int r = 0; r < k.range_count; ++r)
        if (b >= k.range_starts[r] && b - k.range_starts[r] < k.range_lengths[r]) return true;
    return false;
}

// Exact lookup: the first candidate of the chain with segment s that is not
// blacklisted and validates.
int exact_candidate(u32 s, u32 b) {
    Loader& l = *L;
    for (s32 c = overlay_candidate_chain(b); c >= 0; c = l.cand[c].next) {
        OverlayCandidate& k = l.cand[c];
        if (k.segment != s || k.state == 2) continue;
        // Validation may change the state, so the old one is kept to tell a revalidation from a
        // candidate that was already in state 0.
        const s32 before = k.state;
        if (overlay_candidate_valid_at(c, s, b)) {
            if (before != 0) ++l.counters.revalidations;
            return c;
        }
        // A failed candidate does not end the search: another one for the same address may match
        // what memory holds now.
        ++l.counters.stale_lookups;
    }
    return -1;
}


// out must have room for 34 words: the 32 general registers, then hi, then lo.
void copy_regs(const CpuContext* ctx, u32* out) {
    std::memcpy(out, ctx->gpr, 32 * 4);
    out[32] = ctx->hi;
    out[33] = ctx->lo;
}

// A negative setting means the environment has not been read yet; the answer is then kept until
// overlay_loader_reset puts -1 back. L must exist.
bool fp_log_on() {
    Settings& s = L->set;
    if (s.fp_log < 0) {
        const auto v = env_raw("PSX_OVERLAY_FP_LOG");
        s.fp_log = v && !v->empty() && (*v)[0] != '0';
    }
    return s.fp_log != 0;
}

// Cached like fp_log_on but with the opposite default: unset or empty means on, and only a value
// starting with 0, n or N turns it off.
bool unit_defer_on() {
    Settings& s = L->set;
    if (s.unit_defer < 0) {
        const auto v = env_raw("PSX_OVERLAY_UNIT_DEFER");
        s.unit_defer = !(v && !v->empty() && ((*v)[0] == '0' || (*v)[0] == 'n' || (*v)[0] == 'N'));
    }
    return s.unit_defer != 0;
}

void append_fn_log(const CpuContext* before, const CpuContext* after, u32 b, int native) {
    Loader& l = *L;
    if (!l.fn_log) l.fn_log = new FnLogRecord[kFnLog]();
    // The slot wraps at kFnLog while the stored sequence keeps counting, so a reader can still put
    // the records in order.
    FnLogRecord& r = l.fn_log[l.fn_log_sequence % kFnLog];
    r.sequence = l.fn_log_sequence++;
    r.cycle = clock_now();
    r.address = b;
    r.crc_in = overlay_regs_crc(before);
    r.crc_out = overlay_regs_crc(after);
    r.native = static_cast<u32>(native);
    copy_regs(before, r.in);
    copy_regs(after, r.out);
}

// Runs candidate c at pc (step 11 of the dispatch).
bool run_candidate(CpuContext* ctx, u32 pc, int c, bool interior) {
    Loader& l = *L;
    OverlayCandidate& k = l.cand[c];
    const bool outside_kseg0 = (pc & 0xE0000000u) != 0x80000000u;
    if (!l.set.native_exec) {
        ++l.counters.would_run;
        return false;
    }
    if (blocked(k.address)) {
        ++l.set.block_hits;
        ++l.counters.would_run;
        return false;
    }
    // The record's last field stays 0 until the call comes back, so a 0 there marks a call that
    // has not returned.
    RingRecord& ring = l.ring[l.ring_sequence % kRing];
    ring = RingRecord{k.address, k.crc, static_cast<u32>(frame_counter), l.ring_sequence++, 0};
    ++l.counters.calls;
    const u32 saved_pc = l.in_progress_pc;
    l.in_progress_pc = k.address;
    if (l.set.perf_diag) {
        TimingSlot& t = l.timing[((k.address >> 2) * 0xB1u) & 0xFFu];
        // A direct-mapped table: when two addresses fall on one slot, the newcomer takes it over
        // and its count starts from zero.
        if (t.address != k.address) t = TimingSlot{k.address, 0};
        ++t.calls;
    }
    // A call beyond the stack limit still runs, only without an entry; pushed makes sure that such
    // a call does not pop somebody else's.
    const bool pushed = l.stack_depth < OVERLAY_NATIVE_STACK;
    if (pushed) l.stack[l.stack_depth++] = c;
    ++overlay_call_depth;
    ++l.counters.dispatches;
    const FlushFn saved_flush = l.current_flush;
    // The calling module's counted cycles must reach the clock first, or the callee would run
    // against a clock that lags behind.
    if (saved_flush) saved_flush();
    // From here on a nested dispatch flushes the callee's module. An owner number outside the
    // table means there is nothing to flush.
    l.current_flush = k.owner < OVERLAY_OWNER_SLOTS ? l.owners[k.owner] : nullptr;
    // The function receives only the context, so for an entry in the middle of its body ctx->pc is
    // what carries the starting point.
    if (interior) ctx->pc = pc;
    const int phase = cpu_exec_phase;
    cpu_exec_phase = 2;
    k.function(ctx);
    // Reads the shared pointer again instead of a local copy, because
    // overlay_before_context_switch may have flushed and cleared it during the call.
    if (l.current_flush) l.current_flush();
    cpu_exec_phase = phase;
    l.current_flush = saved_flush;
    if (l.set.post_pump && !overlay_in_shadow()) {
        const u64 now = clock_now();
        // Shares budget_last with pump, so a check made here also delays the next one there, and
        // the reverse.
        if (!l.set.budget || !l.set.budget_checked || now - l.set.budget_last >= l.set.budget) {
            if (l.set.budget) {
                l.set.budget_checked = true;
                l.set.budget_last = now;
            }
            if (ctx->pc == 0) cpu_safe_point(ctx);
            else cpu_safe_point_at(ctx, ctx->pc);
        } else {
            ++l.counters.pump_suppressed;
        }
    }
    // The depth is tested again because overlay_native_stack_restore can have lowered it while the
    // function ran.
    if (pushed && l.stack_depth > 0) --l.stack_depth;
    --overlay_call_depth;
    ring.returned = 1;
    l.in_progress_pc = saved_pc;
    // Examined only after stack, depth, phase and flush pointer are back in place, so an escape
    // leaves them as balanced as a normal return.
    OverlayEscape& esc = overlay_escape_state();
    if (esc.pending) {
        // The module left early: the context says where the interpreter
        // continues, and the call counts as a fallback (by the caller).
        esc.pending = false;
        return false;
    }
    ++l.counters.native_runs;
    ++k.native_runs;
    if (outside_kseg0) ++l.counters.segment_native;
    return true;
}

// A chain of early exits, each with its own counter, ahead of the real safe point. next_pc has a
// meaning only when at is true.
void pump(CpuContext* ctx, bool at, u32 next_pc) {
    safe_point_cop0_written(ctx);  // a module's MTC0 to SR or CAUSE tells no one else
    if (!loader_ready()) {
        if (at) cpu_safe_point_at(ctx, next_pc);
        else cpu_safe_point(ctx);
        return;
    }
    Loader& l = *L;
    Settings& s = l.set;
    OverlayLoaderCounters& c = l.counters;
    // Raised by overlay_dispatch while unit deferral is on: interrupts then wait until the
    // outermost dispatch has returned.
    if (l.defer_depth > 0) {
        ++c.pump_nested;
        return;
    }
    // Only sources that are both requested and enabled.
    const u32 pending = irq_stat() & irq_mask();
    // Period 0 drops every pump and also keeps the modulo from dividing by zero. With period 4,
    // calls 0, 4, 8 and so on go through.
    const bool rate_skip = s.ratelimit_on && (s.ratelimit_period == 0 || (s.pump_calls++ % s.ratelimit_period) != 0);
    if (overlay_in_shadow() || rate_skip || (s.no_cdrom && pending == kCdromBit)) {
        ++c.pump_suppressed;
        return;
    }
    if (s.budget) {
        const u64 now = clock_now();
        // With a budget of 1000 and the last check at cycle 5000, a pump at 5900 is dropped and
        // one at 6000 passes. budget_checked lets the very first one through.
        if (s.budget_checked && now - s.budget_last < s.budget) {
            ++c.pump_suppressed;
            return;
        }
        s.budget_checked = true;
        // The budget is spent here even if nothing turns out to be pending below.
        s.budget_last = now;
    }
    if (!pending) {
        ++c.pump_none;
        return;
    }
    const u32 sr = ctx->cop0[CPU_COP0_SR];
    // On the R3000 status register, bit 0 is the current interrupt enable and bit 10 the mask of
    // the external interrupt line; both must be set.
    if (!(sr & 1u) || !(sr & (1u << 10))) {
        ++c.pump_sr_masked;
        return;
    }
    if (!cpu_irq_deliverable(ctx)) {
        ++c.pump_deferred;
        return;
    }
    ++c.pump_delivered;
    bool inhibit = false;
    if (at) {
        if (next_pc == ctx->gpr[31]) {
            inhibit = true;
        } else if (l.stack_depth > 0) {
            // Without the return-address match, the resume point is compared with the innermost
            // running function: 0x80012340 splits into segment 0x80000000 and physical 0x12340,
            // and both parts must fit.
            const OverlayCandidate& k = l.cand[l.stack[l.stack_depth - 1]];
            inhibit = (next_pc & 0xE0000000u) == k.segment && containing(next_pc & 0x1FFFFFFFu, k);
        }
    }
    // The suppression is a counted request, so the matching -1 below has to be reached after every
    // +1.
    if (inhibit) clock_idle_skip_suppress(1);
    // Hides the CDROM request during the safe point so that other sources can be delivered without
    // it. Status is read afresh when the bit goes back, which keeps any acknowledgement a handler
    // made meanwhile.
    const bool defer_cd = s.defer_cdrom && (irq_stat() & kCdromBit);
    if (defer_cd) irq_set_stat(irq_stat() & ~kCdromBit);
    if (at) cpu_safe_point_at(ctx, next_pc);
    else cpu_safe_point(ctx);
    if (defer_cd) irq_set_stat(irq_stat() | kCdromBit);
    if (inhibit) clock_idle_skip_suppress(-1);
}

}  // namespace

// Returns 1 when the call was completed here and 0 when the caller has to carry on. After an
// escape the context, not pc, says where.
int overlay_run_native(CpuContext* ctx, u32 pc) {
    if (!loader_ready()) return 0;
    Loader& l = *L;
    const u32 s = pc & 0xE0000000u, b = pc & 0x1FFFFFFFu;
    auto fallback = [&]() {
        ++l.counters.fallbacks;
        if (s != 0x80000000u) ++l.counters.segment_interp;
        return 0;
    };
    if (!segment_ok(s)) return fallback();
    // Addresses here skip both loading on demand and the negative cache.
    const bool static_region = b >= 0x10000u && b < mem_overlay_region_floor() && !mem_needs_interp(pc);
    // 16384 slots indexed by bits 2 to 15: 0x80012340 and 0x80022340 both land in slot 0x8D0, so
    // the whole pc is stored and compared.
    NegRecord& neg = l.neg[(pc & 0xFFFCu) >> 2];
    const u32 code_gen = mem_code_dirty_generation();
    // A remembered miss holds only while code writes, validations and loads all stand still; a
    // change in any of them could make a candidate fit.
    if (!static_region && neg.pc == pc && neg.code_gen == code_gen && neg.valid_gen == l.validation_gen &&
        neg.load_gen == l.load_gen)
        return fallback();
    // Allows one load attempt per call, which also bounds the loop.
    bool load_tried = false;
    for (;;) {
        int c = exact_candidate(s, b);
        bool interior = false;
        if (c < 0 && cps_code_form) {
            c = overlay_containing_candidate(s, b);
            interior = c >= 0;
        }
        if (c >= 0 && l.cand[c].device_touch) {
            // A distrusted containing function may be standing in for a
            // module that compiled this very entry: load that one first.
            if (interior && !load_tried && !static_region && has_manifest_record(pc)) {
                load_tried = true;
                if (overlay_load_for_address(s, b)) continue;
            }
            probe_note(b, c, 3);
            return fallback();
        }
        if (c >= 0 && l.set.diff_mode) {
            // Any other answer falls through to an ordinary run.
            const int shadow = shadow_decide(ctx, pc, c, interior);
            if (shadow == SHADOW_HANDLED) return 1;
            if (shadow == SHADOW_GATED) return fallback();
        }
        if (c >= 0) {
            // Worked out beforehand, since run_candidate returns false for a refusal and for an
            // escape alike, and the probe reports them differently.
            const bool refused = !l.set.native_exec || blocked(l.cand[c].address);
            const bool ran = run_candidate(ctx, pc, c, interior);
            probe_note(b, c, ran ? 2 : refused ? 4 : 0);
            return ran ? 1 : fallback();
        }
        if (!load_tried && !static_region) {
            load_tried = true;
            if (overlay_load_for_address(s, b)) continue;
        }
        break;
    }
    probe_note(b, -1, overlay_loader_counters().crc_misses ? 1 : -1);
    // code_gen dates from entry, so code written since then makes this record stale at once.
    if (!static_region) neg = NegRecord{pc, code_gen, l.validation_gen, l.load_gen};
    return fallback();
}

void overlay_set_dispatch_test_hook(OverlayDispatchTestHook hook) { dispatch_test_hook = hook; }

// Returns 0 without counting a fallback for an address that starts no candidate of this segment
// and has no manifest record, even if it lies inside a candidate.
int overlay_dispatch(CpuContext* ctx, u32 pc) {
    if (dispatch_test_hook) return dispatch_test_hook(ctx, pc);
    if (!loader_ready() || !L->set.native_exec) return 0;
    const u32 s = pc & 0xE0000000u, b = pc & 0x1FFFFFFFu;
    if (!segment_ok(s)) return 0;
    bool known = false;
    for (s32 c = overlay_candidate_chain(b); c >= 0 && !known; c = L->cand[c].next) known = L->cand[c].segment == s;
    if (!known && !has_manifest_record(pc)) return 0;
    const bool log = fp_log_on();
    CpuContext before;
    if (log) before = *ctx;
    const bool defer = unit_defer_on();
    // Makes pump hold back interrupts for the whole native call, nested ones included.
    if (defer) ++L->defer_depth;
    const int result = overlay_run_native(ctx, pc);
    if (defer) --L->defer_depth;
    if (log && result) append_fn_log(&before, ctx, b, 1);
    return result;
}

void overlay_irq_pump(CpuContext* ctx) { pump(ctx, false, 0); }
void overlay_irq_pump_at(CpuContext* ctx, u32 next_pc) { pump(ctx, true, next_pc); }

// Looks only at functions now on the native stack; others are validated again by exact_candidate
// before they run.
void overlay_note_code_write(u32 address, u32 length) {
    if (!loader_ready()) return;
    Loader& l = *L;
    const u32 a = address & 0x1FFFFFFFu;
    for (s32 i = l.stack_depth - 1; i >= 0; --i) {
        OverlayCandidate& k = l.cand[l.stack[i]];
        if (k.state == 2) continue;
        bool hit = false;
        for (int r = 0; r < k.range_count && !hit; ++r)
            hit = a < k.range_starts[r] + k.range_lengths[r] && k.range_starts[r] < a + length;
        if (!hit) continue;
        if (k.state == 0) --l.counters.registered_valid;
        // The running call is not interrupted, but later lookups pass the candidate over. If it is
        // on the stack twice, the second visit skips it, so it is counted once.
        k.state = 2;
        l.last_write_pc = last_store_pc;
        l.last_write_address = address;
        l.last_write_length = length;
        ++l.counters.self_mods;
        overlay_log("blacklist self-mod entry 0x%08X (write 0x%08X)", k.address, address);
    }
}

// Commits the running module's cycles while its flush pointer is still valid, then clears the
// pointer so they are not flushed from another context. A shadow run ends only if level is not
// above the count taken at its entry.
void overlay_before_context_switch(u64 level) {
    datashard_abandon();
    if (!L) return;
    if (L->current_flush) L->current_flush();
    L->current_flush = nullptr;
    if (overlay_in_shadow() && level <= shadow_entry_count()) overlay_shadow_end_escaped();
}

// Like the context-switch hook, but any shadow run is ended unconditionally.
void overlay_before_guest_entry() {
    datashard_abandon();
    if (!L) return;
    if (L->current_flush) L->current_flush();
    L->current_flush = nullptr;
    overlay_shadow_end_escaped();
}

bool overlay_set_native_exec(bool on) { return loader().set.native_exec = on; }
bool overlay_native_exec() { return loader().set.native_exec; }

void overlay_native_stack_info(s32* depth, u32* in_progress_pc) {
    if (depth) *depth = L ? L->stack_depth : 0;
    if (in_progress_pc) *in_progress_pc = L ? L->in_progress_pc : 0;
}

// Puts back values obtained from overlay_native_stack_info. A depth out of range is ignored, while
// the pc is still taken.
void overlay_native_stack_restore(s32 depth, u32 in_progress_pc) {
    Loader& l = loader();
    if (depth >= 0 && depth <= OVERLAY_NATIVE_STACK) l.stack_depth = depth;
    l.in_progress_pc = in_progress_pc;
}

u32 overlay_in_progress_pc() { return L ? L->in_progress_pc : 0; }
// Counts overlay_dispatch calls in progress with deferral on, not entries of the native stack.
s32 overlay_native_depth() { return L ? L->defer_depth : 0; }

// Returns the list length, or -1 when full. Duplicates are looked for first, so adding a known
// address succeeds even on a full list. 0x80012340 and 0xA0012340 are both stored as 0x00012340.
int overlay_native_block_add(u32 address) {
    Settings& s = loader().set;
    address &= 0x1FFFFFFFu;
    for (int i = 0; i < s.block_count; ++i)
        if (s.block[i] == address) return s.block_count;
    if (s.block_count >= OVERLAY_BLOCKLIST) return -1;
    s.block[s.block_count++] = address;
    return s.block_count;
}

void overlay_native_block_clear() {
    Settings& s = loader().set;
    s.block_count = 0;
    s.block_hits = 0;
}

// Returns the full length even if capacity cut the copy short, so a caller can tell that entries
// are left over.
int overlay_native_block_list(u32* out, int capacity) {
    const Settings& s = loader().set;
    for (int i = 0; i < s.block_count && i < capacity; ++i) out[i] = s.block[i];
    return s.block_count;
}

u64 overlay_native_block_hits() { return L ? L->set.block_hits : 0; }

int overlay_fp_log_enabled() { return loader_ready() && fp_log_on(); }

void overlay_native_ring_record(u32 pc, const CpuContext* before, const CpuContext* after, int native) {
    if (!loader_ready() || !fp_log_on()) return;
    append_fn_log(before, after, pc & 0x1FFFFFFFu, native);
}

// Unlike overlay_native_ring_record, it logs even with the switch off and creates the loader if
// there is none.
u32 overlay_fp_log_record(u32 pc, const CpuContext* before, const CpuContext* ctx, int native) {
    loader();
    append_fn_log(before, ctx, pc & 0x1FFFFFFFu, native);
    return overlay_regs_crc(ctx);
}

u32 overlay_scan_generation() { return L ? L->load_gen : 0; }

// Must use the same slot and the same four comparisons as the check in overlay_run_native.
bool overlay_negative_cached(u32 pc) {
    if (!L) return false;
    const NegRecord& n = L->neg[(pc & 0xFFFCu) >> 2];
    return n.pc == pc && n.code_gen == mem_code_dirty_generation() && n.valid_gen == L->validation_gen &&
           n.load_gen == L->load_gen;
}

bool overlay_unit_defer() { return L && unit_defer_on(); }

// Arming with 0 disarms, since probe_note ignores a zero address. chosen starts at -1 because 0 is
// a valid candidate index.
void overlay_cps_probe_arm(u32 address) {
    probe = CpsProbe{};
    probe.address = address & 0x1FFFFFFFu;
    probe.chosen = -1;
    probe.outcome = -1;
}

void overlay_cps_probe_read(u32* address, u32* count, u32* chosen_address, s32* chosen, s32* chosen_ranges,
                            u32* crc, s32* outcome, s32* containing) {
    if (address) *address = probe.address;
    if (count) *count = probe.count;
    if (chosen_address) *chosen_address = probe.chosen_address;
    if (chosen) *chosen = probe.chosen;
    if (chosen_ranges) *chosen_ranges = probe.chosen_ranges;
    if (crc) *crc = probe.crc;
    if (outcome) *outcome = probe.outcome;
    if (containing) *containing = probe.containing;
}
