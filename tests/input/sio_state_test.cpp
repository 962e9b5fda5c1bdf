/*
 * Tests the snapshot section that stores the port, its pads and its card transfers as 565 bytes
 * with fixed offsets. Most tests save a section, patch bytes at known offsets or disturb the live
 * port, load the section again and compare either a second save or the behaviour of the next
 * bytes. Loads fall into three groups: accepted as they are, accepted with a field normalised, and
 * refused. The port is global state, so the fixture resets it before each test, and a test that
 * attaches card files detaches them before deleting their directory. The last tests add mutated
 * sections and a field-by-field map of the layout.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/hash/hash.h"
#include "fuzz_loop.h"
#include "snapshot_section.h"
#include "input/sio_driver.h"
#include "input/sio_internal.h"
#include "input/sio_state.h"

using namespace sio_test;

namespace {

using Bytes = std::vector<u8>;

Bytes save() {
    // One extra byte with the value 0xCC sits behind the section. If the writer runs over by a
    // single byte the guard changes; it is removed before the result is returned.
    Bytes out(sio_state_size() + 1, 0xCC);
    sio_state_save(out.data());
    EXPECT_EQ(out.back(), 0xCC) << "the writer stays inside the section";
    out.pop_back();
    return out;
}

// Writes the value low byte first, one byte at a time, because many 32-bit fields of the section
// start at odd offsets such as 13 or 179.
void put32(Bytes& b, size_t off, u32 v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<u8>(v >> (8 * i));
}

class SioState : public ::testing::Test {
protected:
    void SetUp() override {
        reset_port();
        memcard_init(nullptr, nullptr);
        sio_pad_reset(0);
    }
};

TEST_F(SioState, LayoutAndSize) {
    SioStateLayout layout{};
    sio_state_describe(&layout);
    // These are running end offsets, so a part's size is the difference of two. The cards part is
    // 475 - 38 = 437 bytes: 147 for the active transfer, 143 for each of two slots and 4 for the
    // device.
    EXPECT_EQ(layout.registers_end, 10u);
    EXPECT_EQ(layout.controllers_end, 38u);
    EXPECT_EQ(layout.cards_end, 475u);
    EXPECT_EQ(layout.engine_end, 533u);
    EXPECT_EQ(layout.tail_end, 565u);
    EXPECT_EQ(sio_state_size(), 565u);

    sio_write_register(MODE, 0x1234);
    sio_write_register(BAUD, 0x0088);
    const Bytes s = save();
    EXPECT_EQ(s[1], 0xFF) << "rx_data";
    EXPECT_EQ(s[2] | s[3] << 8, 0x0005) << "status";
    EXPECT_EQ(s[4] | s[5] << 8, 0x1234) << "mode";
    EXPECT_EQ(s[8] | s[9] << 8, 0x0088) << "baud";
    EXPECT_EQ(s[12], 0x03) << "connected bits";
    // The pending type takes 16 bits in the section, so -1 fills both bytes with 0xFF.
    EXPECT_EQ(s[34], 0xFF) << "no pending type is -1";
    EXPECT_EQ(s[35], 0xFF);
    EXPECT_EQ(s[184], 0x00) << "current card flag";
    // A slot context is 143 bytes with its flag last, at relative offset 142. Slot 0 starts at 185
    // and slot 1 at 185 + 143 = 328.
    EXPECT_EQ(s[185 + 142], 0x08) << "slot 0 flag";
    EXPECT_EQ(s[328 + 142], 0x08) << "slot 1 flag";
    EXPECT_EQ(s[541], 0xFF) << "motor map";
    EXPECT_EQ(s[563], 1) << "analog kind";
}

TEST_F(SioState, RoundTripResumesAPendingAcknowledge) {
    select(0);
    sio_write_register(DATA, 0x01);
    // Stops 100 cycles into the 170-cycle acknowledge delay, so the section is taken with 70
    // cycles left.
    sio_advance(BYTE_CYCLES + 100);
    const Bytes snap = save();

    sio_advance(70);
    const u16 expected_stat = sio_stat_reg();
    EXPECT_EQ(expected_stat & 0x0280, 0x0280);
    const Bytes after = save();

    // Disturbs the selection and the pad type, so that the comparison after the load cannot
    // succeed on state that was simply left in place.
    deselect();
    sio_pad_set_analog(0, 1, 0, 0, 0, 0);
    ASSERT_EQ(sio_state_size_valid(snap.data(), 565), 1);
    ASSERT_EQ(sio_state_load(snap.data(), 565), 1);
    EXPECT_EQ(save(), snap);
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), 70u);
    sio_advance(69);
    EXPECT_EQ(sio_stat_reg() & 0x0280, 0);
    sio_advance(1);
    EXPECT_EQ(sio_stat_reg(), expected_stat);
    EXPECT_EQ(save(), after);
    // The exchange below expects status bits 0 to 2 and bits 7 and 9 low at its checkpoints. This
    // read takes the waiting answer away, and the control write clears the acknowledge.
    EXPECT_EQ(sio_read_register(DATA), 0xFFu);
    sio_write_register(CTRL, CTRL_TXEN | CTRL_SELECT | CTRL_ACK_IRQ | CTRL_ACK);
    EXPECT_EQ(exchange(0x42).rx, 0x41) << "the poll continues with the restored digital type";
}

TEST_F(SioState, CardTransferSurvivesARoundTrip) {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/kelvane_sio_state_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    memcard_init(tmpl, nullptr);
    select(0);
    // These ten bytes are the whole header of a read of sector 0, so the snapshot stands right
    // before the sector's first data byte. A formatted card begins that sector with M and C.
    for (u8 b : Bytes{0x81, 'R', 0, 0, 0, 0, 0, 0, 0, 0}) exchange(b);
    const Bytes snap = save();
    deselect();
    EXPECT_FALSE(sio_busy());
    ASSERT_EQ(sio_state_load(snap.data(), 565), 1);
    EXPECT_TRUE(sio_busy());
    EXPECT_EQ(exchange(0).rx, 'M');
    EXPECT_EQ(exchange(0).rx, 'C');
    deselect();
    // The card is detached before its directory goes away, so the port no longer works on files
    // that are being removed.
    memcard_init(nullptr, nullptr);
    std::filesystem::remove_all(tmpl);
}

TEST_F(SioState, OlderFormsLoadWithDefaults) {
    sio_pad_set_type_now(0, PAD_TYPE_JOGCON, 0x80, 0x80, 0x80, 0x80);
    Bytes s = save();
    s[561] = 1;  // locked
    // The same buffer is loaded at each shorter length. The lock byte at 561 lies beyond the end
    // of all three forms, so the 1 stored there must not be picked up.
    for (u32 size : {541u, 557u, 561u}) {
        ASSERT_EQ(sio_state_load(s.data(), size), 1) << size;
        const Bytes now = save();
        EXPECT_EQ(now[561], 0) << "unlocked, size " << size;
        // The analog kind at 563 is cut off too and has to be derived from the pad type, which is
        // a JogCon here; the usual default would be 1.
        EXPECT_EQ(now[563], 2) << "a JogCon's analog kind, size " << size;
        if (size == 541) {
            // At 541 bytes the motor map is missing as well. The default sends the first read
            // parameter to motor 0 and the second to motor 1, and leaves the other four
            // unassigned.
            EXPECT_EQ(Bytes(now.begin() + 541, now.begin() + 547), (Bytes{0, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
            EXPECT_EQ(sio_pad_rumble(0, nullptr, nullptr), 0);
        }
    }
    // At full length the same byte is honoured, which shows that the length decided the results
    // above.
    ASSERT_EQ(sio_state_load(s.data(), 565), 1);
    EXPECT_EQ(sio_pad_mode_locked(0), 1);
}

TEST_F(SioState, ReplyLengthOfTwelveLoadsWithThePollIdle) {
    Bytes s = save();
    put32(s, 13, 2);  // pad_state: sending a reply
    // The reply buffer holds eight bytes, so a length of 12 would send from beyond it. The section
    // is still accepted, but the poll in progress is dropped by setting state and length to 0.
    s[29] = 12;
    ASSERT_EQ(sio_state_load(s.data(), 565), 1);
    const Bytes now = save();
    EXPECT_EQ(now[13], 0);
    EXPECT_EQ(now[29], 0);
}

TEST_F(SioState, PortSelectOutOfRangeLoadsWithoutAPollPort) {
    Bytes s = save();
    put32(s, 13, 1);  // expecting the command byte
    // Port 5 has no pad. The load accepts the value, and the next command byte must then go
    // unanswered instead of indexing past the two pads.
    put32(s, 17, 5);
    put32(s, 471, 1);  // the controller owns the selection
    ASSERT_EQ(sio_state_load(s.data(), 565), 1);
    sio_write_register(CTRL, CTRL_TXEN | CTRL_SELECT | CTRL_ACK_IRQ);
    EXPECT_EQ(exchange(0x42), (Reply{0xFF, false}));
}

TEST_F(SioState, AccessCountedAcknowledgeFromAnOldSnapshot) {
    Bytes s = save();
    put32(s, 521, 1);  // pending
    // In this older form the countdown counts register accesses, not cycles. The read, the write
    // and the read of the mode register below use it up, so reads and writes both count.
    put32(s, 525, 3);  // three register accesses to go
    ASSERT_EQ(sio_state_load(s.data(), 565), 1);
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), 3u);
    sio_read_register(MODE);
    sio_write_register(MODE, 0);
    EXPECT_EQ(sio_stat_reg() & 0x0280, 0);
    sio_read_register(MODE);
    EXPECT_EQ(sio_stat_reg() & 0x0285, 0x0285);
    EXPECT_EQ(sio_cycles_to_event(ALL_IRQS), NO_EVENT);
    EXPECT_EQ(sio_ack_tick(0), 0);
}

TEST_F(SioState, ByteTraceCountComesFromTheSection) {
    Bytes s = save();
    put32(s, 537, 0xDEADBEEF);
    ASSERT_EQ(sio_state_load(s.data(), 565), 1);
    EXPECT_EQ(sio_byte_trace_count(), 0xDEADBEEFu);
}

// One way to damage a section: the low bytes of value, as many as width says, replace those at
// offset, low byte first.
struct Corruption {
    const char* name;
    size_t offset;
    u32 value;
    int width;  // 1, 2 or 4 bytes
};

// Bundles save, load and reset for the shared section helpers. The load passes the buffer's own
// size, so shortened sections are tried as the length they really have.
const snapshot_section::Section kSection{
    save, [](const Bytes& b) { return sio_state_load(b.data(), static_cast<u32>(b.size())); },
    reset_port};

class SioStateCorrupt : public SioState, public ::testing::WithParamInterface<Corruption> {};

TEST_P(SioStateCorrupt, ChangesNothing) {
    const Corruption& c = GetParam();
    Bytes s = save();
    for (int i = 0; i < c.width; ++i) s[c.offset + i] = static_cast<u8>(c.value >> (8 * i));
    // Changes the live port after the save, so it differs from the section. A load that copied
    // some fields before refusing would then have something visible to overwrite.
    sio_write_register(MODE, 0x0042);
    EXPECT_EQ(sio_state_size_valid(s.data(), 565), 0);
    snapshot_section::expect_refused(kSection, s);
}

// The values lie outside what a load accepts. An index of 129 is past the 128-byte buffer, while
// 0xFFFFFFFF and 0x80000000 are negative as signed numbers. The given names become part of the
// test names, so they must be unique and use letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Fields, SioStateCorrupt,
    ::testing::Values(Corruption{"PadType", 10, 4, 1}, Corruption{"ConnectedBits", 12, 0x04, 1},
                      Corruption{"PollState", 13, 3, 4}, Corruption{"PendingType", 34, 7, 2},
                      Corruption{"CardSlot", 42, 2, 4}, Corruption{"CardIndexNegative", 179, 0xFFFFFFFF, 4},
                      Corruption{"CardIndexPastBuffer", 179, 129, 4},
                      Corruption{"SlotContextIndex", 185 + 137, 1000, 4},
                      Corruption{"SecondSlotIndex", 328 + 137, 0x80000000u, 4},
                      Corruption{"Device", 471, 3, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The card states that read or write the sector buffer at the index (10
// sends data, 13 and 14 take write data) refuse an index at the sector's
// end; the states after the data may hold it there.
TEST_F(SioState, CardIndexAtTheSectorEndIsRefusedWhereTheStateStillUsesIt) {
    const struct {
        const char* name;
        u32 state, index;
        int loads;
    } rows[] = {
        {"sending data, past the last byte", 10, 128, 0},
        {"sending data, the last byte next", 10, 127, 1},
        {"sending the checksum", 11, 128, 1},
        {"taking the first write byte, past the end", 13, 128, 0},
        {"taking write data, past the last byte", 14, 128, 0},
        {"taking write data, the last byte next", 14, 127, 1},
        {"taking the write checksum", 15, 128, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes s = save();
        // Offset 38 is the active card's state and 179 its index, patched together because the
        // limit on the index depends on the state: 127 with state 10 loads, 128 does not.
        put32(s, 38, row.state);
        put32(s, 179, row.index);
        EXPECT_EQ(sio_state_load(s.data(), 565), row.loads);
    }
}

// A sector write saved before its first data byte (state 13) or inside its
// data (state 14) and loaded after the port was deselected goes on where it
// stopped: the card takes the rest at the kept index, finds the checksum
// good and stores the whole sector.
TEST_F(SioState, CardWriteResumesAtItsIndexAfterARoundTrip) {
    char tmpl[] = "/tmp/kelvane_sio_state_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    memcard_init(tmpl, nullptr);
    // The two address bytes form sector 0x0123, the number read back directly from the card below.
    const u8 msb = 0x01, lsb = 0x23;
    Bytes data(128);
    u8 checksum = msb ^ lsb;
    // The checksum covers both address bytes and all data. The pattern starts 5, 42, 79 and, since
    // 37 is odd, has no repeated value in 128 bytes, so a lost or shifted byte shows up in the
    // stored sector.
    for (size_t i = 0; i < data.size(); ++i) checksum ^= data[i] = static_cast<u8>(i * 37 + 5);
    // Split 0 stops after the address with no data sent, 60 stops in the middle, and 127 leaves
    // just the last data byte for after the load.
    for (const size_t split : {size_t{0}, size_t{60}, size_t{127}}) {
        SCOPED_TRACE(split);
        select(0);
        for (u8 b : Bytes{0x81, 'W', 0, 0, msb, lsb}) exchange(b);
        for (size_t i = 0; i < split; ++i) exchange(data[i]);
        const Bytes snap = save();
        EXPECT_EQ(snap[38], split == 0 ? 13 : 14) << "card state";
        // Deselecting abandons the transfer in the live port, so the remaining bytes can be
        // accepted only if the load brings the card state back.
        deselect();
        ASSERT_EQ(sio_state_load(snap.data(), 565), 1);
        for (size_t i = split; i < data.size(); ++i) exchange(data[i]);
        exchange(checksum);
        EXPECT_EQ(exchange(0).rx, 0x5C);
        EXPECT_EQ(exchange(0).rx, 0x5D);
        EXPECT_EQ(exchange(0).rx, 'G') << "the checksum of the whole sector";
        deselect();
        u8 stored[128] = {};
        ASSERT_EQ(memcard_read_sector(0, 0x123, stored), 0);
        EXPECT_EQ(Bytes(stored, stored + 128), data);
        // Clears the sector before the next split. Every round writes the same data, so without
        // this a later round could pass on what an earlier one stored.
        const Bytes blank(128, 0);
        ASSERT_EQ(memcard_write_sector(0, 0x123, blank.data()), 0);
    }
    memcard_init(nullptr, nullptr);
    std::filesystem::remove_all(tmpl);
}

TEST_F(SioState, WrongSizesAndNullAreRefused) {
    const Bytes s = save();
    Bytes longer = s;
    longer.push_back(0);
    // 566 is one byte more than the full form and 540 one less than the shortest accepted form of
    // 541.
    EXPECT_EQ(sio_state_size_valid(longer.data(), 566), 0);
    EXPECT_EQ(sio_state_load(longer.data(), 566), 0);
    EXPECT_EQ(sio_state_size_valid(s.data(), 540), 0);
    EXPECT_EQ(sio_state_size_valid(nullptr, 565), 0);
    EXPECT_EQ(sio_state_load(nullptr, 565), 0);
    // Nothing is returned here to compare; the test passes when the call comes back.
    sio_state_save(nullptr);
}

}  // namespace

namespace {

// Mutated sections either load or are refused; whatever loads must then run
// the port, the pads and the cards without touching memory out of bounds.
TEST_F(SioState, FuzzedSectionsNeverBreakThePort) {
    char tmpl[] = "/tmp/kelvane_sio_fuzz_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    memcard_init(tmpl, nullptr);
    select(0);
    // Header and address of a write to sector 3, then two data bytes. The base section is
    // therefore in the middle of a card write, where state, index and buffer all matter.
    for (u8 b : Bytes{0x81, 'W', 0, 0, 0, 3, 1, 2}) exchange(b);

    snapshot_section::expect_round_trip(kSection);
    const Bytes base = save();
    deselect();

    // The fixed seeds make a failing run repeatable. This generator feeds the bytes sent after a
    // load and is separate from the one that mutates the sections.
    std::mt19937 rng(99);
    const int loaded = snapshot_section::fuzz_loads(
        kSection, base, 3000, 1234,
        [](Bytes& s, std::mt19937& r) {
            const int flips = 1 + static_cast<int>(r() % 8);
            // One to eight random positions are overwritten; a position may come up twice or
            // receive the value it already had.
            for (int i = 0; i < flips; ++i) s[r() % s.size()] = static_cast<u8>(r());
            // All four lengths are accepted forms, so a refusal here comes from the contents. The
            // base has 565 bytes, which means resize cuts and does not pad.
            const size_t sizes[] = {565, 561, 557, 541};
            s.resize(sizes[r() % 4]);
        },
        [&rng] {
            for (int i = 0; i < 6; ++i) {
                sio_write_register(DATA, static_cast<u8>(rng()));
                // Steps go up to 2999 cycles, while a byte and its acknowledge take 1258, so some
                // bytes finish and others are still shifting at the next write.
                sio_advance(static_cast<u32>(rng() % 3000));
                sio_read_register(DATA);
                sio_read_register(STAT);
            }
            // A random control value may deselect, change the port or reset it.
            sio_write_register(CTRL, static_cast<u16>(rng()));
        });
    // Guards against a run that proves little: if nearly all 3000 sections were refused, the code
    // behind a successful load would hardly be exercised.
    EXPECT_GT(loaded, 100);
    memcard_init(nullptr, nullptr);
    std::filesystem::remove_all(tmpl);
}

}  // namespace

namespace {

// The section's layout, field by field, each with the value the port holds.
using snapshot_section::Field;

// Offsets are relative to the start of a slot, so one description serves both. The fields follow
// each other without gaps up to the flag at 142, and the index at 137 is not aligned.
void slot_context(std::vector<Field>& f, size_t at, const std::string& who, const CardSlotContext& c) {
    f.push_back({who + " state", at, 4, static_cast<u32>(c.state)});
    f.push_back({who + " command", at + 4, 1, c.command});
    f.push_back({who + " sector", at + 5, 2, c.sector});
    f.push_back({who + " address high", at + 7, 1, c.msb});
    f.push_back({who + " address low", at + 8, 1, c.lsb});
    for (size_t i = 0; i < 128; ++i)
        f.push_back({who + " buffer " + std::to_string(i), at + 9 + i, 1, c.buffer[i]});
    f.push_back({who + " index", at + 137, 4, static_cast<u32>(c.index)});
    f.push_back({who + " checksum", at + 141, 1, c.checksum});
    f.push_back({who + " flag", at + 142, 1, c.flag});
}

std::vector<Field> section_layout(const ::SioState& s) {
    // Converts through u32 first, so that a negative value stays within the 32 bits of its field:
    // -1 becomes 0xFFFFFFFF and not a 64-bit pattern of ones.
    auto u = [](s32 x) { return static_cast<u64>(static_cast<u32>(x)); };
    // A pending type is one byte in the port, sign-extended to 16 bits here.
    auto pending = [](u8 x) { return static_cast<u64>(static_cast<u16>(static_cast<s8>(x))); };
    std::vector<Field> f = {
        {"tx_data", 0, 1, s.tx_data},
        {"rx_data", 1, 1, s.rx_data},
        {"status", 2, 2, s.stat},
        {"mode", 4, 2, s.mode},
        {"control", 6, 2, s.ctrl},
        {"baud", 8, 2, s.baud},
        {"port 0 type", 10, 1, s.pads[0].type},
        {"port 1 type", 11, 1, s.pads[1].type},
        {"connected", 12, 1, s.connected},
        {"pad_state", 13, 4, u(s.pad_state)},
        {"port_select", 17, 4, u(s.port_select)},
    };
    for (size_t i = 0; i < 8; ++i) f.push_back({"reply " + std::to_string(i), 21 + i, 1, s.reply[i]});
    const std::vector<Field> controllers = {
        {"reply length", 29, 1, s.reply_len},
        {"reply index", 30, 1, s.reply_index},
        {"command", 31, 1, s.command},
        {"port 0 configuration mode", 32, 1, s.pads[0].config_mode},
        {"port 1 configuration mode", 33, 1, s.pads[1].config_mode},
        {"port 0 pending type", 34, 2, pending(s.pads[0].pending_type)},
        {"port 1 pending type", 36, 2, pending(s.pads[1].pending_type)},
    };
    f.insert(f.end(), controllers.begin(), controllers.end());
    // The active transfer has the fields of a slot context plus a 4-byte slot number after the
    // state, so its later offsets are 4 higher than in a slot: the index is at 38 + 141 = 179.
    f.push_back({"card state", 38, 4, u(s.card.state)});
    f.push_back({"card slot", 42, 4, u(s.card.slot)});
    f.push_back({"card command", 46, 1, s.card.command});
    f.push_back({"card sector", 47, 2, s.card.sector});
    f.push_back({"card address high", 49, 1, s.card.msb});
    f.push_back({"card address low", 50, 1, s.card.lsb});
    for (size_t i = 0; i < 128; ++i)
        f.push_back({"card buffer " + std::to_string(i), 51 + i, 1, s.card.buffer[i]});
    f.push_back({"card index", 179, 4, u(s.card.index)});
    f.push_back({"card checksum", 183, 1, s.card.checksum});
    f.push_back({"card flag", 184, 1, s.card.flag});
    slot_context(f, 185, "slot 0", s.slots[0]);
    slot_context(f, 328, "slot 1", s.slots[1]);
    const std::vector<Field> engine = {
        {"device", 471, 4, u(s.device)},
        {"timing_active", 475, 4, u(s.timing_active)},
        {"shift_active", 479, 4, u(s.shift_active)},
        {"shift_byte", 483, 1, s.shift_byte},
        {"shift_remaining", 484, 4, u(s.shift_remaining)},
        {"tx_buffered", 488, 4, u(s.tx_buffered)},
        {"buffered_byte", 492, 1, s.buffered_byte},
        {"shift_ack_irq", 493, 4, u(s.shift_ack_irq)},
        {"buffered_ack_irq", 497, 4, u(s.buffered_ack_irq)},
        {"ack_active", 501, 4, u(s.ack_active)},
        {"ack_remaining", 505, 4, u(s.ack_remaining)},
        {"ack_irq", 509, 4, u(s.ack_irq)},
        {"bus_owner", 513, 4, u(s.bus_owner)},
        {"bus_byte_index", 517, 4, u(s.bus_byte_index)},
        {"legacy_ack_pending", 521, 4, u(s.legacy_ack_pending)},
        {"legacy_ack_countdown", 525, 4, u(s.legacy_ack_countdown)},
        {"ack_level_reads", 529, 4, u(s.ack_level_reads)},
        {"last acknowledge source", 533, 1, s.last_ack_source},
        {"last acknowledge port", 534, 1, s.last_ack_port},
        {"last acknowledge delay", 535, 1, s.last_ack_delay},
        {"last acknowledge card state", 536, 1, s.last_ack_card_state},
        {"last acknowledge trace count", 537, 4, s.last_ack_trace_count},
    };
    f.insert(f.end(), engine.begin(), engine.end());
    // The map is stored port by port, six bytes each, so port 1 starts at 547. The fields after it
    // alternate between the ports.
    for (size_t p = 0; p < 2; ++p)
        for (size_t i = 0; i < 6; ++i)
            f.push_back({"port " + std::to_string(p) + " motor map " + std::to_string(i), 541 + 6 * p + i, 1,
                         s.pads[p].motor_map[i]});
    const std::vector<Field> tail = {
        {"port 0 motor_small", 553, 1, s.pads[0].motor_small},
        {"port 1 motor_small", 554, 1, s.pads[1].motor_small},
        {"port 0 motor_large", 555, 1, s.pads[0].motor_large},
        {"port 1 motor_large", 556, 1, s.pads[1].motor_large},
        {"port 0 jog_last", 557, 1, static_cast<u8>(s.pads[0].jog_last)},
        {"port 1 jog_last", 558, 1, static_cast<u8>(s.pads[1].jog_last)},
        {"port 0 jog_force", 559, 1, s.pads[0].jog_force},
        {"port 1 jog_force", 560, 1, s.pads[1].jog_force},
        {"port 0 mode_locked", 561, 1, s.pads[0].mode_locked},
        {"port 1 mode_locked", 562, 1, s.pads[1].mode_locked},
        {"port 0 analog_kind", 563, 1, s.pads[0].analog_kind},
        {"port 1 analog_kind", 564, 1, s.pads[1].analog_kind},
    };
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
}

// Every field of the section holds its own value, inside the ranges a load
// accepts and in the forms it keeps as they are. Each field's bytes sit at
// its offset in the layout, and loading them into a reset port saves the
// same bytes.
TEST_F(SioState, EveryFieldKeepsItsBytes) {
    u8* raw = reinterpret_cast<u8*>(&g_sio);
    // Fills the whole port state with a byte pattern in which neighbours differ; as 167 is odd, a
    // value comes back only after 256 bytes. A field saved at a wrong offset or left out is then
    // likely to show.
    for (size_t i = 0; i < sizeof g_sio; ++i) raw[i] = static_cast<u8>(i * 167 + 13);
    ::SioState& s = g_sio;
    // From here on, fields with a limited range get values a load accepts unchanged; the raw
    // pattern would be refused or normalised in them.
    s.connected &= 3;
    s.pad_state = 2;
    s.reply_len = 7;
    s.device = SIO_DEVICE_CARD;
    s.card.slot = 1;
    s.card.index = 127;
    // The end-of-buffer index 128 is paired with state 11, which is past the data. With a state
    // that still uses the buffer, the load would be refused.
    s.slots[0].index = 128;
    s.slots[0].state = 11;
    s.slots[1].index = 5;
    // One port has a real pending type and the other none, which covers both a plain value and the
    // sign-extended -1 in the 16-bit field.
    const u8 pending[2] = {3, PAD_NO_PENDING_TYPE};
    const u8 kinds[2] = {PAD_TYPE_JOGCON, PAD_TYPE_ANALOG};
    for (int p = 0; p < 2; ++p) {
        s.pads[p].type = static_cast<u8>(p + 1);
        s.pads[p].pending_type = pending[p];
        s.pads[p].mode_locked = static_cast<u8>(p);
        s.pads[p].analog_kind = kinds[p];
        s.pads[p].jog_last = static_cast<s8>(p ? -3 : 100);
    }
    const Bytes saved = save();
    // The expected values are read from the live port through s, so this comparison must come
    // before the reset below wipes them.
    snapshot_section::expect_fields(saved, section_layout(s), 0, 565);
    EXPECT_EQ(saved[36] | saved[37] << 8, 0xFFFF) << "no pending type is -1";

    reset_port();
    ASSERT_EQ(sio_state_load(saved.data(), 565), 1);
    EXPECT_EQ(save(), saved);
}

}  // namespace
