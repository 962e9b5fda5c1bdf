// Least form of the interpreter's site hooks: the clamp sites are kept, but
// the clamp never applies (no site is found). The site-hook work replaces
// this file.
#include "core/interp/site_hooks.h"

#include <algorithm>
#include <vector>

namespace {
std::vector<DrawClampSite> g_sites;
}

int interp_draw_clamp_active = 0;
const DrawClampSite* interp_find_draw_clamp(u32, u32) { return nullptr; }

void interp_set_draw_clamp_sites(const DrawClampSite* sites, int count) {
    g_sites.clear();
    if (sites && count > 0) g_sites.assign(sites, sites + std::min(count, 256));
    std::sort(g_sites.begin(), g_sites.end(), [](const DrawClampSite& a, const DrawClampSite& b) { return a.pc < b.pc; });
}

void interp_set_draw_clamp_enabled(int) {}

int interp_draw_clamp_site_count() { return static_cast<int>(g_sites.size()); }
