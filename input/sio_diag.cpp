// SIO diagnostics: the recorders the port and the card call, and the getters.
// Everything lives in static storage (untouched pages cost nothing) and is
// written with plain stores; nothing here allocates or formats.
#include "input/sio_diag.h"

#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/memory/bus.h"
#include "input/sio.h"
#include "input/sio_diag_internal.h"
#include "input/sio_internal.h"
#include "platform/memory.h"

#include <algorithm>
#include <cstring>
#include <iterator>

// Records what the serial port and the card do, without changing either. The recorders copy g_sio
// and the CPU's state into four rings and a set of counters: one ring each for bytes, interrupts,
// finished card transactions and handoff events. A card transaction grows in one open record and
// enters its ring only when it closes. Handoff events are kept only once a trigger has armed them.
// The ring getters lend out the live storage with the next write position, so readers see later
// records appear in place.
SioDiagCounters g_sio_diag;

namespace {

constexpr u32 GUEST_COUNTER_ADDRESS = 0x7514;
constexpr u8 CMD_READ = 'R';

struct SyncStats {
    // Each byte counted in tx_total also lands in exactly one of armed, no_ack and no_ackirqen, so
    // the three add up to it.
    SioArmAuditBlock block;
    s32 countdown;
};

// About 100 MiB, mapped once on first use; untouched pages cost nothing.
struct Rings {
    SioByteTraceRecord bytes[SIO_BYTE_TRACE_CAPACITY];
    SioIrqTraceRecord irqs[SIO_IRQ_TRACE_CAPACITY];
    SioCardTxnRecord txns[SIO_CARD_TXN_CAPACITY];
    SioCardHandoffRecord handoffs[SIO_CARD_HANDOFF_CAPACITY];
    // The transaction still being built. Closing copies it out but leaves it intact until the next
    // open clears it.
    SioCardTxnRecord open_txn;
};

// The first call, from a recorder or a getter, makes the mapping; later calls return the same one.
Rings& rings() {
    static Rings* const mapped = static_cast<Rings*>(psx_map_zeroed(sizeof(Rings), "the SIO diagnostics"));
    return *mapped;
}

struct RingState {
    u32 byte_index;
    // In each count and index pair the count is a running total, while the index wraps and names
    // the slot written next.
    u32 irq_count, irq_index;
    u32 txn_count, txn_index;
    bool txn_open;
    u32 handoff_count, handoff_index;
    // Stays 1 once set: nothing clears it, so handoff events are recorded from the first trigger
    // onwards.
    u8 handoff_armed;
    SyncStats sync[3];  // by the port's device: none, pad, card
};
RingState r;

// Takes the rest of the record from the state at the moment of the call, so a caller must report
// an event before changing the state it wants to see.
void handoff(SioHandoffKind kind, u8 byte, u32 card_state) {
    SioCardHandoffRecord& h = rings().handoffs[r.handoff_index];
    h.kind = kind;
    h.byte = byte;
    h.imask = static_cast<u16>(irq_mask() & 0x7FF);
    h.pc = last_store_pc;
    h.func = current_func;
    h.ctrl = g_sio.ctrl;
    h.stat = g_sio.stat;
    h.card_state = card_state;
    h.cyc = clock_now();
    r.handoff_index = (r.handoff_index + 1) % SIO_CARD_HANDOFF_CAPACITY;
    ++r.handoff_count;
}

// A read abandoned after its third byte.
bool abandoned_read(const SioCardTxnRecord& t) { return t.bytes == 3 && t.tx[0] == 0x81 && t.tx[1] == CMD_READ; }

}  // namespace

// The position in NAMES is the reason's value, so the order must follow SioTxnEndReason. Seven
// names cover 0 to 6; 7 and above give "unknown".
const char* sio_txn_end_reason_name(u32 reason) {
    static constexpr const char* NAMES[] = {"open",          "success",       "abort_reselect", "abort_reset",
                                            "abort_slot",    "abort_bad_cmd", "abort_other"};
    return reason < std::size(NAMES) ? NAMES[reason] : "unknown";
}

const char* sio_handoff_kind_name(u32 kind) {
    static constexpr const char* NAMES[] = {"?", "probe_abort", "b7_set", "b7_clear", "tx", "card_ack"};
    return kind < std::size(NAMES) ? NAMES[kind] : "?";
}

// ---- recorders -----------------------------------------------------------------

