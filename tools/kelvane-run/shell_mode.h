// kelvane-run --shell: the program's own start-up (shell_main) with the given
// arguments, so the run has the program's window, frame hook, frame step and
// present path, software or OpenGL, with the debug server serving it.
#pragma once

#include "options.h"

// Runs the program's start-up for options.config.frames frames (the frame
// hook's count), the debug server on options.config.debug_port when it is
// not negative, pumped once a frame besides its own pump points. Returns the
// program's exit status.
int runner_shell_run(const RunnerOptions& options, const char* argv0);
