// Feeds a script of GP0/GP1 words to the GPU with the recording backend and
// returns the backend's call log.
//
// Script lines (blank lines and text after '#' are ignored):
//   gp0 W [W ...]   words to GP0 (hex, with or without 0x)
//   gp1 W [W ...]   words to GP1
//   src A | none    guest address of the next GP0 word (advances by 4 per word)
//   read [N]        N GPUREAD words (default 1), logged as "gpuread 0x%08x"
//   stat            one GPUSTAT read, logged as "gpustat 0x%08x"
//   vblank          one VBlank
#pragma once

#include <string>

struct GpuFeedResult {
    bool ok;
    std::string log;    // one line per backend call or read
    std::string error;  // "line N: ..." when not ok
};

// Resets every GPU record, powers on with the recording backend, clears the
// log and runs the script.
// optional_slots false leaves slots 9-11 and 32-42 empty, so the per-draw
// state hand-offs and the upload bracket stay out of the log.
GpuFeedResult gpu_feed_run(const std::string& script, bool optional_slots = true);
