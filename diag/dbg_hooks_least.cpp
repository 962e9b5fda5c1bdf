// Least form of the diagnostics hooks: nothing is recorded. The diagnostics
// subsystem replaces this file.
#include "diag/dbg_hooks.h"

#include "diag/dbg_pump.h"

int dbg_read_watch = 0;

namespace {
CpuContext* g_ctx = nullptr;
}

// No debug server in this system; requests of other threads are still served.
void dbg_server_pump() { dbg_pump_serve(); }
void dbg_attach_cpu_context(CpuContext* ctx) { g_ctx = ctx; }
CpuContext* dbg_cpu_context() { return g_ctx; }

void dbg_event_ring_record(u16, u8, u32) {}
void dbg_event_ring_note(u16, u8) {}
void dbg_devtrace_record(u32, u32) {}
void dbg_gpu_timeline_record(u8, u32, u32) {}

void dbg_record_read(u32, u32) {}
void dbg_parity_note_write(u32, u32, u32) {}
int dbg_card_write_check(u32, u32, u8) { return 0; }
void dbg_mmio_trace_read(u32, u32, u8) {}
void dbg_mmio_trace_write(u32, u32, u8) {}
void dbg_sio_write_note(u32, u32, u8) {}

void dbg_card_write_arm(u8, u16, u8, u8) {}
void dbg_card_read_summary_add(u8, u8, u16, u8, u8, const u8*) {}
