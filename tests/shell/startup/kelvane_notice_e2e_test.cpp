// What the player is told when a run cannot go as asked, through child runs
// of a copy of the kelvane program.
#include "tests/shell/kelvane_child.h"

namespace kelvane_notice_e2e_test {
namespace {

namespace stdfs = std::filesystem;

using KelvaneNotice = kelvane_child::KelvaneFolder;
using kelvane_child::read_file;

// The last line of the text that is not empty.
std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);  // npos + 1: the whole text
}

// The demo's save reaches a card folder the program cannot write: the run's
// first failed write is said while the game goes on, and at the end the card
// is named as not saved and the run fails.
TEST_F(KelvaneNotice, AnUnwritableCardFolderFailsTheHeadlessRun) {
    add_demo();
    std::ofstream(root_ / "settings.toml") << "[memcard]\ndir = \"cards\"\n";
    std::string first;
    run_until({"--headless"}, "kelvane runtime: executing from PC=", 600, &first);
    const stdfs::path card = root_ / "cards" / "card1.mcd";
    ASSERT_EQ(stdfs::file_size(card), 131072u) << first;
    // The program's folder stays writable for the other user (its reports,
    // the mods' state); the card's folder does not.
    const auto all = stdfs::perms::all;
    stdfs::permissions(root_, all);
    for (const stdfs::directory_entry& e : stdfs::recursive_directory_iterator(root_))
        if (e.is_directory()) stdfs::permissions(e.path(), all);
    stdfs::permissions(root_ / "cards", stdfs::perms::all & ~(stdfs::perms::owner_write | stdfs::perms::group_write |
                                                             stdfs::perms::others_write));
    as_other_user_ = true;
    std::string text;
    const int status = run_until({"--headless"}, "demo: high score 38 saved", 600, &text);
    EXPECT_EQ(status, 1) << text;
    const std::string named = "Memory card 1 could not be written to " + card.string() + ": ";
    expect_in_order(text, {"Memory Card Not Saved: " + named, "demo: high score 38 saved",
                           "kelvane: memory card 1: " + card.string() + " is not saved (",
                           "Memory Card Not Saved: " + named});
    const size_t end = text.rfind("Memory Card Not Saved: ");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(text.find("The game's latest saves on it are lost; the file keeps what it held before.\n", end),
              std::string::npos)
        << text;
    EXPECT_EQ(read_file(card).find("BESLES-15001DEMO"), std::string::npos) << "the save reached the file";
}

// A halt after start-up found something wrong with the disc names that,
// not a missing disc, in its last line.
TEST_F(KelvaneNotice, TheHaltLineNamesTheCauseStartUpFound) {
    const struct {
        const char* name;
        std::function<void()> setup;
        std::vector<std::string> args;
        std::string cause;
    } cases[] = {
        {"cut image",
         [&] {
             add_demo();
             stdfs::resize_file(root_ / "demo.bin", 20 * 2352);
         },
         {},
         "The disc in the drive cannot start the game: demo.bin is cut short: 47040 bytes (20 sectors of 2352 bytes) "
         "where "},
        {"sheet naming a missing file",
         [&] { std::ofstream(root_ / "lost.cue") << "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"; },
         {"--disc", "lost.cue"},
         "The disc image could not be used: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.setup();
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run(args, 300);
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        const std::string line = last_line(r.err);
        EXPECT_EQ(line.rfind("kelvane: the guest halted in a BIOS system error (", 0), 0u) << r.err;
        EXPECT_NE(line.find(c.cause), std::string::npos) << line;
        EXPECT_EQ(line.find("no disc was found"), std::string::npos) << line;
        EXPECT_EQ(line.find("No disc was found"), std::string::npos) << line;
    }
}

// The same line kelvane-run writes for the same fall-back.
TEST_F(KelvaneNotice, AGarbageSheetBesideAGoodImageFallsBackWithItsLine) {
    add_demo();
    std::ofstream(root_ / "garbage.cue") << "\x01\x02 not a sheet \xff\n";
    stdfs::copy_file(root_ / "demo.bin", root_ / "garbage.bin");
    std::string text;
    run_until({"--headless", "--disc", "garbage.cue"}, "kelvane runtime: executing from PC=", 600, &text);
    const std::string line = "kelvane: The cue sheet \"garbage.cue\" does not resolve to a usable BINARY payload; "
                             "falling back to \"garbage.bin\". CD audio tracks described by the cue will not be "
                             "available.\n";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "said twice\n" << text;
}

// With no display to open and no --headless, the run ends at once with one
// line that says what to pass instead.
TEST_F(KelvaneNotice, NoDisplayEndsTheRunWithOneLine) {
    add_demo();
    const ProcessResult r = run({}, 60);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_EQ(last_line(r.err),
              "kelvane: no display could be opened (no X11 or Wayland display answered); pass --headless to run "
              "without a window")
        << r.err;
}

}  // namespace
}  // namespace kelvane_notice_e2e_test
