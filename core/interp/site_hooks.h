// Title site hooks on interpreted code: the draw-distance clamp.
#pragma once

#include "kelvane/types.h"

struct DrawClampSite {
    u32 pc;
    u32 word;
    u32 reg;
    s32 maximum;
};

// The clamp is switched on and has sites.
extern int interp_draw_clamp_active;
// The site at pc whose expected word is word; null when none.
const DrawClampSite* interp_find_draw_clamp(u32 pc, u32 word);
