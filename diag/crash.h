// The fatal stop.
#pragma once

// Writes the run report and a freeze dump once, then exits with status 1
// (or keeps serving the debug server when it is listening). Never returns.
[[noreturn]] void crash_fatal_halt(const char* message);
