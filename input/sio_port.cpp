// SIO0 port: registers, the timed byte engine and the choice of the device
// that answers each byte.
#include "input/sio.h"

#include <algorithm>
#include <cstring>

#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "core/cpu/trace_hooks.h"
#include "diag/rings/dbg_hooks.h"
#include "input/sio_diag_internal.h"
#include "input/sio_internal.h"

SioState g_sio;
SioPersistent g_sio_keep;

namespace {

// The cycles the byte engine has run past the cycle the clock last brought
// the devices to, while it runs (sio_run_ahead): the next advances take
// them first. Unread while the engine is idle, where its position means
// nothing; an engine that starts sets it to 0.
u32 g_ahead = 0;

// sio_cycles_to_event's answer with SIO0's bit in the mask: in line in the
// port's own runs and queries (sio_run_ahead, sio_event_within and the data
// write's), which the port's exchanges make at every byte and acknowledge.
[[gnu::always_inline]] inline u32 cycles_to_next_event() {
    const SioState& s = g_sio;
    u32 r = 0xFFFFFFFFu;
    if (s.legacy_ack_pending && s.legacy_ack_countdown > 0) r = static_cast<u32>(s.legacy_ack_countdown);
    if (s.timing_active) {
        // The engine's countdowns run from its own cycle, g_ahead past the devices'.
        if (s.ack_active && s.ack_remaining > 0) r = std::min(r, static_cast<u32>(s.ack_remaining) + g_ahead);
        if (s.shift_active && s.shift_remaining > 0)
            r = std::min(r, static_cast<u32>(s.shift_remaining) + g_ahead);
    }
    return r;
}

constexpr u32 SIO_BASE = 0x1F801040;
constexpr u32 OFF_DATA = 0x0, OFF_STAT = 0x4, OFF_MODE = 0x8, OFF_CTRL = 0xA, OFF_BAUD = 0xE;

// Event-ring kinds and the port's tag in them.
constexpr u16 EV_SYNC_ACK_SCHEDULED = 9;
constexpr u16 EV_SIO_IRQ = 10;
constexpr u8 EV_AUX_SIO = 28;

// The trace hook's call with the port's registers and engine state; out of
// line, so that the register accesses save no registers for it.
[[gnu::noinline, gnu::cold]] void trace_out(SioTraceEvent event, u8 byte, u8 extra) {
    const SioState& s = g_sio;
    const u8 engine =
        static_cast<u8>((s.shift_active ? SIO_TRACE_SHIFTING : 0) | (s.tx_buffered ? SIO_TRACE_BUFFERED : 0) |
                        (s.ack_active ? SIO_TRACE_ACK_PENDING : 0) | (s.timing_active ? SIO_TRACE_TIMING : 0));
    sio_trace_noop(event, byte, extra, s.ctrl, s.stat, static_cast<u8>(s.device), engine);
}

// Calls the trace hook; gathers nothing while no listener is installed.
[[gnu::always_inline]] inline void trace(SioTraceEvent event, u8 byte = 0, u8 extra = 0) {
    if (sio_trace_listener) [[unlikely]]
        trace_out(event, byte, extra);
}

void stat_set(u16 bits) { g_sio.stat = static_cast<u16>(g_sio.stat | bits); }
void stat_clear(u16 bits) { g_sio.stat = static_cast<u16>(g_sio.stat & ~bits); }

bool pad_sync_rx() {
    if (g_sio_keep.pad_sync_rx < 0) {
        const auto raw = env_raw("PSX_SIO_PAD_SYNC_RX");
        g_sio_keep.pad_sync_rx = (raw && !raw->empty() && (*raw)[0] == '1') ? 1 : 0;
    }
    return g_sio_keep.pad_sync_rx == 1;
}

void engine_cancel() {
    SioState& s = g_sio;
    s.shift_active = 0;
    s.shift_byte = 0;
    s.shift_remaining = 0;
    s.shift_ack_irq = 0;
    s.tx_buffered = 0;
    s.buffered_byte = 0;
    s.buffered_ack_irq = 0;
    s.ack_active = 0;
    s.ack_remaining = 0;
    s.ack_irq = 0;
}

bool engine_has_work() {
    return g_sio.shift_active || g_sio.tx_buffered || g_sio.ack_active;
}

void load_slot_context(s32 slot) {
    static_cast<CardSlotContext&>(g_sio.card) = g_sio.slots[slot];
}

void store_card_to_slot() {
    if (g_sio.card.slot == 0 || g_sio.card.slot == 1)
        g_sio.slots[g_sio.card.slot] = static_cast<const CardSlotContext&>(g_sio.card);
}

// First byte of a selection: choose the device by the byte.
bool exchange_first_byte(u8 b) {
    SioState& s = g_sio;
    s.port_select = sio_ctrl::port(s.ctrl);
    if (b == 0x81) {
        load_slot_context(s.port_select);
        if (s.card.state != 0) {
            // An unfinished command of this slot is dropped.
            sio_diag_card_abort(s.ctrl);
            sio_diag_txn_close(SIO_TXN_ABORT_RESELECT, s.card.state);
            s.card.state = 0;
        }
        s.card.slot = s.port_select;
        s.device = SIO_DEVICE_CARD;
        sio_diag_probe();
        sio_diag_txn_open();
        return memcard_exchange(b);
    }
    if (b == 0x01) {
        if (s.card.state != 0) {
            store_card_to_slot();
            s.card.state = 0;
        }
        s.device = SIO_DEVICE_PAD;
        return sio_pad_exchange(b);
    }
    // Any other first byte may resume a card command suspended by a poll.
    const s32 current_slot = s.card.slot;
    load_slot_context(s.port_select);
    if (s.card.state == 0) return sio_answer_none();
    if (s.port_select == current_slot) {
        s.device = SIO_DEVICE_CARD;
        sio_diag_txn_open();
        return memcard_exchange(b);
    }
    sio_diag_txn_close(SIO_TXN_ABORT_SLOT, s.card.state);
    s.card.state = 0;
    return sio_answer_none();
}

// Exchanges one byte with the device that owns the selection and adds its
// byte-trace record.
bool sio_exchange_byte(u8 b) {
    SioState& s = g_sio;
    const s32 card_pre = s.card.state;
    const s32 device_pre = s.device;
    const u32 aborts = g_sio_diag.mc_aborts;
    bool ack = false;
    switch (s.device) {
    case SIO_DEVICE_CARD:
        if (s.card.state != 0 || b == 0x81) {
            if (s.card.state == 0) sio_diag_txn_open();  // a new command in the same selection
            ack = memcard_exchange(b);
        } else {
            // The last card command ended within this selection.
            s.device = SIO_DEVICE_NONE;
            s.port_select = sio_ctrl::port(s.ctrl);
            if (b == 0x01) {
                s.device = SIO_DEVICE_PAD;
                ack = sio_pad_exchange(b);
            } else {
                ack = sio_answer_none();
            }
        }
        break;
    case SIO_DEVICE_PAD:
        ack = sio_pad_exchange(b);
        break;
    default:
        ack = exchange_first_byte(b);
        break;
    }
    sio_diag_byte(b, card_pre, device_pre, g_sio_diag.mc_aborts != aborts);
    ++s.byte_trace_count;
    return ack;
}

void raise_ack_irq(u32 detail) {
    stat_set(sio_stat::IRQ);
    const u32 before = irq_stat();
    irq_raise(IRQ_SIO0, detail);
    sio_diag_irq(before, irq_stat());
    dbg_event_ring_record(EV_SIO_IRQ, EV_AUX_SIO, detail);
}

void complete_byte() {
    SioState& s = g_sio;
    if (s.shift_byte == 0x01 && s.card.state >= 10 && s.card.state <= 12)
        ++g_sio_diag.pad_byte_processed_in_card_data;
    const u8 sent = s.shift_byte;
    const bool ack = sio_exchange_byte(sent);
    ++g_sio_diag.bytes_completed;
    s.shift_active = 0;
    s.last_ack_source = s.device == SIO_DEVICE_CARD ? 1 : 2;
    s.last_ack_port = static_cast<u8>(s.port_select);
    s.last_ack_delay = static_cast<u8>(SIO_ACK_DELAY_CYCLES);
    s.last_ack_card_state = static_cast<u8>(s.card.state);
    s.last_ack_trace_count = s.byte_trace_count;
    if (ack) {
        s.ack_active = 1;
        s.ack_remaining = SIO_ACK_DELAY_CYCLES;
        s.ack_irq = s.shift_ack_irq;
    }
    stat_clear(sio_stat::ACK_LEVEL);  // the level rises when the acknowledge fires
    if (s.tx_buffered) {
        s.shift_byte = s.buffered_byte;
        s.shift_active = 1;
        s.shift_remaining = SIO_BYTE_CYCLES;
        s.shift_ack_irq = s.buffered_ack_irq;
        s.tx_buffered = 0;
        s.buffered_byte = 0;
        s.buffered_ack_irq = 0;
        ++s.bus_byte_index;
        ++g_sio_diag.tx_buffer_promoted;
        if (s.bus_owner == 1) ++g_sio_diag.tx_buffer_promoted_during_card;
        stat_set(sio_stat::RX_READY | sio_stat::TX_DONE);
        trace(SIO_TRACE_BYTE_COMPLETED, sent, s.rx_data);
        trace(SIO_TRACE_BYTE_STARTED, s.shift_byte, 1);
    } else {
        stat_set(sio_stat::TX_READY | sio_stat::RX_READY | sio_stat::TX_DONE);
        if (!s.ack_active) s.timing_active = 0;
        trace(SIO_TRACE_BYTE_COMPLETED, sent, s.rx_data);
    }
}

void fire_ack() {
    SioState& s = g_sio;
    s.ack_active = 0;
    stat_set(sio_stat::ACK_LEVEL);
    s.ack_level_reads = 2;
    const bool raise = s.ack_irq || sio_ctrl::ack_irq_enable(s.ctrl);
    if (raise) {
        s.ack_irq = 0;
        raise_ack_irq(0);
        sio_diag_card_ack();
    }
    if (!engine_has_work()) s.timing_active = 0;
    trace(SIO_TRACE_ACK, 0, raise ? SIO_TRACE_ACK_IRQ : 0);
}

void write_data(u8 b) {
    SioState& s = g_sio;
    s.tx_data = b;
    sio_diag_data_write(b);
    trace(SIO_TRACE_DATA_WRITE, b);
    if (!sio_ctrl::tx_enable(s.ctrl)) {
        ++g_sio_diag.tx_gated;
        return;
    }

    if (pad_sync_rx() && s.device != SIO_DEVICE_CARD &&
        (b == 0x01 || s.device == SIO_DEVICE_PAD || s.bus_owner == 2)) {
        // Synchronous controller path: answered at the write, acknowledged
        // one byte time plus the acknowledge delay later.
        engine_cancel();
        s.bus_owner = 2;
        ++s.bus_byte_index;
        s.timing_active = 0;
        const u16 stat_before = s.stat;
        const bool ack = sio_exchange_byte(b);
        const bool armed = ack && sio_ctrl::ack_irq_enable(s.ctrl);
        if (armed) {
            stat_clear(sio_stat::TX_READY | sio_stat::TX_DONE | sio_stat::ACK_LEVEL);
            s.ack_active = 1;
            s.ack_remaining = SIO_SYNC_ACK_CYCLES;
            s.ack_irq = 1;
            s.timing_active = 1;
            g_ahead = 0;  // the engine starts where the devices stand
            dbg_event_ring_record(EV_SYNC_ACK_SCHEDULED, EV_AUX_SIO, SIO_SYNC_ACK_CYCLES);
        } else {
            stat_set(sio_stat::TX_READY | sio_stat::TX_DONE);
        }
        sio_diag_sync_byte(stat_before, armed);
        trace(SIO_TRACE_BYTE_COMPLETED, b, s.rx_data);
        return;
    }

    if (s.bus_byte_index == 0) s.bus_owner = b == 0x81 ? 1 : b == 0x01 ? 2 : 3;
    ++s.bus_byte_index;
    const s32 irq_enable = sio_ctrl::ack_irq_enable(s.ctrl) ? 1 : 0;
    if (!s.shift_active) {
        s.shift_byte = b;
        s.shift_active = 1;
        s.shift_remaining = SIO_BYTE_CYCLES;
        s.shift_ack_irq = irq_enable;
        stat_clear(sio_stat::TX_READY | sio_stat::TX_DONE);
        if (!s.timing_active) g_ahead = 0;  // the engine starts where the devices stand
        s.timing_active = 1;
        trace(SIO_TRACE_BYTE_STARTED, b);
    } else if (!s.tx_buffered) {
        s.buffered_byte = b;
        s.tx_buffered = 1;
        s.buffered_ack_irq = irq_enable;
        stat_clear(sio_stat::TX_DONE);
        ++g_sio_diag.tx_writes_buffered;
        trace(SIO_TRACE_BYTE_BUFFERED, b);
    } else {
        // A third byte while one shifts and one is buffered is lost.
        ++g_sio_diag.tx_writes_dropped_busy;
        trace(SIO_TRACE_BYTE_DROPPED, b);
    }
}

// Clears the card transfer fields at deselection; buffers and flags stay.
void clear_card_transfers() {
    SioState& s = g_sio;
    s.card.state = 0;
    for (CardSlotContext& c : s.slots) {
        c.state = 0;
        c.command = 0;
        c.sector = 0;
        c.msb = 0;
        c.lsb = 0;
        c.index = 0;
        c.checksum = 0;
    }
}

void reset_port_registers() {
    SioState& s = g_sio;
    s.stat = sio_stat::RESET_VALUE;
    s.mode = 0;
    s.ctrl = 0;
    s.baud = 0;
    sio_pad_end_poll();
    s.card.state = 0;
    s.slots[0].state = 0;
    s.slots[1].state = 0;
    s.device = SIO_DEVICE_NONE;
    s.legacy_ack_pending = 0;
    s.legacy_ack_countdown = 0;
    s.ack_level_reads = 0;
    engine_cancel();
    s.bus_owner = 0;
    s.bus_byte_index = 0;
    s.timing_active = 0;
}

void write_ctrl(u16 value) {
    SioState& s = g_sio;
    const u16 old = s.ctrl;
    s.ctrl = value;
    trace(SIO_TRACE_CONTROL_WRITE);
    if (sio_ctrl::ack(value)) {
        stat_clear(sio_stat::ACK_LEVEL | sio_stat::IRQ);
        s.ack_level_reads = 0;
    }
    // Edges below follow the written value even when a reset cleared it.
    if (sio_ctrl::reset(value)) {
        if (s.card.state != 0) sio_diag_card_abort(value);
        sio_diag_txn_close(SIO_TXN_ABORT_RESET, s.card.state);
        reset_port_registers();
        trace(SIO_TRACE_RESET);
    }
    if (!sio_ctrl::select(old) && sio_ctrl::select(value)) {
        s.bus_owner = 0;
        s.bus_byte_index = 0;
        trace(SIO_TRACE_SELECT);
    }
    if (sio_ctrl::tx_enable(old) && !sio_ctrl::tx_enable(value) && engine_has_work()) {
        engine_cancel();
        if (!sio_ctrl::select(value)) {
            s.bus_owner = 0;
            s.bus_byte_index = 0;
        }
        s.timing_active = 0;
        stat_set(sio_stat::TX_READY | sio_stat::TX_DONE);
    }
    if (sio_ctrl::select(old) && !sio_ctrl::select(value)) {
        if (s.device == SIO_DEVICE_CARD && s.card.state != 0) sio_diag_txn_close(SIO_TXN_ABORT_OTHER, s.card.state);
        if (s.device == SIO_DEVICE_CARD && (s.card.slot == 0 || s.card.slot == 1))
            s.slots[s.card.slot].flag = s.card.flag;
        clear_card_transfers();
        sio_pad_end_poll();
        s.device = SIO_DEVICE_NONE;
        engine_cancel();
        s.bus_owner = 0;
        s.bus_byte_index = 0;
        s.timing_active = 0;
        stat_set(sio_stat::TX_READY | sio_stat::TX_DONE);
        trace(SIO_TRACE_DESELECT);
    }
}

// The debug server is pumped once every this many register accesses.
constexpr u32 kPumpEvery = 1024;

[[gnu::noinline, gnu::cold]] void pump_server() { dbg_server_pump(); }

void count_access() {
    if (++g_sio_keep.access_count % kPumpEvery == 0) [[unlikely]]
        pump_server();
}

}  // namespace

