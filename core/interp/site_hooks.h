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

// Installs the clamp sites (kept sorted by pc, at most 256).
void interp_set_draw_clamp_sites(const DrawClampSite* sites, int count);
// Switches the clamp on or off.
void interp_set_draw_clamp_enabled(int on);
// The number of sites installed.
int interp_draw_clamp_site_count();
