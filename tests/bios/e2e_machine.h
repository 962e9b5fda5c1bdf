// Runs of the whole machine with the compiled BIOS, for the end-to-end tests.
#pragma once

#include "runner.h"

#include <string>

struct BiosRun {
    RunnerResult result;
    std::string tty;  // the guest's TTY output, carriage returns dropped
    u64 ram_hash = 0; // FNV-1a of main RAM at the end
};

// The built ROM image, the program (empty: none) and the frame count.
RunnerConfig e2e_config(const std::string& exe, u32 frames);
BiosRun bios_run(const RunnerConfig& config);
