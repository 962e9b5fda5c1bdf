// Least form of the interpreter's site hooks: no clamp sites are configured.
// The site-hook work replaces this file.
#include "core/interp/site_hooks.h"

int interp_draw_clamp_active = 0;
const DrawClampSite* interp_find_draw_clamp(u32, u32) { return nullptr; }
