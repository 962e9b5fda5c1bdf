// kelvane-run's scripted host input: the steps of --host-input drive the
// scripted host of platform/ and, every frame, port 1's pad is assembled from
// it and handed to the SIO in the order of the program's frame step. The
// program's own headless run polls no host input; this is a test tool.
#pragma once

#include "runner.h"

#include <string>

// Parses the inputs of one step, "key:NAME", "button:NAME" and
// "axis:NAME=VALUE" separated by commas, or "none"; false on an unknown name
// or a malformed value.
bool runner_parse_host_inputs(const std::string& text, RunnerHostStep* step);

// Installs the scripted host and puts player 1 on the configured source in
// digital mode (the runner's port is digital).
void runner_host_input_begin(const RunnerConfig& config);
// Once per frame: applies the steps due by `frame` (the frame hook's count)
// and polls the pad into port 1.
void runner_host_input_frame(const RunnerConfig& config, u32 frame);
// Puts the platform's own host back.
void runner_host_input_end();