namespace {

// What the next-event query reads: a register read moves the scheduler's
// next event only when the acknowledge countdown it runs changes one of these.
struct EventFields {
    s32 v[7];
    bool operator==(const EventFields&) const = default;
};

// The access-counted acknowledge counts down on each access; otherwise
// sio_ack_tick(0) changes nothing.
bool legacy_ack_counting(const SioState& s) { return s.legacy_ack_pending && s.legacy_ack_countdown > 0; }

EventFields event_fields(const SioState& s) {
    return {{s.timing_active, s.shift_active, s.shift_remaining, s.ack_active, s.ack_remaining,
             s.legacy_ack_pending, s.legacy_ack_countdown}};
}

// A read's count of the access-counted acknowledge, which may fire it.
[[gnu::noinline]] void read_counts_legacy_ack() {
    const EventFields before = event_fields(g_sio);
    sio_ack_tick(0);
    if (!(event_fields(g_sio) == before)) clock_port_events_changed();
}

// The data port's read: takes the received byte.
[[gnu::noinline]] u32 read_data() {
    SioState& s = g_sio;
    stat_clear(sio_stat::RX_READY);
    if (s.device == SIO_DEVICE_CARD && s.card.state >= 10 && s.card.state <= 12)
        dbg_card_write_arm(s.rx_data, static_cast<u16>(s.card.state), static_cast<u8>(s.card.index),
                           static_cast<u8>(s.card.slot));
    trace(SIO_TRACE_DATA_READ, s.rx_data);
    return s.rx_data;
}

}  // namespace

