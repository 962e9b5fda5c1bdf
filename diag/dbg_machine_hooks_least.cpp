// Least form of the diagnostics rings: the hooks record nothing. The
// diagnostics work replaces this file; the I/O trace hooks stay empty.
#include "diag/dbg_machine_hooks.h"

int dbg_read_watch = 0;

namespace {
CpuContext* g_ctx = nullptr;
}

void dbg_record_read(u32, u32) {}
void dbg_parity_note_write(u32, u32, u32) {}
int dbg_card_write_check(u32, u32, u8) { return 0; }
void dbg_mmio_trace_read(u32, u32, u8) {}
void dbg_mmio_trace_write(u32, u32, u8) {}
void dbg_devtrace_record(u32, u32) {}
void dbg_attach_cpu_context(CpuContext* ctx) { g_ctx = ctx; }
CpuContext* dbg_cpu_context() { return g_ctx; }
