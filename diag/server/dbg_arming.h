// What the debug server's start arms from the environment and allocates: the
// injected controller state, the PC probe, the cycle watch, the read
// recorder's frame and range, the write-trace and read-trace range lists, the
// function filter, the watch list, and the large diagnostic rings (mapped
// without reserving memory; their pages cost nothing until written).
#pragma once

#include "kelvane/types.h"

#include <string>

// --- injected controller input ----------------------------------------------
inline constexpr int DBG_ROUTE_STEPS = 4096;
struct DebugPadOverride {
    int buttons = -1;  // port 1: the word returned, -1 none
    s32 frames = 0;    // reads left; 0 holds until cleared
    int buttons2 = -1;
    s32 frames2 = 0;
    int analog_on = 0;  // the four axes are injected
    u8 lx = 0x80, ly = 0x80, rx = 0x80, ry = 0x80;
    int trigger_on = 0;
    s32 lt = 0, rt = 0;
    int host_active = 0;
    u16 host_buttons = 0xFFFF;
    u32 host_axes = 0x80808080u;  // lx | ly << 8 | rx << 16 | ry << 24
    u8 host_lt = 0, host_rt = 0;
    int initial_pad_type = -1;  // -1 automatic, 0, 1 or 2
    int turbo = 0;
};
struct DebugInputRouteStep {
    s32 frames;  // at least 1
    u16 buttons;
};
struct DebugInputRoute {
    int active = 0;
    u32 index = 0;
    u32 count = 0;
    u64 start_frame = 0;
    u32 remaining = 0;
    DebugInputRouteStep steps[DBG_ROUTE_STEPS] = {};
};
DebugPadOverride& dbg_pad_override();
DebugInputRoute& dbg_input_route();
// Once per pad read: the port's button word, or -1 when nothing is injected.
int dbg_pad_buttons_override();
int dbg_pad2_buttons_override();
int dbg_analog_override(u32* axes);
int dbg_trigger_override(u8* lt, u8* rt);
int dbg_host_pad_override(u16* buttons, u32* axes, u8* lt, u8* rt);
int dbg_initial_pad_type();
int dbg_turbo_enabled();

// --- PC probe ---------------------------------------------------------------
inline constexpr int DBG_PC_PROBE_MAX = 16;
struct DbgPcProbe {
    u32 addr[DBG_PC_PROBE_MAX];
    int count;
    int armed;
    u32 sample_max;
};
DbgPcProbe& dbg_pc_probe();
// Adds the numbers of the text (commas, blanks, tabs, line feeds between) in
// physical form; 0, duplicates and more than 16 are skipped.
void dbg_pc_probe_add_list(const char* text);
// Adds a preset list of PSX_QV_INTRO_PROBE: 2 to 5 their own lists, any
// other value the default list.
void dbg_pc_probe_add_preset(long which);

// --- cycle watch and dirty catch ---------------------------------------------
inline constexpr u32 DBG_CYC_WATCH_MAX = 1024;
struct DbgCycWatchRecord {
    u32 index;
    u32 pc;
    u64 cycles;
};
struct DbgCycWatch {
    int armed;
    u32 anchor_req;  // the anchor as requested
    u32 anchor, end;  // the anchor in physical form, the end as requested
    int in_window;
    u64 window_start;
    u32 limit, count;
    u32 last_target;
    u64 last_cycle;
    DbgCycWatchRecord rec[DBG_CYC_WATCH_MAX];
};
DbgCycWatch& dbg_cyc_watch();
struct DebugDirtyCatch {
    int armed;
    u32 lo, hi;
    u64 hits;
    u32 target, ra, a0, a1, a2, a3, sp, frame;
};
DebugDirtyCatch& dbg_dirty_catch();
// Non-zero while the cycle watch or the dirty catch is armed: the dispatch
// paths call dbg_dispatch_watch only then.
extern int dbg_dispatch_watch_armed;
void dbg_dispatch_watch_rearm();

// --- read recorder ------------------------------------------------------------
struct DbgReadRecorder {
    long long frame = -1;  // the frame recorded; -1 never
    u32 lo = 0, hi = 0;    // [lo, hi) of physical addresses
};
DbgReadRecorder& dbg_read_recorder();
// Arms the recorder for a frame (negative: off) and empties it.
void dbg_read_recorder_arm(long long frame);
// After a change of the range: the load path's flag (dbg_read_watch) again.
void dbg_read_recorder_update();

// --- trace ranges, function filter, watch list ----------------------------------
struct DbgRange {
    u32 lo, hi;
};
inline constexpr int DBG_WTRACE_RANGES = 64;
inline constexpr int DBG_BOOT_RANGES_MAX = 8;
struct DbgWriteTraceRanges {
    DbgRange range[DBG_WTRACE_RANGES];
    int count;
    int boot_ring_ranges;
    int trans_ring_ranges;
    int env_ranges;
    char boot_error[96];
};
DbgWriteTraceRanges& dbg_wtrace_ranges();
inline constexpr int DBG_RTRACE_RANGES = 16;
struct DbgReadTraceRanges {
    DbgRange range[DBG_RTRACE_RANGES];
    int count;
};
DbgReadTraceRanges& dbg_rtrace_ranges();
struct DbgFnFilter {
    int on;
    u32 lo, hi;
};
DbgFnFilter& dbg_fn_filter();
u8* dbg_watch_list();  // 128 bytes

// --- the environment -----------------------------------------------------------
// Steps 2 to 6 of the server's start: pad type, recorded frame, read watch,
// PC probe and cycle watch, each printing its own message.
void dbg_arm_from_environment();
// PSX_FN_FILTER's rule: "lo<sep>hi" with sep one of , - : ; (blanks around
// it); true with the bounds when hi > lo.
bool dbg_parse_fn_filter(const char* text, u32* lo, u32* hi);
// PSX_WTRACE_BOOT_RANGES' rule: up to 8 hexadecimal "lo-hi" ranges separated
// by commas; the number of ranges, or -1 with the error text.
int dbg_parse_boot_ranges(const char* text, std::string* error);

// --- rings -------------------------------------------------------------------------
// Allocates (once; a failed ring stays absent) and resets the rings the
// server's start owns, then the lists above from their presets and the
// environment.
void dbg_rings_allocate();
// A ring block of the server's start, null until allocated.
enum DbgRingId : int {
    DBG_RING_WTRACE, DBG_RING_WTRACE_BOOT, DBG_RING_WTRACE_ALL, DBG_RING_WTRACE_TRANS, DBG_RING_FN_ENTRY,
    DBG_RING_FN_EXIT, DBG_RING_CALL_FOCUS, DBG_RING_EVCB_WALK, DBG_RING_MMIO, DBG_RING_GP1, DBG_RING_RTRACE,
    DBG_RING_COUNT
};
void* dbg_ring(DbgRingId id);
// Zeroes a ring block when it exists.
void dbg_ring_clear(DbgRingId id);
