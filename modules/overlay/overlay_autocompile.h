// The overlay autocompiler: the compile command run as a child process while
// the game runs, its output followed, and each library it announces prepared
// off the emulation thread and committed to the loader one per frame.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

#include "kelvane/types.h"
#include "modules/autocompile_backend.h"

// Configuration (start-up). A command text runs through "/bin/sh -c"; the
// built-in command runs as its argument vector, its quoted text kept for
// messages and the checks.
void overlay_autocompile_configure(const char* command, const char* folder);
void overlay_autocompile_configure_args(const char* text, const std::vector<std::string>& argv, const char* folder);
void overlay_autocompile_set_env_paths(const char* cache_dir, const char* capture_path);
// The game id and configuration hash the child names the cache folder by.
void overlay_autocompile_set_game(const char* game_id, u32 config_hash);

int overlay_autocompile_configured();
int overlay_autocompile_start();
int overlay_autocompile_busy();
void overlay_autocompile_stop();
void overlay_autocompile_poll();
int overlay_autocompile_drain();
void overlay_autocompile_note_failure();
int overlay_autocompile_scan_result();

// The status report; answers the complete text's length, the text cut to fit.
int overlay_autocompile_status_json(char* out, size_t size);
const char* overlay_autocompile_last_error();
void overlay_autocompile_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void overlay_autocompile_json_escape(char* out, size_t size, const char* text, size_t length);

// Whether a text is a valid result line; its three counts when it is.
bool overlay_autocompile_result_line(const char* line, u32* ok, u32* failed, u32* skipped);

// What a run is doing, for tests and the status report.
struct OverlayAutocompileCounters {
    int state;  // 0 idle, 1 running, 2 done
    u32 runs, fails, consecutive_fails, rescans;
    int last_exit;
    u64 retry_deadline_ms;
    u32 shard_ok, shard_fail, shard_skipped, shard_fail_total;
    bool result_seen;
    u32 publish_failures, alloc_failures, dropped_lines;
    u32 prepared, given_up, retries, ready_highwater;
};
OverlayAutocompileCounters overlay_autocompile_counters();

// Tests: the tick clock, the publication services and the retry sleep
// replaced (null: the real ones); `reset` brings the runner back to program
// start (a run in progress is stopped first).
struct OverlayPrepared;
struct OverlayAutocompileTestHooks {
    u64 (*clock_ms)() = nullptr;
    OverlayPrepared* (*prepare)(const char* path) = nullptr;
    // Registered regions (> 0), 0, or -1; sets *benign for a refusal that is
    // no publish failure.
    int (*commit)(OverlayPrepared* prepared, bool* benign) = nullptr;
    void (*discard)(OverlayPrepared* prepared) = nullptr;
    void (*sleep_ms)(unsigned ms) = nullptr;
};
void overlay_autocompile_set_hooks_for_tests(const OverlayAutocompileTestHooks& hooks);
void overlay_autocompile_reset_for_tests();
// Tests: bytes handed to the output reader as one block read from a child;
// answers the paths announced (taken out of the queue).
std::vector<std::string> overlay_autocompile_feed_for_tests(const char* bytes, size_t length);
// The bytes of the output tail (tests).
std::string overlay_autocompile_output_tail();