u32 sio_read_register(u32 address) {
    count_access();
    if (legacy_ack_counting(g_sio)) [[unlikely]]
        read_counts_legacy_ack();
    const u32 off = address - SIO_BASE;
    SioState& s = g_sio;
    // The status first: the polls read it over and over.
    if (off == OFF_STAT) {
        const u16 value = s.stat;
        if (value != g_sio_keep.last_stat_read) {
            g_sio_keep.last_stat_read = value;
            trace(SIO_TRACE_STATUS_CHANGE);
        }
        if (s.ack_level_reads > 0 && --s.ack_level_reads == 0) stat_clear(sio_stat::ACK_LEVEL);
        return value;
    }
    if (off & 1) return 0;
    switch (off) {
    case OFF_DATA: return read_data();
    case OFF_MODE: return s.mode;
    case OFF_CTRL: return s.ctrl;
    case OFF_BAUD: return s.baud;
    default: return 0;
    }
}

namespace {

// The write's own steps for a register other than the data port (the
// control registers, and SIO1's beside them, which store nothing).
void write_other_register(u32 address, u32 value) {
    count_access();
    dbg_sio_write_note(address, value, 4);
    switch (address - SIO_BASE) {
    case OFF_MODE:
        g_sio.mode = static_cast<u16>(value);
        trace(SIO_TRACE_MODE_WRITE, static_cast<u8>(value), static_cast<u8>(value >> 8));
        break;
    case OFF_CTRL: write_ctrl(static_cast<u16>(value)); break;
    case OFF_BAUD:
        g_sio.baud = static_cast<u16>(value);
        trace(SIO_TRACE_BAUD_WRITE, static_cast<u8>(value), static_cast<u8>(value >> 8));
        break;
    default: break;
    }
}

// The data port's write: its steps besides the scheduler's.
void write_data_register(u32 value) {
    count_access();
    dbg_sio_write_note(SIO_BASE + OFF_DATA, value, 4);
    write_data(static_cast<u8>(value));
}

}  // namespace

