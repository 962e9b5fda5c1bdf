// The dispatch miss: a guest pc without usable compiled BIOS code is tried on
// the compiled game, then on a native overlay module, then interpreted until
// compiled code can take over again.
#include "compiled/service_trace.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/dirty_log.h"

#include "compiled/game_module.h"
#include "compiled/kernel_bless.h"
#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "config/title_profile.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/resume.h"
#include "core/cpu/safe_point.h"
#include "core/interp/dispatch_diag.h"
#include "core/interp/exec_maps.h"
#include "core/interp/game_entry.h"
#include "core/interp/interp.h"
#include "core/interp/lockstep.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "diag/crash/crash.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/rings/dbg_interp.h"
#include "mods/mod_hooks.h"
#include "mods/mod_interp.h"
#include "modules/bios_backend.h"
#include "modules/datashard/datashard.h"
#include "modules/overlay_runtime.h"
#include "shell/frame/frame.h"

#include <climits>
#include <cstdlib>
#include <memory>

// What the emulation thread is doing (core/cpu/cpu_state.h): the miss sets it
// while it interprets or runs compiled game code itself.
int cpu_exec_phase = 0;

namespace {

constexpr u32 kEntrySlots = 262144;
// A pc whose 128 slots all belong to other addresses gets no entry; it still runs, but without
// counts of its own.
constexpr u32 kEntryProbe = 128;
// The most instructions one interpreted miss steps itself before it gives the pc back to its
// caller.
constexpr u64 kGuardLimit = 1000000;
constexpr u64 kSafePointSpacing = 4096;
constexpr u32 kNestedPhase = 3;
constexpr u32 kInterpPhase = 1;
constexpr u32 kRegSp = 29;
constexpr u32 kRegRa = 31;

const EnvFlag kDirtyEntryPoll{"PSX_DIRTY_ENTRY_POLL", EnvRule::DefaultOn};

// The instruction guard also writes abort_pc, abort_word and message here, without raising count.
struct MidBlockAbort {
    u32 entry_pc, ra, sp, instructions, abort_pc, abort_word;
    const char* message;
    u64 count;
};

struct FirstNull {
    u32 pc, ra, in_exception, resume_latch;
};

struct MissState {
    // A value of -1 means that the limit has not been read from the environment yet.
    int recursion_limit = -1;
    // The common path serves a miss only while dispatch_depth is at most
    // this: the recursion limit once read, no limit after the guard fired,
    // and never while a test hook answers the misses.
    int fast_depth_limit = INT_MIN;
    bool guard_fired = false;
    int interp_active = 0;
    // Physical bounds, end excluded; an end of 0 means that no run window is open.
    u32 window_start = 0, window_end = 0;
    // Nonzero while the quick game dispatch must ask more than its common
    // case: the game's entry not reached yet, or a run window open. Kept by
    // their setters (dispatch_quick_gate_refresh).
    u32 quick_gate = 1;
    RunGuestCallResult last_failure{};
    // Where the last interpreted miss stopped. A miss at this same pc continues that run and is
    // not counted as a distinct entry.
    u32 last_exit_pc = 0;
    MidBlockAbort abort{};
    FirstNull first_null{};
    DispatchMissStats stats{};
    DispatchMissTestHook test_hook = nullptr;
};

MissState ms{};
// Allocated zero-filled on the first recorded miss (calloc: untouched pages
// cost nothing).
struct FreeDeleter {
    void operator()(DispatchMissEntry* p) const { std::free(p); }
};
std::unique_ptr<DispatchMissEntry[], FreeDeleter> g_entries;

// With no window open both bounds are 0, and no address is below 0, so the test fails without a
// check of its own.
bool in_window(u32 pc) {
    const u32 p = pc & 0x1FFFFFFFu;
    return p >= ms.window_start && p < ms.window_end;
}

// Folds RAM mirrors onto one address: with a mask of 0x1FFFFF and storage that reaches that far,
// 0x80210000 gives 0x10000. Addresses past the storage only lose their segment bits.
u32 masked(u32 address) {
    const u32 p = address & 0x1FFFFFFFu;
    return p < MEM_RAM_STORAGE ? (p & mem_ram_mask) : p;
}

// Has to run after each change to the hook, the guard flag or the limit. INT_MIN sends each miss
// to the checked path, and INT_MAX never stops one for its depth.
void update_fast_depth_limit() {
    ms.fast_depth_limit = ms.test_hook || ms.recursion_limit < 0 ? INT_MIN
                          : ms.guard_fired                      ? INT_MAX
                                                                : ms.recursion_limit;
}

// Reads the limit on first use. The fast limit starts at INT_MIN, so without a test hook the first
// miss takes the checked path and gets here.
int recursion_limit() {
    if (ms.recursion_limit < 0) {
        const auto raw = env_raw("PSX_RECURSION_LIMIT");
        long v = 256;
        if (raw && !raw->empty()) v = std::strtol(raw->c_str(), nullptr, 10);
        // Anything below 33 becomes 32, text without a number included, since that parses as 0.
        // The upper cap matters where long is wider than int.
        ms.recursion_limit = v < 33 ? 32 : (v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(v));
        update_fast_depth_limit();
    }
    return ms.recursion_limit;
}

// Open addressing with linear probing. With claim the table is allocated and a free slot taken
// when needed; without it the call only looks. Null means not found, no memory, or no free slot
// within the probe length.
DispatchMissEntry* find_entry(u32 pc, bool claim) {
    if (!g_entries) {
        if (!claim) return nullptr;
        g_entries.reset(static_cast<DispatchMissEntry*>(std::calloc(kEntrySlots, sizeof(DispatchMissEntry))));
        if (!g_entries) return nullptr;
    }
    // The table has 2^18 slots, so only the low 18 bits of pc reach h: 0x80012340 and 0xA0012340
    // start at the same slot and share the entry under their physical key. The odd multiplier
    // gives pcs that differ in those bits different first slots.
    const u32 h = (pc * 227761u) % kEntrySlots;
    const u32 key = pc & 0x1FFFFFFFu;
    for (u32 i = 0; i < kEntryProbe; ++i) {
        DispatchMissEntry& e = g_entries[(h + i) % kEntrySlots];
        if (e.address == key) return &e;
        // Entries are never removed one by one, so an empty slot proves that the address is not
        // further along.
        if (e.address == 0) {
            if (!claim || key == 0) return nullptr;
            e.address = key;
            return &e;
        }
    }
    return nullptr;
}

// One bit per instruction word, 32 words to an element: p = 0x10084 sets bit 1 of element 513.
void set_map_bit(u32* map, u32 p) { map[p >> 7] |= 1u << ((p >> 2) & 31u); }

void note_entry_maps(u32 pc) {
    ++interp_exec_maps.dirty_dispatches;
    const u32 p = pc & 0x1FFFFFFFu;
    // A pc outside RAM is counted above but has no bit in the maps.
    if (p >= mem_ram_size()) return;
    set_map_bit(interp_exec_maps.miss_entry, p);
    // The subtractions rely on unsigned wrap-around, so one comparison tests both ends of a
    // segment. 0xA0001000 - 0x80000000 is 0x20001000, too large for the second segment, and falls
    // to the third.
    if (pc < 0x20000000u)
        set_map_bit(interp_exec_maps.segment_entry[0], p);
    else if (pc - 0x80000000u < 0x20000000u)
        set_map_bit(interp_exec_maps.segment_entry[1], p);
    else if (pc - 0xA0000000u < 0x20000000u)
        set_map_bit(interp_exec_maps.segment_entry[2], p);
}

// What one miss carries between its steps.
struct MissRun {
    u32 pc;
    u32 return_pc;
    bool outside;
    bool game_contains;
    bool ring_record;
    DispatchMissEntry* entry;
};

CpuContext g_ring_snapshot;

// The context's pc must already hold the exit address, because it is remembered here for the next
// miss.
void hand_back(CpuContext* ctx, MissRun& run, u64 n) {
    ++ms.stats.hand_backs;
    if (run.entry) run.entry->instructions += n;
    ms.last_exit_pc = ctx->pc;
}

// The periodic safe point of long interpreted stretches.
[[gnu::noinline]] void spaced_safe_point(CpuContext* ctx, u64 since) {
    if (since > ms.stats.max_between_safe_points) ms.stats.max_between_safe_points = since;
    // Moved before the safe point, so a miss that runs inside it measures from here and does not
    // force another at once.
    interp_counters.safe_point_mark = interp_counters.instructions;
    ++ms.stats.forced_safe_points;
    const u32 old_pc = ctx->pc;
    cpu_set_resume_latch(old_pc, RESUME_PERIODIC);
    cpu_safe_point(ctx);
    cpu_set_resume_latch(0, RESUME_NONE);
    // A pc of 0 after the safe point means no new target here, so the old one is put back.
    if (ctx->pc == 0 && old_pc != 0) ctx->pc = old_pc;
}

[[gnu::noinline]] void note_null_end(CpuContext* ctx, u32 pc) {
    // Each null end is counted, but only the first keeps its details.
    if (ms.stats.null_ends++ == 0)
        ms.first_null = FirstNull{pc, ctx->gpr[kRegRa], cpu_in_exception() ? 1u : 0u, cpu_resume_latch()};
}

// The miss's last steps after the load delay's flush and the ring record;
// in line in the compiled run, which has no ring record.
[[gnu::always_inline]] inline int finish_tail(CpuContext* ctx, u32 pc, int saved_active, int saved_phase) {
    // Looks at the pc before the periodic safe point, which may change it. The interpreter's marks
    // are restored last, so that the safe point still runs with the miss marked active.
    if (ctx->pc == 0) note_null_end(ctx, pc);
    const u64 since = interp_counters.instructions - interp_counters.safe_point_mark;
    if (since >= kSafePointSpacing) spaced_safe_point(ctx, since);
    ms.interp_active = saved_active;
    cpu_exec_phase = saved_phase;
    return 1;
}

inline int finish(CpuContext* ctx, MissRun& run, int saved_active, int saved_phase) {
    // The flush comes first so that the ring record sees a loaded value in its register.
    interp_flush_load_delay(ctx);
    if (run.ring_record) overlay_native_ring_record(run.pc, &g_ring_snapshot, ctx, 0);
    return finish_tail(ctx, run.pc, saved_active, saved_phase);
}

// True at once when an enabled interrupt is pending: SR bit 0 is the global enable and bit 10 the
// mask bit of the hardware interrupt line. Otherwise each 64th such poll asks for a safe point.
bool poll_wants_safe_point(CpuContext* ctx) {
    const u32 sr = ctx->cop0[CPU_COP0_SR];
    if ((irq_stat() & irq_mask()) && !cpu_in_exception() && (sr & 1u) && (sr & 0x400u)) return true;
    return (++interp_counters.poll % 64) == 0;
}

// The software-interrupt check after an MTC0 to SR or CAUSE.
void software_interrupt_check(CpuContext* ctx, u32 w, int result, u32 cur, u32 next) {
    // Matches MTC0 with bit 11 left out of the mask, which lets register 12 (SR) and 13 (CAUSE)
    // both through: 0x40886000 and 0x40886800 pass.
    if ((w & 0xFFE0F000u) != 0x40806000u) return;
    const u32 sr = ctx->cop0[CPU_COP0_SR];
    // Bits 8 and 9 are the two software interrupts; one must be pending in CAUSE and enabled in
    // SR, with SR bit 0 set as well.
    if (!(sr & ctx->cop0[CPU_COP0_CAUSE] & 0x300u) || !(sr & 1u)) return;
    // Execution resumes after the instruction just stepped: at next when it fell through, at the
    // transfer's target when there is one, else at the following word.
    const u32 resume = result == 0 ? next : (ctx->pc ? ctx->pc : cur + 4);
    ctx->pc = resume;
    const u32 saved_latch = cpu_resume_latch(), saved_reason = cpu_resume_reason();
    cpu_set_resume_latch(resume, saved_reason);
    // A pending load has to land before the safe point, where an interrupt handler may look at the
    // registers.
    interp_flush_load_delay(ctx);
    cpu_safe_point(ctx);
    cpu_set_resume_latch(saved_latch, saved_reason);
}

// The interpretation loop of one miss. Returns false when the first
// instruction aborted (the pc is refused).
bool interpret(CpuContext* ctx, MissRun& run) {
    const u32 entry_masked = masked(run.pc);
    u32 cur = run.pc;
    u64 n = 0;
    u32 page = entry_masked >> 12;
    // Caches the answer for the current 4 KB page, so straight-line code does not ask about each
    // instruction.
    bool page_dirty = mem_needs_interp(run.pc) != 0;
    // Entered in the game's image with no valid compiled entry; such a run may switch to compiled
    // game code as soon as it meets an entry.
    const bool mixed = run.outside && run.game_contains;
    // Inside a run window, or in the lowest 64 KB, each taken transfer ends the miss, so the
    // caller decides where the target runs. cpu_run_guest_call depends on this to see calls that
    // leave its window.
    const bool stop_on_transfer = !run.outside || entry_masked < 0x10000u;
    const u32 return_pc = run.return_pc;
    for (;;) {
        if (n >= kGuardLimit) {
            ms.abort.abort_pc = cur;
            ms.abort.abort_word = interp_fetch(cur);
            ms.abort.message = "instruction guard";
            ++ms.stats.guard_yields;
            ++ms.stats.hand_backs;
            // Leaving the pc on the next unexecuted instruction lets a later dispatch carry on
            // from there.
            ctx->pc = cur;
            if (run.entry) run.entry->instructions += kGuardLimit;
            ms.last_exit_pc = cur;
            // Safe points reached during the run may have moved the mark, so one is made here only
            // when it is due.
            if (interp_counters.instructions - interp_counters.safe_point_mark >= kSafePointSpacing) {
                interp_counters.safe_point_mark = interp_counters.instructions;
                interp_flush_load_delay(ctx);
                cpu_set_resume_latch(cur, RESUME_GUARD_YIELD);
                cpu_safe_point(ctx);
                cpu_set_resume_latch(0, RESUME_NONE);
                if (ctx->pc == 0) ctx->pc = cur;
            }
            return true;
        }
        const u32 w = interp_fetch(cur);
        u32 next = 0;
        insn_freeze_count(cur);
        const int result = interp_step(ctx, cur, w, &next);
        ++interp_counters.instructions;
        const InterpAbort& ab = interp_abort();
        if (ab.raised) {
            // Nothing has been executed yet, so the miss can still be refused as a whole; later
            // aborts end it with a pc of 0 instead.
            if (n == 0) return false;
            ms.abort = MidBlockAbort{run.pc,       ctx->gpr[kRegRa], ctx->gpr[kRegSp], static_cast<u32>(n),
                                     ab.pc,        ab.word,          ab.message,       ms.abort.count + 1};
            ++ms.stats.mid_block_aborts;
            ctx->pc = 0;
            hand_back(ctx, run, n);
            return true;
        }
        software_interrupt_check(ctx, w, result, cur, next);
        ++n;
        // A result of 0 means that no transfer was taken and next is the following address.
        if (result == 0) {
            if (mixed && game_module_entry_valid(next) && interp_run_mixed(ctx, next)) {
                ++ms.stats.nested_hand_overs;
                hand_back(ctx, run, n);
                return true;
            }
            // Falling through into the return address ends the miss just as a jump to it does. The
            // safe point is skipped if this address has already had one.
            if (return_pc && next == return_pc) {
                ctx->pc = return_pc;
                if (!cpu_safe_point_done(return_pc))
                    dispatch_safe_point(ctx, RESUME_INTERP_RETURN, return_pc);
                if (!bail_pending && ctx->pc == 0) ctx->pc = return_pc;
                hand_back(ctx, run, n);
                return true;
            }
            // A pending load holds the hand-over back by an instruction: ending the miss flushes
            // the load, and the next instruction would see the new value too early.
            if (!interp_load_delay_pending() && (next & 0x1FFFFFFFu) < 0x10000u && mem_kernel_blessed(masked(next))) {
                ctx->pc = next;
                ++ms.stats.nested_hand_overs;
                hand_back(ctx, run, n);
                return true;
            }
            const u32 next_page = masked(next) >> 12;
            // Still in a page known to need interpretation, so no further lookup is made.
            if (page_dirty && next_page == page) {
                cur = next;
                continue;
            }
            if (mem_needs_interp(next)) {
                page_dirty = true;
                page = next_page;
                cur = next;
                continue;
            }
            // Game code without a valid entry at this address is interpreted on. Clearing
            // page_dirty makes each following instruction ask again, so the run ends at the first
            // entry that compiled code can take.
            if (game_module_contains(next)) {
                page_dirty = false;
                if (!game_module_entry_valid(next)) {
                    page = next_page;
                    cur = next;
                    continue;
                }
            }
            ctx->pc = next;
            // The result can be ignored: whether the safe point moved the pc or not, the miss ends
            // here and the context holds the address to go on from.
            dispatch_resume_check(ctx, next, RESUME_LEAVE_TO_COMPILED);
            hand_back(ctx, run, n);
            return true;
        }
        // A transfer: the context's pc holds the target.
        if (bail_pending) break;
        if (cpu_rfe_pending()) cpu_exception_return_check(ctx);
        const u32 t = ctx->pc;
        if (t == 0) break;
        // One safe point per arrival at a target. If it leaves the pc at another physical address,
        // the run ends and the caller follows the new pc.
        if (!cpu_safe_point_done(t)) {
            dispatch_safe_point(ctx, RESUME_INTERP_TRANSFER, t);
            if (bail_pending) break;
            if (ctx->pc == 0) ctx->pc = t;
            if ((ctx->pc ^ t) & 0x1FFFFFFFu) break;
        }
        if (t == return_pc || stop_on_transfer) break;
        // Targets in the lowest 64 KB, or whose code needs no interpretation, go back to the
        // caller, which can dispatch them to compiled code.
        if (masked(t) < 0x10000u || !mem_needs_interp(t)) break;
        // Native overlay code is tried before compiled game code. Once either has run, the pc is
        // wherever it stopped, so t is no longer the place to continue.
        if ((overlay_region_has_candidate(t & 0x1FFFFFFFu) && overlay_run_native(ctx, t)) ||
            (mixed && interp_run_mixed(ctx, t))) {
            ++ms.stats.nested_hand_overs;
            break;
        }
        if (mod_hooks_active && mod_function_entry_hook(ctx, t)) break;
        // Keeps debug requests served during long runs, whenever a transfer falls on a multiple of
        // 4096 instructions.
        if (n % kSafePointSpacing == 0) {
            dbg_server_pump();
            dbg_interp_poll_hook(ctx);
        }
        cur = t;
        // The test above has just shown that t needs interpretation, so its page can be cached
        // without asking again.
        page_dirty = true;
        page = masked(t) >> 12;
    }
    hand_back(ctx, run, n);
    return true;
}

// Steps 7 and 8: may the interpreter take pc at all?
bool interpretable(u32 pc, bool outside, bool game_contains) {
    // Code marked for interpretation, code in the run window and the game's image are accepted
    // outright; anything else must qualify by its address and its first word.
    if (mem_needs_interp(pc) || !outside || game_contains) return true;
    const u32 a = masked(pc);
    const u32 floor = mem_overlay_region_floor();
    if (a >= mem_ram_size()) return false;
    // Accepts addresses from the overlay floor up, and those between 0x10000 and the start of the
    // text image; the lowest 64 KB and the span in between are refused.
    if (!(a >= floor || (a >= 0x10000u && a < mem_text_image_lo()))) return false;
    const u32 w = interp_fetch(pc);
    if (w == 0xFFFFFFFFu || w == 0xFFFFFFFDu || !interp_valid_instruction(w)) return false;
    mem_invalidate_code(a, 4);
    return true;
}

// The notes every miss makes of its pc before anything runs there.
inline void note_entry(CpuContext* ctx, u32 pc) {
    if (!game_entry_reached()) game_entry_check(ctx, pc);
    if (pc == title_profile.fixed_entry_a || pc == title_profile.fixed_entry_b) dispatch_count_fixed_entry(pc);
}

// A miss marks the interpreter active; finish restores what it saved here.
struct MissSaved {
    int active, phase;
};
// The old values go back to the caller's own frame, so nested misses each restore what they found.
inline MissSaved enter_miss() {
    const MissSaved saved{ms.interp_active, cpu_exec_phase};
    ms.interp_active = 1;
    cpu_exec_phase = kInterpPhase;
    return saved;
}

// The compiled run of a valid entry, and the miss's finish after it; in line
// in each dispatch, whose own frame it shares.
[[gnu::always_inline]] inline int run_compiled(CpuContext* ctx, const GuestEntry* e, u32 pc, int saved_active, int saved_phase) {
    // The depth and the phase mark the compiled run itself. The phase returns to interpreting
    // before the lockstep finish, and the load delay is flushed before the tail can make a safe
    // point.
    dispatch_mixed_enter();
    lockstep_function_arm(ctx, pc);
    cpu_exec_phase = kNestedPhase;
    game_module_run_entry_inline(ctx, e, pc);
    cpu_exec_phase = kInterpPhase;
    lockstep_function_finish(ctx, pc, 1);
    dispatch_mixed_leave();
    interp_flush_load_delay(ctx);
    return finish_tail(ctx, pc, saved_active, saved_phase);
}

// The miss after its entry checks: the compiled game (unless the caller has
// already found no valid entry), a native overlay, the interpreter.
[[gnu::noinline]] int miss_run(CpuContext* ctx, u32 pc, u32 return_pc, bool game_tried) {
    const auto [saved_active, saved_phase] = enter_miss();
    const u32 phys = pc & 0x1FFFFFFFu;
    MissRun run{pc, return_pc, !in_window(pc), false, false, nullptr};

    // The sentinel is no real code address but marks the end of an exception handler. The second
    // count is reached only if no exception is active or the escape returns.
    if (pc == EXCEPTION_SENTINEL) {
        ++ms.stats.sentinel_arrivals;
        ctx->pc = 0;
        if (cpu_in_exception()) cpu_exception_escape();
        ++ms.stats.sentinel_outside_delivery;
        return finish(ctx, run, saved_active, saved_phase);
    }

    // Inside a run window neither compiled nor native code is tried, so the instructions there are
    // interpreted.
    if (run.outside) {
        if (!game_tried)
            if (const GuestEntry* e = game_module_valid_entry_inline(pc))
                return run_compiled(ctx, e, pc, saved_active, saved_phase);
        run.game_contains = game_module_contains(pc) != 0;
        // Called just for the note it makes when another segment form has an entry; the form it
        // finds is not run.
        if (run.game_contains)
            dispatch_try_segments(pc, game_module_has_entry, ctx->gpr[kRegRa], ctx->gpr[kRegSp],
                                  static_cast<u32>(frame_counter));
        const u32 a = masked(pc);
        if (overlay_fp_log_enabled() &&
            (phys < 0x10000u || a >= mem_overlay_region_floor() || mem_needs_interp(pc)) &&
            overlay_region_has_candidate(phys)) {
            // Taken before anything runs, so the ring record can pair it with the registers
            // afterwards: flag 1 for a native run, and flag 0 from finish when the overlay refused
            // and the interpreter took over.
            overlay_shadow_snapshot_ctx(ctx, &g_ring_snapshot);
            if (overlay_run_native(ctx, pc)) {
                overlay_native_ring_record(pc, &g_ring_snapshot, ctx, 1);
                return finish(ctx, run, saved_active, saved_phase);
            }
            run.ring_record = true;
        } else if (overlay_run_native(ctx, pc)) {
            return finish(ctx, run, saved_active, saved_phase);
        }
    }

    if (!interpretable(pc, run.outside, run.game_contains)) {
        ms.interp_active = saved_active;
        cpu_exec_phase = saved_phase;
        return 0;
    }

    // An abort left from an earlier run would otherwise be taken for one of this run's first
    // instruction.
    interp_clear_abort();
    if (run.outside) {
        const u32 a = masked(pc);
        if (phys < 0x10000u || a >= mem_overlay_region_floor() || mem_needs_interp(pc)) ++ms.stats.interpreted_entries;
        if (mod_hooks_active && mod_function_entry_hook(ctx, pc)) return finish(ctx, run, saved_active, saved_phase);
        run.entry = find_entry(pc, true);
        if (run.entry) ++run.entry->misses;
        note_entry_maps(pc);
        // After a guard stop at some pc, the next miss at that pc raises misses but not
        // distinct_entries.
        if (pc != ms.last_exit_pc && run.entry) {
            ++run.entry->distinct_entries;
            run.entry->scan_generation = overlay_scan_generation();
            run.entry->scan_flag = 1;
            run.entry->last_ra = ctx->gpr[kRegRa];
        }
    }
    ms.last_exit_pc = 0;

    // Gives a pending interrupt its chance before the first instruction. If that moves the pc
    // elsewhere, the miss ends with 0 instructions and is still reported as served.
    if (kDirtyEntryPoll.on() && poll_wants_safe_point(ctx)) {
        ctx->pc = pc;
        interp_mark_step_count();
        cpu_safe_point_at(ctx, pc);
        if (ctx->pc == 0) ctx->pc = pc;
        if ((ctx->pc ^ pc) & 0x1FFFFFFFu) {
            hand_back(ctx, run, 0);
            return finish(ctx, run, saved_active, saved_phase);
        }
    }

    if (!interpret(ctx, run)) {
        ms.interp_active = saved_active;
        cpu_exec_phase = saved_phase;
        return 0;
    }
    return finish(ctx, run, saved_active, saved_phase);
}

// A routine the title profile lists for data shards: replayed from a shard
// when one matches, else run with a capture around it that ends when control
// is back at its return address.
[[gnu::noinline]] int miss_with_shard(CpuContext* ctx, u32 pc, u32 return_pc, bool game_tried) {
    if (datashard_enter(ctx, pc)) return 1;
    const int result = miss_run(ctx, pc, return_pc, game_tried);
    if (ctx->pc == ctx->gpr[kRegRa]) datashard_exit(ctx);
    return result;
}

inline int miss_chain(CpuContext* ctx, u32 pc, u32 return_pc, bool game_tried) {
    // The count comes first, so a title that lists no routines pays for one comparison.
    if (__builtin_expect(title_profile.datashard_routine_count != 0, 0) && datashard_enabled() &&
        datashard_routine_listed(pc))
        return miss_with_shard(ctx, pc, return_pc, game_tried);
    return miss_run(ctx, pc, return_pc, game_tried);
}

// The entry checks every miss makes first: the trace note, the test hook,
// the recursion guard, the game-entry check and the fixed-entry count.
[[gnu::noinline]] int miss_checked(CpuContext* ctx, u32 pc, u32 return_pc) {
    SERVICE_NOTE("cpu_dispatch_miss", 2, pc, return_pc, 0, 0, 0);
    if (ms.test_hook) return ms.test_hook(ctx, pc, return_pc);
    if (!ms.guard_fired && dispatch_depth > recursion_limit()) {
        // Set, with the fast limit raised, before the halt, so dispatches made while halting do
        // not fire the guard again.
        ms.guard_fired = true;
        update_fast_depth_limit();
        crash_fatal_halt(
            "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + dirty_block cycle "
            "for the recursing PC)");
    }
    note_entry(ctx, pc);
    return miss_chain(ctx, pc, return_pc, false);
}

}  // namespace

