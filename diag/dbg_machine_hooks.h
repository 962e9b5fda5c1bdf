// The diagnostics hooks that the memory bus, the I/O dispatch and the
// interrupt controller call; each only records.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// Read watch: while nonzero, word reads of main RAM go to dbg_record_read.
extern int dbg_read_watch;
void dbg_record_read(u32 physical_address, u32 value);

void dbg_parity_note_write(u32 address, u32 width, u32 pc);
int dbg_card_write_check(u32 address, u32 value, u8 width);
void dbg_mmio_trace_read(u32 address, u32 value, u8 width);
void dbg_mmio_trace_write(u32 address, u32 value, u8 width);
void dbg_devtrace_record(u32 source, u32 detail);

// The CPU context published at start (null before).
void dbg_attach_cpu_context(CpuContext* ctx);
CpuContext* dbg_cpu_context();
