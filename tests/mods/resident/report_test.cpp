// The resident packs' reports: the status records as JSON, the ring of
// served reads, and the digest check of guest memory ranges.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "../session_support.h"
#include "core/memory/bus.h"
#include "mods/resident/prepare.h"
#include "mods/resident/report.h"
#include "shell/frame/frame.h"

namespace resident_report_test {

// Reads the report as a C string, so the result ends at the terminator that the report wrote into
// the buffer.
std::string status_text() {
    std::vector<char> out(1 << 16);
    EXPECT_EQ(resident_status_json(out.data(), static_cast<u32>(out.size())), 1);
    return out.data();
}

std::string events_text(u64 lowest, u64 highest, u32 most) {
    // Room for a full ring: 8192 entries of some 80 bytes come to about 650 KB.
    std::vector<char> out(1 << 20);
    EXPECT_EQ(resident_events_json(out.data(), static_cast<u32>(out.size()), lowest, highest, most), 1);
    return out.data();
}

// The records, the event ring and the frame counter are global, so they are cleared before and
// after each test. Otherwise sequence numbers and frames would depend on which test ran earlier.
class ResidentReport : public modtest::ModSessionTest {
protected:
    void SetUp() override {
        ModSessionTest::SetUp();
        resident_status_reset();
        resident_events_reset();
        frame_counter = 0;
    }
    void TearDown() override {
        resident_status_reset();
        resident_events_reset();
        frame_counter = 0;
        ModSessionTest::TearDown();
    }
};

// A failed preparation still leaves a record, whose pack figures are all reported as 0. The whole
// JSON text is compared, so field order and spacing count too.
TEST_F(ResidentReport, StatusListsEachRecordWithItsPackFiguresOrZeros) {
    EXPECT_EQ(status_text(), "[]");
    // No disc is mounted, so the preparation fails on its first file.
    const ResidentFileSpec file{"GONE.BIN", 0, nullptr};
    ResidentPackSpec spec{};
    spec.struct_size = sizeof spec;
    // The quote and the tab are there to show that a title is escaped on its way into the report.
    spec.title = "Q\"uo\tte";
    spec.format = "f";
    spec.files = &file;
    spec.file_count = 1;
    EXPECT_EQ(resident_pack_prepare(&spec), nullptr);
    const ResidentPackStatus& r = *resident_status_list().back();
    char ms[32];
    // The duration is measured and differs from run to run, so the expected text takes it from the
    // record with one decimal.
    std::snprintf(ms, sizeof ms, "%.1f", r.ms);
    const std::string expect = std::string("[{\"title\":\"Q\\\"uo\\u0009te\",\"format\":\"f\",\"state\":\"failed\","
                                           "\"error\":\"GONE.BIN: no disc mounted\",\"path\":\"\",\"files\":0,"
                                           "\"modified\":0,\"derived\":0,\"blobs\":0,\"bytes\":0,\"ms\":") +
                               ms + "}]";
    EXPECT_EQ(status_text(), expect);

    // Exactly the buffer's size leaves no room for the terminator.
    std::vector<char> out(expect.size(), 'x');
    // A report that does not fit is refused whole: the call returns 0 and the first byte is still
    // 'x'. One more byte, for the terminator, makes it fit.
    EXPECT_EQ(resident_status_json(out.data(), static_cast<u32>(out.size())), 0);
    EXPECT_EQ(out[0], 'x');
    out.push_back('x');
    EXPECT_EQ(resident_status_json(out.data(), static_cast<u32>(out.size())), 1);
    EXPECT_EQ(resident_status_json(nullptr, 1 << 20), 0);
}

// Control bytes take the four-digit form, newline included, while bytes from 0x80 up pass
// unchanged, so UTF-8 text survives.
TEST_F(ResidentReport, QuotingEscapesQuotesBackslashesAndControlBytesInLowerCase) {
    std::string out;
    resident_json_quote(out, "a\"b\\c\x1f\n\xc3\xa9");
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\u001f\\u000a\xc3\xa9\"");
}

