// The freeze watchdog: a thread that samples the machine's counters ten
// times a second, rewrites psx_freeze_heartbeat.json, judges whether the
// emulation is stuck, storming, crawling or spinning, and writes a freeze
// dump at most once per class of verdict and run.
#pragma once

#include "core/cpu/segment_miss_table.h"
#include "kelvane/types.h"

#include <cstddef>

class DumpWriter;

enum FreezeKind : u32 {
    kFreezeNone = 0,
    kFreezeHard = 1,
    kFreezeReentryStorm = 2,
    kFreezeSlowFrames = 3,
    kFreezeFatal = 4,
    kFreezeSpin = 5,
};
const char* freeze_kind_name(u32 kind);

// One tick's values.
struct WatchdogSample {
    s64 wall;
    u64 frame, cycle;
    u32 cur_fn, store_pc;
    u64 total_checks;
    u32 dispatch_count;
    s32 in_exception, cooldown;
    u64 exception_entries, reentry_blocks;
    s32 sio_pending, sio_countdown;
    u16 sio_stat, sio_ctrl;
    s32 sio_card_active;
    u32 i_stat, i_mask;
    u32 mc_max, tx_writes;
    u64 dirty_blocks, dirty_insns, dirty_max_gap, dirty_pumps;
    u16 t1_count, t1_target;
    u32 t1_mode;
    u64 t1_irq_fired;
    u64 tcp_ms, tcp_dropped;
    u64 gp0_words;
    u64 kernel_calls;  // BIOS calls made outside the exception handler
    BailCounters bails;
    u32 bail_top_site_ra, bail_top_wild_pc, bail_top_site_sp, bail_top_guest_sp;
    u64 bail_top_count;
    u32 bail_unique_keys;
    u64 vblank_raises, vblank_deliveries, vblank_acks, irq_deliveries;
    u32 present_slow;
};

struct HeartbeatRecord {
    u64 frame, cycle, exc_re, dirty_insns;
    u32 cur_fn, store_pc, i_stat;
    u16 sio_stat, sio_ctrl;
    u8 in_exc, mc_max;
    s64 wall;
    u64 tcp_ms;
    u16 t1_count;
    u64 t1_irq_fired;
    // GP0 words the GPU received and BIOS calls the guest made outside its
    // exception handler (compared by the spin rule, not listed).
    u64 gp0_words;
    u64 kernel_calls;
};

struct FreezeDumpLimiter {
    u32 dumps_written, dumps_failed, suppressed, quiet_ticks, episode_kind, pending_kind;
    u32 class_failures[2], class_exhausted[2];
    u32 episode_active;
};
bool freeze_limiter_should_dump(FreezeDumpLimiter* limiter, u32 verdict, bool fatal_recorded);
void freeze_limiter_note_result(FreezeDumpLimiter* limiter, bool written);

// The machine's counters now (relaxed reads from the watchdog thread).
void crash_watchdog_gather(WatchdogSample* out);
// One tick with the given values: the ring, the verdict, a dump when due and
// the heartbeat file.
void crash_watchdog_tick_sample(const WatchdogSample& sample);
// "psx_freeze_dump_<label>_<wall>_<sequence>.json"; false when it does not fit.
bool crash_freeze_dump_name(char* out, size_t size, s64 wall, u32 sequence);
// Writes one dump with the current freeze kind; true when complete.
bool crash_write_freeze_dump(const WatchdogSample& sample);
// The "cpu", "scratchpad" and "ram_peeks" members; the length written.
size_t crash_write_cpu_block(char* buffer, size_t size);

// Tests: the values a started watchdog ticks with (null: the machine's), the
// tick period, the movie probe, the limiter, and a full stop and reset.
void crash_watchdog_set_source_for_tests(void (*source)(WatchdogSample*));
void crash_watchdog_set_tick_ms_for_tests(u32 ms);
void crash_watchdog_set_movie_probe_for_tests(int (*probe)(u32));
const FreezeDumpLimiter& crash_watchdog_limiter();
u32 crash_watchdog_fill_count();
void crash_watchdog_reset_for_tests();
