// What the blended present loop tells the plain-pass planner about its own
// time: the ticks it waited for present times, the ticks each present took
// (with a smoothed swap time) and how many presents it made. The planner
// takes these at every plan (framegen/pass_plan.h).
#pragma once

#include "kelvane/types.h"

// Ticks the present loop waited for a present time.
void pass_pacing_add_idle(u64 ticks);
// One present made, taking `ticks`.
void pass_pacing_add_present(u64 ticks);
// The planner's accumulators, cost tracker, last plan and in-between
// counters back to their start (renderer start and tests).
void pass_present_reset();