// Writes 10000 events into a ring of 8192, which drops the first 10000 - 8192 = 1808. The oldest
// one left is therefore number 1808, from frame 1808 / 10 = 180.
TEST_F(ResidentReport, TheRingKeepsTheNewest8192EventsAndListsThemOldestFirst) {
    for (u32 i = 0; i < 10000; ++i) {
        frame_counter = i / 10;
        // File numbers cycle from -1 to 3 and served alternates between 0 and 1. The recorder must
        // hand the served value back.
        EXPECT_EQ(resident_read_event_record("read", static_cast<s32>(i % 5) - 1, i, 2048, static_cast<int>(i & 1)),
                  static_cast<int>(i & 1));
    }
    const std::string all = events_text(0, ~0ull, 100000);
    EXPECT_EQ(all.rfind("{\"total\":10000,\"capacity\":8192,\"entries\":[{\"seq\":1808,\"frame\":180,", 0), 0u)
        << all.substr(0, 120);
    size_t entries = 0;
    // Counts entries by their opening text, resuming one character after each hit.
    for (size_t at = all.find("{\"seq\""); at != std::string::npos; at = all.find("{\"seq\"", at + 1)) ++entries;
    EXPECT_EQ(entries, 8192u);
    EXPECT_NE(all.find("\"op\":\"read\",\"file\":3,\"lba\":9999,\"bytes\":2048,\"served\":1}]}"), std::string::npos);

    // The three newest events of frames 500 to 600, oldest of them first.
    const std::string three = events_text(500, 600, 3);
    const size_t first = three.find("{\"seq\":");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(three.substr(first, 25), "{\"seq\":6007,\"frame\":600,\"");
    EXPECT_NE(three.find("{\"seq\":6009,"), std::string::npos);
    EXPECT_EQ(three.find("{\"seq\":6006,"), std::string::npos);
    // A limit of zero empties the list but not the total.
    EXPECT_EQ(events_text(0, ~0ull, 0), "{\"total\":10000,\"capacity\":8192,\"entries\":[]}");
}

// Both an empty and a null op become "?". The second event passes 5 as served and is reported as
// 1, so the flag is reduced to 0 or 1.
TEST_F(ResidentReport, AnEventWithoutAnOpIsReportedAsAQuestionMark) {
    resident_read_event_record("", -1, 7, 1, 0);
    resident_read_event_record(nullptr, -2, 8, 1, 5);
    const std::string text = events_text(0, ~0ull, 10);
    EXPECT_NE(text.find("\"op\":\"?\",\"file\":-1,\"lba\":7,\"bytes\":1,\"served\":0},{\"seq\":1,"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"op\":\"?\",\"file\":-2,\"lba\":8,\"bytes\":1,\"served\":1}]}"), std::string::npos) << text;
}

TEST_F(ResidentReport, GuestRangesHashInOrderAndEmptyRangesHashNothing) {
    // The SHA-256 of no bytes at all, which an empty range must produce.
    const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const ResidentGuestRange none[] = {{0x80001000u, 0x80001000u}};
    EXPECT_EQ(resident_guest_ranges_match(none, 1, empty_digest.c_str()), 1);
    // Having no ranges is not the same as having an empty one: a count of zero is refused although
    // the digest would fit.
    EXPECT_EQ(resident_guest_ranges_match(none, 0, empty_digest.c_str()), 0);
    EXPECT_EQ(resident_guest_ranges_match(nullptr, 1, empty_digest.c_str()), 0);

    // 300 bytes across two ranges (more than one 256-byte piece), out of order.
    std::vector<u8> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 13 + 1);
    // The first 20 bytes go to the higher address and the other 280 to the lower one, so sorting
    // the ranges by address would give a different digest.
    std::copy(bytes.begin(), bytes.begin() + 20, mem_ram_base() + 0x2000);
    std::copy(bytes.begin() + 20, bytes.end(), mem_ram_base() + 0x1000);
    // End addresses are exclusive: 0x14 is 20 bytes and 0x118 is 280.
    const ResidentGuestRange two[] = {{0x80002000u, 0x80002014u}, {0x80001000u, 0x80001118u}};
    const std::string digest = modtest::sha256_text(bytes);
    EXPECT_EQ(resident_guest_ranges_match(two, 2, digest.c_str()), 1);
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(resident_guest_ranges_match(two, 2, upper.c_str()), 0);
    EXPECT_EQ(resident_guest_ranges_match(two, 1, digest.c_str()), 0);
    // A start above the end must be refused. If it were taken as empty, this digest would match.
    const ResidentGuestRange backwards[] = {{0x80001010u, 0x80001000u}};
    EXPECT_EQ(resident_guest_ranges_match(backwards, 1, empty_digest.c_str()), 0);
}

}  // namespace resident_report_test
