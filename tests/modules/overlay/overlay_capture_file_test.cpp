// Capture files: the content against a reviewed golden text (bands split at
// the region floor, guard words, runs without evidence left out), its Base64
// decoded against RAM, the history folder, the addendum lines and the write
// protocol's failures.
#include "core/memory/code_validity.h"
#include "modules/overlay/base64_decode.h"
#include "modules/overlay/capture_support.h"
#include "json_lite.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <thread>

namespace overlay_capture_file_test {

namespace fs = std::filesystem;
using namespace capture_support;

// Exercises one capture write from start to finish: evidence is marked in the live execution maps,
// pages are selected, and the writer turns them into a latest file, a history file named by
// content hash and, where enabled, an addendum line. The tests then read those files back from
// disk. A write returns the content hash, or 0 on failure, and that hash ties the outputs
// together. The store has to be opened before writing, and evidence marked earlier in a test stays
// in the maps for its later writes.
bool parses(const std::string& text) {
    json_lite::Value v;
    return json_lite::parse(text, &v);
}

// The vectors cover both padding lengths, the empty input and, with FB FF, the last two characters
// of the alphabet: the bits split into 62, 63 and 60, giving +, / and 8.
TEST(CaptureBase64, EncodesTheStandardVectors) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}};
    for (const auto& c : cases) {
        std::string out;
        // strlen can supply the length because no vector contains a zero byte.
        overlay_capture_base64(reinterpret_cast<const u8*>(c.in), std::strlen(c.in), &out);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

class CaptureFile : public CaptureTest {
protected:
    // A capture of the live maps with the given pages selected.
    u64 write(const std::vector<u32>& selected, u64 sequence, const char* reason = "autocap") {
        // One bit per page, 32 to a word: 2 MB of RAM in 4096-byte pages is 512 pages, so 16
        // words.
        std::vector<u32> pages(mem_ram_size() / OVERLAY_CAPTURE_PAGE / 32);
        // Page 152, for example, sets bit 24 of word 4.
        for (const u32 p : selected) pages[p >> 5] |= 1u << (p & 31);
        const OverlayCaptureInput in{static_cast<u32>(pages.size()), pages.data(), interp_exec_maps.miss_entry,
                                     interp_exec_maps.coverage, mem_ram_base()};
        return overlay_capture_write_file(in, reason, sequence);
    }
};

// Checks the file twice over: as a whole against the golden text, then run by run by decoding the
// Base64 and comparing it with RAM, so an error in the golden text's bytes would show too.
TEST_F(CaptureFile, ContentMatchesTheGoldenTextAndItsBytesAreRam) {
    open_store();
    // Overlay floor 0x98000: bands 0-15, 16-151, 152-511.
    ASSERT_EQ(mem_overlay_region_floor(), 0x98000u);
    u8* ram = mem_ram_base();
    // A few instruction words in zeroed RAM, one in each run and one in a guard.
    const u32 words[][2] = {{0xF000, 0x27BDFFE8}, {0x10000, 0x03E00008}, {0x10004, 0x24020001},
                            {0x98010, 0x0C026004}, {0x9A000, 0x00000001}, {0x1FFFFC, 0xAFBF0014}};
    for (const auto& w : words) std::memcpy(ram + w[0], &w[1], 4);
    mark_executed(0xF000);    // page 15: band 1, its guard word is page 16's first
    mark_entry(0x80010000);   // page 16: band 2, entered (kseg0) at its first word
    mark_executed(0x10004);
    mark_executed(0x98010);   // pages 152-153: one run at the floor
    mark_entry(0x00099000);   // kuseg
    mark_entry(0xA0098020);   // kseg1
    mark_entry(0x8009A000);   // page 154 is not selected
    mark_executed(0x1FFFFC);  // page 511: ends at the end of RAM, no guard
    // Selection and evidence are both needed: page 64 is selected but never ran, page 154 was
    // entered but is not selected, and neither gets a run of its own.
    ASSERT_NE(write({15, 16, 64, 152, 153, 511}, 1), 0u);  // page 64 holds no evidence

    const std::string text = read_file(path);
    // Compared inside EXPECT_TRUE so that a failure does not print both complete files.
    EXPECT_TRUE(text == read_file(KELVANE_SOURCE_DIR "/tests/modules/overlay/capture_golden.json"))
        << "differs from the golden text";
    EXPECT_TRUE(parses(text));

    const std::regex entry("\"load_addr\": \"0x([0-9A-F]{8})\",\n    \"size\": ([0-9]+),\n    \"guard_bytes\": ([04]),\n"
                           "    \"bytes_b64\": \"([^\"]*)\"");
    std::vector<std::string> runs;
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
        // The mask strips the segment bits and leaves an offset into RAM: 0x8000F000 becomes
        // 0xF000.
        const u32 start = std::stoul((*it)[1].str(), nullptr, 16) & 0x1FFFFFu;
        const u32 size = std::stoul((*it)[2].str());
        const std::vector<u8> bytes = base64_decode((*it)[4].str());
        // The size field includes the guard word, so the decoded length must equal it without
        // adding guard_bytes.
        ASSERT_EQ(bytes.size(), size);
        EXPECT_EQ(std::memcmp(bytes.data(), ram + start, size), 0) << std::hex << start;
        runs.push_back((*it)[1].str() + "+" + (*it)[2].str() + "/" + (*it)[3].str());
    }
    // Pages 15 and 16 are adjacent but stay separate because a band begins at 16. Pages 152 and
    // 153 share a band and merge: 2 x 4096 + 4 = 8196. Page 511 has no following word, so its size
    // is a plain 4096.
    EXPECT_EQ(runs, (std::vector<std::string>{"8000F000+4100/4", "80010000+4100/4", "80098000+8196/4",
                                              "801FF000+4096/0"}));
}

