// The title profile: the constants that belong to the ported title rather than
// to the runtime (its addresses, guards and sites). The built-in title's
// profile is active from the start; tests install their own.
#pragma once

#include "kelvane/types.h"

#include <vector>

struct TitleRange {
    u32 lo, hi;
};

struct TitleProfile {
    const char* serial;
    // Guest entry points whose per-frame arrivals the dispatch diagnostics
    // count: dispatch misses at either, mixed runs and probe arrivals at the
    // second.
    u32 fixed_entry_a;
    u32 fixed_entry_b;
    // Guest routines whose calls the dispatch memoises as data shards.
    const u32* datashard_routines;
    u32 datashard_routine_count;
    // The RAM offset of the word whose stores the bus keeps in its watched-word
    // ring (0: none).
    u32 watched_word;
    // The parity trace's defaults: the thread control block it follows, the
    // trigger target and up to six watched guest words.
    u32 parity_tcb;
    u32 parity_trigger;
    const u32* parity_watch;
    u32 parity_watch_count;
    // The write-trace ranges the debug server's start arms (physical [lo, hi)).
    const TitleRange* wtrace_presets;
    u32 wtrace_preset_count;
    // The PC-probe address lists: [0] the default, [1] to [4] the lists 2 to 5.
    const u32* pc_probe_lists[5];
    u32 pc_probe_counts[5];
};

// "Harrowmere 3: Stalker" (SLES-09476).
extern const TitleProfile title_profile_builtin;
// The active profile, a copy kept where the hot paths read it.
extern TitleProfile title_profile;
// Installs a profile; null puts the built-in one back.
void title_profile_set(const TitleProfile* profile);
// Replaces the active profile's data-shard routines with the game
// description's list (copied); an empty list leaves none.
void title_profile_set_datashard_routines(const std::vector<u32>& routines);
