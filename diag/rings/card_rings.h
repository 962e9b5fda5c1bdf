// Memory-card diagnostic rings: summaries of the first card reads of a
// session and a one-shot catch of the guest store that copies a byte just read
// from the card into RAM. The SIO0 port and the bus's store path call the
// recorders (diag/rings/dbg_hooks.h); the card debug commands read them. Emulation
// thread only.
#pragma once

#include "input/sio_diag.h"
#include "kelvane/types.h"

inline constexpr u32 DBG_CARD_SUMMARIES = 32;
inline constexpr u32 DBG_CARD_WRITES = 4096;

struct CardReadSummary {
    u64 seq;
    u64 cyc;
    u32 current_func;
    u32 last_store_pc;
    u16 sector;
    u8 slot;
    u8 cmd;
    u8 checksum;
    u8 data_idx;
    u32 dest_ram;
    u8 data[16];
};

struct CardDataWrite {
    u64 seq;
    u64 cyc;
    u32 addr;
    u32 store_pc;
    u32 func;
    u32 value;
    u16 mc_state;
    u8 mc_idx;
    u8 width;
    u8 slot;
};

void dbg_card_read_summary_set_dest(u32 guest_address);
// The summaries stored (at most 32) and the array.
u32 dbg_card_read_summaries(const CardReadSummary** out);
void dbg_card_read_summary_reset();
// The ring (record n at slot n mod 4096 of the records since the reset), the
// total and the next index; returns min(total, 4096).
u32 dbg_card_data_writes(const CardDataWrite** ring, u64* total, u32* next);
void dbg_card_data_writes_reset();
// One transaction of the SIO0 transaction ring as reply pieces.
void dbg_card_txn_json(const SioCardTxnRecord& txn, int live);
