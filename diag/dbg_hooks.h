// Debug-server and trace hooks that devices call on the emulation thread.
#pragma once

#include "kelvane/types.h"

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
