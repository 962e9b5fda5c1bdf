// SIO snapshot section. One field walk serves save, load and size, so the
// layout is written down once; loading decodes into a copy, validates it and
// only then applies it.
#include "input/sio_state.h"

#include <cstring>

#include "input/sio_internal.h"
#include "input/sio_pad.h"

namespace {

constexpr u32 SIZE_FULL = 565;      // with analog-mode lock and kind
constexpr u32 SIZE_NO_LOCK = 561;   // without lock and kind
constexpr u32 SIZE_NO_JOG = 557;    // without JogCon data
constexpr u32 SIZE_NO_MOTOR = 541;  // without motor data

constexpr SioStateLayout LAYOUT{10, 38, 475, 533, SIZE_FULL};

class Writer {
public:
    explicit Writer(u8* out) : p_(out) {}
    void u8v(u8& v) { *p_++ = v; }
    void u16v(u16& v) {
        *p_++ = static_cast<u8>(v);
        *p_++ = static_cast<u8>(v >> 8);
    }
    void u32v(u32& v) {
        for (int i = 0; i < 4; ++i) *p_++ = static_cast<u8>(v >> (8 * i));
    }
    void s32v(s32& v) {
        u32 u = static_cast<u32>(v);
        u32v(u);
    }
    void bytes(u8* v, u32 n) {
        std::memcpy(p_, v, n);
        p_ += n;
    }
    // Pending type: 0xFF (none) is stored as -1, sign-extended to 16 bits.
    void pending_type(u8& v) {
        u16 wide = static_cast<u16>(static_cast<s16>(static_cast<s8>(v)));
        u16v(wide);
    }

private:
    u8* p_;
};

class Reader {
public:
    explicit Reader(const u8* in) : p_(in) {}
    void u8v(u8& v) { v = *p_++; }
    void u16v(u16& v) {
        v = static_cast<u16>(p_[0] | (p_[1] << 8));
        p_ += 2;
    }
    void u32v(u32& v) {
        v = static_cast<u32>(p_[0]) | static_cast<u32>(p_[1]) << 8 | static_cast<u32>(p_[2]) << 16 |
            static_cast<u32>(p_[3]) << 24;
        p_ += 4;
    }
    void s32v(s32& v) {
        u32 u;
        u32v(u);
        v = static_cast<s32>(u);
    }
    void bytes(u8* v, u32 n) {
        std::memcpy(v, p_, n);
        p_ += n;
    }
    void pending_type(u8& v) {
        u16 wide;
        u16v(wide);
        const s16 t = static_cast<s16>(wide);
        if (t == -1) v = PAD_NO_PENDING_TYPE;
        else if (t >= 0 && t <= 3) v = static_cast<u8>(t);
        else bad_ = true;
    }
    bool ok() const { return !bad_; }

private:
    const u8* p_;
    bool bad_ = false;
};

template <class Io>
void slot_tail(Io& io, CardSlotContext& c) {
    io.u8v(c.command);
    io.u16v(c.sector);
    io.u8v(c.msb);
    io.u8v(c.lsb);
    io.bytes(c.buffer, CARD_SECTOR_BYTES);
    io.s32v(c.index);
    io.u8v(c.checksum);
    io.u8v(c.flag);
}

template <class Io>
void slot_fields(Io& io, CardSlotContext& c) {
    io.s32v(c.state);
    slot_tail(io, c);
}

// The current transfer: a slot context with the card slot after the state.
template <class Io>
void card_fields(Io& io, CardTransfer& c) {
    io.s32v(c.state);
    io.s32v(c.slot);
    slot_tail(io, c);
}

// Offsets 0-540: registers, controllers, cards, engine and the notes.
template <class Io>
void base_fields(Io& io, SioState& s) {
    io.u8v(s.tx_data);
    io.u8v(s.rx_data);
    io.u16v(s.stat);
    io.u16v(s.mode);
    io.u16v(s.ctrl);
    io.u16v(s.baud);

    io.u8v(s.pads[0].type);
    io.u8v(s.pads[1].type);
    io.u8v(s.connected);
    io.s32v(s.pad_state);
    io.s32v(s.port_select);
    io.bytes(s.reply, 8);
    io.u8v(s.reply_len);
    io.u8v(s.reply_index);
    io.u8v(s.command);
    io.u8v(s.pads[0].config_mode);
    io.u8v(s.pads[1].config_mode);
    io.pending_type(s.pads[0].pending_type);
    io.pending_type(s.pads[1].pending_type);

    card_fields(io, s.card);
    slot_fields(io, s.slots[0]);
    slot_fields(io, s.slots[1]);
    io.s32v(s.device);

    io.s32v(s.timing_active);
    io.s32v(s.shift_active);
    io.u8v(s.shift_byte);
    io.s32v(s.shift_remaining);
    io.s32v(s.tx_buffered);
    io.u8v(s.buffered_byte);
    io.s32v(s.shift_ack_irq);
    io.s32v(s.buffered_ack_irq);
    io.s32v(s.ack_active);
    io.s32v(s.ack_remaining);
    io.s32v(s.ack_irq);
    io.s32v(s.bus_owner);
    io.s32v(s.bus_byte_index);
    io.s32v(s.legacy_ack_pending);
    io.s32v(s.legacy_ack_countdown);
    io.s32v(s.ack_level_reads);

    io.u8v(s.last_ack_source);
    io.u8v(s.last_ack_port);
    io.u8v(s.last_ack_delay);
    io.u8v(s.last_ack_card_state);
    io.u32v(s.last_ack_trace_count);
}

template <class Io>
void motor_fields(Io& io, SioState& s) {
    io.bytes(s.pads[0].motor_map, 6);
    io.bytes(s.pads[1].motor_map, 6);
    io.u8v(s.pads[0].motor_small);
    io.u8v(s.pads[1].motor_small);
    io.u8v(s.pads[0].motor_large);
    io.u8v(s.pads[1].motor_large);
}

template <class Io>
void jog_fields(Io& io, SioState& s) {
    u8 last0 = static_cast<u8>(s.pads[0].jog_last), last1 = static_cast<u8>(s.pads[1].jog_last);
    io.u8v(last0);
    io.u8v(last1);
    s.pads[0].jog_last = static_cast<s8>(last0);
    s.pads[1].jog_last = static_cast<s8>(last1);
    io.u8v(s.pads[0].jog_force);
    io.u8v(s.pads[1].jog_force);
}

template <class Io>
void lock_fields(Io& io, SioState& s) {
    io.u8v(s.pads[0].mode_locked);
    io.u8v(s.pads[1].mode_locked);
    io.u8v(s.pads[0].analog_kind);
    io.u8v(s.pads[1].analog_kind);
}

bool known_size(u32 size) {
    return size == SIZE_FULL || size == SIZE_NO_LOCK || size == SIZE_NO_JOG || size == SIZE_NO_MOTOR;
}

bool index_valid(const CardSlotContext& c) {
    if (c.index < 0 || c.index > CARD_SECTOR_BYTES) return false;
    const bool uses_index = c.state == 10 || c.state == 13 || c.state == 14;
    return !uses_index || c.index < CARD_SECTOR_BYTES;
}

// Decodes a section over a copy of the current state and checks it.
bool decode(const u8* in, u32 size, SioState& s) {
    Reader io(in);
    base_fields(io, s);
    if (!io.ok()) return false;

    s.pad_port = (s.port_select == 0 || s.port_select == 1) ? s.port_select : -1;
    if (s.reply_len >= 9) {
        s.pad_state = 0;
        s.reply_len = 0;
        s.reply_index = 0;
        s.command = 0;
    }
    s.byte_trace_count = s.last_ack_trace_count;

    if (size == SIZE_NO_MOTOR) {
        for (PadPort& p : s.pads) {
            const u8 map[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
            std::memcpy(p.motor_map, map, 6);
            p.motor_small = p.motor_large = 0;
        }
    } else {
        motor_fields(io, s);
    }
    if (size == SIZE_NO_MOTOR || size == SIZE_NO_JOG) {
        for (PadPort& p : s.pads) {
            p.jog_last = 0;
            p.jog_force = 0;
        }
    } else {
        jog_fields(io, s);
    }
    if (size == SIZE_FULL) {
        lock_fields(io, s);
        for (PadPort& p : s.pads) {
            p.mode_locked = p.mode_locked != 0;
            p.analog_kind = p.analog_kind == PAD_TYPE_JOGCON ? PAD_TYPE_JOGCON : PAD_TYPE_ANALOG;
        }
    } else {
        for (PadPort& p : s.pads) {
            p.mode_locked = 0;
            p.analog_kind = p.type == PAD_TYPE_JOGCON ? PAD_TYPE_JOGCON : PAD_TYPE_ANALOG;
        }
    }

    for (const PadPort& p : s.pads)
        if (p.type > 3) return false;
    if (s.pad_state < 0 || s.pad_state > 2) return false;
    if (s.connected > 3) return false;
    if (s.card.slot != 0 && s.card.slot != 1) return false;
    if (!index_valid(s.card) || !index_valid(s.slots[0]) || !index_valid(s.slots[1])) return false;
    if (s.device < SIO_DEVICE_NONE || s.device > SIO_DEVICE_CARD) return false;
    return true;
}

}  // namespace

u32 sio_state_size() { return SIZE_FULL; }

void sio_state_save(void* out) {
    if (!out) return;
    Writer io(static_cast<u8*>(out));
    SioState& s = g_sio;
    base_fields(io, s);
    motor_fields(io, s);
    jog_fields(io, s);
    lock_fields(io, s);
}

int sio_state_size_valid(const void* data, u32 size) {
    if (!data || !known_size(size)) return 0;
    SioState staged = g_sio;
    return decode(static_cast<const u8*>(data), size, staged) ? 1 : 0;
}

int sio_state_load(const void* data, u32 size) {
    if (!data || !known_size(size)) return 0;
    SioState staged = g_sio;
    if (!decode(static_cast<const u8*>(data), size, staged)) return 0;
    g_sio = staged;
    return 1;
}

void sio_state_describe(SioStateLayout* out) {
    if (out) *out = LAYOUT;
}