// The common miss, a valid compiled entry with nothing traced or hooked,
// runs here without the chain's frame; everything else takes the checked
// path, which makes the same steps in the same order.
extern "C" int cpu_dispatch_miss(CpuContext* ctx, u32 pc, u32 return_pc) {
    // A single OR keeps this to one branch. An installed test hook needs no test here, because it
    // holds the fast limit at INT_MIN.
    if (service_trace_on | (dispatch_depth > ms.fast_depth_limit))
        return miss_checked(ctx, pc, return_pc);
    note_entry(ctx, pc);
    if (pc == EXCEPTION_SENTINEL || in_window(pc)) return miss_chain(ctx, pc, return_pc, false);
    const GuestEntry* e = game_module_valid_entry_inline(pc);
    // Passing true spares the chain a second lookup of the same entry.
    if (!e) return miss_chain(ctx, pc, return_pc, true);
    const auto [saved_active, saved_phase] = enter_miss();
    return run_compiled(ctx, e, pc, saved_active, saved_phase);
}

void dispatch_quick_gate_refresh() { ms.quick_gate = !game_entry_reached() || ms.window_end != 0 ? 1u : 0u; }

// The quick game dispatch: once the game's entry is reached, an address in
// the game's image (not the exception sentinel) whose entry the verdicts
// hold valid, with nothing traced or hooked, within the depth limit and
// outside a run window, is the miss's common case. The steps are those
// cpu_dispatch_miss makes for it; 0 when nothing ran.
extern "C" int cpu_dispatch_game(CpuContext* ctx, u32 pc) {
    const GuestEntry* e = game_module_kept_quick_entry_inline(pc);
    if (!e) return 0;
    // The gate is a cheap first filter that may be set for a pc that still qualifies, so the exact
    // conditions are tested behind it: with a window open elsewhere, this pc is still served.
    if (ms.quick_gate | service_trace_on | (dispatch_depth > ms.fast_depth_limit))
        if ((!game_entry_reached()) | service_trace_on | (dispatch_depth > ms.fast_depth_limit) | in_window(pc))
            return 0;
    if (pc == title_profile.fixed_entry_a || pc == title_profile.fixed_entry_b) dispatch_count_fixed_entry(pc);
    const auto [saved_active, saved_phase] = enter_miss();
    return run_compiled(ctx, e, pc, saved_active, saved_phase);
}

