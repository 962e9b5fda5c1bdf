// kelvane-run's command line: plain "--name value" options.
#pragma once

#include "runner.h"

#include <string>
#include <vector>

struct RunnerOptions {
    RunnerConfig config;
    bool tty = false;   // --tty, kept for older scripts: the TTY is printed as it comes
    bool pgxp_stats = false;  // print the precision-geometry counters at the end
    bool help = false;
    // --shell: the program's own start-up with these arguments (window,
    // frame hook, frame step, present), for config.frames frames.
    bool shell = false;
    std::vector<std::string> shell_args;
};

// Parses the arguments after the program name. False with the reason in
// *error for an unknown option, a missing or malformed value, or a
// screenshot frame past the last frame.
bool runner_parse_options(const std::vector<std::string>& args, RunnerOptions* out, std::string* error);
// The pad's buttons from "cross,start" (names of the pad's buttons, or
// "none"); false on an unknown name.
bool runner_parse_buttons(const std::string& text, u16* pressed);
const char* runner_usage();
