// VSync-poll acceleration: the title's routine that reads the VSync counter
// while the game waits for the disc is performed here instead of in guest
// code, and during a disc load a call from a listed site first jumps the
// clock to the next interrupt that can end the wait.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

#include <cstddef>

constexpr u32 VSYNC_HLE_SITES = 48;

void vsync_hle_set_routine(u32 func, u32 counter_addr, u32 gpustat_ptr_addr, u32 timer1_ptr_addr,
                           u32 timer1_cache_addr);
// 1 when pc is the installed routine and the call was handled; 0 runs the
// compiled routine as usual.
int vsync_hle_try(CpuContext* ctx, u32 pc);
int vsync_hle_run(CpuContext* ctx, u32 func, u32 counter_addr, u32 gpustat_ptr_addr, u32 timer1_ptr_addr,
                  u32 timer1_cache_addr);

// Return addresses whose calls may jump the clock (0, duplicates and
// entries past 48 are ignored).
void vsync_hle_add_horizon_site(u32 return_address);
void vsync_hle_add_extra_horizon_site(u32 return_address);

void vsync_hle_set_enabled(int flag);
void vsync_hle_set_horizon(int flag);
void vsync_hle_set_extra_horizon(int flag);
void vsync_hle_set_horizon_any(int flag);

// The counters as a JSON fragment; returns the length written (as snprintf).
int vsync_hle_stats_json(char* buffer, size_t size);
// Horizon plus extra horizon hits and cycles.
void vsync_hle_totals(u64* hits, u64* cycles);

// Where the horizon asks whether a disc load runs and when the CD-ROM's next
// event is (the CD-ROM controller's own answers by default; tests script
// them). Null restores the defaults.
struct VsyncHleSources {
    int (*load_active)();
    u32 (*cdrom_cycles_to_event)(u32 interrupt_mask);
};
void vsync_hle_set_sources(const VsyncHleSources* sources);

// No routine, no sites, default switches and sources, counters zero (tests).
void vsync_hle_reset();