void sio_diag_data_write(u8 byte) {
    SioDiagCounters& c = g_sio_diag;
    ++c.tx_writes;
    c.last_ctrl_on_tx = g_sio.ctrl;
    // Arming comes before the test below, so the 0x81 that arms the ring is also its first entry.
    if (byte == 0x81 && sio_ctrl::select(g_sio.ctrl)) r.handoff_armed = 1;
    // Matches on the value alone, wherever the byte stands in a transfer; 0x52 is CMD_READ.
    if (r.handoff_armed && (byte == 0x81 || byte == 0x52 || byte == 0x53 || byte == 0x57))
        handoff(SIO_HANDOFF_TX, byte, static_cast<u32>(g_sio.card.state));
}

// Stores the card state as it is at the call, so a reset of the card has to come afterwards.
void sio_diag_card_abort(u16 ctrl) {
    ++g_sio_diag.mc_aborts;
    g_sio_diag.mc_abort_state = static_cast<u32>(g_sio.card.state);
    g_sio_diag.mc_abort_ctrl = ctrl;
}

void sio_diag_probe() {
    ++g_sio_diag.mc_probes;
    g_sio_diag.mc_last_caller = current_func;
}

bool sio_diag_txn_is_open() { return r.txn_open; }

// Drops the open record without touching the ring or txn_count, so the next transaction takes the
// same txn_seq.
void sio_diag_txn_discard() { r.txn_open = false; }

void sio_diag_txn_open() {
    // A second open changes nothing: the running transaction keeps its start and its bytes.
    if (r.txn_open) return;
    SioCardTxnRecord& t = rings().open_txn;
    std::memset(&t, 0, sizeof t);
    t.txn_seq = r.txn_count;
    t.start_byte_seq = g_sio.byte_trace_count;
    t.start_func = current_func;
    t.slot = static_cast<u8>(g_sio.card.slot);
    // 0xFFFF stands for no sector seen, and remains if the card never reaches state 6.
    t.sector = 0xFFFF;
    r.txn_open = true;
}

void sio_diag_txn_close(SioTxnEndReason reason, s32 terminal_state) {
    if (!r.txn_open) return;
    SioCardTxnRecord& t = rings().open_txn;
    t.end_func = current_func;
    t.terminal_state = static_cast<u8>(terminal_state);
    t.end_reason = reason;
    rings().txns[r.txn_index] = t;
    r.txn_index = (r.txn_index + 1) % SIO_CARD_TXN_CAPACITY;
    ++r.txn_count;
    r.txn_open = false;
    // The test can still read t here because clearing txn_open leaves the record's contents alone.
    // A read given up after three bytes arms the handoff ring and is its own first event if
    // nothing armed it earlier.
    if (reason == SIO_TXN_ABORT_OTHER && abandoned_read(t)) {
        r.handoff_armed = 1;
        handoff(SIO_HANDOFF_PROBE_ABORT, CMD_READ, static_cast<u32>(g_sio.card.state));
    }
}

// Runs after the card has handled the byte: `pre` is its state before, g_sio.card its state after.
// Comparing the two shows when a transaction ends, and this then closes the record itself.
void sio_diag_card_byte(u8 tx, s32 pre, bool acked_probe) {
    if (!r.txn_open) return;
    const CardTransfer& card = g_sio.card;
    SioCardTxnRecord& t = rings().open_txn;
    // Only the first SIO_CARD_TXN_KEPT_BYTES bytes are stored; later ones still count in t.bytes,
    // so a reader must not take that as the number held in tx and rx.
    if (t.bytes < SIO_CARD_TXN_KEPT_BYTES) {
        t.tx[t.bytes] = tx;
        t.rx[t.bytes] = g_sio.rx_data;
    }
    ++t.bytes;
    t.end_byte_seq = g_sio.byte_trace_count;
    // The first non-zero command is kept, even if card.command changes later in the transaction.
    if (t.cmd == 0 && card.command != 0) t.cmd = card.command;
    if (card.state >= 6) t.sector = card.sector;
    if (acked_probe) ++t.acks;
    // Stays open while the card is mid-transfer, or if it was idle before this byte.
    if (pre == 0 || card.state != 0) return;
    // The card state returned to 0 within this byte.
    const SioTxnEndReason reason = (pre == 12 || pre == 18 || pre == 22) ? SIO_TXN_SUCCESS
                                   : pre == 1                           ? SIO_TXN_ABORT_BAD_CMD
                                                                        : SIO_TXN_ABORT_OTHER;
    sio_diag_txn_close(reason, pre);
}

