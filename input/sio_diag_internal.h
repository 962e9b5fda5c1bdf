// The SIO diagnostics' recorders, called by the port (sio_port.cpp) and the
// memory card (memcard_protocol.cpp). Private to input/.
#pragma once

#include "input/sio_diag.h"

#include "kelvane/types.h"

// Counters the port and the card bump with plain stores.
struct SioDiagCounters {
    u32 mc_probes, mc_last_caller, mc_acks, mc_cmds, mc_reads, mc_read_done;
    u32 mc_aborts, mc_abort_state;
    u16 mc_abort_ctrl;
    u32 mc_max_state;
    u32 tx_writes, tx_gated;
    u16 last_ctrl_on_tx;
    u64 tx_writes_buffered, tx_writes_dropped_busy, tx_buffer_promoted, tx_buffer_promoted_during_card;
    u64 pad_byte_processed_in_card_data;
    u64 bytes_completed, engine_interrupts, advance_calls, advance_active_calls;
};
extern SioDiagCounters g_sio_diag;

// A data write of `byte`, before the transmit-enable test: counts it and
// feeds the handoff log.
void sio_diag_data_write(u8 byte);
// Counts a dropped unfinished card transfer; `ctrl` is the control value then.
void sio_diag_card_abort(u16 ctrl);
// A 0x81 probe arrived as the first byte of a selection.
void sio_diag_probe();
// Opens a transaction record unless one is open.
void sio_diag_txn_open();
// Closes the open transaction record, if any.
void sio_diag_txn_close(SioTxnEndReason reason, s32 terminal_state);
bool sio_diag_txn_is_open();
// Forgets the open transaction record without closing it (port reset).
void sio_diag_txn_discard();
// The card handled `tx`, going from state `pre`; `acked_probe` when it
// acknowledged a probe.
void sio_diag_card_byte(u8 tx, s32 pre, bool acked_probe);
// After every exchange: the byte-trace record.
void sio_diag_byte(u8 tx, s32 card_pre, s32 device_pre, bool aborted);
// A port interrupt, with the interrupt status around its raise.
void sio_diag_irq(u32 stat_before, u32 stat_after);
// The engine's acknowledge interrupt for a card byte.
void sio_diag_card_ack();
// One byte of the synchronous controller path.
void sio_diag_sync_byte(u16 stat_before, bool armed);
