// What the least forms of the GTE's neighbours answer. They hold no real
// state; tests set these answers to drive the GTE's branches until the real
// precision-geometry, widescreen and shell services replace the least file.
#pragma once

#include "kelvane/types.h"

struct GteLeastAnswers {
    // Precise 16.16 positions of the screen FIFO slots 0-2.
    bool sxy_known[3] = {false, false, false};
    s32 sxy_x[3] = {0, 0, 0};
    s32 sxy_y[3] = {0, 0, 0};
    // Tallies of the calls the GTE made.
    u64 command_starts = 0;
    u64 mvmva_notes = 0;
    u64 data_notes = 0;
    u64 pushes = 0;
    s32 last_push_x = 0;  // the precise 16.16 position of the last push
    s32 last_push_y = 0;
    u64 shadow_resets = 0;
};

GteLeastAnswers& gte_least_answers();
// Answers and tallies back to their defaults; pause off, generation 1.
void gte_least_reset();