void sio_write_register(u32 address, u32 value) {
    // A write that finds the engine idle and cannot start it leaves the port
    // without an event, as it found it; any other may move the port's next
    // event.
    if (!sio_write_steady(address)) clock_port_events_changed();
    if (address - SIO_BASE == OFF_DATA)
        write_data_register(value);
    else
        write_other_register(address, value);
    sio_ack_tick(0);
}

void sio_write_steady_register(u32 address, u32 value) {
    // sio_write_register's steps: sio_write_steady holds, so the write marks
    // no change of the port's events, and no acknowledge counts accesses
    // (none of the register writes starts one), so the closing count
    // changes nothing.
    write_other_register(address, value);
}

u32 sio_data_started_behind(u32 value, u32 lag) {
    // sio_write_register's steps for the byte, which sio_data_starts_engine
    // has found starting the engine: no acknowledge counts accesses before
    // or after it, so the closing count changes nothing.
    clock_port_events_changed();
    write_data_register(value);
    sio_engine_started_behind(lag);
    return cycles_to_next_event();
}

bool sio_data_starts_engine() {
    const SioState& s = g_sio;
    return sio_ctrl::tx_enable(s.ctrl) && !(s.timing_active | s.shift_active | s.tx_buffered | s.ack_active) &&
           !legacy_ack_counting(s) && !pad_sync_rx();
}

