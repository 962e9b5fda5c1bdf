// The command set: seek and pause timings, cancelled second responses, the
// error forms, the TOC queries and the drive without a disc.
#include <gtest/gtest.h>

#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/cdrom/cdrom_test_support.h"

using namespace cdrom_test;

namespace {

using Bytes = std::vector<u8>;

// Sends commands to the drive and checks the code, bytes and delay of each response. Tests start
// from a reset world with the cue image loaded; one then swaps in the ISO image and another
// removes the disc. command() yields the first response and next() the one after it. Code 3
// acknowledges a command, 2 completes it and 5 reports an error. A second response must be taken
// before another command is sent, or it is lost.
class CdromCommands : public ::testing::Test {
protected:
    void SetUp() override {
        reset_world();
        cdrom_init(fixture("drive.cue").c_str());
    }
    void TearDown() override { cdrom_reset_all(); }

    // Cycles from sending a command to the raise of its second response.
    u64 second_response_after(u8 c) {
        const u64 sent = cycle();
        EXPECT_EQ(command(c).code, 3);
        Response r = next();
        EXPECT_EQ(r.code, 2);
        // The first response takes 5000 cycles; taking them off leaves the second one's own delay.
        // A Stop completed 35000 cycles after sending returns 30000.
        return r.raised_at - sent - 5000;
    }
};

TEST_F(CdromCommands, SeekDelayDependsOnTheSetlocDistance) {
    struct Case {
        const char* name;
        Bytes from, to;
        u64 delay;
    } cases[] = {
        {"17 sectors is far", {0x00, 0x02, 0x00}, {0x00, 0x02, 0x17}, 1806336},
        {"16 sectors is near", {0x00, 0x02, 0x00}, {0x00, 0x02, 0x16}, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        command(0x02, c.from);
        // Finishes a seek to the start position, so the next distance is measured from there and
        // not from where the previous case ended.
        second_response_after(0x15);
        command(0x02, c.to);
        // Sent without waiting for an answer, so the scheduled second response is still pending
        // when the state is read.
        send(0x15);
        CdromStateInfo info;
        cdrom_get_state(&info);
        EXPECT_EQ(info.pending, 1);
        EXPECT_EQ(info.pending_delay, c.delay);
        EXPECT_EQ(next().code, 3);
        EXPECT_EQ(next().code, 2);
    }
}

TEST_F(CdromCommands, AnyCommandCancelsAScheduledSecondResponse) {
    command(0x02, {0x00, 0x10, 0x00});
    EXPECT_EQ(command(0x15).code, 3);
    EXPECT_EQ(command(0x01).code, 3);  // GetStat before the seek's INT2
    // The limit exceeds the far seek's 1806336 cycles, so code 0 means the response is gone, not
    // late.
    EXPECT_EQ(next(5'000'000).code, 0);
}

TEST_F(CdromCommands, PauseDelayFollowsThePositionAndSpeed) {
    struct Case {
        const char* name;
        u8 mode;
        u64 delay;
    } cases[] = {{"double speed", 0x80, 1167180}, {"single speed", 0x00, 2 * 1167180}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        command(0x0E, {c.mode});
        command(0x02, {0x01, 0x02, 0x00});  // LBA 4500, beyond the image: zeros
        EXPECT_EQ(command(0x06).code, 3);
        EXPECT_EQ(second_response_after(0x09), c.delay);
    }
}

TEST_F(CdromCommands, MotorAndErrorForms) {
    EXPECT_EQ(command(0x07).bytes, (Bytes{0x03, 0x20}));  // motor already on
    Response invalid = command(0x1F);
    EXPECT_EQ(invalid.code, 5);
    EXPECT_EQ(invalid.bytes, Bytes{0x03});
    for (u8 c : {0x00, 0x04, 0x05, 0x12, 0x17, 0x18, 0x1C, 0x1D, 0x50}) {
        Response r = command(c);
        EXPECT_EQ(r.code, 5) << int(c);
        EXPECT_EQ(r.bytes.size(), 1u) << int(c);
    }
    EXPECT_EQ(second_response_after(0x08), 30000u);  // Stop at divisor 1
    EXPECT_EQ(command(0x01).bytes, Bytes{0x02});
    EXPECT_EQ(command(0x0B).code, 3);
    CdromStateInfo info;
    cdrom_get_state(&info);
    EXPECT_EQ(info.muted, 1);
}

TEST_F(CdromCommands, PlayOnADataTrack) {
    Response r = command(0x03, {0x01});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.bytes, (Bytes{0x03, 0x10}));
    command(0x02, {0x00, 0x02, 0x00});
    r = command(0x03);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.bytes, Bytes{0x82});
    CdromStateInfo info;
    cdrom_get_state(&info);
    // Status 0x82 reports playing (0x80) with the motor on (0x02), yet no data read is under way.
    EXPECT_EQ(info.reading, 0);
}

TEST_F(CdromCommands, SingleTrackImageAndGetlocP) {
    cdrom_init(fixture("drive.iso").c_str());
    EXPECT_EQ(command(0x13).bytes, (Bytes{0x02, 0x01, 0x01}));
    command(0x02, {0x00, 0x03, 0x05});
    command(0x15);
    next();
    // Track, index, then the BCD time within the track and on the disc: 00:03:05 is 80 sectors
    // past the track's start at 00:02:00, hence 00:01:05.
    EXPECT_EQ(command(0x11).bytes, (Bytes{0x01, 0x01, 0x00, 0x01, 0x05, 0x00, 0x03, 0x05}));
}

TEST_F(CdromCommands, DriveWithoutADisc) {
    cdrom_reset_all();
    // Status bits combine: 0x10 without a disc, 0x11 once the error bit joins, 0x15 when the seek
    // error (0x04) is added.
    EXPECT_EQ(command(0x01).bytes, Bytes{0x10});
    EXPECT_EQ(command(0x06).bytes, Bytes{0x11});
    EXPECT_EQ(command(0x15).bytes, Bytes{0x15});
    EXPECT_EQ(command(0x14, {0x01}).bytes, (Bytes{0x11, 0x80}));
    EXPECT_EQ(command(0x13).bytes, (Bytes{0x10, 0x01, 0x01}));
    EXPECT_EQ(command(0x1A).code, 3);
    Response id = next();
    EXPECT_EQ(id.code, 5);
    EXPECT_EQ(id.bytes, (Bytes{0x18, 0x80}));
    EXPECT_EQ(command(0x0A).bytes, Bytes{0x10});
}

TEST_F(CdromCommands, RegionAnswerOfGetId) {
    cdrom_set_region("SCEE");
    command(0x1A);
    EXPECT_EQ(next().bytes, (Bytes{0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'E'}));
}

}  // namespace
