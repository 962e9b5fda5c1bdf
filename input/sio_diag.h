// SIO diagnostics: what the port recorded, always, so a stuck controller poll
// or a failed memory-card access can be examined afterwards. Counters of card
// traffic, a trace of every exchanged byte and of every port interrupt, a log
// of memory-card transactions, a small log of the moments around a card read
// ("handoff"), statistics of the synchronous controller path and the byte
// engine's state. Counters start at zero and are never reset; the rings are
// fixed-size static storage, written with plain stores on the emulation
// thread, and never cleared. The getters serve the diagnostics on the same
// thread.
#pragma once

#include "kelvane/types.h"

inline constexpr u32 SIO_BYTE_TRACE_CAPACITY = 1u << 20;
inline constexpr u32 SIO_IRQ_TRACE_CAPACITY = 1u << 20;
inline constexpr u32 SIO_CARD_TXN_CAPACITY = 1u << 16;
inline constexpr u32 SIO_CARD_HANDOFF_CAPACITY = 256;
inline constexpr u32 SIO_CARD_TXN_KEPT_BYTES = 256;

// One exchanged byte.
struct SioByteTraceRecord {
    u32 seq;  // byte-trace count before this byte
    u8 tx, rx;
    u8 mc_pre, mc_post;    // card state before and after
    u8 dev_pre, dev_post;  // the port's device before and after (0 none, 1 pad, 2 card)
    u16 ctrl;
    u32 func;    // the current guest function
    u8 abort;    // an abort was counted during this byte
    u8 irq_cd;   // the access-counted acknowledge countdown, at most 255
    u8 in_exc;   // a guest exception was being delivered
    u8 ctr;      // the guest byte at 0x7514
    u32 sr;      // the guest status register
    u8 slot0, slot1;  // low bytes of the two slot contexts' card states
};

// Sources of an interrupt record.
inline constexpr u8 SIO_ACK_SOURCE_CARD = 1;
inline constexpr u8 SIO_ACK_SOURCE_PAD = 2;

// One port interrupt.
struct SioIrqTraceRecord {
    u32 seq;
    u32 byte_seq;  // byte-trace count noted at the acknowledged byte
    u32 i_stat_before, i_stat_after;
    u32 mc_state;  // card state at that byte
    u32 active_device;
    u32 ctrl;
    u32 func;
    u32 counter_7514;
    u8 src;  // SIO_ACK_SOURCE_*
    u8 slot;
    u8 delay;  // 170
};

// Why a card transaction record was closed.
enum SioTxnEndReason : u8 {
    SIO_TXN_OPEN = 0,
    SIO_TXN_SUCCESS = 1,
    SIO_TXN_ABORT_RESELECT = 2,
    SIO_TXN_ABORT_RESET = 3,
    SIO_TXN_ABORT_SLOT = 4,
    SIO_TXN_ABORT_BAD_CMD = 5,
    SIO_TXN_ABORT_OTHER = 6,
};
// "open", "success", "abort_reselect", ...
const char* sio_txn_end_reason_name(u32 reason);

// One memory-card transaction: from its 0x81 probe to its end.
struct SioCardTxnRecord {
    u32 txn_seq;
    u32 start_byte_seq, end_byte_seq;
    u32 start_func, end_func;
    u8 slot;
    u8 cmd;
    u16 sector;  // 0xFFFF until known
    u16 acks;
    u8 terminal_state;
    u8 end_reason;  // SioTxnEndReason
    u16 bytes;      // bytes handled; the first 256 are kept
    u8 tx[SIO_CARD_TXN_KEPT_BYTES];
    u8 rx[SIO_CARD_TXN_KEPT_BYTES];
};

enum SioHandoffKind : u8 {
    SIO_HANDOFF_PROBE_ABORT = 1,
    SIO_HANDOFF_B7_SET = 2,
    SIO_HANDOFF_B7_CLEAR = 3,
    SIO_HANDOFF_TX = 4,
    SIO_HANDOFF_CARD_ACK = 5,
};
// "probe_abort", "b7_set", ...
const char* sio_handoff_kind_name(u32 kind);

struct SioCardHandoffRecord {
    u8 kind;  // SioHandoffKind
    u8 byte;
    u16 imask;  // interrupt mask & 0x7FF
    u32 pc;     // the last store's guest pc
    u32 func;
    u32 ctrl;
    u32 stat;
    u32 card_state;
    u64 cyc;
};

// Statistics of the synchronous controller path for one device.
struct SioArmAuditBlock {
    u32 tx_total, armed, no_ack, no_ackirqen, ctrl_last, stat_pre_last, stat_post_last;
};
struct SioArmAuditInfo {
    SioArmAuditBlock card, pad, none;
};

// The byte engine's state and counters, in the order of the "pace_state"
// report.
struct SioBurstStats {
    u64 model;    // 1 "cycle_paced"
    u64 quantum;  // 64
    u64 shift_active, shift_remaining, tx_buffered, ack_active, ack_remaining, bus_owner, bus_byte_index;
    u64 tx_writes_buffered, tx_writes_dropped_busy, tx_writes_dropped_cross_device;
    u64 tx_buffer_promoted, tx_buffer_promoted_during_card, pad_byte_processed_in_card_data;
    u64 cross_device_pad_during_card;
};

// A burst-loop statistics record; the port keeps none, so the report shows zeros.
struct SioBurstLoopStats {
    u64 value[10];
};

// Rings: the base, the write index, and the count of records written.
u32 sio_byte_trace(const SioByteTraceRecord** base, s32* index);
u32 sio_irq_trace(const SioIrqTraceRecord** base, s32* index);
// Closed transactions; *open is 1 while a record is open.
u32 sio_card_txn_ring(const SioCardTxnRecord** base, s32* index, s32* open);
const SioCardTxnRecord* sio_card_txn_current();
const SioCardHandoffRecord* sio_card_handoff_ring(s32* index, s32* count);
u32 sio_card_handoff_capacity();
u8 sio_card_handoff_armed();

// Counters.
u32 memcard_probe_count();
u32 memcard_ack_count();
u32 memcard_cmd_count();
u32 memcard_read_count();
u32 memcard_read_done_count();
u32 memcard_last_caller();
u32 memcard_abort_count();
u32 memcard_abort_state();
u16 memcard_abort_ctrl();
u32 memcard_max_state();
u32 sio_tx_writes();
u32 sio_tx_gated();
u16 sio_last_ctrl_on_tx();
u64 sio_bytes_completed();
u64 sio_engine_interrupts();
u64 sio_advance_calls();
u64 sio_advance_active_calls();

s32 sio_countdown_after_last_card();
void sio_arm_audit_info(SioArmAuditInfo* out);
// Every output may be null.
void sio_timing_info(s32* pending, s32* countdown, u16* stat, u16* ctrl, s32* busy);
void sio_get_burst_stats(SioBurstStats* out);
void sio_clear_burst_stats(SioBurstLoopStats* stats);