void sio_engine_started_behind(u32 lag) {
    SioState& s = g_sio;
    if (s.timing_active && s.shift_active) s.shift_remaining += static_cast<s32>(lag);
}

bool sio_write_steady(u32 address) {
    const SioState& s = g_sio;
    return (address & 0x1Cu) != 0 && !s.timing_active && !legacy_ack_counting(s);
}

namespace {

// sio_advance's steps while the engine runs; out of line, so that the idle
// port's test stays in the scheduler's advance.
[[gnu::noinline]] void advance_running(u32 cycles) {
    SioState& s = g_sio;
    ++g_sio_diag.advance_active_calls;
    // The cycles the engine has already run come off the advance first.
    const u32 taken = std::min(cycles, g_ahead);
    g_ahead -= taken;
    u32 n = cycles - taken;
    for (;;) {
        if (s.shift_active && s.shift_remaining <= 0) {
            complete_byte();
            continue;
        }
        if (s.ack_active && s.ack_remaining <= 0) {
            fire_ack();
            continue;
        }
        if (n == 0 || !s.timing_active) return;
        u32 step = n;
        if (s.shift_active) step = std::min(step, static_cast<u32>(s.shift_remaining));
        if (s.ack_active) step = std::min(step, static_cast<u32>(s.ack_remaining));
        if (s.shift_active) s.shift_remaining -= static_cast<s32>(step);
        if (s.ack_active) s.ack_remaining -= static_cast<s32>(step);
        n -= step;
    }
}

}  // namespace

