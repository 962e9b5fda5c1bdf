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

// The program's own watch: reports a halt once on standard error with what
// the player can do (the disc paths start-up tried); a run without a window
// then ends with status 1; a window stays open and tells the player in a box.
void shell_guest_halt_check();
// The disc paths start-up tried, named in the halt report.
void shell_guest_halt_set_tried_discs(std::string text);
void shell_guest_halt_reset_for_tests();
