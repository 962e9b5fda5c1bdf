// State shared by the SIO0 port, its controllers and the memory-card protocol.
// Private to input/: the port, pad, card and snapshot files all work on the
// one SioState so reset and snapshot stay complete.
#pragma once

#include "kelvane/types.h"

// Status register bits.
namespace sio_stat {
inline constexpr u16 TX_READY = 1u << 0;   // engine ready for a byte
inline constexpr u16 RX_READY = 1u << 1;   // a received byte is waiting
inline constexpr u16 TX_DONE = 1u << 2;    // transmission finished
inline constexpr u16 ACK_LEVEL = 1u << 7;  // device pulled its acknowledge line
inline constexpr u16 IRQ = 1u << 9;        // interrupt request of the port
inline constexpr u16 RESET_VALUE = TX_READY | TX_DONE;
}  // namespace sio_stat

// Control register fields.
namespace sio_ctrl {
inline constexpr u16 TX_ENABLE = 1u << 0;
inline constexpr u16 SELECT = 1u << 1;
inline constexpr u16 ACK = 1u << 4;
inline constexpr u16 RESET = 1u << 6;
inline constexpr u16 ACK_IRQ_ENABLE = 1u << 12;
inline constexpr u16 PORT = 1u << 13;

constexpr bool tx_enable(u16 c) { return (c & TX_ENABLE) != 0; }
constexpr bool select(u16 c) { return (c & SELECT) != 0; }
constexpr bool ack(u16 c) { return (c & ACK) != 0; }
constexpr bool reset(u16 c) { return (c & RESET) != 0; }
constexpr bool ack_irq_enable(u16 c) { return (c & ACK_IRQ_ENABLE) != 0; }
constexpr s32 port(u16 c) { return (c >> 13) & 1; }
}  // namespace sio_ctrl

enum SioDevice : s32 { SIO_DEVICE_NONE = 0, SIO_DEVICE_PAD = 1, SIO_DEVICE_CARD = 2 };

inline constexpr s32 SIO_BYTE_CYCLES = 1088;
inline constexpr s32 SIO_ACK_DELAY_CYCLES = 170;
inline constexpr s32 SIO_SYNC_ACK_CYCLES = SIO_BYTE_CYCLES + SIO_ACK_DELAY_CYCLES;
inline constexpr u64 SIO_STALL_CYCLES = 5644800;

inline constexpr u8 PAD_NO_PENDING_TYPE = 0xFF;
inline constexpr u8 PAD_MOTOR_NONE = 0xFF;

struct PadPort {
    u8 analog_capable;
    u8 type;
    u8 pending_type;
    u8 analog_kind;
    u8 config_mode;
    u8 mode_locked;
    u16 buttons;
    u8 sticks[4];  // lx, ly, rx, ry; JogCon wheel / NeGcon twist in [0]
    u8 negcon[3];
    u8 motor_map[6];
    u8 motor_small;
    u8 motor_large;
    s8 jog_last;
    u8 jog_force;
};

inline constexpr int CARD_SECTOR_BYTES = 128;
inline constexpr u8 CARD_FLAG_FRESH = 0x08;

struct CardSlotContext {
    s32 state;
    u8 command;
    u16 sector;
    u8 msb;
    u8 lsb;
    u8 buffer[CARD_SECTOR_BYTES];
    s32 index;
    u8 checksum;  // read checksum; end status of a write after its checksum byte
    u8 flag;
};

struct CardTransfer : CardSlotContext {
    s32 slot;
};

struct SioState {
    // Registers.
    u8 tx_data;
    u8 rx_data;
    u16 stat;
    u16 mode;
    u16 ctrl;
    u16 baud;

    // Transfer and byte engine.
    s32 device;
    s32 port_select;
    s32 timing_active;
    s32 shift_active;
    u8 shift_byte;
    s32 shift_remaining;
    s32 shift_ack_irq;
    s32 tx_buffered;
    u8 buffered_byte;
    s32 buffered_ack_irq;
    s32 ack_active;
    s32 ack_remaining;
    s32 ack_irq;
    s32 bus_owner;
    s32 bus_byte_index;
    s32 legacy_ack_pending;
    s32 legacy_ack_countdown;
    s32 ack_level_reads;

    // Notes of the last completed byte (kept for snapshots and diagnostics).
    u8 last_ack_source;  // 1 card, 2 controller
    u8 last_ack_port;
    u8 last_ack_delay;
    u8 last_ack_card_state;
    u32 last_ack_trace_count;
    u32 byte_trace_count;

    // Controllers.
    PadPort pads[2];
    u8 connected;  // bit p: port p
    s32 pad_state;
    s32 pad_port;
    u8 reply[8];
    u8 reply_len;
    u8 reply_index;
    u8 command;

    // Memory-card transfer.
    CardTransfer card;
    CardSlotContext slots[2];
};

// Kept across sio_init: module flags, counters and caches.
struct SioPersistent {
    u16 last_stat_read = 0xFFFF;
    u32 access_count = 0;
    s8 pad_sync_rx = -1;  // -1 unread, 0 off, 1 on
    u8 legacy_config = 0;
    u8 dualshock = 1;  // the configuration commands are answered at all
    u8 multitap_requested = 0;
    bool recent_valid = false;
    u32 recent_trace_count = 0;
    u64 recent_cycle = 0;
};

extern SioState g_sio;
extern SioPersistent g_sio_keep;

// A device's answer to one byte: the received byte and status bits 0-2, plus
// the acknowledge level when it acknowledged. Returns `ack`.
inline bool sio_answer(u8 byte, bool ack) {
    g_sio.rx_data = byte;
    g_sio.stat |= sio_stat::TX_READY | sio_stat::RX_READY | sio_stat::TX_DONE;
    if (ack) g_sio.stat |= sio_stat::ACK_LEVEL;
    return ack;
}

// No device answers: 0xFF, ready and done, no acknowledge.
inline bool sio_answer_none() {
    g_sio.rx_data = 0xFF;
    g_sio.stat |= sio_stat::TX_READY | sio_stat::TX_DONE;
    return false;
}

// Controller side of one exchange (sio_pad.cpp); true when it acknowledged.
bool sio_pad_exchange(u8 byte);
// Ends a running poll and resets both controller ports to their power-on state.
void sio_pad_init_ports();
// Ends a running poll (reset, deselect).
void sio_pad_end_poll();
// Card side of one exchange (memcard_protocol.cpp); true when it acknowledged.
bool memcard_exchange(u8 byte);
