// The overlay capture store: which interpreted guest code the outside
// compile step should turn into native modules.
//
// A capture file lists, for every stretch of RAM in which code ran in the
// interpreter, the stretch's bytes and the words executed or entered there
// (the interpreter's evidence maps, core/interp/exec_maps.h). The latest file
// is replaced whole by a rename; every distinct capture is also kept in the
// history folder "<path>.d" under its content hash, and (with history on) a
// line per capture is appended to "overlay_captures.addendum.jsonl" beside it.
//
// Writers: the periodic writer thread (the autocapture trigger asks for a
// full-RAM capture), the preserve writer thread (snapshots taken just before a
// DMA overwrites interpreted code) and the emulation thread (fallback,
// shutdown, the diagnostics command).
#pragma once

#include "kelvane/types.h"

#include <cstdio>
#include <string>

struct AutocompileBackendOps;

constexpr u32 OVERLAY_CAPTURE_PAGE = 4096;
constexpr u32 OVERLAY_CAPTURE_MAP_WORDS = 65536;  // one bit per word of the 8 MiB window
constexpr size_t OVERLAY_CAPTURE_PATH_MAX = 768;  // a path of this many bytes is refused
constexpr u32 OVERLAY_CAPTURE_LOADS_MAX = 4096;
constexpr u32 OVERLAY_CAPTURE_QUEUE_MAX = 8;       // preserve snapshots waiting at most

// What one capture file is written from: live maps and RAM, or a snapshot's.
// The RAM image holds page_words * 32 pages.
struct OverlayCaptureInput {
    u32 page_words;
    const u32* pages;     // page selection, page_words words
    const u32* dispatch;  // dispatch entries, then the KUSEG, KSEG0 and KSEG1 planes
    const u32* executed;
    const u8* ram;
};

// --- files -----------------------------------------------------------------------
// Writes a capture (reason null: "snapshot"); the content hash, or 0 when it
// failed (the history copy or the latest file not written).
u64 overlay_capture_write_file(const OverlayCaptureInput& in, const char* reason, u64 sequence);
// The entries of pages [first_page, end_page) that hold evidence; *first is
// true until the file's first entry was written.
void overlay_capture_write_entries(std::FILE* f, u32 first_page, u32 end_page, bool* first,
                                   const OverlayCaptureInput& in);
void overlay_capture_history_configure(bool enabled, const char* immutable_dir, const char* game_id);
// Standard Base64 with padding, no line breaks.
void overlay_capture_base64(const u8* data, size_t size, std::string* out);
// The game tag and addendum path of the history configuration.
const char* overlay_capture_game_tag();
const char* overlay_capture_addendum_path();
const char* overlay_capture_session_id();
// History off, last published sequence and addendum state cleared.
void overlay_capture_files_reset();

// --- store, evidence and writers ---------------------------------------------------
struct OverlayCaptureSnapshot {
    u8* ram;
    u32* dispatch;  // entries and planes, as the live block
    u32* executed;
    u32* pages;
    u32 page_words;
    u64 write_result;
    u64 sequence;
    u64 next_retry_frame;
    u32 attempts;
    u32 attempts_after_stop;  // failed writes once the writer was told to stop
    OverlayCaptureSnapshot* next;
};

bool overlay_capture_set_path(const char* path);
bool overlay_capture_set_dir(const char* dir);
const char* overlay_capture_path();
void overlay_capture_set_enabled(bool enabled);
bool overlay_capture_armed();
u64 overlay_capture_write_snapshot(const char* reason, u32 start, u32 end, bool neighbours);
u64 overlay_capture_flush_manual();
u32 overlay_capture_count();
u32 overlay_capture_loaded_crc(u32 start, u32 length);
void overlay_capture_select_pages(u32* out, u32 words, const u32* executed, u32 start, u32 end, bool neighbours);
OverlayCaptureSnapshot* overlay_capture_snapshot_take(u32 start, u32 end);
void overlay_capture_snapshot_free(OverlayCaptureSnapshot* s);
bool overlay_capture_start_periodic();
bool overlay_capture_ensure_preserve_writer();
void overlay_capture_stop_writer();
void overlay_capture_shutdown_flush();
// The periodic writer: its state (0 idle, 1 running, 2 done) and pending
// snapshot, as the autocapture trigger drives them.
int overlay_capture_periodic_state();
OverlayCaptureSnapshot* overlay_capture_periodic_pending();
// Waits for the writer thread (if one was started) and sets the state to 0;
// the pending snapshot stays.
void overlay_capture_periodic_join();
// Starts the writer again on the pending snapshot; false when it cannot.
bool overlay_capture_periodic_restart();
// Hands the pending snapshot over (the slot is empty afterwards).
OverlayCaptureSnapshot* overlay_capture_periodic_take();

// Everything back to program start: writers stopped (their queues dropped),
// load table freed, switches, path, sequence and history cleared.
void overlay_capture_store_reset();
// Tests: the preserve writer's sleeps go to this function (null: real sleeps);
// the queue's length; whether the preserve writer was told to stop.
void overlay_capture_set_sleep_for_tests(void (*sleep_ms)(u32 ms));
u32 overlay_capture_queue_length();
bool overlay_capture_preserve_stopping();

// --- autocapture trigger -----------------------------------------------------------
void overlay_autocapture_try_compile(const AutocompileBackendOps* ops, u64 frame);
void overlay_autocapture_set_enabled(bool enabled);
void overlay_autocapture_stats(bool* enabled, u32* triggers, u64* last_pressure);
u64 overlay_autocapture_insns_pressure();
void overlay_autocapture_skips(u32* multiplier, u32* futile_skips);
const char* overlay_autocapture_gate_name();
u64 overlay_autocapture_since_sample();
void overlay_capture_writer_state(bool* armed, int* writer_state, bool* pending_snapshot, u32* attempts,
                                  bool* pending_hash, u32* start_failures);
const char* overlay_gate(u32 code);

// Tests: the frame counter, the millisecond clock, the disc-load query and the
// compiler backend the trigger uses (any null member: the real one).
struct OverlayAutocaptureHooks {
    u64 (*frame)();
    u64 (*now_ms)();
    int (*disc_loading)();
    const AutocompileBackendOps* backend;
};
void overlay_autocapture_set_hooks_for_tests(const OverlayAutocaptureHooks* hooks);
void overlay_autocapture_reset();
