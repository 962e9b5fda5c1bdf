/*
 * Keeps two kinds of memory-card evidence: a list of read summaries that stops when full, and a
 * ring of guest stores caught by a one-shot trap. Arming the trap names a byte value; the store
 * check records the first store that matches and disarms. Each change of the armed flag is
 * followed by mem_store_switches_changed, so the store path learns of it.
 */
#include "diag/rings/card_rings.h"

#include "compiled/runtime_cells.h"
#include "core/memory/bus.h"
#include "core/clock/clock.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"

#include <algorithm>
#include <cstring>

int dbg_card_write_armed = 0;

namespace {

struct CardRings {
    CardReadSummary summary[DBG_CARD_SUMMARIES];
    u32 summaries;
    u64 summary_seq;
    u8 byte;
    u16 state;
    u8 index;
    u8 slot;
    CardDataWrite writes[DBG_CARD_WRITES];
    u32 next;
    u64 total;
};
CardRings g_card{};

}  // namespace

void dbg_card_read_summary_add(u8 slot, u8 command, u16 sector, u8 checksum, u8 data_index, const u8* buffer) {
    // A full list keeps its oldest entries; read 33 and later ones are dropped until a reset.
    if (g_card.summaries >= DBG_CARD_SUMMARIES) return;
    CardReadSummary& s = g_card.summary[g_card.summaries++];
    s = CardReadSummary{g_card.summary_seq++, clock_now(), current_func, last_store_pc, sector, slot, command,
                        checksum,            data_index,  0,           {}};
    // The buffer must hold at least 16 bytes; a null one leaves the data zero.
    if (buffer) std::memcpy(s.data, buffer, sizeof s.data);
}

void dbg_card_read_summary_set_dest(u32 guest_address) {
    // The destination becomes known after the summary was added, so it is patched into the newest
    // one; with an empty list nothing happens.
    if (g_card.summaries) g_card.summary[g_card.summaries - 1].dest_ram = guest_address;
}

u32 dbg_card_read_summaries(const CardReadSummary** out) {
    if (out) *out = g_card.summary;
    return g_card.summaries;
}

void dbg_card_read_summary_reset() {
    std::memset(g_card.summary, 0, sizeof g_card.summary);
    g_card.summaries = 0;
    g_card.summary_seq = 0;
}

void dbg_card_write_arm(u8 byte, u16 card_state, u8 data_index, u8 slot) {
    // The details are stored before the flag is raised. Arming again before a catch replaces the
    // earlier byte and its details.
    g_card.byte = byte;
    g_card.state = card_state;
    g_card.index = data_index;
    g_card.slot = slot;
    dbg_card_write_armed = 1;
    mem_store_switches_changed();
}

int dbg_card_write_check(u32 address, u32 value, u8 width) {
    // Just the low byte is compared, so an armed 0x5A also matches a word store of 0x1234005A.
    if (!dbg_card_write_armed || (value & 0xFFu) != g_card.byte) return 0;
    g_card.writes[g_card.next] = CardDataWrite{g_card.total++, clock_now(), address,      last_store_pc,
                                               current_func,   value,       g_card.state, g_card.index,
                                               width,          g_card.slot};
    g_card.next = (g_card.next + 1) % DBG_CARD_WRITES;
    dbg_card_write_armed = 0;
    mem_store_switches_changed();
    return 1;
}

u32 dbg_card_data_writes(const CardDataWrite** ring, u64* total, u32* next) {
    if (ring) *ring = g_card.writes;
    if (total) *total = g_card.total;
    if (next) *next = g_card.next;
    // After 5000 catches this returns 4096 and next is 904, the slot of the oldest record kept.
    return static_cast<u32>(std::min<u64>(g_card.total, DBG_CARD_WRITES));
}

void dbg_card_data_writes_reset() {
    std::memset(g_card.writes, 0, sizeof g_card.writes);
    g_card.total = 0;
    g_card.next = 0;
    // A pending trap is dropped too, so it cannot add a record to the emptied ring.
    dbg_card_write_armed = 0;
    mem_store_switches_changed();
}

void dbg_card_txn_json(const SioCardTxnRecord& t, int live) {
    dbg_reply("{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
              "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
              "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
              t.txn_seq, t.slot, t.cmd, t.sector, t.bytes, t.acks, t.start_byte_seq, t.end_byte_seq, t.start_func,
              t.end_func, sio_txn_end_reason_name(t.end_reason), t.terminal_state, live ? "true" : "false");
    // The transaction may be longer than its kept bytes; "bytes" reports the full count while tx
    // and rx list the kept start.
    const u32 n = std::min<u32>(t.bytes, SIO_CARD_TXN_KEPT_BYTES);
    for (u32 i = 0; i < n; ++i) {
        if (i) dbg_reply_raw(",");
        dbg_reply("\"0x%02X\"", t.tx[i]);
    }
    dbg_reply_raw("],\"rx\":[");
    for (u32 i = 0; i < n; ++i) {
        if (i) dbg_reply_raw(",");
        dbg_reply("\"0x%02X\"", t.rx[i]);
    }
    dbg_reply_raw("]}");
}
