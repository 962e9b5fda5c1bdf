// The start-up module's program-wide objects with their initial values, and
// the callbacks the start-up registers with the guest clock and the SPU.
#pragma once

#include "kelvane/types.h"

#include <string>
#include <unordered_map>

struct ShellModule {
    // Title of the first-run prompts; the game description's name replaces it.
    std::string prompt_title = "Kelvane";
    std::string builtin_bios_path = "bios/openbios.bin";
    // Disc file key (upper-cased file name) to the disc's serial.
    std::unordered_map<std::string, std::string> disc_serials;
    std::string exe_dir_text;  // the executable's folder as text, once known
    // Per-port controller mode overrides; -1: none.
    s32 pad_mode_override[2] = {-1, -1};
};
ShellModule& shell_module();

// Puts every object of the module back to its initial value. Runs before main
// (and in tests).
void shell_module_defaults();

// The guest clock's audio callback: by the frame step's audio mode, no pump
// (muted), an accelerated pump, or a normal one.
void shell_audio_pump_callback();
// The SPU's output gate: true (drop the rendered frames) during a rollback
// resimulation, a self-check replay, or while the audio is muted.
int shell_audio_output_gate();
// The frame step's closing stamp: with PSX_RUNTIME_PERF_DIAG on, the
// performance counter becomes the frame's end stamp.
void shell_perf_end_stamp();
u64 shell_frame_end_stamp();
// The load-acceleration watches' guest-memory reader: `count` bytes at the
// address masked into RAM, little-endian; 0 without RAM or for count 0.
u32 shell_watch_read_guest(u32 address, u32 count);
