// Lockstep verification: a trace of the memory operations of a compiled run,
// replayed by the interpreter from the same starting state, so that the first
// difference between the two executions shows up as a diverging access,
// register or pc. The memory bus feeds the trace (recording) and answers the
// interpreter from it (replaying); the fallback chain arms a function
// verification around each compiled game dispatch while the function window
// covers the current frame. Emulation thread only: the reports are read there
// (other threads go through the diagnostics' request pump).
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

#include <cstddef>

// Nonzero while a lockstep replay runs: the interpreter charges nothing and the
// clock moves only under an override.
extern int lockstep_active;
// Nonzero while a replay's interpreted code is charged as outside a replay
// (the shadow runs' native pass, whose guest calls the interpreter runs).
extern int lockstep_replay_charges;
// The trace state the memory bus sees: 0 idle, 1 recording, 2 replaying.
// Read only; lockstep_set_trace_mode changes it.
extern int lockstep_trace_mode;
// The physical address from which a compiled load leaves its inline RAM read
// for the timed bus path: the end of RAM while no trace runs, 0 while one
// records or replays, so that the fast path tests one cell.
extern u32 compiled_fast_load_limit;
// Sets the trace state and the compiled loads' limit with it.
void lockstep_set_trace_mode(int mode);
// Nonzero while the memory bus must see every guest access: the trace state
// in its low bits, MEM_HOOK_DATASHARD while a data-shard capture records. The
// bus accessors and the RAM fast paths test this one cell.
extern int mem_hook_mode;
constexpr int MEM_HOOK_DATASHARD = 4;
// Recomputes the cell and the compiled loads' limit from the trace state and
// the data-shard capture.
void mem_hooks_refresh();
// Raised around work whose guest reads must not be recorded.
extern int lockstep_suppress;
// Last frame of the function window; 0 while function verification is off.
extern u32 lockstep_func_window_last;

constexpr u32 LOCKSTEP_TRACE_CAPACITY = 65536;
constexpr u32 LOCKSTEP_REPORT_TRACE = 48;
constexpr u32 LOCKSTEP_STEP_CAP = 250000;

// One traced access.
struct LockstepOp {
    u8 kind;  // 0 read, 1 write
    u8 size;  // 1, 2 or 4
    u32 address;
    u32 value;
};

// Mismatch kinds of a replay.
enum : u32 {
    LOCKSTEP_MISMATCH_NONE = 0,
    LOCKSTEP_MISMATCH_READ_ADDR = 1,
    LOCKSTEP_MISMATCH_WRITE_ADDR = 2,
    LOCKSTEP_MISMATCH_WRITE_VALUE = 3,
};

// --- the trace -----------------------------------------------------------------
// 1 when recording started (refused while anything else is active).
int lockstep_record_begin();
// Back to idle; 1 when the trace is usable (no overflow, no cache-isolated
// write). Null out-pointers are skipped.
int lockstep_record_end(u32* ops, int* irq_taint);
int lockstep_replay_begin();
// Back to idle; 1 when every recorded operation was replayed in order and equal.
int lockstep_replay_end(u32* replayed, u32* kind, u32* pc, u32* address, u32* expected, u32* actual);
// Back to idle from anywhere.
void lockstep_abort();

// The memory bus: the value a read must give; a write to compare or log.
u32 lockstep_read_hook(u32 address, u32 width, u32 value);
void lockstep_write_hook(u32 address, u32 width, u32 value);
// Interrupt delivery and cache-isolated stores taint a recording.
void lockstep_note_interrupt();
void lockstep_note_cache_write();
void lockstep_suppress_enter();
void lockstep_suppress_leave();
// The pc the replaying interpreter is executing (mismatch records carry it).
void lockstep_publish_pc(u32 pc);

// --- verification windows --------------------------------------------------------
void lockstep_set_window(u32 first, u32 last);
void lockstep_set_block_filter(u32 filter);
// last = 0 switches function verification off.
void lockstep_func_set_window(u32 first, u32 last);
void lockstep_func_set_filter(u32 filter);

// Re-runs the armed run's entry snapshot in the interpreter against the trace
// and compares the end state with ctx (the compiled run's); records the first
// finding. 1 when the two agree.
int lockstep_verify_block(CpuContext* ctx, u32 frame, u32 entry_pc);

// Around a compiled game dispatch started by the fallback chain.
void lockstep_function_arm_slow(CpuContext* ctx, u32 pc);
void lockstep_function_finish_slow(CpuContext* ctx, u32 pc, int ran);
inline void lockstep_function_arm(CpuContext* ctx, u32 pc) {
    if (__builtin_expect(lockstep_func_window_last != 0, 0)) lockstep_function_arm_slow(ctx, pc);
}
inline void lockstep_function_finish(CpuContext* ctx, u32 pc, int ran) {
    if (__builtin_expect(lockstep_func_window_last != 0, 0)) lockstep_function_finish_slow(ctx, pc, ran);
}
// The run loop's escape point jumped over an armed run: it is abandoned.
void lockstep_note_escape();

// --- reports -------------------------------------------------------------------------
// The function verification's counters, in report order.
struct LockstepFuncCounters {
    u64 segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
};
// The first finding of the function verification (kind 0: none yet).
struct LockstepFinding {
    u32 kind;  // 0-11: none gpr hi lo pc write-val read-addr write-addr trace-exhausted trace-leftover path-cap unsupported
    u32 frame, entry, pc, addr, interp_value, compiled_value;
    int reg = -1;  // -1 when no register
    u32 trace_ops, replay_ops, steps;
    int div_idx = -1;  // the trace index of the divergence, -1 when none
    u32 trace_count;
    LockstepOp trace[LOCKSTEP_REPORT_TRACE];
};
LockstepFuncCounters lockstep_func_counters();
const LockstepFinding& lockstep_func_finding();
// One JSON object each into buffer (NUL-terminated, cut to length); the
// characters written.
size_t lockstep_report_json(char* buffer, size_t length);
size_t lockstep_func_report_json(char* buffer, size_t length);
// "R4:80012340=00000001"
void lockstep_format_op(const LockstepOp& op, char out[24]);

// Everything back to power-on (tests).
void lockstep_reset();

// A precise slice is running (see precise_slice.h).
extern int precise_slice_running;