// The two `pre` values come from the caller because g_sio already holds the states after the byte.
void sio_diag_byte(u8 tx, s32 card_pre, s32 device_pre, bool aborted) {
    const SioState& s = g_sio;
    SioByteTraceRecord& b = rings().bytes[r.byte_index];
    b.seq = s.byte_trace_count;
    b.tx = tx;
    b.rx = s.rx_data;
    b.mc_pre = static_cast<u8>(card_pre);
    b.mc_post = static_cast<u8>(s.card.state);
    b.dev_pre = static_cast<u8>(device_pre);
    b.dev_post = static_cast<u8>(s.device);
    b.ctrl = s.ctrl;
    b.func = current_func;
    b.abort = aborted;
    // The countdown is squeezed into one byte: 300 is stored as 255, and a negative value as 0.
    b.irq_cd = static_cast<u8>(std::clamp(s.legacy_ack_countdown, 0, 255));
    b.in_exc = cpu_in_exception();
    b.ctr = static_cast<u8>(mem_read8(GUEST_COUNTER_ADDRESS));
    b.sr = mem_read_sr();
    b.slot0 = static_cast<u8>(s.slots[0].state);
    b.slot1 = static_cast<u8>(s.slots[1].state);
    r.byte_index = (r.byte_index + 1) % SIO_BYTE_TRACE_CAPACITY;
}

void sio_diag_irq(u32 stat_before, u32 stat_after) {
    const SioState& s = g_sio;
    SioIrqTraceRecord& q = rings().irqs[r.irq_index];
    q.seq = r.irq_count;
    // Links the interrupt to the trace count noted at its acknowledge, not to the present count,
    // which may have moved on.
    q.byte_seq = s.last_ack_trace_count;
    q.i_stat_before = stat_before;
    q.i_stat_after = stat_after;
    q.mc_state = s.last_ack_card_state;
    q.active_device = static_cast<u32>(s.device);
    q.ctrl = s.ctrl;
    q.func = current_func;
    q.counter_7514 = mem_read8(GUEST_COUNTER_ADDRESS);
    q.src = s.last_ack_source;
    q.slot = s.last_ack_port;
    q.delay = s.last_ack_delay;
    r.irq_index = (r.irq_index + 1) % SIO_IRQ_TRACE_CAPACITY;
    ++r.irq_count;
}

// The interrupt count rises on every call; the handoff event also needs the ring armed and the
// card as either the acknowledge's source or the selected device.
void sio_diag_card_ack() {
    ++g_sio_diag.engine_interrupts;
    if (r.handoff_armed && (g_sio.last_ack_source == SIO_ACK_SOURCE_CARD || g_sio.device == SIO_DEVICE_CARD))
        handoff(SIO_HANDOFF_CARD_ACK, g_sio.rx_data, static_cast<u32>(g_sio.card.state));
}

void sio_diag_sync_byte(u16 stat_before, bool armed) {
    const SioState& s = g_sio;
    // Keeps the index inside sync[3]: a device number below 0 counts as none, one above 2 as the
    // card.
    const s32 device = std::clamp(s.device, 0, 2);
    SyncStats& st = r.sync[device];
    SioArmAuditBlock& b = st.block;
    ++b.tx_total;
    if (armed) ++b.armed;
    else if (!(s.stat & sio_stat::ACK_LEVEL)) ++b.no_ack;
    else ++b.no_ackirqen;
    b.ctrl_last = s.ctrl;
    b.stat_pre_last = stat_before;
    b.stat_post_last = s.stat;
    st.countdown = s.legacy_ack_countdown;
}

void sio_card_handoff_note_imask(u32 old_mask, u32 new_mask) {
    if (!r.handoff_armed) return;
    const u32 bit = 1u << IRQ_SIO0;
    // Writes that leave the SIO0 bit as it was are skipped. With bit 7 as that bit, 0x04 to 0x84
    // records B7_SET, while 0x84 to 0x80 records nothing.
    if ((old_mask & bit) == (new_mask & bit)) return;
    handoff((new_mask & bit) ? SIO_HANDOFF_B7_SET : SIO_HANDOFF_B7_CLEAR, 0, static_cast<u32>(g_sio.card.state));
}

// ---- getters -----------------------------------------------------------------

u32 sio_byte_trace(const SioByteTraceRecord** base, s32* index) {
    if (base) *base = rings().bytes;
    if (index) *index = static_cast<s32>(r.byte_index);
    // This total lives in g_sio and is restored by snapshots, while the ring index is not, so find
    // the newest record from the index and not from the total.
    return g_sio.byte_trace_count;
}

u32 sio_irq_trace(const SioIrqTraceRecord** base, s32* index) {
    if (base) *base = rings().irqs;
    if (index) *index = static_cast<s32>(r.irq_index);
    return r.irq_count;
}