bool dispatch_in_run_window(u32 pc) { return in_window(pc); }

// Restores the latch that was there before, so a safe point made inside another keeps the outer
// resume address. The context's pc may have changed on return, which callers have to check.
void dispatch_safe_point(CpuContext* ctx, u32 reason, u32 hint) {
    const u32 saved_reason = cpu_resume_reason(), saved_latch = cpu_resume_latch();
    cpu_set_resume_latch(hint, reason);
    cpu_safe_point(ctx);
    cpu_set_resume_latch(saved_latch, saved_reason);
}

// Returns 1 when the caller must not continue at pc, because a bail is pending or the safe point
// led elsewhere. On 0 the context holds pc again, in the segment form that was passed in.
int dispatch_resume_check(CpuContext* ctx, u32 pc, u32 reason) {
    interp_mark_step_count();
    if (!cpu_safe_point_done(pc)) dispatch_safe_point(ctx, reason, pc);
    if (bail_pending) return 1;
    if (ctx->pc == 0 && pc != 0) ctx->pc = pc;
    if ((ctx->pc ^ pc) & 0x1FFFFFFFu) return 1;
    ctx->pc = pc;
    return 0;
}

// Runs guest code from start until the pc equals stop. Code inside the window goes through the
// dispatch miss, and calls out of it through the BIOS backend. Returns 1 on arrival; on 0 the
// reason can be read with cpu_run_guest_call_result.
int cpu_run_guest_call(CpuContext* ctx, u32 start, u32 stop, u64 budget) {
    // Windows do not nest. Both ends must be word-aligned and share their top three bits, with
    // start physically below stop: 0x80010000 to 0x80010040 passes, while a stop of 0xA0010040
    // fails.
    if (!ctx || ms.window_end != 0 || (start ^ stop) > 0x1FFFFFFFu || (start & 3u) || (stop & 3u) ||
        (start & 0x1FFFFFFFu) >= (stop & 0x1FFFFFFFu)) {
        ms.last_failure = RunGuestCallResult{RUN_GUEST_BAD_ARGS, start, start, stop, 0, 0, 0};
        return 0;
    }
    const u64 first = interp_counters.instructions;
    ms.window_start = start & 0x1FFFFFFFu;
    ms.window_end = stop & 0x1FFFFFFFu;
    dispatch_quick_gate_refresh();
    ctx->pc = start;
    RunGuestCallResult r{0, 0, start, stop, 0, 0, 0};
    for (;;) {
        const u32 pc = ctx->pc, ra = ctx->gpr[kRegRa];
        if (pc == stop) break;
        if (pc == 0 || bail_pending) {
            r.reason = pc == 0 ? RUN_GUEST_PC_ZERO : RUN_GUEST_BAIL;
            r.pc = pc;
            r.ra = ra;
            break;
        }
        if (in_window(pc)) {
            // Checked only between misses, so a single long miss can run past the budget before
            // the loop stops.
            if (interp_counters.instructions - first > budget) {
                r.reason = RUN_GUEST_BUDGET;
            } else if (!cpu_dispatch_miss(ctx, pc, stop)) {
                r.reason = RUN_GUEST_UNRESOLVED;
            } else {
                continue;
            }
            r.pc = pc;
            r.ra = ra;
            break;
        }
        // Outside the window only a call made from inside it is followed. The return address lies
        // past the delay slot, so the word at ra - 8 must be a JAL (opcode 3) or a JALR (opcode 0,
        // function 9).
        const u32 call_word = in_window(ra - 8) ? interp_fetch(ra - 8) : 0;
        const bool jal = (call_word >> 26) == 3 || ((call_word >> 26) == 0 && (call_word & 63u) == 9);
        if (!in_window(ra - 8) || !(ra == stop || in_window(ra)) || !jal) {
            r = RunGuestCallResult{RUN_GUEST_LEFT_WINDOW, pc, start, stop, ra, 0, 0};
            break;
        }
        // Cleared so that the result can be read afterwards: a pc of 0 or ra counts as returned,
        // anything else as control gone astray.
        ctx->pc = 0;
        bios_backend_call(ctx, pc, ra);
        if (bail_pending) {
            r = RunGuestCallResult{RUN_GUEST_BAIL, pc, start, stop, ra, 0, 0};
            break;
        }
        if (ctx->pc != 0 && ctx->pc != ra) {
            r = RunGuestCallResult{RUN_GUEST_NO_RETURN, pc, start, stop, ra, ctx->pc, 0};
            break;
        }
        ctx->pc = ra;
    }
    // Each way out of the loop comes through here, so the window is closed on failure too and
    // later calls are accepted.
    ms.window_start = ms.window_end = 0;
    dispatch_quick_gate_refresh();
    interp_flush_load_delay(ctx);
    if (r.reason == 0) return 1;
    r.start_pc = start;
    r.stop_pc = stop;
    r.instructions = interp_counters.instructions - first;
    ms.last_failure = r;
    return 0;
}