TEST_F(CaptureFile, NothingSelectedIsTheTwoBrackets) {
    open_store();
    // An empty selection is still a successful write with a non-zero hash, not a failure.
    ASSERT_NE(write({}, 1), 0u);
    EXPECT_EQ(read_file(path), "[\n\n]\n");
}

TEST_F(CaptureFile, IdenticalCapturesKeepOneHistoryFileAndOneLine) {
    open_store(true);
    mark_executed(0x20000);
    const u64 h = write({0x20}, 1);
    ASSERT_NE(h, 0u);
    // The sequence number is not part of the hashed content, so the repeat returns the same hash
    // and adds neither a history file nor a line.
    EXPECT_EQ(write({0x20}, 2), h);
    char name[32];
    std::snprintf(name, sizeof name, "%016llX.json", static_cast<unsigned long long>(h));
    EXPECT_EQ(names_in(history_dir()), std::vector<std::string>{name});
    EXPECT_EQ(read_file(history_dir() / name), read_file(path));
    const std::vector<std::string> lines = addendum();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the line is checked by parsing it.
    EXPECT_EQ(lines[0].rfind("{\"schema\":\"kelvane overlay capture addendum v1\",\"game\":\"GAME\",\"session\":\"" +
                                  std::string(overlay_capture_session_id()) + "\",\"sequence\":1,\"reason\":\"autocap\"," +
                                  "\"fnv64\":\"" + std::string(name, 16) + "\",\"captures\":[{\"schema\":\"kelvane " +
                                  "overlay capture v3\",\"load_addr\":\"0x80020000\",\"size\":4100,",
                              0),
              0u)
        << lines[0].substr(0, 300);
    EXPECT_TRUE(parses(lines[0]));
    // The session: UTC time and the process id.
    EXPECT_TRUE(std::regex_match(overlay_capture_session_id(),
                                 std::regex("[0-9]{8}T[0-9]{6}Z-p" + std::to_string(::getpid()))));
}

TEST_F(CaptureFile, AnOccupiedHistoryNameLeadsToTheNextAndAnIdenticalOneIsReused) {
    open_store();
    mark_executed(0x20000);
    const u64 h = write({0x20}, 1);
    char base[32];
    std::snprintf(base, sizeof base, "%016llX", static_cast<unsigned long long>(h));
    const std::string content = read_file(path);
    {
        // Takes the name the next identical capture would use, but with other content, so the
        // writer has to compare contents and not just names.
        std::ofstream(history_dir() / (std::string(base) + ".json"), std::ios::binary) << "damaged";
    }
    EXPECT_EQ(write({0x20}, 2), h);
    EXPECT_EQ(read_file(history_dir() / (std::string(base) + "-1.json")), content);
    // The third write passes over the damaged file, finds its own content under the -1 name and
    // reuses it instead of creating -2.
    EXPECT_EQ(write({0x20}, 3), h);
    // The -1 name comes first because '-' sorts before '.'.
    EXPECT_EQ(names_in(history_dir()), (std::vector<std::string>{std::string(base) + "-1.json", std::string(base) + ".json"}));
}