void sio_advance(u32 cycles) {
    if (cycles) ++g_sio_diag.advance_calls;
    if (g_sio.timing_active) advance_running(cycles);
}

u32 sio_run_ahead(u32 to) {
    const u32 from = g_ahead;
    g_ahead = 0;
    sio_advance(to - from);
    g_ahead = g_sio.timing_active ? to : 0;
    return cycles_to_next_event();
}

void sio_forget_ahead() { g_ahead = 0; }

u32 sio_event_within(u32 n) {
    const SioState& s = g_sio;
    if (!s.timing_active || !sio_advance_only_counts()) return 0xFFFFFFFFu;
    const u32 at = cycles_to_next_event();
    return at <= n ? at : 0xFFFFFFFFu;
}

s32 sio_ack_tick(s32 cycles) {
    if (cycles > 0) sio_advance(static_cast<u32>(cycles));
    SioState& s = g_sio;
    if (!s.legacy_ack_pending || s.legacy_ack_countdown <= 0) return 0;
    if (--s.legacy_ack_countdown != 0) return 0;
    stat_set(sio_stat::TX_READY | sio_stat::TX_DONE | sio_stat::ACK_LEVEL);
    s.legacy_ack_pending = 0;
    s.ack_level_reads = 2;
    raise_ack_irq(1);
    trace(SIO_TRACE_ACK, 0, SIO_TRACE_ACK_IRQ | SIO_TRACE_ACK_LEGACY);
    return 1;
}

