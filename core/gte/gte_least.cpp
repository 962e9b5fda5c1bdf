// Least forms of the neighbours the GTE calls: no precision shadow, no
// screen-position cache, widescreen off, no native shadow runs.
// The owners of those services replace these definitions.
#include "core/gte/gte_least.h"
#include "core/gte/gte_neighbours.h"
#include "core/gte/gte_nclip.h"
#include "core/gte/pgxp_gte.h"

namespace {
// Gives the GTE fixed negative answers to most precision queries, so its plain integer paths run,
// and keeps what little state there is in one global record. Tests steer the one query with a
// variable result by filling in FIFO positions through the answers reference, then read the
// tallies that the notification calls leave there. The pause flag and the generation are the only
// other state, and the NCLIP code reads both.
struct LeastState {
    GteLeastAnswers answers;
    bool paused = false;
    u32 generation = 1;
};
LeastState g;
}  // namespace

GteLeastAnswers& gte_least_answers() { return g.answers; }

void gte_least_reset() { g = LeastState{}; }

// Screen-position precision cache.
int pgxp_pause() {
    // One level only: a nested call returns 0, so its caller knows that it does not own the pause
    // and must not end it.
    if (g.paused) return 0;
    g.paused = true;
    return 1;
}
void pgxp_unpause() { g.paused = false; }
bool pgxp_paused() { return g.paused; }
bool gte_geom_suspended() { return false; }
u32 gte_geom_generation() { return g.generation; }
void gte_geom_bump_generation() {
    // Clearing the records matters besides the new number, because after a wrap an old record
    // could carry the same generation again.
    gte_nclip_invalidate();
    // Zero is skipped: 0xFFFFFFFF is followed by 1.
    if (++g.generation == 0) g.generation = 1;
}
void gte_geom_store(u32, s32, s32) {}
void gte_geom_record(const GteWorkRegs*, u32, u32, const GteVector*) {}

// PGXP.
void pgxp_reset_shadow() { ++g.answers.shadow_resets; }
bool pgxp_shadow_live() { return false; }
void pgxp_count_rtpt(bool, bool) {}
bool pgxp_preserve_projection() { return false; }
bool pgxp_position_fallback() { return false; }
bool pgxp_culling() { return false; }
void pgxp_gte_command_start(u32) { ++g.answers.command_starts; }
void pgxp_gte_mvmva(const PgxpMvmvaInput*) { ++g.answers.mvmva_notes; }
void pgxp_gte_data_written(u32, u32) { ++g.answers.data_notes; }
bool pgxp_precise_projection(s64, s64, s64, s32, s32, s32, s32, u32, s32, s32, s64, s64, s32*, s32*) {
    return false;
}
bool pgxp_check_projection(s32, s32, u32) { return false; }
void pgxp_push_sxy(s32 x, s32 y, s16, u32) {
    ++g.answers.pushes;
    g.answers.last_push_x = x;
    g.answers.last_push_y = y;
}
void pgxp_set_sxy_persp(const PgxpPerspective*) {}
bool pgxp_sxy_xy_checked(u32 slot, u32, bool, s32* out_x, s32* out_y) {
    // The range test comes first because the slot indexes the array. On failure the outputs stay
    // unwritten.
    if (slot > 2 || !g.answers.sxy_known[slot]) return false;
    *out_x = g.answers.sxy_x[slot];
    *out_y = g.answers.sxy_y[slot];
    return true;
}
bool pgxp_precise_nclip(u32, u32, u32, s64*) { return false; }