TEST_F(CaptureFile, AnOlderSequenceKeepsItsHistoryButNotTheLatestFile) {
    open_store(true);
    mark_executed(0x20000);
    const u64 h9 = write({0x20}, 9);
    const std::string nine = read_file(path);
    // The added evidence changes the content. Without it the second write would repeat the first
    // capture and be dropped as a duplicate.
    mark_executed(0x30000);
    const u64 h7 = write({0x20, 0x30}, 7);
    ASSERT_NE(h7, 0u);
    ASSERT_NE(h7, h9);
    // Sequence 7 arrives after 9, so the latest file must keep the newer capture, while history
    // and addendum take both.
    EXPECT_EQ(read_file(path), nine);
    EXPECT_EQ(names_in(history_dir()).size(), 2u);
    const std::vector<std::string> lines = addendum();
    ASSERT_EQ(lines.size(), 2u);
    char fnv[40];
    std::snprintf(fnv, sizeof fnv, "\"fnv64\":\"%016llX\"", static_cast<unsigned long long>(h7));
    EXPECT_NE(lines[1].find(fnv), std::string::npos);
    // The addendum numbers its own lines: this is the second line, although the capture was passed
    // in as sequence 7.
    EXPECT_NE(lines[1].find("\"sequence\":2,"), std::string::npos);
    EXPECT_TRUE(names_in(dir) == (std::vector<std::string>{"overlay_captures.addendum.jsonl", "overlay_captures.json",
                                                           "overlay_captures.json.d"}))
        << "no temporary file left";
}

TEST_F(CaptureFile, ACutShortAddendumLineIsClosedFirst) {
    open_store(true);
    { std::ofstream(dir / "overlay_captures.addendum.jsonl", std::ios::binary) << "{\"schema\":\"cut"; }
    mark_executed(0x20000);
    ASSERT_NE(write({0x20}, 1), 0u);
    const std::vector<std::string> lines = addendum();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"schema\":\"cut");
    EXPECT_TRUE(parses(lines[1]));
}

TEST_F(CaptureFile, ImmutableCopiesGiveVersionTwoLinesAndAFailedCopyVersionOne) {
    // The quote in the folder name forces escaping in the addendum's snapshot path, and the id
    // with a space and a dot forces the tag to be cleaned before it enters the file name.
    const fs::path keep = dir / "keep\"s";
    fs::create_directories(keep);
    open_store(true, keep.string().c_str(), "ab c.d");
    mark_executed(0x20000);
    const u64 h = write({0x20}, 1, "preserve-outgoing");
    char copy_name[96];
    std::snprintf(copy_name, sizeof copy_name, "ab_c_d_%s_0001_%016llX.json", overlay_capture_session_id(),
                  static_cast<unsigned long long>(h));
    EXPECT_EQ(names_in(keep), std::vector<std::string>{copy_name});
    EXPECT_EQ(read_file(keep / copy_name), read_file(path));
    std::string quoted = (keep / copy_name).string();
    // Applies JSON escaping to the expected path by hand; the folder's quote is the one it
    // replaces.
    quoted.replace(quoted.find('"'), 1, "\\\"");
    char head[512];
    std::snprintf(head, sizeof head,
                  "{\"schema\":\"kelvane overlay capture addendum v2\",\"game\":\"ab_c_d\",\"session\":\"%s\","
                  "\"sequence\":1,\"reason\":\"preserve-outgoing\",\"fnv64\":\"%016llX\",\"snapshot\":",
                  overlay_capture_session_id(), static_cast<unsigned long long>(h));
    ASSERT_EQ(addendum().size(), 1u);
    // The full line is compared: version 2 ends with the path of the copy and carries no inline
    // captures.
    EXPECT_EQ(addendum()[0], head + ("\"" + quoted + "\"}"));

    // The folder replaced by a file: the copy fails, a version 1 line stands
    // in and the hash is not remembered, so the same capture tries again.
    fs::remove_all(keep);
    { std::ofstream(keep) << "x"; }
    // New evidence gives a new hash; the first capture's hash is already remembered, so repeating
    // it would not attempt a copy at all.
    mark_executed(0x30000);
    testing::internal::CaptureStderr();
    const u64 h2 = write({0x20, 0x30}, 2);
    // Both writes return the hash, so a failed copy does not fail the write. An identical capture
    // would normally add no line, but here each try adds one, which makes three in total.
    EXPECT_EQ(write({0x20, 0x30}, 3), h2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvane: failed to persist overlay capture snapshot " + keep.string() + "/ab_c_d_"),
              std::string::npos)
        << err;
    const std::vector<std::string> lines = addendum();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].rfind("{\"schema\":\"kelvane overlay capture addendum v1\",\"game\":\"ab_c_d\"", 0), 0u);
    EXPECT_NE(lines[2].find("\"sequence\":3,"), std::string::npos);
}

