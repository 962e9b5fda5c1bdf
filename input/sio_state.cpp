// SIO snapshot section. One field walk serves save, load and size, so the
// layout is written down once; loading decodes into a copy, validates it and
// only then applies it.
#include "input/sio_state.h"

#include <cstring>

#include "core/clock/clock.h"
#include "core/snapshot_io.h"
#include "input/sio.h"
#include "input/sio_internal.h"
#include "input/sio_pad.h"

namespace {

// The size is the section's only mark of its form: no tag or number in the data tells the four
// apart. Each optional block is appended after the ones before it, so a shorter form is a prefix
// of a longer one: 541 + 16 motor bytes = 557, + 4 JogCon bytes = 561, + 4 lock and kind bytes =
// 565.
constexpr u32 SIZE_FULL = 565;      // with analog-mode lock and kind
constexpr u32 SIZE_NO_LOCK = 561;   // without lock and kind
constexpr u32 SIZE_NO_JOG = 557;    // without JogCon data
constexpr u32 SIZE_NO_MOTOR = 541;  // without motor data

// Where the walk reaches pads[0].type (10), the current card transfer (38), timing_active (475)
// and last_ack_source (533). The static_assert below checks sizes alone, so a field inserted ahead
// of one of these offsets needs them updated by hand.
constexpr SioStateLayout LAYOUT{10, 38, 475, 533, SIZE_FULL};

// Pending type: 0xFF (none) is stored as -1, sign-extended to 16 bits; a
// load refuses anything else outside 0-3.
template <class Io>
constexpr void pending_type(Io& io, u8& v) {
    // The cast through s8 turns 0xFF into -1, which is written as the 16-bit 0xFFFF; types 0-3
    // pass unchanged. On a load this starting value is simply overwritten by the read.
    s16 wide = static_cast<s8>(v);
    io.s16v(wide);
    if constexpr (Io::loading) {
        if (wide == -1) v = PAD_NO_PENDING_TYPE;
        else if (wide >= 0 && wide <= 3) v = static_cast<u8>(wide);
        else io.refuse();
    }
}

// Split from the state because the current transfer stores its slot number between the state and
// these fields, while a stored slot does not.
template <class Io>
constexpr void slot_tail(Io& io, CardSlotContext& c) {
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
constexpr void slot_fields(Io& io, CardSlotContext& c) {
    io.s32v(c.state);
    slot_tail(io, c);
}

// The current transfer: a slot context with the card slot after the state.
template <class Io>
constexpr void card_fields(Io& io, CardTransfer& c) {
    io.s32v(c.state);
    io.s32v(c.slot);
    slot_tail(io, c);
}

// Offsets 0-540: registers, controllers, cards, engine and the notes.
template <class Io>
constexpr void base_fields(Io& io, SioState& s) {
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
    pending_type(io, s.pads[0].pending_type);
    pending_type(io, s.pads[1].pending_type);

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
    // Also stands in for byte_trace_count, which has no field of its own in the section; decode
    // copies it back.
    io.u32v(s.last_ack_trace_count);
}

template <class Io>
constexpr void motor_fields(Io& io, SioState& s) {
    io.bytes(s.pads[0].motor_map, 6);
    io.bytes(s.pads[1].motor_map, 6);
    io.u8v(s.pads[0].motor_small);
    io.u8v(s.pads[1].motor_small);
    io.u8v(s.pads[0].motor_large);
    io.u8v(s.pads[1].motor_large);
}

template <class Io>
constexpr void jog_fields(Io& io, SioState& s) {
    io.s8v(s.pads[0].jog_last);
    io.s8v(s.pads[1].jog_last);
    io.u8v(s.pads[0].jog_force);
    io.u8v(s.pads[1].jog_force);
}

template <class Io>
constexpr void lock_fields(Io& io, SioState& s) {
    io.u8v(s.pads[0].mode_locked);
    io.u8v(s.pads[1].mode_locked);
    io.u8v(s.pads[0].analog_kind);
    io.u8v(s.pads[1].analog_kind);
}

// Each form ends where the walk of its blocks ends.
constexpr bool sizes_agree() {
    // Runs the same walks at compile time and compares the running total after each block, so a
    // field added or widened without its size constant stops the build.
    SioState s{};
    snap::Sizer n;
    base_fields(n, s);
    const bool base = n.size() == SIZE_NO_MOTOR;
    motor_fields(n, s);
    const bool motor = n.size() == SIZE_NO_JOG;
    jog_fields(n, s);
    const bool jog = n.size() == SIZE_NO_LOCK;
    lock_fields(n, s);
    return base && motor && jog && n.size() == SIZE_FULL;
}
static_assert(sizes_agree());

bool known_size(u32 size) {
    return size == SIZE_FULL || size == SIZE_NO_LOCK || size == SIZE_NO_JOG || size == SIZE_NO_MOTOR;
}

// An index equal to CARD_SECTOR_BYTES is accepted as a finished position, except in states 10, 13
// and 14, where it must still lie inside the buffer.
bool index_valid(const CardSlotContext& c) {
    if (c.index < 0 || c.index > CARD_SECTOR_BYTES) return false;
    const bool uses_index = c.state == 10 || c.state == 13 || c.state == 14;
    return !uses_index || c.index < CARD_SECTOR_BYTES;
}

// Decodes a section over a copy of the current state and checks it.
bool decode(const u8* in, u32 size, SioState& s) {
    // The reader is given no length; the callers' known_size check is what keeps these reads
    // within the caller's data.
    snap::Reader io(in);
    base_fields(io, s);
    if (!io.ok()) return false;

    s.pad_port = (s.port_select == 0 || s.port_select == 1) ? s.port_select : -1;
    // The reply buffer holds 8 bytes, so a longer length drops the controller poll in progress but
    // does not refuse the section.
    if (s.reply_len >= 9) {
        s.pad_state = 0;
        s.reply_len = 0;
        s.reply_index = 0;
        s.command = 0;
    }
    s.byte_trace_count = s.last_ack_trace_count;

    // The staged copy starts from the running state, so blocks absent from a shorter form need
    // explicit defaults here; otherwise the current session's values would survive the load.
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
        // The kind is derived from the loaded type: type 2 gives JogCon, while digital, analog and
        // NeGcon all give analog.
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

// Writes the 565-byte form whatever was loaded before; the buffer must have room for
// sio_state_size() bytes.
void sio_state_save(void* out) {
    if (!out) return;
    snap::Writer io(static_cast<u8*>(out));
    SioState& s = g_sio;
    base_fields(io, s);
    motor_fields(io, s);
    jog_fields(io, s);
    lock_fields(io, s);
}

// Goes beyond the size: the contents are decoded and checked too, on a copy that is then
// discarded.
int sio_state_size_valid(const void* data, u32 size) {
    if (!data || !known_size(size)) return 0;
    SioState staged = g_sio;
    return decode(static_cast<const u8*>(data), size, staged) ? 1 : 0;
}

int sio_state_load(const void* data, u32 size) {
    clock_events_changed();
    if (!data || !known_size(size)) return 0;
    // Fields the section neither holds nor derives keep their running values through this copy,
    // and a refused section leaves g_sio untouched.
    SioState staged = g_sio;
    if (!decode(static_cast<const u8*>(data), size, staged)) return 0;
    g_sio = staged;
    // With 100 cycles left over from the replaced engine, an advance of 150 would run the loaded
    // one by only 50.
    sio_forget_ahead();  // the loaded engine stands at the devices' cycle
    return 1;
}

void sio_state_describe(SioStateLayout* out) {
    if (out) *out = LAYOUT;
}
