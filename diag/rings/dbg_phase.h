// The phase sampler: a thread that looks once a millisecond at the execution
// phase the CPU core publishes and counts it per wall-clock second, with two
// tables of the hottest native and compiled function addresses. The debug
// server starts it once per process; the profiling commands read it.
#pragma once

#include "kelvane/types.h"

#include <atomic>

inline constexpr int DBG_PHASE_SECONDS = 64;
inline constexpr u32 DBG_HOT_SLOTS = 4096;

// Counters of one wall-clock second (index second % 64).
struct PhaseSecondSlot {
    std::atomic<u64> second{~u64{0}};
    std::atomic<u32> samples{0}, interp{0}, native{0}, statik{0}, gpu{0}, exc{0};
};

struct DbgHotTable {
    std::atomic<u32> addr[DBG_HOT_SLOTS];
    std::atomic<u64> count[DBG_HOT_SLOTS];
    std::atomic<u64> drops;
};

struct DbgPhaseState {
    PhaseSecondSlot slots[DBG_PHASE_SECONDS];
    std::atomic<u64> total{0}, interp_total{0}, native_total{0}, static_total{0};
    DbgHotTable native;
    DbgHotTable statik;
};

// Written only by the sampler thread (and by tests that call the step).
DbgPhaseState& dbg_phase_state();

// Starts the thread "psx-dbg-phase" the first time; later calls do nothing.
void dbg_phase_sampler_start();
// One sample at host time now_ms: the thread's step.
void dbg_phase_sample(u64 now_ms);
// Counts address in a hot table: home slot (address / 4 * 2481) % 4096, up to
// 16 slots probed; a full run counts a drop; address 0 is ignored.
void dbg_hot_table_add(DbgHotTable& table, u32 address);
// Records the compiled function now running (compiled code stores the same
// cell, current_func, at every function entry).
void dbg_note_static_func(u32 address);
u32 dbg_static_func_addr();
