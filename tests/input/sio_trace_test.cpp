// The SIO port's trace hook: which event codes the register paths, the byte
// engine and the resets hand it, in order, with the port's state at the time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/cpu/trace_hooks.h"
#include "input/sio.h"
#include "input/sio_driver.h"
#include "input/sio_pad.h"

namespace sio_trace_test {
namespace {

using namespace sio_test;

// Records each call the port makes to its trace listener and compares the recording with an
// expected list. The fixture installs record() as the listener, a test drives the port through
// register accesses and sio_advance(), and every call lands in g_seen. Tests then check the
// sequence through events() and pick single entries by index for the port state that came with
// them. Clearing g_seen midway drops the setup traffic, so later indices count from that point.
struct Event {
    // The meaning of extra depends on the event: a completed byte carries the reply there, while a
    // mode or baud write carries the upper half of the value.
    u8 event, byte, extra;
    bool operator==(const Event&) const = default;
};

struct Seen {
    Event e;
    u16 control, status;
    u8 device, engine;
};

// Global because the listener is a plain function with no context argument to reach the fixture
// through.
std::vector<Seen> g_seen;

void record(u8 event, u8 byte, u8 extra, u16 control, u16 status, u8 device, u8 engine) {
    g_seen.push_back({{event, byte, extra}, control, status, device, engine});
}

// Drops the port state, so a whole sequence can be compared in one expectation that also catches
// surplus or missing events.
std::vector<Event> events() {
    std::vector<Event> out;
    for (const Seen& s : g_seen) out.push_back(s.e);
    return out;
}

void PrintTo(const Event& e, std::ostream* os) {
    *os << "{" << int(e.event) << ", 0x" << std::hex << int(e.byte) << ", 0x" << int(e.extra) << std::dec << "}";
}

using Events = std::vector<Event>;

class SioTrace : public SioPortFixture {
protected:
    void SetUp() override {
        SioPortFixture::SetUp();
        g_seen.clear();
        // Installed after the base setup and the clear, so each test starts with an empty
        // recording.
        sio_trace_set_listener(record);
    }
    void TearDown() override {
        // Removed before the base teardown, so nothing that does is recorded.
        sio_trace_set_listener(nullptr);
        SioPortFixture::TearDown();
    }
};

TEST_F(SioTrace, TimedControllerByteFromSelectToDeselect) {
    select(0);
    sio_write_register(DATA, 0x01);
    sio_advance(BYTE_CYCLES);
    sio_advance(ACK_CYCLES);
    sio_read_register(DATA);
    deselect();
    EXPECT_EQ(events(), (Events{{SIO_TRACE_CONTROL_WRITE, 0, 0},
                                {SIO_TRACE_SELECT, 0, 0},
                                {SIO_TRACE_DATA_WRITE, 0x01, 0},
                                {SIO_TRACE_BYTE_STARTED, 0x01, 0},
                                {SIO_TRACE_BYTE_COMPLETED, 0x01, 0xFF},
                                {SIO_TRACE_ACK, 0, SIO_TRACE_ACK_IRQ},
                                {SIO_TRACE_DATA_READ, 0xFF, 0},
                                {SIO_TRACE_CONTROL_WRITE, 0, 0},
                                {SIO_TRACE_DESELECT, 0, 0}}));
    // A failed EXPECT_EQ above lets the test go on, so this assertion guards the indexing below.
    ASSERT_EQ(g_seen.size(), 9u);
    EXPECT_EQ(g_seen[0].control, CTRL_TXEN | CTRL_SELECT | CTRL_ACK_IRQ) << "the control value written";
    // Started: shifting, ready and done cleared, no device yet.
    EXPECT_EQ(g_seen[3].engine, SIO_TRACE_SHIFTING | SIO_TRACE_TIMING);
    EXPECT_EQ(g_seen[3].status & 0x0007, 0);
    EXPECT_EQ(g_seen[3].device, 0);
    // Completed: the controller answered and its acknowledge is pending.
    EXPECT_EQ(g_seen[4].engine, SIO_TRACE_ACK_PENDING | SIO_TRACE_TIMING);
    EXPECT_EQ(g_seen[4].status & 0x0007, 0x0007);
    EXPECT_EQ(g_seen[4].device, 1);
    // Acknowledged: level and interrupt request up, the engine idle.
    EXPECT_EQ(g_seen[5].status & 0x0280, 0x0280);
    EXPECT_EQ(g_seen[5].engine, 0);
    // Entry 8 is the deselect itself: the device is already back from 1 to 0 when it is traced.
    EXPECT_EQ(g_seen[8].device, 0);
}

TEST_F(SioTrace, SecondByteBufferedThirdDroppedThenTheBufferedOneStarts) {
    select(0);
    // Discards the control write and select events.
    g_seen.clear();
    sio_write_register(DATA, 0x01);
    // One byte can wait behind the one being shifted: 0x42 takes that place, so 0x43 is dropped.
    sio_write_register(DATA, 0x42);
    sio_write_register(DATA, 0x43);
    // Advances just one byte time, which completes 0x01 and starts 0x42 with no acknowledge event
    // in between.
    sio_advance(BYTE_CYCLES);
    EXPECT_EQ(events(), (Events{{SIO_TRACE_DATA_WRITE, 0x01, 0},
                                {SIO_TRACE_BYTE_STARTED, 0x01, 0},
                                {SIO_TRACE_DATA_WRITE, 0x42, 0},
                                {SIO_TRACE_BYTE_BUFFERED, 0x42, 0},
                                {SIO_TRACE_DATA_WRITE, 0x43, 0},
                                {SIO_TRACE_BYTE_DROPPED, 0x43, 0},
                                {SIO_TRACE_BYTE_COMPLETED, 0x01, 0xFF},
                                {SIO_TRACE_BYTE_STARTED, 0x42, 1}}));
    ASSERT_EQ(g_seen.size(), 8u);
    // Entry 3 is the buffering of 0x42, when 0x01 is still shifting.
    EXPECT_EQ(g_seen[3].engine, SIO_TRACE_SHIFTING | SIO_TRACE_BUFFERED | SIO_TRACE_TIMING);
}

TEST_F(SioTrace, GatedWriteIsTracedAsAWriteOnly) {
    sio_write_register(CTRL, CTRL_SELECT);  // transmit enable clear
    g_seen.clear();
    sio_write_register(DATA, 0x01);
    EXPECT_EQ(events(), (Events{{SIO_TRACE_DATA_WRITE, 0x01, 0}}));
}

TEST_F(SioTrace, StatusReadsTraceOnlyAChangedValue) {
    select(0);
    sio_write_register(DATA, 0x01);
    sio_advance(BYTE_CYCLES + ACK_CYCLES);
    // Sets the value that the next read is compared with.
    sio_read_register(STAT);  // may differ from whatever the last read saw
    g_seen.clear();
    const u32 second = sio_read_register(STAT);  // same value; the level drops after it
    EXPECT_TRUE(second & 0x80);
    EXPECT_TRUE(g_seen.empty());
    const u32 third = sio_read_register(STAT);
    EXPECT_FALSE(third & 0x80);
    ASSERT_EQ(events(), (Events{{SIO_TRACE_STATUS_CHANGE, 0, 0}}));
    // The event's own bytes are zero; the new value arrives in the status argument.
    EXPECT_EQ(g_seen[0].status, third);
}

TEST_F(SioTrace, ModeAndBaudWritesCarryBothBytes) {
    // The low byte goes into byte and the high byte into extra, so 0x124D is traced as 0x4D, 0x12.
    sio_write_register(MODE, 0x124D);
    sio_write_register(BAUD, 0x0088);
    sio_write_register(0x1F801042, 0x5555);  // unused offset: counted, not traced
    EXPECT_EQ(events(), (Events{{SIO_TRACE_MODE_WRITE, 0x4D, 0x12}, {SIO_TRACE_BAUD_WRITE, 0x88, 0x00}}));
}

TEST_F(SioTrace, ResetsAreTraced) {
    select(0);
    sio_write_register(DATA, 0x01);
    g_seen.clear();
    // Reset while selected: the reset, then the select line's fall.
    sio_write_register(CTRL, CTRL_RESET);
    EXPECT_EQ(events(), (Events{{SIO_TRACE_CONTROL_WRITE, 0, 0}, {SIO_TRACE_RESET, 0, 0}, {SIO_TRACE_DESELECT, 0, 0}}));
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[1].status, 0x0005) << "traced after the reset";
    EXPECT_EQ(g_seen[1].engine, 0);
    g_seen.clear();
    // A full initialisation is told from a control register reset by extra being 1; the port is
    // already deselected, so no deselect follows.
    sio_init();
    EXPECT_EQ(events(), (Events{{SIO_TRACE_RESET, 0, 1}}));
}

TEST_F(SioTrace, SynchronousPathCompletesTheByteAtTheWrite) {
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    reset_port();
    sio_pad_reset(0);
    select(0);
    g_seen.clear();
    sio_write_register(DATA, 0x01);
    // The byte needs no shifting time here, so no start event appears and the advance only brings
    // the acknowledge.
    sio_advance(BYTE_CYCLES + ACK_CYCLES);
    EXPECT_EQ(events(), (Events{{SIO_TRACE_DATA_WRITE, 0x01, 0},
                                {SIO_TRACE_BYTE_COMPLETED, 0x01, 0xFF},
                                {SIO_TRACE_ACK, 0, SIO_TRACE_ACK_IRQ}}));
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[1].engine, SIO_TRACE_ACK_PENDING | SIO_TRACE_TIMING);
}

}  // namespace
}  // namespace sio_trace_test
