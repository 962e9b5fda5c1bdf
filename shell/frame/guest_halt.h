// The guest halting for good: the BIOS prints one system-error line on its TTY
// and stops in a loop that never ends. The watcher looks through the TTY text
// printed since its last look for that line.
#pragma once

#include "kelvane/types.h"

#include <string>

struct GuestHaltWatch {
    u64 seen = 0;         // TTY characters already looked at
    std::string partial;  // the TTY line not yet ended
    std::string line;     // the system-error line, once seen
};

// True from the call that first sees the system-error line on (the line is
// then in watch->line, without its carriage returns).
bool guest_halt_watch(GuestHaltWatch* watch);

// What start-up found of the disc; the halt report follows it.
struct GuestHaltDisc {
    std::string tried;     // the disc paths start-up tried, or why it tried none
    std::string in_drive;  // the file in the drive; empty for an empty drive
    std::string problem;   // what start-up said was wrong with the disc (a cut
                           // image, a sheet naming a missing file, an unreadable
                           // image); empty when it found nothing wrong
};

// The program's own watch: reports a halt once on standard error with its
// cause as start-up found it and what the player can do; a run without a
// window then ends with status 1; a window stays open and tells the player
// in a box.
void shell_guest_halt_check();
void shell_guest_halt_set_disc(GuestHaltDisc disc);
// The report's advice for that disc: "The game cannot go on. ..." with the
// disc paths tried.
std::string shell_guest_halt_advice(const GuestHaltDisc& disc);
void shell_guest_halt_reset_for_tests();
