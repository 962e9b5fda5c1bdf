#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/hash/hash.h"
#include "fuzz_loop.h"
#include "input/sio_driver.h"
#include "input/sio_internal.h"
#include "input/sio_state.h"

using namespace sio_test;

namespace {

using Bytes = std::vector<u8>;

Bytes save() {
    Bytes out(sio_state_size() + 1, 0xCC);
    sio_state_save(out.data());
    EXPECT_EQ(out.back(), 0xCC) << "the writer stays inside the section";
    out.pop_back();
    return out;
}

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
    EXPECT_EQ(s[34], 0xFF) << "no pending type is -1";
    EXPECT_EQ(s[35], 0xFF);
    EXPECT_EQ(s[184], 0x00) << "current card flag";
    EXPECT_EQ(s[185 + 142], 0x08) << "slot 0 flag";
    EXPECT_EQ(s[328 + 142], 0x08) << "slot 1 flag";
    EXPECT_EQ(s[541], 0xFF) << "motor map";
    EXPECT_EQ(s[563], 1) << "analog kind";
}

TEST_F(SioState, RoundTripResumesAPendingAcknowledge) {
    select(0);
    sio_write_register(DATA, 0x01);
    sio_advance(BYTE_CYCLES + 100);
    const Bytes snap = save();

    sio_advance(70);
    const u16 expected_stat = sio_stat_reg();
    EXPECT_EQ(expected_stat & 0x0280, 0x0280);
    const Bytes after = save();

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
    EXPECT_EQ(sio_read_register(DATA), 0xFFu);
    sio_write_register(CTRL, CTRL_TXEN | CTRL_SELECT | CTRL_ACK_IRQ | CTRL_ACK);
    EXPECT_EQ(exchange(0x42).rx, 0x41) << "the poll continues with the restored digital type";
}

TEST_F(SioState, CardTransferSurvivesARoundTrip) {
    char tmpl[] = "/tmp/kelvane_sio_state_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    memcard_init(tmpl, nullptr);
    select(0);
    for (u8 b : Bytes{0x81, 'R', 0, 0, 0, 0, 0, 0, 0, 0}) exchange(b);
    const Bytes snap = save();
    deselect();
    EXPECT_FALSE(sio_busy());
    ASSERT_EQ(sio_state_load(snap.data(), 565), 1);
    EXPECT_TRUE(sio_busy());
    EXPECT_EQ(exchange(0).rx, 'M');
    EXPECT_EQ(exchange(0).rx, 'C');
    deselect();
    memcard_init(nullptr, nullptr);
    std::filesystem::remove_all(tmpl);
}

