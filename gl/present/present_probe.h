// The present compositor's probe counters as the post-load probe reads them.
#pragma once

#include "kelvane/types.h"

struct PresentProbeCounts {
    u64 swapped = 0;      // presents that reached the screen
    u64 skipped = 0;      // presents dropped
    u64 dirty_marks = 0;  // 16-pixel tiles marked changed
    int force = 0;        // the compositor's present state code
};

// The counts since the last take, cleared by the take.
PresentProbeCounts present_probe_take();
// Whether any 16-pixel tile of the rectangle changed since the last present.
int present_rect_dirty(s32 x, s32 y, s32 w, s32 h);
