// Per-game options: game_options.toml, and the option table carried across
// simulated runs (restore at start, bytes changed in guest RAM, save at
// exit), with the options file and the diagnostics report.
#include "config/game_options.h"

#include "core/memory/bus.h"
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "config_fixture_support.h"

namespace fs = std::filesystem;

namespace {

// Loads option descriptions from TOML text, then drives the restore, lookup, save and report calls
// against bytes poked into guest RAM. The option table is shared state that outlives a test, so
// the fixture resets it and zeroes the RAM it uses on both sides of each test. A run is a restore
// followed by RAM changes and a save; a reset and a second restore with the same path play the
// next run. The header constant is compared byte for byte with a saved file, so it must change
// together with the writer.
constexpr const char* FILE_HEADER =
    "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n";

// Turns a failed load into its message and a successful one into an empty string. A comparison
// against "" therefore asks only whether the load threw.
std::string load_error(const ConfigScratch& scratch, const std::string& text) {
    try {
        game_options_load(scratch.write("game_options.toml", text));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(GameOptionsLoad, ReadsTheOptionsInFileOrder) {
    ConfigScratch scratch;
    // The first option writes its address with 0x and gives max alone; the second omits the
    // prefix, uses a lower-case digit and gives min alone.
    const GameOptionList list = game_options_load(scratch.write("game_options.toml", R"(
[[option]]
name = "difficulty"
addr = "0x800A1230"
size = 1
max = 3

[[option]]
name = "volume"
addr = "800a1240"
size = 2
init_store_pc = "80012345"
min = -5
)"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "difficulty");
    EXPECT_EQ(list[0].addr, 0x800A1230u);
    EXPECT_EQ(list[0].size, 1);
    EXPECT_TRUE(list[0].has_range);
    EXPECT_EQ(list[0].min, 0);  // min absent means 0
    EXPECT_EQ(list[0].max, 3);
    EXPECT_EQ(list[1].init_store_pc, 0x80012345u);
    EXPECT_FALSE(list[1].has_range);  // min without max is ignored
    EXPECT_EQ(list[1].min, 0);

    // A missing file, an empty path and a file without options each give an empty list instead of
    // an exception.
    EXPECT_TRUE(game_options_load(scratch.dir() / "absent.toml").empty());
    EXPECT_TRUE(game_options_load(fs::path()).empty());
    EXPECT_TRUE(game_options_load(scratch.write("game_options.toml", "title = \"x\"\n")).empty());
}

TEST(GameOptionsLoad, FaultsDiscardTheWholeFile) {
    const struct {
        const char* option;
        const char* error;
    } rows[] = {
        {"name = \"speed\"\naddr = \"80010000\"\nsize = 1\nmin = 5\nmax = 2\n", "game_options 'speed' max (2) < min (5)"},
        {"name = \"speed\"\naddr = \"80010000\"\nsize = 3\n", "game_options [[option]] 'speed' size must be 1 or 2: 3"},
        {"name = \"speed\"\naddr = \"zz\"\nsize = 1\n",
         "config field 'game_options [[option]] 'speed' addr': expected hex string, got 'zz' (stoul: no conversion)"},
        {"name = \"speed\"\naddr = \"80010000\"\nsize = 1\ninit_store_pc = \"\"\n",
         "config field 'game_options 'speed' init_store_pc': expected hex string, got '' (stoul: no conversion)"},
    };
    ConfigScratch scratch;
    // The faulty option follows a valid one, so each row also shows that a good first entry does
    // not rescue the file.
    for (const auto& row : rows)
        EXPECT_EQ(load_error(scratch, "[[option]]\nname = \"fine\"\naddr = \"0\"\nsize = 1\n\n[[option]]\n" +
                                          std::string(row.option)),
                  row.error);
    // The library's own errors: a missing key, an element that is not a table.
    EXPECT_NE(load_error(scratch, "[[option]]\nname = \"speed\"\nsize = 1\n"), "");
    EXPECT_NE(load_error(scratch, "option = [1]\n"), "");
}

// Guest RAM and the option table, cleaned up around each test.
class GameOptionsRun : public ::testing::Test {
protected:
    static constexpr u32 ADDR_A = 0x800A0000;  // one byte
    static constexpr u32 ADDR_B = 0x800A0010;  // two bytes

    // The reset must come first in a test's life because entries restored by an earlier test would
    // still be in the table and could be looked up or saved.
    void SetUp() override {
        game_options_reset();
        set_ram(ADDR_A, {0});
        set_ram(ADDR_B, {0, 0});
    }
    void TearDown() override {
        set_ram(ADDR_A, {0});
        set_ram(ADDR_B, {0, 0});
        game_options_reset();
    }

    // Writes straight into the RAM array. The mask turns a segment address into an offset below 2
    // MiB, so 0x800A0010 becomes 0x0A0010. Bytes go in low byte first: {0x12, 0x34} is the
    // halfword 0x3412, or 13330.
    static void set_ram(u32 address, std::vector<u8> bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) mem_ram_base()[(address & 0x1FFFFF) + i] = bytes[i];
    }

    // One start-up: the two options handed over as the shell does.
    void start(const s32* maxs = nullptr) {
        // Static storage keeps the arrays valid after start returns, whether or not the table
        // holds on to the pointers.
        static const u32 addrs[] = {ADDR_A, ADDR_B};
        static const u8 sizes[] = {1, 2};
        static const char* const names[] = {"lives", "score"};
        static const s32 mins[] = {0, 0};
        // Without maxs both bound arrays are null and the options have no range; with it, the
        // lower bound of each is 0.
        game_options_restore(options_path().c_str(), addrs, sizes, names, maxs ? mins : nullptr, maxs, 2);
    }

    // The report in a buffer sized by asking for its length first.
    static std::string report() {
        // The returned length leaves out the terminator, hence the extra byte in the buffer. The
        // second call must return the same number.
        const size_t length = game_options_json(nullptr, 0);
        std::vector<char> buf(length + 1);
        EXPECT_EQ(game_options_json(buf.data(), buf.size()), length);
        return buf.data();
    }

    fs::path options_path() const { return scratch_.dir() / "SLES-15001.options"; }

    ConfigScratch scratch_;
};

TEST_F(GameOptionsRun, ValuesSurviveFromOneRunToTheNext) {
    start();
    game_options_save();
    EXPECT_FALSE(fs::exists(options_path())) << "all bytes 0 on a first run: nothing to remember";

    set_ram(ADDR_A, {0x34});
    set_ram(ADDR_B, {0x12, 0x34});
    game_options_save();
    EXPECT_EQ(config_read_file(options_path()), std::string(FILE_HEADER) + "lives=52\nscore=13330\n");

    // Next run: the values come back, under every view of their addresses.
    game_options_reset();
    // RAM is cleared so that the values seen after the restart can come only from the file.
    set_ram(ADDR_A, {0});
    set_ram(ADDR_B, {0, 0});
    start();
    // The second argument is what lookup returns when no loaded option matches. 7 differs from
    // both saved values, so a miss cannot pass for a hit.
    EXPECT_EQ(game_options_lookup(ADDR_A, 7), 52u);
    EXPECT_EQ(game_options_lookup(ADDR_B & 0x1FFFFFFF, 7), 13330u);
    EXPECT_EQ(game_options_lookup(ADDR_B | 0xA0000000, 7), 13330u);
    EXPECT_EQ(game_options_lookup(ADDR_B + 4, 7), 7u);

    // Having restored, the run writes its zeros down at exit.
    game_options_save();
    EXPECT_EQ(config_read_file(options_path()), std::string(FILE_HEADER) + "lives=0\nscore=0\n");
}

TEST_F(GameOptionsRun, BoundsRejectValuesOneByOne) {
    // With a maximum of 3, lives=4 and lives=-1 are the two rejected values; the later 0x3 is read
    // as hex and accepted.
    scratch_.write("SLES-15001.options", "lives=4\nlives=-1\nlives=0x3\n score=9\nscore =9\n# score=1\nscore=99999999999\n");
    // The second maximum equals the value the huge score saturates to, so that score still lies
    // within its range.
    const s32 maxs[] = {3, INT32_MAX};
    start(maxs);
    EXPECT_EQ(game_options_lookup(ADDR_A, 7), 3u);
    // A blank before '=' names another option; the huge value saturates.
    EXPECT_EQ(game_options_lookup(ADDR_B, 7), static_cast<u32>(INT32_MAX));
    const std::string r = report();
    EXPECT_NE(r.find("\"matched\":2,\"rejected\":2,"), std::string::npos) << r;
}

TEST_F(GameOptionsRun, NewerFormatIsNeitherReadNorOverwritten) {
    const std::string newer = "format_version=2\nlives=1\nscore=2\n";
    scratch_.write("SLES-15001.options", newer);
    start();
    EXPECT_EQ(game_options_lookup(ADDR_A, 7), 7u);
    // The file was opened, yet have_file stays 0 because its version was refused before any option
    // was matched.
    EXPECT_NE(report().find("\"have_file\":0,\"fopen\":1,\"matched\":0,\"rejected\":0,\"version_rejected\":1,"),
              std::string::npos)
        << report();

    // A nonzero byte gives the save something to write, so the unchanged file shows a refusal and
    // not an empty save.
    set_ram(ADDR_A, {9});
    game_options_save();
    EXPECT_EQ(config_read_file(options_path()), newer);
}

TEST_F(GameOptionsRun, FailedSaveKeepsTheOldFile) {
    const std::string old_text = std::string(FILE_HEADER) + "lives=5\nscore=6\n";
    scratch_.write("SLES-15001.options", old_text);
    start();
    set_ram(ADDR_A, {1});
    // Switched off again right after the save, so the forced failure does not reach later tests.
    fs_replace_fail_for_tests(true);
    game_options_save();
    fs_replace_fail_for_tests(false);
    EXPECT_EQ(config_read_file(options_path()), old_text);
}

TEST_F(GameOptionsRun, TableKeepsThirtyTwoOptionsAndThirtyOneCharacters) {
    std::vector<std::string> names;
    std::vector<const char*> name_ptrs;
    std::vector<u32> addrs;
    std::vector<u8> sizes;
    for (int i = 0; i < 33; ++i) {
        // Entry 0 has a 40-character name and the rest are opt1 to opt32: 33 options, one more
        // than the table holds.
        names.push_back(i == 0 ? std::string(40, 'n') : "opt" + std::to_string(i));
        addrs.push_back(ADDR_A);
        sizes.push_back(1);
    }
    // The pointers are taken only once names is full. Growing the vector moves its strings, which
    // would leave earlier pointers dangling.
    for (const std::string& n : names) name_ptrs.push_back(n.c_str());
    set_ram(ADDR_A, {5});
    game_options_restore(options_path().c_str(), addrs.data(), sizes.data(), name_ptrs.data(), nullptr, nullptr, 33);
    game_options_save();
    const std::string saved = config_read_file(options_path());
    // The leading newline pins the start of the name. Without it, an uncut line of 40 letters
    // would match too.
    EXPECT_NE(saved.find("\n" + std::string(31, 'n') + "=5\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nopt31=5\n"), std::string::npos);
    EXPECT_EQ(saved.find("opt32"), std::string::npos);

    // The next run matches the cut name.
    game_options_restore(options_path().c_str(), addrs.data(), sizes.data(), name_ptrs.data(), nullptr, nullptr, 33);
    EXPECT_NE(report().find("\"count\":32,\"have_file\":1,\"fopen\":1,\"matched\":32,"), std::string::npos);
}

TEST_F(GameOptionsRun, ReportEscapesAndTellsItsFullLength) {
    const fs::path odd = scratch_.dir() / "dir\\with\"quote.options";
    static const u32 addrs[] = {ADDR_B};
    static const u8 sizes[] = {2};
    static const char* const names[] = {"say \"hi\"\n"};
    static const s32 mins[] = {-2};
    static const s32 maxs[] = {700};
    game_options_restore(odd.c_str(), addrs, sizes, names, mins, maxs, 1);
    // Set after the restore, so cur shows that the report reads RAM when it is made: bytes 02 01
    // give 0x0102, or 258.
    set_ram(ADDR_B, {0x02, 0x01});
    const std::string dir = scratch_.dir().string();
    const std::string expected = "{\"count\":1,\"have_file\":0,\"fopen\":0,\"matched\":0,\"rejected\":0,"
                                 "\"version_rejected\":0,\"format_version\":1,\"path\":\"" +
                                 dir + "/dir/with\\\"quote.options\",\"fields\":[{\"name\":\"say \\\"hi\\\"\\u000A\","
                                 "\"addr\":\"0x800A0010\",\"size\":2,\"min\":-2,\"max\":700,\"loaded\":0,\"valid\":0,"
                                 "\"cur\":258}]}";
    EXPECT_EQ(report(), expected);

    char small[16];
    // The return value is the full length even when the text is cut. Sixteen bytes hold 15
    // characters and the terminator.
    EXPECT_EQ(game_options_json(small, sizeof small), expected.size());
    EXPECT_EQ(std::string(small), expected.substr(0, 15));
}

TEST_F(GameOptionsRun, EmptyTableReportsNothingAndSavesNothing) {
    // The byte is nonzero, so the absent file comes from the empty table and not from the rule
    // about zeros.
    set_ram(ADDR_A, {1});
    game_options_save();
    EXPECT_EQ(report(),
              "{\"count\":0,\"have_file\":0,\"fopen\":0,\"matched\":0,\"rejected\":0,\"version_rejected\":0,"
              "\"format_version\":1,\"path\":\"\",\"fields\":[]}");
    EXPECT_FALSE(fs::exists(options_path()));
}

}  // namespace
