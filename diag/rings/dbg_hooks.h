// Hooks of the diagnostics subsystem that the machine and the devices call.
// Until the debug server and its rings exist these record nothing.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

#include <atomic>

// Debug server: the pump runs a posted request (nothing when none is posted
// or the server was never started). Its callers sit on hot paths, so the
// test for work is inline: two loads while nothing waits.
extern std::atomic<int> dbg_pump_pending;      // requests of diag/server/dbg_pump.h not yet taken
extern std::atomic<int> dbg_server_slot_state;  // DbgRequestState of the server's request slot
void dbg_server_pump_work();
inline void dbg_server_pump() {
    if (dbg_pump_pending.load(std::memory_order_acquire) != 0 ||
        dbg_server_slot_state.load(std::memory_order_acquire) == 1 /* DBG_REQ_POSTED */)
        dbg_server_pump_work();
}
// Stores the CPU context the diagnostics read and starts the guest
// cycle-profile sampler; returns its period.
int dbg_attach_cpu_context(CpuContext* ctx);
CpuContext* dbg_cpu_context();

// Event ring, device trace and GPU timeline.
void dbg_event_ring_record(u16 kind, u8 aux, u32 detail);
void dbg_event_ring_note(u16 kind, u8 aux);
void dbg_devtrace_record(u32 source, u32 detail);
void dbg_gpu_timeline_record(u8 op, u32 a, u32 b);

// Memory watches and traces. dbg_read_watch is set while the read recorder
// is armed with a range; the load paths test it before dbg_record_read.
extern int dbg_read_watch;
void dbg_record_read(u32 physical_address, u32 value);
// The store path's two hooks; the bus tests their armed flags first.
extern int dbg_parity_store_armed;
void dbg_parity_note_write(u32 address, u32 width, u32 pc);
extern int dbg_card_write_armed;
int dbg_card_write_check(u32 address, u32 value, u8 width);
void dbg_mmio_trace_read(u32 address, u32 value, u8 width);
void dbg_mmio_trace_write(u32 address, u32 value, u8 width);
// Every SIO0 register write (size 4).
void dbg_sio_write_note(u32 address, u32 value, u8 size);

// Memory-card traces.
void dbg_card_write_arm(u8 byte, u16 card_state, u8 data_index, u8 slot);
void dbg_card_read_summary_add(u8 slot, u8 command, u16 sector, u8 checksum, u8 data_index,
                               const u8* buffer);
