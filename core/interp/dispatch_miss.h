/* The dispatch miss: the fallback for a guest pc without usable compiled
 * BIOS code, host-initiated runs of guest code, and the function-entry note
 * of every dispatcher pass. */
#ifndef KELVANE_CORE_INTERP_DISPATCH_MISS_H
#define KELVANE_CORE_INTERP_DISPATCH_MISS_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs pc by the game module, a native overlay or the interpreter; 0 when
 * nothing took it. */
int cpu_dispatch_miss(CpuContext* ctx, u32 pc, u32 return_pc);
/* cpu_dispatch_miss's common case, a game address with a valid compiled
 * entry after the game's entry, for a pc the BIOS table has no row for:
 * runs it and gives 1, or gives 0 having done nothing. */
int cpu_dispatch_game(CpuContext* ctx, u32 pc);
/* The per-dispatch hook of the BIOS dispatcher, and its form for a BIOS
 * module's dispatcher. */
void dispatch_on_enter(CpuContext* ctx, u32 pc);
void dispatch_on_enter_module(CpuContext* ctx, u32 pc);
/* The dispatcher's view of the game-entry state. */
int dispatch_game_entry_reached(void);

#ifdef __cplusplus
}

/* The last failure of cpu_run_guest_call. */
struct RunGuestCallResult {
    u32 reason;
    u32 pc;
    u32 start_pc;
    u32 stop_pc;
    u32 ra;
    u32 final_pc;
    u64 instructions;
};

enum : u32 {
    RUN_GUEST_PC_ZERO = 1,
    RUN_GUEST_LEFT_WINDOW = 2,
    RUN_GUEST_BAIL = 3,
    RUN_GUEST_BUDGET = 4,
    RUN_GUEST_UNRESOLVED = 5,
    RUN_GUEST_BAD_ARGS = 6,
    RUN_GUEST_NO_RETURN = 7,
};

/* Runs guest code from start until control reaches stop, interpreting at most
 * budget instructions inside [start, stop); 1 on success. */
int cpu_run_guest_call(CpuContext* ctx, u32 start, u32 stop, u64 budget);
void cpu_run_guest_call_result(RunGuestCallResult* out);
void cpu_run_window(u32* start, u32* end);
void cpu_set_run_window(u32 start, u32 end);
int cpu_interp_active();
/* An exception delivery clears the flag for the handler and puts it back. */
void cpu_set_interp_active(int active);

/* Shared with the interpreter: the pc lies inside the run window, and the
 * resume check before control goes back to compiled code (1: the safe point
 * redirected the guest). */
bool dispatch_in_run_window(u32 pc);
/* The quick game dispatch's gate follows the game entry's flag and the run
 * window: every writer of either calls this. */
void dispatch_quick_gate_refresh();
int dispatch_resume_check(CpuContext* ctx, u32 pc, u32 reason);
/* A safe point with a resume reason and hint; both are restored afterwards. */
void dispatch_safe_point(CpuContext* ctx, u32 reason, u32 hint);

/* Diagnostics of the fallback chain. */
struct DispatchMissStats {
    u64 interpreted_entries;
    u64 hand_backs;
    u64 nested_hand_overs;
    u64 guard_yields;
    u64 forced_safe_points;
    u64 max_between_safe_points;
    u64 sentinel_arrivals;
    u64 sentinel_outside_delivery;
    u64 null_ends;
    u64 mid_block_aborts;
};
const DispatchMissStats& dispatch_miss_stats();
/* One record of the miss-entry table; null when pc was never recorded. */
struct DispatchMissEntry {
    u32 address;
    u64 misses;
    u64 instructions;
    u64 distinct_entries;
    u32 scan_generation;
    u8 scan_flag;
    u32 last_ra;
};
const DispatchMissEntry* dispatch_miss_entry(u32 pc);

/* The miss-entry table by slot (262144 slots; null for an empty slot or
 * before the table exists), for listings. */
constexpr u32 DISPATCH_MISS_SLOTS = 262144;
const DispatchMissEntry* dispatch_miss_slot(u32 index);
/* The last unsupported-instruction abort inside a block (count 0: none). */
struct DispatchMissAbort {
    u32 entry_pc, ra, sp, instructions, abort_pc, abort_word;
    const char* message;  // may be null
    u64 count;
};
DispatchMissAbort dispatch_miss_last_abort();
/* The first run that ended with a guest pc of 0 (valid once null_ends > 0). */
struct DispatchFirstNull {
    u32 pc, ra, in_exception, resume_latch;
};
DispatchFirstNull dispatch_miss_first_null();

/* Tests of the BIOS dispatcher answer the miss themselves; null: the real
 * fallback chain. */
using DispatchMissTestHook = int (*)(CpuContext* ctx, u32 pc, u32 return_pc);
void cpu_dispatch_miss_set_test_hook(DispatchMissTestHook hook);
/* Everything back to power-on (tests). */
void dispatch_miss_reset();
#endif

#endif
