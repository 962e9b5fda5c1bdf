// The rollback self-check as the rest of the program meets it: whether it
// runs or replays, its window snapshot taken at the safe point, the rollback
// hook of the safe point, and the pads it records.
#pragma once

#include "kelvane/abi.h"
#include "shell/savestate/rb_digest.h"

#include <cstddef>

// Nonzero while the self-check replays a recorded window (states 3 to 5).
int selfcheck_replaying();
// The self-check is running (not off).
bool selfcheck_active();
// A window is open (snapshot armed, recording, load armed or replaying).
bool selfcheck_window_busy();
// At a safe point: takes the window snapshot when one is due, or starts the
// window load when one is due and the present point was not armed for it.
void selfcheck_snapshot_window(CpuContext* ctx, u32 pc);
// A user's save or load is about to run at the safe point: a window that is
// recording or replaying gives way to it (aborts); the request goes ahead.
void selfcheck_user_savestate();
// The rollback hook of the safe point; does nothing in this system.
void rb_exception_hook(CpuContext* ctx, u32 pc);
// Records the pad state applied to a port while a self-check window is open.
void selfcheck_record_pad(u32 port, u16 buttons, u8 lx, u8 ly, u8 rx, u8 ry, u8 type);

// Sets the self-check up for the run's context, BIOS and game entry.
void selfcheck_setup(CpuContext* ctx, u32 bios_word_sum, u32 game_entry_pc);

// The frame step's self-check points: mashed input (true with a button word
// to apply), the per-frame step (`hold` keeps a new window from opening),
// whether a recorded window is open or being replayed after its reload, and
// the present point (which may leave the frame through the scheduler's
// restore escape).
bool selfcheck_input_mash(u16* buttons);
void selfcheck_frame(int hold);
bool selfcheck_recorded();
bool selfcheck_reloaded();
void selfcheck_present_load();

// ---- Parts the tests and the diagnostics reach -------------------------------

struct SelfcheckConfig {
    bool enabled = false;
    u32 interval = 600;
    u32 span = 32;
    int fault = 0;
    u32 prime = 1;
    int mash = 0;
    u32 mash_rate = 75;
    u32 mash_seed = 0;
};
// The switches as the set-up reads them, bounds applied.
SelfcheckConfig selfcheck_read_config();

// The mash generator: the button word, the generator, the frames the word is
// still held and the last frame seen.
struct SelfcheckMash {
    u16 word = 0xFFFF;
    u32 state = 1;
    u32 hold = 0;
    u32 last_frame = 0xFFFFFFFFu;
    u32 edges = 0;
};
// One ask of the pad code in frame `frame`: draws a new word at most once a
// frame and returns the word to apply.
u16 selfcheck_mash_step(SelfcheckMash* mash, u32 frame, u32 rate);
u32 selfcheck_xorshift(u32 x);

// Compares the compared digests of two records: the number that differ, and
// their labels joined by "," into parts (128 characters with the end).
int selfcheck_compare_records(const SelfcheckFrameRecord& a, const SelfcheckFrameRecord& b, char* parts,
                              std::size_t size);
// Prints the registers that differ between reference and ctx (at most 12).
void selfcheck_print_gpr_diff(const u32* reference, const CpuContext* ctx, const char* label);

struct SelfcheckStatus {
    int state;
    u32 frame_count;
    u32 window;
    u32 pass;
    u32 fail;
};
SelfcheckStatus selfcheck_status();
// Back to the state before set-up (tests).
void selfcheck_reset_for_tests();
