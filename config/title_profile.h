// The title profile: the constants that belong to the ported title rather than
// to the runtime (its addresses, guards and sites). The built-in title's
// profile is active from the start; tests install their own.
#pragma once

#include "kelvane/types.h"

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
};

// "Harrowmere 3: Stalker" (SLES-09476).
extern const TitleProfile title_profile_builtin;
// The active profile, a copy kept where the hot paths read it.
extern TitleProfile title_profile;
// Installs a profile; null puts the built-in one back.
void title_profile_set(const TitleProfile* profile);
