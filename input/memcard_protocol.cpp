// Memory-card side of SIO0: the read ("R"), write ("W") and identify ("S")
// commands, one state per byte.
#include "diag/rings/dbg_hooks.h"
#include "input/memcard.h"
#include "input/sio_diag_internal.h"
#include "input/sio_internal.h"

#include <algorithm>

namespace {

// Answers the serial port one byte at a time as a memory card would. memcard_exchange passes each
// byte to card_answer, which acts on the state in g_sio.card, picks the reply and stores the state
// for the next byte. Every command shares the first steps and then branches to read, write or
// identify. A read fetches its sector once the address is complete; a write gathers bytes in the
// same buffer and reaches the card image only after its checksum matches. The last reply of a
// command goes out without an acknowledge and returns to idle.
constexpr u8 CMD_READ = 'R';
constexpr u8 CMD_WRITE = 'W';
constexpr u8 CMD_IDENTIFY = 'S';
constexpr u8 STATUS_GOOD = 'G';
constexpr u8 STATUS_BAD_CHECKSUM = 'N';
constexpr u8 STATUS_BAD_SECTOR = 0xFF;
// The highest good address is msb 3, lsb 0xFF (sector 1023), so msb > 3 is the same test as sector
// >= 0x400.
constexpr u16 CARD_SECTORS = 0x400;

// Card states, named by what the card sends for the next byte.
enum CardState : s32 {
    CS_IDLE = 0,
    CS_COMMAND = 1,
    CS_ID1 = 2,
    CS_ID2 = 3,
    CS_MSB = 4,
    CS_LSB = 5,
    CS_READ_ACK1 = 6,
    CS_READ_ACK2 = 7,
    CS_READ_MSB = 8,
    CS_READ_LSB = 9,
    CS_READ_DATA = 10,
    CS_READ_CHECKSUM = 11,
    CS_READ_END = 12,
    CS_WRITE_FIRST = 13,
    CS_WRITE_DATA = 14,
    CS_WRITE_CHECKSUM = 15,
    CS_WRITE_ACK1 = 16,
    CS_WRITE_ACK2 = 17,
    CS_WRITE_END = 18,
    CS_IDENT_1 = 19,
    CS_IDENT_2 = 20,
    CS_IDENT_3 = 21,
    CS_IDENT_4 = 22,
};

// Covers the address as well as the data, so data sent under a wrong address is noticed. Sector
// 0x0105 with an all-zero buffer gives 0x01 ^ 0x05 = 0x04.
u8 sector_checksum(const CardTransfer& c) {
    u8 x = static_cast<u8>(c.msb ^ c.lsb);
    for (u8 b : c.buffer) x ^= b;
    return x;
}

bool next(s32 state, u8 answer, bool ack) {
    g_sio.card.state = state;
    return sio_answer(answer, ack);
}

void address_received(CardTransfer& c, u8 lsb) {
    c.lsb = lsb;
    c.sector = static_cast<u16>((c.msb << 8) | c.lsb);
    // A write starts filling the buffer from here; a read resets the index again before its first
    // data byte.
    c.index = 0;
    if (c.command != CMD_READ) return;
    if (c.msb > 3) {
        for (u8& b : c.buffer) b = 0xFF;
    } else {
        memcard_read_sector(static_cast<u32>(c.slot), c.sector, c.buffer);
    }
    // Computed before any data is sent, because the buffer is final for a read at this point.
    c.checksum = sector_checksum(c);
}

// The write command's checksum byte: store the sector when it is good.
void write_checksum_received(CardTransfer& c, u8 received) {
    // The range is judged apart from the checksum, so a bad sector number is reported as such even
    // when the checksum is wrong too.
    const bool in_range = c.sector < CARD_SECTORS;
    if (received == sector_checksum(c) && in_range) {
        memcard_write_sector(static_cast<u32>(c.slot), c.sector, c.buffer);
        // Saved after every sector. A failed file write does not alter the answer; the slot stays
        // dirty for a later save.
        memcard_save_slot(static_cast<u32>(c.slot));
        // From here to CS_WRITE_END the checksum field carries the status byte to be sent, no
        // longer a checksum.
        c.checksum = STATUS_GOOD;
    } else {
        c.checksum = in_range ? STATUS_BAD_CHECKSUM : STATUS_BAD_SECTOR;
    }
}

// The card's answer to one byte, by its state.
bool card_answer(u8 byte) {
    CardTransfer& c = g_sio.card;
    switch (c.state) {
    case CS_IDLE: {
        const s32 slot = g_sio.port_select;
        if (slot != 0 && slot != 1) return sio_answer(0xFF, false);
        // Fixed for the whole command, since later states use c.slot and do not look at
        // port_select again.
        c.slot = slot;
        // Without a card there is no acknowledge and the state stays idle.
        if (!memcard_loaded(static_cast<u32>(slot))) return sio_answer(0xFF, false);
        ++g_sio_diag.mc_acks;
        return next(CS_COMMAND, 0xFF, true);
    }
    case CS_COMMAND:
        c.command = byte;
        ++g_sio_diag.mc_cmds;
        if (byte == CMD_READ) ++g_sio_diag.mc_reads;
        if (byte == CMD_READ || byte == CMD_WRITE || byte == CMD_IDENTIFY)
            return next(CS_ID1, c.flag, true);
        // An unknown command ends the exchange at once.
        return next(CS_IDLE, 0xFF, false);
    case CS_ID1: return next(CS_ID2, 0x5A, true);
    case CS_ID2: return next(c.command == CMD_IDENTIFY ? CS_IDENT_1 : CS_MSB, 0x5D, true);
    case CS_MSB:
        c.msb = byte;
        return next(CS_LSB, 0x00, true);
    case CS_LSB:
        address_received(c, byte);
        return next(c.command == CMD_READ ? CS_READ_ACK1 : CS_WRITE_FIRST, 0x00, true);
    case CS_READ_ACK1: return next(CS_READ_ACK2, 0x5C, true);
    case CS_READ_ACK2: return next(CS_READ_MSB, 0x5D, true);
    case CS_READ_MSB: return next(CS_READ_LSB, c.msb, true);
    case CS_READ_LSB:
        c.index = 0;
        return next(CS_READ_DATA, c.lsb, true);
    case CS_READ_DATA: {
        const u8 out = c.buffer[c.index];
        ++c.index;
        // After the last byte the index rests at CARD_SECTOR_BYTES, and CS_READ_END hands that
        // count to the debug summary.
        return next(c.index >= CARD_SECTOR_BYTES ? CS_READ_CHECKSUM : CS_READ_DATA, out, true);
    }
    case CS_READ_CHECKSUM: return next(CS_READ_END, c.checksum, true);
    case CS_READ_END:
        ++g_sio_diag.mc_read_done;
        dbg_card_read_summary_add(static_cast<u8>(c.slot), c.command, c.sector, c.checksum,
                                  static_cast<u8>(c.index), c.buffer);
        return next(CS_IDLE, c.sector < CARD_SECTORS ? STATUS_GOOD : 0xFF, false);
    case CS_WRITE_FIRST:
    case CS_WRITE_DATA: {
        // The first data byte is answered with the address's low byte, the rest with 0.
        const u8 out = c.state == CS_WRITE_FIRST ? c.lsb : 0x00;
        c.buffer[c.index] = byte;
        ++c.index;
        return next(c.index >= CARD_SECTOR_BYTES ? CS_WRITE_CHECKSUM : CS_WRITE_DATA, out, true);
    }
    case CS_WRITE_CHECKSUM:
        write_checksum_received(c, byte);
        return next(CS_WRITE_ACK1, 0x00, true);
    case CS_WRITE_ACK1: return next(CS_WRITE_ACK2, 0x5C, true);
    case CS_WRITE_ACK2: return next(CS_WRITE_END, 0x5D, true);
    case CS_WRITE_END:
        // Cleared at the end of any write, good or bad. The flag is the reply to the next command
        // byte.
        c.flag = 0;
        return next(CS_IDLE, c.checksum, false);
    case CS_IDENT_1: return next(CS_IDENT_2, 0x04, true);
    case CS_IDENT_2: return next(CS_IDENT_3, 0x00, true);
    case CS_IDENT_3: return next(CS_IDENT_4, 0x00, true);
    case CS_IDENT_4: return next(CS_IDLE, 0x80, false);
    default: return next(CS_IDLE, 0xFF, false);
    }
}

}  // namespace

bool memcard_exchange(u8 byte) {
    // State and acknowledge count are taken before card_answer changes them. The count rises only
    // when an idle card accepts a first byte, so a difference marks the start of an exchange.
    const s32 pre = g_sio.card.state;
    const u32 acks = g_sio_diag.mc_acks;
    g_sio_diag.mc_max_state = std::max(g_sio_diag.mc_max_state, static_cast<u32>(pre));
    const bool ack = card_answer(byte);
    sio_diag_card_byte(byte, pre, g_sio_diag.mc_acks != acks);
    return ack;
}