TEST_F(CaptureFile, GameTags) {
    ASSERT_TRUE(overlay_capture_set_path(path.string().c_str()));
    const std::string seventy(70, 'x');
    const struct {
        const char* id;
        std::string tag;
    } cases[] = {{"ab c.d", "ab_c_d"}, {"", "UNKNOWN"}, {nullptr, "UNKNOWN"}, {"SLUS-01234", "SLUS-01234"},
                 {seventy.c_str(), std::string(63, 'x')}};
    // Spaces and dots become underscores, a hyphen stays, a null or empty id becomes UNKNOWN, and
    // 70 characters are cut to 63.
    for (const auto& c : cases) {
        overlay_capture_history_configure(false, nullptr, c.id);
        EXPECT_EQ(overlay_capture_game_tag(), c.tag) << (c.id ? c.id : "null");
    }
    EXPECT_EQ(overlay_capture_addendum_path(), dir.string() + "/overlay_captures.addendum.jsonl");
    // A path without a folder puts the addendum in the current directory, written with an explicit
    // "./". The history is configured again after the path changes, the same order as above.
    ASSERT_TRUE(overlay_capture_set_path("plain.json"));
    overlay_capture_history_configure(false, nullptr, "G");
    EXPECT_STREQ(overlay_capture_addendum_path(), "./overlay_captures.addendum.jsonl");
}

// A latest file that cannot be replaced (a folder stands at its path) fails
// the write although the history file was kept.
TEST_F(CaptureFile, AFailedLatestRenameFailsTheWrite) {
    open_store(true);
    // The subfolder makes the target a non-empty directory, which a rename cannot replace with a
    // file.
    fs::create_directories(path / "sub");
    mark_executed(0x20000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(write({0x20}, 1), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvane: ERROR: latest capture write failed: " + path.string() + "\n");
    // The history file is written before the latest file is replaced, so it survives the failure;
    // the addendum line is not written.
    EXPECT_EQ(names_in(history_dir()).size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "overlay_captures.addendum.jsonl"));
    // The two names are the folder standing at the latest path and the history folder.
    EXPECT_EQ(names_in(dir).size(), 2u) << "no temporary file left";
}

TEST_F(CaptureFile, AFailedHistoryCopyFailsTheWriteAndReplacesTheLatestFile) {
    open_store();
    { std::ofstream(history_dir()) << "a file where the folder goes"; }
    mark_executed(0x20000);
    testing::internal::CaptureStderr();
    // The return value is 0 although the latest file is replaced, so 0 means that some part
    // failed, not that nothing was written.
    EXPECT_EQ(write({0x20}, 1), 0u);
    // Only the start is compared, because the rest of the message is the path inside the history
    // folder.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("kelvane: ERROR: additive capture history write failed: " +
                                                               history_dir().string() + "/",
                                                           0),
              0u);
    EXPECT_NE(read_file(path).find("0x80020000"), std::string::npos);
}

// Three writers at once: every capture gets its own addendum sequence number
// and its own whole line.
TEST_F(CaptureFile, ConcurrentWritersNeverShareASequenceNumber) {
    open_store(true);
    mark_executed(0x20000);
    mark_executed(0x30000);
    mark_executed(0x40000);
    std::vector<std::thread> writers;
    // Pages 0x20, 0x30 and 0x40 give three different contents, so no capture is dropped as a
    // duplicate and three lines are due whichever thread gets there first.
    for (u32 i = 0; i < 3; ++i)
        writers.emplace_back([this, i] { EXPECT_NE(write({0x20 + 0x10 * i}, i + 1), 0u); });
    for (std::thread& t : writers) t.join();
    std::vector<std::string> lines = addendum();
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> sequences;
    for (const std::string& line : lines) {
        EXPECT_TRUE(parses(line));
        const size_t at = line.find("\"sequence\":");
        // The key with its quotes and colon is 11 characters long; one digit is enough since the
        // numbers stop at 3.
        sequences.push_back(line.substr(at + 11, 1));
    }
    // The threads finish in no fixed order, so the numbers are compared as a sorted set.
    std::sort(sequences.begin(), sequences.end());
    EXPECT_EQ(sequences, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace overlay_capture_file_test
