// The guest halt watch over the TTY and the program's report of a halt in a
// window: one line on standard error and one box, however often the frame
// hook asks; the run goes on.
#include "shell/frame/guest_halt.h"

#include "core/memory/tty.h"
#include "platform/host_window_double.h"
#include "shell/launcher/cli_flags.h"

#include <gtest/gtest.h>

#include <string>

namespace guest_halt_test {
namespace {

void print(const std::string& text) {
    for (char c : text) mem_tty_putc(static_cast<unsigned char>(c));
}

class GuestHalt : public ::testing::Test {
protected:
    void SetUp() override {
        mem_tty_reset();
        shell_guest_halt_reset_for_tests();
        shell_headless = shell_hidden_window = false;
    }
    void TearDown() override {
        mem_tty_reset();
        shell_guest_halt_reset_for_tests();
    }
};

// The line may come in pieces, with a carriage return; lines before it and
// a line that only mentions an error do not count.
TEST_F(GuestHalt, TheWatchFindsTheSystemErrorLineAcrossPieces) {
    GuestHaltWatch watch;
    print("demo: started\nkernel: sys");
    EXPECT_FALSE(guest_halt_watch(&watch));
    print("tem error 'B' 0x38a, halted\r\nmore\n");
    EXPECT_TRUE(guest_halt_watch(&watch));
    EXPECT_EQ(watch.line, "kernel: system error 'B' 0x38a, halted");
    EXPECT_TRUE(guest_halt_watch(&watch));  // stays seen
}

TEST_F(GuestHalt, AWindowedRunSaysItOnceAndGoesOn) {
    HostWindowDoubleScope windows;
    GuestHaltDisc disc;
    disc.tried = "/games/x.cue (in the drive)";
    disc.in_drive = "/games/x.cue";
    shell_guest_halt_set_disc(disc);
    testing::internal::CaptureStderr();
    shell_guest_halt_check();  // nothing printed yet
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    print("kernel: system error 'B' 0x38a, halted\n");  // also its "tty: " line
    testing::internal::CaptureStderr();
    shell_guest_halt_check();
    shell_guest_halt_check();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "kelvane: the guest halted in a BIOS system error (\"kernel: system error 'B' 0x38a, halted\"). The game "
              "cannot go on. The disc in the drive, /games/x.cue, did not start the game; it may not be a PlayStation "
              "game disc. Disc paths tried: /games/x.cue (in the drive).\n");
    ASSERT_EQ(windows->message_boxes.size(), 1u);
    EXPECT_EQ(windows->message_boxes[0].title, "The game has stopped");
    EXPECT_EQ(windows->message_boxes[0].message.rfind("The console's BIOS halted: kernel: system error 'B' 0x38a, "
                                                      "halted\n\nThe game cannot go on.",
                                                      0),
              0u)
        << windows->message_boxes[0].message;
}

// The advice follows what start-up found: a disc in the drive that start-up
// warned about, a disc it could not use, a disc it found nothing wrong with,
// and no disc at all; only the last says that no disc was found.
TEST_F(GuestHalt, TheAdviceFollowsWhatStartUpFoundOfTheDisc) {
    const struct {
        GuestHaltDisc disc;
        std::string cause;
    } cases[] = {
        {{"/g/cut.bin (in the drive)", "/g/cut.bin", "cut.bin is cut short: 47040 bytes (20 sectors of 2352 bytes)"},
         "The disc in the drive cannot start the game: cut.bin is cut short: 47040 bytes (20 sectors of 2352 "
         "bytes)."},
        {{"/g/lost.cue", "", "The cue sheet \"/g/lost.cue\" references files that are not next to it: \"lost.bin\"."},
         "The disc image could not be used: The cue sheet \"/g/lost.cue\" references files that are not next to it: "
         "\"lost.bin\". Name a readable image with --disc FILE.cue."},
        {{"/g/x.iso (in the drive)", "/g/x.iso", ""},
         "The disc in the drive, /g/x.iso, did not start the game; it may not be a PlayStation game disc."},
        {{"", "", ""},
         "No disc was found: name one with --disc FILE.cue (or --game game.toml), or put the game's game.toml "
         "beside the program."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        const std::string advice = shell_guest_halt_advice(c.disc);
        const std::string tried = c.disc.tried.empty() ? "none" : c.disc.tried;
        EXPECT_EQ(advice, "The game cannot go on. " + c.cause + " Disc paths tried: " + tried + ".");
    }
}

}  // namespace
}  // namespace guest_halt_test
