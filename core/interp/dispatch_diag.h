/* Dispatch diagnostics: segment-miss notes, the per-frame counters of the
 * title's fixed entry points, the mixed nesting depth, the cross-boundary
 * probe (xprobe) and the call/return watch over interpreted calls. Nothing
 * here changes guest behaviour but the probe's fatal trip. Emulation thread
 * only: the reports are read there (other threads go through the
 * diagnostics' request pump). */
#ifndef KELVANE_CORE_INTERP_DISPATCH_DIAG_H
#define KELVANE_CORE_INTERP_DISPATCH_DIAG_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A table hit whose code runs in another segment than the dispatched pc. */
void dispatch_note_segment_miss(u32 pc, u32 canonical, u32 ra, u32 sp, u32 frame, u32 kind);

#ifdef __cplusplus
}

#include <cstddef>

// --- fixed-entry counters ------------------------------------------------------
enum : u32 {
    FIXED_DISPATCH_A = 0,  // "dispatch_80046264": dispatch misses at the first entry
    FIXED_DISPATCH_B = 1,  // "dispatch_8001A954": dispatch misses at the second
    FIXED_REENTRY_B = 2,   // "reentry_interp_8001A954": mixed runs entered at the second
    FIXED_COUNTERS = 3,
};
constexpr u32 FIXED_HISTORY = 32;
struct FixedEntryRecord {
    u32 frame, count;
    u64 cycle;  // when the frame's count was closed
};
struct FixedEntryCounter {
    s32 frame = -1;
    u32 count = 0;
    FixedEntryRecord history[FIXED_HISTORY] = {};
    u64 written = 0;
    u32 max_per_frame = 0;
};
/* A dispatch miss at one of the title's fixed entries (by pc). */
void dispatch_count_fixed_entry(u32 pc);
/* A mixed run entered at the title's second fixed entry. */
void dispatch_count_mixed_entry();
const FixedEntryCounter& dispatch_fixed_counter(u32 which);
const char* dispatch_fixed_counter_name(u32 which);
size_t dispatch_counter_json(char* buffer, size_t length, const char* name, const FixedEntryCounter& counter);
size_t dispatch_counter_report(char* buffer, size_t length);

// --- segment forms ---------------------------------------------------------------
/* When lookup refuses pc, tries its other segment forms (physical, KSEG0,
 * KSEG1); the first accepted is noted as a game segment miss and returned. */
u32 dispatch_try_segments(u32 pc, int (*lookup)(u32), u32 ra, u32 sp, u32 frame);

// --- mixed nesting ----------------------------------------------------------------
/* Compiled game runs nested inside the fallback chain. */
extern int dispatch_mixed_depth;
inline void dispatch_mixed_enter() { ++dispatch_mixed_depth; }
inline void dispatch_mixed_leave() { --dispatch_mixed_depth; }

// --- cross-boundary probe ---------------------------------------------------------------
constexpr u32 XPROBE_WATCH_MAX = 32;
constexpr u32 XPROBE_DETAIL_RING = 16384;
constexpr u32 XPROBE_SUMMARY_RING = 512;
void xprobe_configure(int frame_trip, int stack_trip_kb, int warmup_frame);
/* Replaces the watch list (numbers with base prefixes, separated by blanks,
 * commas or semicolons; at most 32). */
void xprobe_set_watch(const char* text);
u32 xprobe_watch_count();
int xprobe_watch_at(u32 index, u32* address);
int xprobe_is_watched(u32 address);
/* A host call into guest code at target: phase 0 before, 1 after. */
void xprobe_on_crossing(CpuContext* ctx, u32 target, u32 return_pc, int phase);
int xprobe_tripped();
size_t xprobe_report_json(char* buffer, size_t length);

// --- call/return watch --------------------------------------------------------------------
constexpr u32 CALLRET_RING = 64;
struct CallRetRecord {
    u64 cycle;
    u32 frame, call_pc, target, sp, ra, s0, s3;
    u32 outcome;  // 0 while open
    u32 end_pc, end_ra, end_sp, end_s0, end_s3, end_v0;
    u32 bail, rfe_pending, exit_kind, in_exception;
    u64 compiled_hits, hand_backs, interrupt_checks;  // at the call, then the differences
    u32 last_dispatch;
};
/* Outcome codes of a watched call. */
enum : u32 {
    CALLRET_NOT_NESTED = 1,
    CALLRET_MIXED_BAIL = 2, CALLRET_MIXED_ELSEWHERE = 3, CALLRET_MIXED_UNWOUND = 4, CALLRET_MIXED_RETURNED = 5,
    CALLRET_NATIVE_BAIL = 7, CALLRET_NATIVE_ELSEWHERE = 8, CALLRET_NATIVE_UNWOUND = 9, CALLRET_NATIVE_RETURNED = 10,
    CALLRET_BACKEND_BAIL = 11, CALLRET_BACKEND_ELSEWHERE = 12, CALLRET_BACKEND_COMPLETED = 13,
    CALLRET_IN_PLACE = 14,
    CALLRET_REDIRECTED = 256,
};
/* The watch range [low, high); empty when low >= high. */
void dbg_callret_set_range(u32 low, u32 high);
extern u32 dbg_callret_low, dbg_callret_high;
inline bool dbg_callret_watch_active() { return dbg_callret_low < dbg_callret_high; }
/* An interpreted JALR at pc: opens a record when pc is in the range (true). */
bool dispatch_call_watch_open(CpuContext* ctx, u32 pc, u32 target);
/* Completes the record opened last. */
void dispatch_call_watch_close(CpuContext* ctx, u32 outcome);
u64 dispatch_call_watch_count();
/* The record count back to 0 (the ring's records stay until overwritten). */
void dispatch_call_watch_clear();
/* A copy of record index mod 64. */
CallRetRecord dispatch_call_watch_entry(u64 index);

// --- range lists --------------------------------------------------------------------------------
/* "low,high; low,high": pairs of numbers with base prefixes, each taken as its
 * low 29 bits; the count, -1 for a syntax error, -2 for more pairs than
 * capacity. */
int cpu_parse_range_list(const char* text, u32 (*pairs)[2], int capacity);

/* Counters, probe and watch back to power-on (tests). */
void dispatch_diag_reset();
#endif

#endif
