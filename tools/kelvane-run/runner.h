// The headless runner's machine: the built-in BIOS module with its ROM image,
// memory, clock, devices and the software renderer, wired as the program's
// start-up wires them, then run through the guest run loop for a number of
// frames. kelvane-run's main and the end-to-end tests drive it.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// From `frame` on (the frame hook's count, first frame 1), port 1 holds the
// buttons in `pressed` (bit set = held, the pad's bit order).
struct RunnerPadStep {
    u32 frame = 0;
    u16 pressed = 0;
};

// From `frame` on, the scripted host holds exactly these keys (scancodes),
// gamepad buttons and gamepad axes (the others are released and centred);
// port 1's pad is assembled from it every frame.
struct RunnerHostStep {
    u32 frame = 0;
    std::vector<int> keys;
    std::vector<int> buttons;
    std::vector<std::pair<int, s16>> axes;
};

// Where player 1's pad comes from under scripted host input.
enum class RunnerInputSource { Keyboard, Gamepad };

// After frame `frame`, the displayed picture is written to `path` as PNG.
struct RunnerShot {
    u32 frame = 0;
    std::string path;
};

struct RunnerConfig {
    // ROM image; empty: bios/openbios.bin beside the executable. Another
    // image of a known console model runs on its BIOS module, built once into
    // the cache beside the program.
    std::filesystem::path bios;
    // Tests: one more BIOS profile (stem and CRC-32) for the module build;
    // an empty stem adds none.
    std::string bios_profile_stem;
    u32 bios_profile_crc = 0;
    std::filesystem::path disc;         // cue, bin, iso or chd; empty: an empty drive
    std::filesystem::path exe;          // PS-X EXE side-loaded at the shell entry; empty: none
    std::filesystem::path memcard_dir;  // card1.mcd and card2.mcd; empty: no cards inserted
    u32 frames = 60;                    // the run stops after this many frames
    int scale = 1;                      // the renderer's internal scale, 1..4
    bool opengl = false;                // draw with the OpenGL renderer on a hidden window
    std::vector<RunnerPadStep> pad;     // in ascending frame order
    // Scripted host input in ascending frame order; when given, the pad is
    // assembled from the host each frame (player 1 in digital mode) instead
    // of being set directly.
    std::vector<RunnerHostStep> host_input;
    RunnerInputSource input_source = RunnerInputSource::Keyboard;
    std::vector<RunnerShot> shots;
    // Lockstep verification of compiled game code: every compiled game
    // dispatch in frames [first, last] is replayed in the interpreter and
    // compared (last 0: off); a nonzero filter only counts the dispatches.
    u32 verify_first = 0, verify_last = 0, verify_filter = 0;
    // The overlay cache's start-up as the program runs it (capture store,
    // loader on the cache beside the program, the compiler while the game
    // runs), with program_path as the program's own path; the sideloaded
    // program counts as the game from its first frame. The status of the
    // compiler is printed at the end of the run.
    bool overlay_start = false;
    std::string program_path;
    // In-process runs (tests): a prepared module cache and the game id its
    // modules are kept under; empty: no native overlay code.
    std::filesystem::path overlay_cache;
    // The mods folder whose selection the run uses, for the game that
    // game.toml beside the disc describes; empty: no mods.
    std::filesystem::path mods;
    std::string game_id = "default";
    // In-process runs (tests): the overlay capture store's latest file
    // (empty: no capture), and whether each distinct capture is also
    // appended to the addendum.
    std::filesystem::path overlay_capture;
    bool overlay_capture_history = false;
    // The folder whose "translations" folder holds the translation files;
    // empty: the executable's folder.
    std::filesystem::path base;
    // The loopback debug server's port (-1: no server; 0: the default port).
    int debug_port = -1;
    // Called by the frame hook with the frame's number, after the pad steps
    // and screenshots of that frame.
    std::function<void(u32 frame)> on_frame;
};

struct RunnerResult {
    bool ok = false;
    std::string error;     // why the machine could not be set up: one or more lines
    std::string halted;    // the BIOS's "kernel: system error ..." line when the guest halted in one
    u32 frames = 0;        // frames run
    u64 cycles = 0;        // guest cycles at the end
    u32 shots_failed = 0;  // screenshots that could not be written
    std::string quit_origin;  // set when a quit signal stopped the run ("signal_sigterm", ...)
};

// The ROM image the built-in BIOS module expects: bios/openbios.bin beside
// the executable.
std::filesystem::path runner_default_bios();

// Brings the whole machine to power-on with the built-in BIOS module selected
// and its ROM image loaded, the disc (if any) in the drive, the memory cards
// (if any) open, the frame hook registered and the context at the reset
// vector. The disc is resolved as the program's start-up does (a sheet
// beside a chosen image is mounted instead); the resolution's message and
// warnings about files cut short go to standard error. A ROM file that cannot
// be read ends the process with the memory bus's "FATAL: " line; a ROM whose
// word sum differs from the module's image record, a missing module, an
// unreadable EXE or a disc that does not mount return false with the reason in
// *error (a disc: the failure, then a line with its cause). The config must outlive the run:
// the frame hook reads its pad steps, screenshots and frame count. The caller
// then enters the guest with cpu_run_guest (ctx).
bool runner_setup(const RunnerConfig& config, CpuContext* ctx, std::string* error);

// Sets the machine up and runs it for config.frames frames (or until the
// guest finishes, or halts in a BIOS system error), then writes the memory
// cards back and ends the run's mod session (if it had mods). Each
// screenshot written or failed is reported on standard error as it happens.
RunnerResult runner_run(const RunnerConfig& config);

// Frames run since the last set-up.
u32 runner_frames();
