// The diagnostics hooks that the machine core and devices call on the
// emulation thread; each only records.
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

// Emulation-thread side of the debug server: runs one pending request.
// Returns at once while the server is not running.
void dbg_server_pump();
// Appends one record to the guest event ring.
void dbg_event_ring_record(u16 kind, u8 aux, u32 detail);
// Arms the tracking of the guest's next write of a card byte.
void dbg_card_write_arm(u8 byte, u16 card_state, u8 data_index, u8 slot);
// Stores a summary of a finished memory-card read (the first 32 only).
void dbg_card_read_summary_add(u8 slot, u8 command, u16 sector, u8 checksum, u8 data_index,
                               const u8* buffer);
