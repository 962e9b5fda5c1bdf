// The recorders the core's diagnostic hooks fill: the PSX_RECORD_FRAME read
// recorder, the BIOS call ring, the dispatch watch (cycle watch and dirty
// catch), and the small accessors the reports and commands read.
#pragma once

#include "diag/rings/dispatch_tail.h"  // dbg_bioscall_record
#include "kelvane/abi.h"
#include "kelvane/types.h"

#include <cstdio>

class DumpWriter;

// --- read recorder ------------------------------------------------------------
inline constexpr u32 DBG_READ_RECORDS = 400000;
struct ReadRecord {
    u8 kind;  // 0 ramw, 1 spw, 2 mmiow, 3 mmior, 4 ramr
    u32 addr, val, pc, ra;
    u64 cyc;
};
static_assert(sizeof(ReadRecord) == 32);
const char* dbg_read_kind_name(u32 kind);  // "?" above 4
u32 dbg_read_record_count();
u32 dbg_read_record_overflow();
const ReadRecord& dbg_read_record_at(u32 index);

// --- BIOS call ring ---------------------------------------------------------------
inline constexpr u32 DBG_BIOSCALL_RING = 65536;
inline constexpr u32 DBG_BIOSCALL_DISTINCT = 2048;
struct BiosCallRingRecord {
    u64 seq;
    u32 table, index, func, a0, a1, a2, a3, ra, current_func, frame;
    u8 in_exc;
};
u64 dbg_bioscall_total();
// The calls the guest's main flow made (outside the exception handler); any
// thread may read it.
u64 dbg_bioscall_main_flow_total();
const BiosCallRingRecord& dbg_bioscall_at(u64 seq);
u32 dbg_bioscall_distinct();
// Distinct-table slot i: table, index and count (count 0: empty).
void dbg_bioscall_distinct_at(u32 slot, u32* table, u32* index, u64* count);

// --- dispatch watch -----------------------------------------------------------------
// The cycle watch and the dirty catch for a dispatch to target; 1 when the
// catch trips. Callers test dbg_dispatch_watch_armed first.
int dbg_dispatch_watch(u32 target, const CpuContext* ctx);

// --- accessors ------------------------------------------------------------------------
u32 dbg_guest_ra();
u32 dbg_guest_sp();
int dbg_set_fmv_quiet(int on);
int dbg_fmv_quiet();
// The host stack-depth profile (no data is kept); the characters written.
int dbg_stack_profile_json(char* buffer, int size);
// The freeze dump's ring arrays: their rings hold nothing, so each writes "[]".
void dbg_write_ring_json(DumpWriter& out, int max_count);

// Everything back to start (tests).
void dbg_recorders_reset();
