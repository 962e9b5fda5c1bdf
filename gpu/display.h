// The displayed VRAM area as the display registers describe it.
#pragma once

#include "kelvane/types.h"

struct DisplayArea {
    s32 display_x;
    s32 display_y;
    s32 width;
    s32 height;
    s32 frame_height;
    s32 top_offset;
    s32 top_cut;
    s32 screen_offset_y;
    s32 depth24;
    s32 disabled;
};

void gpu_get_display_area(DisplayArea* out);