bool sio_advance_only_counts() {
    const SioState& s = g_sio;
    if (legacy_ack_counting(s)) return false;
    return !s.timing_active || !((s.shift_active && s.shift_remaining <= 0) || (s.ack_active && s.ack_remaining <= 0));
}

u32 sio_cycles_to_event(u32 interrupt_mask) {
    if (!(interrupt_mask & (1u << IRQ_SIO0))) return 0xFFFFFFFFu;
    return cycles_to_next_event();
}

u32 sio_steady_read_cycles(u32 address) {
    const SioState& s = g_sio;
    if (!sio_poll_register(address)) return 0;
    if (legacy_ack_counting(s) || s.ack_level_reads > 0 || g_sio_keep.last_stat_read != s.stat) return 0;
    if (!s.timing_active) return 0xFFFFFFFFu;
    u32 r = 0xFFFFFFFFu;
    if (s.shift_active) r = s.shift_remaining > 0 ? static_cast<u32>(s.shift_remaining) + g_ahead : 0u;
    if (s.ack_active) r = std::min(r, s.ack_remaining > 0 ? static_cast<u32>(s.ack_remaining) + g_ahead : 0u);
    return r;
}

void sio_count_skipped_reads(u32 reads) {
    const u32 before = g_sio_keep.access_count;
    g_sio_keep.access_count += reads;
    // The reads' own pump, once, when they would have passed a multiple of kPumpEvery.
    if (before / kPumpEvery != (static_cast<u64>(before) + reads) / kPumpEvery) dbg_server_pump();
}

u32 sio_byte_trace_count() { return g_sio.byte_trace_count; }

bool sio_busy() {
    return g_sio.card.state != 0 || g_sio.slots[0].state != 0 || g_sio.slots[1].state != 0;
}

int sio_transfer_recent() {
    SioPersistent& k = g_sio_keep;
    if (!sio_busy()) {
        k.recent_valid = false;
        return 0;
    }
    const u64 now = clock_now();
    if (!k.recent_valid || k.recent_trace_count != g_sio.byte_trace_count) {
        k.recent_valid = true;
        k.recent_trace_count = g_sio.byte_trace_count;
        k.recent_cycle = now;
        return 1;
    }
    return now - k.recent_cycle < SIO_STALL_CYCLES ? 1 : 0;
}

void sio_init() {
    clock_events_changed();
    g_ahead = 0;
    SioState& s = g_sio;
    const s32 port_select = s.port_select;
    const s32 card_slot = s.card.slot;
    const u32 trace_count = s.byte_trace_count;
    std::memset(&s, 0, sizeof s);
    s.port_select = port_select;
    s.card.slot = card_slot;
    s.byte_trace_count = trace_count;
    s.rx_data = 0xFF;
    s.stat = sio_stat::RESET_VALUE;
    s.slots[0].flag = CARD_FLAG_FRESH;
    s.slots[1].flag = CARD_FLAG_FRESH;
    sio_pad_init_ports();
    sio_diag_txn_discard();
    trace(SIO_TRACE_RESET, 0, 1);
}

u16 sio_stat_reg() { return g_sio.stat; }
u16 sio_ctrl_reg() { return g_sio.ctrl; }
u8 sio_last_rx() { return g_sio.rx_data; }
void sio_frame_hook(int) {}
int sio_frame_pending() { return 0; }
void sio_tick() { sio_ack_tick(64); }
void sio_switch_cache_reset() { g_sio_keep.pad_sync_rx = -1; }
