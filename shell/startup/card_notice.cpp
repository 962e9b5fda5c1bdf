// The memory cards' failed writes, told to the player (see card_notice.h).
#include "shell/startup/card_notice.h"

#include "diag/shell_diag.h"
#include "input/memcard.h"
#include "shell/startup/startup_utils.h"

#include <string>

namespace {

// Builds the failed-write warnings from what the memory card code reports and shows them in a box
// or as printed text. The frame check and the exit check share the wording and the output path,
// but each has its own latch in the notice state. A warning given during play therefore doesn't
// suppress the one at exit.
constexpr const char* kTitle = "Memory Card Not Saved";

struct CardNotice {
    bool running_warning_said = false;
    int exit_verdict = -1;  // -1 until the end of the run was looked at
};
CardNotice g_notice;

// Slots count from 0 in the code and from 1 in the text, so slot 0 reads as memory card 1. A null
// path leaves the file name empty.
std::string not_written(u32 slot, const std::string& cause) {
    const char* path = nullptr;
    memcard_slot_info(slot, &path, nullptr, nullptr, nullptr);
    return "Memory card " + std::to_string(slot + 1) + " could not be written to " + (path ? path : "") + ": " +
           cause + ".";
}

// The warning blocks the main thread while it is shown.
void warn(const std::string& body, bool box) {
    if (!box) {
        shell_message_print(kTitle, body);
        return;
    }
    // The watchdog stays suspended for as long as the box blocks the main thread; the two calls
    // must remain a pair around it.
    crash_watchdog_suspend(1);
    shell_message_box(ShellMessageKind::Warning, kTitle, body);
    crash_watchdog_suspend(0);
}

}  // namespace

void shell_card_notice_check() {
    if (g_notice.running_warning_said) return;
    u32 slot = 0;
    std::string cause;
    if (!memcard_first_write_failure(&slot, &cause)) return;
    // Latched before the warning is shown, so later frames return at the top and a second card's
    // failure is left to the exit check.
    g_notice.running_warning_said = true;
    const std::string then =
        memcard_loaded(slot)
            ? " The game's saves on it are kept only while the program runs: make room on the disk or make the "
              "folder writable, and the card is written again at the game's next save and when the program ends."
            : " The slot has no card in this run: make room on the disk or make the folder writable, then start the "
              "game again.";
    warn(not_written(slot, cause) + then, true);
}

bool shell_card_notice_at_exit(bool box) {
    if (g_notice.exit_verdict >= 0) return g_notice.exit_verdict != 0;
    // Stored before the slots are read, so a run with no unsaved card keeps 0 and a repeated call
    // returns false without asking again.
    g_notice.exit_verdict = 0;
    std::string body;
    int cards = 0;
    for (u32 slot = 0; slot < 2; ++slot) {
        std::string cause;
        if (!memcard_unsaved(slot, &cause)) continue;
        // The count is still 0 at the first card, so a space goes only between sentences.
        if (cards++) body += ' ';
        body += not_written(slot, cause);
    }
    if (cards == 0) return false;
    body += cards == 1 ? " The game's latest saves on it are lost; the file keeps what it held before."
                       : " The game's latest saves on them are lost; the files keep what they held before.";
    g_notice.exit_verdict = 1;
    warn(body, box);
    return true;
}

void shell_card_notice_reset_for_tests() { g_notice = CardNotice{}; }