// The newest finished record sits just before `index`: with index 5 it is slot 4, and with index 0
// and a non-zero total it is the last slot.
u32 sio_card_txn_ring(const SioCardTxnRecord** base, s32* index, s32* open) {
    if (base) *base = rings().txns;
    if (index) *index = static_cast<s32>(r.txn_index);
    if (open) *open = r.txn_open ? 1 : 0;
    return r.txn_count;
}

// Points at the live record, which keeps changing with each card byte; null while no transaction
// is open.
const SioCardTxnRecord* sio_card_txn_current() { return r.txn_open ? &rings().open_txn : nullptr; }

const SioCardHandoffRecord* sio_card_handoff_ring(s32* index, s32* count) {
    if (index) *index = static_cast<s32>(r.handoff_index);
    // The total ever recorded, which can exceed the ring; the number of valid entries is the
    // smaller of this and sio_card_handoff_capacity().
    if (count) *count = static_cast<s32>(r.handoff_count);
    return rings().handoffs;
}

u32 sio_card_handoff_capacity() { return SIO_CARD_HANDOFF_CAPACITY; }
u8 sio_card_handoff_armed() { return r.handoff_armed; }

u32 memcard_probe_count() { return g_sio_diag.mc_probes; }
u32 memcard_ack_count() { return g_sio_diag.mc_acks; }
u32 memcard_cmd_count() { return g_sio_diag.mc_cmds; }
u32 memcard_read_count() { return g_sio_diag.mc_reads; }
u32 memcard_read_done_count() { return g_sio_diag.mc_read_done; }
u32 memcard_last_caller() { return g_sio_diag.mc_last_caller; }
u32 memcard_abort_count() { return g_sio_diag.mc_aborts; }
u32 memcard_abort_state() { return g_sio_diag.mc_abort_state; }
u16 memcard_abort_ctrl() { return g_sio_diag.mc_abort_ctrl; }
u32 memcard_max_state() { return g_sio_diag.mc_max_state; }
u32 sio_tx_writes() { return g_sio_diag.tx_writes; }
u32 sio_tx_gated() { return g_sio_diag.tx_gated; }
u16 sio_last_ctrl_on_tx() { return g_sio_diag.last_ctrl_on_tx; }
u64 sio_bytes_completed() { return g_sio_diag.bytes_completed; }
u64 sio_engine_interrupts() { return g_sio_diag.engine_interrupts; }
u64 sio_advance_calls() { return g_sio_diag.advance_calls; }
u64 sio_advance_active_calls() { return g_sio_diag.advance_active_calls; }

s32 sio_countdown_after_last_card() { return r.sync[SIO_DEVICE_CARD].countdown; }

void sio_arm_audit_info(SioArmAuditInfo* out) {
    if (!out) return;
    out->card = r.sync[SIO_DEVICE_CARD].block;
    out->pad = r.sync[SIO_DEVICE_PAD].block;
    out->none = r.sync[SIO_DEVICE_NONE].block;
}

void sio_timing_info(s32* pending, s32* countdown, u16* stat, u16* ctrl, s32* busy) {
    if (pending) *pending = g_sio.legacy_ack_pending;
    if (countdown) *countdown = g_sio.legacy_ack_countdown;
    if (stat) *stat = g_sio.stat;
    if (ctrl) *ctrl = g_sio.ctrl;
    if (busy) *busy = sio_busy() ? 1 : 0;
}

void sio_get_burst_stats(SioBurstStats* out) {
    if (!out) return;
    const SioState& s = g_sio;
    const SioDiagCounters& c = g_sio_diag;
    // Going through u32 stops sign extension: -1 becomes 4294967295 and not a 64-bit value of all
    // ones. The initialiser below is positional, so its order must match the fields of
    // SioBurstStats.
    const auto u = [](s32 v) { return static_cast<u64>(static_cast<u32>(v)); };
    *out = SioBurstStats{1,
                         64,
                         u(s.shift_active),
                         u(s.shift_remaining),
                         u(s.tx_buffered),
                         u(s.ack_active),
                         u(s.ack_remaining),
                         u(s.bus_owner),
                         u(s.bus_byte_index),
                         c.tx_writes_buffered,
                         c.tx_writes_dropped_busy,
                         0,
                         c.tx_buffer_promoted,
                         c.tx_buffer_promoted_during_card,
                         c.pad_byte_processed_in_card_data,
                         0};
}

// Clears only the caller's structure; the counters behind sio_get_burst_stats keep running.
void sio_clear_burst_stats(SioBurstLoopStats* stats) {
    if (stats) *stats = SioBurstLoopStats{};
}
