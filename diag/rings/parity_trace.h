// The parity trace and the device-event trace: two always-compiled traces for
// hunting divergences in guest thread handling and device timing. The parity
// trace records every guest thread transition with the current thread control
// block, two words of a chosen block and six watched guest words with the
// last store to each, and freezes itself when its trigger target is reached.
// The device-event trace records every interrupt a device raises. The
// recording hooks are in diag/rings/dbg_interp.h and diag/rings/dbg_hooks.h; the set-up is
// the shell's. Emulation thread only.
#pragma once

#include "diag/rings/dbg_interp.h"
#include "kelvane/types.h"

inline constexpr u32 DBG_PARITY_RING = 131072;
inline constexpr u32 DBG_DEVTRACE_RING = 1048576;


struct ParityRecord {
    u64 seq;
    u32 frame, kind;
    u64 cycle;
    u32 cur_tcb, pc, ra, sp, epc, state, target;
    u32 w[DBG_PARITY_WATCH_MAX];
    u32 wwpc[DBG_PARITY_WATCH_MAX];
    u64 wwcy[DBG_PARITY_WATCH_MAX];
    u32 wwf[DBG_PARITY_WATCH_MAX];
    u32 wwt[DBG_PARITY_WATCH_MAX];
};
static_assert(sizeof(ParityRecord) == 200);

struct DeviceEventRecord {
    u64 seq, cycle;
    u32 frame, source, detail;
};

int dbg_parity_frozen();
u64 dbg_parity_total();
const char* dbg_parity_kind_name(u32 kind);  // "?" past 6
// Empties both rings, clears the frozen flag, the watch state and the last
// current thread control block; the configuration and the armed flag stay.
void dbg_parity_reset();
// The watch-hit recorder: a store of value at address (physical forms
// compared) by pc.
void dbg_parity_record_store(u32 address, u32 value, u32 pc);
// The newest n records (at most those held), oldest first; returns n.
u32 dbg_parity_copy(ParityRecord* out, u32 n);
u32 dbg_parity_store_copy(ParityRecord* out, u32 n);
u64 dbg_parity_store_total();

int dbg_devtrace_armed();
u64 dbg_devtrace_total();
void dbg_devtrace_reset();
const char* dbg_devtrace_source_name(u32 source);  // "?" past 10
u32 dbg_devtrace_copy(DeviceEventRecord* out, u32 n);