void cpu_run_guest_call_result(RunGuestCallResult* out) {
    if (out) *out = ms.last_failure;
}

void cpu_run_window(u32* start, u32* end) {
    if (start) *start = ms.window_start;
    if (end) *end = ms.window_end;
}

// Stores the bounds as given, and in_window compares them with physical addresses, so callers pass
// physical ones; 0 and 0 close the window.
void cpu_set_run_window(u32 start, u32 end) {
    ms.window_start = start;
    ms.window_end = end;
    dispatch_quick_gate_refresh();
}

int cpu_interp_active() { return ms.interp_active; }
void cpu_set_interp_active(int active) { ms.interp_active = active; }

const DispatchMissStats& dispatch_miss_stats() { return ms.stats; }

const DispatchMissEntry* dispatch_miss_entry(u32 pc) { return find_entry(pc, false); }

// Lets a caller walk the table by slot; empty slots and indices past the end give null.
const DispatchMissEntry* dispatch_miss_slot(u32 index) {
    if (!g_entries || index >= kEntrySlots) return nullptr;
    const DispatchMissEntry& e = g_entries[index];
    return e.address != 0 ? &e : nullptr;
}

DispatchMissAbort dispatch_miss_last_abort() {
    const MidBlockAbort& a = ms.abort;
    return {a.entry_pc, a.ra, a.sp, a.instructions, a.abort_pc, a.abort_word, a.message, a.count};
}

DispatchFirstNull dispatch_miss_first_null() {
    return {ms.first_null.pc, ms.first_null.ra, ms.first_null.in_exception, ms.first_null.resume_latch};
}

void cpu_dispatch_miss_set_test_hook(DispatchMissTestHook hook) {
    ms.test_hook = hook;
    update_fast_depth_limit();
}

void dispatch_miss_reset() {
    // The limit goes back to unread, so the next checked miss without a test hook takes it from
    // the environment again.
    ms = MissState{};
    g_entries.reset();
    // Has to follow the reset above, since the gate is worked out from the window it clears.
    dispatch_quick_gate_refresh();
}
