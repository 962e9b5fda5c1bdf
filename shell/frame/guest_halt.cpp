// The guest halt watch and the program's report of it (see guest_halt.h).
#include "shell/frame/guest_halt.h"

#include "core/memory/tty.h"
#include "diag/crash/crash.h"
#include "diag/shell_diag.h"
#include "platform/host_window.h"
#include "shell/launcher/cli_flags.h"
#include "shell/startup/shutdown.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The line the BIOS prints before it halts for good.
constexpr const char* kSystemError = "kernel: system error";

// Joins the watch with the disc facts used for advice; reported makes the message appear once.
struct ShellHalt {
    GuestHaltWatch watch;
    bool reported = false;
    GuestHaltDisc disc;
};
ShellHalt g_halt;

// The text as a sentence: ending with a full stop.
std::string sentence(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    // Empty text stays empty, and a full stop already present is not doubled.
    if (!text.empty() && text.back() != '.') text.push_back('.');
    return text;
}

}  // namespace

// Once a halt line is found, it is kept and every later call returns true without reading the
// output again. The unfinished end of each read is carried over, so "kernel: sys" followed by "tem
// error" and a newline still matches.
bool guest_halt_watch(GuestHaltWatch* w) {
    if (!w->line.empty()) return true;
    u64 total = 0;
    // This first call asks only for the total, so a frame without new output returns before
    // allocating anything.
    mem_tty_history(nullptr, 0, &total);
    if (total == w->seen) return false;
    std::vector<u8> fresh(std::min<u64>(total - w->seen, 65536));
    mem_tty_history(fresh.data(), fresh.size(), nullptr);
    w->seen = total;
    std::string text = w->partial;
    text.append(fresh.begin(), fresh.end());
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        // Carriage returns are removed so that the stored line can be quoted inside the messages.
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (line.find(kSystemError) != std::string::npos) {
            w->line = line;
            return true;
        }
    }
    // Keeps at most 512 characters of the unfinished line, so output without a newline cannot grow
    // the buffer forever.
    w->partial = text.substr(start, 512);
    return false;
}

void shell_guest_halt_set_disc(GuestHaltDisc disc) { g_halt.disc = std::move(disc); }

// The cause depends on two facts: whether a problem is known and whether a disc is in the drive. A
// problem with a disc blames that disc, a problem alone blames the image, a disc alone is named,
// and neither means that no disc was found.
std::string shell_guest_halt_advice(const GuestHaltDisc& disc) {
    const std::string tried = "Disc paths tried: " + (disc.tried.empty() ? std::string("none") : disc.tried) + ".";
    std::string cause;
    if (!disc.problem.empty() && !disc.in_drive.empty())
        cause = "The disc in the drive cannot start the game: " + sentence(disc.problem);
    else if (!disc.problem.empty())
        cause = "The disc image could not be used: " + sentence(disc.problem) +
                " Name a readable image with --disc FILE.cue.";
    else if (!disc.in_drive.empty())
        cause = "The disc in the drive, " + disc.in_drive + ", did not start the game; it may not be a PlayStation "
                "game disc.";
    else
        cause = "No disc was found: name one with --disc FILE.cue (or --game game.toml), or put the game's "
                "game.toml beside the program.";
    return "The game cannot go on. " + cause + " " + tried;
}

void shell_guest_halt_check() {
    // After the report the watch is no longer polled, so later frames return here at once.
    if (g_halt.reported || !guest_halt_watch(&g_halt.watch)) return;
    g_halt.reported = true;
    const std::string advice = shell_guest_halt_advice(g_halt.disc);
    std::fprintf(stderr, "kelvane: the guest halted in a BIOS system error (\"%s\"). %s\n",
                 g_halt.watch.line.c_str(), advice.c_str());
    std::fflush(stderr);
    if (shell_headless) {
        // The exit origin is set before shutdown, and status 1 lets a script see that the run
        // failed.
        crash_set_exit_origin("guest_halt");
        shell_shutdown();
        std::fflush(stdout);
        std::exit(1);
    }
    // The window stays; the line above is already on standard error.
    if (shell_hidden_window) return;
    const std::string body = "The console's BIOS halted: " + g_halt.watch.line + "\n\n" + advice;
    crash_watchdog_suspend(1);  // the box blocks the main thread
    host_show_simple_message_box(HOST_MESSAGEBOX_WARNING, "The game has stopped", body.c_str(), nullptr);
    // Ends the suspension as soon as the box closes, so the watchdog covers the main thread again.
    crash_watchdog_suspend(0);
}

// Also forgets the disc facts, so they must be set again before advice is wanted.
void shell_guest_halt_reset_for_tests() { g_halt = ShellHalt{}; }
