// The guest event ring: wrapping at 65536 events, the file writer (valid JSON,
// oldest first, refused paths), the tail writer and its commands.
#include "core/interp/dispatch_miss.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/rings/event_ring.h"

#include "tests/diag/dbg_reply_check.h"
#include "json_lite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace event_ring_test {
namespace {

using dbg_reply_check::run;

// A file that cannot be opened reads as empty text.
std::string file_text(const char* path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The ring and the interpreter flag outlive a test, and the files land in the working folder, so a
// test that stops early still has to be cleaned up here.
class EventRing : public ::testing::Test {
protected:
    void SetUp() override { dbg_event_ring_clear(); }
    void TearDown() override {
        dbg_event_ring_clear();
        cpu_set_interp_active(0);
        std::remove("event_ring_test.json");
        std::remove("event_ring.json");
    }
};

TEST_F(EventRing, EmptyRingTailAndFileAreEmpty) {
    char text[1024];
    // The result is the length of the text without its terminator.
    EXPECT_EQ(dbg_event_ring_tail_json(text, sizeof text, 0), 23);
    EXPECT_STREQ(text, "{\"total\":0,\"events\":[]}");
    EXPECT_EQ(dbg_event_ring_write_file("event_ring_test.json"), 0);
    // The file holds a bare array, without the total that wraps the tail.
    EXPECT_EQ(file_text("event_ring_test.json"), "[]\n");
}

TEST_F(EventRing, KindsModesAndFieldsOfOneEvent) {
    // The arguments are kind, aux and detail, in that order; kind 5 reads DMA_KICK.
    dbg_event_ring_record(5, 0x12, 77);
    cpu_set_interp_active(1);
    // The mode is taken at the moment of recording, so the flag must be up during this call. A
    // note carries no detail, which then reads 0.
    dbg_event_ring_note(99, 1);
    cpu_set_interp_active(0);
    char text[4096];
    dbg_event_ring_tail_json(text, sizeof text, 10);
    json_lite::Value v;
    ASSERT_TRUE(json_lite::parse(text, &v)) << text;
    EXPECT_EQ(v["total"].integer(), 2);
    const json_lite::Value& first = v["events"][0];
    EXPECT_EQ(first["seq"].integer(), 0);
    EXPECT_EQ(first["kind"].text, "DMA_KICK");
    EXPECT_EQ(first["mode"].text, "STATIC");
    EXPECT_EQ(first["detail"].integer(), 77);
    EXPECT_EQ(first["aux"].text, "0x00000012");
    EXPECT_EQ(v["events"][1]["kind"].text, "NONE") << "an unknown kind";
    EXPECT_EQ(v["events"][1]["mode"].text, "INTERP");
    EXPECT_EQ(v["events"][1]["detail"].integer(), 0);
    EXPECT_STREQ(dbg_event_mode_name(0), "UNKNOWN");
    EXPECT_STREQ(dbg_event_kind_name(10), "DEQ");
}

TEST_F(EventRing, WrapsAndWritesTheNewest65536OldestFirst) {
    // One event more than the ring holds. Each detail equals its sequence number, so a misplaced
    // event shows up in either field.
    for (u32 i = 0; i <= GUEST_EVENT_RING_SIZE; ++i) dbg_event_ring_record(3, 0, i);

    const std::string dump = run("{\"cmd\":\"event_ring_dump\",\"id\":4}");
    EXPECT_EQ(dump, "{\"id\":4,\"ok\":true,\"file\":\"event_ring.json\",\"entries\":65536}\n\n");
    // One event a line: 65536 lines, each a valid object, oldest first.
    const std::string text_file = file_text("event_ring.json");
    ASSERT_EQ(text_file.substr(0, 1), "[");
    ASSERT_EQ(text_file.substr(text_file.size() - 2), "]\n");
    std::vector<std::string> lines;
    // The scan starts after the opening bracket and stops before the closing bracket and newline.
    // Adding 2 skips the comma and newline between events.
    for (size_t at = 1, end; at < text_file.size() - 2; at = end + 2) {
        end = text_file.find(",\n", at);
        // The last event has no separator after it and ends where the closing bracket starts.
        if (end == std::string::npos) end = text_file.size() - 2;
        lines.push_back(text_file.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 65536u);
    for (size_t i : {size_t{0}, size_t{1}, size_t{32768}, size_t{65535}}) {
        json_lite::Value e;
        ASSERT_TRUE(json_lite::parse(lines[i], &e)) << lines[i];
        EXPECT_EQ(e["seq"].integer(), static_cast<long long>(i) + 1) << "event 0 was overwritten";
        EXPECT_EQ(e["detail"].integer(), static_cast<long long>(i) + 1);
    }

    char text[1 << 17];
    dbg_event_ring_tail_json(text, sizeof text, 0);
    json_lite::Value tail;
    ASSERT_TRUE(json_lite::parse(text, &tail));
    EXPECT_EQ(tail["total"].integer(), 65537);
    // The total counts the events ever recorded, not those held, so the newest 256 start at 65537
    // - 256 = 65281.
    ASSERT_EQ(tail["events"].items.size(), 256u) << "n 0 lists 256";
    EXPECT_EQ(tail["events"][0]["seq"].integer(), 65537 - 256);

    // The command clamps n to 4000 and sizes its buffer for them.
    const std::string reply = run("{\"cmd\":\"event_ring_tail\",\"id\":5,\"n\":10000}");
    json_lite::Value r;
    ASSERT_TRUE(json_lite::parse(reply, &r)) << reply.substr(0, 200);
    EXPECT_EQ(r["ring"]["events"].items.size(), 4000u);

    EXPECT_EQ(run("{\"cmd\":\"event_ring_clear\",\"id\":6}"), "{\"id\":6,\"ok\":true,\"cleared\":true}\n\n");
    EXPECT_EQ(dbg_event_ring_total(), 0u);
}

TEST_F(EventRing, ATailBufferTooSmallForMoreEventsStaysValid) {
    for (int i = 0; i < 10; ++i) dbg_event_ring_record(1, 0, 0);
    // An event may start only while the text is no longer than about 700 - 600 = 100 bytes. The
    // header leaves room for the first, which carries the text past that point, and the array is
    // still closed properly.
    char text[700];
    dbg_event_ring_tail_json(text, sizeof text, 10);
    json_lite::Value v;
    ASSERT_TRUE(json_lite::parse(text, &v)) << text;
    EXPECT_EQ(v["events"].items.size(), 1u) << "no event is started past size - 600";
}

TEST_F(EventRing, RefusedPathsWriteNothing) {
    dbg_event_ring_record(1, 0, 0);
    // An absolute path, a path that climbs out of the folder and a folder that does not exist all
    // give -1.
    for (const char* path : {"/tmp/event_ring_abs.json", "../event_ring_up.json", "no_such_dir/x.json"}) {
        EXPECT_EQ(dbg_event_ring_write_file(path), -1) << path;
        // A nonzero result from access means that no such file was created.
        EXPECT_NE(access(path, F_OK), 0) << path;
    }
    // The command turns the failed write into an error reply that keeps the request's id; it ends
    // in one newline, where the successful replies above end in two.
    EXPECT_EQ(run("{\"cmd\":\"event_ring_dump\",\"id\":1,\"path\":\"../x.json\"}"),
              "{\"id\":1,\"ok\":false,\"error\":\"event_ring file open failed\"}\n");
}

}  // namespace
}  // namespace event_ring_test