TEST_F(SioState, OlderFormsLoadWithDefaults) {
    sio_pad_set_type_now(0, PAD_TYPE_JOGCON, 0x80, 0x80, 0x80, 0x80);
    Bytes s = save();
    s[561] = 1;  // locked
    for (u32 size : {541u, 557u, 561u}) {
        ASSERT_EQ(sio_state_load(s.data(), size), 1) << size;
        const Bytes now = save();
        EXPECT_EQ(now[561], 0) << "unlocked, size " << size;
        EXPECT_EQ(now[563], 2) << "a JogCon's analog kind, size " << size;
        if (size == 541) {
            EXPECT_EQ(Bytes(now.begin() + 541, now.begin() + 547), (Bytes{0, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
            EXPECT_EQ(sio_pad_rumble(0, nullptr, nullptr), 0);
        }
    }
    ASSERT_EQ(sio_state_load(s.data(), 565), 1);
    EXPECT_EQ(sio_pad_mode_locked(0), 1);
}

TEST_F(SioState, ReplyLengthOfTwelveLoadsWithThePollIdle) {
    Bytes s = save();
    put32(s, 13, 2);  // pad_state: sending a reply
    s[29] = 12;
    ASSERT_EQ(sio_state_load(s.data(), 565), 1);
    const Bytes now = save();
    EXPECT_EQ(now[13], 0);
    EXPECT_EQ(now[29], 0);
}

TEST_F(SioState, PortSelectOutOfRangeLoadsWithoutAPollPort) {
    Bytes s = save();
    put32(s, 13, 1);  // expecting the command byte
    put32(s, 17, 5);
    put32(s, 471, 1);  // the controller owns the selection
    ASSERT_EQ(sio_state_load(s.data(), 565), 1);
    sio_write_register(CTRL, CTRL_TXEN | CTRL_SELECT | CTRL_ACK_IRQ);
    EXPECT_EQ(exchange(0x42), (Reply{0xFF, false}));
}

TEST_F(SioState, AccessCountedAcknowledgeFromAnOldSnapshot) {
    Bytes s = save();
    put32(s, 521, 1);  // pending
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

struct Corruption {
    const char* name;
    size_t offset;
    u32 value;
    int width;  // 1, 2 or 4 bytes
};

class SioStateCorrupt : public SioState, public ::testing::WithParamInterface<Corruption> {};

TEST_P(SioStateCorrupt, ChangesNothing) {
    const Corruption& c = GetParam();
    Bytes s = save();
    for (int i = 0; i < c.width; ++i) s[c.offset + i] = static_cast<u8>(c.value >> (8 * i));
    sio_write_register(MODE, 0x0042);
    const Bytes before = save();
    EXPECT_EQ(sio_state_size_valid(s.data(), 565), 0);
    EXPECT_EQ(sio_state_load(s.data(), 565), 0);
    EXPECT_EQ(save(), before);
}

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

TEST_F(SioState, ReadingStateWithIndexAtTheEndIsRefused) {
    Bytes s = save();
    put32(s, 38, 10);   // card state: sending data
    put32(s, 179, 128);  // index past the last data byte
    EXPECT_EQ(sio_state_load(s.data(), 565), 0);
    put32(s, 38, 11);  // sending the checksum: the index may sit at the end
    EXPECT_EQ(sio_state_load(s.data(), 565), 1);
}

TEST_F(SioState, WrongSizesAndNullAreRefused) {
    const Bytes s = save();
    Bytes longer = s;
    longer.push_back(0);
    EXPECT_EQ(sio_state_size_valid(longer.data(), 566), 0);
    EXPECT_EQ(sio_state_load(longer.data(), 566), 0);
    EXPECT_EQ(sio_state_size_valid(s.data(), 540), 0);
    EXPECT_EQ(sio_state_size_valid(nullptr, 565), 0);
    EXPECT_EQ(sio_state_load(nullptr, 565), 0);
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
    for (u8 b : Bytes{0x81, 'W', 0, 0, 0, 3, 1, 2}) exchange(b);
    const Bytes base = save();
    deselect();

    FuzzLoop loop(3000, 1234);
    std::mt19937 rng(loop.seed());
    int loaded = 0;
    while (loop.next()) {
        Bytes s = base;
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < flips; ++i) s[rng() % s.size()] = static_cast<u8>(rng());
        const u32 sizes[] = {565, 561, 557, 541};
        const u32 size = sizes[rng() % 4];
        if (!sio_state_load(s.data(), size)) continue;
        ++loaded;
        for (int i = 0; i < 6; ++i) {
            sio_write_register(DATA, static_cast<u8>(rng()));
            sio_advance(static_cast<u32>(rng() % 3000));
            sio_read_register(DATA);
            sio_read_register(STAT);
        }
        sio_write_register(CTRL, static_cast<u16>(rng()));
    }
    EXPECT_GT(loaded, 100);
    memcard_init(nullptr, nullptr);
    std::filesystem::remove_all(tmpl);
}

}  // namespace

namespace {

// Every field of the section holds its own value, inside the ranges a load
// accepts and in the forms it keeps as they are. The saved bytes are pinned
// by their CRC, and loading them into a reset port saves the same bytes.
TEST_F(SioState, EveryFieldKeepsItsBytes) {
    u8* raw = reinterpret_cast<u8*>(&g_sio);
    for (size_t i = 0; i < sizeof g_sio; ++i) raw[i] = static_cast<u8>(i * 167 + 13);
    ::SioState& s = g_sio;
    s.connected &= 3;
    s.pad_state = 2;
    s.reply_len = 7;
    s.device = SIO_DEVICE_CARD;
    s.card.slot = 1;
    s.card.index = 127;
    s.slots[0].index = 128;
    s.slots[0].state = 11;
    s.slots[1].index = 5;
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
    EXPECT_EQ(crc32(saved.data(), saved.size()), 0xE2B2A09Cu);
    EXPECT_EQ(saved[36] | saved[37] << 8, 0xFFFF) << "no pending type is -1";

    reset_port();
    ASSERT_EQ(sio_state_load(saved.data(), 565), 1);
    EXPECT_EQ(save(), saved);
}

}  // namespace
