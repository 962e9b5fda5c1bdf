// NCLIP with its precise culling signs: the records of the last two NCLIPs,
// the sign query of native code, and the statistics.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

struct GteWorkRegs;

struct NclipSiteRecord {
    u32 key;          // 0 = free slot
    u32 count;
    u32 second;       // table 1: disagreements; table 2: calls flipped
    u32 third;        // table 1: calls at a screen edge; table 2: no precise sign
    u32 last_frame;
};
static_assert(sizeof(NclipSiteRecord) == 20);

constexpr int GTE_NCLIP_SITES = 256;

// The NCLIP command on a working record.
void gte_nclip(GteWorkRegs* r);
// NCLIP straight on the context's words while no screen-position cache or
// widened culling asks for more than the area and the last-area records;
// false (nothing changed) otherwise.
bool gte_nclip_direct(CpuContext* ctx);
// The integer MAC0 replaced by the precise area (2^-32 pixel^2 units) under
// the PGXP culling override: its sign with a magnitude of at least 1.
s32 gte_nclip_override(s64 area);

// Sign of an NCLIP result for native code; the precise sign when mac0 is the
// last NCLIP's result and one was computed.
extern "C" int nclip_sign(s32 mac0, u32 site);
bool gte_last_nclip_sign(s32 mac0, s8* sign);
bool gte_prev_nclip_sign(s32 mac0, s8* sign);
void gte_set_precise_nclip(int on);
int gte_precise_nclip();
void gte_nclip_counts(u64* hits, u64* fallbacks, u64* disagreements);
int gte_nclip_site_stats(NclipSiteRecord* out, int capacity);
int gte_nclip_site_stats_alt(NclipSiteRecord* out, int capacity);
// Both site tables and their overflow counters to zero.
void gte_nclip_stats_clear();
u32 gte_nclip_site_overflows(int table);

// Clears the valid flags of both records (a cache generation bump).
void gte_nclip_invalidate();
// Records, counters, tables and the switch back to start.
void gte_nclip_reset();
