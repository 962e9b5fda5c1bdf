// The player's warning about memory-card files that could not be written:
// the run's first failed write once while the game runs, and at the end one
// warning for the cards still unsaved, which makes the run a failed one. A
// quit signal's end writes the warning without a box.
#include "shell/startup/card_notice.h"

#include "input/memcard.h"
#include "platform/host_window_double.h"
#include "shell/launcher/cli_flags.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace card_notice_test {
namespace {

namespace stdfs = std::filesystem;

class CardNotice : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvane_card_notice_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        memcard_init(dir_.c_str(), nullptr);
        shell_card_notice_reset_for_tests();
        shell_headless = shell_hidden_window = false;
    }
    void TearDown() override {
        memcard_write_fail_for_tests(0);
        memcard_init(nullptr, nullptr);
        shell_card_notice_reset_for_tests();
        std::error_code ec;
        stdfs::remove_all(dir_, ec);
    }
    std::string card1() const { return (dir_ / "card1.mcd").string(); }
    // A game's save to card 1 while the folder refuses writes: the sector,
    // then its file, as the card protocol writes them.
    static void failed_save() {
        memcard_write_fail_for_tests(EACCES);
        const u8 sector[128] = {0x51};
        ASSERT_EQ(memcard_write_sector(0, 7, sector), 0);
        memcard_save_slot(0);
    }

    stdfs::path dir_;
};

TEST_F(CardNotice, TheFirstFailedWriteIsShownOnceWhileTheGameRuns) {
    HostWindowDoubleScope windows;
    shell_card_notice_check();  // every write worked so far
    EXPECT_TRUE(windows->message_boxes.empty());
    failed_save();
    failed_save();
    for (int frame = 0; frame < 3; ++frame) shell_card_notice_check();
    ASSERT_EQ(windows->message_boxes.size(), 1u);
    EXPECT_EQ(windows->message_boxes[0].title, "Memory Card Not Saved");
    const std::string& body = windows->message_boxes[0].message;
    EXPECT_EQ(body.rfind("Memory card 1 could not be written to " + card1() + ": Permission denied.", 0), 0u) << body;
}

TEST_F(CardNotice, ACardStillUnsavedAtTheEndIsOneWarningAndAFailedRun) {
    HostWindowDoubleScope windows;
    failed_save();
    memcard_flush();  // the shutdown's flush, still refused
    EXPECT_TRUE(shell_card_notice_at_exit(true));
    EXPECT_TRUE(shell_card_notice_at_exit(true)) << "a second look answers as the first";
    ASSERT_EQ(windows->message_boxes.size(), 1u);
    EXPECT_EQ(windows->message_boxes[0].title, "Memory Card Not Saved");
    EXPECT_EQ(windows->message_boxes[0].message,
              "Memory card 1 could not be written to " + card1() +
                  ": Permission denied. The game's latest saves on it are lost; the file keeps what it held before.");
}

TEST_F(CardNotice, ACardWrittenAgainBeforeTheEndLeavesTheRunGood) {
    HostWindowDoubleScope windows;
    failed_save();
    memcard_write_fail_for_tests(0);  // room again
    memcard_flush();
    EXPECT_FALSE(shell_card_notice_at_exit(true));
    EXPECT_TRUE(windows->message_boxes.empty());
}

TEST_F(CardNotice, WithoutABoxTheWarningIsItsLineAlone) {
    struct Case {
        bool headless;
        bool box;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.headless ? "headless" : "quit signal");
        shell_card_notice_reset_for_tests();
        memcard_init(dir_.c_str(), nullptr);
        HostWindowDoubleScope windows;
        shell_headless = c.headless;
        failed_save();
        memcard_flush();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(shell_card_notice_at_exit(c.box));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Memory Card Not Saved: Memory card 1 could not be written to " + card1() +
                                ": Permission denied.",
                            0),
                  0u)
            << err;
        EXPECT_TRUE(windows->message_boxes.empty());
        shell_headless = false;
    }
}

}  // namespace
}  // namespace card_notice_test
